/** @file
  Three PPIs whose interface is a small constant value, installed in the
  module's start-up PPI list: one byte 0x03, the 32-bit value 0x0A06 and
  one byte 0xFF.

  The same list installs marker PPIs without an interface under the GUIDs
  of four of the module's HOBs (gCmosBanksGuid, gCmosMapGuid,
  gNvStoreLayoutGuid, gDefaultsDbHobGuid): their presence says the HOB exists.
  The list's last two entries are KEY_TABLE_PPI and SETTING_GROUP_PPI.
**/

#ifndef SMALL_VALUE_PPI_H_
#define SMALL_VALUE_PPI_H_

#include <PiPei.h>

#define SMALL_VALUE_03_PPI_GUID \
  { 0xd784c13f, 0x0422, 0x4634, { 0xb9, 0x07, 0x42, 0x39, 0x2b, 0x85, 0x5d, 0x45 } }

#define SMALL_VALUE_0A06_PPI_GUID \
  { 0x032e1d91, 0x09f6, 0x41e9, { 0x91, 0x88, 0x95, 0xa2, 0xb7, 0xd2, 0xd1, 0x44 } }

#define SMALL_VALUE_FF_PPI_GUID \
  { 0x58ca3b18, 0x89f7, 0x425b, { 0x91, 0x83, 0xb1, 0x0e, 0xbe, 0x27, 0xae, 0x68 } }

#define SMALL_VALUE_03    0x03     ///< UINT8 interface of SMALL_VALUE_03_PPI
#define SMALL_VALUE_0A06  0x0A06   ///< UINT32 interface of SMALL_VALUE_0A06_PPI
#define SMALL_VALUE_FF    0xFF     ///< UINT8 interface of SMALL_VALUE_FF_PPI

extern EFI_GUID  gSmallValue03PpiGuid;
extern EFI_GUID  gSmallValue0A06PpiGuid;
extern EFI_GUID  gSmallValueFfPpiGuid;

#endif
