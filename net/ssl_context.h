// The one OpenSSL client context that every TLS connection of the process shares (Linux).
//
// init_ssl() creates it once. The context verifies every peer: the certificate chain must lead to
// a certificate of the system's default store or of a configured chain file, and each connection
// checks the certificate against the name it was asked to reach (lumo_tcp_socket). Protocols
// from TLS 1.0 up are accepted as far as the library's security level allows, with only the
// high-strength cipher suites "HIGH:@STRENGTH:!aNULL", strongest first.
#ifndef FERNWHEEL_NET_SSL_CONTEXT_H
#define FERNWHEEL_NET_SSL_CONTEXT_H

#include <openssl/types.h>

#include "net/init_ssl.h"
#include "net/ssl_configuration.h"

// The context; null until init_ssl() has created it. Never freed.
extern SSL_CTX *lumo_ssl_context;

// init_ssl() (net/init_ssl.h) makes the context ready; when a step fails, the context, partly
// configured, stays.

// The steps of init_ssl() after the context has been made: protocol versions, cipher list, hook,
// Diffie-Hellman parameters, peer verification, configuration. 1, or 0 after a logged failure.
int lumo_ssl_configure_context(SSL_CTX *context);

// Diffie-Hellman parameters for the server side of a handshake with a key of key_length bits:
// 768, 1024, 1536, 2048, 3072 or 4096 (fixed primes, generator 2), each built once and kept for
// the life of the process. Logs a warning below 1024 bits; null for any other length (also
// logged). The result stays owned by the cache.
EVP_PKEY *get_tmp_dh_callback(SSL *ssl, int is_export, int key_length);

// Makes every server-side handshake of the context take its parameters from
// get_tmp_dh_callback(), sized by the server's key (part of lumo_ssl_configure_context).
void lumo_ssl_install_tmp_dh(SSL_CTX *context);

// Logs message and then the library's text for its oldest queued error (category 1, source 104).
void report_init_ssl_error(const char *message);

#endif
