// A Gemini Lake flash image read whole: the flash descriptor and its
// regions, the IFWI of the BIOS region (two logical boot partitions, each a
// BPDT with an optional S-BPDT), every "$CPD" subpartition directory, the
// IBBP manifest with its key and signature, the boot policy metadata, the
// microcode patches of UCOD and the chain of trust from the OEM key down to
// the hashes of IBBL, IBB and OBB.
//
// Reading never fails on what it finds inside the descriptor: every broken
// rule becomes a named Problem and the walk goes on with what it can still
// read. Only an input that has no flash descriptor is refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/ifwi/crypto.h"
#include "formats/ifwi/records.h"

namespace formats::ifwi {

// One broken rule. `name` is fixed text a script can match ("cpd-checksum",
// "hash-IBB", ...), `place` where it is ("LBP1/IBBP/$CPD"), `text` one line.
struct Problem {
    std::string name;
    std::string place;
    std::string text;
};

struct Region {
    unsigned index = 0;
    std::string name; // "Descriptor", "BIOS", "ME", ...
    uint64_t base = 0;
    uint64_t end = 0; // exclusive
};

struct CpdEntry {
    std::string name;
    uint64_t offset = 0; // from the subpartition's start
    uint64_t length = 0;
    bool huffman = false;
};

struct Directory {
    std::string name;
    uint64_t offset = 0; // in the image
    unsigned revision = 1;
    uint64_t header_length = 0;
    uint32_t checksum = 0;
    bool checksum_ok = false;
    std::vector<CpdEntry> entries;
};

struct Microcode {
    std::string name; // its directory entry
    uint64_t offset = 0;
    uint32_t revision = 0;
    uint32_t date = 0;
    uint32_t signature = 0;
    uint32_t size = 0;
    bool checksum_ok = false;
};

struct Subpartition {
    uint16_t type = 0;
    std::string type_name; // "IBBP", "S-BPDT", ...
    uint16_t flags = 0;
    uint64_t offset = 0; // in the image
    uint64_t size = 0;
    bool in_sbpdt = false;
    std::string place; // "LBP1/IBBP"
    std::optional<Directory> directory;
    std::vector<Microcode> microcode;
};

struct BootPartition {
    unsigned number = 1;
    uint64_t offset = 0; // in the image
    uint64_t end = 0;    // where the next one (or the BIOS region) begins
    uint32_t signature = 0;
    unsigned version = 0;
    uint32_t ifwi_version = 0;
    std::optional<uint64_t> sbpdt_offset;
    std::vector<Subpartition> subpartitions; // the BPDT's, then the S-BPDT's
};

// A manifest extension, as listed.
struct Extension {
    uint32_t type = 0;
    std::string name;
    uint64_t offset = 0; // in the manifest
    uint32_t length = 0;
};

struct Manifest {
    uint64_t offset = 0; // in the image
    uint64_t length = 0; // Size in bytes
    uint32_t date = 0;
    uint16_t version[4] = {};
    uint32_t security_version = 0;
    Bytes modulus; // big-endian
    uint32_t exponent = 0;
    std::vector<Extension> extensions;
    std::optional<Digest> bpm_hash;      // the module hash of BPM.met, as stored
    std::optional<uint64_t> bpm_hash_at; // in the image
    bool signature_ok = false;
    Digest key_hash{}; // of the modulus (little-endian) and exponent
};

// One of IBBL, IBB, OBB against BPM.met.
struct ChainHash {
    std::string entry; // "IBBL", "IBB", "OBB"
    std::optional<Digest> stored;
    std::optional<Digest> actual;
};

struct Chain {
    std::optional<Manifest> manifest;       // IBBP.man
    std::optional<uint64_t> boot_policy_at; // BPM.met in the image
    std::optional<uint64_t> boot_policy_size;
    std::vector<ChainHash> hashes;
    std::optional<Digest> oem_key_hash; // from UEP
};

// A volume-holding directory entry: IBBL, IBB, OBB.
struct VolumeEntry {
    std::string place; // "IBBP/IBB"
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct Image {
    uint64_t size = 0;
    std::vector<Region> regions;
    std::optional<Region> bios;
    std::vector<BootPartition> partitions;
    Chain chain;
    std::vector<VolumeEntry> volumes;
    std::vector<Problem> problems;
};

// Whether `image` starts with a flash descriptor.
bool HasDescriptor(ByteView image);
// Reads the whole of `image`; throws FormatError (naming `name`) only when
// it has no flash descriptor.
Image Read(ByteView image, const std::string& name);

// The checksum a "$CPD" directory (header and entries) should carry, its own
// field counted as zero: revision 1, the byte that makes the 8-bit sum 0;
// revision 2, the CRC-32 of the bytes.
uint32_t CpdChecksum(ByteView directory, unsigned revision);

// "SMIP", "S-BPDT", ...; "type N" for others.
std::string TypeName(uint16_t type);
// The region's name by its index ("BIOS", "Device Expansion 1", ...).
std::string RegionName(unsigned index);
// The BPDT type of a name as TypeName gives it, or none.
std::optional<uint16_t> TypeOfName(const std::string& name);

// A path split: [LBPn/]SUBPARTITION[/ENTRY]; lbp 0 when no partition is
// named (LBP1 first), entry empty when none is.
struct Path {
    unsigned lbp = 0;
    std::string sub;
    std::string entry;
    bool has_entry = false; // a '/' follows the subpartition
};
Path SplitPath(const std::string& path);

// Where something named by a path sits: "BIOS" (a region), "IBBP" or
// "LBP2/OBBP" (a subpartition, LBP1 first), "IBBP/IBB" (a directory entry).
struct Span {
    uint64_t offset = 0;
    uint64_t length = 0;
};
std::optional<Span> Find(const Image& image, const std::string& path);

} // namespace formats::ifwi
