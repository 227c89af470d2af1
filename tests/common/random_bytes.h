// Reproducible pseudo-random test data: the same seed always gives the same bytes.
#ifndef FERNWHEEL_TESTS_RANDOM_BYTES_H
#define FERNWHEEL_TESTS_RANDOM_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string random_bytes(size_t count, uint64_t seed)
{
    std::string bytes(count, '\0');
    uint64_t state = seed;
    for (size_t i = 0; i < count; i += 8) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        uint64_t word = state ^ (state >> 29);
        for (size_t j = 0; j < 8 && i + j < count; j++)
            bytes[i + j] = (char)(word >> (8 * j));
    }
    return bytes;
}

#endif
