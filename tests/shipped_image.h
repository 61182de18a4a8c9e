// The shipped firmware image for tests that run both builds side by side.
//
// CMake passes the image's path (PEI_FIRMWARE_IMAGE: build/firmware/
// PlatformPei.efi unless configured otherwise); the host build does not make
// it, scripts/test.sh builds it first. When it is missing, a test fails when
// PEI_REQUIRE_IMAGE is set (scripts/test.sh sets it, so CI never skips these
// tests silently) and is skipped with a message saying how to build it
// otherwise (a developer running one test program without the image).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "host/image_loader.h"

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
