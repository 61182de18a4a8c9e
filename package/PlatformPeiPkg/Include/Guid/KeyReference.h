/** @file
  Key references: a GUID HOB the module leaves, HobLength 320, whose first
  8 data bytes hold the address of the KEY_REFERENCE_TABLE (constant data of
  its image); the other 288 data bytes are not written.

  The table is five 64-byte entries: three of kind KEY_REFERENCE_KIND_KEY,
  one of kind KEY_REFERENCE_KIND_VERSION and the end entry (kind 0, all zero
  past its Marker).
**/

#ifndef KEY_REFERENCE_GUID_H_
#define KEY_REFERENCE_GUID_H_

#include <PiPei.h>

#define KEY_REFERENCE_HOB_GUID \
  { 0x41df3b73, 0x4b9a, 0x4f91, { 0xbb, 0x72, 0x63, 0x7b, 0x4a, 0x00, 0x40, 0xb3 } }

#define KEY_REFERENCE_HOB_LENGTH          320
#define KEY_REFERENCE_KIND_END            0
#define KEY_REFERENCE_KIND_VERSION        1
#define KEY_REFERENCE_KIND_KEY            3
#define KEY_REFERENCE_VERSION_TEXT_SIZE   32
#define KEY_REFERENCE_ENTRY_COUNT         5

typedef struct {
  EFI_GUID    KeyGuid;       ///< KeyGuid of key table slot 19
  UINT8       Zero[16];
  EFI_GUID    SecondGuid;    ///< KeyGuid of key table slot 0
} KEY_REFERENCE_KEY_BODY;

typedef struct {
  UINT8    Zero[16];
  CHAR8    VersionText[KEY_REFERENCE_VERSION_TEXT_SIZE];  ///< ASCII, zero-filled
} KEY_REFERENCE_VERSION_BODY;

typedef struct {
  UINT8     Marker[4];     ///< 01 01 00 00 in every entry
  UINT32    Kind;          ///< KEY_REFERENCE_KIND_*
  union {
    KEY_REFERENCE_KEY_BODY        Key;
    KEY_REFERENCE_VERSION_BODY    Version;
    UINT8                         Raw[48];
  } Body;
  UINT32    Word0;         ///< kind 3: 4; kind 1: 2
  UINT32    Word1;         ///< kind 3: 8, 12 or 16; kind 1: 0
} KEY_REFERENCE_ENTRY;

typedef struct {
  KEY_REFERENCE_ENTRY    Entries[KEY_REFERENCE_ENTRY_COUNT];
} KEY_REFERENCE_TABLE;

///
/// The HOB's data (HobLength 320: 24 bytes of header and Name, then these).
///
typedef struct {
  UINT64    Table;         ///< address of the KEY_REFERENCE_TABLE, high half 0
  UINT8     NotWritten[KEY_REFERENCE_HOB_LENGTH - 24 - 8];
} KEY_REFERENCE_HOB;

extern EFI_GUID  gKeyReferenceHobGuid;

STATIC_ASSERT (sizeof (KEY_REFERENCE_KEY_BODY) == 48, "KEY_REFERENCE_KEY_BODY is 48 bytes");
STATIC_ASSERT (OFFSET_OF (KEY_REFERENCE_KEY_BODY, Zero) == 16, "KEY_REFERENCE_KEY_BODY.Zero");
STATIC_ASSERT (OFFSET_OF (KEY_REFERENCE_KEY_BODY, SecondGuid) == 32, "KEY_REFERENCE_KEY_BODY.SecondGuid");
STATIC_ASSERT (sizeof (KEY_REFERENCE_VERSION_BODY) == 48, "KEY_REFERENCE_VERSION_BODY is 48 bytes");
STATIC_ASSERT (OFFSET_OF (KEY_REFERENCE_VERSION_BODY, VersionText) == 16, "KEY_REFERENCE_VERSION_BODY.VersionText");
STATIC_ASSERT (sizeof (KEY_REFERENCE_ENTRY) == 64, "KEY_REFERENCE_ENTRY is 64 bytes");
STATIC_ASSERT (OFFSET_OF (KEY_REFERENCE_ENTRY, Kind) == 4, "KEY_REFERENCE_ENTRY.Kind");
STATIC_ASSERT (OFFSET_OF (KEY_REFERENCE_ENTRY, Body) == 8, "KEY_REFERENCE_ENTRY.Body");
STATIC_ASSERT (OFFSET_OF (KEY_REFERENCE_ENTRY, Word0) == 56, "KEY_REFERENCE_ENTRY.Word0");
STATIC_ASSERT (OFFSET_OF (KEY_REFERENCE_ENTRY, Word1) == 60, "KEY_REFERENCE_ENTRY.Word1");
STATIC_ASSERT (sizeof (KEY_REFERENCE_TABLE) == 320, "KEY_REFERENCE_TABLE is 320 bytes");
STATIC_ASSERT (sizeof (KEY_REFERENCE_HOB) == 296, "KEY_REFERENCE_HOB: the data of a 320-byte HOB");
STATIC_ASSERT (ALIGNOF (KEY_REFERENCE_HOB) == 8, "KEY_REFERENCE_HOB: UINT64 fields are aligned to 8 bytes in the module's layout (GCC on IA32: -malign-double)");

#endif
