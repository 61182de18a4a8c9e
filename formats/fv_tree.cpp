/*
 * Builds a tree of a firmware image's volumes, files and sections, or walks it with a visitor,
 * recording problems instead of failing. One Walker drives both ReadTree and VisitFiles. Volume
 * reads a volume and hands each file to File, which calls the visitor and hands the file's
 * sections to Sections. Sections recurses into volume images, stored compressed sections and,
 * through Guided, GUID-defined sections. Problems go both to the node and to the walk's shared
 * list, and the decompressed byte count and stop flag are shared across the whole walk. Both entry
 * points classify the input the same way: a whole volume, a single file, or a flash image scanned
 * on 8-byte steps.
 */
#include "formats/fv_tree.h"

#include "formats/guid.h"

namespace formats {

// Unknown types fall back to Hex.
std::string FileTypeName(uint8_t type) {
    switch (type) {
    case kFileRaw:
        return "RAW";
    case kFileFreeform:
        return "FREEFORM";
    case kFileSecurityCore:
        return "SECURITY_CORE";
    case kFilePeiCore:
        return "PEI_CORE";
    case kFileDxeCore:
        return "DXE_CORE";
    case kFilePeim:
        return "PEIM";
    case kFileDriver:
        return "DRIVER";
    case kFileCombinedPeimDriver:
        return "COMBINED_PEIM_DRIVER";
    case kFileApplication:
        return "APPLICATION";
    case kFileMm:
        return "MM";
    case kFileVolumeImage:
        return "FIRMWARE_VOLUME_IMAGE";
    case kFilePad:
        return "PAD";
    default:
        return Hex(type);
    }
}

std::string SectionTypeName(uint8_t type) {
    switch (type) {
    case kSectionCompression:
        return "COMPRESSION";
    case kSectionGuidDefined:
        return "GUID_DEFINED";
    case kSectionDisposable:
        return "DISPOSABLE";
    case kSectionPe32:
        return "PE32";
    case kSectionPic:
        return "PIC";
    case kSectionTe:
        return "TE";
    case kSectionDxeDepex:
        return "DXE_DEPEX";
    case kSectionVersion:
        return "VERSION";
    case kSectionUserInterface:
        return "USER_INTERFACE";
    case kSectionCompatibility16:
        return "COMPATIBILITY16";
    case kSectionVolumeImage:
        return "FIRMWARE_VOLUME_IMAGE";
    case kSectionFreeformSubtypeGuid:
        return "FREEFORM_SUBTYPE_GUID";
    case kSectionRaw:
        return "RAW";
    case kSectionPeiDepex:
        return "PEI_DEPEX";
    case kSectionMmDepex:
        return "MM_DEPEX";
    default:
        return Hex(type);
    }
}

namespace {

// Holds one walk's state. problems_ refers to the caller's list, visit_ is null for ReadTree, and
// limit_ bounds the bytes all LZMA sections of the walk may decompress to together.
class Walker {
  public:
    Walker(std::vector<std::string>& problems, const FileVisitor* visit, uint64_t limit)
        : problems_(problems), visit_(visit), limit_(limit) {}

    bool stopped() const { return stopped_; }

    TreeVolume Volume(ByteView bytes, uint64_t offset, bool decompressed, const std::string& place,
                      int depth) {
        TreeVolume v;
        v.offset = offset;
        v.decompressed = decompressed;
        // Depth counts volume and section nesting together. A volume nested too deeply keeps only
        // its offset, its flag and the problem.
        if (depth > kMaxNesting) {
            Problem(v.problems, place + ": volumes nested deeper than " +
                                    std::to_string(kMaxNesting) + " levels");
            return v;
        }
        VolumeContents c;
        try {
            // A volume ReadVolume rejects still enters the tree, empty, with the error as its
            // problem.
            c = ReadVolume(bytes, place);
        } catch (const FormatError& e) {
            Problem(v.problems, e.what());
            return v;
        }
        v.header = c.header;
        v.free_start = c.free_start;
        for (auto& p : c.problems) {
            Problem(v.problems, p);
        }
        for (const VolumeFile& f : c.files) {
            // Once the visitor asks to stop, the remaining files are left out, here and at every
            // enclosing level.
            if (stopped_) {
                break;
            }
            // File offsets are relative to this volume's bytes; offset + f.offset places a file in
            // the input or in the decompressed data.
            ByteView fb = bytes.subspan(f.offset, size_t(f.header.size));
            v.files.push_back(File(fb, f, offset + f.offset, decompressed,
                                   place + " > file " + GuidToString(f.header.name), depth));
        }
        return v;
    }

