// GPIO pads of the SoC's four GPIO communities, read and driven through
// their private registers (PrivateRead32 / PrivateWrite32), and the
// GPIO_INTERFACE that is handed to another module's GPIO_REGISTRATION_PPI.
#pragma once

#include "foundation/pei_services.h"

// A pad: its group (community) and its number in the group. Group 0xFF names
// no pad.
struct GPIO_PAD {
    uint8_t Group;
    uint8_t Pad;
};
static_assert(sizeof(GPIO_PAD) == 2);
static_assert(offsetof(GPIO_PAD, Pad) == 1);

constexpr uint8_t GPIO_GROUP_NONE = 0xFF;

// Reads the pad's level into *Level (0 or 1). EFI_UNSUPPORTED for group
// 0xFF (Level untouched); EFI_SUCCESS otherwise, with level 0 for a group or
// pad that does not exist. The second argument is not used.
typedef EFI_STATUS(EFIAPI* GPIO_GET)(const GPIO_PAD* Pad, void* Reserved, uint8_t* Level);
// Drives an output pad high when *Level is 1, low for any other value.
// EFI_UNSUPPORTED for group 0xFF; EFI_SUCCESS otherwise, also when the pad
// does not exist, is not an output or is not owned by the host (nothing is
// written then). The second argument is not used.
typedef EFI_STATUS(EFIAPI* GPIO_SET)(const GPIO_PAD* Pad, void* Reserved, const uint8_t* Level);

struct GPIO_INTERFACE {
    uint32_t Revision; // 1
    GPIO_GET GpioGet;
    GPIO_SET GpioSet;
};
static_assert(sizeof(GPIO_INTERFACE) == 12);
static_assert(offsetof(GPIO_INTERFACE, GpioGet) == 4);
static_assert(offsetof(GPIO_INTERFACE, GpioSet) == 8);

constexpr uint32_t GPIO_INTERFACE_REVISION = 1;

// GPIO_REGISTRATION_PPI belongs to another module; only its third member is
// used: it receives the GPIO_INTERFACE (which stays valid for the whole PEI
// phase, so it may be kept).
typedef EFI_STATUS(EFIAPI* GPIO_REGISTER_INTERFACE)(const GPIO_INTERFACE* Interface);
struct GPIO_REGISTRATION_PPI {
    const void* Member1;
    const void* Member2;
    GPIO_REGISTER_INTERFACE RegisterInterface;
};
static_assert(offsetof(GPIO_REGISTRATION_PPI, RegisterInterface) == 8);

// ---- Communities and pad registers ----

struct GPIO_COMMUNITY {
    uint8_t PortId;   // sideband port id of the community's registers
    uint8_t PadCount; // pads 0 .. PadCount-1 exist
};
static_assert(sizeof(GPIO_COMMUNITY) == 2);

constexpr uint32_t GPIO_COMMUNITY_COUNT = 4;
extern const GPIO_COMMUNITY GpioCommunities[GPIO_COMMUNITY_COUNT];

// PAD_OWN: four bits per pad, eight pads per register. The low two bits of
// a pad's nibble name its owner; 0 is the host.
constexpr uint16_t GPIO_PAD_OWN_BASE = 0x20;
constexpr uint32_t GPIO_PAD_OWNER_MASK = 0x3;
constexpr uint32_t GPIO_PAD_OWNER_HOST = 0;
constexpr uint16_t GpioPadOwnOffset(uint8_t pad) {
    return uint16_t(GPIO_PAD_OWN_BASE + 4u * (pad / 8u));
}
constexpr uint32_t GpioPadOwnShift(uint8_t pad) {
    return 4u * (pad % 8u);
}

// DW0: the first configuration word of a pad, 16 bytes per pad.
constexpr uint16_t GPIO_DW0_BASE = 0x600;
constexpr uint16_t GpioDw0Offset(uint8_t pad) {
    return uint16_t(GPIO_DW0_BASE + 16u * pad);
}
constexpr uint32_t GPIO_DW0_TX_STATE = 1u << 0; // level the pad drives
constexpr uint32_t GPIO_DW0_RX_STATE = 1u << 1; // level the pad sees
constexpr uint32_t GPIO_DW0_TX_DISABLE = 1u << 8;
constexpr uint32_t GPIO_DW0_RX_DISABLE = 1u << 9;
// Bits 9..8: the pad's direction. Only RX enabled is an input, only TX
// enabled an output; both or neither enabled is neither.
constexpr uint32_t GPIO_DW0_MODE_MASK = GPIO_DW0_TX_DISABLE | GPIO_DW0_RX_DISABLE;
constexpr uint32_t GPIO_DW0_MODE_INPUT = GPIO_DW0_TX_DISABLE;
constexpr uint32_t GPIO_DW0_MODE_OUTPUT = GPIO_DW0_RX_DISABLE;
// What GpioReadDw0 answers for a pad that does not exist; a hidden or absent
// endpoint reads the same.
constexpr uint32_t GPIO_DW0_INVALID = 0xFFFFFFFFu;
// Bits a DW0 update keeps from the value read: all but the TX state and the
// fields 10..12, 17..20, 23, 25 and 26, which an update resets. The direction
// (bits 9..8) is kept so that a driven pad stays an output.
constexpr uint32_t GPIO_DW0_UPDATE_MASK = 0xF961E3FEu;

// ---- Operations ----

// The community of a group, or null for a group that does not exist.
const GPIO_COMMUNITY* GpioCommunityPort(uint8_t group);
// The pad's DW0, or GPIO_DW0_INVALID without any register access for a group
// or pad that does not exist.
uint32_t GpioReadDw0(uint8_t group, uint8_t pad);
// The pad's level: the RX state of an input, the TX state of an output, 0
// for anything else (and for a pad that does not exist). Ownership is not
// looked at.
uint8_t GpioGetLevel(uint8_t group, uint8_t pad);
// Drives an output pad; does nothing for any other pad.
void GpioSetLevel(uint8_t group, uint8_t pad, BOOLEAN high);
// Read-modify-write of a host-owned pad's DW0: (DW0 AND andMask AND
// GPIO_DW0_UPDATE_MASK) OR orValue. Does nothing for a pad that does not
// exist or that the host does not own.
void GpioUpdateDw0(uint8_t group, uint8_t pad, uint32_t andMask, uint32_t orValue);
// The owner of a pad of the community behind portId: 0 (host) to 3.
uint32_t GpioPadOwner(uint8_t portId, uint8_t pad);

EFI_STATUS EFIAPI GpioGet(const GPIO_PAD* Pad, void* Reserved, uint8_t* Level);
EFI_STATUS EFIAPI GpioSet(const GPIO_PAD* Pad, void* Reserved, const uint8_t* Level);

// Hands GpioInterface to the GPIO_REGISTRATION_PPI (Ppi) that was installed.
// When that fails its status is returned and nothing else happens; otherwise
// GPIO_READY_PPI is installed and InstallPpi's status returned.
EFI_STATUS EFIAPI GpioRegistrationNotify(PEI_SERVICES PeiServices,
                                         const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                         void* Ppi);

extern const GPIO_INTERFACE GpioInterface;
// GPIO_READY_PPI: a marker, no interface.
extern const EFI_PEI_PPI_DESCRIPTOR GpioReadyPpiDescriptor;
// Dispatch notification on GPIO_REGISTRATION_PPI, running GpioRegistrationNotify.
extern const EFI_PEI_NOTIFY_DESCRIPTOR GpioRegistrationNotifyDescriptor;
