// SHA-256 and RSA-2048 PKCS#1 v1.5 for the chain of trust, through
// OpenSSL's libcrypto; nothing cryptographic is done here by hand.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "formats/ifwi/records.h"

namespace formats::ifwi {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(ByteView data);
// The SHA-256 of several pieces one after the other.
Digest Sha256(std::initializer_list<ByteView> pieces);

// Whether `signature` (big-endian, 256 bytes) is the PKCS#1 v1.5 SHA-256
// signature of `digest` under the key (modulus big-endian, exponent).
bool RsaVerify(ByteView modulus, uint32_t exponent, ByteView signature, const Digest& digest);

struct RsaKey {
    Bytes modulus; // big-endian, 256 bytes
    uint32_t exponent = 0;
    std::string private_pem; // the PEM text the key was read from
};
// An RSA-2048 private key from PEM text; throws FormatError naming `place`
// when it is not one.
RsaKey ReadRsaKey(const std::string& pem, const std::string& place);
// The PKCS#1 v1.5 SHA-256 signature (big-endian, 256 bytes) of `digest`.
// Deterministic: the same key and digest give the same bytes.
Bytes RsaSign(const RsaKey& key, const Digest& digest);

} // namespace formats::ifwi
