/** @file
  The HOBs the module leaves, walked as a later module or a DXE driver
  reads them: found by name, a few fields of each checked.
**/

#include "Consumer.h"

// The GUID that the trace-log walk compares with the start of each identity record's payload.
STATIC CONST EFI_GUID  mIdentityBlockGuid = IDENTITY_BLOCK_GUID;

// Walks the HOB list for GUID-extension HOBs named Name. With After NULL it starts at the list
// head that GetHobList returns. Otherwise it starts at the HOB right after After, so passing back
// each result visits every match in list order. It returns NULL when there is no list or no
// further match.
EFI_HOB_GUID_TYPE *
NextGuidHob (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONST EFI_GUID          *Name,
  IN EFI_HOB_GUID_TYPE       *After
  )
{
  VOID                    *List;
  EFI_HOB_GENERIC_HEADER  *Hob;

  if (After != NULL) {
    // This steps over After by its own length, so After must be a HOB of this same list.
    Hob = (EFI_HOB_GENERIC_HEADER *)((UINT8 *)After + After->Header.HobLength);
  } else {
    List = NULL;
    // A failed GetHobList and an empty list both read as "no match" rather than as an error.
    if (EFI_ERROR ((*PeiServices)->GetHobList (PeiServices, &List)) || (List == NULL)) {
      return NULL;
    }

    Hob = (EFI_HOB_GENERIC_HEADER *)List;
  }

  for ( ;
        Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob->HobLength >= sizeof (EFI_HOB_GENERIC_HEADER);
        Hob = (EFI_HOB_GENERIC_HEADER *)((UINT8 *)Hob + Hob->HobLength))
  {
    if ((Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) &&
        SameGuid (&((EFI_HOB_GUID_TYPE *)Hob)->Name, Name))
    {
      return (EFI_HOB_GUID_TYPE *)Hob;
    }
  }

  return NULL;
}

// The first match, counted from the list head.
EFI_HOB_GUID_TYPE *
FindGuidHob (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONST EFI_GUID          *Name
  )
{
  return NextGuidHob (PeiServices, Name, NULL);
}

/**
  The data of the first GUID HOB of that name when it holds at least Size
  bytes, else NULL.
**/
STATIC
VOID *
HobData (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN EFI_GUID                *Name,
  IN UINTN                   Size
  )
{
  EFI_HOB_GUID_TYPE  *Hob;

  Hob = FindGuidHob (PeiServices, Name);
  // The length must cover the 24-byte GUID HOB header (8-byte generic header plus GUID) and Size
  // payload bytes. For example, Size 8 needs a HobLength of at least 32.
  if ((Hob == NULL) || (Hob->Header.HobLength < sizeof (EFI_HOB_GUID_TYPE) + Size)) {
    return NULL;
  }

  // One past the EFI_HOB_GUID_TYPE is where the payload starts.
  return Hob + 1;
}

