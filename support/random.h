// The process-wide multiply-with-carry generator (lag 8), seeded from the clock before main.
// Not for secrets: it only names writeability probe files.
#ifndef FERNWHEEL_SUPPORT_RANDOM_H
#define FERNWHEEL_SUPPORT_RANDOM_H

#include <cstdint>

struct lumo_random {
    int32_t index;     // 0 to 7: the word the next step uses
    uint32_t words[8];
    uint32_t carry;
};

// The process-wide generator.
extern lumo_random lumo_random_state;

// Puts a generator in its unseeded starting state.
void lumo_random_reset(lumo_random *generator);
uint32_t lumo_random_next();
// Stirs one byte of seed material into the state (bytes 0x80-0xFF count as -128 to -1).
void lumo_random_mix_byte(uint8_t b);

#endif
