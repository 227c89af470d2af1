// The Schannel client credentials that every TLS connection of the process shares (Windows).
//
// init_ssl() acquires them once: TLS 1.2 (the newest protocol every supported Windows speaks),
// no client certificate, and no checks of the server's certificate by Schannel itself, because
// each connection checks the chain and the name itself after the handshake
// (lumo_schannel_check_peer), with the same rules and refusal texts as the Linux build.
#ifndef FERNWHEEL_NET_SCHANNEL_CONTEXT_H
#define FERNWHEEL_NET_SCHANNEL_CONTEXT_H

#define SECURITY_WIN32
#include <winsock2.h> // before windows.h, which would bring the old socket interface
#include <windows.h>
#include <wincrypt.h>
#include <security.h>

#include "net/init_ssl.h"
#include "net/ssl_configuration.h"

// The credentials; valid once lumo_schannel_ready is 1. Never freed.
extern CredHandle lumo_schannel_credentials;
extern int lumo_schannel_ready;

// The certificates of the configured chain files, trusted besides the system's root store; null
// when none is configured. Never freed.
extern HCERTSTORE lumo_schannel_trusted_store;

// Checks the server's certificate (with the intermediates it sent in its own store) for the
// peer name: a host name or an IPv4 literal. 1 trusted; 0 refused, with the reason in OpenSSL's
// words ("self-signed certificate", "hostname mismatch"...) in reason.
int lumo_schannel_check_peer(PCCERT_CONTEXT certificate, const char *peer_name, const char **reason);

// Logs message and then the Windows status as "status 0x<hex>" (category 1, source 104).
void report_init_ssl_error(const char *message, long status);

#endif
