// Making and installing PPI descriptors.
#pragma once

#include "foundation/pei_services.h"

// A zero-filled 12-byte descriptor from AllocatePool, or null.
EFI_PEI_PPI_DESCRIPTOR* NewPpiDescriptor();

// InstallPpi of a descriptor list; the Foundation's status is passed through.
EFI_STATUS PpiInstall(const EFI_PEI_PPI_DESCRIPTOR* list);

// LocatePpi, instance 0, of the DEVICE_NAME_LIST PPI; status passed through.
EFI_STATUS DeviceListLocate(EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi);
