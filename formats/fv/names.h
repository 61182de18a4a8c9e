// The names of file and section types in listings and messages.
#pragma once

#include <cstdint>
#include <string>

namespace formats {

// "PEIM", "PE32", ...; "0xNN" for others (file types of the OEM and debug
// ranges with their prefix).
std::string FileTypeName(uint8_t type);
std::string SectionTypeName(uint8_t type);

} // namespace formats
