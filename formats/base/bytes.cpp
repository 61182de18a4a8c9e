/*
 * Reads and writes little-endian integers of 2, 3, 4 and 8 bytes at any offset, byte by byte, so
 * neither the host's byte order nor alignment matters. The wider accessors are built from the
 * narrower ones. GUIDs are compared and copied as raw 16 bytes.
 */
#include "formats/base/bytes.h"

namespace formats {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

EFI_GUID ReadGuid(ByteView bytes, size_t at) {
    EFI_GUID g;
    std::memcpy(&g, bytes.data() + at, sizeof g);
    return g;
}

uint16_t Get16(ByteView b, size_t at) {
    // The first byte is the low one, so bytes 34 12 give 0x1234.
    return uint16_t(b[at] | b[at + 1] << 8);
}
uint32_t Get24(ByteView b, size_t at) {
    // Example: bytes 56 34 12 give 0x123456.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16;
}
uint32_t Get32(ByteView b, size_t at) {
    return uint32_t(Get16(b, at)) | uint32_t(Get16(b, at + 2)) << 16;
}
uint64_t Get64(ByteView b, size_t at) {
    return uint64_t(Get32(b, at)) | uint64_t(Get32(b, at + 4)) << 32;
}
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void Put24(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
    b[at + 2] = uint8_t(v >> 16);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, uint16_t(v));
    Put16(b, at + 2, uint16_t(v >> 16));
}
void Put64(Bytes& b, size_t at, uint64_t v) {
    Put32(b, at, uint32_t(v));
    Put32(b, at + 4, uint32_t(v >> 32));
}

} // namespace formats
