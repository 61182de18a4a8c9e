// The IA32 PE32 loader (refusals, layout, relocation, read-only pages) and the
// emulation of the device accesses a loaded image makes.
#include <gtest/gtest.h>

#include <fstream>
#include <cstring>
#include <functional>
#include <map>
#include <iterator>

#include "host/boot.h"
#include "host/image_loader.h"
#include "host/image_run.h"
#include "tests/formats/pe32_builder.h"
#include "tests/shipped_image.h"

namespace {

using namespace pe32test;

// Loads go to a place of their own, away from the shipped image's.
constexpr uint32_t kTestBase = 0x88000000u;

// Tests the loader that maps an IA32 PE32 boot-service driver at a chosen address, and the
// emulation of the device and flash accesses such an image makes when it runs. Each refusal case
// damages a copy of a 576-byte driver from BuildPe32 and expects one exact error line. Loaded
// images are checked for section layout, HIGHLOW relocation and read-only pages. ImageDeviceTest
// wraps a few instruction bytes in a tiny image, attaches a recording device and calls the code
// directly. It compares the result, the platform's log and the device's values. Faults must end
// the process with kImageFaultExit and one report line.
struct LoaderCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* error; // after "t.efi: "
    uint32_t base = kTestBase;
    uint32_t window = host::LoadedImage::kDefaultWindow;
};

// The offsets follow the PE layout. kOpt + 68 is the subsystem, kOpt + 16 the entry point, and
// kOpt + 96 + 8 × 5 data directory 5's RVA. kSectionTable + 12 and + 20 are a section's RVA and
// raw-data offset, and + 40 starts the next section. A relocation entry holds its type in the top
// 4 bits and an offset added to page 0x200. 0x3FFE is HIGHLOW at 0x200 + 0xFFE = 0x11FE, and
// 0x1010 is HIGH at 0x210.
const LoaderCase kLoaderCases[] = {
    {"not a PE32 file", [](auto& f) { f[0] = 'Z'; },
     "not a PE32, PE32+ or TE image: no MZ or VZ signature"},
    {"TE image", [](auto& f) { f = formats::MakeTeImage(formats::FlattenImage(f, "t"), "t"); },
     "not a PE32 file (TE)"},
    {"wrong machine", [](auto& f) { Put16(f, kCoff, 0x8664); },
     "wrong machine 0x8664 (IA32 is 0x14C)"},
    {"EFI application", [](auto& f) { Put16(f, kOpt + 68, 10); },
     "not an EFI boot-service driver (EFI application)"},
    {"EFI runtime driver", [](auto& f) { Put16(f, kOpt + 68, 12); },
     "not an EFI boot-service driver (EFI runtime driver)"},
    {"Windows program", [](auto& f) { Put16(f, kOpt + 68, 2); },
     "not an EFI boot-service driver (subsystem 2)"},
    {"section outside the file", [](auto& f) { Put32(f, kSectionTable + 20, 0x9000); },
     "section 0 (.text) raw data 0x9000+0x40 outside the file (576 bytes)"},
    {"section outside the image", [](auto& f) { Put32(f, kSectionTable + 12, 0x2000); },
     "section 0 (.text) at RVA 0x2000+0x40 outside the image (SizeOfImage 0x2A0)"},
    {"relocation block outside the image", [](auto& f) { Put32(f, kOpt + 96 + 8 * 5, 0x2000); },
     "data directory 5 at RVA 0x2000+0xC outside the image (SizeOfImage 0x2A0)"},
    {"relocation block outside the directory", [](auto& f) { Put32(f, 0x224, 0x100); },
     "relocation block at RVA 0x280 of 0x100 bytes outside the relocation directory (0xC "
     "bytes left)"},
    {"relocation writing outside the image", [](auto& f) { Put16(f, 0x228, 0x3FFE); },
     "relocation at RVA 0x11FE writes outside the image (0x2A0 bytes)"},
    {"relocation of another kind", [](auto& f) { Put16(f, 0x228, 0x1010); },
     "relocation type HIGH (1) at RVA 0x210 not supported in IA32 images (ABSOLUTE, HIGHLOW)"},
    {"overlapping sections", [](auto& f) { Put32(f, kSectionTable + 40 + 12, 0x230); },
     "section 0 (.text) and section 1 (.data) overlap"},
    {"truncated file", [](auto& f) { f.resize(0x1B8); },
     "truncated file: SizeOfHeaders is 0x1C0, the file 440 bytes"},
    {"no entry point", [](auto& f) { Put32(f, kOpt + 16, 0); }, "no entry point"},
    {"too large for its window", [](auto&) {},
     "image of 0x2A0 bytes too large for its window of 0x200 bytes", kTestBase, 0x200},
    {"unaligned address", [](auto&) {}, "load address 0x88000010 is not page aligned",
     kTestBase + 0x10},
};

