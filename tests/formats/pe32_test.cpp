/*
 * Tests the formats library's PE32 parser, relocation, flattening and in-place rebase on images
 * built by pe32_builder.h from SmallDriver and FlatDriver. Each test builds a fresh image and,
 * where needed, changes header fields by offset. It then checks the result or the exact one-line
 * error, which begins with the name passed to the call. The damage offsets assume the builder's
 * layout for the small driver: headers up to 0x1C0, .text raw data at 0x1C0, .data at 0x200 and
 * .reloc at 0x220, for 576 bytes in all and a SizeOfImage of 0x2A0.
 */
#include <gtest/gtest.h>

#include <functional>

#include "formats/pe32.h"
#include "tests/formats/pe32_builder.h"

namespace {

using namespace pe32test;

// The builder adds .reloc as a third section. Its one block, at page 0x200, yields a HIGHLOW at
// 0x210 and the ABSOLUTE pad entry 0x0000, so two relocations are expected.
TEST(Pe32Parse, SmallDriverParses) {
    std::vector<uint8_t> f = BuildPe32(SmallDriver());
    std::string error;
    auto img = formats::ParsePe32(f, "d.efi", error);
    ASSERT_TRUE(img) << error;
    EXPECT_EQ(img->machine, formats::kPeMachineI386);
    EXPECT_EQ(img->subsystem, formats::kSubsystemEfiBootServiceDriver);
    EXPECT_EQ(img->entry_point, 0x200u);
    ASSERT_EQ(img->sections.size(), 3u);
    EXPECT_EQ(img->sections[1].name, ".data");
    // Expected to be the 0x20 bytes of file data, not the 0x40 the section spans in memory.
    EXPECT_EQ(img->sections[1].LoadedRawSize(), 0x20u);
    ASSERT_EQ(img->relocations.size(), 2u);
    EXPECT_EQ(img->relocations[0].rva, 0x210u);
    EXPECT_EQ(img->relocations[0].type, formats::kRelocHighLow);
    EXPECT_EQ(img->relocations[1].type, formats::kRelocAbsolute);
    EXPECT_EQ(formats::SubsystemName(img->subsystem), "EFI boot-service driver");
}

// Each row damages the small driver one way; the refusal is one line naming
// the file and the problem.
struct BadCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* error; // the whole message after "d.efi: "
};

