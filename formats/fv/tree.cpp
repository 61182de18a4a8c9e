/*
 * Parses an image into a Tree of volumes, files and sections, decompressing compressed sections on
 * the way, and searches that tree. KindOf decides whether the input is one volume, one file or a
 * flash image. Read then drives a Walker, which recurses from volumes to files to sections and
 * back into volumes or decoded data, carrying a nesting depth bounded by kMaxNesting and a running
 * total of decompressed bytes bounded by the caller's limit. Damage is stored as problems on each
 * node and in one shared list rather than thrown, so one bad part leaves the rest readable.
 */
#include "formats/fv/tree.h"

#include "formats/fv/walk.h"

#include "formats/base/guid.h"

#include <cstdio>
#include <cstring>
#include <tuple>

namespace formats {

// Decides how a section's data are reached. Volume images are opened as volumes, LZMA and Tiano
// GUIDed sections are decoded, other GUIDed sections depend on their attributes, and compression
// sections depend on their type.
SectionContents ContentsOf(const Section& s) {
    switch (s.type) {
    case kSectionVolumeImage:
        return SectionContents::Volume;
    case kSectionGuidDefined:
        if (SameGuid(s.guid, kLzmaSectionGuid) || SameGuid(s.guid, kTianoSectionGuid)) {
            return SectionContents::Compressed;
        }
        // A GUIDed section that needs processing cannot be read as-is; otherwise its data are
        // plain sections in place.
        return (s.guided_attributes & kGuidedProcessingRequired) ? SectionContents::Opaque
                                                                 : SectionContents::InPlace;
    case kSectionCompression:
        // Compression type None means the data are stored unencoded, so they can be copied out.
        return s.compression_type == kCompressionNone       ? SectionContents::Copied
               : s.compression_type == kCompressionStandard ? SectionContents::Compressed
                                                            : SectionContents::Undecoded;
    default:
        return SectionContents::Opaque;
    }
}

// Covers exactly the sections that ContentsOf calls Compressed, plus Codec::None for everything
// else.
Codec CodecOf(const Section& s) {
    if (s.type == kSectionGuidDefined && SameGuid(s.guid, kLzmaSectionGuid)) {
        return Codec::Lzma;
    }
    if (s.type == kSectionGuidDefined && SameGuid(s.guid, kTianoSectionGuid)) {
        return Codec::Tiano;
    }
    if (s.type == kSectionCompression && s.compression_type == kCompressionStandard) {
        return Codec::Efi;
    }
    return Codec::None;
}

// Only volume images and unprocessed GUIDed sections keep their inner data at the position they
// run from; copied or decoded data do not.
bool StaysInPlace(SectionContents contents) {
    return contents == SectionContents::Volume || contents == SectionContents::InPlace;
}

// RAW and PAD files hold no sections to parse.
bool OpensSections(uint8_t file_type) {
    return file_type != kFileRaw && file_type != kFilePad;
}

bool RunsInPlace(uint8_t type) {
    return type == kFileSecurityCore || type == kFilePeiCore || type == kFilePeim ||
           type == kFileCombinedPeimDriver;
}

// Rebuilds a section of the old kind around a new stream; a GUIDed section keeps its GUID and
// attributes.
Bytes CompressedSection(const Section& old, Codec codec, ByteView stream) {
    if (old.type != kSectionCompression) {
        return BuildGuidSection(old.guid, old.guided_attributes, stream);
    }
    // A compression section: the decoded size (which an EFI/Tiano stream
    // carries in its header) and the compression type before the stream.
    records::COMPRESSION_SECTION_FIELDS fields = {};
    // A stream shorter than 8 bytes stores 0 as the decoded size.
    fields.UncompressedLength = uint32_t(stream.size() >= 8 ? Get32(stream, 4) : 0);
    fields.CompressionType = codec == Codec::None ? kCompressionNone : kCompressionStandard;
    Bytes data(sizeof fields);
    std::memcpy(data.data(), &fields, sizeof fields);
    data.insert(data.end(), stream.begin(), stream.end());
    return BuildSection(kSectionCompression, data);
}

// Returns the [start, end) range that new files may use. For example, with a top file at 0xF000
// and a non-pad file ending at 0x5E4 before it, the range is {0x5E8, 0xF000}.
std::pair<uint64_t, uint64_t> FreeSpace(const VolumeContents& c) {
    // A volume-top file stays at the end: new files go in front of it,
    // where a pad file may hold the space.
    for (size_t i = c.files.size(); i-- > 0;) {
        const VolumeFile& f = c.files[i];
        if (f.pad()) {
            continue;
        }
        // When the last non-pad file is an ordinary file, the usual free space behind the files
        // applies.
        if (!SameGuid(f.header.name, kVolumeTopFileGuid)) {
            break;
        }
        // When no non-pad file precedes the top file, space starts at the first file position.
        uint64_t start = c.header.files_start;
        for (size_t k = i; k-- > 0;) {
            if (!c.files[k].pad()) {
                start = (c.files[k].end() + 7) & ~uint64_t(7);
                break;
            }
        }
        return {start, f.offset};
    }
    return {c.free_start, c.header.length};
}

namespace {

// Volumes and the sections that hold them (volume-image, compressed and
// other encapsulating sections) count alike.
std::string TooDeep(const std::string& place) {
    return place + ": nested deeper than " + std::to_string(kMaxNesting) +
           " levels of volumes and encapsulating sections";
}

// Holds a reference to the caller's problem list, the decompression limit, and the count of bytes
// decompressed so far, shared by every Decode call of one walk.
class Walker {
  public:
    Walker(std::vector<std::string>& problems, uint64_t limit)
        : problems_(problems), limit_(limit) {}

