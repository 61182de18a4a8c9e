// The start-up check of CMOS: its outcome table row by row, the request and
// preserve HOBs, the backup restore and the defaults restore.
#include "cmos_board.h"
#include "fake_services.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <string>

#include "settings/defaults_db.h"

namespace cmos_test {
namespace {

// A bank on the standard ports with one checksum range, so that the
// checksums can be valid or not. Map rows (0x64..0x79) lie outside it.
const CMOS_RANGE kSumRange[] = {{0x40, 0x4F, 0x50, 0x51}, {0, 0, 0, 0}};
const CMOS_BANK kRanged[] = {{kSumRange, 0, 0x70, 0x71, {}}, {}};

// One value per built-in row, in backup order, each fitting its mask.
const std::vector<uint8_t> kBackup = {0x11, 0x21, 0x22, 0x23, 0x01, 0x31, 0x32,
                                      0x33, 0x34, 0x35, 0x36, 0x03, 0x0C};

class CmosCheck : public CmosBoard {
  protected:
    void SetUp() override {
        CmosBoard::SetUp();
        foundation().InstallFromEarlierModule(status.descriptor());
        DefaultsParse(&view, BuiltinDefaultsDb, settings.ppi(), services());
    }

    // CMOS with a recognisable pattern, a state byte and a checksum over
    // 0x40..0x4F that is right or wrong.
    void FillCmos(uint8_t state, bool sums_valid) {
        for (int i = 0; i < 128; ++i) {
            cmos().Set(uint8_t(i), uint8_t(i * 7 + 3));
        }
        cmos().Set(0x6F, state);
        uint16_t sum = RangeSum();
        if (!sums_valid) {
            sum = uint16_t(sum + 1);
        }
        cmos().Set(0x50, uint8_t(sum >> 8));
        cmos().Set(0x51, uint8_t(sum));
    }
    uint16_t RangeSum() {
        uint16_t sum = 0;
        for (int i = 0x40; i <= 0x4F; ++i) {
            sum = uint16_t(sum + cmos().Get(uint8_t(i)));
        }
        return sum;
    }
    bool SumsValid() { return (cmos().Get(0x50) << 8 | cmos().Get(0x51)) == RangeSum(); }

    size_t FollowUps() {
        size_t n = 0;
        for (const auto& note : foundation().notifications()) {
            n += note.descriptor == &CmosFollowUpNotify;
        }
        return n;
    }
    uint8_t Field(uint32_t id) {
        return CmosReadField(services(), CmosGetBanks(services()), Row(id));
    }

