// peisim --image: the report of the shipped image, and files it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "cli.h"
#include "input.h"
#include "tests/peisim/peisim_fixture.h"
#include "tests/formats/pe32_builder.h"
#include "tests/shipped_image.h"

namespace {

// Runs peisim with --image on the shipped image. It checks that the JSON and text reports name the
// file and the load address, and that module interfaces appear as base-relative offsets. It then
// checks that a missing file or a non-driver image is refused with exit code 2, one error line and
// no output. The application is SmallDriver with subsystem 10, written to a temporary file and
// removed at the end.
TEST(PeisimImage, ReportNamesTheImageAndShowsItsAddressesAsOffsets) {
    PEI_SHIPPED_IMAGE(image);
    PeisimResult r = RunPeisim({"boot", "--json", "--image", PEI_FIRMWARE_IMAGE});
    ASSERT_EQ(r.rc, 0) << r.err;
    peisim::Json doc = peisim::Json::parse(r.out);
    EXPECT_EQ(doc["image"]["file"], PEI_FIRMWARE_IMAGE);
    EXPECT_EQ(doc["image"]["base"], "0x90000000");
    EXPECT_EQ(doc["boots"][0]["entryStatus"]["name"], "EFI_SUCCESS");
    size_t module_interfaces = 0;
    for (const peisim::Json& p : doc["boots"][0]["ppis"]) {
        // Only non-null interfaces installed by the module are checked; each must print as a
        // base+0x offset.
        if (p["by"] == "module" && p["interface"] != "0x00000000") {
            EXPECT_EQ(p["interface"].get<std::string>().rfind("base+0x", 0), 0u) << p.dump();
            ++module_interfaces;
        }
    }
    EXPECT_GT(module_interfaces, 0u);

    PeisimResult text = RunPeisim({"boot", "--image", PEI_FIRMWARE_IMAGE});
    ASSERT_EQ(text.rc, 0) << text.err;
    // rfind at 0 checks that the text report starts with this line.
    EXPECT_EQ(
        text.out.rfind("Image " + std::string(PEI_FIRMWARE_IMAGE) + " loaded at 0x90000000", 0),
        0u);
}

TEST(PeisimImage, RefusedImageIsBadInput) {
    // The process id in the name keeps concurrent runs from sharing a file.
    const std::string dir = ::testing::TempDir() + "peisim-image-" + std::to_string(getpid());
    const std::string app = dir + "-app.efi";
    pe32test::ImageSpec spec = pe32test::SmallDriver();
    spec.subsystem = 10;
    std::vector<uint8_t> bytes = pe32test::BuildPe32(spec);
    std::ofstream(app, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"missing file",
         {"boot", "--image", dir + "-none.efi"},
         "peisim: " + dir + "-none.efi: cannot read the file\n"},
        {"an application",
         {"boot", "--image", app},
         "peisim: " + app + ": not an EFI boot-service driver (EFI application)\n"},
        {"run with a scenario",
         {"run", PEI_SOURCE_DIR "/docs/scenarios/gpio.json", "--image", app},
         "peisim: " + app + ": not an EFI boot-service driver (EFI application)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeisimResult r = RunPeisim(c.args);
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // EXPECTs never leave the test early, so the file is removed even when a case fails.
    std::remove(app.c_str());
}

} // namespace
