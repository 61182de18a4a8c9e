// The defaults database: the generated built-in content, the lookups by id
// and by name, the named order and the "Setup" item list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "host/boot.h"
#include "host/defaults_reader.h"
#include "settings/defaults_db.h"
#include "tests/settings/db_builder.h"

namespace {

using settings_test::DbBuilder;

// Serves only as a GUID under which no variable is stored, so named lookups with it fail even for
// names that exist.
constexpr EFI_GUID kEfiGlobalVariable = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");

// Widens each ASCII byte to one CHAR16 and appends the terminator. An empty string yields just the
// terminator, which the "" lookup case relies on.
std::vector<CHAR16> Name(const char* ascii) {
    std::vector<CHAR16> out(ascii, ascii + std::strlen(ascii));
    out.push_back(0);
    return out;
}

// The view is filled with 0xA5 first, so a field that DefaultsParse does not set keeps that
// pattern instead of a lucky zero.
DEFAULTS_VIEW Parse(const void* db) {
    DEFAULTS_VIEW view;
    std::memset(&view, 0xA5, sizeof view);
    DefaultsParse(&view, db, nullptr, nullptr);
    return view;
}

uint16_t U16(const void* p) {
    return LoadU16(p);
}

TEST(BuiltinDefaults, HeaderCountsArrayOffsetsAndSize) {
    // The header fields, in order, are variables, fields, groups, id records, images, GUIDs,
    // name-pool units and data bytes.
    const uint16_t expected_counts[8] = {6, 215, 1, 183, 4, 21, 569, 3175};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(U16(BuiltinDefaultsDb + 2 * i), expected_counts[i]) << "header field " << i;
    }
    EXPECT_EQ(sizeof BuiltinDefaultsDb, 9275u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(BuiltinDefaultsDb) % 4, 0u);

    DEFAULTS_VIEW view = Parse(BuiltinDefaultsDb);
    const void* arrays[] = {view.Variables,  view.Fields,   view.Groups,
                            view.IdEntries,  view.Images,   view.Guids,
                            view.FieldOrder, view.NamePool, view.Data};
    // Each offset is the previous one plus count times record size: 16 + 6·16 = 112, + 215·12 =
    // 2692, + 1·8 = 2700, + 183·8 = 4164, + 4·8 = 4196, + 21·16 = 4532, + 215·2 field-order
    // entries = 4962, + 569·2 = 6100, and 6100 + 3175 = 9275 is the array's size.
    const uint32_t offsets[] = {16, 112, 2692, 2700, 4164, 4196, 4532, 4962, 6100};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(BytePtr(arrays[i]) - BuiltinDefaultsDb, offsets[i]) << "array " << i + 1;
    }
    EXPECT_EQ(view.Data + 3175, BuiltinDefaultsDb + 9275);
    EXPECT_EQ(view.State, DEFAULTS_STATE_PARSED);
}

