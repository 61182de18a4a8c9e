// Port and processor access, HOB lookups and the few C library routines the
// compiler may call.
#include "companion/companion.h"

namespace companion {

// Gives the companion its low-level access: single port reads and writes of each width, the IDT
// base and stack pointer, and a walk of the HOB list for the first GUID HOB of a name, on which
// the companion state lookup rests. The PEI services pointer is read from the 4 bytes just below
// the IDT base. Each CMOS access sets bit 7 of the index it writes to the index port before
// touching the data port.
uint8_t PortIn8(uint16_t port) {
    uint8_t v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void PortOut8(uint16_t port, uint8_t value) {
    __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}
uint16_t PortIn16(uint16_t port) {
    uint16_t v;
    __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void PortOut16(uint16_t port, uint16_t value) {
    __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}
uint32_t PortIn32(uint16_t port) {
    uint32_t v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void PortOut32(uint16_t port, uint32_t value) {
    __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port));
}

uint32_t IdtBase() {
    struct __attribute__((packed)) {
        uint16_t Limit;
        uint32_t Base;
    } idtr;
    // sidt stores a 2-byte limit then a 4-byte base in 32-bit mode; the packed struct keeps Base
    // directly after Limit to match.
    __asm__ volatile("sidt %0" : "=m"(idtr));
    return idtr.Base;
}

uint32_t StackPointer() {
    uint32_t sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

PEI_SERVICES ServicesFromIdt() {
    // With the IDT at 0x1000, the pointer is read from 0x0FFC.
    return *reinterpret_cast<PEI_SERVICES const*>(uintptr_t(IdtBase() - 4));
}

bool SameGuid(const EFI_GUID* a, const EFI_GUID* b) {
    const auto* x = reinterpret_cast<const uint32_t*>(a);
    const auto* y = reinterpret_cast<const uint32_t*>(b);
    // Compares the 16 bytes of each GUID as four 32-bit words.
    return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3];
}

EFI_HOB_GENERIC_HEADER* HobList(PEI_SERVICES services) {
    void* list = nullptr;
    if (EfiError((*services)->GetHobList(services, &list))) {
        return nullptr;
    }
    return static_cast<EFI_HOB_GENERIC_HEADER*>(list);
}

void* FindGuidHob(PEI_SERVICES services, const EFI_GUID& name) {
    auto* h = reinterpret_cast<uint8_t*>(HobList(services));
    if (h == nullptr) {
        return nullptr;
    }
    for (;;) {
        auto* g = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
        // Stops at the end marker or at a length shorter than the 8-byte header, so a zero length
        // cannot loop forever.
        if (g->Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || g->Header.HobLength < 8) {
            return nullptr;
        }
        if (g->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(&g->Name, &name)) {
            // Returns the data just past the GUID HOB header, not the header itself.
            return h + GUID_HOB_HEADER_SIZE;
        }
        h += g->Header.HobLength;
    }
}

COMPANION_STATE* State(PEI_SERVICES services) {
    return static_cast<COMPANION_STATE*>(FindGuidHob(services, COMPANION_STATE_GUID));
}

uint8_t CmosRead(uint8_t index) {
    PortOut8(kCmosIndexPort, uint8_t(index | 0x80));
    return PortIn8(kCmosDataPort);
}

void CmosWrite(uint8_t index, uint8_t value) {
    PortOut8(kCmosIndexPort, uint8_t(index | 0x80));
    PortOut8(kCmosDataPort, value);
}

} // namespace companion

// No C library is linked; the compiler may call these for aggregate copies
// and zero-initialisation.
extern "C" void* memset(void* dest, int value, size_t n) {
    void* d = dest;
    // rep stosb stores the low byte of value n times and advances D and c, so they are marked as
    // changed and dest is returned unchanged.
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
    return dest;
}

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
    void* d = dest;
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dest;
}
