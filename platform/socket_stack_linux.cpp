/*
 * Implements the socket stack on POSIX sockets and poll. Failures become library result codes
 * through errno, and the waits translate the library's READABLE/WRITABLE/ERROR masks to and from
 * poll's bits. A connect on the non-blocking socket usually gives the in-progress code; a wait for
 * WRITABLE and then pending_error tell how it ended.
 */
#include "platform/socket_stack.h"

#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int32_t lumo_socket_error_from_errno(int error)
{
    switch (error) {
    case 0: return LUMO_SOCKET_NO_ERROR;
    case EINTR: return LUMO_SOCKET_INTERRUPTED;
    case EBADF:
    case EINVAL:
    case ENOTSOCK: return LUMO_SOCKET_BAD_HANDLE;
    case EFAULT: return LUMO_SOCKET_BAD_ADDRESS;
    case EMFILE:
    case ENFILE: return LUMO_SOCKET_TOO_MANY_OPEN;
    case ENOBUFS:
    case ENOMEM: return LUMO_SOCKET_NO_BUFFERS;
    case EMSGSIZE: return LUMO_SOCKET_MESSAGE_SIZE;
    case EADDRINUSE: return LUMO_SOCKET_ADDRESS_IN_USE;
    case ESHUTDOWN:
    case EPIPE: return LUMO_SOCKET_SHUT_DOWN;
    case ECONNABORTED:
    case ECONNRESET: return LUMO_SOCKET_RESET;
    case EHOSTDOWN: return LUMO_SOCKET_HOST_DOWN;
    case EHOSTUNREACH: return LUMO_SOCKET_HOST_UNREACHABLE;
    case ENETDOWN: return LUMO_SOCKET_NETWORK_DOWN;
    case ENETUNREACH: return LUMO_SOCKET_NETWORK_UNREACHABLE;
    case ENETRESET: return LUMO_SOCKET_NETWORK_RESET;
    // On Linux EAGAIN has the same value as EWOULDBLOCK, so this one case covers both.
    case EWOULDBLOCK: return LUMO_SOCKET_WOULD_BLOCK;
    case EINPROGRESS: return LUMO_SOCKET_IN_PROGRESS;
    case ECONNREFUSED: return LUMO_SOCKET_REFUSED;
    case ETIMEDOUT: return LUMO_SOCKET_TIMED_OUT;
    case EALREADY: return LUMO_SOCKET_ALREADY;
    case EISCONN: return LUMO_SOCKET_IS_CONNECTED;
    case ENOTCONN: return LUMO_SOCKET_NOT_CONNECTED;
    default: return LUMO_SOCKET_FAILED;
    }
}

int32_t lumo_socket_error_code() { return lumo_socket_error_from_errno(errno); }

int lumo_socket_stack_start()
{
    // With SIGPIPE ignored, a write to a connection the peer has ended fails with EPIPE, which
    // maps to the shut-down code.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

static short poll_events(int wanted)
{
    short events = 0;
    if (wanted & LUMO_SOCKET_READABLE)
        events |= POLLIN;
    if (wanted & LUMO_SOCKET_WRITABLE)
        events |= POLLOUT;
    return events;
}

static int found_conditions(short revents)
{
    int found = 0;
    // A hang-up counts as both readable and writable, so the caller's next receive or send sees
    // the end or the error.
    if (revents & (POLLIN | POLLHUP))
        found |= LUMO_SOCKET_READABLE;
    if (revents & (POLLOUT | POLLHUP))
        found |= LUMO_SOCKET_WRITABLE;
    if (revents & POLLERR)
        found |= LUMO_SOCKET_ERROR;
    return found;
}

int32_t lumo_socket_wait_many(const lumo_socket_handle *handles, const int *wanted, int *found, int count, int32_t timeout_ms)
{
    if (count < 0 || count > LUMO_SOCKET_WAIT_MOST)
        return LUMO_SOCKET_BAD_HANDLE;
    pollfd entries[LUMO_SOCKET_WAIT_MOST] = {};
    for (int i = 0; i < count; i++) {
        // poll skips a negative descriptor and leaves its revents 0, so a handle of -1 is reported
        // as found 0.
        entries[i].fd = static_cast<int>(handles[i]);
        entries[i].events = poll_events(wanted[i]);
    }
    int ready = poll(entries, static_cast<nfds_t>(count), timeout_ms < 0 ? -1 : timeout_ms);
    if (ready < 0)
        return lumo_socket_error_code();
    for (int i = 0; i < count; i++)
        found[i] = entries[i].revents & POLLNVAL ? -1 : found_conditions(entries[i].revents);
    // poll's count includes entries with only POLLNVAL, the mark of a descriptor that is not open.
    return ready;
}

lumo_network_socket::lumo_network_socket() : handle(-1) {}

lumo_network_socket::~lumo_network_socket() { close(); }

int lumo_network_socket::create()
{
    // A failed socket() returns -1, which leaves handle at -1 as the header promises.
    handle = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return handle != -1;
}

static int32_t mapped(long result)
{
    return result >= 0 ? static_cast<int32_t>(result) : lumo_socket_error_code();
}

int32_t lumo_network_socket::connect(const lumo_ipv4_address &address)
{
    return mapped(::connect(static_cast<int>(handle), reinterpret_cast<const sockaddr *>(&address), sizeof address));
}

int32_t lumo_network_socket::receive(void *buffer, int32_t size)
{
    return mapped(recv(static_cast<int>(handle), buffer, size, 0));
}

int32_t lumo_network_socket::send(const void *data, int32_t length)
{
    // MSG_NOSIGNAL keeps this send from raising SIGPIPE even if the process-wide ignore was never
    // set up.
    return mapped(::send(static_cast<int>(handle), data, length, MSG_NOSIGNAL));
}

int32_t lumo_network_socket::pending_error()
{
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call returns 0.
    if (getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return lumo_socket_error_code();
    return error ? lumo_socket_error_from_errno(error) : 0;
}

void lumo_network_socket::close()
{
    if (handle == -1)
        return;
    ::close(static_cast<int>(handle));
    // Resetting to -1 keeps the destructor from closing the handle a second time.
    handle = -1;
}
