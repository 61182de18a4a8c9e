/** @file
  The C test PEIM's entry point and its checks of the module's PPIs.
**/

#include "Consumer.h"

STATIC
EFI_STATUS
EFIAPI
OnGpioReady (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  );

STATIC
EFI_STATUS
EFIAPI
RegisterInterface (
  IN CONST GPIO_INTERFACE  *Interface
  );

STATIC EFI_GUID  mConsumerStateGuid   = CONSUMER_STATE_GUID;
STATIC EFI_GUID  mConsumerSettingGuid = CONSUMER_SETTING_GUID;

STATIC GPIO_REGISTRATION_PPI  mGpioRegistration = { NULL, NULL, RegisterInterface };

STATIC EFI_PEI_PPI_DESCRIPTOR  mGpioRegistrationDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gGpioRegistrationPpiGuid,
  &mGpioRegistration
};

STATIC EFI_PEI_NOTIFY_DESCRIPTOR  mGpioReadyNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gGpioReadyPpiGuid,
  OnGpioReady
};

//
// The settings of the platform's namespace read from each source, with the
// values the module's default board gives them on both boots here.
//
#define ID_FROM_CMOS      SETTING_ID_CMOS_STATE   ///< a CMOS map row: one byte
#define ID_FROM_PENDING   SETTING_ID_CMOS_EVENTS  ///< written by the module at start-up
#define ID_FROM_STORE     SETTING_ID_CMOS_BACKUP  ///< 13 bytes in the store
#define ID_PACKED_BOOL    0x1010                  ///< a packed-bool setting of the store
#define ID_FROM_DEFAULTS  0x26AE                  ///< in the defaults database only
#define ID_NOWHERE        0x074D
#define STORE_VALUE_SIZE  13

//
// The consumer's own settings.
//
#define ID_WRITTEN        0x0100
#define ID_WRITE_ONCE     (0x0101 | SETTING_WRITE_ONCE)

STATIC
CONSUMER_STATE *
GetState (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  EFI_HOB_GUID_TYPE  *Hob;

  Hob = FindGuidHob (PeiServices, &mConsumerStateGuid);
  return Hob != NULL ? (CONSUMER_STATE *)(Hob + 1) : NULL;
}

/**
  The value of a CMOS map row read straight from the CMOS ports.
**/
STATIC
UINT8
CmosField (
  IN CONST CMOS_FIELD  *Row
  )
{
  UINT8  Value;
  UINT8  Mask;

  PortOut8 (0x70, (UINT8)(Row->Index | 0x80));
  Value = PortIn8 (0x71) & Row->Mask;
  for (Mask = Row->Mask; Mask != 0 && (Mask & 1) == 0; Mask >>= 1) {
    Value >>= 1;
  }

  return Value;
}

