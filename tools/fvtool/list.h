// What `fvtool list` prints: the tree as indented text or as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "formats/fv_tree.h"

namespace fvtool {

nlohmann::ordered_json TreeJson(const formats::Tree& tree);
void PrintTree(const formats::Tree& tree, std::ostream& out);

} // namespace fvtool
