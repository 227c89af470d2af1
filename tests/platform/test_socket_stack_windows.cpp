// Winsock under the library's socket calls: start-up, the WSA errors mapped onto the socket
// result codes, non-blocking connects and waits against listeners on 127.0.0.1.
#include <gtest/gtest.h>

#include <winsock2.h>

#include "platform/socket_stack.h"
#include "platform/wait_many_expectations.h"
#include "platform/winsock_test_support.h"

namespace {

class SocketStackWindows : public testing::Test {
protected:
    // Winsock is started once for all tests of the suite, before any socket call.
    static void SetUpTestSuite() { ASSERT_EQ(1, lumo_socket_stack_start()); }
};

} // namespace

TEST_F(SocketStackWindows, WsaErrorsMapOntoTheResultCodes)
{
    // Besides the POSIX cases, WSAEDISCON also maps to -20, and WSANOTINITIALISED maps to -10, the
    // code for a socket layer that was not started.
    const int pairs[][2] = {
        {0, -2},          {WSAEINTR, -32},        {WSAEBADF, -11},     {WSAEINVAL, -11},
        {WSAENOTSOCK, -11}, {WSAEFAULT, -12},     {WSAEMFILE, -13},    {WSAENOBUFS, -14},
        {WSAEMSGSIZE, -15}, {WSAEADDRINUSE, -16}, {WSAESHUTDOWN, -20}, {WSAEDISCON, -20},
        {WSAECONNABORTED, -21}, {WSAECONNRESET, -21}, {WSAEHOSTDOWN, -22}, {WSAEHOSTUNREACH, -23},
        {WSAENETDOWN, -24}, {WSAENETUNREACH, -25}, {WSAENETRESET, -26}, {WSAEWOULDBLOCK, -30},
        {WSAEINPROGRESS, -31}, {WSAECONNREFUSED, -40}, {WSAETIMEDOUT, -41}, {WSAEALREADY, -42},
        {WSAEISCONN, -43},  {WSAENOTCONN, -44},   {WSANOTINITIALISED, -10}, {WSAEACCES, -1},
    };
    for (const auto &pair : pairs)
        EXPECT_EQ(pair[1], lumo_socket_error_from_errno(pair[0])) << pair[0];
    // lumo_socket_error_code reads the thread's last Winsock error, so setting it here makes it
    // return -30.
    WSASetLastError(WSAEWOULDBLOCK);
    EXPECT_EQ(-30, lumo_socket_error_code());
    EXPECT_EQ(1, lumo_socket_error_would_block(-30));
    EXPECT_EQ(0, lumo_socket_error_would_block(-40));
}

TEST_F(SocketStackWindows, NonBlockingConnectReadAndOrderlyEnd)
{
    winsock_listener server;
    lumo_network_socket socket;
    ASSERT_EQ(1, socket.create());
    int32_t result = socket.connect(winsock_loopback(server.port));
    EXPECT_TRUE(result == 0 || result == -30) << result; // WSAEWOULDBLOCK: a non-blocking connect
    // Becoming writable with no pending error shows the connect completed.
    ASSERT_EQ(LUMO_SOCKET_WRITABLE, lumo_socket_wait(socket.handle, LUMO_SOCKET_WRITABLE, 2000));
    EXPECT_EQ(0, socket.pending_error());
    SOCKET peer = accept(server.handle, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, peer);
    char buffer[16];
    EXPECT_EQ(-30, socket.receive(buffer, sizeof buffer)); // nothing there yet, and no waiting
    // A zero timeout polls once, and with nothing to read it gives 0.
    EXPECT_EQ(0, lumo_socket_wait(socket.handle, LUMO_SOCKET_READABLE, 0));
    ::send(peer, "hello", 5, 0);
    ASSERT_EQ(LUMO_SOCKET_READABLE, lumo_socket_wait(socket.handle, LUMO_SOCKET_READABLE, 2000));
    EXPECT_EQ(5, socket.receive(buffer, sizeof buffer));
    EXPECT_EQ(4, socket.send("ping", 4));
    closesocket(peer);
    ASSERT_GT(lumo_socket_wait(socket.handle, LUMO_SOCKET_READABLE, 2000), 0);
    // After the peer closes, the socket turns readable and receive returns 0, the orderly end of
    // the stream.
    EXPECT_EQ(0, socket.receive(buffer, sizeof buffer));
    socket.close();
    EXPECT_EQ(-1, socket.handle);
}

