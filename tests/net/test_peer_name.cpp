/*
 * Tests two peer-name helpers. lumo_read_ipv4_literal accepts only strict dotted quads and writes
 * their four bytes. lumo_tls_peer_name yields a socket's set peer name, or else the dotted form of
 * its peer address.
 */
#include "net/peer_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "net/tcp_socket.h"

namespace {

TEST(Ipv4Literal, OnlyFourDecimalNumbersOfAtMost255WithoutLeadingZeros)
{
    struct {
        const char *text;
        int read;
        uint8_t bytes[4];
    } cases[] = {
        {"127.0.0.1", 1, {127, 0, 0, 1}},   {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"0.0.0.0", 1, {0, 0, 0, 0}},       {"10.20.30.40", 1, {10, 20, 30, 40}},
        {"256.0.0.1", 0, {}},               {"1.2.3", 0, {}},
        {"1.2.3.4.5", 0, {}},               {"01.2.3.4", 0, {}},
        {"1.2.3.00", 0, {}},                {"1..3.4", 0, {}},
        {"1.2.3.4 ", 0, {}},                {" 1.2.3.4", 0, {}},
        {"1.2.3.0004", 0, {}},              {"localhost", 0, {}},
        {"", 0, {}},                        {"1.2.3.4a", 0, {}},
    };
    for (const auto &c : cases) {
        // Prefilled with 9s so that a parsed zero can be told from a byte left alone; the bytes
        // are compared only for accepted cases.
        uint8_t bytes[4] = {9, 9, 9, 9};
        EXPECT_EQ(c.read, lumo_read_ipv4_literal(c.text, bytes)) << c.text;
        if (c.read) {
            EXPECT_EQ(0, memcmp(c.bytes, bytes, 4)) << c.text;
        }
    }
}

TEST(TlsPeerName, TheNameAskedForOrElseTheAddressReached)
{
    lumo_tcp_socket socket;
    const uint8_t address[4] = {192, 0, 2, 7};
    memcpy(&socket.peer_address.address, address, 4);
    char text[64];
    // With no peer name set, the text is built from the four address bytes copied in above.
    lumo_tls_peer_name(socket, text, sizeof text);
    EXPECT_STREQ("192.0.2.7", text);
    ASSERT_EQ(1, socket.set_peer_name("updates.example.org"));
    lumo_tls_peer_name(socket, text, sizeof text);
    EXPECT_STREQ("updates.example.org", text);
}

} // namespace
