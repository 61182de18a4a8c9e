// The store region header, record decoding and the walk.
#include <cstring>
#include <random>

#include "store_fixture.h"

namespace store_test {
namespace {

using formats::NameEncoding;
using formats::StoreImageBuilder;
using formats::StoreRecord;

TEST(StoreEncoding, ComplementedIntegersAndSizeCodes) {
    const uint8_t fe_ff[] = {0xFE, 0xFF};
    const uint8_t ff[] = {0xFF};
    const uint8_t four[] = {0x87, 0xA9, 0xCB, 0xED};
    EXPECT_EQ(ReadComplementedInt(fe_ff, 2), 1u);
    EXPECT_EQ(ReadComplementedInt(ff, 1), 0u);
    EXPECT_EQ(ReadComplementedInt(four, 4), 0x12345678u);
    EXPECT_EQ(ReadComplementedInt(four, 0), 0u);

    struct Case {
        uint8_t codes, mask, width;
    } cases[] = {
        {0x00, 0xC0, 1}, {0x40, 0xC0, 2}, {0x80, 0xC0, 4}, {0xC0, 0xC0, 0},
        {0x10, 0x30, 2}, {0x0C, 0x0C, 0}, {0x02, 0x03, 4}, {0xFC, 0x03, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SizeCodeWidth(c.codes, c.mask), c.width)
            << std::hex << int(c.codes) << "/" << int(c.mask);
    }
}

TEST_F(StoreTest, WorkedExampleRecordIsEncodedAndDecodedFieldByField) {
    StoreRecord r = StoreRecord::ById(1, 0x0501, {0xDE, 0xAD, 0xBE, 0xEF})
                        .WithGuid(kGuidA)
                        .WithWidths(1, 1, 2, 1);
    r.attributes = 0x07;
    std::vector<uint8_t> bytes = formats::EncodeStoreRecord(r);
    std::vector<uint8_t> expect = {0xFA, 0xF9, 0xFB, 0xF8, 0xFE};
    const auto* g = reinterpret_cast<const uint8_t*>(&kGuidA);
    expect.insert(expect.end(), g, g + 16);
    expect.insert(expect.end(), {0xFE, 0xFA, 0xFB, 0xDE, 0xAD, 0xBE, 0xEF});
    ASSERT_EQ(bytes, expect);

    uint32_t region = Place(StoreImageBuilder(0x100).Add(r).Build());
    STORE_CURSOR c;
    StoreCursorInit(&c, &context.Store);
    ASSERT_TRUE(StoreCursorNext(&c));
    EXPECT_EQ(c.Offset, 9u);
    EXPECT_EQ(c.Length, 28u);
    EXPECT_EQ(c.Type, 0x05);
    EXPECT_EQ(c.Flags, 0x06);
    EXPECT_EQ(c.SizeCodes, 0x04);
    EXPECT_EQ(c.Attributes, 7u);
    EXPECT_EQ(c.GroupNumber, 1u);
    EXPECT_EQ(c.GuidOffset, 9u + 5);
    EXPECT_TRUE(StoreCursorHasGuid(&c));
    EXPECT_EQ(c.Id, 0x0501u);
    EXPECT_EQ(c.NameLength, 0u);
    EXPECT_EQ(c.NameOffset, 9u + 23);
    EXPECT_EQ(c.DataSize, 4u);
    EXPECT_EQ(c.DataOffset, 9u + 24);
    EXPECT_EQ(0, std::memcmp(platform.flash().At(region + c.GuidOffset), &kGuidA, 16));
    EXPECT_FALSE(StoreCursorNext(&c)) << "erased flash behind the record ends the walk";
}

TEST_F(StoreTest, EveryFieldWidthAndBothNameEncodingsDecode) {
    struct Case {
        const char* name;
        uint8_t widths[4]; // attributes, group, key, data size
        uint32_t attributes, group;
        bool by_id;
        uint32_t id;
        NameEncoding encoding;
        uint32_t data_size;
    } cases[] = {
        {"all 1 byte, id", {1, 1, 1, 1}, 0xFF, 0xFF, true, 0xFF, {}, 3},
        {"all 2 bytes, id", {2, 2, 2, 2}, 0xFFFF, 0x1234, true, 0xABCD, {}, 0x102},
        {"all 4 bytes, id", {4, 4, 4, 4}, 0xFFFFFFFF, 0x12345678, true, 0x80000001, {}, 5},
        {"mixed, id", {4, 1, 2, 4}, 0x00000007, 9, true, 0x9042, {}, 1},
        {"4-byte id of class 0x1000", {1, 1, 4, 1}, 0, 1, true, 0x00011234, {}, 4},
        {"name, one byte per character", {1, 1, 1, 1}, 3, 2, false, 0, NameEncoding::Ascii, 8},
        {"name, UTF-16", {1, 2, 2, 2}, 3, 0x300, false, 0, NameEncoding::Utf16, 8},
        {"name, UTF-16, 4-byte length", {2, 4, 4, 1}, 3, 0x10000, false, 0, NameEncoding::Utf16, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.data_size);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = uint8_t(i * 7);
        }
        StoreRecord r = c.by_id ? StoreRecord::ById(c.group, c.id, data)
                                : StoreRecord::ByName(c.group, u"Setup", data, c.encoding);
        r.WithWidths(c.widths[0], c.widths[1], c.widths[2], c.widths[3]).WithGuid(kGuidB);
        r.attributes = c.attributes;
        // The record is followed by a second one so the walk must step over
        // the first exactly.
        std::vector<uint8_t> image = StoreImageBuilder(0x400)
                                         .Add(r)
                                         .Add(StoreRecord::ById(1, 1, {0}).WithType(0x55))
                                         .Build();
        uint32_t region = Place(image);

        STORE_CURSOR cur;
        StoreCursorInit(&cur, &context.Store);
        ASSERT_TRUE(StoreCursorNext(&cur));
        EXPECT_EQ(cur.Length, formats::EncodeStoreRecord(r).size());
        EXPECT_EQ(cur.AttributesWidth, c.widths[0]);
        EXPECT_EQ(cur.GroupWidth, c.widths[1]);
        EXPECT_EQ(cur.NameOrIdWidth, c.widths[2]);
        EXPECT_EQ(cur.DataSizeWidth, c.widths[3]);
        EXPECT_EQ(cur.Attributes, c.attributes);
        EXPECT_EQ(cur.GroupNumber, c.group);
        EXPECT_EQ(cur.Id, c.by_id ? c.id : 0u);
        uint32_t name_bytes = c.encoding == NameEncoding::Ascii ? 5 : 10;
        EXPECT_EQ(cur.NameLength, c.by_id ? 0u : name_bytes);
        if (!c.by_id) {
            const char* expect = c.encoding == NameEncoding::Ascii ? "Setup" : "S\0e\0t\0u\0p\0";
            EXPECT_EQ(
                0, std::memcmp(platform.flash().At(region + cur.NameOffset), expect, name_bytes));
        }
        EXPECT_EQ(cur.DataSize, c.data_size);
        EXPECT_EQ(std::vector<uint8_t>(platform.flash().At(region + cur.DataOffset),
                                       platform.flash().At(region + cur.DataOffset) + c.data_size),
                  data);
        ASSERT_TRUE(StoreCursorNext(&cur)) << "the record behind it";
        EXPECT_EQ(cur.Type, 0x55);
        EXPECT_EQ(Walk(), Decoded(image));
    }
}

// A broken record ends the walk; the valid record behind it is never seen.
TEST_F(StoreTest, ValidityRulesEndTheWalkAtTheFirstBrokenRecord) {
    auto id_record = [] { return StoreRecord::ById(1, 0x20, {1, 2}); };
    auto with_flags = [&](uint8_t extra) {
        StoreRecord r = id_record();
        r.extra_flags = extra;
        return r;
    };
    struct Case {
        const char* name;
        StoreRecord record;
        bool valid;
    } cases[] = {
        // Valid types: the walk passes them all alike.
        {"type 0x05", id_record(), true},
        {"type 0x15", id_record().WithType(0x15), true},
        {"type 0x55", id_record().WithType(0x55), true},
        {"flag bit 4 is allowed", with_flags(0x10), true},
        // Broken ones.
        {"type 0x00", id_record().WithType(0x00), false},
        {"type 0x06", id_record().WithType(0x06), false},
        {"type 0xFF", id_record().WithType(0xFF), false},
        {"flag bit 3", with_flags(0x08), false},
        {"flag bit 5", with_flags(0x20), false},
        {"flag bit 6", with_flags(0x40), false},
        {"flag bit 7", with_flags(0x80), false},
        {"size code 3 for attributes", id_record().WithWidths(0, 1, 1, 1), false},
        {"size code 3 for group", id_record().WithWidths(1, 0, 1, 1), false},
        {"size code 3 for id", id_record().WithWidths(1, 1, 0, 1), false},
        {"size code 3 for data size", id_record().WithWidths(1, 1, 1, 0), false},
        {"group number 0", StoreRecord::ById(0, 0x20, {1}), false},
        {"id-keyed with id 0", StoreRecord::ById(1, 0, {1}), false},
        {"name-keyed with name length 0", StoreRecord::ByName(1, u"", {1}), false},
        {"data size 0", StoreRecord::ById(1, 0x20, {}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image =
            StoreImageBuilder(0x200).Add(c.record).Add(id_record()).Build();
        Place(image);
        auto walked = Walk();
        EXPECT_EQ(walked.size(), c.valid ? 2u : 0u);
        EXPECT_EQ(walked, Decoded(image));
        formats::StoreDump dump = formats::DecodeStore(image);
        if (!c.valid) {
            EXPECT_EQ(dump.stop_offset, 9u);
            EXPECT_TRUE(dump.stop == formats::StoreStop::Invalid ||
                        dump.stop == formats::StoreStop::Erased)
                << formats::FormatStoreDump(dump);
        }
    }
}

TEST_F(StoreTest, ErasedAndUnmappedRegionsHoldNoRecord) {
    Place(StoreImageBuilder(0x1000).Build());
    EXPECT_TRUE(Walk().empty());
    EXPECT_EQ(formats::DecodeStore(StoreImageBuilder(0x1000).Build()).stop, formats::StoreStop::Erased);

    // Nothing is mapped below the flash window: nothing is read or walked.
    StoreDescriptorInit(&context.Store, 0x00100000u, 0x7000);
    EXPECT_FALSE(StoreHeaderIsCurrent(&context.Store));
    StoreAdoptHeaderSize(&context.Store);
    EXPECT_EQ(context.Store.Size, 0x7000u);
    EXPECT_TRUE(Walk().empty());
}

TEST_F(StoreTest, HeaderStateDecidesCurrentAndTheHeaderSizeOnlyShrinksTheLimit) {
    struct Case {
        const char* name;
        uint8_t state;
        uint32_t signature;
        uint32_t header_size;
        bool current;
        uint32_t size_after; // region (layout) size is 0x1000
    } cases[] = {
        {"'|' with a smaller size", '|', STORE_SIGNATURE, 0x800, true, 0x800},
        {"'x' with a smaller size", 'x', STORE_SIGNATURE, 0x800, false, 0x800},
        {"'|' with the layout size", '|', STORE_SIGNATURE, 0x1000, true, 0x1000},
        {"'|' with a larger size keeps the layout's", '|', STORE_SIGNATURE, 0x8000, true, 0x1000},
        {"'|' with an erased size field (4 GiB - 1)", '|', STORE_SIGNATURE, 0, true, 0},
        {"other state byte", 0x7E, STORE_SIGNATURE, 0x800, false, 0x1000},
        {"erased state byte", 0xFF, STORE_SIGNATURE, 0x800, false, 0x1000},
        {"wrong signature", '|', 0x53564E52u, 0x800, false, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Place(StoreImageBuilder(0x1000)
                  .State(c.state)
                  .Signature(c.signature)
                  .HeaderSize(c.header_size)
                  .Build());
        EXPECT_EQ(StoreHeaderIsCurrent(&context.Store), c.current ? TRUE : FALSE);
        EXPECT_EQ(context.Store.Size, c.size_after);
        EXPECT_EQ(context.Store.FirstRecord, 9u);
    }
}

TEST_F(StoreTest, DescriptorInitAndCursorBinding) {
    std::memset(&context.Store, 0xAB, sizeof context.Store);
    StoreDescriptorInit(&context.Store, 0xFFF01000u, 0x7000);
    EXPECT_EQ(context.Store.Zero[0], 0u);
    EXPECT_EQ(context.Store.Zero[1], 0u);
    EXPECT_EQ(context.Store.Region, 0xFFF01000u);
    EXPECT_EQ(context.Store.RegionCopy, 0xFFF01000u);
    EXPECT_EQ(context.Store.Size, 0x7000u);
    EXPECT_EQ(context.Store.FirstRecord, 9u);
    EXPECT_EQ(context.Store.HighWater, 0u);

    STORE_CURSOR c;
    std::memset(&c, 0xCD, sizeof c);
    StoreCursorInit(&c, &context.Store);
    EXPECT_EQ(c.Descriptor, &context.Store);
    EXPECT_EQ(c.Limit, 0x7000u);
    EXPECT_EQ(c.Offset, 9u);
    EXPECT_EQ(c.Length, 0u);
    EXPECT_EQ(c.Type, 0);
}

// The region ends right before a guard page, so a read of any byte past the
// limit would fault the test.
TEST_F(StoreTest, RecordEndingExactlyAtTheLimitIsTakenOneBytePastIsNot) {
    StoreRecord r = StoreRecord::ByName(1, u"Name", {1, 2, 3, 4, 5}).WithGuid(kGuidA);
    uint32_t length = uint32_t(formats::EncodeStoreRecord(r).size());

    Place(StoreImageBuilder(9 + length).Add(r).Build());
    EXPECT_EQ(Walk(), (std::vector<std::pair<uint32_t, uint32_t>>{{9, length}}));

    // A header claiming more than the layout gave does not move the limit:
    // the walk stops at the region's end instead of reading the guard page.
    Place(StoreImageBuilder(9 + length).HeaderSize(0x8000).Add(r).Build());
    EXPECT_EQ(Walk(), (std::vector<std::pair<uint32_t, uint32_t>>{{9, length}}));

    // The same record claiming one more data byte than the region holds.
    StoreRecord longer = r;
    longer.data_size_override = 6;
    Place(StoreImageBuilder(9 + length).Add(longer).Build());
    EXPECT_TRUE(Walk().empty());

    // With the limit set by the header one byte short of the record.
    Place(StoreImageBuilder(0x200).HeaderSize(9 + length - 1).Add(r).Build());
    EXPECT_TRUE(Walk().empty());
}

TEST_F(StoreTest, RecordCutAtAnyByteIsNeverReadPastTheRegion) {
    StoreRecord r =
        StoreRecord::ByName(0x01020304, u"LongerName", {9, 8, 7, 6, 5, 4, 3}, NameEncoding::Utf16)
            .WithGuid(kGuidA)
            .WithWidths(4, 4, 4, 4);
    r.attributes = 0x11223344;
    std::vector<uint8_t> bytes = formats::EncodeStoreRecord(r);
    StoreRecord first = StoreRecord::ById(1, 0x77, {1});
    std::vector<uint8_t> first_bytes = formats::EncodeStoreRecord(first);
    for (uint32_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        StoreImageBuilder b(uint32_t(9 + first_bytes.size() + cut));
        b.Add(first).Raw(std::span<const uint8_t>(bytes.data(), cut));
        std::vector<uint8_t> image = b.Build();
        Place(image);
        EXPECT_EQ(Walk(),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{9, uint32_t(first_bytes.size())}}));
        EXPECT_EQ(formats::DecodeStore(image).stop, formats::StoreStop::PastLimit);
    }
}

TEST_F(StoreTest, HugeNameLengthOrDataSizeEndsTheWalkWithoutWrapping) {
    // The second record starts at offset 9 + 8 = 17; with widths 1, 1, 4, 4
    // its name begins at 17 + 3 + 1 + 1 + 4 = 26 and its data size follows
    // the name. Values are chosen so that a 32-bit end wraps to an offset
    // inside the region (a walk that wrapped would step backwards).
    constexpr uint32_t kSecond = 17, kNameAt = 26;
    struct Case {
        const char* name;
        uint32_t name_length;
        uint32_t data_size;
    } cases[] = {
        {"NameLength 0xFFFFFFFF", 0xFFFFFFFFu, 1},
        {"NameLength wrapping to the record's own start", 0u - (kNameAt - kSecond), 1},
        {"DataSize 0xFFFFFFFF", 4, 0xFFFFFFFFu},
        {"DataSize wrapping back to offset 9", 4, 0u - (kNameAt + 4 + 4 - 9)},
        {"NameLength and DataSize summing past 4 GiB", 0x80000000u, 0x80000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreRecord huge = StoreRecord::ByName(1, u"Ab", {1, 2, 3, 4}).WithWidths(1, 1, 4, 4);
        huge.name_length_override = c.name_length;
        huge.data_size_override = c.data_size;
        std::vector<uint8_t> image =
            StoreImageBuilder(0x100).Add(StoreRecord::ById(1, 5, {0xAA})).Add(huge).Build();
        Place(image);
        EXPECT_EQ(Walk(), (std::vector<std::pair<uint32_t, uint32_t>>{{9, 8}}));
        formats::StoreDump dump = formats::DecodeStore(image);
        EXPECT_EQ(dump.stop, formats::StoreStop::PastLimit);
        EXPECT_EQ(dump.stop_offset, kSecond);
    }
}

TEST_F(StoreTest, CursorAtDecodesTheRecordAtAnOffset) {
    std::vector<uint8_t> image = StoreImageBuilder(0x100)
                                     .Add(StoreRecord::ById(1, 1, {1}))
                                     .Add(StoreRecord::ById(1, 2, {2, 2}))
                                     .Build();
    Place(image);
    STORE_CURSOR c;
    StoreCursorInit(&c, &context.Store);
    ASSERT_TRUE(StoreCursorAt(&c, 17));
    EXPECT_EQ(c.Id, 2u);
    EXPECT_EQ(c.Length, 9u);
    EXPECT_FALSE(StoreCursorAt(&c, 0xFFFFFFF0u)) << "an offset past the limit";
    EXPECT_EQ(c.Length, 0u);
    EXPECT_FALSE(StoreCursorAt(&c, 10)) << "the middle of a record";
}

TEST_F(StoreTest, RegionClaimingToReachPastTheTopOfTheAddressSpaceIsWalkedOnlyBelowIt) {
    // The last 0x1000 bytes below 4 GiB, described as a 0x20000-byte region.
    // The record claims 0x8000 data bytes: within the claimed size, but past
    // 4 GiB, where nothing exists (and the emulated window has a guard page).
    StoreRecord r = StoreRecord::ById(1, 3, {3}).WithWidths(1, 1, 1, 2);
    r.data_size_override = 0x8000;
    std::vector<uint8_t> image = StoreImageBuilder(0x1000).HeaderSize(0x20000).Add(r).Build();
    platform.flash().Write(0xFFFFF000u, image);
    StoreDescriptorInit(&context.Store, 0xFFFFF000u, 0x20000);
    StoreAdoptHeaderSize(&context.Store);
    EXPECT_EQ(context.Store.Size, 0x20000u);
    EXPECT_TRUE(Walk().empty());
}

// Random damage to a well-formed region: whatever the bytes, the module's
// walk and the host decoder visit the same records, and nothing is read past
// the region (it ends at a guard page).
TEST_F(StoreTest, WalkAgreesWithTheDecoderOnDamagedRegions) {
    StoreImageBuilder b(0x180);
    b.Add(StoreRecord::ById(1, 0x501, {1, 2, 3, 4}).WithGuid(kGuidA))
        .Add(StoreRecord::ByName(1, u"Setup", {5, 6}, NameEncoding::Ascii))
        .Add(StoreRecord::ByName(2, u"Lang", {7}).WithGuid(kGuidB).WithType(0x15))
        .Add(StoreRecord::ById(0x1234, 0x80000001u, std::vector<uint8_t>(40, 0x11))
                 .WithWidths(4, 2, 4, 2))
        .Add(StoreRecord::ById(2, 0x9042, {8, 9}).WithType(0x55));
    // The last record runs to the region's end.
    uint32_t tail = 0x180 - b.next_offset() - 7; // 7 bytes of fixed fields
    b.Add(StoreRecord::ById(1, 7, std::vector<uint8_t>(tail, 0x22)));
    const std::vector<uint8_t> pristine = b.Build();
    Place(pristine);
    ASSERT_EQ(Walk().size(), 6u);

    std::mt19937 rng(20261214);
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> image = pristine;
        int flips = 1 + int(rng() % 3);
        for (int i = 0; i < flips; ++i) {
            size_t at = 9 + rng() % (image.size() - 9);
            image[at] = (rng() % 2) ? uint8_t(rng()) : uint8_t(image[at] ^ (1u << (rng() % 8)));
        }
        Place(image);
        ASSERT_EQ(Walk(), Decoded(image)) << "round " << round << "\n"
                                          << formats::FormatStoreDump(formats::DecodeStore(image));
    }
}

// ---- Recent-record list ----

class RecentList : public StoreTest {
  protected:
    // n records that carry a GUID, each followed by one without.
    std::vector<uint32_t> PlaceGuidRecords(uint32_t n) {
        StoreImageBuilder b(0x2000);
        std::vector<uint32_t> offsets;
        for (uint32_t i = 0; i < n; ++i) {
            offsets.push_back(b.next_offset());
            b.Add(StoreRecord::ById(i + 1, i + 1, {uint8_t(i)}).WithGuid(kGuidB));
            b.Add(StoreRecord::ById(i + 1, 0x80 + i, {uint8_t(i)}));
        }
        Place(b.Build());
        return offsets;
    }
    // Walks the whole region as the search does (nothing matches).
    void Search() {
        STORE_CURSOR c;
        StoreCursorInit(&c, &context.Store);
        EXPECT_FALSE(StoreFindRecord(&c, &kGuidA, nullptr, 0xDEAD));
    }
};

TEST_F(RecentList, HoldsTheNewestGuidRecordsNewestFirst) {
    for (uint32_t n : {1u, 32u, 33u, 40u}) {
        SCOPED_TRACE(n);
        std::vector<uint32_t> offsets = PlaceGuidRecords(n);
        Search();
        uint32_t kept = std::min(n, STORE_RECENT_MAX);
        ASSERT_EQ(context.Recent.Count, kept);
        for (uint32_t i = 0; i < kept; ++i) {
            EXPECT_EQ(context.Recent.Offsets[i], offsets[n - 1 - i]) << "index " << i;
        }
        EXPECT_EQ(context.Store.HighWater, offsets.back());

        // A second walk adds nothing.
        STORE_RECENT_LIST before = context.Recent;
        Search();
        EXPECT_EQ(0, std::memcmp(&before, &context.Recent, sizeof before));
    }
}

TEST_F(RecentList, AddKeepsOnlyOffsetsBeyondTheHighWaterAndResetEmptiesIt) {
    StoreResetRecent(&context.Store);
    StoreRecentAdd(&context.Store, 100);
    StoreRecentAdd(&context.Store, 50); // not beyond: ignored
    StoreRecentAdd(&context.Store, 100);
    StoreRecentAdd(&context.Store, 200);
    EXPECT_EQ(context.Recent.Count, 2u);
    EXPECT_EQ(context.Recent.Offsets[0], 200u);
    EXPECT_EQ(context.Recent.Offsets[1], 100u);
    EXPECT_EQ(context.Store.HighWater, 200u);

    // A count beyond the list's room (a damaged context) is treated as full.
    context.Recent.Count = 1000;
    StoreRecentAdd(&context.Store, 300);
    EXPECT_EQ(context.Recent.Count, STORE_RECENT_MAX);
    EXPECT_EQ(context.Recent.Offsets[0], 300u);

    StoreResetRecent(&context.Store);
    EXPECT_EQ(context.Recent.Count, 0u);
    EXPECT_EQ(context.Store.HighWater, 0u);
}

} // namespace
} // namespace store_test