TEST_F(SocketStackWindows, RefusedConnectShowsInTheErrorSet)
{
    int port;
    {
        winsock_listener probe; // a port on which nothing listens once it is closed
        port = probe.port;
    }
    lumo_network_socket socket;
    ASSERT_EQ(1, socket.create());
    int32_t result = socket.connect(winsock_loopback(port));
    // -30 means the outcome is not known yet; the wait and pending_error then give it.
    if (result == -30) {
        int32_t ready = lumo_socket_wait(socket.handle, LUMO_SOCKET_WRITABLE, 5000);
        ASSERT_GT(ready, 0);
        // Here a refused connect is reported with the LUMO_SOCKET_ERROR flag set in the wait's
        // result.
        EXPECT_TRUE(ready & LUMO_SOCKET_ERROR) << ready;
        result = socket.pending_error();
    }
    // Whether refused at once or after the wait, the result must be the same refused code.
    EXPECT_EQ(LUMO_SOCKET_REFUSED, result);
}

TEST_F(SocketStackWindows, WaitTimesOutAndClosedHandleIsBad)
{
    winsock_listener server;
    lumo_network_socket socket;
    ASSERT_EQ(1, socket.create());
    socket.connect(winsock_loopback(server.port));
    ASSERT_EQ(LUMO_SOCKET_WRITABLE, lumo_socket_wait(socket.handle, LUMO_SOCKET_WRITABLE, 2000));
    // The socket is connected but nothing has been sent, so a 50 ms wait for reading times out
    // with 0.
    EXPECT_EQ(0, lumo_socket_wait(socket.handle, LUMO_SOCKET_READABLE, 50));
    lumo_socket_handle stale = socket.handle;
    socket.close();
    // The closed handle's value is kept so that waiting on it shows LUMO_SOCKET_BAD_HANDLE.
    EXPECT_EQ(LUMO_SOCKET_BAD_HANDLE, lumo_socket_wait(stale, LUMO_SOCKET_READABLE, 0));
}

TEST_F(SocketStackWindows, WaitManyReportsEachHandle)
{
    winsock_listener server;
    lumo_network_socket quiet, talking, closed;
    for (lumo_network_socket *socket : {&quiet, &talking, &closed}) {
        ASSERT_EQ(1, socket->create());
        socket->connect(winsock_loopback(server.port));
        ASSERT_EQ(LUMO_SOCKET_WRITABLE, lumo_socket_wait(socket->handle, LUMO_SOCKET_WRITABLE, 2000));
    }
    // Two of the three connections are accepted; the third socket is closed from this side,
    // leaving only a stale handle.
    SOCKET quiet_peer = accept(server.handle, nullptr, nullptr);
    SOCKET talking_peer = accept(server.handle, nullptr, nullptr);
    ::send(talking_peer, "x", 1, 0);
    lumo_socket_handle stale = closed.handle;
    closed.close();
    // Waiting until the byte has arrived keeps the shared check from racing the send.
    ASSERT_EQ(LUMO_SOCKET_READABLE, lumo_socket_wait(talking.handle, LUMO_SOCKET_READABLE, 2000));
    // A closed handle fails a select; it is marked and the others are still reported.
    expect_wait_many_reports_each_handle(quiet.handle, talking.handle, stale);
    closesocket(quiet_peer);
    closesocket(talking_peer);
}

TEST_F(SocketStackWindows, WaitManyOnNoSocketWaitsItsTime)
{
    // select refuses empty sets; the wait for retries with no download running still lasts.
    lumo_socket_handle none[] = {-1, -1};
    int wanted[] = {LUMO_SOCKET_READABLE, LUMO_SOCKET_WRITABLE};
    // Seeded with 7 so the test sees that each entry is overwritten with 0.
    int found[2] = {7, 7};
    DWORD start = GetTickCount();
    // With both handles -1 the call must still report 0 and fill found after its full wait.
    EXPECT_EQ(0, lumo_socket_wait_many(none, wanted, found, 2, 200));
    // 150 rather than 200 allows for GetTickCount's coarse step.
    EXPECT_GE(GetTickCount() - start, 150u);
    EXPECT_EQ(0, found[0]);
    EXPECT_EQ(0, found[1]);
}

TEST_F(SocketStackWindows, ResolverFindsTheLoopbackName)
{
    uint32_t address = 0;
    ASSERT_EQ(1, lumo_lookup_ipv4_address("localhost", &address));
    // The address comes back in network byte order, hence htonl on INADDR_LOOPBACK.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), address);
}
