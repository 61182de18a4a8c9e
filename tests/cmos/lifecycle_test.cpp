// CMOS over consecutive boots of one board, through the whole module: the
// entry point, the setting context that runs the check, SETTING_PPI and the
// follow-up it triggers. Each test runs on the host build and on the shipped
// image (tests/shipped_image.h), through the entry point and the installed
// PPIs only.
#include "cmos_board.h"

#include <memory>
#include <optional>

#include "foundation/mem.h"
#include "host/progress_code.h"
#include "settings/setting_context.h"
#include "settings/setting_ppi.h"
#include "host/board.h"
#include "tests/settings/store_image.h"
#include "tests/shipped_image.h"

namespace cmos_test {
namespace {

// Without a flash directory the store layout starts here.
constexpr uint32_t kPrimaryStore = 0xFFF00000u;

class CmosLifecycle : public ::testing::TestWithParam<pei_test::Build> {
  protected:
    void SetUp() override {
        if (GetParam() == pei_test::Build::Image) {
            PEI_SHIPPED_IMAGE(image);
            std::string error;
            ASSERT_TRUE(emu.UseImage(image, error)) << error;
        }
    }

    struct BootResult {
        uint8_t defaults_mode;
        bool defaults_mode_recorded; // the pending 0xD001 record
        size_t cmos_data_writes;     // writes to the data port during the boot
        size_t follow_ups;
        std::vector<uint32_t> codes;
        std::optional<std::vector<uint8_t>> events_written;
    };

    // One boot: a progress-code PPI from an earlier module (or from a later
    // one, after the entry and its dispatch), the entry point, dispatch, and
    // what it left behind.
    BootResult Boot(const std::vector<const CMOS_REQUEST*>& requests = {},
                    bool progress_later = false) {
        emu.NewBoot();
        for (const CMOS_REQUEST* r : requests) {
            emu.foundation().AddGuidHob(CMOS_REQUEST_GUID,
                                        {reinterpret_cast<const uint8_t*>(r), sizeof *r});
        }
        // The PPI object outlives the boot: the Foundation keeps pointing at
        // it until the next boot replaces the Foundation.
        progress_ = std::make_unique<host::ProgressCodePpi>();
        host::ProgressCodePpi& progress = *progress_;
        if (!progress_later) {
            progress.InstallFromEarlierModule(emu.foundation());
        }
        emu.platform().ClearLog();
        EXPECT_EQ(emu.RunModuleEntry(), EFI_SUCCESS);
        if (progress_later) {
            EXPECT_TRUE(progress.reports().empty());
            progress.InstallFromLaterModule(emu.foundation());
        }

        BootResult r{};
        auto contexts = emu.foundation().FindGuidHobs(SETTING_CONTEXT_GUID);
        EXPECT_EQ(contexts.size(), 1u);
        r.defaults_mode =
            contexts.empty() ? 0xFF : reinterpret_cast<SETTING_CONTEXT*>(contexts[0])->DefaultsMode;
        for (const host::Access& a : emu.platform().log()) {
            r.cmos_data_writes += a.kind == host::AccessKind::IoWrite && a.address == 0x71;
        }
        for (const auto& n : emu.foundation().notifications()) {
            r.follow_ups += host::IsCmosFollowUp(n.descriptor, emu.image());
        }
        r.codes = progress.values();
        for (uint8_t* data : emu.foundation().FindGuidHobs(PENDING_SETTING_GUID)) {
            auto* rec = reinterpret_cast<PENDING_SETTING*>(data);
            if (rec->SettingId == SETTING_ID_DEFAULTS_MODE &&
                GuidEqual(&rec->Guid, &DEFAULTS_MODE_GUID)) {
                r.defaults_mode_recorded = true;
            }
            if (rec->SettingId == SETTING_ID_CMOS_EVENTS &&
                GuidEqual(&rec->Guid, &PLATFORM_SETTING_GUID)) {
                r.events_written =
                    std::vector<uint8_t>(PendingValue(rec), PendingValue(rec) + rec->Size);
            }
        }
        return r;
    }

