// The edits of formats/edit/edit.h: each checks its input, says which
// volume it changes and what it does to that volume's list of files; the
// editor (editor.h) finds the volume and rebuilds the image around it.
#include <algorithm>

#include "formats/base/guid.h"
#include "formats/edit/editor.h"
#include "formats/edit/link.h"
#include "formats/fv/fv_image.h"
#include "formats/fv/walk.h"

namespace formats {

using edit_detail::AddressedFile;
using edit_detail::EditFiles;
using edit_detail::Slot;
using edit_detail::VolumeMatch;

namespace {

int FindSlot(const std::vector<Slot>& slots, const EFI_GUID& name) {
    for (size_t i = 0; i < slots.size(); ++i) {
        auto h = ReadFileHeader(slots[i].bytes);
        if (h && SameGuid(h->name, name)) {
            return int(i);
        }
    }
    return -1;
}

// ------------------------------------------------------------ apriori --

// The PEI apriori file: FREEFORM, one RAW section of whole GUIDs, the files
// the Foundation dispatches first, in order.
struct Apriori {
    FileHeader header;
    std::vector<EFI_GUID> names;
};

// The list of the apriori file read as `node`; throws FormatError naming
// `place` when it is not one RAW section of whole GUIDs, and the node's
// error when its sections could not be read.
Apriori ReadApriori(const TreeFile& node, const std::string& place) {
    if (!node.error.empty()) {
        throw FormatError(node.error);
    }
    std::vector<const TreeSection*> sections = OwnSections(node);
    if (sections.size() != 1 || sections[0]->section.type != kSectionRaw ||
        sections[0]->section.data_size() % 16 != 0) {
        throw FormatError(place + ": not one RAW section of whole GUIDs");
    }
    Apriori a;
    a.header = node.file.header;
    ByteView raw = sections[0]->data();
    for (size_t at = 0; at < raw.size(); at += 16) {
        a.names.push_back(ReadGuid(raw, at));
    }
    return a;
}

// The apriori file listing `names`: `old`'s header rebuilt around them, or
// a new file.
Bytes WriteApriori(const std::optional<FileHeader>& old, const std::vector<EFI_GUID>& names,
                   bool erase_polarity) {
    Bytes list;
    for (const EFI_GUID& name : names) {
        const auto* b = reinterpret_cast<const uint8_t*>(&name);
        list.insert(list.end(), b, b + sizeof name);
    }
    Bytes section = BuildSection(kSectionRaw, list);
    return old ? RebuildFile(*old, section, false)
               : BuildFile(kPeiAprioriGuid, kFileFreeform, 0, section, erase_polarity, false);
}

// Takes `name` off the volume's apriori list when it is listed there. An
// apriori file that is not one RAW section of whole GUIDs is left as it is:
// removing a file does not depend on it.
void TakeOffApriori(std::vector<Slot>& slots, const EFI_GUID& name, const std::string& place) {
    int i = FindSlot(slots, kPeiAprioriGuid);
    if (i < 0) {
        return;
    }
    Slot& slot = slots[size_t(i)];
    Apriori a;
    try {
        a = ReadApriori(*slot.node, place + " > apriori file");
    } catch (const FormatError&) {
        return;
    }
    auto listed = std::remove_if(a.names.begin(), a.names.end(),
                                 [&](const EFI_GUID& g) { return SameGuid(g, name); });
    if (listed == a.names.end()) {
        return;
    }
    a.names.erase(listed, a.names.end());
    // The file keeps its place in the order (old_offset stays): its new
    // size lays it and everything behind it out again.
    slot.bytes = WriteApriori(a.header, a.names, false);
}

// --------------------------------------------------------- new files --

// The new file, checked and prepared (laid out flat when it runs in place).
// `used` receives the decompressed bytes reading it took.
Bytes NewFile(ByteView ffs, const EditOptions& options, EditReport& report, uint64_t* used) {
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
    if (!RunsInPlace(h->type)) {
        return Bytes(ffs.begin(), ffs.end());
    }
    VolumeFile f;
    f.header = *h;
    TreeFile node = ReadFileNode(ffs, f, "the new file " + GuidToString(h->name),
                                 options.max_decompressed, used);
    bool changed = false;
    Bytes out = FlattenFile(node, ffs, options.flatten, true, &changed);
    report.flattened = changed;
    return out;
}

// The options of the edit that follows reading a new file: what is left of
// the decompression budget.
EditOptions Remaining(const EditOptions& options, uint64_t used) {
    EditOptions o = options;
    o.max_decompressed -= std::min(o.max_decompressed, used);
    return o;
}

// Whether a volume holds a (non-pad) file named `name` directly.
bool Holds(const TreeVolume& v, const EFI_GUID& name) {
    std::vector<const TreeFile*> files = OwnFiles(v);
    return std::any_of(files.begin(), files.end(),
                       [&](const TreeFile* f) { return SameGuid(f->file.header.name, name); });
}

VolumeMatch Named(const VolumeRef& volume) {
    return [volume](const TreeVolume& v) { return volume.Matches(v); };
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
    uint64_t used = 0;
    Bytes file = NewFile(ffs, options, r, &used);
    auto edit = [&](std::vector<Slot>& slots, const TreeVolume& v) {
        InsertSlot(slots, Slot{file, std::nullopt}, where, anchor, v);
    };
    return EditFiles(image, Named(volume), volume.Text(), edit, Remaining(options, used), r);
}

Bytes AddToApriori(ByteView image, const VolumeRef& volume, const std::vector<EFI_GUID>& names,
                   const EditOptions& options, EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    auto edit = [&](std::vector<Slot>& slots, const TreeVolume& v) {
        int at = FindSlot(slots, kPeiAprioriGuid);
        std::optional<FileHeader> old;
        std::vector<EFI_GUID> listed;
        if (at >= 0) {
            Apriori a = ReadApriori(*slots[size_t(at)].node, v.place + " > apriori file");
            old = a.header;
            listed = std::move(a.names);
        }
        for (const EFI_GUID& name : names) {
            for (const EFI_GUID& there : listed) {
                if (SameGuid(there, name)) {
                    throw FormatError(v.place + ": the apriori file lists " + GuidToString(name) +
                                      " already");
                }
            }
            listed.push_back(name);
        }
        Bytes file = WriteApriori(old, listed, v.header.erase_polarity());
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
        std::string place = v.place + " > file " + GuidToString(file);
        // The file's node: the depex section is one of its own sections.
        const TreeFile& node = *slot.node;
        if (!node.error.empty()) {
            throw FormatError(node.error);
        }
        std::vector<const TreeSection*> own = OwnSections(node);
        auto found = std::find_if(own.begin(), own.end(), [](const TreeSection* s) {
            return s->section.type == kSectionPeiDepex;
        });
        if (found == own.end()) {
            throw FormatError(place + ": has no PEI depex section");
        }
        const TreeSection& sec = **found;
        if (sec.section.data_size() != depex.size()) {
            throw FormatError(place + ": its depex has " + std::to_string(sec.section.data_size()) +
                              " bytes, the new one " + std::to_string(depex.size()) +
                              " (a rewrite in place keeps the size)");
        }
        const FileHeader& h = node.file.header;
        Bytes body(node.data().begin(), node.data().end());
        std::copy(depex.begin(), depex.end(),
                  body.begin() + ptrdiff_t(sec.offset - node.offset - h.header_size +
                                           sec.section.header_size));
        slot.bytes = RebuildFile(h, body, v.header.ffs3());
    };
    return EditFiles(image, Holding(file), "file " + GuidToString(file), edit, options, r);
}

Bytes MakeVolume(const std::vector<Bytes>& files, const EFI_GUID& name) {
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
    // A volume-top file (the reset vector of a boot block) ends at the
    // volume's end: the others are planned first, and the volume is made
    // large enough for it behind them, with room for a pad file in between.
    std::vector<Bytes> others;
    uint64_t top = 0;
    for (const Bytes& f : files) {
        auto fh = ReadFileHeader(f);
        if (fh && SameGuid(fh->name, kVolumeTopFileGuid)) {
            top = f.size();
        } else {
            others.push_back(f);
        }
    }
    size_t end = 0;
    PlanLayout(h, h.files_start, others, &end);
    uint64_t length = (end + top + kBlock - 1) / kBlock * kBlock;
    if (top != 0 && length - top > end && length - top - end < kFileHeaderSize) {
        length += kBlock;
    }
    spec.fv_length = std::max<uint64_t>(kBlock, length);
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

// The volume inside an FV image file's node.
const TreeVolume* VolumeIn(const TreeFile& file) {
    struct Inner : TreeVisitor {
        Next Volume(const TreeVolume& v) override {
            found = &v;
            return Next::Stop;
        }
        const TreeVolume* found = nullptr;
    } inner;
    Walk(file, inner);
    return inner.found;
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
    uint64_t used = 0;
    Bytes probe = NewFile(VolumeImageFile(file_name, volume, pad), options, r, &used);
    auto edit = [&](std::vector<Slot>& slots, const TreeVolume& v) {
        Slot slot{probe, std::nullopt};
        slot.addressed = &placed;
        InsertSlot(slots, std::move(slot), Where::After, anchor, v);
    };
    EditOptions rest = Remaining(options, used);
    Bytes out = EditFiles(image, Named(into), into.Text(), edit, rest, r);
    uint64_t at = volume_at(placed.address);
    // The volume as placed (rebased or not).
    VolumeFile f;
    f.header = *ReadFileHeader(placed.laid);
    TreeFile node = ReadFileNode(placed.laid, f, "placed volume", rest.max_decompressed);
    const TreeVolume* inner = VolumeIn(node);
    if (!inner) {
        throw FormatError("placed volume: no volume in the FV image file");
    }
    auto unlinked = UnlinkedImages(*inner, at);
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
    uint64_t used = 0;
    Bytes file = NewFile(ffs, options, r, &used);
    auto edit = [&](std::vector<Slot>& slots, const TreeVolume&) {
        slots[size_t(FindSlot(slots, name))] = Slot{file, std::nullopt};
    };
    return EditFiles(image, Holding(name), "file " + GuidToString(name), edit,
                     Remaining(options, used), r);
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
