/*
 * Builds and configures the process-wide OpenSSL client context on Linux. init_ssl() creates the
 * context from the generic TLS client method and hands it to lumo_ssl_configure_context(), which
 * sets the protocol floor, the cipher list, the hook, the Diffie-Hellman callback and peer
 * verification, then applies the configured files and in-memory PEM texts, stopping at the first
 * failure. Each failure is logged with the oldest queued library error. Diffie-Hellman parameters
 * come from a table of fixed primes, each built on first use and cached in the table.
 */
#include "net/ssl_context.h"

#include "support/log.h"
#include "support/string_buffer.h"

#include <cstdio>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

SSL_CTX *lumo_ssl_context = nullptr;

// Every HIGH suite, ordered strongest first by @STRENGTH, with the unauthenticated aNULL suites
// removed.
static const char cipher_list[] = "HIGH:@STRENGTH:!aNULL";

void report_init_ssl_error(const char *message)
{
    lumo_log(message, LUMO_LOG_STARTUP, LUMO_SOURCE_TLS);
    char text[1024];
    // ERR_get_error() removes the oldest entry of the thread's error queue; with an empty queue it
    // yields 0, and the library's text for code 0 is still logged.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    lumo_log(text, LUMO_LOG_STARTUP, LUMO_SOURCE_TLS);
}

int init_ssl()
{
    // Set before any step, so creation and configuration run at most once per process.
    static int init_attempted = 0;
    if (init_attempted)
        return 1;
    init_attempted = 1;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const SSL_METHOD *method = TLS_client_method();
    if (!method) {
        report_init_ssl_error("Error in init_ssl(), unable to allocate method?");
        return 0;
    }
    lumo_ssl_context = SSL_CTX_new(method);
    if (!lumo_ssl_context) {
        report_init_ssl_error("Error in init_ssl(), unable to allocate context?");
        return 0;
    }
    return lumo_ssl_configure_context(lumo_ssl_context);
}

// Adapters that give the three file loaders one shape.
static int load_verify_file(SSL_CTX *context, const char *file)
{
    return SSL_CTX_load_verify_locations(context, file, nullptr);
}

static int use_certificate_chain_file(SSL_CTX *context, const char *file)
{
    return SSL_CTX_use_certificate_chain_file(context, file);
}

static int use_private_key_file(SSL_CTX *context, const char *file)
{
    return SSL_CTX_use_PrivateKey_file(context, file, SSL_FILETYPE_PEM);
}

// Applies load to every file of list; on the first failure logs "<what> from file '<name>'."
static int apply_files(SSL_CTX *context, const lumo_ssl_file_name *list, int (*load)(SSL_CTX *, const char *),
                       const char *what)
{
    // Stops at the first file whose loader does not return exactly 1; files after it are not
    // applied, and those before it stay applied.
    for (; list; list = list->next) {
        if (load(context, list->file_name) == 1)
            continue;
        lumo_string_buffer message;
        message.append("Error in init_ssl(), unable to load ").append(what).append(" from file '");
        message.append(list->file_name).append("'.");
        report_init_ssl_error(message.text());
        return 0;
    }
    return 1;
}

static int apply_static_certificate(SSL_CTX *context)
{
    // Length -1 makes the buffer run to the text's terminating NUL; only the first PEM certificate
    // of the text is read.
    BIO *memory = BIO_new_mem_buf(ssl_static_certificate, -1);
    X509 *certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
    BIO_free(memory);
    if (!certificate) {
        report_init_ssl_error("Unable to read static certificate.");
        return 0;
    }
    int used = SSL_CTX_use_certificate(context, certificate) == 1;
    X509_free(certificate); // the context holds its own reference
    if (!used)
        report_init_ssl_error("Unable to load static certificate.");
    return used;
}

static int apply_static_private_key(SSL_CTX *context)
{
    BIO *memory = BIO_new_mem_buf(ssl_static_private_key, -1);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(memory, nullptr, nullptr, nullptr);
    BIO_free(memory);
    if (!key) {
        report_init_ssl_error("Unable to read static private key.");
        return 0;
    }
    int used = SSL_CTX_use_PrivateKey(context, key) == 1;
    // SSL_CTX_use_PrivateKey takes its own reference, so the local one is dropped whether or not
    // it succeeded.
    EVP_PKEY_free(key);
    if (!used)
        report_init_ssl_error("Unable to load static private key.");
    return used;
}

