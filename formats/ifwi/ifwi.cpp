/*
 * Parses a flash image into an Image. It reads the descriptor's region map, then the BIOS region's
 * one or two boot partitions with their BPDT and S-BPDT tables, then each subpartition's $CPD
 * directory, microcode patches and volumes, and last the chain of trust. Only a missing descriptor
 * throws. Every other inconsistency becomes a problem record (name, place, text), so one pass
 * reports all of them, and parsing continues wherever the bytes still allow it. Reader builds img_
 * step by step, and ChainOfTrust relies on the volumes, manifest, boot policy and UEP hash that
 * Contents recorded, so it runs after BootPartitions. The free functions supply the directory
 * checksum, type and region names, path splitting and span lookup.
 */
#include "formats/ifwi/ifwi.h"

#include <algorithm>

#include <lzma.h>

#include "formats/base/error.h"
#include "formats/base/text.h"

namespace formats::ifwi {

namespace {

// The descriptor occupies the image's first 4 KiB, and the region and component maps must lie
// inside it.
constexpr uint64_t kDescriptorSize = 0x1000;
constexpr uint64_t k4K = 0x1000;

// Tests the remaining room instead of adding `at + length`, so large values cannot wrap; for
// example, at 0xF00 with length 0x200 in 0x1000 fails.
bool Fits(uint64_t at, uint64_t length, uint64_t size) {
    return at <= size && length <= size - at;
}

// Fixed-width name fields need not be NUL-terminated; the name stops at the first NUL or at `max`,
// and non-printable bytes become '?', so "IBB\0" gives "IBB".
std::string NameOf(const char* text, size_t max) {
    std::string s(text, strnlen(text, max));
    for (char& c : s) {
        if (c < 0x20 || c > 0x7E) {
            c = '?';
        }
    }
    return s;
}

// Subpartitions that ifwitool packs right behind the BPDT inside its 4 KiB;
// every other one starts and ends on 4 KiB.
bool PacksBehindBpdt(uint16_t type) {
    // These types are exempt from the 4 KiB alignment check in Table.
    return type == kIfpOverride || type == kUfsPhy || type == kUfsGpp || type == kUep;
}

// Holds the image view and the Image being built; each step adds to img_, and Run fixes their
// order.
class Reader {
  public:
    explicit Reader(ByteView image) : b_(image) { img_.size = image.size(); }

    // Boot partitions are read only when the descriptor yields a BIOS region lying wholly inside
    // the image.
    Image Run() {
        Descriptor();
        if (img_.bios) {
            BootPartitions();
            ChainOfTrust();
        }
        return std::move(img_);
    }

  private:
    void Add(const std::string& name, const std::string& place, const std::string& text) {
        img_.problems.push_back({name, place, text});
    }

    // ---------------------------------------------------------- descriptor --

