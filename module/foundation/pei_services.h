// The parts of the PEI Foundation's interface that the module uses: the
// services table, PPI and notify descriptors, HOB headers and the CPU I/O PPI,
// in their IA32 layouts.
#pragma once

#include "foundation/efi_types.h"

// Every table and descriptor below holds 32-bit addresses: the module is
// built for IA32 only (both of its builds are i386). The types above this
// header carry no address and are shared with the native tools.
static_assert(sizeof(void*) == 4, "the module is built for IA32 only");

// Forward declarations let the services table, the descriptors and the CPU I/O PPI point at one
// another before their layouts appear.
struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;
struct EFI_PEI_CPU_IO_PPI;

// A pointer to a pointer to the table: every call goes through (*services)->Member(services, ...),
// passing the same double pointer back as the first argument.
typedef const EFI_PEI_SERVICES* const* PEI_SERVICES; // EFI_PEI_SERVICES **
// An opaque address; nothing here looks inside it.
typedef void* EFI_PEI_FILE_HANDLE;

// Descriptor flags.
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010u;
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020u;
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040u;
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000u;
// Flags of a one-descriptor list: a PPI descriptor that is also the last of its list.
constexpr uint32_t PPI_FLAGS_LAST =
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
// Flags of a notify descriptor that ends its list and asks for a dispatch-time callback.
constexpr uint32_t NOTIFY_FLAGS_DISPATCH_LAST =
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// A PPI descriptor is three 4-byte words on IA32: flags, the GUID's address and the interface's
// address.
struct EFI_PEI_PPI_DESCRIPTOR {
    uint32_t Flags;
    const EFI_GUID* Guid;
    const void* Ppi;
};
// These asserts pin the layout the Foundation reads; a 64-bit build would fail here as well as at
// the pointer-size check.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);

// A notify callback receives the services, the descriptor that matched and the interface of the
// PPI that was installed.
typedef EFI_STATUS(EFIAPI* EFI_PEIM_NOTIFY_ENTRY_POINT)(
    PEI_SERVICES PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);

// Same 12-byte shape as a PPI descriptor, with the callback in the third word in place of an
// interface.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
    uint32_t Flags;
    const EFI_GUID* Guid;
    EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);

// ---- HOBs ----
constexpr uint16_t EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr uint16_t EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr uint16_t EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr uint16_t EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr uint16_t EFI_HOB_TYPE_FV = 0x0005;
constexpr uint16_t EFI_HOB_TYPE_CPU = 0x0006;
constexpr uint16_t EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
// The type of the HOB that ends the list.
constexpr uint16_t EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// Every HOB starts with this 8-byte header; stepping HobLength bytes from a HOB reaches the next
// one.
struct EFI_HOB_GENERIC_HEADER {
    uint16_t HobType;
    // 16 bits, so no HOB, header included, exceeds 0xFFFF bytes.
    uint16_t HobLength; // whole HOB, header included
    uint32_t Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);

// A GUID HOB is the header followed by its name; its data follows at byte 24.
struct EFI_HOB_GUID_TYPE {
    EFI_HOB_GENERIC_HEADER Header;
    EFI_GUID Name;
    // data follows
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8);

// Data of a GUID HOB starts right after its header and Name.
constexpr uint32_t GUID_HOB_HEADER_SIZE = 24;
// HobLength is 16 bits; a GUID HOB can carry at most this many data bytes.
constexpr uint32_t GUID_HOB_MAX_DATA = 0xFFFFu - GUID_HOB_HEADER_SIZE;

// ---- Services table ----
typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(PEI_SERVICES,
                                                const EFI_PEI_PPI_DESCRIPTOR* PpiList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_REINSTALL_PPI)(PEI_SERVICES,
                                                  const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                                  const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
// Instance 0 asks for the first installed PPI with that GUID; on success the descriptor and its
// interface come back through the two out pointers.
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(PEI_SERVICES, const EFI_GUID* Guid,
                                               uint32_t Instance,
                                               EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, void** Ppi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_NOTIFY_PPI)(PEI_SERVICES,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_HOB_LIST)(PEI_SERVICES, void** HobList);
// Length is 16 bits, the same width as HobLength.
typedef EFI_STATUS(EFIAPI* EFI_PEI_CREATE_HOB)(PEI_SERVICES, uint16_t Type, uint16_t Length,
                                               void** Hob);
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_POOL)(PEI_SERVICES, uint32_t Size, void** Buffer);
// A placeholder type: it only fills a 4-byte slot and is never called through this type.
typedef void(EFIAPI* EFI_PEI_UNUSED_SERVICE)();

