#include "foundation/services.h"

#include "platform/platform.h"

// Out of line on purpose: one call is shorter than the SIDT sequence and its
// stack slot at each of the many places that need the services.
__attribute__((noinline)) PEI_SERVICES PeiServicesFromIdt() {
    uint32_t base = PlatformIdtBase();
    return reinterpret_cast<PEI_SERVICES>(PlatformReadMemory32(base - 4));
}
