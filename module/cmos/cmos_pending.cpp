// Stand-in until the start-up check lands: CMOS is always trusted.
#include "cmos/cmos.h"

BOOLEAN CmosValidate(PEI_SERVICES, DEFAULTS_VIEW*) {
    return TRUE;
}
