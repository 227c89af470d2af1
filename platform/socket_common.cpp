/*
 * Holds the socket helpers that need no system call of their own: port byte-order conversion, the
 * would-block test and the one-handle wait built on lumo_socket_wait_many.
 */
#include "platform/socket_stack.h"

#include <cstring>

// Network byte order is most significant byte first, whatever the processor's order.
uint16_t lumo_network_port(int port)
{
    // Port 443 (0x01BB) becomes the bytes 01 BB in memory on any processor.
    const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    uint16_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

int lumo_host_port(uint16_t network_port)
{
    uint8_t bytes[2];
    memcpy(bytes, &network_port, sizeof bytes);
    return bytes[0] << 8 | bytes[1];
}

int lumo_socket_error_would_block(int32_t code)
{
    return code == LUMO_SOCKET_WOULD_BLOCK || code == LUMO_SOCKET_IN_PROGRESS ||
           code == LUMO_SOCKET_INTERRUPTED || code == LUMO_SOCKET_NO_ERROR;
}

int32_t lumo_socket_wait(lumo_socket_handle handle, int wanted, int32_t timeout_ms)
{
    int found = 0;
    int32_t ready = lumo_socket_wait_many(&handle, &wanted, &found, 1, timeout_ms);
    if (ready <= 0)
        return ready;
    // A handle the wait found invalid comes back as the bad-handle code rather than as -1.
    return found < 0 ? LUMO_SOCKET_BAD_HANDLE : found;
}
