// Images that run where they sit in a volume: which files hold them, linking
// them to the address they sit at, laying them out flat, and reading where
// they are linked. The one place the volume code calls the executable-image
// code (formats/exe/exe_image.h: PE32, PE32+ and TE images of every machine it
// knows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/fv/tree.h"

namespace formats {

// The images a rebase moved, as (old base, new base).
using ImageMoves = std::vector<std::pair<uint64_t, uint64_t>>;

// Links the images of the file `node` (read from the same bytes as `file`
// holds) to where the file's data now start, `new_data`: every PE32 and TE
// image in the file's sections that stay in place (volume images and their
// files included, compressed sections not: their contents are copied
// before they run) that was linked where it sat, at `old_data` plus its
// offset (all of them when `old_data` is none); an image linked nowhere
// (ImageBase 0) is left to its loader. `file` is rebuilt (checksums) when an
// image moved. Throws FormatError naming the place for an image that must
// move and cannot (no relocations, a 32-bit image above 4 GiB, not flat),
// an image linked somewhere else than where it sat, or a part of the file
// the tree could not read.
ImageMoves RebaseFile(const TreeFile& node, Bytes& file, std::optional<uint64_t> old_data,
                      uint64_t new_data, bool allow_large);

// Moves every linked image (ImageBase not 0) of the files of volume `v`,
// whose bytes are `volume`, by `delta`, wherever it is linked, files of any
// type (what moving a whole volume or FSP component to a new base does);
// the files that changed are rebuilt. Throws as RebaseFile.
ImageMoves MoveVolumeImages(const TreeVolume& v, std::span<uint8_t> volume, uint64_t delta);

// Whether the file holds a linked PE32 or TE image (ImageBase not 0) in a
// section that stays in place (volume images included).
bool HoldsLinkedImages(const TreeFile& node);

// A new file (`node`, read from `ffs`) whose PE32 images are laid out flat
// (files that run in place only); the same bytes when they already are
// (`changed` says which). With `allow` false, an image that is not flat is
// refused; a TE image that is not flat is always refused (its layout cannot
// change). Throws the node's error when its sections could not be read.
Bytes FlattenFile(const TreeFile& node, ByteView ffs, bool allow, bool allow_large, bool* changed);

// The images of the files of volume `v` that run in place, in their own
// sections, that are not linked where they sit when `v` sits at `address`,
// one line each. Throws the error of a file whose sections could not be
// read, and of an image that cannot be read.
std::vector<std::string> UnlinkedImages(const TreeVolume& v, uint64_t address);

// An image of a file that runs in place, linked (ImageBase not 0), and the
// address of the volume it says: its link address against its place.
struct LinkedImage {
    EFI_GUID file;
    uint64_t volume_base = 0;
    uint64_t image_base = 0;
};
// Every linked PE32 and TE image of the files of `v` that run in place, in
// sections that stay in place and the volumes inside them. Images that
// cannot be read are left out (an edit that has to move one stops at it).
std::vector<LinkedImage> LinkedImages(const TreeVolume& v);

} // namespace formats
