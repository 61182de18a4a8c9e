/** @file
  SETTING_PPI: reads and writes the platform's settings, each named by a
  SettingId and a namespace GUID.

  A read looks in this order and answers from the first source that holds
  the key: the CMOS map (CMOS_MAP HOBs), a PENDING_SETTING record written
  this boot, the store in flash, the built-in defaults database (in
  defaults mode the defaults database is asked before the store).

  Size in and out of ReadSetting: *Size is the room of Data on entry. When
  the value is larger, EFI_BUFFER_TOO_SMALL is returned, *Size is set to the
  value's size and nothing is copied; ask again with that much room. On
  EFI_SUCCESS *Size is the value's size.

  WriteSetting keeps the value in a PENDING_SETTING record for the rest of
  the boot (a CMOS-backed setting is written to CMOS instead, one byte).
  Size 0 deletes the key for this boot.

  Status values: EFI_SUCCESS; EFI_NOT_FOUND (no source holds the key);
  EFI_BUFFER_TOO_SMALL (read, see above); EFI_INVALID_PARAMETER (a null
  Guid; a read with a null Size or Data, also when asking for the size
  only; a write with null Data and a non-zero size; a CMOS-backed write of
  any size but 1); EFI_ACCESS_DENIED (a second write of a write-once setting, or
  a CMOS-backed setting without a bank); EFI_BAD_BUFFER_SIZE (a write larger
  than SETTING_PENDING_MAX_CAPACITY); EFI_OUT_OF_RESOURCES (no HOB space for
  the record); EFI_VOLUME_CORRUPTED (a damaged record).

  Depex of a caller that needs it at entry: gSettingPpiGuid.
**/

#ifndef SETTING_PPI_H_
#define SETTING_PPI_H_

#include <PiPei.h>

#define SETTING_PPI_GUID \
  { 0x24c4c504, 0xfd7e, 0x4918, { 0x81, 0x7f, 0x33, 0x92, 0x97, 0x62, 0xe5, 0x43 } }

///
/// Namespace of the platform's numbered settings.
///
#define PLATFORM_SETTING_GUID \
  { 0x417acee0, 0x6fa9, 0x4a82, { 0x99, 0xd7, 0xf9, 0xb1, 0xdd, 0x27, 0x1e, 0x48 } }

///
/// Namespace of SETTING_ID_DEFAULTS_MODE.
///
#define DEFAULTS_MODE_GUID \
  { 0x8b698acf, 0x04eb, 0x43bf, { 0xb7, 0x97, 0x27, 0x0c, 0x58, 0x27, 0x8c, 0x27 } }

/**
  Writes a setting for the rest of this boot.

  @param[in] PeiServices  The PEI services table.
  @param[in] SettingId    The setting's number in its namespace.
  @param[in] Guid         The namespace.
  @param[in] Size         Bytes of Data; 0 deletes the key for this boot.
  @param[in] Data         The value.
**/
typedef
EFI_STATUS
(EFIAPI *SETTING_WRITE)(
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN UINT32                  SettingId,
  IN CONST EFI_GUID          *Guid,
  IN UINT32                  Size,
  IN CONST VOID              *Data
  );

/**
  Reads a setting.

  @param[in]     PeiServices  The PEI services table.
  @param[in]     SettingId    The setting's number in its namespace.
  @param[in]     Guid         The namespace.
  @param[in,out] Size         Room of Data in, size of the value out.
  @param[out]    Data         Receives the value; never NULL.
**/
typedef
EFI_STATUS
(EFIAPI *SETTING_READ)(
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN UINT32                  SettingId,
  IN CONST EFI_GUID          *Guid,
  IN OUT UINT32              *Size,
  OUT VOID                   *Data
  );

typedef struct {
  SETTING_WRITE    WriteSetting;
  SETTING_READ     ReadSetting;
} SETTING_PPI;

///
/// SettingId classes and flags.
///
#define SETTING_CLASS_MASK         0xF000
#define SETTING_CLASS_PACKED_BOOL  0x1000   ///< (SettingId & SETTING_CLASS_MASK) == 0x1000: one bit, read as one byte 0 or 1
#define SETTING_WRITE_ONCE         0x2000   ///< bit 13: a second write this boot is refused

///
/// Settings of PLATFORM_SETTING_GUID that the module itself uses.
///
#define SETTING_ID_CMOS_STATE           2      ///< one byte, CMOS-backed: CMOS_STATE_*
#define SETTING_ID_CMOS_EVENTS          80     ///< the event word, CMOS_EVENT_* bits
#define SETTING_ID_CMOS_BACKUP          1438   ///< one byte per CMOS map row
#define SETTING_ID_CMOS_REQUEST_ENABLE  1869
#define SETTING_ID_DEFAULTS_MODE        0xD001 ///< under DEFAULTS_MODE_GUID

///
/// Values of the CMOS state byte (SETTING_ID_CMOS_STATE).
///
#define CMOS_STATE_TRUSTED      0xA5
#define CMOS_STATE_TRUSTED_ALT  0x55
#define CMOS_STATE_DEFAULTS     0x5A

///
/// Bits of the event word (SETTING_ID_CMOS_EVENTS), and the status codes
/// (type EFI_ERROR_CODE) reported for them.
///
#define CMOS_EVENT_NOT_INTACT   0x0001
#define CMOS_EVENT_DEFAULTS     0x0002
#define CODE_CMOS_NOT_INTACT    0x92009803
#define CODE_CMOS_DEFAULTS      0x92009802

///
/// The largest value one write can hold.
///
#define SETTING_PENDING_MAX_CAPACITY  65472

extern EFI_GUID  gSettingPpiGuid;
extern EFI_GUID  gPlatformSettingGuid;
extern EFI_GUID  gDefaultsModeGuid;

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (SETTING_PPI) == 8, "SETTING_PPI: the module's member table is 8 bytes on IA32");
STATIC_ASSERT (OFFSET_OF (SETTING_PPI, ReadSetting) == 4, "SETTING_PPI.ReadSetting");
#endif

#endif
