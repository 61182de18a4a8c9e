// What the files of the executable-image view share; not for other callers.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace formats::exe_detail {

// A record (or integer) copied out of `bytes` at `at`; the caller has
// checked that it lies inside.
template <class T>
T ReadRecord(std::span<const uint8_t> bytes, uint64_t at) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}
template <class T>
void WriteRecord(std::span<uint8_t> bytes, uint64_t at, const T& v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
}

// "0x1A2B".
std::string Hex(uint64_t v);

// Bytes a relocation of `type` patches (0 for ABSOLUTE and unknown types).
uint32_t RelocationWidth(uint8_t type);

// "DIR64 (10)", or "9" for a type without a name.
std::string RelocationTypeLabel(uint8_t type);

} // namespace formats::exe_detail