STATIC
VOID
CheckSettings (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONSUMER_STATE          *State
  )
{
  SETTING_PPI         *Setting;
  EFI_STATUS          Status;
  UINT32              Size;
  UINT8               Buffer[32];
  UINT8               Byte;
  CONST CMOS_MAP      *Map;
  CONST CMOS_FIELD    *Row;
  EFI_HOB_GUID_TYPE   *Hob;
  PENDING_SETTING     *Record;
  UINT32              Written;
  UINT32              Index;
  STATIC CONST UINT8  FromDefaults[2] = { 0x50, 0x41 };

  if (!Check (State, "locate-setting-ppi", !EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gSettingPpiGuid, 0, NULL, (VOID **)&Setting)))) {
    return;
  }

  //
  // CMOS: the value the module reads equals the field read through the ports.
  //
  Size   = sizeof (Buffer);
  Status = Setting->ReadSetting (PeiServices, ID_FROM_CMOS, &gPlatformSettingGuid, &Size, Buffer);
  CheckValue (State, "read-cmos-setting", Status == EFI_SUCCESS && Size == 1, (UINT32)Status);
  Hob = FindGuidHob (PeiServices, &gCmosMapGuid);
  Row = NULL;
  if (Hob != NULL) {
    Map = (CONST CMOS_MAP *)(Hob + 1);
    for (Row = (CONST CMOS_FIELD *)(UINTN)Map->Rows; Row->SettingId != 0 && Row->SettingId != ID_FROM_CMOS; Row++) {
    }
  }

  CheckValue (State, "cmos-setting-equals-its-cmos-field", Row != NULL && Row->SettingId == ID_FROM_CMOS && CmosField (Row) == Buffer[0], Buffer[0]);
  CheckValue (State, "cmos-state-is-a-known-value", Buffer[0] == CMOS_STATE_DEFAULTS || Buffer[0] == CMOS_STATE_TRUSTED || Buffer[0] == CMOS_STATE_TRUSTED_ALT, Buffer[0]);

  //
  // A record the module wrote this boot.
  //
  Size   = sizeof (Buffer);
  Status = Setting->ReadSetting (PeiServices, ID_FROM_PENDING, &gPlatformSettingGuid, &Size, Buffer);
  CheckValue (State, "read-pending-setting", Status == EFI_SUCCESS && Size == 2, Size);

  //
  // The store, and a packed bool of it, one byte 0 or 1.
  //
  Size   = sizeof (Buffer);
  Status = Setting->ReadSetting (PeiServices, ID_FROM_STORE, &gPlatformSettingGuid, &Size, Buffer);
  CheckValue (State, "read-stored-setting", Status == EFI_SUCCESS && Size == STORE_VALUE_SIZE, Size);
  Size   = sizeof (Buffer);
  Status = Setting->ReadSetting (PeiServices, ID_PACKED_BOOL, &gPlatformSettingGuid, &Size, Buffer);
  CheckValue (State, "read-packed-bool", Status == EFI_SUCCESS && Size == 1 && Buffer[0] == 1, (UINT32)Status);

  //
  // Too small a buffer: the size needed comes back, nothing is copied.
  //
  for (Index = 0; Index < sizeof (Buffer); Index++) {
    Buffer[Index] = 0xCC;
  }

  Size   = 4;
  Status = Setting->ReadSetting (PeiServices, ID_FROM_STORE, &gPlatformSettingGuid, &Size, Buffer);
  CheckValue (State, "small-buffer-too-small", Status == EFI_BUFFER_TOO_SMALL, (UINT32)Status);
  CheckValue (State, "small-buffer-size-needed", Size == STORE_VALUE_SIZE, Size);
  Check (State, "small-buffer-untouched", Buffer[0] == 0xCC && Buffer[3] == 0xCC);
  Size   = STORE_VALUE_SIZE;
  Status = Setting->ReadSetting (PeiServices, ID_FROM_STORE, &gPlatformSettingGuid, &Size, Buffer);
  CheckValue (State, "exact-buffer-reads", Status == EFI_SUCCESS && Size == STORE_VALUE_SIZE && Buffer[STORE_VALUE_SIZE] == 0xCC, (UINT32)Status);

  //
  // The defaults database, and a key no source holds.
  //
  Size   = sizeof (Buffer);
  Status = Setting->ReadSetting (PeiServices, ID_FROM_DEFAULTS, &gPlatformSettingGuid, &Size, Buffer);
  CheckValue (State, "read-default-setting", Status == EFI_SUCCESS && Size == 2 && SameBytes (Buffer, FromDefaults, 2), (UINT32)Status);
  Size   = sizeof (Buffer);
  Status = Setting->ReadSetting (PeiServices, ID_NOWHERE, &gPlatformSettingGuid, &Size, Buffer);
  CheckValue (State, "read-missing-setting-not-found", Status == EFI_NOT_FOUND, (UINT32)Status);

  //
  // A write of the consumer's own: read back, and found as a PENDING_SETTING
  // record, as later phases find it.
  //
  Written = 0xC0DE5EED;
  Status  = Setting->WriteSetting (PeiServices, ID_WRITTEN, &mConsumerSettingGuid, sizeof (Written), &Written);
  CheckValue (State, "write-setting", Status == EFI_SUCCESS, (UINT32)Status);
  Size   = sizeof (Buffer);
  Status = Setting->ReadSetting (PeiServices, ID_WRITTEN, &mConsumerSettingGuid, &Size, Buffer);
  CheckValue (State, "read-back-written-setting", Status == EFI_SUCCESS && Size == sizeof (Written) && SameBytes (Buffer, &Written, sizeof (Written)), (UINT32)Status);
  Size   = 2;
  Status = Setting->ReadSetting (PeiServices, ID_WRITTEN, &mConsumerSettingGuid, &Size, Buffer);
  CheckValue (State, "written-setting-too-small", Status == EFI_BUFFER_TOO_SMALL && Size == sizeof (Written), Size);

  Record = NULL;
  for (Hob = NextGuidHob (PeiServices, &gPendingSettingGuid, NULL);
       Hob != NULL;
       Hob = NextGuidHob (PeiServices, &gPendingSettingGuid, Hob))
  {
    if (Hob->Header.HobLength >= sizeof (EFI_HOB_GUID_TYPE) + sizeof (PENDING_SETTING)) {
      Record = (PENDING_SETTING *)(Hob + 1);
      if (((Record->Flags & PENDING_VALID) != 0) && (Record->SettingId == ID_WRITTEN) && SameGuid (&Record->Guid, &mConsumerSettingGuid)) {
        break;
      }

      Record = NULL;
    }
  }

  Check (State, "hob-pending-setting-of-the-write", Record != NULL);
  if (Record != NULL) {
    CheckValue (
      State,
      "pending-setting-holds-the-value",
      Record->Size == sizeof (Written) && Record->Capacity >= Record->Size && (Record->Flags & PENDING_FROM_READ) == 0 &&
      SameBytes (Record + 1, &Written, sizeof (Written)),
      Record->Flags
      );
  }

  //
  // A write-once setting refuses its second write.
  //
  Byte   = 1;
  Status = Setting->WriteSetting (PeiServices, ID_WRITE_ONCE, &mConsumerSettingGuid, 1, &Byte);
  CheckValue (State, "write-once-first", Status == EFI_SUCCESS, (UINT32)Status);
  Byte   = 2;
  Status = Setting->WriteSetting (PeiServices, ID_WRITE_ONCE, &mConsumerSettingGuid, 1, &Byte);
  CheckValue (State, "write-once-refused", Status == EFI_ACCESS_DENIED, (UINT32)Status);
}

