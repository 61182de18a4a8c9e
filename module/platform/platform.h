// The hardware seam: the only place where the module touches the machine
// directly. The firmware build implements it with SIDT and volatile memory
// access; the host build forwards every call to the emulated platform.
// Port I/O is not here: the module reaches ports through the CPU I/O PPI.
#pragma once

#include <stdint.h>

// 32-bit base of the interrupt descriptor table (SIDT). The PEI Foundation
// keeps its services pointer in the 4 bytes just below it.
uint32_t PlatformIdtBase();

// Reads the 32-bit word at a memory address (used for the word below the
// IDT base, which is ordinary memory, not a device register).
uint32_t PlatformReadMemory32(uint32_t address);

// Memory-mapped device registers: one access of the given width each.
uint8_t MmioRead8(uint32_t address);
uint16_t MmioRead16(uint32_t address);
uint32_t MmioRead32(uint32_t address);
void MmioWrite8(uint32_t address, uint8_t value);
void MmioWrite16(uint32_t address, uint16_t value);
void MmioWrite32(uint32_t address, uint32_t value);

// Turns a memory-mapped flash address into a pointer through which the flash
// bytes at that address (and after it, up to the top of the flash window) can
// be read in place. Returns null when no flash is mapped at the address on
// this platform; the firmware build maps flash one to one and never does.
const uint8_t* PlatformFlashPointer(uint32_t address);
