// Firmware flavour of the hardware seam: the module runs in place on IA32
// with flat 32-bit addressing, so addresses are pointers.
#include "platform/platform.h"

uint32_t PlatformIdtBase() {
    // SIDT stores a 6-byte pseudo-descriptor: u16 limit, then u32 base.
    struct __attribute__((packed)) {
        uint16_t Limit;
        uint32_t Base;
    } idtr;
    __asm__ volatile("sidt %0" : "=m"(idtr));
    return idtr.Base;
}

uint32_t PlatformReadMemory32(uint32_t address) {
    return *reinterpret_cast<const volatile uint32_t*>(address);
}

uint8_t MmioRead8(uint32_t address) {
    return *reinterpret_cast<const volatile uint8_t*>(address);
}
uint16_t MmioRead16(uint32_t address) {
    return *reinterpret_cast<const volatile uint16_t*>(address);
}
uint32_t MmioRead32(uint32_t address) {
    return *reinterpret_cast<const volatile uint32_t*>(address);
}
void MmioWrite8(uint32_t address, uint8_t value) {
    *reinterpret_cast<volatile uint8_t*>(address) = value;
}
void MmioWrite16(uint32_t address, uint16_t value) {
    *reinterpret_cast<volatile uint16_t*>(address) = value;
}
void MmioWrite32(uint32_t address, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(address) = value;
}

const uint8_t* PlatformFlashPointer(uint32_t address) {
    return reinterpret_cast<const uint8_t*>(address);
}