// Offsets follow the small driver's layout. The section table starts at 0x138 and its three
// 40-byte entries end at 0x1B0. SizeOfHeaders is 0x1C0. The .reloc block at file 0x220 has its
// page at 0x220, its size at 0x224 and its entries from 0x228. A directory of 120 bytes holds 96 +
// 3 * 8, too few for 16 directories.
const BadCase kBadCases[] = {
    {"empty", [](auto& f) { f.clear(); }, "not a PE32 file: no MZ signature"},
    {"no MZ", [](auto& f) { f[0] = 'X'; }, "not a PE32 file: no MZ signature"},
    {"cut DOS header", [](auto& f) { f.resize(40); },
     "truncated file: 40 bytes, the DOS header needs 64"},
    {"PE offset past end", [](auto& f) { Put32(f, 0x3C, 0x10000); },
     "truncated file: the PE signature at 0x10000 is past its end (576 bytes)"},
    {"no PE signature", [](auto& f) { f[kPeOffset] = 'N'; },
     "not a PE32 file: no PE signature at 0x40"},
    {"cut COFF header", [](auto& f) { f.resize(kCoff + 10); },
     "truncated file: the COFF header at 0x44 is cut off"},
    {"x64 machine", [](auto& f) { Put16(f, kCoff, 0x8664); },
     "wrong machine 0x8664 (IA32 is 0x14C)"},
    {"PE32+", [](auto& f) { Put16(f, kOpt, 0x20B); },
     "not a PE32 file: optional header magic 0x20B (PE32+), PE32 is 0x10B"},
    {"ROM image magic", [](auto& f) { Put16(f, kOpt, 0x107); },
     "not a PE32 file: optional header magic 0x107, PE32 is 0x10B"},
    {"short optional header", [](auto& f) { Put16(f, kCoff + 16, 64); },
     "optional header of 64 bytes is too short for PE32 (96 before the data directories)"},
    {"cut optional header", [](auto& f) { f.resize(kOpt + 100); },
     "truncated file: the optional header at 0x58 of 224 bytes is cut off"},
    {"too many directories", [](auto& f) { Put32(f, kOpt + 92, 17); },
     "optional header claims 17 data directories (at most 16)"},
    {"directories past optional header", [](auto& f) { Put16(f, kCoff + 16, 120); },
     "optional header of 120 bytes cannot hold its 16 data directories"},
    {"section table past end", [](auto& f) { Put16(f, kCoff + 2, 60); },
     "truncated file: the section table of 60 entries at 0x138 is cut off"},
    {"headers miss section table", [](auto& f) { Put32(f, kOpt + 60, 0x100); },
     "SizeOfHeaders 0x100 does not cover the section table, which ends at 0x1B0"},
    {"headers past end", [](auto& f) { f.resize(0x1BF); },
     "truncated file: SizeOfHeaders is 0x1C0, the file 447 bytes"},
    {"image smaller than headers", [](auto& f) { Put32(f, kOpt + 56, 0x100); },
     "SizeOfImage 0x100 is smaller than the headers (0x1C0)"},
    {"section data outside file", [](auto& f) { Put32(f, kSectionTable + 20, 0x10000); },
     "section 0 (.text) raw data 0x10000+0x40 outside the file (576 bytes)"},
    {"file cut in a section", [](auto& f) { f.resize(0x1F0); },
     "section 0 (.text) raw data 0x1C0+0x40 outside the file (496 bytes)"},
    {"section outside image", [](auto& f) { Put32(f, kSectionTable + 40 + 8, 0x1000); },
     "section 1 (.data) at RVA 0x240+0x1000 outside the image (SizeOfImage 0x2A0)"},
    {"section over headers", [](auto& f) { Put32(f, kSectionTable + 12, 0x100); },
     "section 0 (.text) at RVA 0x100 overlaps the headers (0x1C0 bytes)"},
    {"overlapping sections", [](auto& f) { Put32(f, kSectionTable + 40 + 12, 0x220); },
     "section 0 (.text) and section 1 (.data) overlap"},
    {"entry outside image", [](auto& f) { Put32(f, kOpt + 16, 0x5000); },
     "entry point 0x5000 outside the image (SizeOfImage 0x2A0)"},
    {"directory outside image",
     [](auto& f) {
         // Directory 2 sits at kOpt + 96 + 8 * 2. RVA 0x10000 lies far beyond SizeOfImage 0x2A0.
         Put32(f, kOpt + 96 + 8 * 2, 0x10000);
         Put32(f, kOpt + 100 + 8 * 2, 4);
     },
     "data directory 2 at RVA 0x10000+0x4 outside the image (SizeOfImage 0x2A0)"},
    {"relocations in zero-fill",
     [](auto& f) {
         // Directory 5, the relocations, is pointed at RVA 0x270. That is inside .data's memory
         // span 0x240 to 0x280 but past its 0x20 raw bytes, which end at 0x260, so no file bytes
         // back it.
         Put32(f, kOpt + 96 + 8 * 5, 0x270);
         Put32(f, kOpt + 100 + 8 * 5, 8);
     },
     "relocation directory at RVA 0x270+0x8 outside the file (not within one section's raw data)"},
    {"relocation block past directory", [](auto& f) { Put32(f, 0x224, 0x40); },
     "relocation block at RVA 0x280 of 0x40 bytes outside the relocation directory (0xC bytes "
     "left)"},
    {"relocation block too small", [](auto& f) { Put32(f, 0x224, 4); },
     "relocation block at RVA 0x280 has size 0x4 (at least 8 and even)"},
    {"relocation directory cut in a block header",
     [](auto& f) {
         // Growing .reloc's VirtualSize to 0x14 keeps the new 0x10-byte directory inside the
         // section. After the 0xC-byte block, 4 bytes remain at RVA 0x28C, too few for a block
         // header.
         Put32(f, kSectionTable + 80 + 8, 0x14);
         Put32(f, kOpt + 100 + 8 * 5, 0x10);
     },
     "relocation block at RVA 0x28C outside the relocation directory (4 bytes left, a block header "
     "needs 8)"},
    {"DIR64 relocation", [](auto& f) { Put16(f, 0x228, 0xA010); },
     "relocation type 10 at RVA 0x210 not supported (only ABSOLUTE and HIGHLOW)"},
    {"relocation writing outside image", [](auto& f) { Put32(f, 0x220, 0x1000); },
     "relocation at RVA 0x1010 writes outside the image (0x2A0 bytes)"},
    {"relocation straddling image end",
     [](auto& f) {
         // Page 0x290 plus offset 0xE of the HIGHLOW entry 0x300E puts its 4 bytes at 0x29E to
         // 0x2A2, two past SizeOfImage 0x2A0.
         Put32(f, 0x220, 0x290);
         Put16(f, 0x228, 0x300E);
     },
     "relocation at RVA 0x29E writes outside the image (0x2A0 bytes)"},
};

