// Images that run where they sit in a volume: which files hold them, linking
// them to the address they sit at, laying them out flat, and reading where
// they are linked. The one place the volume code calls the executable-image
// code (formats/pe32.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/fv_tree.h"

namespace formats {

// Files whose images the PEI Foundation runs where they sit (before memory
// they are not copied): security core, PEI core, PEIMs and combined files.
bool RunsInPlace(uint8_t file_type);

// The images a rebase moved, as (old base, new base).
using ImageMoves = std::vector<std::pair<uint64_t, uint64_t>>;

// Links the images of the file `node` (read from the same bytes as `file`
// holds) to where the file's data now start, `new_data`: every PE32 image in
// the file's sections that stay in place (volume images and their files
// included, compressed sections not: their contents are copied before they
// run) whose image sits at `old_data` plus its offset (all of them when
// `old_data` is none). `file` is rebuilt (checksums) when an image moved.
// Throws FormatError naming the place for an image that must move and
// cannot (no relocations, above 4 GiB, a TE image), or a part of the file
// the tree could not read.
ImageMoves RebaseFile(const TreeFile& node, Bytes& file, std::optional<uint64_t> old_data,
                      uint64_t new_data, bool allow_large);

// A new file whose PE32 images are laid out flat (files that run in place
// only); the same bytes when they already are (`changed` says which). With
// `allow` false, an image that is not flat is refused.
Bytes FlattenFile(ByteView ffs, bool allow, bool allow_large, const std::string& place,
                  bool* changed);

// The images of the files of a volume that sits at `address` that are not
// linked where they sit, one line each.
std::vector<std::string> UnlinkedImages(ByteView volume, uint64_t address);

} // namespace formats
