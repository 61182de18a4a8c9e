// CMOS field access through the CPU I/O PPI, the 16-bit range checksums,
// clearing, and the CMOS branch of ReadSetting and WriteSetting.
#include "cmos/cmos.h"

#include "foundation/mem.h"

namespace {

// PortAccess's value for a read.
constexpr int32_t kRead = CMOS_FIELD_READ;

// One byte through the bank's ports: 1. select the index (NMI stays masked);
// 2. read the data port, or write value (0..0xFF) to it. The byte read, or 0
// after a write.
uint8_t PortAccess(PEI_SERVICES services, const CMOS_BANK* bank, uint32_t index, int32_t value) {
    const EFI_PEI_CPU_IO_PPI* io = (*services)->CpuIo;
    io->IoWrite8(services, io, bank->IndexPort, static_cast<uint8_t>(index | CMOS_INDEX_NMI_MASK));
    if (value < 0) {
        return io->IoRead8(services, io, bank->DataPort);
    }
    io->IoWrite8(services, io, bank->DataPort, static_cast<uint8_t>(value));
    return 0;
}

// For each bank up to the table's terminator (only the first when one_bank),
// and each range of its list up to the first entry whose First or Last is 0:
// the 16-bit sum of the bytes First..Last inclusive (0 when First > Last),
// then its high byte and its low byte, in that order, written (access 0) or
// read and compared (access kRead). Nonzero when comparing found a kept sum
// that differs; every range is read, there is no early exit. The result means
// nothing after writing.
uint32_t WalkChecksums(PEI_SERVICES services, const CMOS_BANK* bank, int32_t access,
                       bool one_bank) {
    uint32_t differ = 0;
    if (bank == nullptr) {
        return 0;
    }
    for (; bank->Ranges != nullptr; ++bank) {
        for (const CMOS_RANGE* range = bank->Ranges; range->First != 0 && range->Last != 0;
             ++range) {
            uint32_t sum = 0;
            for (uint32_t i = range->First; i <= range->Last; ++i) {
                sum += PortAccess(services, bank, i, kRead);
            }
            uint32_t high = (sum >> 8) & 0xFF;
            uint32_t low = sum & 0xFF;
            differ |=
                PortAccess(services, bank, range->SumHighIndex, int32_t(high) | access) ^ high;
            differ |= PortAccess(services, bank, range->SumLowIndex, int32_t(low) | access) ^ low;
        }
        if (one_bank) {
            break;
        }
    }
    return differ;
}

// The CMOS branch of ReadSetting (value kRead: the field's value and a size
// of 1 are stored) and WriteSetting (value written; the checksums are
// recomputed when the field's byte lies in one of its bank's ranges,
// whatever Range the constant row carries).
EFI_STATUS SettingAccess(PEI_SERVICES services, const CMOS_FIELD* field, int32_t value,
                         uint32_t* size, void* buffer) {
    int32_t byte = CmosFieldAccess(services, CmosGetBanks(services), field, value, true);
    if (byte < 0) {
        return EFI_ACCESS_DENIED;
    }
    if (size != nullptr) {
        *size = 1;
        static_cast<uint8_t*>(buffer)[0] = static_cast<uint8_t>(byte);
    }
    return EFI_SUCCESS;
}

} // namespace

