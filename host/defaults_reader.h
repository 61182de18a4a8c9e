// Reads a defaults database (the module's built-in one or any other in its
// format) into plain host tables, for tools that list or dump it and for
// tests. The module's own parser lays out the arrays; nothing is checked
// beyond what it does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/efi_types.h"

namespace host {

struct DefaultsIdValue {
    EFI_GUID guid; // of the group
    uint32_t id;
    uint16_t data_offset;
    std::vector<uint8_t> value;
};

struct DefaultsFieldInfo {
    uint32_t id;
    EFI_GUID guid;
    uint16_t offset;
    uint16_t size;
};

struct DefaultsVariableInfo {
    std::string name;
    EFI_GUID guid;
    uint16_t size;
    std::vector<DefaultsFieldInfo> fields; // in table order
};

struct DefaultsImageInfo {
    std::string name;
    EFI_GUID guid;
    uint16_t data_offset;
    std::vector<uint8_t> bytes;
};

struct DefaultsContent {
    uint16_t counts[8]; // the header, in its order
    std::vector<EFI_GUID> guids;
    std::vector<std::string> pool_names; // the name pool, name by name
    std::vector<DefaultsVariableInfo> variables;
    std::vector<DefaultsIdValue> ids; // group by group, in table order
    std::vector<DefaultsImageInfo> images;
};

// The content of the database at `db`. Names are taken as ASCII (units
// above 0x7F become '?').
DefaultsContent ReadDefaults(const uint8_t* db);

} // namespace host
