// The shipped firmware image for tests that run both builds side by side.
//
// CMake passes the image's path (PEI_FIRMWARE_IMAGE: build/firmware/
// PlatformPei.efi unless configured otherwise); the host build does not make
// it, scripts/test.sh builds it first. When it is missing, a test fails when
// PEI_REQUIRE_IMAGE is set (scripts/test.sh sets it, so CI never skips these
// tests silently) and is skipped with a message saying how to build it
// otherwise (a developer running one test program without the image).
//
// A test program that includes this header runs under qemu-i386 even when
// started natively: before its first test it starts itself again under the
// emulator when this process could not run the image (host::
// StartAgainUnderQemu), so that no test runs twice.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "host/image_loader.h"
#include "host/qemu_restart.h"

namespace pei_test {

// Which build of the module a test runs.
enum class Build { Host, Image };
inline const char* BuildName(Build b) {
    return b == Build::Host ? "host" : "image";
}
// Test names of a suite instantiated over both builds: ".../host", ".../image".
inline std::string BuildParamName(const ::testing::TestParamInfo<Build>& p) {
    return BuildName(p.param);
}
#define PEI_BOTH_BUILDS ::testing::Values(pei_test::Build::Host, pei_test::Build::Image)

// Where tests load it: clear of the default address, which peisim (run in
// process by some tests) takes.
constexpr uint32_t kTestImageBase = 0x98000000u;

// The shipped image, loaded once per process at kTestImageBase; null with
// `why` set when it is missing or refused.
inline const host::LoadedImage* ShippedImage(std::string& why) {
    static std::unique_ptr<host::LoadedImage> image;
    static std::string error;
    static bool tried = false;
    if (!tried) {
        tried = true;
        struct stat st;
        if (stat(PEI_FIRMWARE_IMAGE, &st) != 0) {
            error = std::string(PEI_FIRMWARE_IMAGE) +
                    " is missing: build it with ./scripts/build.sh firmware";
        } else {
            image = host::LoadedImage::LoadFile(PEI_FIRMWARE_IMAGE, error, kTestImageBase);
        }
    }
    why = error;
    return image.get();
}

// Starts the program again under qemu-i386 once the tests to run are known
// (after --gtest_list_tests has been answered) and before the first one,
// when the image is there to run.
class ImageRunsUnderQemu : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        struct stat st;
        if (stat(PEI_FIRMWARE_IMAGE, &st) == 0) {
            host::StartAgainUnderQemu(); // when it returns, the image rows say why
        }
    }
};
inline const bool kImageRunsUnderQemu = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ImageRunsUnderQemu);
    return true;
}();

inline bool ImageRequired() {
    const char* v = std::getenv("PEI_REQUIRE_IMAGE");
    return v != nullptr && *v != '\0' && std::string(v) != "0";
}

} // namespace pei_test

// Declares `var`, the shipped image, or ends the test: a failure when the
// image is required, else a skip naming what is missing.
#define PEI_SHIPPED_IMAGE(var)                                                                     \
    std::string var##_why;                                                                         \
    const host::LoadedImage* var = pei_test::ShippedImage(var##_why);                              \
    if (var == nullptr) {                                                                          \
        if (pei_test::ImageRequired()) {                                                           \
            FAIL() << var##_why;                                                                   \
        }                                                                                          \
        GTEST_SKIP() << var##_why;                                                                 \
    }
