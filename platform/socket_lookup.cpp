// The system's resolver; its calls are the same on both systems, only their headers differ.
#include "platform/socket_stack.h"

#include <cstring>
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#endif

int lumo_lookup_ipv4_address(const char *host, uint32_t *address)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return 0;
    memcpy(address, &reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr, sizeof *address);
    freeaddrinfo(list);
    return 1;
}
