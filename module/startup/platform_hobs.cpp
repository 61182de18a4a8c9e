#include "startup/platform_hobs.h"

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "platform_data/platform_data.h"

void PublishPlatformRecordHob(PEI_SERVICES services) {
    void* data = HobCreateGuid(services, &PLATFORM_RECORD_HOB_GUID, sizeof(uint64_t));
    if (data != nullptr) {
        StoreU64(data, AddressToU64(&PlatformRecord));
    }
}

void PublishKeyReferenceHob(PEI_SERVICES services) {
    // Readers expect this HOB at its full length of 320, not 24 + 8, so it is
    // made with the length as it stands rather than from a data size.
    void* hob = nullptr;
    EFI_STATUS status = (*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION,
                                               KEY_REFERENCE_HOB_LENGTH, &hob);
    if (EfiError(status) || hob == nullptr) {
        return;
    }
    GuidCopy(&static_cast<EFI_HOB_GUID_TYPE*>(hob)->Name, &KEY_REFERENCE_HOB_GUID);
    uint8_t* data = static_cast<uint8_t*>(GuidHobData(static_cast<HOB_POINTER>(hob)));
    StoreU64(data, AddressToU64(&KeyReferenceTable));
    MemZero(data + sizeof(uint64_t),
            KEY_REFERENCE_HOB_LENGTH - GUID_HOB_HEADER_SIZE - sizeof(uint64_t));
}