// Checks that the trace-log HOB exists and that its UsedBytes fits inside the HOB. It then walks
// the records and expects them to end exactly at UsedBytes, with exactly two identity records
// naming mIdentityBlockGuid.
STATIC
VOID
CheckTraceLog (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONSUMER_STATE          *State
  )
{
  EFI_HOB_GUID_TYPE           *Hob;
  CONST TRACE_LOG_HEADER      *Log;
  CONST UINT8                 *At;
  CONST UINT8                 *End;
  CONST TRACE_RECORD_HEADER   *Record;
  UINT32                      Identities;

  Hob = FindGuidHob (PeiServices, &gTraceLogGuid);
  if (!Check (State, "hob-trace-log", Hob != NULL)) {
    return;
  }

  Log = (CONST TRACE_LOG_HEADER *)(Hob + 1);
  CheckValue (
    State,
    "trace-log-used-bytes-within-hob",
    Log->UsedBytes >= sizeof (TRACE_LOG_HEADER) &&
    Log->UsedBytes <= Hob->Header.HobLength - sizeof (EFI_HOB_GUID_TYPE),
    Log->UsedBytes
    );
  //
  // The records lie back to back, unaligned: the packed header is read in place.
  //
  At         = (CONST UINT8 *)(Log + 1);
  // End is measured from Log, not from the first record, because UsedBytes counts the
  // TRACE_LOG_HEADER too. The walk runs even when the range check above failed.
  End        = (CONST UINT8 *)Log + Log->UsedBytes;
  Identities = 0;
  // A record is read only when its whole header fits before End, so a partial trailing header ends
  // the walk.
  while (At + sizeof (TRACE_RECORD_HEADER) <= End) {
    Record = (CONST TRACE_RECORD_HEADER *)At;
    // An identity record counts only when its payload is at least one GUID long and that GUID
    // matches.
    if ((Record->Type == TRACE_RECORD_TYPE_IDENTITY) && (Record->Length >= sizeof (EFI_GUID)) &&
        SameGuid ((CONST EFI_GUID *)(Record + 1), &mIdentityBlockGuid))
    {
      Identities++;
    }

    // Each step skips the header plus the payload Length. A record whose length runs past End
    // leaves At beyond End, which fails the check below.
    At += sizeof (TRACE_RECORD_HEADER) + Record->Length;
  }

  // At lands exactly on End only when the records' sizes sum to UsedBytes minus the header.
  Check (State, "trace-log-records-end-at-used-bytes", At == End);
  CheckValue (State, "trace-log-two-identity-records", Identities == 2, Identities);
}

STATIC
VOID
CheckCmosHobs (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONSUMER_STATE          *State
  )
{
  CMOS_BANKS        *Banks;
  CMOS_MAP          *Map;
  CONST CMOS_BANK   *Bank;
  CONST CMOS_FIELD  *Row;
  UINT32            Rows;

  Banks = HobData (PeiServices, &gCmosBanksGuid, sizeof (CMOS_BANKS));
  // The upper 32 bits of the table address must be zero so that the cast through UINTN below keeps
  // the whole address.
  if (Check (State, "hob-cmos-banks", Banks != NULL && Banks->Banks != 0 && (Banks->Banks >> 32) == 0)) {
    Bank = (CONST CMOS_BANK *)(UINTN)Banks->Banks;
    // The bank table is read as an array ending at an entry whose Ranges is 0. These two checks
    // expect exactly one bank before that end.
    Check (State, "cmos-bank-0-ports-0x70-0x71", Bank[0].Ranges != 0 && Bank[0].IndexPort == 0x70 && Bank[0].DataPort == 0x71);
    Check (State, "cmos-bank-table-ends-after-one-bank", Bank[1].Ranges == 0);
  }

  Map = HobData (PeiServices, &gCmosMapGuid, sizeof (CMOS_MAP));
  if (Check (State, "hob-cmos-map", Map != NULL && Map->Rows != 0)) {
    Check (State, "cmos-map-namespace", SameGuid (&Map->Namespace, &gPlatformSettingGuid));
    Rows = 0;
    // The row table ends at the first SettingId of 0, and that terminator is not counted.
    for (Row = (CONST CMOS_FIELD *)(UINTN)Map->Rows; Row->SettingId != 0; Row++) {
      Rows++;
    }

    CheckValue (State, "cmos-map-13-rows", Rows == 13, Rows);
  }
}

