#include "settings/defaults_db.h"

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"

// The database is read where it lies (in the image in flash, or wherever a
// HOB says) and its arrays follow one another without padding, so no record
// is assumed aligned: every multi-byte field is read with LoadU16/LoadU32 at
// its byte offset.

namespace {

constexpr CHAR16 kSetupName[] = {'S', 'e', 't', 'u', 'p', 0};

// Byte offsets of the fields the lookups read.
constexpr uint32_t kVarNameOffset = offsetof(DEFAULTS_NAMED_VAR, NameOffset);
constexpr uint32_t kVarGuidIndex = offsetof(DEFAULTS_NAMED_VAR, GuidIndex);
constexpr uint32_t kVarSize = offsetof(DEFAULTS_NAMED_VAR, Size);
constexpr uint32_t kGroupGuidIndex = offsetof(DEFAULTS_GROUP, GuidIndex);
constexpr uint32_t kGroupFirstId = offsetof(DEFAULTS_GROUP, FirstId);
constexpr uint32_t kGroupNumIds = offsetof(DEFAULTS_GROUP, NumIds);
constexpr uint32_t kIdId = offsetof(DEFAULTS_ID_ENTRY, Id);
constexpr uint32_t kIdDataOffset = offsetof(DEFAULTS_ID_ENTRY, DataOffset);
constexpr uint32_t kIdSize = offsetof(DEFAULTS_ID_ENTRY, Size);

inline uint16_t HeaderField(const DEFAULTS_VIEW* view, uint32_t offset) {
    return LoadU16(BytePtr(view->Header) + offset);
}

inline const uint8_t* GuidAt(const DEFAULTS_VIEW* view, uint16_t index) {
    return BytePtr(view->Guids) + uint32_t(index) * sizeof(EFI_GUID);
}

// The header's first six counts are those of the arrays that follow it, in
// their order: named variables, fields, groups, id entries, images and
// GUIDs. Their record sizes, in units of 4 bytes, are packed four bits an
// array (the first lowest), so the parse walks them without a table.
constexpr uint32_t kArrayRecordSizes[] = {sizeof(DEFAULTS_NAMED_VAR), sizeof(DEFAULTS_FIELD),
                                          sizeof(DEFAULTS_GROUP),     sizeof(DEFAULTS_ID_ENTRY),
                                          sizeof(DEFAULTS_IMAGE),     sizeof(EFI_GUID)};
constexpr uint32_t kArrays = sizeof kArrayRecordSizes / sizeof kArrayRecordSizes[0];
constexpr uint32_t kSizeUnit = 4;
constexpr uint32_t PackRecordSizes() {
    uint32_t packed = 0;
    for (uint32_t i = 0; i < kArrays; ++i) {
        packed |= kArrayRecordSizes[i] / kSizeUnit << (4 * i);
    }
    return packed;
}
constexpr bool RecordSizesFit() {
    for (uint32_t size : kArrayRecordSizes) {
        if (size % kSizeUnit != 0 || size / kSizeUnit > 0xF) {
            return false;
        }
    }
    return true;
}
static_assert(RecordSizesFit());
constexpr uint32_t kPackedRecordSizes = PackRecordSizes();
// The view holds the arrays' addresses in the same order, behind Header.
static_assert(offsetof(DEFAULTS_VIEW, Variables) == sizeof(void*) &&
              offsetof(DEFAULTS_VIEW, Guids) == kArrays * sizeof(void*));
static_assert(offsetof(DEFAULTS_DB_HEADER, VariableCount) == 0 &&
              offsetof(DEFAULTS_DB_HEADER, GuidCount) == (kArrays - 1) * sizeof(uint16_t));

} // namespace

void DefaultsPublish(PEI_SERVICES services) {
    void* data = HobCreateGuid(services, &DEFAULTS_DB_HOB_GUID, sizeof(uint64_t));
    if (data != nullptr) {
        StoreU64(data, uint64_t(uintptr_t(BuiltinDefaultsDb)));
    }
}

