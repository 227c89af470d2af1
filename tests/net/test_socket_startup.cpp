/*
 * Checks that check_socket_stack_startup prints its notice and sets SIGPIPE to ignored on the
 * first call, and does nothing visible on a second.
 */
#include "net/socket_startup.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

TEST(SocketStartup, StartsOnceAndIgnoresSigpipe)
{
    // Resetting to the default first proves the call itself sets the ignore.
    signal(SIGPIPE, SIG_DFL);
    testing::internal::CaptureStdout();
    check_socket_stack_startup();
    EXPECT_EQ("check_socket_stack_startup(), WSAStartup success.\n", testing::internal::GetCapturedStdout());
    struct sigaction current = {};
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(SIG_IGN, current.sa_handler);

    testing::internal::CaptureStdout();
    check_socket_stack_startup();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

} // namespace
