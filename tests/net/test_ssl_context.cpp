/*
 * Tests lumo_ssl_configure_context and the DH parameter callback against OpenSSL. The
 * configuration lives in global file lists, static PEM strings and a hook that each fixture test
 * sets and TearDown clears, so settings do not leak into the next test. Failures are judged by the
 * return value and the exact lines printed to stdout. The DH tests call get_tmp_dh_callback
 * directly and then run a real handshake over a BIO pair to see the installed parameters offered.
 */
#include "net/ssl_context.h"

#include "common/files.h"
#include "net/tls_test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sstream>

namespace {

// Configures a fresh client context with the configuration as the test has set it; returns the
// result and what was logged.
int configure(std::string *printed)
{
    // The context is freed right after the call, so only the result and the printed lines are left
    // for the test to check.
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    testing::internal::CaptureStdout();
    int result = lumo_ssl_configure_context(context);
    *printed = testing::internal::GetCapturedStdout();
    SSL_CTX_free(context);
    return result;
}

// Program-wide counter; only VerifiesPeersWithStrongCiphersOnly installs the hook, so it expects
// exactly one call.
int hook_calls = 0;
void count_hook_call() { hook_calls++; }

class SslContext : public testing::Test {
protected:
    // Clears every configuration global the tests assign. ConfigurationFailuresAreReported also
    // calls it between its cases, so each case starts from an empty configuration.
    void TearDown() override
    {
        ssl_server_certificate_chain_files = nullptr;
        ssl_server_extra_certificate_chain_files = nullptr;
        ssl_server_certificate_files = nullptr;
        ssl_server_private_key_files = nullptr;
        ssl_static_certificate = nullptr;
        ssl_static_private_key = nullptr;
        ssl_context_hook = nullptr;
    }
};

TEST_F(SslContext, VerifiesPeersWithStrongCiphersOnly)
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    ssl_context_hook = count_hook_call;
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, lumo_ssl_configure_context(context));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, hook_calls);
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(context));
    EXPECT_EQ(TLS1_VERSION, SSL_CTX_get_min_proto_version(context));
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(context);
    ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    // Starts above any cipher's bit count, so the first cipher that is not TLS 1.3 always passes
    // the order check.
    int previous_bits = 1 << 30;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(ciphers, i);
        int bits = SSL_CIPHER_get_bits(cipher, nullptr);
        EXPECT_NE(NID_auth_null, SSL_CIPHER_get_auth_nid(cipher)) << SSL_CIPHER_get_name(cipher);
        EXPECT_GE(bits, 128) << SSL_CIPHER_get_name(cipher);
        // TLS 1.3 suites are left out of the order check, so only the older suites must run from
        // most to fewest bits. Every cipher must still authenticate and use at least 128 bits.
        if (std::string(SSL_CIPHER_get_version(cipher)) != "TLSv1.3") { // strongest first
            EXPECT_LE(bits, previous_bits) << SSL_CIPHER_get_name(cipher);
            previous_bits = bits;
        }
    }
    SSL_CTX_free(context);
}

TEST_F(SslContext, AppliesTheConfiguration)
{
    test_pki pki;
    std::string certificate = pki.signed_certificate("localhost", "DNS:localhost", 2);
    // The CA appears in a two-entry chain list and again as the extra chain. This exercises lists
    // with more than one entry and one file shared by two lists.
    lumo_ssl_file_name ca = {pki.ca.c_str(), nullptr}, second_ca = {pki.ca.c_str(), nullptr};
    lumo_ssl_file_name chain = {certificate.c_str(), nullptr}, key = {pki.key.c_str(), nullptr};
    ca.next = &second_ca;
    ssl_server_certificate_chain_files = &ca;
    ssl_server_extra_certificate_chain_files = &second_ca;
    ssl_server_certificate_files = &chain;
    ssl_server_private_key_files = &key;
    std::string certificate_text = read_whole_file(certificate), key_text = read_whole_file(pki.key);
    ssl_static_certificate = certificate_text.c_str();
    ssl_static_private_key = key_text.c_str();
    std::string printed;
    EXPECT_EQ(1, configure(&printed));
    EXPECT_EQ("", printed);
}

