/*
 * Wraps OpenSSL's libcrypto to provide SHA-256, RSA PKCS#1 v1.5 verification against a raw
 * big-endian modulus and exponent, and signing with a private key read from PEM text. Every
 * OpenSSL object is held in an Owned pointer whose Free deleter picks the matching free function
 * by overload, so each early return releases what was allocated. Private keys are parsed again
 * from the stored PEM on each use, which is why RsaKey keeps the text and no OpenSSL handle.
 * Hashing and signing failures throw FormatError, while a key that cannot be built makes
 * verification return false.
 */
#include "formats/ifwi/crypto.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "formats/base/error.h"

namespace formats::ifwi {

namespace {

// One deleter type for every handle kind; overload resolution on the pointer type selects the
// matching OpenSSL free call.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Reads the modulus as an unsigned big-endian integer and imports N and E through a parameter
// builder as a public-only RSA key; any failed step gives null.
std::unique_ptr<EVP_PKEY, Free> PublicKey(ByteView modulus, uint32_t exponent) {
    Owned<BIGNUM> n(BN_bin2bn(modulus.data(), int(modulus.size()), nullptr));
    Owned<BIGNUM> e(BN_new());
    Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
    if (!n || !e || !build || !BN_set_word(e.get(), exponent) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
        return nullptr;
    }
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        return nullptr;
    }
    return Owned<EVP_PKEY>(key);
}

// The memory BIO reads the string in place, and no passphrase callback is given; text that is not
// a PEM private key yields null.
Owned<EVP_PKEY> PrivateKey(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) {
        return nullptr;
    }
    return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

} // namespace

// All pieces go through one digest context in order, so the result equals the SHA-256 of their
// concatenation; an empty list gives the hash of empty input. `ok` stops further updates after the
// first failure, and a final length other than 32 also throws.
Digest Sha256(std::initializer_list<ByteView> pieces) {
    Digest d{};
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    unsigned size = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    for (ByteView p : pieces) {
        ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
    }
    if (!ok || EVP_DigestFinal_ex(ctx.get(), d.data(), &size) != 1 || size != d.size()) {
        throw FormatError("libcrypto: SHA-256 failed");
    }
    return d;
}

Digest Sha256(ByteView data) {
    return Sha256({data});
}

// A key that cannot be built returns false rather than throwing; only a verify result of exactly 1
// counts as a match, since 0 means a mismatch and negative values mean an error.
bool RsaVerify(ByteView modulus, uint32_t exponent, ByteView signature, const Digest& digest) {
    auto key = PublicKey(modulus, exponent);
    if (!key) {
        return false;
    }
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) > 0 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

RsaKey ReadRsaKey(const std::string& pem, const std::string& place) {
    auto key = PrivateKey(pem);
    // The base-id test comes first, so an EC or other key is refused before its size is looked at.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        throw FormatError(place + ": not an RSA private key in PEM form");
    }
    if (EVP_PKEY_get_bits(key.get()) != int(kManifestRsaBytes * 8)) {
        throw FormatError(place + ": an RSA key of " +
                          std::to_string(EVP_PKEY_get_bits(key.get())) +
                          " bits; the manifest takes 2048");
    }
    // get_bn_param allocates fresh BIGNUMs that the caller owns, hence the Owned wrappers that
    // follow.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) ||
        !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e)) {
        BN_free(n);
        throw FormatError(place + ": the RSA key's modulus cannot be read");
    }
    Owned<BIGNUM> own_n(n), own_e(e);
    RsaKey k;
    k.modulus.resize(kManifestRsaBytes);
    // Left-pads to 256 bytes, so a modulus with leading zero bytes still compares equal to a
    // manifest's 256-byte modulus.
    BN_bn2binpad(n, k.modulus.data(), int(k.modulus.size()));
    k.exponent = uint32_t(BN_get_word(e));
    k.private_pem = pem;
    return k;
}

// `size` is passed in as the buffer's capacity and comes back as the signature length; anything
// other than 256 bytes is treated as failure.
Bytes RsaSign(const RsaKey& key, const Digest& digest) {
    auto pkey = PrivateKey(key.private_pem);
    Owned<EVP_PKEY_CTX> ctx(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
    Bytes sig(kManifestRsaBytes);
    size_t size = sig.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), sig.data(), &size, digest.data(), digest.size()) <= 0 ||
        size != sig.size()) {
        throw FormatError("libcrypto: RSA signing failed");
    }
    return sig;
}

} // namespace formats::ifwi
