/** @file
  A stand-in for MdePkg's PiPei.h: the few types and macros of the PI
  specification that the headers of PlatformPeiPkg and the C test PEIM use,
  written for this repository so that they compile without an EDK2 tree.
  A platform build includes MdePkg's own PiPei.h instead; nothing here is
  shipped with the package.

  Only IA32 and X64 are known.
**/

#ifndef PI_PEI_STAND_IN_H_
#define PI_PEI_STAND_IN_H_

#if defined (__i386__) || defined (_M_IX86)
#define MDE_CPU_IA32
// On IA32, UINTN and INTN are 32 bits wide, the same width as a pointer, because unsigned int is 4
// bytes under the IA32 ABI.
typedef unsigned int        UINTN;
typedef int                 INTN;
#elif defined (__x86_64__) || defined (_M_X64)
#define MDE_CPU_X64
// On X64 the long long types keep UINTN and INTN at 64 bits under both LP64 and LLP64, whereas
// long would be only 32 bits under LLP64.
typedef unsigned long long  UINTN;
typedef long long           INTN;
#else
#error "the stand-in knows IA32 and X64 only"
#endif

typedef unsigned long long  UINT64;
typedef long long           INT64;
typedef unsigned int        UINT32;
typedef int                 INT32;
typedef unsigned short      UINT16;
typedef short               INT16;
typedef unsigned char       UINT8;
typedef signed char         INT8;
typedef char                CHAR8;
typedef unsigned short      CHAR16;
typedef unsigned char       BOOLEAN;
typedef void                VOID;

// TRUE is 1 and FALSE is 0. A BOOLEAN holding 2 still tests true in C but does not equal TRUE, so
// comparing against FALSE is the dependable test.
#define TRUE   ((BOOLEAN)(1 == 1))
#define FALSE  ((BOOLEAN)(0 == 1))
#define NULL   ((VOID *) 0)

#define IN
#define OUT
#define OPTIONAL
#define CONST     const
#define STATIC    static

#if defined (MDE_CPU_IA32)
// On X64, ms_abi makes every function pointer in the services table follow the Microsoft x64
// calling convention that PEI uses, even under a compiler whose default is System V.
#define EFIAPI  __attribute__((cdecl))
#else
#define EFIAPI  __attribute__((ms_abi))
#endif

// OFFSET_OF relies on the compiler builtin, so it needs no null-pointer arithmetic, and its result
// is widened to UINTN.
#define OFFSET_OF(TYPE, Field)  ((UINTN) __builtin_offsetof (TYPE, Field))
#define ALIGNOF(TYPE)           _Alignof (TYPE)
#define STATIC_ASSERT           _Static_assert

typedef UINTN   RETURN_STATUS;
typedef RETURN_STATUS EFI_STATUS;
typedef UINT64  EFI_PHYSICAL_ADDRESS;

// MAX_BIT is the top bit of UINTN: 0x80000000 on IA32 and 0x8000000000000000 on X64.
#define MAX_BIT                 ((UINTN) 1 << (sizeof (UINTN) * 8 - 1))
// For example, ENCODE_ERROR (14) on X64 is 0x800000000000000E, the value of EFI_NOT_FOUND.
#define ENCODE_ERROR(StatusCode)  ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
// Read as signed, any status with the top bit set is negative, so it counts as an error. A nonzero
// status with that bit clear, such as a warning, does not count.
#define RETURN_ERROR(StatusCode)  (((INTN)(RETURN_STATUS)(StatusCode)) < 0)

#define EFI_SUCCESS               ((EFI_STATUS) 0)
#define EFI_INVALID_PARAMETER     ENCODE_ERROR (2)
#define EFI_UNSUPPORTED           ENCODE_ERROR (3)
#define EFI_BAD_BUFFER_SIZE       ENCODE_ERROR (4)
#define EFI_BUFFER_TOO_SMALL      ENCODE_ERROR (5)
#define EFI_OUT_OF_RESOURCES      ENCODE_ERROR (9)
#define EFI_VOLUME_CORRUPTED      ENCODE_ERROR (10)
#define EFI_NOT_FOUND             ENCODE_ERROR (14)
#define EFI_ACCESS_DENIED         ENCODE_ERROR (15)
#define EFI_ERROR(A)              RETURN_ERROR (A)

// Four, two, two and eight bytes make a 16-byte GUID with no padding, which is why callers can
// compare GUIDs byte by byte.
typedef struct {
  UINT32    Data1;
  UINT16    Data2;
  UINT16    Data3;
  UINT8     Data4[8];
} EFI_GUID;

typedef VOID *EFI_PEI_FILE_HANDLE;

typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;

// These are bit flags. A descriptor list ends at the entry whose Flags includes TERMINATE_LIST.
#define EFI_PEI_PPI_DESCRIPTOR_PPI                    0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK        0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH        0x00000040
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST         0x80000000

typedef struct {
  UINTN       Flags;
  EFI_GUID    *Guid;
  VOID        *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

typedef
EFI_STATUS
(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  );

struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN                          Flags;
  EFI_GUID                       *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT    Notify;
};

