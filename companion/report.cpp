// The report: ASCII text written byte by byte to the debug-console port.
#include "companion/companion.h"

namespace companion {

// Formats the report straight onto the debug port, one byte per port write, with no buffer kept:
// strings go out until their NUL, numbers as hex or decimal, and byte runs and GUIDs as
// fixed-width hex pairs. Check prints one CHECK line per test and, when a test fails, adds one to
// the failure count in the companion state HOB, or counts nothing when that HOB isn't found.
void Put(const char* text) {
    while (*text != '\0') {
        PortOut8(kDebugPort, uint8_t(*text++));
    }
}

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";

void PutHexDigits(uint32_t value, int digits) {
    // Prints exactly the given number of nibbles, most significant first, so leading zeros stay;
    // value 0x3A with 4 digits prints 003A.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        PortOut8(kDebugPort, uint8_t(kDigits[(value >> shift) & 0xF]));
    }
}
} // namespace

void PutHex(uint32_t value) {
    int digits = 1;
    // Grows the width while any nonzero nibble lies above it: 0 prints 0x0, 0x1F0 prints 0x1F0.
    while (digits < 8 && (value >> (digits * 4)) != 0) {
        ++digits;
    }
    Put("0x");
    PutHexDigits(value, digits);
}

void PutBytes(const void* data, uint32_t size) {
    const auto* b = static_cast<const uint8_t*>(data);
    if (size == 0) {
        Put("-");
    }
    for (uint32_t i = 0; i < size; ++i) {
        PutHexDigits(b[i], 2);
    }
}

void PutGuid(const EFI_GUID& g) {
    PutHexDigits(g.Data1, 8);
    Put("-");
    PutHexDigits(g.Data2, 4);
    Put("-");
    PutHexDigits(g.Data3, 4);
    Put("-");
    PutHexDigits(g.Data4[0], 2);
    PutHexDigits(g.Data4[1], 2);
    Put("-");
    for (int i = 2; i < 8; ++i) {
        PutHexDigits(g.Data4[i], 2);
    }
}

void PutDec(uint32_t value) {
    // Ten digits cover 4294967295; they come out least significant first, so they are sent back
    // from the end.
    char text[11];
    int n = 0;
    do {
        text[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        PortOut8(kDebugPort, uint8_t(text[--n]));
    }
}

bool Check(PEI_SERVICES services, const char* name, bool ok) {
    Put("CHECK ");
    Put(name);
    Put(ok ? " ok\n" : " FAIL\n");
    if (!ok) {
        COMPANION_STATE* s = State(services);
        if (s != nullptr) {
            ++s->Failures;
        }
    }
    return ok;
}

} // namespace companion