int32_t CmosFieldAccess(PEI_SERVICES services, const CMOS_BANK* banks, const CMOS_FIELD* field,
                        int32_t value, bool by_ranges) {
    const CMOS_BANK* bank = CmosFieldBank(banks, field);
    if (bank == nullptr) {
        return CMOS_NO_BANK;
    }
    uint32_t mask = field->Mask;
    uint32_t shift = FieldShift(field->Mask);
    uint32_t byte = 0;
    if (value < 0 || mask != 0xFF) {
        byte = PortAccess(services, bank, field->Index, kRead);
    }
    if (value < 0) {
        return static_cast<int32_t>((byte & mask) >> shift);
    }
    // Value bits shifted past bit 7 or outside the mask are dropped.
    byte = (byte & ~mask) | ((uint32_t(value) << shift) & mask);
    PortAccess(services, bank, field->Index, static_cast<int32_t>(byte));
    bool sums = field->Range != CMOS_RANGE_NONE;
    if (by_ranges) {
        // As if the row's Range were the position of the first range that
        // holds the byte, 0xFF for none. This walk ends only at an all-zero
        // entry.
        sums = false;
        uint8_t position = 0;
        for (const CMOS_RANGE* range = bank->Ranges; range->First != 0 || range->Last != 0;
             ++range, ++position) {
            if (range->First <= field->Index && field->Index <= range->Last) {
                sums = position != CMOS_RANGE_NONE;
                break;
            }
        }
    }
    if (sums) {
        WalkChecksums(services, bank, 0, true);
    }
    return 0;
}

uint8_t FieldShift(uint8_t mask) {
    // Bit 8 stops the count at 8 for a mask of 0.
    return static_cast<uint8_t>(__builtin_ctz(mask | 0x100u));
}

uint8_t CmosReadByte(PEI_SERVICES services, const CMOS_BANK* bank, uint8_t index) {
    return PortAccess(services, bank, index, kRead);
}

void CmosWriteByte(PEI_SERVICES services, const CMOS_BANK* bank, uint8_t index, uint8_t value) {
    PortAccess(services, bank, index, value);
}

uint8_t CmosReadField(PEI_SERVICES services, const CMOS_BANK* banks, const CMOS_FIELD* field) {
    return static_cast<uint8_t>(CmosFieldAccess(services, banks, field, kRead, false));
}

void CmosWriteField(PEI_SERVICES services, const CMOS_BANK* banks, const CMOS_FIELD* field,
                    uint8_t value) {
    CmosFieldAccess(services, banks, field, value, false);
}

BOOLEAN CmosChecksumsValid(PEI_SERVICES services, const CMOS_BANK* banks) {
    return WalkChecksums(services, banks, kRead, false) == 0 ? TRUE : FALSE;
}

void CmosUpdateChecksums(PEI_SERVICES services, const CMOS_BANK* bank) {
    WalkChecksums(services, bank, 0, true);
}

void CmosUpdateAllChecksums(PEI_SERVICES services, const CMOS_BANK* banks) {
    WalkChecksums(services, banks, 0, false);
}

void CmosClear(PEI_SERVICES services, const CMOS_BANK* banks, const CMOS_PRESERVE_ENTRY* preserve) {
    if (banks == nullptr) {
        return;
    }
    for (const CMOS_BANK* bank = banks; bank->Ranges != nullptr; ++bank) {
        // The first bank's bytes below 0x10 are the clock: never touched.
        uint32_t i = bank == banks ? CMOS_FIRST_CLEARED_INDEX : 0;
        for (; i <= CMOS_LAST_INDEX; ++i) {
            const CMOS_PRESERVE_ENTRY* e = preserve;
            if (e != nullptr) {
                while (e->Index != 0 && e->Index != i) {
                    ++e;
                }
            }
            if (e == nullptr || e->Index == 0) {
                PortAccess(services, bank, i, 0);
            }
        }
    }
}

EFI_STATUS CmosReadSetting(PEI_SERVICES services, const CMOS_FIELD* field, uint32_t* size,
                           void* buffer) {
    if (*size == 0) {
        *size = 1;
        return EFI_BUFFER_TOO_SMALL;
    }
    return SettingAccess(services, field, kRead, size, buffer);
}

EFI_STATUS CmosWriteSetting(PEI_SERVICES services, const CMOS_FIELD* field, uint32_t size,
                            const void* data) {
    if (size != 1) {
        return EFI_INVALID_PARAMETER;
    }
    return SettingAccess(services, field, static_cast<const uint8_t*>(data)[0], nullptr, nullptr);
}
