/*
 * Edits the files of a firmware volume that sits in a flash image, is a bare volume, or is nested
 * inside files and sections, and rebuilds every enclosing layer around the change. Each public
 * entry point builds a match predicate and a slot edit and passes both to EditFiles. EditFiles
 * finds each volume's address in the flash image and lets Editor walk volumes, files and sections
 * down to the first volume that matches. There the edit rewrites a list of FileSlot, and Lay lays
 * the files out again from the first changed one, rebasing the PE32 images of files that run in
 * place to their new addresses. Each enclosing file and section is then rebuilt around the new
 * bytes, while EditReport gathers the base used, the new file offset, recompressed sections,
 * rebased images and free space per volume.
 */
#include "formats/fv_edit.h"

#include <algorithm>
#include <map>

#include "formats/fv_image.h"
#include "formats/fv_tree.h"
#include "formats/guid.h"
#include "formats/pe32.h"

namespace formats {

namespace {

// Rounds up to a multiple of 8 by adding 7 and clearing the low three bits: 13 gives 20 & ~7 = 16,
// and 16 stays 16.
size_t Align8(size_t v) {
    return (v + 7) & ~size_t(7);
}

// A flash image is taken to end at this address, so its volumes' addresses count down from here.
// Rebased PE32 images must also stay below it, because the rebase is handed a 32-bit base.
constexpr uint64_t kFourGiB = 0x100000000ull;

// File types whose images execute straight from the volume, so their PE32 images must be linked
// where they sit; other types are loaded into memory first and relocated by the loader.
bool RunsInPlace(uint8_t type) {
    return type == kFileSecurityCore || type == kFilePeiCore || type == kFilePeim ||
           type == kFileCombinedPeimDriver;
}

// ------------------------------------------------------------- rebasing --

// Rebases the PE32 images of a section area that starts at `old_address`
// (none: every image) and will start at `new_address`.
void RebaseArea(Bytes& area, std::optional<uint64_t> old_address, uint64_t new_address,
                const std::string& place, std::vector<std::pair<uint64_t, uint64_t>>& moved,
                int depth);

// Rebases the section area behind the header of each file that runs in place or holds a volume
// image, and writes the rebuilt file back at its own offset when any image in it moved. Addresses
// advance in step: a file at offset f with header size h has its area at old_address + f + h and
// new_address + f + h. `moved` collects (old base, new base) pairs across the whole walk.
void RebaseVolume(Bytes& volume, std::optional<uint64_t> old_address, uint64_t new_address,
                  const std::string& place, std::vector<std::pair<uint64_t, uint64_t>>& moved,
                  int depth) {
    // Each nested volume adds one to depth, so a volume image that nests without end cannot
    // recurse without bound.
    if (depth > kMaxNesting) {
        throw FormatError(place + ": volumes nested deeper than " + std::to_string(kMaxNesting) +
                          " levels");
    }
    VolumeContents c = ReadVolume(volume, place);
    for (const VolumeFile& f : c.files) {
        if (!RunsInPlace(f.header.type) && f.header.type != kFileVolumeImage) {
            continue;
        }
        Bytes file(volume.begin() + ptrdiff_t(f.offset),
                   volume.begin() + ptrdiff_t(f.offset + f.header.size));
        std::optional<uint64_t> old_file;
        if (old_address) {
            old_file = *old_address + f.offset;
        }
        // Images moved by earlier files stay in `moved`; only growth past this mark means the
        // current file changed.
        size_t before = moved.size();
        std::string where = place + " > file " + GuidToString(f.header.name);
        Bytes area(file.begin() + ptrdiff_t(f.header.header_size), file.end());
        RebaseArea(area,
                   old_file ? std::optional<uint64_t>(*old_file + f.header.header_size)
                            : std::nullopt,
                   new_address + f.offset + f.header.header_size, where, moved, depth);
        if (moved.size() != before) {
            // Rebasing only patches bytes inside `area`, so the rebuilt file is copied back over
            // the old one at the same offset.
            Bytes rebuilt = RebuildFile(f.header, area, c.header.ffs3());
            std::copy(rebuilt.begin(), rebuilt.end(), volume.begin() + ptrdiff_t(f.offset));
        }
    }
}

// Goes through the sections of an area; each section's data sits at new_address plus its data
// start, and likewise at the old address when that is known. PE32 images are rebased and TE images
// are only checked. Volume images and GUID-defined sections that need no processing are entered
// with one more level of depth; other section types, compressed ones included, are left as they
// are.
void RebaseArea(Bytes& area, std::optional<uint64_t> old_address, uint64_t new_address,
                const std::string& place, std::vector<std::pair<uint64_t, uint64_t>>& moved,
                int depth) {
    for (const Section& s : ParseSections(area, place)) {
        std::string where = place + " > section at " + Hex(s.offset);
        auto data = std::span<uint8_t>(area).subspan(s.data_start(), s.data_size());
        uint64_t new_at = new_address + s.data_start();
        std::optional<uint64_t> old_at;
        if (old_address) {
            old_at = *old_address + s.data_start();
        }
        if (s.type == kSectionPe32) {
            std::string error;
            auto image = ParsePe32(data, where, error);
            if (!image) {
                throw FormatError(error);
            }
            if (old_at && image->image_base != *old_at) {
                continue; // not linked where it was: the loader relocates it
            }
            // Already linked at the new place: nothing is patched and nothing is added to `moved`.
            if (image->image_base == new_at) {
                continue;
            }
            // The new base goes to RebasePe32InPlace as 32 bits, so an address at or above 4 GiB
            // cannot be written.
            if (new_at >= kFourGiB) {
                throw FormatError(where + ": the image would run at " + Hex(new_at) +
                                  ", above 4 GiB");
            }
            // Without a relocation table, or with the relocations-stripped flag set, the image's
            // absolute addresses cannot be adjusted.
            if (image->relocations.empty() || (image->characteristics & kImageFileRelocsStripped)) {
                throw FormatError(where + ": the image must move from " + Hex(image->image_base) +
                                  " to " + Hex(new_at) + " but carries no relocations");
            }
            if (!RebasePe32InPlace(data, where, uint32_t(new_at), error)) {
                throw FormatError(error);
            }
            // `image` was parsed before the patch, so the pair records (old base, new base).
            moved.emplace_back(image->image_base, new_at);
        } else if (s.type == kSectionTe) {
            // A TE image is loaded at its header's address plus 40 (the TE
            // header) minus StrippedSize; one linked there would have to
            // move, which is not done here.
            constexpr size_t kTeHeaderSize = 40;
            if (data.size() < kTeHeaderSize || data[0] != 'V' || data[1] != 'Z') {
                throw FormatError(where + ": not a TE image");
            }
            // StrippedSize is read at offset 6 and ImageBase at offset 16 of the 40-byte TE
            // header.
            uint64_t stripped = Get16(data, 6);
            uint64_t image_base = Get64(data, 16);
            bool linked_here = old_at ? image_base + stripped == *old_at + kTeHeaderSize
                                      : image_base + stripped != new_at + kTeHeaderSize;
            if (linked_here) {
                throw FormatError(where + ": a TE image that runs in place would have to move "
                                          "(rebasing TE images is not supported)");
            }
        } else if (s.type == kSectionVolumeImage) {
            // `data` is a span into `area`, so copying the rebased volume back changes the
            // caller's bytes in place.
            Bytes volume(data.begin(), data.end());
            RebaseVolume(volume, old_at, new_at, where + " > volume", moved, depth + 1);
            std::copy(volume.begin(), volume.end(), data.begin());
        } else if (s.type == kSectionGuidDefined &&
                   !(s.guided_attributes & kGuidedProcessingRequired)) {
            Bytes inner(data.begin(), data.end());
            // A GUID-defined section without the processing-required bit holds its inner sections
            // as plain bytes, so they are rebased at the same addresses.
            RebaseArea(inner, old_at, new_at, where, moved, depth + 1);
            std::copy(inner.begin(), inner.end(), data.begin());
        }
    }
}

// ------------------------------------------------------------ flattening --

// A new file whose PE32 images are laid out flat (files that run in place
// only); the same bytes when they already are.
Bytes FlattenFile(ByteView ffs, bool allow, bool allow_large, const std::string& place,
                  bool* changed) {
    // Files of other types, and bytes without a readable header, come back unchanged. `*changed`
    // is written only when something was flattened, so the caller must set it to false beforehand.
    auto h = ReadFileHeader(ffs);
    if (!h || !RunsInPlace(h->type)) {
        return Bytes(ffs.begin(), ffs.end());
    }
    ByteView area = ffs.subspan(h->header_size, size_t(h->size) - h->header_size);
    Bytes out;
    bool any = false;
    // Sections are appended again one by one, so a flattened PE32 section of a different size
    // shifts the sections behind it.
    for (const Section& s : ParseSections(area, place)) {
        ByteView section = area.subspan(s.offset, s.size);
        if (s.type == kSectionPe32) {
            std::string where = place + " > section at " + Hex(s.offset);
            std::string error;
            auto image = ParsePe32(section.subspan(s.header_size), where, error);
            if (!image) {
                throw FormatError(error);
            }
            // A flat image has each section's file data at its RVA, so it can run from the bytes
            // as stored.
            if (!IsFlatLayout(*image)) {
                if (!allow) {
                    throw FormatError(where + ": the image is not laid out flat (each section's "
                                              "file data at its RVA), as running in place needs");
                }
                auto flat = FlattenPe32(section.subspan(s.header_size), where, error);
                if (!flat) {
                    throw FormatError(error);
                }
                Bytes rebuilt = BuildSection(kSectionPe32, *flat);
                AppendSection(out, rebuilt);
                any = true;
                continue;
            }
        }
        AppendSection(out, section);
    }
    // When no image needed flattening, the original bytes come back with their header and
    // checksums untouched.
    if (!any) {
        return Bytes(ffs.begin(), ffs.end());
    }
    *changed = true;
    return RebuildFile(*h, out, allow_large);
}

// ---------------------------------------------------------------- editor --

class Editor {
  public:
    // Holds references to the match, edit, options and report, so an Editor must not outlive the
    // arguments it was built from. EditFiles makes one Editor per edit and calls Volume on each
    // candidate volume in turn.
    Editor(const VolumeMatch& match, const FilesEdit& edit, const EditOptions& options,
           EditReport& report)
        : match_(match), edit_(edit), options_(options), report_(report) {}

