// A CPU I/O PPI backed by the processor's port instructions and plain memory
// access, as a platform's CPU I/O module provides it. The companion puts it
// into the services table before the platform module runs, in place of a
// default whose reads give 0 and whose writes do nothing. Writes to the CMOS
// data port are counted in the state HOB, so the report can tell whether a
// boot wrote CMOS.
#include "companion/companion.h"

namespace companion {
namespace {

// The low two bits of a width give the element size as a power of two (0 is 1 byte, 3 is 8 bytes).
// Widths 4 to 7 are the FIFO forms and 8 to 11 the fill forms of the same four sizes; Access
// derives them by arithmetic, so the unnamed values between the named ones are handled too, and 12
// or more is rejected.
enum Width : uint32_t {
    kUint8 = 0,
    kUint16 = 1,
    kUint32 = 2,
    kUint64 = 3,
    kFifoUint8 = 4,
    kFillUint8 = 8,
    kWidthLimit = 12,
};

// Read and Write share one signature, and both end in Access, which tells them apart only by the
// flags the wrappers pass.
struct CPU_IO_ACCESS {
    EFI_STATUS(EFIAPI* Read)(PEI_SERVICES, const void*, uint32_t, uint64_t, uint32_t, void*);
    EFI_STATUS(EFIAPI* Write)(PEI_SERVICES, const void*, uint32_t, uint64_t, uint32_t, void*);
};

// The PI layout: two access pairs, then the sized port and memory routines.
struct CPU_IO_PPI {
    // Mem comes before Io as in the PI layout; swapping them would send the module's port accesses
    // to memory.
    CPU_IO_ACCESS Mem;
    CPU_IO_ACCESS Io;
    uint8_t(EFIAPI* IoRead8)(PEI_SERVICES, const void*, uint64_t);
    uint16_t(EFIAPI* IoRead16)(PEI_SERVICES, const void*, uint64_t);
    uint32_t(EFIAPI* IoRead32)(PEI_SERVICES, const void*, uint64_t);
    uint64_t(EFIAPI* IoRead64)(PEI_SERVICES, const void*, uint64_t);
    void(EFIAPI* IoWrite8)(PEI_SERVICES, const void*, uint64_t, uint8_t);
    void(EFIAPI* IoWrite16)(PEI_SERVICES, const void*, uint64_t, uint16_t);
    void(EFIAPI* IoWrite32)(PEI_SERVICES, const void*, uint64_t, uint32_t);
    void(EFIAPI* IoWrite64)(PEI_SERVICES, const void*, uint64_t, uint64_t);
    uint8_t(EFIAPI* MemRead8)(PEI_SERVICES, const void*, uint64_t);
    uint16_t(EFIAPI* MemRead16)(PEI_SERVICES, const void*, uint64_t);
    uint32_t(EFIAPI* MemRead32)(PEI_SERVICES, const void*, uint64_t);
    uint64_t(EFIAPI* MemRead64)(PEI_SERVICES, const void*, uint64_t);
    void(EFIAPI* MemWrite8)(PEI_SERVICES, const void*, uint64_t, uint8_t);
    void(EFIAPI* MemWrite16)(PEI_SERVICES, const void*, uint64_t, uint16_t);
    void(EFIAPI* MemWrite32)(PEI_SERVICES, const void*, uint64_t, uint32_t);
    void(EFIAPI* MemWrite64)(PEI_SERVICES, const void*, uint64_t, uint64_t);
};
// These check the total size and where the sized routines start, not the order inside each group,
// so reordering fields of the same type would still compile.
static_assert(sizeof(CPU_IO_PPI) == sizeof(EFI_PEI_CPU_IO_PPI));
static_assert(offsetof(CPU_IO_PPI, IoRead8) == offsetof(EFI_PEI_CPU_IO_PPI, IoRead8));
static_assert(offsetof(CPU_IO_PPI, IoWrite8) == offsetof(EFI_PEI_CPU_IO_PPI, IoWrite8));

// Only the CMOS data port counts, and each call counts once whatever its width. Before the state
// HOB exists, State gives null and the write goes uncounted.
void CountWrite(PEI_SERVICES services, uint64_t port) {
    if (port != kCmosDataPort) {
        return;
    }
    COMPANION_STATE* s = State(services);
    if (s != nullptr) {
        ++s->CmosDataWrites;
    }
}

// Port numbers are cut to 16 bits, the range of the IN and OUT instructions.
uint8_t EFIAPI IoRead8(PEI_SERVICES, const void*, uint64_t port) {
    return PortIn8(uint16_t(port));
}
uint16_t EFIAPI IoRead16(PEI_SERVICES, const void*, uint64_t port) {
    return PortIn16(uint16_t(port));
}
uint32_t EFIAPI IoRead32(PEI_SERVICES, const void*, uint64_t port) {
    return PortIn32(uint16_t(port));
}
// IA32 has no 64-bit port access: two 32-bit accesses, low half first.
uint64_t EFIAPI IoRead64(PEI_SERVICES, const void*, uint64_t port) {
    uint64_t low = PortIn32(uint16_t(port));
    // For port 0x70 the low half comes from 0x70 and the high half from 0x74.
    return low | (uint64_t(PortIn32(uint16_t(port + 4))) << 32);
}
void EFIAPI IoWrite8(PEI_SERVICES services, const void*, uint64_t port, uint8_t value) {
    PortOut8(uint16_t(port), value);
    CountWrite(services, port);
}
void EFIAPI IoWrite16(PEI_SERVICES services, const void*, uint64_t port, uint16_t value) {
    PortOut16(uint16_t(port), value);
    CountWrite(services, port);
}
void EFIAPI IoWrite32(PEI_SERVICES services, const void*, uint64_t port, uint32_t value) {
    PortOut32(uint16_t(port), value);
    CountWrite(services, port);
}
// Two port writes but one count, decided by the starting port alone.
void EFIAPI IoWrite64(PEI_SERVICES services, const void*, uint64_t port, uint64_t value) {
    PortOut32(uint16_t(port), uint32_t(value));
    PortOut32(uint16_t(port + 4), uint32_t(value >> 32));
    CountWrite(services, port);
}

template <typename T>
T MemRead(uint64_t address) {
    // The volatile access makes each read or write reach memory or a device register and keeps the
    // compiler from merging or dropping it.
    return *reinterpret_cast<const volatile T*>(uintptr_t(address));
}
template <typename T>
void MemWrite(uint64_t address, T value) {
    *reinterpret_cast<volatile T*>(uintptr_t(address)) = value;
}
uint8_t EFIAPI MemRead8(PEI_SERVICES, const void*, uint64_t a) {
    return MemRead<uint8_t>(a);
}
uint16_t EFIAPI MemRead16(PEI_SERVICES, const void*, uint64_t a) {
    return MemRead<uint16_t>(a);
}
uint32_t EFIAPI MemRead32(PEI_SERVICES, const void*, uint64_t a) {
    return MemRead<uint32_t>(a);
}
uint64_t EFIAPI MemRead64(PEI_SERVICES, const void*, uint64_t a) {
    return MemRead<uint64_t>(a);
}
void EFIAPI MemWrite8(PEI_SERVICES, const void*, uint64_t a, uint8_t v) {
    MemWrite<uint8_t>(a, v);
}
void EFIAPI MemWrite16(PEI_SERVICES, const void*, uint64_t a, uint16_t v) {
    MemWrite<uint16_t>(a, v);
}
void EFIAPI MemWrite32(PEI_SERVICES, const void*, uint64_t a, uint32_t v) {
    MemWrite<uint32_t>(a, v);
}
void EFIAPI MemWrite64(PEI_SERVICES, const void*, uint64_t a, uint64_t v) {
    MemWrite<uint64_t>(a, v);
}

// Count accesses of 1, 2, 4 or 8 bytes. Plain widths step both the address
// and the buffer; FIFO widths keep the address; fill widths keep the buffer.
EFI_STATUS Access(PEI_SERVICES services, bool io, bool write, uint32_t width, uint64_t address,
                  uint32_t count, void* buffer) {
    // A count of zero with a valid buffer passes this check and returns success without touching
    // anything.
    if (width >= kWidthLimit || buffer == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // Width 6 (FIFO, 32-bit) gives 6 & 3 = 2 and a size of 4; width 9 (fill, 16-bit) gives a size
    // of 2.
    uint32_t size = 1u << (width & 3);
    // The widths of size 8 (3, 7 and 11) are refused for ports but allowed for memory.
    if (io && size == 8) {
        return EFI_INVALID_PARAMETER;
    }
    // With width 5 the address step is 0 and the buffer step is 2, so one port is read into
    // successive 16-bit slots. With width 8 the address moves by 1 and the buffer stays on one
    // byte, so that byte fills the range.
    uint32_t address_step = width >= kFifoUint8 && width < kFillUint8 ? 0 : size;
    uint32_t buffer_step = width >= kFillUint8 ? 0 : size;
    auto* b = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i, address += address_step, b += buffer_step) {
        if (io) {
            // The port is cut to 16 bits here while the address keeps counting in 64 bits.
            uint16_t port = uint16_t(address);
            if (write) {
                size == 1   ? PortOut8(port, *b)
                : size == 2 ? PortOut16(port, *reinterpret_cast<uint16_t*>(b))
                            : PortOut32(port, *reinterpret_cast<uint32_t*>(b));
                // Each element is counted: a FIFO write of three bytes to the CMOS data port adds
                // 3 to the count.
                CountWrite(services, port);
            } else if (size == 1) {
                *b = PortIn8(port);
            } else if (size == 2) {
                *reinterpret_cast<uint16_t*>(b) = PortIn16(port);
            } else {
                *reinterpret_cast<uint32_t*>(b) = PortIn32(port);
            }
        } else if (write) {
            // The memory path is the only one with an 8-byte case, since size 8 never reaches the
            // port branch.
            size == 1   ? MemWrite<uint8_t>(address, *b)
            : size == 2 ? MemWrite<uint16_t>(address, *reinterpret_cast<uint16_t*>(b))
            : size == 4 ? MemWrite<uint32_t>(address, *reinterpret_cast<uint32_t*>(b))
                        : MemWrite<uint64_t>(address, *reinterpret_cast<uint64_t*>(b));
        } else if (size == 1) {
            *b = MemRead<uint8_t>(address);
        } else if (size == 2) {
            *reinterpret_cast<uint16_t*>(b) = MemRead<uint16_t>(address);
        } else if (size == 4) {
            *reinterpret_cast<uint32_t*>(b) = MemRead<uint32_t>(address);
        } else {
            *reinterpret_cast<uint64_t*>(b) = MemRead<uint64_t>(address);
        }
    }
    // Success is returned once the loop ends; no per-element status exists.
    return EFI_SUCCESS;
}

// These four wrappers only fix the io and write flags; the PPI pointer they receive is ignored.
EFI_STATUS EFIAPI MemAccessRead(PEI_SERVICES s, const void*, uint32_t w, uint64_t a, uint32_t n,
                                void* b) {
    return Access(s, false, false, w, a, n, b);
}
EFI_STATUS EFIAPI MemAccessWrite(PEI_SERVICES s, const void*, uint32_t w, uint64_t a, uint32_t n,
                                 void* b) {
    return Access(s, false, true, w, a, n, b);
}
EFI_STATUS EFIAPI IoAccessRead(PEI_SERVICES s, const void*, uint32_t w, uint64_t a, uint32_t n,
                               void* b) {
    return Access(s, true, false, w, a, n, b);
}
EFI_STATUS EFIAPI IoAccessWrite(PEI_SERVICES s, const void*, uint32_t w, uint64_t a, uint32_t n,
                                void* b) {
    return Access(s, true, true, w, a, n, b);
}

// Built entirely from function addresses at compile time, so the table sits in the image's
// constant data and needs no writable memory. The entries must follow the field order of
// CPU_IO_PPI.
constexpr CPU_IO_PPI kCpuIo = {
    {MemAccessRead, MemAccessWrite},
    {IoAccessRead, IoAccessWrite},
    IoRead8,
    IoRead16,
    IoRead32,
    IoRead64,
    IoWrite8,
    IoWrite16,
    IoWrite32,
    IoWrite64,
    MemRead8,
    MemRead16,
    MemRead32,
    MemRead64,
    MemWrite8,
    MemWrite16,
    MemWrite32,
    MemWrite64,
};

} // namespace

// The services table declares the same layout with the routines the module
// does not use left untyped.
const EFI_PEI_CPU_IO_PPI* CpuIoPpi() {
    // The cast holds because of the layout asserts above; every call returns the same unchanged
    // table.
    return reinterpret_cast<const EFI_PEI_CPU_IO_PPI*>(&kCpuIo);
}

} // namespace companion
