// Host flavour of the module's hardware seam: forwards to the emulated
// platform that is current.
#include "platform/platform.h"

#include "host/platform.h"

namespace {
// Each seam call looks up the current platform again, so a platform must be current before any
// call.
host::Platform& P() {
    return *host::Platform::Current();
}
} // namespace

uint32_t PlatformIdtBase() {
    return P().idt_base();
}

uint32_t PlatformReadMemory32(uint32_t address) {
    // Unlike the MMIO calls, this reads host memory directly: the 32-bit address is used as a host
    // pointer, not passed through the platform.
    return *reinterpret_cast<const uint32_t*>(uintptr_t(address));
}

uint8_t MmioRead8(uint32_t address) {
    // The access width in bytes goes to MmioRead, and its 32-bit result is truncated to that
    // width.
    return static_cast<uint8_t>(P().MmioRead(address, 1));
}
uint16_t MmioRead16(uint32_t address) {
    return static_cast<uint16_t>(P().MmioRead(address, 2));
}
uint32_t MmioRead32(uint32_t address) {
    return P().MmioRead(address, 4);
}
void MmioWrite8(uint32_t address, uint8_t value) {
    P().MmioWrite(address, 1, value);
}
void MmioWrite16(uint32_t address, uint16_t value) {
    P().MmioWrite(address, 2, value);
}
void MmioWrite32(uint32_t address, uint32_t value) {
    P().MmioWrite(address, 4, value);
}

const uint8_t* PlatformFlashPointer(uint32_t address) {
    return P().FlashPointer(address);
}
