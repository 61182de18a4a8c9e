#include "foundation/hob.h"

#include "foundation/mem.h"
#include "foundation/services.h"

namespace {

// Walks on from cursor (inclusive) to the first GUID HOB named guid.
void* ScanFrom(const EFI_GUID* guid, HOB_POINTER* cursor) {
    HOB_POINTER h = *cursor;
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
    void* list = nullptr;
    EFI_STATUS status = (*services)->GetHobList(services, &list);
    if (EfiError(status) || list == nullptr) {
        *cursor = nullptr;
        return nullptr;
    }
    *cursor = static_cast<HOB_POINTER>(list);
    return ScanFrom(guid, cursor);
}

void* HobFindNext(PEI_SERVICES /*services*/, const EFI_GUID* guid, HOB_POINTER* cursor) {
    if (*cursor == nullptr) {
        return nullptr;
    }
    if ((*cursor)->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
        *cursor = HobNext(*cursor);
    }
    return ScanFrom(guid, cursor);
}

void* HobCreateGuid(PEI_SERVICES services, const EFI_GUID* guid, uint32_t n) {
    return CreateGuidHob(services, guid, n);
}

HOB_POINTER HobListHead() {
    PEI_SERVICES services = PeiServicesFromIdt();
    void* list = nullptr;
    EFI_STATUS status = (*services)->GetHobList(services, &list);
    if (EfiError(status)) {
        return nullptr;
    }
    return static_cast<HOB_POINTER>(list);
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
    HOB_POINTER h = HobNextGuidExtension(start);
    while (h != nullptr) {
        if (GuidEqual(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(h)->Name, guid)) {
            return h;
        }
        h = HobNextGuidExtension(HobNext(h));
    }
    return nullptr;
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
