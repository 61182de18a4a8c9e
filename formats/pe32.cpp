/*
 * Wraps the general executable parser so that only IA32 PE32 images are accepted, behind calls
 * that do not throw. Each entry point first checks the file with ParseIa32Pe32, which throws
 * FormatError for anything else. Each then does its work inside Catch, which turns that exception
 * into a false or empty result and puts the message in `error`.
 */
#include "formats/pe32.h"

#include "formats/exe_image_internal.h"

namespace formats {

namespace {

// Parses and refuses what is not IA32 PE32; throws FormatError.
ExeImage ParseIa32Pe32(std::span<const uint8_t> file, const std::string& name) {
    // Any failure to parse the file is thrown here, before the machine and format checks.
    ExeImage image = ExeImage::Parse(file, name);
    if (image.machine != kMachineIa32) {
        throw FormatError(name + ": wrong machine " + exe_detail::Hex(image.machine) +
                          " (IA32 is 0x14C)");
    }
    if (image.format != ExeFormat::kPe32) {
        throw FormatError(name + ": not a PE32 file (" + FormatName(image.format) + ")");
    }
    return image;
}

// Runs `f`, turning a FormatError into false and its text in `error`.
template <class F>
bool Catch(std::string& error, F f) {
    try {
        f();
        return true;
    } catch (const FormatError& e) {
        error = e.what();
        return false;
    }
}

} // namespace

std::optional<Pe32Image> ParsePe32(std::span<const uint8_t> file, const std::string& name,
                                   std::string& error) {
    std::optional<Pe32Image> image;
    // Catch's result is not needed here, because the optional stays empty when parsing threw.
    Catch(error, [&] { image.emplace(ParseIa32Pe32(file, name)); });
    return image;
}

bool ApplyRelocations(const Pe32Image& image, std::span<uint8_t> memory, uint32_t new_base,
                      const std::string& name, std::string& error) {
    ExeImage view = image;
    view.image_base = image.image_base;
    return Catch(error, [&] { view.ApplyRelocations(memory, new_base, name); });
}

std::optional<std::vector<uint8_t>> FlattenPe32(std::span<const uint8_t> file,
                                                const std::string& name, std::string& error) {
    std::optional<std::vector<uint8_t>> flat;
    Catch(error, [&] {
        // This call only refuses input that is not IA32 or not PE32; the flattening then reads the
        // raw file again.
        ParseIa32Pe32(file, name);
        flat = FlattenImage(file, name);
    });
    return flat;
}

bool RebasePe32InPlace(std::span<uint8_t> file, const std::string& name, uint32_t new_base,
                       std::string& error) {
    return Catch(error, [&] {
        ParseIa32Pe32(file, name);
        // This runs only after the file has passed the checks, and it works on the caller's buffer
        // in place.
        RebaseImage(file, new_base, name);
    });
}

} // namespace formats
