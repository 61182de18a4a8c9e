#include "foundation/hob.h"

#include "foundation/mem.h"
#include "foundation/services.h"

HOB_POINTER HobFirst(PEI_SERVICES services) {
    void* list = nullptr;
    EFI_STATUS status = (*services)->GetHobList(services, &list);
    return EfiError(status) ? nullptr : static_cast<HOB_POINTER>(list);
}

bool HobHasName(HOB_POINTER hob, const HOB_NAME* name) {
    return HobLengthOf(hob) >= name->MinLength &&
           GuidEqual(BytePtr(hob) + offsetof(EFI_HOB_GUID_TYPE, Name), &name->Name);
}

namespace {

// Walks on from the cursor (inclusive) to the first GUID HOB of that Name
// long enough for it and leaves the cursor there, or on the HOB that ends
// the list (HobIsEnd: the end-of-list HOB or one shorter than its header).
// A null cursor is an empty list. The one walk behind every finder. The
// length is looked at before the Name: a HOB too short for its Name is
// passed by without reading past it. The test of HobIsEnd is spelled out
// here, after the type test, so that it costs one comparison per HOB.
void* ScanFrom(const HOB_NAME* name, HOB_POINTER* cursor) {
    HOB_POINTER h = *cursor;
    if (h == nullptr) {
        return nullptr;
    }
    for (;;) {
        const uint16_t type = HobTypeOf(h);
        const uint32_t length = HobLengthOf(h);
        if (type == EFI_HOB_TYPE_GUID_EXTENSION) {
            // The Name's first word is compared here, so that the call that
            // compares the whole Name is made only for a likely match.
            const uint8_t* hob_name = BytePtr(h) + offsetof(EFI_HOB_GUID_TYPE, Name);
            if (length >= name->MinLength && LoadU32(hob_name) == name->Name.Data1 &&
                GuidEqual(hob_name, &name->Name)) {
                *cursor = h;
                return GuidHobData(h);
            }
        } else if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
            break;
        }
        if (length < sizeof(EFI_HOB_GENERIC_HEADER)) {
            break; // ends the list: see HobIsEnd
        }
        h = reinterpret_cast<HOB_POINTER>(BytePtr(h) + length);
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

void* HobFindFirst(PEI_SERVICES services, const HOB_NAME* name, HOB_POINTER* cursor) {
    *cursor = HobFirst(services);
    return ScanFrom(name, cursor);
}

void* HobFindNext(PEI_SERVICES /*services*/, const HOB_NAME* name, HOB_POINTER* cursor) {
    HOB_POINTER h = *cursor;
    if (h != nullptr && !HobIsEnd(h)) {
        *cursor = HobNext(h);
    }
    return ScanFrom(name, cursor);
}

void* HobCreateGuid(PEI_SERVICES services, const EFI_GUID* guid, uint32_t n) {
    return CreateGuidHob(services, guid, n);
}

HOB_POINTER HobListHead() {
    return HobFirst(PeiServicesFromIdt());
}

HOB_POINTER HobNextGuidExtension(HOB_POINTER hob) {
    if (hob == nullptr) {
        return nullptr;
    }
    while (!HobIsEnd(hob)) {
        if (HobTypeOf(hob) == EFI_HOB_TYPE_GUID_EXTENSION) {
            return hob;
        }
        hob = HobNext(hob);
    }
    return nullptr;
}

HOB_POINTER HobFindFrom(const HOB_NAME* name, HOB_POINTER start) {
    // The same walk as HobFindFirst: the cursor ends on the HOB found.
    return ScanFrom(name, &start) != nullptr ? start : nullptr;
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
