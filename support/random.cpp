#include "support/random.h"

#include "support/clock.h"

static constexpr lumo_random starting_state() {
    lumo_random generator{0, {}, 362436};
    uint32_t word = 123456789;
    for (uint32_t &w : generator.words) {
        w = word;
        word = word * 1664525u + 1013904223u;
    }
    return generator;
}

// Constant-initialised, so it holds its starting values before any static initialiser runs.
lumo_random lumo_random_state = starting_state();

void lumo_random_reset(lumo_random *generator) {
    *generator = starting_state();
}

uint32_t lumo_random_next() {
    lumo_random &g = lumo_random_state;
    uint64_t t = static_cast<uint64_t>(g.words[g.index]) * 809430660u + g.carry;
    uint32_t word = static_cast<uint32_t>(t);
    g.words[g.index] = word;
    g.carry = static_cast<uint32_t>(t >> 32);
    g.index = (g.index + 1) & 7;
    return word;
}

void lumo_random_mix_byte(uint8_t b) {
    uint32_t s = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
    for (uint32_t &w : lumo_random_state.words) {
        s = s * 1664525u + 1013904223u;
        w ^= s;
    }
    for (int i = 0; i < 8; i++)
        lumo_random_next();
}

static void mix_block(const uint8_t block[16]) {
    for (int i = 0; i < 16; i++)
        lumo_random_mix_byte(block[i]);
}

static void put_le(uint8_t *out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Seeds the generator from the clock before main: first the microsecond wall clock, then the
// millisecond tick. Bytes 8 to 15 of the seed block stay zero.
static int seed_from_clock() {
    uint8_t block[16] = {};
    put_le(block, static_cast<uint64_t>(lumo_time_us()), 8);
    mix_block(block);
    put_le(block, lumo_tick_ms(), 8);
    mix_block(block);
    return 1;
}

[[maybe_unused]] static const int seeded = seed_from_clock();
