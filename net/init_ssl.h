// Start-up of the TLS layer that every TLS connection of the process shares.
#ifndef FERNWHEEL_NET_INIT_SSL_H
#define FERNWHEEL_NET_INIT_SSL_H

// Runs once per process: later calls return 1 at once, even when the first one failed. Returns 1
// when TLS connections can be made, 0 when a step failed (logged). On Linux it creates the
// OpenSSL client context (net/ssl_context.h), on Windows the Schannel client credentials
// (net/schannel_context.h).
int init_ssl();

#endif
