// Store regions in JSON (the "store" of a scenario's flash region and the
// description of `peisim store build`) and the store commands.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "input.h"

namespace peisim {

// The bytes of a store region described by a JSON object:
//   {"size": "0x7000", "state": "current" | "superseded" | byte,
//    "records": [{"type", "group", "guid", "id" | "name", "encoding",
//                 "attributes", "data", "widths"} | {"raw": "hex"}]}
std::vector<uint8_t> BuildStoreRegion(const Node& desc);

// `peisim store build STORE.json -o FILE`.
int StoreBuild(const std::string& spec_path, const std::string& output, std::ostream& out);
// `peisim store dump FILE`: a region file, or a 16 MiB flash image and the
// region's address in it. An address given for a file of another size is an
// InputError (such a file is read as a region from its start).
int StoreDump(const std::string& path, uint32_t address, bool address_given, bool json,
              std::ostream& out);

} // namespace peisim
