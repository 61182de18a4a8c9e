#include "input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "names.h"

namespace peisim {

void Fail(const std::string& file, const std::string& place, const std::string& problem) {
    std::string message = file;
    if (!place.empty())
        message += ": " + place;
    message += ": " + problem;
    throw InputError(message);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        Fail(path, "", "is a directory, not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail(path, "", std::string("cannot open: ") + std::strerror(errno));
    // One allocation of the file's size and one read: flash images are 16 MiB.
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0)
        Fail(path, "", "cannot tell its size");
    // The largest input is a 16 MiB flash image. A bound well above it keeps
    // a huge file from being read into a buffer whose 32-bit size was cut
    // short.
    constexpr std::streamoff kMaxInput = 64 << 20;
    if (size > kMaxInput)
        Fail(path, "", "too large: " + std::to_string(size) + " bytes (inputs are at most 64 MiB)");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (in.gcount() != size)
        Fail(path, "", "read error");
    return bytes;
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        Fail(path, "", std::string("cannot write: ") + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    if (!out)
        Fail(path, "", "write error");
}

Json ParseJsonFile(const std::string& path) {
    std::vector<uint8_t> bytes = ReadFile(path);
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::parse_error& e) {
        // nlohmann's text is "[json.exception.parse_error.101] parse error at
        // line 3, column 5: ..."; keep what follows "parse error ".
        std::string what = e.what();
        size_t at = what.find("at line ");
        std::string problem = at == std::string::npos ? what : what.substr(at);
        Fail(path, "", "malformed JSON " + problem);
    }
}

std::optional<uint64_t> ParseNumber(const Json& value) {
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        if (v < 0)
            return std::nullopt;
        return uint64_t(v);
    }
    if (!value.is_string())
        return std::nullopt;
    const std::string s = value.get<std::string>();
    if (s.empty())
        return std::nullopt;
    int base = 10;
    size_t start = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        start = 2;
    }
    uint64_t v = 0;
    for (size_t i = start; i < s.size(); ++i) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        if (v > (UINT64_MAX - uint64_t(d)) / uint64_t(base))
            return std::nullopt;
        v = v * uint64_t(base) + uint64_t(d);
    }
    return v;
}

std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (high >= 0)
                return std::nullopt; // a byte split by a space
            continue;
        }
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(uint8_t(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0)
        return std::nullopt;
    return out;
}

std::string HexBytes(const uint8_t* bytes, size_t size, const char* separator) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < size; ++i) {
        if (i != 0)
            out += separator;
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string Hex64(uint64_t v) {
    char buf[24];
    if (v >> 32)
        std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    else
        std::snprintf(buf, sizeof buf, "0x%08X", uint32_t(v));
    return buf;
}

void Node::Only(std::initializer_list<const char*> allowed) const {
    if (!json_->is_object())
        Error("expected an object");
    for (auto it = json_->begin(); it != json_->end(); ++it) {
        bool known = false;
        for (const char* a : allowed) {
            if (it.key() == a)
                known = true;
        }
        if (!known)
            Fail(file_, place_ + "/" + it.key(), "unknown field \"" + it.key() + "\"");
    }
}

bool Node::Has(const char* key) const {
    return json_->is_object() && json_->contains(key);
}

Node Node::At(const char* key) const {
    if (!json_->is_object())
        Error("expected an object");
    auto it = json_->find(key);
    if (it == json_->end())
        Error(std::string("missing field \"") + key + "\"");
    return Node(*it, file_, place_ + "/" + key);
}

std::optional<Node> Node::Find(const char* key) const {
    if (!json_->is_object())
        Error("expected an object");
    auto it = json_->find(key);
    if (it == json_->end())
        return std::nullopt;
    return Node(*it, file_, place_ + "/" + key);
}

size_t Node::Size() const {
    if (!json_->is_array())
        Error("expected an array");
    return json_->size();
}

Node Node::Item(size_t i) const {
    return Node((*json_)[i], file_, place_ + "/" + std::to_string(i));
}

uint64_t Node::Number(uint64_t max) const {
    std::optional<uint64_t> v = ParseNumber(*json_);
    if (!v)
        Error("expected a number (decimal, or hex as \"0x...\"), got " + json_->dump());
    if (*v > max)
        Error("number " + json_->dump() + " is larger than " + std::to_string(max));
    return *v;
}

std::string Node::String() const {
    if (!json_->is_string())
        Error("expected a string, got " + json_->dump());
    return json_->get<std::string>();
}

bool Node::Bool() const {
    if (!json_->is_boolean())
        Error("expected true or false, got " + json_->dump());
    return json_->get<bool>();
}

std::vector<uint8_t> Node::Hex() const {
    std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(String());
    if (!bytes)
        Error("expected hex bytes such as \"FA F9 00\"");
    return *bytes;
}

EFI_GUID Node::Guid() const {
    std::optional<EFI_GUID> g = ParseGuid(String());
    if (!g)
        Error("expected a GUID such as \"417ACEE0-6FA9-4A82-99D7-F9B1DD271E48\" or a known name, "
              "got " +
              json_->dump());
    return *g;
}

std::string Node::Path() const {
    std::string p = String();
    if (p.empty())
        Error("empty path");
    std::filesystem::path path(p);
    if (path.is_absolute())
        return p;
    return (std::filesystem::path(file_).parent_path() / path).string();
}

} // namespace peisim
