// The follow-up after SETTING_PPI is installed: the event word and the
// status codes, reported at once or when the progress-code PPI arrives.
#include "cmos_board.h"
#include "fake_services.h"

#include <optional>

#include "host/progress_code.h"

namespace cmos_test {
namespace {

// The platform-status fake is installed from an earlier module before each test, so
// QueryCmosIntact finds it through the services.
class CmosFollowUpTest : public CmosBoard {
  protected:
    void SetUp() override {
        CmosBoard::SetUp();
        foundation().InstallFromEarlierModule(status.descriptor());
    }
    // What CmosValidate leaves behind, then the setting service arriving.
    void RunFollowUp() {
        // The follow-up is registered before SETTING_PPI exists, so it runs as a notification when
        // the fake settings service is installed.
        RegisterCmosFollowUp(services());
        foundation().InstallFromLaterModule(settings.descriptor());
    }
    // Only non-CMOS writes reach the fake's list, and this keeps those to the event word, in write
    // order.
    std::vector<std::vector<uint8_t>> EventWrites() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [id, value] : settings.writes) {
            if (id == SETTING_ID_CMOS_EVENTS) {
                out.push_back(value);
            }
        }
        return out;
    }
    // Every code the follow-up reports is an error code with instance 0, no caller GUID and no
    // extra data.
    void ExpectErrorCodes(const host::ProgressCodePpi& ppi, const std::vector<uint32_t>& values,
                          const char* name) {
        EXPECT_EQ(ppi.values(), values) << name;
        for (const auto& r : ppi.reports()) {
            EXPECT_EQ(r.type, EFI_ERROR_CODE) << name;
            EXPECT_EQ(r.instance, 0u) << name;
            EXPECT_FALSE(r.caller.has_value()) << name;
            EXPECT_FALSE(r.has_data) << name;
        }
    }

    FakeSettings settings;
    FakePlatformStatus status;
};

// Little-endian: 0x8001 becomes {0x01, 0x80}.
std::vector<uint8_t> Word(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}

// state goes into CMOS byte 0x6F; written is the event word expected to be stored, with nullopt
// meaning no write at all; reported lists the codes in order. Going by the rows, a not-intact
// answer adds bit 0 and state 0x5A adds bit 1, so OtherBitsCarried turns 0x8000 into 0x8001.
struct EventCase {
    const char* name;
    std::optional<uint16_t> events; // the word an earlier boot left, if any
    BOOLEAN intact;
    uint8_t state;
    std::optional<uint16_t> written;
    std::vector<uint32_t> reported;
};

const EventCase kEventCases[] = {
    // No word yet: created as 0 only for trusted contents; no new bits.
    {"NoWordTrusted", std::nullopt, TRUE, 0xA5, 0x0000, {}},
    {"NoWordTrustedAlt", std::nullopt, FALSE, 0x55, 0x0000, {}},
    {"NoWordDefaults", std::nullopt, FALSE, 0x5A, std::nullopt, {}},
    {"NoWordUnknown", std::nullopt, TRUE, 0x13, std::nullopt, {}},
    // A word: new bits are added and written; set bits are reported, the
    // not-intact code first.
    {"NothingNew", 0x0000, TRUE, 0xA5, std::nullopt, {}},
    {"NotIntactAndDefaults",
     0x0000,
     FALSE,
     0x5A,
     0x0003,
     {CODE_CMOS_NOT_INTACT, CODE_CMOS_DEFAULTS}},
    {"DefaultsOnly", 0x0000, TRUE, 0x5A, 0x0002, {CODE_CMOS_DEFAULTS}},
    {"EarlierDefaultsBitKept", 0x0002, TRUE, 0xA5, std::nullopt, {CODE_CMOS_DEFAULTS}},
    {"OtherBitsCarried", 0x8000, FALSE, 0xA5, 0x8001, {CODE_CMOS_NOT_INTACT}},
    {"BothAlreadySet",
     0x0003,
     FALSE,
     0x5A,
     std::nullopt,
     {CODE_CMOS_NOT_INTACT, CODE_CMOS_DEFAULTS}},
};

