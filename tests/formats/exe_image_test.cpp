// The executable-image view: parsing and its refusals for PE32, PE32+ and
// TE, relocation for every machine against a relocation of our own and
// against the linker's own output at another base, flat layout, and TE
// images made of PE32 ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "formats/exe/exe_image.h"
#include "tests/formats/pe32_builder.h"

namespace {

using namespace pe32test;
using formats::ExeFormat;
using formats::ExeImage;
using formats::FormatError;

// The text of the FormatError `f` throws, or "" when it throws none.
std::string ErrorOf(const std::function<void()>& f) {
    // Only FormatError is caught; any other exception leaves the test. An empty result is how the
    // tests spell "accepted".
    try {
        f();
    } catch (const FormatError& e) {
        return e.what();
    }
    return "";
}

TEST(ExeParse, SmallDriverParses) {
    // The small driver is a 576-byte IA32 PE32 file with .text at RVA 0x200, .data at 0x240 and
    // its relocation directory at 0x280; the bad-input rows rely on these offsets.
    std::vector<uint8_t> f = BuildPe32(SmallDriver());
    ExeImage img = ExeImage::Parse(f, "d.efi");
    EXPECT_EQ(img.format, ExeFormat::kPe32);
    EXPECT_EQ(img.machine, formats::kMachineIa32);
    EXPECT_EQ(img.subsystem, formats::kSubsystemEfiBootServiceDriver);
    EXPECT_EQ(img.entry_point, 0x200u);
    // In PE32 the ImageBase field is 28 bytes into the optional header.
    EXPECT_EQ(img.image_base_offset, kOpt + 28);
    EXPECT_TRUE(img.Is32Bit());
    ASSERT_EQ(img.sections.size(), 3u);
    EXPECT_EQ(img.sections[1].name, ".data");
    // Only 0x20 of .data's bytes come from the file; the rest of the section is zero-filled in
    // memory, up to 0x280.
    EXPECT_EQ(img.sections[1].LoadedRawSize(), 0x20u);
    // The block holds one HIGHLOW at 0x210 and an ABSOLUTE entry that patches nothing, making the
    // block 8 + 2 * 2 = 0xC bytes.
    ASSERT_EQ(img.relocations.size(), 2u);
    EXPECT_EQ(img.relocations[0].rva, 0x210u);
    EXPECT_EQ(img.relocations[0].type, formats::kRelocHighLow);
    EXPECT_EQ(img.relocations[1].type, formats::kRelocAbsolute);
    EXPECT_EQ(formats::SubsystemName(img.subsystem), "EFI boot-service driver");
    // For a PE image RVA 0 lies at the load address itself; TE images differ.
    EXPECT_EQ(img.RvaZeroAt(0x1000), 0x1000u);
}

// Each row damages the small driver one way; the refusal is one line naming
// the file and the problem.
struct BadCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* error; // the whole message after "d.efi: "
};

