#include "chipset/p2sb.h"

#include "platform/platform.h"

namespace {

constexpr uint32_t Cfg(uint32_t offset) {
    return P2SB_CFG_BASE + offset;
}

constexpr uint32_t SbiAddress(uint8_t portId, uint16_t offset) {
    return (uint32_t(portId) << 24) | offset;
}

uint32_t WindowBase() {
    return MmioRead32(Cfg(P2SB_SBREG_BAR)) & P2SB_SBREG_BAR_BASE_MASK;
}

} // namespace

// Read and write share one sideband body. The same registers are written in
// a different order:
//   read:  1. no extended address; 2. clear the data register; 3. name the
//          register; 4. all byte enables; 5. start the read; 6. take the data.
//   write: 1. name the register; 2. all byte enables; 3. no extended address;
//          4. the data; 5. start the write.
// So the two pairs (name, byte enables) and (extended address, data) swap
// places; a read sends 0 as its data.
static uint32_t SbiMessage(uint8_t portId, uint16_t offset, bool write, uint32_t value) {
    bool nameFirst = write;
    for (int pair = 0; pair < 2; ++pair) {
        if (nameFirst) {
            MmioWrite32(Cfg(P2SB_SBIADDR), SbiAddress(portId, offset));
            MmioWrite16(Cfg(P2SB_SBIRID), SBIRID_ALL_BYTES);
        } else {
            MmioWrite32(Cfg(P2SB_SBIEXTADDR), 0);
            MmioWrite32(Cfg(P2SB_SBIDATA), value);
        }
        nameFirst = !nameFirst;
    }
    MmioWrite16(Cfg(P2SB_SBISTAT), write ? SBISTAT_START_WRITE : SBISTAT_START_READ);
    return write ? 0 : MmioRead32(Cfg(P2SB_SBIDATA));
}

// Read and write share one body: 1. show the P2SB, keeping whether it was
// visible; 2. one access, through the window when it can be used, by a
// sideband message otherwise; 3. hide it again if it was hidden. Visibility
// comes first and the restore last, so the BAR and command tests of step 2
// see the device rather than the all-ones of a hidden one. A read passes 0
// as value.
static uint32_t PrivateAccess32(uint8_t portId, uint16_t offset, bool write, uint32_t value) {
    BOOLEAN wasVisible = FALSE;
    P2sbUnhide(&wasVisible);
    uint32_t result;
    if (P2sbMmioUsable() && (offset & 3u) == 0) {
        uint32_t address = PrivateRegAddress(portId, offset);
        if (write) {
            MmioWrite32(address, value);
            result = 0;
        } else {
            result = MmioRead32(address);
        }
    } else {
        result = SbiMessage(portId, offset, write, value);
    }
    if (!wasVisible) {
        MmioWrite8(Cfg(P2SB_HIDE_CONTROL), P2SB_HIDDEN);
    }
    return result;
}

EFI_STATUS P2sbUnhide(BOOLEAN* wasVisible) {
    BOOLEAN visible = MmioRead16(Cfg(P2SB_VENDOR_ID)) != P2SB_VENDOR_ID_ABSENT ? TRUE : FALSE;
    if (wasVisible != nullptr) {
        *wasVisible = visible;
    }
    if (!visible) {
        MmioWrite8(Cfg(P2SB_HIDE_CONTROL), P2SB_VISIBLE);
    }
    return EFI_SUCCESS;
}

BOOLEAN P2sbMmioUsable() {
    uint32_t bar = WindowBase();
    if (bar == 0 || bar == P2SB_SBREG_BAR_BASE_MASK) {
        return FALSE;
    }
    return (MmioRead16(Cfg(P2SB_COMMAND)) & P2SB_COMMAND_MEMORY_ENABLE) != 0 ? TRUE : FALSE;
}

uint32_t PrivateRegAddress(uint8_t portId, uint16_t offset) {
    return WindowBase() | (uint32_t(portId) << 16) | offset;
}

uint32_t SbiRead32(uint8_t portId, uint16_t offset) {
    return SbiMessage(portId, offset, false, 0);
}

void SbiWrite32(uint8_t portId, uint16_t offset, uint32_t value) {
    SbiMessage(portId, offset, true, value);
}

uint32_t PrivateRead32(uint8_t portId, uint16_t offset) {
    return PrivateAccess32(portId, offset, false, 0);
}

void PrivateWrite32(uint8_t portId, uint16_t offset, uint32_t value) {
    PrivateAccess32(portId, offset, true, value);
}
