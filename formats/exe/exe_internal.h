// What the files of the executable-image view share about relocations; not
// for other callers.
#pragma once

#include <cstdint>
#include <string>

namespace formats::exe_detail {

// Bytes a relocation of `type` patches (0 for ABSOLUTE and unknown types).
uint32_t RelocationWidth(uint8_t type);

// "DIR64 (10)", or "9" for a type without a name.
std::string RelocationTypeLabel(uint8_t type);

} // namespace formats::exe_detail
