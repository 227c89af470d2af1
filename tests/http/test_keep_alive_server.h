// A scripted HTTP server for tests of reused connections, on its own thread: it reads request
// after request on every connection it accepts and answers each with the bytes a handler gives
// for (path, number of the connection, number of the request on it), then keeps the connection,
// closes it, resets it, or closes it after an idle time unless the next request came first.
// Every request is recorded with the number of its connection. Listens on 127.0.0.1, an
// ephemeral port. Loops are bounded by the test's life: the thread ends with the server.
#ifndef FERNWHEEL_TESTS_HTTP_TEST_KEEP_ALIVE_SERVER_H
#define FERNWHEEL_TESTS_HTTP_TEST_KEEP_ALIVE_SERVER_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/test_http_server.h"

struct keep_alive_reply {
    enum after_reply { keep, close_orderly, reset };
    std::string bytes;     // sent as they are (none: the request is not answered)
    after_reply after = keep;
    int close_idle_ms = -1; // with keep: closed when no request arrives within this; -1 never
    int trickle_ms = 0;     // with keep: after the reply, one byte "x" every trickle_ms while idle
};

struct recorded_request {
    int connection;
    std::string bytes;
};

// "HTTP/1.1 200 OK" with a Content-Length, the extra header lines (each ending in CR LF) and the body.
inline std::string kept_response(const std::string &body, const std::string &extra_lines = "",
                                 const char *status_line = "HTTP/1.1 200 OK")
{
    return std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_lines +
           "\r\n" + body;
}

class test_keep_alive_server {
public:
    typedef std::function<keep_alive_reply(const std::string &path, int connection, int request)> handler_type;

    int port = 0;

    explicit test_keep_alive_server(handler_type reply_for) : handler(std::move(reply_for))
    {
        listener = listen_on_loopback(0, &port);
        if (port)
            worker = std::thread([this] { serve(); });
    }

    ~test_keep_alive_server()
    {
        stopping = true;
        if (worker.joinable())
            worker.join();
        for (const open_connection &c : connections)
            close(c.fd);
        close(listener);
    }

    std::vector<recorded_request> requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

    int connections_accepted()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted;
    }

    static std::string path_of(const std::string &request) { return test_http_server::path_of(request); }

private:
    typedef std::chrono::steady_clock clock;
    struct open_connection {
        int fd;
        int number;
        int requests;
        std::string input;
        clock::time_point idle_deadline; // closed at this time while idle; max: never
        int trickle_ms;
        clock::time_point next_trickle;
    };

    handler_type handler;
    int listener = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<recorded_request> recorded;
    int accepted = 0;
    std::vector<open_connection> connections;

    void serve()
    {
        while (!stopping) {
            std::vector<pollfd> watched = {{listener, POLLIN, 0}};
            for (const open_connection &c : connections)
                watched.push_back({c.fd, POLLIN, 0});
            poll(watched.data(), watched.size(), 5);
            if (watched[0].revents & POLLIN)
                accept_one();
            for (size_t i = 0; i < connections.size();) {
                bool readable = i + 1 < watched.size() && (watched[i + 1].revents & (POLLIN | POLLHUP | POLLERR));
                if (serve_connection(connections[i], readable)) {
                    i++;
                } else {
                    close(connections[i].fd);
                    connections.erase(connections.begin() + static_cast<long>(i));
                    watched.erase(watched.begin() + static_cast<long>(i) + 1);
                }
            }
        }
    }

    void accept_one()
    {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back({fd, accepted++, 0, std::string(), clock::time_point::max(), 0, clock::time_point()});
    }

    // false when the connection is to be closed now.
    bool serve_connection(open_connection &c, bool readable)
    {
        clock::time_point now = clock::now();
        if (c.input.empty() && now >= c.idle_deadline)
            return false;
        if (c.trickle_ms > 0 && now >= c.next_trickle) {
            send(c.fd, "x", 1, MSG_NOSIGNAL);
            c.next_trickle = now + std::chrono::milliseconds(c.trickle_ms);
        }
        if (!readable)
            return true;
        char piece[4096];
        ssize_t got = recv(c.fd, piece, sizeof piece, 0);
        if (got <= 0)
            return false;
        c.input.append(piece, static_cast<size_t>(got));
        size_t end;
        while ((end = c.input.find("\r\n\r\n")) != std::string::npos) {
            std::string request = c.input.substr(0, end + 4);
            c.input.erase(0, end + 4);
            {
                std::lock_guard<std::mutex> lock(mutex);
                recorded.push_back({c.number, request});
            }
            keep_alive_reply reply = handler(path_of(request), c.number, c.requests++);
            if (!send_all(c.fd, reply.bytes))
                return false;
            if (reply.after == keep_alive_reply::reset) {
                linger hard = {1, 0};
                setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                return false;
            }
            if (reply.after == keep_alive_reply::close_orderly)
                return false;
            c.idle_deadline = reply.close_idle_ms < 0 ? clock::time_point::max()
                                                      : clock::now() + std::chrono::milliseconds(reply.close_idle_ms);
            c.trickle_ms = reply.trickle_ms;
            c.next_trickle = clock::now() + std::chrono::milliseconds(reply.trickle_ms);
        }
        return true;
    }

    bool send_all(int fd, const std::string &bytes)
    {
        size_t sent = 0;
        for (int tries = 0; sent < bytes.size() && tries < 1000 && !stopping; tries++) {
            pollfd entry = {fd, POLLOUT, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            ssize_t put = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (put <= 0)
                return false;
            sent += static_cast<size_t>(put);
        }
        return sent == bytes.size();
    }
};

#endif