    void Descriptor() {
        // FlMap0's bits 16-23 give FRBA and bits 0-7 give FCBA, each in units of 16 bytes; a field
        // of 0x04, for example, means offset 0x40.
        auto map = ReadRecord<DESCRIPTOR_MAP>(b_, kDescriptorSignatureAt);
        uint64_t frba = ((map.FlMap0 >> 16) & 0xFF) << 4;
        uint64_t fcba = (map.FlMap0 & 0xFF) << 4;
        // All 16 region registers must lie inside the descriptor (NR is 0 on
        // these boards although they use region 5).
        if (!Fits(frba, uint64_t(kRegionCount) * 4, kDescriptorSize) || frba < 0x20 ||
            !Fits(fcba, 4, kDescriptorSize)) {
            Add("descriptor-map", "descriptor",
                "the region map (FRBA " + Hex(frba) + ") or component map (FCBA " + Hex(fcba) +
                    ") lies outside the descriptor's 4 KiB");
            return;
        }
        // Skips registers that mark an unused region (unused base, limit below base, erased
        // all-ones, or zero for any region but 0).
        for (unsigned i = 0; i < kRegionCount; ++i) {
            uint32_t reg = ReadRecord<uint32_t>(b_, frba + i * 4);
            uint32_t base = reg & kRegionBaseMask;
            uint32_t limit = (reg >> 16) & kRegionBaseMask;
            if (base == kRegionUnusedBase || limit < base || reg == 0xFFFFFFFF ||
                (reg == 0 && i != 0)) {
                continue;
            }
            // Base and limit count 4 KiB blocks, and the limit names the last block inclusively;
            // base 1 and limit 0xFF give 0x1000 up to 0x100000.
            Region r{i, RegionName(i), uint64_t(base) << 12, (uint64_t(limit) << 12) + k4K};
            // A region running past the image is still recorded and checked for overlaps, but it
            // is not used as the BIOS region.
            if (r.end > img_.size) {
                Add("region-bounds", r.name,
                    "the " + r.name + " region " + Hex(r.base) + "-" + Hex(r.end - 1) +
                        " runs past the image's " + Hex(img_.size) + " bytes");
            }
            // Compares only with earlier regions, so each overlapping pair is reported once, under
            // the later region.
            for (const Region& o : img_.regions) {
                if (r.base < o.end && o.base < r.end) {
                    Add("region-overlap", r.name,
                        "the " + r.name + " region " + Hex(r.base) + "-" + Hex(r.end - 1) +
                            " overlaps the " + o.name + " region " + Hex(o.base) + "-" +
                            Hex(o.end - 1));
                }
            }
            img_.regions.push_back(r);
            // Region index 1 is the BIOS region.
            if (i == 1 && r.end <= img_.size) {
                img_.bios = r;
            }
        }
    }

    // ------------------------------------------------------ boot partitions --

    void BootPartitions() {
        const Region& bios = *img_.bios;
        BootPartition one;
        one.number = 1;
        one.offset = bios.base;
        one.end = bios.end;
        // Without a BPDT at the BIOS start, no boot partition is recorded and the chain check
        // finds nothing.
        if (!IsBpdt(one.offset)) {
            Add("bpdt-signature", "LBP1",
                "no BPDT at the BIOS region's start (" + Hex(one.offset) + ")");
            return;
        }
        // LBP1 is first read against the whole BIOS region, because its end is only known once a
        // second BPDT is found.
        Partition(one);
        // The second partition: the next BPDT on a 4 KiB boundary behind the
        // first one's, outside what the first one's tables list (its S-BPDT
        // and a subpartition that happens to start like one are not).
        auto listed = [&](uint64_t at) {
            for (const Subpartition& s : one.subpartitions) {
                if (s.size != 0 && at >= s.offset && at - s.offset < s.size &&
                    s.offset + s.size <= bios.end) {
                    return true;
                }
            }
            return false;
        };
        // Scans every 4 KiB step behind LBP1; the first unlisted BPDT becomes LBP2, so there are
        // at most two partitions.
        for (uint64_t at = one.offset + k4K; at + sizeof(BPDT_HEADER) <= bios.end; at += k4K) {
            if (IsBpdt(at) && !listed(at)) {
                // LBP1 is stored before LBP2 is read, and back() refers to it while its end is cut
                // to LBP2's start.
                img_.partitions.push_back(std::move(one));
                BootPartition two;
                two.number = 2;
                two.offset = at;
                two.end = bios.end;
                img_.partitions.back().end = at;
                // The first partition's checks ran against the BIOS end; what
                // reaches into the second is named now.
                for (const Subpartition& s : img_.partitions.back().subpartitions) {
                    // Only subpartitions reaching past the new end are reported; they were read
                    // against the BIOS end and stay as read.
                    if (s.size != 0 && s.offset + s.size > at) {
                        Add(s.type == kSbpdt ? "sbpdt-bounds" : "entry-bounds", s.place,
                            s.type_name + " at " + Hex(s.offset) + " (" + Hex(s.size) +
                                " bytes) runs into LBP2 at " + Hex(at));
                    }
                }
                Partition(two);
                img_.partitions.push_back(std::move(two));
                return;
            }
        }
        img_.partitions.push_back(std::move(one));
    }