STATIC
VOID
CheckPpis (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONSUMER_STATE          *State
  )
{
  PLATFORM_STATUS_PPI      *PlatformStatus;
  DEVICE_NAME_LIST         *List;
  DEVICE_NAME_ENTRY        *Entry;
  UINT8                    *Byte;
  UINT32                   *Word;
  KEY_TABLE_PPI            *Keys;
  SETTING_GROUP_PPI        *Group;
  VOID                     *Marker;
  EFI_PEI_PPI_DESCRIPTOR   *Descriptor;
  STATIC EFI_GUID          *Markers[] = { &gCmosBanksGuid, &gCmosMapGuid, &gNvStoreLayoutGuid, &gDefaultsDbHobGuid };
  UINT32                   Index;
  BOOLEAN                  Ok;

  if (Check (State, "locate-platform-status-ppi", !EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gPlatformStatusPpiGuid, 0, NULL, (VOID **)&PlatformStatus)))) {
    Check (State, "platform-status-revision-and-size", PlatformStatus->Revision == PLATFORM_STATUS_PPI_REVISION && PlatformStatus->Size == PLATFORM_STATUS_PPI_SIZE);
    //
    // This machine has no power-management status bit set: CMOS is intact.
    //
    Check (State, "platform-status-cmos-intact", PlatformStatus->CmosIntact (PeiServices) == TRUE);
    CheckValue (State, "platform-status-function1-unsupported", PlatformStatus->Function1 (PeiServices) == EFI_UNSUPPORTED, 0);
    Check (State, "platform-status-function3-false", PlatformStatus->Function3 (PeiServices) == FALSE);
  }

  if (Check (State, "locate-device-name-list", !EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gDeviceNameListGuid, 0, NULL, (VOID **)&List)))) {
    Ok = List->Count >= 1;
    for (Index = 0; Ok && Index < List->Count; Index++) {
      Ok = List->Entries[Index] != NULL && List->Entries[Index]->DeviceName != NULL && List->Entries[Index]->DeviceName[0] != '\0';
    }

    CheckValue (State, "device-name-list-entries-named", Ok, List->Count);
  }

  if (Check (State, "locate-device-name-entry", !EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gDeviceNameEntryGuid, 0, NULL, (VOID **)&Entry)))) {
    Check (State, "device-name-entry-named", Entry->DeviceName != NULL && Entry->DeviceName[0] != '\0' && Entry->Reserved[0] == 0 && Entry->Reserved[4] == 0);
  }

  //
  // The nine-entry list: four markers without an interface, three small
  // values, the key tables and the setting group.
  //
  Ok = TRUE;
  for (Index = 0; Index < sizeof (Markers) / sizeof (Markers[0]); Index++) {
    Descriptor = NULL;
    Marker     = NULL;
    Ok         = Ok && !EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, Markers[Index], 0, &Descriptor, &Marker)) &&
                 Descriptor != NULL && (Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0;
  }

  Check (State, "marker-ppis-of-four-hobs", Ok);
  Check (State, "small-value-03", !EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gSmallValue03PpiGuid, 0, NULL, (VOID **)&Byte)) && *Byte == SMALL_VALUE_03);
  Check (State, "small-value-0a06", !EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gSmallValue0A06PpiGuid, 0, NULL, (VOID **)&Word)) && *Word == SMALL_VALUE_0A06);
  Check (State, "small-value-ff", !EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gSmallValueFfPpiGuid, 0, NULL, (VOID **)&Byte)) && *Byte == SMALL_VALUE_FF);
  if (Check (State, "locate-key-table-ppi", !EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gKeyTablePpiGuid, 0, NULL, (VOID **)&Keys)))) {
    Check (
      State,
      "key-tables-two-equal-copies",
      Keys->KeyTable != Keys->KeyTableCopy && SameBytes (Keys->KeyTable, Keys->KeyTableCopy, sizeof (KEY_TABLE)) &&
      Keys->KeyTable->Slots[0].Word0 == 512 && Keys->KeyTable->Slots[KEY_TABLE_KEY_COUNT].Word0 == 0
      );
  }

  if (Check (State, "locate-setting-group-ppi", !EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gSettingGroupPpiGuid, 0, NULL, (VOID **)&Group)))) {
    Check (State, "setting-group-kind-and-keys", Group->Groups[0] != NULL && Group->Groups[0]->Kind == SETTING_GROUP_KIND && Group->Groups[0]->Keys[0].Guid != NULL);
  }
}

