#include "formats/edit/edit.h"

#include <algorithm>
#include <functional>

#include "formats/edit/base.h"
#include "formats/fv/fv_image.h"
#include "formats/edit/link.h"
#include "formats/fv/tree.h"
#include "formats/base/guid.h"

namespace formats {

std::string VolumeRef::Text() const {
    return name ? "volume " + GuidToString(*name) : "volume at " + Hex(offset);
}

namespace {

size_t Align8(size_t v) {
    return (v + 7) & ~size_t(7);
}

// A file whose bytes depend on the address it lands at (a volume placed to
// run in place); its size does not move it.
struct AddressedFile {
    std::function<Bytes(std::optional<uint64_t> address)> make;
    Bytes laid;           // as laid out, rebased
    uint64_t address = 0; // where it landed
};

// A file of the edited volume, as an edit sees it: its bytes, where it was
// (none for a file the edit brings in) and the node it was read as.
struct Slot {
    Bytes bytes;
    std::optional<size_t> old_offset;
    const TreeFile* node = nullptr; // while `bytes` are still the node's
    AddressedFile* addressed = nullptr;
};

using VolumeMatch = std::function<bool(const TreeVolume&)>;
// Changes the list of files (pad files left out) of the matched volume.
using FilesEdit = std::function<void(std::vector<Slot>&, const TreeVolume&)>;

// Edits a tree: finds the volume to edit (depth first, in file order,
// through the sections that can be opened), marks the path to it changed,
// lets the edit change the volume's files, and rebuilds the changed nodes
// from the leaves up, carrying the address of each down.
class Editor {
  public:
    Editor(const VolumeMatch& match, const FilesEdit& edit, const EditOptions& options,
           EditReport& report)
        : match_(match), edit_(edit), options_(options), report_(report) {}

    Bytes Run(ByteView image, const std::string& what) {
        Tree tree = ReadTreeForEdit(image, options_.max_decompressed);
        switch (tree.kind) {
        case ImageKind::Volume:
            if (!Find(tree.volumes[0])) {
                throw FormatError(what + " not found in the volume");
            }
            bases_ = FindVolumeBases(tree, target_, options_.base);
            return BuildVolume(tree.volumes[0]);
        case ImageKind::File:
            throw FormatError("an FFS file holds no volume to edit");
        case ImageKind::FlashImage:
            break;
        }
        // A flash image. The scan stops at a volume whose length runs past
        // the image.
        auto bad = tree.bad_volumes.begin();
        for (TreeVolume& v : tree.volumes) {
            if (bad != tree.bad_volumes.end() && bad->first < v.offset) {
                throw FormatError(bad->second);
            }
            if (!Find(v)) {
                continue;
            }
            bases_ = FindVolumeBases(tree, target_, options_.base);
            Bytes built = BuildVolume(v);
            Bytes out(image.begin(), image.end());
            std::copy(built.begin(), built.end(), out.begin() + ptrdiff_t(v.offset));
            return out;
        }
        if (bad != tree.bad_volumes.end()) {
            throw FormatError(bad->second);
        }
        throw FormatError(what + " not found in the image" + Unnamed(tree));
    }

    // The volumes of a flash image that have no name (no extended header),
    // which an edit cannot name: a hint for the message that nothing was found.
    static std::string Unnamed(const Tree& tree) {
        std::string list;
        for (const TreeVolume& v : tree.volumes) {
            if (!v.header.name && v.header.length != 0) {
                list += (list.empty() ? "" : ", ") + Hex(v.offset) + " (" +
                        (v.nv ? "variable store" : GuidToString(v.header.file_system)) + ")";
            }
        }
        return list.empty() ? ""
                            : "; volumes are named by the GUID of their extended header, those "
                              "without one by their offset: " +
                                  list;
    }

  private:
    // ------------------------------------------------------------ finding --

    // Whether the target is this volume or inside it; marks the path. What
    // cannot be read on the way stops the edit.
    bool Find(TreeVolume& v) {
        if (!v.error.empty()) {
            throw FormatError(v.error);
        }
        if (match_(v)) {
            target_ = &v;
            return v.changed = true;
        }
        for (TreeFile& f : v.files) {
            // A file with a bad header is not gone into: its size and type
            // cannot be trusted.
            if (!OpensSections(f.file.header.type) || !f.file.header_checksum_ok) {
                continue;
            }
            if (Find(f.sections, f.error)) {
                f.changed = true;
                return v.changed = true;
            }
        }
        return false;
    }