    // Through SETTING_PPI as the last boot installed it, as another module
    // would.
    EFI_STATUS WriteState(uint8_t state) {
        auto found = emu.foundation().FindPpis(SETTING_PPI_GUID);
        EXPECT_EQ(found.size(), 1u);
        if (found.empty())
            return EFI_NOT_FOUND;
        auto* ppi = static_cast<const SETTING_PPI*>(found[0]->Ppi);
        return ppi->WriteSetting(emu.services(), SETTING_ID_CMOS_STATE, &PLATFORM_SETTING_GUID, 1,
                                 &state);
    }

    host::Emulator emu;
    std::unique_ptr<host::ProgressCodePpi> progress_;
};

TEST_P(CmosLifecycle, BlankCmosGoesToDefaultsAndStaysUntilTrusted) {
    emu.cmos().Fill(0x00);
    emu.cmos().Set(0x05, 0x12); // a clock register: never touched

    // Boot 1: blank CMOS is not trusted; defaults are restored.
    BootResult b1 = Boot();
    EXPECT_EQ(b1.defaults_mode, 1);
    EXPECT_TRUE(b1.defaults_mode_recorded);
    EXPECT_EQ(emu.cmos().Get(0x6F), CMOS_STATE_DEFAULTS);
    EXPECT_EQ(emu.cmos().Get(0x79), 0x5A) << "defaults 0x0A and 0x05 of the two nibbles";
    EXPECT_EQ(emu.cmos().Get(0x05), 0x12);
    EXPECT_EQ(b1.follow_ups, 1u);
    EXPECT_GT(b1.cmos_data_writes, 0u);
    EXPECT_FALSE(b1.events_written) << "no event word yet and state 0x5A: nothing is written";
    EXPECT_TRUE(b1.codes.empty());
    const host::CmosRtc::Bytes restored = emu.cmos().bytes();

    // Boots 2 and 3: still defaults mode, and CMOS is not written.
    for (int boot = 2; boot <= 3; ++boot) {
        BootResult b = Boot();
        EXPECT_EQ(b.defaults_mode, 1) << "boot " << boot;
        EXPECT_EQ(b.cmos_data_writes, 0u) << "boot " << boot;
        EXPECT_EQ(b.follow_ups, 1u) << "boot " << boot;
        EXPECT_EQ(emu.cmos().bytes(), restored) << "boot " << boot;
    }

    // Another component declares the contents trusted.
    EXPECT_EQ(WriteState(CMOS_STATE_TRUSTED), EFI_SUCCESS);
    EXPECT_EQ(emu.cmos().Get(0x6F), CMOS_STATE_TRUSTED);

    // Boot 4: normal mode; the follow-up creates the event word as 0.
    BootResult b4 = Boot();
    EXPECT_EQ(b4.defaults_mode, 0);
    EXPECT_FALSE(b4.defaults_mode_recorded);
    EXPECT_EQ(b4.cmos_data_writes, 0u);
    EXPECT_EQ(b4.events_written, (std::vector<uint8_t>{0, 0}));
    EXPECT_TRUE(b4.codes.empty());
}

TEST_P(CmosLifecycle, BackupRequestRestoresForOneBootInDefaultsMode) {
    // The store holds the backup (13 bytes, one per row) and the
    // request-enable setting; another module asks for the backup.
    std::vector<uint8_t> backup = {0x00, 0x21, 0x22, 0x23, 0x01, 0x31, 0x32,
                                   0x33, 0x34, 0x35, 0x36, 0x03, 0x0C};
    emu.platform().flash().Write(
        kPrimaryStore, settings_test::StoreImage(0x6000)
                           .Add(SETTING_ID_CMOS_BACKUP, PLATFORM_SETTING_GUID, backup)
                           .Add(SETTING_ID_CMOS_REQUEST_ENABLE, PLATFORM_SETTING_GUID, {1})
                           .Bytes());
    CMOS_REQUEST request{};
    request.BankOverride = host::BuiltinCmosBanks(emu.image());
    request.Request = CMOS_REQUEST_RESTORE_BACKUP;
    emu.cmos().Fill(0x00);

    BootResult b1 = Boot({&request});
    EXPECT_EQ(b1.defaults_mode, 1);
    EXPECT_EQ(emu.cmos().Get(0x6F), CMOS_STATE_TRUSTED);
    EXPECT_EQ(emu.cmos().Get(0x69), 0x21);
    EXPECT_EQ(emu.cmos().Get(0x78), 0x40);
    EXPECT_EQ(emu.cmos().Get(0x79), 0xC3);
    EXPECT_EQ(b1.follow_ups, 1u);
    EXPECT_EQ(b1.events_written, (std::vector<uint8_t>{0, 0}));

    // The next boot, without a request, trusts what was restored.
    const host::CmosRtc::Bytes restored = emu.cmos().bytes();
    BootResult b2 = Boot();
    EXPECT_EQ(b2.defaults_mode, 0);
    EXPECT_EQ(b2.cmos_data_writes, 0u);
    EXPECT_EQ(emu.cmos().bytes(), restored);

    // Asked again while CMOS is trusted: nothing is restored and no
    // follow-up is arranged.
    BootResult b3 = Boot({&request});
    EXPECT_EQ(b3.defaults_mode, 0);
    EXPECT_EQ(b3.cmos_data_writes, 0u);
    EXPECT_EQ(b3.follow_ups, 0u);
}

TEST_P(CmosLifecycle, LostPowerIsRecordedAndReportedOnceTheSinkArrives) {
    // Trusted CMOS and an event word kept in the store.
    emu.platform().flash().Write(kPrimaryStore,
                                 settings_test::StoreImage(0x6000)
                                     .Add(SETTING_ID_CMOS_EVENTS, PLATFORM_SETTING_GUID, {0, 0})
                                     .Bytes());
    emu.cmos().Fill(0x00);
    emu.cmos().Set(0x6F, CMOS_STATE_TRUSTED);
    emu.cmos().Set(0x69, 0x77);
    BootResult b1 = Boot();
    EXPECT_EQ(b1.defaults_mode, 0);
    EXPECT_FALSE(b1.events_written);
    EXPECT_TRUE(b1.codes.empty());

    // The platform reports that CMOS lost power: defaults are restored, and
    // both events are recorded and reported when the progress-code PPI is
    // installed after the module's entry.
    emu.chipset().SetPmcStatus(0x04);
    BootResult b2 = Boot({}, true);
    EXPECT_EQ(b2.defaults_mode, 1);
    EXPECT_EQ(emu.cmos().Get(0x6F), CMOS_STATE_DEFAULTS);
    EXPECT_EQ(emu.cmos().Get(0x69), 0x00);
    EXPECT_EQ(b2.events_written, (std::vector<uint8_t>{0x03, 0x00}));
    EXPECT_EQ(b2.codes, (std::vector<uint32_t>{CODE_CMOS_NOT_INTACT, CODE_CMOS_DEFAULTS}));

    // Power is good again, but the contents are the restored defaults.
    emu.chipset().SetPmcStatus(0x00);
    BootResult b3 = Boot();
    EXPECT_EQ(b3.defaults_mode, 1);
    EXPECT_EQ(b3.cmos_data_writes, 0u);
    EXPECT_EQ(b3.events_written, (std::vector<uint8_t>{0x02, 0x00}));
    EXPECT_EQ(b3.codes, (std::vector<uint32_t>{CODE_CMOS_DEFAULTS}));
}

INSTANTIATE_TEST_SUITE_P(Builds, CmosLifecycle, PEI_BOTH_BUILDS, pei_test::BuildParamName);

} // namespace
} // namespace cmos_test