/**
  GPIO_REGISTRATION_PPI's third member: keeps the interface the module
  hands over.
**/
STATIC
EFI_STATUS
EFIAPI
RegisterInterface (
  IN CONST GPIO_INTERFACE  *Interface
  )
{
  CONSUMER_STATE  *State;

  State = GetState (ServicesFromIdt ());
  Put ("C-CONSUMER gpio-handover interface=");
  PutHex ((UINT32)(UINTN)Interface);
  Put ("\n");
  if (State != NULL) {
    State->Gpio = Interface;
    State->Handovers++;
  }

  return EFI_SUCCESS;
}

/**
  Runs on every GPIO_READY_PPI: the one installed before the consumer ran,
  and the one the module installs after handing its interface to the
  consumer's GPIO_REGISTRATION_PPI. The GPIO checks run on the first
  notification that finds the interface, then the report ends.
**/
STATIC
EFI_STATUS
EFIAPI
OnGpioReady (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  CONSUMER_STATE  *State;
  GPIO_PAD        Pad;
  GPIO_PAD        NoPad;
  UINT8           Level;
  EFI_STATUS      Status;

  (VOID)NotifyDescriptor;
  (VOID)Ppi;
  State = GetState ((CONST EFI_PEI_SERVICES **)PeiServices);
  if (State == NULL) {
    return EFI_SUCCESS;
  }

  State->ReadyNotifies++;
  if ((State->Gpio == NULL) || (State->Done != 0)) {
    return EFI_SUCCESS;
  }

  State->Done = 1;
  CheckValue (State, "gpio-handed-over-once", State->Handovers == 1, State->Handovers);
  Check (State, "gpio-interface-revision", State->Gpio->Revision == GPIO_INTERFACE_REVISION);
  Pad.Group = 0;
  Pad.Pad   = 0;
  Level     = 0xEE;
  Status    = State->Gpio->GpioGet (&Pad, NULL, &Level);
  CheckValue (State, "gpio-get", Status == EFI_SUCCESS && (Level == 0 || Level == 1), Level);
  Level  = 1;
  Status = State->Gpio->GpioSet (&Pad, NULL, &Level);
  CheckValue (State, "gpio-set", Status == EFI_SUCCESS, (UINT32)Status);
  NoPad.Group = GPIO_GROUP_NONE;
  NoPad.Pad   = 0;
  Level       = 0xEE;
  Status      = State->Gpio->GpioGet (&NoPad, NULL, &Level);
  CheckValue (State, "gpio-get-no-pad-unsupported", Status == EFI_UNSUPPORTED && Level == 0xEE, (UINT32)Status);
  Status = State->Gpio->GpioSet (&NoPad, NULL, &Level);
  CheckValue (State, "gpio-set-no-pad-unsupported", Status == EFI_UNSUPPORTED, (UINT32)Status);

  Put ("C-CONSUMER end checks=");
  PutHex (State->Checks);
  Put (" failed=");
  PutHex (State->Failures);
  Put ("\n");
  return EFI_SUCCESS;
}

