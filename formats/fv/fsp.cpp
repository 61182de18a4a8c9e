/*
 * Finds FSP components among a flash image's top-level volumes and rebases them. FindFspComponents
 * goes through Tree::volumes in order. A volume whose first file begins with an information header
 * opens a component, and the volumes that follow are counted into it until ImageSize bytes are
 * used up. A gap or an overrun is thrown as FormatError. InfoHeader locates the header through
 * FirstFile and ParseSections, and ReadPatchTable follows the 4-aligned chain of headers behind it
 * to collect the patch entries. PatchFspComponent then adds a delta to each in-range word those
 * entries name, and to ImageBase, writing into the image bytes.
 */
#include "formats/fv/fsp.h"

#include "formats/fv/walk.h"
#include "formats/records/records.h"

namespace formats {

namespace {

namespace r = records;

// Copies a T out of `b` with memcpy, so any byte offset works, and gives nullopt when fewer than
// sizeof(T) bytes remain.
template <class T>
std::optional<T> RecordAt(ByteView b, uint64_t at) {
    // Testing `at > b.size()` first keeps `b.size() - at` from wrapping: with a size of 10 and
    // `at` of 12, the subtraction alone would give a huge value and pass.
    if (at > b.size() || b.size() - at < sizeof(T)) {
        return std::nullopt;
    }
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The first file of volume `v` (pad files too); null when it has none.
const TreeFile* FirstFile(const TreeVolume& v) {
    // Enters only the volume it was given and skips every nested one, so the first File callback
    // is a file of `v` itself; Stop ends the walk there.
    struct First : TreeVisitor {
        explicit First(const TreeVolume& root) : volume(root) {}
        Next Volume(const TreeVolume& x) override {
            return &x == &volume ? Next::Enter : Next::Skip;
        }
        Next File(const TreeFile& f) override {
            found = &f;
            return Next::Stop;
        }
        const TreeVolume& volume;
        const TreeFile* found = nullptr;
    } first(v);
    Walk(v, first);
    return first.found;
}

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
uint64_t Align4(uint64_t v) {
    return (v + 3) & ~uint64_t(3);
}

// The information header at the start of volume `v`, if it has one: the
// data of the first section of its first file, when that is a RAW section
// starting "FSPH". `header_at` is set to its offset in the image.
std::optional<r::FspInfoHeader> InfoHeader(const TreeVolume& v, uint64_t& header_at,
                                           ByteView& file_data) {
    // A volume that failed to read has no files to look at.
    const TreeFile* first = v.error.empty() ? FirstFile(v) : nullptr;
    if (!first) {
        return std::nullopt;
    }
    const TreeFile& f = *first;
    // A file whose size is smaller than its header has no data area to parse.
    if (!f.error.empty() || f.file.header.size < f.file.header.header_size) {
        return std::nullopt;
    }
    ByteView data = f.data();
    std::vector<Section> sections;
    // A section error in the first file means only that this volume opens no component; it does
    // not fail the whole search.
    try {
        sections = ParseSections(data, f.place);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    if (sections.empty() || sections[0].type != kSectionRaw) {
        return std::nullopt;
    }
    auto h = RecordAt<r::FspInfoHeader>(data, sections[0].data_start());
    // Either the full record does not fit or its signature differs, so the shorter common prefix
    // is tried to tell the two cases apart.
    if (!h || h->Signature != r::kFspInfoSignature) {
        // A header shorter than the newest revision is still a header.
        auto common = RecordAt<r::FspCommonHeader>(data, sections[0].data_start());
        if (!common || common->Signature != r::kFspInfoSignature) {
            return std::nullopt;
        }
        // The signature is present but too few bytes follow for the full record, so this is a
        // cut-off header, which is an error rather than an absence.
        throw FormatError(f.place + ": FSP information header of " +
                          std::to_string(data.size() - sections[0].data_start()) +
                          " bytes is cut off");
    }
    // The file's image offset, plus its header size, plus the section data start within the file
    // data gives the header's place in the image. For example, a file at 0x1000 with a 0x18-byte
    // header and section data at 4 gives 0x101C.
    header_at = f.offset + f.file.header.header_size + sections[0].data_start();
    // `file_data` begins at the header, so offsets in ReadPatchTable count from the header's first
    // byte.
    file_data = data.subspan(sections[0].data_start());
    return h;
}

// The patch table behind the information header (which starts `data`).
void ReadPatchTable(ByteView data, const r::FspInfoHeader& h, uint64_t header_at,
                    const std::string& place, FspComponent& c) {
    // Each header in the chain starts at the previous one's end rounded up to 4. For example, a
    // HeaderLength of 0x4A puts the next header at 0x4C.
    uint64_t at = Align4(h.HeaderLength);
    while (true) {
        auto common = RecordAt<r::FspCommonHeader>(data, at);
        // Running off the data ends the chain without a table.
        if (!common) {
            return; // no table
        }
        if (common->Signature == r::kFspPatchSignature) {
            auto table = RecordAt<r::FspPatchTable>(data, at);
            if (!table) {
                throw FormatError(place + ": FSP patch table at " + Hex(header_at + at) +
                                  " is cut off");
            }
            // The entries are 32-bit words right behind the table record.
            uint64_t first = at + sizeof(r::FspPatchTable);
            // Divides the remaining bytes by 4 instead of multiplying the count, so a large
            // PatchEntryNum cannot overflow. RecordAt already guaranteed that `first` is within
            // the data. With 10 bytes left, 2 entries fit, so a count of 3 is refused.
            if ((data.size() - first) / 4 < table->PatchEntryNum) {
                throw FormatError(place + ": FSP patch table at " + Hex(header_at + at) + " has " +
                                  std::to_string(table->PatchEntryNum) +
                                  " entries, more than its file holds");
            }
            for (uint32_t i = 0; i < table->PatchEntryNum; ++i) {
                c.patches.push_back(Get32(data, size_t(first + 4 * i)));
            }
            // Records the image position of the first entry, not of the table record.
            c.patches_offset = header_at + first;
            return;
        }
        // `at` is always 4-aligned here, so a HeaderLength of 0 would leave it unchanged and loop
        // forever; a length below the common header ends the walk instead.
        if (common->HeaderLength < sizeof(r::FspCommonHeader)) {
            return; // not a header: no table
        }
        at = Align4(at + common->HeaderLength);
    }
}

} // namespace

// Only volumes in [first_volume, first_volume + volume_count) belong to the component. Each one
// runs at ImageBase plus its distance from the component's first volume. For example, ImageBase
// 0xFFF00000, a component at 0x10000 and a volume at 0x30000 give 0xFFF20000.
std::optional<uint64_t> FspComponent::VolumeBase(const Tree& tree, size_t index) const {
    if (index < first_volume || index >= first_volume + volume_count) {
        return std::nullopt;
    }
    return image_base + (tree.volumes[index].offset - offset);
}

// Only flash images are searched; a lone volume or file yields an empty list.
std::vector<FspComponent> FindFspComponents(const Tree& tree) {
    std::vector<FspComponent> out;
    if (tree.kind != ImageKind::FlashImage) {
        return out;
    }
    // Signed, so a volume that overshoots the component shows up as a negative value.
    int64_t left = 0; // bytes of the current component still to come
    for (size_t i = 0; i < tree.volumes.size(); ++i) {
        const TreeVolume& v = tree.volumes[i];
        if (left > 0) {
            FspComponent& c = out.back();
            // The next volume must start exactly where the bytes consumed so far end. For example,
            // a component at 0 of 0x30000 bytes whose first volume is 0x10000 long leaves 0x20000
            // still to come, so the next volume must start at 0x10000.
            if (v.offset != c.offset + (c.size - uint64_t(left))) {
                throw FormatError(v.place + ": FSP component at " + Hex(c.offset) + " of " +
                                  Hex(c.size) + " bytes has a gap before this volume");
            }
            c.volume_count++;
            left -= int64_t(v.header.length);
            if (left < 0) {
                throw FormatError(v.place + ": runs past the end of the FSP component at " +
                                  Hex(c.offset) + " (ImageSize " + Hex(c.size) + ")");
            }
            continue;
        }
        uint64_t header_at = 0;
        ByteView data;
        auto h = InfoHeader(v, header_at, data);
        // A volume outside any component that has no information header is passed over.
        if (!h) {
            continue;
        }
        FspComponent c;
        // Bits 12 to 15 of ComponentAttribute index the 16-letter string, so every 4-bit value
        // yields a letter. For example, 0x1000 gives index 1, which is 'T'.
        c.type = "XTMSIXXXOXXXXXXX"[(h->ComponentAttribute >> 12) & 0x0F];
        c.first_volume = i;
        c.volume_count = 1;
        c.offset = v.offset;
        c.size = h->ImageSize;
        c.image_base = h->ImageBase;
        c.header_offset = header_at;
        c.header_revision = h->HeaderRevision;
        // FirstFile(v) is non-null here because InfoHeader found the header in that file.
        ReadPatchTable(data, *h, header_at, FirstFile(v)->place, c);
        // ImageSize must cover at least the first volume; otherwise `left` would start out
        // negative.
        if (c.size < v.header.length) {
            throw FormatError(v.place + ": FSP ImageSize " + Hex(c.size) +
                              " is smaller than its first volume (" + Hex(v.header.length) + ")");
        }
        // A remainder of zero closes the component at this volume.
        left = int64_t(c.size) - int64_t(v.header.length);
        out.push_back(std::move(c));
    }
    // Bytes still owed after the last volume mean that ImageSize reaches past the image's volumes.
    if (left > 0) {
        throw FormatError("FSP component at " + Hex(out.back().offset) + " (ImageSize " +
                          Hex(out.back().size) + ") runs past the last volume");
    }
    return out;
}

FspPatchReport PatchFspComponent(Bytes& image, const FspComponent& c, uint32_t delta) {
    FspPatchReport report;
    // Reads the word at an image offset, adds `delta` and writes it back in place.
    auto add = [&](uint64_t at) { Put32(image, size_t(at), Get32(image, size_t(at)) + delta); };
    for (uint32_t entry : c.patches) {
        // The entry type is in bits 24 to 27; the low 24 bits hold the offset.
        uint32_t type = (entry >> 24) & 0x0F;
        if (type != 0x0 && type != 0xF) {
            throw FormatError("FSP patch table at " + Hex(c.patches_offset) + ": entry " +
                              Hex(entry) + " of type " + Hex(type) + " (0 or 0xF only)");
        }
        // Offsets from the component's start, or (top bit set) back from its
        // end, in 24 bits.
        int64_t offset = (entry & 0x80000000u)
                             ? int64_t(c.size) - (0x1000000 - int64_t(entry & 0xFFFFFF))
                             : int64_t(entry & 0xFFFFFF);
        // Backward example: top bit set, low bits 0xFFFFF0 and size 0x20000 give 0x20000 -
        // (0x1000000 - 0xFFFFF0) = 0x1FFF0.
        report.entries++;
        // Only a word lying wholly inside the component is patched. An offset of size - 2 is
        // counted in `entries` but not applied.
        if (offset >= 0 && offset + 4 <= int64_t(c.size)) {
            add(c.offset + uint64_t(offset));
            report.applied++;
        }
    }
    // ImageBase in the information header always moves too, even with an empty table, so the
    // header names the new run address.
    add(c.header_offset + offsetof(records::FspInfoHeader, ImageBase));
    return report;
}

} // namespace formats
