// GUIDs as text: the registry form 8-4-4-4-12 in upper-case hex, with or
// without braces, as firmware tools print and take them.
#pragma once

#include <optional>
#include <string>

#include "foundation/efi_types.h"

namespace formats {

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case, no braces.
std::string GuidToString(const EFI_GUID& g);

// Reads the registry form, with or without braces, either case; nullopt for
// anything else.
std::optional<EFI_GUID> ParseGuidText(const std::string& text);

} // namespace formats
