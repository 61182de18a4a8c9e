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

inline const uint8_t* Record(const void* table, uint32_t size, int32_t index) {
    return BytePtr(table) + uint32_t(index) * size;
}

inline const uint8_t* GuidAt(const DEFAULTS_VIEW* view, uint16_t index) {
    return BytePtr(view->Guids) + uint32_t(index) * sizeof(EFI_GUID);
}

} // namespace

void DefaultsPublish(PEI_SERVICES services) {
    void* data = HobCreateGuid(services, &DEFAULTS_DB_HOB_GUID, sizeof(uint64_t));
    if (data != nullptr) {
        StoreU64(data, uint64_t(uintptr_t(BuiltinDefaultsDb)));
    }
}

const void* DefaultsLocate(PEI_SERVICES services) {
    HOB_POINTER cursor = nullptr;
    const void* data = HobFindFirst(services, &DEFAULTS_DB_HOB_GUID, &cursor);
    if (data == nullptr) {
        return nullptr;
    }
    // The HOB holds a u64 address whose high half is 0.
    return reinterpret_cast<const void*>(uintptr_t(LoadU32(data)));
}

void DefaultsParse(DEFAULTS_VIEW* view, const void* db, const SETTING_PPI* setting_ppi,
                   PEI_SERVICES services) {
    const uint8_t* base = BytePtr(db);
    const uint32_t variables = LoadU16(base + offsetof(DEFAULTS_DB_HEADER, VariableCount));
    const uint32_t fields = LoadU16(base + offsetof(DEFAULTS_DB_HEADER, FieldCount));
    const uint32_t groups = LoadU16(base + offsetof(DEFAULTS_DB_HEADER, GroupCount));
    const uint32_t ids = LoadU16(base + offsetof(DEFAULTS_DB_HEADER, IdEntryCount));
    const uint32_t images = LoadU16(base + offsetof(DEFAULTS_DB_HEADER, ImageCount));
    const uint32_t guids = LoadU16(base + offsetof(DEFAULTS_DB_HEADER, GuidCount));

    const uint8_t* p = base;
    view->Header = reinterpret_cast<const DEFAULTS_DB_HEADER*>(p);
    p += sizeof(DEFAULTS_DB_HEADER);
    view->Variables = reinterpret_cast<const DEFAULTS_NAMED_VAR*>(p);
    p += sizeof(DEFAULTS_NAMED_VAR) * variables;
    view->Fields = reinterpret_cast<const DEFAULTS_FIELD*>(p);
    p += sizeof(DEFAULTS_FIELD) * fields;
    view->Groups = reinterpret_cast<const DEFAULTS_GROUP*>(p);
    p += sizeof(DEFAULTS_GROUP) * groups;
    view->IdEntries = reinterpret_cast<const DEFAULTS_ID_ENTRY*>(p);
    p += sizeof(DEFAULTS_ID_ENTRY) * ids;
    view->Images = reinterpret_cast<const DEFAULTS_IMAGE*>(p);
    p += sizeof(DEFAULTS_IMAGE) * images;
    view->Guids = reinterpret_cast<const EFI_GUID*>(p);
    p += sizeof(EFI_GUID) * guids;
    view->FieldOrder = reinterpret_cast<const uint16_t*>(p);
    p += sizeof(uint16_t) * fields;
    view->NamePool = reinterpret_cast<const CHAR16*>(p);
    p += sizeof(CHAR16) * LoadU16(base + offsetof(DEFAULTS_DB_HEADER, NamePoolChars));
    view->Data = p;

    view->SettingPpi = setting_ppi;
    view->PeiServices = services;
    view->State = DEFAULTS_STATE_PARSED;
}