    // The volume rebuilt when the target is in it (or is it); none when not.
    std::optional<Bytes> Volume(ByteView bytes, std::optional<uint64_t> address,
                                const std::string& place, int depth) {
        if (depth > kMaxNesting) {
            throw FormatError(place + ": volumes nested deeper than " +
                              std::to_string(kMaxNesting) + " levels");
        }
        VolumeContents c = ReadVolume(bytes, place);
        // The file walk stays within the volume's own header length; bytes after it in `bytes`,
        // such as the rest of a flash image, are not touched.
        ByteView volume = bytes.first(size_t(c.header.length));
        // A matching volume is edited itself, and its files are not searched for further matches.
        if (match_(c)) {
            return Target(volume, c, address, place);
        }
        for (size_t i = 0; i < c.files.size(); ++i) {
            const VolumeFile& f = c.files[i];
            // Pad files, RAW files and files with a bad header checksum are never searched for
            // nested volumes.
            if (f.pad() || f.header.type == kFileRaw || !f.header_checksum_ok) {
                continue;
            }
            ByteView file = volume.subspan(f.offset, size_t(f.header.size));
            std::string where = place + " > file " + GuidToString(f.header.name);
            std::optional<uint64_t> data_address;
            if (address) {
                // A file's data address is known only when the volume's address is, as in a flash
                // image.
                data_address = *address + f.data_offset();
            }
            // Area returns none when the target is not below this file, and the search moves on to
            // the next file.
            auto area = Area(file.subspan(f.header.header_size), data_address, where, depth);
            if (!area) {
                continue;
            }
            // Only a volume about to be rebuilt must be intact; a damaged volume that merely lies
            // on the search path is passed over.
            CheckIntact(c, place);
            Bytes rebuilt = RebuildFile(f.header, *area, c.header.ffs3());
            // All non-pad files become slots holding their current bytes and offsets; only the one
            // that held the target is swapped for its rebuilt bytes.
            std::vector<FileSlot> slots = Slots(volume, c);
            for (auto& slot : slots) {
                if (slot.old_offset == f.offset) {
                    slot.bytes = std::move(rebuilt);
                    slot.old_offset.reset();
                    // The same file in the same place when it fits there;
                    // an unchanged size keeps the layout.
                    if (slot.bytes.size() == f.header.size) {
                        slot.old_offset = f.offset;
                    }
                    break;
                }
            }
            // new_files_rebase is false because, in an enclosing volume, a slot without an old
            // offset is the rebuilt file and not a new one, so Lay does not rebase it as if its
            // images had no known address.
            return Lay(volume, c, slots, address, place, /*new_files_rebase=*/false);
        }
        // None when neither this volume nor anything inside it matched.
        return std::nullopt;
    }

