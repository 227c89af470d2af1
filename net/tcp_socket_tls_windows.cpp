// The TLS layer of lumo_tcp_socket on Windows: none. The updater's own connections are plain
// HTTP, so a TLS connect is refused with a message instead of being made without checks.
#include "net/tcp_socket.h"

#include "support/log.h"

int32_t lumo_tcp_socket::tls_start()
{
    log_net("Error in lumo_tcp_socket::ssl_try_connect(), TLS is not available in this build.", LUMO_LOG_SURVIVABLE);
    return fail_ssl();
}

int lumo_tcp_socket::tls_wants_write() const { return 0; }

int32_t lumo_tcp_socket::ssl_retry_connect()
{
    log_net("Error in lumo_tcp_socket::ssl_retry_connect(), NULL ssl context?", LUMO_LOG_SURVIVABLE);
    last_error = LUMO_SOCKET_RESET;
    return -1;
}

void lumo_tcp_socket::report_ssl_error(int) {}

void lumo_tcp_socket::tls_free() { ssl = nullptr; }

int32_t lumo_tcp_socket::tls_write(const void *, int32_t)
{
    last_error = LUMO_SOCKET_RESET;
    close();
    return -1;
}

int32_t lumo_tcp_socket::tls_read(void *, int32_t)
{
    read_error = LUMO_SOCKET_RESET;
    close();
    return -1;
}

int lumo_tcp_socket::ssl_set_peer_checks() { return 0; }
