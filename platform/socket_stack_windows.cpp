/*
 * Implements the socket stack on Winsock, which lumo_socket_stack_start must have started.
 * WSAGetLastError feeds the same result codes as on Linux. Waits are made with select, which fails
 * as a whole when one handle is not a socket, so lumo_socket_wait_many retries without those
 * handles to give poll-like per-handle results. Sockets are made non-blocking with ioctlsocket and
 * not inheritable at creation.
 */
#include "platform/socket_stack.h"

#include <winsock2.h>
#include <windows.h>

int32_t lumo_socket_error_from_errno(int error)
{
    switch (error) {
    case 0: return LUMO_SOCKET_NO_ERROR;
    case WSAEINTR: return LUMO_SOCKET_INTERRUPTED;
    case WSAEBADF:
    case WSAEINVAL:
    case WSAENOTSOCK: return LUMO_SOCKET_BAD_HANDLE;
    case WSAEFAULT: return LUMO_SOCKET_BAD_ADDRESS;
    case WSAEMFILE: return LUMO_SOCKET_TOO_MANY_OPEN;
    case WSAENOBUFS: return LUMO_SOCKET_NO_BUFFERS;
    case WSAEMSGSIZE: return LUMO_SOCKET_MESSAGE_SIZE;
    case WSAEADDRINUSE: return LUMO_SOCKET_ADDRESS_IN_USE;
    case WSAESHUTDOWN:
    case WSAEDISCON: return LUMO_SOCKET_SHUT_DOWN;
    case WSAECONNABORTED:
    case WSAECONNRESET: return LUMO_SOCKET_RESET;
    case WSAEHOSTDOWN: return LUMO_SOCKET_HOST_DOWN;
    case WSAEHOSTUNREACH: return LUMO_SOCKET_HOST_UNREACHABLE;
    case WSAENETDOWN: return LUMO_SOCKET_NETWORK_DOWN;
    case WSAENETUNREACH: return LUMO_SOCKET_NETWORK_UNREACHABLE;
    case WSAENETRESET: return LUMO_SOCKET_NETWORK_RESET;
    case WSAEWOULDBLOCK: return LUMO_SOCKET_WOULD_BLOCK;
    case WSAEINPROGRESS: return LUMO_SOCKET_IN_PROGRESS;
    case WSAECONNREFUSED: return LUMO_SOCKET_REFUSED;
    case WSAETIMEDOUT: return LUMO_SOCKET_TIMED_OUT;
    case WSAEALREADY: return LUMO_SOCKET_ALREADY;
    case WSAEISCONN: return LUMO_SOCKET_IS_CONNECTED;
    case WSAENOTCONN: return LUMO_SOCKET_NOT_CONNECTED;
    // Only Winsock reports this, when WSAStartup has not been called.
    case WSANOTINITIALISED: return LUMO_SOCKET_NOT_INITIALISED;
    default: return LUMO_SOCKET_FAILED;
    }
}

int32_t lumo_socket_error_code() { return lumo_socket_error_from_errno(WSAGetLastError()); }