TEST(Pe32Parse, BadInputsGiveOneLineErrors) {
    const std::vector<uint8_t> good = BuildPe32(SmallDriver());
    // The rows' offsets assume this layout.
    ASSERT_EQ(good.size(), 576u);
    // 0x280 is .reloc's RVA, which the relocation rows rely on.
    ASSERT_EQ(Get32(good, kOpt + 96 + 8 * 5), 0x280u);
    // Every row must fail, give exactly "d.efi: " plus its message, and hold no newline.
    for (const BadCase& c : kBadCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = good;
        c.damage(f);
        std::string error;
        EXPECT_FALSE(formats::ParsePe32(f, "d.efi", error));
        EXPECT_EQ(error, std::string("d.efi: ") + c.error);
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(Pe32Relocate, AppliesHighLowForNewBase) {
    std::vector<uint8_t> f = BuildPe32(SmallDriver());
    std::string error;
    auto img = formats::ParsePe32(f, "d.efi", error);
    ASSERT_TRUE(img) << error;
    // The buffer stands for the loaded image of SizeOfImage bytes. .text's raw bytes are copied
    // from file 0x1C0 to RVA 0x200, so the word at 0x210 holds 0x260.
    std::vector<uint8_t> mem(img->size_of_image, 0);
    std::memcpy(mem.data(), f.data(), 0x200);
    std::memcpy(mem.data() + 0x200, f.data() + 0x1C0, 0x40);
    // Moving from base 0 to 0x10000000 is a delta of 0x10000000, so 0x260 becomes 0x10000260.
    ASSERT_TRUE(formats::ApplyRelocations(*img, mem, 0x10000000, "d.efi", error)) << error;
    EXPECT_EQ(Get32(mem, 0x210), 0x10000260u);
    // Moving back restores the bytes.
    img->image_base = 0x10000000;
    ASSERT_TRUE(formats::ApplyRelocations(*img, mem, 0, "d.efi", error));
    EXPECT_EQ(Get32(mem, 0x210), 0x260u);

    // 0x100 bytes cannot hold the 0x2A0-byte image, so the call fails with both sizes in hex.
    std::vector<uint8_t> small(0x100);
    EXPECT_FALSE(formats::ApplyRelocations(*img, small, 0x1000, "d.efi", error));
    EXPECT_EQ(error, "d.efi: image of 0x2A0 bytes does not fit its buffer of 0x100 bytes");
}

TEST(Pe32Relocate, StrippedImageCannotMove) {
    std::vector<uint8_t> f = BuildPe32(SmallDriver());
    // 0x2103 is the builder's 0x2102 plus 0x0001, the PE flag for stripped relocations.
    Put16(f, kCoff + 18, 0x2103);
    std::string error;
    auto img = formats::ParsePe32(f, "d.efi", error);
    ASSERT_TRUE(img) << error;
    std::vector<uint8_t> mem(img->size_of_image, 0);
    // Staying at the linked base 0 is accepted. Only a different base fails.
    EXPECT_TRUE(formats::ApplyRelocations(*img, mem, 0, "d.efi", error));
    EXPECT_FALSE(formats::ApplyRelocations(*img, mem, 0x1000, "d.efi", error));
    EXPECT_EQ(error, "d.efi: relocations stripped: the image cannot move from 0x0 to 0x1000");
}

// A driver whose sections sit at their RVAs in the file and carry all their
// bytes: what a firmware volume holds to run in place.
ImageSpec FlatDriver() {
    ImageSpec spec = SmallDriver();
    // With .text moved down to RVA 0x1C0, right behind the headers, each section's raw data lands
    // at its RVA. .text is at 0x1C0, .data at 0x200 (padded to its full 0x40) and .reloc at 0x240.
    spec.sections[0].rva = 0x1C0;
    spec.sections[0].raw_offset = 0x1C0;
    spec.sections[1].rva = 0x200;
    spec.sections[1].data.resize(0x40, 0);
    // The pointer now targets 0x220 (.data + 0x20), and its relocation moves to page 0x1C0, offset
    // 0x10, to match the moved .text.
    uint32_t target = 0x220;
    std::memcpy(spec.sections[0].data.data() + 0x10, &target, 4);
    spec.relocs = {{0x1C0, {uint16_t(0x3000 | 0x10), 0}}};
    spec.entry = 0x1C0;
    return spec;
}

TEST(Pe32Flat, RecognisesFlatLayout) {
    std::string error;
    auto small = formats::ParsePe32(BuildPe32(SmallDriver()), "d.efi", error);
    ASSERT_TRUE(small) << error;
    // SmallDriver's .text has raw data at 0x1C0 but RVA 0x200, and .data is zero-filled past
    // 0x260, so it is not flat.
    EXPECT_FALSE(formats::IsFlatLayout(*small));
    auto flat = formats::ParsePe32(BuildPe32(FlatDriver()), "f.efi", error);
    ASSERT_TRUE(flat) << error;
    EXPECT_TRUE(formats::IsFlatLayout(*flat));
}

TEST(Pe32Flat, FlattenPutsEachSectionAtItsRvaAndRebaseWorksOnTheResult) {
    const std::vector<uint8_t> f = BuildPe32(SmallDriver());
    std::string error;
    auto out = formats::FlattenPe32(f, "d.efi", error);
    ASSERT_TRUE(out) << error;
    auto img = formats::ParsePe32(*out, "d.efi", error);
    ASSERT_TRUE(img) << error;
    EXPECT_TRUE(formats::IsFlatLayout(*img));
    // A flattened file is exactly SizeOfImage bytes, with each section at its RVA and .data's
    // zero-fill written out.
    EXPECT_EQ(out->size(), img->size_of_image);
    EXPECT_EQ((*out)[0x200], 0xC3);                         // .text
    EXPECT_EQ((*out)[0x240], 0x11);                         // .data raw part
    EXPECT_EQ((*out)[0x260], 0x00);                         // .data zero-fill, now in the file
    EXPECT_EQ(Get32(*out, kSectionTable + 40 + 16), 0x40u); // SizeOfRawData covers it

    // From ImageBase 0 to 0xFFF80000, the word at 0x210 becomes 0xFFF80260 and the ImageBase field
    // at kOpt + 28 is rewritten.
    ASSERT_TRUE(formats::RebasePe32InPlace(*out, "d.efi", 0xFFF80000, error)) << error;
    EXPECT_EQ(Get32(*out, 0x210), 0xFFF80260u);
    EXPECT_EQ(Get32(*out, kOpt + 28), 0xFFF80000u);
    // A second rebase starts from the new ImageBase.
    ASSERT_TRUE(formats::RebasePe32InPlace(*out, "d.efi", 0x00100000, error)) << error;
    EXPECT_EQ(Get32(*out, 0x210), 0x00100260u);
}

TEST(Pe32Flat, RebaseRefusesWhatItCannotDoAndLeavesTheFile) {
    std::string error;
    std::vector<uint8_t> f = BuildPe32(SmallDriver());
    const std::vector<uint8_t> before = f;
    EXPECT_FALSE(formats::RebasePe32InPlace(f, "d.efi", 0x1000, error));
    EXPECT_EQ(error, "d.efi: not in flat layout (a section's file data is not at its RVA, or is "
                     "zero-filled in memory): flatten it first");
    // A refused rebase leaves the bytes unchanged.
    EXPECT_EQ(f, before);

    f = BuildPe32(FlatDriver());
    Put16(f, kCoff, 0x8664);
    EXPECT_FALSE(formats::RebasePe32InPlace(f, "f.efi", 0x1000, error));
    EXPECT_EQ(error, "f.efi: wrong machine 0x8664 (IA32 is 0x14C)");

    f = BuildPe32(FlatDriver());
    // Stripped relocations on an otherwise flat image are refused as well; only the unchanged
    // bytes are checked here.
    Put16(f, kCoff + 18, 0x2103);
    const std::vector<uint8_t> stripped = f;
    EXPECT_FALSE(formats::RebasePe32InPlace(f, "f.efi", 0x1000, error));
    EXPECT_EQ(f, stripped);
}

TEST(Pe32Flat, FlattenRefusesWhatItCannotFlatten) {
    std::vector<uint8_t> huge = BuildPe32(SmallDriver());
    Put32(huge, kOpt + 56, 0x10000000);               // SizeOfImage 256 MiB
    Put32(huge, kSectionTable + 40 + 8, 0x08000000);  // .data 128 MiB in memory
    // Moving .reloc and its directory behind the enlarged .data keeps the sections from
    // overlapping, so the size limit is what refuses. 0x8000420 is .reloc's RVA 0x8000400 plus its
    // 0x20 raw bytes, above 64 MiB (0x4000000).
    Put32(huge, kSectionTable + 80 + 12, 0x08000400); // .reloc behind it
    Put32(huge, kOpt + 96 + 8 * 5, 0x08000400);
    std::string error;
    EXPECT_FALSE(formats::FlattenPe32(huge, "d.efi", error));
    EXPECT_EQ(error, "d.efi: cannot flatten: the flat image would be 0x8000420 bytes (more than "
                     "64 MiB)");
}

TEST(Pe32Flat, FlattenRefusesSignedImages) {
    std::vector<uint8_t> f = BuildPe32(SmallDriver());
    // Data directory 4, the security directory, gets a nonzero RVA and size. That is the only
    // change made to the image.
    Put32(f, kOpt + 96 + 8 * 4, 0x380);
    Put32(f, kOpt + 100 + 8 * 4, 8);
    std::string error;
    EXPECT_FALSE(formats::FlattenPe32(f, "d.efi", error));
    EXPECT_EQ(error, "d.efi: cannot flatten a signed image (it has a security directory)");
}

} // namespace
