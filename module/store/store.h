// The NVRAM variable store: region header, record decoding, the region
// descriptor, the record cursor and the recent-record list, and the search.
//
// Record headers, integer fields and the region size are stored complemented
// so that erased flash (0xFF) decodes as 0. A store region is flash: it is
// read in place through the hardware seam and never written.
#pragma once

#include "foundation/efi_types.h"

struct SETTING_CONTEXT;

// ---- Region header: "QNVS", complemented u32 size, state byte ----
constexpr uint32_t STORE_SIGNATURE = 0x53564E51u; // bytes 51 4E 56 53, "QNVS"
constexpr uint8_t STORE_STATE_CURRENT = 0x7C;     // '|'
constexpr uint8_t STORE_STATE_SUPERSEDED = 0x78;  // 'x', differs from '|' in bit 2 only
constexpr uint32_t STORE_FIRST_RECORD = 9;

#pragma pack(push, 1)
struct STORE_HEADER {
    uint32_t Signature;
    uint32_t SizeComplemented; // NOT of the region size, header included
    uint8_t State;
};
#pragma pack(pop)
static_assert(sizeof(STORE_HEADER) == 9);
static_assert(offsetof(STORE_HEADER, SizeComplemented) == 4);
static_assert(offsetof(STORE_HEADER, State) == 8);

// ---- Record fields ----
constexpr uint8_t STORE_TYPE_ACTIVE = 0x05;     // taken at once by a search
constexpr uint8_t STORE_TYPE_FALLBACK = 0x15;   // the last one is used when no 0x05 matches
constexpr uint8_t STORE_TYPE_DELETED = 0x55;    // walked past, never returned
constexpr uint8_t STORE_FLAG_ASCII_NAME = 0x01; // name stored one byte per character
constexpr uint8_t STORE_FLAG_ID_KEYED = 0x02;   // keyed by a numeric id, no name
constexpr uint8_t STORE_FLAG_HAS_GUID = 0x04;   // a GUID follows the group number
constexpr uint8_t STORE_FLAG_REPORTED = 0x10;   // reported to the caller of a lookup
constexpr uint8_t STORE_FLAG_MUST_BE_ZERO = 0xE8;

// ---- In-memory objects (they live in the SETTING_CONTEXT) ----

// Describes one region. Addresses are 32-bit flash addresses; the bytes are
// reached through the hardware seam.
struct STORE_DESCRIPTOR {
    uint32_t Zero[2];     // set to 0, otherwise unused
    uint32_t Region;      // address of the region's STORE_HEADER
    uint32_t RegionCopy;  // second copy of the address, unused
    uint32_t Size;        // layout size, then the header's size
    uint32_t FirstRecord; // always 9
    uint32_t HighWater;   // offset of the last record entered in the recent list
};
static_assert(sizeof(STORE_DESCRIPTOR) == 28);
static_assert(offsetof(STORE_DESCRIPTOR, Region) == 8);
static_assert(offsetof(STORE_DESCRIPTOR, Size) == 16);
static_assert(offsetof(STORE_DESCRIPTOR, FirstRecord) == 20);
static_assert(offsetof(STORE_DESCRIPTOR, HighWater) == 24);

constexpr uint32_t STORE_RECENT_MAX = 32;
struct STORE_RECENT_LIST {
    uint32_t Count;
    uint32_t Offsets[STORE_RECENT_MAX]; // newest first
};
static_assert(sizeof(STORE_RECENT_LIST) == 132);

// The recent-record list of the context's store descriptor lies this many
// bytes in front of the descriptor (SETTING_CONTEXT keeps them so).
constexpr uint32_t STORE_RECENT_LIST_DISTANCE = 244;

