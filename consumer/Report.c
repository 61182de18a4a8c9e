/** @file
  The consumer's report on the debug console, and small helpers.
**/

#include "Consumer.h"

UINT8
PortIn8 (
  IN UINT16  Port
  )
{
  UINT8  Value;

  /* "Nd" lets the port be an immediate when it is a constant below 256, and DX otherwise. */
  __asm__ __volatile__ ("inb %w1, %b0" : "=a" (Value) : "Nd" (Port));
  return Value;
}

VOID
PortOut8 (
  IN UINT16  Port,
  IN UINT8   Value
  )
{
  __asm__ __volatile__ ("outb %b0, %w1" : : "a" (Value), "Nd" (Port));
}

VOID
Put (
  IN CONST CHAR8  *Text
  )
{
  while (*Text != '\0') {
    /* Sends each byte of Text up to, but not including, the terminating NUL. */
    PortOut8 (CONSUMER_DEBUG_PORT, (UINT8)*Text);
    Text++;
  }
}

VOID
PutHex (
  IN UINT32  Value
  )
{
  CHAR8  Text[11];
  UINTN  Index;

  Text[0] = '0';
  Text[1] = 'x';
  for (Index = 0; Index < 8; Index++) {
    /* Nibbles are taken from the most significant end, so the output always has 8 digits. Example:
       0x1F prints as 0x0000001F. */
    Text[2 + Index] = "0123456789ABCDEF"[(Value >> (28 - 4 * Index)) & 0xF];
  }

  Text[10] = '\0';
  Put (Text);
}

/**
  Counts one check of the report, and a failure when it does not hold.
**/
STATIC
BOOLEAN
Tally (
  IN CONSUMER_STATE  *State,
  IN BOOLEAN         Ok
  )
{
  State->Checks++;
  if (!Ok) {
    State->Failures++;
  }

  return Ok;
}

/* Prints one line of the form "C-CHECK name ok 0x…" and returns Ok, so callers can skip dependent
   checks. */
BOOLEAN
CheckValue (
  IN CONSUMER_STATE  *State,
  IN CONST CHAR8     *Name,
  IN BOOLEAN         Ok,
  IN UINT32          Value
  )
{
  Put ("C-CHECK ");
  Put (Name);
  Put (Ok ? " ok " : " FAIL ");
  PutHex (Value);
  Put ("\n");
  return Tally (State, Ok);
}

BOOLEAN
Check (
  IN CONSUMER_STATE  *State,
  IN CONST CHAR8     *Name,
  IN BOOLEAN         Ok
  )
{
  Put ("C-CHECK ");
  Put (Name);
  Put (Ok ? " ok\n" : " FAIL\n");
  return Tally (State, Ok);
}

BOOLEAN
SameBytes (
  IN CONST VOID  *A,
  IN CONST VOID  *B,
  IN UINTN       Length
  )
{
  CONST UINT8  *X;
  CONST UINT8  *Y;

  X = (CONST UINT8 *)A;
  Y = (CONST UINT8 *)B;
  /* A Length of 0 compares nothing and returns TRUE. */
  while (Length-- > 0) {
    if (*X++ != *Y++) {
      return FALSE;
    }
  }

  return TRUE;
}

BOOLEAN
SameGuid (
  IN CONST EFI_GUID  *A,
  IN CONST EFI_GUID  *B
  )
{
  return SameBytes (A, B, sizeof (EFI_GUID));
}

CONST EFI_PEI_SERVICES **
ServicesFromIdt (
  VOID
  )
{
  #pragma pack(1)
  /* pack(1) places Base right after Limit, matching the 6 bytes that sidt stores in 32-bit mode. */
  struct {
    UINT16    Limit;
    UINT32    Base;
  } Idtr;
  #pragma pack()

  __asm__ __volatile__ ("sidt %0" : "=m" (Idtr));
  /* The UINTN slot just below the IDT base is read as the PEI services pointer. */
  return *(CONST EFI_PEI_SERVICES ***)(UINTN)(Idtr.Base - sizeof (UINTN));
}
