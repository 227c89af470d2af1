// The check of a TLS server's certificate on Windows: the chain that crypt32 builds must end in
// a trusted root (the system's or a configured one) with every link valid, and the certificate
// must name the peer. The reasons are given in the words the Linux build reports.
#include "net/schannel_context.h"
#include "net/peer_name.h"

#include <cstring>

// The stores the chain may take certificates from: what the server sent and the configured ones.
static HCERTSTORE chain_sources(PCCERT_CONTEXT certificate)
{
    HCERTSTORE sources = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (!sources)
        return nullptr;
    if (certificate->hCertStore)
        CertAddStoreToCollection(sources, certificate->hCertStore, 0, 0);
    if (lumo_schannel_trusted_store)
        CertAddStoreToCollection(sources, lumo_schannel_trusted_store, 0, 0);
    return sources;
}

// Whether the chain ends in a certificate of the configured trusted store.
static int ends_in_configured_root(PCCERT_CHAIN_CONTEXT chain)
{
    if (!lumo_schannel_trusted_store || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0)
        return 0;
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT found = CertFindCertificateInStore(lumo_schannel_trusted_store, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, root, nullptr);
    if (!found)
        return 0;
    CertFreeCertificateContext(found);
    return 1;
}

// The chain's own status, in OpenSSL's words; null when it holds no fault. An unknown issuer
// leaves a partial chain, which the SSL policy check does not always catch.
static const char *chain_fault(PCCERT_CHAIN_CONTEXT chain)
{
    DWORD status = chain->TrustStatus.dwErrorStatus;
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT && ends_in_configured_root(chain))
        status &= ~CERT_TRUST_IS_UNTRUSTED_ROOT;
    if (status & CERT_TRUST_IS_PARTIAL_CHAIN)
        return "unable to get local issuer certificate";
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT)
        return chain->cChain && chain->rgpChain[0]->cElement == 1 ? "self-signed certificate"
                                                                 : "self-signed certificate in certificate chain";
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
        return "certificate signature failure";
    if (status & CERT_TRUST_IS_NOT_TIME_VALID)
        return "certificate has expired";
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
        return "unsupported certificate purpose";
    if (status & CERT_TRUST_IS_REVOKED)
        return "certificate revoked";
    return status ? "certificate verify failed" : nullptr;
}

// Whether the certificate lists the IPv4 address among its subject alternative names.
static int names_address(PCCERT_CONTEXT certificate, const uint8_t address[4])
{
    PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                                                  certificate->pCertInfo->rgExtension);
    CERT_ALT_NAME_INFO *names = nullptr;
    DWORD size = 0;
    if (!extension || !CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return 0;
    int found = 0;
    for (DWORD i = 0; i < names->cAltEntry && !found; i++) {
        const CERT_ALT_NAME_ENTRY &entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == 4 &&
                memcmp(entry.IPAddress.pbData, address, 4) == 0;
    }
    LocalFree(names);
    return found;
}

// The SSL policy for a server with the host name (null: no name check), in OpenSSL's words.
static const char *policy_fault(PCCERT_CHAIN_CONTEXT chain, const char *host_name, int root_configured)
{
    wchar_t wide_name[256] = L"";
    if (host_name && !MultiByteToWideChar(CP_UTF8, 0, host_name, -1, wide_name, 256))
        return "hostname mismatch";
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para = {};
    ssl_para.cbSize = sizeof ssl_para;
    ssl_para.dwAuthType = AUTHTYPE_SERVER;
    ssl_para.pwszServerName = host_name ? wide_name : nullptr;
    CERT_CHAIN_POLICY_PARA para = {};
    para.cbSize = sizeof para;
    para.dwFlags = root_configured ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    para.pvExtraPolicyPara = &ssl_para;
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status))
        return "certificate verify failed";
    switch (status.dwError) {
    case 0:
        return nullptr;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
        return "hostname mismatch";
    case static_cast<DWORD>(CERT_E_EXPIRED):
        return "certificate has expired";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
        return "self-signed certificate in certificate chain";
    default:
        return "certificate verify failed";
    }
}

int lumo_schannel_check_peer(PCCERT_CONTEXT certificate, const char *peer_name, const char **reason)
{
    *reason = "certificate verify failed";
    HCERTSTORE sources = chain_sources(certificate);
    CERT_CHAIN_PARA chain_para = {};
    chain_para.cbSize = sizeof chain_para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    BOOL built = sources && CertGetCertificateChain(nullptr, certificate, nullptr, sources, &chain_para, 0, nullptr,
                                                    &chain);
    if (sources)
        CertCloseStore(sources, 0);
    if (!built)
        return 0;
    uint8_t literal[4];
    int is_address = lumo_read_ipv4_literal(peer_name, literal);
    const char *fault = chain_fault(chain);
    if (!fault && is_address && !names_address(certificate, literal))
        fault = "IP address mismatch";
    if (!fault)
        fault = policy_fault(chain, is_address ? nullptr : peer_name, ends_in_configured_root(chain));
    CertFreeCertificateChain(chain);
    if (fault)
        *reason = fault;
    return fault == nullptr;
}
