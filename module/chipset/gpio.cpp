#include "chipset/gpio.h"

#include "chipset/p2sb.h"
#include "foundation/guids.h"

constexpr GPIO_COMMUNITY GpioCommunities[GPIO_COMMUNITY_COUNT] = {
    {0xC4, 80}, // group 0
    {0xC5, 80}, // group 1
    {0xC9, 20}, // group 2
    {0xC8, 35}, // group 3
};

namespace {

// The community of a group when the pad exists in it, null otherwise.
const GPIO_COMMUNITY* ValidPad(uint8_t group, uint8_t pad) {
    const GPIO_COMMUNITY* community = GpioCommunityPort(group);
    return community != nullptr && pad < community->PadCount ? community : nullptr;
}

// GpioUpdateDw0 for a pad known to exist in the community behind portId.
void UpdateDw0(uint8_t portId, uint8_t pad, uint32_t andMask, uint32_t orValue) {
    if (GpioPadOwner(portId, pad) != GPIO_PAD_OWNER_HOST) {
        return;
    }
    uint16_t offset = GpioDw0Offset(pad);
    uint32_t dw0 = PrivateRead32(portId, offset);
    PrivateWrite32(portId, offset, (dw0 & andMask & GPIO_DW0_UPDATE_MASK) | orValue);
}

} // namespace

const GPIO_COMMUNITY* GpioCommunityPort(uint8_t group) {
    return group < GPIO_COMMUNITY_COUNT ? &GpioCommunities[group] : nullptr;
}

uint32_t GpioReadDw0(uint8_t group, uint8_t pad) {
    const GPIO_COMMUNITY* community = ValidPad(group, pad);
    if (community == nullptr) {
        return GPIO_DW0_INVALID;
    }
    return PrivateRead32(community->PortId, GpioDw0Offset(pad));
}

// GPIO_DW0_INVALID has both direction bits set, so it is neither an input
// nor an output and needs no test of its own below.
static_assert((GPIO_DW0_INVALID & GPIO_DW0_MODE_MASK) != GPIO_DW0_MODE_INPUT);
static_assert((GPIO_DW0_INVALID & GPIO_DW0_MODE_MASK) != GPIO_DW0_MODE_OUTPUT);

// What PadLevel does after reading DW0: drive the pad low or high, or read
// its level.
constexpr uint32_t kDriveLow = 0;
constexpr uint32_t kDriveHigh = 1;
constexpr uint32_t kReadLevel = 2;

// Reading and driving a pad share one body: the pad's DW0 is read once, then
// either its level is taken or an output pad is driven. The level is 0 for a
// pad that does not exist and when driving.
static uint8_t PadLevel(uint8_t group, uint8_t pad, uint32_t action) {
    const GPIO_COMMUNITY* community = ValidPad(group, pad);
    if (community == nullptr) {
        return 0;
    }
    uint8_t portId = community->PortId;
    uint32_t dw0 = PrivateRead32(portId, GpioDw0Offset(pad));
    uint32_t mode = dw0 & GPIO_DW0_MODE_MASK;
    if (action != kReadLevel) {
        if (mode == GPIO_DW0_MODE_OUTPUT) {
            static_assert(kDriveHigh == GPIO_DW0_TX_STATE);
            UpdateDw0(portId, pad, ~GPIO_DW0_TX_STATE, action);
        }
        return 0;
    }
    if (mode == GPIO_DW0_MODE_INPUT) {
        dw0 >>= 1; // RX state
    } else if (mode != GPIO_DW0_MODE_OUTPUT) {
        return 0;
    }
    static_assert(GPIO_DW0_RX_STATE == GPIO_DW0_TX_STATE << 1);
    return uint8_t(dw0 & GPIO_DW0_TX_STATE);
}

uint8_t GpioGetLevel(uint8_t group, uint8_t pad) {
    return PadLevel(group, pad, kReadLevel);
}

void GpioSetLevel(uint8_t group, uint8_t pad, BOOLEAN high) {
    PadLevel(group, pad, high ? kDriveHigh : kDriveLow);
}

void GpioUpdateDw0(uint8_t group, uint8_t pad, uint32_t andMask, uint32_t orValue) {
    const GPIO_COMMUNITY* community = ValidPad(group, pad);
    if (community != nullptr) {
        UpdateDw0(community->PortId, pad, andMask, orValue);
    }
}

uint32_t GpioPadOwner(uint8_t portId, uint8_t pad) {
    uint32_t own = PrivateRead32(portId, GpioPadOwnOffset(pad));
    return (own >> GpioPadOwnShift(pad)) & GPIO_PAD_OWNER_MASK;
}

EFI_STATUS EFIAPI GpioGet(const GPIO_PAD* Pad, void* /*Reserved*/, uint8_t* Level) {
    if (Pad->Group == GPIO_GROUP_NONE) {
        return EFI_UNSUPPORTED;
    }
    *Level = GpioGetLevel(Pad->Group, Pad->Pad);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GpioSet(const GPIO_PAD* Pad, void* /*Reserved*/, const uint8_t* Level) {
    if (Pad->Group == GPIO_GROUP_NONE) {
        return EFI_UNSUPPORTED;
    }
    GpioSetLevel(Pad->Group, Pad->Pad, *Level == 1 ? TRUE : FALSE);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GpioRegistrationNotify(PEI_SERVICES PeiServices,
                                         const EFI_PEI_NOTIFY_DESCRIPTOR* /*NotifyDescriptor*/,
                                         void* Ppi) {
    const GPIO_REGISTRATION_PPI* registration = static_cast<const GPIO_REGISTRATION_PPI*>(Ppi);
    EFI_STATUS status = registration->RegisterInterface(&GpioInterface);
    if (EfiError(status)) {
        return status;
    }
    return (*PeiServices)->InstallPpi(PeiServices, &GpioReadyPpiDescriptor);
}

constexpr GPIO_INTERFACE GpioInterface = {GPIO_INTERFACE_REVISION, &GpioGet, &GpioSet};

constexpr EFI_PEI_PPI_DESCRIPTOR GpioReadyPpiDescriptor = {PPI_FLAGS_LAST, &GPIO_READY_PPI_GUID,
                                                           nullptr};

constexpr EFI_PEI_NOTIFY_DESCRIPTOR GpioRegistrationNotifyDescriptor = {
    NOTIFY_FLAGS_DISPATCH_LAST, &GPIO_REGISTRATION_PPI_GUID, &GpioRegistrationNotify};
