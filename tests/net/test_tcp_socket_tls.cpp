/*
 * Tests the TLS side of lumo_tcp_socket against a real `openssl s_server`, started per test as a
 * child process through tls_server. A global environment builds one test PKI before any test runs
 * and points ssl_server_certificate_chain_files at its CA before init_ssl, so the shared context
 * trusts certificates from that CA. Each fixture counts open descriptors when it is built and
 * again in TearDown, so a test that leaves a socket, pipe or listener open fails. Most tests go
 * through the connect helper and then check the socket's state, its error fields and the exact
 * text it prints on stdout.
 */
#include "net/tcp_socket.h"

#include "net/socket_startup.h"
#include "net/ssl_context.h"
#include "net/tls_socket_steps.h"
#include "net/tls_test_support.h"
#include "platform/socket_test_support.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <thread>

namespace {

// Every connect, write and read wait in these tests is bounded by this many milliseconds; the
// timing check in the data test compares against it.
const int32_t connect_wait_ms = 3000;

// One PKI for the whole program; the shared context trusts its CA.
struct tls_material {
    // pki must stay first: the member initializers below run in declaration order and need its
    // folder, CA and key.
    test_pki pki;
    std::string good = pki.signed_certificate("localhost", "DNS:localhost,IP:127.0.0.1", 2);
    // A count of -1 makes a certificate that has already expired, so the date is its only flaw.
    std::string expired = pki.signed_certificate("expired", "DNS:localhost,IP:127.0.0.1", -1);
    std::string other_host = pki.signed_certificate("other", "DNS:other.example", 2);
    // Has the right names but no signature from the test CA.
    std::string self_signed = pki.self_signed_certificate("localhost", "DNS:localhost,IP:127.0.0.1");
    lumo_ssl_file_name trusted = {pki.ca.c_str(), nullptr};
};
// Created in the environment's SetUp and deleted in its TearDown; tests read it only between the
// two.
tls_material *material;

class TlsContext : public testing::Environment {
public:
    void SetUp() override
    {
        check_socket_stack_startup();
        material = new tls_material;
        // Set before init_ssl, so the context that init_ssl builds trusts the test CA.
        ssl_server_certificate_chain_files = &material->trusted;
        ASSERT_EQ(1, init_ssl());
    }
    void TearDown() override { delete material; }
};
// Registering at static initialization makes gtest run SetUp before the first test and TearDown
// after the last; the pointer itself is not used.
const testing::Environment *tls_context = testing::AddGlobalTestEnvironment(new TlsContext);

class TlsSocket : public testing::Test {
protected:
    // Counted before the test body runs, and servers and listeners are destroyed at the end of the
    // body, so TearDown sees every descriptor the test left open.
    int descriptors_before = open_descriptor_count();
    void TearDown() override { EXPECT_EQ(descriptors_before, open_descriptor_count()); }

    // Returns what start_nonblocking_connect returns: 1 when the handshake completed and -1 on
    // failure in these tests. enable_ssl is called only when ssl_enabled is false, so a socket
    // that is reused across rounds is not enabled twice.
    static int32_t connect(lumo_tcp_socket &socket, int port, const char *name)
    {
        if (!socket.ssl_enabled)
            socket.enable_ssl();
        socket.set_peer_name(name);
        return socket.start_nonblocking_connect(loopback_address(0), port, connect_wait_ms);
    }
};

TEST_F(TlsSocket, ContextVerifiesPeers)
{
    ASSERT_NE(nullptr, lumo_ssl_context);
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(lumo_ssl_context));
    EXPECT_EQ(1, init_ssl()); // once per process
}