/**
  The entry point.

  @param[in] FileHandle   The consumer's file.
  @param[in] PeiServices  The PEI services table.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
ConsumerEntry (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  CONSUMER_STATE  *State;
  UINTN           Index;
  EFI_STATUS      Status;

  Put ("C-CONSUMER entry file=");
  PutHex ((UINT32)(UINTN)FileHandle);
  Put (" services=");
  PutHex ((UINT32)(UINTN)PeiServices);
  Put ("\n");
  State  = NULL;
  Status = (*PeiServices)->CreateHob (PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + sizeof (CONSUMER_STATE)), (VOID **)&State);
  if (EFI_ERROR (Status) || (State == NULL)) {
    Put ("C-CONSUMER end checks=0x00000000 failed=0x00000001 no-state-hob\n");
    return EFI_SUCCESS;
  }

  //
  // Byte by byte: no memory library is needed, with any compiler.
  //
  for (Index = 0; Index < sizeof (EFI_GUID); Index++) {
    ((UINT8 *)&((EFI_HOB_GUID_TYPE *)State)->Name)[Index] = ((CONST UINT8 *)&mConsumerStateGuid)[Index];
  }

  State = (CONSUMER_STATE *)((EFI_HOB_GUID_TYPE *)State + 1);
  for (Index = 0; Index < sizeof (CONSUMER_STATE); Index++) {
    ((UINT8 *)State)[Index] = 0;
  }

  Check (State, "services-at-idt-4", ServicesFromIdt () == PeiServices);
  CheckSettings (PeiServices, State);
  CheckPpis (PeiServices, State);
  CheckModuleHobs (PeiServices, State);

  //
  // Drive pads once GPIO_READY_PPI says an interface was handed over: this
  // module is the platform's GPIO_REGISTRATION_PPI here, so the module hands
  // its interface to it too.
  //
  Check (State, "install-gpio-registration-ppi", !EFI_ERROR ((*PeiServices)->InstallPpi (PeiServices, &mGpioRegistrationDescriptor)));
  Check (State, "notify-on-gpio-ready", !EFI_ERROR ((*PeiServices)->NotifyPpi (PeiServices, &mGpioReadyNotify)));
  return EFI_SUCCESS;
}
