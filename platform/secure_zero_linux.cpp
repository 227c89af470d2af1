/*
 * Hands the clearing to explicit_bzero, which the compiler may not drop.
 */
#include "platform/secure_zero.h"

#include <cstring>

void lumo_secure_zero(void *memory, size_t size) { explicit_bzero(memory, size); }
