// The operating system's socket calls, reduced to what one outgoing IPv4 TCP connection needs,
// and the library's socket result codes.
//
// Every wrapper returns the call's own value when it is zero or more, and otherwise the result
// code that lumo_socket_error_code() makes of the system's error number. Four codes (would
// block, in progress, interrupted, nothing recorded) only ask for the call to be repeated later
// and never mean that a connection has ended: see lumo_socket_error_would_block().
#ifndef FERNWHEEL_PLATFORM_SOCKET_STACK_H
#define FERNWHEEL_PLATFORM_SOCKET_STACK_H

#include <cstdint>

// An IPv4 socket address in the socket stack's own 16-byte layout.
struct lumo_ipv4_address {
    uint16_t family;  // LUMO_ADDRESS_FAMILY_IPV4 once filled
    uint16_t port;    // network byte order
    uint32_t address; // the 4 address bytes in network order
    uint8_t zero[8];
};
enum : uint16_t { LUMO_ADDRESS_FAMILY_IPV4 = 2 };

// The port in network byte order, and back.
uint16_t lumo_network_port(int port);
int lumo_host_port(uint16_t network_port);

// A socket handle as the system gives it; -1 (the system's invalid handle) when none is open.
typedef intptr_t lumo_socket_handle;

// Socket result codes. The names below are the Linux error numbers; Windows' WSA errors of the
// same meaning give the same codes. Only Windows' stack needs starting, so "not initialised"
// (-10) is produced there alone.
enum : int32_t {
    LUMO_SOCKET_FAILED = -1,            // any error not listed below
    LUMO_SOCKET_NOT_INITIALISED = -10,  // WSANOTINITIALISED
    LUMO_SOCKET_NO_ERROR = -2,          // the call failed but no error number was recorded
    LUMO_SOCKET_BAD_HANDLE = -11,       // EBADF, EINVAL, ENOTSOCK
    LUMO_SOCKET_BAD_ADDRESS = -12,      // EFAULT
    LUMO_SOCKET_TOO_MANY_OPEN = -13,    // EMFILE, ENFILE
    LUMO_SOCKET_NO_BUFFERS = -14,       // ENOBUFS, ENOMEM
    LUMO_SOCKET_MESSAGE_SIZE = -15,     // EMSGSIZE
    LUMO_SOCKET_ADDRESS_IN_USE = -16,   // EADDRINUSE
    LUMO_SOCKET_SHUT_DOWN = -20,        // ESHUTDOWN, EPIPE (sending after the end was shut down)
    LUMO_SOCKET_RESET = -21,            // ECONNABORTED, ECONNRESET
    LUMO_SOCKET_HOST_DOWN = -22,        // EHOSTDOWN
    LUMO_SOCKET_HOST_UNREACHABLE = -23, // EHOSTUNREACH
    LUMO_SOCKET_NETWORK_DOWN = -24,     // ENETDOWN
    LUMO_SOCKET_NETWORK_UNREACHABLE = -25, // ENETUNREACH
    LUMO_SOCKET_NETWORK_RESET = -26,    // ENETRESET
    LUMO_SOCKET_WOULD_BLOCK = -30,      // EAGAIN / EWOULDBLOCK
    LUMO_SOCKET_IN_PROGRESS = -31,      // EINPROGRESS
    LUMO_SOCKET_INTERRUPTED = -32,      // EINTR
    LUMO_SOCKET_REFUSED = -40,          // ECONNREFUSED
    LUMO_SOCKET_TIMED_OUT = -41,        // ETIMEDOUT
    LUMO_SOCKET_ALREADY = -42,          // EALREADY
    LUMO_SOCKET_IS_CONNECTED = -43,     // EISCONN
    LUMO_SOCKET_NOT_CONNECTED = -44,    // ENOTCONN
};

// The result code of a system error number (errno on Linux, a WSA error on Windows; 0 gives
// LUMO_SOCKET_NO_ERROR).
int32_t lumo_socket_error_from_errno(int error);
// The result code of the calling thread's last socket error.
int32_t lumo_socket_error_code();
// 1 for exactly -30, -31, -32 and -2, else 0.
int lumo_socket_error_would_block(int32_t code);

// Makes the process ready for sockets. Windows: WSAStartup for version 2.2. Linux: a write to a
// connection that the peer has ended must come back as an error code and never raise SIGPIPE,
// so SIGPIPE is ignored process-wide (the TLS library writes to the socket itself, so a
// per-call flag is not enough). 1 on success, else 0.
int lumo_socket_stack_start();

// The first IPv4 address the system's resolver (getaddrinfo) finds for host, in network order:
// 1, or 0 when it finds none.
int lumo_lookup_ipv4_address(const char *host, uint32_t *address);

// What lumo_socket_wait waits for and reports.
enum : int {
    LUMO_SOCKET_READABLE = 1, // data, end of stream or a pending error can be read
    LUMO_SOCKET_WRITABLE = 2, // a send would not block (or would report an error at once)
    LUMO_SOCKET_ERROR = 4,    // an error is pending on the handle (reported whatever was asked)
};

// Waits on the one handle until one of the wanted conditions (a mask of READABLE and WRITABLE)
// holds or timeout_ms milliseconds have passed; a negative limit waits without end and 0 only
// looks. Returns the mask of the conditions that hold (more than 0), 0 when the time ran out, or
// a result code. Unlike select() on Linux it handles any descriptor number.
int32_t lumo_socket_wait(lumo_socket_handle handle, int wanted, int32_t timeout_ms);

// The most handles one lumo_socket_wait_many looks at.
const int LUMO_SOCKET_WAIT_MOST = 64;
// Waits as lumo_socket_wait does on count handles at once (a handle of -1 is passed over), each
// with its own wanted mask, and stores what holds for each in found (0 none, -1 not a valid
// handle). Returns how many handles have something (0 when the time ran out), or a result code
// (-11 for a count beyond LUMO_SOCKET_WAIT_MOST).
int32_t lumo_socket_wait_many(const lumo_socket_handle *handles, const int *wanted, int *found, int count, int32_t timeout_ms);

// Thin owner of one socket handle. The socket is made non-blocking (every wait is done with
// lumo_socket_wait) and not inherited by any program started later.
class lumo_network_socket {
public:
    lumo_socket_handle handle; // -1 when no socket is open

    lumo_network_socket();
    // Closes an open handle.
    ~lumo_network_socket();

    // A new non-blocking IPv4 stream socket into handle: 1, or 0 when the system refused one (handle -1;
    // lumo_socket_error_code() tells why).
    int create();
    int32_t connect(const lumo_ipv4_address &address);
    int32_t receive(void *buffer, int32_t size);
    int32_t send(const void *data, int32_t length);
    // The error that ended a connect (or a connection), cleared by asking: 0 when none.
    int32_t pending_error();
    // Closes the handle if one is open; handle becomes -1.
    void close();

    lumo_network_socket(const lumo_network_socket &) = delete;
    lumo_network_socket &operator=(const lumo_network_socket &) = delete;
};

#endif
