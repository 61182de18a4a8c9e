// PLATFORM_STATUS_PPI: a packed 33-byte table of seven functions. Its second
// function, CmosIntact, reports the power-management status bit by which the
// CMOS check judges the CMOS contents.
#pragma once

#include "foundation/pei_services.h"

typedef EFI_STATUS(EFIAPI* PLATFORM_STATUS_FUNCTION)(PEI_SERVICES PeiServices);
typedef BOOLEAN(EFIAPI* PLATFORM_STATUS_QUERY)(PEI_SERVICES PeiServices);

#pragma pack(push, 1)
struct PLATFORM_STATUS_PPI {
    uint32_t Revision; // 1
    uint8_t Size;      // 0x21
    PLATFORM_STATUS_FUNCTION Function1;
    PLATFORM_STATUS_QUERY CmosIntact;
    PLATFORM_STATUS_QUERY Function3;
    PLATFORM_STATUS_FUNCTION Function4;
    PLATFORM_STATUS_FUNCTION Function5;
    PLATFORM_STATUS_FUNCTION Function6;
    PLATFORM_STATUS_FUNCTION Function7;
};
#pragma pack(pop)
static_assert(sizeof(PLATFORM_STATUS_PPI) == 33);
static_assert(offsetof(PLATFORM_STATUS_PPI, Function1) == 5);
static_assert(offsetof(PLATFORM_STATUS_PPI, CmosIntact) == 9);
static_assert(offsetof(PLATFORM_STATUS_PPI, Function7) == 29);

extern const PLATFORM_STATUS_PPI PlatformStatusPpi;
extern const EFI_PEI_PPI_DESCRIPTOR PlatformStatusPpiDescriptor;

// The members of PlatformStatusPpi. PEI services are passed but not used.
// EFI_UNSUPPORTED.
EFI_STATUS EFIAPI StatusUnsupported(PEI_SERVICES PeiServices);
// TRUE when bit 2 of the power-management status byte at 0xFE043020 is 0,
// FALSE when it is 1 (the CMOS contents cannot be trusted then).
BOOLEAN EFIAPI CmosIntact(PEI_SERVICES PeiServices);
// FALSE.
BOOLEAN EFIAPI StatusFalse(PEI_SERVICES PeiServices);