TEST(ImageLoader, BadInputsGiveOneLineErrors) {
    const std::vector<uint8_t> good = BuildPe32(SmallDriver());
    // The error texts quote this size.
    ASSERT_EQ(good.size(), 576u);
    for (const LoaderCase& c : kLoaderCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = good;
        c.damage(f);
        std::string error;
        // Load reports failure through a null result plus the error string.
        auto image = host::LoadedImage::Load(f, "t.efi", error, c.base, c.window);
        EXPECT_FALSE(image);
        EXPECT_EQ(error, std::string("t.efi: ") + c.error);
    }
}

TEST(ImageLoader, AddressInUseIsRefused) {
    std::string error;
    auto first = host::LoadedImage::Load(BuildPe32(SmallDriver()), "a.efi", error, kTestBase);
    ASSERT_TRUE(first) << error;
    // first still holds kTestBase, so this mapping is refused.
    auto second = host::LoadedImage::Load(BuildPe32(SmallDriver()), "b.efi", error, kTestBase);
    EXPECT_FALSE(second);
    EXPECT_EQ(error, "b.efi: cannot map the image at 0x88000000 (the address is in use)");
    error.clear();
    EXPECT_FALSE(host::LoadedImage::LoadFile("/nonexistent/x.efi", error));
    EXPECT_EQ(error, "/nonexistent/x.efi: cannot read the file");
}

TEST(ImageLoader, SectionsAtTheirRvasZeroFilledAndRelocated) {
    std::string error;
    auto image = host::LoadedImage::Load(BuildPe32(SmallDriver()), "s.efi", error, kTestBase);
    ASSERT_TRUE(image) << error;
    // The headers are mapped as well, so the image starts with the MZ signature.
    const uint8_t* m = image->data();
    EXPECT_EQ(m[0], 'M');
    EXPECT_EQ(m[0x200], 0xC3); // .text
    EXPECT_EQ(m[0x240], 0x11); // .data, raw part
    EXPECT_EQ(m[0x260], 0x00); // .data, zero-filled
    uint32_t pointer;
    std::memcpy(&pointer, m + 0x210, 4);
    // The HIGHLOW relocation at 0x210 leaves the loaded word pointing at .data's zero-filled part.
    EXPECT_EQ(pointer, kTestBase + 0x260); // HIGHLOW
    EXPECT_EQ(uint32_t(reinterpret_cast<uintptr_t>(image->entry())), kTestBase + 0x200);
    EXPECT_EQ(image->Describe(kTestBase + 0x244), "base+0x244 (.data)");
}

// Permissions of the mapping holding `address`, from /proc/self/maps.
std::string Permissions(uint32_t address) {
    // Each line starts with lo-hi in hex, then the permission characters. The first mapping that
    // holds the address answers, and no match gives "", which fails the r-x check.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long lo, hi;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) == 3 && address >= lo &&
            address < hi)
            return perms;
    }
    return "";
}

