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

#include "formats/ffs.h"
#include "formats/fv.h"
#include "formats/lzma_section.h"

namespace formats {

// Volumes inside sections inside volumes...: deeper than this is refused
// (nothing legitimate comes close; a crafted stream could nest for ever).
constexpr int kMaxNesting = 8;
// All decompressed data of one walk or edit together, unless told otherwise.
constexpr uint64_t kMaxDecompressedTotal = 512ull << 20;

struct TreeVolume;

struct TreeSection {
    Section section;
    // Where it is: offset in the input file, or in the decompressed data of
    // an enclosing section when `decompressed` is set.
    uint64_t offset = 0;
    bool decompressed = false;
    std::string text;                     // UI name, version string
    std::vector<TreeSection> children;    // of GUID-defined / compression sections
    std::vector<TreeVolume> volumes;      // of volume-image sections
    std::optional<uint64_t> decoded_size; // of compressed sections that were decoded
    std::vector<std::string> problems;
};

struct TreeFile {
    VolumeFile file; // offsets relative to the volume
    uint64_t offset = 0;
    bool decompressed = false;
    std::string ui_name;
    std::vector<TreeSection> sections;
    std::vector<std::string> problems;
};

struct TreeVolume {
    VolumeHeader header;
    uint64_t offset = 0;
    bool decompressed = false;
    uint64_t free_start = 0; // from the volume's start
    std::vector<TreeFile> files;
    std::vector<std::string> problems;

    uint64_t free_bytes() const { return header.length - free_start; }
};

enum class ImageKind { FlashImage, Volume, File };

struct Tree {
    ImageKind kind = ImageKind::FlashImage;
    uint64_t size = 0;
    std::vector<TreeVolume> volumes;   // FlashImage and Volume
    std::optional<TreeFile> file;      // File
    std::vector<std::string> problems; // all of them, in walk order
};

// Reads the tree of `image`. A flash image's volumes are found by their
// headers on 8-byte boundaries (a volume's bytes are skipped once found).
// Throws FormatError only when the input is none of the three kinds.
Tree ReadTree(ByteView image, const std::string& name,
              uint64_t max_decompressed = kMaxDecompressedTotal);

// Names of file and section types ("PEIM", "PE32", ...); "0xNN" for others.
std::string FileTypeName(uint8_t type);
std::string SectionTypeName(uint8_t type);

// Calls `visit` for every file of the tree, depth first in file order, with
// the file's bytes (which live in `image` or in decompressed data that lives
// as long as the call). Stops when `visit` returns true; returns whether it
// did. Decodes compressed sections as ReadTree does; problems are skipped.
using FileVisitor = std::function<bool(const VolumeFile&, ByteView file_bytes)>;
bool VisitFiles(ByteView image, const FileVisitor& visit,
                uint64_t max_decompressed = kMaxDecompressedTotal);

} // namespace formats
