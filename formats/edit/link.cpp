#include "formats/edit/link.h"

#include "formats/exe/exe_image.h"
#include "formats/edit/edit.h"
#include "formats/base/guid.h"

namespace formats {

namespace {

using MutableBytes = std::span<uint8_t>;

// What a walk over the images of a file does with each: its section, its
// bytes, and where its first byte sat and now sits (none when not known).
// Returns whether it changed the image.
using ImageVisit = std::function<bool(const TreeSection& s, MutableBytes data,
                                      std::optional<uint64_t> old_at, uint64_t new_at)>;

bool VisitSections(const std::vector<TreeSection>& sections, MutableBytes area,
                   std::optional<uint64_t> old_address, uint64_t new_address,
                   const ImageVisit& visit);

// The files of a volume (all of them, or those that run in place and volume
// images); each file whose images changed is rebuilt where it is (its
// checksums). Returns whether anything changed.
bool VisitVolume(const TreeVolume& v, MutableBytes volume, std::optional<uint64_t> old_address,
                 uint64_t new_address, bool all_types, const ImageVisit& visit) {
    if (!v.error.empty()) {
        throw FormatError(v.error);
    }
    bool changed = false;
    for (const TreeFile& f : v.files) {
        uint8_t type = f.file.header.type;
        if (!all_types && !RunsInPlace(type) && type != kFileVolumeImage) {
            continue;
        }
        if (f.file.pad() || !OpensSections(type)) {
            continue;
        }
        if (!f.error.empty()) {
            throw FormatError(f.error);
        }
        size_t hs = f.file.header.header_size;
        MutableBytes file = volume.subspan(f.file.offset, size_t(f.file.header.size));
        std::optional<uint64_t> old_data;
        if (old_address) {
            old_data = *old_address + f.file.offset + hs;
        }
        if (VisitSections(f.sections, file.subspan(hs), old_data, new_address + f.file.offset + hs,
                          visit)) {
            Bytes rebuilt = RebuildFile(f.file.header, ByteView(file).subspan(hs), v.header.ffs3());
            std::copy(rebuilt.begin(), rebuilt.end(), file.begin());
            changed = true;
        }
    }
    return changed;
}

bool VisitSections(const std::vector<TreeSection>& sections, MutableBytes area,
                   std::optional<uint64_t> old_address, uint64_t new_address,
                   const ImageVisit& visit) {
    bool changed = false;
    for (const TreeSection& s : sections) {
        const Section& h = s.section;
        MutableBytes data = area.subspan(h.data_start(), h.data_size());
        uint64_t new_at = new_address + h.data_start();
        std::optional<uint64_t> old_at;
        if (old_address) {
            old_at = *old_address + h.data_start();
        }
        if (h.type == kSectionPe32 || h.type == kSectionTe) {
            changed = visit(s, data, old_at, new_at) || changed;
        } else if (StaysInPlace(s.contents)) {
            if (!s.error.empty()) {
                throw FormatError(s.error);
            }
            for (const TreeVolume& v : s.volumes) {
                changed = VisitVolume(v, data, old_at, new_at, false, visit) || changed;
            }
            changed = VisitSections(s.children, data, old_at, new_at, visit) || changed;
        }
    }
    return changed;
}

// Links the image of a PE32 or TE section whose first byte now sits at
// `new_at` there, when it was linked where it sat (`old_at`).
bool LinkImage(const TreeSection& s, MutableBytes data, std::optional<uint64_t> old_at,
               uint64_t new_at, ImageMoves& moved) {
    ExeImage image = ExeImage::Parse(data, s.place);
    if (old_at && !image.LinkedAt(*old_at)) {
        if (image.image_base == 0) {
            return false; // linked nowhere: its loader relocates it
        }
        throw FormatError(s.place + ": the image is linked at " + Hex(image.image_base) +
                          ", not where it sat (" + Hex(image.RvaZeroAt(*old_at)) +
                          "): moving it would keep it wrong");
    }
    if (image.LinkedAt(new_at)) {
        return false;
    }
    // No relocation directory at all, or stripped, says it cannot move; an
    // empty directory (as EDK2 gives a TE image that may move but has
    // nothing to patch) says it may.
    if (image.RelocationsStripped() ||
        (image.relocations.empty() && image.Directory(kDirectoryBaseRelocation).rva == 0)) {
        throw FormatError(s.place + ": the image must move from " + Hex(image.image_base) + " to " +
                          Hex(image.RvaZeroAt(new_at)) + " but carries no relocations");
    }
    LinkImageAt(data, new_at, s.place);
    moved.emplace_back(image.image_base, image.RvaZeroAt(new_at));
    return true;
}

} // namespace

bool RunsInPlace(uint8_t type) {
    return type == kFileSecurityCore || type == kFilePeiCore || type == kFilePeim ||
           type == kFileCombinedPeimDriver;
}

ImageMoves RebaseFile(const TreeFile& node, Bytes& file, std::optional<uint64_t> old_data,
                      uint64_t new_data, bool allow_large) {
    if (!node.error.empty()) {
        throw FormatError(node.error);
    }
    ImageMoves moved;
    size_t hs = node.file.header.header_size;
    VisitSections(node.sections, MutableBytes(file).subspan(hs), old_data, new_data,
                  [&](const TreeSection& s, MutableBytes data, std::optional<uint64_t> old_at,
                      uint64_t new_at) { return LinkImage(s, data, old_at, new_at, moved); });
    if (!moved.empty()) {
        file = RebuildFile(node.file.header, ByteView(file).subspan(hs), allow_large);
    }
    return moved;
}

ImageMoves MoveVolumeImages(const TreeVolume& v, MutableBytes volume, uint64_t delta) {
    ImageMoves moved;
    auto move = [&](const TreeSection& s, MutableBytes data, std::optional<uint64_t>, uint64_t) {
        ExeImage image = ExeImage::Parse(data, s.place);
        if (image.image_base == 0) {
            return false;
        }
        RebaseImage(data, image.image_base + delta, s.place);
        moved.emplace_back(image.image_base, image.image_base + delta);
        return true;
    };
    VisitVolume(v, volume, std::nullopt, 0, true, move);
    return moved;
}

bool HoldsLinkedImages(const TreeFile& node) {
    bool any = false;
    Bytes copy(node.bytes.begin(), node.bytes.end());
    VisitSections(node.sections, MutableBytes(copy).subspan(node.file.header.header_size),
                  std::nullopt, 0,
                  [&](const TreeSection& s, MutableBytes data, std::optional<uint64_t>, uint64_t) {
                      any = any || ExeImage::Parse(data, s.place).image_base != 0;
                      return false;
                  });
    return any;
}

std::vector<LinkedImage> LinkedImages(const TreeVolume& v) {
    std::vector<LinkedImage> out;
    if (!v.error.empty() || v.bytes.empty()) {
        return out;
    }
    Bytes copy(v.bytes.begin(), v.bytes.end());
    EFI_GUID file{};
    auto visit = [&](const TreeSection& s, MutableBytes data, std::optional<uint64_t>,
                     uint64_t at) {
        try {
            ExeImage image = ExeImage::Parse(data, s.place);
            if (image.image_base != 0) {
                // Linked for its first byte at `at` in a volume at B when
                // ImageBase == RvaZeroAt(B + at).
                out.push_back({file, image.image_base - image.RvaZeroAt(at), image.image_base});
            }
        } catch (const FormatError&) {
        }
        return false;
    };
    for (const TreeFile& f : v.files) {
        if (!RunsInPlace(f.file.header.type) && f.file.header.type != kFileVolumeImage) {
            continue;
        }
        if (!f.error.empty() || f.file.pad()) {
            continue;
        }
        file = f.file.header.name;
        size_t hs = f.file.header.header_size;
        try {
            VisitSections(
                f.sections,
                MutableBytes(copy).subspan(f.file.offset + hs, size_t(f.file.header.size) - hs),
                std::nullopt, f.file.offset + hs, visit);
        } catch (const FormatError&) {
        }
    }
    return out;
}

Bytes FlattenFile(ByteView ffs, bool allow, bool allow_large, const std::string& place,
                  bool* changed) {
    auto h = ReadFileHeader(ffs);
    if (!h || !RunsInPlace(h->type)) {
        return Bytes(ffs.begin(), ffs.end());
    }
    ByteView area = ffs.subspan(h->header_size, size_t(h->size) - h->header_size);
    Bytes out;
    bool any = false;
    for (const Section& s : ParseSections(area, place)) {
        ByteView section = area.subspan(s.offset, s.size);
        if (s.type == kSectionPe32 || s.type == kSectionTe) {
            std::string where = place + " > section at " + Hex(s.offset);
            ByteView data = section.subspan(s.header_size);
            ExeImage image = ExeImage::Parse(data, where);
            if (!image.IsFlat()) {
                if (!allow || image.IsTe()) {
                    throw FormatError(where + ": the image is not laid out flat (each section's "
                                              "file data at its RVA), as running in place needs");
                }
                AppendSection(out, BuildSection(s.type, FlattenImage(data, where)));
                any = true;
                continue;
            }
        }
        AppendSection(out, section);
    }
    if (!any) {
        return Bytes(ffs.begin(), ffs.end());
    }
    *changed = true;
    return RebuildFile(*h, out, allow_large);
}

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
            if (s.type != kSectionPe32 && s.type != kSectionTe) {
                continue;
            }
            std::optional<ExeImage> image;
            try {
                image = ExeImage::Parse(area.subspan(s.data_start(), s.data_size()), "");
            } catch (const FormatError&) {
                continue;
            }
            if (image->image_base == 0) {
                continue;
            }
            uint64_t candidate =
                image->image_base - image->RvaZeroAt(f.data_offset() + s.data_start());
            if (base && *base != candidate) {
                return std::nullopt;
            }
            base = candidate;
        }
    }
    return base;
}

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
            if (sec.type != kSectionPe32 && sec.type != kSectionTe) {
                continue;
            }
            uint64_t at = address + f.data_offset() + sec.data_start();
            ExeImage image = ExeImage::Parse(data.subspan(sec.data_start(), sec.data_size()),
                                             "placed volume > file " + GuidToString(f.header.name));
            if (!image.LinkedAt(at)) {
                out.push_back("file " + GuidToString(f.header.name) + " is linked at " +
                              Hex(image.image_base) + " and sits at " + Hex(image.RvaZeroAt(at)));
            }
        }
    }
    return out;
}

} // namespace formats
