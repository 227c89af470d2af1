// What a wait over several handles must report, on either system: each entry by what it asked
// for (one socket may stand twice, asking for different things), an unused entry (-1) never,
// and a handle that is no longer a socket as -1 on its own, while the others are still reported.
#ifndef FERNWHEEL_TESTS_PLATFORM_WAIT_MANY_EXPECTATIONS_H
#define FERNWHEEL_TESTS_PLATFORM_WAIT_MANY_EXPECTATIONS_H

#include <gtest/gtest.h>

#include "platform/socket_stack.h"

// quiet: a connected socket with nothing to read; talking: one with a byte to read; stale: a
// handle that is no longer a socket.
inline void expect_wait_many_reports_each_handle(lumo_socket_handle quiet, lumo_socket_handle talking,
                                                 lumo_socket_handle stale)
{
    lumo_socket_handle handles[] = {quiet, -1, talking, quiet, stale};
    int wanted[] = {LUMO_SOCKET_READABLE, LUMO_SOCKET_READABLE, LUMO_SOCKET_READABLE, LUMO_SOCKET_WRITABLE,
                    LUMO_SOCKET_READABLE};
    int found[5] = {7, 7, 7, 7, 7};
    EXPECT_EQ(3, lumo_socket_wait_many(handles, wanted, found, 5, 1000));
    EXPECT_EQ(0, found[0]);
    EXPECT_EQ(0, found[1]);
    EXPECT_EQ(LUMO_SOCKET_READABLE, found[2]);
    EXPECT_EQ(LUMO_SOCKET_WRITABLE, found[3]);
    EXPECT_EQ(-1, found[4]);
    // Nothing wanted that holds: the time runs out.
    EXPECT_EQ(0, lumo_socket_wait_many(handles, wanted, found, 2, 10));
    EXPECT_EQ(0, lumo_socket_wait_many(handles, wanted, found, 0, 0));
    EXPECT_EQ(-11, lumo_socket_wait_many(handles, wanted, found, LUMO_SOCKET_WAIT_MOST + 1, 0));
}

#endif
