// The store's writer: commits the values that PEI left pending into the
// "QNVS" store region in flash, and brings a store that a power cut
// interrupted back to one clean state first.
//
// Not part of the module: the module only reads the store. This code is
// freestanding like module code (no heap, no exceptions, no writable
// globals; only the caller's scratch memory), so that a DXE driver and host
// tools run the same writer, each over its own flash backend.
//
// Every change only clears bits, in steps that a cut at any flash operation,
// a torn last byte or a half-done erase leaves readable: the reader then
// answers each key with its value from before the commit or from after it.
//  - A changed key: its record goes 0x05 -> 0x15 (the reader falls back to
//    it), the new record is programmed whole with its type byte last (erased,
//    then torn type bytes are invalid and end the walk right there), and only
//    then the old record goes 0x15 -> 0x55.
//  - A deletion: 0x05 -> 0x15 -> 0x55, one bit each (a two-bit step torn
//    halfway would give an invalid type and end the walk early).
//  - A full region: the records the reader sees, with the changes, go into
//    the other region (erased first), its header is made current last, and
//    only then the old region is marked 'x'. The auxiliary block is copied
//    with its region.
// Recovery mirrors the reader: the region it would read, its view of every
// key; records it never returns are marked 0x55, a key it answers from a
// 0x15 record gets a fresh 0x05 copy, and a region whose tail is not erased
// (a half-written record) or whose header is not current is reclaimed.
#pragma once

#include "store/store.h"

// EFI_DEVICE_ERROR: a flash operation failed (power lost). The store is left
// as a cut there leaves it; the next commit recovers it.
constexpr EFI_STATUS STORE_WRITER_FLASH_FAILED = 0x80000007u;

// The flash the store lives in. Addresses are the flash's own (for memory-
// mapped flash, the CPU addresses of the layout). Each call returns FALSE
// when it could not be done; the writer then stops at once.
struct STORE_FLASH {
    void* Context;
    BOOLEAN (*Read)(void* context, uint32_t address, void* buffer, uint32_t length);
    // Each byte becomes (old AND new): bits only go from 1 to 0.
    BOOLEAN (*Program)(void* context, uint32_t address, const void* data, uint32_t length);
    // Sets every byte of the block that starts at `address` to 0xFF.
    BOOLEAN (*EraseBlock)(void* context, uint32_t address);
    uint32_t BlockSize; // the erase block; the regions and aux blocks are whole blocks
};

// Where the two regions and their auxiliary blocks lie (NV_STORE_LAYOUT).
struct STORE_WRITER_LAYOUT {
    uint32_t StoreBase;    // primary region
    uint32_t AltStoreBase; // alternate region
    uint32_t StoreSize;    // each region
    uint32_t AuxBase;      // the primary region's auxiliary block
    uint32_t AltAuxBase;   // the alternate region's
    uint32_t AuxSize;
};

// One value to commit, as a PENDING_SETTING holds it (or a name-keyed one).
struct STORE_PENDING {
    EFI_GUID Guid;
    uint32_t Id;         // the key when Name is null (not 0)
    const CHAR16* Name;  // the key otherwise: NameLength code units, no terminator
    uint32_t NameLength; // characters (not 0 for a name key)
    uint8_t AsciiName;   // store the name one byte per character (each below 0x100)
    uint8_t Delete;      // remove the key; Data and Size are not used
    uint8_t Reserved[2];
    uint32_t Attributes; // a new key's attributes; a key in the store keeps its own
    const uint8_t* Data;
    uint32_t Size; // not 0 unless Delete
};

// What a commit did (all zero before it starts).
struct STORE_COMMIT_RESULT {
    uint32_t Written;   // keys given a new record
    uint32_t Deleted;   // keys removed
    uint32_t Unchanged; // pending values equal to the store's
    uint32_t Repaired;  // records marked or rewritten to undo an earlier cut
    BOOLEAN Reclaimed;  // the store moved to the other region
    uint32_t Region;    // the region the reader uses afterwards
    uint32_t FreeBytes; // room left behind its last record
};

// Scratch bytes a commit needs for regions of this layout.
uint32_t StoreWriterScratchSize(const STORE_WRITER_LAYOUT* layout);

// Commits `count` pending values (the last entry of a key wins). EFI_SUCCESS;
// EFI_INVALID_PARAMETER for a bad layout or entry, EFI_BUFFER_TOO_SMALL for
// too little scratch, EFI_OUT_OF_RESOURCES when the store with the changes
// cannot fit one region (nothing is written in these three cases);
// STORE_WRITER_FLASH_FAILED when the flash failed part-way. With count 0 it
// only recovers. `result` may be null.
EFI_STATUS StoreCommit(const STORE_FLASH* flash, const STORE_WRITER_LAYOUT* layout,
                       const STORE_PENDING* pending, uint32_t count, void* scratch,
                       uint32_t scratch_size, STORE_COMMIT_RESULT* result);

// The attributes a key the store does not hold yet is given: non-volatile,
// boot-time and run-time access.
constexpr uint32_t STORE_NEW_KEY_ATTRIBUTES = 0x07;

// The entry for the data of a PENDING_SETTING HOB of `size` bytes. FALSE for
// a record that is not a write (replaced, or a cached read) or that its HOB
// does not hold whole; `entry` is not written then. The entry points into
// the HOB data; new keys get `attributes`.
BOOLEAN StorePendingFromHob(const void* hob_data, uint32_t size, uint32_t attributes,
                            STORE_PENDING* entry);
