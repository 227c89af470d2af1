/*
 * Tests lumo_tcp_socket against a local test_listener: connects with a time limit or without
 * waiting, reads and writes that do not block, closing, and the error each path records. The
 * fixture's TearDown checks that no descriptor outlives a test apart from the listener's own, so a
 * failing path must also close its handle. Each call is judged by three things: its return value
 * (a count or flag, 0 when nothing happened, -1 on failure), the code in last_error or read_error,
 * and the socket's state. Printed notices are captured to pin down which failures are reported.
 */
#include "net/tcp_socket.h"

#include "net/socket_startup.h"
#include "platform/socket_test_support.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

// Start the stack before any output is captured, so its one notice is out of the way.
class StartedStack : public testing::Environment {
public:
    // Runs once before any test, so the startup notice printed on the first call never lands in a
    // captured output.
    void SetUp() override { check_socket_stack_startup(); }
};
const testing::Environment *started_stack = testing::AddGlobalTestEnvironment(new StartedStack);

// Generous for loopback operations while still bounding any wait that hangs.
const int32_t short_wait_ms = 1000;

class TcpSocket : public testing::Test {
protected:
    // Declared before listener, so it is initialised first and the listener's descriptor is not
    // yet counted; this is why TearDown expects one more.
    int descriptors_before = open_descriptor_count();
    test_listener listener;
    int peer = -1;

    void TearDown() override
    {
        if (peer != -1)
            ::close(peer);
        EXPECT_EQ(descriptors_before + 1, open_descriptor_count()); // the listener is still open
    }

    // Connects socket to the listener and accepts the peer end.
    void connect(lumo_tcp_socket &socket)
    {
        // A connect with a time limit must be finished when it returns 1. The peer end waits in
        // the listener's queue until it is accepted afterwards.
        ASSERT_EQ(1, socket.start_nonblocking_connect(loopback_address(0), listener.port, short_wait_ms));
        ASSERT_EQ(lumo_tcp_socket::connected, socket.state);
        peer = listener.accept_one();
        ASSERT_NE(-1, peer);
    }

    // These two checks are what every failure and close below is expected to leave behind.
    static void expect_closed(const lumo_tcp_socket &socket)
    {
        EXPECT_EQ(lumo_tcp_socket::unconnected, socket.state);
        EXPECT_EQ(-1, socket.socket.handle);
    }
};

TEST_F(TcpSocket, StartsUnconnected)
{
    lumo_tcp_socket socket;
    EXPECT_EQ(nullptr, socket.ssl);
    EXPECT_EQ(0, socket.ssl_enabled);
    EXPECT_EQ(-1, socket.socket.handle);
    EXPECT_EQ(0, socket.read_error);
    EXPECT_EQ(0, socket.last_error);
    EXPECT_EQ(lumo_tcp_socket::unconnected, socket.state);
    EXPECT_EQ(lumo_tcp_socket::unconnected, socket.poll_state());
}

TEST_F(TcpSocket, MovesBytesBothWaysUntilThePeerCloses)
{
    lumo_tcp_socket socket;
    connect(socket);
    EXPECT_EQ(0, socket.last_error);
    EXPECT_EQ(lumo_tcp_socket::connected, socket.poll_state());
    EXPECT_EQ(5, socket.nonblocking_write("hello", 5, short_wait_ms));
    EXPECT_EQ("hello", read_some(peer));
    ASSERT_EQ(5, send(peer, "world", 5, 0));
    char buffer[64];
    ASSERT_EQ(5, socket.wait_nonblocking_read(buffer, sizeof buffer, short_wait_ms));
    EXPECT_EQ("world", std::string(buffer, 5));
    ASSERT_EQ(3, send(peer, "end", 3, 0));
    ::close(peer);
    peer = -1;
    // What was sent before the close is still delivered, then the orderly end.
    ASSERT_EQ(3, socket.wait_nonblocking_read(buffer, sizeof buffer, short_wait_ms));
    // The three bytes come first; only the next read reports the close, as -1 with read_error
    // still 0 and the socket closed.
    EXPECT_EQ(-1, socket.wait_nonblocking_read(buffer, sizeof buffer, short_wait_ms));
    EXPECT_EQ(0, socket.read_error);
    expect_closed(socket);
    EXPECT_EQ(lumo_tcp_socket::unconnected, socket.poll_state());
}

