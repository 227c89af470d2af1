// Loopback helpers for Windows socket tests, made with plain Winsock calls. Only 127.0.0.1 is used.
#ifndef FERNWHEEL_TESTS_WINSOCK_TEST_SUPPORT_H
#define FERNWHEEL_TESTS_WINSOCK_TEST_SUPPORT_H

#include <winsock2.h>

#include "platform/socket_stack.h"

// A listening socket on 127.0.0.1 with an ephemeral port; it completes connects into its backlog
// and says nothing.
struct winsock_listener {
    SOCKET handle;
    int port;

    winsock_listener()
    {
        handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(handle, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(handle, 8);
        int length = sizeof address;
        getsockname(handle, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~winsock_listener() { closesocket(handle); }
};

// 127.0.0.1 at port, as the library's sockets take it.
inline lumo_ipv4_address winsock_loopback(int port)
{
    lumo_ipv4_address address = {};
    address.family = LUMO_ADDRESS_FAMILY_IPV4;
    address.port = lumo_network_port(port);
    address.address = htonl(INADDR_LOOPBACK);
    return address;
}

#endif
