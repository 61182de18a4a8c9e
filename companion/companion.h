// The companion PEIM: a test module for running the platform module inside a
// real PEI Foundation. It supplies what such a firmware lacks for the module
// (a port-backed CPU I/O, a GPIO registration PPI, a flash directory naming a
// store), watches the module run, checks its work from inside the firmware
// and prints a line-oriented report on a debug-console port. It is not part
// of the module and is never shipped with it.
//
// Like the module it is freestanding, has no writable data and keeps its
// state in a GUID HOB, so it runs in place before memory exists.
#pragma once

#include "chipset/gpio.h"
#include "foundation/guids.h"
#include "foundation/pei_services.h"

namespace companion {

// ---- The machine (the host script uses the same values) ----
constexpr uint16_t kDebugPort = 0xE9;  // isa-debugcon
constexpr uint16_t kExitPort = 0xF4;   // isa-debug-exit: status = value * 2 + 1
constexpr uint32_t kExitPass = 0x10;   // QEMU exits with 33
constexpr uint32_t kExitFail = 0x11;   // QEMU exits with 35
constexpr uint16_t kResetPort = 0xCF9; // reset control
constexpr uint8_t kResetFull = 0x06;   // system reset with CPU reset
constexpr uint16_t kCmosIndexPort = 0x70;
constexpr uint16_t kCmosDataPort = 0x71;
// A CMOS byte below the range the module clears (0x10..0x7F) marks the second
// boot; the machine keeps CMOS across the reset.
constexpr uint8_t kBootMarkerIndex = 0x0E;
constexpr uint8_t kBootMarkerSecond = 0xB2;
// The "VAROFW" volume the package places in the variable flash (the spare
// block of the second pflash drive, which nothing reads during PEI).
constexpr uint32_t kStoreVolumeBase = 0xFFC42000u;
constexpr uint32_t kStoreVolumeSize = 0x11000u;
// The commit run (qemu-boot.sh --commit) puts the store regions without a
// volume header into the free space of the code flash, which none of the
// firmware's drivers writes: boot 1 ends PEI without a reset, the DXE driver
// StoreCommitDxe commits boot 1's settings there, the script resets the
// machine and boot 2 reads them from the store.
constexpr uint32_t kCodeFlashStore = 0xFFF00000u;
constexpr uint32_t kCodeFlashStoreSize = 0x10000u;
// A setting of no CMOS field and no default that the commit run writes in
// boot 1 and reads in boot 2.
constexpr uint32_t kCommitSettingId = 0x4001;

// The main compact volume of the code image (it ends the image below the
// reset volume). Volumes placed in it as FV image files behind its first file
// (the compressed one the early boot code expands) are announced to the
// Foundation, which dispatches their files where they sit in flash.
constexpr uint32_t kCompactVolumeBase = 0xFFC84000u;
inline constexpr EFI_GUID COMPACT_VOLUME_NAME = MakeGuid("48DB5E17-707C-472D-91CD-1613E7EF51B0");
inline constexpr EFI_GUID FFS2_FILE_SYSTEM_GUID = MakeGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
inline constexpr EFI_GUID FV_INFO_PPI_GUID = MakeGuid("49EDB1C1-BF21-4761-BB12-EB0031AABB39");

// The companion's state HOB, and PPIs of the firmware it uses.
inline constexpr EFI_GUID COMPANION_STATE_GUID = MakeGuid("6A0C4E5B-93D1-4F7A-8E22-5C1B7D3A9F60");
inline constexpr EFI_GUID END_OF_PEI_PPI_GUID = MakeGuid("605EA650-C65C-42E1-BA80-91A52AB618C6");
inline constexpr EFI_GUID MEMORY_DISCOVERED_PPI_GUID =
    MakeGuid("F894643D-C449-42D1-8EA8-85BDD8C65BDE");
inline constexpr EFI_GUID RSC_HANDLER_PPI_GUID = MakeGuid("0065D394-9951-4144-82A3-0AFC8579C251");

constexpr uint32_t kMaxStatusCodes = 8;

// Everything the companion keeps between its entry and its notifications.
struct COMPANION_STATE {
    uint32_t Boot;                 // 1 on the cold boot, 2 after the reset
    uint32_t Failures;             // checks that failed so far
    uint32_t CmosDataWrites;       // writes to the CMOS data port through the CPU I/O
    uint32_t ModuleCmosDataWrites; // of them, up to the end of the module's dispatch
    uint32_t GpioRegistrations;
    const GPIO_INTERFACE* Gpio; // kept by the last hand-over
    uint32_t HobMarkOffset;     // end of the HOB list, from its start, before the module ran
    uint32_t PaintLow;          // stack words painted before the module ran: [PaintLow, PaintHigh)
    uint32_t PaintHigh;
    uint32_t EntryStack; // the stack pointer at the companion's entry
    uint32_t StatusCodeCount;
    uint32_t StatusCodes[kMaxStatusCodes]; // error codes reported
    uint8_t MemoryAtModule;                // permanent memory was installed when the module ran
    uint8_t ModuleDone;
    uint8_t Reserved[2];
    uint8_t CmosBefore[128]; // CMOS as the companion found it at its entry
    // EFI_PEI_FIRMWARE_VOLUME_INFO_PPI for a volume found in flash, and its
    // descriptor: the Foundation copies what it needs when it is installed.
    EFI_GUID FvFormat;
    uint32_t FvInfo;
    uint32_t FvInfoSize;
    uint32_t FvParentName;
    uint32_t FvParentFile;
    EFI_PEI_PPI_DESCRIPTOR FvInfoDescriptor;
};

// ---- Helpers (support.cpp) ----
uint8_t PortIn8(uint16_t port);
void PortOut8(uint16_t port, uint8_t value);
uint16_t PortIn16(uint16_t port);
void PortOut16(uint16_t port, uint16_t value);
uint32_t PortIn32(uint16_t port);
void PortOut32(uint16_t port, uint32_t value);
uint32_t IdtBase();
uint32_t StackPointer();
bool SameGuid(const EFI_GUID* a, const EFI_GUID* b);
// First HOB of the list, or null.
EFI_HOB_GENERIC_HEADER* HobList(PEI_SERVICES services);
// Data of the first GUID HOB with that name, or null.
void* FindGuidHob(PEI_SERVICES services, const EFI_GUID& name);
// The state HOB's data, or null before it exists.
COMPANION_STATE* State(PEI_SERVICES services);
// The services pointer kept just below the IDT.
PEI_SERVICES ServicesFromIdt();
// One CMOS byte read directly through the ports (NMI kept masked).
uint8_t CmosRead(uint8_t index);
void CmosWrite(uint8_t index, uint8_t value);

// ---- The report (report.cpp): ASCII lines on the debug console ----
void Put(const char* text);
void PutHex(uint32_t value);                    // 0x1A2B
void PutBytes(const void* data, uint32_t size); // 1A2B3C, no spaces
void PutGuid(const EFI_GUID& guid);
void PutDec(uint32_t value);
// A check: one "CHECK name ok|FAIL" line; a failure is counted in the state.
bool Check(PEI_SERVICES services, const char* name, bool ok);

// ---- The lookup comparison (perf.cpp) ----
// A run that compares setting lookups with EDK2's variable service finds a
// table behind the store volume (scripts/qemu_perf.py writes it); in the
// ordinary runs that flash is erased. The module then starts on trusted
// CMOS, and at the end of PEI the comparison replaces the report.
constexpr uint32_t kPerfTableBase = kStoreVolumeBase + kStoreVolumeSize;
constexpr uint8_t kCmosStateIndex = 0x6F;
constexpr uint8_t kCmosStateTrusted = 0xA5;
bool PerfRequested();
// Reads every target of the table through both services, each call between
// the two markers, reports the answers and ends the machine.
void PerfRun(PEI_SERVICES services);

// ---- The port-backed CPU I/O (cpu_io.cpp) ----
// Constant data of the companion image, valid for the whole PEI phase.
const EFI_PEI_CPU_IO_PPI* CpuIoPpi();

} // namespace companion

extern "C" void* memset(void* dest, int value, size_t n);
extern "C" void* memcpy(void* dest, const void* src, size_t n);
