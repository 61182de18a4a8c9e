// The body of an NV data volume (file system GUID
// FFF12B8D-7696-4C8B-A985-2747075B4F50), as EDK2 lays it out: a variable
// store (header, then variables on 4-byte boundaries, then erased space up to
// the store's size), then, usually on a block boundary, the fault-tolerant-
// write working block, then its spare space. Such a volume holds no FFS
// files.
//
// Records: formats/records/var_store.h. Damage that leaves nothing to walk
// (a truncated store header, a store or working block larger than the body)
// is thrown as FormatError naming the offset; what can still be listed
// around (a variable running past its store, bytes that are not erased,
// unknown states, a bad working-block CRC) is given in `problems`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/base/error.h"
#include "foundation/efi_types.h"

namespace formats {

// FFF12B8D-7696-4C8B-A985-2747075B4F50: the file system GUID of NV data
// volumes (older builds also sign their working block with it).
constexpr EFI_GUID kNvDataVolumeGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// DDCF3616-3275-4164-98B6-FE85707FFE7D: a store of plain variables.
constexpr EFI_GUID kVariableStoreGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
// AAF32C78-947B-439A-A180-2E144EC37792: a store of authenticated variables.
constexpr EFI_GUID kAuthVariableStoreGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
// 9E58292B-7C68-497D-A0CE-6500FD9F1B95: the working block's signature.
constexpr EFI_GUID kFtwWorkingBlockGuid = {
    0x9E58292B, 0x7C68, 0x497D, {0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95}};

constexpr uint16_t kVariableStartId = 0x55AA;
constexpr uint8_t kStoreFormatted = 0x5A;
constexpr uint8_t kStoreHealthy = 0xFE;

// Variable states (bits cleared one by one as a variable is written and
// later deleted).
constexpr uint8_t kVarHeaderValidOnly = 0x7F;
constexpr uint8_t kVarAdded = 0x3F;
constexpr uint8_t kVarInDeletedTransition = 0xFE; // cleared with kVarAdded: 0x3E
constexpr uint8_t kVarDeleted = 0xFD;

struct Variable {
    size_t offset = 0;      // of its header
    size_t header_size = 0; // 32, or 60 in an authenticated store
    uint8_t state = 0;
    uint32_t attributes = 0;
    uint32_t name_size = 0; // bytes, terminator included
    uint32_t data_size = 0;
    EFI_GUID vendor = {};
    std::string name; // UTF-8
    // Authenticated stores only.
    uint64_t monotonic_count = 0;
    uint32_t pubkey_index = 0;

    size_t size() const { return header_size + name_size + data_size; }
    // Added, or added and being replaced: what the firmware reads.
    bool live() const;
};

struct VariableStore {
    size_t offset = 0;
    uint32_t size = 0;
    bool authenticated = false;
    uint8_t format = 0;
    uint8_t state = 0;
    std::vector<Variable> variables;
    size_t free_offset = 0; // behind the last variable, up to the store's end
    size_t free_size = 0;
};

struct FtwWorkingBlock {
    size_t offset = 0;
    size_t size = 0; // header and write queue
    EFI_GUID signature = {};
    uint8_t state = 0;
    bool valid = false; // valid bit set, invalid bit clear
    uint32_t crc = 0;
    bool crc_ok = false;
    uint64_t write_queue_size = 0;
};

// One stretch of the body, in order; together they cover it.
struct NvArea {
    enum class Kind { kVariableStore, kFtwWorkingBlock, kPadding, kFree };
    Kind kind;
    size_t offset = 0;
    size_t size = 0;
    bool erased = false; // padding and free space: every byte is the erased value
};

struct NvStorage {
    std::vector<NvArea> areas;
    std::optional<VariableStore> store;
    std::optional<FtwWorkingBlock> working_block;
    std::vector<std::string> problems; // "offset: problem"
};

// The variable store at the start of `data`. Offsets are reported from
// `base` (the offset of `data` in the input).
VariableStore ParseVariableStore(std::span<const uint8_t> data, size_t base,
                                 std::vector<std::string>& problems, uint8_t erased = 0xFF);

// The body of an NV data volume: the variable store and working block are
// found by their signatures (on 8-byte boundaries), the stretches between and
// behind them are padding or free space.
NvStorage ParseNvStorage(std::span<const uint8_t> body, size_t base, uint8_t erased = 0xFF);

// "NV+BS+RT", names of the attribute bits set (others as hex).
std::string VariableAttributesText(uint32_t attributes);

// "added", "deleted", "header only", "added, being replaced", or the value.
std::string VariableStateText(uint8_t state);

// CRC-32 (the IEEE polynomial, as EDK2's CalculateCrc32).
uint32_t Crc32(std::span<const uint8_t> bytes);

} // namespace formats
