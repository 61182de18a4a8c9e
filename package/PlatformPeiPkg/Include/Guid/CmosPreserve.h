/** @file
  CMOS_PRESERVE: a GUID HOB a platform module may leave before the module
  runs, naming CMOS bytes that the module's clearing of CMOS leaves alone.
**/

#ifndef CMOS_PRESERVE_GUID_H_
#define CMOS_PRESERVE_GUID_H_

#include <PiPei.h>

#define CMOS_PRESERVE_GUID \
  { 0x8f4a269a, 0x7886, 0x4b90, { 0x9a, 0xe4, 0xe8, 0x00, 0xab, 0x04, 0x74, 0x2f } }

///
/// One entry of the list; an entry whose Index is 0 ends it.
///
typedef struct {
  UINT8    Ignored;
  UINT8    Index;
} CMOS_PRESERVE_ENTRY;

///
/// The HOB's data.
///
typedef struct {
  UINT8     Reserved[16];
  UINT32    List;          ///< IA32 address of the CMOS_PRESERVE_ENTRY list
} CMOS_PRESERVE;

extern EFI_GUID  gCmosPreserveGuid;

STATIC_ASSERT (sizeof (CMOS_PRESERVE_ENTRY) == 2, "CMOS_PRESERVE_ENTRY is 2 bytes");
STATIC_ASSERT (OFFSET_OF (CMOS_PRESERVE_ENTRY, Index) == 1, "CMOS_PRESERVE_ENTRY.Index");
STATIC_ASSERT (sizeof (CMOS_PRESERVE) == 20, "CMOS_PRESERVE is 20 bytes");
STATIC_ASSERT (OFFSET_OF (CMOS_PRESERVE, List) == 16, "CMOS_PRESERVE.List");

#endif
