/*
 * Wraps a PE32 image in an FFS file. The image is parsed, and flattened when its sections are not
 * at their RVAs and flattening is allowed. A section area is then assembled around it and passed
 * to BuildFile with the large-file form allowed.
 */
#include "formats/ffs_image.h"

#include "formats/pe32.h"

namespace formats {

Bytes BuildImageFile(ByteView pe32, const std::string& image_name, const ImageFileSpec& spec) {
    std::string error;
    auto image = ParsePe32(pe32, image_name, error);
    if (!image) {
        throw FormatError(error);
    }
    Bytes flat(pe32.begin(), pe32.end());
    if (!IsFlatLayout(*image)) {
        if (!spec.flatten) {
            throw FormatError(image_name + ": the image is not laid out flat (each section's file "
                                           "data at its RVA), as running in place needs");
        }
        auto f = FlattenPe32(pe32, image_name, error);
        if (!f) {
            throw FormatError(error);
        }
        flat = std::move(*f);
    }
    // An alignment below 8 is raised to 8. One above 16 MiB (the largest a file's alignment
    // attribute can ask for) or one that is not a power of two is refused.
    uint32_t align = image->section_alignment < 8 ? 8 : image->section_alignment;
    if (align > (16u << 20) || (align & (align - 1)) != 0) {
        throw FormatError(image_name + ": section alignment " + Hex(image->section_alignment) +
                          " cannot be kept in a firmware volume");
    }
    // The file's data starts on its alignment; a RAW section in front of
    // the PE32 section puts the image's first byte on the image's.
    uint8_t attributes = AlignmentAttributes(align < 16 ? 16 : align);
    Bytes area;
    if (!spec.depex.empty()) {
        AppendSection(area, BuildSection(kSectionPeiDepex, BuildDepex(spec.depex)));
    }
    size_t at = (area.size() + 3) & ~size_t(3);
    size_t header = flat.size() + 4 >= 0xFFFFFF ? 8 : 4;
    // These are the pad bytes that put the PE32 data, after its 4- or 8-byte section header, on
    // `align`. E.g. no depex, align 0x1000, a 4-byte header: pad 0xFFC, a RAW section of 4 header
    // and 0xFF8 zero bytes, image data at 0x1000.
    size_t pad = (align - (at + header) % align) % align;
    if (pad != 0) {
        if (pad < 4) {
            pad += align;
        }
        AppendSection(area, BuildSection(kSectionRaw, Bytes(pad - 4, 0)));
    }
    AppendSection(area, BuildSection(kSectionPe32, flat));
    if (!spec.ui_name.empty()) {
        AppendSection(area, BuildSection(kSectionUserInterface, Ucs2(spec.ui_name)));
    }
    // The build number goes in as two little-endian bytes, followed by the version text in UCS-2
    // with its terminator.
    Bytes version = {uint8_t(spec.build_number), uint8_t(spec.build_number >> 8)};
    Bytes text = Ucs2(spec.version);
    version.insert(version.end(), text.begin(), text.end());
    AppendSection(area, BuildSection(kSectionVersion, version));
    return BuildFile(spec.name, spec.type, attributes, area, spec.erase_polarity, true);
}

} // namespace formats
