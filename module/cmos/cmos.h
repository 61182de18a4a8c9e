// CMOS settings: the map of CMOS-backed settings, the bank table with its
// checksum ranges, field access through the CPU I/O PPI, and the start-up
// validation and recovery.
#pragma once

#include "foundation/hob.h"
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

// CMOS_BANKS HOB data: the bank table in force unless a CMOS_REQUEST
// overrides it.
struct CMOS_BANKS {
    uint64_t Banks; // address of the CMOS_BANK table, high half 0
};
static_assert(sizeof(CMOS_BANKS) == 8);

// Data of the CMOS_REQUEST HOB that another module may leave. Only
// BankOverride and Request are used; the other bytes belong to its maker.
struct CMOS_REQUEST {
    uint8_t Reserved0[8];
    uint32_t BankOverride; // a CMOS_BANK table replacing the built-in one; 0: none
    uint32_t Reserved1;
    uint32_t Request; // CMOS_REQUEST_ACCEPT, CMOS_REQUEST_RESTORE_BACKUP, else none
};
static_assert(sizeof(CMOS_REQUEST) == 20);
static_assert(offsetof(CMOS_REQUEST, BankOverride) == 8);
static_assert(offsetof(CMOS_REQUEST, Request) == 16);

constexpr uint32_t CMOS_REQUEST_ACCEPT = 1;
constexpr uint32_t CMOS_REQUEST_RESTORE_BACKUP = 2;

// Data of the CMOS_PRESERVE HOB that another module may leave.
struct CMOS_PRESERVE {
    uint8_t Reserved[16];
    uint32_t List; // address of a CMOS_PRESERVE_ENTRY list
};
static_assert(sizeof(CMOS_PRESERVE) == 20);
static_assert(offsetof(CMOS_PRESERVE, List) == 16);

// One entry of a preserve list: the byte at Index is left alone by
// CmosClear. An entry whose Index is 0 ends the list.
struct CMOS_PRESERVE_ENTRY {
    uint8_t Ignored;
    uint8_t Index;
};
static_assert(sizeof(CMOS_PRESERVE_ENTRY) == 2);

// Values of the CMOS state byte (SETTING_ID_CMOS_STATE).
constexpr uint8_t CMOS_STATE_TRUSTED = 0xA5;
constexpr uint8_t CMOS_STATE_TRUSTED_ALT = 0x55;
constexpr uint8_t CMOS_STATE_DEFAULTS = 0x5A;

// Whether a state value says the contents can be trusted (the one rule: the
// start-up check and the follow-up both ask it).
constexpr bool CmosStateTrusted(uint32_t state) {
    return state == CMOS_STATE_TRUSTED || state == CMOS_STATE_TRUSTED_ALT;
}

// Bits of the event word (SETTING_ID_CMOS_EVENTS).
constexpr uint16_t CMOS_EVENT_NOT_INTACT = 0x0001;
constexpr uint16_t CMOS_EVENT_DEFAULTS = 0x0002;

// Status code values reported for the event bits (type EFI_ERROR_CODE).
constexpr uint32_t CODE_CMOS_NOT_INTACT = 0x92009803u;
constexpr uint32_t CODE_CMOS_DEFAULTS = 0x92009802u;

// The index port's bit 7 masks NMI on the RTC; every selection sets it, so an
// index is always written as (index OR 0x80).
constexpr uint8_t CMOS_INDEX_NMI_MASK = 0x80;
// Bytes 0x00..0x0F of the first bank are the clock's time and status
// registers; CmosClear starts above them.
constexpr uint8_t CMOS_FIRST_CLEARED_INDEX = 0x10;
constexpr uint8_t CMOS_LAST_INDEX = 0x7F;
// The largest CMOS backup setting: one byte per map row.
constexpr uint32_t CMOS_BACKUP_MAX = 256;
// Value of a row's Range that asks for no checksum update after a write.
constexpr uint8_t CMOS_RANGE_NONE = 0xFF;

// ---- Built-in tables (constant data, published at start-up) ----
constexpr uint32_t CMOS_BUILTIN_RANGE_SLOTS = 9;
constexpr uint32_t CMOS_BUILTIN_ROWS = 13;
extern const CMOS_RANGE CmosBuiltinRanges[CMOS_BUILTIN_RANGE_SLOTS]; // empty list
extern const CMOS_BANK CmosBuiltinBanks[2];                          // one bank, terminator
extern const CMOS_FIELD CmosBuiltinMap[CMOS_BUILTIN_ROWS + 1];       // 13 rows, terminator

