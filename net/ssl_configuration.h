// Optional configuration of the process-wide TLS client context, read by init_ssl() and empty
// unless its caller fills it first. Every failure to apply an item logs its message (category 1,
// source 104) and makes init_ssl() return 0.
#ifndef FERNWHEEL_NET_SSL_CONFIGURATION_H
#define FERNWHEEL_NET_SSL_CONFIGURATION_H

// One node of a configured list of file names, applied in list order.
struct lumo_ssl_file_name {
    const char *file_name;
    lumo_ssl_file_name *next;
};

// Trusted certificates (PEM), besides the system's own store.
extern lumo_ssl_file_name *ssl_server_certificate_chain_files;
extern lumo_ssl_file_name *ssl_server_extra_certificate_chain_files;
// The certificate chain and the private key that the context presents (PEM files); the Windows
// context is a client's only and refuses them.
extern lumo_ssl_file_name *ssl_server_certificate_files;
extern lumo_ssl_file_name *ssl_server_private_key_files;
// The same as PEM texts in memory.
extern const char *ssl_static_certificate;
extern const char *ssl_static_private_key;
// Called once, after the cipher list (on Windows: the protocol choice) has been set.
extern void (*ssl_context_hook)();

#endif