  private:
    // A section area rebuilt when the target is inside it.
    std::optional<Bytes> Area(ByteView area, std::optional<uint64_t> address,
                              const std::string& place, int depth) {
        // Finds the first section whose contents hold the target and rebuilds the area with that
        // section replaced. Sections in front are copied byte for byte, and later ones are
        // appended again behind it, so their offsets shift when its size changes.
        std::vector<Section> list = ParseSections(area, place);
        for (const Section& s : list) {
            ByteView data = area.subspan(s.data_start(), s.data_size());
            std::string where = place + " > section at " + Hex(s.offset);
            std::optional<uint64_t> data_address;
            if (address) {
                data_address = *address + s.data_start();
            }
            std::optional<Bytes> section;
            if (s.type == kSectionVolumeImage) {
                // The nested volume is searched with the section data's address, so a matching
                // volume can be rebased where it really sits.
                auto v = Volume(data, data_address, where + " > volume", depth + 1);
                if (v) {
                    // The volume keeps its length; bytes behind it stay.
                    Bytes d(data.begin(), data.end());
                    // The rebuilt volume overwrites the start of a copy of the old data. Because
                    // Volume keeps the volume's length, the section size stays the same and any
                    // bytes behind the volume survive.
                    std::copy(v->begin(), v->end(), d.begin());
                    section = Bytes(area.begin() + ptrdiff_t(s.offset),
                                    area.begin() + ptrdiff_t(s.data_start()));
                    section->insert(section->end(), d.begin(), d.end());
                }
            } else if (s.type == kSectionGuidDefined && SameGuid(s.guid, kLzmaSectionGuid)) {
                if (depth + 1 > kMaxNesting) {
                    throw FormatError(where + ": sections nested deeper than " +
                                      std::to_string(kMaxNesting) + " levels");
                }
                // The decompression budget is the option's limit minus what earlier LZMA sections
                // of this edit already used. decompressed_ is never reset, so the limit covers the
                // whole edit.
                Bytes plain =
                    LzmaDecompress(data, where, options_.max_decompressed - decompressed_);
                decompressed_ += plain.size();
                // Decompressed bytes have no flash address, so anything inside them is searched
                // with an unknown address.
                auto inner = Area(plain, std::nullopt, where + " (decompressed)", depth + 1);
                if (inner) {
                    // Only a changed inner area is recompressed. The report records the inner
                    // size, the old stream size and the new stream size.
                    Bytes stream = LzmaCompress(*inner, options_.lzma);
                    report_.recompressed.push_back(
                        {where, inner->size(), data.size(), stream.size()});
                    // The GUID and attributes are kept from the old section header.
                    section = BuildGuidSection(s.guid, s.guided_attributes, stream);
                }
            } else if ((s.type == kSectionGuidDefined &&
                        !(s.guided_attributes & kGuidedProcessingRequired)) ||
                       (s.type == kSectionCompression && s.compression_type == 0)) {
                // GUID-defined sections that need no processing, and compression sections of type
                // 0, hold their inner sections uncompressed and at the outer data's addresses.
                auto inner = Area(data, data_address, where, depth + 1);
                if (inner) {
                    Bytes head(area.begin() + ptrdiff_t(s.offset),
                               area.begin() + ptrdiff_t(s.data_start()));
                    section = WithNewData(head, s, *inner);
                }
            }
            if (!section) {
                continue;
            }
            // Bytes in front of the changed section, alignment padding included, are kept exactly
            // as they were.
            Bytes out(area.begin(), area.begin() + ptrdiff_t(s.offset));
            AppendSection(out, *section);
            for (const Section& later : list) {
                if (later.offset > s.offset) {
                    AppendSection(out, area.subspan(later.offset, later.size));
                }
            }
            return out;
        }
        return std::nullopt;
    }

