// Running the shipped image (a LoadedImage) on the emulated board.
//
// The firmware flavour of the seam touches the machine directly, so the
// process is arranged to look like the board to it:
//  - SIDT: the image reads the CPU's own IDT base. The word below it is
//    writable memory nothing else uses under qemu-i386 (the emulator keeps
//    its GDT in the page below the IDT), so the platform keeps the services
//    pointer there while it is current (Platform::UseCpuIdt).
//  - MMIO: every range an attached device decodes is reserved without
//    access rights. The image's access faults; the fault handler decodes the
//    instruction (loads, stores, the ALU and test forms the image uses),
//    forwards it to Platform::MmioRead/MmioWrite of the current platform,
//    puts the result in the registers and flags and steps past it. So the
//    access log is the one the host build gives, access for access.
//  - Flash: the window's bytes are shown read-only at their real addresses
//    (FlashWindow::MapAlias), so the image reads flash in place; the last
//    page of the 32-bit space cannot be mapped and its reads are emulated
//    the same way as MMIO (string moves included). The host build's seam
//    records every flash-pointer request (AccessKind::FlashMap); the image
//    makes none, so FlashMap entries appear in the host build's log only.
//  - Anything else the image does that faults (a write to its own pages, a
//    read of a guarded flash page, an instruction the decoder does not know,
//    an address nothing decodes) ends the process with one line on stderr
//    naming the address, the image offset of the instruction and the reason,
//    and exit status kImageFaultExit.
//
// Port I/O and service calls go through the Foundation's tables as in the
// host build (EFIAPI is cdecl on IA32 in both builds).
#pragma once

#include <cstdint>
#include <string>

#include "host/image_loader.h"
#include "host/platform.h"

namespace host {

constexpr int kImageFaultExit = 3;

// Makes `platform` ready to run loaded images: installs the fault handler,
// moves the services pointer below the CPU's IDT, shows the flash window at
// its real addresses and reserves the decoded MMIO ranges (now and as
// devices attach later). Where this process runs natively (the kernel runs
// i386 programs and SIDT gives a table outside the process), the program is
// started again from the beginning under qemu-i386 and this call does not
// return (StartAgainUnderQemu: callers make it before writing anything they
// would write twice). False, with `error` set to one line, when this process
// cannot run images and was not started again (PEI_I386_MODE=native, already
// started again, no qemu-i386), or an address the board needs is in use.
bool PrepareImageRuns(Platform& platform, std::string& error);

// Whether this process can run loaded images: the word below the CPU's IDT
// is writable memory of it outside its stack, which holds under qemu-i386
// and never in a native i386 process on a 64-bit kernel.
bool ImageRunsWorkHere();

// The loaded image that holds an address, or null. Images register
// themselves while they exist.
const LoadedImage* ImageAt(uint32_t address);

// "0x90001234 (base+0x1234 (.text))" for an address inside a loaded image,
// else the address alone ("0xFED00000").
std::string DescribeAddress(uint32_t address);

// Counts of the accesses the fault handler emulated since the start.
struct ImageRunStats {
    uint64_t mmio_reads = 0;
    uint64_t mmio_writes = 0;
    uint64_t flash_reads = 0; // reads of the last flash page
};
const ImageRunStats& ImageRunCounts();

// ---- Hooks of the platform and loader (not for other callers) ----
void ImageRunsReserveMmio(uint32_t base, uint32_t size);
void ImageRunsBecameCurrent(Platform& platform);
void RegisterImage(const LoadedImage* image);
void UnregisterImage(const LoadedImage* image);

} // namespace host
