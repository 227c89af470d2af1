/*
 * Runs one hasher through begin, add and finish; && stops at the first step that returns 0.
 */
#include "platform/crypto.h"

int lumo_sha256(const void *bytes, size_t length, uint8_t digest[LUMO_SHA256_SIZE])
{
    lumo_sha256_hasher hasher;
    return hasher.begin() && hasher.add(bytes, length) && hasher.finish(digest);
}