    // A section with its header kept (sizes updated) around new data.
    static Bytes WithNewData(Bytes head, const Section& s, ByteView data) {
        // The size field counts header plus data. A header whose 24-bit size is 0xFFFFFF carries
        // the real size as 32 bits at offset 4. A small header cannot switch form, so growing it
        // to 0xFFFFFF or beyond is refused: a 0x10 header with 0xFFFFF0 bytes of data totals
        // 0x1000000 and fails.
        uint64_t size = head.size() + data.size();
        bool was_large = Get24(head, 0) == 0xFFFFFF;
        if (!was_large && size >= 0xFFFFFF) {
            throw FormatError("a section grew past the 16 MiB of its header form");
        }
        if (size > 0xFFFFFFFFu) {
            throw FormatError("a section grew past 4 GiB");
        }
        if (was_large) {
            Put32(head, 4, uint32_t(size));
        } else {
            Put24(head, 0, uint32_t(size));
        }
        if (s.type == kSectionCompression) {
            // A compression section header ends with the 32-bit uncompressed length and a one-byte
            // type, so the length sits five bytes before its end; for type 0 the length equals the
            // data size.
            Put32(head, head.size() - 5, uint32_t(data.size()));
        }
        head.insert(head.end(), data.begin(), data.end());
        return head;
    }

    // Throws the first problem ReadVolume recorded, if there is one.
    static void CheckIntact(const VolumeContents& c, const std::string& place) {
        (void)place;
        for (const auto& p : c.problems) {
            // A damaged volume is not rebuilt: its layout cannot be trusted.
            throw FormatError(p);
        }
    }

    // Each non-pad file becomes a slot holding its bytes up to its end together with its current
    // offset; pad files get no slot.
    static std::vector<FileSlot> Slots(ByteView volume, const VolumeContents& c) {
        std::vector<FileSlot> slots;
        for (const VolumeFile& f : c.files) {
            if (f.pad()) {
                continue;
            }
            slots.push_back(
                {Bytes(volume.begin() + ptrdiff_t(f.offset), volume.begin() + ptrdiff_t(f.end())),
                 f.offset});
        }
        return slots;
    }

    Bytes Target(ByteView volume, const VolumeContents& c, std::optional<uint64_t> address,
                 const std::string& place) {
        // Only an FFS file system can be edited here.
        if (!c.header.ffs()) {
            throw FormatError(place + ": not an FFS volume (file system " +
                              GuidToString(c.header.file_system) + ")");
        }
        CheckIntact(c, place);
        std::optional<uint64_t> base = address;
        report_.base_source = address ? "flash image" : "unknown";
        // The base comes from the --base option first, then from the flash-image address, then
        // from the images themselves. With rebasing turned off no base is used at all, so Lay
        // moves no images.
        if (options_.base) {
            base = options_.base;
            report_.base_source = "--base";
        } else if (!base) {
            base = InferVolumeBase(volume, c);
            if (base) {
                report_.base_source = "inferred";
            }
        }
        if (!options_.rebase) {
            base.reset();
            report_.base_source = "not rebased";
        }
        report_.base = base;
        std::vector<FileSlot> slots = Slots(volume, c);
        // The caller's edit changes the slot list. Slots it adds or replaces carry no old offset,
        // which Lay uses to tell new files from kept ones.
        edit_(slots, EditTarget{c, place});
        // target is true here: new files are rebased, and a new file's offset is reported.
        return Lay(volume, c, slots, base, place, true);
    }