// Offsets the rows use: PE signature at 0x40, COFF header at 0x44, a 224-byte optional header at
// 0x58 with data directories from +96, the section table at 0x138 with 40-byte entries, headers of
// 0x1C0, and the relocation block at file offset 0x220 with its page RVA there, its size at 0x224
// and its first entry at 0x228.
const BadCase kBadCases[] = {
    {"empty", [](auto& f) { f.clear(); }, "not a PE32, PE32+ or TE image: no MZ or VZ signature"},
    {"no MZ", [](auto& f) { f[0] = 'X'; }, "not a PE32, PE32+ or TE image: no MZ or VZ signature"},
    {"cut DOS header", [](auto& f) { f.resize(40); },
     "truncated file: 40 bytes, the DOS header needs 64"},
    {"PE offset past end", [](auto& f) { Put32(f, 0x3C, 0x10000); },
     "truncated file: the PE signature at 0x10000 is past its end (576 bytes)"},
    {"no PE signature", [](auto& f) { f[kPeOffset] = 'N'; },
     "not a PE image: no PE signature at 0x40"},
    {"cut COFF header", [](auto& f) { f.resize(kCoff + 10); },
     "truncated file: the COFF header at 0x44 is cut off"},
    {"ROM image magic", [](auto& f) { Put16(f, kOpt, 0x107); },
     "not a PE32 or PE32+ image: optional header magic 0x107 (PE32 is 0x10B, PE32+ 0x20B)"},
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
         // Data directory i holds its RVA at kOpt + 96 + 8 * i and its size four bytes later.
         Put32(f, kOpt + 96 + 8 * 2, 0x10000);
         Put32(f, kOpt + 100 + 8 * 2, 4);
     },
     "data directory 2 at RVA 0x10000+0x4 outside the image (SizeOfImage 0x2A0)"},
    {"relocations in zero-fill",
     [](auto& f) {
         // RVA 0x270 lies in .data's zero-filled part, which no file byte backs.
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
         // Shrinking .reloc to 0x14 bytes and the directory to 0x10 leaves 4 bytes after the
         // 0xC-byte block, too few for another block header.
         Put32(f, kSectionTable + 80 + 8, 0x14);
         Put32(f, kOpt + 100 + 8 * 5, 0x10);
     },
     "relocation block at RVA 0x28C outside the relocation directory (4 bytes left, a block header "
     "needs 8)"},
    {"relocation writing outside image", [](auto& f) { Put32(f, 0x220, 0x1000); },
     "relocation at RVA 0x1010 writes outside the image (0x2A0 bytes)"},
    {"relocation patching the headers", [](auto& f) { Put32(f, 0x220, 0x100); },
     "relocation at RVA 0x110 patches the headers (0x1C0 bytes)"},
    {"relocation patching the relocations", [](auto& f) { Put32(f, 0x220, 0x278); },
     "relocation at RVA 0x288 patches the relocation directory (0x280+0xC)"},
    {"relocation straddling image end",
     [](auto& f) {
         // Page 0x290 plus offset 0xE is RVA 0x29E; its 4-byte write would end at 0x2A2, two bytes
         // past SizeOfImage.
         Put32(f, 0x220, 0x290);
         Put16(f, 0x228, 0x300E);
     },
     "relocation at RVA 0x29E writes outside the image (0x2A0 bytes)"},
};

TEST(ExeParse, BadInputsGiveOneLineErrors) {
    const std::vector<uint8_t> good = BuildPe32(SmallDriver());
    // The rows' offsets assume this layout.
    ASSERT_EQ(good.size(), 576u);
    ASSERT_EQ(Get32(good, kOpt + 96 + 8 * 5), 0x280u);
    for (const BadCase& c : kBadCases) {
        SCOPED_TRACE(c.name);
        // Each row damages a fresh copy, so damages never combine.
        std::vector<uint8_t> f = good;
        c.damage(f);
        EXPECT_EQ(ErrorOf([&] { ExeImage::Parse(f, "d.efi"); }), std::string("d.efi: ") + c.error);
    }
}

