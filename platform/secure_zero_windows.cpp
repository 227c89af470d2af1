/*
 * Hands the clearing to SecureZeroMemory, which the compiler may not drop.
 */
#include "platform/secure_zero.h"

#include <windows.h>

void lumo_secure_zero(void *memory, size_t size) { SecureZeroMemory(memory, size); }
