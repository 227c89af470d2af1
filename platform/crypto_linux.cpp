/*
 * Implements the SHA-256 hasher and the P-256 signature check on OpenSSL's EVP interface. The
 * hasher keeps an EVP_MD_CTX in state, made by begin and freed by finish, a failed begin or the
 * destructor, so a null state means no message is in progress. A signature check turns the raw
 * r||s into DER once. Then, for each key in turn, it builds an EVP_PKEY from the uncompressed
 * point and verifies the digest, stopping at the first key that matches.
 */
#include "platform/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

static const int32_t P256_COORDINATE_SIZE = 32;

static EVP_MD_CTX *context_of(void *state) { return static_cast<EVP_MD_CTX *>(state); }

lumo_sha256_hasher::lumo_sha256_hasher() : state(nullptr) {}

lumo_sha256_hasher::~lumo_sha256_hasher() { EVP_MD_CTX_free(context_of(state)); }

int lumo_sha256_hasher::begin()
{
    // An existing context is reused, so calling begin during a message starts it over.
    if (!state)
        state = EVP_MD_CTX_new();
    if (state && EVP_DigestInit_ex(context_of(state), EVP_sha256(), nullptr) == 1)
        return 1;
    // After a failure state is null, so add and finish refuse until a later begin succeeds.
    EVP_MD_CTX_free(context_of(state));
    state = nullptr;
    return 0;
}

int lumo_sha256_hasher::add(const void *bytes, size_t length)
{
    return state && EVP_DigestUpdate(context_of(state), bytes, length) == 1;
}

int lumo_sha256_hasher::finish(uint8_t digest[LUMO_SHA256_SIZE])
{
    if (!state)
        return 0;
    // The context is freed whatever the result, and the next begin makes a new one.
    int done = EVP_DigestFinal_ex(context_of(state), digest, nullptr) == 1;
    EVP_MD_CTX_free(context_of(state));
    state = nullptr;
    return done;
}

// The public key of an uncompressed P-256 point, or null when it is not one.
static EVP_PKEY *public_key_of(const uint8_t *point)
{
    // Names the curve and hands over the 65 point bytes; a point OpenSSL cannot accept leaves key
    // null, and that key then matches nothing.
    OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t *>(point),
                                          LUMO_P256_PUBLIC_KEY_SIZE),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *key = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context) != 1 ||
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, parameters) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(context);
    return key;
}

// The signature r||s in the DER form OpenSSL checks; its length, or 0.
static int der_signature(const uint8_t *signature, unsigned char **der)
{
    ECDSA_SIG *pair = ECDSA_SIG_new();
    // Each half is read as a 32-byte big-endian number: bytes 0 to 31 give r, bytes 32 to 63 give
    // s.
    BIGNUM *r = BN_bin2bn(signature, P256_COORDINATE_SIZE, nullptr);
    BIGNUM *s = BN_bin2bn(signature + P256_COORDINATE_SIZE, P256_COORDINATE_SIZE, nullptr);
    int length = 0;
    if (pair && r && s && ECDSA_SIG_set0(pair, r, s) == 1) {
        // On success ECDSA_SIG_set0 owns r and s, so clearing them keeps the BN_free calls below
        // from freeing them a second time.
        r = s = nullptr; // owned by pair now
        // With *der null, i2d_ECDSA_SIG allocates the buffer; the caller frees it with
        // OPENSSL_free.
        length = i2d_ECDSA_SIG(pair, der);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(pair);
    return length > 0 ? length : 0;
}

static int key_signed(const uint8_t *digest, const unsigned char *der, int der_length, const uint8_t *point)
{
    EVP_PKEY *key = public_key_of(point);
    EVP_PKEY_CTX *context = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    // EVP_PKEY_verify checks against the given digest without hashing it again.
    int matches = context && EVP_PKEY_verify_init(context) == 1 &&
                  EVP_PKEY_verify(context, der, static_cast<size_t>(der_length), digest, LUMO_SHA256_SIZE) == 1;
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    return matches;
}

int lumo_p256_signature_matches(const uint8_t digest[LUMO_SHA256_SIZE], const uint8_t signature[LUMO_P256_SIGNATURE_SIZE],
                                const uint8_t *keys, int32_t key_count)
{
    unsigned char *der = nullptr;
    int der_length = der_signature(signature, &der);
    int matches = 0;
    // A DER length of 0 means no key is tried and the answer is 0. The loop stops at the first
    // match: with three keys where the second matches, the third is never built.
    for (int32_t i = 0; der_length > 0 && i < key_count && !matches; i++)
        matches = key_signed(digest, der, der_length, keys + i * LUMO_P256_PUBLIC_KEY_SIZE);
    OPENSSL_free(der);
    return matches;
}
