/*
 * Tests the POSIX socket layer: how errno values map to the library's negative result codes, and
 * which of those codes mean try again. It also checks that SIGPIPE is ignored after start-up, and
 * exercises a non-blocking socket's create, connect, send, receive and wait calls against loopback
 * listeners. Error cases are forced by a bad address, an empty network namespace, a zero
 * descriptor limit and a signal during a wait. The fixture compares the count of open descriptors
 * before and after each test, so every socket and listener must be closed by its end.
 */
#include "platform/socket_stack.h"
#include "platform/socket_test_support.h"
#include "platform/wait_many_expectations.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

class SocketStack : public testing::Test {
protected:
    // Taken when the fixture is built, before the test body opens anything, so a leaked socket
    // makes TearDown's count differ.
    int descriptors_before = open_descriptor_count();
    void TearDown() override { EXPECT_EQ(descriptors_before, open_descriptor_count()); }
};

TEST(SocketErrorCodes, MapEveryErrorNumber)
{
    struct row {
        int error;
        int32_t code;
    } rows[] = {
        {0, -2},           {EINTR, -32},        {EBADF, -11},        {EINVAL, -11},      {ENOTSOCK, -11},
        {EFAULT, -12},     {EMFILE, -13},       {ENFILE, -13},       {ENOBUFS, -14},     {ENOMEM, -14},
        {EMSGSIZE, -15},   {EADDRINUSE, -16},   {ESHUTDOWN, -20},    {EPIPE, -20},       {ECONNABORTED, -21},
        {ECONNRESET, -21}, {EHOSTDOWN, -22},    {EHOSTUNREACH, -23}, {ENETDOWN, -24},    {ENETUNREACH, -25},
        {ENETRESET, -26},  {EWOULDBLOCK, -30},  {EAGAIN, -30},       {EINPROGRESS, -31}, {ECONNREFUSED, -40},
        {ETIMEDOUT, -41},  {EALREADY, -42},     {EISCONN, -43},      {ENOTCONN, -44},    {EACCES, -1},
        {EADDRNOTAVAIL, -1}, {ENOENT, -1},
    };
    // Each errno is checked both when passed directly and when read back from errno by
    // lumo_socket_error_code, so both paths must follow one table.
    for (const row &r : rows) {
        EXPECT_EQ(r.code, lumo_socket_error_from_errno(r.error)) << "errno " << r.error;
        errno = r.error;
        EXPECT_EQ(r.code, lumo_socket_error_code()) << "errno " << r.error;
    }
}

TEST(SocketErrorCodes, OnlyFourCodesAskForARepeat)
{
    for (int32_t code = -50; code <= 5; code++) {
        // The try-again codes are -30 (EWOULDBLOCK and EAGAIN), -31 (EINPROGRESS), -32 (EINTR) and
        // -2, the code for errno 0. Every other code from -50 to 5 must give 0.
        int expected = code == -30 || code == -31 || code == -32 || code == -2;
        EXPECT_EQ(expected, lumo_socket_error_would_block(code)) << code;
    }
}

TEST(SocketStackStart, IgnoresSigpipe)
{
    ASSERT_EQ(1, lumo_socket_stack_start());
    struct sigaction current = {};
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(SIG_IGN, current.sa_handler);
}