class CmosEvents : public CmosFollowUpTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(CmosEvents, WordAndCodes) {
    const EventCase& c = GetParam();
    host::ProgressCodePpi progress;
    // Installed before the follow-up, so codes are reported during RunFollowUp rather than later.
    progress.InstallFromEarlierModule(foundation());
    if (c.events) {
        settings.values[SETTING_ID_CMOS_EVENTS] = Word(*c.events);
    }
    status.intact = c.intact;
    cmos().Set(0x6F, c.state);

    RunFollowUp();

    // Exactly one notification runs: the follow-up triggered by SETTING_PPI.
    ASSERT_EQ(foundation().notify_runs().size(), 1u);
    EXPECT_EQ(foundation().notify_runs()[0].status, EFI_SUCCESS);
    std::vector<std::vector<uint8_t>> want;
    if (c.written) {
        want.push_back(Word(*c.written));
    }
    EXPECT_EQ(EventWrites(), want);
    ExpectErrorCodes(progress, c.reported, c.name);
    EXPECT_EQ(cmos().Get(0x6F), c.state) << "the follow-up never writes CMOS";
}

INSTANTIATE_TEST_SUITE_P(Rows, CmosEvents, ::testing::ValuesIn(kEventCases),
                         [](const ::testing::TestParamInfo<EventCase>& i) {
                             return std::string(i.param.name);
                         });

// The word, 0 | 1 | 2 = 3, is written at once, but no codes are reported until a progress-code PPI
// arrives.
TEST_F(CmosFollowUpTest, CodesWaitForALaterProgressCodePpi) {
    settings.values[SETTING_ID_CMOS_EVENTS] = Word(0);
    status.intact = FALSE;
    cmos().Set(0x6F, CMOS_STATE_DEFAULTS);
    RunFollowUp();
    EXPECT_EQ(EventWrites(), (std::vector<std::vector<uint8_t>>{Word(3)}));
    size_t runs = foundation().notify_runs().size();

    host::ProgressCodePpi progress;
    EXPECT_TRUE(progress.reports().empty());
    progress.InstallFromLaterModule(foundation());
    ExpectErrorCodes(progress, {CODE_CMOS_NOT_INTACT, CODE_CMOS_DEFAULTS}, "late");
    // One waiting notification per code, run in the same order the codes are reported.
    ASSERT_EQ(foundation().notify_runs().size(), runs + 2);
    EXPECT_EQ(foundation().notify_runs()[runs].descriptor, &CmosNotIntactCodeNotify);
    EXPECT_EQ(foundation().notify_runs()[runs + 1].descriptor, &CmosDefaultsCodeNotify);

    // Each waiting report runs once: dispatching again reports nothing new.
    foundation().Dispatch();
    // After a second dispatch the count is still two, so no waiting code runs twice.
    EXPECT_EQ(progress.values().size(), 2u);
}

TEST_F(CmosFollowUpTest, UnreadableStateAddsNoDefaultsBit) {
    // No bank table: the state read is refused, so only CmosIntact counts.
    AddRequest(nullptr, 0);
    host::ProgressCodePpi progress;
    progress.InstallFromEarlierModule(foundation());
    settings.values[SETTING_ID_CMOS_EVENTS] = Word(0);
    cmos().Set(0x6F, CMOS_STATE_DEFAULTS);
    // The state byte says defaults, but it cannot be read, and intact stays TRUE, so no bit is
    // added and the word is left unwritten.
    RunFollowUp();
    EXPECT_TRUE(EventWrites().empty());
    EXPECT_TRUE(progress.values().empty());
}

// QueryCmosIntact passes on the PPI's answer; with no platform-status PPI, as on the bare
// emulator, it answers TRUE.
TEST_F(CmosFollowUpTest, IntactIsTrueWithoutThePlatformStatusPpi) {
    EXPECT_EQ(QueryCmosIntact(services()), TRUE);
    status.intact = FALSE;
    EXPECT_EQ(QueryCmosIntact(services()), FALSE);
    host::Emulator bare;
    EXPECT_EQ(QueryCmosIntact(bare.services()), TRUE);
}

} // namespace
} // namespace cmos_test
