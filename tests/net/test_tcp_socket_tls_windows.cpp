// The Schannel TLS layer under wine against `openssl s_server` (TLS 1.2) on 127.0.0.1, started
// by tls_servers.sh before this program runs: the test CA is trusted through the library's
// configuration, and each server shows one case (its port in the servers' folder).
#include "net/tcp_socket.h"

#include "net/resolve_host.h"
#include "net/schannel_context.h"
#include "net/socket_startup.h"
#include "net/tls_socket_steps.h"
#include "platform/winsock_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// Bounds every connect, write and read wait in these tests.
const int32_t connect_wait_ms = 5000;
// Holds the ports list and ca.pem written by the server script.
const std::string servers_dir = TLS_SERVERS_DIR;

// The port of the server that shows a case, from the servers' list; 0 when it is not there.
int server_port(const char *name)
{
    // Each entry is a case name and a port. %63s keeps the name within case_name's 64 bytes. If
    // the file is missing, list is null and the loop never runs. If a name appears twice, its
    // first entry wins.
    FILE *list = fopen((servers_dir + "/ports").c_str(), "r");
    char case_name[64];
    int port = 0, found = 0;
    while (list && !found && fscanf(list, "%63s %d", case_name, &port) == 2)
        found = strcmp(case_name, name) == 0;
    if (list)
        fclose(list);
    // port keeps the last value read even when no entry matched, so found decides what is
    // returned.
    return found ? port : 0;
}

std::string trusted_ca = servers_dir + "/ca.pem";
// Stores trusted_ca's c_str pointer, so trusted_ca is declared first and must not change
// afterwards.
lumo_ssl_file_name trusted = {trusted_ca.c_str(), nullptr};

class TlsCredentials : public testing::Environment {
public:
    void SetUp() override
    {
        check_socket_stack_startup();
        // Must be set before init_ssl for the context to trust the test CA.
        ssl_server_certificate_chain_files = &trusted;
        ASSERT_EQ(1, init_ssl());
    }
};
const testing::Environment *credentials = testing::AddGlobalTestEnvironment(new TlsCredentials);

class TlsSocketWindows : public testing::Test {
protected:
    // Always enables TLS. A missing case is reported with EXPECT_NE, because an ASSERT cannot
    // appear in a function that returns a value; the connect still runs, with port 0.
    static int32_t connect(lumo_tcp_socket &socket, const char *server, const char *name)
    {
        socket.enable_ssl();
        socket.set_peer_name(name);
        int port = server_port(server);
        EXPECT_NE(0, port) << server;
        return socket.start_nonblocking_connect(winsock_loopback(port), port, connect_wait_ms);
    }
};

TEST_F(TlsSocketWindows, ServerNameIsSentAndTheAnswerEndsWithCloseAlert)
{
    // The server presents the good certificate only to a client that sent the name localhost,
    // reached as a downloader reaches its host: through the name (wine reads the hosts file).
    lumo_ipv4_address address = {};
    // The host name goes through lumo_resolve_host, and the resulting address in network byte
    // order must equal loopback.
    ASSERT_EQ(1, lumo_resolve_host("localhost", &address));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), address.address);
    lumo_tcp_socket socket;
    socket.enable_ssl();
    socket.set_peer_name("localhost");
    // The sni server presents the good certificate only to a client that sent the name localhost.
    int port = server_port("sni");
    ASSERT_EQ(1, socket.start_nonblocking_connect(address, port, connect_wait_ms));
    EXPECT_EQ(lumo_tcp_socket::connected, socket.state);
    EXPECT_EQ(0, socket.last_error);
    write_all(socket, "GET / HTTP/1.0\r\n\r\n", connect_wait_ms);
    std::string response = read_pieces(socket, connect_wait_ms);
    EXPECT_EQ(0u, response.find("HTTP/1.0 200 ok\r\n")) << response;
    // s_server's -www page reports the session; this line shows that a new TLS 1.2 session was
    // negotiated.
    EXPECT_NE(std::string::npos, response.find("New, TLSv1.2, Cipher is")) << response;
    EXPECT_NE(std::string::npos, response.find("</HTML>")) << response;
    EXPECT_EQ(0, socket.read_error); // the server's close alert is an orderly end
    expect_closed(socket);
    EXPECT_NE(nullptr, socket.ssl); // kept until the next TLS connect
}

TEST_F(TlsSocketWindows, BytesGoBothWays)
{
    lumo_tcp_socket socket;
    ASSERT_EQ(1, connect(socket, "echo", "localhost"));
    // The echo server answers each line reversed. The second line is 3003 bytes long.
    for (const std::string &line : {std::string("fernwheel updater\n"), std::string(3000, 'a') + "b\n"}) {
        write_all(socket, line, connect_wait_ms);
        // rbegin()+1 skips the trailing line feed, which is added back after: "ab\n" becomes "ba"
        // and is expected as "ba\n".
        std::string reversed(line.rbegin() + 1, line.rend());
        // The echo connection stays open, so reading stops at the first line feed instead of
        // waiting for the connection to end.
        EXPECT_EQ(reversed + "\n", read_pieces(socket, connect_wait_ms, true));
    }
    socket.close();
}