EFI_STATUS DefaultsFindById(const DEFAULTS_VIEW* view, uint32_t setting_id, const EFI_GUID* guid,
                            uint32_t* size, void* buffer) {
    if (size == nullptr || guid == nullptr || view == nullptr) {
        return EFI_INVALID_PARAMETER;
    }

    // Groups are sorted by the stored bytes of their GUID.
    const uint8_t* group = nullptr;
    int32_t lo = 0;
    int32_t hi = int32_t(HeaderField(view, offsetof(DEFAULTS_DB_HEADER, GroupCount))) - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const uint8_t* candidate = Record(view->Groups, sizeof(DEFAULTS_GROUP), mid);
        const int32_t r =
            MemCompare(guid, GuidAt(view, LoadU16(candidate + kGroupGuidIndex)), sizeof(EFI_GUID));
        if (r == 0) {
            group = candidate;
            break;
        }
        if (r < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    if (group == nullptr) {
        return EFI_NOT_FOUND;
    }

    // Within a group the ids are sorted as unsigned 32-bit numbers.
    const uint8_t* entry = nullptr;
    lo = LoadU16(group + kGroupFirstId);
    hi = lo + int32_t(LoadU16(group + kGroupNumIds)) - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const uint8_t* candidate = Record(view->IdEntries, sizeof(DEFAULTS_ID_ENTRY), mid);
        const uint32_t id = LoadU32(candidate + kIdId);
        if (id == setting_id) {
            entry = candidate;
            break;
        }
        if (setting_id < id) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    if (entry == nullptr) {
        return EFI_NOT_FOUND;
    }

    const uint32_t value_size = LoadU16(entry + kIdSize);
    if (*size < value_size) {
        *size = value_size;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer != nullptr) {
        MemCopy(buffer, view->Data + LoadU16(entry + kIdDataOffset), value_size);
    }
    *size = value_size;
    return EFI_SUCCESS;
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
    int32_t lo = 0;
    int32_t hi = int32_t(HeaderField(view, offsetof(DEFAULTS_DB_HEADER, VariableCount))) - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const uint8_t* record = Record(view->Variables, sizeof(DEFAULTS_NAMED_VAR), mid);
        const int32_t r = DefaultsCompareNamed(
            guid, name,
            reinterpret_cast<const EFI_GUID*>(GuidAt(view, LoadU16(record + kVarGuidIndex))),
            view->NamePool + LoadU16(record + kVarNameOffset));
        if (r == 0) {
            view->Found = reinterpret_cast<const DEFAULTS_NAMED_VAR*>(record);
            return TRUE;
        }
        if (r < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    view->Found = nullptr;
    return FALSE;
}

uint32_t DefaultsItemListSize(const void* db) {
    DEFAULTS_VIEW view;
    MemZero(&view, sizeof view);
    DefaultsParse(&view, db, nullptr, nullptr);
    if (!DefaultsFindNamed(&view, kSetupName, &SETUP_GUID)) {
        return 0;
    }
    return uint32_t(LoadU16(BytePtr(view.Found) + kVarSize)) + sizeof(DEFAULTS_ITEM);
}

void DefaultsBuildItemList(DEFAULTS_VIEW* view, DEFAULTS_ITEM* items) {
    // The list holds "Setup" alone, or nothing when the database lacks it.
    uint32_t count = 0;
    uint32_t first = 0;
    uint16_t size = 0;
    if (DefaultsFindNamed(view, kSetupName, &SETUP_GUID)) {
        count = 1;
        first =
            uint32_t(BytePtr(view->Found) - BytePtr(view->Variables)) / sizeof(DEFAULTS_NAMED_VAR);
        size = LoadU16(BytePtr(view->Found) + kVarSize);
    }
    uint16_t running = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Only the first four bytes of an item are written.
        uint8_t* item = BytePtr(items) + i * sizeof(DEFAULTS_ITEM);
        StoreU16(item + offsetof(DEFAULTS_ITEM, EntryIndex),
                 uint16_t((first + i) & DEFAULTS_ITEM_INDEX_MASK));
        StoreU16(item + offsetof(DEFAULTS_ITEM, DataOffset), running);
        running = uint16_t(running + size);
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
