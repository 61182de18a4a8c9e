// GPIO pads through GPIO_INTERFACE, and the hand-over of that interface to
// another module's GPIO_REGISTRATION_PPI. The pad tests through the
// interface and the hand-over run on both builds: on the shipped image the
// interface is the one its hand-over gives another module.
#include "chipset/gpio.h"

#include "chipset/p2sb.h"
#include "chipset_fixture.h"
#include "foundation/guids.h"
#include "foundation/mem.h"
#include "host/gpio_registration.h"

namespace chipset_test {
namespace {

using host::PadMode;

// Fixture whose Get and Set go through interface_: on the host build that is the module's
// GpioInterface, and GpioPadTest replaces it with the interface the image hands over, so the same
// pad cases test either build.
class GpioTest : public ChipsetTest {
  protected:
    // The GPIO_PAD is built from group and pad, with null for the second argument; the status and
    // the level both come from whichever interface_ is current.
    EFI_STATUS Get(uint8_t group, uint8_t pad, uint8_t* level) {
        GPIO_PAD p{group, pad};
        return interface_->GpioGet(&p, nullptr, level);
    }
    // The level is passed by address; the cases below pass bytes 2 and 0xFF as well, and those
    // drive the pad low just as 0 does.
    EFI_STATUS Set(uint8_t group, uint8_t pad, uint8_t level) {
        GPIO_PAD p{group, pad};
        return interface_->GpioSet(&p, nullptr, &level);
    }
    const GPIO_INTERFACE* interface_ = &GpioInterface;
    // Formats one private register access exactly as Private() logs it, e.g. Reg('R', 0xC8, 0x670)
    // gives "R C8:0670", so the expected and the logged accesses compare as strings.
    static std::string Reg(char kind, uint8_t port, uint16_t offset) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%c %02X:%04X", kind, port, offset);
        return buf;
    }
};

// The pad tests through the interface, on both builds.
class GpioPadTest : public GpioTest, public ::testing::WithParamInterface<pei_test::Build> {
  protected:
    // On the host build there is nothing to set up: interface_ stays GpioInterface and the board
    // runs the host module.
    void SetUp() override {
        if (GetParam() == pei_test::Build::Host) {
            return;
        }
        // RunOn's assertion only returns from RunOn, so the fatal-failure and skip check is what
        // stops SetUp from using a board without its image.
        RunOn(GetParam(), emu);
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        // The image's interface, as its hand-over gives it to another module.
        emu.foundation().InstallFromEarlierModule(registration_.descriptor());
        // The registration was installed before the entry runs; after the entry the interface it
        // received is checked for null and used for every Get and Set.
        ASSERT_EQ(emu.RunModuleEntry(), EFI_SUCCESS);
        ASSERT_NE(registration_.interface(), nullptr);
        interface_ = registration_.interface();
    }
    host::GpioRegistration registration_;
};

// A valid pad returns its DW0 and level; an invalid one returns an all-ones DW0 and level 0, yet
// Get and Set still report EFI_SUCCESS and the platform log stays empty.
TEST_P(GpioPadTest, PadValidityPerCommunity) {
    struct Case {
        const char* name;
        uint8_t group, pad;
        // The cases fix each group's pad count: groups 0 and 1 have 80 pads, group 2 has 20, group
        // 3 has 35, and groups 4 and above have none.
        int port; // -1: invalid, no register access at all
    } cases[] = {
        {"group 0 first pad", 0, 0, 0xC4}, {"group 0 last pad", 0, 79, 0xC4},
        {"group 0 pad 80", 0, 80, -1},     {"group 1 last pad", 1, 79, 0xC5},
        {"group 1 pad 80", 1, 80, -1},     {"group 2 last pad", 2, 19, 0xC9},
        {"group 2 pad 20", 2, 20, -1},     {"group 3 last pad", 3, 34, 0xC8},
        {"group 3 pad 35", 3, 35, -1},     {"group 4", 4, 0, -1},
        {"group 0xFE", 0xFE, 0, -1},       {"group 0 pad 255", 0, 255, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.port >= 0) {
            chip().SetDw0(c.group, c.pad, 0x4000A201); // an output driving high
        }
        // Recording starts after SetDw0 so that only the module's own reads are compared.
        StartRecording();
        // This direct read and the one Get makes are the two identical entries expected below,
        // since Set is only tried on invalid pads.
        uint32_t dw0 = GpioReadDw0(c.group, c.pad);
        // 0xAA is a sentinel: an invalid pad must overwrite it with 0.
        uint8_t level = 0xAA;
        EXPECT_EQ(Get(c.group, c.pad, &level), EFI_SUCCESS);
        if (c.port < 0) {
            EXPECT_EQ(dw0, 0xFFFFFFFFu);
            EXPECT_EQ(level, 0);
            EXPECT_EQ(Set(c.group, c.pad, 1), EFI_SUCCESS);
            EXPECT_TRUE(emu.platform().log().empty());
        } else {
            EXPECT_EQ(dw0, 0x4000A201u);
            EXPECT_EQ(level, 1);
            // DW0 lies at 0x600 + 16 * pad on the group's port; e.g. group 0 pad 79 gives C4:0AF0.
            std::string r = Reg('R', uint8_t(c.port), uint16_t(0x600 + 16 * c.pad));
            EXPECT_EQ(Private(), (std::vector<std::string>{r, r}));
        }
    }
}

// Group 0xFF behaves differently from invalid groups such as 4 or 0xFE: it yields EFI_UNSUPPORTED
// and leaves level untouched instead of answering success with level 0.
TEST_P(GpioPadTest, NoPadNamedIsUnsupportedAndTouchesNothing) {
    StartRecording();
    uint8_t level = 0xAA;
    EXPECT_EQ(Get(0xFF, 0, &level), EFI_UNSUPPORTED);
    EXPECT_EQ(level, 0xAA);
    EXPECT_EQ(Set(0xFF, 0, 1), EFI_UNSUPPORTED);
    EXPECT_TRUE(emu.platform().log().empty());
}

// An input reports its RX state and an output its TX state; TxRx and Off report 0 whatever both
// states are.
TEST_P(GpioPadTest, GetReadsTheLevelThatTheModeMakesMeaningful) {
    struct Case {
        const char* name;
        PadMode mode;
        bool tx, rx;
        uint8_t owner;
        uint8_t level;
    } cases[] = {
        {"input seeing high", PadMode::Input, false, true, 0, 1},
        {"input seeing low while TX state set", PadMode::Input, true, false, 0, 0},
        {"output driving high", PadMode::Output, true, false, 0, 1},
        {"output driving low while RX state set", PadMode::Output, false, true, 0, 0},
        {"both buffers enabled", PadMode::TxRx, true, true, 0, 0},
        {"both buffers disabled", PadMode::Off, true, true, 0, 0},
        // Ownership does not matter for a read.
        {"output of another agent", PadMode::Output, true, false, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chip().SetPadMode(3, 7, c.mode);
        chip().SetPadTx(3, 7, c.tx);
        chip().SetPadRx(3, 7, c.rx);
        chip().SetPadOwner(3, 7, c.owner);
        StartRecording();
        uint8_t level = 0xAA;
        EXPECT_EQ(Get(3, 7, &level), EFI_SUCCESS);
        EXPECT_EQ(level, c.level);
        // A Get is exactly one DW0 read of group 3 pad 7 (C8:0670) and no PAD_OWN read, whatever
        // the owner.
        EXPECT_EQ(Private(), (std::vector<std::string>{Reg('R', 0xC8, 0x670)}));
    }
}

// Only level byte 1 drives high; any other byte drives low. Only the low two bits of the owner
// nibble decide, so nibble_high 3 with owner 0 is still the host's.
TEST_P(GpioPadTest, SetDrivesOnlyHostOwnedOutputs) {
    struct Case {
        const char* name;
        PadMode mode;
        uint8_t owner, nibble_high;
        bool tx_before;
        uint8_t level_byte;
        bool written;
        bool tx_after;
    } cases[] = {
        // Host-owned outputs: DW0 read, PAD_OWN read, DW0 read, DW0 write.
        {"output low to high", PadMode::Output, 0, 0, false, 1, true, true},
        {"output high to low", PadMode::Output, 0, 0, true, 0, true, false},
        {"level byte 2 drives low", PadMode::Output, 0, 0, true, 2, true, false},
        {"level byte FF drives low", PadMode::Output, 0, 0, true, 0xFF, true, false},
        {"upper owner bits ignored", PadMode::Output, 0, 3, false, 1, true, true},
        // Another owner: DW0 read, PAD_OWN read, nothing written.
        {"owner 1", PadMode::Output, 1, 0, false, 1, false, false},
        {"owner 2", PadMode::Output, 2, 0, false, 1, false, false},
        {"owner 3", PadMode::Output, 3, 0, true, 0, false, true},
        // Not an output: one DW0 read, nothing written.
        {"input", PadMode::Input, 0, 0, false, 1, false, false},
        {"both buffers enabled", PadMode::TxRx, 0, 0, false, 1, false, false},
        {"both buffers disabled", PadMode::Off, 0, 0, false, 1, false, false},
    };
    // Group 1 lives on port C5: pad 5's DW0 is at 0x600 + 16 * 5 = 0x650, and its owner is in the
    // first PAD_OWN register at 0x020.
    const std::string dw0_read = Reg('R', 0xC5, 0x650);
    const std::string own_read = Reg('R', 0xC5, 0x020);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chip().SetPad(1, 5, c.mode, c.tx_before, c.owner);
        chip().SetPadOwner(1, 5, c.owner, c.nibble_high);
        // Captured before recording starts, so the expected write can be built from the DW0 as it
        // was.
        uint32_t before = chip().Dw0(1, 5);
        StartRecording();
        EXPECT_EQ(Set(1, 5, c.level_byte), EFI_SUCCESS);
        EXPECT_EQ(chip().Tx(1, 5), c.tx_after);
        std::vector<std::string> expected = {dw0_read};
        if (c.mode == PadMode::Output) {
            expected.push_back(own_read);
        }
        if (c.written) {
            char write[32];
            // Every bit of the old DW0 is kept except bit 0, the TX state; e.g. an output whose
            // DW0 is 0x200 driven high expects "W C5:0650=00000201".
            uint32_t value = (before & ~1u) | (c.tx_after ? 1u : 0u);
            std::snprintf(write, sizeof write, "W C5:0650=%08X", value);
            // The second DW0 read comes after the ownership check and right before the write, a
            // read-modify-write of the current value.
            expected.push_back(dw0_read);
            expected.push_back(write);
        } else {
            EXPECT_EQ(chip().Dw0(1, 5), before);
        }
        EXPECT_EQ(Private(), expected);
        // The emulated community marks each access it refuses, so an accepted log proves the
        // module never wrote a pad the host does not own.
        for (const auto& a : chip().private_log()) {
            EXPECT_TRUE(a.accepted) << a.note;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, GpioPadTest, PEI_BOTH_BUILDS, pei_test::BuildParamName);

// The module's own pad helpers (host build only: the image exports them
// not).
TEST_F(GpioTest, OwnerIsTheLowPairOfThePadsNibble) {
    // Each PAD_OWN register holds eight pads, one nibble each: offset 0x20 + 4 * (pad / 8), shift
    // 4 * (pad % 8); e.g. pad 79 gives 0x44 and 28.
    struct Case {
        uint8_t pad;
        uint16_t own_offset;
        uint32_t shift;
    } cases[] = {{5, 0x20, 20}, {12, 0x24, 16}, {0, 0x20, 0}, {7, 0x20, 28}, {79, 0x44, 28}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pad " << int(c.pad));
        // Every other nibble of the register says "not the host"; only the
        // pad's own pair decides.
        uint32_t others = 0x11111111u & ~(0xFu << c.shift);
        // 0xC in the pad's nibble leaves both low bits clear, so the owner is 0 although the
        // nibble is nonzero.
        chip().SetPrivateRegister(0xC4, c.own_offset, others | (0xCu << c.shift));
        EXPECT_EQ(GpioPadOwner(0xC4, c.pad), 0u);
        chip().SetPrivateRegister(0xC4, c.own_offset, 0x2u << c.shift);
        EXPECT_EQ(GpioPadOwner(0xC4, c.pad), 2u);
        // Checks that the emulator decodes the same nibble the module's helper does.
        EXPECT_EQ(chip().Owner(0, c.pad), 2);
    }
}

TEST_F(GpioTest, UpdateResetsTheMaskedFieldsAndKeepsTheRest) {
    // An output with every other bit set, the RX state included.
    chip().SetDw0(0, 9, 0xFFFFFEFFu);
    GpioUpdateDw0(0, 9, 0xFFFFFFFFu, 0);
    // Cleared: bits 0, 10..12, 17..20, 23, 25, 26. Kept: the direction (9..8)
    // and everything else.
    EXPECT_EQ(chip().Dw0(0, 9), 0xF961E2FEu);

    chip().SetDw0(0, 9, 0xFFFFFEFFu);
    // The value 1 ends up in bit 0 after the masked fields are reset, so bit 0 is set in this
    // result.
    GpioUpdateDw0(0, 9, 0xFFFF0FFFu, 0x00000001);
    EXPECT_EQ(chip().Dw0(0, 9), 0xF96102FFu);
}

// Pad 19 is group 2's last; driving 1, 0, 1 checks that each Set leaves the pad an output that
// accepts the next Set and that Get reads back the level just driven.
TEST_P(GpioPadTest, DrivenPadStaysAnOutputThatCanBeDrivenAgain) {
    chip().SetPad(2, 19, PadMode::Output, false);
    uint8_t level = 0xAA;
    for (uint8_t want : {1, 0, 1}) {
        SCOPED_TRACE(testing::Message() << "drive " << int(want));
        EXPECT_EQ(Set(2, 19, want), EFI_SUCCESS);
        EXPECT_EQ(chip().Mode(2, 19), PadMode::Output);
        EXPECT_EQ(chip().Tx(2, 19), want == 1);
        EXPECT_EQ(Get(2, 19, &level), EFI_SUCCESS);
        EXPECT_EQ(level, want);
    }
}

// What the tests above rely on: the emulated community itself refuses what
// the host may not do, so a module that tried would leave a refused record.
TEST_F(GpioTest, EmulatedCommunityRefusesForeignPadsAndOwnershipChanges) {
    // Pad 3 of group 0 is an output with TX clear owned by agent 1; the two writes below try to
    // set its TX state and to take ownership for the host.
    chip().SetPad(0, 3, PadMode::Output, false, 1);
    StartRecording();
    PrivateWrite32(0xC4, 0x630, 0x201);
    PrivateWrite32(0xC4, 0x020, 0);
    EXPECT_EQ(chip().Dw0(0, 3), 0x200u);
    EXPECT_EQ(chip().Owner(0, 3), 1);
    const auto& log = chip().private_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].accepted);
    EXPECT_FALSE(log[1].accepted);
}

// ---- The hand-over ----

class GpioHandOverTest : public GpioTest, public ::testing::WithParamInterface<pei_test::Build> {
  protected:
    // SetUp only selects the build; each test runs the entry itself, so it can install the
    // registration before or after it.
    void SetUp() override { RunOn(GetParam(), emu); }
    size_t ReadyCount() { return emu.foundation().FindPpis(GPIO_READY_PPI_GUID).size(); }
    // Statuses of the runs of the module's GPIO hand-over notification (the
    // image's is its notification on GPIO_REGISTRATION_PPI).
    std::vector<EFI_STATUS> HandOvers(host::PeiFoundation& foundation) {
        std::vector<EFI_STATUS> out;
        // IsModules matches a run's descriptor by address (the host build's descriptor, or any
        // address inside the image), and the GUID check keeps only the notification on
        // GPIO_REGISTRATION_PPI.
        for (const auto& run : foundation.notify_runs()) {
            if (IsModules(run.descriptor, &GpioRegistrationNotifyDescriptor) &&
                GuidEqual(run.descriptor->Guid, &GPIO_REGISTRATION_PPI_GUID)) {
                out.push_back(run.status);
            }
        }
        return out;
    }
    host::GpioRegistration registration;
};

TEST_P(GpioHandOverTest, RegistrationInstalledLaterReceivesTheInterface) {
    ASSERT_EQ(emu.RunModuleEntry(), EFI_SUCCESS);
    // Before any registration the module has handed nothing over and installed no marker.
    EXPECT_EQ(registration.registrations(), 0u);
    EXPECT_EQ(ReadyCount(), 0u);

    // Installing from a later module runs the module's notification at once, so the registration
    // count is already 1 on the next line.
    emu.foundation().InstallFromLaterModule(registration.descriptor());
    EXPECT_EQ(registration.registrations(), 1u);
    ASSERT_TRUE(IsModules(registration.interface(), &GpioInterface));
    EXPECT_EQ(registration.interface()->Revision, 1u);
    EXPECT_EQ(registration.unexpected_calls(), 0u);

    auto ready = emu.foundation().FindPpis(GPIO_READY_PPI_GUID);
    ASSERT_EQ(ready.size(), 1u);
    // The marker is a single descriptor flagged as a PPI and as the end of its list, with no
    // interface behind it.
    EXPECT_EQ(ready[0]->Flags, 0x80000010u);
    EXPECT_EQ(ready[0]->Ppi, nullptr);
    EXPECT_EQ(HandOvers(emu.foundation()), std::vector<EFI_STATUS>{EFI_SUCCESS});

    // The other module drives and reads a pad through what it kept.
    chip().SetPad(3, 34, PadMode::Output, false);
    EXPECT_EQ(registration.Set(3, 34, 1), EFI_SUCCESS);
    EXPECT_TRUE(chip().Tx(3, 34));
    uint8_t level = 0;
    EXPECT_EQ(registration.Get(3, 34, &level), EFI_SUCCESS);
    EXPECT_EQ(level, 1);
}

TEST_P(GpioHandOverTest, RegistrationInstalledEarlierIsServedAfterTheEntryReturns) {
    emu.foundation().InstallFromEarlierModule(registration.descriptor());
    ASSERT_EQ(emu.RunModuleEntry(), EFI_SUCCESS);
    EXPECT_TRUE(IsModules(registration.interface(), &GpioInterface));
    // Dispatched after the entry returned: the marker follows SETTING_PPI,
    // which the entry installs last.
    const auto& ppis = emu.foundation().ppis();
    // at gives the index of the first PPI with that GUID, or ppis.size() when there is none; the
    // two ASSERT_LT lines make sure both exist before their order is compared.
    auto at = [&](const EFI_GUID& guid) {
        for (size_t i = 0; i < ppis.size(); ++i) {
            if (GuidEqual(ppis[i].descriptor->Guid, &guid)) {
                return i;
            }
        }
        return ppis.size();
    };
    ASSERT_LT(at(SETTING_PPI_GUID), ppis.size());
    ASSERT_LT(at(GPIO_READY_PPI_GUID), ppis.size());
    EXPECT_GT(at(GPIO_READY_PPI_GUID), at(SETTING_PPI_GUID));
    EXPECT_EQ(ReadyCount(), 1u);
}

TEST_P(GpioHandOverTest, FailedHandOverInstallsNoMarker) {
    struct Case {
        const char* name;
        EFI_STATUS status;
    } cases[] = {{"access denied", EFI_ACCESS_DENIED}, {"unsupported", EFI_UNSUPPORTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh board per case keeps an earlier case's notification runs and marker from
        // counting in the next.
        host::Emulator board;
        RunOn(GetParam(), board);
        host::GpioRegistration refusing;
        // The refusing registration answers its call with c.status and keeps no interface;
        // HandOvers shows the module's callback returned that same status.
        refusing.FailWith(c.status);
        ASSERT_EQ(board.RunModuleEntry(), EFI_SUCCESS);
        board.foundation().InstallFromLaterModule(refusing.descriptor());
        EXPECT_EQ(refusing.registrations(), 1u);
        EXPECT_EQ(refusing.interface(), nullptr);
        EXPECT_EQ(HandOvers(board.foundation()), std::vector<EFI_STATUS>{c.status});
        EXPECT_TRUE(board.foundation().FindPpis(GPIO_READY_PPI_GUID).empty());
    }
}

TEST_P(GpioHandOverTest, MarkerInstallFailureIsTheCallbacksAnswer) {
    ASSERT_EQ(emu.RunModuleEntry(), EFI_SUCCESS);
    // Counting after the entry aims the failure at the next InstallPpi call, so the interface is
    // handed over first and only the marker's install can fail.
    uint32_t installs = emu.foundation().CallCount(host::Service::InstallPpi);
    emu.foundation().FailCall(host::Service::InstallPpi, installs + 1);
    emu.foundation().InstallFromLaterModule(registration.descriptor());
    EXPECT_TRUE(IsModules(registration.interface(), &GpioInterface));
    auto runs = HandOvers(emu.foundation());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(EfiError(runs[0]));
    EXPECT_EQ(ReadyCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Builds, GpioHandOverTest, PEI_BOTH_BUILDS, pei_test::BuildParamName);

} // namespace
} // namespace chipset_test