TEST_F(TlsSocketWindows, WritesLargerThanARecordAndAnswersInManyRecords)
{
    lumo_tcp_socket socket;
    ASSERT_EQ(1, connect(socket, "echo", "localhost"));
    std::string lines, reversed_lines;
    for (int i = 0; i < 100; i++) { // 30,000 bytes: more than one record of 16 KiB
        // 4 digits, 295 x and a line feed make 300 bytes per line; 100 lines make 30,000.
        std::string line = std::to_string(1000 + i) + std::string(295, 'x') + "\n";
        lines += line;
        reversed_lines += std::string(line.rbegin() + 1, line.rend()) + "\n";
    }
    write_all(socket, lines, connect_wait_ms);
    std::string answer;
    // Each read_pieces call stops once it holds a line feed, so calls repeat (at most 100) until
    // the whole answer's length has arrived.
    for (int i = 0; i < 100 && answer.size() < reversed_lines.size(); i++)
        answer += read_pieces(socket, connect_wait_ms, true);
    EXPECT_EQ(reversed_lines, answer);
    socket.close();
}

TEST_F(TlsSocketWindows, IpLiteralIsCheckedAsAnAddress)
{
    for (const char *name : {"127.0.0.1", ""}) { // an empty name means the address connected to
        lumo_tcp_socket socket;
        EXPECT_EQ(1, connect(socket, "echo", name)) << name;
        socket.close();
    }
}

TEST_F(TlsSocketWindows, HandshakeMovesOnThroughPollState)
{
    int port = server_port("echo");
    lumo_tcp_socket socket;
    socket.enable_ssl();
    socket.set_peer_name("localhost");
    // Drives the connect by steps: begin_connect starts it, then each poll_state call advances it
    // after waiting up to 100 ms for the events that wanted_events asks for. The loop stops when
    // the socket is connected, when state equals 1, or after 200 waits.
    ASSERT_GE(socket.begin_connect(winsock_loopback(port), port), 0);
    for (int i = 0; i < 200 && socket.poll_state() != lumo_tcp_socket::connected && socket.state != 1; i++)
        lumo_socket_wait(socket.socket.handle, socket.wanted_events(), 100);
    ASSERT_EQ(lumo_tcp_socket::connected, socket.state) << socket.last_error;
    write_all(socket, "poll\n", connect_wait_ms);
    EXPECT_EQ("llop\n", read_pieces(socket, connect_wait_ms, true));
    socket.close();
}

TEST_F(TlsSocketWindows, RefusedCertificatesNameTheReason)
{
    struct refusal {
        const char *server;
        const char *name;
        const char *reason;
    } refusals[] = {
        {"unknown_ca", "localhost", "unable to get local issuer certificate"},
        {"self_signed", "localhost", "self-signed certificate"},
        {"expired", "localhost", "certificate has expired"},
        {"other_host", "localhost", "hostname mismatch"},
        {"other_host", "", "IP address mismatch"},
        {"echo", "127.0.0.2", "IP address mismatch"},
    };
    for (const refusal &r : refusals) {
        lumo_tcp_socket socket;
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, connect(socket, r.server, r.name)) << r.reason;
        EXPECT_EQ(std::string("Error in lumo_tcp_socket::ssl_retry_connect(), certificate verification failed: ") +
                      r.reason + ".\n" + "SSL connect failed in lumo_tcp_socket::ssl_retry_connect().\n" +
                      "certificate verify failed - err code 1.\n",
                  testing::internal::GetCapturedStdout())
            << r.server;
        EXPECT_EQ(-21, socket.last_error);
        expect_closed(socket); // nothing half-made is left open
    }
}

TEST_F(TlsSocketWindows, SilentServerRunsOutOfTime)
{
    winsock_listener listener; // the TCP connect completes, the handshake is never answered
    lumo_tcp_socket socket;
    socket.enable_ssl();
    socket.set_peer_name("localhost");
    auto start = std::chrono::steady_clock::now();
    // With a 300 ms limit, these bounds accept a slightly early end and a late one up to ten times
    // the limit.
    EXPECT_EQ(-1, socket.start_nonblocking_connect(winsock_loopback(listener.port), listener.port, 300));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(elapsed.count(), 250);
    EXPECT_LT(elapsed.count(), 3000);
    EXPECT_EQ(-41, socket.last_error);
    expect_closed(socket);
}

TEST_F(TlsSocketWindows, PeerClosingDuringHandshake)
{
    winsock_listener listener;
    // The connect blocks the test thread, so a second thread accepts the connection and closes it
    // at once, during the handshake.
    std::thread closer([&listener] { closesocket(accept(listener.handle, nullptr, nullptr)); });
    lumo_tcp_socket socket;
    socket.enable_ssl();
    socket.set_peer_name("localhost");
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, socket.start_nonblocking_connect(winsock_loopback(listener.port), listener.port, connect_wait_ms));
    std::string printed = testing::internal::GetCapturedStdout();
    closer.join();
    EXPECT_EQ(0u, printed.find("SSL connect failed in lumo_tcp_socket::ssl_retry_connect().\n")) << printed;
    EXPECT_EQ(-21, socket.last_error);
    expect_closed(socket);
}

} // namespace
