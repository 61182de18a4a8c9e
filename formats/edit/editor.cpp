#include "formats/edit/editor.h"

#include <algorithm>

#include "formats/base/guid.h"
#include "formats/edit/base.h"
#include "formats/fv/walk.h"

namespace formats {

std::string VolumeRef::Text() const {
    return name ? "volume " + GuidToString(*name) : "volume at " + Hex(offset);
}

bool VolumeRef::Matches(const TreeVolume& v) const {
    if (name) {
        return v.header.name && SameGuid(*v.header.name, *name);
    }
    return !v.decompressed && v.offset == offset && v.header.length != 0;
}

namespace edit_detail {

namespace {

// Finds the volume to edit and marks the path to it changed. What cannot be
// read on the way stops the edit; a file with a bad header is not gone
// into (its size and type cannot be trusted).
class PathFinder : public TreeVisitor {
  public:
    explicit PathFinder(const VolumeMatch& match) : match_(match) {}

    const TreeVolume* target() const { return target_; }

    Next Volume(const TreeVolume& v) override {
        if (!v.error.empty()) {
            throw FormatError(v.error);
        }
        path_.push_back(&v.changed);
        if (match_(v)) {
            target_ = &v;
            for (bool* changed : path_) {
                *changed = true;
            }
            return Next::Stop;
        }
        return Next::Enter;
    }
    Next File(const TreeFile& f) override {
        if (!OpensSections(f.file.header.type) || !f.file.header_checksum_ok) {
            return Next::Skip;
        }
        if (!f.error.empty()) {
            throw FormatError(f.error);
        }
        path_.push_back(&f.changed);
        return Next::Enter;
    }
    Next Section(const TreeSection& s) override {
        switch (s.contents) {
        case SectionContents::Volume:
        case SectionContents::InPlace:
        case SectionContents::Copied:
        case SectionContents::Compressed:
            if (!s.error.empty()) {
                throw FormatError(s.error);
            }
            path_.push_back(&s.changed);
            return Next::Enter;
        case SectionContents::Opaque:
        case SectionContents::Undecoded:
            break;
        }
        return Next::Skip;
    }
    void LeaveVolume(const TreeVolume&) override { path_.pop_back(); }
    void LeaveFile(const TreeFile&) override { path_.pop_back(); }
    void LeaveSection(const TreeSection&) override { path_.pop_back(); }

  private:
    const VolumeMatch& match_;
    std::vector<bool*> path_; // the marks of the nodes around the walk's place
    const TreeVolume* target_ = nullptr;
};

// Edits a tree: finds the volume to edit, lets the edit change the
// volume's files, and rebuilds the changed nodes from the leaves up. Each
// volume that is laid out again (LayVolume, layout.h) runs at the base
// FindVolumeBases gives it, which the files that move in it are linked for.
class Editor {
  public:
    Editor(const VolumeMatch& match, const FilesEdit& edit, const EditOptions& options,
           EditReport& report)
        : match_(match), edit_(edit), options_(options), report_(report) {}

    Bytes Run(ByteView image, const std::string& what) {
        Tree tree = ReadTreeForEdit(image, options_.max_decompressed);
        budget_ =
            options_.max_decompressed - std::min(options_.max_decompressed, tree.decompressed);
        switch (tree.kind) {
        case ImageKind::Volume:
            if (!Find(tree.volumes[0])) {
                throw FormatError(what + " not found in the volume");
            }
            bases_ = FindVolumeBases(tree, target_, options_.base);
            return Rebuild(tree.volumes[0]);
        case ImageKind::File:
            throw FormatError("an FFS file holds no volume to edit");
        case ImageKind::FlashImage:
            break;
        }
        // A flash image. The scan stops at a volume whose length runs past
        // the image.
        auto bad = tree.bad_volumes.begin();
        for (const TreeVolume* v : TopVolumes(tree)) {
            if (bad != tree.bad_volumes.end() && bad->first < v->offset) {
                throw FormatError(bad->second);
            }
            if (!Find(*v)) {
                continue;
            }
            bases_ = FindVolumeBases(tree, target_, options_.base);
            Bytes built = Rebuild(*v);
            Bytes out(image.begin(), image.end());
            std::copy(built.begin(), built.end(), out.begin() + ptrdiff_t(v->offset));
            return out;
        }
        if (bad != tree.bad_volumes.end()) {
            throw FormatError(bad->second);
        }
        throw FormatError(what + " not found in the image" + Unnamed(tree));
    }