TEST_F(TcpSocket, ConnectsAgainAfterClose)
{
    lumo_tcp_socket socket;
    connect(socket);
    socket.close();
    expect_closed(socket);
    ::close(peer);
    // After close the same object connects again to the same listener.
    connect(socket);
    EXPECT_EQ(2, socket.nonblocking_write("ok", 2, short_wait_ms));
    EXPECT_EQ("ok", read_some(peer));
    socket.close();
}

TEST_F(TcpSocket, NothingThereIsNoFailure)
{
    lumo_tcp_socket socket;
    connect(socket);
    char buffer[16];
    // With nothing waiting, a read returns 0 rather than -1 but still records -30, and the
    // connection stays up.
    EXPECT_EQ(0, socket.nonblocking_read(buffer, sizeof buffer));
    EXPECT_EQ(-30, socket.read_error);
    auto start = std::chrono::steady_clock::now();
    // With a 50 ms limit the wait must sleep close to that long before giving up with 0; 45 allows
    // for timer slack.
    EXPECT_EQ(0, socket.wait_nonblocking_read(buffer, sizeof buffer, 50));
    EXPECT_GE(elapsed_ms(start), 45);
    // No buffer or no room: nothing happens.
    EXPECT_EQ(0, socket.wait_nonblocking_read(nullptr, 16, short_wait_ms));
    EXPECT_EQ(0, socket.nonblocking_read(buffer, 0));
    EXPECT_EQ(0, socket.nonblocking_write(nullptr, 4, short_wait_ms));
    EXPECT_EQ(0, socket.nonblocking_write("x", 0, short_wait_ms));
    EXPECT_EQ(lumo_tcp_socket::connected, socket.state);
    socket.close();
}

TEST_F(TcpSocket, SignalDoesNotEndAWait)
{
    lumo_tcp_socket socket;
    connect(socket);
    char buffer[16];
    // A signal 20 ms into a 5000 ms wait must not make the read fail. The call returns 0 in under
    // 4000 ms and the socket stays connected.
    interrupt_after_ms(20);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, socket.wait_nonblocking_read(buffer, sizeof buffer, 5000));
    EXPECT_LT(elapsed_ms(start), 4000);
    EXPECT_EQ(lumo_tcp_socket::connected, socket.state);
    socket.close();
}

TEST_F(TcpSocket, NotConnectedReadsAndWritesChangeNothing)
{
    lumo_tcp_socket socket;
    char buffer[16];
    testing::internal::CaptureStdout();
    // On an unconnected socket, reads record -44 in read_error and writes record it in last_error,
    // with nothing printed.
    EXPECT_EQ(-1, socket.nonblocking_read(buffer, sizeof buffer));
    EXPECT_EQ(-44, socket.read_error);
    socket.read_error = 0;
    EXPECT_EQ(-1, socket.wait_nonblocking_read(nullptr, 0, 0)); // the state test comes first
    EXPECT_EQ(-44, socket.read_error);
    EXPECT_EQ(-1, socket.nonblocking_write("x", 1, 0));
    EXPECT_EQ(-44, socket.last_error);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(lumo_tcp_socket::unconnected, socket.state);
}

TEST_F(TcpSocket, RefusedConnect)
{
    lumo_tcp_socket socket;
    // No one listens on unused_port, so the connect is refused: -40 and a closed socket.
    EXPECT_EQ(-1, socket.start_nonblocking_connect(loopback_address(0), unused_port(), short_wait_ms));
    EXPECT_EQ(-40, socket.last_error);
    expect_closed(socket);
}

// Polls a connect begun without waiting until it is over (bounded); the final state.
int32_t poll_until_settled(lumo_tcp_socket &socket)
{
    // Loops while either connecting flag is set, waiting up to 10 ms each round for the events the
    // socket asks for. 200 rounds bound it at about 2 s.
    for (int i = 0; i < 200 && (socket.poll_state() & (lumo_tcp_socket::connecting | lumo_tcp_socket::ssl_connecting));
         i++)
        lumo_socket_wait(socket.socket.handle, socket.wanted_events(), 10);
    return socket.state;
}

