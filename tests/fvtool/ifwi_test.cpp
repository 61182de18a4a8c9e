// The Gemini Lake image reader and the entry edit on a small image made here
// (descriptor, LBP1 with UEP, IBBP and an S-BPDT holding OBBP, a signed
// IBBP.man): every check named on a damaged copy, the directory laid out
// again when an entry grows, refusals that name what is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "formats/base/error.h"
#include "formats/ifwi/edit.h"
#include "formats/ifwi/ifwi.h"

namespace {

using namespace formats::ifwi;

constexpr uint64_t kSize = 0x20000;
constexpr uint64_t kLbp = 0x1000;           // LBP1 at the BIOS region's start
constexpr uint64_t kIbbpAt = kLbp + 0x1000; // IBBP subpartition, 0x6000 bytes
constexpr uint64_t kIbbpBytes = 0x6000;
// The S-BPDT follows IBBP's 0x6000 bytes: kIbbpAt + 0x6000 = kLbp + 0x7000.
constexpr uint64_t kSbpdtAt = kLbp + 0x7000;
constexpr uint64_t kObbpAt = kLbp + 0x8000; // listed in the S-BPDT, 0x2000 bytes

std::string ReadText(const std::string& name) {
    std::ifstream f(std::filesystem::path(__FILE__).parent_path() / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

RsaKey Key(const char* file = "ifwi_test_key.pem") {
    return ReadRsaKey(ReadText(file), file);
}

// A $CPD header and entries at `at`, checksum right.
void Directory(Bytes& b, uint64_t at, const char* name,
               const std::vector<std::tuple<const char*, uint32_t, uint32_t>>& entries) {
    // The field before the name is the checksum byte at offset 11. It starts at 0, so the sum
    // below runs over a zeroed checksum.
    CPD_HEADER h{kCpdMarker, uint32_t(entries.size()), 1, 1, 0x10, 0, {}};
    std::memcpy(h.Name, name, 4);
    WriteRecord(b, at, h);
    for (size_t i = 0; i < entries.size(); ++i) {
        CPD_ENTRY e{};
        std::memcpy(e.Name, std::get<0>(entries[i]),
                    std::min(sizeof e.Name, std::strlen(std::get<0>(entries[i]))));
        e.Offset = std::get<1>(entries[i]);
        e.Length = std::get<2>(entries[i]);
        // Entries are 24 bytes each and follow the 16-byte header, so entry 2 of the IBBP
        // directory sits at kIbbpAt + 64.
        WriteRecord(b, at + 16 + i * 24, e);
    }
    uint8_t sum = 0;
    // Sums header and entries; for four entries that is 16 + 96 = 112 bytes.
    for (size_t i = 0; i < 16 + entries.size() * 24; ++i) {
        sum = uint8_t(sum + b[at + i]);
    }
    // The byte makes the 8-bit sum zero. A sum of 0x37 gives 0xC9, and a sum of 0 gives 0x100,
    // which truncates to 0.
    b[at + 11] = uint8_t(0x100 - sum);
}

// The manifest's length is Size counted in 4-byte words. The hash takes its first 0x80 bytes plus
// everything after the header, and the signature is stored byte-reversed in the header.
void Sign(Bytes& b, uint64_t man, const RsaKey& key) {
    auto h = ReadRecord<MANIFEST_HEADER>(b, man);
    ByteView m = ByteView(b).subspan(man, h.Size * 4);
    Bytes sig = RsaSign(key, Sha256({m.subspan(0, 0x80), m.subspan(sizeof h)}));
    std::copy(sig.rbegin(), sig.rend(), b.begin() + man + offsetof(MANIFEST_HEADER, Signature));
}

// The chain written from the entries as they are.
void Chain(Bytes& b, const RsaKey& key) {
    // These offsets inside IBBP match the IBBP.man and BPM.met entries that SmallImage writes into
    // the directory.
    const uint64_t man = kIbbpAt + 0x70, bpm = kIbbpAt + 0x380;
    BOOT_POLICY p{{kExtBootPolicy, sizeof(BOOT_POLICY)}, 3, {}};
    // IBBL and IBB are taken from directory entries 2 and 3 as they are now, so a moved or resized
    // entry is hashed at its new place. OBB stays at its fixed place in OBBP.
    const std::pair<uint64_t, uint64_t> parts[3] = {
        {kIbbpAt + ReadRecord<CPD_ENTRY>(b, kIbbpAt + 16 + 2 * 24).Offset,
         ReadRecord<CPD_ENTRY>(b, kIbbpAt + 16 + 2 * 24).Length},
        {kIbbpAt + ReadRecord<CPD_ENTRY>(b, kIbbpAt + 16 + 3 * 24).Offset,
         ReadRecord<CPD_ENTRY>(b, kIbbpAt + 16 + 3 * 24).Length},
        {kObbpAt + 0x1000, 0x1000}};
    for (int i = 0; i < 3; ++i) {
        // Policy digests are stored in byte order, while the BPM.met hash below is stored
        // reversed.
        Digest d = Sha256(ByteView(b).subspan(parts[i].first, parts[i].second));
        p.Hashes[i] = {kHashSha256, 32, {}};
        std::copy(d.begin(), d.end(), p.Hashes[i].Digest);
    }
    WriteRecord(b, bpm, p);
    MANIFEST_HEADER h{};
    h.ModuleType = 4;
    h.HeaderLength = sizeof h / 4;
    h.HeaderVersion = 0x10000;
    h.ModuleVendor = 0x8086;
    // Counts the header plus 0x68 bytes of extensions in words, the same length as IBBP.man's
    // directory entry.
    h.Size = (sizeof h + 0x68) / 4;
    h.Marker = kManifestMarker;
    h.ModulusSize = 64;
    h.ExponentSize = 1;
    // The modulus is stored in the reverse of key.modulus's byte order.
    std::copy(key.modulus.rbegin(), key.modulus.rend(), h.Modulus);
    h.Exponent = key.exponent;
    WriteRecord(b, man, h);
    SIGNED_PACKAGE_INFO spi{{kExtSignedPackageInfo, 0x68}, {'I', 'B', 'B', 'P'}, 0, {}, 0, {}};
    WriteRecord(b, man + sizeof h, spi);
    SIGNED_PACKAGE_MODULE mod{"BPM.met", 3, kHashSha256, 32, sizeof(BOOT_POLICY), {}};
    Digest d = Sha256(ByteView(b).subspan(bpm, sizeof(BOOT_POLICY)));
    std::copy(d.rbegin(), d.rend(), mod.Hash);
    WriteRecord(b, man + sizeof h + sizeof spi, mod);
    // Signing comes last, because the signed bytes include the module record that holds the boot
    // policy's digest.
    Sign(b, man, key);
}

Bytes SmallImage() {
    // Fills with 0xFF so unwritten space reads as erased flash.
    Bytes b(kSize, 0xFF);
    DESCRIPTOR_MAP map{kDescriptorSignature, 0x00040003, 0x10100208, 0x30};
    WriteRecord(b, kDescriptorSignatureAt, map);
    // All 16 region registers start unused; only the descriptor and BIOS registers are then set.
    for (unsigned i = 0; i < 16; ++i) {
        WriteRecord<uint32_t>(b, 0x40 + 4 * i, kRegionUnusedBase);
    }
    WriteRecord<uint32_t>(b, 0x40, 0);          // descriptor 0x0-0xFFF
    // A register holds base and limit in 4 KiB units. The region-bounds case writes 0x003F0001,
    // which moves the limit to 0x3FFFF, past the 0x20000-byte image.
    WriteRecord<uint32_t>(b, 0x44, 0x001F0001); // BIOS 0x1000-0x1FFFF
    // LBP1: UEP, IBBP, S-BPDT; the S-BPDT lists OBBP.
    BPDT_HEADER h{kBpdtSignature, 3, 1, 0, 0, {}};
    // BPDT entries are 12 bytes each after a 24-byte header. Their offsets are relative to LBP1,
    // so IBBP's offset is 0x1000.
    WriteRecord(b, kLbp, h);
    // The UEP entry points 0x200 into LBP1, where the record with the key hash is written last.
    WriteRecord(b, kLbp + 24, BPDT_ENTRY{kUep, 0, 0x200, sizeof(UEP_RECORD)});
    WriteRecord(b, kLbp + 36,
                BPDT_ENTRY{BpdtType::kIbbp, 0, uint32_t(kIbbpAt - kLbp), uint32_t(kIbbpBytes)});
    WriteRecord(b, kLbp + 48, BPDT_ENTRY{BpdtType::kSbpdt, 0, uint32_t(kSbpdtAt - kLbp), 0x1000});
    // The S-BPDT has one entry, and OBBP's offset in it is still measured from LBP1's start.
    BPDT_HEADER s{kBpdtSignature, 1, 1, 0, 0, {}};
    WriteRecord(b, kSbpdtAt, s);
    WriteRecord(b, kSbpdtAt + 24, BPDT_ENTRY{BpdtType::kObbp, 0, uint32_t(kObbpAt - kLbp), 0x2000});
    Directory(b, kIbbpAt, "IBBP",
              {{"IBBP.man", 0x70, uint32_t(sizeof(MANIFEST_HEADER) + 0x68)},
               {"BPM.met", 0x380, sizeof(BOOT_POLICY)},
               {"IBBL", 0x1000, 0x1000},
               {"IBB", 0x2000, 0x2000}});
    Directory(b, kObbpAt, "OBBP", {{"OBB", 0x1000, 0x1000}});
    // Each body gets a different byte pattern, so each has its own hash.
    for (uint64_t i = 0; i < 0x1000; ++i) {
        b[kIbbpAt + 0x1000 + i] = uint8_t(i * 7);
        b[kIbbpAt + 0x2000 + i] = uint8_t(i * 13);
        b[kObbpAt + 0x1000 + i] = uint8_t(i * 3);
    }
    RsaKey key = Key();
    Chain(b, key);
    // The OEM key hash covers 260 bytes from the manifest's Modulus field on, so it can only be
    // taken after Chain has written the key.
    ByteView mod = ByteView(b).subspan(kIbbpAt + 0x70 + offsetof(MANIFEST_HEADER, Modulus), 260);
    UEP_RECORD u{kUepMarker, 0, {}};
    Digest kh = Sha256(mod);
    std::copy(kh.begin(), kh.end(), u.OemKeyHash);
    WriteRecord(b, kLbp + 0x200, u);
    return b;
}

std::vector<std::string> Names(const Image& img) {
    std::vector<std::string> n;
    for (const auto& p : img.problems) {
        n.push_back(p.name);
    }
    return n;
}

bool Has(const Image& img, const std::string& name) {
    auto n = Names(img);
    return std::find(n.begin(), n.end(), name) != n.end();
}

// Prints one line per problem with its place and text when an expectation fails.
std::string All(const Image& img) {
    std::string s;
    for (const auto& p : img.problems) {
        s += p.name + " (" + p.place + ": " + p.text + ")\n";
    }
    return s;
}

// Built and read once for the whole run. Tests that change bytes build their own copy with
// SmallImage.
const Image& Original() {
    static const Bytes b = SmallImage();
    static const Image img = Read(b, "t");
    return img;
}

TEST(Ifwi, ReadsTheSmallImageWhole) {
    const Image& img = Original();
    EXPECT_TRUE(img.problems.empty()) << All(img);
    ASSERT_EQ(img.partitions.size(), 1u);
    ASSERT_EQ(img.volumes.size(), 3u);
    EXPECT_EQ(img.volumes[0].place, "IBBP/IBBL");
    EXPECT_EQ(img.volumes[2].place, "OBBP/OBB");
    ASSERT_TRUE(img.chain.manifest);
    EXPECT_TRUE(img.chain.manifest->signature_ok);
    auto ibb = Find(img, "IBBP/IBB");
    ASSERT_TRUE(ibb);
    EXPECT_EQ(ibb->offset, kIbbpAt + 0x2000);
    EXPECT_TRUE(Find(img, "LBP1/OBBP"));
    // Only LBP1 exists, so a path through LBP2 finds nothing.
    EXPECT_FALSE(Find(img, "LBP2/OBBP"));
    EXPECT_EQ(Find(img, "BIOS")->length, kSize - 0x1000);
}

// Damaged copies: each gives its named problem.
TEST(Ifwi, EachDamageIsNamed) {
    struct Case {
        const char* problem;
        std::function<void(Bytes&)> damage;
    };
    // Each case changes one field. In the alignment case, IBBP's length becomes 0x5FF0. In the
    // sbpdt-bounds case, an entry count of 400 needs 400 × 12 bytes, past the S-BPDT's 0x1000. In
    // the cpd-entry-bounds case, IBB's length of 0x9000 runs past IBBP.
    const Case cases[] = {
        {"descriptor-map", [](Bytes& b) { b[0x16] = 0xFF; }}, // FRBA 0xFF0
        {"region-bounds", [](Bytes& b) { WriteRecord<uint32_t>(b, 0x44, 0x003F0001); }},
        {"region-overlap", [](Bytes& b) { WriteRecord<uint32_t>(b, 0x50, 0x00100010); }},
        {"cpd-checksum", [](Bytes& b) { b[kIbbpAt + 11] ^= 1; }},
        {"cpd-entry-bounds",
         [](Bytes& b) { WriteRecord<uint32_t>(b, kIbbpAt + 16 + 3 * 24 + 16, 0x9000); }},
        {"entry-bounds", [](Bytes& b) { WriteRecord<uint32_t>(b, kLbp + 36 + 8, 0x40000); }},
        {"alignment", [](Bytes& b) { WriteRecord<uint32_t>(b, kLbp + 36 + 8, kIbbpBytes - 0x10); }},
        {"sbpdt-bounds", [](Bytes& b) { WriteRecord<uint16_t>(b, kSbpdtAt + 4, 400); }},
        {"hash-IBBL", [](Bytes& b) { b[kIbbpAt + 0x1010] ^= 1; }},
        {"hash-OBB", [](Bytes& b) { b[kObbpAt + 0x1010] ^= 1; }},
        {"hash-BPM.met", [](Bytes& b) { b[kIbbpAt + 0x380 + 20] ^= 1; }},
        {"signature", [](Bytes& b) { b[kIbbpAt + 0x70 + 0x200] ^= 1; }},
        {"oem-key", [](Bytes& b) { b[kLbp + 0x200 + 8] ^= 1; }},
        {"manifest-header", [](Bytes& b) { b[kIbbpAt + 0x70 + 0x1C] = 'X'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        // Builds a fresh image for each case, so each damage is seen alone.
        Bytes b = SmallImage();
        c.damage(b);
        Image img = Read(b, "t");
        EXPECT_TRUE(Has(img, c.problem)) << All(img);
    }
}

TEST(Ifwi, NoDescriptorIsRefused) {
    // 0x2000 erased bytes hold no descriptor, and Read throws instead of listing a problem.
    Bytes b(0x2000, 0xFF);
    EXPECT_THROW(Read(b, "t"), formats::FormatError);
}

// An entry that grows moves the entries behind it (keeping their 4 KiB
// alignment); the directory, the hashes and the signature follow; nothing
// outside IBBP changes.
TEST(IfwiEdit, GrowingIblMovesIbbAndKeepsTheChain) {
    Bytes b = SmallImage();
    // 0x1000 + 0x1800 = 0x2800 runs into IBB. IBB moves to the next 4 KiB boundary, 0x3000, and
    // 0x3000 + 0x2000 still ends at IBBP's 0x6000.
    Bytes ibbl(0x1800, 0x42);
    SigningOptions s;
    s.key = Key();
    EntryEditReport r;
    Bytes out = ReplaceEntry(b, "t", "IBBP/IBBL", ibbl, s, &r);
    Image img = Read(out, "t");
    EXPECT_TRUE(img.problems.empty()) << All(img);
    EXPECT_EQ(Find(img, "IBBP/IBB")->offset, kIbbpAt + 0x3000);
    EXPECT_EQ(r.signature, "re-signed");
    // IBB is the only entry behind IBBL, so it alone moves.
    ASSERT_EQ(r.moved.size(), 1u);
    EXPECT_EQ(r.updated.size(), 2u);
    // The bytes before IBBP and after its 0x6000 bytes match the original, so LBP1, the UEP
    // record, the S-BPDT and OBBP are untouched.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + kIbbpAt, b.begin()));
    EXPECT_TRUE(std::equal(out.begin() + kIbbpAt + kIbbpBytes, out.end(),
                           b.begin() + kIbbpAt + kIbbpBytes));
    // And back: the original, byte for byte.
    Bytes old(b.begin() + kIbbpAt + 0x1000, b.begin() + kIbbpAt + 0x2000);
    // Putting the old 0x1000 bytes back moves IBB back to 0x2000 and re-signs, and the result
    // equals the original.
    Bytes back = ReplaceEntry(out, "t", "IBBP/IBBL", old, s, nullptr);
    EXPECT_EQ(back, b);
}

TEST(IfwiEdit, Refusals) {
    Bytes b = SmallImage();
    struct Case {
        const char* name;
        const char* path;
        size_t size;
        std::optional<RsaKey> key;
        bool allow_unsigned;
        const char* message; // empty: done
    };
    // In "no room", IBBL keeps 0x1000 to 0x2000, so a 0x5000-byte IBB would end at 0x7000, past
    // IBBP's 0x6000. In "unsigned on request", allow_unsigned lets the edit through, and the
    // signature is the only problem left.
    const Case cases[] = {
        {"no room", "IBBP/IBB", 0x5000, Key(), false, "needs 0x7000 bytes and has 0x6000"},
        {"no key", "IBBP/IBB", 0x2000, std::nullopt, false, "signature would no longer verify"},
        {"another key", "IBBP/IBB", 0x2000, Key("ifwi_other_key.pem"), false, "not IBBP.man's key"},
        {"no such entry", "IBBP/FOO", 0x10, Key(), false, "no directory entry IBBP/FOO"},
        {"unsigned on request", "OBBP/OBB", 0x1000, std::nullopt, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SigningOptions s{c.key, c.allow_unsigned};
        Bytes data(c.size, 0x17);
        // An empty message marks the case that must succeed.
        if (*c.message == 0) {
            EntryEditReport r;
            Bytes out = ReplaceEntry(b, "t", c.path, data, s, &r);
            EXPECT_EQ(r.signature, "no longer verifies");
            EXPECT_EQ(Names(Read(out, "t")), std::vector<std::string>{"signature"});
            continue;
        }
        try {
            ReplaceEntry(b, "t", c.path, data, s, nullptr);
            // Reached only if ReplaceEntry returned instead of throwing.
            ADD_FAILURE() << "no refusal";
        } catch (const formats::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

} // namespace

namespace {

// OBBP's directory as revision 2: a 20-byte header ending in the CRC-32 of
// header and entries.
Bytes WithRevision2Obbp() {
    Bytes b = SmallImage();
    // The size field is sizeof(CPD_HEADER_2), and the 32-bit checksum field stays 0 while the CRC
    // is taken.
    CPD_HEADER_2 h{kCpdMarker, 1, 2, 1, sizeof(CPD_HEADER_2), 0, {'O', 'B', 'B', 'P'}, 0};
    CPD_ENTRY e{"OBB", 0x1000, 0x1000, 0};
    WriteRecord(b, kObbpAt, h);
    WriteRecord(b, kObbpAt + sizeof h, e);
    // CpdChecksum with revision 2 takes the CRC-32 over header and entry, with the checksum field
    // still zero.
    uint32_t crc = CpdChecksum(ByteView(b).subspan(kObbpAt, sizeof h + sizeof e), 2);
    WriteRecord<uint32_t>(b, kObbpAt + offsetof(CPD_HEADER_2, Checksum), crc);
    return b;
}

TEST(Ifwi, Revision2DirectoriesAreReadCheckedAndKeptRight) {
    Bytes b = WithRevision2Obbp();
    Image img = Read(b, "t");
    EXPECT_TRUE(img.problems.empty()) << All(img);
    Bytes damaged = b;
    // 0x14 is the first byte after the 20-byte header.
    damaged[kObbpAt + 0x14] ^= 1; // the entry's name
    EXPECT_TRUE(Has(Read(damaged, "t"), "cpd-checksum"));
    // OBB shrinks: the directory's CRC-32 follows.
    SigningOptions s;
    s.key = Key();
    // OBB shrinks from 0x1000 to 0x800. Its hash in the boot policy changes with it, so the editor
    // needs the key to re-sign.
    Bytes out = ReplaceEntry(b, "t", "OBBP/OBB", Bytes(0x800, 0x33), s, nullptr);
    Image now = Read(out, "t");
    EXPECT_TRUE(now.problems.empty()) << All(now);
    EXPECT_EQ(Find(now, "OBBP/OBB")->length, 0x800u);
}

} // namespace
