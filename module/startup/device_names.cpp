/*
 * Publishes the module's device names as two PPIs: a one-entry DEVICE_NAME_LIST that replaces an
 * earlier module's list when DeviceListLocate finds one, and the DEVICE_NAME_ENTRY, installed
 * beside earlier entries. A descriptor that cannot be allocated leaves only its own PPI out.
 */
#include "foundation/guids.h"
#include "foundation/ppi.h"
#include "foundation/services.h"
#include "platform_data/platform_data.h"
#include "startup/startup.h"

namespace {
constexpr const void* kDeviceNameEntries[1] = {&DeviceNameEntry};
}

// Count must equal the length of kDeviceNameEntries, so the two change together.
constexpr DEVICE_NAME_LIST DeviceNameList = {1, kDeviceNameEntries};

void PublishDeviceNames() {
    PEI_SERVICES services = PeiServicesFromIdt();

    // 1. The list: a new list replaces an earlier module's list whole.
    EFI_PEI_PPI_DESCRIPTOR* list = NewPpiDescriptor();
    if (list != nullptr) {
        list->Flags = PPI_FLAGS_LAST;
        list->Guid = &DEVICE_NAME_LIST_GUID;
        list->Ppi = &DeviceNameList;
        EFI_PEI_PPI_DESCRIPTOR* old = nullptr;
        void* old_ppi = nullptr;
        if (EfiError(DeviceListLocate(&old, &old_ppi))) {
            PpiInstall(list);
        } else {
            (*services)->ReInstallPpi(services, old, list);
        }
    }

    // 2. The entry: installed beside any earlier entry PPI.
    EFI_PEI_PPI_DESCRIPTOR* entry = NewPpiDescriptor();
    if (entry != nullptr) {
        entry->Flags = PPI_FLAGS_LAST;
        entry->Guid = &DEVICE_NAME_ENTRY_GUID;
        entry->Ppi = &DeviceNameEntry;
        PpiInstall(entry);
    }
}
