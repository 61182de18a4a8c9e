#include "foundation/services.h"

#include "platform/platform.h"

PEI_SERVICES PeiServicesFromIdt() {
    uint32_t base = PlatformIdtBase();
    return reinterpret_cast<PEI_SERVICES>(PlatformReadMemory32(base - 4));
}
