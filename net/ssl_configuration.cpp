/*
 * Defines every configuration item empty: no file lists, no PEM texts and no hook, so init_ssl()
 * applies nothing until a caller sets them.
 */
#include "net/ssl_configuration.h"

lumo_ssl_file_name *ssl_server_certificate_chain_files = nullptr;
lumo_ssl_file_name *ssl_server_extra_certificate_chain_files = nullptr;
lumo_ssl_file_name *ssl_server_certificate_files = nullptr;
lumo_ssl_file_name *ssl_server_private_key_files = nullptr;
const char *ssl_static_certificate = nullptr;
const char *ssl_static_private_key = nullptr;
void (*ssl_context_hook)() = nullptr;
