// The system's resolver and socket address: the same on both systems, only their headers differ.
#include "platform/socket_stack.h"

#include <cstddef>
#include <cstring>
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#endif

// The check lets callers pass a lumo_ipv4_address wherever the system expects a sockaddr_in.
static_assert(sizeof(lumo_ipv4_address) == sizeof(sockaddr_in) &&
                  offsetof(lumo_ipv4_address, port) == offsetof(sockaddr_in, sin_port) &&
                  offsetof(lumo_ipv4_address, address) == offsetof(sockaddr_in, sin_addr),
              "lumo_ipv4_address must be laid out as sockaddr_in");

int lumo_lookup_ipv4_address(const char *host, uint32_t *address)
{
    addrinfo hints = {};
    // Only IPv4 answers are asked for, so every entry's address is a sockaddr_in.
    hints.ai_family = AF_INET;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return 0;
    // Only the first answer is used; its address is already in network order.
    memcpy(address, &reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr, sizeof *address);
    freeaddrinfo(list);
    return 1;
}
