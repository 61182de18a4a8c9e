// Reaching the PEI services table.
#pragma once

#include "foundation/pei_services.h"

// The pointer to the EFI_PEI_SERVICES pointer, read from the 4 bytes just
// below the IDT base where the PEI Foundation keeps it.
PEI_SERVICES PeiServicesFromIdt();
