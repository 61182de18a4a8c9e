/** @file
  GPIO_READY_PPI: a marker without an interface, installed once the
  platform module has handed its GPIO_INTERFACE to GPIO_REGISTRATION_PPI
  (Ppi/GpioRegistration.h). A module that drives pads waits for it.
**/

#ifndef GPIO_READY_PPI_H_
#define GPIO_READY_PPI_H_

#include <PiPei.h>

#define GPIO_READY_PPI_GUID \
  { 0xb5fec9fa, 0x0b32, 0x451e, { 0x82, 0x26, 0x3a, 0xfc, 0x87, 0x67, 0x28, 0xc1 } }

extern EFI_GUID  gGpioReadyPpiGuid;

#endif
