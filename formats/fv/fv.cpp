/*
 * Reads firmware-volume headers and the files of FFS volumes, and lays files out again.
 * ReadVolumeHeader validates the header and derives files_start. ReadVolume walks file headers
 * from there in 8-byte steps until it meets an all-erased header, recording damage as problems
 * instead of throwing. PlanLayout computes every file's offset, inserting room for pad files
 * before aligned data and putting a volume-top file at the end. LayOutFiles then copies the files
 * to those offsets and fills the gaps with pad files and the rest with the erased byte.
 * FixVolumeChecksum recomputes the header sum after the header bytes change.
 */
#include "formats/fv/fv.h"

#include <algorithm>
#include <cstring>

namespace formats {

namespace {

// Rounds up to a multiple of 8: 0x49 gives 0x50.
size_t Align8(size_t v) {
    return (v + 7) & ~size_t(7);
}

bool AllBytes(ByteView b, uint8_t value) {
    return std::all_of(b.begin(), b.end(), [value](uint8_t x) { return x == value; });
}

// Adds 16-bit words modulo 0x10000; a trailing odd byte is not counted. A valid header, with its
// stored checksum included, sums to 0.
uint16_t HeaderSum(ByteView header) {
    uint16_t sum = 0;
    for (size_t i = 0; i + 1 < header.size(); i += 2) {
        sum = uint16_t(sum + Get16(header, i));
    }
    return sum;
}

} // namespace

// The size check guarantees at least kFvHeaderMinSize bytes before the record is read.
bool LooksLikeVolume(ByteView bytes) {
    if (bytes.size() < kFvHeaderMinSize) {
        return false;
    }
    auto r = ReadRecord<records::FIRMWARE_VOLUME_HEADER>(bytes);
    return r.Signature == records::kFvSignature && r.FvLength >= kFvHeaderMinSize;
}

VolumeHeader ReadVolumeHeader(ByteView bytes, const std::string& place) {
    if (bytes.size() < kFvHeaderMinSize) {
        throw FormatError(place + ": truncated volume header (" + Hex(bytes.size()) + " bytes)");
    }
    auto r = ReadRecord<records::FIRMWARE_VOLUME_HEADER>(bytes);
    if (r.Signature != records::kFvSignature) {
        throw FormatError(place + ": no volume signature");
    }
    VolumeHeader h;
    h.file_system = r.FileSystemGuid;
    h.length = r.FvLength;
    h.attributes = r.Attributes;
    h.header_length = r.HeaderLength;
    h.checksum = r.Checksum;
    h.ext_header_offset = r.ExtHeaderOffset;
    h.revision = r.Revision;
    // The stated length must fit in the bytes given, so every later slice of `bytes` up to
    // `length` is in range.
    if (h.length > bytes.size()) {
        throw FormatError(place + ": volume length " + Hex(h.length) +
                          " runs past its container (" + Hex(bytes.size()) + " bytes)");
    }
    // An odd length would leave a byte out of the 16-bit sum.
    if (h.header_length < kFvHeaderMinSize || h.header_length > h.length ||
        (h.header_length & 1) != 0) {
        throw FormatError(place + ": bad volume header length " + Hex(h.header_length));
    }
    // The sum covers header_length bytes, including the stored Checksum field itself.
    h.checksum_ok = HeaderSum(bytes.first(h.header_length)) == 0;
    size_t end = h.header_length;
    // An offset of 0 means that there is no extended header.
    if (h.ext_header_offset != 0) {
        constexpr size_t kExt = sizeof(records::FIRMWARE_VOLUME_EXT_HEADER);
        // The extended header must lie behind the main header and fit wholly in the volume.
        if (h.ext_header_offset < h.header_length ||
            size_t(h.ext_header_offset) + kExt > h.length) {
            throw FormatError(place + ": extended header at " + Hex(h.ext_header_offset) +
                              " outside the volume");
        }
        auto ext = ReadRecord<records::FIRMWARE_VOLUME_EXT_HEADER>(bytes, h.ext_header_offset);
        h.name = ext.FvName;
        h.ext_header_size = ext.ExtHeaderSize;
        // The comparison uses `length - offset`, which cannot wrap because the check above ensured
        // offset + 20 <= length.
        if (h.ext_header_size < 20 || h.ext_header_size > h.length - h.ext_header_offset) {
            throw FormatError(place + ": extended header size " + Hex(h.ext_header_size) +
                              " runs past the volume");
        }
        end = size_t(h.ext_header_offset) + h.ext_header_size;
    }
    // The first file starts at the 8-aligned end of the header, capped at the volume length. For
    // example, a 0x48-byte header with an extended header at 0x48 of 0x14 bytes ends at 0x5C, so
    // files start at 0x60.
    h.files_start = std::min<size_t>(Align8(end), size_t(h.length));
    return h;
}

// Zeroes the field first so the old checksum does not enter the sum, then stores its negation so
// the total becomes 0. A sum of 0x1234 stores 0xEDCC, and a sum of 0 stores 0 because 0x10000
// truncates.
void FixVolumeChecksum(Bytes& volume, size_t header_length) {
    constexpr size_t kChecksum = offsetof(records::FIRMWARE_VOLUME_HEADER, Checksum);
    Put16(volume, kChecksum, 0);
    Put16(volume, kChecksum, uint16_t(0x10000 - HeaderSum(ByteView(volume).first(header_length))));
}

VolumeContents ReadVolume(ByteView bytes, const std::string& place) {
    VolumeContents v;
    v.header = ReadVolumeHeader(bytes, place);
    // Everything below is limited to the volume's own length, not to the container.
    ByteView volume = bytes.first(v.header.length);
    if (!v.header.checksum_ok) {
        v.problems.push_back(place + ": bad volume header checksum");
    }
    if (!v.header.ffs()) {
        // Not FFS (a variable store, say): no files to look for.
        v.free_start = volume.size();
        return v;
    }
    uint8_t erased = v.header.erased();
    size_t pos = v.header.files_start;
    // Continues while a whole file header still fits in front of the volume end.
    while (pos + kFileHeaderSize <= volume.size()) {
        ByteView rest = volume.subspan(pos);
        // A header made only of the erased byte marks the start of free space.
        if (AllBytes(rest.first(kFileHeaderSize), erased)) {
            break;
        }
        std::string where = place + ", file at " + Hex(pos);
        auto h = ReadFileHeader(rest);
        if (!h) {
            v.problems.push_back(where + ": truncated file header");
            // Moving `pos` to the end makes free_start the volume end, so nothing behind a broken
            // file is checked as free space.
            pos = volume.size();
            break;
        }
        if (h->size < h->header_size || h->size > rest.size()) {
            v.problems.push_back(where + ": size " + Hex(h->size) +
                                 (h->size < h->header_size ? " is smaller than its header"
                                                           : " runs past its volume"));
            pos = volume.size();
            break;
        }
        VolumeFile f;
        f.offset = pos;
        f.header = *h;
        f.header_checksum_ok = HeaderChecksumOk(rest, *h);
        f.data_checksum_ok = DataChecksumOk(rest, *h);
        // The file state is read against the volume's erase polarity.
        f.in_use = FileStateInUse(h->state, v.header.erase_polarity());
        if (!f.header_checksum_ok) {
            v.problems.push_back(where + ": bad header checksum");
        }
        if (!f.data_checksum_ok) {
            v.problems.push_back(where + ": bad data checksum");
        }
        v.files.push_back(f);
        // The next file starts at the next 8-byte boundary. For example, a file at 0x48 of 0x1D
        // bytes ends at 0x65, so the next starts at 0x68.
        pos = Align8(pos + size_t(h->size));
    }
    // Align8 may step past the end, so the result is capped.
    v.free_start = std::min(pos, volume.size());
    if (!AllBytes(volume.subspan(v.free_start), erased)) {
        v.problems.push_back(place + ": free space from " + Hex(v.free_start) +
                             " holds bytes that are not erased");
    }
    return v;
}

// Takes each file's size from its own header, which must equal the buffer length. Files are placed
// in list order, except the volume-top file.
std::vector<size_t> PlanLayout(const VolumeHeader& header, size_t start,
                               const std::vector<Bytes>& files, size_t* end_out) {
    std::vector<size_t> offsets(files.size());
    size_t pos = Align8(start);
    std::optional<size_t> top;
    for (size_t i = 0; i < files.size(); ++i) {
        auto h = ReadFileHeader(files[i]);
        if (!h || h->size != files[i].size()) {
            throw FormatError("file " + std::to_string(i) + " to place has a bad header");
        }
        // The volume-top file is placed after all others, and its slot in `offsets` waits until
        // then.
        if (SameGuid(h->name, kVolumeTopFileGuid)) {
            top = i;
            continue;
        }
        size_t align = FileDataAlignment(h->attributes);
        // The data start is pos + header_size. When that is misaligned, the data are moved to the
        // next aligned place that leaves room for a whole pad-file header in front. For example,
        // with 0x1000 alignment, pos 0x60 and a 0x18-byte header, 0x78 + kFileHeaderSize rounds up
        // to 0x1000, so the file goes at 0xFE8.
        if ((pos + h->header_size) % align != 0) {
            size_t data = pos + kFileHeaderSize + h->header_size;
            data = (data + align - 1) / align * align;
            pos = data - h->header_size; // a pad file fills [old pos, pos)
        }
        offsets[i] = pos;
        pos = Align8(pos + files[i].size());
    }
    if (top) {
        size_t size = files[*top].size();
        // The top file must end exactly at the volume end and start on an 8-byte boundary.
        if (size > header.length || (header.length - size) % 8 != 0) {
            throw FormatError("the volume-top file cannot end at the volume's end");
        }
        size_t at = size_t(header.length) - size;
        // A gap in front of the top file must be empty or large enough for a pad-file header.
        // SIZE_MAX reports the misfit through `end_out`.
        if (at < pos || (at > pos && at - pos < kFileHeaderSize)) {
            pos = SIZE_MAX; // does not fit
        } else {
            offsets[*top] = at;
            // The top file fills the volume, leaving no free space behind it.
            pos = size_t(header.length);
        }
    }
    if (end_out) {
        *end_out = pos;
    }
    return offsets;
}

Bytes LayOutFiles(ByteView volume, const VolumeHeader& header, size_t start,
                  const std::vector<Bytes>& files, const std::string& place) {
    size_t end = 0;
    std::vector<size_t> offsets = PlanLayout(header, start, files, &end);
    // This also catches SIZE_MAX from an unplaceable volume-top file.
    if (end > header.length) {
        uint64_t need = 0;
        // The message counts only the raw file sizes; pads and alignment come on top.
        for (const auto& f : files) {
            need += f.size();
        }
        throw FormatError(place + ": the files do not fit: " + Hex(need) +
                          " bytes of files (with pad files and alignment more) from " + Hex(start) +
                          " in a volume of " + Hex(header.length) + " bytes");
    }
    // Keeps the header and everything before `start`, then erases from `start` to the end.
    Bytes out(volume.begin(), volume.begin() + ptrdiff_t(header.length));
    std::fill(out.begin() + ptrdiff_t(start), out.end(), header.erased());
    // Files in the order of their offsets; pad files fill any gap in front.
    std::vector<size_t> order(files.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Sorted by offset, so the pad in front of each file is written in order and the volume-top
    // file comes last.
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
    size_t pos = Align8(start);
    for (size_t i : order) {
        // PlanLayout only leaves gaps of at least one file header, so a pad file of exactly the
        // gap's size fits.
        if (offsets[i] > pos) {
            Bytes pad = BuildPadFile(offsets[i] - pos, header.erase_polarity());
            std::copy(pad.begin(), pad.end(), out.begin() + ptrdiff_t(pos));
        }
        std::copy(files[i].begin(), files[i].end(), out.begin() + ptrdiff_t(offsets[i]));
        pos = Align8(offsets[i] + files[i].size());
    }
    return out;
}

} // namespace formats
