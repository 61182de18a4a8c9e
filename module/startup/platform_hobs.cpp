#include "startup/platform_hobs.h"

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "platform_data/platform_data.h"

namespace {

// A GUID HOB of n data bytes (n >= 8): the u64 address in the first 8, zero
// in the rest. Nothing is written when the HOB cannot be made.
void PublishAddressHob(PEI_SERVICES services, const EFI_GUID* guid, const void* address,
                       uint32_t n) {
    uint8_t* data = static_cast<uint8_t*>(HobCreateGuid(services, guid, n));
    if (data == nullptr) {
        return;
    }
    StoreU64(data, AddressToU64(address));
    MemZero(data + sizeof(uint64_t), n - sizeof(uint64_t));
}

} // namespace

void PublishPlatformRecordHob(PEI_SERVICES services) {
    PublishAddressHob(services, &PLATFORM_RECORD_HOB_GUID, &PlatformRecord, sizeof(uint64_t));
}

void PublishKeyReferenceHob(PEI_SERVICES services) {
    // Readers expect this HOB at its full length of 320, not 24 + 8: the
    // data size is what makes HobLength exactly that.
    PublishAddressHob(services, &KEY_REFERENCE_HOB_GUID, &KeyReferenceTable,
                      KEY_REFERENCE_HOB_LENGTH - GUID_HOB_HEADER_SIZE);
}
