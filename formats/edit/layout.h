// Laying out one volume's files again, for the editor (editor.h): the plan
// (where the files land from the first one that changed, refused when they
// do not fit; files made for their address made there), the linking of the
// files that move for where they land, the layout itself, the realigning of
// the edited volume, and the report's free space, taken from the plan. Not
// for other callers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/edit/edit.h"

namespace formats::edit_detail {

// A file whose bytes depend on the address it lands at (a volume placed to
// run in place); its size does not move it.
struct AddressedFile {
    std::function<Bytes(std::optional<uint64_t> address)> make;
    Bytes laid;           // as laid out, rebased
    uint64_t address = 0; // where it landed
};

// A file of the edited volume, as an edit sees it: its bytes, where it was
// (none for a file the edit brings in) and the node it was read as.
struct Slot {
    Bytes bytes;
    std::optional<size_t> old_offset;
    const TreeFile* node = nullptr; // while `bytes` are still the node's
    AddressedFile* addressed = nullptr;
};

// What linking the files that move in a volume takes, passed in by the
// editor for each volume it lays out again.
struct Linking {
    // Where the volume runs, which the files that move are linked for; none
    // when that is not known, or when the edited volume is not rebased.
    std::optional<uint64_t> base;
    bool rebase = true; // EditOptions::rebase
    // What says where the volume runs, or why that is not known (named when
    // a file with linked images would move without a base).
    std::string evidence;
    uint64_t& budget;   // decompressed bytes left to the edit; lowered by what is read again
    EditReport& report; // gets the images rebased, the layout's free space and realignment
};

// The volume `v` with `slots` (its files as the edit left them) laid out
// from the first one that is not as read (OwnFiles). A file the edit made
// for its address is made where it lands, `located` being where the volume
// sits (none: not known). Files that move, and, in the edited volume
// (`target`), files that come in, are linked for where they land
// (`linking`). The edited volume's alignment attribute is raised for a file
// that asks for more. Appends the volume's free space, as planned, to the
// report (and, for `target`, the new file's offset and the realignment).
// Throws FormatError when the files do not fit, when a file that must be
// linked cannot be, and when the edited volume cannot be realigned.
Bytes LayVolume(const TreeVolume& v, std::vector<Slot>& slots, std::optional<uint64_t> located,
                bool target, Linking& linking);

} // namespace formats::edit_detail