TEST_F(TcpSocket, ConnectBegunWithoutWaitingIsFinishedByPolling)
{
    lumo_tcp_socket socket;
    int32_t begun = socket.begin_connect(loopback_address(0), listener.port);
    ASSERT_GE(begun, 0);
    // A nonzero result means the connect finished at once and no events are wanted; 0 means it is
    // under way and waits to become writable.
    EXPECT_EQ(begun ? 0 : static_cast<int>(LUMO_SOCKET_WRITABLE), socket.wanted_events());
    EXPECT_EQ(lumo_tcp_socket::connected, poll_until_settled(socket));
    EXPECT_EQ(0, socket.last_error);
    EXPECT_EQ(0, socket.wanted_events());
    peer = listener.accept_one();
    EXPECT_EQ(2, socket.nonblocking_write("ok", 2, short_wait_ms));
    EXPECT_EQ("ok", read_some(peer));
    // begin_connect on a connected socket is refused with -43.
    EXPECT_EQ(-1, socket.begin_connect(loopback_address(0), listener.port));
    EXPECT_EQ(-43, socket.last_error);
    socket.close();
}

TEST_F(TcpSocket, RefusedConnectBegunWithoutWaiting)
{
    lumo_tcp_socket socket;
    int32_t begun = socket.begin_connect(loopback_address(0), unused_port());
    // On loopback the refusal may be known at once, in which case begin_connect itself fails.
    // Otherwise polling must settle the socket as unconnected; either way the code is -40.
    if (begun == 0) {
        EXPECT_EQ(lumo_tcp_socket::unconnected, poll_until_settled(socket));
    }
    EXPECT_EQ(-40, socket.last_error);
    expect_closed(socket);
}

TEST_F(TcpSocket, ConnectBegunWithoutWaitingStaysUnderWayWhileTheListenerIsFull)
{
    // The two queued connects fill this listener, so the connect below cannot complete and stays
    // under way.
    test_listener full(0);
    lumo_network_socket queued[2];
    for (lumo_network_socket &socket : queued) {
        socket.create();
        socket.connect(loopback_address(full.port));
    }
    lumo_tcp_socket socket;
    EXPECT_EQ(0, socket.begin_connect(loopback_address(0), full.port));
    EXPECT_EQ(lumo_tcp_socket::connecting, socket.poll_state());
    EXPECT_EQ(LUMO_SOCKET_WRITABLE, socket.wanted_events());
    socket.close();
    expect_closed(socket);
}

TEST_F(TcpSocket, ConnectTimeLimit)
{
    test_listener full(0);
    lumo_network_socket queued[2];
    for (lumo_network_socket &socket : queued) { // fill the listener's queue: later connects hang
        socket.create();
        socket.connect(loopback_address(full.port));
    }
    // A limit of 0 must fail at once and 100 must wait about that long; both record -41 and close.
    for (int32_t limit : {0, 100}) {
        lumo_tcp_socket socket;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, socket.start_nonblocking_connect(loopback_address(0), full.port, limit));
        // 5 ms under allows for timer rounding, and 2000 over bounds the wait.
        EXPECT_GE(elapsed_ms(start), limit - 5);
        EXPECT_LT(elapsed_ms(start), limit + 2000);
        EXPECT_EQ(-41, socket.last_error);
        expect_closed(socket);
    }
}

TEST_F(TcpSocket, ConnectRefusedWhileConnectedOrConnecting)
{
    lumo_tcp_socket socket;
    connect(socket);
    lumo_socket_handle handle = socket.socket.handle;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, socket.start_nonblocking_connect(loopback_address(0), listener.port, short_wait_ms));
    EXPECT_EQ(-43, socket.last_error);
    EXPECT_EQ(handle, socket.socket.handle);
    EXPECT_EQ(lumo_tcp_socket::connected, socket.state);
    // Connects finish inside the call, so "under way" is only seen when a caller sets it.
    socket.state = lumo_tcp_socket::connecting;
    EXPECT_EQ(-1, socket.start_nonblocking_connect(loopback_address(0), listener.port, short_wait_ms));
    // While marked connecting, a new connect is refused with -31 instead of -43, and the open
    // handle is kept.
    EXPECT_EQ(-31, socket.last_error);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(handle, socket.socket.handle);
    socket.close();
}

