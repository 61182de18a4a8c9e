// Where each volume of an image runs, and what says so. In order:
//  1. an address the user gives for the edited volume (--base);
//  2. the FSP information header of the FSP component the volume is part of;
//  3. the volume that holds it in place (a volume-image section outside any
//     compressed section), when that one's address is known;
//  4. the images linked in it: every PE32 and TE image of a file that runs
//     in place with an ImageBase (not 0), against its place, names one
//     address for the volume; they must all name the same;
//  5. for a volume of a flash image, the image ending at 4 GiB, but only
//     where the images linked anywhere in the flash image agree with that
//     (and at least one does).
// Whatever is chosen must agree with the images linked in the volume: when
// they disagree with it or among themselves, the address is not known and
// the disagreement is named, so that an edit which would move an image
// that runs in place refuses instead of linking it for a wrong address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "formats/fv/tree.h"

namespace formats {

struct VolumeBase {
    std::optional<uint64_t> address; // none: not known (see conflict)
    // "--base", "FSP header", "enclosing volume", "linked images",
    // "flash image", "unknown".
    std::string source;
    // One line: what supports the address, or why there is none.
    std::string evidence;
    bool conflict = false; // the evidence disagrees
};

using VolumeBases = std::map<const TreeVolume*, VolumeBase>;

// The base of every readable volume of `tree` (nested ones included, also
// inside compressed sections). `explicit_base` is the user's address for
// the volume `target`.
VolumeBases FindVolumeBases(const Tree& tree, const TreeVolume* target = nullptr,
                            std::optional<uint64_t> explicit_base = std::nullopt);

// "base 0xFEF71000 (FSP header: ...)" or "base unknown (...)".
std::string DescribeBase(const VolumeBase& base);

} // namespace formats
