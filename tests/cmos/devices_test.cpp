// The emulated RTC CMOS and the emulated progress-code PPI.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/guids.h"
#include "host/boot.h"
#include "host/progress_code.h"

namespace {

// The process id in the name keeps two test processes running at once from sharing a file.
std::string TempPath(const char* name) {
    return (testing::TempDir() + "cmos_devices_" + name + "_" + std::to_string(::getpid()));
}

// The stream opens in truncating binary mode, so the file holds exactly these bytes; an empty
// vector leaves a zero-length file.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Writing 0x80 | 0x15 = 0x95 to port 0x70 sets the NMI mask and selects register 0x15; a later
// write of plain 0x15 selects the same register with the mask cleared.
TEST(CmosRtc, IndexBitSevenIsTheNmiMask) {
    host::Emulator emu;
    host::Platform& p = emu.platform();
    p.IoWrite8(0x70, 0x80 | 0x15);
    p.IoWrite8(0x71, 0x9C);
    EXPECT_TRUE(emu.cmos().nmi_masked());
    EXPECT_EQ(emu.cmos().Get(0x15), 0x9C);
    p.IoWrite8(0x70, 0x15);
    EXPECT_FALSE(emu.cmos().nmi_masked());
    EXPECT_EQ(p.IoRead8(0x71), 0x9C);
    // 0xFF sets the mask bit and leaves 0x7F as the index, so the data write lands in the last of
    // the 128 bytes.
    p.IoWrite8(0x70, 0xFF);
    p.IoWrite8(0x71, 0x01);
    EXPECT_EQ(emu.cmos().Get(0x7F), 0x01);
    EXPECT_EQ(p.IoRead8(0x70), 0xFF) << "the index port reads as open bus";
}

TEST(CmosRtc, BytesBelongToTheBoardAcrossBoots) {
    host::Emulator emu;
    // 0xEF is 0x80 | 0x6F: register 0x6F with the NMI mask set.
    emu.platform().IoWrite8(0x70, 0xEF);
    emu.platform().IoWrite8(0x71, 0x5A);
    emu.NewBoot();
    emu.platform().IoWrite8(0x70, 0xEF);
    EXPECT_EQ(emu.platform().IoRead8(0x71), 0x5A);
}

TEST(CmosRtc, SaveAndLoadRoundTrip) {
    host::CmosRtc a;
    // Writing 255 - i gives each index a distinct value, from 0xFF at index 0 down to 0x80 at
    // index 127, so a shifted or reordered file fails the comparison.
    for (int i = 0; i < 128; ++i) {
        a.Set(uint8_t(i), uint8_t(255 - i));
    }
    std::string path = TempPath("roundtrip");
    a.SaveFile(path);
    host::CmosRtc b;
    b.LoadFile(path);
    EXPECT_EQ(a.bytes(), b.bytes());
    std::remove(path.c_str());
}

// Only a file of exactly 128 bytes may load; the message must carry the path and, for a wrong
// length, the length found.
TEST(CmosRtc, BadFilesAreRefusedWithTheirNameAndNothingChanges) {
    struct Case {
        const char* name;
        bool create;
        size_t length;
        const char* says;
        bool directory; // made as an empty directory
    } cases[] = {
        {"missing", false, 0, "cannot open", false},
        {"short", true, 127, "this one is 127", false},
        {"long", true, 129, "this one is 129", false},
        {"empty", true, 0, "this one is 0", false},
        // Opens, but every read fails.
        {"directory", false, 0, "cannot read", true},
    };
    for (const Case& c : cases) {
        std::string path = TempPath(c.name);
        // Clears whatever an earlier run left at the path, so the missing case really starts with
        // no file.
        std::remove(path.c_str());
        if (c.create) {
            WriteFile(path, std::vector<uint8_t>(c.length, 0x77));
        }
        if (c.directory) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        }
        host::CmosRtc rtc;
        // A marker at 0x20 and the untouched zero at 0x21 show that a refused load changes no
        // byte.
        rtc.Set(0x20, 0x31);
        try {
            rtc.LoadFile(path);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::runtime_error& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(path), std::string::npos) << c.name << ": " << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << c.name << ": " << what;
        }
        EXPECT_EQ(rtc.Get(0x20), 0x31) << c.name;
        EXPECT_EQ(rtc.Get(0x21), 0x00) << c.name;
        std::remove(path.c_str());
    }
    host::CmosRtc rtc;
    EXPECT_THROW(rtc.SaveFile("/nonexistent-dir/cmos.bin"), std::runtime_error);
}

TEST(ProgressCode, RecordsEveryFieldOfAReport) {
    host::Emulator emu;
    host::ProgressCodePpi first, second;
    first.InstallFromEarlierModule(emu.foundation());
    void* found = nullptr;
    ASSERT_EQ((*emu.services())
                  ->LocatePpi(emu.services(), &EFI_PEI_PROGRESS_CODE_PPI_GUID, 0, nullptr, &found),
              EFI_SUCCESS);
    auto* ppi = static_cast<const EFI_PEI_PROGRESS_CODE_PPI*>(found);
    // Locating instance 0 returns the first object's interface, since only that object was
    // installed.
    EXPECT_EQ(ppi, first.interface());

    // u16 HeaderSize 20, u16 Size 2, a 16-byte type GUID, then 2 bytes.
    std::vector<uint8_t> data(22, 0);
    data[0] = 20;
    data[2] = 2;
    data[20] = 0xAB;
    data[21] = 0xCD;
    // The set status only changes the return value: the report is still recorded, as the size
    // check below shows.
    first.set_status(EFI_UNSUPPORTED);
    EXPECT_EQ(
        ppi->ReportStatusCode(emu.services(), EFI_ERROR_CODE, 0x1234, 7, &SETUP_GUID, data.data()),
        EFI_UNSUPPORTED);
    // The second object was never installed and is called through its interface directly, with no
    // caller GUID and no data.
    EXPECT_EQ(second.interface()->ReportStatusCode(emu.services(), EFI_PROGRESS_CODE, 1, 0, nullptr,
                                                   nullptr),
              EFI_SUCCESS);

    ASSERT_EQ(first.reports().size(), 1u);
    const auto& r = first.reports()[0];
    EXPECT_EQ(r.type, EFI_ERROR_CODE);
    EXPECT_EQ(r.value, 0x1234u);
    EXPECT_EQ(r.instance, 7u);
    ASSERT_TRUE(r.caller.has_value());
    EXPECT_EQ(host::GuidToString(*r.caller), host::GuidToString(SETUP_GUID));
    EXPECT_TRUE(r.has_data);
    EXPECT_EQ(r.data, data);
    ASSERT_EQ(second.values(), std::vector<uint32_t>{1});
    EXPECT_FALSE(second.reports()[0].caller.has_value());
    EXPECT_FALSE(second.reports()[0].has_data);
}

} // namespace
