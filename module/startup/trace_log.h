// The boot trace: a log of records kept in TRACE_LOG GUID HOBs, shared by
// every PEI module that writes to it and handed on with the HOB list to later
// phases. Writers append to the newest TRACE_LOG HOB of the list and start a
// new one when a record does not fit; a record never spans two HOBs. This
// module writes two identity records at entry and never reads records back.
#pragma once

#include "foundation/guids.h"
#include "foundation/hob.h"

// ---- TRACE_LOG HOB data ----
//
// Data of a TRACE_LOG HOB (Name TRACE_LOG_GUID): UsedBytes, then the records
// back to back with no alignment and no gaps. UsedBytes counts itself, so an
// empty log holds 4. The room left is the data size as HobLength gives it
// (the Foundation may have rounded it up) minus UsedBytes.
struct TRACE_LOG_HEADER {
    uint32_t UsedBytes;
};
static_assert(sizeof(TRACE_LOG_HEADER) == 4);

constexpr uint32_t TRACE_LOG_EMPTY_USED_BYTES = sizeof(TRACE_LOG_HEADER);
// Data size of the HOB a log starts with, and the least of any new HOB.
constexpr uint32_t TRACE_LOG_HOB_DATA_SIZE = 1024;

// ---- TRACE_RECORD ----
//
// 9 header bytes, little-endian and unaligned (read them with LoadU32), then
// Length bytes of payload:
//   offset 0, u8  Type
//   offset 1, u32 Handle: the EFI_PEI_FILE_HANDLE of the writing module
//   offset 5, u32 Length of the payload
constexpr uint32_t TRACE_RECORD_TYPE_OFFSET = 0;
constexpr uint32_t TRACE_RECORD_HANDLE_OFFSET = 1;
constexpr uint32_t TRACE_RECORD_LENGTH_OFFSET = 5;
constexpr uint32_t TRACE_RECORD_HEADER_SIZE = 9;

// Type of a record whose payload is an identity block.
constexpr uint8_t TRACE_RECORD_TYPE_IDENTITY = 1;

// The largest record any TRACE_LOG HOB can hold: a HOB's data is at most
// GUID_HOB_MAX_DATA bytes (HobLength is 16 bits), 4 of them UsedBytes.
constexpr uint32_t TRACE_RECORD_MAX_SIZE = GUID_HOB_MAX_DATA - TRACE_LOG_EMPTY_USED_BYTES;
constexpr uint32_t TRACE_RECORD_MAX_PAYLOAD = TRACE_RECORD_MAX_SIZE - TRACE_RECORD_HEADER_SIZE;

// ---- IDENTITY_BLOCK ----
//
// The payload of an identity record: IDENTITY_BLOCK_GUID, then items of a u8
// Tag, a u16 Length (little-endian, the value alone) and Length value bytes.
// The item of Tag 0xFF and Length 0 ends the block and is part of its size.
inline constexpr EFI_GUID IDENTITY_BLOCK_GUID = MakeGuid("059EF06E-C652-4A45-9FBE-5975E369461C");
constexpr uint32_t IDENTITY_ITEM_HEADER_SIZE = 3;
constexpr uint8_t IDENTITY_ITEM_TAG_END = 0xFF;

constexpr uint32_t IDENTITY_BLOCK_A_SIZE = 83;
constexpr uint32_t IDENTITY_BLOCK_B_SIZE = 85;

// An identity block as constant bytes; its size is sizeof the record.
template <uint32_t N>
struct IDENTITY_BLOCK_BYTES {
    uint8_t Bytes[N];
};

// The two identity blocks this module writes at entry, A first.
extern const IDENTITY_BLOCK_BYTES<IDENTITY_BLOCK_A_SIZE> IdentityBlockA;
extern const IDENTITY_BLOCK_BYTES<IDENTITY_BLOCK_B_SIZE> IdentityBlockB;
static_assert(sizeof(IdentityBlockA) == 83);
static_assert(sizeof(IdentityBlockB) == 85);

// ---- Routines (each finds the PEI services through the IDT) ----

// Appends a type-1 record carrying `block` (`size` bytes) for `handle`.
// As TraceAppend.
void TraceLogIdentity(EFI_PEI_FILE_HANDLE handle, const void* block, uint32_t size);

// Appends a record of `type` for `handle` with `size` payload bytes to the
// newest TRACE_LOG HOB, or to a new one when it does not fit there, and adds
// the record's size to that HOB's UsedBytes. When no HOB can hold the record
// (none can be made, or the record is larger than any HOB can ever be) the
// record is dropped: nothing is created and nothing is written.
void TraceAppend(uint8_t type, EFI_PEI_FILE_HANDLE handle, const void* payload, uint32_t size);

// Start of the newest TRACE_LOG HOB of the list; when there is none, of a new
// one with TRACE_LOG_HOB_DATA_SIZE zeroed data bytes and UsedBytes 4. Null
// when none exists and none can be made.
HOB_POINTER TraceHobCurrent();

// Address where a record of `need` bytes goes: in *current when the room left
// there is at least `need`, else at the start of a new HOB (data size need + 4,
// at least TRACE_LOG_HOB_DATA_SIZE) whose start replaces *current and whose
// UsedBytes is set to 4. A UsedBytes outside 4..data size counts as a full
// HOB. Null when current or *current is null, when `need` exceeds
// TRACE_RECORD_MAX_SIZE (then *current is left alone), or when the new HOB
// cannot be made (then *current becomes null).
uint8_t* TraceReserve(uint32_t need, HOB_POINTER* current);

// Start of a new TRACE_LOG HOB with `n` data bytes, all zero, or null.
HOB_POINTER TraceHobNew(uint32_t n);
