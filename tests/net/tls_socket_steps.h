// Steps that the TLS socket tests of both systems take on a connected lumo_tcp_socket.
#ifndef FERNWHEEL_TESTS_TLS_SOCKET_STEPS_H
#define FERNWHEEL_TESTS_TLS_SOCKET_STEPS_H

#include <gtest/gtest.h>
#include <string>

#include "net/tcp_socket.h"

// Writes the whole text (at most 100 writes, each waiting up to wait_ms).
inline void write_all(lumo_tcp_socket &socket, const std::string &text, int32_t wait_ms)
{
    size_t done = 0;
    for (int i = 0; i < 100 && done < text.size(); i++) {
        int32_t written = socket.nonblocking_write(text.data() + done, static_cast<int32_t>(text.size() - done), wait_ms);
        ASSERT_GE(written, 0);
        done += written;
    }
    ASSERT_EQ(text.size(), done);
}

// Reads in small pieces until the connection ends (or 1,000 reads); with up_to_line_end, also
// stops once the text holds a line feed.
inline std::string read_pieces(lumo_tcp_socket &socket, int32_t wait_ms, bool up_to_line_end = false)
{
    std::string text;
    char piece[64]; // small, so that most bytes wait decrypted inside the TLS layer
    for (int i = 0; i < 1000 && !(up_to_line_end && text.find('\n') != std::string::npos); i++) {
        int32_t count = socket.wait_nonblocking_read(piece, sizeof piece, wait_ms);
        if (count < 0)
            break;
        text.append(piece, count);
    }
    return text;
}

inline void expect_closed(const lumo_tcp_socket &socket)
{
    EXPECT_EQ(lumo_tcp_socket::unconnected, socket.state);
    EXPECT_EQ(-1, socket.socket.handle);
}

#endif
