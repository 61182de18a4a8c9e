// The image variants of the fuzz targets: a target built a second time with
// PEI_FUZZ_IMAGE boots the shipped image (PEI_FIRMWARE_IMAGE) through its
// entry point where the host variant calls the module's routines. libFuzzer
// then sees coverage of the target's own code only; the properties are
// checked on the image's answers.
#pragma once

#include "host/pei_foundation.h"
#include "host/platform.h"

namespace fuzz {

// The image's entry point, to be run on `platform`. On first use the image
// is loaded, the board's chipset is attached to the platform (the entry
// point reads the power-management status and the P2SB), the platform is
// made ready for image runs (the address space above 3 GiB is fenced off
// from the sanitizers' allocations by the host itself: host/high_memory.h).
// A missing image stops the program with a
// message: status 77 (a skip for ctest) unless PEI_REQUIRE_IMAGE is set,
// else 1, as is any other reason the image cannot run.
host::PeimEntryPoint ImageEntry(host::Platform& platform);

} // namespace fuzz
