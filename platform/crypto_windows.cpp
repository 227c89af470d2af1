// SHA-256 and ECDSA P-256 checks with Windows' own cryptography (CNG).
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>

static const ULONG P256_COORDINATE_SIZE = 32;

// The algorithm providers, opened on first use and kept for the life of the process.
static BCRYPT_ALG_HANDLE provider(LPCWSTR algorithm, BCRYPT_ALG_HANDLE *slot)
{
    if (!*slot && BCryptOpenAlgorithmProvider(slot, algorithm, nullptr, 0) != 0)
        *slot = nullptr;
    return *slot;
}

static BCRYPT_ALG_HANDLE sha256_provider()
{
    // One function-local handle for each algorithm, never closed.
    static BCRYPT_ALG_HANDLE handle = nullptr;
    return provider(BCRYPT_SHA256_ALGORITHM, &handle);
}

static BCRYPT_ALG_HANDLE p256_provider()
{
    static BCRYPT_ALG_HANDLE handle = nullptr;
    return provider(BCRYPT_ECDSA_P256_ALGORITHM, &handle);
}

static BCRYPT_HASH_HANDLE hash_of(void *state) { return static_cast<BCRYPT_HASH_HANDLE>(state); }

lumo_sha256_hasher::lumo_sha256_hasher() : state(nullptr) {}

lumo_sha256_hasher::~lumo_sha256_hasher()
{
    if (state)
        BCryptDestroyHash(hash_of(state));
}

int lumo_sha256_hasher::begin()
{
    // A message in progress is dropped before a new hash object is made.
    if (state)
        BCryptDestroyHash(hash_of(state));
    state = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    BCRYPT_ALG_HANDLE algorithm = sha256_provider();
    if (!algorithm || BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0)
        return 0;
    state = hash;
    return 1;
}

int lumo_sha256_hasher::add(const void *bytes, size_t length)
{
    if (!state)
        return 0;
    const UCHAR *next = static_cast<const UCHAR *>(bytes);
    while (length > 0) { // CNG takes at most 4 GiB less one byte per call
        // The data goes in 1 GiB pieces, well under CNG's limit: 3 GiB and 5 bytes are sent as
        // three full pieces, then 5 bytes.
        ULONG piece = length > 0x40000000u ? 0x40000000u : static_cast<ULONG>(length);
        if (BCryptHashData(hash_of(state), const_cast<PUCHAR>(next), piece, 0) != 0)
            return 0;
        next += piece;
        length -= piece;
    }
    return 1;
}

int lumo_sha256_hasher::finish(uint8_t digest[LUMO_SHA256_SIZE])
{
    if (!state)
        return 0;
    // The hash object is destroyed even when BCryptFinishHash fails.
    int done = BCryptFinishHash(hash_of(state), digest, LUMO_SHA256_SIZE, 0) == 0;
    BCryptDestroyHash(hash_of(state));
    state = nullptr;
    return done;
}

// The public key of an uncompressed P-256 point, or null when it is not one.
static BCRYPT_KEY_HANDLE public_key_of(const uint8_t *point)
{
    // Only the uncompressed form starting with 0x04 is accepted; that byte is dropped and X and Y
    // are copied after the blob header.
    if (point[0] != 0x04 || !p256_provider())
        return nullptr;
    uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * P256_COORDINATE_SIZE];
    // The header carries the P-256 public magic and the coordinate size of 32, followed by X then
    // Y.
    BCRYPT_ECCKEY_BLOB header = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, P256_COORDINATE_SIZE};
    memcpy(blob, &header, sizeof header);
    memcpy(blob + sizeof header, point + 1, 2 * P256_COORDINATE_SIZE);
    BCRYPT_KEY_HANDLE key = nullptr;
    // A key that cannot be imported gives null, and the caller skips it.
    if (BCryptImportKeyPair(p256_provider(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob, sizeof blob, 0) != 0)
        return nullptr;
    return key;
}

int lumo_p256_signature_matches(const uint8_t digest[LUMO_SHA256_SIZE],
                                const uint8_t signature[LUMO_P256_SIGNATURE_SIZE], const uint8_t *keys,
                                int32_t key_count)
{
    for (int32_t i = 0; i < key_count; i++) {
        BCRYPT_KEY_HANDLE key = public_key_of(keys + i * LUMO_P256_PUBLIC_KEY_SIZE);
        if (!key)
            continue;
        // CNG checks ECDSA signatures in the raw r||s form, so the 64 bytes go in as they are,
        // with no padding information.
        NTSTATUS status = BCryptVerifySignature(key, nullptr, const_cast<PUCHAR>(digest), LUMO_SHA256_SIZE,
                                                const_cast<PUCHAR>(signature), LUMO_P256_SIGNATURE_SIZE, 0);
        // The key is destroyed before the result is looked at, so it is released on both paths.
        BCryptDestroyKey(key);
        if (status == 0)
            return 1;
    }
    return 0;
}
