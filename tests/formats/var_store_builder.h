// EDK2 variable stores and fault-tolerant-write working blocks for tests:
// the body of an NV data volume built from a list of variables.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "formats/base/guid.h"
#include "formats/records/var_store.h"
#include "formats/nvram/var_store.h"

namespace varstoretest {

using Bytes = std::vector<uint8_t>;

// Parses GUID text and dereferences the parse result, so it is meant for literal, well-formed GUID
// text only.
inline EFI_GUID G(const char* text) {
    return *formats::ParseGuidText(text);
}

template <typename T>
inline void Append(Bytes& b, const T& record) {
    // Copies the record's object bytes as they lie in memory, padding included, so fields come out
    // in host byte order.
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    b.insert(b.end(), p, p + sizeof record);
}

// One variable for Store to lay out; by default an added variable with attributes 7 and a single
// data byte of 1.
struct Var {
    std::u16string name;
    uint8_t state = formats::kVarAdded;
    uint32_t attributes = 7;
    Bytes data = {1};
};

// The vendor GUID written into every variable that Store builds.
inline const EFI_GUID kVendor = G("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");

// A store of `size` bytes holding the variables, the rest erased.
inline Bytes Store(bool authenticated, const std::vector<Var>& vars, uint32_t size) {
    Bytes b;
    formats::records::VARIABLE_STORE_HEADER h = {};
    h.Signature = authenticated ? formats::kAuthVariableStoreGuid : formats::kVariableStoreGuid;
    h.Size = size;
    h.Format = formats::kStoreFormatted;
    h.State = formats::kStoreHealthy;
    Append(b, h);
    for (const auto& v : vars) {
        // Each variable header starts on a 4-byte boundary, and the gap is filled with 0xFF, the
        // erased value; for example, an end at 0x5D moves to 0x60.
        b.resize((b.size() + 3) & ~size_t(3), 0xFF);
        // Counts UTF-16 code units plus the NUL, two bytes each: "Boot0000" gives (8 + 1) * 2 =
        // 18, and a character outside the BMP counts as two units.
        uint32_t name_size = uint32_t(v.name.size() + 1) * 2;
        if (authenticated) {
            formats::records::AUTHENTICATED_VARIABLE_HEADER vh = {};
            vh.StartId = formats::kVariableStartId;
            vh.State = v.state;
            vh.Attributes = v.attributes;
            // A fixed count that the authenticated test reads back.
            vh.MonotonicCount = 5;
            vh.NameSize = name_size;
            vh.DataSize = uint32_t(v.data.size());
            vh.VendorGuid = kVendor;
            Append(b, vh);
        } else {
            formats::records::VARIABLE_HEADER vh = {};
            vh.StartId = formats::kVariableStartId;
            vh.State = v.state;
            vh.Attributes = v.attributes;
            vh.NameSize = name_size;
            vh.DataSize = uint32_t(v.data.size());
            vh.VendorGuid = kVendor;
            Append(b, vh);
        }
        // Writes the name little-endian, low byte first, with the appended NUL as its last code
        // unit.
        for (char16_t c : v.name + u'\0') {
            b.push_back(uint8_t(c));
            b.push_back(uint8_t(c >> 8));
        }
        b.insert(b.end(), v.data.begin(), v.data.end());
    }
    // The rest of the store up to `size` stays 0xFF, which the parser has to see as erased free
    // space.
    b.resize(size, 0xFF);
    return b;
}

// A working block with a write queue of `queue` erased bytes.
inline Bytes WorkingBlock(uint64_t queue) {
    // The CRC is taken over the header while Crc, State and Reserved all hold 0xFF, and is then
    // stored.
    formats::records::FAULT_TOLERANT_WORKING_BLOCK_HEADER h = {};
    h.Signature = formats::kFtwWorkingBlockGuid;
    h.Crc = 0xFFFFFFFF;
    h.State = 0xFF;
    std::memset(h.Reserved, 0xFF, sizeof h.Reserved);
    h.WriteQueueSize = queue;
    Bytes b;
    Append(b, h);
    uint32_t crc = formats::Crc32(b);
    std::memcpy(b.data() + offsetof(formats::records::FAULT_TOLERANT_WORKING_BLOCK_HEADER, Crc),
                &crc, 4);
    // State changes only after the CRC is taken, so the stored CRC covers the header with State
    // still 0xFF.
    b[offsetof(formats::records::FAULT_TOLERANT_WORKING_BLOCK_HEADER, State)] = 0xFE; // valid
    // The write queue follows the header as erased bytes.
    b.resize(b.size() + queue, 0xFF);
    return b;
}

// The body of an NV volume: store, erased padding, working block, spare.
inline Bytes Body(Bytes store) {
    // Pads the store (or cuts it) to 0x400, so the working block begins at body offset 0x400.
    store.resize(0x400, 0xFF);
    // The header plus 0x200 - 32 queue bytes gives the 0x200-byte block the tests expect.
    Bytes block = WorkingBlock(0x200 - 32);
    store.insert(store.end(), block.begin(), block.end());
    // Everything after the block, up to 0x800, is erased spare.
    store.resize(0x800, 0xFF);
    return store;
}

} // namespace varstoretest
