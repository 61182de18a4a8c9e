#include "chipset/gpio.h"
#include "chipset/platform_status.h"
#include "cmos/cmos.h"
#include "flash_layout/flash_layout.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "platform_data/platform_data.h"
#include "settings/defaults_db.h"
#include "settings/setting_context.h"
#include "startup/platform_hobs.h"
#include "startup/startup.h"
#include "startup/trace_log.h"

namespace {

// The nine-entry PPI list of start-up. Entries 1 to 4 publish by their
// presence that the HOBs of the same GUID exist, so the list is installed
// only after those HOBs have been made.
constexpr EFI_PEI_PPI_DESCRIPTOR kStartupPpis[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &CMOS_BANKS_GUID, nullptr},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &CMOS_MAP_GUID, nullptr},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &NV_STORE_LAYOUT_GUID, nullptr},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &DEFAULTS_DB_HOB_GUID, nullptr},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &SMALL_VALUE_03_PPI_GUID, &SmallValue03},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &SMALL_VALUE_0A06_PPI_GUID, &SmallValue0A06},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &SMALL_VALUE_FF_PPI_GUID, &SmallValueFF},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &KEY_TABLE_PPI_GUID, &KeyTablePpi},
    {PPI_FLAGS_LAST, &SETTING_GROUP_PPI_GUID, &SettingGroupPpi},
};

} // namespace

extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle, PEI_SERVICES PeiServices) {
    // The identity records go into the boot trace before any other HOB of
    // this module.
    TraceLogIdentity(FileHandle, IdentityBlockA.Bytes, sizeof(IdentityBlockA));
    TraceLogIdentity(FileHandle, IdentityBlockB.Bytes, sizeof(IdentityBlockB));
    return PublishPlatform(FileHandle, PeiServices);
}

EFI_STATUS PublishPlatform(EFI_PEI_FILE_HANDLE FileHandle, PEI_SERVICES PeiServices) {
    // Steps 1 and 2: the CMOS_BANKS and CMOS_MAP HOBs naming the built-in
    // bank table and map.
    CmosPublishHobs(PeiServices);
    PublishFlashLayout(PeiServices);
    // Step 4: the address of the built-in defaults database.
    DefaultsPublish(PeiServices);
    // Step 5: the platform record's address.
    PublishPlatformRecordHob(PeiServices);
    // Step 6: the key-reference table's address, in a HOB of HobLength 320.
    PublishKeyReferenceHob(PeiServices);
    // Step 7: the platform-status PPI; the status is not looked at.
    (*PeiServices)->InstallPpi(PeiServices, &PlatformStatusPpiDescriptor);
    // Step 8: the GPIO interface is handed over once GPIO_REGISTRATION_PPI
    // appears; the status is not looked at.
    (*PeiServices)->NotifyPpi(PeiServices, &GpioRegistrationNotifyDescriptor);

    // Step 9.
    PublishDeviceNames();

    // Step 10: the nine-entry list, as one call; the status is not looked at.
    (*PeiServices)->InstallPpi(PeiServices, kStartupPpis);

    // Step 11, last of all: the setting context (its making runs the CMOS
    // check) and SETTING_PPI.
    SettingServiceStart(FileHandle, PeiServices);
    return EFI_SUCCESS;
}