// 24 bytes, so the first service entry sits at offset 24.
struct EFI_TABLE_HEADER {
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// The IA32 services table. Entries the module never calls keep their slots
// so that the used ones sit at their fixed offsets.
struct EFI_PEI_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_PEI_INSTALL_PPI InstallPpi;
    EFI_PEI_REINSTALL_PPI ReInstallPpi;
    EFI_PEI_LOCATE_PPI LocatePpi;
    EFI_PEI_NOTIFY_PPI NotifyPpi;
    EFI_PEI_UNUSED_SERVICE GetBootMode;
    EFI_PEI_UNUSED_SERVICE SetBootMode;
    EFI_PEI_GET_HOB_LIST GetHobList;
    EFI_PEI_CREATE_HOB CreateHob;
    EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
    EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
    EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
    EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
    EFI_PEI_UNUSED_SERVICE AllocatePages;
    EFI_PEI_ALLOCATE_POOL AllocatePool;
    EFI_PEI_UNUSED_SERVICE CopyMem;
    EFI_PEI_UNUSED_SERVICE SetMem;
    EFI_PEI_UNUSED_SERVICE ReportStatusCode;
    EFI_PEI_UNUSED_SERVICE ResetSystem;
    // Unlike its neighbours this slot holds the address of the CPU I/O PPI, not a function.
    EFI_PEI_CPU_IO_PPI* CpuIo;
    EFI_PEI_UNUSED_SERVICE PciCfg;
    EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
    EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
    EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
    EFI_PEI_UNUSED_SERVICE RegisterForShadow;
    EFI_PEI_UNUSED_SERVICE FindSectionData3;
    EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
    EFI_PEI_UNUSED_SERVICE ResetSystem2;
    EFI_PEI_UNUSED_SERVICE FreePages;
};
// Each slot is 4 bytes after the 24-byte header: GetHobList is the seventh slot, 24 + 6 * 4 = 48;
// AllocatePool the fourteenth, 24 + 13 * 4 = 76; CpuIo the nineteenth, 24 + 18 * 4 = 96.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
static_assert(offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 28);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 32);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 36);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 48);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 52);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 76);
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 96);
// 28 slots of 4 bytes after the 24-byte header give 24 + 112 = 136.
static_assert(sizeof(EFI_PEI_SERVICES) == 136);

// ---- CPU I/O PPI ----
typedef uint8_t(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ8)(PEI_SERVICES, const EFI_PEI_CPU_IO_PPI* This,
                                                     uint64_t Address);
// The port address is passed as 64 bits even though the module is IA32 only.
typedef void(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE8)(PEI_SERVICES, const EFI_PEI_CPU_IO_PPI* This,
                                                   uint64_t Address, uint8_t Data);

// Only IoRead8 and IoWrite8 are typed; the rest hold their 4-byte slots so those two land at their
// offsets.
struct EFI_PEI_CPU_IO_PPI {
    EFI_PEI_UNUSED_SERVICE MemRead;
    EFI_PEI_UNUSED_SERVICE MemWrite;
    EFI_PEI_UNUSED_SERVICE IoRead;
    EFI_PEI_UNUSED_SERVICE IoWrite;
    EFI_PEI_CPU_IO_PPI_IO_READ8 IoRead8;
    EFI_PEI_UNUSED_SERVICE IoRead16;
    EFI_PEI_UNUSED_SERVICE IoRead32;
    EFI_PEI_UNUSED_SERVICE IoRead64;
    EFI_PEI_CPU_IO_PPI_IO_WRITE8 IoWrite8;
    EFI_PEI_UNUSED_SERVICE IoWrite16;
    EFI_PEI_UNUSED_SERVICE IoWrite32;
    EFI_PEI_UNUSED_SERVICE IoWrite64;
    EFI_PEI_UNUSED_SERVICE MemRead8;
    EFI_PEI_UNUSED_SERVICE MemRead16;
    EFI_PEI_UNUSED_SERVICE MemRead32;
    EFI_PEI_UNUSED_SERVICE MemRead64;
    EFI_PEI_UNUSED_SERVICE MemWrite8;
    EFI_PEI_UNUSED_SERVICE MemWrite16;
    EFI_PEI_UNUSED_SERVICE MemWrite32;
    EFI_PEI_UNUSED_SERVICE MemWrite64;
};
// IoRead8 is the fifth slot, 4 * 4 = 16; IoWrite8 the ninth, 8 * 4 = 32.
static_assert(offsetof(EFI_PEI_CPU_IO_PPI, IoRead8) == 16);
static_assert(offsetof(EFI_PEI_CPU_IO_PPI, IoWrite8) == 32);
