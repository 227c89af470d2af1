#include "net/tcp_socket.h"

#include "net/socket_startup.h"
#include "support/clock.h"
#include "support/log.h"

#include <cstring>

void lumo_tcp_socket::log_net(const char *message, int32_t category) { lumo_log(message, category, LUMO_SOURCE_NET); }

// The absolute time at which a wait of timeout_ms from now ends; -1 for no end.
static int64_t deadline_after(int32_t timeout_ms) { return timeout_ms < 0 ? -1 : lumo_time_ms() + timeout_ms; }

// What is left of a deadline: -1 for no end, else 0 or more milliseconds.
static int32_t time_left(int64_t deadline)
{
    if (deadline < 0)
        return -1;
    int64_t left = deadline - lumo_time_ms();
    return left > 0 ? static_cast<int32_t>(left) : 0;
}

lumo_tcp_socket::lumo_tcp_socket()
    : ssl(nullptr), ssl_enabled(0), peer_address(), state(unconnected), read_error(0), last_error(0), peer_name()
{
    check_socket_stack_startup();
}

lumo_tcp_socket::~lumo_tcp_socket()
{
    if (socket.handle != -1) {
        log_net("Error in ~lumo_tcp_socket(), socket not closed.", LUMO_LOG_SURVIVABLE);
        close();
    }
    tls_free();
}

int lumo_tcp_socket::enable_ssl()
{
    if (!(state & unconnected)) {
        log_net("Error in lumo_tcp_socket::enable_ssl(), socket not in unconnected state.", LUMO_LOG_SURVIVABLE);
        return 0;
    }
    if (ssl_enabled) {
        log_net("Error in lumo_server_socket_writeable::make_ssl_capable(), socket already SSL enabled.",
                LUMO_LOG_SURVIVABLE);
        return 1;
    }
    ssl_enabled = 1;
    return 1;
}

int lumo_tcp_socket::disable_ssl()
{
    if (!(state & unconnected)) {
        log_net("Error in lumo_tcp_socket::disable_ssl(), socket not in unconnected state.", LUMO_LOG_SURVIVABLE);
        return 0;
    }
    ssl_enabled = 0;
    tls_free();
    return 1;
}

int lumo_tcp_socket::set_peer_name(const char *name)
{
    if (!name)
        name = "";
    if (strlen(name) >= sizeof peer_name) {
        log_net("Error in lumo_tcp_socket::set_peer_name(), name too long.", LUMO_LOG_MISUSE);
        return 0;
    }
    strcpy(peer_name, name);
    return 1;
}

void lumo_tcp_socket::close()
{
    state = unconnected;
    socket.close();
}

int32_t lumo_tcp_socket::start_nonblocking_connect(const lumo_ipv4_address &address, int port, int32_t timeout_ms)
{
    int64_t deadline = deadline_after(timeout_ms);
    int32_t result = open_connection(address, port);
    if (result < 0 || (result == 0 && wait_for_connect(deadline) < 0))
        return -1;
    result = ssl_try_connect(time_left(deadline));
    if (result == 0) { // the handshake did not finish within the limit
        last_error = LUMO_SOCKET_TIMED_OUT;
        close();
        return -1;
    }
    return result;
}

int32_t lumo_tcp_socket::begin_connect(const lumo_ipv4_address &address, int port)
{
    int32_t result = open_connection(address, port);
    if (result <= 0)
        return result;
    return ssl_try_connect(0);
}

// A new handle connecting to address and port: 1 connected at once, 0 under way (connecting),
// -1 failed or refused (closed when it was opened, code in last_error).
int32_t lumo_tcp_socket::open_connection(const lumo_ipv4_address &address, int port)
{
    if (state & (connecting | ssl_connecting)) {
        last_error = LUMO_SOCKET_IN_PROGRESS;
        return -1;
    }
    if (state & connected) {
        last_error = LUMO_SOCKET_IS_CONNECTED;
        return -1;
    }
    if (socket.handle != -1) {
        log_net("Error in lumo_tcp_socket::start_nonblocking_connect(), socket not closed.", LUMO_LOG_SURVIVABLE);
        close();
    }
    if (!socket.create()) {
        log_net("Error in lumo_tcp_socket::start_nonblocking_connect(), unable to create new socket?",
                LUMO_LOG_STARTUP);
        last_error = LUMO_SOCKET_TOO_MANY_OPEN;
        return -1;
    }
    state = connecting;
    peer_address = address;
    peer_address.family = LUMO_ADDRESS_FAMILY_IPV4;
    peer_address.port = lumo_network_port(port);
    int32_t result = socket.connect(peer_address);
    if (result == 0 || result == LUMO_SOCKET_IS_CONNECTED) {
        last_error = 0;
        return 1;
    }
    last_error = result;
    if (!lumo_socket_error_would_block(result) && result != LUMO_SOCKET_ALREADY) {
        close();
        return -1;
    }
    return 0;
}

// Waits until the connect under way has completed: 1, or -1 (closed, code in last_error).
int32_t lumo_tcp_socket::wait_for_connect(int64_t deadline)
{
    int32_t outcome;
    do // a signal only interrupts the wait
        outcome = connect_outcome(lumo_socket_wait(socket.handle, LUMO_SOCKET_WRITABLE, time_left(deadline)));
    while (outcome == 0 && time_left(deadline) != 0);
    if (outcome == 0) {
        last_error = LUMO_SOCKET_TIMED_OUT;
        close();
        return -1;
    }
    return outcome;
}

