/*
 * Thin wrappers over the PEI services: each reads the services pointer from below the IDT and
 * calls one table entry to allocate, install or locate PPI descriptors.
 */
#include "foundation/ppi.h"

#include "foundation/guids.h"
#include "foundation/mem.h"
#include "foundation/services.h"

EFI_PEI_PPI_DESCRIPTOR* NewPpiDescriptor() {
    PEI_SERVICES services = PeiServicesFromIdt();
    void* block = nullptr;
    EFI_STATUS status = (*services)->AllocatePool(services, sizeof(EFI_PEI_PPI_DESCRIPTOR), &block);
    // A failing status and a null block both give null, so callers test only the pointer.
    if (EfiError(status) || block == nullptr) {
        return nullptr;
    }
    // AllocatePool memory is not assumed zero: clearing it here starts Flags, Guid and Ppi at 0.
    MemZero(block, sizeof(EFI_PEI_PPI_DESCRIPTOR));
    return static_cast<EFI_PEI_PPI_DESCRIPTOR*>(block);
}

EFI_STATUS PpiInstall(const EFI_PEI_PPI_DESCRIPTOR* list) {
    PEI_SERVICES services = PeiServicesFromIdt();
    return (*services)->InstallPpi(services, list);
}

EFI_STATUS DeviceListLocate(EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
    PEI_SERVICES services = PeiServicesFromIdt();
    return (*services)->LocatePpi(services, &DEVICE_NAME_LIST_GUID, 0, descriptor, ppi);
}
