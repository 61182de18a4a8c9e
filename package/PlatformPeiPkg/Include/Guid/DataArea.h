/** @file
  DATA_AREA: a GUID HOB the module leaves with the "VARODATA" flash area
  of the flash directory.
**/

#ifndef DATA_AREA_GUID_H_
#define DATA_AREA_GUID_H_

#include <PiPei.h>

#define DATA_AREA_GUID \
  { 0x46e96683, 0x44f4, 0x4fee, { 0xbf, 0x14, 0xd8, 0x24, 0xcf, 0x92, 0xbc, 0xac } }

typedef struct {
  UINT64    Size;
  UINT64    EntryValue;
  UINT64    Base;
} DATA_AREA;

extern EFI_GUID  gDataAreaGuid;

STATIC_ASSERT (sizeof (DATA_AREA) == 24, "DATA_AREA is 24 bytes");
STATIC_ASSERT (OFFSET_OF (DATA_AREA, EntryValue) == 8, "DATA_AREA.EntryValue");
STATIC_ASSERT (OFFSET_OF (DATA_AREA, Base) == 16, "DATA_AREA.Base");
STATIC_ASSERT (ALIGNOF (DATA_AREA) == 8, "DATA_AREA: UINT64 fields are aligned to 8 bytes in the module's layout (GCC on IA32: -malign-double)");

#endif
