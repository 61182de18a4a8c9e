// Moving a whole volume, or a whole FSP component, to a new base address:
// every linked image in it (PE32 and TE, in sections that stay in place and
// the volumes inside them) is rebased by the distance, and an FSP
// component's information header (ImageBase) and patch table move with it.
// Where it runs now comes from the evidence (formats/edit/base.h) and must be known.
// The volume's bytes do not move: the result is meant to be placed at the
// new address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/fv/ffs.h"
#include "formats/fv/fsp.h"
#include "formats/edit/edit.h"

namespace formats {

struct VolumeRebaseReport {
    std::string what; // "volume ...", "FSP-M"
    uint64_t old_base = 0;
    uint64_t new_base = 0;
    std::string evidence; // what said where it was
    struct Image {
        uint64_t old_base;
        uint64_t new_base;
    };
    std::vector<Image> images;
    bool fsp = false;
    FspPatchReport patches; // FSP components
};

// The volume `volume` names (a volume of the input, not one inside
// another), moved to `new_base`. Throws FormatError naming the place when it
// is not found, sits in another volume or a compressed section, its base is
// not known or its evidence disagrees, or an image cannot move.
Bytes RebaseVolume(ByteView image, const VolumeRef& volume, uint64_t new_base,
                   VolumeRebaseReport* report = nullptr);

// The FSP component of type `component` ('t', 'm', 's', 'o', 'i'; an FSP 1.x
// image's single component for any of them) moved to `new_base` (32 bits).
// Images move by the distance from the information header's ImageBase,
// which the images linked in its volumes must agree with.
Bytes RebaseFspComponent(ByteView image, char component, uint64_t new_base,
                         VolumeRebaseReport* report = nullptr);

} // namespace formats
