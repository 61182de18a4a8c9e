/*
 * Converts GUIDs to and from the registry text form. Data1, Data2 and Data3 are printed and parsed
 * as numbers. The eight Data4 bytes are handled one by one in memory order.
 */
#include "formats/base/guid.h"

#include <cstdio>

namespace formats {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string GuidToString(const EFI_GUID& g) {
    // 36 characters plus the NUL fit in 40.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::optional<EFI_GUID> ParseGuidText(const std::string& text) {
    std::string s = text;
    // Braces are removed only when both are present around exactly 36 characters. A single brace
    // leaves a length that is rejected below.
    if (s.size() == 38 && s.front() == '{' && s.back() == '}')
        s = s.substr(1, 36);
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
        return std::nullopt;
    auto hex = [&](int from, int digits, uint32_t& out) {
        out = 0;
        for (int i = 0; i < digits; ++i) {
            int d = HexDigit(s[size_t(from + i)]);
            if (d < 0)
                return false;
            // The digits accumulate from the most significant end, so "1A2B" gives 0x1A2B.
            out = (out << 4) | uint32_t(d);
        }
        return true;
    };
    EFI_GUID g{};
    uint32_t v = 0;
    if (!hex(0, 8, v))
        return std::nullopt;
    g.Data1 = v;
    if (!hex(9, 4, v))
        return std::nullopt;
    g.Data2 = uint16_t(v);
    if (!hex(14, 4, v))
        return std::nullopt;
    g.Data3 = uint16_t(v);
    // The Data4 pairs start at 19 and 21, then skip the dash at 23 and continue every two
    // characters from 24 to 34.
    const int pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!hex(pos[i], 2, v))
            return std::nullopt;
        g.Data4[i] = uint8_t(v);
    }
    return g;
}

} // namespace formats
