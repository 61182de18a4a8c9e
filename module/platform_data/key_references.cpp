/*
 * Builds the constant key-reference table: three key entries that name the same two key-table
 * GUIDs and differ only in Word1, then a version entry and the end entry.
 */
#include "foundation/guids.h"
#include "platform_data/platform_data.h"

namespace {

constexpr EFI_GUID kSlot19KeyGuid = MakeGuid("3E3DF348-70A6-4A5A-8B8F-A2D2F66DD02C");
constexpr EFI_GUID kSlot0KeyGuid = MakeGuid("7EC6C2B0-3FE3-42A0-A316-22DD0517C1E8");

// Every key entry has Marker 01 01 00 00, an empty middle 16 bytes and Word0 4.
constexpr KEY_REFERENCE_ENTRY KeyEntry(uint32_t word1) {
    return {{1, 1, 0, 0},
            KEY_REFERENCE_KIND_KEY,
            {.Key = {kSlot19KeyGuid, {}, kSlot0KeyGuid}},
            4,
            word1};
}

} // namespace

constexpr KEY_REFERENCE_TABLE KeyReferenceTable = {{
    KeyEntry(8),
    KeyEntry(12),
    KeyEntry(16),
    {{1, 1, 0, 0}, KEY_REFERENCE_KIND_VERSION, {.Version = {{}, "1.32.0"}}, 2, 0},
    {{1, 1, 0, 0}, KEY_REFERENCE_KIND_END, {.Raw = {}}, 0, 0},
}};
