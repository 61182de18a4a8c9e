// Editing firmware images: insert, replace and remove FFS files in a volume
// wherever it sits (in a flash image, in a volume-image section, in an LZMA
// section), rebuilding everything around it: the volume's layout, pad files
// and free space, the enclosing section and file sizes and checksums, the
// compressed stream, and the enclosing volumes.
//
// Files that run in place are rebased to the address they will run at: the
// volume's base is --base, or what the image says (formats/edit/base.h: an FSP
// information header, the enclosing volume, the images linked in it, a
// flash image ending at 4 GiB where those agree). A file that moves is
// rebased when its images were linked where it was; a new file's images are
// rebased to where they land, after being laid out flat (each section's
// file data at its RVA), since the PEI Foundation runs them where they sit.
// A file with images that moves while the base is not known, or while the
// evidence for it disagrees, is refused, naming the evidence; a new file is
// then left as it is linked.
//
// Every function throws FormatError (text: the place and the problem) and
// changes nothing when the input is damaged along the path it rebuilds or
// the edit does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/codec/lzma.h"
#include "formats/fv/ffs.h"
#include "formats/fv/fv.h"
#include "formats/fv/tree.h"

namespace formats {

struct EditOptions {
    LzmaSettings lzma;
    std::optional<uint64_t> base; // where the edited volume runs; overrides the rest
    bool rebase = true;           // false: leave every image as it is
    bool flatten = true;          // false: refuse a new image that is not flat
    uint64_t max_decompressed = kMaxDecompressedTotal; // all LZMA data decoded on the way
};

// What an edit did, for the report of a tool.
struct EditReport {
    struct VolumeChange {
        std::string place;
        std::optional<EFI_GUID> name;
        uint64_t length = 0;
        uint64_t free_before = 0;
        uint64_t free_after = 0;
    };
    std::vector<VolumeChange> volumes;   // the edited one first, then its enclosing ones
    std::optional<uint64_t> base;        // of the edited volume, when known
    std::string base_source;             // as VolumeBase::source (formats/edit/base.h)
    std::string base_evidence;           // what says so, or why it is not known
    std::optional<uint64_t> file_offset; // of the new file in its volume
    struct Rebased {
        EFI_GUID file;
        uint64_t old_base;
        uint64_t new_base;
    };
    std::vector<Rebased> rebased;
    struct Recompressed {
        std::string place;
        uint64_t plain = 0;
        uint64_t before = 0; // stream bytes
        uint64_t after = 0;
    };
    std::vector<Recompressed> recompressed;
    // The edited volume's alignment attribute, raised for a file that asks
    // for more (from, to; bytes).
    std::optional<std::pair<uint32_t, uint32_t>> realigned;
    bool flattened = false;
};

enum class Where { End, Before, After };

// The volume an edit names: the GUID of its extended header, or, for a volume
// without one, its offset in the input (a volume of a flash image, or one
// inside a volume-image section outside compressed data).
struct VolumeRef {
    std::optional<EFI_GUID> name;
    uint64_t offset = 0;

    VolumeRef(const EFI_GUID& guid) : name(guid) {} // NOLINT: a GUID names a volume
    static VolumeRef At(uint64_t offset) {
        VolumeRef r(EFI_GUID{});
        r.name.reset();
        r.offset = offset;
        return r;
    }
    std::string Text() const; // "volume GUID" or "volume at 0x..."
    // Whether `v` is the volume named: by name, or by offset outside
    // decoded data.
    bool Matches(const TreeVolume& v) const;
};

// Inserts `ffs` (one whole FFS file) into the volume named `volume` (the
// name of its extended header): at its end (in front of a volume-top
// file), or before or after the file named `anchor`. A file of the same
// name already in the volume is refused.
Bytes InsertFile(ByteView image, const VolumeRef& volume, ByteView ffs, Where where,
                 const EFI_GUID& anchor, const EditOptions& options, EditReport* report = nullptr);
// Adds `names` to the end of the PEI apriori file of the volume named
// `volume`, so that the Foundation dispatches those files first, in the
// file's order; a volume without an apriori file gets one in front of its
// first file. A name listed already, or given twice, is refused, and so is an
// apriori file whose RAW section does not hold whole GUIDs.
Bytes AddToApriori(ByteView image, const VolumeRef& volume, const std::vector<EFI_GUID>& names,
                   const EditOptions& options, EditReport* report = nullptr);
// Gives the first file named `file` a PEI depex that waits for every PPI of
// `ppis`, in place: its depex section is rewritten and must keep its size
// (a depex of as many GUIDs), so that nothing in the volume moves. A file
// without a PEI depex section, or a new depex of another size, is refused.
Bytes RewriteDepex(ByteView image, const EFI_GUID& file, const std::vector<EFI_GUID>& ppis,
                   const EditOptions& options, EditReport* report = nullptr);

// A new FFS2 volume holding `files` (laid out as LayOutFiles does), named
// `name` in an extended header (built by BuildFvHeader): erase polarity 1,
// memory-mapped, files' data aligned up to 128 bytes; its length the files'
// size rounded up to 4 KiB blocks. Its images stay as they are linked.
Bytes MakeVolume(const std::vector<Bytes>& files, const EFI_GUID& name);

// Where PlaceVolume put a volume.
struct Placement {
    uint64_t address = 0;      // of the volume
    uint64_t file_address = 0; // of the FV image file holding it
    size_t length = 0;
};

// Places `volume` into the volume named `into` of a flash image, as an FV
// image file named `file_name` behind the file `anchor`, where it runs in
// place: a RAW section in front of it puts it on a 128-byte boundary that is
// not a 4 KiB one (an early boot code looking for its main volume walks down
// in 4 KiB steps), and the images of its files are rebased to where they
// land. Without rebasing (options.rebase false) a volume whose images are not
// linked at their addresses is refused, since nothing may relocate an image
// in read-only flash; `force` places it all the same.
Bytes PlaceVolume(ByteView image, const VolumeRef& into, const EFI_GUID& anchor,
                  const EFI_GUID& file_name, ByteView volume, bool force,
                  const EditOptions& options, Placement* placement, EditReport* report = nullptr);

// Replaces the first file named `name` (as VisitFiles meets them) with
// `ffs`, in its place.
Bytes ReplaceFile(ByteView image, const EFI_GUID& name, ByteView ffs, const EditOptions& options,
                  EditReport* report = nullptr);
// Removes the first file named `name`, and takes it off its volume's PEI
// apriori list when it is listed there.
Bytes RemoveFile(ByteView image, const EFI_GUID& name, const EditOptions& options,
                 EditReport* report = nullptr);

} // namespace formats