    bool Find(std::vector<TreeSection>& sections, const std::string& error) {
        if (!error.empty()) {
            throw FormatError(error);
        }
        for (TreeSection& s : sections) {
            bool found = false;
            switch (s.contents) {
            case SectionContents::Volume:
                found = Find(s.volumes[0]);
                break;
            case SectionContents::InPlace:
            case SectionContents::Copied:
            case SectionContents::Compressed:
                found = Find(s.children, s.error);
                break;
            case SectionContents::Opaque:
            case SectionContents::Undecoded:
                break;
            }
            if (found) {
                return s.changed = true;
            }
        }
        return false;
    }

    // --------------------------------------------------------- rebuilding --

    // Where the volume runs (FindVolumeBases), when known.
    std::optional<uint64_t> BaseOf(const TreeVolume& v) const {
        auto it = bases_.find(&v);
        return it == bases_.end() ? std::nullopt : it->second.address;
    }

    Bytes BuildVolume(TreeVolume& v) {
        if (&v == target_) {
            return Target(v);
        }
        std::optional<uint64_t> address = BaseOf(v);
        std::vector<Slot> slots = Slots(v);
        for (Slot& slot : slots) {
            TreeFile& f = const_cast<TreeFile&>(*slot.node);
            if (!f.changed) {
                continue;
            }
            std::optional<uint64_t> data_address;
            if (address) {
                data_address = *address + f.file.data_offset();
            }
            Bytes area = BuildArea(f.sections, f.data(), data_address);
            CheckIntact(v);
            slot.bytes = RebuildFile(f.file.header, area, v.header.ffs3());
            slot.node = nullptr;
            // The same file in the same place when it fits there; an
            // unchanged size keeps the layout.
            if (slot.bytes.size() != f.file.header.size) {
                slot.old_offset.reset();
            }
        }
        return Lay(v, slots, address, std::nullopt, /*target=*/false);
    }

    // A section area with its changed sections rebuilt: the bytes in front
    // of the first kept, the rest appended again (sizes may change).
    Bytes BuildArea(std::vector<TreeSection>& sections, ByteView area,
                    std::optional<uint64_t> address) {
        auto first = std::find_if(sections.begin(), sections.end(),
                                  [](const TreeSection& s) { return s.changed; });
        if (first == sections.end()) {
            return Bytes(area.begin(), area.end());
        }
        Bytes out(area.begin(), area.begin() + ptrdiff_t(first->section.offset));
        for (auto s = first; s != sections.end(); ++s) {
            if (!s->changed) {
                AppendSection(out, s->bytes);
                continue;
            }
            std::optional<uint64_t> data_address;
            if (address) {
                data_address = *address + s->section.data_start();
            }
            AppendSection(out, BuildSection(*s, data_address));
        }
        return out;
    }