TEST_F(TlsSocket, GoodCertificateMovesDataAndEndsWithCloseAlert)
{
    // The server presents the good certificate only to a client that sent the name localhost.
    tls_server server(material->other_host, material->pki.key,
                      {"-www", "-naccept", "1", "-servername", "localhost", "-cert2", material->good, "-key2",
                       material->pki.key});
    ASSERT_NE(0, server.port);
    lumo_tcp_socket socket;
    ASSERT_EQ(1, connect(socket, server.port, "localhost"));
    EXPECT_EQ(lumo_tcp_socket::connected, socket.state);
    EXPECT_EQ(0, socket.last_error);
    EXPECT_NE(nullptr, socket.ssl);
    write_all(socket, "GET / HTTP/1.0\r\n\r\n", connect_wait_ms);
    // read_pieces takes 64 bytes per call; if bytes already decrypted were left waiting for the
    // socket to become readable, each call could wait the full connect_wait_ms.
    auto start = std::chrono::steady_clock::now();
    std::string response = read_pieces(socket, connect_wait_ms);
    EXPECT_LT(elapsed_ms(start), connect_wait_ms); // decrypted bytes are taken without waiting
    EXPECT_EQ(0u, response.find("HTTP/1.0 200 ok\r\n")) << response;
    EXPECT_NE(std::string::npos, response.find("</HTML>")) << response;
    EXPECT_EQ(0, socket.read_error); // the server's close alert is an orderly end
    expect_closed(socket);
    EXPECT_NE(nullptr, socket.ssl); // kept until the next TLS connect
}

TEST_F(TlsSocket, IpLiteralIsCheckedAsAnAddress)
{
    // Two accepts, one for each name in the loop.
    tls_server server(material->good, material->pki.key, {"-www", "-naccept", "2"});
    ASSERT_NE(0, server.port);
    for (const char *name : {"127.0.0.1", ""}) { // an empty name means the address connected to
        lumo_tcp_socket socket;
        EXPECT_EQ(1, connect(socket, server.port, name)) << name;
        socket.close();
    }
}

TEST_F(TlsSocket, RefusedCertificatesNameTheReason)
{
    // Each case starts its own server, and the expected stdout is exactly three lines: the
    // verification reason, the connect failure and the OpenSSL error queue entry.
    struct refusal {
        const std::string *certificate;
        const char *name;
        const char *reason;
    } refusals[] = {
        {&material->self_signed, "localhost", "self-signed certificate"},
        {&material->expired, "localhost", "certificate has expired"},
        {&material->other_host, "localhost", "hostname mismatch"},
        {&material->other_host, "", "IP address mismatch"},
        {&material->good, "127.0.0.2", "IP address mismatch"},
    };
    for (const refusal &r : refusals) {
        tls_server server(*r.certificate, material->pki.key, {"-naccept", "1"});
        ASSERT_NE(0, server.port);
        lumo_tcp_socket socket;
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, connect(socket, server.port, r.name)) << r.reason;
        EXPECT_EQ(std::string("Error in lumo_tcp_socket::ssl_retry_connect(), certificate verification failed: ") +
                      r.reason + ".\n" + "SSL connect failed in lumo_tcp_socket::ssl_retry_connect().\n" +
                      "error:0A000086:SSL routines::certificate verify failed - err code 1.\n",
                  testing::internal::GetCapturedStdout());
        EXPECT_EQ(-21, socket.last_error);
        expect_closed(socket); // nothing half-made is left open
    }
}

TEST_F(TlsSocket, EndWithoutCloseAlertIsAFailure)
{
    // Without -www, s_server prints what the client sends and passes lines written to its standard
    // input on to the client.
    tls_server server(material->good, material->pki.key, {"-naccept", "1"});
    ASSERT_NE(0, server.port);
    lumo_tcp_socket socket;
    ASSERT_EQ(1, connect(socket, server.port, "localhost"));
    write_all(socket, "ping\n", connect_wait_ms);
    EXPECT_TRUE(server.wait_for_output("ping\n", 2000)) << server.printed;
    server.send_line("pong\n");
    char buffer[64];
    int32_t count = 0;
    for (int i = 0; i < 10 && count == 0; i++) // session tickets may come first
        count = socket.wait_nonblocking_read(buffer, sizeof buffer, connect_wait_ms);
    ASSERT_EQ(5, count);
    EXPECT_EQ("pong\n", std::string(buffer, 5));
    // Q is s_server's command to close the connection abruptly.
    server.send_line("Q\n"); // the server closes the connection without a close alert
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, socket.wait_nonblocking_read(buffer, sizeof buffer, connect_wait_ms));
    EXPECT_EQ("Unexpected ssl close in lumo_tcp_socket::nonblocking_read().\n"
              "error:0A000126:SSL routines::unexpected eof while reading - err code 1.\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(-21, socket.read_error);
    expect_closed(socket);
}