// Creates the CMOS_BANKS HOB and then the CMOS_MAP HOB (namespace
// PLATFORM_SETTING_GUID) naming the built-in tables. A HOB that cannot be
// created is skipped; nothing is written through it.
void CmosPublishHobs(PEI_SERVICES services);

// ---- Map, banks and field access ----

// Data of the first CMOS_REQUEST HOB, or null.
CMOS_REQUEST* CmosFirstRequest(PEI_SERVICES services);

// The bank table in force: BankOverride of the first CMOS_REQUEST HOB when
// one exists (0 meaning none), else the table of the first CMOS_BANKS HOB,
// else null.
const CMOS_BANK* CmosGetBanks(PEI_SERVICES services);

// Number of entries of a bank table before its terminator (0 for null).
uint32_t CmosBankCount(const CMOS_BANK* banks);

// The bank a row names, or null when there is no table or the row's Bank lies
// at or beyond the table's terminator. Such a row has no bank: it is never
// read or written.
const CMOS_BANK* CmosFieldBank(const CMOS_BANK* banks, const CMOS_FIELD* field);

// A walk over the rows of every CMOS_MAP HOB, whatever the map's namespace:
// the HOBs in HOB-list order, each map's rows in order up to its row whose
// SettingId is 0. A walk starts with Map set to null; the other members are
// set by the walk before they are read.
struct CMOS_ROW_WALK {
    HOB_POINTER Cursor;
    const CMOS_MAP* Map;    // map of the last row returned; null before the first
    const CMOS_FIELD* Next; // the row looked at next
};

// The walk's next row, or null after the last one (or without a HOB list).
const CMOS_FIELD* CmosNextRow(PEI_SERVICES services, CMOS_ROW_WALK* walk);

// Finds a map row for (id, guid) in the CMOS_MAP HOBs, in HOB-list order and
// row order; null when none.
const CMOS_FIELD* CmosFindField(PEI_SERVICES services, uint32_t setting_id, const EFI_GUID* guid);

// Number of trailing zero bits of mask, at most 8 (a mask of 0 gives 8).
uint8_t FieldShift(uint8_t mask);

// One byte through the bank's index/data ports: the index is selected anew
// (with the NMI-mask bit) before every data access.
uint8_t CmosReadByte(PEI_SERVICES services, const CMOS_BANK* bank, uint8_t index);
void CmosWriteByte(PEI_SERVICES services, const CMOS_BANK* bank, uint8_t index, uint8_t value);

// The field's value: (byte AND Mask) shifted down. 0, with no port access,
// for a row without a bank.
uint8_t CmosReadField(PEI_SERVICES services, const CMOS_BANK* banks, const CMOS_FIELD* field);

// The field routine under CmosReadField and CmosWriteField. CMOS_NO_BANK,
// with no port access, for a row without a bank (or no row). Else, with value
// CMOS_FIELD_READ (any negative value), the field's value; or, with value
// 0..0xFF, writes it as CmosWriteField does and answers 0. With by_ranges the
// checksums are recomputed when the field's byte lies in one of its bank's
// ranges (walking them up to an all-zero entry, the first such range's
// position standing in for Range) instead of when the row's Range is not 0xFF.
constexpr int32_t CMOS_FIELD_READ = -1;
constexpr int32_t CMOS_NO_BANK = -0x100; // negative, with 0 in its low byte
int32_t CmosFieldAccess(PEI_SERVICES services, const CMOS_BANK* banks, const CMOS_FIELD* field,
                        int32_t value, bool by_ranges);

// Writes value into the field's bits, keeping the byte's other bits (a mask
// of 0xFF writes without reading). When the row's Range is not 0xFF the
// checksums of its bank are recomputed. Nothing happens for a row without a
// bank.
void CmosWriteField(PEI_SERVICES services, const CMOS_BANK* banks, const CMOS_FIELD* field,
                    uint8_t value);

// TRUE when every stored checksum of every bank matches its range's sum.
// Only reads; every range is read, there is no early exit.
BOOLEAN CmosChecksumsValid(PEI_SERVICES services, const CMOS_BANK* banks);

