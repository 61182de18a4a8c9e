// Constant records the module publishes for other modules and later phases
// and never reads back. Each lives in the image's read-only data; HOBs and
// PPIs carry its address.
#pragma once

#include "foundation/efi_types.h"

// DEVICE_NAME_ENTRY, 24 bytes: the address of a zero-terminated ASCII name
// and five zero words.
struct DEVICE_NAME_ENTRY {
    const char* DeviceName;
    uint32_t Reserved[5];
};
static_assert(sizeof(DEVICE_NAME_ENTRY) == 24);
static_assert(offsetof(DEVICE_NAME_ENTRY, Reserved) == 4);

extern const DEVICE_NAME_ENTRY DeviceNameEntry;

// The interfaces of three small-value PPIs.
extern const uint8_t SmallValue03;    // one byte 0x03
extern const uint32_t SmallValue0A06; // bytes 06 0A 00 00
extern const uint8_t SmallValueFF;    // one byte 0xFF

// ---- Key tables ----

constexpr uint32_t KEY_MODULUS_SIZE = 256; // RSA-2048
constexpr uint32_t KEY_SLOT_COUNT = 26;    // 25 keys and the zero end slot
constexpr uint32_t KEY_TABLE_KEY_COUNT = KEY_SLOT_COUNT - 1;

// KEY_SLOT, 1048 bytes: one RSA public key of a key table. The end slot is
// all zero (its KeyGuid is zero).
struct KEY_SLOT {
    EFI_GUID KeyGuid;
    uint8_t Modulus[KEY_MODULUS_SIZE];        // big-endian, most significant byte first
    uint8_t PublicExponent[KEY_MODULUS_SIZE]; // big-endian, right-aligned: 01 00 01 at the end
    uint8_t Reserved[512];                    // zero
    uint32_t Word0;                           // 512 in every filled slot
    uint32_t Word1;                           // 0x121 or 0x221, per slot
};
static_assert(sizeof(KEY_SLOT) == 1048);
static_assert(offsetof(KEY_SLOT, Modulus) == 16);
static_assert(offsetof(KEY_SLOT, PublicExponent) == 272);
static_assert(offsetof(KEY_SLOT, Reserved) == 528);
static_assert(offsetof(KEY_SLOT, Word0) == 1040);
static_assert(offsetof(KEY_SLOT, Word1) == 1044);

// A key table, 27248 bytes: 25 filled slots and the zero end slot.
struct KEY_TABLE {
    KEY_SLOT Slots[KEY_SLOT_COUNT];
};
static_assert(sizeof(KEY_TABLE) == 27248);

// The two key tables: byte-identical, separate copies at different addresses.
// Their content is generated at build time from the key files.
extern const KEY_TABLE KeyTable;
extern const KEY_TABLE KeyTableCopy;

// KEY_TABLE_PPI, 12 bytes: the addresses of the two identical key tables.
struct KEY_TABLE_PPI {
    const void* KeyTable;
    const void* KeyTableCopy;
    uint32_t Spare;
};
static_assert(sizeof(KEY_TABLE_PPI) == 12);
static_assert(offsetof(KEY_TABLE_PPI, KeyTableCopy) == 4);
static_assert(offsetof(KEY_TABLE_PPI, Spare) == 8);

// SETTING_KEY, 8 bytes: a GUID address and a SettingId.
struct SETTING_KEY {
    const EFI_GUID* Guid;
    uint32_t SettingId;
};
static_assert(sizeof(SETTING_KEY) == 8);
static_assert(offsetof(SETTING_KEY, SettingId) == 4);

// SETTING_GROUP, 24 bytes.
struct SETTING_GROUP {
    EFI_GUID GroupGuid;
    uint32_t Kind; // 6
    const SETTING_KEY* Keys;
};
static_assert(sizeof(SETTING_GROUP) == 24);
static_assert(offsetof(SETTING_GROUP, Kind) == 16);
static_assert(offsetof(SETTING_GROUP, Keys) == 20);

// SETTING_GROUP_PPI: the address of a null-terminated array of group addresses.
struct SETTING_GROUP_PPI {
    const SETTING_GROUP* const* Groups;
};
static_assert(sizeof(SETTING_GROUP_PPI) == 4);

