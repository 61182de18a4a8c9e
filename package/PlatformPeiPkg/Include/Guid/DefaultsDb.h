/** @file
  The defaults database: a GUID HOB the module leaves whose data holds the
  address of the built-in defaults database (constant data of the module's
  image). A PPI without an interface under the same GUID marks that the HOB
  exists.

  The database is a DEFAULTS_DB_HEADER followed by nine arrays, each right
  behind the one before it, with no padding: DEFAULTS_NAMED_VAR
  [VariableCount], DEFAULTS_FIELD [FieldCount], DEFAULTS_GROUP [GroupCount],
  DEFAULTS_ID_ENTRY [IdEntryCount], DEFAULTS_IMAGE [ImageCount], EFI_GUID
  [GuidCount], UINT16 field order [FieldCount], CHAR16 name pool
  [NamePoolChars], UINT8 data [DataSize]. All integers are little-endian.
**/

#ifndef DEFAULTS_DB_GUID_H_
#define DEFAULTS_DB_GUID_H_

#include <PiPei.h>

#define DEFAULTS_DB_HOB_GUID \
  { 0xc6a7565b, 0x5310, 0x4c6a, { 0xb6, 0x9f, 0xa6, 0xe6, 0xc4, 0x53, 0x31, 0x96 } }

///
/// The HOB's data.
///
typedef struct {
  UINT64    Database;      ///< address of the DEFAULTS_DB_HEADER, high half 0
} DEFAULTS_DB_HOB;

typedef struct {
  UINT16    VariableCount;
  UINT16    FieldCount;
  UINT16    GroupCount;
  UINT16    IdEntryCount;
  UINT16    ImageCount;
  UINT16    GuidCount;
  UINT16    NamePoolChars;
  UINT16    DataSize;
} DEFAULTS_DB_HEADER;

typedef struct {
  UINT16    NameOffset;    ///< in CHAR16 units into the name pool
  UINT16    GuidIndex;
  UINT16    Size;
  UINT16    FirstField;
  UINT16    NumFields;
  UINT8     Reserved[6];
} DEFAULTS_NAMED_VAR;

typedef struct {
  UINT32    Id;
  UINT16    GuidIndex;
  UINT16    Offset;
  UINT16    Size;
  UINT16    NamedIndex;
} DEFAULTS_FIELD;

typedef struct {
  UINT16    GuidIndex;
  UINT16    FirstId;
  UINT16    NumIds;
  UINT16    Reserved;
} DEFAULTS_GROUP;

typedef struct {
  UINT32    Id;
  UINT16    DataOffset;
  UINT16    Size;
} DEFAULTS_ID_ENTRY;

typedef struct {
  UINT16    NameOffset;
  UINT16    GuidIndex;
  UINT16    DataOffset;
  UINT16    Size;
} DEFAULTS_IMAGE;

extern EFI_GUID  gDefaultsDbHobGuid;

STATIC_ASSERT (sizeof (DEFAULTS_DB_HOB) == 8, "DEFAULTS_DB_HOB is 8 bytes");
STATIC_ASSERT (ALIGNOF (DEFAULTS_DB_HOB) == 8, "DEFAULTS_DB_HOB: UINT64 fields are aligned to 8 bytes in the module's layout (GCC on IA32: -malign-double)");
STATIC_ASSERT (sizeof (DEFAULTS_DB_HEADER) == 16, "DEFAULTS_DB_HEADER is 16 bytes");
STATIC_ASSERT (OFFSET_OF (DEFAULTS_DB_HEADER, ImageCount) == 8, "DEFAULTS_DB_HEADER.ImageCount");
STATIC_ASSERT (OFFSET_OF (DEFAULTS_DB_HEADER, NamePoolChars) == 12, "DEFAULTS_DB_HEADER.NamePoolChars");
STATIC_ASSERT (OFFSET_OF (DEFAULTS_DB_HEADER, DataSize) == 14, "DEFAULTS_DB_HEADER.DataSize");
STATIC_ASSERT (sizeof (DEFAULTS_NAMED_VAR) == 16, "DEFAULTS_NAMED_VAR is 16 bytes");
STATIC_ASSERT (OFFSET_OF (DEFAULTS_NAMED_VAR, NumFields) == 8, "DEFAULTS_NAMED_VAR.NumFields");
STATIC_ASSERT (OFFSET_OF (DEFAULTS_NAMED_VAR, Reserved) == 10, "DEFAULTS_NAMED_VAR.Reserved");
STATIC_ASSERT (sizeof (DEFAULTS_FIELD) == 12, "DEFAULTS_FIELD is 12 bytes");
STATIC_ASSERT (OFFSET_OF (DEFAULTS_FIELD, GuidIndex) == 4, "DEFAULTS_FIELD.GuidIndex");
STATIC_ASSERT (OFFSET_OF (DEFAULTS_FIELD, NamedIndex) == 10, "DEFAULTS_FIELD.NamedIndex");
STATIC_ASSERT (sizeof (DEFAULTS_GROUP) == 8, "DEFAULTS_GROUP is 8 bytes");
STATIC_ASSERT (OFFSET_OF (DEFAULTS_GROUP, NumIds) == 4, "DEFAULTS_GROUP.NumIds");
STATIC_ASSERT (sizeof (DEFAULTS_ID_ENTRY) == 8, "DEFAULTS_ID_ENTRY is 8 bytes");
STATIC_ASSERT (OFFSET_OF (DEFAULTS_ID_ENTRY, DataOffset) == 4, "DEFAULTS_ID_ENTRY.DataOffset");
STATIC_ASSERT (OFFSET_OF (DEFAULTS_ID_ENTRY, Size) == 6, "DEFAULTS_ID_ENTRY.Size");
STATIC_ASSERT (sizeof (DEFAULTS_IMAGE) == 8, "DEFAULTS_IMAGE is 8 bytes");
STATIC_ASSERT (OFFSET_OF (DEFAULTS_IMAGE, DataOffset) == 4, "DEFAULTS_IMAGE.DataOffset");

#endif
