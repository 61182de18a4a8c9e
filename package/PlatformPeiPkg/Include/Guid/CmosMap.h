/** @file
  CMOS_MAP: a GUID HOB naming a table of CMOS-backed settings of one
  namespace. The module leaves one for PLATFORM_SETTING_GUID; other modules
  may add their own. Reads and writes of a setting that has a row go to its
  CMOS field. A PPI without an interface under the same GUID marks that the
  module's HOB exists.
**/

#ifndef CMOS_MAP_GUID_H_
#define CMOS_MAP_GUID_H_

#include <PiPei.h>

#define CMOS_MAP_GUID \
  { 0x5fa36425, 0xad27, 0x46c0, { 0x8e, 0xc4, 0x6b, 0xd6, 0x64, 0x69, 0x07, 0x74 } }

///
/// Value of a row's Range asking for no checksum update after a write.
///
#define CMOS_RANGE_NONE  0xFF

typedef struct {
  UINT32    SettingId;     ///< 0 ends the table
  UINT8     Bank;          ///< index into the CMOS_BANK table in force
  UINT8     Index;         ///< CMOS index
  UINT8     Mask;          ///< the field's bits; the value is shifted down
  UINT8     Range;         ///< CMOS_RANGE_NONE: no checksum update after a write
} CMOS_FIELD;

///
/// The HOB's data.
///
typedef struct {
  EFI_GUID    Namespace;
  UINT64      Rows;        ///< address of the CMOS_FIELD table, high half 0
} CMOS_MAP;

extern EFI_GUID  gCmosMapGuid;

STATIC_ASSERT (sizeof (CMOS_FIELD) == 8, "CMOS_FIELD is 8 bytes");
STATIC_ASSERT (OFFSET_OF (CMOS_FIELD, Bank) == 4, "CMOS_FIELD.Bank");
STATIC_ASSERT (OFFSET_OF (CMOS_FIELD, Index) == 5, "CMOS_FIELD.Index");
STATIC_ASSERT (OFFSET_OF (CMOS_FIELD, Mask) == 6, "CMOS_FIELD.Mask");
STATIC_ASSERT (OFFSET_OF (CMOS_FIELD, Range) == 7, "CMOS_FIELD.Range");
STATIC_ASSERT (sizeof (CMOS_MAP) == 24, "CMOS_MAP is 24 bytes");
STATIC_ASSERT (OFFSET_OF (CMOS_MAP, Rows) == 16, "CMOS_MAP.Rows");
STATIC_ASSERT (ALIGNOF (CMOS_MAP) == 8, "CMOS_MAP: UINT64 fields are aligned to 8 bytes in the module's layout (GCC on IA32: -malign-double)");

#endif
