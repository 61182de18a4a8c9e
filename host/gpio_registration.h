// The GPIO_REGISTRATION_PPI of another module, emulated: its third member
// keeps the GPIO_INTERFACE it is handed, so that tests and tools can call
// GpioGet and GpioSet through it as that module would. It can be told to
// refuse the hand-over.
//
// The member receives only the interface pointer, so it reaches the most
// recently made GpioRegistration that still exists (one per boot is the
// use; a second one made later takes over until it is destroyed).
#pragma once

#include <cstdint>

#include "chipset/gpio.h"
#include "host/platform.h"

namespace host {

// What Get and Set answer before an interface was handed over.
constexpr EFI_STATUS kEfiNotReady = 0x80000006u;

class GpioRegistration {
  public:
    GpioRegistration();
    ~GpioRegistration();
    GpioRegistration(const GpioRegistration&) = delete;
    GpioRegistration& operator=(const GpioRegistration&) = delete;

    // One-entry descriptor list installing the PPI (InstallFromLaterModule,
    // InstallFromEarlierModule).
    const EFI_PEI_PPI_DESCRIPTOR* descriptor() const { return &descriptor_; }
    const GPIO_REGISTRATION_PPI& ppi() const { return ppi_; }

    // From now on the hand-over answers `status` (an error: the interface is
    // not kept). EFI_SUCCESS accepts again.
    void FailWith(EFI_STATUS status) { fail_status_ = status; }

    // Hand-overs attempted, and the interface kept by the last accepted one
    // (null before that).
    uint32_t registrations() const { return registrations_; }
    const GPIO_INTERFACE* interface() const { return interface_; }

    // Calls through the kept interface; kEfiNotReady when there is none.
    EFI_STATUS Get(uint8_t group, uint8_t pad, uint8_t* level) const;
    EFI_STATUS Set(uint8_t group, uint8_t pad, uint8_t level) const;

    // Calls of the PPI's first two members, which the module must not make.
    uint32_t unexpected_calls() const { return unexpected_calls_; }

  private:
    static EFI_STATUS HOST_EFIAPI RegisterThunk(const GPIO_INTERFACE* interface);
    static EFI_STATUS HOST_EFIAPI UnexpectedThunk();

    GPIO_REGISTRATION_PPI ppi_;
    EFI_PEI_PPI_DESCRIPTOR descriptor_;
    EFI_STATUS fail_status_ = EFI_SUCCESS;
    uint32_t registrations_ = 0;
    const GPIO_INTERFACE* interface_ = nullptr;
    uint32_t unexpected_calls_ = 0;
    GpioRegistration* previous_;
};

} // namespace host
