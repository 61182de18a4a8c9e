// The device-name PPIs the start-up sequence publishes, beside or in place
// of those of earlier modules.
#include <gtest/gtest.h>

#include "foundation/guids.h"
#include "foundation/mem.h"
#include "host/boot.h"
#include "platform_data/platform_data.h"
#include "startup/startup.h"

namespace {

class DeviceNames : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so every test starts with a fresh emulator and an
    // empty PPI database.
    host::Emulator emu;
    host::PeiFoundation& pei() { return emu.foundation(); }

    // An earlier module's list with two entries and its own entry PPI.
    static constexpr DEVICE_NAME_ENTRY kEarlierEntry = {"NVME", {1, 2, 3, 4, 5}};
    // Both slots point at the same entry, so the list's Count of 2 differs from the count of 1
    // that the module installs.
    static constexpr const void* kEarlierEntries[2] = {&kEarlierEntry, &kEarlierEntry};
    static constexpr DEVICE_NAME_LIST kEarlierList = {2, kEarlierEntries};
    // The second descriptor carries PPI_FLAGS_LAST, which ends this two-descriptor install.
    static constexpr EFI_PEI_PPI_DESCRIPTOR kEarlier[] = {
        {EFI_PEI_PPI_DESCRIPTOR_PPI, &DEVICE_NAME_LIST_GUID, &kEarlierList},
        {PPI_FLAGS_LAST, &DEVICE_NAME_ENTRY_GUID, &kEarlierEntry},
    };
};

TEST_F(DeviceNames, OnAnEmptyBoardBothPpisAreInstalled) {
    EXPECT_EQ(emu.RunModuleEntry(), EFI_SUCCESS);
    auto lists = pei().FindPpis(DEVICE_NAME_LIST_GUID);
    ASSERT_EQ(lists.size(), 1u);
    auto* list = static_cast<const DEVICE_NAME_LIST*>(lists[0]->Ppi);
    ASSERT_EQ(list->Count, 1u);
    auto* entry = static_cast<const DEVICE_NAME_ENTRY*>(list->Entries[0]);
    EXPECT_STREQ(entry->DeviceName, "SATA");
    // Every Reserved word of the installed entry is expected to be zero.
    for (uint32_t w : entry->Reserved) {
        EXPECT_EQ(w, 0u);
    }
    auto entries = pei().FindPpis(DEVICE_NAME_ENTRY_GUID);
    ASSERT_EQ(entries.size(), 1u);
    // The entry PPI must point at the same object as the list's first entry, not a copy.
    EXPECT_EQ(entries[0]->Ppi, entry);
    EXPECT_EQ(entries[0]->Flags, PPI_FLAGS_LAST);
}

// The earlier two-entry list is swapped for the module's own one-entry DeviceNameList through a
// single ReInstallPpi, so one list remains; the earlier entry PPI is kept, and the module's entry
// is added after it, giving two entries in install order.
TEST_F(DeviceNames, AnEarlierListIsReplacedWholeAndAnEarlierEntryStays) {
    pei().InstallFromEarlierModule(kEarlier);
    emu.RunModuleEntry();

    auto lists = pei().FindPpis(DEVICE_NAME_LIST_GUID);
    ASSERT_EQ(lists.size(), 1u) << "the list is reinstalled in place, not added";
    EXPECT_EQ(lists[0]->Ppi, &DeviceNameList);
    EXPECT_EQ(static_cast<const DEVICE_NAME_LIST*>(lists[0]->Ppi)->Count, 1u);
    EXPECT_EQ(emu.platform().CountService(host::Service::ReInstallPpi), 1u);

    auto entries = pei().FindPpis(DEVICE_NAME_ENTRY_GUID);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->Ppi, &kEarlierEntry);
    EXPECT_EQ(entries[1]->Ppi, &DeviceNameEntry);
}

TEST_F(DeviceNames, WithoutPoolBothAreMissingAndTheRestStillRuns) {
    // With this extra argument, the list and the entry PPIs are both expected to be missing, while
    // entry still returns EFI_SUCCESS.
    pei().FailCall(host::Service::AllocatePool, 1, true);
    EXPECT_EQ(emu.RunModuleEntry(), EFI_SUCCESS);
    EXPECT_TRUE(pei().FindPpis(DEVICE_NAME_LIST_GUID).empty());
    EXPECT_TRUE(pei().FindPpis(DEVICE_NAME_ENTRY_GUID).empty());
    // The nine-entry list after them is still installed.
    EXPECT_EQ(pei().FindPpis(SETTING_GROUP_PPI_GUID).size(), 1u);
}

TEST_F(DeviceNames, OnlyTheFirstDescriptorMissingLeavesTheEntryPpi) {
    // Without the extra argument, only the list is expected to be missing, and the entry PPI still
    // installs.
    pei().FailCall(host::Service::AllocatePool, 1);
    emu.RunModuleEntry();
    EXPECT_TRUE(pei().FindPpis(DEVICE_NAME_LIST_GUID).empty());
    EXPECT_EQ(pei().FindPpis(DEVICE_NAME_ENTRY_GUID).size(), 1u);
}

TEST(StartupPpis, TheNineEntryListIsOneInstallInItsOrder) {
    host::Emulator emu;
    emu.RunModuleEntry();
    const EFI_GUID* expected[] = {
        &CMOS_BANKS_GUID,         &CMOS_MAP_GUID,           &NV_STORE_LAYOUT_GUID,
        &DEFAULTS_DB_HOB_GUID,    &SMALL_VALUE_03_PPI_GUID, &SMALL_VALUE_0A06_PPI_GUID,
        &SMALL_VALUE_FF_PPI_GUID, &KEY_TABLE_PPI_GUID,      &SETTING_GROUP_PPI_GUID};
    // Finding the first GUID gives the start of the nine-descriptor array, so list[i] is valid
    // only because all nine are installed together in one contiguous array.
    auto lists = emu.foundation().FindPpis(CMOS_BANKS_GUID);
    ASSERT_EQ(lists.size(), 1u);
    const EFI_PEI_PPI_DESCRIPTOR* list = lists[0];
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_TRUE(GuidEqual(list[i].Guid, expected[i])) << "entry " << i + 1;
        EXPECT_EQ(list[i].Flags, i == 8 ? PPI_FLAGS_LAST : EFI_PEI_PPI_DESCRIPTOR_PPI)
            << "entry " << i + 1;
    }
    // Entries five to seven hold small values of different widths: one byte 0x03, four bytes
    // 0x0A06, then one byte 0xFF.
    EXPECT_EQ(*static_cast<const uint8_t*>(list[4].Ppi), 0x03);
    EXPECT_EQ(*static_cast<const uint32_t*>(list[5].Ppi), 0x0A06u);
    EXPECT_EQ(*static_cast<const uint8_t*>(list[6].Ppi), 0xFF);
    // The first four descriptors carry a null interface pointer.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].Ppi, nullptr);
    }
}

} // namespace
