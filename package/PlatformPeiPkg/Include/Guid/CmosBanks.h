/** @file
  CMOS_BANKS: a GUID HOB the module leaves, whose data holds the address of
  the CMOS bank table in force (unless a CMOS_REQUEST HOB overrides it).
  A PPI without an interface under the same GUID marks that the HOB exists.

  The table is CMOS_BANK entries up to one whose Ranges is 0; each bank's
  CMOS_RANGE list is summed into 16-bit checksums and ends at an all-zero
  entry. The tables lie in the module's image (IA32 addresses).
**/

#ifndef CMOS_BANKS_GUID_H_
#define CMOS_BANKS_GUID_H_

#include <PiPei.h>

#define CMOS_BANKS_GUID \
  { 0x14ebd956, 0x6d12, 0x469d, { 0x9e, 0xda, 0xa3, 0x55, 0x89, 0xfb, 0xb6, 0xee } }

typedef struct {
  UINT8    First;          ///< first index summed
  UINT8    Last;           ///< last index summed, inclusive
  UINT8    SumHighIndex;   ///< CMOS index of the sum's high byte
  UINT8    SumLowIndex;    ///< CMOS index of the sum's low byte
} CMOS_RANGE;

typedef struct {
  UINT32    Ranges;        ///< IA32 address of the bank's CMOS_RANGE list; 0 ends the table
  UINT32    Reserved0;
  UINT8     IndexPort;
  UINT8     DataPort;
  UINT8     Reserved1[6];
} CMOS_BANK;

///
/// The HOB's data.
///
typedef struct {
  UINT64    Banks;         ///< address of the CMOS_BANK table, high half 0
} CMOS_BANKS;

extern EFI_GUID  gCmosBanksGuid;

STATIC_ASSERT (sizeof (CMOS_RANGE) == 4, "CMOS_RANGE is 4 bytes");
STATIC_ASSERT (OFFSET_OF (CMOS_RANGE, Last) == 1, "CMOS_RANGE.Last");
STATIC_ASSERT (OFFSET_OF (CMOS_RANGE, SumHighIndex) == 2, "CMOS_RANGE.SumHighIndex");
STATIC_ASSERT (OFFSET_OF (CMOS_RANGE, SumLowIndex) == 3, "CMOS_RANGE.SumLowIndex");
STATIC_ASSERT (sizeof (CMOS_BANK) == 16, "CMOS_BANK is 16 bytes");
STATIC_ASSERT (OFFSET_OF (CMOS_BANK, Reserved0) == 4, "CMOS_BANK.Reserved0");
STATIC_ASSERT (OFFSET_OF (CMOS_BANK, IndexPort) == 8, "CMOS_BANK.IndexPort");
STATIC_ASSERT (OFFSET_OF (CMOS_BANK, DataPort) == 9, "CMOS_BANK.DataPort");
STATIC_ASSERT (OFFSET_OF (CMOS_BANK, Reserved1) == 10, "CMOS_BANK.Reserved1");
STATIC_ASSERT (sizeof (CMOS_BANKS) == 8, "CMOS_BANKS is 8 bytes");
STATIC_ASSERT (ALIGNOF (CMOS_BANKS) == 8, "CMOS_BANKS: UINT64 fields are aligned to 8 bytes in the module's layout (GCC on IA32: -malign-double)");

#endif
