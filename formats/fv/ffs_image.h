// An FFS file that carries an executable image (PE32 or PE32+, of any
// machine formats/exe/exe_image.h knows): the form in which a PEIM (or any other
// image) travels in a firmware volume.
//
// Sections, in order: a PEI depex when PPIs to wait for are given, a RAW
// pad section where the image's data needs it, the PE32 section, or a TE
// section made of the image as EDK2 makes them for PEIMs that run in place
// (its headers before the section table replaced by a 40-byte TE header),
// with the image's RVA 0 on its section alignment and the file's alignment
// attribute at least that, a USER_INTERFACE section with the name, a
// VERSION section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/fv/ffs.h"

namespace formats {

struct ImageFileSpec {
    EFI_GUID name = {};
    uint8_t type = kFilePeim;
    std::string ui_name;
    std::string version = "1.0";
    uint16_t build_number = 0;
    std::vector<EFI_GUID> depex; // PPIs to wait for; none: no depex section
    bool flatten = true;         // false: refuse an image that is not laid out flat
    bool te = false;             // a TE section in place of the PE32 section
    bool erase_polarity = true;
};

// The file. Throws FormatError naming `image_name` when the image does not
// parse, is not flat and may not be flattened, or cannot become a TE image.
Bytes BuildImageFile(ByteView pe, const std::string& image_name, const ImageFileSpec& spec);

} // namespace formats