    // The volume with `slots` laid out from the first one that changed.
    Bytes Lay(ByteView volume, const VolumeContents& c, std::vector<FileSlot>& slots,
              std::optional<uint64_t> base, const std::string& place, bool target) {
        // Slot i is paired with the i-th non-pad file of the old volume, and the leading run of
        // slots with the same offset, size and bytes is kept. For example, if the edit replaced
        // the third of five files, k is 2 and layout starts at the 8-byte-aligned end of the
        // second file, so the third to fifth files are planned again.
        std::vector<const VolumeFile*> old;
        for (const auto& f : c.files) {
            if (!f.pad()) {
                old.push_back(&f);
            }
        }
        size_t k = 0;
        auto unchanged = [&](size_t i) {
            return slots[i].old_offset == old[i]->offset &&
                   slots[i].bytes.size() == old[i]->header.size &&
                   std::equal(slots[i].bytes.begin(), slots[i].bytes.end(),
                              volume.begin() + ptrdiff_t(old[i]->offset));
        };
        while (k < slots.size() && k < old.size() && unchanged(k)) {
            ++k;
        }
        // When nothing is unchanged, layout starts where the volume's files begin.
        size_t start = k == 0 ? c.header.files_start : Align8(size_t(old[k - 1]->end()));
        std::vector<Bytes> tail;
        for (size_t i = k; i < slots.size(); ++i) {
            tail.push_back(slots[i].bytes);
        }
        size_t end = 0;
        // PlanLayout gives each tail file's offset and sets end to where the layout stops.
        std::vector<size_t> offsets = PlanLayout(c.header, start, tail, &end);
        uint64_t free_before = c.header.length - c.free_start;
        if (end > c.header.length) {
            uint64_t need = 0;
            for (const auto& t : tail) {
                need += t.size();
            }
            throw FormatError(place + ": the edit does not fit: the volume has " +
                              Hex(free_before) + " bytes free, the files from " + Hex(start) +
                              " on need " + Hex(need) + " bytes with alignment " +
                              (end == SIZE_MAX ? "and the volume-top file" : "up to " + Hex(end)) +
                              " of " + Hex(c.header.length));
        }
        for (size_t i = 0; i < tail.size(); ++i) {
            const FileSlot& slot = slots[k + i];
            // In the target volume, a slot without an old offset is an inserted or replaced file,
            // so its offset is reported; if several qualify, the last one wins.
            if (!slot.old_offset && target) {
                report_.file_offset = offsets[i];
            }
            // Nothing moves without a base, and a file that lands on its old offset keeps its
            // addresses.
            if (!base || (slot.old_offset && *slot.old_offset == offsets[i])) {
                continue;
            }
            auto h = ReadFileHeader(tail[i]);
            if (!RunsInPlace(h->type) && h->type != kFileVolumeImage) {
                continue; // loaded into memory before it runs: the loader relocates it
            }
            std::string where = place + " > file " + GuidToString(h->name);
            std::optional<uint64_t> old_data;
            // A kept file's old data address is base + old offset + header size. For a new file in
            // the target the old address stays unknown, so RebaseArea moves every PE32 image in
            // it.
            if (slot.old_offset) {
                old_data = *base + *slot.old_offset + h->header_size;
            } else if (!target) {
                continue; // a rebuilt enclosing file: nothing in it runs in place here
            }
            Bytes area(tail[i].begin() + ptrdiff_t(h->header_size), tail[i].end());
            std::vector<std::pair<uint64_t, uint64_t>> moved;
            RebaseArea(area, old_data, *base + offsets[i] + h->header_size, where, moved, 0);
            if (!moved.empty()) {
                // Only files whose images moved are rebuilt.
                tail[i] = RebuildFile(*h, area, c.header.ffs3());
                for (auto& m : moved) {
                    report_.rebased.push_back({h->name, m.first, m.second});
                }
            }
        }
        // The volume is rebuilt from start with the tail files, then read back to report its free
        // space before and after.
        Bytes out = LayOutFiles(volume, c.header, start, tail, place);
        VolumeContents after = ReadVolume(out, place);
        report_.volumes.push_back({place, c.header.name, c.header.length, free_before,
                                   after.header.length - after.free_start});
        return out;
    }