TEST_F(SslContext, ConfigurationFailuresAreReported)
{
    test_pki pki;
    std::string certificate = pki.signed_certificate("localhost", "DNS:localhost", 2);
    std::string certificate_text = read_whole_file(certificate);
    // A valid key that does not pair with the signed certificate, used for the mismatch case at
    // the end.
    std::string other_key = pki.dir + "/other.key";
    run_program({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
                 other_key});
    std::string other_key_text = read_whole_file(other_key);
    // A certificate with a key too weak for the library's security level.
    std::string weak = pki.dir + "/weak.pem";
    // A 512-bit RSA certificate still parses but is refused on load. That separates "Unable to
    // load static certificate" from "Unable to read".
    run_program({"openssl", "req", "-x509", "-newkey", "rsa:512", "-nodes", "-keyout", pki.dir + "/weak.key", "-out",
                 weak, "-days", "2", "-subj", "/CN=weak"});
    std::string weak_text = read_whole_file(weak);
    // Each list below has a loadable first entry followed by this missing file, so the failure
    // must name the second file.
    lumo_ssl_file_name missing = {"/nonexistent/file.pem", nullptr};
    lumo_ssl_file_name certificate_then_missing = {pki.ca.c_str(), &missing};
    lumo_ssl_file_name key_then_missing = {pki.key.c_str(), &missing};

    struct failure {
        lumo_ssl_file_name **list; // the first file of the list loads, the second fails
        lumo_ssl_file_name *files;
        // Used instead of list for the static PEM cases; value is assigned through it.
        const char **text;
        const char *value;
        const char *message;
    } failures[] = {
        {&ssl_server_certificate_chain_files, &certificate_then_missing, nullptr, nullptr,
         "Error in init_ssl(), unable to load server certificate chain from file '/nonexistent/file.pem'."},
        {&ssl_server_extra_certificate_chain_files, &certificate_then_missing, nullptr, nullptr,
         "Error in init_ssl(), unable to load server extra certificate chain from file '/nonexistent/file.pem'."},
        {&ssl_server_certificate_files, &certificate_then_missing, nullptr, nullptr,
         "Error in init_ssl(), unable to load server certificate from file '/nonexistent/file.pem'."},
        {&ssl_server_private_key_files, &key_then_missing, nullptr, nullptr,
         "Error in init_ssl(), unable to load server private key from file '/nonexistent/file.pem'."},
        {nullptr, nullptr, &ssl_static_certificate, "not a certificate", "Unable to read static certificate."},
        {nullptr, nullptr, &ssl_static_certificate, weak_text.c_str(), "Unable to load static certificate."},
        {nullptr, nullptr, &ssl_static_private_key, "not a key", "Unable to read static private key."},
    };
    // Each case sets one list or one string on top of a cleared configuration, and TearDown clears
    // it again, so every case fails only for its own reason.
    for (const failure &f : failures) {
        if (f.list)
            *f.list = f.files;
        else
            *f.text = f.value;
        std::string printed;
        EXPECT_EQ(0, configure(&printed)) << f.message;
        // The message must open the output and be followed directly by an OpenSSL error line.
        EXPECT_EQ(0u, printed.find(std::string(f.message) + "\nerror:")) << printed;
        // Two newlines: the message and a single error line, nothing else.
        EXPECT_EQ(2, std::count(printed.begin(), printed.end(), '\n')) << printed;
        TearDown();
    }
    // A private key that does not belong to the certificate.
    ssl_static_certificate = certificate_text.c_str();
    // Set after the loop's last TearDown, so only these two strings are configured. The mismatch
    // is reported as a private key failure.
    ssl_static_private_key = other_key_text.c_str();
    std::string printed;
    EXPECT_EQ(0, configure(&printed));
    EXPECT_EQ(0u, printed.find("Unable to load static private key.\nerror:")) << printed;
}

