/** @file
  FLASH_REGIONS: a GUID HOB the module leaves: the seven layout fields of
  NV_STORE_LAYOUT again, then the flash regions of the store.
**/

#ifndef FLASH_REGIONS_GUID_H_
#define FLASH_REGIONS_GUID_H_

#include <PiPei.h>

#define FLASH_REGIONS_GUID \
  { 0x4d3bffc6, 0x04e6, 0x4839, { 0x81, 0xaf, 0x43, 0x35, 0x46, 0x26, 0x40, 0x06 } }

typedef struct {
  UINT64    Base;
  UINT64    Size;
} FLASH_REGION_SLOT;

typedef struct {
  UINT64               Layout[7];     ///< the seven UINT64 fields of NV_STORE_LAYOUT, in order
  UINT64               RegionCount;
  FLASH_REGION_SLOT    Slots[3];      ///< slot 2 is never written
} FLASH_REGIONS;

extern EFI_GUID  gFlashRegionsGuid;

STATIC_ASSERT (sizeof (FLASH_REGION_SLOT) == 16, "FLASH_REGION_SLOT is 16 bytes");
STATIC_ASSERT (OFFSET_OF (FLASH_REGION_SLOT, Size) == 8, "FLASH_REGION_SLOT.Size");
STATIC_ASSERT (sizeof (FLASH_REGIONS) == 112, "FLASH_REGIONS is 112 bytes");
STATIC_ASSERT (OFFSET_OF (FLASH_REGIONS, RegionCount) == 56, "FLASH_REGIONS.RegionCount");
STATIC_ASSERT (OFFSET_OF (FLASH_REGIONS, Slots) == 64, "FLASH_REGIONS.Slots");
STATIC_ASSERT (ALIGNOF (FLASH_REGIONS) == 8, "FLASH_REGIONS: UINT64 fields are aligned to 8 bytes in the module's layout (GCC on IA32: -malign-double)");

#endif
