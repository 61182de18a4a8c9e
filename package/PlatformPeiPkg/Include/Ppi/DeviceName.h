/** @file
  The device-name PPIs. DEVICE_NAME_LIST's interface is a count and the
  address of an array of that many DEVICE_NAME_ENTRY addresses; the module
  installs its list (replacing an earlier module's list) and its
  DEVICE_NAME_ENTRY beside any earlier one, so locate every instance of the
  entry PPI.
**/

#ifndef DEVICE_NAME_PPI_H_
#define DEVICE_NAME_PPI_H_

#include <PiPei.h>

#define DEVICE_NAME_LIST_GUID \
  { 0x441eee11, 0xa798, 0x4786, { 0xbd, 0x71, 0xf0, 0x45, 0xb7, 0x24, 0x08, 0x2c } }

#define DEVICE_NAME_ENTRY_GUID \
  { 0x7a442304, 0x8075, 0x49d7, { 0x84, 0xd3, 0x3a, 0x0d, 0xba, 0xad, 0x05, 0x55 } }

typedef struct {
  CONST CHAR8    *DeviceName;     ///< zero-terminated ASCII
  UINT32         Reserved[5];     ///< zero
} DEVICE_NAME_ENTRY;

typedef struct {
  UINT32                          Count;
  CONST DEVICE_NAME_ENTRY *CONST  *Entries;   ///< Count entry addresses
} DEVICE_NAME_LIST;

extern EFI_GUID  gDeviceNameListGuid;
extern EFI_GUID  gDeviceNameEntryGuid;

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (DEVICE_NAME_ENTRY) == 24, "DEVICE_NAME_ENTRY is 24 bytes on IA32");
STATIC_ASSERT (OFFSET_OF (DEVICE_NAME_ENTRY, Reserved) == 4, "DEVICE_NAME_ENTRY.Reserved");
STATIC_ASSERT (sizeof (DEVICE_NAME_LIST) == 8, "DEVICE_NAME_LIST is 8 bytes on IA32");
STATIC_ASSERT (OFFSET_OF (DEVICE_NAME_LIST, Entries) == 4, "DEVICE_NAME_LIST.Entries");
#endif

#endif