    // The full header must fit in the image; either of the two signature values is accepted.
    bool IsBpdt(uint64_t at) const {
        if (!Fits(at, sizeof(BPDT_HEADER), b_.size())) {
            return false;
        }
        uint32_t sig = ReadRecord<uint32_t>(b_, at);
        return sig == kBpdtSignature || sig == kBpdtSignatureAlt;
    }

    // Reads one BPDT (and its S-BPDT).
    void Partition(BootPartition& p) {
        // The main table is read first, because it is what sets sbpdt_offset; the S-BPDT's entries
        // are then appended to the same list.
        auto h = ReadRecord<BPDT_HEADER>(b_, p.offset);
        p.signature = h.Signature;
        p.version = h.Version;
        p.ifwi_version = h.IfwiVersion;
        std::string lbp = "LBP" + std::to_string(p.number);
        Table(p, p.offset, h.DescriptorCount, lbp, false);
        if (p.sbpdt_offset) {
            uint64_t at = *p.sbpdt_offset;
            auto sh = ReadRecord<BPDT_HEADER>(b_, at);
            Table(p, at, sh.DescriptorCount, lbp + "/S-BPDT", true);
        }
    }

    void Table(BootPartition& p, uint64_t at, unsigned count, const std::string& place,
               bool sbpdt) {
        uint64_t table_end = at + sizeof(BPDT_HEADER) + uint64_t(count) * sizeof(BPDT_ENTRY);
        // The main table may reach the partition's end, and the S-BPDT table may reach the end of
        // the S-BPDT subpartition listed before it; with several, the last one listed applies.
        uint64_t table_room = p.end;
        for (const Subpartition& s : p.subpartitions) {
            if (sbpdt && s.type == kSbpdt) {
                table_room = s.offset + s.size;
            }
        }
        if (table_end > table_room || table_end > b_.size()) {
            Add(sbpdt ? "sbpdt-bounds" : "bpdt-bounds", place,
                "the table's " + std::to_string(count) + " entries run to " + Hex(table_end) +
                    ", past " + Hex(std::min<uint64_t>(table_room, b_.size())));
            // The count is cut to the whole entries that fit before the limit, or to 0, so reading
            // stays inside the image.
            uint64_t limit = std::min<uint64_t>(table_room, b_.size());
            count = limit > at + sizeof(BPDT_HEADER)
                        ? unsigned((limit - at - sizeof(BPDT_HEADER)) / sizeof(BPDT_ENTRY))
                        : 0;
        }
        // The overlap check compares only entries of this one table, starting at `first`.
        size_t first = p.subpartitions.size();
        for (unsigned i = 0; i < count; ++i) {
            auto e = ReadRecord<BPDT_ENTRY>(b_, at + sizeof(BPDT_HEADER) + i * sizeof(BPDT_ENTRY));
            Subpartition s;
            s.type = e.Type;
            s.type_name = TypeName(e.Type);
            s.flags = e.Flags;
            // Entry offsets are relative to the boot partition's start, in both the main table and
            // the S-BPDT.
            s.offset = p.offset + e.Offset;
            s.size = e.Size;
            s.in_sbpdt = sbpdt;
            s.place = "LBP" + std::to_string(p.number) + "/" + s.type_name;
            // Zero-size entries are kept in the list but are neither checked nor read.
            if (s.size == 0) {
                p.subpartitions.push_back(std::move(s));
                continue;
            }
            bool inside = s.offset >= p.offset && Fits(s.offset, s.size, p.end);
            if (!inside) {
                Add(s.type == kSbpdt ? "sbpdt-bounds" : "entry-bounds", s.place,
                    s.type_name + " at " + Hex(s.offset) + " (" + Hex(s.size) +
                        " bytes) runs past its boot partition's end " + Hex(p.end));
            }
            // Alignment is tested on the relative offset and on the size.
            if (!PacksBehindBpdt(s.type) && ((e.Offset % k4K) != 0 || (s.size % k4K) != 0)) {
                Add("alignment", s.place,
                    s.type_name + " at " + Hex(s.offset) + " (" + Hex(s.size) +
                        " bytes) does not start and end on 4 KiB");
            }
            for (size_t j = first; j < p.subpartitions.size(); ++j) {
                const Subpartition& o = p.subpartitions[j];
                // Half-open intervals: subpartitions that only touch do not overlap.
                if (o.size != 0 && s.offset < o.offset + o.size && o.offset < s.offset + s.size) {
                    Add(s.type == kSbpdt || o.type == kSbpdt ? "sbpdt-bounds" : "overlap", s.place,
                        s.type_name + " at " + Hex(s.offset) + " overlaps " + o.type_name + " at " +
                            Hex(o.offset));
                    break; // one overlap named per entry is enough
                }
            }
            // Only subpartitions inside their partition are followed; an S-BPDT entry in the
            // S-BPDT itself is neither followed nor read.
            if (inside) {
                if (s.type == kSbpdt && !sbpdt) {
                    if (IsBpdt(s.offset)) {
                        p.sbpdt_offset = s.offset;
                    } else {
                        Add("bpdt-signature", s.place, "no S-BPDT at " + Hex(s.offset));
                    }
                } else if (s.type != kSbpdt) {
                    Contents(s);
                }
            }
            p.subpartitions.push_back(std::move(s));
        }
    }