// Which relocation types each machine's images may carry: the ones EDK2's
// images of that machine use, and nothing else.
TEST(ExeParse, RelocationTypesPerMachine) {
    // Each row puts one relocation of the given type at RVA 0x210 into an image of the given
    // machine; the messages list the types that machine allows.
    struct Row {
        uint16_t machine;
        uint16_t type;
        const char* error; // "" when accepted
    };
    const Row rows[] = {
        {0x014C, 3, ""},
        {0x014C, 10,
         "relocation type DIR64 (10) at RVA 0x210 not supported in IA32 images (ABSOLUTE, "
         "HIGHLOW)"},
        {0x014C, 1,
         "relocation type HIGH (1) at RVA 0x210 not supported in IA32 images (ABSOLUTE, HIGHLOW)"},
        {0x014C, 7,
         "relocation type ARM_MOV32T (7) at RVA 0x210 not supported in IA32 images (ABSOLUTE, "
         "HIGHLOW)"},
        {0x8664, 10, ""},
        {0x8664, 3, ""},
        {0x8664, 7,
         "relocation type ARM_MOV32T (7) at RVA 0x210 not supported in X64 images (ABSOLUTE, "
         "HIGHLOW, DIR64)"},
        {0xAA64, 10, ""},
        {0xAA64, 9,
         "relocation type 9 at RVA 0x210 not supported in AArch64 images (ABSOLUTE, HIGHLOW, "
         "DIR64)"},
        {0x01C2, 7, ""},
        {0x01C2, 5, ""},
        {0x01C2, 3, ""},
        {0x01C2, 10,
         "relocation type DIR64 (10) at RVA 0x210 not supported in ARM images (ABSOLUTE, HIGHLOW, "
         "ARM_MOV32A, ARM_MOV32T)"},
        {0x0EBC, 3,
         "relocation type HIGHLOW (3) at RVA 0x210 not supported in machine 0xEBC images "
         "(ABSOLUTE only)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "machine " << r.machine << " type " << r.type);
        ImageSpec spec = SmallDriver();
        spec.machine = r.machine;
        // An entry is the type in the top 4 bits and the page offset 0x10 in the low 12; the zero
        // entry is ABSOLUTE.
        spec.relocs = {{0x200, {uint16_t(r.type << 12 | 0x10), 0}}};
        std::vector<uint8_t> f = BuildPe32(spec);
        const std::string error = ErrorOf([&] { ExeImage::Parse(f, "d.efi"); });
        // An empty error in the row means the image must parse.
        EXPECT_EQ(error, *r.error ? std::string("d.efi: ") + r.error : "");
    }
}

TEST(ExeRelocate, AppliesHighLowForNewBase) {
    std::vector<uint8_t> f = BuildPe32(SmallDriver());
    ExeImage img = ExeImage::Parse(f, "d.efi");
    std::vector<uint8_t> mem(img.size_of_image, 0);
    // The headers end at 0x1C0, so copying the file's first 0x200 bytes covers them.
    std::memcpy(mem.data(), f.data(), 0x200);
    // .text's 0x40 raw bytes move from file offset 0x1C0 to their RVA 0x200, where the relocated
    // word lies.
    std::memcpy(mem.data() + 0x200, f.data() + 0x1C0, 0x40);
    img.ApplyRelocations(mem, 0x10000000, "d.efi");
    // The word at 0x210 held 0x260 at base 0; the delta 0x10000000 is added.
    EXPECT_EQ(Get32(mem, 0x210), 0x10000260u);
    // Moving back restores the bytes.
    img.image_base = 0x10000000;
    // With image_base set to the new base, linking at 0 subtracts the same delta.
    img.ApplyRelocations(mem, 0, "d.efi");
    EXPECT_EQ(Get32(mem, 0x210), 0x260u);

    std::vector<uint8_t> small(0x100);
    EXPECT_EQ(ErrorOf([&] { img.ApplyRelocations(small, 0x1000, "d.efi"); }),
              "d.efi: image of 0x2A0 bytes does not fit its buffer of 0x100 bytes");
}

TEST(ExeRelocate, StrippedImageCannotMove) {
    std::vector<uint8_t> f = BuildPe32(SmallDriver());
    // 0x2103 in Characteristics sets the PE flag IMAGE_FILE_RELOCS_STRIPPED (bit 0).
    Put16(f, kCoff + 18, 0x2103);
    ExeImage img = ExeImage::Parse(f, "d.efi");
    std::vector<uint8_t> mem(img.size_of_image, 0);
    // A new base equal to the current one needs no patching, so stripping does not matter.
    img.ApplyRelocations(mem, 0, "d.efi"); // staying is fine
    EXPECT_EQ(ErrorOf([&] { img.ApplyRelocations(mem, 0x1000, "d.efi"); }),
              "d.efi: relocations stripped: the image cannot move from 0x0 to 0x1000");
}

// A driver whose sections sit at their RVAs in the file and carry all their
// bytes: what a firmware volume holds to run in place.
ImageSpec FlatDriver() {
    ImageSpec spec = SmallDriver();
    // .text and .data move to RVAs 0x1C0 and 0x200, and .data carries its full 0x40 bytes, so
    // nothing is zero-filled.
    spec.sections[0].rva = 0x1C0;
    spec.sections[0].raw_offset = 0x1C0;
    spec.sections[1].rva = 0x200;
    spec.sections[1].data.resize(0x40, 0);
    uint32_t target = 0x220;
    // The HIGHLOW target at .text + 0x10, RVA 0x1D0, is 0x220, inside .data; the entry below
    // patches exactly that word.
    std::memcpy(spec.sections[0].data.data() + 0x10, &target, 4);
    spec.relocs = {{0x1C0, {uint16_t(0x3000 | 0x10), 0}}};
    spec.entry = 0x1C0;
    return spec;
}

// A flat image of `machine` whose .text at 0x1E0 holds, at 0x1F0, what one
// relocation of `type` patches: an address word, or a MOVW/MOVT pair.
ImageSpec OneRelocation(uint16_t machine, uint8_t type, uint64_t base) {
    ImageSpec spec;
    spec.machine = machine;
    // X64 and AArch64 images use the PE32+ optional header (magic 0x20B), the others PE32 (0x10B).
    spec.magic = (machine == 0x8664 || machine == 0xAA64) ? 0x20B : 0x10B;
    spec.image_base = base;
    // PE32+ headers are longer, so .text starts at 0x1E0 there.
    const uint32_t text = spec.magic == 0x20B ? 0x1E0 : 0x1C0;
    spec.entry = text;
    SectionSpec s{".text", text, 0x40, std::vector<uint8_t>(0x40, 0x90), text};
    // 0x30 into the 0x40-byte .text, so the patched value still points inside the image.
    const uint64_t address = base + text + 0x30; // somewhere in the image
    if (type == 3) {
        // HIGHLOW and DIR64 store the address as a plain 32- or 64-bit word at .text + 0x10.
        Put32(s.data, 0x10, uint32_t(address));
    } else if (type == 10) {
        Put64(s.data, 0x10, address);
    } else if (type == 7) {
        // MOV32T: a Thumb MOVW with the low half at +0x10 and a MOVT with the high half at +0x14.
        ThumbMove(s.data, 0x10, false, uint16_t(address));
        ThumbMove(s.data, 0x14, true, uint16_t(address >> 16));
        s.data[0x13] |= 0x05; // r5, not r0: registers must survive
    } else if (type == 5) {
        // MOV32A: the ARM-mode MOVW/MOVT pair, likewise at +0x10 and +0x14.
        ArmMove(s.data, 0x10, false, uint16_t(address));
        ArmMove(s.data, 0x14, true, uint16_t(address >> 16));
    }
    spec.sections = {s};
    // One entry at page text, offset 0x10, so the patch lands where the value was written.
    spec.relocs = {{text, {uint16_t(type << 12 | 0x10), 0}}};
    return spec;
}

// Every relocation type of every machine, rebased in place, against the
// reference relocation of the same bytes.
TEST(ExeRelocate, EveryTypeAgreesWithAReferenceRelocation) {
    struct Row {
        const char* name;
        uint16_t machine;
        uint8_t type;
        uint64_t base, new_base;
    };
    // "ARM MOV32T carrying into the top half": the address 0xF1F0 moves by 0x0FFF2000 to
    // 0x100011F0. The low half 0xF1F0 + 0x2000 overflows to 0x11F0, and the carry must reach the
    // MOVT, which goes from 0 to 0x1000.
    const Row rows[] = {
        {"IA32 HIGHLOW up", 0x014C, 3, 0, 0xFFF81000},
        {"IA32 HIGHLOW down", 0x014C, 3, 0xFFF81000, 0x00820000},
        {"X64 DIR64 above 4 GiB", 0x8664, 10, 0, 0x180000000},
        {"X64 DIR64 down", 0x8664, 10, 0xFFE00000, 0x1000},
        {"X64 HIGHLOW", 0x8664, 3, 0, 0x00820000},
        {"AArch64 DIR64", 0xAA64, 10, 0x60000000, 0x4000000000},
        {"ARM MOV32T carrying into the top half", 0x01C2, 7, 0x0000F000, 0x10001000},
        {"ARM MOV32T down", 0x01C2, 7, 0x60000000, 0x00001000},
        {"ARM MOV32A", 0x01C2, 5, 0x0000F000, 0x10001000},
        {"ARM HIGHLOW", 0x01C2, 3, 0, 0x40000000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ImageSpec spec = OneRelocation(r.machine, r.type, r.base);
        std::vector<uint8_t> f = BuildPe32(spec);
        std::vector<uint8_t> expected = f;
        // expected starts as the same file and is moved by the reference code by new_base - base.
        ReferenceRelocate(expected, spec.relocs, r.new_base - r.base);
        // RebaseImage patches f in place and returns the image as parsed before the move, so its
        // image_base is still the old base.
        ExeImage before = formats::RebaseImage(f, r.new_base, "r.efi");
        EXPECT_EQ(before.image_base, r.base);
        // A delta that changed no byte would make the comparison below prove nothing.
        EXPECT_NE(expected, BuildPe32(spec)); // the row moves something
        // The ImageBase field is the one other change.
        ExeImage after = ExeImage::Parse(f, "r.efi");
        EXPECT_EQ(after.image_base, r.new_base);
        if (spec.magic == 0x20B) {
            // PE32+ keeps a 64-bit ImageBase at optional-header offset 24, PE32 a 32-bit one at
            // 28.
            Put64(expected, kOpt + 24, r.new_base);
        } else {
            Put32(expected, kOpt + 28, uint32_t(r.new_base));
        }
        EXPECT_EQ(f, expected);
    }
}

TEST(ExeRelocate, RefusesWhatCannotMoveAndLeavesTheFile) {
    struct Row {
        const char* name;
        ImageSpec spec;
        std::function<void(std::vector<uint8_t>&)> damage;
        uint64_t new_base;
        const char* error;
    };
    // In the ARM rows the pair sits at file offsets 0x1D0 and 0x1D4, equal to their RVAs; the
    // MOV32T row overwrites the first halfword of the second instruction, so the pair no longer
    // reads as MOVW then MOVT.
    const Row rows[] = {
        {"32-bit image above 4 GiB",
         OneRelocation(0x014C, 3, 0),
         {},
         0x100000000,
         "a 32-bit image cannot be linked at 0x100000000 (above 4 GiB)"},
        {"ARM pair that is not MOVW/MOVT", OneRelocation(0x01C2, 7, 0),
         [](auto& f) { Put16(f, 0x1C0 + 0x14, 0xF240); }, 0x1000,
         "relocation ARM_MOV32T (7) at RVA 0x1D0 does not name a MOVW/MOVT pair"},
        {"ARM-mode pair in the wrong order", OneRelocation(0x01C2, 5, 0),
         [](auto& f) {
             // Swapping the two ARM words puts MOVT before MOVW.
             const uint32_t w = Get32(f, 0x1D0);
             Put32(f, 0x1D0, Get32(f, 0x1D4));
             Put32(f, 0x1D4, w);
         },
         0x1000, "relocation ARM_MOV32A (5) at RVA 0x1D0 does not name a MOVW/MOVT pair"},
        {"not flat",
         SmallDriver(),
         {},
         0x1000,
         "not in flat layout (a section's file data is not at its RVA, or is zero-filled in "
         "memory): flatten it first"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> f = BuildPe32(r.spec);
        if (r.damage) {
            r.damage(f);
        }
        const std::vector<uint8_t> before = f;
        EXPECT_EQ(ErrorOf([&] { formats::RebaseImage(f, r.new_base, "r.efi"); }),
                  std::string("r.efi: ") + r.error);
        // A refused rebase must leave every byte of the file as it was.
        EXPECT_EQ(f, before);
    }
}

TEST(ExeFlat, RecognisesFlatLayout) {
    // SmallDriver's .text sits at file offset 0x1C0 but RVA 0x200, so it is not flat.
    EXPECT_FALSE(ExeImage::Parse(BuildPe32(SmallDriver()), "d.efi").IsFlat());
    EXPECT_TRUE(ExeImage::Parse(BuildPe32(FlatDriver()), "f.efi").IsFlat());
}

TEST(ExeFlat, FlattenPutsEachSectionAtItsRvaAndRebaseWorksOnTheResult) {
    const std::vector<uint8_t> f = BuildPe32(SmallDriver());
    // FlattenImage returns a new buffer as long as SizeOfImage, with each section at its RVA.
    std::vector<uint8_t> out = formats::FlattenImage(f, "d.efi");
    ExeImage img = ExeImage::Parse(out, "d.efi");
    EXPECT_TRUE(img.IsFlat());
    EXPECT_EQ(out.size(), img.size_of_image);
    EXPECT_EQ(out[0x200], 0xC3);                           // .text
    EXPECT_EQ(out[0x240], 0x11);                           // .data raw part
    EXPECT_EQ(out[0x260], 0x00);                           // .data zero-fill, now in the file
    // .data's SizeOfRawData grows from 0x20 to 0x40 to take in its zero-fill.
    EXPECT_EQ(Get32(out, kSectionTable + 40 + 16), 0x40u); // SizeOfRawData covers it

    formats::RebaseImage(out, 0xFFF80000, "d.efi");
    // 0x260 + 0xFFF80000.
    EXPECT_EQ(Get32(out, 0x210), 0xFFF80260u);
    EXPECT_EQ(Get32(out, kOpt + 28), 0xFFF80000u);
    // A second rebase starts from the new ImageBase.
    formats::RebaseImage(out, 0x00100000, "d.efi");
    // 0xFFF80260 - 0xFFF80000 + 0x00100000 = 0x00100260.
    EXPECT_EQ(Get32(out, 0x210), 0x00100260u);

    // PE32+ the same way.
    ImageSpec plus = SmallDriver();
    plus.machine = 0x8664;
    plus.magic = 0x20B;
    plus.sections[0].rva = 0x220; // behind the longer headers
    plus.sections[1].rva = 0x260;
    // The DIR64 target 0x280 is a 64-bit word at .text + 0x10, RVA 0x230.
    Put64(plus.sections[0].data, 0x10, 0x280);
    // Type 0xA, DIR64, in the top four bits.
    plus.relocs = {{0x220, {uint16_t(0xA000 | 0x10), 0}}};
    std::vector<uint8_t> p = formats::FlattenImage(BuildPe32(plus), "p.efi");
    EXPECT_TRUE(ExeImage::Parse(p, "p.efi").IsFlat());
    formats::RebaseImage(p, 0x123400000000, "p.efi");
    // The rebase adds 0x123400000000 to the 64-bit word, more than a 32-bit field could hold.
    EXPECT_EQ(Get64(p, 0x230), 0x123400000280u);
}

TEST(ExeFlat, FlattenRefusesWhatItCannotFlatten) {
    std::vector<uint8_t> huge = BuildPe32(SmallDriver());
    // .data grows to 128 MiB in memory, and .reloc with the relocation directory moves behind it
    // to RVA 0x08000400.
    Put32(huge, kOpt + 56, 0x10000000);               // SizeOfImage 256 MiB
    Put32(huge, kSectionTable + 40 + 8, 0x08000000);  // .data 128 MiB in memory
    Put32(huge, kSectionTable + 80 + 12, 0x08000400); // .reloc behind it
    Put32(huge, kOpt + 96 + 8 * 5, 0x08000400);
    // The flat size 0x8000420 is .reloc's RVA 0x08000400 plus its 0x20 bytes, above 64 MiB
    // (0x4000000).
    EXPECT_EQ(ErrorOf([&] { formats::FlattenImage(huge, "d.efi"); }),
              "d.efi: cannot flatten: the flat image would be 0x8000420 bytes (more than 64 MiB)");

    std::vector<uint8_t> f = BuildPe32(SmallDriver());
    // Data directory 4 is the security directory; a nonzero size marks the image as signed.
    Put32(f, kOpt + 96 + 8 * 4, 0x380);
    Put32(f, kOpt + 100 + 8 * 4, 8);
    EXPECT_EQ(ErrorOf([&] { formats::FlattenImage(f, "d.efi"); }),
              "d.efi: cannot flatten a signed image (it has a security directory)");
}

// ---- TE images ----

constexpr uint32_t kStripped = kSectionTable; // what the TE header replaces

TEST(ExeTe, MadeFromAFlatPe32KeepsEveryRvaAndLinksLikeTheReference) {
    const ImageSpec spec = FlatDriver();
    const std::vector<uint8_t> pe = BuildPe32(spec);
    std::vector<uint8_t> te = formats::MakeTeImage(pe, "t.efi");
    // The TE image drops the first kStripped (0x138) bytes and puts a 40-byte header in front.
    ASSERT_EQ(te.size(), pe.size() - kStripped + 40);
    EXPECT_EQ(te[0], 'V');
    EXPECT_EQ(te[1], 'Z');
    // Everything after the TE header is the PE file from its section table on, unchanged.
    EXPECT_TRUE(std::equal(te.begin() + 40, te.end(), pe.begin() + kStripped));

    ExeImage img = ExeImage::Parse(te, "t.efi");
    EXPECT_EQ(img.format, ExeFormat::kTe);
    EXPECT_EQ(img.machine, 0x14Cu);
    EXPECT_EQ(img.subsystem, 11u);
    EXPECT_EQ(img.stripped_size, kStripped);
    // RVA 0 lies HeaderShift bytes, 0x138 - 40 = 0x110, below the TE image's first byte.
    EXPECT_EQ(img.HeaderShift(), kStripped - 40);
    EXPECT_EQ(img.entry_point, 0x1C0u);
    EXPECT_EQ(img.size_of_image, 0x24Cu); // the end of .reloc
    EXPECT_TRUE(img.IsFlat());
    ASSERT_EQ(img.relocations.size(), 2u);
    EXPECT_EQ(img.relocations[0].rva, 0x1D0u);
    // Its first byte at 0x820000 + 0x1000: RVA 0 lies StrippedSize - 40 below.
    constexpr uint64_t kAt = 0x821000;
    // 0x821000 + 40 - 0x138 = 0x820EF0.
    EXPECT_EQ(img.RvaZeroAt(kAt), kAt + 40 - kStripped);
    EXPECT_FALSE(img.LinkedAt(kAt));

    // LinkImageAt takes the address of the TE image's first byte and relocates for RVA 0 at
    // 0x820EF0.
    formats::LinkImageAt(te, kAt, "t.efi");
    std::vector<uint8_t> expected = pe;
    ReferenceRelocate(expected, spec.relocs, kAt + 40 - kStripped);
    EXPECT_TRUE(std::equal(te.begin() + 40, te.end(), expected.begin() + kStripped));
    // TE header offset 16 holds the 64-bit ImageBase, set to where RVA 0 now lies.
    EXPECT_EQ(Get64(te, 16), kAt + 40 - kStripped);
    EXPECT_TRUE(ExeImage::Parse(te, "t.efi").LinkedAt(kAt));
    // Linked back at the address whose RVA 0 is 0, the bytes come back.
    formats::LinkImageAt(te, kStripped - 40, "t.efi");
    EXPECT_EQ(te, formats::MakeTeImage(pe, "t.efi"));
}

// In these rows byte 4 of the TE header is the section count and bytes 6..7 StrippedSize; section
// entries start at 40 with the RVA at +12 and the raw-data offset at +20, which keeps its PE file
// value.
const BadCase kBadTeCases[] = {
    {"cut TE header", [](auto& f) { f.resize(30); },
     "truncated file: 30 bytes, the TE header needs 40"},
    {"StrippedSize within the TE header", [](auto& f) { Put16(f, 6, 40); },
     "TE header's StrippedSize 0x28 is not larger than the TE header (40 bytes)"},
    {"section table cut", [](auto& f) { f[4] = 200; },
     "truncated file: the section table of 200 entries at 0x28 is cut off"},
    {"section data in the stripped headers", [](auto& f) { Put32(f, 40 + 20, 0x100); },
     "section 0 (.text) raw data at 0x100 lies in the stripped headers (StrippedSize 0x138)"},
    {"section over the headers", [](auto& f) { Put32(f, 40 + 12, 0x150); },
     "section 0 (.text) at RVA 0x150 overlaps the headers (0x1B0 bytes)"},
    {"relocation into the stripped headers", [](auto& f) { Put32(f, 0x130, 0x100); },
     "relocation at RVA 0x110 patches the stripped headers (StrippedSize 0x138)"},
};

TEST(ExeTe, BadInputsGiveOneLineErrors) {
    const std::vector<uint8_t> good = formats::MakeTeImage(BuildPe32(FlatDriver()), "t.efi");
    // The rows' offsets assume this layout: the relocation block at RVA
    // 0x240, file offset 0x130.
    ASSERT_EQ(Get32(good, 24), 0x240u);
    // The block's page RVA is 0x1C0; the last row changes it to 0x100, so its 0x10 entry patches
    // RVA 0x110.
    ASSERT_EQ(Get32(good, 0x130), 0x1C0u);
    for (const BadCase& c : kBadTeCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = good;
        c.damage(f);
        EXPECT_EQ(ErrorOf([&] { ExeImage::Parse(f, "t.efi"); }), std::string("t.efi: ") + c.error);
    }
}

TEST(ExeTe, MakeRefusesWhatCannotBecomeTe) {
    std::vector<uint8_t> te = formats::MakeTeImage(BuildPe32(FlatDriver()), "t.efi");
    EXPECT_EQ(ErrorOf([&] { formats::MakeTeImage(te, "t.efi"); }), "t.efi: already a TE image");
    EXPECT_EQ(ErrorOf([&] { formats::MakeTeImage(BuildPe32(SmallDriver()), "d.efi"); }),
              "d.efi: cannot make a TE image: not in flat layout (lay it out flat first)");
    std::vector<uint8_t> f = BuildPe32(FlatDriver());
    // SectionAlignment 64 against FileAlignment 0x20: a TE image needs them equal.
    Put32(f, kOpt + 32, 64); // SectionAlignment
    EXPECT_EQ(ErrorOf([&] { formats::MakeTeImage(f, "f.efi"); }),
              "f.efi: cannot make a TE image: SectionAlignment 0x40 and FileAlignment 0x20 "
              "differ");
    // A TE image of an image that may move but has nothing to patch keeps
    // that apart from a stripped one.
    ImageSpec none = FlatDriver();
    none.relocs.clear();
    // With no relocations and no stripped flag, the TE image still reads as movable.
    EXPECT_FALSE(ExeImage::Parse(formats::MakeTeImage(BuildPe32(none), "n.efi"), "n.efi")
                     .RelocationsStripped());
    // Stripped stays stripped, relocations or not.
    for (const ImageSpec& spec : {none, FlatDriver()}) {
        std::vector<uint8_t> stripped = BuildPe32(spec);
        // IMAGE_FILE_RELOCS_STRIPPED set in the PE must carry over into the TE image.
        Put16(stripped, kCoff + 18, 0x2103);
        EXPECT_TRUE(ExeImage::Parse(formats::MakeTeImage(stripped, "s.efi"), "s.efi")
                        .RelocationsStripped());
    }
    // Flattening an already flat TE image raises no FormatError.
    EXPECT_EQ(ErrorOf([&] { formats::FlattenImage(te, "t.efi"); }), "");
}

// ---- Images made by clang and lld-link ----

std::vector<uint8_t> ReadSample(const std::string& file) {
    std::ifstream in(std::string(PEI_EXE_SAMPLES) + "/" + file, std::ios::binary);
    EXPECT_TRUE(in) << file << " is missing (built with the tests: cmake/exe_samples.cmake)";
    // A missing file reads as empty, which the test then refuses.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // lld-link marks Thumb-2 images ARMNT (0x1C4); EDK2's ARM images are
    // 0x1C2. The code is the same.
    const size_t machine = bytes.size() >= 64 ? Get32(bytes, 0x3C) + 4 : 0;
    if (machine != 0 && machine + 2 <= bytes.size() && Get16(bytes, machine) == 0x1C4) {
        Put16(bytes, machine, 0x1C2);
    }
    return bytes;
}

// The same program linked by lld-link at base 0 and at a high base, for
// each machine: rebasing the first gives the second byte for byte, and so do
// their TE forms when the TE image's first byte is placed where RVA 0 of the
// high one lies, plus StrippedSize - 40.
TEST(ExeSamples, OurRebaseEqualsTheLinkersOutputAtAnotherBase) {
    struct Row {
        const char* machine;
        uint16_t id;
        ExeFormat format;
        uint64_t high;
        size_t relocations; // at least
    };
    // The high bases are 0x10000000 for the 32-bit samples and 0x180000000, above 4 GiB, for the
    // 64-bit ones.
    const Row rows[] = {
        {"x86", 0x014C, ExeFormat::kPe32, 0x10000000, 5},
        {"x64", 0x8664, ExeFormat::kPe32Plus, 0x180000000, 5},
        {"arm64", 0xAA64, ExeFormat::kPe32Plus, 0x180000000, 5},
        {"arm", 0x01C2, ExeFormat::kPe32, 0x10000000, 5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.machine);
        std::vector<uint8_t> low = ReadSample(std::string(r.machine) + "_low.efi");
        const std::vector<uint8_t> high = ReadSample(std::string(r.machine) + "_high.efi");
        ASSERT_FALSE(low.empty());
        ExeImage img = ExeImage::Parse(low, "low.efi");
        EXPECT_EQ(img.machine, r.id);
        EXPECT_EQ(img.format, r.format);
        EXPECT_TRUE(img.IsFlat());
        size_t patched = 0;
        for (const formats::ExeRelocation& rel : img.relocations) {
            patched += rel.type != formats::kRelocAbsolute;
        }
        // Only entries other than ABSOLUTE count, so each sample really patches something.
        EXPECT_GE(patched, r.relocations);

        std::vector<uint8_t> te_low = formats::MakeTeImage(low, "low.efi");
        const std::vector<uint8_t> te_high = formats::MakeTeImage(high, "high.efi");
        // Rebasing the low sample onto the high base must reproduce the linker's high file.
        formats::RebaseImage(low, r.high, "low.efi");
        EXPECT_EQ(low, high);
        // RVA 0 lies shift bytes below the TE image's first byte, so linking at r.high + shift
        // puts RVA 0 at r.high, as in the high TE image.
        const uint32_t shift = ExeImage::Parse(te_low, "te").HeaderShift();
        formats::LinkImageAt(te_low, r.high + shift, "te");
        EXPECT_EQ(te_low, te_high);
    }
    // The ARM sample's code reaches its data through MOVW/MOVT pairs.
    const ExeImage arm = ExeImage::Parse(ReadSample("arm_low.efi"), "arm");
    // Without a MOV32T entry the ARM row would not exercise the Thumb pair path.
    EXPECT_TRUE(std::any_of(arm.relocations.begin(), arm.relocations.end(),
                            [](const auto& rel) { return rel.type == formats::kRelocThumbMov32; }));
}

} // namespace
