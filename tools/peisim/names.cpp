/*
 * Turns GUIDs, statuses, HOB types and addresses into the text the report shows, and turns GUID
 * text from the input back into GUIDs. One table of known GUIDs serves both directions: GuidName
 * and GuidLabel search it by value, and ParseGuid searches it by name before falling back to plain
 * GUID text. AddressText asks the host which loaded image, if any, holds an address, and prints
 * addresses inside it relative to the image base.
 */
#include "names.h"

#include "host/image_run.h"
#include "input.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "formats/base/guid.h"
#include "foundation/guids.h"
#include "foundation/pei_services.h"

namespace peisim {

namespace {

// Pairs a report name with its GUID. If two rows ever held the same GUID, GuidName would report
// the first one.
struct KnownGuid {
    const char* name;
    EFI_GUID guid;
};

// Every GUID the module knows, by the name the code gives it.
constexpr KnownGuid kKnownGuids[] = {
    {"PLATFORM_SETTING_GUID", PLATFORM_SETTING_GUID},
    {"SETTING_PPI", SETTING_PPI_GUID},
    {"PLATFORM_STATUS_PPI", PLATFORM_STATUS_PPI_GUID},
    {"DEVICE_NAME_LIST", DEVICE_NAME_LIST_GUID},
    {"DEVICE_NAME_ENTRY", DEVICE_NAME_ENTRY_GUID},
    {"SMALL_VALUE_03_PPI", SMALL_VALUE_03_PPI_GUID},
    {"SMALL_VALUE_0A06_PPI", SMALL_VALUE_0A06_PPI_GUID},
    {"SMALL_VALUE_FF_PPI", SMALL_VALUE_FF_PPI_GUID},
    {"KEY_TABLE_PPI", KEY_TABLE_PPI_GUID},
    {"SETTING_GROUP_PPI", SETTING_GROUP_PPI_GUID},
    {"GPIO_READY_PPI", GPIO_READY_PPI_GUID},
    {"GPIO_REGISTRATION_PPI", GPIO_REGISTRATION_PPI_GUID},
    {"EFI_PEI_PROGRESS_CODE_PPI", EFI_PEI_PROGRESS_CODE_PPI_GUID},
    {"CMOS_BANKS", CMOS_BANKS_GUID},
    {"CMOS_MAP", CMOS_MAP_GUID},
    {"NV_STORE_LAYOUT", NV_STORE_LAYOUT_GUID},
    {"FLASH_REGIONS", FLASH_REGIONS_GUID},
    {"DATA_AREA", DATA_AREA_GUID},
    {"DEFAULTS_DB", DEFAULTS_DB_HOB_GUID},
    {"PLATFORM_RECORD", PLATFORM_RECORD_HOB_GUID},
    {"KEY_REFERENCE", KEY_REFERENCE_HOB_GUID},
    {"TRACE_LOG", TRACE_LOG_GUID},
    {"SETTING_CONTEXT", SETTING_CONTEXT_GUID},
    {"PENDING_SETTING", PENDING_SETTING_GUID},
    {"FLASH_DIRECTORY", FLASH_DIRECTORY_GUID},
    {"CMOS_REQUEST", CMOS_REQUEST_GUID},
    {"CMOS_PRESERVE", CMOS_PRESERVE_GUID},
    {"DEFAULTS_MODE_GUID", DEFAULTS_MODE_GUID},
    {"SETUP_GUID", SETUP_GUID},
};

// Compares the whole structure byte for byte, so every field must match.
bool Same(const EFI_GUID& a, const EFI_GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

std::string GuidText(const EFI_GUID& g) {
    return formats::GuidToString(g);
}

// A linear scan of the table that returns the first row whose GUID matches.
std::string GuidName(const EFI_GUID& g) {
    for (const KnownGuid& k : kKnownGuids) {
        if (Same(k.guid, g))
            return k.name;
    }
    // An empty name means the GUID is unknown; GuidLabel relies on this to print the braced text
    // alone.
    return "";
}

std::string GuidLabel(const EFI_GUID& g) {
    std::string name = GuidName(g);
    std::string text = "{" + GuidText(g) + "}";
    return name.empty() ? text : name + " " + text;
}

// Names are compared exactly and case-sensitively, and they are tried first, so a known name never
// reaches the text parser. Any other text goes to formats::ParseGuidText, and its nullopt passes
// straight through.
std::optional<EFI_GUID> ParseGuid(const std::string& text) {
    for (const KnownGuid& k : kKnownGuids) {
        if (text == k.name)
            return k.guid;
    }
    return formats::ParseGuidText(text);
}

std::string StatusName(EFI_STATUS status) {
    switch (status) {
    case EFI_SUCCESS:
        return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER:
        return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED:
        return "EFI_UNSUPPORTED";
    case EFI_BAD_BUFFER_SIZE:
        return "EFI_BAD_BUFFER_SIZE";
    case EFI_BUFFER_TOO_SMALL:
        return "EFI_BUFFER_TOO_SMALL";
    case EFI_OUT_OF_RESOURCES:
        return "EFI_OUT_OF_RESOURCES";
    case EFI_VOLUME_CORRUPTED:
        return "EFI_VOLUME_CORRUPTED";
    case EFI_NOT_FOUND:
        return "EFI_NOT_FOUND";
    case EFI_ACCESS_DENIED:
        return "EFI_ACCESS_DENIED";
    default:
        break;
    }
    // Statuses without a name fall through to a hex form, e.g. 0x1F prints as "EFI_STATUS
    // 0x0000001F".
    char buf[32];
    std::snprintf(buf, sizeof buf, "EFI_STATUS 0x%08X", status);
    return buf;
}

std::string HobTypeName(uint16_t type) {
    switch (type) {
    case EFI_HOB_TYPE_HANDOFF:
        return "HANDOFF";
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:
        return "MEMORY_ALLOCATION";
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
        return "RESOURCE_DESCRIPTOR";
    case EFI_HOB_TYPE_GUID_EXTENSION:
        return "GUID_EXTENSION";
    case EFI_HOB_TYPE_FV:
        return "FV";
    case EFI_HOB_TYPE_CPU:
        return "CPU";
    case EFI_HOB_TYPE_MEMORY_POOL:
        return "MEMORY_POOL";
    case EFI_HOB_TYPE_END_OF_HOB_LIST:
        return "END_OF_HOB_LIST";
    default:
        return "UNKNOWN";
    }
}

std::string AddressText(uint64_t address) {
    // Only an address whose upper 32 bits are zero can be looked up, because ImageAt takes a
    // 32-bit address; higher addresses go straight to Hex64.
    if (address >> 32 == 0) {
        if (const host::LoadedImage* image = host::ImageAt(uint32_t(address))) {
            char buf[24];
            // Prints the offset from the image base, e.g. address 0x400125C0 in an image based at
            // 0x40000000 becomes "base+0x000125C0".
            std::snprintf(buf, sizeof buf, "base+0x%08X", uint32_t(address) - image->base());
            return buf;
        }
    }
    return Hex64(address);
}

} // namespace peisim
