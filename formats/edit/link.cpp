#include "formats/edit/link.h"

#include <functional>

#include "formats/base/guid.h"
#include "formats/edit/edit.h"
#include "formats/exe/exe_image.h"
#include "formats/fv/walk.h"

namespace formats {

namespace {

using MutableBytes = std::span<uint8_t>;

// The PE32 and TE images that run where they sit under one node (a file or
// a volume, the root of the walk): in the sections that stay in place and
// the volumes inside them, in files of the types that run in place (and
// volume images). The root's own files are all taken when `all_types`.
// `visit` gets each image's section and returns whether it changed the
// image in the bytes of the root; a file inside a volume whose images
// changed gets its checksums again there, so that the root needs only its
// own. What cannot be read on the way is thrown; a lenient walk (of a
// volume) passes over the rest of the root's file it is in instead.
class InPlaceImages : public TreeVisitor {
  public:
    using Visit = std::function<bool(const TreeSection&)>;

    InPlaceImages(MutableBytes root_bytes, uint64_t root_offset, bool all_types, bool lenient,
                  const Visit& visit)
        : bytes_(root_bytes), origin_(root_offset), all_types_(all_types), lenient_(lenient),
          visit_(visit) {}

    // Where the data of `s` are in the root's bytes.
    uint64_t DataAt(const TreeSection& s) const {
        return s.offset + s.section.header_size - origin_;
    }
    MutableBytes Data(const TreeSection& s) const {
        return bytes_.subspan(size_t(DataAt(s)), s.section.data_size());
    }
    // The root's file that is being walked (a volume's own file).
    const TreeFile* RootFile() const { return root_file_; }
    bool changed() const { return changed_; }

    Next Volume(const TreeVolume& v) override {
        if (abandoned_) {
            return Next::Skip;
        }
        if (!v.error.empty()) {
            return Fail(v.error);
        }
        volumes_.push_back(&v);
        return Next::Enter;
    }
    void LeaveVolume(const TreeVolume&) override { volumes_.pop_back(); }

    Next File(const TreeFile& f) override {
        if (abandoned_) {
            return Next::Skip;
        }
        if (volumes_.empty()) { // the root
            files_.push_back(false);
            return Next::Enter;
        }
        bool own = volumes_.size() == 1;
        uint8_t type = f.file.header.type;
        if (!(all_types_ && own) && !RunsInPlace(type) && type != kFileVolumeImage) {
            return Next::Skip;
        }
        if (f.file.pad() || !OpensSections(type)) {
            return Next::Skip;
        }
        if (!f.error.empty()) {
            if (lenient_ && own) {
                return Next::Skip;
            }
            return Fail(f.error);
        }
        if (own) {
            root_file_ = &f;
        }
        files_.push_back(false);
        return Next::Enter;
    }

    void LeaveFile(const TreeFile& f) override {
        bool changed = files_.back();
        files_.pop_back();
        if (volumes_.size() == 1) {
            abandoned_ = false; // the next of the root's files
        }
        if (!changed) {
            return;
        }
        if (!volumes_.empty()) {
            MutableBytes file =
                bytes_.subspan(size_t(f.offset - origin_), size_t(f.file.header.size));
            size_t hs = f.file.header.header_size;
            Bytes rebuilt = RebuildFile(f.file.header, ByteView(file).subspan(hs),
                                        volumes_.back()->header.ffs3());
            std::copy(rebuilt.begin(), rebuilt.end(), file.begin());
        }
        if (!files_.empty()) {
            files_.back() = true;
        }
        changed_ = true;
    }

    Next Section(const TreeSection& s) override {
        if (abandoned_) {
            return Next::Skip;
        }
        if (s.section.type == kSectionPe32 || s.section.type == kSectionTe) {
            if (visit_(s)) {
                files_.back() = true;
            }
            return Next::Skip;
        }
        if (!StaysInPlace(s.contents)) {
            return Next::Skip;
        }
        if (!s.error.empty()) {
            return Fail(s.error);
        }
        return Next::Enter;
    }

  private:
    Next Fail(const std::string& error) {
        if (!lenient_) {
            throw FormatError(error);
        }
        abandoned_ = true;
        return Next::Skip;
    }

