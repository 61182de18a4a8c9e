// The tree of a firmware image: a flash image (volumes found by their
// headers), a single volume, or a single FFS file; files, sections, and the
// sections and volumes inside compressed and GUID-defined sections.
//
// Reading never fails on what it finds inside: bad checksums, sizes past
// their container, broken compressed streams and nesting deeper than
// kMaxNesting become problems of the node (and of the tree), and the walk
// goes on with the next item it can still find.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/fv/ffs.h"
#include "formats/fv/fv.h"
#include "formats/codec/codec.h"
#include "formats/fv/names.h"
#include "formats/nvram/var_store.h"

namespace formats {

// Volumes inside sections inside volumes...: deeper than this is refused
// (nothing legitimate comes close; a crafted stream could nest for ever).
constexpr int kMaxNesting = 16;
// All decompressed data of one walk or edit together, unless told otherwise.
constexpr uint64_t kMaxDecompressedTotal = 512ull << 20;

// ------------------------------------------------------------ the rules --

// What a section's data hold, and so whether and how the tree opens it.
enum class SectionContents {
    Opaque,     // data only
    Volume,     // a volume image, which stays where it is
    InPlace,    // sections that stay where they are (GUID-defined, no processing)
    Copied,     // sections copied elsewhere before use (compression section, not compressed)
    Compressed, // a stream of a known codec (CodecOf) whose decoded data are sections
    Undecoded,  // a compression section of a kind not decoded here
};
SectionContents ContentsOf(const Section& s);
// Codec::None unless ContentsOf gives Compressed; Codec::Efi for compression
// sections and Codec::Tiano for Tiano GUID-defined sections, whose variant
// is settled when they are decoded (TreeSection::codec).
Codec CodecOf(const Section& s);
// Whether what is inside runs from the place it has in the image (volume
// images and in-place sections), as opposed to a copy made before use.
bool StaysInPlace(SectionContents contents);
// Whether the sections of a file of this type are read (all but RAW and pad).
bool OpensSections(uint8_t file_type);
// Files whose images the PEI Foundation runs where they sit (before memory
// they are not copied): security core, PEI core, PEIMs and combined files.
bool RunsInPlace(uint8_t file_type);

// The section that carries `stream` in place of `old`'s.
Bytes CompressedSection(const Section& old, Codec codec, ByteView stream);

// ------------------------------------------------------------- the tree --

// The nodes of an image. Each keeps a view of its bytes as read (in the
// image, or in the decoded data of an enclosing stream, which the tree
// keeps), where it is, and the problems found in it. `error` is set when the
// node could not be read at all (its header, its sections, its stream, or
// nesting too deep): an edit that has to go through it stops with it.

enum class VolumeFormat { Ffs, Other };

struct TreeVolume;

struct TreeSection {
    Section section;
    ByteView bytes; // the whole section, header included
    std::string place;
    std::string error;
    SectionContents contents = SectionContents::Opaque;
    // Where it is: offset in the input file, or in the decompressed data of
    // an enclosing section when `decompressed` is set.
    uint64_t offset = 0;
    bool decompressed = false;
    std::string text;                     // UI name, version string
    std::vector<TreeSection> children;    // of GUID-defined / compression sections
    std::vector<TreeVolume> volumes;      // of volume-image sections
    std::optional<uint64_t> decoded_size; // of compressed sections that were decoded
    Codec codec = Codec::None;            // what they were decoded with
    std::shared_ptr<const Bytes> decoded; // their decoded data, which children view
    std::vector<std::string> problems;
    bool in_place = false; // see TreeFile::in_place
    // Set by an editor on the path to what it changes (the tree's reading
    // is not changed by it).
    mutable bool changed = false;

    ByteView data() const { return bytes.subspan(section.header_size); }
};

struct TreeFile {
    VolumeFile file; // offsets relative to the volume
    ByteView bytes;  // the whole file
    std::string place;
    std::string error;
    uint64_t offset = 0;
    bool decompressed = false;
    std::string ui_name;
    std::vector<TreeSection> sections;
    std::vector<std::string> problems;
    // The reader's one rule of where things run: a node is in place when it
    // is reached from the nearest volume holding it through sections that
    // stay where they are only (StaysInPlace). Its bytes are then where
    // they run when that volume runs: at the volume's base plus
    // (offset - volume's offset). Files of a volume always are; a volume is
    // when the section holding it is (top volumes are not: no volume holds
    // them); a file read on its own (ImageKind::File, ReadFileNode) is.
    bool in_place = false;
    mutable bool changed = false;

