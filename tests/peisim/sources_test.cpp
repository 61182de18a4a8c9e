// The settings table names the source whose bytes the module read last for
// each key, as the access log recorded the read; it does not work out again
// where the value ought to come from.
#include <gtest/gtest.h>

#include "foundation/guids.h"
#include "host/board.h"
#include "report.h"

namespace {

using peisim::Json;

// 0x79 is CMOS-backed on the default board (a map row) and has a default,
// 0x420 is in the store and 0x712 is a deleted store record with a default.
constexpr uint32_t kCmosKey = 0x79;
constexpr uint32_t kStoreKey = 0x420;
constexpr uint32_t kDeletedKey = 0x712;

Json ReadAfterBoot(bool fail_next_hob_list, uint32_t id) {
    host::Board board;
    host::SetUpDefaultBoard(board);
    // Trusted CMOS: a normal boot, so the store and the defaults both answer.
    board.cmos().Set(0x6F, 0xA5);
    board.cmos().Set(0x69, 0x11);
    board.Boot();
    host::PeiFoundation& f = board.foundation();
    if (fail_next_hob_list)
        f.FailCall(host::Service::GetHobList, f.CallCount(host::Service::GetHobList) + 1);
    return peisim::SettingsJson(board, {{id, PLATFORM_SETTING_GUID}})[0];
}

TEST(SettingSources, NamedByWhatTheReadRead) {
    struct Case {
        const char* name;
        uint32_t id;
        bool fail_next_hob_list;
        const char* source;
        const char* value;
    };
    const Case cases[] = {
        {"CmosRow", kCmosKey, false, "CMOS", "00"},
        {"StoreRecord", kStoreKey, false, "store", "00"},
        // The store is read first and its record is deleted: the default
        // answers, read after it.
        {"DeletedStoreRecord", kDeletedKey, false, "defaults", "5A"},
        // A planted fault: the read's own walk of the HOB list fails, so the
        // module misses the key's CMOS map row and answers through a context
        // it makes anew: the default answers, not the CMOS byte. The HOB list
        // after the boot still holds the row, so deciding again from it
        // would say "CMOS".
        {"MapRowMissedByTheRead", kCmosKey, true, "defaults", "0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json row = ReadAfterBoot(c.fail_next_hob_list, c.id);
        EXPECT_EQ(row["status"]["name"], "EFI_SUCCESS") << row.dump();
        EXPECT_EQ(row["source"], c.source) << row.dump();
        EXPECT_EQ(row["value"], c.value) << row.dump();
    }
}

// The report's own look at what the boot left (the CMOS lines name rows
// through the module's lookups) makes no call the boot's faults count: a
// fault planted for the next GetHobList still meets the settings read.
TEST(SettingSources, TheReportsOwnLookLeavesTheFaultsToTheModule) {
    host::Board board;
    host::SetUpDefaultBoard(board);
    board.cmos().Set(0x6F, 0xA5);
    board.cmos().Set(0x69, 0x11);
    host::BootFacts facts = board.Boot();
    host::PeiFoundation& f = board.foundation();
    const uint32_t calls = f.CallCount(host::Service::GetHobList);
    f.FailCall(host::Service::GetHobList, calls + 1);
    peisim::ReportInput input;
    input.settings = {{kCmosKey, PLATFORM_SETTING_GUID}};
    Json boot = peisim::BootReport(board, facts, 1, input);
    EXPECT_EQ(boot["cmos"]["bankTable"], true);
    EXPECT_EQ(boot["cmos"]["stateBefore"], "0xA5");
    const Json& row = boot["settings"][0];
    EXPECT_EQ(row["source"], "defaults") << row.dump();
    EXPECT_EQ(row["value"], "0A") << row.dump();
    EXPECT_GT(f.CallCount(host::Service::GetHobList), calls);
}

} // namespace
