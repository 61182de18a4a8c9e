// The exact records of a Gemini Lake flash image outside its firmware
// volumes: the flash descriptor's map and region registers, the boot
// partition descriptor tables (BPDT, S-BPDT), the "$CPD" subpartition
// directories, the "$MN2" manifest of IBBP with its extensions, the boot
// policy metadata (BPM.met) and microcode patch headers. All little-endian,
// none aligned in the image: read and written with ReadRecord/WriteRecord
// (formats/base/bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/base/bytes.h"

namespace formats::ifwi {

using formats::Bytes;
using formats::ByteView;
using formats::ReadRecord;
using formats::WriteRecord;

// ------------------------------------------------------- flash descriptor --

// The descriptor sits at the image's start; its signature at 0x10.
constexpr uint32_t kDescriptorSignature = 0x0FF0A55A;
constexpr uint64_t kDescriptorSignatureAt = 0x10;

struct DESCRIPTOR_MAP {
    uint32_t Signature; // kDescriptorSignature
    uint32_t FlMap0;    // FCBA bits 7:0 (<< 4), NC 9:8, FRBA 23:16 (<< 4), NR 26:24
    uint32_t FlMap1;    // FMBA 7:0, NM 10:8, FPSBA 23:16, ISL 31:24
    uint32_t FlMap2;    // FMSBA 7:0, MSL 15:8
};
static_assert(sizeof(DESCRIPTOR_MAP) == 16);
static_assert(offsetof(DESCRIPTOR_MAP, FlMap0) == 4);
static_assert(offsetof(DESCRIPTOR_MAP, FlMap2) == 12);

// FLREGn: base = bits 14:0 << 12, limit = bits 30:16 << 12 | 0xFFF; a region
// not in use has base 0x7FFF and limit 0.
constexpr uint32_t kRegionBaseMask = 0x7FFF;
constexpr uint32_t kRegionUnusedBase = 0x7FFF;
constexpr unsigned kRegionCount = 16;

// -------------------------------------------------- boot partition tables --

constexpr uint32_t kBpdtSignature = 0x000055AA;
constexpr uint32_t kBpdtSignatureAlt = 0x00AA55AA; // also seen in the field

struct BPDT_HEADER {
    uint32_t Signature;
    uint16_t DescriptorCount;
    uint16_t Version; // 1
    uint32_t Checksum;
    uint32_t IfwiVersion;
    uint16_t FitToolVersion[4];
};
static_assert(sizeof(BPDT_HEADER) == 24);
static_assert(offsetof(BPDT_HEADER, DescriptorCount) == 4);
static_assert(offsetof(BPDT_HEADER, IfwiVersion) == 12);

struct BPDT_ENTRY {
    uint16_t Type;
    uint16_t Flags;
    uint32_t Offset; // from the logical boot partition's start (S-BPDT too)
    uint32_t Size;
};
static_assert(sizeof(BPDT_ENTRY) == 12);
static_assert(offsetof(BPDT_ENTRY, Offset) == 4);

enum BpdtType : uint16_t {
    kSmip = 0,
    kRbep = 1,
    kFtpr = 2,
    kUcod = 3,
    kIbbp = 4,
    kSbpdt = 5,
    kObbp = 6,
    kNftp = 7,
    kIshp = 8,
    kDlmp = 9,
    kIfpOverride = 10,
    kDebugTokens = 11,
    kUfsPhy = 12,
    kUfsGpp = 13,
    kPmcp = 14,
    kIunp = 15,
    kNvmConfig = 16,
    kUep = 17,
    kUfsRateB = 18,
};

// -------------------------------------------------- subpartition directory --

constexpr uint32_t kCpdMarker = 0x44504324; // "$CPD"

struct CPD_HEADER {
    uint32_t Marker;
    uint32_t EntryCount;
    uint8_t HeaderVersion; // 1
    uint8_t EntryVersion;  // 1
    uint8_t HeaderLength;  // 0x10
    uint8_t Checksum;      // the 8-bit sum of header and entries is 0
    char Name[4];
};
static_assert(sizeof(CPD_HEADER) == 16);
static_assert(offsetof(CPD_HEADER, Checksum) == 11);

// Revision 2: the CRC-32 of header and entries (the checksum itself zero).
struct CPD_HEADER_2 {
    uint32_t Marker;
    uint32_t EntryCount;
    uint8_t HeaderVersion; // 2
    uint8_t EntryVersion;
    uint8_t HeaderLength; // 0x14
    uint8_t Reserved;
    char Name[4];
    uint32_t Checksum;
};
static_assert(sizeof(CPD_HEADER_2) == 20);
static_assert(offsetof(CPD_HEADER_2, Checksum) == 16);

struct CPD_ENTRY {
    char Name[12];
    uint32_t Offset; // bits 24:0 from the subpartition's start; bit 25 Huffman
    uint32_t Length;
    uint32_t Reserved;
};
static_assert(sizeof(CPD_ENTRY) == 24);
static_assert(offsetof(CPD_ENTRY, Offset) == 12);
constexpr uint32_t kCpdOffsetMask = 0x01FFFFFF;
constexpr uint32_t kCpdHuffman = 1u << 25;

// ---------------------------------------------------------------- manifest --

constexpr uint32_t kManifestMarker = 0x324E4D24; // "$MN2"
constexpr uint32_t kManifestRsaBytes = 256;      // RSA-2048

struct MANIFEST_HEADER {
    uint32_t ModuleType;    // 4
    uint32_t HeaderLength;  // in dwords: 0xA1
    uint32_t HeaderVersion; // 0x10000
    uint32_t Flags;
    uint32_t ModuleVendor; // 0x8086
    uint32_t Date;         // BCD yyyymmdd
    uint32_t Size;         // the whole manifest in dwords, extensions included
    uint32_t Marker;       // "$MN2"
    uint32_t Reserved0;
    uint16_t Version[4]; // major, minor, hotfix, build
    uint32_t SecurityVersion;
    uint8_t Reserved1[72];
    uint32_t ModulusSize;               // in dwords: 64
    uint32_t ExponentSize;              // in dwords: 1
    uint8_t Modulus[kManifestRsaBytes]; // little-endian
    uint32_t Exponent;
    uint8_t Signature[kManifestRsaBytes]; // little-endian
};
static_assert(sizeof(MANIFEST_HEADER) == 0x284);
static_assert(offsetof(MANIFEST_HEADER, Marker) == 0x1C);
static_assert(offsetof(MANIFEST_HEADER, ModulusSize) == 0x78);
static_assert(offsetof(MANIFEST_HEADER, Modulus) == 0x80);
static_assert(offsetof(MANIFEST_HEADER, Exponent) == 0x180);
static_assert(offsetof(MANIFEST_HEADER, Signature) == 0x184);

struct EXTENSION_HEADER {
    uint32_t Type;
    uint32_t Length; // header included
};
static_assert(sizeof(EXTENSION_HEADER) == 8);

constexpr uint32_t kExtSignedPackageInfo = 0x0F;
constexpr uint32_t kExtBootPolicy = 0x13;

struct SIGNED_PACKAGE_INFO {
    EXTENSION_HEADER Header; // kExtSignedPackageInfo
    char PackageName[4];     // "IBBP"
    uint32_t Vcn;
    uint8_t UsageBitmap[16];
    uint32_t Svn;
    uint8_t Reserved[16];
};
static_assert(sizeof(SIGNED_PACKAGE_INFO) == 0x34);

struct SIGNED_PACKAGE_MODULE {
    char Name[12];
    uint8_t Type;          // 3: metadata
    uint8_t HashAlgorithm; // 2: SHA-256
    uint16_t HashSize;     // 32
    uint32_t MetadataSize;
    uint8_t Hash[32]; // SHA-256, byte-reversed
};
static_assert(sizeof(SIGNED_PACKAGE_MODULE) == 0x34);
static_assert(offsetof(SIGNED_PACKAGE_MODULE, Hash) == 20);

constexpr uint8_t kHashSha256 = 2;

// BPM.met: one boot policy extension, the hashes of IBBL, IBB and OBB in
// that order (not reversed).
struct BOOT_POLICY_HASH {
    uint16_t Algorithm; // kHashSha256
    uint16_t Size;      // 32
    uint8_t Digest[32];
};
static_assert(sizeof(BOOT_POLICY_HASH) == 36);

struct BOOT_POLICY {
    EXTENSION_HEADER Header; // kExtBootPolicy, length sizeof(BOOT_POLICY)
    uint32_t HashCount;      // 3
    BOOT_POLICY_HASH Hashes[3];
};
static_assert(sizeof(BOOT_POLICY) == 120);
static_assert(offsetof(BOOT_POLICY, Hashes) == 12);
// The directory entries BOOT_POLICY::Hashes are of, in order.
inline constexpr const char* kBootPolicyEntries[3] = {"IBBL", "IBB", "OBB"};

// The "$UEP" record of the UEP subpartition: the hash of the OEM key.
constexpr uint32_t kUepMarker = 0x50455524; // "$UEP"
struct UEP_RECORD {
    uint32_t Marker;
    uint32_t Reserved;
    uint8_t OemKeyHash[32]; // SHA-256 of modulus (little-endian) and exponent
};
static_assert(sizeof(UEP_RECORD) == 40);

// -------------------------------------------------------------- microcode --

struct MICROCODE_HEADER {
    uint32_t HeaderVersion; // 1
    uint32_t Revision;
    uint32_t Date;
    uint32_t ProcessorSignature;
    uint32_t Checksum; // the 32-bit sum of the whole patch is 0
    uint32_t LoaderRevision;
    uint32_t ProcessorFlags;
    uint32_t DataSize;  // 0: 2000
    uint32_t TotalSize; // 0: 2048
    uint8_t Reserved[12];
};
static_assert(sizeof(MICROCODE_HEADER) == 48);
static_assert(offsetof(MICROCODE_HEADER, TotalSize) == 32);

} // namespace formats::ifwi
