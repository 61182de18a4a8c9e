// The editor inside the edits of formats/edit/edit.h: it finds the volume an
// edit changes (through the walk), lets the edit change that volume's list
// of files, and rebuilds what changed from the leaves up. Not for other
// callers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/edit/layout.h"

namespace formats::edit_detail {

// Which volume an edit changes.
using VolumeMatch = std::function<bool(const TreeVolume&)>;
// Changes the list of files (pad files left out) of the matched volume,
// before it is laid out again.
using FilesEdit = std::function<void(std::vector<Slot>&, const TreeVolume&)>;

// Reads `image`, finds the first volume `match` accepts (depth first, in
// file order, through the sections that can be opened), runs `edit` on its
// files and gives the image rebuilt around them. `what` names the volume
// in the message when none matches. Throws FormatError; `report` is filled.
Bytes EditFiles(ByteView image, const VolumeMatch& match, const std::string& what,
                const FilesEdit& edit, const EditOptions& options, EditReport& report);

} // namespace formats::edit_detail
