// Stand-in until the CMOS block lands: no setting is CMOS-backed and CMOS is
// always trusted.
#include "cmos/cmos.h"

const CMOS_FIELD* CmosFindField(PEI_SERVICES, uint32_t, const EFI_GUID*) { return nullptr; }
EFI_STATUS CmosReadSetting(PEI_SERVICES, const CMOS_FIELD*, uint32_t*, void*) { return EFI_ACCESS_DENIED; }
EFI_STATUS CmosWriteSetting(PEI_SERVICES, const CMOS_FIELD*, uint32_t, const void*) { return EFI_ACCESS_DENIED; }
BOOLEAN CmosValidate(PEI_SERVICES, DEFAULTS_VIEW*) { return TRUE; }
