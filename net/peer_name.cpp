/*
 * Formats the name a TLS peer is checked against, and parses strict dotted decimal IPv4 text.
 */
#include "net/peer_name.h"

#include <cstdio>

#include "net/tcp_socket.h"

void lumo_tls_peer_name(const lumo_tcp_socket &socket, char *text, size_t size)
{
    if (socket.peer_name[0]) {
        snprintf(text, size, "%s", socket.peer_name);
        return;
    }
    // Prints the four address bytes in the order they lie in memory.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&socket.peer_address.address);
    snprintf(text, size, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

int lumo_read_ipv4_literal(const char *text, uint8_t bytes[4])
{
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *text++ != '.')
            return 0;
        // Each part must start with a digit and may not be a zero followed by more digits, so "0"
        // passes but "01" fails.
        if (*text < '0' || *text > '9' || (text[0] == '0' && text[1] >= '0' && text[1] <= '9'))
            return 0;
        unsigned value = 0;
        for (int digits = 0; *text >= '0' && *text <= '9'; digits++, text++) {
            value = value * 10 + static_cast<unsigned>(*text - '0');
            // A fourth digit or a value over 255 ends the parse: "256" fails at its last digit.
            if (digits == 3 || value > 255)
                return 0;
        }
        bytes[part] = static_cast<uint8_t>(value);
    }
    return *text == '\0';
}
