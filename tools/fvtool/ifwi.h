// fvtool on a Gemini Lake flash image (a flash descriptor and an IFWI in the
// BIOS region): the listing with the volumes of IBBL, IBB and OBB named by
// where they sit, and edits inside those volumes that keep the directories
// and the chain of trust right.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "formats/ifwi/edit.h"
#include "formats/ifwi/ifwi.h"

namespace fvtool {

// Whether `image` is one: a flash descriptor, and a BPDT at the start of
// its BIOS region.
bool IsIfwiImage(formats::ifwi::ByteView image);

// The listing: regions, boot partitions, directories, manifests,
// microcode, the chain, and the tree of every volume entry ("IBBP/IBB");
// "problems" holds every problem found, each {name, place, text}, the
// volumes' own included.
nlohmann::ordered_json IfwiJson(formats::ifwi::ByteView image, const std::string& name);
void PrintIfwi(const nlohmann::ordered_json& listing, std::ostream& out);

// An edit of the volumes in one entry. `volume` is what the user named
// ("IBBP/IBB", a volume's GUID), or empty; `file` a file GUID the edit
// works on, or none. Chooses the entry (the one named, the one holding
// that volume or that file), runs `edit` on its bytes and puts the result
// back with formats::ifwi::ReplaceEntry. `report` receives the entry edit.
using EntryEdit = std::function<formats::ifwi::Bytes(formats::ifwi::ByteView entry)>;
formats::ifwi::Bytes EditInIfwi(formats::ifwi::ByteView image, const std::string& name,
                                const std::string& volume, const std::string& file,
                                const EntryEdit& edit, const formats::ifwi::SigningOptions& signing,
                                formats::ifwi::EntryEditReport* report);

nlohmann::ordered_json EntryEditJson(const formats::ifwi::EntryEditReport& r);

} // namespace fvtool