  private:
    // The volumes of a flash image that have no name (no extended header),
    // which an edit cannot name: a hint for the message that nothing was found.
    static std::string Unnamed(const Tree& tree) {
        std::string list;
        for (const TreeVolume* v : TopVolumes(tree)) {
            if (!v->header.name && v->header.length != 0) {
                list += (list.empty() ? "" : ", ") + Hex(v->offset) + " (" +
                        (v->nv ? "variable store" : GuidToString(v->header.file_system)) + ")";
            }
        }
        return list.empty() ? ""
                            : "; volumes are named by the GUID of their extended header, those "
                              "without one by their offset: " +
                                  list;
    }

    // Whether the target is this volume or inside it; marks the path.
    bool Find(const TreeVolume& v) {
        PathFinder finder(match_);
        Walk(v, finder);
        target_ = finder.target();
        return target_ != nullptr;
    }

    // ------------------------------------------------------- rebuilding --

    // Where the volume runs (FindVolumeBases), when known.
    std::optional<uint64_t> BaseOf(const TreeVolume& v) const {
        auto it = bases_.find(&v);
        return it == bases_.end() ? std::nullopt : it->second.address;
    }

    // A volume on the path, or the target, with what changed in it rebuilt.
    Bytes Rebuild(const TreeVolume& v) {
        if (&v == target_) {
            return Target(v);
        }
        std::vector<Slot> slots = Slots(v);
        for (Slot& slot : slots) {
            const TreeFile& f = *slot.node;
            if (!f.changed) {
                continue;
            }
            Bytes area = RebuildArea(f.sections, f.data());
            CheckIntact(v);
            slot.bytes = RebuildFile(f.file.header, area, v.header.ffs3());
            slot.node = nullptr;
            // The same file in the same place when it fits there; an
            // unchanged size keeps the layout.
            if (slot.bytes.size() != f.file.header.size) {
                slot.old_offset.reset();
            }
        }
        Linking linking = LinkingFor(v, BaseOf(v));
        return LayVolume(v, slots, std::nullopt, /*target=*/false, linking);
    }

    // A section area with its changed sections rebuilt: the bytes in front
    // of the first kept, the rest appended again (sizes may change).
    Bytes RebuildArea(const std::vector<TreeSection>& sections, ByteView area) {
        auto first = std::find_if(sections.begin(), sections.end(),
                                  [](const TreeSection& s) { return s.changed; });
        if (first == sections.end()) {
            return Bytes(area.begin(), area.end());
        }
        Bytes out(area.begin(), area.begin() + ptrdiff_t(first->section.offset));
        for (auto s = first; s != sections.end(); ++s) {
            AppendSection(out, s->changed ? RebuildSection(*s)
                                          : Bytes(s->bytes.begin(), s->bytes.end()));
        }
        return out;
    }

    Bytes RebuildSection(const TreeSection& s) {
        ByteView head = s.bytes.first(s.section.header_size);
        switch (s.contents) {
        case SectionContents::Volume: {
            // The volume keeps its length; bytes behind it stay.
            Bytes volume = Rebuild(s.volumes[0]);
            Bytes out(s.bytes.begin(), s.bytes.end());
            std::copy(volume.begin(), volume.end(), out.begin() + ptrdiff_t(head.size()));
            return out;
        }
        case SectionContents::Compressed: {
            Bytes plain = RebuildArea(s.children, *s.decoded);
            Bytes stream = EncodeStream(s.codec, plain, options_.lzma);
            report_.recompressed.push_back({s.place, plain.size(), s.data().size(), stream.size()});
            return CompressedSection(s.section, s.codec, stream);
        }
        case SectionContents::InPlace:
        case SectionContents::Copied:
            return WithNewData(Bytes(head.begin(), head.end()), s.section,
                               RebuildArea(s.children, s.data()));
        case SectionContents::Opaque:
        case SectionContents::Undecoded:
            break;
        }
        return Bytes(s.bytes.begin(), s.bytes.end());
    }

