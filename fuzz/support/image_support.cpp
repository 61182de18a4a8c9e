/*
 * Loads the firmware image file once and prepares a single platform for running it, then hands
 * back the image's entry point. Function-local statics keep the loaded image, the platform already
 * prepared and the chipset attached to it across calls, so later calls with the same platform
 * return the entry point directly. Every failure goes through Stop, which prints a message and
 * exits.
 */
#include "support/image_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/chipset.h"
#include "host/image_loader.h"
#include "host/image_run.h"

namespace fuzz {

namespace {

#ifndef PEI_FIRMWARE_IMAGE
#define PEI_FIRMWARE_IMAGE "build/firmware/PlatformPei.efi"
#endif

[[noreturn]] void Stop(const std::string& why, int status) {
    std::fprintf(stderr, "fuzz: %s\n", why.c_str());
    std::exit(status);
}

} // namespace

host::PeimEntryPoint ImageEntry(host::Platform& platform) {
    static std::unique_ptr<host::LoadedImage> image;
    static host::Platform* prepared = nullptr;
    if (!image) {
        struct stat st;
        if (stat(PEI_FIRMWARE_IMAGE, &st) != 0) {
            // An empty PEI_REQUIRE_IMAGE counts as unset here, so the exit status stays 77.
            const char* required = std::getenv("PEI_REQUIRE_IMAGE");
            Stop(std::string(PEI_FIRMWARE_IMAGE) +
                     " is missing: build it with ./scripts/build.sh firmware",
                 required != nullptr && *required != '\0' ? 1 : 77);
        }
        std::string error;
        image = host::LoadedImage::LoadFile(PEI_FIRMWARE_IMAGE, error);
        if (!image) {
            Stop(error, 1);
        }
    }
    if (prepared != &platform) {
        // The chipset is created once and never freed; finding it already set when a different
        // platform arrives means a second platform was asked for, which stops with status 1.
        static host::Chipset* chipset = nullptr;
        if (chipset != nullptr) {
            Stop("the image variants run on one platform", 1);
        }
        chipset = new host::Chipset(platform);
        std::string error;
        if (!host::PrepareImageRuns(platform, error)) {
            Stop(error, 1);
        }
        prepared = &platform;
    }
    return image->entry();
}

} // namespace fuzz
