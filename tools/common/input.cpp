/*
 * Reads, checks and writes the command-line tools' files, and parses and prints their numbers,
 * GUIDs and hex text. Every refusal goes through Fail, which throws one InputError with the
 * message "FILE: PLACE: PROBLEM", or "command line: ..." for NumberArgument and GuidArgument.
 * ReadFile refuses directories, unopenable files and anything over kMaxInput before it allocates
 * anything. WriteFile writes to a temporary file in the same folder and renames it over the
 * target, and CheckWritable lets a tool refuse a bad output path before it starts work. The
 * parsers return nullopt rather than throwing, and the *Argument wrappers turn that into an error
 * that names the option.
 */
#include "tools/common/input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "formats/base/guid.h"

namespace tools {

// Never returns: the place is left out when empty, so ("a.bin", "", "read error") throws "a.bin:
// read error".
void Fail(const std::string& file, const std::string& place, const std::string& problem) {
    std::string message = file;
    if (!place.empty()) {
        message += ": " + place;
    }
    message += ": " + problem;
    throw InputError(message);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::error_code ec;
    // Checked first, so a directory gets its own message instead of one of the open or read errors
    // below. A failing check only sets ec and goes on to the open.
    if (std::filesystem::is_directory(path, ec)) {
        Fail(path, "", "is a directory, not a file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Fail(path, "", std::string("cannot open: ") + std::strerror(errno));
    }
    // One allocation of the file's size and one read.
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 when the stream cannot report a position.
    if (size < 0) {
        Fail(path, "", "cannot tell its size");
    }
    // The bound is checked before the allocation, so a huge file is refused without reserving its
    // size.
    if (uint64_t(size) > kMaxInput) {
        Fail(path, "", "too large: " + std::to_string(size) + " bytes (inputs are at most 64 MiB)");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // A read that stops short of the size tellg reported is refused rather than returned short.
    if (in.gcount() != size) {
        Fail(path, "", "read error");
    }
    return bytes;
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    // The error_code form turns any filesystem error into false instead of throwing.
    return std::filesystem::exists(path, ec);
}

void CheckWritable(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // A bare file name has an empty parent, meaning the current folder, and is accepted.
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        Fail(path, "", "cannot write: folder " + parent.string() + " does not exist");
    }
    if (std::filesystem::is_directory(path, ec)) {
        Fail(path, "", "cannot write: is a directory");
    }
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The temporary file sits beside the target, for example "out.bin.tmp4321", so the rename
    // stays in one folder; the process id keeps two tools' temporary files apart.
    std::string temp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            Fail(path, "", std::string("cannot write: ") + std::strerror(errno));
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Closing before the check makes errors from the final flush count as write errors.
        out.close();
        if (!out) {
            std::error_code ec;
            // The temporary file is removed on every failure, so no stray file is left.
            std::filesystem::remove(temp, ec);
            Fail(path, "", "write error");
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        Fail(path, "", "cannot write: " + ec.message());
    }
}

std::optional<uint64_t> ParseNumber(const std::string& s) {
    if (s.empty()) {
        return std::nullopt;
    }
    int base = 10;
    size_t start = 0;
    // The hex prefix needs at least one digit after it; "0x" alone stays base 10 and is refused at
    // 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        start = 2;
    }
    uint64_t v = 0;
    for (size_t i = start; i < s.size(); ++i) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            // Any other character is refused, including signs, spaces, '.', 'e' and hex letters in
            // decimal text.
            return std::nullopt;
        }
        // Refuses before v*base+d can pass UINT64_MAX. With v=1844674407370955161 in base 10, d=5
        // gives a limit of 1844674407370955161 and is taken; d=6 gives 1844674407370955160 and is
        // refused.
        if (v > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) {
            return std::nullopt;
        }
        v = v * uint64_t(base) + uint64_t(d);
    }
    return v;
}

std::optional<EFI_GUID> ParseGuid(const std::string& text) {
    return formats::ParseGuidText(text);
}

std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text) {
    std::vector<uint8_t> out;
    // The first digit of a byte still waiting for its second, or -1 when none is waiting.
    int high = -1;
    for (char c : text) {
        // Whitespace is allowed only between whole bytes.
        if (c == ' ' || c == '\n' || c == '\t') {
            if (high >= 0) {
                return std::nullopt; // a byte split by a space
            }
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(uint8_t(high * 16 + d));
            high = -1;
        }
    }
    // An odd number of digits leaves half a byte and is refused.
    if (high >= 0) {
        return std::nullopt;
    }
    return out;
}

uint64_t NumberArgument(const std::string& text, const std::string& what) {
    std::optional<uint64_t> v = ParseNumber(text);
    if (!v) {
        throw InputError("command line: " + what + " '" + text + "' is not a number");
    }
    return *v;
}

EFI_GUID GuidArgument(const std::string& text, const std::string& what) {
    std::optional<EFI_GUID> g = ParseGuid(text);
    if (!g) {
        throw InputError("command line: " + what + " '" + text +
                         "' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
    }
    return *g;
}

std::string Hex8(uint32_t v) {
    char buf[16];
    // At least two digits; 16 bytes fit "0x", eight digits and the terminator.
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string Hex64(uint64_t v) {
    // Nonzero high bits go through Hex without padding; everything else gets eight digits.
    return v >> 32 ? Hex(v) : Hex32(uint32_t(v));
}

std::string HexBytes(const uint8_t* bytes, size_t size, const char* separator) {
    std::string out;
    // Two hex digits and the terminator.
    char buf[4];
    for (size_t i = 0; i < size; ++i) {
        if (i != 0) {
            out += separator;
        }
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

} // namespace tools
