// The system's own cryptography, for checking signed releases: SHA-256 in pieces and the check of
// an ECDSA P-256 signature. On Linux this is OpenSSL's libcrypto (which uses the processor's SHA
// instructions); the interface asks for nothing that Windows' CNG (BCryptHash,
// BCryptVerifySignature) could not give, so a Windows build can put it behind this same header.
//
//     lumo_sha256_hasher hasher;
//     hasher.begin();
//     hasher.add(bytes, length);   // any number of times
//     hasher.finish(digest);       // 32 bytes; begin again before reuse
#ifndef FERNWHEEL_PLATFORM_CRYPTO_H
#define FERNWHEEL_PLATFORM_CRYPTO_H

#include <cstddef>
#include <cstdint>

const int32_t LUMO_SHA256_SIZE = 32;
// A P-256 public key as its uncompressed point: 0x04, then X and Y, 32 bytes each, big-endian.
const int32_t LUMO_P256_PUBLIC_KEY_SIZE = 65;
// An ECDSA P-256 signature as r then s, 32 bytes each, big-endian.
const int32_t LUMO_P256_SIGNATURE_SIZE = 64;

class lumo_sha256_hasher {
public:
    void *state; // the library's hash object; null before begin and after finish

    lumo_sha256_hasher();
    ~lumo_sha256_hasher();
    lumo_sha256_hasher(const lumo_sha256_hasher &) = delete;
    lumo_sha256_hasher &operator=(const lumo_sha256_hasher &) = delete;

    // Starts a new message (dropping one in progress): 1, or 0 when the library refuses.
    int begin();
    // Adds bytes to the message: 1, or 0 when no message is in progress or the library fails.
    int add(const void *bytes, size_t length);
    // Writes the digest of the message and ends it: 1, or 0 when no message was in progress.
    int finish(uint8_t digest[LUMO_SHA256_SIZE]);
};

// SHA-256 of one whole piece of memory: 1, or 0 when the library fails.
int lumo_sha256(const void *bytes, size_t length, uint8_t digest[LUMO_SHA256_SIZE]);

// 1 when signature is a valid ECDSA P-256 signature of the SHA-256 digest under any one of the
// key_count public keys (keys: key_count uncompressed points one after another), else 0. A key
// that is not a point of the curve matches nothing.
int lumo_p256_signature_matches(const uint8_t digest[LUMO_SHA256_SIZE], const uint8_t signature[LUMO_P256_SIGNATURE_SIZE],
                                const uint8_t *keys, int32_t key_count);

#endif
