#include "dxe/pflash.h"

namespace {

constexpr uint8_t kReadArray = 0xFF;
constexpr uint8_t kProgramByte = 0x40;
constexpr uint8_t kBlockErase = 0x20;
constexpr uint8_t kEraseConfirm = 0xD0;
constexpr uint8_t kClearStatus = 0x50;
constexpr uint8_t kStatusReady = 0x80;
// Erase failed (bit 5), program failed (bit 4), low voltage (bit 3), locked (bit 1).
constexpr uint8_t kStatusErrors = 0x3A;
constexpr uint32_t kPollLimit = 0x1000000;

volatile uint8_t* At(uint32_t address) {
    return reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(address));
}

// Waits for the part to be ready (it answers with its status register after
// a program or erase command) and goes back to read-array mode. FALSE on an
// error bit or when it never gets ready.
BOOLEAN Finish(uint32_t address) {
    volatile uint8_t* p = At(address);
    uint8_t status = 0;
    for (uint32_t i = 0; i < kPollLimit; ++i) {
        status = *p;
        if ((status & kStatusReady) != 0) {
            break;
        }
    }
    if ((status & kStatusErrors) != 0) {
        *p = kClearStatus;
    }
    *p = kReadArray;
    return (status & kStatusReady) != 0 && (status & kStatusErrors) == 0 ? TRUE : FALSE;
}

BOOLEAN Read(void*, uint32_t address, void* buffer, uint32_t length) {
    *At(address) = kReadArray;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i) {
        out[i] = At(address)[i];
    }
    return TRUE;
}

BOOLEAN Program(void* context, uint32_t address, const void* data, uint32_t length) {
    auto* pflash = static_cast<PFLASH*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i) {
        // An erased byte needs no command (0xFF programs nothing).
        if (bytes[i] == 0xFF) {
            continue;
        }
        volatile uint8_t* p = At(address + i);
        *p = kProgramByte;
        *p = bytes[i];
        if (!Finish(address + i)) {
            return FALSE;
        }
        ++pflash->Programs;
    }
    return TRUE;
}

BOOLEAN EraseBlock(void* context, uint32_t address) {
    auto* pflash = static_cast<PFLASH*>(context);
    volatile uint8_t* p = At(address);
    *p = kBlockErase;
    *p = kEraseConfirm;
    if (!Finish(address)) {
        return FALSE;
    }
    ++pflash->Erases;
    return TRUE;
}

} // namespace

void PflashInterface(PFLASH* pflash, uint32_t block_size, STORE_FLASH* flash) {
    pflash->BlockSize = block_size;
    pflash->Programs = 0;
    pflash->Erases = 0;
    flash->Context = pflash;
    flash->Read = &Read;
    flash->Program = &Program;
    flash->EraseBlock = &EraseBlock;
    flash->BlockSize = block_size;
}
