"""Writes EDK2's authenticated variable store, as OVMF's variable flash holds
it: the firmware-volume header, a VARIABLE_STORE_HEADER whose signature is the
authenticated-variable GUID, then AUTHENTICATED_VARIABLE_HEADER records, each
followed by its name (UTF-16LE with its terminator) and its data, every
header on a 4-byte boundary.

    fill_store(flash, variables)   flash: a bytearray of the variable flash

Layout facts (EDK2's MdeModulePkg/Include/Guid/VariableFormat.h and
AuthenticatedVariableFormat.h; nothing copied):
  VARIABLE_STORE_HEADER, 28 bytes: Signature GUID, Size u32, Format u8 (0x5A
    formatted), State u8 (0xFE healthy), two reserved fields (u16, u32).
  AUTHENTICATED_VARIABLE_HEADER, 60 bytes: StartId u16 (0x55AA), State u8
    (0x3F: added), Reserved u8, Attributes u32, MonotonicCount u64, TimeStamp
    (EFI_TIME, 16 bytes), PubKeyIndex u32, NameSize u32, DataSize u32,
    VendorGuid; on IA32 the data follows the name without padding.
"""
import struct
import uuid

AUTHENTICATED_VARIABLE_GUID = "AAF32C78-947B-439A-A180-2E144EC37792"
STORE_HEADER = struct.Struct("<16sIBBHI")
VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
assert STORE_HEADER.size == 28 and VARIABLE_HEADER.size == 60
START_ID = 0x55AA
STATE_ADDED = 0x3F
STORE_FORMATTED = 0x5A
STORE_HEALTHY = 0xFE
HEADER_ALIGNMENT = 4


class StoreError(Exception):
    """The flash holds no store of this kind, or the variables do not fit."""


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def store_bounds(flash):
    """(start of the first variable, end of the store) in the flash image."""
    if len(flash) < 0x48 or flash[0x28:0x2C] != b"_FVH":
        raise StoreError("no firmware-volume header at the start of the variable flash")
    header_length, = struct.unpack_from("<H", flash, 0x30)
    signature, size, fmt, state, _, _ = STORE_HEADER.unpack_from(flash, header_length)
    if signature != guid_bytes(AUTHENTICATED_VARIABLE_GUID):
        raise StoreError("the store at %#x is not an authenticated variable store" %
                         header_length)
    if fmt != STORE_FORMATTED or state != STORE_HEALTHY:
        raise StoreError("the store at %#x is not formatted and healthy (format %#x, state %#x)"
                         % (header_length, fmt, state))
    start = header_length + STORE_HEADER.size
    start = (start + HEADER_ALIGNMENT - 1) & ~(HEADER_ALIGNMENT - 1)
    return start, header_length + size


def encode_variable(name, guid, attributes, data):
    """One record: header, name with its terminator, data."""
    encoded_name = (name + "\0").encode("utf-16-le")
    header = VARIABLE_HEADER.pack(START_ID, STATE_ADDED, 0, attributes, 0, bytes(16), 0,
                                  len(encoded_name), len(data), guid_bytes(guid))
    return header + encoded_name + bytes(data)


def fill_store(flash, variables):
    """Replaces every variable of the store in `flash` (a bytearray) by
    `variables`, a list of (name, guid text, attributes, data), in order;
    the rest of the store is left erased. Returns the bytes used."""
    start, end = store_bounds(flash)
    body = bytearray()
    for name, guid, attributes, data in variables:
        record = encode_variable(name, guid, attributes, data)
        pad = -(len(body) + len(record)) % HEADER_ALIGNMENT
        body += record + b"\xff" * pad
    if start + len(body) > end:
        raise StoreError("%d variables take %d bytes; the store holds %d" %
                         (len(variables), len(body), end - start))
    flash[start:end] = bytes(body) + b"\xff" * (end - start - len(body))
    return len(body)
