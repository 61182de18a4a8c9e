// What `fvtool list` prints: the tree as JSON, and the same as indented text.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "formats/fv/tree.h"

namespace fvtool {

nlohmann::ordered_json TreeJson(const formats::Tree& tree);
// The text of a tree, from its JSON.
void PrintTree(const nlohmann::ordered_json& tree, std::ostream& out);
// The volumes (or the file) of a tree's JSON, indented by `depth`.
void PrintVolumes(const nlohmann::ordered_json& tree, int depth, std::ostream& out);

} // namespace fvtool