    TreeFile File(ByteView bytes, const VolumeFile& f, uint64_t offset, bool decompressed,
                  const std::string& place, int depth) {
        TreeFile t;
        t.file = f;
        t.offset = offset;
        t.decompressed = decompressed;
        // The visitor sees each file before its sections are read, so a stop leaves this file
        // without sections.
        if (visit_ && (*visit_)(f, bytes)) {
            stopped_ = true;
            return t;
        }
        // RAW and PAD files are not parsed for sections.
        if (f.header.type == kFileRaw || f.header.type == kFilePad) {
            return t;
        }
        t.sections = Sections(bytes.subspan(f.header.header_size), offset + f.header.header_size,
                              decompressed, place, depth, t.problems);
        for (const auto& s : t.sections) {
            // Only the first top-level UI section names the file; nested ones are not looked at.
            if (s.section.type == kSectionUserInterface && t.ui_name.empty()) {
                t.ui_name = s.text;
            }
        }
        return t;
    }

    std::vector<TreeSection> Sections(ByteView area, uint64_t offset, bool decompressed,
                                      const std::string& place, int depth,
                                      std::vector<std::string>& problems) {
        std::vector<TreeSection> out;
        std::vector<Section> list;
        try {
            list = ParseSections(area, place);
        } catch (const FormatError& e) {
            Problem(problems, e.what());
            return out;
        }
        for (const Section& s : list) {
            if (stopped_) {
                break;
            }
            TreeSection t;
            t.section = s;
            // offset is the enclosing container's position, so a section's children start at its
            // offset plus its header size.
            t.offset = offset + s.offset;
            t.decompressed = decompressed;
            ByteView data = area.subspan(s.data_start(), s.data_size());
            std::string where = place + " > section at " + Hex(s.offset);
            switch (s.type) {
            case kSectionUserInterface:
                t.text = ReadUcs2(data);
                break;
            case kSectionVersion:
                // The version text follows two leading bytes; a section shorter than that gets no
                // text.
                if (data.size() >= 2) {
                    t.text = ReadUcs2(data.subspan(2));
                }
                break;
            case kSectionVolumeImage:
                t.volumes.push_back(Volume(data, t.offset + s.header_size, decompressed,
                                           where + " > volume", depth + 1));
                break;
            case kSectionGuidDefined:
                Guided(t, data, where, depth);
                break;
            case kSectionCompression:
                // Only compression type 0 is read, as sections stored without compression. Other
                // types are pushed to the section's own problems only, not to the walk-wide list.
                if (s.compression_type == 0) {
                    t.children = Sections(data, t.offset + s.header_size, decompressed, where,
                                          depth + 1, t.problems);
                } else {
                    t.problems.push_back(where + ": compression type " + Hex(s.compression_type) +
                                         " is not decoded");
                }
                break;
            default:
                break;
            }
            out.push_back(std::move(t));
        }
        return out;
    }

  private:
    void Guided(TreeSection& t, ByteView data, const std::string& where, int depth) {
        const Section& s = t.section;
        if (SameGuid(s.guid, kLzmaSectionGuid)) {
            if (depth + 1 > kMaxNesting) {
                Problem(t.problems, where + ": sections nested deeper than " +
                                        std::to_string(kMaxNesting) + " levels");
                return;
            }
            Bytes plain;
            try {
                // The remaining budget is limit_ minus everything decoded so far in this walk. A
                // decoding failure becomes a problem and leaves no children. The children's
                // offsets then count from the start of the decoded bytes.
                plain = LzmaDecompress(data, where, limit_ - decompressed_);
            } catch (const FormatError& e) {
                Problem(t.problems, e.what());
                return;
            }
            decompressed_ += plain.size();
            t.decoded_size = plain.size();
            // The children's bytes live only during this call: visitors see
            // them here, the tree keeps what was read from them.
            t.children = Sections(plain, 0, true, where + " (decompressed)", depth + 1, t.problems);
        } else if (!(s.guided_attributes & kGuidedProcessingRequired)) {
            // Other GUID-defined sections are read as plain sections only when they do not require
            // processing. Those that do are kept without children and without a problem.
            t.children = Sections(data, t.offset + s.header_size, t.decompressed, where, depth + 1,
                                  t.problems);
        }
    }

    // Each problem lands in the node's list and in the walk-wide list, in the same order.
    void Problem(std::vector<std::string>& local, const std::string& text) {
        local.push_back(text);
        problems_.push_back(text);
    }