    TreeVolume Volume(ByteView bytes, uint64_t offset, bool decompressed, bool in_place,
                      const std::string& place, int depth) {
        TreeVolume v;
        v.offset = offset;
        v.decompressed = decompressed;
        v.in_place = in_place;
        v.place = place;
        // A node that is too deep keeps only its place and error; nothing inside it is read.
        if (depth > kMaxNesting) {
            v.error = TooDeep(place);
            Problem(v.problems, v.error);
            return v;
        }
        VolumeContents c;
        // A header error leaves the node with only its error, so a caller can tell an unread
        // volume by `error`.
        try {
            c = ReadVolume(bytes, place);
        } catch (const FormatError& e) {
            v.error = e.what();
            Problem(v.problems, v.error);
            return v;
        }
        v.header = c.header;
        v.format = c.header.ffs() ? VolumeFormat::Ffs : VolumeFormat::Other;
        // The node's bytes are limited to the stated length, not to the container.
        v.bytes = bytes.first(size_t(c.header.length));
        std::tie(v.free_start, v.free_end) = FreeSpace(c);
        for (auto& p : c.problems) {
            Problem(v.problems, p);
        }
        // An NV data volume also gets its store parsed; a store error is a problem, not an error
        // of the volume.
        if (SameGuid(c.header.file_system, kNvDataVolumeGuid)) {
            size_t start = c.header.files_start; // behind any extended header
            try {
                v.nv = ParseNvStorage(v.bytes.subspan(std::min(start, v.bytes.size())),
                                      offset + start, c.header.erased());
                for (const auto& p : v.nv->problems) {
                    Problem(v.problems, place + ": " + p);
                }
            } catch (const FormatError& e) {
                Problem(v.problems, place + ": " + e.what());
            }
        }
        for (const VolumeFile& f : c.files) {
            // ReadVolume already kept every file inside the volume, so this slice is in range.
            ByteView fb = v.bytes.subspan(f.offset, size_t(f.header.size));
            v.files.push_back(File(fb, f, offset + f.offset, decompressed,
                                   place + " > file " + GuidToString(f.header.name), depth));
        }
        return v;
    }

    TreeFile File(ByteView bytes, const VolumeFile& f, uint64_t offset, bool decompressed,
                  const std::string& place, int depth) {
        TreeFile t;
        t.file = f;
        t.bytes = bytes;
        t.place = place;
        t.offset = offset;
        t.decompressed = decompressed;
        t.in_place = true; // where it sits in its volume
        if (!OpensSections(f.header.type)) {
            return t;
        }
        // Section offsets start behind the file header, counted from the image start.
        t.sections = Sections(t.data(), offset + f.header.header_size, decompressed, true, place,
                              depth, t.problems, t.error);
        t.ui_name = UiName(t);
        return t;
    }

