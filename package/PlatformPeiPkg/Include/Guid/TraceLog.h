/** @file
  TRACE_LOG: the boot trace, kept in GUID HOBs shared by every PEI module
  that writes to it. A HOB's data is TRACE_LOG_HEADER, then records back to
  back with no alignment and no gaps; UsedBytes counts itself, so an empty
  log holds 4. Writers append to the newest TRACE_LOG HOB and start a new
  one when a record does not fit; a record never spans two HOBs.

  A record is a packed TRACE_RECORD_HEADER (unaligned: read it byte-wise or
  through this packed type), then Length bytes of payload. A record of
  TRACE_RECORD_TYPE_IDENTITY carries an identity block: IDENTITY_BLOCK_GUID,
  then items of a UINT8 tag, a UINT16 length and that many value bytes, up
  to the item of tag IDENTITY_ITEM_TAG_END and length 0. The module writes
  two identity records at its entry.
**/

#ifndef TRACE_LOG_GUID_H_
#define TRACE_LOG_GUID_H_

#include <PiPei.h>

#define TRACE_LOG_GUID \
  { 0xeb916bd4, 0x6691, 0x4549, { 0x90, 0x9e, 0x08, 0xa7, 0xb6, 0x0a, 0xbf, 0x0f } }

#define IDENTITY_BLOCK_GUID \
  { 0x059ef06e, 0xc652, 0x4a45, { 0x9f, 0xbe, 0x59, 0x75, 0xe3, 0x69, 0x46, 0x1c } }

#define TRACE_LOG_HOB_DATA_SIZE     1024   ///< data size of a log's first HOB, and the least of any new one
#define TRACE_RECORD_TYPE_IDENTITY  1
#define IDENTITY_ITEM_TAG_END       0xFF

typedef struct {
  UINT32    UsedBytes;
} TRACE_LOG_HEADER;

#pragma pack(1)
typedef struct {
  UINT8     Type;
  UINT32    Handle;        ///< EFI_PEI_FILE_HANDLE of the writing module
  UINT32    Length;        ///< bytes of payload that follow
} TRACE_RECORD_HEADER;

typedef struct {
  UINT8     Tag;
  UINT16    Length;
} IDENTITY_ITEM_HEADER;
#pragma pack()

extern EFI_GUID  gTraceLogGuid;
extern EFI_GUID  gIdentityBlockGuid;

STATIC_ASSERT (sizeof (TRACE_LOG_HEADER) == 4, "TRACE_LOG_HEADER is 4 bytes");
STATIC_ASSERT (sizeof (TRACE_RECORD_HEADER) == 9, "TRACE_RECORD_HEADER is packed: 9 bytes");
STATIC_ASSERT (OFFSET_OF (TRACE_RECORD_HEADER, Handle) == 1, "TRACE_RECORD_HEADER.Handle");
STATIC_ASSERT (OFFSET_OF (TRACE_RECORD_HEADER, Length) == 5, "TRACE_RECORD_HEADER.Length");
STATIC_ASSERT (sizeof (IDENTITY_ITEM_HEADER) == 3, "IDENTITY_ITEM_HEADER is packed: 3 bytes");
STATIC_ASSERT (OFFSET_OF (IDENTITY_ITEM_HEADER, Length) == 1, "IDENTITY_ITEM_HEADER.Length");

#endif
