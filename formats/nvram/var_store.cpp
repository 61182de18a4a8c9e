/*
 * Parses the body of an NV data volume into its variable store, its fault-tolerant-write working
 * block, and the padding or free stretches around them. ParseNvStorage scans the body in 8-byte
 * steps for the store and block signatures. It hands each find to ParseVariableStore or
 * ParseWorkingBlock and records the bytes between them as areas. Damage that leaves nothing to
 * walk is thrown as FormatError and ends the whole parse, while damage the walk can step past is
 * appended to a shared problems list. Crc32 serves the working-block check, and the two text
 * helpers serve listings.
 */
#include "formats/nvram/var_store.h"

#include <array>
#include <cstring>

#include "formats/base/bytes.h"
#include "formats/records/var_store.h"
#include "formats/base/text.h"

namespace formats {

namespace {

// Variables start on 4-byte boundaries; AlignUp needs this to be a power of two.
constexpr size_t kVariableAlignment = 4;
// Signatures are looked for only at multiples of 8, and the search resumes on such a boundary
// after each area found.
constexpr size_t kSignatureStep = 8;

// The bounds check comes first, so a GUID that would run past the end never matches; the bytes are
// compared with the EFI_GUID as held in memory.
bool SameGuidBytes(std::span<const uint8_t> data, size_t at, const EFI_GUID& g) {
    return at + sizeof g <= data.size() && std::memcmp(data.data() + at, &g, sizeof g) == 0;
}

bool AllErased(std::span<const uint8_t> bytes, uint8_t erased) {
    for (uint8_t b : bytes) {
        if (b != erased) {
            return false;
        }
    }
    return true;
}

// Rounds v up to a multiple of a, which must be a power of two: AlignUp(13, 4) is 16, and
// AlignUp(16, 4) stays 16.
size_t AlignUp(size_t v, size_t a) {
    return (v + a - 1) & ~(a - 1);
}

// Copies the fields that the plain and authenticated headers share; `at` is already the absolute
// offset, and the caller fills in the name and the authenticated-only fields.
template <typename Header>
Variable ReadVariable(const Header& h, size_t at) {
    Variable v;
    v.offset = at;
    v.header_size = sizeof(Header);
    v.state = h.State;
    v.attributes = h.Attributes;
    v.name_size = h.NameSize;
    v.data_size = h.DataSize;
    v.vendor = h.VendorGuid;
    return v;
}

FtwWorkingBlock ParseWorkingBlock(std::span<const uint8_t> body, size_t at, size_t base) {
    if (at + sizeof(records::FAULT_TOLERANT_WORKING_BLOCK_HEADER) > body.size()) {
        throw FormatError(Hex(base + at) + ": working block header runs past the volume end");
    }
    auto h = ReadRecord<records::FAULT_TOLERANT_WORKING_BLOCK_HEADER>(body, at);
    FtwWorkingBlock w;
    w.offset = base + at;
    w.signature = h.Signature;
    w.state = h.State;
    // State bits are cleared as the block becomes valid: 0xFE has bit 0 clear and bit 1 set, so it
    // is valid, while an erased 0xFF is not.
    w.valid = (h.State & 1) == 0 && (h.State & 2) != 0;
    w.crc = h.Crc;
    w.write_queue_size = h.WriteQueueSize;
    uint64_t size = sizeof h + h.WriteQueueSize;
    // Checking WriteQueueSize against the body size first keeps sizeof h + WriteQueueSize from
    // wrapping in 64 bits before the sum is compared.
    if (h.WriteQueueSize > body.size() || at + size > body.size()) {
        throw FormatError(Hex(base + at) + ": working block declares a write queue of " +
                          Hex(h.WriteQueueSize) + " bytes, past the volume end");
    }
    w.size = size_t(size);
    // The CRC is taken with the CRC field all ones and both state bits
    // erased, so that setting them later keeps it.
    h.Crc = 0xFFFFFFFF;
    h.State |= 0x03;
    // Only the header, as changed on this local copy, is hashed; the write queue is not part of
    // the CRC.
    uint8_t bytes[sizeof h];
    std::memcpy(bytes, &h, sizeof h);
    w.crc_ok = Crc32(bytes) == w.crc;
    return w;
}

} // namespace

bool Variable::live() const {
    // Live means 0x3F, or 0x3F & 0xFE = 0x3E.
    return state == kVarAdded || state == (kVarAdded & kVarInDeletedTransition);
}

VariableStore ParseVariableStore(std::span<const uint8_t> data, size_t base,
                                 std::vector<std::string>& problems, uint8_t erased) {
    using records::VARIABLE_STORE_HEADER;
    if (data.size() < sizeof(VARIABLE_STORE_HEADER)) {
        throw FormatError(Hex(base) + ": variable store header runs past the volume end");
    }
    auto h = ReadRecord<VARIABLE_STORE_HEADER>(data, 0);
    VariableStore store;
    store.offset = base;
    // The authenticated signature is tried first, and a store that matches neither GUID is
    // refused.
    store.authenticated = std::memcmp(&h.Signature, &kAuthVariableStoreGuid, 16) == 0;
    if (!store.authenticated && std::memcmp(&h.Signature, &kVariableStoreGuid, 16) != 0) {
        throw FormatError(Hex(base) + ": no variable store signature");
    }
    store.size = h.Size;
    store.format = h.Format;
    store.state = h.State;
    // From here on, every read is bounded by store_bytes, which this size check makes safe to
    // take.
    if (h.Size < sizeof h || h.Size > data.size()) {
        throw FormatError(Hex(base) + ": variable store declares " + Hex(h.Size) + " bytes, " +
                          (h.Size < sizeof h
                               ? std::string("less than its header")
                               : "more than the " + Hex(data.size()) + " up to the volume end"));
    }
    // A wrong format or state is only reported; the variables are still walked.
    if (h.Format != kStoreFormatted || h.State != kStoreHealthy) {
        problems.push_back(Hex(base) + ": variable store format " + Hex(h.Format) + ", state " +
                           Hex(h.State) + " (not formatted and healthy)");
    }
    const auto store_bytes = data.first(h.Size);
    const size_t header_size = store.authenticated ? sizeof(records::AUTHENTICATED_VARIABLE_HEADER)
                                                   : sizeof(records::VARIABLE_HEADER);
    size_t at = AlignUp(sizeof h, kVariableAlignment);
    // The walk goes on while a StartId of 0x55AA, read little-endian, sits at the next aligned
    // offset; anything else, such as erased bytes, ends it without a problem.
    while (at + 2 <= store_bytes.size() &&
           (store_bytes[at] | (store_bytes[at + 1] << 8)) == kVariableStartId) {
        if (at + header_size > store_bytes.size()) {
            problems.push_back(Hex(base + at) +
                               ": variable header runs past the variable store end");
            break;
        }
        Variable v;
        if (store.authenticated) {
            auto vh = ReadRecord<records::AUTHENTICATED_VARIABLE_HEADER>(store_bytes, at);
            v = ReadVariable(vh, base + at);
            v.monotonic_count = vh.MonotonicCount;
            v.pubkey_index = vh.PubKeyIndex;
        } else {
            v = ReadVariable(ReadRecord<records::VARIABLE_HEADER>(store_bytes, at), base + at);
        }
        // The sum is taken in 64 bits so that huge name or data sizes from a damaged header cannot
        // wrap past this check.
        if (uint64_t(at) + header_size + v.name_size + v.data_size > store_bytes.size()) {
            problems.push_back(Hex(base + at) + ": variable of " + Hex(v.name_size) + " name and " +
                               Hex(v.data_size) + " data bytes runs past the variable store end");
            break;
        }
        Utf16Text name = Utf16leToUtf8(store_bytes.subspan(at + header_size, v.name_size));
        v.name = name.utf8;
        // An odd name size or a missing terminator is reported, but the variable is still listed
        // with whatever name decoded.
        if (!name.terminated || v.name_size % 2 != 0) {
            problems.push_back(Hex(base + at) + ": variable name \"" + v.name +
                               "\" is not a NUL-terminated UTF-16 string");
        }
        // Accepted states are live, deleted (0x3D), deleted while being replaced (0x3C), and
        // header-only (0x7F); any other value is reported.
        if (!v.live() && v.state != (kVarAdded & kVarDeleted) &&
            v.state != (kVarAdded & kVarDeleted & kVarInDeletedTransition) &&
            v.state != kVarHeaderValidOnly) {
            problems.push_back(Hex(base + at) + ": variable \"" + v.name + "\" has state " +
                               Hex(v.state));
        }
        // The next header starts at this variable's end rounded up to 4; a variable at 0x48 of
        // size 0x2D ends at 0x75, so the next one starts at 0x78.
        at = AlignUp(at + v.size(), kVariableAlignment);
        store.variables.push_back(std::move(v));
    }
    // Alignment can step past a store whose size is not a multiple of 4, so the offset is clamped
    // before it marks the start of free space.
    at = std::min(at, store_bytes.size());
    store.free_offset = base + at;
    store.free_size = store_bytes.size() - at;
    // Everything from the end of the walk to the store's end must hold the erased value, which
    // also flags a walk that stopped on a bad StartId.
    if (!AllErased(store_bytes.subspan(at), erased)) {
        problems.push_back(Hex(base + at) + ": bytes behind the last variable are not all erased");
    }
    return store;
}

NvStorage ParseNvStorage(std::span<const uint8_t> body, size_t base, uint8_t erased) {
    NvStorage nv;
    size_t at = 0;
    // Adds the stretch [from, to) as an area unless it is empty; only the stretch behind the last
    // area can count as free, and only when it is all erased; every other stretch is padding.
    auto gap = [&](size_t from, size_t to, bool tail) {
        if (to == from) {
            return;
        }
        bool is_erased = AllErased(body.subspan(from, to - from), erased);
        nv.areas.push_back({tail && is_erased ? NvArea::Kind::kFree : NvArea::Kind::kPadding,
                            base + from, to - from, is_erased});
    };
    size_t scan = 0;
    while (scan + 16 <= body.size()) {
        // At most one store and one working block are taken, and once one is found its signature
        // no longer stops the scan; if both could match here, the store wins.
        bool store_here = !nv.store && (SameGuidBytes(body, scan, kAuthVariableStoreGuid) ||
                                        SameGuidBytes(body, scan, kVariableStoreGuid));
        // The working block is also recognised by the NV data volume GUID.
        bool block_here = !nv.working_block && (SameGuidBytes(body, scan, kFtwWorkingBlockGuid) ||
                                                SameGuidBytes(body, scan, kNvDataVolumeGuid));
        if (!store_here && !block_here) {
            scan += kSignatureStep;
            continue;
        }
        gap(at, scan, false);
        if (store_here) {
            // A FormatError from either parser leaves this function, so a damaged store or block
            // ends the whole listing.
            nv.store = ParseVariableStore(body.subspan(scan), base + scan, nv.problems, erased);
            nv.areas.push_back({NvArea::Kind::kVariableStore, base + scan, nv.store->size, false});
            at = scan + nv.store->size;
        } else {
            nv.working_block = ParseWorkingBlock(body, scan, base);
            if (!nv.working_block->crc_ok) {
                nv.problems.push_back(Hex(base + scan) + ": working block CRC " +
                                      Hex(nv.working_block->crc) + " does not match");
            }
            nv.areas.push_back(
                {NvArea::Kind::kFtwWorkingBlock, base + scan, nv.working_block->size, false});
            at = scan + nv.working_block->size;
        }
        // Scanning resumes on the first 8-byte boundary at or after the area's end; bytes skipped
        // by alignment fall into the next gap.
        scan = AlignUp(at, kSignatureStep);
    }
    // The stretch from the last area's end to the body's end completes the coverage.
    gap(at, body.size(), true);
    if (!nv.store) {
        nv.problems.push_back(Hex(base) + ": no variable store in the volume");
    }
    return nv;
}

std::string VariableAttributesText(uint32_t attributes) {
    // Bit n of the low eight bits is named by kNames[n].
    static constexpr const char* kNames[] = {"NV", "BS", "RT", "HR", "AW", "AT", "AP", "EA"};
    std::string text;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (attributes & (1u << bit)) {
            text += (text.empty() ? "" : "+") + std::string(kNames[bit]);
        }
    }
    // Bits above the low eight are appended together as one hex value, so 0x1003 gives NV+BS
    // followed by 0x1000 in hex.
    if (attributes & ~0xFFu) {
        text += (text.empty() ? "" : "+") + Hex(attributes & ~0xFFu);
    }
    return text.empty() ? "none" : text;
}

std::string VariableStateText(uint8_t state) {
    switch (state) {
    case kVarAdded:
        return "added";
    // These labels are the cleared-bit combinations 0x3E, 0x3D and 0x3C.
    case kVarAdded& kVarInDeletedTransition:
        return "added, being replaced";
    case kVarAdded& kVarDeleted:
    case kVarAdded& kVarDeleted& kVarInDeletedTransition:
        return "deleted";
    case kVarHeaderValidOnly:
        return "header only";
    default:
        return "state " + Hex(state);
    }
}

uint32_t Crc32(std::span<const uint8_t> bytes) {
    // The table is built once, on the first call: the reflected table for polynomial 0xEDB88320,
    // with one entry per byte value.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    // The value starts with all ones and is XORed with all ones at the end, so the ASCII digits
    // 123456789 give 0xCBF43926.
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : bytes) {
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFF;
}

} // namespace formats
