/*
 * Fills the buffer from BCryptGenRandom with the system's preferred generator, so no algorithm
 * handle is opened.
 */
#include "platform/system_random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cerrno>

int lumo_system_random_bytes(void *buffer, size_t size)
{
    if (BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
        return 1;
    // BCrypt gives a status, not errno; EIO stands for any failure.
    errno = EIO;
    return 0;
}