    MutableBytes bytes_;
    uint64_t origin_;
    bool all_types_;
    bool lenient_;
    const Visit& visit_;
    std::vector<const TreeVolume*> volumes_;
    std::vector<bool> files_; // whether an image changed in each file being walked
    const TreeFile* root_file_ = nullptr;
    bool abandoned_ = false;
    bool changed_ = false;
};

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

ImageMoves RebaseFile(const TreeFile& node, Bytes& file, std::optional<uint64_t> old_data,
                      uint64_t new_data, bool allow_large) {
    if (!node.error.empty()) {
        throw FormatError(node.error);
    }
    ImageMoves moved;
    size_t hs = node.file.header.header_size;
    InPlaceImages::Visit link;
    InPlaceImages images(file, node.offset, false, false, link);
    link = [&](const TreeSection& s) {
        uint64_t from_data = images.DataAt(s) - hs;
        std::optional<uint64_t> old_at;
        if (old_data) {
            old_at = *old_data + from_data;
        }
        return LinkImage(s, images.Data(s), old_at, new_data + from_data, moved);
    };
    Walk(node, images);
    if (!moved.empty()) {
        file = RebuildFile(node.file.header, ByteView(file).subspan(hs), allow_large);
    }
    return moved;
}

ImageMoves MoveVolumeImages(const TreeVolume& v, MutableBytes volume, uint64_t delta) {
    ImageMoves moved;
    InPlaceImages::Visit move;
    InPlaceImages images(volume, v.offset, true, false, move);
    move = [&](const TreeSection& s) {
        MutableBytes data = images.Data(s);
        ExeImage image = ExeImage::Parse(data, s.place);
        if (image.image_base == 0) {
            return false;
        }
        RebaseImage(data, image.image_base + delta, s.place);
        moved.emplace_back(image.image_base, image.image_base + delta);
        return true;
    };
    Walk(v, images);
    return moved;
}

bool HoldsLinkedImages(const TreeFile& node) {
    bool any = false;
    InPlaceImages::Visit linked = [&](const TreeSection& s) {
        any = any || ExeImage::Parse(s.data(), s.place).image_base != 0;
        return false;
    };
    InPlaceImages images({}, node.offset, false, false, linked);
    Walk(node, images);
    return any;
}

std::vector<LinkedImage> LinkedImages(const TreeVolume& v) {
    std::vector<LinkedImage> out;
    if (!v.error.empty() || v.bytes.empty()) {
        return out;
    }
    InPlaceImages::Visit note;
    InPlaceImages images({}, v.offset, false, true, note);
    note = [&](const TreeSection& s) {
        try {
            ExeImage image = ExeImage::Parse(s.data(), s.place);
            if (image.image_base != 0) {
                // Linked for its first byte at `at` in a volume at B when
                // ImageBase == RvaZeroAt(B + at).
                uint64_t at = images.DataAt(s);
                out.push_back({images.RootFile()->file.header.name,
                               image.image_base - image.RvaZeroAt(at), image.image_base});
            }
        } catch (const FormatError&) {
        }
        return false;
    };
    Walk(v, images);
    return out;
}

Bytes FlattenFile(const TreeFile& node, ByteView ffs, bool allow, bool allow_large, bool* changed) {
    const FileHeader& h = node.file.header;
    if (!RunsInPlace(h.type)) {
        return Bytes(ffs.begin(), ffs.end());
    }
    if (!node.error.empty()) {
        throw FormatError(node.error);
    }
    Bytes out;
    bool any = false;
    for (const TreeSection* s : OwnSections(node)) {
        if (s->section.type == kSectionPe32 || s->section.type == kSectionTe) {
            ByteView data = s->data();
            ExeImage image = ExeImage::Parse(data, s->place);
            if (!image.IsFlat()) {
                if (!allow || image.IsTe()) {
                    throw FormatError(s->place +
                                      ": the image is not laid out flat (each section's "
                                      "file data at its RVA), as running in place needs");
                }
                AppendSection(out, BuildSection(s->section.type, FlattenImage(data, s->place)));
                any = true;
                continue;
            }
        }
        AppendSection(out, s->bytes);
    }
    if (!any) {
        return Bytes(ffs.begin(), ffs.end());
    }
    *changed = true;
    return RebuildFile(h, out, allow_large);
}

std::vector<std::string> UnlinkedImages(const TreeVolume& v, uint64_t address) {
    struct Unlinked : TreeVisitor {
        Unlinked(const TreeVolume& root, uint64_t at) : volume(root), address(at) {}
        Next Volume(const TreeVolume& x) override {
            if (!x.error.empty()) {
                throw FormatError(x.error);
            }
            return &x == &volume ? Next::Enter : Next::Skip;
        }
        Next File(const TreeFile& f) override {
            if (f.file.pad() || !RunsInPlace(f.file.header.type)) {
                return Next::Skip;
            }
            if (!f.error.empty()) {
                throw FormatError(f.error);
            }
            file = &f;
            return Next::Enter;
        }
        Next Section(const TreeSection& s) override {
            if (s.section.type != kSectionPe32 && s.section.type != kSectionTe) {
                return Next::Skip;
            }
            uint64_t at = address + (s.offset + s.section.header_size - volume.offset);
            ExeImage image = ExeImage::Parse(s.data(), s.place);
            if (!image.LinkedAt(at)) {
                out.push_back("file " + GuidToString(file->file.header.name) + " is linked at " +
                              Hex(image.image_base) + " and sits at " + Hex(image.RvaZeroAt(at)));
            }
            return Next::Skip;
        }
        const TreeVolume& volume;
        uint64_t address;
        const TreeFile* file = nullptr;
        std::vector<std::string> out;
    } unlinked(v, address);
    Walk(v, unlinked);
    return unlinked.out;
}

} // namespace formats