  private:
    // The text of the first user-interface section, looking into
    // encapsulating sections (compressed ones too) but not into volumes. An
    // empty one ends the search among its siblings (and the whole search
    // among the file's own sections).
    static std::string UiName(const TreeFile& file) {
        // `depth` counts the sections entered. `closed` remembers a level where an empty
        // user-interface section was seen, so its later siblings are passed over.
        struct FirstName : TreeVisitor {
            std::string text;
            int depth = 0;
            int closed = -1; // the level whose further sections are passed over
            Next Volume(const TreeVolume&) override { return Next::Skip; }
            Next Section(const TreeSection& s) override {
                if (closed == depth) {
                    return Next::Skip;
                }
                if (s.section.type == kSectionUserInterface) {
                    text = s.text;
                    // A non-empty name ends the search anywhere. An empty one ends it only among
                    // the file's own sections; deeper down, it closes only that level.
                    if (!text.empty() || depth == 0) {
                        return Next::Stop;
                    }
                    closed = depth;
                    return Next::Skip;
                }
                // Every other section is entered; `depth` rises here and falls again in
                // LeaveSection.
                depth++;
                return Next::Enter;
            }
            void LeaveSection(const TreeSection&) override {
                depth--;
                // Leaving the closed level reopens the search for the siblings of its parent.
                if (closed > depth) {
                    closed = -1;
                }
            }
        } name;
        Walk(file, name);
        return name.text;
    }

    // The sections of `area`; `in_place` says whether they sit where they
    // run relative to the volume holding them.
    std::vector<TreeSection> Sections(ByteView area, uint64_t offset, bool decompressed,
                                      bool in_place, const std::string& place, int depth,
                                      std::vector<std::string>& problems, std::string& error) {
        std::vector<TreeSection> out;
        std::vector<Section> list;
        try {
            // On a parse failure, the caller's `error` is set and no sections are listed.
            list = ParseSections(area, place);
        } catch (const FormatError& e) {
            error = e.what();
            Problem(problems, error);
            return out;
        }
        for (const Section& s : list) {
            TreeSection t;
            t.section = s;
            t.bytes = area.subspan(s.offset, s.size);
            t.offset = offset + s.offset;
            t.decompressed = decompressed;
            t.in_place = in_place;
            t.place = place + " > section at " + Hex(s.offset);
            t.contents = ContentsOf(s);
            // Inner data stay in place only if this section does and its parent did.
            bool inner_in_place = in_place && StaysInPlace(t.contents);
            ByteView data = t.data();
            // Inner offsets start behind the section header.
            uint64_t data_offset = t.offset + s.header_size;
            switch (t.contents) {
            case SectionContents::Volume:
                t.volumes.push_back(Volume(data, data_offset, decompressed, inner_in_place,
                                           t.place + " > volume", depth + 1));
                break;
            case SectionContents::InPlace:
            case SectionContents::Copied:
                // Copied data become children at depth + 1, counted against the same nesting limit
                // as volumes.
                t.children = Sections(data, data_offset, decompressed, inner_in_place, t.place,
                                      depth + 1, t.problems, t.error);
                break;
            case SectionContents::Compressed:
                Decode(t, depth);
                break;
            case SectionContents::Undecoded:
                t.problems.push_back(t.place + ": compression type " + Hex(s.compression_type) +
                                     " is not decoded");
                break;
            case SectionContents::Opaque:
                if (s.type == kSectionUserInterface) {
                    // For a version section, the first two bytes are skipped before the text.
                    t.text = ReadUcs2(data);
                } else if (s.type == kSectionVersion && data.size() >= 2) {
                    t.text = ReadUcs2(data.subspan(2));
                }
                break;
            }
            out.push_back(std::move(t));
        }
        return out;
    }