    ByteView data() const { return bytes.subspan(file.header.header_size); }
};

struct TreeVolume {
    VolumeHeader header;
    VolumeFormat format = VolumeFormat::Ffs;
    ByteView bytes; // the volume, FvLength bytes (empty when unreadable)
    std::string place;
    std::string error;
    uint64_t offset = 0;
    bool decompressed = false;
    uint64_t free_start = 0; // from the volume's start
    // Where the free space ends: the volume's end, or the start of a
    // volume-top file (the pad in front of one is free space too).
    uint64_t free_end = 0;
    std::vector<TreeFile> files; // FFS volumes only
    std::optional<NvStorage> nv; // NV data volumes (variable store)
    std::vector<std::string> problems;
    bool in_place = false; // see TreeFile::in_place
    mutable bool changed = false;

    uint64_t free_bytes() const { return free_end - free_start; }
};

// Where new files can go in a volume (from, to; from the volume's start):
// behind the last file up to the end, or, in a volume with a volume-top
// file, from behind the last other file up to the volume-top file (pad
// files in between count as free).
std::pair<uint64_t, uint64_t> FreeSpace(const VolumeContents& c);

enum class ImageKind { FlashImage, Volume, File };

// What an input is: a volume exactly its size, else one whole FFS file with a
// good header checksum (up to 7 bytes behind it), else a flash image.
ImageKind KindOf(ByteView image);

struct Tree {
    ImageKind kind = ImageKind::FlashImage;
    uint64_t size = 0;
    ByteView bytes;
    std::vector<TreeVolume> volumes;   // FlashImage and Volume
    std::optional<TreeFile> file;      // File
    std::vector<std::string> problems; // all of them, in walk order
    // Places in a flash image where a volume header claims more bytes than
    // the image has (offset, problem): skipped by the scan.
    std::vector<std::pair<uint64_t, std::string>> bad_volumes;
    uint64_t decompressed = 0; // bytes decoded from streams while reading
};

// Reads the tree of `image`, which must outlive it. A flash image's volumes
// are found by their headers on 8-byte boundaries (a volume's bytes are
// skipped once found). Throws FormatError only when the input is none of the
// three kinds. Places in problems start with `name` and ": ".
Tree ReadTree(ByteView image, const std::string& name,
              uint64_t max_decompressed = kMaxDecompressedTotal);
// The same for an editor: places without a name; an input with no volume
// is not refused here.
Tree ReadTreeForEdit(ByteView image, uint64_t max_decompressed);
// The tree of one file of `bytes` that sits at `place` (an inserted file),
// decoding at most `max_decompressed` bytes of streams (an editor passes
// what is left of its budget); `decompressed` receives what was decoded.
TreeFile ReadFileNode(ByteView bytes, const VolumeFile& file, const std::string& place,
                      uint64_t max_decompressed, uint64_t* decompressed = nullptr);

// Finders over the walk (formats/fv/walk.h).
//
// Calls `visit` for every file of the tree, depth first in file order, with
// the file's bytes (which live in `image` or in decompressed data that lives
// as long as the call). Stops when `visit` returns true; returns whether it
// did. Decodes compressed sections as ReadTree does; problems are skipped.
// VisitFiles(tree, ...) visits a tree read already.
using FileVisitor = std::function<bool(const VolumeFile&, ByteView file_bytes)>;
bool VisitFiles(ByteView image, const FileVisitor& visit,
                uint64_t max_decompressed = kMaxDecompressedTotal);
bool VisitFiles(const Tree& tree, const FileVisitor& visit);
// The same over the nodes: the first file node `match` accepts, depth first.
const TreeFile* FindFile(const Tree& tree, const std::function<bool(const TreeFile&)>& match);
// The first section of `type` among a file's sections and the sections they
// hold (not the volumes inside them), depth first; null when there is none.
// Throws the error of a part that could not be read on the way.
const TreeSection* FindSection(const TreeFile& file, uint8_t type);

} // namespace formats