static_assert(DEFAULTS_DB_HOB.MinLength == GUID_HOB_HEADER_SIZE + sizeof(uint64_t));

const void* DefaultsLocate(PEI_SERVICES services) {
    HOB_POINTER cursor;
    const void* data = HobFindFirst(services, &DEFAULTS_DB_HOB, &cursor);
    if (data == nullptr) {
        return nullptr;
    }
    // The HOB holds a u64 address whose high half is 0.
    return reinterpret_cast<const void*>(uintptr_t(LoadU32(data)));
}

void DefaultsParse(DEFAULTS_VIEW* view, const void* db, const SETTING_PPI* setting_ppi,
                   PEI_SERVICES services) {
    const uint8_t* base = BytePtr(db);
    const uint8_t* p = base + sizeof(DEFAULTS_DB_HEADER);
    view->Header = reinterpret_cast<const DEFAULTS_DB_HEADER*>(base);
    uint32_t sizes = kPackedRecordSizes;
    for (uint32_t i = 0; i < kArrays; ++i) {
        __builtin_memcpy(BytePtr(view) + (i + 1) * sizeof p, &p, sizeof p);
        p += (sizes & 0xF) * kSizeUnit * LoadU16(base + i * sizeof(uint16_t));
        sizes >>= 4;
    }
    view->FieldOrder = reinterpret_cast<const uint16_t*>(p);
    p += sizeof(uint16_t) * LoadU16(base + offsetof(DEFAULTS_DB_HEADER, FieldCount));
    view->NamePool = reinterpret_cast<const CHAR16*>(p);
    p += sizeof(CHAR16) * LoadU16(base + offsetof(DEFAULTS_DB_HEADER, NamePoolChars));
    view->Data = p;

    view->SettingPpi = setting_ppi;
    view->PeiServices = services;
    view->State = DEFAULTS_STATE_PARSED;
}

EFI_STATUS DefaultsReturnValue(uint32_t* size, void* buffer, const void* value,
                               uint32_t value_size) {
    if (*size < value_size) {
        *size = value_size;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer != nullptr) {
        MemCopy(buffer, value, value_size);
    }
    *size = value_size;
    return EFI_SUCCESS;
}

