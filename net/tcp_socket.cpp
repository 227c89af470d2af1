#include "net/tcp_socket.h"

#include "net/socket_startup.h"
#include "net/ssl_context.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/string_buffer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

static const char cipher_list[] = "HIGH:@STRENGTH:!aNULL";

static void log_net(const char *message, int32_t category) { lumo_log(message, category, LUMO_SOURCE_NET); }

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

// What a TLS call's result means: the result itself when more than 0, 0 when the call only has
// to be repeated once the socket is ready, else minus the library's error.
static int ssl_outcome(SSL *ssl, int result)
{
    if (result > 0)
        return result;
    int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -error;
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
    SSL_free(ssl);
    ssl = nullptr;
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
    SSL_free(ssl);
    ssl = nullptr;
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

int32_t lumo_tcp_socket::start_nonblocking_connect(const sockaddr_in &address, int port, int32_t timeout_ms)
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

int32_t lumo_tcp_socket::begin_connect(const sockaddr_in &address, int port)
{
    int32_t result = open_connection(address, port);
    if (result <= 0)
        return result;
    return ssl_try_connect(0);
}

// A new handle connecting to address and port: 1 connected at once, 0 under way (connecting),
// -1 failed or refused (closed when it was opened, code in last_error).
int32_t lumo_tcp_socket::open_connection(const sockaddr_in &address, int port)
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
    peer_address.sin_family = AF_INET;
    peer_address.sin_port = htons(static_cast<uint16_t>(port));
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

// Tells the TLS connection which peer its certificate must name: an IPv4 literal as an address,
// anything else as a host name, which is also sent as the server name.
int lumo_tcp_socket::ssl_set_peer_checks()
{
    char address_text[INET_ADDRSTRLEN];
    const char *name = peer_name;
    if (!name[0])
        name = inet_ntop(AF_INET, &peer_address.sin_addr, address_text, sizeof address_text);
    in_addr literal;
    if (inet_pton(AF_INET, name, &literal) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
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
    SSL_free(ssl);
    ssl = lumo_ssl_context ? SSL_new(lumo_ssl_context) : nullptr;
    if (!ssl) {
        log_net("Unable to allocate SSL struct in lumo_tcp_socket::ssl_try_connect(), did you run "
                "lumo_ssl_network_startup()?",
                LUMO_LOG_SURVIVABLE);
        report_ssl_error(0);
        return fail_ssl();
    }
    if (SSL_set_cipher_list(ssl, cipher_list) != 1) {
        log_net("Error in lumo_tcp_socket::ssl_try_connect(), unable to set cipher list?", LUMO_LOG_SURVIVABLE);
        return fail_ssl();
    }
    if (SSL_set_fd(ssl, socket.handle) != 1) {
        log_net("Error in lumo_tcp_socket::ssl_try_connect(), set_fd failed?", LUMO_LOG_SURVIVABLE);
        return fail_ssl();
    }
    if (!ssl_set_peer_checks()) {
        log_net("Error in lumo_tcp_socket::ssl_try_connect(), unable to set the peer name to verify?",
                LUMO_LOG_SURVIVABLE);
        return fail_ssl();
    }
    // Writes may end after any record and be retried from another address with the rest.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    state = ssl_connecting;
    int64_t deadline = deadline_after(timeout_ms);
    for (;;) {
        int32_t result = ssl_retry_connect();
        if (result != 0)
            return result;
        int wanted = SSL_want_write(ssl) ? LUMO_SOCKET_WRITABLE : LUMO_SOCKET_READABLE;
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

int32_t lumo_tcp_socket::ssl_retry_connect()
{
    if (!ssl) {
        log_net("Error in lumo_tcp_socket::ssl_retry_connect(), NULL ssl context?", LUMO_LOG_SURVIVABLE);
        last_error = LUMO_SOCKET_RESET;
        return -1;
    }
    ERR_clear_error();
    int result = SSL_connect(ssl);
    if (result > 0) {
        state = connected;
        return 1;
    }
    if (result == 0) {
        log_net("Warning in lumo_tcp_socket::ssl_retry_connect(), SSL connect failed due to protocol issue.",
                LUMO_LOG_QUESTIONABLE);
        return fail_ssl();
    }
    int error = -ssl_outcome(ssl, result);
    if (error == 0)
        return 0;
    if (error == SSL_ERROR_ZERO_RETURN) {
        log_net("Controlled ssl close in lumo_tcp_socket::ssl_retry_connect(), bailing.", LUMO_LOG_QUESTIONABLE);
        return fail_ssl();
    }
    long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        lumo_string_buffer message;
        message.append("Error in lumo_tcp_socket::ssl_retry_connect(), certificate verification failed: ");
        message.append(X509_verify_cert_error_string(verified)).append(".");
        log_net(message.text(), LUMO_LOG_QUESTIONABLE);
    }
    log_net("SSL connect failed in lumo_tcp_socket::ssl_retry_connect().", LUMO_LOG_QUESTIONABLE);
    report_ssl_error(error);
    return fail_ssl();
}

void lumo_tcp_socket::report_ssl_error(int code)
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    char scratch[1024];
    snprintf(scratch, sizeof scratch, "%s - err code %d.", text, code);
    log_net(scratch, LUMO_LOG_TRACE);
    ERR_clear_error();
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
        return ssl && SSL_want_write(ssl) ? LUMO_SOCKET_WRITABLE : LUMO_SOCKET_READABLE;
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
    if (ssl) {
        ERR_clear_error();
        int written = ssl_outcome(ssl, SSL_write(ssl, data, length));
        if (written >= 0)
            return written;
        int clean = -written == SSL_ERROR_ZERO_RETURN;
        log_net(clean ? "Clean SSL shutdown in lumo_tcp_socket::nonblocking_write()."
                      : "Unexpected ssl close in lumo_tcp_socket::nonblocking_write().",
                LUMO_LOG_TRACE);
        last_error = clean ? 0 : LUMO_SOCKET_RESET;
        ERR_clear_error();
        close();
        return -1;
    }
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
    if (ssl) {
        ERR_clear_error();
        int count = ssl_outcome(ssl, SSL_read(ssl, buffer, size));
        if (count >= 0)
            return count;
        if (-count == SSL_ERROR_ZERO_RETURN)
            return orderly_end();
        // An end of the stream without the peer's close alert lands here too: the data may
        // have been cut short by someone between the peers.
        log_net("Unexpected ssl close in lumo_tcp_socket::nonblocking_read().", LUMO_LOG_TRACE);
        read_error = LUMO_SOCKET_RESET;
        report_ssl_error(-count);
        close();
        return -1;
    }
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
