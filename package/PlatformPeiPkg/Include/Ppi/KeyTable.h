/** @file
  KEY_TABLE_PPI: the addresses of two byte-identical key tables of RSA-2048
  public keys. A table is 25 filled slots and an all-zero end slot.
**/

#ifndef KEY_TABLE_PPI_H_
#define KEY_TABLE_PPI_H_

#include <PiPei.h>

#define KEY_TABLE_PPI_GUID \
  { 0xd7aae6a1, 0xfa3e, 0x410f, { 0xac, 0xd6, 0xd1, 0xa1, 0x0f, 0x9c, 0x59, 0x3e } }

#define KEY_MODULUS_SIZE     256
#define KEY_SLOT_COUNT       26
#define KEY_TABLE_KEY_COUNT  25

typedef struct {
  EFI_GUID    KeyGuid;                          ///< zero in the end slot
  UINT8       Modulus[KEY_MODULUS_SIZE];        ///< big-endian
  UINT8       PublicExponent[KEY_MODULUS_SIZE]; ///< big-endian, right-aligned
  UINT8       Reserved[512];
  UINT32      Word0;                            ///< 512 in every filled slot
  UINT32      Word1;                            ///< 0x121 or 0x221
} KEY_SLOT;

typedef struct {
  KEY_SLOT    Slots[KEY_SLOT_COUNT];
} KEY_TABLE;

typedef struct {
  CONST KEY_TABLE    *KeyTable;
  CONST KEY_TABLE    *KeyTableCopy;
  UINT32             Spare;
} KEY_TABLE_PPI;

extern EFI_GUID  gKeyTablePpiGuid;

STATIC_ASSERT (sizeof (KEY_SLOT) == 1048, "KEY_SLOT is 1048 bytes");
STATIC_ASSERT (OFFSET_OF (KEY_SLOT, Modulus) == 16, "KEY_SLOT.Modulus");
STATIC_ASSERT (OFFSET_OF (KEY_SLOT, PublicExponent) == 272, "KEY_SLOT.PublicExponent");
STATIC_ASSERT (OFFSET_OF (KEY_SLOT, Reserved) == 528, "KEY_SLOT.Reserved");
STATIC_ASSERT (OFFSET_OF (KEY_SLOT, Word0) == 1040, "KEY_SLOT.Word0");
STATIC_ASSERT (OFFSET_OF (KEY_SLOT, Word1) == 1044, "KEY_SLOT.Word1");
STATIC_ASSERT (sizeof (KEY_TABLE) == 27248, "KEY_TABLE is 27248 bytes");
#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (KEY_TABLE_PPI) == 12, "KEY_TABLE_PPI is 12 bytes on IA32");
STATIC_ASSERT (OFFSET_OF (KEY_TABLE_PPI, KeyTableCopy) == 4, "KEY_TABLE_PPI.KeyTableCopy");
STATIC_ASSERT (OFFSET_OF (KEY_TABLE_PPI, Spare) == 8, "KEY_TABLE_PPI.Spare");
#endif

#endif
