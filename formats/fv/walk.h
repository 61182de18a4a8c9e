// One walk over the tree of an image (formats/fv/tree.h): every finder,
// linker and lister that goes through volumes, files and sections is a
// visitor of it, and says for each node whether to go into it.
//
// The walk goes depth first in the order of the image: a volume, then its
// files; a file, then its sections; a section, then the sections inside it
// (in-place, copied and decoded ones) or the volume inside it. It goes
// only into what the reader opened (OpensSections, ContentsOf): a node
// the reader could not read has no children. A visitor that must not trust
// a damaged header returns Skip for it, or throws the node's error.
#pragma once

#include "formats/fv/tree.h"

namespace formats {

enum class Next {
    Enter, // go into the node's children, then call its Leave
    Skip,  // go on with the node's next sibling (no Leave)
    Stop,  // end the walk (no further calls, no Leave)
};

struct TreeVisitor {
    virtual ~TreeVisitor() = default;
    virtual Next Volume(const TreeVolume&) { return Next::Enter; }
    virtual Next File(const TreeFile&) { return Next::Enter; }
    virtual Next Section(const TreeSection&) { return Next::Enter; }
    // After the children of a node that was entered.
    virtual void LeaveVolume(const TreeVolume&) {}
    virtual void LeaveFile(const TreeFile&) {}
    virtual void LeaveSection(const TreeSection&) {}
};

// Walks the tree, or the part under one node (that node first). Returns
// true when the visitor stopped the walk. Exceptions of the visitor end
// the walk too and pass through.
bool Walk(const Tree& tree, TreeVisitor& visitor);
bool Walk(const TreeVolume& volume, TreeVisitor& visitor);
bool Walk(const TreeFile& file, TreeVisitor& visitor);
bool Walk(const TreeSection& section, TreeVisitor& visitor);

// The top volumes of a tree (those of a flash image, or the one volume; none
// for an FFS file), in image order, without going into them.
std::vector<const TreeVolume*> TopVolumes(const Tree& tree);
// The files of a volume in order (pad files left out), without going into
// them.
std::vector<const TreeFile*> OwnFiles(const TreeVolume& volume);
// The sections of a file itself (not those inside them), in order.
std::vector<const TreeSection*> OwnSections(const TreeFile& file);

} // namespace formats
