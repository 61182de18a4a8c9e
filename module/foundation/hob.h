// Finding and creating HOBs.
//
// A HOB pointer is the address of a HOB's generic header. Finders and creators
// of GUID HOBs return the data address (HOB start + 24); null means "none",
// and nothing is ever written through a null result.
#pragma once

#include "foundation/pei_services.h"

typedef EFI_HOB_GENERIC_HEADER* HOB_POINTER;

inline void* GuidHobData(HOB_POINTER hob) {
    return reinterpret_cast<uint8_t*>(hob) + GUID_HOB_HEADER_SIZE;
}
inline HOB_POINTER GuidHobFromData(void* data) {
    return reinterpret_cast<HOB_POINTER>(static_cast<uint8_t*>(data) - GUID_HOB_HEADER_SIZE);
}
inline HOB_POINTER HobNext(HOB_POINTER hob) {
    return reinterpret_cast<HOB_POINTER>(reinterpret_cast<uint8_t*>(hob) + hob->HobLength);
}
// Data bytes of a GUID HOB as its HobLength gives them (may exceed what was
// asked for when the Foundation rounded the length up).
inline uint32_t GuidHobDataSize(HOB_POINTER hob) {
    return hob->HobLength >= GUID_HOB_HEADER_SIZE ? hob->HobLength - GUID_HOB_HEADER_SIZE : 0;
}

// ---- Services taken from the caller ----

// Data of the first GUID HOB named guid in the whole list, or null. The cursor
// is left on the HOB found, or on the end-of-list HOB (null when the HOB list
// itself cannot be had).
void* HobFindFirst(PEI_SERVICES services, const EFI_GUID* guid, HOB_POINTER* cursor);

// Data of the next GUID HOB named guid after the cursor's HOB, or null; the
// cursor moves as in HobFindFirst. A cursor on the end-of-list HOB stays there.
void* HobFindNext(PEI_SERVICES services, const EFI_GUID* guid, HOB_POINTER* cursor);

// Data of a new GUID HOB named guid with n data bytes (left as CreateHob gives
// them), or null. A size whose HobLength would not fit 16 bits makes no HOB.
void* HobCreateGuid(PEI_SERVICES services, const EFI_GUID* guid, uint32_t n);

// ---- Services found through the IDT ----

// First HOB of the list, or null when GetHobList fails.
HOB_POINTER HobListHead();

// First HOB of type 4 at or after hob, or null at the end of the list (or
// when hob is null).
HOB_POINTER HobNextGuidExtension(HOB_POINTER hob);

// Start (not data) of the first GUID HOB named guid at or after start, or null.
HOB_POINTER HobFindFrom(const EFI_GUID* guid, HOB_POINTER start);

// Start of a new type-4 HOB of HobLength total_length (no Name written), or
// null; a length above 0xFFFF makes no HOB.
HOB_POINTER HobNewExtension(uint32_t total_length);

// As HobCreateGuid, with the services found through the IDT.
void* HobNewGuid(const EFI_GUID* guid, uint32_t n);
