/** @file
  NV_STORE_LAYOUT: a GUID HOB the module leaves with the layout of the
  settings store in flash. Every field is 64 bits; addresses have a zero
  high half unless a sum passed 4 GiB. A PPI without an interface under the
  same GUID marks that the HOB exists.
**/

#ifndef NV_STORE_LAYOUT_GUID_H_
#define NV_STORE_LAYOUT_GUID_H_

#include <PiPei.h>

#define NV_STORE_LAYOUT_GUID \
  { 0xa41f77b5, 0xe1c4, 0x4629, { 0xbc, 0x8d, 0x96, 0x90, 0x54, 0xbe, 0xd0, 0xb1 } }

#define NV_STORE_LAYOUT_CONSTANT  0xEFE000

typedef struct {
  UINT64    LayoutConstant;  ///< NV_STORE_LAYOUT_CONSTANT
  UINT64    StoreSize;       ///< one store region
  UINT64    StoreBase;       ///< primary region
  UINT64    AltStoreBase;    ///< alternate region, StoreBase + 0x8000
  UINT64    AuxSize;         ///< auxiliary block behind each region
  UINT64    AuxBase;         ///< StoreBase + 0x7000
  UINT64    AltAuxBase;      ///< StoreBase + 0xF000
  UINT8     NotWritten[24];
} NV_STORE_LAYOUT;

extern EFI_GUID  gNvStoreLayoutGuid;

STATIC_ASSERT (sizeof (NV_STORE_LAYOUT) == 80, "NV_STORE_LAYOUT is 80 bytes");
STATIC_ASSERT (OFFSET_OF (NV_STORE_LAYOUT, StoreSize) == 8, "NV_STORE_LAYOUT.StoreSize");
STATIC_ASSERT (OFFSET_OF (NV_STORE_LAYOUT, StoreBase) == 16, "NV_STORE_LAYOUT.StoreBase");
STATIC_ASSERT (OFFSET_OF (NV_STORE_LAYOUT, AltStoreBase) == 24, "NV_STORE_LAYOUT.AltStoreBase");
STATIC_ASSERT (OFFSET_OF (NV_STORE_LAYOUT, AuxSize) == 32, "NV_STORE_LAYOUT.AuxSize");
STATIC_ASSERT (OFFSET_OF (NV_STORE_LAYOUT, AuxBase) == 40, "NV_STORE_LAYOUT.AuxBase");
STATIC_ASSERT (OFFSET_OF (NV_STORE_LAYOUT, AltAuxBase) == 48, "NV_STORE_LAYOUT.AltAuxBase");
STATIC_ASSERT (OFFSET_OF (NV_STORE_LAYOUT, NotWritten) == 56, "NV_STORE_LAYOUT.NotWritten");
STATIC_ASSERT (ALIGNOF (NV_STORE_LAYOUT) == 8, "NV_STORE_LAYOUT: UINT64 fields are aligned to 8 bytes in the module's layout (GCC on IA32: -malign-double)");

#endif