// What a wait for a connect under way found: 1 connected, 0 not yet, -1 failed (closed, code in
// last_error).
int32_t lumo_tcp_socket::connect_outcome(int32_t ready)
{
    if (ready == 0 || ready == LUMO_SOCKET_INTERRUPTED)
        return 0;
    if (ready > 0) {
        // A failed connect also makes the handle writable; the reason is its pending error.
        int32_t error = socket.pending_error();
        if (error == 0 && (ready & LUMO_SOCKET_WRITABLE)) {
            last_error = 0;
            return 1;
        }
        ready = error ? error : LUMO_SOCKET_RESET;
    }
    last_error = ready;
    close();
    return -1;
}

int32_t lumo_tcp_socket::fail_ssl()
{
    close();
    last_error = LUMO_SOCKET_RESET;
    return -1;
}

int32_t lumo_tcp_socket::ssl_try_connect(int32_t timeout_ms)
{
    if (!ssl_enabled) {
        state = connected;
        return 1;
    }
    if (state != connecting) {
        log_net("Error in lumo_tcp_socket::ssl_try_connect(), socket not in connecting state.", LUMO_LOG_SURVIVABLE);
        return fail_ssl();
    }
    if (tls_start() < 0)
        return -1;
    state = ssl_connecting;
    int64_t deadline = deadline_after(timeout_ms);
    for (;;) {
        int32_t result = ssl_retry_connect();
        if (result != 0)
            return result;
        int wanted = tls_wants_write() ? LUMO_SOCKET_WRITABLE : LUMO_SOCKET_READABLE;
        int32_t ready = lumo_socket_wait(socket.handle, wanted, time_left(deadline));
        if (ready == 0)
            return 0;
        if (ready < 0 && !lumo_socket_error_would_block(ready)) {
            last_error = ready;
            close();
            return -1;
        }
    }
}

// A connect or handshake begun without waiting moves on here as far as it can without waiting.
int32_t lumo_tcp_socket::poll_state()
{
    if (state == connecting && connect_outcome(lumo_socket_wait(socket.handle, LUMO_SOCKET_WRITABLE, 0)) > 0)
        ssl_try_connect(0);
    else if (state == ssl_connecting)
        ssl_retry_connect();
    return state;
}

int lumo_tcp_socket::wanted_events() const
{
    if (state == connecting)
        return LUMO_SOCKET_WRITABLE;
    if (state == ssl_connecting)
        return ssl && tls_wants_write() ? LUMO_SOCKET_WRITABLE : LUMO_SOCKET_READABLE;
    return 0;
}

// The checks that come first in every read and write: -1 not connected (-44 in *error, nothing
// else changes), 0 no bytes or no room given, 1 go on.
int32_t lumo_tcp_socket::check_transfer(const void *bytes, int32_t count, int32_t *error)
{
    if (!(state & connected)) {
        *error = LUMO_SOCKET_NOT_CONNECTED;
        return -1;
    }
    return bytes && count > 0;
}

// Waits for the handle to be ready for what is wanted: 1 ready, 0 not within the limit (or
// interrupted), -1 the wait failed (closed, its code in *error).
int32_t lumo_tcp_socket::wait_until_ready(int wanted, int32_t timeout_ms, int32_t *error)
{
    int32_t ready = lumo_socket_wait(socket.handle, wanted, timeout_ms);
    if (ready > 0)
        return 1;
    if (ready == 0 || lumo_socket_error_would_block(ready))
        return 0;
    *error = ready;
    close();
    return -1;
}

int32_t lumo_tcp_socket::nonblocking_write(const void *data, int32_t length, int32_t timeout_ms)
{
    int32_t usable = check_transfer(data, length, &last_error);
    if (usable <= 0)
        return usable;
    // A pending error counts as room: the write below reports it.
    int32_t ready = wait_until_ready(LUMO_SOCKET_WRITABLE, timeout_ms, &last_error);
    if (ready <= 0)
        return ready;
    if (ssl)
        return tls_write(data, length);
    int32_t written = socket.send(data, length);
    if (written >= 0)
        return written;
    last_error = written;
    if (lumo_socket_error_would_block(written))
        return 0;
    close();
    return -1;
}

int32_t lumo_tcp_socket::orderly_end()
{
    read_error = 0;
    close();
    return -1;
}

int32_t lumo_tcp_socket::nonblocking_read(void *buffer, int32_t size)
{
    int32_t usable = check_transfer(buffer, size, &read_error);
    if (usable <= 0)
        return usable;
    if (ssl)
        return tls_read(buffer, size);
    int32_t count = socket.receive(buffer, size);
    if (count > 0)
        return count;
    if (count == 0)
        return orderly_end();
    read_error = count;
    if (lumo_socket_error_would_block(count))
        return 0;
    close();
    return -1;
}

int32_t lumo_tcp_socket::wait_nonblocking_read(void *buffer, int32_t size, int32_t timeout_ms)
{
    int32_t usable = check_transfer(buffer, size, &read_error);
    if (usable <= 0)
        return usable;
    // Bytes the TLS layer has already decrypted do not make the handle readable.
    if (ssl) {
        int32_t count = nonblocking_read(buffer, size);
        if (count != 0)
            return count;
    }
    // A pending error counts as readable: the read below reports it after any data still queued.
    int32_t ready = wait_until_ready(LUMO_SOCKET_READABLE, timeout_ms, &read_error);
    if (ready <= 0)
        return ready;
    return nonblocking_read(buffer, size);
}
