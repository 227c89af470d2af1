// Random bytes from the system's generator, fit for key material.
#ifndef FERNWHEEL_PLATFORM_SYSTEM_RANDOM_H
#define FERNWHEEL_PLATFORM_SYSTEM_RANDOM_H

#include <cstddef>

// Fills buffer with size bytes (getrandom on Linux, BCryptGenRandom on Windows). 1, or 0 with
// errno set.
int lumo_system_random_bytes(void *buffer, size_t size);

#endif