    const VolumeMatch& match_;
    const FilesEdit& edit_;
    const EditOptions& options_;
    EditReport& report_;
    // Total LZMA output decompressed during this edit, checked against options_.max_decompressed.
    uint64_t decompressed_ = 0;
};

// Returns the index of the first slot whose header names `name`, or -1 when there is none. Slots
// whose bytes have no readable header are skipped.
int FindSlot(const std::vector<FileSlot>& slots, const EFI_GUID& name) {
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
void TakeOffApriori(std::vector<FileSlot>& slots, const EFI_GUID& name, const std::string& place) {
    // A volume without an apriori file is left alone.
    int i = FindSlot(slots, kPeiAprioriGuid);
    if (i < 0) {
        return;
    }
    FileSlot& slot = slots[size_t(i)];
    auto h = ReadFileHeader(slot.bytes);
    std::string where = place + " > apriori file";
    ByteView area = ByteView(slot.bytes).subspan(h->header_size);
    Bytes out;
    bool listed = false;
    for (const Section& s : ParseSections(area, where)) {
        ByteView data = area.subspan(s.data_start(), s.data_size());
        // Only RAW sections made of whole 16-byte GUIDs are treated as the list; any other section
        // is kept unchanged.
        if (s.type != kSectionRaw || data.size() % 16 != 0) {
            AppendSection(out, area.subspan(s.offset, s.size));
            continue;
        }
        Bytes list;
        // Every matching entry is dropped, so a GUID listed twice disappears entirely.
        for (size_t at = 0; at < data.size(); at += 16) {
            if (SameGuid(ReadGuid(data, at), name)) {
                listed = true;
            } else {
                list.insert(list.end(), data.begin() + ptrdiff_t(at),
                            data.begin() + ptrdiff_t(at + 16));
            }
        }
        // The RAW section is rebuilt even when nothing was dropped, but the file is replaced only
        // when the name was found.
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
    // The input must be one whole FFS file, optionally followed by fewer than 8 trailing bytes,
    // which are cut off below. A file of size 0x1234 passes in 0x1238 bytes but fails in 0x123C
    // bytes.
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
    // Non-flat images are flattened when options.flatten allows it; otherwise FlattenFile refuses
    // a file that runs in place and holds one.
    Bytes out =
        FlattenFile(ffs, options.flatten, true, "the new file " + GuidToString(h->name), &changed);
    report.flattened = changed;
    return out;
}

// Whether a volume holds a (non-pad) file named `name` directly.
bool Holds(const VolumeContents& c, const EFI_GUID& name) {
    // Only files directly in this volume count, so a file inside a nested volume makes only that
    // nested volume match.
    return std::any_of(c.files.begin(), c.files.end(), [&](const VolumeFile& f) {
        return !f.pad() && SameGuid(f.header.name, name);
    });
}

} // namespace

// Rebases the PE32 images of one whole FFS file that moves from old_address to new_address, both
// counting from the file's first byte; with no old address, every image is moved. The file is
// rebuilt only when an image moved, and the (old, new) base pairs are returned.
std::vector<std::pair<uint64_t, uint64_t>> RebaseFileImages(Bytes& file,
                                                            std::optional<uint64_t> old_address,
                                                            uint64_t new_address,
                                                            const std::string& place) {
    auto h = ReadFileHeader(file);
    if (!h || h->size != file.size()) {
        throw FormatError(place + ": not one whole FFS file");
    }
    Bytes area(file.begin() + ptrdiff_t(h->header_size), file.end());
    std::vector<std::pair<uint64_t, uint64_t>> moved;
    RebaseArea(area,
               old_address ? std::optional<uint64_t>(*old_address + h->header_size) : std::nullopt,
               new_address + h->header_size, place, moved, 0);
    if (!moved.empty()) {
        file = RebuildFile(*h, area, true);
    }
    return moved;
}

// Guesses a volume's base address from the PE32 images of its files that run in place, taking each
// image's base minus its offset in the volume. For example, an image linked at 0xFFE00078 whose
// data starts at offset 0x78 gives 0xFFE00000. Every image that gives evidence must agree.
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
            // A file whose sections cannot be parsed is skipped rather than failing the guess.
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
            // Images that fail to parse or have a zero base give no evidence.
            if (!image || image->image_base == 0) {
                continue;
            }
            uint64_t at = f.data_offset() + s.data_start();
            // An image linked below its own offset would put the volume below address zero, so no
            // base is inferred.
            if (image->image_base < at) {
                return std::nullopt;
            }
            uint64_t candidate = image->image_base - at;
            // A single disagreement between images means no base.
            if (base && *base != candidate) {
                return std::nullopt;
            }
            base = candidate;
        }
    }
    return base;
}

Bytes EditFiles(ByteView image, const VolumeMatch& match, const std::string& what,
                const FilesEdit& edit, const EditOptions& options, EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    Editor editor(match, edit, options, r);
    // An input that is exactly one volume, with the 64-bit length at offset 32 equal to the input
    // size, is edited without an address.
    if (LooksLikeVolume(image) && Get64(image, 32) == image.size()) {
        auto v = editor.Volume(image, std::nullopt, "volume at 0x0", 0);
        if (!v) {
            throw FormatError(what + " not found in the volume");
        }
        return *v;
    }
    // A bare FFS file, optionally with fewer than 8 trailing bytes, is refused with its own
    // message rather than with "not found".
    if (!LooksLikeVolume(image) && ReadFileHeader(image)) {
        auto h = ReadFileHeader(image);
        if (h->size <= image.size() && image.size() - h->size < 8 && HeaderChecksumOk(image, *h)) {
            throw FormatError("an FFS file holds no volume to edit");
        }
    }
    // A flash image: its volumes by their headers; it ends at 4 GiB.
    size_t pos = 0;
    // Otherwise the input is scanned in 8-byte steps for volume headers.
    while (pos + kFvHeaderMinSize <= image.size()) {
        ByteView rest = image.subspan(pos);
        if (!LooksLikeVolume(rest)) {
            pos += 8;
            continue;
        }
        uint64_t length = Get64(rest, 32);
        std::string place = "volume at " + Hex(pos);
        if (length > rest.size()) {
            throw FormatError(place + ": volume length " + Hex(length) + " runs past the image");
        }
        std::optional<uint64_t> address;
        // A 16 MiB image with a volume at 0x20000 puts it at 0x100000000 - 0x1000000 + 0x20000 =
        // 0xFF020000. An image larger than 4 GiB gives no address.
        if (uint64_t(image.size()) <= kFourGiB) {
            address = kFourGiB - uint64_t(image.size()) + pos;
        }
        // `rest` reaches to the end of the image; Volume limits itself to the header's length.
        auto v = editor.Volume(rest, address, place, 0);
        if (v) {
            // The first volume that held the target is spliced back at its position, and later
            // volumes are not searched.
            Bytes out(image.begin(), image.end());
            std::copy(v->begin(), v->end(), out.begin() + ptrdiff_t(pos));
            return out;
        }
        // Skips the whole volume, rounded up to 8 bytes.
        pos += Align8(size_t(length));
    }
    throw FormatError(what + " not found in the image");
}

