// What one boot costs on the default board, for each path of the CMOS
// start-up check: port accesses (pinned: each one is about a microsecond on
// real hardware, and every path needs an exact number of them), and, printed
// for the record, MMIO accesses, PEI service calls by kind, HOB bytes created
// and flash pointer requests. A boot is the entry point, its dispatch and the
// later modules' PPIs (progress code, GPIO registration) with the callbacks
// they trigger. The shipped image takes each path too, with the same counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmos/cmos.h"
#include "foundation/guids.h"
#include "host/board.h"
#include "formats/nvram/store_image.h"
#include "settings/setting_ppi.h"
#include "tests/shipped_image.h"

namespace {

// What each CMOS operation costs in port accesses: an index selection and one
// data access per byte read or written whole; a masked field write reads the
// byte first (two selections, one read, one write).
constexpr size_t kFieldRead = 2;
constexpr size_t kFullWrite = 2;
constexpr size_t kMaskedWrite = 4;
// Clearing writes 0x10..0x7F of the first bank (the clock registers below
// 0x10 are left alone).
constexpr size_t kClear = kFullWrite * (0x80 - 0x10);
// A defaults restore writes the rows that have a one-byte default: 121 (low
// nibble of 0x79) and 377 (high nibble of 0x79), both masked.
constexpr size_t kDefaultRows = 2 * kMaskedWrite;
// A backup restore writes all 13 built-in rows: ten whole bytes and three
// masked fields (120, 121, 377).
constexpr size_t kBackupRows = 10 * kFullWrite + 3 * kMaskedWrite;
// The follow-up reads the state byte once.
constexpr size_t kFollowUp = kFieldRead;

// A bank table like the built-in one but with one checksum range over
// 0x40..0x43 whose sum is kept at 0x44 (high) and 0x45 (low).
constexpr size_t kRangeBytes = 4;
constexpr size_t kRangeVerify = kRangeBytes * kFieldRead + 2 * kFieldRead;
constexpr size_t kRangeUpdate = kRangeBytes * kFieldRead + 2 * kFullWrite;
constexpr CMOS_RANGE kRanges[] = {{0x40, 0x43, 0x44, 0x45}, {0, 0, 0, 0}};
const CMOS_BANK kRangedBanks[] = {{kRanges, 0, 0x70, 0x71, {}}, {nullptr, 0, 0, 0, {}}};

enum class Banks { BuiltIn, Ranged, None };

struct Case {
    const char* name;
    uint8_t state;    // CMOS state byte before the boot
    uint32_t request; // 0: no CMOS_REQUEST HOB
    Banks banks;      // bank table in force (a request can replace it)
    bool checksum_ok; // with Banks::Ranged: the stored sum matches
    size_t ports;     // port accesses the boot needs
};

const Case kCases[] = {
    // No bank table: nothing to check.
    {"NoBankTable", 0xA5, 1, Banks::None, true, 0},
    // Request 1: checksums fixed if needed, no follow-up.
    {"AcceptChecksumsValid", 0xA5, CMOS_REQUEST_ACCEPT, Banks::Ranged, true,
     kFieldRead + kRangeVerify},
    {"AcceptChecksumsRecomputed", 0xA5, CMOS_REQUEST_ACCEPT, Banks::Ranged, false,
     kFieldRead + kRangeVerify + kRangeUpdate},
    // Request 2: trusted CMOS is left alone; otherwise the backup comes back.
    {"RestoreBackupTrusted", 0xA5, CMOS_REQUEST_RESTORE_BACKUP, Banks::BuiltIn, true, kFieldRead},
    {"RestoreBackupUntrusted", 0x00, CMOS_REQUEST_RESTORE_BACKUP, Banks::BuiltIn, true,
     kFieldRead + kBackupRows + kFullWrite + kFollowUp},
    // No request.
    {"Trusted", 0xA5, 0, Banks::BuiltIn, true, kFieldRead + kFollowUp},
    {"TrustedAlt", 0x55, 0, Banks::BuiltIn, true, kFieldRead + kFollowUp},
    {"DefaultsKept", 0x5A, 0, Banks::BuiltIn, true, kFieldRead + kFollowUp},
    {"BlankRestoresDefaults", 0x00, 0, Banks::BuiltIn, true,
     kFieldRead + kClear + kDefaultRows + kFullWrite + kFollowUp},
    // A bad checksum restores the defaults; every row write and the state
    // write recompute the bank's checksums (the rows' Range is 0).
    {"BadChecksumRestoresDefaults", 0xA5, 0, Banks::Ranged, false,
     kFieldRead + kRangeVerify + kClear + (kDefaultRows + 2 * kRangeUpdate) +
         (kFullWrite + kRangeUpdate) + kFollowUp},
};

struct Cost {
    size_t ports = 0;
    size_t mmio = 0;
    size_t flash_maps = 0;
    size_t hob_bytes = 0;
    uint32_t calls[size_t(host::Service::Count)] = {};
};

class BootCost : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { Prepare(board); }

