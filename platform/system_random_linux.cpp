/*
 * Fills the buffer from getrandom, looping because one call may return fewer bytes than asked or
 * be interrupted.
 */
#include "platform/system_random.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

int lumo_system_random_bytes(void *buffer, size_t size)
{
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = getrandom(static_cast<uint8_t *>(buffer) + filled, size - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // errno is left as getrandom set it.
        if (got < 0)
            return 0;
        filled += static_cast<size_t>(got);
    }
    return 1;
}
