/*
 * Maps FFS file-type and section-type bytes to the names used in listings. Unknown values fall
 * back to a two-digit hex form, and file types in the OEM and debug ranges get a prefix.
 */
#include "formats/fv/names.h"

#include <cstdio>

#include "formats/fv/ffs.h"

namespace formats {

std::string FileTypeName(uint8_t type) {
    switch (type) {
    case kFileRaw:
        return "RAW";
    case kFileFreeform:
        return "FREEFORM";
    case kFileSecurityCore:
        return "SECURITY_CORE";
    case kFilePeiCore:
        return "PEI_CORE";
    case kFileDxeCore:
        return "DXE_CORE";
    case kFilePeim:
        return "PEIM";
    case kFileDriver:
        return "DRIVER";
    case kFileCombinedPeimDriver:
        return "COMBINED_PEIM_DRIVER";
    case kFileApplication:
        return "APPLICATION";
    case kFileMm:
        return "MM";
    case kFileVolumeImage:
        return "FIRMWARE_VOLUME_IMAGE";
    case kFileCombinedMmDxe:
        return "COMBINED_MM_DXE";
    case kFileMmCore:
        return "MM_CORE";
    case kFileMmStandalone:
        return "MM_STANDALONE";
    case kFileMmCoreStandalone:
        return "MM_CORE_STANDALONE";
    case kFilePad:
        return "PAD";
    default:
        break;
    }
    // Eight bytes hold "0x", two hex digits and the terminator, and a uint8_t never needs more
    // than two digits.
    char text[8];
    // For example, 0xC5 gives "OEM_0xC5", 0xE1 gives "DEBUG_0xE1", and 0xF2 gives plain "0xF2".
    std::snprintf(text, sizeof text, "0x%02X", type);
    // OEM (0xC0-0xDF) and debug (0xE0-0xEF) types by their range.
    return type >= 0xC0 && type <= 0xDF   ? std::string("OEM_") + text
           : type >= 0xE0 && type <= 0xEF ? std::string("DEBUG_") + text
                                          : std::string(text);
}

// Section types have no prefixed ranges, so an unknown value such as 0x30 becomes just "0x30".
std::string SectionTypeName(uint8_t type) {
    switch (type) {
    case kSectionCompression:
        return "COMPRESSION";
    case kSectionGuidDefined:
        return "GUID_DEFINED";
    case kSectionDisposable:
        return "DISPOSABLE";
    case kSectionPe32:
        return "PE32";
    case kSectionPic:
        return "PIC";
    case kSectionTe:
        return "TE";
    case kSectionDxeDepex:
        return "DXE_DEPEX";
    case kSectionVersion:
        return "VERSION";
    case kSectionUserInterface:
        return "USER_INTERFACE";
    case kSectionCompatibility16:
        return "COMPATIBILITY16";
    case kSectionVolumeImage:
        return "FIRMWARE_VOLUME_IMAGE";
    case kSectionFreeformSubtypeGuid:
        return "FREEFORM_SUBTYPE_GUID";
    case kSectionRaw:
        return "RAW";
    case kSectionPeiDepex:
        return "PEI_DEPEX";
    case kSectionMmDepex:
        return "MM_DEPEX";
    default:
        break;
    }
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", type);
    return text;
}

} // namespace formats
