// The shipped PE32 image loaded into this (i386) process at an address of our
// choosing, the way a PEI Foundation loads a module that does not run in
// place: headers and sections at their RVAs, zero-filled beyond their raw
// data, base relocations applied for the chosen address, then every page
// read-only and executable, so that a write to module data faults as it
// would in flash.
//
// Example:
//
//     std::string error;
//     auto image = host::LoadedImage::LoadFile("build/firmware/PlatformPei.efi", error);
//     if (!image) { std::cerr << error << "\n"; return 2; }
//     auto entry = image->entry(); // an EFIAPI PEIM entry point
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "foundation/pei_services.h"
#include "formats/exe/exe_image.h"

namespace host {

class LoadedImage {
  public:
    // Where images go unless asked otherwise, and how much room they have.
    // The address is fixed so that addresses inside the image (instruction
    // traces, reports) are the same on every run.
    static constexpr uint32_t kDefaultBase = 0x90000000u;
    static constexpr uint32_t kDefaultWindow = 0x01000000u;

    // Loads `file` at `base` (page aligned). Null, with `error` set to one
    // line "<name>: <problem>", for a file ExeImage::Parse refuses, one that
    // is not an IA32 PE32 image, not an EFI boot-service driver or has no
    // entry point, an image larger than `window`, or an address this
    // process cannot map (in use).
    static std::unique_ptr<LoadedImage> Load(std::span<const uint8_t> file, const std::string& name,
                                             std::string& error, uint32_t base = kDefaultBase,
                                             uint32_t window = kDefaultWindow);
    // Reads the file first ("<path>: cannot read the file" when it cannot).
    static std::unique_ptr<LoadedImage> LoadFile(const std::string& path, std::string& error,
                                                 uint32_t base = kDefaultBase,
                                                 uint32_t window = kDefaultWindow);

    ~LoadedImage();
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;

    const std::string& name() const { return name_; }
    uint32_t base() const { return base_; }
    // SizeOfImage; the mapping is this rounded up to whole pages.
    uint32_t size() const { return pe_.size_of_image; }
    const formats::ExeImage& pe() const { return pe_; }
    bool Contains(uint32_t address) const { return address - base_ < mapped_; }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(uintptr_t(base_)); }

    typedef EFI_STATUS(EFIAPI* Entry)(EFI_PEI_FILE_HANDLE, PEI_SERVICES);
    Entry entry() const { return reinterpret_cast<Entry>(uintptr_t(base_ + pe_.entry_point)); }

    // "base+0x1A2B" for an address inside the image, with the section name
    // when one holds it ("base+0x1A2B (.text)").
    std::string Describe(uint32_t address) const;

  private:
    LoadedImage(std::string name, uint32_t base, uint32_t mapped, formats::ExeImage pe)
        : name_(std::move(name)), base_(base), mapped_(mapped), pe_(std::move(pe)) {}

    std::string name_;
    uint32_t base_;
    uint32_t mapped_;
    formats::ExeImage pe_;
};

} // namespace host
