// The flash directory lookup, the store base behind the "VAROFW" volume
// header and the three layout HOBs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash_layout/flash_layout.h"
#include "foundation/guids.h"
#include "host/boot.h"
#include "formats/fv/fv_image.h"

namespace {

constexpr uint8_t kFill = 0x5A; // what new HOB data holds before it is written

// One directory entry as a test states it; DirectoryBytes packs it into a 24-byte
// FLASH_AREA_ENTRY.
struct Area {
    std::string name; // up to 12 bytes; exactly 12 leaves no terminator
    uint32_t entry_value, size, base;
};

// Builds the data of a directory HOB: a 32-bit Count, then one 24-byte entry per area, in host
// byte order. Count defaults to the number of areas; passing a larger one makes the directory
// claim entries it does not hold. Two areas give 4 + 2 * 24 = 52 bytes.
std::vector<uint8_t> DirectoryBytes(const std::vector<Area>& areas,
                                    std::optional<uint32_t> count = {}) {
    std::vector<uint8_t> out(4 + 24 * areas.size(), 0);
    uint32_t n = count.value_or(uint32_t(areas.size()));
    std::memcpy(out.data(), &n, 4);
    for (size_t i = 0; i < areas.size(); ++i) {
        FLASH_AREA_ENTRY e{};
        // e starts zeroed, so a shorter name is padded with zero bytes and a longer one is cut to
        // 12.
        std::memcpy(e.Name, areas[i].name.data(), std::min<size_t>(areas[i].name.size(), 12));
        e.EntryValue = areas[i].entry_value;
        e.Size = areas[i].size;
        e.Base = areas[i].base;
        // Each entry is the 12-byte Name followed by EntryValue, Size and Base.
        std::memcpy(out.data() + 4 + 24 * i, &e, 24);
    }
    return out;
}

// Writes each value as 8 little-endian bytes, so expected HOB data can be compared byte for byte:
// {0x1000} gives 00 10 00 00 00 00 00 00.
std::vector<uint8_t> U64s(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> out;
    for (uint64_t v : values) {
        for (int i = 0; i < 8; ++i) {
            out.push_back(uint8_t(v >> (8 * i)));
        }
    }
    return out;
}

class FlashLayout : public ::testing::Test {
  protected:
    // Every HOB made from here on starts filled with kFill, so bytes a producer leaves unwritten
    // can be told apart from written zeros.
    FlashLayout() { emu.foundation().SetNewHobFill(kFill); }

    void AddDirectory(const std::vector<Area>& areas, std::optional<uint32_t> count = {}) {
        emu.foundation().AddGuidHob(FLASH_DIRECTORY_GUID, DirectoryBytes(areas, count));
    }
    // Writes a firmware-volume header built from spec into the emulated flash at base, where the
    // store-base lookup reads it.
    void PlaceFv(uint32_t base, const formats::FvHeaderSpec& spec) {
        emu.platform().flash().Write(base, formats::BuildFvHeader(spec));
    }

    // The data of the only HOB of that GUID, as many bytes as asked for.
    std::vector<uint8_t> Hob(const EFI_GUID& guid, size_t size) {
        std::vector<uint8_t*> hobs = emu.foundation().FindGuidHobs(guid);
        // Zero and several both fail the test; the caller then gets an empty vector.
        if (hobs.size() != 1) {
            ADD_FAILURE() << "expected one HOB " << host::GuidToString(guid) << ", found "
                          << hobs.size();
            return {};
        }
        return std::vector<uint8_t>(hobs[0], hobs[0] + size);
    }
    // Layout, Regions and Data read the leading bytes of their one HOB as the structure.
    NV_STORE_LAYOUT Layout() {
        NV_STORE_LAYOUT l;
        std::vector<uint8_t> b = Hob(NV_STORE_LAYOUT_GUID, sizeof l);
        std::memcpy(&l, b.data(), sizeof l);
        return l;
    }
    FLASH_REGIONS Regions() {
        FLASH_REGIONS r;
        std::vector<uint8_t> b = Hob(FLASH_REGIONS_GUID, sizeof r);
        std::memcpy(&r, b.data(), sizeof r);
        return r;
    }
    DATA_AREA Data() {
        DATA_AREA d;
        std::vector<uint8_t> b = Hob(DATA_AREA_GUID, sizeof d);
        std::memcpy(&d, b.data(), sizeof d);
        return d;
    }

