#include "platform/single_instance_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

// The held lock: a socket bound to the name in the abstract namespace (a leading zero byte in
// the address), which has no file behind it and vanishes when its last descriptor closes. Only
// one bind of a name can succeed, so threads racing here get one winner.
static std::atomic<int> lock_socket{-1};

int acquire_single_instance_lock(const char *name) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    size_t name_length = name ? strlen(name) : 0;
    if (lock_socket >= 0 || name_length == 0 || name_length >= sizeof address.sun_path)
        return 0;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name, name_length);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    socklen_t address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), address_length) != 0) {
        close(fd);
        return 0;
    }
    lock_socket = fd;
    return 1;
}

void release_single_instance_lock() {
    int fd = lock_socket.exchange(-1);
    if (fd >= 0)
        close(fd);
}
