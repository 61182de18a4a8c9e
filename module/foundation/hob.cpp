#include "foundation/hob.h"

#include "foundation/mem.h"
#include "foundation/services.h"

namespace {

// The first HOB of the list, or null when GetHobList fails or gives none.
HOB_POINTER HobList(PEI_SERVICES services) {
    void* list = nullptr;
    EFI_STATUS status = (*services)->GetHobList(services, &list);
    return EfiError(status) ? nullptr : static_cast<HOB_POINTER>(list);
}

// Walks on from the cursor (inclusive) to the first GUID HOB named guid and
// leaves the cursor there, or on the end-of-list HOB. A null cursor is an
// empty list. The one walk behind every finder.
void* ScanFrom(const EFI_GUID* guid, HOB_POINTER* cursor) {
    HOB_POINTER h = *cursor;
    if (h == nullptr) {
        return nullptr;
    }
    while (h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
        if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
            GuidEqual(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(h)->Name, guid)) {
            *cursor = h;
            return GuidHobData(h);
        }
        h = HobNext(h);
    }
    *cursor = h;
    return nullptr;
}

void* CreateGuidHob(PEI_SERVICES services, const EFI_GUID* guid, uint32_t n) {
    // HobLength is 16 bits: a larger size would wrap and later writes would
    // run past the HOB actually made.
    if (n > GUID_HOB_MAX_DATA) {
        return nullptr;
    }
    void* hob = nullptr;
    EFI_STATUS status =
        (*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION,
                               static_cast<uint16_t>(n + GUID_HOB_HEADER_SIZE), &hob);
    if (EfiError(status) || hob == nullptr) {
        return nullptr;
    }
    GuidCopy(&static_cast<EFI_HOB_GUID_TYPE*>(hob)->Name, guid);
    return GuidHobData(static_cast<HOB_POINTER>(hob));
}

} // namespace

void* HobFindFirst(PEI_SERVICES services, const EFI_GUID* guid, HOB_POINTER* cursor) {
    *cursor = HobList(services);
    return ScanFrom(guid, cursor);
}

void* HobFindNext(PEI_SERVICES /*services*/, const EFI_GUID* guid, HOB_POINTER* cursor) {
    HOB_POINTER h = *cursor;
    if (h != nullptr && h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
        *cursor = HobNext(h);
    }
    return ScanFrom(guid, cursor);
}

void* HobCreateGuid(PEI_SERVICES services, const EFI_GUID* guid, uint32_t n) {
    return CreateGuidHob(services, guid, n);
}

HOB_POINTER HobListHead() {
    return HobList(PeiServicesFromIdt());
}

HOB_POINTER HobNextGuidExtension(HOB_POINTER hob) {
    if (hob == nullptr) {
        return nullptr;
    }
    while (hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
        if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
            return hob;
        }
        hob = HobNext(hob);
    }
    return nullptr;
}

HOB_POINTER HobFindFrom(const EFI_GUID* guid, HOB_POINTER start) {
    // The same walk as HobFindFirst: the cursor ends on the HOB found.
    return ScanFrom(guid, &start) != nullptr ? start : nullptr;
}

HOB_POINTER HobNewExtension(uint32_t total_length) {
    if (total_length > 0xFFFFu) {
        return nullptr;
    }
    PEI_SERVICES services = PeiServicesFromIdt();
    void* hob = nullptr;
    EFI_STATUS status = (*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION,
                                               static_cast<uint16_t>(total_length), &hob);
    if (EfiError(status)) {
        return nullptr;
    }
    return static_cast<HOB_POINTER>(hob);
}

void* HobNewGuid(const EFI_GUID* guid, uint32_t n) {
    return CreateGuidHob(PeiServicesFromIdt(), guid, n);
}
