// IA32 PE32 images through the older interface the volume code still uses:
// each function here is the executable-image view (formats/exe_image.h)
// limited to IA32 PE32 images, with errors returned in a string instead of
// thrown. New code uses formats/exe_image.h; this header goes once the
// volume code has moved to it.
//
// Every function that can refuse its input returns nothing (or false) and
// sets `error` to one line, "<name>: <problem>".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/exe_image.h"

namespace formats {

constexpr uint16_t kPeMachineI386 = kMachineIa32;
constexpr uint16_t kPe32Magic = records::kPe32Magic;
constexpr uint16_t kPe32PlusMagic = records::kPe32PlusMagic;
constexpr uint16_t kImageFileRelocsStripped = records::kFileRelocsStripped;

// The view of an IA32 PE32 image, whose ImageBase is 32 bits wide.
struct Pe32Image : ExeImage {
    uint32_t image_base = 0; // ExeImage::image_base, narrowed
    explicit Pe32Image(const ExeImage& image)
        : ExeImage(image), image_base(uint32_t(image.image_base)) {}
};
using Pe32Section = ExeSection;
using Pe32DataDirectory = ExeDirectory;
using Pe32Relocation = ExeRelocation;

// ExeImage::Parse, refusing anything but an IA32 PE32 image.
std::optional<Pe32Image> ParsePe32(std::span<const uint8_t> file, const std::string& name,
                                   std::string& error);

// ExeImage::ApplyRelocations.
bool ApplyRelocations(const Pe32Image& image, std::span<uint8_t> memory, uint32_t new_base,
                      const std::string& name, std::string& error);

// ExeImage::IsFlat.
inline bool IsFlatLayout(const Pe32Image& image) {
    return image.IsFlat();
}

// FlattenImage for an IA32 PE32 image.
std::optional<std::vector<uint8_t>> FlattenPe32(std::span<const uint8_t> file,
                                                const std::string& name, std::string& error);

// RebaseImage for an IA32 PE32 image.
bool RebasePe32InPlace(std::span<uint8_t> file, const std::string& name, uint32_t new_base,
                       std::string& error);

} // namespace formats