// The shipped image as loaded: every HIGHLOW word is the file's word plus
// the load address (the image is linked at 0 and laid out flat), every page
// read-only and executable.
TEST(ImageLoader, ShippedImageIsRelocatedAndReadOnly) {
    PEI_SHIPPED_IMAGE(image);
    std::ifstream in(PEI_FIRMWARE_IMAGE, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(image->pe().image_base, 0u);
    ASSERT_TRUE(image->pe().IsFlat());
    size_t highlow = 0;
    for (const formats::ExeRelocation& r : image->pe().relocations) {
        if (r.type != formats::kRelocHighLow)
            continue;
        ++highlow;
        uint32_t loaded;
        std::memcpy(&loaded, image->data() + r.rva, 4);
        // Reading the file's word at r.rva is only valid because IsFlat was asserted above.
        EXPECT_EQ(loaded, Get32(file, r.rva) + image->base()) << "RVA " << r.rva;
    }
    // Keeps an empty relocation list from passing.
    EXPECT_GT(highlow, 50u);
    for (uint32_t off = 0; off < image->size(); off += 0x1000) {
        // Every page is checked, including the last one, even when it is only partly used.
        EXPECT_EQ(Permissions(image->base() + off).substr(0, 3), "r-x") << "offset " << off;
    }
}

// ---- Device accesses of a loaded image ----

// Records every access and answers reads from a table.
class TestDevice : public host::MmioDevice {
  public:
    std::map<uint32_t, uint32_t> values;
    uint32_t MmioRead(uint32_t address, int) override {
        auto it = values.find(address);
        // Unset addresses read as 0. Writes store the value whatever their width, so later reads
        // return it.
        return it == values.end() ? 0 : it->second;
    }
    void MmioWrite(uint32_t address, int, uint32_t value) override { values[address] = value; }
};

// SetUp attaches 0x1000 bytes from here, and every snippet addresses this window.
constexpr uint32_t kDevice = 0xFED00000u;

// One function of the test image: its bytes (cdecl, one u32 argument at
// [esp+4], result in EAX).
struct Snippet {
    const char* name;
    std::vector<uint8_t> code;
    std::map<uint32_t, uint32_t> device; // values the device answers
    uint32_t argument;
    uint32_t result;
    std::vector<std::string> log; // the platform's access log
    std::map<uint32_t, uint32_t> device_after;
};

// The log uses FormatAccess's text, and device_after lists the values the device must hold after
// the call. In "sub eax, [disp32] borrows", 3 − 5 sets the carry, so the result is 1. The movsx
// case sign-extends 0x80 to 0xFFFFFF80. The or case reads 0x01 and writes 0x81.
const Snippet kSnippets[] = {
    {"mov eax, [moffs32]",
     {0xA1, 0x10, 0x00, 0xD0, 0xFE, 0xC3},
     {{kDevice + 0x10, 0x12345678}},
     0,
     0x12345678,
     {"read32 FED00010 -> 12345678"}},
    {"mov ax, [moffs16] keeps the upper half",
     {0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0x66, 0xA1, 0x10, 0x00, 0xD0, 0xFE, 0xC3},
     {{kDevice + 0x10, 0xBEEF}},
     0,
     0xFFFFBEEF,
     {"read16 FED00010 -> BEEF"}},
    {"movzx eax, word [ecx]",
     {0xB9, 0x04, 0x00, 0xD0, 0xFE, 0x0F, 0xB7, 0x01, 0xC3},
     {{kDevice + 0x04, 0x8086}},
     0,
     0x8086,
     {"read16 FED00004 -> 8086"}},
    {"movsx eax, byte [disp32]",
     {0x0F, 0xBE, 0x05, 0x08, 0x00, 0xD0, 0xFE, 0xC3},
     {{kDevice + 0x08, 0x80}},
     0,
     0xFFFFFF80,
     {"read8  FED00008 -> 80"}},
    {"mov byte [disp32], imm8",
     {0xC6, 0x05, 0x01, 0x00, 0xD0, 0xFE, 0x5A, 0x31, 0xC0, 0xC3},
     {},
     0,
     0,
     {"write8  FED00001 <- 5A"},
     {{kDevice + 0x01, 0x5A}}},
    {"mov word [disp32], imm16",
     {0x66, 0xC7, 0x05, 0x02, 0x00, 0xD0, 0xFE, 0x00, 0xF0, 0x31, 0xC0, 0xC3},
     {},
     0,
     0,
     {"write16 FED00002 <- F000"},
     {{kDevice + 0x02, 0xF000}}},
    {"mov [ecx+8], edx",
     {0xB9, 0x04, 0x00, 0xD0, 0xFE, 0x8B, 0x54, 0x24, 0x04, 0x89, 0x51, 0x08, 0x31, 0xC0, 0xC3},
     {},
     0xCAFEF00D,
     0,
     {"write32 FED0000C <- CAFEF00D"},
     {{kDevice + 0x0C, 0xCAFEF00D}}},
    {"and edi, [disp32]",
     {0x57, 0xBF, 0x00, 0xFF, 0x00, 0xFF, 0x23, 0x3D, 0x10, 0x00, 0xD0, 0xFE, 0x89, 0xF8, 0x5F,
      0xC3},
     {{kDevice + 0x10, 0x12345678}},
     0,
     0x12005600,
     {"read32 FED00010 -> 12345678"}},
    {"test byte [disp32], imm8 sets ZF",
     {0xF6, 0x05, 0x20, 0x00, 0xD0, 0xFE, 0x04, 0x0F, 0x94, 0xC0, 0x0F, 0xB6, 0xC0, 0xC3},
     {{kDevice + 0x20, 0xFB}},
     0,
     1,
     {"read8  FED00020 -> FB"}},
    {"test byte [disp32], imm8 clears ZF",
     {0xF6, 0x05, 0x20, 0x00, 0xD0, 0xFE, 0x04, 0x0F, 0x94, 0xC0, 0x0F, 0xB6, 0xC0, 0xC3},
     {{kDevice + 0x20, 0x04}},
     0,
     0,
     {"read8  FED00020 -> 04"}},
    {"cmp word [ecx], -1",
     {0xB9, 0x04, 0x00, 0xD0, 0xFE, 0x31, 0xC0, 0x66, 0x83, 0x39, 0xFF, 0x0F, 0x94, 0xC0, 0xC3},
     {{kDevice + 0x04, 0xFFFF}},
     0,
     1,
     {"read16 FED00004 -> FFFF"}},
    {"cmp dword [disp32], imm8: above",
     {0x31, 0xC0, 0x83, 0x3D, 0x10, 0x00, 0xD0, 0xFE, 0x10, 0x0F, 0x97, 0xC0, 0xC3},
     {{kDevice + 0x10, 0x11}},
     0,
     1,
     {"read32 FED00010 -> 00000011"}},
    {"sub eax, [disp32] borrows",
     {0x8B, 0x44, 0x24, 0x04, 0x2B, 0x05, 0x10, 0x00, 0xD0, 0xFE, 0x0F, 0x92, 0xC0, 0x0F, 0xB6,
      0xC0, 0xC3},
     {{kDevice + 0x10, 5}},
     3,
     1,
     {"read32 FED00010 -> 00000005"}},
    {"or dword [disp32], imm32 reads then writes",
     {0x81, 0x0D, 0x30, 0x00, 0xD0, 0xFE, 0x80, 0x00, 0x00, 0x00, 0x31, 0xC0, 0xC3},
     {{kDevice + 0x30, 0x01}},
     0,
     0,
     {"read32 FED00030 -> 00000001", "write32 FED00030 <- 00000081"},
     {{kDevice + 0x30, 0x81}}},
};

class ImageDeviceTest : public ::testing::Test {
  protected:
    // A test image holding `code` at RVA 0x200.
    std::unique_ptr<host::LoadedImage> Image(const std::vector<uint8_t>& code,
                                             std::vector<RelocBlock> relocs = {}) {
        ImageSpec spec;
        spec.entry = 0x200;
        std::vector<uint8_t> text = code;
        // Pads with 0xCC, the x86 breakpoint, so execution that runs past the code stops.
        text.resize(0x40, 0xCC);
        spec.sections = {{".text", 0x200, 0x40, text}};
        spec.relocs = std::move(relocs);
        std::string error;
        auto image = host::LoadedImage::Load(BuildPe32(spec), "dev.efi", error, kTestBase);
        // EXPECT because gtest's ASSERT can't be used in a function that returns a value; callers
        // check for null.
        EXPECT_TRUE(image) << error;
        return image;
    }
    uint32_t Call(const host::LoadedImage& image, uint32_t argument) {
        auto fn = reinterpret_cast<uint32_t(__attribute__((cdecl))*)(uint32_t)>(
            uintptr_t(image.base() + 0x200));
        // Runs the loaded code directly in this process, with the argument on the stack.
        return fn(argument);
    }
    void SetUp() override {
        std::string error;
        // PrepareImageRuns must succeed before any image runs.
        ASSERT_TRUE(host::PrepareImageRuns(emu.platform(), error)) << error;
        emu.platform().AttachMmio(kDevice, 0x1000, &device);
    }
    // device is declared after emu and so destroyed before it; detaching keeps the platform from
    // holding a pointer to it.
    void TearDown() override { emu.platform().DetachMmio(&device); }

    host::Emulator emu;
    TestDevice device;
};

TEST_F(ImageDeviceTest, AccessesAreEmulatedAndLoggedAsTheHostBuildLogsThem) {
    for (const Snippet& s : kSnippets) {
        SCOPED_TRACE(s.name);
        auto image = Image(s.code);
        ASSERT_TRUE(image);
        // Values and log are reset for each snippet, so the log holds only this call's accesses.
        device.values = s.device;
        emu.platform().ClearLog();
        EXPECT_EQ(Call(*image, s.argument), s.result);
        std::vector<std::string> log;
        for (const host::Access& a : emu.platform().log())
            log.push_back(host::FormatAccess(a));
        EXPECT_EQ(log, s.log);
        for (const auto& [address, value] : s.device_after)
            EXPECT_EQ(device.values[address], value) << std::hex << address;
    }
}

// Reads of the last flash page, which cannot be mapped, are emulated too,
// string moves included; the rest of the window is read in place.
TEST_F(ImageDeviceTest, FlashIsReadInPlaceAndItsLastPageThroughTheFaultPath) {
    std::vector<uint8_t> top(16);
    for (size_t i = 0; i < top.size(); ++i)
        top[i] = uint8_t(0xA0 + i);
    // Writes 16 bytes at the top of the address space, in the last page, and a word at 0xFFF00000,
    // which is read in place.
    emu.platform().flash().Write(0xFFFFFFF0u, top);
    emu.platform().flash().Write(0xFFF00000u, std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44});
    // The counts are process-wide, so the test compares a difference.
    const uint64_t before = host::ImageRunCounts().flash_reads;

    auto word = Image({0xA1, 0xF0, 0xFF, 0xFF, 0xFF, 0xC3}); // mov eax, [0xFFFFFFF0]
    // Little-endian: bytes A0 to A3 read as 0xA3A2A1A0.
    EXPECT_EQ(Call(*word, 0), 0xA3A2A1A0u);
    // Each image is freed before the next loads, since all load at kTestBase and a second mapping
    // there is refused.
    word.reset();
    auto low = Image({0xA1, 0x00, 0x00, 0xF0, 0xFF, 0xC3}); // mov eax, [0xFFF00000]
    EXPECT_EQ(Call(*low, 0), 0x44332211u);
    low.reset();
    // push esi; push edi; mov edi, [esp+12]; mov esi, 0xFFFFFFF0; mov ecx, 16;
    // cld; rep movsb; pop edi; pop esi; xor eax, eax; ret
    auto copy = Image({0x56, 0x57, 0x8B, 0x7C, 0x24, 0x0C, 0xBE, 0xF0, 0xFF, 0xFF, 0xFF, 0xB9,
                       0x10, 0x00, 0x00, 0x00, 0xFC, 0xF3, 0xA4, 0x5F, 0x5E, 0x31, 0xC0, 0xC3});
    std::vector<uint8_t> buffer(16, 0);
    Call(*copy, uint32_t(reinterpret_cast<uintptr_t>(buffer.data())));
    EXPECT_EQ(buffer, top);
    // One read for the word at 0xFFFFFFF0 and one for each of the 16 bytes rep movsb moves. The
    // read at 0xFFF00000 adds none.
    EXPECT_EQ(host::ImageRunCounts().flash_reads - before, 1u + 16u);
    // None of it is an MMIO or flash-pointer record.
    EXPECT_EQ(emu.platform().log().size(), 0u);
}

