/** @file
  The platform record: a GUID HOB the module leaves whose data holds the
  address of the 16-byte platform record (constant data of its image).
**/

#ifndef PLATFORM_RECORD_GUID_H_
#define PLATFORM_RECORD_GUID_H_

#include <PiPei.h>

#define PLATFORM_RECORD_HOB_GUID \
  { 0x60df2749, 0x2d3d, 0x47d6, { 0x94, 0x95, 0x1e, 0x59, 0x1b, 0xfe, 0x86, 0xe5 } }

typedef struct {
  UINT8    Bytes[16];
} PLATFORM_RECORD;

///
/// The HOB's data.
///
typedef struct {
  UINT64    PlatformRecord;  ///< address of the PLATFORM_RECORD, high half 0
} PLATFORM_RECORD_HOB;

extern EFI_GUID  gPlatformRecordHobGuid;

STATIC_ASSERT (sizeof (PLATFORM_RECORD) == 16, "PLATFORM_RECORD is 16 bytes");
STATIC_ASSERT (sizeof (PLATFORM_RECORD_HOB) == 8, "PLATFORM_RECORD_HOB is 8 bytes");
STATIC_ASSERT (ALIGNOF (PLATFORM_RECORD_HOB) == 8, "PLATFORM_RECORD_HOB: UINT64 fields are aligned to 8 bytes in the module's layout (GCC on IA32: -malign-double)");

#endif
