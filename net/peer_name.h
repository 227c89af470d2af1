// The name a TLS server's certificate must carry, and IPv4 literals in the dotted decimal form
// that certificates and their checks use.
#ifndef FERNWHEEL_NET_PEER_NAME_H
#define FERNWHEEL_NET_PEER_NAME_H

#include <cstddef>
#include <cstdint>

class lumo_tcp_socket;

// The name the connection was asked for, or when it has none the address it reached, as dotted
// decimal text; cut to fit size.
void lumo_tls_peer_name(const lumo_tcp_socket &socket, char *text, size_t size);
// 1 when text is exactly four decimal numbers of 0 to 255 without leading zeros, joined by dots,
// with their bytes (network order) in bytes; else 0.
int lumo_read_ipv4_literal(const char *text, uint8_t bytes[4]);

#endif