TEST(BuiltinDefaults, FindByIdCases) {
    DEFAULTS_VIEW view = Parse(BuiltinDefaultsDb);
    // size_in is the room passed in. On success or EFI_BUFFER_TOO_SMALL, size_out is the value's
    // length; on EFI_NOT_FOUND it equals size_in, unchanged.
    struct Case {
        const char* name;
        const EFI_GUID* guid;
        uint32_t id;
        uint32_t size_in;
        bool null_buffer;
        EFI_STATUS status;
        uint32_t size_out;
        std::vector<uint8_t> value;
    } cases[] = {
        // Values the CMOS check writes into CMOS byte 0x79.
        {"0x79 fits", &PLATFORM_SETTING_GUID, 0x79, 1, false, EFI_SUCCESS, 1, {0x0A}},
        {"0x179", &PLATFORM_SETTING_GUID, 0x179, 1, false, EFI_SUCCESS, 1, {0x05}},
        {"0x79 no room", &PLATFORM_SETTING_GUID, 0x79, 0, false, EFI_BUFFER_TOO_SMALL, 1, {}},
        {"0x79 size only", &PLATFORM_SETTING_GUID, 0x79, 8, true, EFI_SUCCESS, 1, {}},
        {"0x26AE two bytes",
         &PLATFORM_SETTING_GUID,
         0x26AE,
         4,
         false,
         EFI_SUCCESS,
         2,
         {0x50, 0x41}},
        {"0x6DC two bytes", &PLATFORM_SETTING_GUID, 0x6DC, 2, false, EFI_SUCCESS, 2, {0x04, 0x00}},
        {"0x6C9 32 zeros", &PLATFORM_SETTING_GUID, 0x6C9, 32, false, EFI_SUCCESS, 32,
         std::vector<uint8_t>(32)},
        {"0x630 32 zeros", &PLATFORM_SETTING_GUID, 0x630, 32, false, EFI_SUCCESS, 32,
         std::vector<uint8_t>(32)},
        {"0x420 one", &PLATFORM_SETTING_GUID, 0x420, 1, false, EFI_SUCCESS, 1, {0x01}},
        {"0x5A value", &PLATFORM_SETTING_GUID, 0x712, 1, false, EFI_SUCCESS, 1, {0x5A}},
        // Edges of the group.
        {"lowest id", &PLATFORM_SETTING_GUID, 0x79, 1, false, EFI_SUCCESS, 1, {0x0A}},
        {"highest id", &PLATFORM_SETTING_GUID, 0xC6AC, 1, false, EFI_SUCCESS, 1, {0x00}},
        {"between two ids", &PLATFORM_SETTING_GUID, 0x410, 4, false, EFI_NOT_FOUND, 4, {}},
        {"below the lowest", &PLATFORM_SETTING_GUID, 0x78, 4, false, EFI_NOT_FOUND, 4, {}},
        {"above the highest", &PLATFORM_SETTING_GUID, 0xC6AD, 4, false, EFI_NOT_FOUND, 4, {}},
        {"high bit id", &PLATFORM_SETTING_GUID, 0x80000420u, 4, false, EFI_NOT_FOUND, 4, {}},
        {"GUID without a group", &SETUP_GUID, 0x420, 4, false, EFI_NOT_FOUND, 4, {}},
    };
    for (const Case& c : cases) {
        uint8_t buffer[40];
        // 0xEE marks untouched bytes: everything past the value keeps it, and so does the whole
        // buffer on a miss, a too-small room or a size-only call.
        std::memset(buffer, 0xEE, sizeof buffer);
        uint32_t size = c.size_in;
        EXPECT_EQ(DefaultsFindById(&view, c.id, c.guid, &size, c.null_buffer ? nullptr : buffer),
                  c.status)
            << c.name;
        EXPECT_EQ(size, c.size_out) << c.name;
        for (size_t i = 0; i < sizeof buffer; ++i) {
            const uint8_t want = i < c.value.size() ? c.value[i] : 0xEE;
            ASSERT_EQ(buffer[i], want) << c.name << " byte " << i;
        }
    }
}

