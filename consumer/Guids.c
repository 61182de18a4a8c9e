/** @file
  The package GUIDs the consumer names, defined from the package's headers
  as EDK2's build defines them in a module's AutoGen.c from the .dec. An
  EDK2 build of the consumer (Consumer.inf) leaves this file out.
**/

#include "Consumer.h"

EFI_GUID  gSettingPpiGuid          = SETTING_PPI_GUID;
EFI_GUID  gPlatformSettingGuid     = PLATFORM_SETTING_GUID;
EFI_GUID  gPlatformStatusPpiGuid   = PLATFORM_STATUS_PPI_GUID;
EFI_GUID  gGpioReadyPpiGuid        = GPIO_READY_PPI_GUID;
EFI_GUID  gGpioRegistrationPpiGuid = GPIO_REGISTRATION_PPI_GUID;
EFI_GUID  gDeviceNameListGuid      = DEVICE_NAME_LIST_GUID;
EFI_GUID  gDeviceNameEntryGuid     = DEVICE_NAME_ENTRY_GUID;
EFI_GUID  gSmallValue03PpiGuid     = SMALL_VALUE_03_PPI_GUID;
EFI_GUID  gSmallValue0A06PpiGuid   = SMALL_VALUE_0A06_PPI_GUID;
EFI_GUID  gSmallValueFfPpiGuid     = SMALL_VALUE_FF_PPI_GUID;
EFI_GUID  gKeyTablePpiGuid         = KEY_TABLE_PPI_GUID;
EFI_GUID  gSettingGroupPpiGuid     = SETTING_GROUP_PPI_GUID;
EFI_GUID  gCmosBanksGuid           = CMOS_BANKS_GUID;
EFI_GUID  gCmosMapGuid             = CMOS_MAP_GUID;
EFI_GUID  gNvStoreLayoutGuid       = NV_STORE_LAYOUT_GUID;
EFI_GUID  gFlashRegionsGuid        = FLASH_REGIONS_GUID;
EFI_GUID  gDataAreaGuid            = DATA_AREA_GUID;
EFI_GUID  gDefaultsDbHobGuid       = DEFAULTS_DB_HOB_GUID;
EFI_GUID  gPlatformRecordHobGuid   = PLATFORM_RECORD_HOB_GUID;
EFI_GUID  gKeyReferenceHobGuid     = KEY_REFERENCE_HOB_GUID;
EFI_GUID  gTraceLogGuid            = TRACE_LOG_GUID;
EFI_GUID  gPendingSettingGuid      = PENDING_SETTING_GUID;
EFI_GUID  gFlashDirectoryGuid      = FLASH_DIRECTORY_GUID;
