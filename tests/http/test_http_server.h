// A scripted HTTP server for tests, on its own thread: it answers each connection once with
// the bytes that a handler gives for the request path, then ends the connection the way the
// reply asks (orderly close, reset, or silence). Every request is recorded byte for byte.
// Listens on 127.0.0.1 only: an ephemeral port, or port 80 inside a private network namespace
// made by enter_private_network().
#ifndef FERNWHEEL_TESTS_HTTP_TEST_HTTP_SERVER_H
#define FERNWHEEL_TESTS_HTTP_TEST_HTTP_SERVER_H

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct scripted_reply {
    enum ending { close_orderly, reset, silence };
    std::string bytes; // sent as they are
    ending end = close_orderly;
    int delay_ms = 0;  // before the first byte
    int silence_ms = 0; // how long a silent connection is held open (or until the client leaves)
    int drip_bytes = 0; // when above 0: the bytes go out this many at a time...
    int drip_interval_ms = 0; // ... with this pause after each piece
};

inline scripted_reply reply_with(const std::string &bytes, scripted_reply::ending end = scripted_reply::close_orderly)
{
    scripted_reply reply;
    reply.bytes = bytes;
    reply.end = end;
    return reply;
}

// A complete "HTTP/1.1 <status>" response with a Content-Length and the body.
inline std::string http_response(const std::string &body, const char *status = "200 OK")
{
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Moves this process into a new network namespace with the loopback interface up, so that a
// test may listen on 127.0.0.1:80. False when that is not allowed (not root).
inline bool enter_private_network()
{
    static int entered = -1;
    if (entered >= 0)
        return entered == 1;
    entered = 0;
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request = {};
    strcpy(request.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0)
        close(fd);
    entered = up ? 1 : 0;
    return up;
}

// A listening socket on 127.0.0.1:wanted_port (0: any free port), its port in *port (0 when
// listening failed).
inline int listen_on_loopback(int wanted_port, int *port)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(wanted_port));
    socklen_t length = sizeof address;
    *port = 0;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(listener, 16) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        *port = ntohs(address.sin_port);
    return listener;
}

class test_http_server {
public:
    typedef std::function<scripted_reply(const std::string &path)> handler_type;

    int port = 0;

    // Listens on 127.0.0.1:wanted_port (0: any free port); port is 0 when that failed.
    explicit test_http_server(handler_type reply_for, int wanted_port = 0) : handler(std::move(reply_for))
    {
        listener = listen_on_loopback(wanted_port, &port);
        if (port)
            worker = std::thread([this] { serve(); });
    }

    ~test_http_server()
    {
        stopping = true;
        if (worker.joinable())
            worker.join();
        close(listener);
    }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

    // The path of a recorded request line.
    static std::string path_of(const std::string &request)
    {
        size_t start = request.find(' ');
        size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
        return end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
    }

private:
    handler_type handler;
    int listener = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::string> recorded;

    bool wait_for(int fd, short events, int ms)
    {
        pollfd entry = {fd, events, 0};
        return poll(&entry, 1, ms) > 0;
    }

    void serve()
    {
        while (!stopping) {
            if (!wait_for(listener, POLLIN, 20))
                continue;
            int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                answer(connection);
        }
    }

    std::string read_request(int connection)
    {
        std::string request;
        char piece[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (!wait_for(connection, POLLIN, 50))
                continue;
            ssize_t got = recv(connection, piece, sizeof piece, 0);
            if (got <= 0)
                break;
            request.append(piece, static_cast<size_t>(got));
        }
        return request;
    }

    void answer(int connection)
    {
        std::string request = read_request(connection);
        {
            std::lock_guard<std::mutex> lock(mutex);
            recorded.push_back(request);
        }
        scripted_reply reply = handler(path_of(request));
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        size_t sent = 0;
        while (sent < reply.bytes.size() && !stopping) {
            if (!wait_for(connection, POLLOUT, 50))
                continue;
            size_t piece = reply.bytes.size() - sent;
            if (reply.drip_bytes > 0 && piece > static_cast<size_t>(reply.drip_bytes))
                piece = static_cast<size_t>(reply.drip_bytes);
            ssize_t put = send(connection, reply.bytes.data() + sent, piece, MSG_NOSIGNAL);
            if (put <= 0)
                break;
            sent += static_cast<size_t>(put);
            if (reply.drip_bytes > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.drip_interval_ms));
        }
        if (reply.end == scripted_reply::reset) {
            wait_until_acknowledged(connection);
            linger hard = {1, 0};
            setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else if (reply.end == scripted_reply::silence) {
            hold_silently(connection, reply.silence_ms);
        } else {
            shutdown(connection, SHUT_WR);
            drain(connection);
        }
        close(connection);
    }

    // So that a reset cannot overtake the bytes sent before it.
    void wait_until_acknowledged(int connection)
    {
        for (int i = 0; i < 200; i++) {
            int queued = 0;
            if (ioctl(connection, TIOCOUTQ, &queued) != 0 || queued == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Reads until the client closes (bounded), so that our close stays orderly.
    void drain(int connection)
    {
        char piece[4096];
        for (int i = 0; i < 100 && wait_for(connection, POLLIN, 20); i++) {
            if (recv(connection, piece, sizeof piece, 0) <= 0)
                return;
        }
    }

    void hold_silently(int connection, int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char piece[4096];
        while (!stopping && std::chrono::steady_clock::now() < deadline) {
            if (wait_for(connection, POLLIN, 20) && recv(connection, piece, sizeof piece, 0) <= 0)
                return;
        }
    }
};

#endif