    FakeSettings settings;
    FakePlatformStatus status;
    DEFAULTS_VIEW view{};
};

// ---- The outcome table ----

enum class Work { None, Checksums, Backup, Defaults };
constexpr int64_t kNoHob = -1;   // no CMOS_REQUEST HOB: the built-in banks
constexpr int64_t kNoBanks = -2; // a CMOS_REQUEST HOB whose override is 0

struct Outcome {
    const char* name;
    int64_t request; // Request of the HOB (with the ranged bank table), or kNoHob / kNoBanks
    bool sums_valid;
    BOOLEAN intact;
    uint8_t state;
    Work work;
    bool follow_up;
    BOOLEAN result;
};

const Outcome kOutcomes[] = {
    // No bank table: nothing at all.
    {"NoBankTable", kNoBanks, false, FALSE, 0x00, Work::None, false, TRUE},
    // Request 1: accept CMOS, at most fix the checksums.
    {"AcceptValid", 1, true, FALSE, 0x00, Work::None, false, TRUE},
    {"AcceptBadSums", 1, false, TRUE, 0xA5, Work::Checksums, false, TRUE},
    // Request 2: restore the backup unless CMOS is trusted.
    {"RestoreTrusted", 2, true, TRUE, 0xA5, Work::None, false, TRUE},
    {"RestoreTrustedAlt", 2, true, TRUE, 0x55, Work::None, false, TRUE},
    {"RestoreBadSums", 2, false, TRUE, 0xA5, Work::Backup, true, FALSE},
    {"RestoreNotIntact", 2, true, FALSE, 0xA5, Work::Backup, true, FALSE},
    {"RestoreDefaultsState", 2, true, TRUE, 0x5A, Work::Backup, true, FALSE},
    {"RestoreUnknownState", 2, true, TRUE, 0x00, Work::Backup, true, FALSE},
    // No request (no HOB, 0, or another value).
    {"NoneTrusted", kNoHob, true, TRUE, 0xA5, Work::None, true, TRUE},
    {"ZeroTrustedAlt", 0, true, TRUE, 0x55, Work::None, true, TRUE},
    {"OtherDefaultsState", 7, true, TRUE, 0x5A, Work::None, true, FALSE},
    {"NoneDefaultsState", kNoHob, true, TRUE, 0x5A, Work::None, true, FALSE},
    {"NoneUnknownState", kNoHob, true, TRUE, 0x13, Work::Defaults, true, FALSE},
    {"ZeroBadSums", 0, false, TRUE, 0xA5, Work::Defaults, true, FALSE},
    {"NoneNotIntact", kNoHob, true, FALSE, 0xA5, Work::Defaults, true, FALSE},
    {"OtherNotIntactDefaultsState", 3, true, FALSE, 0x5A, Work::Defaults, true, FALSE},
};

class CmosOutcome : public CmosCheck, public ::testing::WithParamInterface<Outcome> {};

TEST_P(CmosOutcome, WorkFollowUpAndResult) {
    const Outcome& c = GetParam();
    if (c.request == kNoBanks) {
        AddRequest(nullptr, 2);
    } else if (c.request != kNoHob) {
        AddRequest(kRanged, uint32_t(c.request));
    }
    settings.values[SETTING_ID_CMOS_REQUEST_ENABLE] = {1};
    settings.values[SETTING_ID_CMOS_BACKUP] = kBackup;
    status.intact = c.intact;
    FillCmos(c.state, c.sums_valid);
    const host::CmosRtc::Bytes before = cmos().bytes();
    ClearLog();

    EXPECT_EQ(CmosValidate(services(), &view), c.result);
    EXPECT_EQ(FollowUps(), c.follow_up ? 1u : 0u);
    if (!c.sums_valid && c.request != kNoBanks) {
        EXPECT_EQ(status.calls, 0) << "CmosIntact is asked only when the checksums are valid";
    }

    const host::CmosRtc::Bytes& after = cmos().bytes();
    switch (c.work) {
    case Work::None:
        EXPECT_EQ(after, before);
        for (const Port& p : PortWrites()) {
            EXPECT_EQ(p.port, 0x70u) << "only index selections, no data written: " << p;
        }
        break;
    case Work::Checksums:
        for (int i = 0; i < 128; ++i) {
            if (i != 0x50 && i != 0x51) {
                EXPECT_EQ(after[i], before[i]) << "index " << i;
            }
        }
        EXPECT_TRUE(SumsValid());
        break;
    case Work::Backup:
        for (uint32_t k = 1; k < CMOS_BUILTIN_ROWS; ++k) {
            EXPECT_EQ(Field(CmosBuiltinMap[k].SettingId), kBackup[k]) << "row " << k;
        }
        EXPECT_EQ(after[0x6F], CMOS_STATE_TRUSTED);
        EXPECT_EQ(after[0x79], 0xC3);
        EXPECT_EQ(after[0x20], before[0x20]) << "bytes outside the map stay";
        EXPECT_TRUE(SumsValid());
        break;
    case Work::Defaults:
        for (int i = 0; i < 128; ++i) {
            uint8_t want = i < 0x10 ? before[i] : (i == 0x79 || i == 0x6F) ? 0x5A : 0x00;
            EXPECT_EQ(after[i], want) << "index " << i;
        }
        EXPECT_TRUE(SumsValid());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CmosOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome>& i) {
                             return std::string(i.param.name);
                         });

// ---- The request HOB ----

TEST(CmosRequestEnable, RequestWithoutItsEnableSettingIsWithdrawn) {
    struct Case {
        const char* name;
        uint32_t request;
        bool enable_present;
        std::vector<uint8_t> enable;
        uint32_t request_after;
        BOOLEAN result;
    } cases[] = {
        // Withdrawn: the general path restores defaults for an unknown state.
        {"request 2, no enable", 2, false, {}, 0, FALSE},
        {"request 1, no enable", 1, false, {}, 0, FALSE},
        // Any other outcome of the read leaves the request standing, even an
        // error: a 2-byte value does not fit the 1-byte buffer.
        {"request 1, enable present", 1, true, {0}, 1, TRUE},
        {"request 1, enable too long to read", 1, true, {1, 1}, 1, TRUE},
    };
    for (const Case& c : cases) {
        host::Emulator board;
        FakeSettings fake;
        FakePlatformStatus fake_status;
        CmosPublishHobs(board.services());
        board.foundation().InstallFromEarlierModule(fake_status.descriptor());
        DEFAULTS_VIEW v{};
        DefaultsParse(&v, BuiltinDefaultsDb, fake.ppi(), board.services());
        CMOS_REQUEST r{};
        r.BankOverride = uint32_t(uintptr_t(CmosBuiltinBanks));
        r.Request = c.request;
        auto* hob = static_cast<CMOS_REQUEST*>(board.foundation().AddGuidHob(
            CMOS_REQUEST_GUID, {reinterpret_cast<uint8_t*>(&r), sizeof r}));
        if (c.enable_present) {
            fake.values[SETTING_ID_CMOS_REQUEST_ENABLE] = c.enable;
        }
        board.cmos().Set(0x6F, 0x00);
        EXPECT_EQ(CmosValidate(board.services(), &v), c.result) << c.name;
        EXPECT_EQ(hob->Request, c.request_after) << c.name;
    }
}

TEST_F(CmosCheck, GetRequestReadsTheFirstHob) {
    uint32_t request = 99;
    EXPECT_EQ(CmosGetRequest(services(), nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(CmosGetRequest(services(), &request), EFI_NOT_FOUND);
    EXPECT_EQ(request, 0u);
    AddRequest(kRanged, 2);
    AddRequest(nullptr, 1);
    EXPECT_EQ(CmosGetRequest(services(), &request), EFI_SUCCESS);
    EXPECT_EQ(request, 2u);
    EXPECT_EQ(CmosGetBanks(services()), kRanged);
}

// ---- Backup restore ----

TEST_F(CmosCheck, BackupThatCannotBeUsedLeavesTheFieldsButStillMarksTrusted) {
    struct Case {
        const char* name;
        bool present;
        size_t length;
        EFI_STATUS status;
    } cases[] = {
        {"missing", false, 0, EFI_NOT_FOUND},
        {"one byte short", true, 12, EFI_BAD_BUFFER_SIZE},
        {"one byte long", true, 14, EFI_BAD_BUFFER_SIZE},
        {"longer than 256", true, 300, EFI_BUFFER_TOO_SMALL},
    };
    AddRequest(kRanged, 2);
    settings.values[SETTING_ID_CMOS_REQUEST_ENABLE] = {1};
    for (const Case& c : cases) {
        settings.values.erase(SETTING_ID_CMOS_BACKUP);
        if (c.present) {
            settings.values[SETTING_ID_CMOS_BACKUP] = std::vector<uint8_t>(c.length, 0x0F);
        }
        FillCmos(0x00, false);
        const host::CmosRtc::Bytes before = cmos().bytes();
        EXPECT_EQ(CmosRestoreBackup(services(), settings.ppi()), c.status) << c.name;
        EXPECT_EQ(cmos().bytes(), before) << c.name;

        EXPECT_EQ(CmosValidate(services(), &view), FALSE) << c.name;
        for (int i = 0; i < 128; ++i) {
            if (i != 0x6F && i != 0x50 && i != 0x51) {
                EXPECT_EQ(cmos().Get(uint8_t(i)), before[i]) << c.name << " index " << i;
            }
        }
        EXPECT_EQ(cmos().Get(0x6F), CMOS_STATE_TRUSTED) << c.name;
        EXPECT_TRUE(SumsValid()) << c.name;
    }
    EXPECT_EQ(CmosRestoreBackup(services(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CmosCheck, BackupCoversTheRowsOfEveryMap) {
    // Another module's map, in another namespace, adds two rows after the
    // built-in thirteen.
    static const CMOS_FIELD extra[] = {{500, 0, 0x30, 0xFF, 0xFF}, {501, 0, 0x31, 0x0C, 0xFF}, {}};
    AddMap(SETUP_GUID, extra);
    settings.values[SETTING_ID_CMOS_BACKUP] = kBackup;
    EXPECT_EQ(CmosRestoreBackup(services(), settings.ppi()), EFI_BAD_BUFFER_SIZE);

    std::vector<uint8_t> backup = kBackup;
    backup.push_back(0x99);
    backup.push_back(0x02);
    settings.values[SETTING_ID_CMOS_BACKUP] = backup;
    cmos().Set(0x31, 0xF3);
    EXPECT_EQ(CmosRestoreBackup(services(), settings.ppi()), EFI_SUCCESS);
    EXPECT_EQ(cmos().Get(0x30), 0x99);
    EXPECT_EQ(cmos().Get(0x31), 0xFB);
    EXPECT_EQ(cmos().Get(0x6F), 0x11);
    EXPECT_EQ(cmos().Get(0x79), 0xC3);
}

TEST_F(CmosCheck, BackupSizeBeyondTheBufferIsRefused) {
    // 313 rows over two maps and a reader that claims to have returned 313
    // bytes into the 256-byte buffer: nothing may be taken from past it.
    std::vector<CMOS_FIELD> rows(300, CMOS_FIELD{600, 0, 0x30, 0xFF, 0xFF});
    rows.push_back({});
    AddMap(SETUP_GUID, rows.data());
    settings.overstate_size = true;
    settings.values[SETTING_ID_CMOS_BACKUP] = std::vector<uint8_t>(CMOS_BUILTIN_ROWS + 300, 0x44);
    cmos().Set(0x30, 0x12);
    EXPECT_EQ(CmosRestoreBackup(services(), settings.ppi()), EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(cmos().Get(0x30), 0x12);
}

// ---- Defaults restore ----

TEST_F(CmosCheck, DefaultsRestoreKeepsTheLastPreserveList) {
    static const CMOS_PRESERVE_ENTRY ignored[] = {{0, 0x20}, {0, 0}};
    static const CMOS_PRESERVE_ENTRY kept[] = {{0, 0x69}, {0, 0x21}, {0, 0x79}, {0, 0}};
    AddPreserve(ignored);
    AddPreserve(kept);
    FillCmos(0x00, true);
    const host::CmosRtc::Bytes before = cmos().bytes();
    EXPECT_EQ(CmosValidate(services(), &view), FALSE);
    EXPECT_EQ(cmos().Get(0x20), 0x00) << "an earlier preserve HOB does not count";
    EXPECT_EQ(cmos().Get(0x21), before[0x21]);
    EXPECT_EQ(cmos().Get(0x69), before[0x69])
        << "a preserved row without a default keeps its value";
    EXPECT_EQ(cmos().Get(0x6B), 0x00) << "a row without a default is left cleared";
    EXPECT_EQ(cmos().Get(0x79), 0x5A) << "a preserved row with a default still gets it";
    EXPECT_EQ(cmos().Get(0x6F), CMOS_STATE_DEFAULTS);
}

// A board whose map and bank table come from other modules: the state row
// names a bank past the end of the table, which lies right before an
// unreadable page.
class CmosForeignTables : public CmosCheck {
  protected:
    void SetUp() override {
        // Not CmosBoard::SetUp: no built-in HOBs.
        foundation().InstallFromEarlierModule(status.descriptor());
        DefaultsParse(&view, BuiltinDefaultsDb, settings.ppi(), services());
        long page = sysconf(_SC_PAGESIZE);
        page_size = size_t(page);
        memory = static_cast<uint8_t*>(mmap(nullptr, 2 * page_size, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(memory, MAP_FAILED);
        ASSERT_EQ(mprotect(memory + page_size, page_size, PROT_NONE), 0);
        CMOS_BANK* table = reinterpret_cast<CMOS_BANK*>(memory + page_size - 2 * sizeof(CMOS_BANK));
        table[0] = CmosBuiltinBanks[0];
        table[1] = CMOS_BANK{};
        banks = table;
        CMOS_BANKS hob{uint64_t(uintptr_t(banks))};
        foundation().AddGuidHob(CMOS_BANKS_GUID, {reinterpret_cast<uint8_t*>(&hob), sizeof hob});
        static const CMOS_FIELD rows[] = {
            {2, 7, 0x6F, 0xFF, 0}, {121, 0, 0x79, 0x0F, 0}, {377, 3, 0x79, 0xF0, 0}, {}};
        AddMap(PLATFORM_SETTING_GUID, rows);
    }
    void TearDown() override { munmap(memory, 2 * page_size); }
    uint8_t* memory = nullptr;
    size_t page_size = 0;
    const CMOS_BANK* banks = nullptr;
};

TEST_F(CmosForeignTables, RowsWithoutABankArePassedBy) {
    // The state cannot be read: taken as trusted, so valid CMOS is kept.
    cmos().Fill(0x77);
    EXPECT_EQ(CmosValidate(services(), &view), TRUE);
    EXPECT_EQ(FollowUps(), 1u);

    // Not intact: defaults go to the rows that have a bank; no state is
    // written and the other nibble's row is passed by.
    status.intact = FALSE;
    cmos().Fill(0x77);
    EXPECT_EQ(CmosValidate(services(), &view), FALSE);
    EXPECT_EQ(cmos().Get(0x79), 0x0A);
    EXPECT_EQ(cmos().Get(0x6F), 0x00);

    // A backup restore writes the rows with a bank and passes the others by.
    AddRequest(banks, 2);
    settings.values[SETTING_ID_CMOS_REQUEST_ENABLE] = {1};
    settings.values[SETTING_ID_CMOS_BACKUP] = {0x44, 0x03, 0x0E};
    cmos().Fill(0x77);
    EXPECT_EQ(CmosValidate(services(), &view), FALSE);
    EXPECT_EQ(cmos().Get(0x79), 0x73);
    EXPECT_EQ(cmos().Get(0x6F), 0x77);
}

} // namespace
} // namespace cmos_test
