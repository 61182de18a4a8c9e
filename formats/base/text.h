// Text for messages and listings: numbers in hex, and UTF-16LE text as
// firmware stores it (UI sections, variable names) turned into UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace formats {

// "0x1A2B": numbers in messages and listings.
std::string Hex(uint64_t v);

struct Utf16Text {
    std::string utf8;        // up to the first NUL; unpaired surrogates as U+FFFD
    bool terminated = false; // a NUL was found
};

// Reads `bytes` as UTF-16LE code units up to the first NUL (an odd last byte
// is ignored).
Utf16Text Utf16leToUtf8(std::span<const uint8_t> bytes);

} // namespace formats