    std::vector<std::string>& problems_;
    const FileVisitor* visit_;
    uint64_t limit_;
    uint64_t decompressed_ = 0;
    bool stopped_ = false;
};

// Accepts a file that fills the image up to fewer than 8 trailing bytes. For example, a
// 0x1004-byte file in 0x1008 bytes passes, but not in 0x100C. The header checksum must also match.
bool IsSingleFile(ByteView image) {
    auto h = ReadFileHeader(image);
    if (!h || h->size < h->header_size || h->size > image.size() || (image.size() - h->size) >= 8) {
        return false;
    }
    return HeaderChecksumOk(image, *h);
}

} // namespace

Tree ReadTree(ByteView image, const std::string& name, uint64_t max_decompressed) {
    Tree tree;
    tree.size = image.size();
    Walker w(tree.problems, nullptr, max_decompressed);
    // A whole volume needs a volume header whose length field at offset 32 equals the image size
    // exactly. Otherwise the image is tried as a single file, then scanned as a flash image.
    if (LooksLikeVolume(image) && Get64(image, 32) == image.size()) {
        tree.kind = ImageKind::Volume;
        tree.volumes.push_back(w.Volume(image, 0, false, name + ": volume at 0x0", 0));
        return tree;
    }
    if (!LooksLikeVolume(image) && IsSingleFile(image)) {
        tree.kind = ImageKind::File;
        auto h = ReadFileHeader(image);
        VolumeFile f;
        f.header = *h;
        f.header_checksum_ok = true;
        f.data_checksum_ok = DataChecksumOk(image, *h);
        // in_use accepts either value of FileStateInUse's second argument.
        f.in_use = FileStateInUse(h->state, true) || FileStateInUse(h->state, false);
        if (!f.data_checksum_ok) {
            tree.problems.push_back(name + ": bad data checksum");
        }
        // The file's bytes are cut to its own size, dropping trailing padding.
        tree.file = w.File(image.first(size_t(h->size)), f, 0, false, name + ": file", 0);
        return tree;
    }
    tree.kind = ImageKind::FlashImage;
    size_t pos = 0;
    while (pos + kFvHeaderMinSize <= image.size()) {
        ByteView rest = image.subspan(pos);
        // No volume header here, so the scan tries the next 8-byte boundary.
        if (!LooksLikeVolume(rest)) {
            pos += 8;
            continue;
        }
        std::string place = name + ": volume at " + Hex(pos);
        uint64_t length = Get64(rest, 32);
        // A volume whose length runs past the image is reported and skipped like a non-header, so
        // scanning continues inside its bytes.
        if (length > rest.size()) {
            tree.problems.push_back(place + ": volume length " + Hex(length) +
                                    " runs past the image");
            pos += 8;
            continue;
        }
        tree.volumes.push_back(w.Volume(rest, pos, false, place, 0));
        // A found volume's bytes are skipped, rounded up to 8: a length of 0x1003 moves pos by
        // 0x1008.
        pos += (size_t(length) + 7) & ~size_t(7);
    }
    if (tree.volumes.empty()) {
        // Nothing left to list: the first problem is the answer.
        throw FormatError(tree.problems.empty() ? name + ": no firmware volume and not an FFS file"
                                                : tree.problems[0]);
    }
    return tree;
}

// Mirrors ReadTree's classification but discards problems and the tree, reports nothing for
// volumes that run past the image, and stops scanning once the visitor asks.
bool VisitFiles(ByteView image, const FileVisitor& visit, uint64_t max_decompressed) {
    std::vector<std::string> problems;
    Walker w(problems, &visit, max_decompressed);
    if (LooksLikeVolume(image) && Get64(image, 32) == image.size()) {
        w.Volume(image, 0, false, "volume", 0);
        return w.stopped();
    }
    if (!LooksLikeVolume(image) && IsSingleFile(image)) {
        auto h = ReadFileHeader(image);
        VolumeFile f;
        f.header = *h;
        // Only the header is filled in; the checksum and in-use flags keep their defaults, unlike
        // in ReadTree.
        w.File(image.first(size_t(h->size)), f, 0, false, "file", 0);
        return w.stopped();
    }
    size_t pos = 0;
    while (pos + kFvHeaderMinSize <= image.size() && !w.stopped()) {
        ByteView rest = image.subspan(pos);
        if (!LooksLikeVolume(rest) || Get64(rest, 32) > rest.size()) {
            pos += 8;
            continue;
        }
        w.Volume(rest, pos, false, "volume", 0);
        pos += (size_t(Get64(rest, 32)) + 7) & ~size_t(7);
    }
    return w.stopped();
}

} // namespace formats