EFI_STATUS DefaultsFindById(const DEFAULTS_VIEW* view, uint32_t setting_id, const EFI_GUID* guid,
                            uint32_t* size, void* buffer) {
    if (size == nullptr || guid == nullptr || view == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // Both searches probe the middle record of lo .. end - 1, rounding down.

    // Groups are sorted by the stored bytes of their GUID.
    const uint8_t* group = nullptr;
    uint32_t lo = 0;
    uint32_t end = HeaderField(view, offsetof(DEFAULTS_DB_HEADER, GroupCount));
    while (lo < end) {
        const uint32_t mid = (lo + end - 1) / 2;
        const uint8_t* candidate = BytePtr(view->Groups) + mid * sizeof(DEFAULTS_GROUP);
        const int32_t r =
            MemCompare(guid, GuidAt(view, LoadU16(candidate + kGroupGuidIndex)), sizeof(EFI_GUID));
        if (r == 0) {
            group = candidate;
            break;
        }
        if (r < 0) {
            end = mid;
        } else {
            lo = mid + 1;
        }
    }
    if (group == nullptr) {
        return EFI_NOT_FOUND;
    }

    // Within a group the ids are sorted as unsigned 32-bit numbers.
    lo = LoadU16(group + kGroupFirstId);
    end = lo + LoadU16(group + kGroupNumIds);
    while (lo < end) {
        const uint32_t mid = (lo + end - 1) / 2;
        const uint8_t* entry = BytePtr(view->IdEntries) + mid * sizeof(DEFAULTS_ID_ENTRY);
        const uint32_t id = LoadU32(entry + kIdId);
        if (id == setting_id) {
            return DefaultsReturnValue(size, buffer, view->Data + LoadU16(entry + kIdDataOffset),
                                       LoadU16(entry + kIdSize));
        }
        if (setting_id < id) {
            end = mid;
        } else {
            lo = mid + 1;
        }
    }
    return EFI_NOT_FOUND;
}

int32_t DefaultsCompareNamed(const EFI_GUID* guid_a, const CHAR16* name_a, const EFI_GUID* guid_b,
                             const CHAR16* name_b) {
    for (uint32_t i = 0;; ++i) {
        const uint16_t a = LoadU16(name_a + i);
        const uint16_t b = LoadU16(name_b + i);
        if (a != b) {
            return a > b ? 1 : -1;
        }
        if (a == 0) {
            return MemCompare(guid_a, guid_b, sizeof(EFI_GUID));
        }
    }
}

BOOLEAN DefaultsFindNamed(DEFAULTS_VIEW* view, const CHAR16* name, const EFI_GUID* guid) {
    if ((view->State & DEFAULTS_STATE_PARSED) == 0) {
        return FALSE;
    }
    const uint8_t* found = nullptr;
    uint32_t lo = 0;
    uint32_t end = HeaderField(view, offsetof(DEFAULTS_DB_HEADER, VariableCount));
    while (lo < end) {
        const uint32_t mid = (lo + end - 1) / 2;
        const uint8_t* record = BytePtr(view->Variables) + mid * sizeof(DEFAULTS_NAMED_VAR);
        const int32_t r = DefaultsCompareNamed(
            guid, name,
            reinterpret_cast<const EFI_GUID*>(GuidAt(view, LoadU16(record + kVarGuidIndex))),
            view->NamePool + LoadU16(record + kVarNameOffset));
        if (r == 0) {
            found = record;
            break;
        }
        if (r < 0) {
            end = mid;
        } else {
            lo = mid + 1;
        }
    }
    view->Found = reinterpret_cast<const DEFAULTS_NAMED_VAR*>(found);
    return found != nullptr;
}

uint32_t DefaultsItemListSize(const void* db) {
    // Parse and the lookup set every field the lookup reads.
    DEFAULTS_VIEW view;
    DefaultsParse(&view, db, nullptr, nullptr);
    if (!DefaultsFindNamed(&view, kSetupName, &SETUP_GUID)) {
        return 0;
    }
    return uint32_t(LoadU16(BytePtr(view.Found) + kVarSize)) + sizeof(DEFAULTS_ITEM);
}

void DefaultsBuildItemList(DEFAULTS_VIEW* view, DEFAULTS_ITEM* items) {
    // The list holds "Setup" alone, or nothing when the database lacks it.
    uint32_t count = 0;
    if (DefaultsFindNamed(view, kSetupName, &SETUP_GUID)) {
        count = 1;
        // Only the first four bytes of the item are written, in one go:
        // the entry index and a data offset of 0 (its data starts the data
        // area).
        static_assert(offsetof(DEFAULTS_ITEM, EntryIndex) == 0 &&
                      offsetof(DEFAULTS_ITEM, DataOffset) == sizeof(uint16_t));
        const uint32_t index =
            uint32_t(BytePtr(view->Found) - BytePtr(view->Variables)) / sizeof(DEFAULTS_NAMED_VAR);
        StoreU32(items, index & DEFAULTS_ITEM_INDEX_MASK);
    }
    view->Items = items;
    view->ItemData = BytePtr(items) + count * sizeof(DEFAULTS_ITEM);
    view->ItemCount = count;
    view->State = count != 0 ? (DEFAULTS_STATE_PARSED | DEFAULTS_STATE_ITEMS) : 0;
}

void DefaultsClearItemFlags(DEFAULTS_VIEW* view) {
    for (uint32_t i = 0; i < view->ItemCount; ++i) {
        uint8_t* entry =
            BytePtr(view->Items) + i * sizeof(DEFAULTS_ITEM) + offsetof(DEFAULTS_ITEM, EntryIndex);
        StoreU16(entry, uint16_t(LoadU16(entry) & DEFAULTS_ITEM_INDEX_MASK));
    }
}
