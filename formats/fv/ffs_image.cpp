/*
 * Wraps a PE32 or PE32+ image in an FFS file, as a PE32 section or as a TE section made from it.
 * The image is parsed, TE input is refused, and the image is flattened when needed and allowed,
 * then optionally converted. It is placed in a section area after a RAW pad chosen so that its RVA
 * 0 falls on the section alignment.
 */
#include "formats/fv/ffs_image.h"

#include "formats/exe/exe_image.h"

namespace formats {

Bytes BuildImageFile(ByteView pe, const std::string& image_name, const ImageFileSpec& spec) {
    ExeImage image = ExeImage::Parse(pe, image_name);
    if (image.IsTe()) {
        throw FormatError(image_name + ": a TE image (give the PE32 or PE32+ image it came from)");
    }
    Bytes flat(pe.begin(), pe.end());
    if (!image.IsFlat()) {
        if (!spec.flatten) {
            throw FormatError(image_name + ": the image is not laid out flat (each section's file "
                                           "data at its RVA), as running in place needs");
        }
        flat = FlattenImage(pe, image_name);
    }
    uint32_t align = image.section_alignment < 8 ? 8 : image.section_alignment;
    if (align > (16u << 20) || (align & (align - 1)) != 0) {
        throw FormatError(image_name + ": section alignment " + Hex(image.section_alignment) +
                          " cannot be kept in a firmware volume");
    }
    // RVA 0 lies at the image's first byte, or for a TE image StrippedSize
    // - 40 bytes in front of it.
    uint32_t shift = 0;
    if (spec.te) {
        flat = MakeTeImage(flat, image_name);
        // The shift is read from the converted image, because a TE header is what puts RVA 0 in
        // front of the image's first byte.
        shift = ExeImage::Parse(flat, image_name).HeaderShift();
    }
    // The file's data starts on its alignment; a RAW section in front of
    // the image's section puts its RVA 0 on the image's.
    uint8_t attributes = AlignmentAttributes(align < 16 ? 16 : align);
    Bytes area;
    if (!spec.depex.empty()) {
        AppendSection(area, BuildSection(kSectionPeiDepex, BuildDepex(spec.depex)));
    }
    size_t at = (area.size() + 3) & ~size_t(3);
    size_t header = flat.size() + 4 >= 0xFFFFFF ? 8 : 4;
    // The pad puts the image data `shift` bytes past an aligned offset, so RVA 0 is aligned;
    // adding align before subtracting shift keeps the value non-negative. E.g. no depex, align
    // 0x1000, 4-byte header, shift 0x100: pad 0xFC, image data at 0x100, RVA 0 at offset 0.
    size_t pad = (align - (at + header + align - shift % align) % align) % align;
    if (pad != 0) {
        if (pad < 4) {
            pad += align;
        }
        AppendSection(area, BuildSection(kSectionRaw, Bytes(pad - 4, 0)));
    }
    AppendSection(area, BuildSection(spec.te ? kSectionTe : kSectionPe32, flat));
    if (!spec.ui_name.empty()) {
        AppendSection(area, BuildSection(kSectionUserInterface, Ucs2(spec.ui_name)));
    }
    Bytes version = {uint8_t(spec.build_number), uint8_t(spec.build_number >> 8)};
    Bytes text = Ucs2(spec.version);
    version.insert(version.end(), text.begin(), text.end());
    AppendSection(area, BuildSection(kSectionVersion, version));
    return BuildFile(spec.name, spec.type, attributes, area, spec.erase_polarity, true);
}

} // namespace formats
