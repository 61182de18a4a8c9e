/** @file
  SETTING_GROUP_PPI: the address of a null-terminated array of setting
  group addresses. A group lists keys (namespace GUID address and
  SettingId), ended by the key { NULL, 0 }.
**/

#ifndef SETTING_GROUP_PPI_H_
#define SETTING_GROUP_PPI_H_

#include <PiPei.h>

#define SETTING_GROUP_PPI_GUID \
  { 0xd988358a, 0x157f, 0x43b7, { 0x9a, 0x7a, 0x27, 0x57, 0xd6, 0x63, 0xdc, 0xeb } }

#define SETTING_GROUP_KIND  6

typedef struct {
  CONST EFI_GUID    *Guid;
  UINT32            SettingId;
} SETTING_KEY;

typedef struct {
  EFI_GUID             GroupGuid;
  UINT32               Kind;      ///< SETTING_GROUP_KIND
  CONST SETTING_KEY    *Keys;
} SETTING_GROUP;

typedef struct {
  CONST SETTING_GROUP *CONST  *Groups;
} SETTING_GROUP_PPI;

extern EFI_GUID  gSettingGroupPpiGuid;

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (SETTING_KEY) == 8, "SETTING_KEY is 8 bytes on IA32");
STATIC_ASSERT (OFFSET_OF (SETTING_KEY, SettingId) == 4, "SETTING_KEY.SettingId");
STATIC_ASSERT (sizeof (SETTING_GROUP) == 24, "SETTING_GROUP is 24 bytes on IA32");
STATIC_ASSERT (OFFSET_OF (SETTING_GROUP, Kind) == 16, "SETTING_GROUP.Kind");
STATIC_ASSERT (OFFSET_OF (SETTING_GROUP, Keys) == 20, "SETTING_GROUP.Keys");
STATIC_ASSERT (sizeof (SETTING_GROUP_PPI) == 4, "SETTING_GROUP_PPI is 4 bytes on IA32");
#endif

#endif