    Bytes BuildSection(TreeSection& s, std::optional<uint64_t> address) {
        ByteView head = s.bytes.first(s.section.header_size);
        switch (s.contents) {
        case SectionContents::Volume: {
            // The volume keeps its length; bytes behind it stay.
            Bytes volume = BuildVolume(s.volumes[0]);
            Bytes out(s.bytes.begin(), s.bytes.end());
            std::copy(volume.begin(), volume.end(), out.begin() + ptrdiff_t(head.size()));
            return out;
        }
        case SectionContents::Compressed: {
            Bytes plain = BuildArea(s.children, *s.decoded, std::nullopt);
            Codec codec = s.codec;
            Bytes stream = EncodeStream(codec, plain, options_.lzma);
            report_.recompressed.push_back({s.place, plain.size(), s.data().size(), stream.size()});
            return CompressedSection(s.section, codec, stream);
        }
        case SectionContents::InPlace:
        case SectionContents::Copied:
            return WithNewData(Bytes(head.begin(), head.end()), s.section,
                               BuildArea(s.children, s.data(), address));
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
        for (const TreeFile& f : v.files) {
            if (!f.file.pad()) {
                slots.push_back({Bytes(f.bytes.begin(), f.bytes.end()), f.file.offset, &f});
            }
        }
        return slots;
    }

    static VolumeContents Contents(const TreeVolume& v) {
        VolumeContents c;
        c.header = v.header;
        c.free_start = v.free_start;
        c.problems = v.problems;
        for (const TreeFile& f : v.files) {
            c.files.push_back(f.file);
        }
        return c;
    }

    Bytes Target(TreeVolume& v) {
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
        return Lay(v, slots, base, located, /*target=*/true);
    }

    // The offsets of `tail` laid out from `start`; refused when they do not fit.
    static std::vector<size_t> Plan(const TreeVolume& v, size_t start,
                                    const std::vector<Bytes>& tail, size_t& end) {
        std::vector<size_t> offsets = PlanLayout(v.header, start, tail, &end);
        if (end > v.header.length) {
            uint64_t need = 0;
            for (const auto& t : tail) {
                need += t.size();
            }
            throw FormatError(v.place + ": the edit does not fit: the volume has " +
                              Hex(v.free_bytes()) + " bytes free, the files from " + Hex(start) +
                              " on need " + Hex(need) + " bytes with alignment " +
                              (end == SIZE_MAX ? "and the volume-top file" : "up to " + Hex(end)) +
                              " of " + Hex(v.header.length));
        }
        return offsets;
    }

    // The volume with `slots` laid out from the first one that changed, the
    // files that moved (or came in, in the target) rebased.
    Bytes Lay(const TreeVolume& v, std::vector<Slot>& slots, std::optional<uint64_t> base,
              std::optional<uint64_t> located, bool target) {
        std::vector<const TreeFile*> old;
        for (const auto& f : v.files) {
            if (!f.file.pad()) {
                old.push_back(&f);
            }
        }
        size_t k = 0;
        auto unchanged = [&](size_t i) {
            return slots[i].old_offset == old[i]->file.offset &&
                   std::equal(slots[i].bytes.begin(), slots[i].bytes.end(), old[i]->bytes.begin(),
                              old[i]->bytes.end());
        };
        while (k < slots.size() && k < old.size() && unchanged(k)) {
            ++k;
        }
        size_t start = k == 0 ? v.header.files_start : Align8(size_t(old[k - 1]->file.end()));
        std::vector<Bytes> tail;
        for (size_t i = k; i < slots.size(); ++i) {
            tail.push_back(slots[i].bytes);
        }
        size_t end = 0;
        std::vector<size_t> offsets = Plan(v, start, tail, end);
        for (size_t i = 0; i < tail.size(); ++i) {
            if (AddressedFile* a = slots[k + i].addressed) {
                // Its offset does not depend on its size: make it for there.
                std::optional<uint64_t> at;
                if (located) {
                    at = *located + offsets[i];
                }
                tail[i] = a->make(at);
                a->address = at.value_or(0);
                offsets = Plan(v, start, tail, end);
            }
        }
        for (size_t i = 0; i < tail.size(); ++i) {
            Slot& slot = slots[k + i];
            if (!slot.old_offset && target) {
                report_.file_offset = offsets[i];
            }
            Rebase(v, slot, tail[i], base, offsets[i], target);
            if (slot.addressed) {
                slot.addressed->laid = tail[i];
            }
        }
        Bytes out = LayOutFiles(v.bytes, v.header, start, tail, v.place);
        if (target) {
            Realign(v, tail, out);
        }
        auto [free_start, free_end] = FreeSpace(ReadVolume(out, v.place));
        report_.volumes.push_back(
            {v.place, v.header.name, v.header.length, v.free_bytes(), free_end - free_start});
        return out;
    }

    // A volume whose files ask for more data alignment than its attributes
    // give gets its alignment attribute raised, where it sits on a boundary
    // of that alignment (in the input, or in the decompressed data holding
    // it); elsewhere the edit is refused.
    void Realign(const TreeVolume& v, const std::vector<Bytes>& laid, Bytes& volume) {
        uint32_t need = 1;
        for (const auto& f : laid) {
            need = std::max(need, FileDataAlignment(ReadFileHeader(f)->attributes));
        }
        uint32_t have = VolumeAlignment(v.header.attributes);
        if (need <= have) {
            return;
        }
        if (v.offset % need != 0) {
            throw FormatError(v.place + ": a file asks for " + Hex(need) +
                              "-byte data alignment, the volume's attributes give " + Hex(have) +
                              ", and the volume cannot be realigned: it starts at " +
                              Hex(v.offset) + ", not on a " + Hex(need) + "-byte boundary");
        }
        uint32_t bits = 0;
        while ((1u << bits) < need) {
            ++bits;
        }
        uint32_t attributes = (v.header.attributes & ~kFvbAlignmentMask) | (bits << 16);
        Put32(volume, offsetof(records::FIRMWARE_VOLUME_HEADER, Attributes), attributes);
        FixVolumeChecksum(volume, v.header.header_length);
        report_.realigned = {have, need};
    }

    // Links the images of a file that moved (or came in) to where it lands.
    // A file that moves with images in it while the volume's address is not
    // known (or its evidence disagrees) is refused: they would stay linked
    // for where they were.
    void Rebase(const TreeVolume& v, const Slot& slot, Bytes& file, std::optional<uint64_t> base,
                size_t offset, bool target) {
        if (slot.old_offset && *slot.old_offset == offset) {
            return;
        }
        auto h = ReadFileHeader(file);
        if (!RunsInPlace(h->type) && h->type != kFileVolumeImage) {
            return; // loaded into memory before it runs: the loader relocates it
        }
        if (!base && !(options_.rebase && slot.old_offset)) {
            return; // a new file stays as it is linked; nothing is rebased on request
        }
        TreeFile read;
        const TreeFile* node = slot.node;
        if (!node ||
            !std::equal(file.begin(), file.end(), node->bytes.begin(), node->bytes.end())) {
            VolumeFile f;
            f.offset = offset;
            f.header = *h;
            read = ReadFileNode(file, f, v.place + " > file " + GuidToString(h->name));
            node = &read;
        }
        if (!base) {
            if (HoldsLinkedImages(*node)) {
                auto it = bases_.find(&v);
                throw FormatError(
                    v.place + ": file " + GuidToString(h->name) + " would move from " +
                    Hex(*slot.old_offset) + " to " + Hex(offset) +
                    " with images that run in place, but the volume's address is not known: " +
                    (it == bases_.end() ? std::string("no evidence") : it->second.evidence) +
                    " (--base gives it)");
            }
            return;
        }
        std::optional<uint64_t> old_data;
        if (slot.old_offset) {
            old_data = *base + *slot.old_offset + h->header_size;
        } else if (!target) {
            return; // a rebuilt enclosing file: nothing in it runs in place here
        }
        Bytes copy = file;
        ImageMoves moved =
            RebaseFile(*node, copy, old_data, *base + offset + h->header_size, v.header.ffs3());
        file = std::move(copy);
        for (auto& m : moved) {
            report_.rebased.push_back({h->name, m.first, m.second});
        }
    }

    const VolumeMatch& match_;
    const FilesEdit& edit_;
    const EditOptions& options_;
    EditReport& report_;
    const TreeVolume* target_ = nullptr;
    VolumeBases bases_;
};

Bytes EditFiles(ByteView image, const VolumeMatch& match, const std::string& what,
                const FilesEdit& edit, const EditOptions& options, EditReport& report) {
    return Editor(match, edit, options, report).Run(image, what);
}

int FindSlot(const std::vector<Slot>& slots, const EFI_GUID& name) {
    for (size_t i = 0; i < slots.size(); ++i) {
        auto h = ReadFileHeader(slots[i].bytes);
        if (h && SameGuid(h->name, name)) {
            return int(i);
        }
    }
    return -1;
}

// Takes `name` off the GUID list of the volume's PEI apriori file (its
// RAW section), when it is listed there.
void TakeOffApriori(std::vector<Slot>& slots, const EFI_GUID& name, const std::string& place) {
    int i = FindSlot(slots, kPeiAprioriGuid);
    if (i < 0) {
        return;
    }
    Slot& slot = slots[size_t(i)];
    auto h = ReadFileHeader(slot.bytes);
    std::string where = place + " > apriori file";
    ByteView area = ByteView(slot.bytes).subspan(h->header_size);
    Bytes out;
    bool listed = false;
    for (const Section& s : ParseSections(area, where)) {
        ByteView data = area.subspan(s.data_start(), s.data_size());
        if (s.type != kSectionRaw || data.size() % 16 != 0) {
            AppendSection(out, area.subspan(s.offset, s.size));
            continue;
        }
        Bytes list;
        for (size_t at = 0; at < data.size(); at += 16) {
            if (SameGuid(ReadGuid(data, at), name)) {
                listed = true;
            } else {
                list.insert(list.end(), data.begin() + ptrdiff_t(at),
                            data.begin() + ptrdiff_t(at + 16));
            }
        }
        AppendSection(out, BuildSection(kSectionRaw, list));
    }
    if (listed) {
        // The file keeps its place in the order (old_offset stays): its new
        // size lays it and everything behind it out again.
        slot.bytes = RebuildFile(*h, out, true);
    }
}

// The new file, checked and prepared (laid out flat when it runs in place).
Bytes NewFile(ByteView ffs, const EditOptions& options, EditReport& report) {
    auto h = ReadFileHeader(ffs);
    if (!h || h->size < h->header_size || h->size > ffs.size() || ffs.size() - h->size >= 8) {
        throw FormatError("the new file is not one whole FFS file");
    }
    if (!HeaderChecksumOk(ffs, *h)) {
        throw FormatError("the new file has a bad header checksum");
    }
    if (!DataChecksumOk(ffs, *h)) {
        throw FormatError("the new file has a bad data checksum");
    }
    ffs = ffs.first(size_t(h->size));
    bool changed = false;
    Bytes out =
        FlattenFile(ffs, options.flatten, true, "the new file " + GuidToString(h->name), &changed);
    report.flattened = changed;
    return out;
}

// Whether a volume holds a (non-pad) file named `name` directly.
bool Holds(const TreeVolume& v, const EFI_GUID& name) {
    return std::any_of(v.files.begin(), v.files.end(), [&](const TreeFile& f) {
        return !f.file.pad() && SameGuid(f.file.header.name, name);
    });
}

VolumeMatch Named(const VolumeRef& volume) {
    return [volume](const TreeVolume& v) {
        if (volume.name) {
            return v.header.name && SameGuid(*v.header.name, *volume.name);
        }
        return !v.decompressed && v.offset == volume.offset && v.header.length != 0;
    };
}

VolumeMatch Holding(const EFI_GUID& file) {
    return [file](const TreeVolume& v) { return Holds(v, file); };
}

// Inserts `slot` into the files of a volume (see InsertFile).
void InsertSlot(std::vector<Slot>& slots, Slot slot, Where where, const EFI_GUID& anchor,
                const TreeVolume& v) {
    EFI_GUID name = ReadFileHeader(slot.bytes)->name;
    if (FindSlot(slots, name) >= 0) {
        throw FormatError(v.place + ": already holds a file " + GuidToString(name) +
                          " (replace it instead)");
    }
    size_t at = slots.size();
    if (where == Where::End) {
        // In front of a volume-top file, which stays last.
        int top = FindSlot(slots, kVolumeTopFileGuid);
        if (top >= 0) {
            at = size_t(top);
        }
    } else {
        int i = FindSlot(slots, anchor);
        if (i < 0) {
            throw FormatError(v.place + ": no file " + GuidToString(anchor) + " to insert " +
                              (where == Where::Before ? "before" : "after"));
        }
        at = size_t(i) + (where == Where::After ? 1 : 0);
    }
    slots.insert(slots.begin() + ptrdiff_t(at), std::move(slot));
}

} // namespace

Bytes InsertFile(ByteView image, const VolumeRef& volume, ByteView ffs, Where where,
                 const EFI_GUID& anchor, const EditOptions& options, EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    Bytes file = NewFile(ffs, options, r);
    auto edit = [&](std::vector<Slot>& slots, const TreeVolume& v) {
        InsertSlot(slots, Slot{file, std::nullopt}, where, anchor, v);
    };
    return EditFiles(image, Named(volume), volume.Text(), edit, options, r);
}

Bytes AddToApriori(ByteView image, const VolumeRef& volume, const std::vector<EFI_GUID>& names,
                   const EditOptions& options, EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    auto edit = [&](std::vector<Slot>& slots, const TreeVolume& v) {
        bool polarity = v.header.erase_polarity();
        int at = FindSlot(slots, kPeiAprioriGuid);
        std::optional<FileHeader> old;
        Bytes listed; // the GUIDs already in the file
        if (at >= 0) {
            const Bytes& file = slots[size_t(at)].bytes;
            old = ReadFileHeader(file);
            std::string place = v.place + " > apriori file";
            ByteView data = ByteView(file).subspan(old->header_size);
            std::vector<Section> sections = ParseSections(data, place);
            if (sections.size() != 1 || sections[0].type != kSectionRaw ||
                sections[0].data_size() % 16 != 0) {
                throw FormatError(place + ": not one RAW section of whole GUIDs");
            }
            ByteView raw = data.subspan(sections[0].data_start(), sections[0].data_size());
            listed.assign(raw.begin(), raw.end());
        }
        for (const EFI_GUID& name : names) {
            for (size_t i = 0; i < listed.size(); i += 16) {
                if (SameGuid(ReadGuid(listed, i), name)) {
                    throw FormatError(v.place + ": the apriori file lists " + GuidToString(name) +
                                      " already");
                }
            }
            const auto* b = reinterpret_cast<const uint8_t*>(&name);
            listed.insert(listed.end(), b, b + sizeof name);
        }
        Bytes section = BuildSection(kSectionRaw, listed);
        Bytes file = old ? RebuildFile(*old, section, false)
                         : BuildFile(kPeiAprioriGuid, kFileFreeform, 0, section, polarity, false);
        if (at >= 0) {
            slots[size_t(at)] = Slot{file, std::nullopt};
        } else {
            slots.insert(slots.begin(), Slot{file, std::nullopt});
        }
    };
    return EditFiles(image, Named(volume), volume.Text(), edit, options, r);
}

Bytes RewriteDepex(ByteView image, const EFI_GUID& file, const std::vector<EFI_GUID>& ppis,
                   const EditOptions& options, EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    Bytes depex = BuildDepex(ppis);
    auto edit = [&](std::vector<Slot>& slots, const TreeVolume& v) {
        Slot& slot = slots[size_t(FindSlot(slots, file))];
        auto h = ReadFileHeader(slot.bytes);
        std::string place = v.place + " > file " + GuidToString(file);
        auto data = std::span<uint8_t>(slot.bytes).subspan(h->header_size);
        for (const Section& sec : ParseSections(data, place)) {
            if (sec.type != kSectionPeiDepex) {
                continue;
            }
            if (sec.data_size() != depex.size()) {
                throw FormatError(place + ": its depex has " + std::to_string(sec.data_size()) +
                                  " bytes, the new one " + std::to_string(depex.size()) +
                                  " (a rewrite in place keeps the size)");
            }
            std::copy(depex.begin(), depex.end(), data.begin() + ptrdiff_t(sec.data_start()));
            Bytes body(data.begin(), data.end());
            slot.bytes = RebuildFile(*h, body, v.header.ffs3());
            return;
        }
        throw FormatError(place + ": has no PEI depex section");
    };
    return EditFiles(image, Holding(file), "file " + GuidToString(file), edit, options, r);
}

Bytes BuildVolume(const std::vector<Bytes>& files, const EFI_GUID& name) {
    constexpr uint64_t kBlock = 0x1000;
    FvHeaderSpec spec;
    spec.file_system_guid = kFfs2Guid;
    // Read and write enabled and reported, memory-mapped, erase polarity 1,
    // data alignment up to 128 bytes: as the PEI volume of the firmware.
    spec.attributes = 0x0007FEFF;
    spec.block_size = uint32_t(kBlock);
    spec.ext_header_size = sizeof(records::FIRMWARE_VOLUME_EXT_HEADER);
    spec.volume_name = name;
    spec.fv_length = kBlock;
    Bytes header = BuildFvHeader(spec);
    Bytes probe(size_t(spec.fv_length), 0xFF);
    std::copy(header.begin(), header.end(), probe.begin());
    VolumeHeader h = ReadVolumeHeader(probe, "new volume");
    h.length = UINT64_MAX; // plan without a limit
    size_t end = 0;
    PlanLayout(h, h.files_start, files, &end);
    spec.fv_length = std::max<uint64_t>(kBlock, (end + kBlock - 1) / kBlock * kBlock);
    header = BuildFvHeader(spec);
    Bytes volume(size_t(spec.fv_length), 0xFF);
    std::copy(header.begin(), header.end(), volume.begin());
    h = ReadVolumeHeader(volume, "new volume");
    return LayOutFiles(volume, h, h.files_start, files, "new volume");
}

namespace {

// An FV image file: a RAW section of `pad` bytes (header included), then the
// volume in a volume-image section.
Bytes VolumeImageFile(const EFI_GUID& name, ByteView volume, size_t pad) {
    Bytes data = BuildSection(kSectionRaw, Bytes(pad - 4, 0));
    AppendSection(data, BuildSection(kSectionVolumeImage, volume));
    return BuildFile(name, kFileVolumeImage, 0, data, true, false);
}

} // namespace

Bytes PlaceVolume(ByteView image, const VolumeRef& into, const EFI_GUID& anchor,
                  const EFI_GUID& file_name, ByteView volume, bool force,
                  const EditOptions& options, Placement* placement, EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    ReadVolumeHeader(volume, "the new volume"); // throws for a damaged one
    // The pad in front of the volume follows from the file's address, which
    // its size does not change: the file is made once that is known.
    constexpr size_t kSectionHeader = sizeof(records::COMMON_SECTION_HEADER);
    size_t pad = kSectionHeader;
    auto volume_at = [&](uint64_t file_at) {
        return file_at + kFileHeaderSize + pad + kSectionHeader;
    };
    AddressedFile placed;
    placed.make = [&](std::optional<uint64_t> file_at) {
        if (!file_at) {
            throw FormatError(into.Text() + ": its address is not known: " + r.base_evidence +
                              " (--base gives it)");
        }
        while (volume_at(*file_at) % 128 != 0 || volume_at(*file_at) % 0x1000 == 0) {
            pad += 4;
        }
        return VolumeImageFile(file_name, volume, pad);
    };
    Bytes probe = NewFile(VolumeImageFile(file_name, volume, pad), options, r);
    auto edit = [&](std::vector<Slot>& slots, const TreeVolume& v) {
        Slot slot{probe, std::nullopt};
        slot.addressed = &placed;
        InsertSlot(slots, std::move(slot), Where::After, anchor, v);
    };
    Bytes out = EditFiles(image, Named(into), into.Text(), edit, options, r);
    uint64_t at = volume_at(placed.address);
    // The volume as placed (rebased or not).
    auto unlinked = UnlinkedImages(
        ByteView(placed.laid).subspan(kFileHeaderSize + pad + kSectionHeader, volume.size()), at);
    if (!unlinked.empty() && !force) {
        throw FormatError("a volume at " + Hex(at) + " runs in place from read-only flash, but " +
                          unlinked.front() + " (rebase it, or force the placement)");
    }
    if (placement) {
        *placement = {at, placed.address, volume.size()};
    }
    return out;
}

Bytes ReplaceFile(ByteView image, const EFI_GUID& name, ByteView ffs, const EditOptions& options,
                  EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    Bytes file = NewFile(ffs, options, r);
    auto edit = [&](std::vector<Slot>& slots, const TreeVolume&) {
        slots[size_t(FindSlot(slots, name))] = Slot{file, std::nullopt};
    };
    return EditFiles(image, Holding(name), "file " + GuidToString(name), edit, options, r);
}

Bytes RemoveFile(ByteView image, const EFI_GUID& name, const EditOptions& options,
                 EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    auto edit = [&](std::vector<Slot>& slots, const TreeVolume& v) {
        slots.erase(slots.begin() + FindSlot(slots, name));
        TakeOffApriori(slots, name, v.place);
    };
    return EditFiles(image, Holding(name), "file " + GuidToString(name), edit, options, r);
}

} // namespace formats
