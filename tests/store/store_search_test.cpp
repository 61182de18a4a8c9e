// The store search: precedence of record types, group binding, name and id
// matching, value copy-out and packed booleans.
#include <cstring>

#include "store_fixture.h"

namespace store_test {
namespace {

using formats::NameEncoding;
using formats::StoreImageBuilder;
using formats::StoreRecord;

constexpr uint32_t kId = 0x9042;

// A record of the key (group 1, kId) with one data byte telling which it is.
StoreRecord Key(uint8_t type, uint8_t tag) {
    return StoreRecord::ById(1, kId, {tag}).WithType(type);
}
// The record that binds group 1 to kGuidA (another id, so it never matches).
StoreRecord Binder() {
    return StoreRecord::ById(1, 0x1, {0}).WithGuid(kGuidA);
}

class StoreSearch : public StoreTest {
  protected:
    // Looks the id up; returns the data byte found or -1 for EFI_NOT_FOUND.
    int Lookup(uint32_t id = kId, const EFI_GUID& guid = kGuidA) {
        uint8_t buffer[8] = {};
        uint32_t size = sizeof buffer;
        EFI_STATUS s = StoreGetValue(&context, nullptr, id, &guid, nullptr, &size, buffer, nullptr);
        if (s == EFI_NOT_FOUND) {
            return -1;
        }
        EXPECT_EQ(s, EFI_SUCCESS);
        EXPECT_EQ(size, 1u);
        return buffer[0];
    }
    int LookupName(const CHAR16* name) {
        uint8_t buffer[8] = {};
        uint32_t size = sizeof buffer;
        EFI_STATUS s = StoreGetValue(&context, name, 0, &kGuidA, nullptr, &size, buffer, nullptr);
        return s == EFI_SUCCESS ? buffer[0] : -1;
    }
};

TEST_F(StoreSearch, FirstActiveWinsElseLastFallbackNeverDeleted) {
    struct Case {
        const char* name;
        std::vector<StoreRecord> records; // after the binder
        int expect;
    } cases[] = {
        {"one 0x05", {Key(0x05, 1)}, 1},
        {"two 0x05: the earlier", {Key(0x05, 1), Key(0x05, 2)}, 1},
        {"0x05 before 0x15", {Key(0x05, 1), Key(0x15, 2)}, 1},
        {"0x05 after 0x15", {Key(0x15, 1), Key(0x05, 2)}, 2},
        {"only 0x15: the last", {Key(0x15, 1), Key(0x15, 2), Key(0x15, 3)}, 3},
        {"0x15 then 0x55", {Key(0x15, 1), Key(0x55, 2)}, 1},
        {"only 0x55", {Key(0x55, 1), Key(0x55, 2)}, -1},
        {"0x55 then 0x05", {Key(0x55, 1), Key(0x05, 2)}, 2},
        {"other ids only",
         {StoreRecord::ById(1, kId + 1, {1}), StoreRecord::ById(1, 0x42, {2})},
         -1},
        {"right id, other group", {StoreRecord::ById(2, kId, {1})}, -1},
        {"damaged record before the key", {StoreRecord::ById(0, 7, {1}), Key(0x05, 2)}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreImageBuilder b(0x200);
        b.Add(Binder());
        for (const StoreRecord& r : c.records) {
            b.Add(r);
        }
        Place(b.Build());
        EXPECT_EQ(Lookup(), c.expect);
    }
}

TEST_F(StoreSearch, GroupIsBoundByTheFirstRecordCarryingTheKeysGuid) {
    struct Case {
        const char* name;
        std::vector<StoreRecord> records;
        int expect;
    } cases[] = {
        {"key record before the binder is not compared", {Key(0x05, 1), Binder()}, -1},
        {"key record after the binder", {Binder(), Key(0x05, 1)}, 1},
        {"key record before and after: the later", {Key(0x05, 1), Binder(), Key(0x05, 2)}, 2},
        {"the key record binds its own group",
         {StoreRecord::ById(3, kId, {7}).WithGuid(kGuidA)},
         7},
        {"a later record of the GUID with another group changes nothing",
         {Binder(), StoreRecord::ById(2, 0x2, {0}).WithGuid(kGuidA), StoreRecord::ById(2, kId, {1}),
          Key(0x05, 2)},
         2},
        {"the group of another GUID does not count",
         {StoreRecord::ById(1, 0x3, {0}).WithGuid(kGuidB), Key(0x05, 1)},
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreImageBuilder b(0x200);
        for (const StoreRecord& r : c.records) {
            b.Add(r);
        }
        Place(b.Build());
        EXPECT_EQ(Lookup(), c.expect);
    }
}

TEST_F(StoreSearch, NamesMatchExactlyInEitherEncodingAndIdsNeverMatchNames) {
    Place(StoreImageBuilder(0x200)
              .Add(Binder())
              .Add(StoreRecord::ByName(1, u"Setup", {1}, NameEncoding::Ascii))
              .Add(StoreRecord::ByName(1, u"Boot\u0141", {2}, NameEncoding::Utf16))
              .Add(StoreRecord::ByName(1, u"Lang", {3}, NameEncoding::Utf16))
              .Build());
    struct Case {
        const char* name;
        const char16_t* key;
        int expect;
    } cases[] = {
        {"one byte per character", u"Setup", 1},
        {"UTF-16 with a character above 0xFF", u"Boot\u0141", 2},
        {"UTF-16", u"Lang", 3},
        {"case differs", u"setup", -1},
        {"prefix of a stored name", u"Set", -1},
        {"stored name is a prefix", u"Setups", -1},
        {"same characters in the low byte only", u"Boot\u0041", -1},
        {"empty name", u"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LookupName(reinterpret_cast<const CHAR16*>(c.key)), c.expect);
    }
    // Without a name, id 0 matches nothing (name records carry Id 0).
    EXPECT_EQ(Lookup(0), -1);
}

TEST_F(StoreSearch, EmptyNameDoesNotMatchAnIdKeyedRecord) {
    // Id-keyed records have NameLength 0; with flag bit 0 set they would
    // look like an empty one-byte-per-character name.
    StoreRecord r = StoreRecord::ById(1, kId, {5}).WithGuid(kGuidA);
    r.extra_flags = STORE_FLAG_ASCII_NAME;
    Place(StoreImageBuilder(0x100).Add(r).Build());
    EXPECT_EQ(Lookup(), 5);
    EXPECT_EQ(LookupName(reinterpret_cast<const CHAR16*>(u"")), -1);
}

TEST_F(StoreSearch, SizeRulesAndOutputs) {
    StoreRecord r = StoreRecord::ById(1, kId, {1, 2, 3, 4, 5, 6}).WithGuid(kGuidA);
    r.attributes = 0x07;
    r.extra_flags = STORE_FLAG_REPORTED;
    Place(StoreImageBuilder(0x100).Add(r).Add(StoreRecord::ById(1, 0x30, {9})).Build());

    struct Case {
        const char* name;
        uint32_t id;
        uint32_t size_in;
        bool with_buffer;
        EFI_STATUS status;
        uint32_t size_out;
        bool copied;
    } cases[] = {
        {"size 0, no buffer: needed size", kId, 0, false, EFI_BUFFER_TOO_SMALL, 6, false},
        {"one byte short", kId, 5, true, EFI_BUFFER_TOO_SMALL, 6, false},
        {"exactly the data size", kId, 6, true, EFI_SUCCESS, 6, true},
        {"larger buffer: actual size", kId, 16, true, EFI_SUCCESS, 6, true},
        {"large enough, no buffer", kId, 16, false, EFI_SUCCESS, 6, false},
        {"not found: outputs untouched", 0x31, 16, true, EFI_NOT_FOUND, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        uint32_t size = c.size_in, attributes = 0xAAAAAAAA;
        uint8_t flag = 0xAA;
        EFI_STATUS s = StoreGetValue(&context, nullptr, c.id, &kGuidA, &attributes, &size,
                                     c.with_buffer ? buffer : nullptr, &flag);
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(size, c.size_out);
        bool found = s != EFI_NOT_FOUND;
        EXPECT_EQ(attributes, found ? 0x07u : 0xAAAAAAAAu);
        EXPECT_EQ(flag, found ? 1 : 0xAA);
        const uint8_t expect[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(std::memcmp(buffer, expect, 6) == 0, c.copied);
        EXPECT_EQ(buffer[6], 0xEE) << "nothing written past the data";
    }

    // The flag is bit 4 of the record's flags: clear here.
    uint32_t size = 4;
    uint8_t flag = 0xAA, byte;
    EXPECT_EQ(StoreGetValue(&context, nullptr, 0x30, &kGuidA, nullptr, &size, &byte, &flag),
              EFI_SUCCESS);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(byte, 9);
}

TEST(PackedBool, DecodesTheLastCellInUseBeforeTheFirstFreeOne) {
    struct Case {
        const char* name;
        uint32_t value;
        uint8_t expect; // 0xAA: left as it was
    } cases[] = {
        {"cell 0 true, cell 1 free", 0xFFFFFFFEu, 1},
        {"cell 0 false", 0xFFFFFFFCu, 0},
        {"cell 0 false, cell 1 true", 0xFFFFFFF8u, 1},
        {"cell 0 true, cell 1 false", 0xFFFFFFF2u, 0},
        {"all cells in use, false", 0x00000000u, 0},
        {"all cells in use, true", 0xAAAAAAAAu, 1},
        {"cell 15 decides", 0x2AAAAAAAu, 0},
        {"cell 0 free", 0xFFFFFFFFu, 0xAA},
        {"cell 0 free, cells above in use", 0x00000001u, 0xAA},
        {"cell 2 free hides the cells above it", 0xAAAAAA92u, 0},
    };
    for (const Case& c : cases) {
        uint8_t out = 0xAA;
        DecodePackedBool(c.value, &out);
        EXPECT_EQ(out, c.expect) << c.name;
    }
}

TEST_F(StoreSearch, PackedBoolNeedsExactlyFourDataBytes) {
    auto bool_record = [](uint32_t id, std::vector<uint8_t> data) {
        return StoreRecord::ById(1, id, std::move(data)).WithWidths(1, 1, 4, 1);
    };
    Place(StoreImageBuilder(0x200)
              .Add(Binder())
              .Add(bool_record(0x1001, {0xFE, 0xFF, 0xFF, 0xFF}))
              .Add(bool_record(0x1002, {0xFC, 0xFF, 0xFF, 0xFF}))
              .Add(bool_record(0x1003, {0xFF, 0xFF, 0xFF, 0xFF}))
              .Add(bool_record(0x1004, {0xFE, 0xFF}))
              .Add(bool_record(0x1005, {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}))
              .Build());
    struct Case {
        const char* name;
        uint32_t id;
        uint32_t size_in;
        EFI_STATUS status;
        uint32_t size_out;
        uint8_t value; // 0xAA: untouched
    } cases[] = {
        {"true", 0x1001, 1, EFI_SUCCESS, 1, 1},
        {"false", 0x1002, 4, EFI_SUCCESS, 1, 0},
        {"cell 0 free: success, byte kept", 0x1003, 1, EFI_SUCCESS, 1, 0xAA},
        {"size 0", 0x1001, 0, EFI_BUFFER_TOO_SMALL, 1, 0xAA},
        {"2 data bytes", 0x1004, 1, EFI_NOT_FOUND, 1, 0xAA},
        {"8 data bytes", 0x1005, 7, EFI_NOT_FOUND, 7, 0xAA},
        {"missing", 0x1006, 1, EFI_NOT_FOUND, 1, 0xAA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t size = c.size_in;
        uint8_t value = 0xAA;
        EXPECT_EQ(StoreGetPackedBool(&context, c.id, &kGuidA, &size, &value), c.status);
        EXPECT_EQ(size, c.size_out);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(StoreSearch, FallbackRecordIsDecodedAgainWithItsOwnData) {
    StoreRecord early = StoreRecord::ById(1, kId, {1, 1}).WithType(0x15);
    StoreRecord late = StoreRecord::ById(1, kId, {2, 2, 2}).WithType(0x15);
    late.attributes = 3;
    StoreImageBuilder b(0x200);
    b.Add(Binder()).Add(early).Add(late).Add(StoreRecord::ById(1, 0x50, {5}));
    Place(b.Build());
    STORE_CURSOR c;
    StoreCursorInit(&c, &context.Store);
    ASSERT_TRUE(StoreFindRecord(&c, &kGuidA, nullptr, kId));
    EXPECT_EQ(c.Offset, b.offsets()[2]);
    EXPECT_EQ(c.DataSize, 3u);
    EXPECT_EQ(c.Attributes, 3u);
    EXPECT_EQ(c.Type, 0x15);
}

// The search decodes each record it passes with the walk's rules, reading
// integer fields as the four bytes that end where a field ends. Every shape
// of record (each of the four fields 1, 2 or 4 bytes wide; with and without
// a GUID; keyed by id or by name) is placed last in a region that ends right
// before an unreadable page: the search finds it when it ends exactly at the
// region's end, and neither it nor the walk does when its last data byte is
// cut off.
TEST_F(StoreSearch, EveryRecordShapeIsFoundUpToTheRegionsLastByte) {
    const uint8_t widths[] = {1, 2, 4};
    const CHAR16* kName = reinterpret_cast<const CHAR16*>(u"K");
    const uint32_t kShortId = 0x77; // fits every width
    for (uint8_t wa : widths) {
        for (uint8_t wg : widths) {
            for (uint8_t wk : widths) {
                for (uint8_t wd : widths) {
                    for (int shape = 0; shape < 4; ++shape) {
                        const bool by_name = (shape & 1) != 0;
                        const bool with_guid = (shape & 2) != 0;
                        SCOPED_TRACE(testing::Message()
                                     << "widths " << int(wa) << int(wg) << int(wk) << int(wd)
                                     << (by_name ? " name" : " id") << (with_guid ? " guid" : ""));
                        StoreRecord r = by_name ? StoreRecord::ByName(1, u"K", {0x5A, 0xA5},
                                                                      NameEncoding::Ascii)
                                                : StoreRecord::ById(1, kShortId, {0x5A, 0xA5});
                        r.WithWidths(wa, wg, wk, wd);
                        r.attributes = 0x11;
                        if (with_guid) {
                            r.WithGuid(kGuidB);
                        }
                        const uint32_t length = uint32_t(formats::EncodeStoreRecord(r).size());
                        const uint32_t size =
                            9 + uint32_t(formats::EncodeStoreRecord(Binder()).size()) + length;
                        std::vector<uint8_t> image =
                            StoreImageBuilder(size).Add(Binder()).Add(r).Build();
                        for (bool cut : {false, true}) {
                            SCOPED_TRACE(cut ? "last byte cut off" : "ends at the region's end");
                            std::vector<uint8_t> region = image;
                            if (cut) {
                                region.pop_back();
                                const uint32_t stored = ~uint32_t(region.size());
                                std::memcpy(region.data() + 4, &stored, 4);
                            }
                            Place(region);
                            STORE_CURSOR c;
                            StoreCursorInit(&c, &context.Store);
                            const bool found = StoreFindRecord(
                                &c, &kGuidA, by_name ? kName : nullptr, by_name ? 0 : kShortId);
                            EXPECT_EQ(found, !cut);
                            EXPECT_EQ(Walk().size(), cut ? 1u : 2u);
                            if (found) {
                                EXPECT_EQ(c.Offset, size - length);
                                EXPECT_EQ(c.Length, length);
                                EXPECT_EQ(c.Attributes, 0x11u);
                                EXPECT_EQ(c.DataSize, 2u);
                                EXPECT_EQ(c.DataOffset, size - 2);
                            }
                        }
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace store_test
