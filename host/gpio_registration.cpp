/*
 * Emulates a GPIO registration PPI whose third member records the GPIO_INTERFACE handed to it.
 * Instances form a stack through g_current and previous_, so the static thunks, which receive no
 * object, act on the newest instance. Get and Set later call through the kept interface.
 */
#include "host/gpio_registration.h"

#include "foundation/guids.h"

namespace host {

namespace {
GpioRegistration* g_current = nullptr;
} // namespace

GpioRegistration::GpioRegistration()
    : ppi_{reinterpret_cast<const void*>(&UnexpectedThunk),
           reinterpret_cast<const void*>(&UnexpectedThunk), &RegisterThunk},
      descriptor_{PPI_FLAGS_LAST, &GPIO_REGISTRATION_PPI_GUID, &ppi_}, previous_(g_current) {
    g_current = this;
}

GpioRegistration::~GpioRegistration() {
    if (g_current == this) {
        g_current = previous_;
    }
}

// Every attempt is counted, refused ones too; a refusal leaves the interface of the last accepted
// hand-over in place.
EFI_STATUS HOST_EFIAPI GpioRegistration::RegisterThunk(const GPIO_INTERFACE* interface) {
    GpioRegistration* self = g_current;
    if (self == nullptr) {
        return EFI_NOT_FOUND;
    }
    ++self->registrations_;
    if (EfiError(self->fail_status_)) {
        return self->fail_status_;
    }
    self->interface_ = interface;
    return EFI_SUCCESS;
}

EFI_STATUS HOST_EFIAPI GpioRegistration::UnexpectedThunk() {
    if (g_current != nullptr) {
        ++g_current->unexpected_calls_;
    }
    return EFI_UNSUPPORTED;
}

EFI_STATUS GpioRegistration::Get(uint8_t group, uint8_t pad, uint8_t* level) const {
    if (interface_ == nullptr) {
        return kEfiNotReady;
    }
    GPIO_PAD p{group, pad};
    return interface_->GpioGet(&p, nullptr, level);
}

EFI_STATUS GpioRegistration::Set(uint8_t group, uint8_t pad, uint8_t level) const {
    if (interface_ == nullptr) {
        return kEfiNotReady;
    }
    GPIO_PAD p{group, pad};
    return interface_->GpioSet(&p, nullptr, &level);
}

} // namespace host
