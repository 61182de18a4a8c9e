// FSP components in a flash image: each is one or more volumes, the first
// of which starts with the FSP information header ("FSPH", the data of the
// first section, a RAW one, of its first file); ImageSize says how many
// bytes (volumes) the component spans, ImageBase where it runs. A patch
// table ("FSPP") behind the header names further 32-bit words of the
// component that hold addresses inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/fv/tree.h"

namespace formats {

struct FspComponent {
    char type = 'X';            // 'T', 'M', 'S', 'O', 'I'; 'X' for another kind
    size_t first_volume = 0;    // index into Tree::volumes
    size_t volume_count = 0;    // volumes it spans
    uint64_t offset = 0;        // of its first volume in the image
    uint32_t size = 0;          // ImageSize
    uint32_t image_base = 0;    // ImageBase
    uint64_t header_offset = 0; // of the information header in the image
    uint8_t header_revision = 0;
    // The patch table's entries (none when it has no table) and where the
    // first one is in the image.
    std::vector<uint32_t> patches;
    uint64_t patches_offset = 0;

    // Where the component runs its volume `index` (of Tree::volumes), when
    // it is one of its own.
    std::optional<uint64_t> VolumeBase(const Tree& tree, size_t index) const;
};

// The FSP components of a flash image, in image order (none for another
// kind of input or an image without information headers). Throws
// FormatError naming the place for a header or patch table that runs past
// its file, or a component whose ImageSize does not end on a volume
// boundary.
std::vector<FspComponent> FindFspComponents(const Tree& tree);

// What a rebase of a component did to its patch table.
struct FspPatchReport {
    size_t entries = 0; // in the table
    size_t applied = 0; // words moved
};

// Moves the addresses of `component`'s information header (ImageBase) and
// patch table in `image` by `delta`. Entries that point outside the
// component are left (counted, not applied), as EDK2's tools leave them;
// an entry of a type other than 0 or 0xF is refused.
FspPatchReport PatchFspComponent(Bytes& image, const FspComponent& component, uint32_t delta);

} // namespace formats