TEST_F(SocketStack, CreatesNonBlockingCloseOnExecSockets)
{
    lumo_network_socket socket;
    EXPECT_EQ(-1, socket.handle);
    ASSERT_EQ(1, socket.create());
    EXPECT_TRUE(fcntl(socket.handle, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(socket.handle, F_GETFD) & FD_CLOEXEC);
    socket.close();
    EXPECT_EQ(-1, socket.handle);
    socket.close(); // closing twice does nothing
    ASSERT_EQ(1, socket.create()); // the destructor closes this one
}

TEST_F(SocketStack, CallsReportTheirCodes)
{
    test_listener listener;
    lumo_network_socket socket;
    // A socket with handle -1 yields -11, the same code EBADF maps to.
    EXPECT_EQ(-11, socket.receive(nullptr, 0)); // no handle
    ASSERT_EQ(1, socket.create());
    char byte;
    EXPECT_EQ(-44, socket.receive(&byte, 1)); // not connected
    int32_t result = socket.connect(loopback_address(listener.port));
    EXPECT_TRUE(result == 0 || result == -31) << result;
    // A non-blocking connect may return 0 at once or -31 while in progress. Becoming writable with
    // no pending error means it completed.
    ASSERT_EQ(LUMO_SOCKET_WRITABLE, lumo_socket_wait(socket.handle, LUMO_SOCKET_WRITABLE, 1000));
    EXPECT_EQ(0, socket.pending_error());
    for (int i = 0; i < 3 && result != -43; i++) // a completed connect may report success once more
        result = socket.connect(loopback_address(listener.port));
    EXPECT_EQ(-43, result);
    EXPECT_EQ(-30, socket.receive(&byte, 1)); // nothing there yet
    EXPECT_EQ(0, lumo_socket_wait(socket.handle, LUMO_SOCKET_READABLE, 0));
    // Address 1 cannot be read, so the kernel fails the send with EFAULT, code -12.
    EXPECT_EQ(-12, socket.send(reinterpret_cast<const void *>(1), 10)); // bad address
    EXPECT_EQ(3, socket.send("abc", 3));
    int peer = listener.accept_one();
    EXPECT_EQ("abc", read_some(peer));
    ASSERT_EQ(3, send(peer, "xyz", 3, 0));
    EXPECT_EQ(LUMO_SOCKET_READABLE, lumo_socket_wait(socket.handle, LUMO_SOCKET_READABLE, 1000));
    char buffer[8];
    EXPECT_EQ(3, socket.receive(buffer, sizeof buffer));
    // After the writing side is shut down, a send fails with EPIPE, code -20.
    shutdown(socket.handle, SHUT_WR);
    EXPECT_EQ(-20, socket.send("abc", 3)); // no SIGPIPE: the process lives on
    reset_connection(peer);
    ASSERT_GT(lumo_socket_wait(socket.handle, LUMO_SOCKET_READABLE, 1000), 0);
    // Once the peer resets the connection, receive reports ECONNRESET as -21.
    EXPECT_EQ(-21, socket.receive(buffer, sizeof buffer));
}

TEST_F(SocketStack, RefusedConnectShowsAsPendingError)
{
    lumo_network_socket socket;
    ASSERT_EQ(1, socket.create());
    int32_t result = socket.connect(loopback_address(unused_port()));
    // -31 means the refusal arrives later, and it is read through pending_error after the socket
    // wakes.
    if (result == -31) {
        int32_t ready = lumo_socket_wait(socket.handle, LUMO_SOCKET_WRITABLE, 1000);
        EXPECT_TRUE(ready & LUMO_SOCKET_WRITABLE) << ready; // a failed connect also wakes a writer
        result = socket.pending_error();
    }
    EXPECT_EQ(-40, result);
    EXPECT_EQ(0, socket.pending_error()); // asking cleared it
}

TEST_F(SocketStack, ConnectToAFullBacklogStaysInProgress)
{
    test_listener listener(0);
    lumo_network_socket queued[2], waiting;
    for (lumo_network_socket &socket : queued) { // fill the listener's queue
        ASSERT_EQ(1, socket.create());
        socket.connect(loopback_address(listener.port));
    }
    ASSERT_EQ(1, waiting.create());
    int32_t result = -31;
    for (int i = 0; i < 3 && result == -31; i++) // until a connect is left hanging
        result = waiting.connect(loopback_address(listener.port));
    // -42 is the EALREADY code: the earlier connect on this socket is still pending because the
    // listener's queue is full.
    ASSERT_EQ(-42, result);
    // The pending connect does not complete, so the socket stays unwritable for the 50 ms wait.
    EXPECT_EQ(0, lumo_socket_wait(waiting.handle, LUMO_SOCKET_WRITABLE, 50));
}

TEST_F(SocketStack, NetworkUnreachableInAnEmptyNamespace)
{
    pid_t child = fork();
    if (child == 0) { // a network namespace of its own, with not even the loopback device up
        lumo_network_socket socket;
        if (unshare(CLONE_NEWNET) != 0 || !socket.create())
            _exit(100);
        // The exit status carries the negated result, so -25, the ENETUNREACH code, arrives as 25;
        // 100 marks a failed setup.
        _exit(-socket.connect(loopback_address(80)));
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(25, WEXITSTATUS(status));
}

TEST_F(SocketStack, TooManyOpenDescriptors)
{
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // With a soft limit of 0 no new descriptor can be opened, so create fails with EMFILE, code
    // -13. The code is read before setrlimit can change errno.
    low.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &low);
    lumo_network_socket socket;
    int created = socket.create();
    int32_t code = lumo_socket_error_code();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(0, created);
    EXPECT_EQ(-1, socket.handle);
    EXPECT_EQ(-13, code);
}

TEST_F(SocketStack, WaitIsInterruptedBySignals)
{
    test_listener listener; // nobody connects, so it never becomes readable
    auto start = std::chrono::steady_clock::now();
    interrupt_after_ms(20);
    // -32 is the EINTR code; the wait must end soon after the interruption rather than run out its
    // 5000 ms.
    EXPECT_EQ(-32, lumo_socket_wait(listener.fd, LUMO_SOCKET_READABLE, 5000));
    EXPECT_LT(elapsed_ms(start), 4000);
}

TEST_F(SocketStack, WaitHandlesAnyDescriptorNumber)
{
    // Descriptor 1 << 20, that is 1048576, is not open and must come back as -11.
    EXPECT_EQ(-11, lumo_socket_wait(1 << 20, LUMO_SOCKET_READABLE, 0));
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // Descriptor 1500 can exist only if the soft limit can be raised to 2000.
    if (saved.rlim_max < 2000)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = saved;
    raised.rlim_cur = 2000;
    setrlimit(RLIMIT_NOFILE, &raised);
    test_listener listener;
    lumo_network_socket socket;
    ASSERT_EQ(1, socket.create());
    // Beyond what select's fixed-size descriptor set can hold.
    int high = dup2(socket.handle, 1500);
    ASSERT_EQ(1500, high);
    ::close(socket.handle);
    socket.handle = high;
    socket.connect(loopback_address(listener.port));
    EXPECT_EQ(LUMO_SOCKET_WRITABLE, lumo_socket_wait(socket.handle, LUMO_SOCKET_WRITABLE, 1000));
    socket.close();
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(SocketStack, WaitManyReportsEachHandle)
{
    int quiet[2], talking[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, quiet));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, talking));
    ASSERT_EQ(1, write(talking[1], "x", 1));
    // The third handle, 1 << 20, is not open; the shared expectations check what is reported for
    // each handle.
    expect_wait_many_reports_each_handle(quiet[0], talking[0], 1 << 20);
    for (int fd : {quiet[0], quiet[1], talking[0], talking[1]})
        ::close(fd);
}

} // namespace