    // A section with its header kept (sizes updated) around new data.
    static Bytes WithNewData(Bytes head, const Section& s, ByteView data) {
        uint64_t size = head.size() + data.size();
        bool was_large = Get24(head, 0) == 0xFFFFFF;
        if (!was_large && size >= 0xFFFFFF) {
            throw FormatError("a section grew past the 16 MiB of its header form");
        }
        if (size > 0xFFFFFFFFu) {
            throw FormatError("a section grew past 4 GiB");
        }
        if (was_large) {
            Put32(head, offsetof(records::COMMON_SECTION_HEADER2, ExtendedSize), uint32_t(size));
        } else {
            Put24(head, 0, uint32_t(size));
        }
        if (s.type == kSectionCompression) {
            Put32(head, head.size() - sizeof(records::COMPRESSION_SECTION_FIELDS),
                  uint32_t(data.size()));
        }
        head.insert(head.end(), data.begin(), data.end());
        return head;
    }

    // A damaged volume is not rebuilt: its layout cannot be trusted.
    static void CheckIntact(const TreeVolume& v) {
        if (!v.problems.empty()) {
            throw FormatError(v.problems.front());
        }
    }

    static std::vector<Slot> Slots(const TreeVolume& v) {
        std::vector<Slot> slots;
        for (const TreeFile* f : OwnFiles(v)) {
            slots.push_back({Bytes(f->bytes.begin(), f->bytes.end()), f->file.offset, f});
        }
        return slots;
    }

    Bytes Target(const TreeVolume& v) {
        if (v.format != VolumeFormat::Ffs) {
            throw FormatError(v.place + ": " +
                              (v.nv ? "a variable store volume" : "not an FFS volume") +
                              " (file system " + GuidToString(v.header.file_system) +
                              "): fvtool edits FFS volumes only");
        }
        CheckIntact(v);
        const VolumeBase& found = bases_.at(&v);
        std::optional<uint64_t> base = found.address;
        report_.base_source = found.source;
        report_.base_evidence = found.evidence;
        // Where the volume sits, for files made for their address, even
        // when nothing is rebased.
        std::optional<uint64_t> located = base;
        if (!options_.rebase) {
            base.reset();
            report_.base_source = "not rebased";
        }
        report_.base = base;
        std::vector<Slot> slots = Slots(v);
        edit_(slots, v);
        Linking linking = LinkingFor(v, base);
        return LayVolume(v, slots, located, /*target=*/true, linking);
    }

    // How the files that move in `v` are linked: for `base`, under what is
    // left of the edit's decompression budget.
    Linking LinkingFor(const TreeVolume& v, std::optional<uint64_t> base) {
        auto it = bases_.find(&v);
        return Linking{base, options_.rebase,
                       it == bases_.end() ? std::string("no evidence") : it->second.evidence,
                       budget_, report_};
    }

    const VolumeMatch& match_;
    const FilesEdit& edit_;
    const EditOptions& options_;
    EditReport& report_;
    const TreeVolume* target_ = nullptr;
    VolumeBases bases_;
    uint64_t budget_ = 0; // of decompressed bytes, left for files read again
};

} // namespace

Bytes EditFiles(ByteView image, const VolumeMatch& match, const std::string& what,
                const FilesEdit& edit, const EditOptions& options, EditReport& report) {
    return Editor(match, edit, options, report).Run(image, what);
}

} // namespace edit_detail

} // namespace formats