    void Decode(TreeSection& t, int depth) {
        // Compares depth + 1 because the decoded sections would sit one level deeper.
        if (depth + 1 > kMaxNesting) {
            t.error = TooDeep(t.place);
            Problem(t.problems, t.error);
            return;
        }
        std::shared_ptr<Bytes> plain;
        try {
            t.codec = CodecOf(t.section);
            if (t.codec == Codec::Efi || t.codec == Codec::Tiano) {
                // Either variant, whatever the section says; where both
                // decode, the one whose data parse as sections.
                auto parses = [](ByteView data) {
                    try {
                        ParseSections(data, "");
                        return true;
                    } catch (const FormatError&) {
                        return false;
                    }
                };
                // Only the budget not yet used by earlier sections is offered. For example, a
                // limit of 0x1000000 with 0x400000 already decoded leaves 0xC00000.
                TianoDecoded d =
                    TianoDecompressEither(t.data(), t.place, limit_ - decompressed_, parses);
                // The codec is overwritten with the variant that actually decoded.
                t.codec = d.variant == TianoVariant::kEfi ? Codec::Efi : Codec::Tiano;
                plain = std::make_shared<Bytes>(std::move(d.data));
            } else {
                plain = std::make_shared<Bytes>(
                    DecodeStream(t.codec, t.data(), t.place, limit_ - decompressed_));
            }
        } catch (const FormatError& e) {
            t.error = e.what();
            Problem(t.problems, t.error);
            return;
        }
        // The running total limits every later Decode call of this walk.
        decompressed_ += plain->size();
        t.decoded_size = plain->size();
        // A size mismatch is only a problem; the decoded data are still parsed.
        if (t.section.type == kSectionCompression &&
            t.section.uncompressed_length != plain->size()) {
            Problem(t.problems, t.place + ": the section declares " +
                                    Hex(t.section.uncompressed_length) + " decompressed bytes, " +
                                    "the stream gives " + Hex(plain->size()));
        }
        t.decoded = plain;
        // Decoded sections count offsets from 0 within the decoded buffer and never sit in place.
        t.children = Sections(*plain, 0, true, false, t.place + " (decompressed)", depth + 1,
                              t.problems, t.error);
    }

    // Each problem goes both to the node's own list and to the walk's shared list.
    void Problem(std::vector<std::string>& local, const std::string& text) {
        local.push_back(text);
        problems_.push_back(text);
    }

  public:
    uint64_t decompressed() const { return decompressed_; }

