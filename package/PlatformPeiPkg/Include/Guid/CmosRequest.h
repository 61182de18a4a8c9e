/** @file
  CMOS_REQUEST: a GUID HOB a platform module may leave before the module
  runs. Only BankOverride and Request are read; the other bytes belong to
  its maker.
**/

#ifndef CMOS_REQUEST_GUID_H_
#define CMOS_REQUEST_GUID_H_

#include <PiPei.h>

#define CMOS_REQUEST_GUID \
  { 0xb438d8a7, 0x47eb, 0x13d7, { 0xdb, 0x17, 0x74, 0x8d, 0x6b, 0x92, 0x22, 0x12 } }

#define CMOS_REQUEST_ACCEPT          1   ///< take CMOS as it is
#define CMOS_REQUEST_RESTORE_BACKUP  2   ///< restore CMOS from SETTING_ID_CMOS_BACKUP

typedef struct {
  UINT8     Reserved0[8];
  UINT32    BankOverride;  ///< IA32 address of a CMOS_BANK table replacing the module's; 0: none
  UINT32    Reserved1;
  UINT32    Request;       ///< CMOS_REQUEST_ACCEPT, CMOS_REQUEST_RESTORE_BACKUP, anything else: none
} CMOS_REQUEST;

extern EFI_GUID  gCmosRequestGuid;

STATIC_ASSERT (sizeof (CMOS_REQUEST) == 20, "CMOS_REQUEST is 20 bytes");
STATIC_ASSERT (OFFSET_OF (CMOS_REQUEST, BankOverride) == 8, "CMOS_REQUEST.BankOverride");
STATIC_ASSERT (OFFSET_OF (CMOS_REQUEST, Reserved1) == 12, "CMOS_REQUEST.Reserved1");
STATIC_ASSERT (OFFSET_OF (CMOS_REQUEST, Request) == 16, "CMOS_REQUEST.Request");

#endif
