// The built-in defaults database: its record layouts, the parsed view and
// the lookups by GUID and id and by name and GUID.
#pragma once

#include "foundation/pei_services.h"

struct SETTING_PPI;

struct DEFAULTS_DB_HEADER {
    uint16_t VariableCount;
    uint16_t FieldCount;
    uint16_t GroupCount;
    uint16_t IdEntryCount;
    uint16_t ImageCount;
    uint16_t GuidCount;
    uint16_t NamePoolChars;
    uint16_t DataSize;
};
static_assert(sizeof(DEFAULTS_DB_HEADER) == 16);
static_assert(offsetof(DEFAULTS_DB_HEADER, NamePoolChars) == 12);

struct DEFAULTS_NAMED_VAR {
    uint16_t NameOffset; // in UTF-16 code units into the name pool
    uint16_t GuidIndex;
    uint16_t Size;
    uint16_t FirstField;
    uint16_t NumFields;
    uint8_t Reserved[6];
};
static_assert(sizeof(DEFAULTS_NAMED_VAR) == 16);
static_assert(offsetof(DEFAULTS_NAMED_VAR, NumFields) == 8);

struct DEFAULTS_FIELD {
    uint32_t Id;
    uint16_t GuidIndex;
    uint16_t Offset;
    uint16_t Size;
    uint16_t NamedIndex;
};
static_assert(sizeof(DEFAULTS_FIELD) == 12);
static_assert(offsetof(DEFAULTS_FIELD, NamedIndex) == 10);

struct DEFAULTS_GROUP {
    uint16_t GuidIndex;
    uint16_t FirstId;
    uint16_t NumIds;
    uint16_t Reserved;
};
static_assert(sizeof(DEFAULTS_GROUP) == 8);

struct DEFAULTS_ID_ENTRY {
    uint32_t Id;
    uint16_t DataOffset;
    uint16_t Size;
};
static_assert(sizeof(DEFAULTS_ID_ENTRY) == 8);
static_assert(offsetof(DEFAULTS_ID_ENTRY, Size) == 6);

struct DEFAULTS_IMAGE {
    uint16_t NameOffset;
    uint16_t GuidIndex;
    uint16_t DataOffset;
    uint16_t Size;
};
static_assert(sizeof(DEFAULTS_IMAGE) == 8);

struct DEFAULTS_ITEM {
    uint16_t EntryIndex; // bits 0..12: named-variable index; 13..15: flags
    uint16_t DataOffset;
    uint32_t Reserved;
};
static_assert(sizeof(DEFAULTS_ITEM) == 8);

constexpr uint16_t DEFAULTS_ITEM_INDEX_MASK = 0x1FFF;
constexpr uint32_t DEFAULTS_STATE_PARSED = 0x100;
constexpr uint32_t DEFAULTS_STATE_ITEMS = 0x10;
constexpr uint32_t DEFAULTS_STATE_ALL_VARIABLES = 0x1;

struct DEFAULTS_VIEW {
    const DEFAULTS_DB_HEADER* Header;
    const DEFAULTS_NAMED_VAR* Variables;
    const DEFAULTS_FIELD* Fields;
    const DEFAULTS_GROUP* Groups;
    const DEFAULTS_ID_ENTRY* IdEntries;
    const DEFAULTS_IMAGE* Images;
    const EFI_GUID* Guids;
    const uint16_t* FieldOrder;
    const CHAR16* NamePool;
    const uint8_t* Data;
    const DEFAULTS_NAMED_VAR* Found;
    uint32_t Reserved;
    const SETTING_PPI* SettingPpi;
    PEI_SERVICES PeiServices;
    DEFAULTS_ITEM* Items;
    uint8_t* ItemData;
    uint32_t ItemCount;
    uint32_t State;
};
static_assert(sizeof(DEFAULTS_VIEW) == 72);
static_assert(offsetof(DEFAULTS_VIEW, Found) == 40);
static_assert(offsetof(DEFAULTS_VIEW, SettingPpi) == 48);
static_assert(offsetof(DEFAULTS_VIEW, PeiServices) == 52);
static_assert(offsetof(DEFAULTS_VIEW, Items) == 56);
static_assert(offsetof(DEFAULTS_VIEW, State) == 68);

// The built-in database (generated at build time from its readable source).
constexpr uint32_t BUILTIN_DEFAULTS_DB_SIZE = 9275;
extern const uint8_t BuiltinDefaultsDb[BUILTIN_DEFAULTS_DB_SIZE];

// Publishes the built-in database: a GUID HOB (DEFAULTS_DB_HOB_GUID) whose
// 8 data bytes hold its address as a u64. Nothing is written when the HOB
// cannot be made.
void DefaultsPublish(PEI_SERVICES services);
// Address of the database named by the first defaults HOB, or null.
const void* DefaultsLocate(PEI_SERVICES services);
void DefaultsParse(DEFAULTS_VIEW* view, const void* db, const SETTING_PPI* setting_ppi,
                   PEI_SERVICES services);
// Hands a value to a caller: EFI_BUFFER_TOO_SMALL when *size is below
// value_size, else EFI_SUCCESS with the value copied when buffer is not
// null; *size is value_size either way.
EFI_STATUS DefaultsReturnValue(uint32_t* size, void* buffer, const void* value,
                               uint32_t value_size);
// EFI_SUCCESS (value copied when buffer is not null), EFI_BUFFER_TOO_SMALL
// (*size set to the value's size), EFI_NOT_FOUND or EFI_INVALID_PARAMETER.
EFI_STATUS DefaultsFindById(const DEFAULTS_VIEW* view, uint32_t setting_id, const EFI_GUID* guid,
                            uint32_t* size, void* buffer);
int32_t DefaultsCompareNamed(const EFI_GUID* guid_a, const CHAR16* name_a, const EFI_GUID* guid_b,
                             const CHAR16* name_b);
BOOLEAN DefaultsFindNamed(DEFAULTS_VIEW* view, const CHAR16* name, const EFI_GUID* guid);
uint32_t DefaultsItemListSize(const void* db);
void DefaultsBuildItemList(DEFAULTS_VIEW* view, DEFAULTS_ITEM* items);
void DefaultsClearItemFlags(DEFAULTS_VIEW* view);