    // Holds the HOB list, the flash and the services; emu.NewBoot() starts a new boot within the
    // same test.
    host::Emulator emu;
};

// Eight kFill bytes read as one 64-bit value: a HOB field still equal to this was never written.
constexpr uint64_t kUnwritten = 0x5A5A5A5A5A5A5A5Aull;

// ---- The built-in case, after the module's entry point ----

TEST_F(FlashLayout, BuiltInLayoutHobsByteForByteAfterModuleEntry) {
    // With no directory the layout looks for the volume header at 0xFFF00000; with erased flash
    // the store base is that address itself, as the failing-HOB test checks.
    PlaceFv(0xFFF00000u, formats::FvHeaderSpec{}); // HeaderLength 0x48, no extended header
    ASSERT_EQ(emu.RunModuleEntry(), EFI_SUCCESS);

    // The header's 0x48 bytes, rounded up to 4 KiB, put the store at 0xFFF00000 + 0x1000.
    const uint64_t s = 0xFFF01000;
    std::vector<uint8_t> layout =
        U64s({0xEFE000, 0x7000, s, s + 0x8000, 0x1000, s + 0x7000, s + 0xF000});
    // The NV layout HOB holds 80 data bytes: the seven 64-bit values fill 56 and the last 24 keep
    // the fill.
    std::vector<uint8_t> nv = layout;
    nv.resize(80, kFill);
    EXPECT_EQ(Hob(NV_STORE_LAYOUT_GUID, 80), nv);

    // The regions HOB starts with the same 56 layout bytes, then RegionCount 2 and two slots of
    // base and size.
    std::vector<uint8_t> regions = layout;
    std::vector<uint8_t> rest = U64s({2, 0xFF317000, 0xC0000, 0xFFEC0000, 0x40000});
    regions.insert(regions.end(), rest.begin(), rest.end());
    // 56 + 5 * 8 = 96 bytes are written, so the last 16 of the 112 keep the fill.
    regions.resize(112, kFill);
    EXPECT_EQ(Hob(FLASH_REGIONS_GUID, 112), regions);

    // Size, EntryValue and Base, in that order, with the built-in values since no directory
    // exists.
    EXPECT_EQ(Hob(DATA_AREA_GUID, 24), U64s({0x10000, 0xDAF000, 0xFFEB0000}));
}

TEST_F(FlashLayout, HobsAreMadeInOrderWithTheirDataSizes) {
    PublishFlashLayout(emu.services());
    // Each HobLength is the 24-byte GUID HOB header (the 8-byte generic header plus the 16-byte
    // GUID) plus the data size.
    std::vector<std::pair<const EFI_GUID*, uint16_t>> expect = {{&NV_STORE_LAYOUT_GUID, 24 + 80},
                                                                {&FLASH_REGIONS_GUID, 24 + 112},
                                                                {&DATA_AREA_GUID, 24 + 24}};
    size_t next = 0;
    for (EFI_HOB_GENERIC_HEADER* h : emu.foundation().Hobs()) {
        // Other HOBs may sit between the three; once all three are seen, later ones are skipped so
        // next never runs past the end of expect.
        if (h->HobType != EFI_HOB_TYPE_GUID_EXTENSION || next == expect.size()) {
            continue;
        }
        auto* guid_hob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
        // A HOB counts only when it has the GUID expected next, so the three must appear in this
        // order.
        if (std::memcmp(&guid_hob->Name, expect[next].first, 16) == 0) {
            EXPECT_EQ(h->HobLength, expect[next].second);
            ++next;
        }
    }
    EXPECT_EQ(next, expect.size());
}

// ---- Store base behind the "VAROFW" volume header ----

TEST_F(FlashLayout, StoreBaseFollowsTheVolumeHeaderInSixtyFourBits) {
    // Each lambda changes one field of a default header spec.
    auto ext = [](uint32_t size) {
        formats::FvHeaderSpec s;
        s.ext_header_size = size;
        return s;
    };
    auto no_signature = [] {
        formats::FvHeaderSpec s;
        s.signature = false;
        return s;
    };
    // The extended header sits 0xFFF0 past the base; at base 0xFFFFF000 that is above 4 GiB.
    auto far_ext = [] {
        formats::FvHeaderSpec s;
        s.ext_header_size = 20;
        s.ext_header_offset = 0xFFF0;
        return s;
    };
    // The store base is the end of the header, or of its extended header, rounded up to 4 KiB and
    // kept in 64 bits; with no readable header it is the base rounded up. Passing 4 GiB:
    // 0xFFF00000 + 0x48 + 0xFFFFFFFF = 0x1FFF00047, rounded to 0x1FFF01000. Unaligned base:
    // 0xFFE00010 rounds to 0xFFE01000.
    struct Case {
        const char* name;
        uint32_t base;
        std::optional<formats::FvHeaderSpec> fv; // none: erased flash at the base
        uint64_t store;
    } cases[] = {
        {"no header", 0xFFF00000u, {}, 0xFFF00000},
        {"no signature", 0xFFF00000u, no_signature(), 0xFFF00000},
        {"header 0x48", 0xFFF00000u, formats::FvHeaderSpec{}, 0xFFF01000},
        {"header and extended header up to 4 KiB", 0xFFF00000u, ext(0x1000 - 0x48), 0xFFF01000},
        {"header and extended header ending on 4 KiB", 0xFFF00000u, ext(0x2000 - 0x48), 0xFFF02000},
        {"one byte more", 0xFFF00000u, ext(0x2000 - 0x48 + 1), 0xFFF03000},
        {"unaligned base, no header", 0xFFE00010u, {}, 0xFFE01000},
        {"header in the last page: store at 4 GiB", 0xFFFFF000u, formats::FvHeaderSpec{},
         0x100000000ull},
        {"extended header size passing 4 GiB", 0xFFF00000u, ext(0xFFFFFFFFu), 0x1FFF01000ull},
        {"extended header beyond 4 GiB is not read", 0xFFFFF000u, far_ext(), 0x100000000ull},
        {"nothing mapped at the base", 0x00200000u, {}, 0x00200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from erased flash and a new boot, so no header or HOB of an earlier
        // case is seen; the fill is set again for the new boot's HOBs.
        emu.platform().flash().Erase();
        emu.NewBoot();
        emu.foundation().SetNewHobFill(kFill);
        // The VAROFW entry's Base is where the volume header is looked for.
        AddDirectory({{"VAROFW", 0, 0x11000, c.base}});
        if (c.fv) {
            std::vector<uint8_t> header = formats::BuildFvHeader(*c.fv);
            // Only what lies below 4 GiB can be written (the extended header
            // placed past the top is left out).
            header.resize(std::min<uint64_t>(header.size(), 0x100000000ull - c.base));
            emu.platform().flash().Write(c.base, header);
            // The format library's own computation must agree with the table.
            EXPECT_EQ(formats::FvStoreBase(c.base, *c.fv), c.store);
        }
        PublishFlashLayout(emu.services());
        NV_STORE_LAYOUT l = Layout();
        EXPECT_EQ(l.StoreBase, c.store);
        // The other three bases lie at fixed offsets from the store base.
        EXPECT_EQ(l.AltStoreBase, c.store + 0x8000);
        EXPECT_EQ(l.AuxBase, c.store + 0x7000);
        EXPECT_EQ(l.AltAuxBase, c.store + 0xF000);
        // The first 56 bytes of the regions HOB repeat the layout.
        EXPECT_EQ(std::memcmp(Regions().Layout, &l, 56), 0);
    }
}

// ---- Directory lookups ----

TEST_F(FlashLayout, FindFlashAreaNameRules) {
    // A name matches only when it equals the entry's name exactly, case included; of equal entries
    // the first wins.
    AddDirectory({
        {"VAROPM", 1, 0x100, 0xFF000000u},
        {"VAROPM", 2, 0x200, 0xFF100000u}, // duplicate: never used
        {"NvStorage1", 3, 0x300, 0xFF200000u},
        {"VARODATAXXXX", 4, 0x400, 0xFF300000u}, // 12 bytes, no terminator
        {"varofw", 5, 0x500, 0xFF400000u},
        {"VARO", 6, 0x600, 0xFF500000u},
    });
    struct Case {
        const char* name;
        const char* wanted;
        EFI_STATUS status;
        uint32_t entry_value;
    } cases[] = {
        {"first of two equal names", "VAROPM", EFI_SUCCESS, 1},
        {"wanted name is a prefix of an entry", "NvStorage", EFI_NOT_FOUND, 0},
        {"entry is a prefix of the wanted name", "VAROX", EFI_NOT_FOUND, 0},
        {"unterminated 12-byte entry against its first 8 bytes", "VARODATA", EFI_NOT_FOUND, 0},
        {"unterminated 12-byte entry against its first 11 bytes", "VARODATAXXX", EFI_NOT_FOUND, 0},
        {"entry behind the unterminated one", "varofw", EFI_SUCCESS, 5},
        {"case differs", "VAROFW", EFI_NOT_FOUND, 0},
        {"short entry name", "VARO", EFI_SUCCESS, 6},
        {"absent", "Missing", EFI_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FLASH_AREA_ENTRY area{};
        // Copying at most 11 characters into a zeroed entry keeps the Name terminated.
        std::strncpy(area.Name, c.wanted, 11);
        // A marker Size shows whether a failed lookup wrote anything.
        area.Size = 0xEEEE;
        EXPECT_EQ(FindFlashArea(&area), c.status);
        EXPECT_EQ(area.EntryValue, c.entry_value);
        if (c.status != EFI_SUCCESS) {
            EXPECT_EQ(area.Size, 0xEEEEu) << "nothing written on failure";
        }
    }
}

TEST_F(FlashLayout, GetFlashAreaResults) {
    FLASH_AREA_RESULTS results{};
    // Markers in base and size show that a failed call leaves them alone.
    uint32_t base = 0x11, size = 0x22;
    EXPECT_EQ(GetFlashArea(&results, "VARODATA", &base, &size), EFI_NOT_FOUND)
        << "no directory at all";
    FLASH_AREA_ENTRY probe{};
    std::strcpy(probe.Name, "VARODATA");
    // With no directory HOB the lookup itself reports EFI_UNSUPPORTED, while GetFlashArea reports
    // EFI_NOT_FOUND.
    EXPECT_EQ(FindFlashArea(&probe), EFI_UNSUPPORTED);
    EXPECT_EQ(base, 0x11u);
    EXPECT_EQ(size, 0x22u);

    AddDirectory(
        {{"VARODATA", 0xABC, 0x2000, 0xFF800000u}, {"VAROPM", 0xDEF, 0x3000, 0xFF900000u}});
    EXPECT_EQ(GetFlashArea(&results, "VAROPM", &base, &size), EFI_SUCCESS);
    EXPECT_EQ(base, 0xFF900000u);
    EXPECT_EQ(size, 0x3000u);
    // VAROPM was found, yet DataEntryValue stays untouched.
    EXPECT_EQ(results.DataEntryValue, 0u) << "EntryValue is kept for VARODATA only";
    EXPECT_EQ(GetFlashArea(&results, "VARODATA", &base, &size), EFI_SUCCESS);
    EXPECT_EQ(results.DataEntryValue, 0xABCu);
    EXPECT_EQ(GetFlashArea(&results, "VARODATA_LONG", &base, &size), EFI_NOT_FOUND)
        << "more than 11 characters";
}

// 300 entries are written and counted, but the search stops after entry 254: indexes 0 and 254 are
// found, 255 and 299 are not.
TEST_F(FlashLayout, DirectoryIsReadNoFurtherThanTwoHundredFiftyFiveEntries) {
    std::vector<Area> areas;
    for (int i = 0; i < 300; ++i) {
        areas.push_back(
            {"Area" + std::to_string(i), uint32_t(i), 0x1000, 0xFF000000u + 0x1000u * i});
    }
    AddDirectory(areas);
    for (int i : {0, 254, 255, 299}) {
        SCOPED_TRACE(i);
        FLASH_AREA_ENTRY area{};
        std::strcpy(area.Name, ("Area" + std::to_string(i)).c_str());
        EXPECT_EQ(FindFlashArea(&area), i < 255 ? EFI_SUCCESS : EFI_NOT_FOUND);
    }
}

// A Count larger than the HOB holds would read the bytes of the HOB behind
// it as entries. The GUID HOB made here lines up so that its Name's last four
// bytes and its data form an entry named "VAROPM" at index 3 of the
// directory; the directory itself holds two entries and claims five.
TEST_F(FlashLayout, DirectoryIsReadNoFurtherThanItsHobHolds) {
    AddDirectory({{"NvStorage", 0, 0x1000, 0xFF000000u}, {"VAROFW", 0, 0x1000, 0xFF100000u}}, 5);
    // Directory HOB: 24 + 4 + 48 = 76 bytes, rounded to 80. Entry 3 would
    // start at 24 + 4 + 72 = 100: bytes 12..15 of the next HOB's Name, then
    // its data.
    EFI_GUID trap = MakeGuid("11111111-2222-3333-4444-000000000000");
    // Data4[4..7] are the GUID's last four bytes, which would form the first four bytes of entry
    // 3's Name.
    std::memcpy(&trap.Data4[4], "VARO", 4);
    std::vector<uint8_t> data(24, 0);
    // The data's first 8 bytes complete the 12-byte Name "VAROPM", padded with zeros.
    std::memcpy(data.data(), "PM", 2);
    const uint32_t fields[3] = {7, 0x5000, 0xFFAA0000u};
    // Data bytes 8..19 would be that entry's EntryValue, Size and Base.
    std::memcpy(data.data() + 8, fields, 12);
    uint8_t* trap_data = static_cast<uint8_t*>(emu.foundation().AddGuidHob(trap, data));
    uint8_t* dir_data = emu.foundation().FindGuidHobs(FLASH_DIRECTORY_GUID)[0];
    // 4 + 3 * 24 + 4 is the Count, three entries and the four Name bytes held in the GUID.
    ASSERT_EQ(dir_data + 4 + 3 * 24 + 4, trap_data) << "the fixture relies on adjacent HOBs";

    FLASH_AREA_ENTRY area{};
    std::strcpy(area.Name, "VAROPM");
    // Not found: the search keeps to the 52 data bytes, which hold two entries, whatever Count
    // says.
    EXPECT_EQ(FindFlashArea(&area), EFI_NOT_FOUND);
    std::strcpy(area.Name, "VAROFW");
    EXPECT_EQ(FindFlashArea(&area), EFI_SUCCESS);

    // A directory too short to hold even its Count has no entries.
    emu.NewBoot();
    // Two bytes cannot hold the 4-byte Count, so no entry is read.
    emu.foundation().AddGuidHob(FLASH_DIRECTORY_GUID, std::vector<uint8_t>{1, 0});
    EXPECT_EQ(FindFlashArea(&area), EFI_NOT_FOUND);
}

// ---- What the directory changes in the HOBs ----

TEST_F(FlashLayout, DirectoryAreasFillTheRegionAndDataHobs) {
    // NvStorage goes to slot 0, VAROPM to slot 1 and VARODATA to the data HOB; a size-0 VAROPM
    // drops the count to 1 and leaves slot 1 unwritten.
    struct Case {
        const char* name;
        std::vector<Area> areas;
        uint64_t count;
        FLASH_REGION_SLOT slot0, slot1; // slot 1 {kUnwritten, kUnwritten} when not written
        DATA_AREA data;
    } cases[] = {
        {"all four areas",
         {{"VAROFW", 0, 0x20000, 0xFF800000u},
          {"NvStorage", 9, 0x10000, 0xFF700000u},
          {"VAROPM", 9, 0x8000, 0xFF600000u},
          {"VARODATA", 0x1234, 0x4000, 0xFF500000u}},
         2,
         {0xFF700000u, 0x10000},
         {0xFF600000u, 0x8000},
         {0x4000, 0x1234, 0xFF500000u}},
        {"VAROPM of size 0: one region",
         {{"VAROPM", 0, 0, 0xFF600000u}},
         1,
         {0xFF317000u, 0xC0000},
         {kUnwritten, kUnwritten},
         {0x10000, 0xDAF000, 0xFFEB0000u}},
        {"VARODATA of size 0: initial values stay",
         {{"VARODATA", 0x1234, 0, 0xFF500000u}},
         2,
         {0xFF317000u, 0xC0000},
         {0xFFEC0000u, 0x40000},
         {0x10000, 0x1B1000, 0xFF7C5000u}},
        {"NvStorage of size 0 goes in unchanged",
         {{"NvStorage", 0, 0, 0xFF700000u}},
         2,
         {0xFF700000u, 0},
         {0xFFEC0000u, 0x40000},
         {0x10000, 0xDAF000, 0xFFEB0000u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu.NewBoot();
        emu.foundation().SetNewHobFill(kFill);
        AddDirectory(c.areas);
        PublishFlashLayout(emu.services());
        FLASH_REGIONS r = Regions();
        EXPECT_EQ(r.RegionCount, c.count);
        EXPECT_EQ(r.Slots[0].Base, c.slot0.Base);
        EXPECT_EQ(r.Slots[0].Size, c.slot0.Size);
        EXPECT_EQ(r.Slots[1].Base, c.slot1.Base);
        EXPECT_EQ(r.Slots[1].Size, c.slot1.Size);
        // Only two slots are ever written here, so slot 2 keeps the fill.
        EXPECT_EQ(r.Slots[2].Base, kUnwritten);
        DATA_AREA d = Data();
        EXPECT_EQ(d.Size, c.data.Size);
        EXPECT_EQ(d.EntryValue, c.data.EntryValue);
        EXPECT_EQ(d.Base, c.data.Base);
    }
}

// Each pass makes the nth HOB creation fail; the HOBs are created in the order NV layout, regions,
// data, so only the HOB in that position is missing and the other two are still made.
TEST_F(FlashLayout, HobThatCannotBeCreatedIsSkippedAndTheOthersAreStillMade) {
    for (uint32_t failing : {1u, 2u, 3u}) {
        SCOPED_TRACE(failing);
        emu.NewBoot();
        emu.foundation().SetNewHobFill(kFill);
        emu.foundation().FailCall(host::Service::CreateHob, failing);
        PublishFlashLayout(emu.services());
        EXPECT_EQ(emu.foundation().FindGuidHobs(NV_STORE_LAYOUT_GUID).size(),
                  failing == 1 ? 0u : 1u);
        EXPECT_EQ(emu.foundation().FindGuidHobs(FLASH_REGIONS_GUID).size(), failing == 2 ? 0u : 1u);
        EXPECT_EQ(emu.foundation().FindGuidHobs(DATA_AREA_GUID).size(), failing == 3 ? 0u : 1u);
        if (failing != 2) {
            EXPECT_EQ(Regions().RegionCount, 2u);
            // With erased flash the store base is the built-in base itself, and the regions HOB
            // still carries it when the NV layout HOB was not made.
            EXPECT_EQ(Regions().Layout[2], 0xFFF00000u);
        }
        if (failing != 3) {
            // 0xDAF000 is the built-in data EntryValue seen in the first test.
            EXPECT_EQ(Data().EntryValue, 0xDAF000u);
        }
    }
}

} // namespace
