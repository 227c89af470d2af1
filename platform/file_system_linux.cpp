#include "platform/file_system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "file sizes of 2 GiB and more need a 64-bit off_t");

int lumo_get_file_status(const char *name, lumo_file_status *status)
{
    struct stat system_status;
    if (stat(name, &system_status) != 0)
        return 0;
    status->is_directory = S_ISDIR(system_status.st_mode) ? 1 : 0;
    status->is_regular_file = S_ISREG(system_status.st_mode) ? 1 : 0;
    status->size = system_status.st_size;
    status->modification_time = system_status.st_mtime;
    return 1;
}

int lumo_make_directory(const char *path) { return mkdir(path, 0777); }

int lumo_remove_file(const char *path) { return unlink(path); }

FILE *lumo_open_file(const char *path, const char *mode) { return fopen(path, mode); }

int lumo_may_write_file(const char *path)
{
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

int lumo_replace_file(const char *from, const char *to) { return rename(from, to); }

int lumo_sync_descriptor(int fd) { return fsync(fd); }

int lumo_share_for_reading(int fd)
{
    mode_t mask = umask(0);
    umask(mask);
    return fchmod(fd, 0666 & ~mask);
}
