/** @file
  PLATFORM_STATUS_PPI: a packed table of seven functions. CmosIntact tells
  whether the CMOS contents survived (the power-management status bit the
  module's CMOS check judges by). Function1, Function4 to Function7 return
  EFI_UNSUPPORTED; Function3 returns FALSE.
**/

#ifndef PLATFORM_STATUS_PPI_H_
#define PLATFORM_STATUS_PPI_H_

#include <PiPei.h>

#define PLATFORM_STATUS_PPI_GUID \
  { 0x3392b928, 0x31e2, 0x47ee, { 0xbf, 0xd0, 0xbf, 0x6a, 0x19, 0x19, 0x8b, 0xe4 } }

#define PLATFORM_STATUS_PPI_REVISION  1
#define PLATFORM_STATUS_PPI_SIZE      0x21

typedef
EFI_STATUS
(EFIAPI *PLATFORM_STATUS_FUNCTION)(
  IN CONST EFI_PEI_SERVICES  **PeiServices
  );

typedef
BOOLEAN
(EFIAPI *PLATFORM_STATUS_QUERY)(
  IN CONST EFI_PEI_SERVICES  **PeiServices
  );

#pragma pack(1)
typedef struct {
  UINT32                      Revision;     ///< PLATFORM_STATUS_PPI_REVISION
  UINT8                       Size;         ///< PLATFORM_STATUS_PPI_SIZE
  PLATFORM_STATUS_FUNCTION    Function1;
  PLATFORM_STATUS_QUERY       CmosIntact;   ///< TRUE: the CMOS contents can be trusted
  PLATFORM_STATUS_QUERY       Function3;
  PLATFORM_STATUS_FUNCTION    Function4;
  PLATFORM_STATUS_FUNCTION    Function5;
  PLATFORM_STATUS_FUNCTION    Function6;
  PLATFORM_STATUS_FUNCTION    Function7;
} PLATFORM_STATUS_PPI;
#pragma pack()

extern EFI_GUID  gPlatformStatusPpiGuid;

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (PLATFORM_STATUS_PPI) == 33, "PLATFORM_STATUS_PPI is packed: 33 bytes");
STATIC_ASSERT (OFFSET_OF (PLATFORM_STATUS_PPI, Size) == 4, "PLATFORM_STATUS_PPI.Size");
STATIC_ASSERT (OFFSET_OF (PLATFORM_STATUS_PPI, Function1) == 5, "PLATFORM_STATUS_PPI.Function1");
STATIC_ASSERT (OFFSET_OF (PLATFORM_STATUS_PPI, CmosIntact) == 9, "PLATFORM_STATUS_PPI.CmosIntact");
STATIC_ASSERT (OFFSET_OF (PLATFORM_STATUS_PPI, Function3) == 13, "PLATFORM_STATUS_PPI.Function3");
STATIC_ASSERT (OFFSET_OF (PLATFORM_STATUS_PPI, Function4) == 17, "PLATFORM_STATUS_PPI.Function4");
STATIC_ASSERT (OFFSET_OF (PLATFORM_STATUS_PPI, Function5) == 21, "PLATFORM_STATUS_PPI.Function5");
STATIC_ASSERT (OFFSET_OF (PLATFORM_STATUS_PPI, Function6) == 25, "PLATFORM_STATUS_PPI.Function6");
STATIC_ASSERT (OFFSET_OF (PLATFORM_STATUS_PPI, Function7) == 29, "PLATFORM_STATUS_PPI.Function7");
#endif

#endif
