// The TLS layer of lumo_tcp_socket on Linux: OpenSSL with the shared context of init_ssl().
#include "net/tcp_socket.h"
#include "net/peer_name.h"

#include "net/ssl_context.h"
#include "support/log.h"
#include "support/string_buffer.h"

#include <cstdio>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

static const char cipher_list[] = "HIGH:@STRENGTH:!aNULL";

static SSL *openssl(lumo_tls_session *session) { return reinterpret_cast<SSL *>(session); }

// What a TLS call's result means: the result itself when more than 0, 0 when the call only has
// to be repeated once the socket is ready, else minus the library's error.
static int ssl_outcome(SSL *ssl, int result)
{
    if (result > 0)
        return result;
    int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -error;
}

// Tells the TLS connection which peer its certificate must name: an IPv4 literal as an address,
// anything else as a host name, which is also sent as the server name.
int lumo_tcp_socket::ssl_set_peer_checks()
{
    char name[256];
    lumo_tls_peer_name(*this, name, sizeof name);
    uint8_t literal[4];
    if (lumo_read_ipv4_literal(name, literal))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(openssl(ssl)), name) == 1;
    SSL_set_hostflags(openssl(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(openssl(ssl), name) == 1 && SSL_set1_host(openssl(ssl), name) == 1;
}

// A fresh TLS connection on the connected handle, with the peer checks: 1, or -1 (closed).
int32_t lumo_tcp_socket::tls_start()
{
    tls_free();
    ssl = reinterpret_cast<lumo_tls_session *>(lumo_ssl_context ? SSL_new(lumo_ssl_context) : nullptr);
    if (!ssl) {
        log_net("Unable to allocate SSL struct in lumo_tcp_socket::ssl_try_connect(), did you run "
                "lumo_ssl_network_startup()?",
                LUMO_LOG_SURVIVABLE);
        report_ssl_error(0);
        return fail_ssl();
    }
    if (SSL_set_cipher_list(openssl(ssl), cipher_list) != 1) {
        log_net("Error in lumo_tcp_socket::ssl_try_connect(), unable to set cipher list?", LUMO_LOG_SURVIVABLE);
        return fail_ssl();
    }
    if (SSL_set_fd(openssl(ssl), static_cast<int>(socket.handle)) != 1) {
        log_net("Error in lumo_tcp_socket::ssl_try_connect(), set_fd failed?", LUMO_LOG_SURVIVABLE);
        return fail_ssl();
    }
    if (!ssl_set_peer_checks()) {
        log_net("Error in lumo_tcp_socket::ssl_try_connect(), unable to set the peer name to verify?",
                LUMO_LOG_SURVIVABLE);
        return fail_ssl();
    }
    // Writes may end after any record and be retried from another address with the rest.
    SSL_set_mode(openssl(ssl), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return 1;
}

int lumo_tcp_socket::tls_wants_write() const { return SSL_want_write(openssl(ssl)); }

int32_t lumo_tcp_socket::ssl_retry_connect()
{
    if (!ssl) {
        log_net("Error in lumo_tcp_socket::ssl_retry_connect(), NULL ssl context?", LUMO_LOG_SURVIVABLE);
        last_error = LUMO_SOCKET_RESET;
        return -1;
    }
    ERR_clear_error();
    int result = SSL_connect(openssl(ssl));
    if (result > 0) {
        state = connected;
        return 1;
    }
    if (result == 0) {
        log_net("Warning in lumo_tcp_socket::ssl_retry_connect(), SSL connect failed due to protocol issue.",
                LUMO_LOG_QUESTIONABLE);
        return fail_ssl();
    }
    int error = -ssl_outcome(openssl(ssl), result);
    if (error == 0)
        return 0;
    if (error == SSL_ERROR_ZERO_RETURN) {
        log_net("Controlled ssl close in lumo_tcp_socket::ssl_retry_connect(), bailing.", LUMO_LOG_QUESTIONABLE);
        return fail_ssl();
    }
    long verified = SSL_get_verify_result(openssl(ssl));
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

void lumo_tcp_socket::tls_free()
{
    SSL_free(openssl(ssl));
    ssl = nullptr;
}

int32_t lumo_tcp_socket::tls_write(const void *data, int32_t length)
{
    ERR_clear_error();
    int written = ssl_outcome(openssl(ssl), SSL_write(openssl(ssl), data, length));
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

int32_t lumo_tcp_socket::tls_read(void *buffer, int32_t size)
{
    ERR_clear_error();
    int count = ssl_outcome(openssl(ssl), SSL_read(openssl(ssl), buffer, size));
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
