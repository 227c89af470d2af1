/*
 * Writes a whole file by way of a mkstemp file beside the target, which is made readable, filled,
 * synced and closed before being renamed over path. The target is replaced only once every step
 * has succeeded. On any failure the temporary file is unlinked and the errno of the first failing
 * step is reported.
 */
#include "tools/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/file_system.h"
#include "platform/program_name.h"

static int report_failure(const char *what, const char *path)
{
    fprintf(stderr, "%s: cannot %s '%s': %s\n", lumo_program_short_name(), what, path, strerror(errno));
    return 0;
}

static int write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        // Partial writes advance the data and EINTR retries; a write of zero bytes ends in failure
        // instead of looping.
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
    int ok = lumo_share_for_reading(fd) == 0 && write_all(fd, static_cast<const char *>(data), size) &&
             lumo_sync_descriptor(fd) == 0;
    int saved_errno = errno;
    if (close(fd) != 0 && ok) {
        ok = 0;
        saved_errno = errno;
    }
    if (ok && lumo_rename_replacing(temporary.c_str(), path) == 0)
        return 1;
    if (ok)
        saved_errno = errno;
    unlink(temporary.c_str());
    errno = saved_errno;
    return report_failure("write", path);
}
