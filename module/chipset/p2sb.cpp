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

// The window is used only for whole, aligned registers on a usable BAR.
bool UseWindow(uint16_t offset) {
    return P2sbMmioUsable() && (offset & 3u) == 0;
}

void P2sbRestore(BOOLEAN wasVisible) {
    if (!wasVisible) {
        MmioWrite8(Cfg(P2SB_HIDE_CONTROL), P2SB_HIDDEN);
    }
}

} // namespace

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
    // 1. no extended address; 2. clear the data register; 3. name the
    // register; 4. all byte enables; 5. start the read; 6. take the data.
    MmioWrite32(Cfg(P2SB_SBIEXTADDR), 0);
    MmioWrite32(Cfg(P2SB_SBIDATA), 0);
    MmioWrite32(Cfg(P2SB_SBIADDR), SbiAddress(portId, offset));
    MmioWrite16(Cfg(P2SB_SBIRID), SBIRID_ALL_BYTES);
    MmioWrite16(Cfg(P2SB_SBISTAT), SBISTAT_START_READ);
    return MmioRead32(Cfg(P2SB_SBIDATA));
}

void SbiWrite32(uint8_t portId, uint16_t offset, uint32_t value) {
    // 1. name the register; 2. all byte enables; 3. no extended address;
    // 4. the data; 5. start the write.
    MmioWrite32(Cfg(P2SB_SBIADDR), SbiAddress(portId, offset));
    MmioWrite16(Cfg(P2SB_SBIRID), SBIRID_ALL_BYTES);
    MmioWrite32(Cfg(P2SB_SBIEXTADDR), 0);
    MmioWrite32(Cfg(P2SB_SBIDATA), value);
    MmioWrite16(Cfg(P2SB_SBISTAT), SBISTAT_START_WRITE);
}

uint32_t PrivateRead32(uint8_t portId, uint16_t offset) {
    // Visibility first and restore last, so the BAR and command tests below
    // see the device rather than the all-ones of a hidden one.
    BOOLEAN wasVisible = FALSE;
    P2sbUnhide(&wasVisible);
    uint32_t value = UseWindow(offset) ? MmioRead32(PrivateRegAddress(portId, offset))
                                       : SbiRead32(portId, offset);
    P2sbRestore(wasVisible);
    return value;
}

void PrivateWrite32(uint8_t portId, uint16_t offset, uint32_t value) {
    BOOLEAN wasVisible = FALSE;
    P2sbUnhide(&wasVisible);
    if (UseWindow(offset)) {
        MmioWrite32(PrivateRegAddress(portId, offset), value);
    } else {
        SbiWrite32(portId, offset, value);
    }
    P2sbRestore(wasVisible);
}