Bytes InsertFile(ByteView image, const EFI_GUID& volume, ByteView ffs, Where where,
                 const EFI_GUID& anchor, const EditOptions& options, EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    // The new file is checked and flattened before the search, so its name and bytes are fixed
    // from here on.
    Bytes file = NewFile(ffs, options, r);
    EFI_GUID name = ReadFileHeader(file)->name;
    auto match = [&](const VolumeContents& c) {
        // The target volume is matched by the name in its header; a volume without a name never
        // matches.
        return c.header.name && SameGuid(*c.header.name, volume);
    };
    auto edit = [&](std::vector<FileSlot>& slots, const EditTarget& t) {
        if (FindSlot(slots, name) >= 0) {
            throw FormatError(t.place + ": already holds a file " + GuidToString(name) +
                              " (replace it instead)");
        }
        // Without an anchor, the default position is the end of the list.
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
                throw FormatError(t.place + ": no file " + GuidToString(anchor) + " to insert " +
                                  (where == Where::Before ? "before" : "after"));
            }
            at = size_t(i) + (where == Where::After ? 1 : 0);
        }
        // No old offset marks the file as new, so Lay reports its offset and rebases its images.
        slots.insert(slots.begin() + ptrdiff_t(at), FileSlot{file, std::nullopt});
    };
    return EditFiles(image, match, "volume " + GuidToString(volume), edit, options, &r);
}

Bytes AddToApriori(ByteView image, const EFI_GUID& volume, const std::vector<EFI_GUID>& names,
                   const EditOptions& options, EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    // Adds GUIDs to the PEI apriori file of the named volume, creating a freeform apriori file at
    // the front of the volume when there is none.
    auto match = [&](const VolumeContents& c) {
        return c.header.name && SameGuid(*c.header.name, volume);
    };
    auto edit = [&](std::vector<FileSlot>& slots, const EditTarget& t) {
        bool polarity = t.contents.header.erase_polarity();
        int at = FindSlot(slots, kPeiAprioriGuid);
        std::optional<FileHeader> old;
        Bytes listed; // the GUIDs already in the file
        if (at >= 0) {
            const Bytes& file = slots[size_t(at)].bytes;
            old = ReadFileHeader(file);
            std::string place = t.place + " > apriori file";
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
            // Each name is checked against the list as it grows, so a name given twice in `names`
            // also fails.
            for (size_t i = 0; i < listed.size(); i += 16) {
                if (SameGuid(ReadGuid(listed, i), name)) {
                    throw FormatError(t.place + ": the apriori file lists " + GuidToString(name) +
                                      " already");
                }
            }
            // The GUID's in-memory bytes are appended, 16 per name.
            const auto* b = reinterpret_cast<const uint8_t*>(&name);
            listed.insert(listed.end(), b, b + sizeof name);
        }
        Bytes section = BuildSection(kSectionRaw, listed);
        Bytes file = old ? RebuildFile(*old, section, false)
                         : BuildFile(kPeiAprioriGuid, kFileFreeform, 0, section, polarity, false);
        if (at >= 0) {
            // The replaced or new file carries no old offset, so the layout restarts no later than
            // it.
            slots[size_t(at)] = FileSlot{file, std::nullopt};
        } else {
            slots.insert(slots.begin(), FileSlot{file, std::nullopt});
        }
    };
    return EditFiles(image, match, "volume " + GuidToString(volume), edit, options, &r);
}

Bytes RewriteDepex(ByteView image, const EFI_GUID& file, const std::vector<EFI_GUID>& ppis,
                   const EditOptions& options, EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    // The new dependency expression is built once, before the search; it must match the old one's
    // size to be written.
    Bytes depex = BuildDepex(ppis);
    auto match = [&](const VolumeContents& c) { return Holds(c, file); };
    auto edit = [&](std::vector<FileSlot>& slots, const EditTarget& t) {
        // The match ensured that the volume holds the file directly, so its slot is found here.
        FileSlot& slot = slots[size_t(FindSlot(slots, file))];
        auto h = ReadFileHeader(slot.bytes);
        std::string place = t.place + " > file " + GuidToString(file);
        auto data = std::span<uint8_t>(slot.bytes).subspan(h->header_size);
        for (const Section& sec : ParseSections(data, place)) {
            if (sec.type != kSectionPeiDepex) {
                continue;
            }
            // Only a depex of exactly the new size can be rewritten, and only the first PEI depex
            // section is looked at.
            if (sec.data_size() != depex.size()) {
                throw FormatError(place + ": its depex has " + std::to_string(sec.data_size()) +
                                  " bytes, the new one " + std::to_string(depex.size()) +
                                  " (a rewrite in place keeps the size)");
            }
            std::copy(depex.begin(), depex.end(), data.begin() + ptrdiff_t(sec.data_start()));
            Bytes body(data.begin(), data.end());
            // The slot keeps its old offset; Lay sees the changed bytes and lays out this file and
            // those behind it again.
            slot.bytes = RebuildFile(*h, body, t.contents.header.ffs3());
            return;
        }
        throw FormatError(place + ": has no PEI depex section");
    };
    return EditFiles(image, match, "file " + GuidToString(file), edit, options, &r);
}

// Builds a fresh FFS2 volume holding `files`, sized to the smallest whole number of 4 KiB blocks
// that fits them. A one-block header is read back only to learn where files start, and planning
// then runs with no length limit. The end is rounded up, so 0x1234 gives 0x2000, and an empty list
// still gives one block.
Bytes BuildVolume(const std::vector<Bytes>& files, const EFI_GUID& name) {
    constexpr uint64_t kBlock = 0x1000;
    FvHeaderSpec spec;
    spec.file_system_guid = kFfs2Guid;
    // Read and write enabled and reported, memory-mapped, erase polarity 1,
    // data alignment up to 128 bytes: as the PEI volume of the firmware.
    spec.attributes = 0x0007FEFF;
    spec.block_size = uint32_t(kBlock);
    spec.ext_header_size = 20;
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
    // The header is built again because the final length is part of it.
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
    // `pad` counts the RAW section's 4-byte header, so it must be at least 4. The volume then
    // starts pad + 4 bytes into the file's data.
    Bytes data = BuildSection(kSectionRaw, Bytes(pad - 4, 0));
    AppendSection(data, BuildSection(kSectionVolumeImage, volume));
    return BuildFile(name, kFileVolumeImage, 0, data, true, false);
}