    // ---------------------------------------------------------- directories --

    void Contents(Subpartition& s) {
        // A UEP record with its marker supplies the OEM key hash; a later one replaces an earlier
        // one.
        if (s.type == kUep && s.size >= sizeof(UEP_RECORD)) {
            auto u = ReadRecord<UEP_RECORD>(b_, s.offset);
            if (u.Marker == kUepMarker) {
                Digest d;
                std::copy(std::begin(u.OemKeyHash), std::end(u.OemKeyHash), d.begin());
                img_.chain.oem_key_hash = d;
            }
            return;
        }
        // Only subpartitions beginning with the $CPD marker get a directory.
        if (s.size < sizeof(CPD_HEADER) || ReadRecord<uint32_t>(b_, s.offset) != kCpdMarker) {
            return;
        }
        auto h = ReadRecord<CPD_HEADER>(b_, s.offset);
        Directory d;
        d.offset = s.offset;
        d.revision = h.HeaderVersion;
        std::string place = s.place + "/$CPD";
        uint64_t header_length = h.HeaderLength;
        if (h.HeaderVersion == 2) {
            auto h2 = ReadRecord<CPD_HEADER_2>(b_, s.offset);
            d.name = NameOf(h2.Name, 4);
            // Raising the header length to the structure's size keeps the entry records from
            // overlapping the header fields that were read.
            if (header_length < sizeof(CPD_HEADER_2)) {
                header_length = sizeof(CPD_HEADER_2);
            }
        } else {
            d.name = NameOf(h.Name, 4);
            if (h.HeaderVersion != 1) {
                Add("cpd-header", place,
                    "header version " + std::to_string(h.HeaderVersion) + " (1 or 2 expected)");
            }
            if (header_length < sizeof(CPD_HEADER)) {
                header_length = sizeof(CPD_HEADER);
            }
        }
        d.header_length = header_length;
        uint64_t end = header_length + uint64_t(h.EntryCount) * sizeof(CPD_ENTRY);
        // A directory whose entries run past the subpartition is recorded without entries and
        // without a checksum check.
        if (end > s.size) {
            Add("cpd-header", place,
                std::to_string(h.EntryCount) + " entries run past the subpartition's " +
                    Hex(s.size) + " bytes");
            s.directory = std::move(d);
            return;
        }
        ByteView dir = b_.subspan(s.offset, end);
        // Revision 2 holds a 32-bit checksum at byte 16; the others use the header's checksum
        // byte.
        d.checksum = d.revision == 2 ? ReadRecord<uint32_t>(dir, 16) : h.Checksum;
        d.checksum_ok = CpdChecksum(dir, d.revision) == d.checksum;
        if (!d.checksum_ok) {
            Add("cpd-checksum", place,
                "the directory's checksum " + Hex(d.checksum) + " does not match its bytes");
        }
        for (uint32_t i = 0; i < h.EntryCount; ++i) {
            auto e = ReadRecord<CPD_ENTRY>(dir, header_length + i * sizeof(CPD_ENTRY));
            CpdEntry c;
            c.name = NameOf(e.Name, 12);
            // The low bits are the offset within the subpartition, and a separate bit marks
            // Huffman-coded data.
            c.offset = e.Offset & kCpdOffsetMask;
            c.huffman = (e.Offset & kCpdHuffman) != 0;
            c.length = e.Length;
            // Out-of-bounds entries stay in the list but are skipped below, so nothing reads past
            // the subpartition.
            if (!Fits(c.offset, c.length, s.size)) {
                Add("cpd-entry-bounds", s.place + "/" + c.name,
                    "entry at " + Hex(c.offset) + " (" + Hex(c.length) +
                        " bytes) runs past the subpartition's " + Hex(s.size) + " bytes");
            }
            d.entries.push_back(c);
        }
        s.directory = std::move(d);
        for (const CpdEntry& c : s.directory->entries) {
            if (!Fits(c.offset, c.length, s.size)) {
                continue;
            }
            uint64_t at = s.offset + c.offset;
            // Every UCOD entry is read as a microcode patch, while in other types only IBBL, IBB
            // and OBB by name become volumes with absolute offsets.
            if (s.type == kUcod) {
                Patch(s, c, at);
            } else if (c.name == "IBBL" || c.name == "IBB" || c.name == "OBB") {
                img_.volumes.push_back({s.type_name + "/" + c.name, at, c.length});
            }
            // IBBP.man and BPM.met are taken only from IBBP subpartitions; a later IBBP overwrites
            // what an earlier one set.
            if (s.type == kIbbp && c.name == "IBBP.man") {
                ManifestAt(s.place + "/" + c.name, at, c.length);
            }
            if (s.type == kIbbp && c.name == "BPM.met") {
                img_.chain.boot_policy_at = at;
                img_.chain.boot_policy_size = c.length;
            }
        }
    }

