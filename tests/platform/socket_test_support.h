// Small helpers for socket tests: loopback listeners and peers made with plain system calls,
// descriptor counting and a timer signal that interrupts waits. Only 127.0.0.1 is ever used.
#ifndef FERNWHEEL_TESTS_SOCKET_TEST_SUPPORT_H
#define FERNWHEEL_TESTS_SOCKET_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/socket_stack.h"

inline int open_descriptor_count()
{
    DIR *dir = opendir("/proc/self/fd");
    int count = 0;
    while (readdir(dir))
        count++;
    closedir(dir);
    return count - 3; // ".", ".." and the directory's own descriptor
}

inline sockaddr_in loopback_socket_address(int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// The same address as the library's sockets take it.
inline lumo_ipv4_address loopback_address(int port)
{
    sockaddr_in system = loopback_socket_address(port);
    lumo_ipv4_address address;
    memcpy(&address, &system, sizeof address);
    return address;
}

inline int port_of(int fd)
{
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 with an ephemeral port, closed on destruction.
struct test_listener {
    int fd;
    int port;

    explicit test_listener(int backlog = 8)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback_socket_address(0);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(fd, backlog);
        port = port_of(fd);
    }
    ~test_listener() { ::close(fd); }

    // The next connection, waiting at most a second for it; -1 when none came.
    int accept_one() const
    {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 1000) != 1)
            return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A port on 127.0.0.1 on which nothing listens (it was free a moment ago).
inline int unused_port()
{
    test_listener probe;
    return probe.port;
}

// Ends a connection with a reset instead of an orderly close.
inline void reset_connection(int fd)
{
    linger abort_on_close = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(fd);
}

// Reads what a peer sent within a second, up to size - 1 bytes, as text.
inline std::string read_some(int fd, size_t size = 4096)
{
    std::string text(size, '\0');
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 1000) != 1)
        return "";
    ssize_t count = recv(fd, &text[0], size - 1, 0);
    text.resize(count > 0 ? count : 0);
    return text;
}

inline void ignore_signal(int) {}

// Raises SIGALRM once after ms milliseconds; its handler does nothing, so the only effect is that
// a wait under way is interrupted.
inline void interrupt_after_ms(int ms)
{
    struct sigaction action = {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer = {};
    timer.it_value.tv_usec = ms * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

inline long long elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

#endif
