/*
 * Reads P-256 keys from PEM files through OpenSSL's EVP interface and signs release lists.
 * read_key loads either half of a key and refuses anything that is not an unencrypted P-256 key.
 * point_of writes a key's public half as 0x04 followed by its X and Y coordinates, the form the
 * signature check takes. sign_digest turns OpenSSL's DER signature into fixed-width r and s.
 * vnt_sign_release hashes the list, writes and hashes the signed lines, signs that digest, then
 * reads the text back and checks it against the key's own point before returning it.
 */
#include "tools/release_signing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

// Each coordinate, and each of r and s, is left-padded to this width, so a short number keeps its
// leading zero bytes and every field sits at a fixed offset.
static const int32_t COORDINATE_SIZE = 32;

static int report(const char *path, const char *what)
{
    fprintf(stderr, "%s: '%s' %s\n", program_invocation_short_name, path, what);
    return 0;
}

// Never asks for a pass phrase: an encrypted key is refused rather than prompted for.
static int no_pass_phrase(char *, int, int, void *) { return -1; }

static int is_p256(EVP_PKEY *key)
{
    // A group name that does not fit this buffer makes the parameter read fail, so the key is
    // treated as not P-256.
    char group[64];
    return EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1 &&
           strcmp(group, "prime256v1") == 0;
}

// A key of either half from a PEM file, P-256 only; null after a message.
static EVP_PKEY *read_key(const char *path, int private_half)
{
    FILE *file = fopen(path, "r");
    if (!file) {
        report(path, (std::string("cannot be read: ") + strerror(errno)).c_str());
        return nullptr;
    }
    EVP_PKEY *key = private_half ? PEM_read_PrivateKey(file, nullptr, no_pass_phrase, nullptr)
                                 : PEM_read_PUBKEY(file, nullptr, no_pass_phrase, nullptr);
    fclose(file);
    if (!key)
        report(path, private_half ? "holds no unencrypted PEM private key" : "holds no PEM public key");
    else if (!is_p256(key))
        report(path, private_half ? "is not a P-256 private key" : "is not a P-256 public key");
    // The P-256 test is repeated so that only a key that passed both tests is returned; every
    // other key, including one that was reported, is freed here.
    if (key && is_p256(key))
        return key;
    EVP_PKEY_free(key);
    return nullptr;
}

void *vnt_read_signing_key(const char *path) { return read_key(path, 1); }

void vnt_free_signing_key(void *key) { EVP_PKEY_free(static_cast<EVP_PKEY *>(key)); }

static int point_of(EVP_PKEY *key, uint8_t point[LUMO_P256_PUBLIC_KEY_SIZE])
{
    BIGNUM *x = nullptr, *y = nullptr;
    // BN_bn2binpad fails when a coordinate needs more than 32 bytes, so done is 0 unless both
    // coordinates fit exactly.
    int done = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
               EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
               BN_bn2binpad(x, point + 1, COORDINATE_SIZE) == COORDINATE_SIZE &&
               BN_bn2binpad(y, point + 1 + COORDINATE_SIZE, COORDINATE_SIZE) == COORDINATE_SIZE;
    // The prefix is written even when done is 0, but callers act only on done.
    point[0] = 0x04;
    BN_free(x);
    BN_free(y);
    return done;
}

int vnt_read_public_key(const char *path, uint8_t point[LUMO_P256_PUBLIC_KEY_SIZE])
{
    EVP_PKEY *key = read_key(path, 0);
    int done = key && point_of(key, point);
    if (key && !done)
        report(path, "holds a public key whose point cannot be read");
    EVP_PKEY_free(key);
    return done;
}

// Signs the digest: r then s into signature; 1, or 0.
static int sign_digest(EVP_PKEY *key, const uint8_t *digest, uint8_t signature[LUMO_P256_SIGNATURE_SIZE])
{
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(key, nullptr);
    // OpenSSL returns r and s DER-encoded, and a P-256 DER signature fits in this buffer. The
    // parse below unpacks the pair so they can be written as two fixed 32-byte halves.
    unsigned char der[128];
    size_t der_length = sizeof der;
    int signed_ok = context && EVP_PKEY_sign_init(context) == 1 &&
                    EVP_PKEY_sign(context, der, &der_length, digest, LUMO_SHA256_SIZE) == 1;
    EVP_PKEY_CTX_free(context);
    const unsigned char *at = der;
    ECDSA_SIG *pair = signed_ok ? d2i_ECDSA_SIG(nullptr, &at, (long)der_length) : nullptr;
    int done = pair && BN_bn2binpad(ECDSA_SIG_get0_r(pair), signature, COORDINATE_SIZE) == COORDINATE_SIZE &&
               BN_bn2binpad(ECDSA_SIG_get0_s(pair), signature + COORDINATE_SIZE, COORDINATE_SIZE) == COORDINATE_SIZE;
    ECDSA_SIG_free(pair);
    return done;
}

std::string vnt_sign_release(void *signing_key, const std::string &list, int64_t release, int64_t expires)
{
    EVP_PKEY *key = static_cast<EVP_PKEY *>(signing_key);
    vnt_release_signature signature;
    signature.list_size = (int64_t)list.size();
    signature.release = release;
    signature.expires = expires;
    lumo_string_buffer text;
    int done = lumo_sha256(list.data(), list.size(), signature.list_sha256);
    if (done) {
        // The digest is taken over the signed lines before the signature line is appended to the
        // same text. This means the signature covers only those lines.
        signature.write_signed_lines(&text);
        done = lumo_sha256(text.text(), (size_t)text.length, signature.signed_digest) &&
               sign_digest(key, signature.signed_digest, signature.signature);
        signature.write_signature_line(&text);
    }
    // Read back as the updater reads it, and checked against the key's public half.
    vnt_release_signature check;
    uint8_t point[LUMO_P256_PUBLIC_KEY_SIZE];
    // The text is parsed the way the updater parses it and verified with the public half of the
    // signing key. A signature that the updater would reject is therefore never returned.
    if (done && check.read(text.text(), text.length) && point_of(key, point) && check.is_signed_by(point, 1))
        return text.text();
    fprintf(stderr, "%s: cannot sign the release\n", program_invocation_short_name);
    return "";
}
