/*
 * Formats numbers as hexadecimal text and decodes UTF-16LE into UTF-8. Decoding stops at the first
 * NUL unit, pairs surrogates into one code point, and replaces any unpaired surrogate with U+FFFD.
 */
#include "formats/base/text.h"

#include <cstdio>

namespace formats {

namespace {

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        // Two bytes carry 11 bits. Example: U+00E9 becomes C3 A9.
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string Hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

Utf16Text Utf16leToUtf8(std::span<const uint8_t> bytes) {
    constexpr uint32_t kReplacement = 0xFFFD;
    Utf16Text text;
    // An odd trailing byte does not form a unit and is ignored.
    size_t units = bytes.size() / 2;
    auto unit = [&](size_t i) { return uint32_t(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = unit(i);
        if (c == 0) {
            // terminated records that a NUL unit was found before the bytes ran out.
            text.terminated = true;
            break;
        }
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) < 0xE000) {
            // A high surrogate followed by a low surrogate combines into one code point. Example:
            // D83D DE00 gives 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = kReplacement;
        }
        AppendUtf8(text.utf8, c);
    }
    return text;
}

} // namespace formats