int lumo_socket_stack_start()
{
    WSADATA data;
    // Asks for Winsock 2.2; a nonzero return means the stack is not usable.
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

// SOCKET is an unsigned pointer-sized value, so the -1 handle becomes INVALID_SOCKET here.
static SOCKET system_handle(lumo_socket_handle handle) { return static_cast<SOCKET>(handle); }

static int is_open_socket(lumo_socket_handle handle)
{
    int type = 0;
    int length = sizeof type;
    // getsockopt succeeds only on a socket, so a closed or foreign handle reads as not open.
    return getsockopt(system_handle(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &length) == 0;
}

static_assert(LUMO_SOCKET_WAIT_MOST <= FD_SETSIZE, "one select must hold every handle of a wait");

// One select over the handles that are not -1 and not marked -1 in found; fills found for them
// and returns how many handles have something, marked ones included. A failed connect shows in
// the error set, not as writable, so errors are always asked for.
static int32_t select_unmarked(const lumo_socket_handle *handles, const int *wanted, int *found, int count,
                               int32_t timeout_ms)
{
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    // marked counts handles already known to be invalid; they count as having something in the
    // return.
    int watched = 0, marked = 0;
    for (int i = 0; i < count; i++) {
        if (found[i] < 0)
            marked++;
        if (handles[i] == -1 || found[i] < 0)
            continue;
        if (wanted[i] & LUMO_SOCKET_READABLE)
            FD_SET(system_handle(handles[i]), &readable);
        if (wanted[i] & LUMO_SOCKET_WRITABLE)
            FD_SET(system_handle(handles[i]), &writable);
        FD_SET(system_handle(handles[i]), &failed);
        watched++;
    }
    if (watched == 0) { // select refuses to wait on nothing; poll just waits
        // With marked handles there is news already, so the call returns at once instead of
        // sleeping.
        if (marked == 0)
            Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        return marked;
    }
    // 2500 ms gives {2 s, 500000 µs}; for a negative limit the null pointer below waits without
    // end.
    timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // Winsock ignores select's first argument, so 0 serves.
    if (select(0, &readable, &writable, &failed, timeout_ms < 0 ? nullptr : &limit) == SOCKET_ERROR)
        return lumo_socket_error_code();
    int with_something = marked;
    // Results keep only the bits each handle asked for, plus errors, which are always reported.
    for (int i = 0; i < count; i++) {
        if (handles[i] == -1 || found[i] < 0)
            continue;
        // The sets are per socket, and one socket may stand twice with different wishes.
        SOCKET handle = system_handle(handles[i]);
        found[i] = (FD_ISSET(handle, &readable) ? wanted[i] & LUMO_SOCKET_READABLE : 0) |
                   (FD_ISSET(handle, &writable) ? wanted[i] & LUMO_SOCKET_WRITABLE : 0) |
                   (FD_ISSET(handle, &failed) ? LUMO_SOCKET_ERROR : 0);
        with_something += found[i] != 0;
    }
    return with_something;
}

int32_t lumo_socket_wait_many(const lumo_socket_handle *handles, const int *wanted, int *found, int count,
                              int32_t timeout_ms)
{
    if (count < 0 || count > LUMO_SOCKET_WAIT_MOST)
        return LUMO_SOCKET_BAD_HANDLE;
    // found starts at 0 so the first select treats no handle as marked.
    for (int i = 0; i < count; i++)
        found[i] = 0;
    int32_t result = select_unmarked(handles, wanted, found, count, timeout_ms);
    // Any other result, whether success, timeout or another error, is final.
    if (result != LUMO_SOCKET_BAD_HANDLE)
        return result;
    // One handle that is no socket (a closed one) fails the whole select. As poll does, mark
    // just those and report the others at once.
    for (int i = 0; i < count; i++)
        if (handles[i] != -1 && !is_open_socket(handles[i]))
            found[i] = -1;
    // This second call counts the marked handles in its return value.
    return select_unmarked(handles, wanted, found, count, 0);
}

lumo_network_socket::lumo_network_socket() : handle(-1) {}

lumo_network_socket::~lumo_network_socket() { close(); }

int lumo_network_socket::create()
{
    // Not inherited by programs started later, as close-on-exec does on Linux.
    SOCKET made = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET)
        return 0;
    u_long nonblocking = 1;
    // Without non-blocking mode the calls themselves would block; on failure the new socket is
    // closed and handle keeps its old value.
    if (ioctlsocket(made, FIONBIO, &nonblocking) != 0) {
        closesocket(made);
        return 0;
    }
    // handle is set only once the socket is fully set up.
    handle = static_cast<lumo_socket_handle>(made);
    return 1;
}

// SOCKET_ERROR is -1; every other return, byte counts and 0 included, passes through.
static int32_t mapped(int result) { return result != SOCKET_ERROR ? result : lumo_socket_error_code(); }

int32_t lumo_network_socket::connect(const lumo_ipv4_address &address)
{
    // On a non-blocking socket this usually gives the would-block code, not in-progress as on
    // Linux.
    return mapped(::connect(system_handle(handle), reinterpret_cast<const sockaddr *>(&address), sizeof address));
}

int32_t lumo_network_socket::receive(void *buffer, int32_t size)
{
    return mapped(recv(system_handle(handle), static_cast<char *>(buffer), size, 0));
}

int32_t lumo_network_socket::send(const void *data, int32_t length)
{
    // No flag is needed: Windows has no SIGPIPE.
    return mapped(::send(system_handle(handle), static_cast<const char *>(data), length, 0));
}

int32_t lumo_network_socket::pending_error()
{
    int error = 0;
    int length = sizeof error;
    if (getsockopt(system_handle(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) != 0)
        return lumo_socket_error_code();
    // Reading SO_ERROR clears it, as on Linux.
    return error ? lumo_socket_error_from_errno(error) : 0;
}

void lumo_network_socket::close()
{
    if (handle == -1)
        return;
    closesocket(system_handle(handle));
    // Reset so that the destructor does not close it again.
    handle = -1;
}
