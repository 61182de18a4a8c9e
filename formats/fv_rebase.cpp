/*
 * Relinks, flattens and checks the PE32 images of firmware files that run where they sit.
 * RebaseFile starts a recursive walk of a TreeFile: RebaseSections relinks PE32 sections, checks
 * TE sections, and descends into nested sections and volume images. There RebaseVolume repeats the
 * walk for each file that runs in place or holds a volume image. Every relinked image is recorded
 * in one ImageMoves list, and each file whose images moved is rebuilt with RebuildFile.
 * FlattenFile, InferVolumeBase and UnlinkedImages read section lists directly instead of a tree,
 * to lay images out flat, to derive a volume's base from where its images are linked, and to
 * report images not linked where they sit.
 */
#include "formats/fv_rebase.h"

#include "formats/fv_edit.h"
#include "formats/guid.h"
#include "formats/pe32.h"

namespace formats {

namespace {

// RebasePe32InPlace takes a 32-bit base, so a new address at or above this is refused.
constexpr uint64_t kFourGiB = 0x100000000ull;
// A TE image is loaded at its header's address plus the header's size
// minus StrippedSize.
constexpr size_t kTeHeaderSize = 40;

using MutableBytes = std::span<uint8_t>;

void RebaseSections(const std::vector<TreeSection>& sections, MutableBytes area,
                    std::optional<uint64_t> old_address, uint64_t new_address, ImageMoves& moved);

// The image of a PE32 section whose data sit at `new_at` (and sat at
// `old_at`), moved there when it was linked where it sat.
void RebasePe32(const TreeSection& s, MutableBytes data, std::optional<uint64_t> old_at,
                uint64_t new_at, ImageMoves& moved) {
    std::string error;
    auto image = ParsePe32(data, s.place, error);
    if (!image) {
        throw FormatError(error);
    }
    // With an old address, only an image whose base equals it is moved. With none, every image not
    // already at new_at is moved.
    if (old_at && image->image_base != *old_at) {
        return; // not linked where it was: the loader relocates it
    }
    if (image->image_base == new_at) {
        return;
    }
    if (new_at >= kFourGiB) {
        throw FormatError(s.place + ": the image would run at " + Hex(new_at) + ", above 4 GiB");
    }
    // Moving needs relocations, so an image with an empty relocation list or the
    // relocations-stripped flag is refused.
    if (image->relocations.empty() || (image->characteristics & kImageFileRelocsStripped)) {
        throw FormatError(s.place + ": the image must move from " + Hex(image->image_base) +
                          " to " + Hex(new_at) + " but carries no relocations");
    }
    if (!RebasePe32InPlace(data, s.place, uint32_t(new_at), error)) {
        throw FormatError(error);
    }
    // Records the base read before the rebase, paired with the new one.
    moved.emplace_back(image->image_base, new_at);
}

// A TE image that runs in place would have to move: not done.
void CheckTe(const TreeSection& s, ByteView data, std::optional<uint64_t> old_at, uint64_t new_at) {
    // Reads a 40-byte header starting with "VZ". StrippedSize at offset 6 and the image base at 16
    // give where the image is linked: base + stripped − 40.
    if (data.size() < kTeHeaderSize || data[0] != 'V' || data[1] != 'Z') {
        throw FormatError(s.place + ": not a TE image");
    }
    uint64_t stripped = Get16(data, 6);
    uint64_t image_base = Get64(data, 16);
    // With an old address, throws when the image is linked where it sat, so it would have to move.
    // With none, throws whenever it is not already linked where it will sit.
    bool linked_here = old_at ? image_base + stripped == *old_at + kTeHeaderSize
                              : image_base + stripped != new_at + kTeHeaderSize;
    if (linked_here) {
        throw FormatError(s.place + ": a TE image that runs in place would have to move "
                                    "(rebasing TE images is not supported)");
    }
}

void RebaseVolume(const TreeVolume& v, MutableBytes volume, std::optional<uint64_t> old_address,
                  uint64_t new_address, ImageMoves& moved) {
    // A volume the tree could not read is refused rather than partly rebased.
    if (!v.error.empty()) {
        throw FormatError(v.error);
    }
    for (const TreeFile& f : v.files) {
        uint8_t type = f.file.header.type;
        // Walks only files whose images run in place, and volume-image files, whose nested volumes
        // may hold such files.
        if (!RunsInPlace(type) && type != kFileVolumeImage) {
            continue;
        }
        if (!f.error.empty()) {
            throw FormatError(f.error);
        }
        size_t hs = f.file.header.header_size;
        MutableBytes file = volume.subspan(f.file.offset, size_t(f.file.header.size));
        std::optional<uint64_t> old_data;
        if (old_address) {
            // A file's data address is the volume address plus the file's offset plus its header
            // size. For example, a volume at 0xFFF00000 with a file at 0x78 and a 0x18-byte header
            // puts the data at 0xFFF00090.
            old_data = *old_address + f.file.offset + hs;
        }
        size_t before = moved.size();
        RebaseSections(f.sections, file.subspan(hs), old_data, new_address + f.file.offset + hs,
                       moved);
        // A change in the move count shows this file changed. The rebuilt file (new checksums,
        // built with the volume's ffs3 setting) is copied back over the file's bytes in the volume
        // span.
        if (moved.size() != before) {
            Bytes rebuilt = RebuildFile(f.file.header, file.subspan(hs), v.header.ffs3());
            std::copy(rebuilt.begin(), rebuilt.end(), file.begin());
        }
    }
}

void RebaseSections(const std::vector<TreeSection>& sections, MutableBytes area,
                    std::optional<uint64_t> old_address, uint64_t new_address, ImageMoves& moved) {
    for (const TreeSection& s : sections) {
        const Section& h = s.section;
        // Section data addresses are the area's address plus data_start, for both the old and the
        // new position.
        MutableBytes data = area.subspan(h.data_start(), h.data_size());
        uint64_t new_at = new_address + h.data_start();
        std::optional<uint64_t> old_at;
        if (old_address) {
            old_at = *old_address + h.data_start();
        }
        if (h.type == kSectionPe32) {
            RebasePe32(s, data, old_at, new_at, moved);
        } else if (h.type == kSectionTe) {
            CheckTe(s, data, old_at, new_at);
        } else if (StaysInPlace(s.contents)) {
            if (!s.error.empty()) {
                throw FormatError(s.error);
            }
            for (const TreeVolume& v : s.volumes) {
                RebaseVolume(v, data, old_at, new_at, moved);
            }
            RebaseSections(s.children, data, old_at, new_at, moved);
        }
    }
}

} // namespace

bool RunsInPlace(uint8_t type) {
    return type == kFileSecurityCore || type == kFilePeiCore || type == kFilePeim ||
           type == kFileCombinedPeimDriver;
}

ImageMoves RebaseFile(const TreeFile& node, Bytes& file, std::optional<uint64_t> old_data,
                      uint64_t new_data, bool allow_large) {
    // Any part of the file the tree could not read makes the rebase throw.
    if (!node.error.empty()) {
        throw FormatError(node.error);
    }
    ImageMoves moved;
    size_t hs = node.file.header.header_size;
    // Edits the section area after the header in place. Moving an image changes checksums, so the
    // whole file is rebuilt from its header and the edited area.
    RebaseSections(node.sections, MutableBytes(file).subspan(hs), old_data, new_data, moved);
    if (!moved.empty()) {
        file = RebuildFile(node.file.header, ByteView(file).subspan(hs), allow_large);
    }
    return moved;
}

Bytes FlattenFile(ByteView ffs, bool allow, bool allow_large, const std::string& place,
                  bool* changed) {
    auto h = ReadFileHeader(ffs);
    // Bytes without a readable file header, or a file that does not run in place, come back
    // unchanged.
    if (!h || !RunsInPlace(h->type)) {
        return Bytes(ffs.begin(), ffs.end());
    }
    ByteView area = ffs.subspan(h->header_size, size_t(h->size) - h->header_size);
    Bytes out;
    bool any = false;
    // Copies sections in order into out. Only non-flat PE32 sections are replaced, by a rebuilt
    // section around the flattened image; every other section is appended as found.
    for (const Section& s : ParseSections(area, place)) {
        ByteView section = area.subspan(s.offset, s.size);
        if (s.type == kSectionPe32) {
            std::string where = place + " > section at " + Hex(s.offset);
            std::string error;
            auto image = ParsePe32(section.subspan(s.header_size), where, error);
            if (!image) {
                throw FormatError(error);
            }
            if (!IsFlatLayout(*image)) {
                if (!allow) {
                    throw FormatError(where + ": the image is not laid out flat (each section's "
                                              "file data at its RVA), as running in place needs");
                }
                auto flat = FlattenPe32(section.subspan(s.header_size), where, error);
                if (!flat) {
                    throw FormatError(error);
                }
                AppendSection(out, BuildSection(kSectionPe32, *flat));
                any = true;
                continue;
            }
        }
        AppendSection(out, section);
    }
    // When nothing was flattened, the input is returned as is and changed is left untouched: it is
    // only ever set, never cleared.
    if (!any) {
        return Bytes(ffs.begin(), ffs.end());
    }
    *changed = true;
    return RebuildFile(*h, out, allow_large);
}

// Each PE32 image with a nonzero base in an in-place file suggests a volume base of its image base
// minus its offset in the volume. For example, 0xFFF00178 at 0x178 gives 0xFFF00000. All
// suggestions must agree. Returns none on disagreement, on an image based below its offset, or
// when no image counts. Unreadable section lists and images are skipped.
std::optional<uint64_t> InferVolumeBase(ByteView volume, const VolumeContents& contents) {
    std::optional<uint64_t> base;
    for (const VolumeFile& f : contents.files) {
        if (!RunsInPlace(f.header.type)) {
            continue;
        }
        ByteView area =
            volume.subspan(f.data_offset(), size_t(f.header.size - f.header.header_size));
        std::vector<Section> list;
        try {
            list = ParseSections(area, "");
        } catch (const FormatError&) {
            continue;
        }
        for (const Section& s : list) {
            if (s.type != kSectionPe32) {
                continue;
            }
            std::string error;
            auto image = ParsePe32(area.subspan(s.data_start(), s.data_size()), "", error);
            if (!image || image->image_base == 0) {
                continue;
            }
            uint64_t at = f.data_offset() + s.data_start();
            if (image->image_base < at) {
                return std::nullopt;
            }
            uint64_t candidate = image->image_base - at;
            if (base && *base != candidate) {
                return std::nullopt;
            }
            base = candidate;
        }
    }
    return base;
}

// Unlike InferVolumeBase, a section-list failure here propagates, while PE32 images that fail to
// parse are silently left out. Pad files are skipped.
std::vector<std::string> UnlinkedImages(ByteView volume, uint64_t address) {
    std::vector<std::string> out;
    VolumeContents c = ReadVolume(volume, "placed volume");
    for (const VolumeFile& f : c.files) {
        if (f.pad() || !RunsInPlace(f.header.type)) {
            continue;
        }
        ByteView data =
            volume.subspan(f.data_offset(), size_t(f.header.size) - f.header.header_size);
        for (const Section& sec : ParseSections(data, "placed volume")) {
            if (sec.type != kSectionPe32) {
                continue;
            }
            std::string error;
            auto image = ParsePe32(data.subspan(sec.data_start(), sec.data_size()), "", error);
            uint64_t at = address + f.data_offset() + sec.data_start();
            if (image && image->image_base != at) {
                out.push_back("file " + GuidToString(f.header.name) + " is linked at " +
                              Hex(image->image_base) + " and sits at " + Hex(at));
            }
        }
    }
    return out;
}

} // namespace formats
