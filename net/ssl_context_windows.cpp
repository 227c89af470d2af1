/*
 * Acquires the process-wide Schannel client credentials on Windows and loads the configured trust
 * files. init_ssl() enables TLS 1.2 client only with manual validation, calls the hook, acquires
 * the credentials and then runs apply_configuration(). Each configured chain file is read as PEM
 * text and its certificates are added to one in-memory store that the peer check consults. Files
 * and texts for a certificate or key of the client's own are refused, each failure logged with a
 * Windows status.
 */
#include "net/schannel_context.h"

#include "support/file_utils.h"
#include "support/log.h"
#include "support/string_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <schannel.h>

CredHandle lumo_schannel_credentials;
int lumo_schannel_ready = 0;
HCERTSTORE lumo_schannel_trusted_store = nullptr;

void report_init_ssl_error(const char *message, long status)
{
    lumo_log(message, LUMO_LOG_STARTUP, LUMO_SOURCE_TLS);
    char text[64];
    // The long is printed as unsigned, so a negative SECURITY_STATUS shows as eight hex digits and
    // 0 as "status 0x00000000".
    snprintf(text, sizeof text, "status 0x%08lX", static_cast<unsigned long>(status));
    lumo_log(text, LUMO_LOG_STARTUP, LUMO_SOURCE_TLS);
}

// The whole file as a NUL-terminated text in a malloc'ed block (at most 1 MiB), or null.
static char *read_text_file(const char *name)
{
    FILE *file = lumo_fopen(name, "rb");
    if (!file)
        return nullptr;
    const size_t limit = 1 << 20;
    // One byte past the limit is read to detect an oversized file: exactly 1 MiB is accepted, one
    // byte more is refused; the extra slot also holds the NUL.
    char *text = static_cast<char *>(malloc(limit + 1));
    size_t length = text ? fread(text, 1, limit + 1, file) : 0;
    lumo_fclose(file);
    if (!text || length > limit) {
        free(text);
        return nullptr;
    }
    text[length] = '\0';
    return text;
}

// Adds every PEM certificate of text to store: 1 when there was at least one and all were read.
static int add_pem_certificates(HCERTSTORE store, const char *text)
{
    static const char begin[] = "-----BEGIN CERTIFICATE-----", end[] = "-----END CERTIFICATE-----";
    int added = 0;
    for (const char *start = strstr(text, begin); start; start = strstr(start, begin)) {
        const char *stop = strstr(start, end);
        if (!stop)
            return 0;
        // sizeof end counts the NUL, so subtracting 1 moves stop just past the END marker, keeping
        // the whole END line in the decoded range.
        stop += sizeof end - 1;
        DWORD size = 0;
        DWORD pem_length = static_cast<DWORD>(stop - start);
        // The first call only measures the DER size into size; the second decodes into a block of
        // that size.
        if (!CryptStringToBinaryA(start, pem_length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            return 0;
        BYTE *der = static_cast<BYTE *>(malloc(size));
        // USE_EXISTING keeps one copy when the same certificate appears again, so a duplicate
        // across files is not an error.
        int ok = der && CryptStringToBinaryA(start, pem_length, CRYPT_STRING_BASE64HEADER, der, &size, nullptr, nullptr) &&
                 CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, size, CERT_STORE_ADD_USE_EXISTING,
                                                  nullptr);
        free(der);
        if (!ok)
            return 0;
        added++;
        start = stop;
    }
    return added > 0;
}

static int load_trusted_file(const char *name)
{
    // Created on the first file of either list, so both lists share one store; if creation fails,
    // every file reports not loaded.
    if (!lumo_schannel_trusted_store)
        lumo_schannel_trusted_store =
            CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    char *text = read_text_file(name);
    int loaded = text && lumo_schannel_trusted_store && add_pem_certificates(lumo_schannel_trusted_store, text);
    free(text);
    return loaded;
}

// A client context presents no certificate of its own, so such files are refused.
static int refuse_file(const char *) { return 0; }

// Applies load to every file of list; on the first failure logs "<what> from file '<name>'."
static int apply_files(const lumo_ssl_file_name *list, int (*load)(const char *), const char *what)
{
    for (; list; list = list->next) {
        if (load(list->file_name))
            continue;
        lumo_string_buffer message;
        message.append("Error in init_ssl(), unable to load ").append(what).append(" from file '");
        message.append(list->file_name).append("'.");
        report_init_ssl_error(message.text(), static_cast<long>(GetLastError()));
        return 0;
    }
    return 1;
}

static int apply_configuration()
{
    if (!apply_files(ssl_server_certificate_chain_files, load_trusted_file, "server certificate chain") ||
        !apply_files(ssl_server_extra_certificate_chain_files, load_trusted_file, "server extra certificate chain") ||
        !apply_files(ssl_server_certificate_files, refuse_file, "server certificate") ||
        !apply_files(ssl_server_private_key_files, refuse_file, "server private key"))
        return 0;
    // A client credential presents no certificate, so setting either static text fails, logged
    // with status 0.
    if (ssl_static_certificate) {
        report_init_ssl_error("Unable to load static certificate.", 0);
        return 0;
    }
    if (ssl_static_private_key) {
        report_init_ssl_error("Unable to load static private key.", 0);
        return 0;
    }
    return 1;
}

int init_ssl()
{
    static int init_attempted = 0;
    if (init_attempted)
        return 1;
    init_attempted = 1;
    SCHANNEL_CRED settings = {};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    // NO_DEFAULT_CREDS keeps Schannel from choosing a client certificate by itself.
    settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // The chain and the name are checked by the connection after the handshake.
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    if (ssl_context_hook)
        ssl_context_hook();
    TimeStamp expiry;
    SECURITY_STATUS status = AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A),
                                                       SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr, nullptr,
                                                       &lumo_schannel_credentials, &expiry);
    if (status != SEC_E_OK) {
        report_init_ssl_error("Error in init_ssl(), unable to allocate context?", status);
        return 0;
    }
    // Set as soon as the credentials exist, so it is 1 even when the configuration below then
    // fails.
    lumo_schannel_ready = 1;
    return apply_configuration();
}