// ---- Key references ----

constexpr uint32_t KEY_REFERENCE_KIND_END = 0;
constexpr uint32_t KEY_REFERENCE_KIND_VERSION = 1;
constexpr uint32_t KEY_REFERENCE_KIND_KEY = 3;
constexpr uint32_t KEY_REFERENCE_VERSION_TEXT_SIZE = 32;

// Body of a kind-3 entry: two key GUIDs of the key table.
struct KEY_REFERENCE_KEY_BODY {
    EFI_GUID KeyGuid; // the KeyGuid of slot 19
    uint8_t Zero[16];
    EFI_GUID SecondGuid; // the KeyGuid of slot 0
};
// Body of a kind-1 entry: a zero-filled ASCII version text.
struct KEY_REFERENCE_VERSION_BODY {
    uint8_t Zero[16];
    char VersionText[KEY_REFERENCE_VERSION_TEXT_SIZE];
};

// KEY_REFERENCE_ENTRY, 64 bytes. A kind-0 entry is all zero past Marker and
// ends the table.
struct KEY_REFERENCE_ENTRY {
    uint8_t Marker[4]; // 01 01 00 00 in every entry, the end entry included
    uint32_t Kind;     // KEY_REFERENCE_KIND_*
    union {
        KEY_REFERENCE_KEY_BODY Key;
        KEY_REFERENCE_VERSION_BODY Version;
        uint8_t Raw[48];
    } Body;
    uint32_t Word0; // kind 3: 4; kind 1: 2
    uint32_t Word1; // kind 3: 8, 12 or 16; kind 1: 0
};
static_assert(sizeof(KEY_REFERENCE_KEY_BODY) == 48);
static_assert(offsetof(KEY_REFERENCE_KEY_BODY, SecondGuid) == 32);
static_assert(sizeof(KEY_REFERENCE_VERSION_BODY) == 48);
static_assert(offsetof(KEY_REFERENCE_VERSION_BODY, VersionText) == 16);
static_assert(sizeof(KEY_REFERENCE_ENTRY) == 64);
static_assert(offsetof(KEY_REFERENCE_ENTRY, Kind) == 4);
static_assert(offsetof(KEY_REFERENCE_ENTRY, Body) == 8);
static_assert(offsetof(KEY_REFERENCE_ENTRY, Word0) == 56);
static_assert(offsetof(KEY_REFERENCE_ENTRY, Word1) == 60);

constexpr uint32_t KEY_REFERENCE_ENTRY_COUNT = 5;

// KEY_REFERENCE_TABLE, 320 bytes: three kind-3 entries, the version entry and
// the end entry. Its address is the first 8 data bytes of the HOB named
// KEY_REFERENCE_HOB_GUID, whose HobLength is KEY_REFERENCE_HOB_LENGTH.
struct KEY_REFERENCE_TABLE {
    KEY_REFERENCE_ENTRY Entries[KEY_REFERENCE_ENTRY_COUNT];
};
static_assert(sizeof(KEY_REFERENCE_TABLE) == 320);

constexpr uint16_t KEY_REFERENCE_HOB_LENGTH = 320;

extern const KEY_REFERENCE_TABLE KeyReferenceTable;

// ---- Platform record ----

// The 16-byte platform record; its u64 address is the whole data of the HOB
// named PLATFORM_RECORD_HOB_GUID.
struct PLATFORM_RECORD {
    uint8_t Bytes[16];
};
static_assert(sizeof(PLATFORM_RECORD) == 16);

extern const PLATFORM_RECORD PlatformRecord;

// ---- Setting group ----

constexpr uint32_t SETTING_GROUP_KEY_COUNT = 51;

// The group's key list: 51 keys and the end entry {null, 0}.
extern const SETTING_KEY SettingGroupKeys[SETTING_GROUP_KEY_COUNT + 1];
extern const SETTING_GROUP SettingGroup;

extern const KEY_TABLE_PPI KeyTablePpi;
extern const SETTING_GROUP_PPI SettingGroupPpi;
