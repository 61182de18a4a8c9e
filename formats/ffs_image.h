// An FFS file that carries a PE32 image: the form in which a PEIM (or any
// other image) travels in a firmware volume.
//
// Sections, in order: a PEI depex when PPIs to wait for are given, a RAW
// pad section where the image's data needs it, the PE32 section (its data on
// the image's section alignment, the file's alignment attribute at least
// that), a USER_INTERFACE section with the name, a VERSION section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/ffs.h"

namespace formats {

struct ImageFileSpec {
    EFI_GUID name = {};
    uint8_t type = kFilePeim;
    std::string ui_name;
    std::string version = "1.0";
    uint16_t build_number = 0;
    std::vector<EFI_GUID> depex; // PPIs to wait for; none: no depex section
    bool flatten = true;         // false: refuse an image that is not laid out flat
    bool erase_polarity = true;
};

// The file. Throws FormatError naming `image_name` when the image does not
// parse, or is not flat and may not be flattened.
Bytes BuildImageFile(ByteView pe32, const std::string& image_name, const ImageFileSpec& spec);

} // namespace formats