#define EFI_HOB_TYPE_GUID_EXTENSION  0x0004
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

// HobLength covers the whole HOB, header included. The next HOB starts HobLength bytes further on,
// and the list stops at a HOB of type END_OF_HOB_LIST.
typedef struct {
  UINT16    HobType;
  UINT16    HobLength;
  UINT32    Reserved;
} EFI_HOB_GENERIC_HEADER;

// A GUID HOB's data starts right after Name.
typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  EFI_GUID                  Name;
} EFI_HOB_GUID_TYPE;

typedef struct {
  UINT64    Signature;
  UINT32    Revision;
  UINT32    HeaderSize;
  UINT32    CRC32;
  UINT32    Reserved;
} EFI_TABLE_HEADER;

typedef
EFI_STATUS
(EFIAPI *EFI_PEI_INSTALL_PPI)(
  IN CONST EFI_PEI_SERVICES        **PeiServices,
  IN CONST EFI_PEI_PPI_DESCRIPTOR  *PpiList
  );

typedef
EFI_STATUS
(EFIAPI *EFI_PEI_REINSTALL_PPI)(
  IN CONST EFI_PEI_SERVICES        **PeiServices,
  IN CONST EFI_PEI_PPI_DESCRIPTOR  *OldPpi,
  IN CONST EFI_PEI_PPI_DESCRIPTOR  *NewPpi
  );

// Instance chooses among several installations of the same GUID, counting from 0.
typedef
EFI_STATUS
(EFIAPI *EFI_PEI_LOCATE_PPI)(
  IN CONST EFI_PEI_SERVICES        **PeiServices,
  IN CONST EFI_GUID                *Guid,
  IN UINTN                         Instance,
  IN OUT   EFI_PEI_PPI_DESCRIPTOR  **PpiDescriptor OPTIONAL,
  IN OUT   VOID                    **Ppi
  );

typedef
EFI_STATUS
(EFIAPI *EFI_PEI_NOTIFY_PPI)(
  IN CONST EFI_PEI_SERVICES           **PeiServices,
  IN CONST EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyList
  );

typedef
EFI_STATUS
(EFIAPI *EFI_PEI_GET_HOB_LIST)(
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN OUT VOID                **HobList
  );

// Length is the HOB's full size as a UINT16, so one HOB, header included, can hold at most 0xFFFF
// bytes.
typedef
EFI_STATUS
(EFIAPI *EFI_PEI_CREATE_HOB)(
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN UINT16                  Type,
  IN UINT16                  Length,
  IN OUT VOID                **Hob
  );

/// Services this repository's code never calls keep their slots only.
typedef VOID (EFIAPI *PI_PEI_STAND_IN_SERVICE)(VOID);

// Callers reach each service by its position in this table. Every slot therefore has to stay in
// this order, and removing or reordering one would move every later service to the wrong place.
struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER           Hdr;
  EFI_PEI_INSTALL_PPI        InstallPpi;
  EFI_PEI_REINSTALL_PPI      ReInstallPpi;
  EFI_PEI_LOCATE_PPI         LocatePpi;
  EFI_PEI_NOTIFY_PPI         NotifyPpi;
  PI_PEI_STAND_IN_SERVICE    GetBootMode;
  PI_PEI_STAND_IN_SERVICE    SetBootMode;
  EFI_PEI_GET_HOB_LIST       GetHobList;
  EFI_PEI_CREATE_HOB         CreateHob;
  PI_PEI_STAND_IN_SERVICE    FfsFindNextVolume;
  PI_PEI_STAND_IN_SERVICE    FfsFindNextFile;
  PI_PEI_STAND_IN_SERVICE    FfsFindSectionData;
  PI_PEI_STAND_IN_SERVICE    InstallPeiMemory;
  PI_PEI_STAND_IN_SERVICE    AllocatePages;
  PI_PEI_STAND_IN_SERVICE    AllocatePool;
  PI_PEI_STAND_IN_SERVICE    CopyMem;
  PI_PEI_STAND_IN_SERVICE    SetMem;
  PI_PEI_STAND_IN_SERVICE    ReportStatusCode;
  PI_PEI_STAND_IN_SERVICE    ResetSystem;
  // CpuIo and PciCfg point to PPI instances, not to functions.
  VOID                       *CpuIo;
  VOID                       *PciCfg;
  PI_PEI_STAND_IN_SERVICE    FfsFindFileByName;
  PI_PEI_STAND_IN_SERVICE    FfsGetFileInfo;
  PI_PEI_STAND_IN_SERVICE    FfsGetVolumeInfo;
  PI_PEI_STAND_IN_SERVICE    RegisterForShadow;
  PI_PEI_STAND_IN_SERVICE    FindSectionData3;
  PI_PEI_STAND_IN_SERVICE    FfsGetFileInfo2;
  PI_PEI_STAND_IN_SERVICE    ResetSystem2;
  PI_PEI_STAND_IN_SERVICE    FreePages;
};

#endif
