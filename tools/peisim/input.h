// Reading what the user gives peisim: files, JSON documents with a strict
// set of fields, numbers, hex bytes and GUIDs. Every problem becomes one
// InputError whose message names the file, the place and the problem.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/efi_types.h"

namespace peisim {

using Json = nlohmann::ordered_json;

// Bad input; what() is the whole one-line message.
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "FILE: PLACE: PROBLEM" (the place is left out when empty).
[[noreturn]] void Fail(const std::string& file, const std::string& place,
                       const std::string& problem);

std::vector<uint8_t> ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Writes the whole file; a failure is an InputError naming the file.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
Json ParseJsonFile(const std::string& path);

// Parses "0x1F", "31" or a JSON number; nullopt when it is not one.
std::optional<uint64_t> ParseNumber(const Json& value);
// Hex bytes, spaces allowed between them: "FA F9 FB" or "faf9fb".
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text);
std::string HexBytes(const uint8_t* bytes, size_t size, const char* separator = " ");
std::string Hex32(uint32_t v);
std::string Hex64(uint64_t v);

// A node of a JSON document with its place in it (a JSON pointer).
class Node {
  public:
    Node(const Json& json, std::string file, std::string place = "")
        : json_(&json), file_(std::move(file)), place_(std::move(place)) {}

    const Json& json() const { return *json_; }
    const std::string& file() const { return file_; }
    const std::string& place() const { return place_; }
    [[noreturn]] void Error(const std::string& problem) const {
        Fail(file_, place_.empty() ? "/" : place_, problem);
    }

    // The node must be an object holding no field outside `allowed`.
    void Only(std::initializer_list<const char*> allowed) const;
    bool Has(const char* key) const;
    Node At(const char* key) const; // the field must exist
    std::optional<Node> Find(const char* key) const;

    bool IsObject() const { return json_->is_object(); }
    bool IsString() const { return json_->is_string(); }
    bool IsArray() const { return json_->is_array(); }

    // Array access; the node must be an array.
    size_t Size() const;
    Node Item(size_t i) const;

    uint64_t Number(uint64_t max = UINT32_MAX) const;
    std::string String() const;
    bool Bool() const;
    std::vector<uint8_t> Hex() const;
    EFI_GUID Guid() const;
    // A path given in the document, relative to the document's folder.
    std::string Path() const;

  private:
    const Json* json_;
    std::string file_;
    std::string place_;
};

} // namespace peisim