TEST(BuiltinDefaults, NullArgumentsAreRefused) {
    DEFAULTS_VIEW view = Parse(BuiltinDefaultsDb);
    uint32_t size = 1;
    uint8_t b = 0;
    // A null view, GUID or size pointer is each refused before anything is written, so b and size
    // keep their values. A null buffer alone is accepted, as the size-only case shows.
    EXPECT_EQ(DefaultsFindById(nullptr, 0x79, &PLATFORM_SETTING_GUID, &size, &b),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(DefaultsFindById(&view, 0x79, nullptr, &size, &b), EFI_INVALID_PARAMETER);
    EXPECT_EQ(DefaultsFindById(&view, 0x79, &PLATFORM_SETTING_GUID, nullptr, &b),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(size, 1u);
}

// Every id record is reachable by the search (the tables are sorted as the
// search needs), and every "Setup" field's bytes in the "Setup" image equal
// the field's id default.
TEST(BuiltinDefaults, EveryIdIsFoundAndTheSetupImageAgreesWithIt) {
    DEFAULTS_VIEW view = Parse(BuiltinDefaultsDb);
    // The fourth header field is the id-record count. Each record is 8 bytes: the id, the data
    // offset at +4 and the size at +6.
    const uint32_t ids = U16(BuiltinDefaultsDb + 6);
    for (uint32_t i = 0; i < ids; ++i) {
        const uint8_t* rec = BytePtr(view.IdEntries) + 8 * i;
        uint8_t value[64] = {};
        uint32_t size = sizeof value;
        // Every id is looked up under PLATFORM_SETTING_GUID, because the header counts a single
        // group.
        ASSERT_EQ(DefaultsFindById(&view, LoadU32(rec), &PLATFORM_SETTING_GUID, &size, value),
                  EFI_SUCCESS)
            << std::hex << LoadU32(rec);
        EXPECT_EQ(size, U16(rec + 6));
        if (i > 0) {
            // Strictly ascending, so no id appears twice in the group.
            EXPECT_LT(LoadU32(rec - 8), LoadU32(rec)) << "ids ascending";
        }
    }

    const std::vector<CHAR16> setup = Name("Setup");
    ASSERT_TRUE(DefaultsFindNamed(&view, setup.data(), &SETUP_GUID));
    // A variable record keeps its size at +4, its first field index at +6 and its field count at
    // +8.
    const uint8_t* var = BytePtr(view.Found);
    EXPECT_EQ(U16(var + 4), 2701);
    EXPECT_EQ(U16(var + 8), 168);

    // The "Setup" image is the first image record.
    const uint8_t* image = BytePtr(view.Images);
    // An image record is 8 bytes, with its data offset at +4 and its size at +6.
    EXPECT_EQ(U16(image + 6), 2701);
    const uint8_t* bytes = view.Data + U16(image + 4);
    uint32_t nonzero = 0;
    for (uint32_t i = 0; i < 2701; ++i) {
        nonzero += bytes[i] != 0;
    }
    // 487 of the 2701 bytes are non-zero, which pins the image's content as a whole.
    EXPECT_EQ(nonzero, 487u);

    const uint32_t first = U16(var + 6);
    for (uint32_t f = first; f < first + 168; ++f) {
        // Field records are 12 bytes: the id, then the offset within the variable at +6, the size
        // at +8 and the owning variable's index at +10. That index must be Setup's record offset
        // divided by 16.
        const uint8_t* field = BytePtr(view.Fields) + 12 * f;
        uint8_t value[64] = {};
        uint32_t size = sizeof value;
        ASSERT_EQ(DefaultsFindById(&view, LoadU32(field), &PLATFORM_SETTING_GUID, &size, value),
                  EFI_SUCCESS);
        EXPECT_EQ(size, U16(field + 8));
        EXPECT_EQ(std::memcmp(bytes + U16(field + 6), value, size), 0)
            << "field " << std::hex << LoadU32(field);
        EXPECT_EQ(U16(field + 10), (var - BytePtr(view.Variables)) / 16);
    }

    // The field order lists the field records by ascending id.
    for (uint32_t i = 1; i < 215; ++i) {
        // FieldOrder holds 16-bit field indexes, and equal ids may sit side by side, hence
        // EXPECT_LE.
        const uint32_t a = LoadU32(BytePtr(view.Fields) + 12 * U16(view.FieldOrder + i - 1));
        const uint32_t b = LoadU32(BytePtr(view.Fields) + 12 * U16(view.FieldOrder + i));
        EXPECT_LE(a, b) << "field order position " << i;
    }
}

TEST(BuiltinDefaults, SharedValuesInTheDataArea) {
    DEFAULTS_VIEW view = Parse(BuiltinDefaultsDb);
    // Scans all 183 id records and returns the matching data offset. An absent id adds a failure
    // and yields 0, so the comparisons still run.
    auto data_offset = [&](uint32_t id) {
        for (uint32_t i = 0; i < 183; ++i) {
            const uint8_t* rec = BytePtr(view.IdEntries) + 8 * i;
            if (LoadU32(rec) == id) {
                return U16(rec + 4);
            }
        }
        ADD_FAILURE() << "no id " << id;
        return uint16_t(0);
    };
    // Equal offsets mean the two ids read the same bytes of the data area.
    EXPECT_EQ(data_offset(0x40F), data_offset(0xC6AC));
    EXPECT_EQ(data_offset(0x420), data_offset(0x26D1));
    EXPECT_EQ(data_offset(0x496), data_offset(0x6C9));
    EXPECT_EQ(data_offset(0x538), data_offset(0x6DA));
    // The "Timeout" image (second image record) shares the two zero bytes of 0x53C.
    EXPECT_EQ(U16(BytePtr(view.Images) + 8 + 4), data_offset(0x53C));
}

// Names are compared unit by unit, as with "ZORCallback" against "ZorPuxMode": 'R' (0x52) is below
// 'r' (0x72), so the result is negative. Read as unsigned, 0x8000 is above 'A' (0x41).
TEST(NamedOrder, ComparesUnitsUnsignedThenStoredGuidBytes) {
    // Greater in registry text, smaller by stored bytes (00 00 00 FF ...).
    const EFI_GUID low = MakeGuid("FF000000-0000-0000-0000-000000000001");
    // Stored bytes 01 00 00 00 ...: the greater one.
    const EFI_GUID high = MakeGuid("00000001-0000-0000-0000-000000000000");
    struct Case {
        const char* name;
        std::u16string a;
        const EFI_GUID* guid_a;
        std::u16string b;
        const EFI_GUID* guid_b;
        int sign;
    } cases[] = {
        {"equal", u"Setup", &SETUP_GUID, u"Setup", &SETUP_GUID, 0},
        {"prefix sorts first", u"Setup", &SETUP_GUID, u"SetupMode", &SETUP_GUID, -1},
        {"longer sorts after", u"SetupMode", &SETUP_GUID, u"Setup", &SETUP_GUID, 1},
        {"first unequal unit decides", u"SecureBootSetup", &SETUP_GUID, u"Setup", &SETUP_GUID, -1},
        {"case is a unit value", u"ZORCallback", &SETUP_GUID, u"ZorPuxMode", &SETUP_GUID, -1},
        {"units are unsigned", u"\x8000", &SETUP_GUID, u"A", &SETUP_GUID, 1},
        {"name decides before the GUID", u"A", &high, u"B", &low, -1},
        {"same name: stored GUID bytes", u"Timeout", &low, u"Timeout", &high, -1},
        {"same name: stored GUID bytes, reversed", u"Timeout", &high, u"Timeout", &low, 1},
    };
    for (const Case& c : cases) {
        std::vector<CHAR16> a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end());
        a.push_back(0);
        b.push_back(0);
        const int32_t r = DefaultsCompareNamed(c.guid_a, a.data(), c.guid_b, b.data());
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.name;
    }
}

TEST(BuiltinDefaults, FindNamed) {
    DEFAULTS_VIEW view = Parse(BuiltinDefaultsDb);
    struct Case {
        const char* name;
        const EFI_GUID* guid;
        bool found;
        uint16_t size;
    } cases[] = {
        {"NetworkStackVar", nullptr, true, 9},
        {"SecureBootSetup", nullptr, true, 7},
        {"Setup", &SETUP_GUID, true, 2701},
        {"VaroBrightnessValue", &SETUP_GUID, true, 2},
        {"VaroPassword", nullptr, true, 3328},
        {"ZORCallback", nullptr, true, 2},
        {"SetupMode", &SETUP_GUID, false, 0}, // in the name pool, not a variable
        {"Setu", &SETUP_GUID, false, 0},      // a prefix of a stored name
        {"Setup", &kEfiGlobalVariable, false, 0},
        {"Timeout", &kEfiGlobalVariable, false, 0}, // an image, not a variable
        {"", &SETUP_GUID, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<CHAR16> name = Name(c.name);
        const EFI_GUID* guid = c.guid;
        EFI_GUID own;
        // The scan passes the same GUID on both sides so that only the name decides. It then
        // copies the GUID that the record names by index at +2 from the 16-byte GUID table.
        if (guid == nullptr) {
            // Take the variable's own GUID from its record (found by a scan).
            for (uint32_t i = 0; i < 6; ++i) {
                const uint8_t* rec = BytePtr(view.Variables) + 16 * i;
                const CHAR16* stored = view.NamePool + U16(rec);
                if (DefaultsCompareNamed(&SETUP_GUID, stored, &SETUP_GUID, name.data()) == 0) {
                    std::memcpy(&own, BytePtr(view.Guids) + 16 * U16(rec + 2), 16);
                }
            }
            guid = &own;
        }
        // Found is set to a non-null marker, so a miss must reset it to null and a hit must
        // overwrite it.
        view.Found = reinterpret_cast<const DEFAULTS_NAMED_VAR*>(0x1234);
        EXPECT_EQ(DefaultsFindNamed(&view, name.data(), guid), c.found ? TRUE : FALSE) << c.name;
        if (c.found) {
            ASSERT_NE(view.Found, nullptr);
            EXPECT_EQ(U16(BytePtr(view.Found) + 4), c.size) << c.name;
        } else {
            EXPECT_EQ(view.Found, nullptr) << c.name;
        }
    }
}

TEST(BuiltinDefaults, FindNamedNeedsAParsedView) {
    DEFAULTS_VIEW view = Parse(BuiltinDefaultsDb);
    // With State cleared, the lookup refuses at once and leaves Found as it was.
    view.State = 0;
    view.Found = reinterpret_cast<const DEFAULTS_NAMED_VAR*>(0x1234);
    std::vector<CHAR16> setup = Name("Setup");
    EXPECT_FALSE(DefaultsFindNamed(&view, setup.data(), &SETUP_GUID));
    EXPECT_EQ(view.Found, reinterpret_cast<const DEFAULTS_NAMED_VAR*>(0x1234));
}

TEST(BuiltinDefaults, ItemListOfSetup) {
    // 2709 is the 8-byte item header plus Setup's 2701 bytes, one item for the one variable named
    // Setup.
    EXPECT_EQ(DefaultsItemListSize(BuiltinDefaultsDb), 2709u);

    DEFAULTS_VIEW view = Parse(BuiltinDefaultsDb);
    // Four spare 0xCC bytes past the list let the test see which bytes the build writes and which
    // it skips.
    std::vector<uint8_t> room(2709 + 4, 0xCC);
    DEFAULTS_ITEM* items = reinterpret_cast<DEFAULTS_ITEM*>(room.data());
    DefaultsBuildItemList(&view, items);
    EXPECT_EQ(view.Items, items);
    // ItemData starts right after the single 8-byte item header.
    EXPECT_EQ(view.ItemData, room.data() + 8);
    EXPECT_EQ(view.ItemCount, 1u);
    EXPECT_EQ(view.State, DEFAULTS_STATE_PARSED | DEFAULTS_STATE_ITEMS);
    EXPECT_EQ(U16(room.data()), 2); // "Setup" is the third variable
    // The second 16-bit field is the item's data offset, 0 for the first item.
    EXPECT_EQ(U16(room.data() + 2), 0);
    EXPECT_EQ(LoadU32(room.data() + 4), 0xCCCCCCCCu) << "the reserved half is not written";
    EXPECT_EQ(room[8], 0xCC) << "the data area is not filled";

    // Flags live in the top three bits of the entry index; clearing them restores the bare index
    // 2.
    StoreU16(room.data(), uint16_t(0xE000 | 2));
    DefaultsClearItemFlags(&view);
    EXPECT_EQ(U16(room.data()), 2);
}

// A database with two groups whose GUIDs sort one way by registry text and
// the other way by stored bytes, one variable and no "Setup", placed at an
// odd address so that every multi-byte field is misaligned.
TEST(HandMadeDefaults, GroupsByStoredBytesMisalignedAndWithoutSetup) {
    // Registry text: 01000000-... < FF000000-...; stored: 00 00 00 01 ... < 00 00 00 FF ...
    const EFI_GUID text_low = MakeGuid("01000000-0000-0000-0000-000000000000");
    const EFI_GUID text_high = MakeGuid("00000001-0000-0000-0000-000000000000");
    // In group 0, 0x80000000 follows 0x20, so its ids ascend only as unsigned 32-bit numbers. The
    // builder places the four values at data offsets 0 to 3.
    DbBuilder b;
    b.guids = {text_low, text_high};
    b.vars = {{u"Other", 0, 4}};
    // Stored order: text_low (00 00 00 01) before text_high (01 00 00 00).
    b.groups = {{0, {{0x10, {0x11}}, {0x20, {0x22}}, {0x80000000u, {0x33}}}},
                {1, {{0x10, {0x44, 0x45}}}}};
    // Offset 0 serves as the reference, while 1 and 3 shift every field by an odd amount.
    for (size_t misalign : {0u, 1u, 3u}) {
        std::vector<uint8_t> bytes = b.Build(misalign);
        const uint8_t* db = bytes.data() + misalign;
        DEFAULTS_VIEW view = Parse(db);
        struct Case {
            const char* name;
            const EFI_GUID* guid;
            uint32_t id;
            EFI_STATUS status;
            std::vector<uint8_t> value;
        } cases[] = {
            {"first group", &text_low, 0x20, EFI_SUCCESS, {0x22}},
            {"first group, id with the high bit", &text_low, 0x80000000u, EFI_SUCCESS, {0x33}},
            {"second group", &text_high, 0x10, EFI_SUCCESS, {0x44, 0x45}},
            {"missing id", &text_high, 0x20, EFI_NOT_FOUND, {}},
            {"no group", &SETUP_GUID, 0x10, EFI_NOT_FOUND, {}},
        };
        for (const Case& c : cases) {
            uint8_t out[4] = {};
            uint32_t size = sizeof out;
            EXPECT_EQ(DefaultsFindById(&view, c.id, c.guid, &size, out), c.status)
                << c.name << " +" << misalign;
            if (c.status == EFI_SUCCESS) {
                EXPECT_EQ(size, c.value.size()) << c.name;
                EXPECT_EQ(std::memcmp(out, c.value.data(), c.value.size()), 0) << c.name;
            }
        }

        // Without a Setup variable the list needs no room. Building it still points ItemData at
        // items, writes no bytes and clears State entirely, the parsed bit included.
        EXPECT_EQ(DefaultsItemListSize(db), 0u);
        DEFAULTS_ITEM items[1];
        std::memset(items, 0xCC, sizeof items);
        DefaultsBuildItemList(&view, items);
        EXPECT_EQ(view.ItemCount, 0u);
        EXPECT_EQ(view.State, 0u);
        EXPECT_EQ(view.ItemData, reinterpret_cast<uint8_t*>(items));
        EXPECT_EQ(LoadU16(items), 0xCCCC) << "an empty list writes nothing";
        std::vector<CHAR16> other = Name("Other");
        // "Other" is stored under text_low, GUID index 0, so only the cleared State makes this
        // lookup answer no.
        EXPECT_FALSE(DefaultsFindNamed(&view, other.data(), &text_low))
            << "a cleared view answers no";
    }

    // All counts are zero, leaving a bare 16-byte header with no tables. Lookups then answer not
    // found, and a null buffer is accepted.
    DbBuilder empty;
    std::vector<uint8_t> bytes = empty.Build();
    DEFAULTS_VIEW view = Parse(bytes.data());
    uint32_t size = 4;
    EXPECT_EQ(DefaultsFindById(&view, 1, &SETUP_GUID, &size, nullptr), EFI_NOT_FOUND);
    std::vector<CHAR16> setup = Name("Setup");
    EXPECT_FALSE(DefaultsFindNamed(&view, setup.data(), &SETUP_GUID));
}

TEST(DefaultsHob, PublishedAtStartUpAndLocated) {
    host::Emulator emulator;
    // Before the module entry runs there is no HOB yet, so Locate answers null.
    EXPECT_EQ(DefaultsLocate(emulator.services()), nullptr);
    ASSERT_EQ(emulator.RunModuleEntry(), EFI_SUCCESS);
    std::vector<uint8_t*> hobs = emulator.foundation().FindGuidHobs(DEFAULTS_DB_HOB_GUID);
    ASSERT_EQ(hobs.size(), 1u);
    // The HOB data is 8 bytes holding the database's address as a 64-bit value.
    EXPECT_EQ(GuidHobDataSize(GuidHobFromData(hobs[0])), 8u);
    EXPECT_EQ(LoadU64(hobs[0]), uint64_t(reinterpret_cast<uintptr_t>(BuiltinDefaultsDb)));
    EXPECT_EQ(DefaultsLocate(emulator.services()), BuiltinDefaultsDb);
}

TEST(DefaultsHob, NoHobSpaceMeansNoHobAndNoWrite) {
    host::Emulator emulator;
    // CreateHob fails at call number 1, so Publish leaves no HOB behind.
    emulator.foundation().FailCall(host::Service::CreateHob, 1, true);
    DefaultsPublish(emulator.services());
    EXPECT_TRUE(emulator.foundation().FindGuidHobs(DEFAULTS_DB_HOB_GUID).empty());
    EXPECT_EQ(DefaultsLocate(emulator.services()), nullptr);
}

} // namespace

namespace {

// The host-side reader that tools use to list the database sees the
// content as it was written down.
TEST(DefaultsReader, BuiltinContent) {
    host::DefaultsContent c = host::ReadDefaults(BuiltinDefaultsDb);
    EXPECT_EQ(c.guids.size(), 21u);
    // The pool holds more names than the six variables; "SetupMode", for one, is in it without
    // being a variable.
    ASSERT_EQ(c.pool_names.size(), 39u);
    EXPECT_EQ(c.pool_names.front(), "ZORCallback");
    EXPECT_EQ(c.pool_names.back(), "VendorKeys");

    std::vector<std::string> names;
    for (const auto& v : c.variables) {
        names.push_back(v.name);
    }
    // Variables come back in ascending name order, the order DefaultsCompareNamed defines.
    EXPECT_EQ(names,
              (std::vector<std::string>{"NetworkStackVar", "SecureBootSetup", "Setup",
                                        "VaroBrightnessValue", "VaroPassword", "ZORCallback"}));
    const host::DefaultsVariableInfo& brightness = c.variables[3];
    // Fields are listed in record order, not by id: 0x179 comes first, and 0x79 sits at offset 1.
    ASSERT_EQ(brightness.fields.size(), 2u);
    EXPECT_EQ(brightness.fields[0].id, 0x179u);
    EXPECT_EQ(brightness.fields[1].id, 0x79u);
    EXPECT_EQ(brightness.fields[1].offset, 1);
    const host::DefaultsVariableInfo& password = c.variables[4];
    ASSERT_EQ(password.fields.size(), 42u);
    // The last password field covers bytes 2624 to 2655.
    EXPECT_EQ(password.fields[41].offset, 2624);
    EXPECT_EQ(password.fields[41].size, 32);
    EXPECT_EQ(password.fields[41].id, 0x634u);
    EXPECT_EQ(c.variables[5].fields[0].size, 2);

    // The ids span 0x79 to 0xC6AC, the same bounds the lookup edge cases probe.
    ASSERT_EQ(c.ids.size(), 183u);
    EXPECT_EQ(c.ids.front().id, 0x79u);
    EXPECT_EQ(c.ids.back().id, 0xC6ACu);

    ASSERT_EQ(c.images.size(), 4u);
    // Timeout's two zero bytes are the ones it shares with id 0x53C in the data area.
    EXPECT_EQ(c.images[1].name, "Timeout");
    EXPECT_EQ(c.images[1].bytes, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(c.images[2].name, "UsbSupport");
    EXPECT_EQ(c.images[2].bytes.size(), 33u);
    EXPECT_EQ(c.images[2].bytes[9], 0x14);
    EXPECT_EQ(c.images[3].name, "ZORPUXSetup");
    EXPECT_EQ(c.images[3].bytes.size(), 81u);
    EXPECT_EQ(c.images[3].bytes.back(), 0x01);
}

} // namespace
