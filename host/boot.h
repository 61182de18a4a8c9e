// A test and tool fixture: an emulated platform and one boot's PEI
// Foundation on it, with helpers to run the module's entry point.
#pragma once

#include <memory>

#include "host/chipset.h"
#include "host/cmos_rtc.h"
#include "host/image_loader.h"
#include "host/pei_foundation.h"
#include "host/platform.h"
#include "startup/startup.h"

namespace host {

// One board and its current boot. NewBoot() starts the next boot on the same
// board: the Foundation (HOBs, PPIs, pool) is made anew, the platform
// (flash, CMOS and other devices attached to it) is kept.
class Emulator {
  public:
    explicit Emulator(uint32_t hob_space = PeiFoundation::kDefaultHobSpace)
        : hob_space_(hob_space), chipset_(platform_),
          foundation_(std::make_unique<PeiFoundation>(platform_, hob_space)) {
        cmos_.Attach(platform_);
    }

    Platform& platform() { return platform_; }
    // The board's RTC CMOS on ports 0x70/0x71, blank until set or loaded.
    CmosRtc& cmos() { return cmos_; }
    // The SoC: P2SB, GPIO pads, power-management status (part of the board).
    Chipset& chipset() { return chipset_; }
    PeiFoundation& foundation() { return *foundation_; }
    PEI_SERVICES services() const { return foundation_->services(); }

    PeiFoundation& NewBoot() {
        foundation_.reset();
        foundation_ = std::make_unique<PeiFoundation>(platform_, hob_space_);
        return *foundation_;
    }

    // Runs ModuleEntry as the Foundation would, then dispatches: the host
    // build's, or the loaded image's after UseImage.
    EFI_STATUS RunModuleEntry() {
        return foundation_->RunModule(image_ != nullptr ? image_->entry() : &ModuleEntry);
    }

    // From now on boots run `image` (not owned; it must outlive its use) in
    // place of the host build; null goes back to the host build. False, with
    // `error` set to one line, when this process cannot run images on this
    // platform (PrepareImageRuns).
    bool UseImage(const LoadedImage* image, std::string& error);
    const LoadedImage* image() const { return image_; }

  private:
    uint32_t hob_space_;
    CmosRtc cmos_; // outlives the platform it is attached to
    Platform platform_;
    Chipset chipset_; // detaches itself from the platform, so made after it
    std::unique_ptr<PeiFoundation> foundation_;
    const LoadedImage* image_ = nullptr;
};

} // namespace host
