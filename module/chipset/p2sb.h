// Private configuration registers of the SoC's sideband endpoints, reached
// through the P2SB bridge: either memory-mapped through the window the P2SB
// decodes at its SBREG_BAR, or by a sideband (SBI) message built in the
// P2SB's own PCI configuration space. A private register is named by an
// 8-bit port id and a 16-bit offset.
//
// The P2SB is normally hidden from enumeration; every access here makes it
// visible for its duration and leaves it in the visibility it had before.
// Nothing is cached: visibility, BAR and command register are read afresh on
// every access.
#pragma once

#include "foundation/efi_types.h"

// PCI configuration space, memory-mapped (ECAM): 1 MiB per bus, 32 KiB per
// device, 4 KiB per function.
constexpr uint32_t PCI_ECAM_BASE = 0xE0000000u;
constexpr uint32_t PciEcamAddress(uint32_t bus, uint32_t device, uint32_t function) {
    return PCI_ECAM_BASE | (bus << 20) | (device << 15) | (function << 12);
}

// The P2SB bridge: bus 0, device 13, function 0.
constexpr uint32_t P2SB_CFG_BASE = PciEcamAddress(0, 13, 0);
static_assert(P2SB_CFG_BASE == 0xE0068000u);

// Registers of the P2SB's configuration space (offsets from P2SB_CFG_BASE).
constexpr uint32_t P2SB_VENDOR_ID = 0x00;    // 16 bits; all ones while the device is hidden
constexpr uint32_t P2SB_COMMAND = 0x04;      // 16 bits
constexpr uint32_t P2SB_SBREG_BAR = 0x10;    // 32 bits, low half of the window's BAR
constexpr uint32_t P2SB_SBIADDR = 0xD0;      // 32 bits: port id in 31..24, offset in 15..0
constexpr uint32_t P2SB_SBIDATA = 0xD4;      // 32 bits: data sent or received
constexpr uint32_t P2SB_SBISTAT = 0xD8;      // 16 bits: opcode in 15..8, busy/start in bit 0
constexpr uint32_t P2SB_SBIRID = 0xDA;       // 16 bits: byte enables in 15..12
constexpr uint32_t P2SB_SBIEXTADDR = 0xDC;   // 32 bits: extended address, unused here
constexpr uint32_t P2SB_HIDE_CONTROL = 0xE1; // 8 bits: 1 hides the device, 0 shows it

constexpr uint16_t P2SB_VENDOR_ID_ABSENT = 0xFFFF;         // what a hidden or absent device answers
constexpr uint16_t P2SB_COMMAND_MEMORY_ENABLE = 1u << 1;   // the BAR window decodes
constexpr uint32_t P2SB_SBREG_BAR_BASE_MASK = 0xFF000000u; // the window is 16 MiB aligned
constexpr uint8_t P2SB_VISIBLE = 0x00;
constexpr uint8_t P2SB_HIDDEN = 0x01;

// SBISTAT commands: opcode 06h (register read) or 07h (register write), with
// bit 0 set to start the message.
constexpr uint16_t SBISTAT_START_READ = 0x0601;
constexpr uint16_t SBISTAT_START_WRITE = 0x0701;
constexpr uint16_t SBIRID_ALL_BYTES = 0xF000; // all four byte enables

// Makes the P2SB visible. Stores in *wasVisible (when not null) whether it
// already was. Writes the hide control only when the device was hidden.
// Always EFI_SUCCESS.
EFI_STATUS P2sbUnhide(BOOLEAN* wasVisible);

// TRUE when the private register window can be used: SBREG_BAR's base is
// neither 0 nor 0xFF000000 and memory decoding is on. Reads the (visible)
// P2SB's registers; changes nothing.
BOOLEAN P2sbMmioUsable();

// The memory address of a private register in the window, from SBREG_BAR as
// it reads now: (SBREG_BAR AND 0xFF000000) OR port id << 16 OR offset.
uint32_t PrivateRegAddress(uint8_t portId, uint16_t offset);

// One sideband message each; the P2SB must be visible. Neither polls the
// busy bit of SBISTAT: the read takes SBIDATA right after starting the
// message, the write returns right after starting it.
uint32_t SbiRead32(uint8_t portId, uint16_t offset);
void SbiWrite32(uint8_t portId, uint16_t offset, uint32_t value);

// A 32-bit private register read or write. Goes through the window when it is
// usable and the offset is 4-byte aligned, by sideband message otherwise; the
// P2SB is shown first and hidden again afterwards if it was hidden. A hidden
// or absent endpoint reads all ones.
uint32_t PrivateRead32(uint8_t portId, uint16_t offset);
void PrivateWrite32(uint8_t portId, uint16_t offset, uint32_t value);
