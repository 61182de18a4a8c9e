/*
 * Loads JSON input files and wraps each value in Node, which carries the file name and a
 * slash-separated place such as "/a/0/b", so that every type or range error can say where it is.
 * Each accessor checks the JSON type before reading and reports problems through Error or Fail
 * rather than returning a default. ParseNumber accepts both JSON numbers and numeric strings, so a
 * hex value can be written as a string.
 */
#include "input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "names.h"

namespace peisim {

// A parse error becomes a single Fail line naming the file, with the line and column taken from
// nlohmann's message.
Json ParseJsonFile(const std::string& path) {
    std::vector<uint8_t> bytes = ReadFile(path);
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::parse_error& e) {
        // nlohmann's text is "[json.exception.parse_error.101] parse error at
        // line 3, column 5: ..."; keep what follows "parse error ".
        std::string what = e.what();
        size_t at = what.find("at line ");
        // Keeps the message from "at line " onward, or the whole text when that phrase is absent.
        std::string problem = at == std::string::npos ? what : what.substr(at);
        Fail(path, "", "malformed JSON " + problem);
    }
}

// Rejects negative integers and floating-point values; strings go to tools::ParseNumber.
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
    return tools::ParseNumber(value.get<std::string>());
}

// Every key must appear in allowed. The first unknown key fails at its own place; for example,
// place "/x" with key "y" gives "/x/y".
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

// A non-object simply has no keys here, whereas At and Find fail on one.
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

// Item uses the index as given; Size is the accessor that checks for an array.
Node Node::Item(size_t i) const {
    return Node((*json_)[i], file_, place_ + "/" + std::to_string(i));
}

// max is an inclusive bound; for example, max 255 accepts "0xFF" and rejects 256.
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

// A relative path resolves against the directory of the JSON file that names it, not against the
// working directory.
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
