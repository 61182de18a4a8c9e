// The store writer without power cuts: the records it writes, recovery from
// every kind of leftover a cut can leave, reclaim, and refused input.
#include <gtest/gtest.h>

#include "host/store_flash.h"
#include "settings/setting_ppi.h"
#include "tests/store_writer/writer_fixture.h"

namespace {

using namespace writer_test;
using formats::DecodedRecord;
using formats::StoreImageBuilder;
using formats::StoreRecord;

// Tests place raw images into the window. The writer then works on that same memory through flash,
// and Records decodes a region back so a test can check what was left.
class Writer : public ::testing::Test {
  protected:
    // flash is built over window, so window must be declared first: members are initialised in
    // declaration order, not in the order the initialiser list names them.
    Writer() : flash(window) {}
    const STORE_WRITER_LAYOUT l = DefaultLayout();
    host::FlashWindow window;
    host::StoreFlash flash;

    void Place(uint32_t address, const std::vector<uint8_t>& bytes) {
        window.Write(address, bytes);
    }
    // Decodes StoreSize bytes from a region base and returns its records in store order.
    std::vector<DecodedRecord> Records(uint32_t region) {
        return formats::DecodeStore(window.Read(region, l.StoreSize)).records;
    }
    // Every record built here has attributes 7, which fits the narrowest one-byte attributes field
    // the first test expects.
    static StoreRecord Id(uint32_t group, uint32_t id, std::vector<uint8_t> data) {
        StoreRecord r = StoreRecord::ById(group, id, std::move(data));
        r.attributes = 7;
        return r;
    }
};

// Blank flash, so the commit reports Reclaimed and formats StoreBase. The records come out grouped
// by GUID, not in change order: 0x10, 0x1234 and 0x11 (GUID A, group 1) come first, then 0x20
// (kGuidB, group 2).
TEST_F(Writer, FirstCommitOnBlankFlashFormatsThePrimaryWithNarrowFieldsAndOneGroupPerGuid) {
    STORE_COMMIT_RESULT r;
    ASSERT_EQ(Commit(flash.flash(),
                     {Change::Id(0x10, {1}), Change::Id(0x1234, Bytes(300, 1)),
                      Change::Id(0x20, {2}, kGuidB), Change::Id(0x11, {3})},
                     &r),
              EFI_SUCCESS);
    EXPECT_TRUE(r.Reclaimed);
    EXPECT_EQ(r.Region, l.StoreBase);
    EXPECT_EQ(r.Written, 4u);
    std::vector<DecodedRecord> recs = Records(l.StoreBase);
    ASSERT_EQ(recs.size(), 4u);
    // GUID A: its first record carries it, the others name its group only.
    EXPECT_EQ(recs[0].group, 1u);
    ASSERT_TRUE(recs[0].guid);
    EXPECT_FALSE(recs[1].guid);
    EXPECT_FALSE(recs[2].guid);
    EXPECT_EQ(recs[3].group, 2u);
    EXPECT_TRUE(recs[3].guid);
    // Narrowest widths: attributes 7, group 1, id 0x1234, 300 data bytes.
    EXPECT_EQ(std::vector<uint8_t>(recs[1].widths, recs[1].widths + 4),
              (std::vector<uint8_t>{1, 1, 2, 2}));
    // recs[0] has a one-byte value and carries GUID A, so it is 24 bytes long, 16 of them the
    // GUID.
    EXPECT_EQ(recs[0].length, 3u + 1 + 1 + 16 + 1 + 1 + 1);
    // Dirt returns empty text only when no leftovers remain for recovery to repair.
    EXPECT_EQ(Dirt(window), "");

    // In place: a known GUID reuses its group, a new one takes the next.
    const EFI_GUID guid_c = MakeGuid("0C0C0C0C-0000-4000-8000-000000000001");
    // With room left, the second commit appends instead of reclaiming. 0x12 reuses group 1 without
    // repeating the GUID, and guid_c is the third GUID seen, so it takes group 3 and carries its
    // GUID.
    ASSERT_EQ(Commit(flash.flash(), {Change::Id(0x12, {4}), Change::Id(0x5, {5}, guid_c)}, &r),
              EFI_SUCCESS);
    EXPECT_FALSE(r.Reclaimed);
    recs = Records(l.StoreBase);
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(recs[4].group, 1u);
    EXPECT_FALSE(recs[4].guid);
    EXPECT_EQ(recs[5].group, 3u);
    EXPECT_TRUE(recs[5].guid);
}

// Updates, a new key, deletions and unchanged values on the default board's
// store, which itself holds the leftovers of an older writer (0x15 records
// with and without a 0x05 behind them).
TEST_F(Writer, CommitGivesEveryKeyItsNewValueAndLeavesTheRestAsTheReaderSawIt) {
    host::Board board;
    host::SetUpDefaultBoard(board);
    host::StoreFlash bf(board.flash());
    View before = ReaderView(board.flash());
    // The default board's store must start with leftovers, or the Repaired count below would test
    // nothing.
    ASSERT_FALSE(Dirt(board.flash()).empty()) << "the default store has 0x15 records";
    std::vector<Change> changes = {
        Change::Id(0x430, {0x05}, PLATFORM_SETTING_GUID),         // update
        Change::Id(0x6DC, {0x08, 0x00}, PLATFORM_SETTING_GUID),   // equal: unchanged
        Change::Delete(0x712, PLATFORM_SETTING_GUID),             // only 0x55: nothing to delete
        Change::Delete(0x1012, PLATFORM_SETTING_GUID),            // delete
        Change::Id(0x7777, {1, 2, 3}, PLATFORM_SETTING_GUID),     // new key of a known GUID
        Change::Name(u"VaroBrightnessValue", {0x0A}, SETUP_GUID), // a name key
    };
    STORE_COMMIT_RESULT r;
    ASSERT_EQ(Commit(bf.flash(), changes, &r), EFI_SUCCESS);
    EXPECT_FALSE(r.Reclaimed);
    // The counts traced from the changes: Written 3 is 0x430, 0x7777 and the name key. Deleted 1
    // is 0x1012. Unchanged 2 is 0x6DC, which equals its stored value, and 0x712, which has nothing
    // to delete.
    EXPECT_EQ(r.Written, 3u);
    EXPECT_EQ(r.Deleted, 1u);
    EXPECT_EQ(r.Unchanged, 2u);
    EXPECT_EQ(r.Repaired, 3u) << "0x6DC's old 0x15, 0x711's older 0x15 and its refresh";
    // Checked through the reader: every key, touched or not, must answer as Apply predicts from
    // the view taken before the commit.
    EXPECT_EQ(ReaderView(board.flash()), Apply(before, changes));
    EXPECT_EQ(Dirt(board.flash()), "");
    EXPECT_EQ(bf.violation(), "");
}

// Each leftover of a cut, alone: a commit with nothing pending brings the
// store to one clean state in which every key answers as before.
TEST_F(Writer, RecoveryKeepsWhatTheReaderSawAndLeavesOneCleanState) {
    // The encoded record with its type byte left erased, as if every other byte had been
    // programmed.
    std::vector<uint8_t> half_written = formats::EncodeStoreRecord(Id(1, 0x30, {9, 9}));
    half_written[0] = 0xFF; // everything but the type byte
    std::vector<uint8_t> torn_type = formats::EncodeStoreRecord(Id(1, 0x30, {9, 9}));
    // The same record with the type byte replaced by 0xFB.
    torn_type[0] = 0xFB;
    // Each case appends its leftover after these two group-1 records: 0x10, which carries GUID A,
    // and 0x20.
    auto base = [&] {
        StoreImageBuilder b(0x7000);
        b.Add(Id(1, 0x10, {1}).WithGuid(kGuidA)).Add(Id(1, 0x20, {2}));
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> primary, alternate;
        // Placed after alternate, so it overwrites the start of any alternate image.
        std::vector<uint8_t> alternate_block0; // written over the alternate's first block
    } cases[] = {
        {"a half-written record ends the walk early", base().Raw(half_written).Build(), {}, {}},
        {"a torn type byte", base().Raw(torn_type).Build(), {}, {}},
        {"two 0x05 records of one key: the first answers",
         base().Add(Id(1, 0x10, {7})).Build(),
         {},
         {}},
        {"a 0x15 record without its successor",
         base().Add(Id(1, 0x40, {4}).WithType(0x15)).Build(),
         {},
         {}},
        {"two 0x15 records: the last answers",
         base().Add(Id(1, 0x40, {4}).WithType(0x15)).Add(Id(1, 0x40, {5}).WithType(0x15)).Build(),
         {},
         {}},
        {"a 0x15 record and a later 0x05 one",
         base().Add(Id(1, 0x40, {4}).WithType(0x15)).Add(Id(1, 0x40, {5})).Build(),
         {},
         {}},
        {"two current headers: the primary answers",
         base().Build(),
         StoreImageBuilder(0x7000).Add(Id(1, 0x10, {0x55}).WithGuid(kGuidA)).Build(),
         {}},
        {"a half-erased alternate block",
         base().Build(),
         {},
         [] {
             // A 0x1000-byte block that is erased in its first half and holds 0x12 in its second
             // half.
             std::vector<uint8_t> b(0x1000, 0xFF);
             std::fill(b.begin() + 0x800, b.end(), 0x12);
             return b;
         }()},
        {"neither header current: the alternate answers",
         StoreImageBuilder(0x7000).State('x').Add(Id(1, 0x10, {0x66}).WithGuid(kGuidA)).Build(),
         StoreImageBuilder(0x7000).State('x').Add(Id(1, 0x10, {0x77}).WithGuid(kGuidA)).Build(),
         {}},
        {"blank flash", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The window is erased between cases so no image carries over into the next one.
        window.Erase();
        if (!c.primary.empty())
            Place(l.StoreBase, c.primary);
        if (!c.alternate.empty())
            Place(l.AltStoreBase, c.alternate);
        if (!c.alternate_block0.empty())
            Place(l.AltStoreBase, c.alternate_block0);
        View before = ReaderView(window);
        // No changes, so this commit can only recover; the reader view must stay the same.
        ASSERT_EQ(Commit(flash.flash(), {}), EFI_SUCCESS);
        EXPECT_EQ(ReaderView(window), before);
        // Blank flash skips this check; only the commit with changes below must leave it clean.
        if (!c.primary.empty() || !c.alternate.empty()) {
            EXPECT_EQ(Dirt(window), "");
        }
        // And the next commit goes on from there.
        std::vector<Change> next = {Change::Id(0x10, {0x42}), Change::Id(0x50, {5})};
        ASSERT_EQ(Commit(flash.flash(), next), EFI_SUCCESS);
        EXPECT_EQ(ReaderView(window), Apply(before, next));
        EXPECT_EQ(Dirt(window), "");
        EXPECT_EQ(flash.violation(), "");
    }
}

TEST_F(Writer, FullRegionReclaimsIntoTheOtherRegionWithItsAuxBlockAndBack) {
    // An empty primary store plus a 0x1000-byte aux block, which must move with whichever region
    // is current.
    Place(l.StoreBase, StoreImageBuilder(0x7000).Build());
    std::vector<uint8_t> aux = Bytes(0x1000, 3);
    Place(l.AuxBase, aux);
    View expected;
    uint32_t region = l.StoreBase;
    int reclaims = 0;
    for (uint32_t round = 0; round < 80; ++round) {
        // Ten keys, rewritten with 1 KiB values: the region fills every few rounds.
        std::vector<Change> changes = {Change::Id(1 + round % 10, Bytes(1024, uint8_t(round)))};
        expected = Apply(expected, changes);
        STORE_COMMIT_RESULT r;
        ASSERT_EQ(Commit(flash.flash(), changes, &r), EFI_SUCCESS) << round;
        if (r.Reclaimed) {
            ++reclaims;
            EXPECT_NE(r.Region, region);
            region = r.Region;
            // Each region has its own aux block: StoreBase goes with AuxBase, and AltStoreBase
            // with AltAuxBase.
            uint32_t aux_at = region == l.StoreBase ? l.AuxBase : l.AltAuxBase;
            EXPECT_EQ(window.Read(aux_at, 0x1000), aux) << "the aux block follows its region";
            uint32_t old = region == l.StoreBase ? l.AltStoreBase : l.StoreBase;
            // Byte 8 of the region just left must read 'x', the header state State('x') gives the
            // headers that are not current in the recovery test.
            EXPECT_EQ(window.Read(old + 8, 1)[0], 'x');
        }
        ASSERT_EQ(ReaderView(window), expected) << round;
        ASSERT_EQ(Dirt(window), "") << round;
    }
    // At least three reclaims means the store moved both ways and came back at least once.
    EXPECT_GE(reclaims, 3);
    EXPECT_EQ(flash.violation(), "");
}

TEST_F(Writer, RefusedCommitsWriteNothing) {
    Place(l.StoreBase, StoreImageBuilder(0x7000).Add(Id(1, 1, {1}).WithGuid(kGuidA)).Build());
    // The first 0x10000 bytes from StoreBase, compared after every refused commit.
    const std::vector<uint8_t> image = window.Read(l.StoreBase, 0x10000);
    Change no_data = Change::Id(2, {});
    Change id0 = Change::Id(0, {1});
    // U+0394 does not fit in one byte, so a name flagged ascii must be refused.
    Change wide = Change::Name(u"\u0394x", {1});
    wide.ascii = true;
    struct Case {
        const char* name;
        std::vector<Change> changes;
        EFI_STATUS status;
    } cases[] = {
        {"a value too big for a region", {Change::Id(2, Bytes(0x7000, 1))}, EFI_OUT_OF_RESOURCES},
        {"a value without data", {no_data}, EFI_INVALID_PARAMETER},
        {"id 0", {id0}, EFI_INVALID_PARAMETER},
        {"a one-byte name with a character above 0xFF", {wide}, EFI_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Commit(flash.flash(), c.changes), c.status);
        EXPECT_EQ(window.Read(l.StoreBase, 0x10000), image);
        // No program or erase at all: the input is checked before anything is written.
        EXPECT_EQ(flash.counts().programs + flash.counts().erases, 0u);
    }
    // Scratch one byte short of StoreWriterScratchSize, so the commit must be refused with
    // EFI_BUFFER_TOO_SMALL.
    std::vector<uint8_t> scratch(StoreWriterScratchSize(&l) - 1);
    EXPECT_EQ(StoreCommit(flash.flash(), &l, nullptr, 0, scratch.data(), uint32_t(scratch.size()),
                          nullptr),
              EFI_BUFFER_TOO_SMALL);
}

// An entry comes only from a record that is valid and either not taken from a read or deleted, and
// whose size fits the bytes after it in the HOB.
TEST(PendingHob, OnlyWritesAndDeletionsBecomeEntries) {
    struct Case {
        const char* name;
        uint16_t flags;
        uint32_t size;
        bool entry;
        bool remove;
    } cases[] = {
        {"written", PENDING_VALID, 2, true, false},
        {"written after a cached miss", PENDING_VALID | PENDING_READ_MISS, 2, true, false},
        {"deleted", PENDING_VALID | PENDING_DELETED | PENDING_HAD_VALUE, 0, true, true},
        {"a cached hit deleted", PENDING_VALID | PENDING_FROM_READ | PENDING_DELETED, 0, true,
         true},
        {"replaced", 0, 2, false, false},
        {"a cached hit", PENDING_VALID | PENDING_FROM_READ | PENDING_HAD_VALUE, 2, false, false},
        {"a cached miss", PENDING_VALID | PENDING_FROM_READ | PENDING_READ_MISS, 2, false, false},
        {"a size past its HOB", PENDING_VALID, 9, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 36 bytes: the record copied at the start and four data bytes from offset 32. Size 2
        // fits, size 9 does not.
        std::vector<uint8_t> hob(32 + 4, 0);
        PENDING_SETTING rec{};
        rec.Flags = c.flags;
        rec.Capacity = 16; // more than the HOB holds: the HOB bounds it
        rec.Guid = kGuidA;
        rec.SettingId = 0x123;
        rec.Size = c.size;
        std::memcpy(hob.data(), &rec, sizeof rec);
        hob[32] = 0xAB;
        STORE_PENDING e{};
        // The 7 passed in must come back as the entry's attributes.
        EXPECT_EQ(StorePendingFromHob(hob.data(), uint32_t(hob.size()), 7, &e) != FALSE, c.entry);
        if (c.entry) {
            EXPECT_EQ(e.Id, 0x123u);
            EXPECT_EQ(e.Delete != 0, c.remove);
            EXPECT_EQ(e.Attributes, 7u);
            if (!c.remove) {
                EXPECT_EQ(e.Size, c.size);
                // Data points into the HOB buffer itself, at offset 32.
                EXPECT_EQ(e.Data, hob.data() + 32);
            }
        }
    }
}

} // namespace
