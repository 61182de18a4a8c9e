/** @file
  PENDING_SETTING: one GUID HOB per setting written this boot through
  SETTING_PPI (and per cached read of a few settings). The first record in
  the HOB list whose Flags has PENDING_VALID and whose key matches is the
  key's record; its value lies right behind the 32 fixed bytes. The room of
  a record is Capacity, but never more than its HOB holds behind the fixed
  bytes. Later phases read the records to keep the values.
**/

#ifndef PENDING_SETTING_GUID_H_
#define PENDING_SETTING_GUID_H_

#include <PiPei.h>

#define PENDING_SETTING_GUID \
  { 0x4ccd8083, 0x0575, 0x4ef8, { 0xaf, 0x23, 0xcd, 0x77, 0xf9, 0x6a, 0xaa, 0xc4 } }

#define PENDING_VALID       0x0001
#define PENDING_DELETED     0x0002   ///< the key was deleted this boot (Size 0)
#define PENDING_HAD_VALUE   0x0004
#define PENDING_FROM_READ   0x0010   ///< made by a cached read, not a write
#define PENDING_READ_MISS   0x0020   ///< the cached read found nothing

typedef struct {
  UINT16      Flags;       ///< PENDING_*
  UINT16      Reserved;
  UINT32      Capacity;    ///< bytes of value room behind the record
  EFI_GUID    Guid;        ///< the key's namespace
  UINT32      SettingId;
  UINT32      Size;        ///< bytes of the value
  // Capacity bytes of value follow.
} PENDING_SETTING;

extern EFI_GUID  gPendingSettingGuid;

STATIC_ASSERT (sizeof (PENDING_SETTING) == 32, "PENDING_SETTING is 32 bytes");
STATIC_ASSERT (OFFSET_OF (PENDING_SETTING, Reserved) == 2, "PENDING_SETTING.Reserved");
STATIC_ASSERT (OFFSET_OF (PENDING_SETTING, Capacity) == 4, "PENDING_SETTING.Capacity");
STATIC_ASSERT (OFFSET_OF (PENDING_SETTING, Guid) == 8, "PENDING_SETTING.Guid");
STATIC_ASSERT (OFFSET_OF (PENDING_SETTING, SettingId) == 24, "PENDING_SETTING.SettingId");
STATIC_ASSERT (OFFSET_OF (PENDING_SETTING, Size) == 28, "PENDING_SETTING.Size");

#endif
