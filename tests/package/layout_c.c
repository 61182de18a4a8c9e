/* The consumer package's records as a C caller compiles them: every header
   of PlatformPeiPkg against the stand-in PiPei.h, in C11 with gcc -m32
   -malign-double (EDK2's GCC rule for IA32). */
#include <PiPei.h>

#include <Guid/CmosBanks.h>
#include <Guid/CmosMap.h>
#include <Guid/CmosPreserve.h>
#include <Guid/CmosRequest.h>
#include <Guid/DataArea.h>
#include <Guid/DefaultsDb.h>
#include <Guid/FlashDirectory.h>
#include <Guid/FlashRegions.h>
#include <Guid/KeyReference.h>
#include <Guid/NvStoreLayout.h>
#include <Guid/PendingSetting.h>
#include <Guid/PlatformRecord.h>
#include <Guid/TraceLog.h>
#include <Ppi/DeviceName.h>
#include <Ppi/GpioReady.h>
#include <Ppi/GpioRegistration.h>
#include <Ppi/KeyTable.h>
#include <Ppi/PlatformStatus.h>
#include <Ppi/Setting.h>
#include <Ppi/SettingGroup.h>
#include <Ppi/SmallValue.h>

#include "layout_rows.h"

/* A size row: the empty Field and Offset 0 mark the row as the record's whole size, which the
   coverage test treats as the end the record's fields must reach. */
#define RECORD(R)                                                                                  \
    { #R, "", 0, (uint32_t)sizeof(R) }
/* sizeof does not evaluate its operand, so the member size is taken through a null pointer of the
   record type without anything being read. */
#define FIELD(R, F)                                                                                \
    { #R, #F, (uint32_t)OFFSET_OF(R, F), (uint32_t)sizeof(((R*)0)->F) }

/* Each name in layout_table.inc expands through these C macros into rows seen by the C headers.
   The rows after it are the records the module describes only by constants, so both sides must
   list the same record and field names, or the layout test reports a row on one side only. */
const struct LayoutRow PackageLayoutC[] = {
#include "layout_table.inc"
    /* Records the module's C++ code has as constants only. */
    RECORD(DEFAULTS_DB_HOB),
    FIELD(DEFAULTS_DB_HOB, Database),
    RECORD(PLATFORM_RECORD_HOB),
    FIELD(PLATFORM_RECORD_HOB, PlatformRecord),
    RECORD(KEY_REFERENCE_HOB),
    FIELD(KEY_REFERENCE_HOB, Table),
    FIELD(KEY_REFERENCE_HOB, NotWritten),
    RECORD(TRACE_RECORD_HEADER),
    FIELD(TRACE_RECORD_HEADER, Type),
    FIELD(TRACE_RECORD_HEADER, Handle),
    FIELD(TRACE_RECORD_HEADER, Length),
    RECORD(IDENTITY_ITEM_HEADER),
    FIELD(IDENTITY_ITEM_HEADER, Tag),
    FIELD(IDENTITY_ITEM_HEADER, Length),
};
/* Derived from the array, so the table can grow without touching the count; the test reads exactly
   this many rows. */
const uint32_t PackageLayoutCCount = sizeof(PackageLayoutC) / sizeof(PackageLayoutC[0]);

/* The cast widens each constant to the 64-bit Value, whatever its type in the headers, so the two
   sides compare as plain numbers. */
#define VALUE(N)                                                                                   \
    { #N, 0, (uint64_t)(N) }

/* The extra row is named PENDING_MAX_CAPACITY, as the module's table spells it, while its value
   comes from SETTING_PENDING_MAX_CAPACITY; the value test matches rows by name. */
const struct ValueRow PackageValuesC[] = {
#include "value_table.inc"
    {"PENDING_MAX_CAPACITY", 0, SETTING_PENDING_MAX_CAPACITY},
};
const uint32_t PackageValuesCCount = sizeof(PackageValuesC) / sizeof(PackageValuesC[0]);

/* The GUID constant initializes the Guid member directly; that member mirrors the GUID's in-memory
   layout, so the test can compare the two sides with memcmp. */
#define GUID_ROW(N)                                                                                \
    { #N, N }

/* The GUID test pairs rows by index rather than by name, so both sides take their order from the
   same guid_table.inc. */
const struct GuidRow PackageGuidsC[] = {
#include "guid_table.inc"
};
const uint32_t PackageGuidsCCount = sizeof(PackageGuidsC) / sizeof(PackageGuidsC[0]);