// Finds two areas by name in the platform flash directory. It then checks the NV store layout
// against the first area, checks that the regions HOB repeats the layout, and checks that the
// data-area HOB matches the second area. Checks needing a missing HOB or entry are skipped rather
// than failed.
STATIC
VOID
CheckFlashHobs (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONSUMER_STATE          *State
  )
{
  NV_STORE_LAYOUT               *Layout;
  FLASH_REGIONS                 *Regions;
  DATA_AREA                     *Data;
  CONST FLASH_DIRECTORY         *Directory;
  CONST FLASH_AREA_ENTRY        *Fw;
  CONST FLASH_AREA_ENTRY        *Area;
  CONST FLASH_AREA_ENTRY        *DataEntry;
  UINT32                        Index;

  //
  // The platform's flash directory (made by the companion here) names the
  // areas the module's layout HOBs must follow.
  //
  Directory = HobData (PeiServices, &gFlashDirectoryGuid, sizeof (UINT32));
  Fw        = NULL;
  DataEntry = NULL;
  if (Directory != NULL) {
    // The loop is bounded by both the stored Count and the array capacity. A later entry with the
    // same name replaces an earlier one.
    for (Index = 0; Index < Directory->Count && Index < FLASH_DIRECTORY_MAX_ENTRIES; Index++) {
      Area = &Directory->Entries[Index];
      // The lengths 7 and 9 include each name's terminating NUL, so only the exact names match,
      // not longer names that begin with them.
      if (SameBytes (Area->Name, "VAROFW", 7)) {
        Fw = Area;
      } else if (SameBytes (Area->Name, "VARODATA", 9)) {
        DataEntry = Area;
      }
    }
  }

  Check (State, "hob-flash-directory-names-varofw-and-varodata", Fw != NULL && DataEntry != NULL);

  // The minimum size is the offset of NotWritten, so only the fields before it need to be present.
  Layout = HobData (PeiServices, &gNvStoreLayoutGuid, OFFSET_OF (NV_STORE_LAYOUT, NotWritten));
  if (Check (State, "hob-nv-store-layout", Layout != NULL)) {
    CheckValue (State, "nv-store-layout-constant", Layout->LayoutConstant == NV_STORE_LAYOUT_CONSTANT, (UINT32)Layout->LayoutConstant);
    // The store must start strictly above the area base and end within it. Fw->Base is widened to
    // UINT64 before the addition. Example: an area at 0x1000 of size 0x2000 holds a 0x800-byte
    // store at 0x1800, since 0x2000 <= 0x3000.
    CheckValue (
      State,
      "nv-store-base-inside-varofw",
      Fw != NULL && Layout->StoreBase > Fw->Base && Layout->StoreBase + Layout->StoreSize <= (UINT64)Fw->Base + Fw->Size,
      (UINT32)Layout->StoreBase
      );
    Check (State, "nv-store-alternate-and-aux-bases", Layout->AltStoreBase == Layout->StoreBase + 0x8000 && Layout->AuxBase == Layout->StoreBase + 0x7000 && Layout->AltAuxBase == Layout->StoreBase + 0xF000);
  }

  Regions = HobData (PeiServices, &gFlashRegionsGuid, sizeof (FLASH_REGIONS));
  // The repeat comparison needs Layout from above. Without it, only the presence of the regions
  // HOB is checked.
  if (Check (State, "hob-flash-regions", Regions != NULL) && (Layout != NULL)) {
    Check (State, "flash-regions-repeat-the-layout", SameBytes (Regions->Layout, Layout, sizeof (Regions->Layout)));
  }

  Data = HobData (PeiServices, &gDataAreaGuid, sizeof (DATA_AREA));
  // Without the directory entry, only the presence of the data-area HOB is checked.
  if (Check (State, "hob-data-area", Data != NULL) && (DataEntry != NULL)) {
    CheckValue (
      State,
      "data-area-is-varodata",
      Data->Base == DataEntry->Base && Data->Size == DataEntry->Size && Data->EntryValue == DataEntry->EntryValue,
      (UINT32)Data->Base
      );
  }
}