    void Patch(Subpartition& s, const CpdEntry& c, uint64_t at) {
        std::string place = s.place + "/" + c.name;
        if (c.length < sizeof(MICROCODE_HEADER)) {
            Add("microcode", place, "too short for a microcode header");
            return;
        }
        auto h = ReadRecord<MICROCODE_HEADER>(b_, at);
        // A DataSize of zero is the microcode header's convention for a fixed 2048-byte patch.
        uint32_t total = h.DataSize == 0 ? 2048 : h.TotalSize;
        // A patch that claims more than its entry is listed as the entry.
        Microcode m{c.name,
                    at,
                    h.Revision,
                    h.Date,
                    h.ProcessorSignature,
                    total <= c.length ? total : uint32_t(c.length),
                    false};
        // A patch that fails these shape checks keeps checksum_ok false and is not summed.
        if (h.HeaderVersion != 1 || total > c.length || total % 4 != 0 || total < 48) {
            Add("microcode", place,
                "header version " + std::to_string(h.HeaderVersion) + ", total size " + Hex(total) +
                    " in an entry of " + Hex(c.length) + " bytes");
        } else {
            uint32_t sum = 0;
            // The sum runs over every dword including the checksum field and must be zero modulo
            // 2^32.
            for (uint64_t i = 0; i < total; i += 4) {
                sum += ReadRecord<uint32_t>(b_, at + i);
            }
            m.checksum_ok = sum == 0;
            if (!m.checksum_ok) {
                Add("microcode-checksum", place, "the patch's 32-bit sum is " + Hex(sum));
            }
        }
        s.microcode.push_back(m);
    }

    // ------------------------------------------------------- chain of trust --