// Recomputes and stores the checksum of every range of one bank.
void CmosUpdateChecksums(PEI_SERVICES services, const CMOS_BANK* bank);
void CmosUpdateAllChecksums(PEI_SERVICES services, const CMOS_BANK* banks);

// Writes 0 to every byte of every bank (from 0x10 in the first bank, from
// 0x00 in the others, up to 0x7F) except the indices the preserve list names.
// Checksums are not recomputed.
void CmosClear(PEI_SERVICES services, const CMOS_BANK* banks, const CMOS_PRESERVE_ENTRY* preserve);

// The CMOS branch of ReadSetting and WriteSetting: one byte, the field's
// value. EFI_BUFFER_TOO_SMALL (size := 1) for a size of 0; EFI_ACCESS_DENIED
// (size unchanged) when no bank table is in force or the row has no bank;
// EFI_INVALID_PARAMETER for a write of any size but 1.
EFI_STATUS CmosReadSetting(PEI_SERVICES services, const CMOS_FIELD* field, uint32_t* size,
                           void* buffer);
EFI_STATUS CmosWriteSetting(PEI_SERVICES services, const CMOS_FIELD* field, uint32_t size,
                            const void* data);

// ---- Start-up validation and recovery ----

struct SETTING_PPI;

// Decides whether CMOS can be trusted, carries out a CMOS_REQUEST, restores
// from the backup setting or from the defaults, and arranges the follow-up.
// TRUE: normal mode; FALSE: the caller enters defaults mode.
BOOLEAN CmosValidate(PEI_SERVICES services, DEFAULTS_VIEW* view);

// Withdraws a pending CMOS_REQUEST (sets it to 0) when the request-enable
// setting does not exist.
void CmosApplyRequestEnable(PEI_SERVICES services, const SETTING_PPI* ppi);

// The Request of the first CMOS_REQUEST HOB: EFI_SUCCESS; EFI_NOT_FOUND (and
// 0) without one; EFI_INVALID_PARAMETER when request is null.
EFI_STATUS CmosGetRequest(PEI_SERVICES services, uint32_t* request);

// Writes the backup setting's bytes into the map rows, one per row over all
// maps. The read's error, or EFI_BAD_BUFFER_SIZE when its length differs from
// the row count; CMOS is untouched then.
EFI_STATUS CmosRestoreBackup(PEI_SERVICES services, const SETTING_PPI* ppi);

// CmosIntact of PLATFORM_STATUS_PPI; TRUE when that PPI is not installed.
BOOLEAN QueryCmosIntact(PEI_SERVICES services);

// Registers CmosFollowUp to run once SETTING_PPI is installed.
void RegisterCmosFollowUp(PEI_SERVICES services);

// Dispatch notification on SETTING_PPI: keeps the event word and reports the
// status codes of its bits. Always EFI_SUCCESS.
EFI_STATUS EFIAPI CmosFollowUp(PEI_SERVICES services, const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor,
                               void* ppi);

// Reports a CMOS status code through EFI_PEI_PROGRESS_CODE_PPI, or registers
// to report it once that PPI is installed.
void ReportCmosCode(PEI_SERVICES services, uint32_t value);

// A notify descriptor on the progress-code PPI and, behind it, the status
// code its callback reports.
struct CMOS_CODE_NOTIFY {
    EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
    uint32_t Code;
};

// The notify descriptors (constant data). The code descriptors sit in one
// table, indexed by code - CODE_CMOS_DEFAULTS.
extern const EFI_PEI_NOTIFY_DESCRIPTOR CmosFollowUpNotify;
extern const CMOS_CODE_NOTIFY CmosCodeNotifies[2];
inline constexpr const EFI_PEI_NOTIFY_DESCRIPTOR& CmosDefaultsCodeNotify =
    CmosCodeNotifies[0].Descriptor;
inline constexpr const EFI_PEI_NOTIFY_DESCRIPTOR& CmosNotIntactCodeNotify =
    CmosCodeNotifies[1].Descriptor;

// The interface of the first instance of a PPI, or null when LocatePpi fails
// or gives none.
void* CmosLocatePpi(PEI_SERVICES services, const EFI_GUID* guid);
