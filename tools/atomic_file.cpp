#include "tools/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static int report_failure(const char *what, const char *path)
{
    fprintf(stderr, "%s: cannot %s '%s': %s\n", program_invocation_short_name, what, path, strerror(errno));
    return 0;
}

static int write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return 0;
        data += written;
        size -= (size_t)written;
    }
    return 1;
}

int vnt_write_file_atomically(const char *path, const void *data, size_t size)
{
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&temporary[0]);
    if (fd < 0)
        return report_failure("create a temporary file for", path);
    mode_t mask = umask(0);
    umask(mask);
    int ok = fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, static_cast<const char *>(data), size) &&
             fsync(fd) == 0;
    int saved_errno = errno;
    if (close(fd) != 0 && ok) {
        ok = 0;
        saved_errno = errno;
    }
    if (ok && rename(temporary.c_str(), path) == 0)
        return 1;
    if (ok)
        saved_errno = errno;
    unlink(temporary.c_str());
    errno = saved_errno;
    return report_failure("write", path);
}