TEST(TmpDhCallback, SixKeyLengths)
{
    // For each of these lengths the callback must return DH parameters with generator 2 and
    // exactly that many bits.
    for (int length : {768, 1024, 1536, 2048, 3072, 4096}) {
        testing::internal::CaptureStdout();
        EVP_PKEY *parameters = get_tmp_dh_callback(nullptr, 0, length);
        // A repeated call returns the same pointer, so the parameters are shared across calls.
        EXPECT_EQ(parameters, get_tmp_dh_callback(nullptr, 0, length)); // built once
        std::string short_warning = "Warning in get_tmp_dh_callback(), requested short key length  768, export 0.\n";
        // The 768 warning appears for both calls, so it is printed on every request, not only the
        // first.
        EXPECT_EQ(length < 1024 ? short_warning + short_warning : "", testing::internal::GetCapturedStdout());
        ASSERT_NE(nullptr, parameters) << length;
        EXPECT_EQ(EVP_PKEY_DH, EVP_PKEY_get_base_id(parameters));
        EXPECT_EQ(length, EVP_PKEY_get_bits(parameters));
        BIGNUM *generator = nullptr;
        ASSERT_EQ(1, EVP_PKEY_get_bn_param(parameters, OSSL_PKEY_PARAM_FFC_G, &generator));
        EXPECT_TRUE(BN_is_word(generator, 2));
        BN_free(generator);
    }
}

TEST(TmpDhCallback, OtherLengthsAreRefused)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, get_tmp_dh_callback(nullptr, 0, 512));
    EXPECT_EQ(nullptr, get_tmp_dh_callback(nullptr, 1, 2000));
    // The length is printed right-aligned in four places, hence two blanks before 512 and one
    // before 2000. 512 gets the short warning before the refusal; 2000 gets only the refusal, with
    // the export flag echoed.
    EXPECT_EQ("Warning in get_tmp_dh_callback(), requested short key length  512, export 0.\n"
              "Warning in get_tmp_dh_callback(), unsupported key length  512, export 0.\n"
              "Warning in get_tmp_dh_callback(), unsupported key length 2000, export 1.\n",
              testing::internal::GetCapturedStdout());
}

// A server-side handshake of a context with the parameters installed offers them; a client sees
// the ones made for the server's 2048-bit key.
TEST(TmpDhCallback, ServesServerHandshakes)
{
    test_pki pki("rsa:2048");
    std::string certificate = pki.signed_certificate("localhost", "DNS:localhost", 2);
    const char only_dhe[] = "DHE-RSA-AES128-GCM-SHA256";
    SSL_CTX *server_context = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(1, SSL_CTX_use_certificate_chain_file(server_context, certificate.c_str()));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(server_context, pki.key.c_str(), SSL_FILETYPE_PEM));
    lumo_ssl_install_tmp_dh(server_context);
    SSL_CTX *client_context = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX *context : {server_context, client_context}) {
        // TLS 1.3 does not use this cipher list, so capping at 1.2 is what makes the single DHE
        // suite the one negotiated.
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        ASSERT_EQ(1, SSL_CTX_set_cipher_list(context, only_dhe));
    }
    SSL *server = SSL_new(server_context), *client = SSL_new(client_context);
    BIO *server_end = nullptr, *client_end = nullptr;
    // A connected pair of memory BIOs carries the handshake without sockets; each side reads and
    // writes its own end.
    ASSERT_EQ(1, BIO_new_bio_pair(&server_end, 0, &client_end, 0));
    SSL_set_bio(server, server_end, server_end);
    SSL_set_bio(client, client_end, client_end);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    int client_done = 0, server_done = 0;
    // The two sides take turns until both report done; 20 rounds bound the loop if it stalls.
    for (int i = 0; i < 20 && !(client_done && server_done); i++) {
        client_done = SSL_do_handshake(client) == 1;
        server_done = SSL_do_handshake(server) == 1;
    }
    ASSERT_TRUE(client_done && server_done);
    EVP_PKEY *offered = nullptr;
    ASSERT_EQ(1, SSL_get_peer_tmp_key(client, &offered));
    // The temporary key the client saw must match the cached 2048-bit parameters.
    EXPECT_EQ(1, EVP_PKEY_parameters_eq(offered, get_tmp_dh_callback(nullptr, 0, 2048)));
    EVP_PKEY_free(offered);
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_context);
    SSL_CTX_free(server_context);
}

} // namespace
