// Fuzz target: the PE32 loader, on arbitrary files.
//
// Input: the file. A refused file gives one line naming it. An accepted one
// is checked against a model of the layout built here from the file alone:
// every byte of the loaded image is the header byte, the section byte or
// zero that the model says, except the 32-bit words the HIGHLOW relocations
// name, which each lie inside the image and hold the model's word plus the
// distance the image moved (applied in entry order, as overlapping words
// add up).
#include <cstring>
#include <string>
#include <vector>

#include "formats/exe/exe_image.h"
#include "host/image_loader.h"
#include "support/fuzz_support.h"

namespace {

// Below 3 GiB (the fuzz scripts keep the guest there) and clear of the
// shipped image's default place; a 1 MiB window keeps mappings small.
constexpr uint32_t kBase = 0x58000000u;
constexpr uint32_t kWindow = 0x00100000u;

uint32_t Word(const std::vector<uint8_t>& v, uint32_t at) {
    uint32_t w;
    std::memcpy(&w, v.data() + at, 4);
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> file(data, size);
    std::string error;
    auto image = host::LoadedImage::Load(file, "fuzz.efi", error, kBase, kWindow);
    if (!image) {
        FUZZ_CHECK(error.rfind("fuzz.efi: ", 0) == 0);
        FUZZ_CHECK(error.find('\n') == std::string::npos);
        FUZZ_CHECK(error.size() > 10);
        return 0;
    }
    FUZZ_CHECK(error.empty());
    const formats::ExeImage& pe = image->pe();
    FUZZ_CHECK(pe.size_of_image <= kWindow);
    FUZZ_CHECK(pe.subsystem == formats::kSubsystemEfiBootServiceDriver);
    FUZZ_CHECK(pe.entry_point != 0 && pe.entry_point < pe.size_of_image);
    FUZZ_CHECK(pe.size_of_headers <= size);

    // The model: headers, then each section's bytes from the file, the rest
    // zero.
    std::vector<uint8_t> model(pe.size_of_image, 0);
    std::memcpy(model.data(), data, pe.size_of_headers);
    for (const formats::ExeSection& s : pe.sections) {
        const uint64_t copied = std::min(s.raw_size, s.MemorySize());
        FUZZ_CHECK(uint64_t(s.virtual_address) + s.MemorySize() <= pe.size_of_image);
        if (copied != 0) {
            FUZZ_CHECK(uint64_t(s.raw_offset) + copied <= size);
            std::memcpy(model.data() + s.virtual_address, data + s.raw_offset, copied);
        }
    }
    FUZZ_CHECK(pe.format == formats::ExeFormat::kPe32 && pe.machine == formats::kMachineIa32);
    const uint32_t delta = kBase - uint32_t(pe.image_base);
    for (const formats::ExeRelocation& r : pe.relocations) {
        FUZZ_CHECK(r.type == formats::kRelocHighLow || r.type == formats::kRelocAbsolute);
        if (r.type == formats::kRelocHighLow && delta != 0) {
            FUZZ_CHECK(uint64_t(r.rva) + 4 <= pe.size_of_image);
            const uint32_t w = Word(model, r.rva) + delta;
            std::memcpy(model.data() + r.rva, &w, 4);
        }
    }
    FUZZ_CHECK(std::memcmp(image->data(), model.data(), model.size()) == 0);
    // The rest of the last page is zero.
    for (uint32_t at = pe.size_of_image; image->Contains(kBase + at); ++at) {
        FUZZ_CHECK(image->data()[at] == 0);
    }
    return 0;
}