TEST_F(TlsSocket, WriteToAVanishedPeerFailsWithoutSignal)
{
    tls_server server(material->good, material->pki.key, {"-naccept", "1"});
    ASSERT_NE(0, server.port);
    lumo_tcp_socket socket;
    ASSERT_EQ(1, connect(socket, server.port, "localhost"));
    // SIGKILL ends the server, and its socket is closed along with it. Early writes may still go
    // into socket buffers, so the loop keeps writing (up to 100 times) until one fails; if the
    // test process is still running, no signal killed it.
    server.stop();
    testing::internal::CaptureStdout();
    int32_t result = 0;
    for (int i = 0; i < 100 && result >= 0; i++)
        result = socket.nonblocking_write("data", 4, connect_wait_ms);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, result);
    EXPECT_EQ(-21, socket.last_error);
    EXPECT_EQ("Unexpected ssl close in lumo_tcp_socket::nonblocking_write().\n", printed);
    expect_closed(socket);
}

TEST_F(TlsSocket, SilentServerRunsOutOfTime)
{
    test_listener listener; // completes the TCP connect but never answers the handshake
    lumo_tcp_socket socket;
    socket.enable_ssl();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, socket.start_nonblocking_connect(loopback_address(0), listener.port, 200));
    // With a 200 ms limit, these bounds accept an end slightly early and up to ten times late.
    EXPECT_GE(elapsed_ms(start), 195);
    EXPECT_LT(elapsed_ms(start), 2000);
    EXPECT_EQ(-41, socket.last_error);
    expect_closed(socket);
    // The queued connection is accepted and closed so that TearDown's descriptor count matches.
    int peer = listener.accept_one();
    ::close(peer);
}

TEST_F(TlsSocket, PeerClosingDuringHandshake)
{
    test_listener listener;
    // start_nonblocking_connect blocks the test thread, so a second thread accepts the connection
    // and closes it at once, ending the stream during the handshake.
    std::thread closer([&listener] { ::close(listener.accept_one()); });
    lumo_tcp_socket socket;
    socket.enable_ssl();
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, socket.start_nonblocking_connect(loopback_address(0), listener.port, connect_wait_ms));
    std::string printed = testing::internal::GetCapturedStdout();
    closer.join();
    // Only the first printed line is checked.
    EXPECT_EQ(0u, printed.find("SSL connect failed in lumo_tcp_socket::ssl_retry_connect().\n")) << printed;
    EXPECT_EQ(-21, socket.last_error);
    expect_closed(socket);
}

TEST_F(TlsSocket, ConnectsAgainWithAndWithoutTls)
{
    // Two accepts for the two TLS rounds on one socket object; the ssl object kept after the first
    // round is reused or replaced by the second connect.
    tls_server server(material->good, material->pki.key, {"-www", "-naccept", "2"});
    ASSERT_NE(0, server.port);
    lumo_tcp_socket socket;
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(1, connect(socket, server.port, "localhost")) << round;
        write_all(socket, "GET / HTTP/1.0\r\n\r\n", connect_wait_ms);
        EXPECT_EQ(0u, read_pieces(socket, connect_wait_ms).find("HTTP/1.0 200 ok")) << round;
    }
    // disable_ssl releases the ssl object, so the next connect on the same socket is plain TCP and
    // the raw peer reads unencrypted bytes.
    ASSERT_EQ(1, socket.disable_ssl());
    EXPECT_EQ(nullptr, socket.ssl);
    test_listener plain;
    ASSERT_EQ(1, socket.start_nonblocking_connect(loopback_address(0), plain.port, connect_wait_ms));
    int peer = plain.accept_one();
    write_all(socket, "plain", connect_wait_ms);
    EXPECT_EQ("plain", read_some(peer));
    ::close(peer);
    socket.close();
}

} // namespace
