/** @file
  FLASH_DIRECTORY: a GUID HOB a platform module leaves before the module
  runs, naming the flash areas. The module finds its store volume
  ("VAROFW") and the other areas ("NvStorage", "VAROPM", "VARODATA") by
  name; without the HOB it uses its built-in layout. At most 255 entries are
  read, never more than the HOB holds.
**/

#ifndef FLASH_DIRECTORY_GUID_H_
#define FLASH_DIRECTORY_GUID_H_

#include <PiPei.h>

#define FLASH_DIRECTORY_GUID \
  { 0x4f2dbef2, 0xccb1, 0x4cbd, { 0xbd, 0xce, 0xda, 0x20, 0x39, 0xe9, 0xb4, 0x0c } }

#define FLASH_AREA_NAME_SIZE         12
#define FLASH_DIRECTORY_MAX_ENTRIES  255

typedef struct {
  CHAR8     Name[FLASH_AREA_NAME_SIZE];  ///< ASCII, NUL-terminated within the 12 bytes
  UINT32    EntryValue;                  ///< passed on for "VARODATA" only
  UINT32    Size;
  UINT32    Base;                        ///< memory-mapped address of the area
} FLASH_AREA_ENTRY;

///
/// The HOB's data: Count, then Count entries.
///
typedef struct {
  UINT32              Count;
  FLASH_AREA_ENTRY    Entries[1];
} FLASH_DIRECTORY;

extern EFI_GUID  gFlashDirectoryGuid;

STATIC_ASSERT (sizeof (FLASH_AREA_ENTRY) == 24, "FLASH_AREA_ENTRY is 24 bytes");
STATIC_ASSERT (OFFSET_OF (FLASH_AREA_ENTRY, EntryValue) == 12, "FLASH_AREA_ENTRY.EntryValue");
STATIC_ASSERT (OFFSET_OF (FLASH_AREA_ENTRY, Size) == 16, "FLASH_AREA_ENTRY.Size");
STATIC_ASSERT (OFFSET_OF (FLASH_AREA_ENTRY, Base) == 20, "FLASH_AREA_ENTRY.Base");
STATIC_ASSERT (sizeof (FLASH_DIRECTORY) == 28, "FLASH_DIRECTORY: Count and one entry");
STATIC_ASSERT (OFFSET_OF (FLASH_DIRECTORY, Entries) == 4, "FLASH_DIRECTORY.Entries");

#endif
