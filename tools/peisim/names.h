// Names the report gives to GUIDs, statuses and HOB types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/efi_types.h"

namespace peisim {

// "417ACEE0-6FA9-4A82-99D7-F9B1DD271E48", upper case, no braces.
std::string GuidText(const EFI_GUID& g);
// The name of a GUID the module knows, or an empty string.
std::string GuidName(const EFI_GUID& g);
// "NAME {text}" for a known GUID, "{text}" otherwise.
std::string GuidLabel(const EFI_GUID& g);
// Parses a registry-form GUID (braces optional) or a known GUID name.
std::optional<EFI_GUID> ParseGuid(const std::string& text);

// "EFI_NOT_FOUND" and so on; "EFI_STATUS 0x..." for values without a name.
std::string StatusName(EFI_STATUS status);
std::string HobTypeName(uint16_t type);

// An address as the report shows it: "0x400F25C0", or "base+0x000125C0"
// when it lies inside the loaded image a boot runs (so that reports of the
// image compare whatever address it was loaded at).
std::string AddressText(uint64_t address);

} // namespace peisim
