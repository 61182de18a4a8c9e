// The module's entry point and its start-up sequence.
#pragma once

#include "foundation/pei_services.h"

// DEVICE_NAME_LIST, the interface of the device-name list PPI: Count, then the
// address of an array of Count DEVICE_NAME_ENTRY addresses.
struct DEVICE_NAME_LIST {
    uint32_t Count;
    const void* const* Entries;
};
static_assert(sizeof(DEVICE_NAME_LIST) == 8);
static_assert(offsetof(DEVICE_NAME_LIST, Entries) == 4);

extern const DEVICE_NAME_LIST DeviceNameList;

// The PEIM entry point. Always EFI_SUCCESS.
extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle, PEI_SERVICES PeiServices);

// Publishes the platform's configuration in the fixed start-up order.
// Always EFI_SUCCESS; a step whose HOB or PPI cannot be made is skipped.
EFI_STATUS PublishPlatform(EFI_PEI_FILE_HANDLE FileHandle, PEI_SERVICES PeiServices);

// Installs this module's DEVICE_NAME_LIST (replacing an earlier module's list
// whole) and its DEVICE_NAME_ENTRY PPI beside any earlier one. A descriptor
// that cannot be allocated leaves that one PPI out.
void PublishDeviceNames();
