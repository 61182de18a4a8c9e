// Finding and creating HOBs.
//
// A HOB pointer is the address of a HOB's generic header. Finders and creators
// of GUID HOBs return the data address (HOB start + 24); null means "none",
// and nothing is ever written through a null result.
#pragma once

#include "foundation/guids.h"
#include "foundation/pei_services.h"

typedef EFI_HOB_GENERIC_HEADER* HOB_POINTER;

inline void* GuidHobData(HOB_POINTER hob) {
    return reinterpret_cast<uint8_t*>(hob) + GUID_HOB_HEADER_SIZE;
}
inline HOB_POINTER GuidHobFromData(void* data) {
    return reinterpret_cast<HOB_POINTER>(static_cast<uint8_t*>(data) - GUID_HOB_HEADER_SIZE);
}
// The header words are read without assuming alignment: a HOB built by hand
// may have a HobLength that is not a multiple of 8, which leaves the HOBs
// behind it unaligned. These compile to plain loads on IA32.
inline uint16_t HobTypeOf(const EFI_HOB_GENERIC_HEADER* hob) {
    uint16_t v;
    __builtin_memcpy(&v, reinterpret_cast<const uint8_t*>(hob), sizeof v);
    return v;
}
inline uint16_t HobLengthOf(const EFI_HOB_GENERIC_HEADER* hob) {
    uint16_t v;
    __builtin_memcpy(&v, reinterpret_cast<const uint8_t*>(hob) + 2, sizeof v);
    return v;
}
// Whether a walk ends at this HOB: the end-of-list HOB, or one whose
// HobLength is below its own header. A length of 0 would keep a walk on the
// same HOB for ever and one of 1 to 7 would step into the middle of a
// header, so such a HOB ends the list: nothing behind it can be reached
// safely.
inline bool HobIsEnd(const EFI_HOB_GENERIC_HEADER* hob) {
    return HobTypeOf(hob) == EFI_HOB_TYPE_END_OF_HOB_LIST ||
           HobLengthOf(hob) < sizeof(EFI_HOB_GENERIC_HEADER);
}
inline HOB_POINTER HobNext(HOB_POINTER hob) {
    return reinterpret_cast<HOB_POINTER>(reinterpret_cast<uint8_t*>(hob) + HobLengthOf(hob));
}
// Data bytes of a GUID HOB as its HobLength gives them (may exceed what was
// asked for when the Foundation rounded the length up).
inline uint32_t GuidHobDataSize(HOB_POINTER hob) {
    uint32_t length = HobLengthOf(hob);
    return length >= GUID_HOB_HEADER_SIZE ? length - GUID_HOB_HEADER_SIZE : 0;
}

// ---- Finding GUID HOBs ----
//
// Any module may make a GUID HOB of any Name, with less data than the fields
// this module reads or writes there. The finders take a HOB_NAME
// (foundation/guids.h), a Name with the least HobLength a HOB of it must
// have, and pass a shorter HOB by as if it had another Name: "the first" or
// "the last" HOB of a Name is the first or last one long enough. One
// comparison against the header decides; a HobLength rounded up by the
// Foundation gives the HOB more data.
//
// The least data per Name is the end of the last field read or written there:
//   Name              bytes  last field
//   CMOS_REQUEST        20   Request, u32 at 16, read and set to 0
//                            (BankOverride, u32 at 8, lies before it)
//   CMOS_PRESERVE       20   the preserve list's address, u32 at 16
//   CMOS_BANKS           8   the bank table's address, u64 at 0
//   CMOS_MAP            24   Rows, u64 at 16, behind the 16-byte Namespace
//   DEFAULTS_DB          8   the database's address, u64 at 0
//   NV_STORE_LAYOUT     56   AltAuxBase, u64 at 48 (the 24 bytes behind it
//                            are neither written nor read)
//   SETTING_CONTEXT    378   DefaultsMode, u8 at 377: a context found is read
//                            and written up to there; its item list is used
//                            only while the HOB made for it is filled
//   PENDING_SETTING     32   Size, u32 at 28 (the value behind it is bounded
//                            by the record's Capacity)
//   FLASH_DIRECTORY      4   Count, u32 at 0 (entries are read only as far
//                            as the HOB holds them)
//   TRACE_LOG            0   the newest log counts whatever its length: one
//                            too short for its u32 UsedBytes is taken as
//                            full, so that the next record starts a new HOB
// Each block asserts its figures against its record layouts.
static_assert(CMOS_REQUEST_HOB.MinLength == GUID_HOB_HEADER_SIZE + 20);
static_assert(CMOS_PRESERVE_HOB.MinLength == GUID_HOB_HEADER_SIZE + 20);
static_assert(CMOS_BANKS_HOB.MinLength == GUID_HOB_HEADER_SIZE + 8);
static_assert(CMOS_MAP_HOB.MinLength == GUID_HOB_HEADER_SIZE + 24);
static_assert(DEFAULTS_DB_HOB.MinLength == GUID_HOB_HEADER_SIZE + 8);
static_assert(NV_STORE_LAYOUT_HOB.MinLength == GUID_HOB_HEADER_SIZE + 56);
static_assert(SETTING_CONTEXT_HOB.MinLength == GUID_HOB_HEADER_SIZE + 378);
static_assert(PENDING_SETTING_HOB.MinLength == GUID_HOB_HEADER_SIZE + 32);
static_assert(FLASH_DIRECTORY_HOB.MinLength == GUID_HOB_HEADER_SIZE + 4);
static_assert(TRACE_LOG_HOB.MinLength == GUID_HOB_HEADER_SIZE + 0);

// ---- Services taken from the caller ----

// First HOB of the list, or null when GetHobList fails or gives none.
HOB_POINTER HobFirst(PEI_SERVICES services);

// Whether a GUID HOB carries that Name and is long enough for it. The caller
// has checked the type, and the length against a header with a Name (24).
bool HobHasName(HOB_POINTER hob, const HOB_NAME* name);

// Data of the first GUID HOB of that Name, long enough for it, in the whole
// list, or null. The cursor is left on the HOB found, or on the HOB that
// ends the list (HobIsEnd; null when the HOB list itself cannot be had).
void* HobFindFirst(PEI_SERVICES services, const HOB_NAME* name, HOB_POINTER* cursor);

// Data of the next GUID HOB of that Name, long enough for it, after the
// cursor's HOB, or null; the cursor moves as in HobFindFirst. A cursor on
// the HOB that ends the list stays there.
void* HobFindNext(PEI_SERVICES services, const HOB_NAME* name, HOB_POINTER* cursor);

// Data of a new GUID HOB named guid with n data bytes (left as CreateHob gives
// them), or null. A size whose HobLength would not fit 16 bits makes no HOB.
void* HobCreateGuid(PEI_SERVICES services, const EFI_GUID* guid, uint32_t n);

// ---- Services found through the IDT ----

// First HOB of the list, or null when GetHobList fails.
HOB_POINTER HobListHead();

// First HOB of type 4 at or after hob, or null at the end of the list
// (HobIsEnd) or when hob is null.
HOB_POINTER HobNextGuidExtension(HOB_POINTER hob);

// Start (not data) of the first GUID HOB of that Name, long enough for it,
// at or after start, or null.
HOB_POINTER HobFindFrom(const HOB_NAME* name, HOB_POINTER start);

// Start of a new type-4 HOB of HobLength total_length (no Name written), or
// null; a length above 0xFFFF makes no HOB.
HOB_POINTER HobNewExtension(uint32_t total_length);

// As HobCreateGuid, with the services found through the IDT.
void* HobNewGuid(const EFI_GUID* guid, uint32_t n);
