// SHA-256 (FIPS 180-4) for the block scrambler: init, any number of updates, final.
//
//     lumo_sha256_context context;
//     lumo_sha256_init(&context);
//     lumo_sha256_update(&context, bytes, length);
//     lumo_sha256_final(&context, digest);   // 32 bytes
//
// Byte counts are kept as two 32-bit words, low word first.
#ifndef FERNWHEEL_SUPPORT_SHA256_H
#define FERNWHEEL_SUPPORT_SHA256_H

#include <cstddef>
#include <cstdint>

const int LUMO_SHA256_DIGEST_SIZE = 32;

struct lumo_sha256_context {
    uint32_t compressed_count[2]; // bytes already compressed
    uint32_t state[8];            // the chaining words
    uint8_t block[64];            // bytes waiting for a full block
    uint32_t pending_count[2];    // bytes waiting in block (0 to 63)
};

void lumo_sha256_init(lumo_sha256_context *context);
void lumo_sha256_update(lumo_sha256_context *context, const void *bytes, size_t length);
// Completes the message and writes the digest; the context must be initialised again before reuse.
void lumo_sha256_final(lumo_sha256_context *context, uint8_t digest[LUMO_SHA256_DIGEST_SIZE]);

#endif
