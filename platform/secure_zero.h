// Clearing memory that held secrets, in a way the compiler may not leave out.
#ifndef FERNWHEEL_PLATFORM_SECURE_ZERO_H
#define FERNWHEEL_PLATFORM_SECURE_ZERO_H

#include <cstddef>

// Sets size bytes at memory to zero (explicit_bzero; SecureZeroMemory).
void lumo_secure_zero(void *memory, size_t size);

#endif