// The images of a volume at `address` that are not linked where they sit.
std::vector<std::string> UnlinkedImages(ByteView volume, uint64_t address) {
    // Lists PE32 images in files that run in place whose base differs from `address` plus their
    // offset in the volume; images that fail to parse are not listed.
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

} // namespace

// Inserts `volume` into volume `into` as a volume-image file right behind `anchor`, padded so the
// volume starts on a 128-byte boundary that is not a 4 KiB boundary. A first insert with the
// smallest padding and rebasing forced on only works out the file's address. Padding is then
// chosen from that address and the insert is done again with the caller's options.
Bytes PlaceVolume(ByteView image, const EFI_GUID& into, const EFI_GUID& anchor,
                  const EFI_GUID& file_name, ByteView volume, bool force,
                  const EditOptions& options, Placement* placement, EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    // Called only for its check; the header it returns is not used.
    ReadVolumeHeader(volume, "the new volume"); // throws for a damaged one
    // Where the file lands does not depend on its size: behind the anchor.
    EditReport probe;
    EditOptions located = options;
    located.rebase = true; // only a rebasing edit works the address out
    InsertFile(image, into, VolumeImageFile(file_name, volume, 4), Where::After, anchor, located,
               &probe);
    if (!probe.base || !probe.file_offset) {
        throw FormatError("volume " + GuidToString(into) +
                          ": its address is not known (it must sit in a flash image)");
    }
    // The file's address is the volume base plus its offset, for example 0xFFE00000 + 0x10000 =
    // 0xFFE10000.
    uint64_t file_at = *probe.base + *probe.file_offset;
    size_t pad = 4;
    // The volume follows the file header, the RAW pad section of `pad` bytes, and the 4-byte
    // volume-image section header.
    auto volume_at = [&] { return file_at + kFileHeaderSize + pad + 4; };
    // If file_at + kFileHeaderSize is 0xFFE10018, pad 4 gives 0xFFE10020; pad then grows to 0x64,
    // giving 0xFFE10080, a multiple of 128 but not of 0x1000.
    while (volume_at() % 128 != 0 || volume_at() % 0x1000 == 0) {
        pad += 4;
    }
    Bytes out = InsertFile(image, into, VolumeImageFile(file_name, volume, pad), Where::After,
                           anchor, options, &r);
    // The file must land where the probe put it, or the padding chosen for that address would be
    // wrong.
    if (!r.file_offset || *r.file_offset != *probe.file_offset) {
        throw FormatError("volume " + GuidToString(into) + ": the volume image file moved");
    }
    uint64_t at = volume_at();
    // The volume as placed, read back from the output.
    std::vector<std::string> unlinked;
    // The placed volume is read back from the output at its final offset and checked for images
    // not linked where they now sit.
    VisitFiles(out, [&](const VolumeFile& f, ByteView bytes) {
        if (f.pad() || !SameGuid(f.header.name, file_name)) {
            return false;
        }
        ByteView placed = bytes.subspan(f.header.header_size + pad + 4, volume.size());
        unlinked = UnlinkedImages(placed, at);
        return true;
    });
    // Images that run in place at the wrong address are refused unless the caller forces the
    // placement.
    if (!unlinked.empty() && !force) {
        throw FormatError("a volume at " + Hex(at) + " runs in place from read-only flash, but " +
                          unlinked.front() + " (rebase it, or force the placement)");
    }
    if (placement) {
        *placement = {at, file_at, volume.size()};
    }
    return out;
}

Bytes ReplaceFile(ByteView image, const EFI_GUID& name, ByteView ffs, const EditOptions& options,
                  EditReport* report) {
    EditReport local;
    EditReport& r = report ? *report : local;
    Bytes file = NewFile(ffs, options, r);
    // Replaces the file that the matched volume holds directly; the new file may differ in size.
    auto match = [&](const VolumeContents& c) { return Holds(c, name); };
    auto edit = [&](std::vector<FileSlot>& slots, const EditTarget&) {
        int i = FindSlot(slots, name);
        // With no old offset, Lay lays out from this slot onward and rebases the new file's
        // images.
        slots[size_t(i)] = FileSlot{file, std::nullopt};
    };
    return EditFiles(image, match, "file " + GuidToString(name), edit, options, &r);
}

Bytes RemoveFile(ByteView image, const EFI_GUID& name, const EditOptions& options,
                 EditReport* report) {
    auto match = [&](const VolumeContents& c) { return Holds(c, name); };
    auto edit = [&](std::vector<FileSlot>& slots, const EditTarget& t) {
        // The files behind the removed one are laid out again from where it stood.
        slots.erase(slots.begin() + FindSlot(slots, name));
        // The removed file's entry in the PEI apriori file is dropped too, so the list never names
        // a missing file.
        TakeOffApriori(slots, name, t.place);
    };
    return EditFiles(image, match, "file " + GuidToString(name), edit, options, report);
}

} // namespace formats
