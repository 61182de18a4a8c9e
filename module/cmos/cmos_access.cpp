// CMOS field access through the CPU I/O PPI, the 16-bit range checksums,
// clearing, and the CMOS branch of ReadSetting and WriteSetting.
#include "cmos/cmos.h"

#include "foundation/mem.h"

namespace {

// A range list ends at the first entry whose First or Last is 0.
bool RangeEnds(const CMOS_RANGE* range) {
    return range->First == 0 || range->Last == 0;
}

// 16-bit sum of the bytes First..Last inclusive; 0 when First > Last.
uint16_t RangeSum(PEI_SERVICES services, const CMOS_BANK* bank, const CMOS_RANGE* range) {
    uint16_t sum = 0;
    for (uint32_t i = range->First; i <= range->Last; ++i) {
        sum = static_cast<uint16_t>(sum + CmosReadByte(services, bank, static_cast<uint8_t>(i)));
    }
    return sum;
}

bool Preserved(const CMOS_PRESERVE_ENTRY* preserve, uint32_t index) {
    if (preserve == nullptr) {
        return false;
    }
    for (const CMOS_PRESERVE_ENTRY* e = preserve; e->Index != 0; ++e) {
        if (e->Index == index) {
            return true;
        }
    }
    return false;
}

} // namespace

uint8_t FieldShift(uint8_t mask) {
    uint8_t shift = 0;
    while (shift < 8 && (mask & (1u << shift)) == 0) {
        ++shift;
    }
    return shift;
}

uint8_t CmosReadByte(PEI_SERVICES services, const CMOS_BANK* bank, uint8_t index) {
    const EFI_PEI_CPU_IO_PPI* io = (*services)->CpuIo;
    // 1. Select the index (NMI stays masked); 2. read the data port.
    io->IoWrite8(services, io, bank->IndexPort, static_cast<uint8_t>(index | CMOS_INDEX_NMI_MASK));
    return io->IoRead8(services, io, bank->DataPort);
}

void CmosWriteByte(PEI_SERVICES services, const CMOS_BANK* bank, uint8_t index, uint8_t value) {
    const EFI_PEI_CPU_IO_PPI* io = (*services)->CpuIo;
    // 1. Select the index (NMI stays masked); 2. write the data port.
    io->IoWrite8(services, io, bank->IndexPort, static_cast<uint8_t>(index | CMOS_INDEX_NMI_MASK));
    io->IoWrite8(services, io, bank->DataPort, value);
}

uint8_t CmosReadField(PEI_SERVICES services, const CMOS_BANK* banks, const CMOS_FIELD* field) {
    const CMOS_BANK* bank = CmosFieldBank(banks, field);
    if (bank == nullptr) {
        return 0;
    }
    uint8_t byte = CmosReadByte(services, bank, field->Index);
    return static_cast<uint8_t>((byte & field->Mask) >> FieldShift(field->Mask));
}

void CmosWriteField(PEI_SERVICES services, const CMOS_BANK* banks, const CMOS_FIELD* field,
                    uint8_t value) {
    const CMOS_BANK* bank = CmosFieldBank(banks, field);
    if (bank == nullptr) {
        return;
    }
    // Value bits shifted past bit 7 or outside the mask are dropped.
    uint8_t bits = static_cast<uint8_t>((uint32_t(value) << FieldShift(field->Mask)) & field->Mask);
    uint8_t keep = 0;
    if (field->Mask != 0xFF) {
        keep = static_cast<uint8_t>(CmosReadByte(services, bank, field->Index) & ~field->Mask);
    }
    CmosWriteByte(services, bank, field->Index, static_cast<uint8_t>(keep | bits));
    if (field->Range != CMOS_RANGE_NONE) {
        CmosUpdateChecksums(services, bank);
    }
}

BOOLEAN CmosChecksumsValid(PEI_SERVICES services, const CMOS_BANK* banks) {
    if (banks == nullptr) {
        return TRUE;
    }
    uint32_t mismatches = 0;
    for (const CMOS_BANK* bank = banks; bank->Ranges != nullptr; ++bank) {
        for (const CMOS_RANGE* range = bank->Ranges; !RangeEnds(range); ++range) {
            uint16_t sum = RangeSum(services, bank, range);
            uint16_t stored =
                static_cast<uint16_t>(CmosReadByte(services, bank, range->SumHighIndex) << 8 |
                                      CmosReadByte(services, bank, range->SumLowIndex));
            if (sum != stored) {
                ++mismatches;
            }
        }
    }
    return mismatches == 0 ? TRUE : FALSE;
}

void CmosUpdateChecksums(PEI_SERVICES services, const CMOS_BANK* bank) {
    if (bank == nullptr || bank->Ranges == nullptr) {
        return;
    }
    for (const CMOS_RANGE* range = bank->Ranges; !RangeEnds(range); ++range) {
        uint16_t sum = RangeSum(services, bank, range);
        CmosWriteByte(services, bank, range->SumHighIndex, static_cast<uint8_t>(sum >> 8));
        CmosWriteByte(services, bank, range->SumLowIndex, static_cast<uint8_t>(sum));
    }
}

void CmosUpdateAllChecksums(PEI_SERVICES services, const CMOS_BANK* banks) {
    if (banks == nullptr) {
        return;
    }
    for (const CMOS_BANK* bank = banks; bank->Ranges != nullptr; ++bank) {
        CmosUpdateChecksums(services, bank);
    }
}

void CmosClear(PEI_SERVICES services, const CMOS_BANK* banks, const CMOS_PRESERVE_ENTRY* preserve) {
    if (banks == nullptr) {
        return;
    }
    for (const CMOS_BANK* bank = banks; bank->Ranges != nullptr; ++bank) {
        // The first bank's bytes below 0x10 are the clock: never touched.
        uint32_t first = bank == banks ? CMOS_FIRST_CLEARED_INDEX : 0;
        for (uint32_t i = first; i <= CMOS_LAST_INDEX; ++i) {
            if (!Preserved(preserve, i)) {
                CmosWriteByte(services, bank, static_cast<uint8_t>(i), 0);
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
    const CMOS_BANK* banks = CmosGetBanks(services);
    if (CmosFieldBank(banks, field) == nullptr) {
        return EFI_ACCESS_DENIED;
    }
    *size = 1;
    static_cast<uint8_t*>(buffer)[0] = CmosReadField(services, banks, field);
    return EFI_SUCCESS;
}

EFI_STATUS CmosWriteSetting(PEI_SERVICES services, const CMOS_FIELD* field, uint32_t size,
                            const void* data) {
    if (size != 1) {
        return EFI_INVALID_PARAMETER;
    }
    const CMOS_BANK* banks = CmosGetBanks(services);
    const CMOS_BANK* bank = CmosFieldBank(banks, field);
    if (bank == nullptr) {
        return EFI_ACCESS_DENIED;
    }
    // The map is constant: work on a copy whose Range says whether the
    // field's byte lies in one of its bank's checksum ranges, whatever the
    // row itself carries. This walk ends only at an all-zero entry.
    CMOS_FIELD copy = *field;
    copy.Range = CMOS_RANGE_NONE;
    uint8_t position = 0;
    for (const CMOS_RANGE* range = bank->Ranges; range->First != 0 || range->Last != 0;
         ++range, ++position) {
        if (range->First <= copy.Index && copy.Index <= range->Last) {
            copy.Range = position;
            break;
        }
    }
    CmosWriteField(services, banks, &copy, static_cast<const uint8_t*>(data)[0]);
    return EFI_SUCCESS;
}
