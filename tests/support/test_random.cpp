/*
 * Tests the global generator: its state is stirred before main runs, a reset gives fixed words and
 * carry, the first outputs after a reset are pinned, and mixing in a byte treats it as signed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/random.h"

namespace {

lumo_random starting_state() {
    lumo_random generator;
    lumo_random_reset(&generator);
    return generator;
}

// Each test program starts a fresh process, so this sees the state the static seeding left.
TEST(Random, IsSeededBeforeMain) {
    lumo_random fresh = starting_state();
    // Static seeding changed the global state, so it differs from a freshly reset one.
    EXPECT_NE(0, memcmp(fresh.words, lumo_random_state.words, sizeof fresh.words));
}

TEST(Random, StartingStateIsTheChainOfWords) {
    lumo_random fresh = starting_state();
    EXPECT_EQ(0, fresh.index);
    EXPECT_EQ(362436u, fresh.carry);
    EXPECT_EQ(123456789u, fresh.words[0]);
    // The second word is the first multiplied and added to in 32-bit unsigned arithmetic, which
    // wraps.
    EXPECT_EQ(123456789u * 1664525u + 1013904223u, fresh.words[1]);
}

TEST(Random, UnseededOutputs) {
    // Resetting the global state fixes the next outputs; each call advances index by one.
    lumo_random_reset(&lumo_random_state);
    const uint32_t expected[] = {3206204568u, 4161915722u, 2486896948u};
    const uint32_t top_five_bits[] = {23, 31, 18};
    for (int i = 0; i < 3; i++) {
        uint32_t word = lumo_random_next();
        EXPECT_EQ(expected[i], word);
        // word >> 27 keeps the top five bits, a value from 0 to 31.
        EXPECT_EQ(top_five_bits[i], word >> 27);
    }
    EXPECT_EQ(3, lumo_random_state.index);
}

TEST(Random, MixByteTakesHighBytesAsNegative) {
    struct {
        uint8_t byte;
        uint32_t next;
    } cases[] = {
        {0xFF, 3243849402u}, // the chain starts from -1, not 255
        {0x7F, 1714832957u},
    };
    for (const auto &c : cases) {
        // Each case starts from a reset so only the mixed byte differs.
        lumo_random_reset(&lumo_random_state);
        lumo_random_mix_byte(c.byte);
        EXPECT_EQ(0, lumo_random_state.index); // eight steps after the stirring
        EXPECT_EQ(c.next, lumo_random_next()) << int(c.byte);
    }
}

} // namespace
