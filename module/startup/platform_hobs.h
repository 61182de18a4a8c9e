// The start-up HOBs that carry the addresses of the platform record and the
// key-reference table.
#pragma once

#include "foundation/pei_services.h"

// GUID HOB PLATFORM_RECORD_HOB_GUID with 8 data bytes: the u64 address of
// PlatformRecord. Nothing is written when the HOB cannot be made.
void PublishPlatformRecordHob(PEI_SERVICES services);

// GUID HOB KEY_REFERENCE_HOB_GUID of HobLength 320 (296 data bytes, not 8):
// the u64 address of KeyReferenceTable in its first 8 data bytes, zero in
// the other 288. Nothing is written when the HOB cannot be made.
void PublishKeyReferenceHob(PEI_SERVICES services);