    void ManifestAt(const std::string& place, uint64_t at, uint64_t length) {
        // $MN2 sizes count dwords, so each is multiplied by 4. The header length, 256-byte
        // modulus, one-dword exponent and overall size are all checked before anything is hashed.
        if (length < sizeof(MANIFEST_HEADER)) {
            Add("manifest-header", place, "too short for a $MN2 header");
            return;
        }
        auto h = ReadRecord<MANIFEST_HEADER>(b_, at);
        uint64_t size = uint64_t(h.Size) * 4;
        if (h.Marker != kManifestMarker || uint64_t(h.HeaderLength) * 4 != sizeof h ||
            h.ModulusSize * 4 != kManifestRsaBytes || h.ExponentSize != 1 || size < sizeof h ||
            size > length) {
            Add("manifest-header", place,
                "not a $MN2 manifest with an RSA-2048 key (marker, header length, key sizes or "
                "size " +
                    Hex(size) + " in an entry of " + Hex(length) + " bytes)");
            return;
        }
        Manifest m;
        m.offset = at;
        m.length = size;
        m.date = h.Date;
        std::copy(std::begin(h.Version), std::end(h.Version), m.version);
        m.security_version = h.SecurityVersion;
        // The header stores the modulus little-endian; reversing it gives the big-endian form that
        // RsaVerify and RsaKey use.
        m.modulus.assign(std::rbegin(h.Modulus), std::rend(h.Modulus));
        m.exponent = h.Exponent;
        ByteView man = b_.subspan(at, size);
        // The key hash covers the modulus as stored and the four exponent bytes, and it is
        // compared with UEP's OEM key hash.
        m.key_hash = Sha256({man.subspan(offsetof(MANIFEST_HEADER, Modulus), kManifestRsaBytes),
                             man.subspan(offsetof(MANIFEST_HEADER, Exponent), 4)});
        // The signed bytes leave out the span from 0x80 to the end of the header, which holds the
        // key and signature.
        Digest signed_digest = Sha256({man.subspan(0, 0x80), man.subspan(sizeof h)});
        Bytes sig(std::rbegin(h.Signature), std::rend(h.Signature));
        m.signature_ok = RsaVerify(m.modulus, m.exponent, sig, signed_digest);
        // Each extension's Length steps to the next one; a length too small to advance, or running
        // past the manifest, stops the walk.
        for (uint64_t x = sizeof h; x + sizeof(EXTENSION_HEADER) <= size;) {
            auto e = ReadRecord<EXTENSION_HEADER>(man, x);
            if (e.Length < sizeof(EXTENSION_HEADER) || e.Length > size - x) {
                Add("manifest-extension", place,
                    "extension " + Hex(e.Type) + " at " + Hex(x) + " claims " + Hex(e.Length) +
                        " bytes");
                break;
            }
            m.extensions.push_back({e.Type, ExtensionName(e.Type), x, e.Length});
            if (e.Type == kExtSignedPackageInfo) {
                // Only whole module records after the package info are read; BPM.met's hash is
                // stored reversed, and bpm_hash_at keeps its absolute offset for editing.
                for (uint64_t y = x + sizeof(SIGNED_PACKAGE_INFO);
                     y + sizeof(SIGNED_PACKAGE_MODULE) <= x + e.Length;
                     y += sizeof(SIGNED_PACKAGE_MODULE)) {
                    auto mod = ReadRecord<SIGNED_PACKAGE_MODULE>(man, y);
                    if (NameOf(mod.Name, 12) == "BPM.met") {
                        Digest d;
                        std::copy(std::rbegin(mod.Hash), std::rend(mod.Hash), d.begin());
                        m.bpm_hash = d;
                        m.bpm_hash_at = at + y + offsetof(SIGNED_PACKAGE_MODULE, Hash);
                    }
                }
            }
            x += e.Length;
        }
        img_.chain.manifest = std::move(m);
    }

    static std::string ExtensionName(uint32_t type) {
        switch (type) {
        case kExtSignedPackageInfo:
            return "Signed Package Info";
        case kExtBootPolicy:
            return "Boot Policy";
        default:
            return "extension " + Hex(type);
        }
    }

