/*
 * Replaces the bytes of one $CPD directory entry inside an image. Locate resolves a
 * [LBPn/]SUBPARTITION/ENTRY path against a parsed Image. ReplaceEntry then lays the subpartition
 * out again, rewrites the directory's lengths, offsets and checksum, and re-reads the edited
 * bytes, so that the chain of trust is updated at the offsets where things now lie. That update
 * runs from BPM.met's hash of the entry, to IBBP.man's hash of BPM.met, to IBBP.man's signature.
 * The image size and every byte outside the touched subpartition and the chain's records stay as
 * they were.
 */
#include "formats/ifwi/edit.h"

#include <algorithm>

#include "formats/base/error.h"
#include "formats/base/text.h"

namespace formats::ifwi {

namespace {

// The subpartition and entry a path names: [LBPn/]SUBPARTITION/ENTRY.
struct Target {
    // Points into the Image given to Locate, so that Image must outlive the Target.
    const Subpartition* sub = nullptr;
    size_t entry = 0;
};

// An lbp of 0 matches either boot partition; the first match in partition order and then table
// order wins, and subpartitions of size zero or without a directory are skipped.
Target Locate(const Image& img, const std::string& name, const std::string& path) {
    Path want = SplitPath(path);
    if (!want.has_entry) {
        throw FormatError(name + ": '" + path + "' names no directory entry (SUBPARTITION/ENTRY)");
    }
    for (const BootPartition& p : img.partitions) {
        if (want.lbp != 0 && p.number != want.lbp) {
            continue;
        }
        for (const Subpartition& s : p.subpartitions) {
            if (s.type_name != want.sub || s.size == 0 || !s.directory) {
                continue;
            }
            for (size_t i = 0; i < s.directory->entries.size(); ++i) {
                if (s.directory->entries[i].name == want.entry) {
                    return {&s, i};
                }
            }
        }
    }
    throw FormatError(name + ": no directory entry " + path);
}

// Returns the largest power of two up to 4 KiB that divides the offset; for example, 0x2400 gives
// 0x400, 0 gives 0x1000 and an odd offset gives 1.
uint64_t AlignOf(uint64_t offset) {
    for (uint64_t a = 0x1000; a > 1; a >>= 1) {
        if (offset % a == 0) {
            return a;
        }
    }
    return 1;
}

// Rounds up to a multiple of `a`; for example, AlignUp(0x1A30, 0x400) is 0x1C00. `a` must be
// nonzero.
uint64_t AlignUp(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

// Covers the header and entry table as parsed; the entry count does not change in an edit, so the
// parsed layout still applies. Revision 2 keeps a 32-bit field in CPD_HEADER_2, and the others
// keep a single byte.
void RewriteChecksum(Bytes& out, const Directory& d) {
    uint64_t end = d.header_length + d.entries.size() * sizeof(CPD_ENTRY);
    uint32_t sum = CpdChecksum(ByteView(out).subspan(d.offset, end), d.revision);
    if (d.revision == 2) {
        WriteRecord<uint32_t>(out, d.offset + offsetof(CPD_HEADER_2, Checksum), sum);
    } else {
        out[d.offset + offsetof(CPD_HEADER, Checksum)] = uint8_t(sum);
    }
}

} // namespace

// Works in three steps on a copy of the image: the subpartition's bytes, the directory records,
// then the chain of trust on a fresh Read. Throws before writing anything when the entry or a
// moved entry lies outside its subpartition, or when the moved entries no longer fit.
Bytes ReplaceEntry(ByteView image, const std::string& name, const std::string& path, ByteView data,
                   const SigningOptions& signing, EntryEditReport* report) {
    Image img = Read(image, name);
    Target t = Locate(img, name, path);
    const Subpartition& s = *t.sub;
    const Directory& d = *s.directory;
    const CpdEntry& e = d.entries[t.entry];
    EntryEditReport r;
    r.entry = s.type_name + "/" + e.name;
    r.old_length = e.length;
    r.new_length = data.size();
    if (e.offset + e.length > s.size) {
        throw FormatError(name + ": " + s.place + "/" + e.name + " runs past its subpartition");
    }

    // 1. The subpartition laid out again: the entry's new bytes, and the
    //    entries behind it moved to keep their alignment.
    Bytes out(image.begin(), image.end());
    Bytes sub(image.begin() + s.offset, image.begin() + s.offset + s.size);
    std::vector<std::pair<size_t, uint64_t>> placed; // entry index, new offset
    // An equal length overwrites in place, so no entry moves and `placed` stays empty.
    if (data.size() == e.length) {
        std::copy(data.begin(), data.end(), sub.begin() + e.offset);
    } else {
        std::vector<size_t> behind;
        for (size_t i = 0; i < d.entries.size(); ++i) {
            // Only entries that start after the edited one move; those before it, and any at the
            // same offset, stay where they are.
            if (i != t.entry && d.entries[i].offset > e.offset) {
                // An entry that moves is copied whole: it must lie in the
                // subpartition.
                const CpdEntry& x = d.entries[i];
                if (x.offset > s.size || x.length > s.size - x.offset) {
                    throw FormatError(name + ": " + s.place + "/" + x.name +
                                      " runs past its subpartition");
                }
                behind.push_back(i);
            }
        }
        // Laying the moved entries out in their original order keeps their relative order in the
        // rebuilt subpartition.
        std::sort(behind.begin(), behind.end(),
                  [&](size_t a, size_t b) { return d.entries[a].offset < d.entries[b].offset; });
        // Each moved entry keeps the alignment its old offset had; for example, new data ending at
        // 0x1A30 and a next entry that was at 0x2400 (aligned to 0x400) put that entry at 0x1C00.
        uint64_t end = e.offset + data.size();
        for (size_t i : behind) {
            const CpdEntry& x = d.entries[i];
            uint64_t at = AlignUp(end, AlignOf(x.offset));
            placed.push_back({i, at});
            end = at + x.length;
        }
        if (end > s.size) {
            throw FormatError(name + ": " + s.place + " has no room for " + r.entry + " of " +
                              Hex(data.size()) + " bytes: it needs " + Hex(end) +
                              " bytes and has " + Hex(s.size));
        }
        // The bytes before the edited entry are kept, and the rest starts as 0xFF, so gaps and
        // anything behind the edited entry that no moved entry covers become 0xFF.
        Bytes laid(sub.begin(), sub.begin() + e.offset);
        laid.resize(s.size, 0xFF);
        std::copy(data.begin(), data.end(), laid.begin() + e.offset);
        for (auto [i, at] : placed) {
            const CpdEntry& x = d.entries[i];
            std::copy(sub.begin() + x.offset, sub.begin() + x.offset + x.length, laid.begin() + at);
            if (at != x.offset) {
                r.moved.push_back(d.name + "/" + x.name + " " + Hex(x.offset) + " -> " + Hex(at));
            }
        }
        sub = std::move(laid);
    }
    // The rebuilt subpartition keeps its size, so nothing outside it shifts.
    std::copy(sub.begin(), sub.end(), out.begin() + s.offset);
    // 2. The directory: lengths, offsets and checksum.
    auto entry_at = [&](size_t i) { return d.offset + d.header_length + i * sizeof(CPD_ENTRY); };
    auto ce = ReadRecord<CPD_ENTRY>(out, entry_at(t.entry));
    ce.Length = uint32_t(data.size());
    WriteRecord(out, entry_at(t.entry), ce);
    for (auto [i, at] : placed) {
        auto x = ReadRecord<CPD_ENTRY>(out, entry_at(i));
        // Keeps the bits above kCpdOffsetMask, such as the Huffman flag, and replaces only the
        // offset bits.
        x.Offset = (x.Offset & ~kCpdOffsetMask) | uint32_t(at);
        WriteRecord(out, entry_at(i), x);
    }
    // The checksum covers the entry records, so it must be computed after they are rewritten.
    RewriteChecksum(out, d);

    // 3. The chain of trust, from the changed entry up.
    Image now = Read(out, name);
    const Chain& c = now.chain;
    int slot = -1;
    // Picks which of BPM.met's three hash slots belongs to the edited entry; -1 means the entry
    // has no slot there.
    for (int i = 0; i < 3; ++i) {
        if (e.name == kBootPolicyEntries[i]) {
            slot = i;
        }
    }
    // The same tests the reader applies to BPM.met (size, type, three hashes) gate the write, so
    // an unreadable boot policy is left alone.
    if (slot >= 0 && c.boot_policy_at && *c.boot_policy_size >= sizeof(BOOT_POLICY)) {
        auto bp = ReadRecord<BOOT_POLICY>(out, *c.boot_policy_at);
        if (bp.Header.Type == kExtBootPolicy && bp.HashCount == 3) {
            // Find succeeds here, because the entry was just written within its subpartition. The
            // slot is rewritten only when the hash changed.
            Span at = *Find(now, s.place + "/" + e.name);
            Digest h = Sha256(ByteView(out).subspan(at.offset, at.length));
            if (!std::equal(h.begin(), h.end(), bp.Hashes[slot].Digest)) {
                std::copy(h.begin(), h.end(), bp.Hashes[slot].Digest);
                WriteRecord(out, *c.boot_policy_at, bp);
                r.updated.push_back("BPM.met hash of " + e.name);
            }
        }
    }
    // Runs after the BPM.met update, so it hashes BPM.met as just written. IBBP.man holds that
    // hash byte-reversed, as the reader reverses it on reading, so it is reversed before the
    // compare and the write.
    if (c.manifest && c.boot_policy_at && c.manifest->bpm_hash_at) {
        Digest h = Sha256(ByteView(out).subspan(*c.boot_policy_at, *c.boot_policy_size));
        std::reverse(h.begin(), h.end());
        if (!std::equal(h.begin(), h.end(), out.begin() + *c.manifest->bpm_hash_at)) {
            std::copy(h.begin(), h.end(), out.begin() + *c.manifest->bpm_hash_at);
            r.updated.push_back("IBBP.man hash of BPM.met");
        }
    }
    const Manifest* before = img.chain.manifest ? &*img.chain.manifest : nullptr;
    if (c.manifest) {
        const Manifest& m = *c.manifest;
        ByteView man = ByteView(out).subspan(m.offset, m.length);
        // When the manifest's bytes and offset are unchanged, its signature is unaffected, so no
        // key is needed.
        bool same = before && before->offset == m.offset &&
                    std::equal(man.begin(), man.end(), image.begin() + m.offset);
        if (same) {
            r.signature = "unchanged";
        } else if (signing.key) {
            // A different key would produce a signature that the image's own manifest key cannot
            // verify.
            if (signing.key->modulus != m.modulus || signing.key->exponent != m.exponent) {
                throw FormatError(name + ": the key given is not IBBP.man's key (its modulus or "
                                         "exponent differ)");
            }
            // The signed bytes are the first 0x80 of the header and everything after the header,
            // which leaves the key and signature fields out, as in the reader's verification.
            Digest digest = Sha256({man.subspan(0, 0x80), man.subspan(sizeof(MANIFEST_HEADER))});
            Bytes sig = RsaSign(*signing.key, digest);
            // The manifest stores the signature little-endian, so the big-endian result is copied
            // in reverse.
            std::copy(sig.rbegin(), sig.rend(),
                      out.begin() + m.offset + offsetof(MANIFEST_HEADER, Signature));
            r.signature = "re-signed";
        } else if (before && before->signature_ok && !signing.allow_unsigned) {
            throw FormatError(name + ": the edit changes IBBP/IBBP.man, whose RSA signature "
                                     "would no longer verify: give the OEM private key "
                                     "(--key FILE) or allow an unsigned image");
        } else {
            r.signature =
                before && before->signature_ok ? "no longer verifies" : "did not verify before";
        }
    }
    if (report) {
        *report = std::move(r);
    }
    return out;
}

} // namespace formats::ifwi
