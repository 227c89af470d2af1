// One outgoing IPv4 TCP connection, always driven in non-blocking mode, optionally under TLS.
//
// Every wait is bounded by the caller's limit in milliseconds: 0 only looks, a negative limit
// waits without end. Byte-moving calls return a count, 0 when nothing moved this time (so a
// caller can keep its own "no byte moved for N seconds" limit), or -1 when the connection failed
// or ended; the result code of the failure is then in last_error (connect, write) or
// read_error (reads), as listed in platform/socket_stack.h. The socket itself stores -31 (connect
// while connecting), -43 (connect while connected), -44 (read or write while not connected),
// -13 (no socket could be created), -41 (the connect, TLS handshake included, ran out of time)
// and -21 (the peer or the TLS layer failed the connection; every TLS failure uses -21).
//
// TLS connections verify the peer: the certificate must chain to a trusted certificate of the
// shared context (init_ssl) and name the peer, that is the name given to set_peer_name() or,
// when none was given, the IP address connected to. A host name is also sent as the server name
// (SNI). A refused certificate fails the connect with a message that names the library's reason.
// On Windows the layer is Schannel (TLS 1.2), and the same checks and refusal texts apply.
//
// Diagnostics go to lumo_log with source 101.
#ifndef FERNWHEEL_NET_TCP_SOCKET_H
#define FERNWHEEL_NET_TCP_SOCKET_H

#include "platform/socket_stack.h"

#include <cstdint>

// The TLS layer's connection object (OpenSSL's SSL on Linux, an Schannel session on Windows);
// opaque above it.
struct lumo_tls_session;

class lumo_tcp_socket {
public:
    // Connection states; single bits, so that several can be tested at once.
    enum : int32_t { unconnected = 1, connecting = 2, ssl_connecting = 4, connected = 8 };

    // The TLS connection of the current or last connection, or null. It outlives close() and is
    // replaced by the next TLS connect; reads and writes use it exactly when it is not null.
    lumo_tls_session *ssl;
    int32_t ssl_enabled; // non-zero: the next connection uses TLS
    lumo_network_socket socket;
    lumo_ipv4_address peer_address;
    int32_t state;
    int32_t read_error; // code of the read that ended the connection; 0 for an orderly end
    int32_t last_error; // code of the last failure of connect, write or poll_state
    char peer_name[256]; // the name a TLS peer must prove; empty: the IP address connected to

    // Starts the socket stack; unconnected, TLS off.
    lumo_tcp_socket();
    // Closes an open handle (logging that it was still open) and frees the TLS connection.
    ~lumo_tcp_socket();

    // Choose TLS or plain TCP for the next connection: 1, or 0 when not unconnected.
    int enable_ssl();
    int disable_ssl();
    // The host name (or IPv4 literal) that a TLS peer's certificate must name; null or empty
    // clears it. 1, or 0 (logged, nothing changed) when it is longer than 255 characters.
    int set_peer_name(const char *name);

    // Connects to address (family and 4-byte address as lumo_resolve_host fills them) at port
    // (host byte order), TLS handshake included, within timeout_ms. 1 connected, -1 failed
    // (closed, code in last_error). Refused with -31 or -43 while connecting or connected.
    int32_t start_nonblocking_connect(const lumo_ipv4_address &address, int port, int32_t timeout_ms);
    // Starts connecting without waiting: 1 connected at once (TLS handshake included), 0 under
    // way (connecting or ssl_connecting: poll_state moves it on), -1 failed (closed, code in
    // last_error). Refused with -31 or -43 while connecting or connected.
    int32_t begin_connect(const lumo_ipv4_address &address, int port);
    // The state after moving a connect or handshake under way on as far as it goes without
    // waiting: connected (8) while the connection stands, unconnected (1) once it has ended or
    // failed (code in last_error).
    int32_t poll_state();
    // What a connect or handshake under way waits for (LUMO_SOCKET_WRITABLE or _READABLE); 0
    // when none is under way.
    int wanted_events() const;
    // Writes once, after waiting up to timeout_ms for room; may write fewer bytes than asked.
    int32_t nonblocking_write(const void *data, int32_t length, int32_t timeout_ms);
    // Reads what is there after waiting up to timeout_ms for it.
    int32_t wait_nonblocking_read(void *buffer, int32_t size, int32_t timeout_ms);
    // Reads what is there without waiting.
    int32_t nonblocking_read(void *buffer, int32_t size);
    // Unconnected, handle closed. Sends no TLS close alert.
    void close();

    // TLS set-up on a connected handle (plain TCP: just connected): a fresh TLS connection with
    // the peer checks, then the handshake within timeout_ms. 1 connected; 0 the handshake is not
    // finished within the limit (state ssl_connecting; with 0 it only starts); -1 failed (closed,
    // last_error -21).
    int32_t ssl_try_connect(int32_t timeout_ms);
    // One handshake step without waiting: 1 done, 0 must wait for the socket, -1 failed (closed).
    int32_t ssl_retry_connect();
    // Logs "<library text of the oldest queued error> - err code <code>." and empties the queue.
    void report_ssl_error(int code);

    lumo_tcp_socket(const lumo_tcp_socket &) = delete;
    lumo_tcp_socket &operator=(const lumo_tcp_socket &) = delete;

private:
    // The TLS layer (tcp_socket_tls_<system>.cpp).
    int32_t tls_start();
    int tls_wants_write() const;
    int32_t tls_write(const void *data, int32_t length);
    int32_t tls_read(void *buffer, int32_t size);
    void tls_free();
    int ssl_set_peer_checks();

    static void log_net(const char *message, int32_t category);
    int32_t fail_ssl();
    int32_t orderly_end();
    int32_t open_connection(const lumo_ipv4_address &address, int port);
    int32_t wait_for_connect(int64_t deadline);
    int32_t connect_outcome(int32_t ready);
    int32_t check_transfer(const void *bytes, int32_t count, int32_t *error);
    int32_t wait_until_ready(int wanted, int32_t timeout_ms, int32_t *error);
};

#endif
