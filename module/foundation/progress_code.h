// EFI_PEI_PROGRESS_CODE_PPI: the status-code sink of the PEI phase, installed
// by another module. This module only calls its one member.
#pragma once

#include "foundation/pei_services.h"

// Status code types.
constexpr uint32_t EFI_PROGRESS_CODE = 0x00000001u;
constexpr uint32_t EFI_ERROR_CODE = 0x00000002u;
constexpr uint32_t EFI_DEBUG_CODE = 0x00000003u;

// Reports one status code. CallerId and Data may be null.
typedef EFI_STATUS(EFIAPI* EFI_PEI_REPORT_STATUS_CODE)(PEI_SERVICES PeiServices, uint32_t Type,
                                                       uint32_t Value, uint32_t Instance,
                                                       const EFI_GUID* CallerId, const void* Data);

struct EFI_PEI_PROGRESS_CODE_PPI {
    EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
};
static_assert(sizeof(EFI_PEI_PROGRESS_CODE_PPI) == 4);
