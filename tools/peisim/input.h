// Reading what the user gives peisim: JSON documents with a strict set of
// fields, numbers, hex bytes and GUIDs in them (files, numbers and hex text
// come from the tools' shared layer, tools/common/input.h). Every problem
// becomes one InputError whose message names the file, the place and the
// problem.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/efi_types.h"
#include "tools/common/input.h"

namespace peisim {

using Json = nlohmann::ordered_json;

// Files, numbers, hex and the error type are the tools' shared ones.
using tools::Fail;
using tools::FileExists;
using tools::Hex32;
using tools::Hex64;
using tools::Hex8;
using tools::HexBytes;
using tools::InputError;
using tools::ParseHexBytes;
using tools::ReadFile;
using tools::WriteFile;

Json ParseJsonFile(const std::string& path);

// Parses "0x1F", "31" or a JSON number; nullopt when it is not one.
std::optional<uint64_t> ParseNumber(const Json& value);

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
