// Changing one directory entry of a Gemini Lake image (the volumes in
// IBBL, IBB or OBB) and keeping the rest of the image right: the entries
// behind it in its "$CPD" move, the directory's checksum follows, and the
// chain of trust is brought up to date (BPM.met's hash of the entry,
// IBBP.man's hash of BPM.met, IBBP.man's signature when the OEM key is
// given). Everything outside the subpartition that holds the entry, and
// outside IBBP when the chain changes, stays byte for byte where it is.
#pragma once

#include <optional>
#include <string>

#include "formats/ifwi/crypto.h"
#include "formats/ifwi/ifwi.h"

namespace formats::ifwi {

struct SigningOptions {
    std::optional<RsaKey> key; // re-sign IBBP.man with it
    // Without a key: write an image whose signature no longer verifies
    // (boards without verified boot) instead of refusing.
    bool allow_unsigned = false;
};

struct EntryEditReport {
    std::string entry; // "IBBP/IBB"
    uint64_t old_length = 0;
    uint64_t new_length = 0;
    std::vector<std::string> moved;   // entries behind it that moved
    std::vector<std::string> updated; // "BPM.met hash of IBB", "IBBP.man hash of BPM.met", ...
    std::string signature;            // "re-signed", "kept (unchanged)", "no longer verifies"
};

// The image with the entry at `path` ("IBBP/IBB", "LBP2/OBBP/OBB") holding
// `data`. Throws FormatError naming the place when the entry is not there,
// when the subpartition has no room for the new length (naming the room it
// needed and had), or when the signature would break and neither a key nor
// allow_unsigned was given.
Bytes ReplaceEntry(ByteView image, const std::string& name, const std::string& path, ByteView data,
                   const SigningOptions& signing, EntryEditReport* report);

} // namespace formats::ifwi