struct STORE_CURSOR {
    STORE_DESCRIPTOR* Descriptor;
    uint32_t Limit;  // copy of the descriptor's Size when bound
    uint32_t Offset; // current record
    uint32_t Length; // 0 before the first record and after the walk ended
    uint32_t GuidOffset;
    uint32_t NameOffset;
    uint32_t DataOffset;
    uint32_t Attributes;
    uint32_t NameLength;
    uint32_t DataSize;
    uint32_t Id;
    uint32_t GroupNumber;
    uint8_t Type;
    uint8_t Flags;
    uint8_t SizeCodes;
    uint8_t AttributesWidth;
    uint8_t GroupWidth;
    uint8_t NameOrIdWidth;
    uint8_t DataSizeWidth;
};
static_assert(sizeof(STORE_CURSOR) == 56);
static_assert(offsetof(STORE_CURSOR, Limit) == 4);
static_assert(offsetof(STORE_CURSOR, GroupNumber) == 44);
static_assert(offsetof(STORE_CURSOR, Type) == 48);
static_assert(offsetof(STORE_CURSOR, DataSizeWidth) == 54);

// ---- Region and walk (records) ----

// A record's first two bytes, decoded: one of the three types and no
// reserved flag.
inline __attribute__((always_inline)) bool StoreTypeAndFlagsValid(uint8_t type, uint8_t flags) {
    return (type == STORE_TYPE_ACTIVE || type == STORE_TYPE_FALLBACK ||
            type == STORE_TYPE_DELETED) &&
           (flags & STORE_FLAG_MUST_BE_ZERO) == 0;
}

// How many bytes of a region can exist at all: a region cannot reach past
// the top of the 32-bit address space, whatever its size claims. The room
// below the top is 0 - region, where 0 stands for all 4 GiB (region 0).
inline uint32_t StoreRoomBelowTop(uint32_t region, uint32_t size) {
    uint32_t room = 0u - region;
    return room != 0 && size > room ? room : size;
}

void StoreDescriptorInit(STORE_DESCRIPTOR* descriptor, uint32_t region, uint32_t size);
BOOLEAN StoreHeaderIsCurrent(const STORE_DESCRIPTOR* descriptor);
void StoreAdoptHeaderSize(STORE_DESCRIPTOR* descriptor);
void StoreResetRecent(STORE_DESCRIPTOR* descriptor);
void StoreCursorInit(STORE_CURSOR* cursor, STORE_DESCRIPTOR* descriptor);
BOOLEAN StoreCursorNext(STORE_CURSOR* cursor);
BOOLEAN StoreCursorAt(STORE_CURSOR* cursor, uint32_t offset);
BOOLEAN StoreRecordIsValid(const STORE_CURSOR* cursor);
BOOLEAN StoreCursorHasGuid(const STORE_CURSOR* cursor);
void StoreRecentAdd(STORE_DESCRIPTOR* descriptor, uint32_t offset);
uint8_t SizeCodeWidth(uint8_t size_codes, uint8_t mask);
uint32_t ReadComplementedInt(const uint8_t* address, uint32_t width);

// ---- Search ----
BOOLEAN StoreFindRecord(STORE_CURSOR* cursor, const EFI_GUID* guid, const CHAR16* name,
                        uint32_t id);
BOOLEAN StoreRecordMatches(const STORE_CURSOR* cursor, const CHAR16* name, uint32_t id);
void DecodePackedBool(uint32_t value, uint8_t* out);

// Finds (name or id, guid) in the context's store region. EFI_SUCCESS,
// EFI_NOT_FOUND (no output written) or EFI_BUFFER_TOO_SMALL (size set to the
// record's DataSize, nothing copied). attributes, buffer and flag may be null.
EFI_STATUS StoreGetValue(SETTING_CONTEXT* context, const CHAR16* name, uint32_t id,
                         const EFI_GUID* guid, uint32_t* attributes, uint32_t* size, void* buffer,
                         uint8_t* flag);

// Reads a packed boolean (a record of exactly 4 data bytes) into one byte.
EFI_STATUS StoreGetPackedBool(SETTING_CONTEXT* context, uint32_t id, const EFI_GUID* guid,
                              uint32_t* size, uint8_t* value);