    void ChainOfTrust() {
        Chain& c = img_.chain;
        // With neither IBBP.man nor BPM.met, nothing is reported.
        if (!c.manifest && !c.boot_policy_at) {
            return; // an image without verified boot
        }
        std::optional<BOOT_POLICY> bp;
        if (c.boot_policy_at) {
            if (*c.boot_policy_size >= sizeof(BOOT_POLICY)) {
                bp = ReadRecord<BOOT_POLICY>(b_, *c.boot_policy_at);
            }
            // An unusable boot policy is dropped, so no stored hashes are compared.
            if (!bp || bp->Header.Type != kExtBootPolicy || bp->HashCount != 3) {
                Add("boot-policy", "IBBP/BPM.met", "not a boot policy with three hashes");
                bp.reset();
            }
        } else {
            Add("boot-policy", "IBBP/BPM.met", "IBBP has no BPM.met");
        }
        for (int i = 0; i < 3; ++i) {
            ChainHash h;
            h.entry = kBootPolicyEntries[i];
            if (bp) {
                Digest d;
                std::copy(std::begin(bp->Hashes[i].Digest), std::end(bp->Hashes[i].Digest),
                          d.begin());
                h.stored = d;
            }
            for (const VolumeEntry& v : img_.volumes) {
                // Matching "/" plus the name as a suffix keeps "IBB" from matching "IBBL"; a later
                // matching volume replaces an earlier one's hash.
                if (v.place.size() > h.entry.size() &&
                    v.place.compare(v.place.size() - h.entry.size() - 1, std::string::npos,
                                    "/" + h.entry) == 0) {
                    h.actual = Sha256(b_.subspan(v.offset, v.length));
                }
            }
            // A stored hash with no volume is reported, but a volume with no stored hash is not.
            if (h.stored && !h.actual) {
                Add("hash-" + h.entry, "IBBP/BPM.met",
                    "BPM.met holds a hash of " + h.entry + ", but the image has no " + h.entry);
            } else if (h.stored && *h.stored != *h.actual) {
                Add("hash-" + h.entry, "IBBP/BPM.met",
                    "the SHA-256 of " + h.entry + " does not match BPM.met's (stale)");
            }
            c.hashes.push_back(h);
        }
        if (!c.manifest) {
            Add("manifest-header", "IBBP/IBBP.man", "IBBP has no readable IBBP.man");
            return;
        }
        if (c.boot_policy_at) {
            // Hashes the whole BPM.met entry and compares it with the module hash in un-reversed
            // form.
            Digest actual = Sha256(b_.subspan(*c.boot_policy_at, *c.boot_policy_size));
            if (!c.manifest->bpm_hash) {
                Add("hash-BPM.met", "IBBP/IBBP.man", "IBBP.man lists no hash of BPM.met");
            } else if (*c.manifest->bpm_hash != actual) {
                Add("hash-BPM.met", "IBBP/IBBP.man",
                    "the SHA-256 of BPM.met does not match IBBP.man's module hash (stale)");
            }
        }
        if (!c.manifest->signature_ok) {
            Add("signature", "IBBP/IBBP.man",
                "IBBP.man's RSA signature does not verify with its own key");
        }
        if (!c.oem_key_hash) {
            Add("oem-key", "UEP", "the image carries no OEM key hash (UEP)");
        } else if (*c.oem_key_hash != c.manifest->key_hash) {
            Add("oem-key", "IBBP/IBBP.man",
                "IBBP.man's key is not the OEM key whose hash UEP carries");
        }
    }

