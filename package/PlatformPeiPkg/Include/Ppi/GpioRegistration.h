/** @file
  GPIO_REGISTRATION_PPI, made by a platform module: the platform module
  waits for it and hands its GPIO_INTERFACE to the third member,
  RegisterInterface, then installs GPIO_READY_PPI. The interface stays valid
  for the whole PEI phase and may be kept. The first two members are never
  called by the module.

  Pad encoding: a GPIO_PAD names a group (community 0 to 3) and a pad number
  in it. Group GPIO_GROUP_NONE names no pad: GpioGet and GpioSet answer
  EFI_UNSUPPORTED for it. A group or pad that does not exist reads level 0
  and is not driven; both answer EFI_SUCCESS then.
**/

#ifndef GPIO_REGISTRATION_PPI_H_
#define GPIO_REGISTRATION_PPI_H_

#include <PiPei.h>

#define GPIO_REGISTRATION_PPI_GUID \
  { 0x5c8e58f8, 0x0c7f, 0x4515, { 0x9d, 0xdb, 0x3b, 0x7d, 0xa3, 0xd5, 0x2d, 0xcc } }

#define GPIO_GROUP_NONE          0xFF
#define GPIO_INTERFACE_REVISION  1

typedef struct {
  UINT8    Group;
  UINT8    Pad;
} GPIO_PAD;

/**
  Reads a pad's level: the RX state of an input, the TX state of an output,
  0 for anything else.

  @param[in]  Pad       The pad.
  @param[in]  Reserved  Not used; pass NULL.
  @param[out] Level     Receives 0 or 1 (left alone for GPIO_GROUP_NONE).
**/
typedef
EFI_STATUS
(EFIAPI *GPIO_GET)(
  IN CONST GPIO_PAD  *Pad,
  IN VOID            *Reserved,
  OUT UINT8          *Level
  );

/**
  Drives an output pad high when *Level is 1, low for any other value.
  Nothing is written for a pad that is not an output or not owned by the
  host.

  @param[in] Pad       The pad.
  @param[in] Reserved  Not used; pass NULL.
  @param[in] Level     The level.
**/
typedef
EFI_STATUS
(EFIAPI *GPIO_SET)(
  IN CONST GPIO_PAD  *Pad,
  IN VOID            *Reserved,
  IN CONST UINT8     *Level
  );

typedef struct {
  UINT32      Revision;   ///< GPIO_INTERFACE_REVISION
  GPIO_GET    GpioGet;
  GPIO_SET    GpioSet;
} GPIO_INTERFACE;

typedef
EFI_STATUS
(EFIAPI *GPIO_REGISTER_INTERFACE)(
  IN CONST GPIO_INTERFACE  *Interface
  );

typedef struct {
  VOID                       *Member1;
  VOID                       *Member2;
  GPIO_REGISTER_INTERFACE    RegisterInterface;
} GPIO_REGISTRATION_PPI;

extern EFI_GUID  gGpioRegistrationPpiGuid;

STATIC_ASSERT (sizeof (GPIO_PAD) == 2, "GPIO_PAD is two bytes");
STATIC_ASSERT (OFFSET_OF (GPIO_PAD, Pad) == 1, "GPIO_PAD.Pad");
#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (GPIO_INTERFACE) == 12, "GPIO_INTERFACE is 12 bytes on IA32");
STATIC_ASSERT (OFFSET_OF (GPIO_INTERFACE, GpioGet) == 4, "GPIO_INTERFACE.GpioGet");
STATIC_ASSERT (OFFSET_OF (GPIO_INTERFACE, GpioSet) == 8, "GPIO_INTERFACE.GpioSet");
STATIC_ASSERT (sizeof (GPIO_REGISTRATION_PPI) == 12, "GPIO_REGISTRATION_PPI is 12 bytes on IA32");
STATIC_ASSERT (OFFSET_OF (GPIO_REGISTRATION_PPI, RegisterInterface) == 8, "GPIO_REGISTRATION_PPI.RegisterInterface");
#endif

#endif
