/*
 * Publishes a constant PLATFORM_STATUS_PPI whose entries report EFI_UNSUPPORTED or FALSE, except
 * CmosIntact, which reads the PMC status.
 */
#include "chipset/platform_status.h"

#include "chipset/pmc.h"
#include "foundation/guids.h"
#include "platform/platform.h"

EFI_STATUS EFIAPI StatusUnsupported(PEI_SERVICES /*PeiServices*/) {
    return EFI_UNSUPPORTED;
}

BOOLEAN EFIAPI CmosIntact(PEI_SERVICES /*PeiServices*/) {
    // TRUE while the CMOS-lost bit of the PMC status byte is clear; it only reads the byte.
    return (MmioRead8(PMC_STATUS_ADDRESS) & PMC_STATUS_CMOS_LOST) == 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI StatusFalse(PEI_SERVICES /*PeiServices*/) {
    return FALSE;
}

constexpr PLATFORM_STATUS_PPI PlatformStatusPpi = {
    1,
    sizeof(PLATFORM_STATUS_PPI),
    &StatusUnsupported,
    &CmosIntact,
    &StatusFalse,
    &StatusUnsupported,
    &StatusUnsupported,
    &StatusUnsupported,
    &StatusUnsupported,
};

constexpr EFI_PEI_PPI_DESCRIPTOR PlatformStatusPpiDescriptor = {
    PPI_FLAGS_LAST,
    &PLATFORM_STATUS_PPI_GUID,
    &PlatformStatusPpi,
};