STATIC
VOID
CheckPublishedTables (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONSUMER_STATE          *State
  )
{
  DEFAULTS_DB_HOB             *Defaults;
  CONST DEFAULTS_DB_HEADER    *Db;
  PLATFORM_RECORD_HOB         *Record;
  EFI_HOB_GUID_TYPE           *KeyHob;
  CONST KEY_REFERENCE_HOB     *Keys;
  CONST KEY_REFERENCE_TABLE   *Table;
  KEY_TABLE_PPI               *KeyTables;
  STATIC CONST UINT8          Marker[4] = { 1, 1, 0, 0 };
  STATIC CONST UINT32         Kinds[KEY_REFERENCE_ENTRY_COUNT] = {
    KEY_REFERENCE_KIND_KEY, KEY_REFERENCE_KIND_KEY, KEY_REFERENCE_KIND_KEY,
    KEY_REFERENCE_KIND_VERSION, KEY_REFERENCE_KIND_END
  };
  UINT32                      Index;
  BOOLEAN                     Ok;
  UINT32                      Size;

  Defaults = HobData (PeiServices, &gDefaultsDbHobGuid, sizeof (DEFAULTS_DB_HOB));
  if (Check (State, "hob-defaults-db", Defaults != NULL && Defaults->Database != 0)) {
    Db   = (CONST DEFAULTS_DB_HEADER *)(UINTN)Defaults->Database;
    // Each array count is multiplied by its element size, and each field also carries one UINT16.
    // The sum is taken in UINT32 arithmetic.
    Size = sizeof (DEFAULTS_DB_HEADER) + Db->VariableCount * sizeof (DEFAULTS_NAMED_VAR) +
           Db->FieldCount * (sizeof (DEFAULTS_FIELD) + sizeof (UINT16)) + Db->GroupCount * sizeof (DEFAULTS_GROUP) +
           Db->IdEntryCount * sizeof (DEFAULTS_ID_ENTRY) + Db->ImageCount * sizeof (DEFAULTS_IMAGE) +
           Db->GuidCount * sizeof (EFI_GUID) + Db->NamePoolChars * sizeof (CHAR16) + Db->DataSize;
    //
    // The built-in database is 9275 bytes.
    //
    CheckValue (State, "defaults-db-arrays-add-up", Size == 9275, Size);
  }

  Record = HobData (PeiServices, &gPlatformRecordHobGuid, sizeof (PLATFORM_RECORD_HOB));
  Check (State, "hob-platform-record", Record != NULL && Record->PlatformRecord != 0 && (Record->PlatformRecord >> 32) == 0);

  KeyHob = FindGuidHob (PeiServices, &gKeyReferenceHobGuid);
  // The length must equal KEY_REFERENCE_HOB_LENGTH exactly. The reported value is 0 when the HOB
  // is missing.
  if (!CheckValue (State, "hob-key-reference-length-320", KeyHob != NULL && KeyHob->Header.HobLength == KEY_REFERENCE_HOB_LENGTH, KeyHob != NULL ? KeyHob->Header.HobLength : 0)) {
    return;
  }

  Keys  = (CONST KEY_REFERENCE_HOB *)(KeyHob + 1);
  Table = (CONST KEY_REFERENCE_TABLE *)(UINTN)Keys->Table;
  Ok    = Table != NULL;
  // The loop stops at the first entry whose marker or kind differs. A NULL table fails without
  // entering the loop.
  for (Index = 0; Ok && Index < KEY_REFERENCE_ENTRY_COUNT; Index++) {
    Ok = SameBytes (Table->Entries[Index].Marker, Marker, sizeof (Marker)) && Table->Entries[Index].Kind == Kinds[Index];
  }

  Check (State, "key-reference-markers-and-kinds", Ok);
  KeyTables = NULL;
  // The slot comparison is only recorded when every entry matched and the PPI was located.
  // Otherwise the total number of checks is one lower.
  if (Ok && !EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gKeyTablePpiGuid, 0, NULL, (VOID **)&KeyTables))) {
    Check (
      State,
      "key-reference-names-slots-19-and-0",
      SameGuid (&Table->Entries[0].Body.Key.KeyGuid, &KeyTables->KeyTable->Slots[19].KeyGuid) &&
      SameGuid (&Table->Entries[0].Body.Key.SecondGuid, &KeyTables->KeyTable->Slots[0].KeyGuid)
      );
  }
}

// Runs the four check groups in a fixed order. Each group tallies its own results into State, and
// a failure in one does not stop the next.
VOID
CheckModuleHobs (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONSUMER_STATE          *State
  )
{
  CheckTraceLog (PeiServices, State);
  CheckCmosHobs (PeiServices, State);
  CheckFlashHobs (PeiServices, State);
  CheckPublishedTables (PeiServices, State);
}