int lumo_ssl_configure_context(SSL_CTX *context)
{
    // Every protocol version the library supports except SSL 3.0.
    if (SSL_CTX_set_min_proto_version(context, TLS1_VERSION) != 1) {
        report_init_ssl_error("Error in init_ssl(), unable to set SSL options to disable SSLv3.");
        return 0;
    }
    if (SSL_CTX_set_cipher_list(context, cipher_list) != 1) {
        report_init_ssl_error("Error in init_ssl(), unable to set cipher suite?");
        return 0;
    }
    // The hook runs after the cipher list has been set, so a cipher list it sets replaces the one
    // above.
    if (ssl_context_hook)
        ssl_context_hook();
    lumo_ssl_install_tmp_dh(context);
    // With SSL_VERIFY_PEER and no callback, a handshake whose server chain fails verification is
    // aborted.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // The system's default store comes first; the configured chain files add to the same trust
    // store instead of replacing it.
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        report_init_ssl_error("Error in init_ssl(), unable to use the default certificate store?");
        return 0;
    }
    // The lists apply in this order: trusted chains, extra chains, certificates, private keys; the
    // first failing list ends configuration.
    if (!apply_files(context, ssl_server_certificate_chain_files, load_verify_file, "server certificate chain") ||
        !apply_files(context, ssl_server_extra_certificate_chain_files, load_verify_file,
                     "server extra certificate chain") ||
        !apply_files(context, ssl_server_certificate_files, use_certificate_chain_file, "server certificate") ||
        !apply_files(context, ssl_server_private_key_files, use_private_key_file, "server private key"))
        return 0;
    if (ssl_static_certificate && !apply_static_certificate(context))
        return 0;
    if (ssl_static_private_key && !apply_static_private_key(context))
        return 0;
    return 1;
}

// Diffie-Hellman parameters: the MODP primes that the library carries, all with generator 2.
struct dh_size {
    int key_length;
    BIGNUM *(*prime)(BIGNUM *);
    EVP_PKEY *parameters; // built on first use, kept for the life of the process
};

// Searched for an exact length match; the parameters field is filled in place, so the table is
// state shared by every handshake.
static dh_size dh_sizes[] = {
    {768, BN_get_rfc2409_prime_768, nullptr},   {1024, BN_get_rfc2409_prime_1024, nullptr},
    {1536, BN_get_rfc3526_prime_1536, nullptr}, {2048, BN_get_rfc3526_prime_2048, nullptr},
    {3072, BN_get_rfc3526_prime_3072, nullptr}, {4096, BN_get_rfc3526_prime_4096, nullptr},
};

static EVP_PKEY *make_dh_parameters(BIGNUM *(*make_prime)(BIGNUM *))
{
    // make_prime(nullptr) allocates a new BIGNUM; each object made here is freed before return,
    // whichever step failed.
    BIGNUM *prime = make_prime(nullptr);
    BIGNUM *generator = BN_new();
    OSSL_PARAM_BLD *builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *maker = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *parameters = nullptr;
    // Any failed step leaves parameters null, so the cache entry stays empty and the next request
    // of that length tries the build again.
    if (prime && generator && builder && maker && BN_set_word(generator, 2) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, prime) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, generator) &&
        (params = OSSL_PARAM_BLD_to_param(builder)) && EVP_PKEY_fromdata_init(maker) == 1)
        EVP_PKEY_fromdata(maker, &parameters, EVP_PKEY_KEY_PARAMETERS, params);
    EVP_PKEY_CTX_free(maker);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(generator);
    BN_free(prime);
    return parameters;
}

static void log_key_length(const char *format, int key_length, int is_export, int32_t category)
{
    char scratch[1024];
    // The format takes the length, then the export flag: a 512-bit request prints "requested short
    // key length  512, export 0".
    snprintf(scratch, sizeof scratch, format, key_length, is_export);
    lumo_log(scratch, category, LUMO_SOURCE_TLS);
}

EVP_PKEY *get_tmp_dh_callback(SSL *, int is_export, int key_length)
{
    // A 768-bit request gets this warning and still receives parameters; 512 gets this warning and
    // the unsupported one below, then null.
    if (key_length < 1024)
        log_key_length("Warning in get_tmp_dh_callback(), requested short key length %4d, export %d.", key_length,
                       is_export, LUMO_LOG_QUESTIONABLE);
    for (dh_size &size : dh_sizes) {
        if (size.key_length != key_length)
            continue;
        if (!size.parameters)
            size.parameters = make_dh_parameters(size.prime);
        return size.parameters;
    }
    log_key_length("Warning in get_tmp_dh_callback(), unsupported key length %4d, export %d.", key_length, is_export,
                   LUMO_LOG_MALFORMED);
    return nullptr;
}

static int set_tmp_dh(SSL *ssl, void *)
{
    // The size comes from the server's own key: a 2048-bit key selects the 2048-bit prime, while a
    // size that matches no entry, such as 2047 bits, gets none.
    EVP_PKEY *key = SSL_get_privatekey(ssl);
    // Clients and servers without a key are left alone; returning 1 lets the handshake continue in
    // every case.
    if (!SSL_is_server(ssl) || !key)
        return 1;
    EVP_PKEY *parameters = get_tmp_dh_callback(ssl, 0, EVP_PKEY_get_bits(key));
    // SSL_set0_tmp_dh_pkey takes a reference of its own; the cache keeps the object.
    if (parameters && EVP_PKEY_up_ref(parameters) && !SSL_set0_tmp_dh_pkey(ssl, parameters))
        EVP_PKEY_free(parameters);
    return 1;
}

// The certificate callback runs during each handshake of every connection made from this context.
void lumo_ssl_install_tmp_dh(SSL_CTX *context) { SSL_CTX_set_cert_cb(context, set_tmp_dh, nullptr); }
