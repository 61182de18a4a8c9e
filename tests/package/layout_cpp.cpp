// The module's own records and constants, by the names of the consumer
// package's C headers (layout_rows.h).
#include "tests/package/layout_rows.h"

#include "chipset/gpio.h"
#include "chipset/platform_status.h"
#include "cmos/cmos.h"
#include "flash_layout/flash_layout.h"
#include "foundation/guids.h"
#include "platform_data/platform_data.h"
#include "settings/defaults_db.h"
#include "settings/setting_ppi.h"
#include "startup/startup.h"
#include "startup/trace_log.h"

#include <vector>

#include "tests/package/layout_cpp.h"

namespace {

// A size row: Field "" and Offset 0, read by the coverage test as the total its fields must reach.
#define RECORD(R)                                                                                  \
    { #R, "", 0, uint32_t(sizeof(R)) }
// sizeof(R::F) names the member without an object, which C++ allows because sizeof is an
// unevaluated operand.
#define FIELD(R, F)                                                                                \
    { #R, #F, uint32_t(offsetof(R, F)), uint32_t(sizeof(R::F)) }

// The data of a GUID HOB whose first 8 bytes are a u64 address: a record
// of `length` bytes (header and Name not counted) holding `field` at 0.
#define ADDRESS_HOB(R, F, length)                                                                  \
    {#R, "", 0, uint32_t(length)}, {                                                               \
#R, #F, 0, uint32_t(sizeof(uint64_t))                                                      \
    }

// The hand-written rows cover records the module handles through offsets and lengths rather than
// structs. Lengths subtract GUID_HOB_HEADER_SIZE because the C records describe only the data
// after the HOB header. For KEY_REFERENCE_HOB, Table takes bytes 0 to 8 and NotWritten starts at 8
// and runs to KEY_REFERENCE_HOB_LENGTH - GUID_HOB_HEADER_SIZE, so together they end exactly at the
// size row, as the coverage test requires.
const LayoutRow kLayout[] = {
#include "tests/package/layout_table.inc"
    // Records the module writes and reads by constants.
    ADDRESS_HOB(DEFAULTS_DB_HOB, Database, DEFAULTS_DB_HOB.MinLength - GUID_HOB_HEADER_SIZE),
    ADDRESS_HOB(PLATFORM_RECORD_HOB, PlatformRecord, sizeof(uint64_t)),
    ADDRESS_HOB(KEY_REFERENCE_HOB, Table, KEY_REFERENCE_HOB_LENGTH - GUID_HOB_HEADER_SIZE),
    {"KEY_REFERENCE_HOB", "NotWritten", uint32_t(sizeof(uint64_t)),
     uint32_t(KEY_REFERENCE_HOB_LENGTH - GUID_HOB_HEADER_SIZE - sizeof(uint64_t))},
    {"TRACE_RECORD_HEADER", "", 0, TRACE_RECORD_HEADER_SIZE},
    {"TRACE_RECORD_HEADER", "Type", TRACE_RECORD_TYPE_OFFSET, 1},
    {"TRACE_RECORD_HEADER", "Handle", TRACE_RECORD_HANDLE_OFFSET, 4},
    {"TRACE_RECORD_HEADER", "Length", TRACE_RECORD_LENGTH_OFFSET, 4},
    {"IDENTITY_ITEM_HEADER", "", 0, IDENTITY_ITEM_HEADER_SIZE},
    {"IDENTITY_ITEM_HEADER", "Tag", 0, 1},
    {"IDENTITY_ITEM_HEADER", "Length", 1, 2},
};

// Widens each constant to uint64_t so that values of different types compare as numbers against
// the C side.
#define VALUE(N)                                                                                   \
    { #N, 0, uint64_t(N) }

// The appended name matches the C table's row, which takes its value from
// SETTING_PENDING_MAX_CAPACITY.
const ValueRow kValues[] = {
#include "tests/package/value_table.inc"
    VALUE(PENDING_MAX_CAPACITY),
};

// An array member cannot initialize another array, so the eight Data4 bytes are copied one by one.
// The result has the same layout as GuidRow's Guid member, which the memcmp in the test relies on.
#define GUID_ROW(N)                                                                                \
    {                                                                                              \
#N, {                                                                                      \
            N.Data1, N.Data2, N.Data3, {                                                           \
                N.Data4[0], N.Data4[1], N.Data4[2], N.Data4[3], N.Data4[4], N.Data4[5],            \
                    N.Data4[6], N.Data4[7]                                                         \
            }                                                                                      \
        }                                                                                          \
    }

// Takes its order from the same guid_table.inc as the C side, because the GUID test compares rows
// index by index.
const GuidRow kGuids[] = {
#include "tests/package/guid_table.inc"
};

} // namespace

// Returns a copy of the static table, so callers can sort or index it without touching kLayout;
// ModuleValues and ModuleGuids do the same for their tables.
std::vector<LayoutRow> ModuleLayout() {
    return {std::begin(kLayout), std::end(kLayout)};
}

std::vector<ValueRow> ModuleValues() {
    return {std::begin(kValues), std::end(kValues)};
}

std::vector<GuidRow> ModuleGuids() {
    return {std::begin(kGuids), std::end(kGuids)};
}