    static void Prepare(host::Board& board) {
        host::SetUpDefaultBoard(board);
        // The default store has the CMOS backup but not the request-enable
        // setting, without which a request is withdrawn: it is appended
        // behind the store's last record, as a later writer would.
        uint32_t store = host::DefaultStoreBase();
        formats::StoreDump dump =
            formats::DecodeStore(board.flash().Read(store, host::kDefaultStoreSize));
        ASSERT_FALSE(dump.records.empty());
        const formats::DecodedRecord& last = dump.records.back();
        board.flash().Write(store + last.offset + last.length,
                            formats::EncodeStoreRecord(formats::StoreRecord::ById(
                                1, SETTING_ID_CMOS_REQUEST_ENABLE, {1})));
    }

    Cost Boot(const Case& c) { return Boot(board, c); }

    static Cost Boot(host::Board& board, const Case& c) {
        board.cmos().Fill(0x00);
        board.cmos().Set(0x6F, c.state);
        if (c.banks == Banks::Ranged && !c.checksum_ok) {
            board.cmos().Set(0x40, 0x01);
        }
        if (c.request != 0 || c.banks != Banks::BuiltIn) {
            CMOS_REQUEST r{};
            r.BankOverride = c.banks == Banks::None ? 0
                             : c.banks == Banks::Ranged
                                 ? uint32_t(uintptr_t(kRangedBanks))
                                 : host::BuiltinCmosBanks(board.emulator().image());
            r.Request = c.request;
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
            board.earlier_hobs.push_back(
                {CMOS_REQUEST_GUID, std::vector<uint8_t>(bytes, bytes + sizeof r)});
        }
        board.platform().ClearLog();

        host::BootFacts facts = board.Boot();
        EXPECT_EQ(facts.entry_status, EFI_SUCCESS);

        Cost cost;
        cost.ports = board.platform().CountIo();
        cost.mmio = board.platform().CountMmio();
        cost.flash_maps = board.platform().Count(host::AccessKind::FlashMap);
        auto hobs = board.foundation().Hobs();
        for (size_t i = facts.earlier_hobs; i < hobs.size(); ++i) {
            cost.hob_bytes += hobs[i]->HobLength;
        }
        // The Foundation of the boot counts only the module's calls (what the
        // board installs for other modules is not recorded).
        for (size_t s = 0; s < size_t(host::Service::Count); ++s) {
            cost.calls[s] = board.foundation().CallCount(host::Service(s));
        }
        return cost;
    }

    static void Print(const char* name, const Cost& c) {
        std::string calls;
        for (size_t s = 0; s < size_t(host::Service::Count); ++s) {
            if (c.calls[s] != 0) {
                calls += std::string(" ") + host::ServiceName(host::Service(s)) + "=" +
                         std::to_string(c.calls[s]);
            }
        }
        std::printf(
            "boot cost: %-28s ports %3zu  mmio %3zu  flash maps %3zu  hob bytes %5zu  calls%s\n",
            name, c.ports, c.mmio, c.flash_maps, c.hob_bytes, calls.c_str());
    }

    host::Board board;
};

TEST_P(BootCost, PortAccessesAreExactlyWhatThePathNeeds) {
    const Case& c = GetParam();
    Cost first = Boot(c);
    Print(c.name, first);
    EXPECT_EQ(first.ports, c.ports);
    // No service call the module must not make, and nothing failed to fit.
    EXPECT_EQ(first.calls[size_t(host::Service::Unexpected)], 0u);
}

// The shipped image on the same path: the same port and MMIO accesses,
// service calls and HOB bytes; it reads flash in place, so it makes none of
// the host build's flash-pointer requests.
TEST_P(BootCost, ShippedImageCostsTheSame) {
    PEI_SHIPPED_IMAGE(image);
    const Case& c = GetParam();
    Cost host_cost = Boot(c);
    host::Board image_board;
    Prepare(image_board);
    std::string error;
    ASSERT_TRUE(image_board.emulator().UseImage(image, error)) << error;
    Cost image_cost = Boot(image_board, c);
    Print((std::string(c.name) + " (image)").c_str(), image_cost);
    EXPECT_EQ(image_cost.ports, host_cost.ports);
    EXPECT_EQ(image_cost.mmio, host_cost.mmio);
    EXPECT_EQ(image_cost.hob_bytes, host_cost.hob_bytes);
    for (size_t s = 0; s < size_t(host::Service::Count); ++s) {
        EXPECT_EQ(image_cost.calls[s], host_cost.calls[s]) << host::ServiceName(host::Service(s));
    }
    EXPECT_EQ(image_cost.flash_maps, 0u);
    EXPECT_GT(host_cost.flash_maps, 0u);
}

INSTANTIATE_TEST_SUITE_P(CmosPaths, BootCost, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