  private:
    std::vector<std::string>& problems_;
    uint64_t limit_;
    uint64_t decompressed_ = 0;
};

// The file must fit in the image, and fewer than 8 bytes may follow it. In a 0x1000-byte image, a
// file of size 0xFFC qualifies but one of 0xFF8 does not. Its header checksum must also hold.
bool IsSingleFile(ByteView image) {
    auto h = ReadFileHeader(image);
    if (!h || h->size < h->header_size || h->size > image.size() || (image.size() - h->size) >= 8) {
        return false;
    }
    return HeaderChecksumOk(image, *h);
}

Tree Read(ByteView image, const std::string& prefix, uint64_t max_decompressed) {
    Tree tree;
    tree.size = image.size();
    tree.bytes = image;
    tree.kind = KindOf(image);
    Walker w(tree.problems, max_decompressed);
    switch (tree.kind) {
    case ImageKind::Volume:
        tree.volumes.push_back(w.Volume(image, 0, false, false, prefix + "volume at 0x0", 0));
        tree.decompressed = w.decompressed();
        return tree;
    case ImageKind::File: {
        // KindOf returns File only after IsSingleFile accepted this header, so it is present.
        auto h = ReadFileHeader(image);
        VolumeFile f;
        f.header = *h;
        // IsSingleFile has already verified the header checksum.
        f.header_checksum_ok = true;
        f.data_checksum_ok = DataChecksumOk(image, *h);
        // A lone file carries no volume polarity, so either reading of its state counts.
        f.in_use = FileStateInUse(h->state, true) || FileStateInUse(h->state, false);
        if (!f.data_checksum_ok) {
            tree.problems.push_back(prefix + "bad data checksum");
        }
        tree.file = w.File(image.first(size_t(h->size)), f, 0, false, prefix + "file", 0);
        tree.decompressed = w.decompressed();
        return tree;
    }
    case ImageKind::FlashImage:
        break;
    }
    size_t pos = 0;
    // Scans the flash image for volume headers at 8-byte steps.
    while (pos + kFvHeaderMinSize <= image.size()) {
        ByteView rest = image.subspan(pos);
        if (!LooksLikeVolume(rest)) {
            pos += 8;
            continue;
        }
        std::string place = prefix + "volume at " + Hex(pos);
        uint64_t length = ReadRecord<records::FIRMWARE_VOLUME_HEADER>(rest).FvLength;
        // A volume too long for the image is recorded in bad_volumes, and the scan steps on by
        // only 8, so volumes inside its claimed range can still be found.
        if (length > rest.size()) {
            std::string problem = place + ": volume length " + Hex(length) + " runs past the image";
            tree.problems.push_back(problem);
            tree.bad_volumes.emplace_back(pos, problem);
            pos += 8;
            continue;
        }
        tree.volumes.push_back(w.Volume(rest, pos, false, false, place, 0));
        // Skips the whole volume, rounded up to 8.
        pos += (size_t(length) + 7) & ~size_t(7);
    }
    tree.decompressed = w.decompressed();
    return tree;
}

} // namespace

// A volume is the whole input only when its FvLength equals the image size. For example, an
// FvLength of 0x40000 in a 0x100000-byte image makes a flash image.
ImageKind KindOf(ByteView image) {
    if (LooksLikeVolume(image) &&
        ReadRecord<records::FIRMWARE_VOLUME_HEADER>(image).FvLength == image.size()) {
        return ImageKind::Volume;
    }
    if (!LooksLikeVolume(image) && IsSingleFile(image)) {
        return ImageKind::File;
    }
    return ImageKind::FlashImage;
}

Tree ReadTree(ByteView image, const std::string& name, uint64_t max_decompressed) {
    // The name followed by ": " prefixes every problem message.
    Tree tree = Read(image, name + ": ", max_decompressed);
    if (tree.kind == ImageKind::FlashImage && tree.volumes.empty()) {
        // Nothing left to list: the first problem is the answer.
        throw FormatError(tree.problems.empty() ? name + ": no firmware volume and not an FFS file"
                                                : tree.problems[0]);
    }
    return tree;
}

// Like ReadTree, but without a name prefix on messages, and it never throws when no volume is
// found.
Tree ReadTreeForEdit(ByteView image, uint64_t max_decompressed) {
    return Read(image, "", max_decompressed);
}

TreeFile ReadFileNode(ByteView bytes, const VolumeFile& file, const std::string& place,
                      uint64_t max_decompressed, uint64_t* decompressed) {
    std::vector<std::string> problems;
    // A separate walker, so its problems stay only on the returned node and its decompression
    // budget starts fresh.
    Walker w(problems, max_decompressed);
    TreeFile node = w.File(bytes, file, 0, false, place, 0);
    if (decompressed) {
        *decompressed = w.decompressed();
    }
    return node;
}

namespace {

// Every file, depth first in file order (a file before the files of the
// volumes inside it), until `match` accepts one.
struct FirstFile : TreeVisitor {
    // Returning Enter lets the files of volumes nested in a file be visited after it.
    explicit FirstFile(const std::function<bool(const TreeFile&)>& m) : match(m) {}
    Next File(const TreeFile& f) override {
        if (match(f)) {
            found = &f;
            return Next::Stop;
        }
        return Next::Enter;
    }
    const std::function<bool(const TreeFile&)>& match;
    const TreeFile* found = nullptr;
};

} // namespace

bool VisitFiles(const Tree& tree, const FileVisitor& visit) {
    // The search stops at the first file for which `visit` returns true, which makes the result
    // true.
    return FindFile(tree, [&](const TreeFile& f) { return visit(f.file, f.bytes); }) != nullptr;
}

bool VisitFiles(ByteView image, const FileVisitor& visit, uint64_t max_decompressed) {
    return VisitFiles(ReadTreeForEdit(image, max_decompressed), visit);
}

const TreeFile* FindFile(const Tree& tree, const std::function<bool(const TreeFile&)>& match) {
    FirstFile first(match);
    Walk(tree, first);
    return first.found;
}

const TreeSection* FindSection(const TreeFile& file, uint8_t type) {
    // The sections of the file and those inside them (not the volumes),
    // until one of `type`; a part that could not be read stops the search.
    struct Finder : TreeVisitor {
        explicit Finder(uint8_t t) : type(t) {}
        Next File(const TreeFile& f) override {
            if (!f.error.empty()) {
                // A file that could not be read stops the search with its own error.
                throw FormatError(f.error);
            }
            return Next::Enter;
        }
        Next Section(const TreeSection& s) override {
            if (s.section.type == type) {
                found = &s;
                return Next::Stop;
            }
            // Volume sections are passed over, so files in nested volumes are not searched.
            if (s.contents == SectionContents::Volume) {
                return Next::Skip;
            }
            // An error on a container section aborts the search, while a failed opaque or
            // undecoded section is only passed by.
            if (!s.error.empty() && s.contents != SectionContents::Opaque &&
                s.contents != SectionContents::Undecoded) {
                throw FormatError(s.error);
            }
            return Next::Enter;
        }
        uint8_t type;
        const TreeSection* found = nullptr;
    } finder(type);
    Walk(file, finder);
    return finder.found;
}

} // namespace formats
