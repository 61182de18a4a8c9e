/** @file
  The C test PEIM: a caller of the platform module written in C against
  PlatformPeiPkg's headers alone, as other modules of a platform are. It
  runs after the module (its depex waits for SETTING_PPI and
  GPIO_READY_PPI), reads and writes settings, asks the module's PPIs, walks
  the HOBs the module left, drives pads through the GPIO interface handed to
  its own GPIO_REGISTRATION_PPI, and reports on the debug console:

    C-CONSUMER entry ...
    C-CHECK <name> ok|FAIL [detail]
    C-CONSUMER end checks=<n> failed=<n>

  Not part of the module; never shipped with it.
**/

#ifndef CONSUMER_H_
#define CONSUMER_H_

#include <PiPei.h>

#include <Guid/CmosBanks.h>
#include <Guid/CmosMap.h>
#include <Guid/DataArea.h>
#include <Guid/DefaultsDb.h>
#include <Guid/FlashDirectory.h>
#include <Guid/FlashRegions.h>
#include <Guid/KeyReference.h>
#include <Guid/NvStoreLayout.h>
#include <Guid/PendingSetting.h>
#include <Guid/PlatformRecord.h>
#include <Guid/TraceLog.h>
#include <Ppi/DeviceName.h>
#include <Ppi/GpioReady.h>
#include <Ppi/GpioRegistration.h>
#include <Ppi/KeyTable.h>
#include <Ppi/PlatformStatus.h>
#include <Ppi/Setting.h>
#include <Ppi/SettingGroup.h>
#include <Ppi/SmallValue.h>

///
/// The consumer's state, the data of one GUID HOB.
///
typedef struct {
  UINT32                  Checks;
  UINT32                  Failures;
  CONST GPIO_INTERFACE    *Gpio;          ///< handed to the consumer's GPIO_REGISTRATION_PPI
  UINT32                  Handovers;
  UINT32                  ReadyNotifies;
  UINT32                  Done;
} CONSUMER_STATE;

#define CONSUMER_STATE_GUID \
  { 0x6abd7e49, 0xbac1, 0x4db7, { 0xb9, 0x92, 0x39, 0x0c, 0xbb, 0xeb, 0xca, 0x74 } }

///
/// The namespace of the settings the consumer writes: its own, so that the
/// settings other modules read are left alone.
///
#define CONSUMER_SETTING_GUID \
  { 0xae08673a, 0x19d4, 0x4528, { 0xa3, 0xdf, 0x27, 0x83, 0x91, 0xf6, 0xa4, 0xda } }

#define CONSUMER_DEBUG_PORT  0xE9

//
// Report.c
//
UINT8
PortIn8 (
  IN UINT16  Port
  );

VOID
PortOut8 (
  IN UINT16  Port,
  IN UINT8   Value
  );

VOID
Put (
  IN CONST CHAR8  *Text
  );

VOID
PutHex (
  IN UINT32  Value
  );

/**
  Reports one check as a C-CHECK line and counts it in the state.

  @retval Ok, for the caller's own branches.
**/
BOOLEAN
Check (
  IN CONSUMER_STATE  *State,
  IN CONST CHAR8     *Name,
  IN BOOLEAN         Ok
  );

/**
  As Check, with a number shown after the name.
**/
BOOLEAN
CheckValue (
  IN CONSUMER_STATE  *State,
  IN CONST CHAR8     *Name,
  IN BOOLEAN         Ok,
  IN UINT32          Value
  );

BOOLEAN
SameGuid (
  IN CONST EFI_GUID  *A,
  IN CONST EFI_GUID  *B
  );

BOOLEAN
SameBytes (
  IN CONST VOID  *A,
  IN CONST VOID  *B,
  IN UINTN       Length
  );

/**
  The PEI services table pointer, kept 4 bytes below the IDT on IA32.
**/
CONST EFI_PEI_SERVICES **
ServicesFromIdt (
  VOID
  );

//
// Hobs.c
//

/**
  The next GUID HOB of that name after the HOB After (from the start of the
  HOB list when After is NULL), or NULL.
**/
EFI_HOB_GUID_TYPE *
NextGuidHob (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONST EFI_GUID          *Name,
  IN EFI_HOB_GUID_TYPE       *After
  );

/**
  The first GUID HOB of that name, or NULL.
**/
EFI_HOB_GUID_TYPE *
FindGuidHob (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONST EFI_GUID          *Name
  );

/**
  Walks the module's HOBs and checks a few fields of each.
**/
VOID
CheckModuleHobs (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONSUMER_STATE          *State
  );

#endif
