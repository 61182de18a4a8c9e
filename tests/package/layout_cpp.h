// The module's side of the layout comparison (layout_cpp.cpp).
#pragma once

#include "tests/package/layout_rows.h"

#include <vector>

std::vector<LayoutRow> ModuleLayout();
std::vector<ValueRow> ModuleValues();
std::vector<GuidRow> ModuleGuids();