// What the emulation must not hide ends the run with one line naming the
// address and where in the image the instruction is.
TEST_F(ImageDeviceTest, FaultsEndTheRunWithAReport) {
    {
        // mov [image+0x210], eax: a write to module data.
        auto image = Image({0xA3, 0x10, 0x02, 0x00, 0x00, 0xC3}, {{0x200, {0x3001}}});
        // EXPECT_EXIT runs the call in a child process, because a fault ends the process. The
        // relocation 0x3001 patches RVA 0x201 to 0x88000210, in the image's own pages.
        EXPECT_EXIT(Call(*image, 0), ::testing::ExitedWithCode(host::kImageFaultExit),
                    "image fault: write to 0x88000210 \\(base\\+0x210 \\(.text\\)\\) \\(the "
                    "image's own pages are read-only\\) by the instruction at 0x88000200 "
                    "\\(base\\+0x200 \\(.text\\)\\)");
    }
    {
        // inc dword [0xFED00000]: not an instruction the emulation knows.
        auto image = Image({0xFF, 0x05, 0x00, 0x00, 0xD0, 0xFE, 0xC3});
        // The report shows 8 bytes from the instruction, and the 0xCC padding fills the end.
        EXPECT_EXIT(Call(*image, 0), ::testing::ExitedWithCode(host::kImageFaultExit),
                    "image fault: access to 0xFED00000 by the instruction at 0x88000200 "
                    "\\(base\\+0x200 \\(.text\\)\\) \\(bytes FF 05 00 00 D0 FE C3 CC\\): opcode "
                    "not emulated");
    }
    {
        // mov eax, [0xFED10000]: nothing decodes it (it is not even mapped).
        auto image = Image({0xA1, 0x00, 0x00, 0xD1, 0xFE, 0xC3});
        EXPECT_EXIT(Call(*image, 0), ::testing::ExitedWithCode(host::kImageFaultExit),
                    "image fault: read of 0xFED10000, which nothing on the board decodes, by the "
                    "instruction at 0x88000200");
    }
    {
        // mov [0xFFF00000], eax: flash is read-only.
        auto image = Image({0xA3, 0x00, 0x00, 0xF0, 0xFF, 0xC3});
        EXPECT_EXIT(Call(*image, 0), ::testing::ExitedWithCode(host::kImageFaultExit),
                    "image fault: write to flash at 0xFFF00000 by the instruction at 0x88000200");
    }
}

} // namespace
