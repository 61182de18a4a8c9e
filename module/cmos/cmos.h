// CMOS settings: the map of CMOS-backed settings, the bank table with its
// checksum ranges, field access through the CPU I/O PPI, and the start-up
// validation and recovery.
#pragma once

#include "foundation/pei_services.h"

struct DEFAULTS_VIEW;

struct CMOS_RANGE {
    uint8_t First;        // first index summed
    uint8_t Last;         // last index summed, inclusive
    uint8_t SumHighIndex; // CMOS index of the sum's high byte
    uint8_t SumLowIndex;  // CMOS index of the sum's low byte
};
static_assert(sizeof(CMOS_RANGE) == 4);

struct CMOS_BANK {
    const CMOS_RANGE* Ranges; // null ends the table
    uint32_t Reserved0;
    uint8_t IndexPort;
    uint8_t DataPort;
    uint8_t Reserved1[6];
};
static_assert(sizeof(CMOS_BANK) == 16);
static_assert(offsetof(CMOS_BANK, IndexPort) == 8);
static_assert(offsetof(CMOS_BANK, DataPort) == 9);

struct CMOS_FIELD {
    uint32_t SettingId; // 0 ends the map
    uint8_t Bank;
    uint8_t Index;
    uint8_t Mask;
    uint8_t Range; // 0xFF: no checksum update after a write
};
static_assert(sizeof(CMOS_FIELD) == 8);
static_assert(offsetof(CMOS_FIELD, Bank) == 4);
static_assert(offsetof(CMOS_FIELD, Range) == 7);

// Data of the CMOS_MAP HOB.
#pragma pack(push, 4)
struct CMOS_MAP {
    EFI_GUID Namespace;
    uint64_t Rows; // address of the CMOS_FIELD rows, high half 0
};
#pragma pack(pop)
static_assert(sizeof(CMOS_MAP) == 24);
static_assert(offsetof(CMOS_MAP, Rows) == 16);

// Finds a map row for (id, guid) in the CMOS_MAP HOBs; null when none.
const CMOS_FIELD* CmosFindField(PEI_SERVICES services, uint32_t setting_id, const EFI_GUID* guid);
// The CMOS branch of ReadSetting and WriteSetting.
EFI_STATUS CmosReadSetting(PEI_SERVICES services, const CMOS_FIELD* field, uint32_t* size, void* buffer);
EFI_STATUS CmosWriteSetting(PEI_SERVICES services, const CMOS_FIELD* field, uint32_t size, const void* data);
// TRUE: normal mode; FALSE: the caller enters defaults mode.
BOOLEAN CmosValidate(PEI_SERVICES services, DEFAULTS_VIEW* view);
