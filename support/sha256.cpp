/*
 * Computes SHA-256 over data fed in pieces: update gathers bytes into a 64-byte block and
 * compresses each full block into the eight-word state, and final appends padding and the bit
 * length through update before reading the state out big-endian. Call init first, then update any
 * number of times, then final once. The context holds the state, the partial block and two 64-bit
 * counts split into 32-bit halves.
 */
#include "support/sha256.h"

#include <cstring>

// One constant is added in each of the 64 rounds of compress_block.
static const uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static uint32_t rotate_right(uint32_t x, int n)
{
    // n is always between 2 and 25 here, so neither shift reaches 32.
    return (x >> n) | (x << (32 - n));
}

static void compress_block(uint32_t state[8], const uint8_t *block)
{
    uint32_t w[64];
    // The 64 bytes are read as sixteen big-endian words, then expanded into 64 schedule words.
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 |
               (uint32_t)block[4 * i + 2] << 8 | (uint32_t)block[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25)) +
                      ((e & f) ^ (~e & g)) + round_constants[i] + w[i];
        uint32_t t2 = (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) +
                      ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The round result is added to the previous state, not written over it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

static uint64_t get_count(const uint32_t count[2])
{
    return (uint64_t)count[1] << 32 | count[0];
}

static void set_count(uint32_t count[2], uint64_t value)
{
    count[0] = (uint32_t)value;
    count[1] = (uint32_t)(value >> 32);
}

void lumo_sha256_init(lumo_sha256_context *context)
{
    static const uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    set_count(context->compressed_count, 0);
    memcpy(context->state, initial_state, sizeof initial_state);
    memset(context->block, 0, sizeof context->block);
    set_count(context->pending_count, 0);
}

void lumo_sha256_update(lumo_sha256_context *context, const void *bytes, size_t length)
{
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    uint64_t compressed = get_count(context->compressed_count);
    size_t pending = (size_t)get_count(context->pending_count);
    while (length > 0) {
        // take fills at most the rest of the block, so a full block is compressed at once and
        // pending stays below 64 between calls.
        size_t take = 64 - pending < length ? 64 - pending : length;
        memcpy(context->block + pending, in, take);
        pending += take;
        in += take;
        length -= take;
        if (pending == 64) {
            compress_block(context->state, context->block);
            compressed += 64;
            pending = 0;
        }
    }
    set_count(context->compressed_count, compressed);
    set_count(context->pending_count, pending);
}

void lumo_sha256_final(lumo_sha256_context *context, uint8_t digest[LUMO_SHA256_DIGEST_SIZE])
{
    // Length in bits of every byte fed so far, taken before the padding is added.
    uint64_t bit_count = (get_count(context->compressed_count) + get_count(context->pending_count)) * 8;
    uint8_t padding[72] = {0x80};
    size_t pending = (size_t)get_count(context->pending_count);
    // Padding ends 8 bytes short of a block boundary to leave room for the length: pending 55
    // gives 1 byte (only 0x80), pending 56 gives 64, so the tail spans two blocks; at most 64 + 8
    // bytes, which fits padding.
    size_t padding_length = (pending < 56 ? 56 : 120) - pending;
    // The bit count follows the padding, high byte first.
    for (int i = 0; i < 8; i++)
        padding[padding_length + i] = (uint8_t)(bit_count >> (56 - 8 * i));
    // Going through update compresses the one or two final blocks; the context is not reset
    // afterwards.
    lumo_sha256_update(context, padding, padding_length + 8);
    for (int i = 0; i < 8; i++) {
        digest[4 * i] = (uint8_t)(context->state[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(context->state[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(context->state[i] >> 8);
        digest[4 * i + 3] = (uint8_t)context->state[i];
    }
}