TEST_F(TcpSocket, ConnectClosesAHandleLeftOpen)
{
    lumo_tcp_socket socket;
    connect(socket);
    socket.state = lumo_tcp_socket::unconnected; // as if the connection had been dropped without a close
    testing::internal::CaptureStdout();
    // The stale handle is closed with a notice and a new connection is made; TearDown's descriptor
    // count confirms the old one is gone.
    ASSERT_EQ(1, socket.start_nonblocking_connect(loopback_address(0), listener.port, short_wait_ms));
    EXPECT_EQ("Error in lumo_tcp_socket::start_nonblocking_connect(), socket not closed.\n",
              testing::internal::GetCapturedStdout());
    // The first connection's peer is closed by TearDown, so this second one is closed here.
    int second = listener.accept_one();
    ::close(second);
    socket.close();
}

TEST_F(TcpSocket, NoSocketLeft)
{
    lumo_tcp_socket socket;
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit none = saved;
    none.rlim_cur = 0;
    int port = listener.port; // nothing may need a descriptor while none can be had
    lumo_ipv4_address address = loopback_address(0);
    testing::internal::CaptureStdout();
    // Only the connect runs under the zero limit. The limit is restored before any checks, so
    // gtest can open files again.
    setrlimit(RLIMIT_NOFILE, &none);
    int32_t result = socket.start_nonblocking_connect(address, port, short_wait_ms);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ("Error in lumo_tcp_socket::start_nonblocking_connect(), unable to create new socket?\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, result);
    EXPECT_EQ(-13, socket.last_error);
    expect_closed(socket);
}

TEST_F(TcpSocket, PeerReset)
{
    lumo_tcp_socket socket;
    connect(socket);
    // An abortive close from the peer makes the next read fail with -21 and close the socket.
    reset_connection(peer);
    peer = -1;
    char buffer[16];
    EXPECT_EQ(-1, socket.wait_nonblocking_read(buffer, sizeof buffer, short_wait_ms));
    EXPECT_EQ(-21, socket.read_error);
    expect_closed(socket);
}

TEST_F(TcpSocket, WriteToAResetPeerFailsWithoutSignal)
{
    lumo_tcp_socket socket;
    connect(socket);
    reset_connection(peer);
    peer = -1;
    // Writes may still succeed into the local buffer after the reset, so the loop retries until
    // one fails, and either -21 or -20 is accepted. The startup run by the environment leaves
    // SIGPIPE ignored, so the failing write cannot end the program.
    int32_t result = 0;
    for (int i = 0; i < 100 && result >= 0; i++)
        result = socket.nonblocking_write("data", 4, short_wait_ms);
    EXPECT_EQ(-1, result);
    EXPECT_TRUE(socket.last_error == -21 || socket.last_error == -20) << socket.last_error;
    expect_closed(socket);
}

TEST_F(TcpSocket, WriteAfterShutdown)
{
    lumo_tcp_socket socket;
    connect(socket);
    // Shutting down the write side beneath the socket makes its next write fail with -20.
    shutdown(socket.socket.handle, SHUT_WR);
    EXPECT_EQ(-1, socket.nonblocking_write("data", 4, short_wait_ms));
    EXPECT_EQ(-20, socket.last_error);
    expect_closed(socket);
}

TEST_F(TcpSocket, WriteWaitTimesOutWhenThePeerDoesNotRead)
{
    lumo_tcp_socket socket;
    connect(socket);
    // Small send and receive buffers make both sides fill quickly; 4096 is only the size requested
    // of the kernel.
    int small = 4096;
    setsockopt(socket.socket.handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    static char block[65536];
    int32_t written = 1;
    for (int i = 0; i < 10000 && written > 0; i++) // until the buffers on both sides are full
        written = socket.nonblocking_write(block, sizeof block, 0);
    // A write with a 0 ms wait that finds no room returns 0, not -1.
    ASSERT_EQ(0, written);
    auto start = std::chrono::steady_clock::now();
    // With still no room, a 100 ms wait must spend about that long and return 0, leaving the
    // connection up.
    EXPECT_EQ(0, socket.nonblocking_write(block, sizeof block, 100));
    EXPECT_GE(elapsed_ms(start), 95);
    EXPECT_EQ(lumo_tcp_socket::connected, socket.state);
    socket.close();
}

TEST_F(TcpSocket, SslChoiceOnlyWhileUnconnected)
{
    lumo_tcp_socket socket;
    testing::internal::CaptureStdout();
    // Enabling twice succeeds both times, but the second call prints that SSL is already on;
    // disable_ssl switches it back off.
    EXPECT_EQ(1, socket.enable_ssl());
    EXPECT_EQ(1, socket.enable_ssl());
    EXPECT_EQ(1, socket.ssl_enabled);
    EXPECT_EQ(1, socket.disable_ssl());
    EXPECT_EQ(0, socket.ssl_enabled);
    EXPECT_EQ("Error in lumo_server_socket_writeable::make_ssl_capable(), socket already SSL enabled.\n",
              testing::internal::GetCapturedStdout());
    connect(socket);
    testing::internal::CaptureStdout();
    // Once connected, both switches are refused with 0 and a notice, and ssl_enabled keeps its
    // value.
    EXPECT_EQ(0, socket.enable_ssl());
    EXPECT_EQ(0, socket.disable_ssl());
    EXPECT_EQ("Error in lumo_tcp_socket::enable_ssl(), socket not in unconnected state.\n"
              "Error in lumo_tcp_socket::disable_ssl(), socket not in unconnected state.\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, socket.ssl_enabled);
    socket.close();
}

TEST_F(TcpSocket, PeerNameLength)
{
    lumo_tcp_socket socket;
    std::string longest(255, 'a');
    // 255 characters is the longest accepted name. One more is refused with a notice and keeps the
    // old name, and nullptr clears the name to empty.
    EXPECT_EQ(1, socket.set_peer_name(longest.c_str()));
    EXPECT_EQ(longest, socket.peer_name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, socket.set_peer_name((longest + "a").c_str()));
    EXPECT_EQ("Error in lumo_tcp_socket::set_peer_name(), name too long.\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(longest, socket.peer_name);
    EXPECT_EQ(1, socket.set_peer_name(nullptr));
    EXPECT_STREQ("", socket.peer_name);
}

// This program never runs init_ssl, so there is no TLS context.
TEST_F(TcpSocket, TlsWithoutContextFailsAndCloses)
{
    lumo_tcp_socket socket;
    socket.enable_ssl();
    testing::internal::CaptureStdout();
    // With SSL on and no context, the connect fails in ssl_try_connect. It prints the allocation
    // error and an error line with code 0, records -21 and closes the socket.
    EXPECT_EQ(-1, socket.start_nonblocking_connect(loopback_address(0), listener.port, short_wait_ms));
    EXPECT_EQ("Unable to allocate SSL struct in lumo_tcp_socket::ssl_try_connect(), did you run "
              "lumo_ssl_network_startup()?\n"
              "error:00000000:lib(0)::reason(0) - err code 0.\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(-21, socket.last_error);
    expect_closed(socket);
}

TEST_F(TcpSocket, HandshakeStepsOutOfOrder)
{
    lumo_tcp_socket socket;
    socket.enable_ssl();
    testing::internal::CaptureStdout();
    // Calling the TLS steps on an unconnected socket fails with -21 each time. last_error is reset
    // between the calls so the second code is its own.
    EXPECT_EQ(-1, socket.ssl_try_connect(0));
    EXPECT_EQ(-21, socket.last_error);
    socket.last_error = 0;
    EXPECT_EQ(-1, socket.ssl_retry_connect());
    EXPECT_EQ(-21, socket.last_error);
    EXPECT_EQ("Error in lumo_tcp_socket::ssl_try_connect(), socket not in connecting state.\n"
              "Error in lumo_tcp_socket::ssl_retry_connect(), NULL ssl context?\n",
              testing::internal::GetCapturedStdout());
    expect_closed(socket);
}

TEST_F(TcpSocket, DestroyedOpenSocketIsClosed)
{
    testing::internal::CaptureStdout();
    {
        // Left connected on purpose: the destructor must print its notice, and TearDown's count
        // then shows the handle was closed.
        lumo_tcp_socket socket;
        connect(socket);
    }
    EXPECT_EQ("Error in ~lumo_tcp_socket(), socket not closed.\n", testing::internal::GetCapturedStdout());
}

} // namespace