    ByteView b_;
    Image img_;
};

} // namespace

// Revision 2 is a CRC-32 over the directory with the bytes from the checksum field to the end of
// CPD_HEADER_2 zeroed. The others use an 8-bit sum of every byte but the checksum byte, negated so
// that the total including the checksum is 0 mod 256; a sum of 0x37 gives 0xC9.
uint32_t CpdChecksum(ByteView directory, unsigned revision) {
    if (revision == 2) {
        Bytes copy(directory.begin(), directory.end());
        for (size_t i = offsetof(CPD_HEADER_2, Checksum); i < sizeof(CPD_HEADER_2); ++i) {
            if (i < copy.size()) {
                copy[i] = 0;
            }
        }
        return lzma_crc32(copy.data(), copy.size(), 0);
    }
    uint8_t sum = 0;
    for (size_t i = 0; i < directory.size(); ++i) {
        sum = uint8_t(sum + (i == offsetof(CPD_HEADER, Checksum) ? 0 : directory[i]));
    }
    return uint8_t(0x100 - sum);
}

// Needs the full 4 KiB descriptor and its signature.
bool HasDescriptor(ByteView image) {
    return image.size() >= kDescriptorSize &&
           ReadRecord<uint32_t>(image, kDescriptorSignatureAt) == kDescriptorSignature;
}

// Only a missing descriptor throws; everything else ends up in the Image's problems.
Image Read(ByteView image, const std::string& name) {
    if (!HasDescriptor(image)) {
        throw FormatError(name + ": no flash descriptor (signature " + Hex(kDescriptorSignature) +
                          " at " + Hex(kDescriptorSignatureAt) + ")");
    }
    return Reader(image).Run();
}

// Unknown types are named "type N", so any value has a name.
std::string TypeName(uint16_t type) {
    static const char* const kNames[] = {
        "SMIP", "RBEP", "FTPR",       "UCOD",         "IBBP",         "S-BPDT",  "OBBP",
        "NFTP", "ISHP", "DLMP",       "IFP_OVERRIDE", "DEBUG_TOKENS", "UFS_PHY", "UFS_GPP",
        "PMCP", "IUNP", "NVM_CONFIG", "UEP",          "UFS_RATE_B"};
    if (type < std::size(kNames)) {
        return kNames[type];
    }
    return "type " + std::to_string(type);
}

// Only types 0 through kUfsRateB are searched, so a "type N" string returns nullopt.
std::optional<uint16_t> TypeOfName(const std::string& name) {
    for (uint16_t t = 0; t <= kUfsRateB; ++t) {
        if (TypeName(t) == name) {
            return t;
        }
    }
    return std::nullopt;
}

std::string RegionName(unsigned index) {
    static const char* const kNames[] = {"Descriptor", "BIOS",
                                         "ME",         "GbE",
                                         "PDR",        "Device Expansion 1",
                                         "BIOS2",      "region 7",
                                         "EC",         "Device Expansion 2",
                                         "IE",         "10GbE 1",
                                         "10GbE 2",    "region 13",
                                         "region 14",  "PTT"};
    return index < std::size(kNames) ? kNames[index] : "region " + std::to_string(index);
}

// The LBP prefix takes a single digit: "LBP2/OBBP/OBB" gives lbp 2, sub "OBBP" and entry "OBB".
// Without a second slash, has_entry stays false, while "IBBP/" sets it with an empty entry.
Path SplitPath(const std::string& path) {
    Path p;
    std::string rest = path;
    if (rest.rfind("LBP", 0) == 0 && rest.size() > 4 && rest[4] == '/') {
        p.lbp = unsigned(rest[3] - '0');
        rest = rest.substr(5);
    }
    size_t slash = rest.find('/');
    p.sub = rest.substr(0, slash);
    if (slash != std::string::npos) {
        p.entry = rest.substr(slash + 1);
        p.has_entry = true;
    }
    return p;
}

std::optional<Span> Find(const Image& image, const std::string& path) {
    // Region names are tried first, and they must match the whole path.
    for (const Region& r : image.regions) {
        if (r.name == path) {
            return Span{r.base, r.end - r.base};
        }
    }
    Path want = SplitPath(path);
    for (const BootPartition& p : image.partitions) {
        if (want.lbp != 0 && p.number != want.lbp) {
            continue;
        }
        for (const Subpartition& s : p.subpartitions) {
            if (s.type_name != want.sub || s.size == 0) {
                continue;
            }
            // A path without an entry, or with an empty one, gives the whole subpartition; entries
            // count only when they lie inside it.
            if (want.entry.empty()) {
                return Span{s.offset, s.size};
            }
            if (!s.directory) {
                continue;
            }
            for (const CpdEntry& c : s.directory->entries) {
                if (c.name == want.entry && c.offset + c.length <= s.size) {
                    return Span{s.offset + c.offset, c.length};
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace formats::ifwi
