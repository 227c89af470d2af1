#include "support/file_utils.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/log.h"
#include "support/random.h"
#include "support/string_buffer.h"

static_assert(sizeof(off_t) == 8, "file sizes of 2 GiB and more need a 64-bit off_t");

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Puts the root of path (network server, "/" or drive) into built; returns where the directory
// steps begin, or null for a network path that ends inside its server name.
static const char *read_path_root(const char *path, lumo_string_buffer_base &built) {
    if (is_separator(path[0]) && path[1] == path[0]) {
        const char *p = path + 2;
        built.append("//");
        while (*p && !is_separator(*p))
            built.append_char(*p++);
        if (!*p)
            return nullptr;
        built.append_char('/');
        return p + 1;
    }
    if (is_separator(path[0])) {
        built.append("/");
        return path + 1;
    }
    const char *p = path;
    while (*p && !is_separator(*p) && *p != ':')
        p++;
    if (*p != ':')
        return path;
    for (const char *q = path; q <= p; q++)
        built.append_char(*q);
    p++;
    if (is_separator(*p)) {
        built.append_char('/');
        p++;
    }
    return p;
}

static int fail_at(const lumo_string_buffer_base &where, lumo_string_buffer_base *failed_path) {
    if (failed_path)
        failed_path->assign(where.text());
    return 0;
}

int lumo_recursive_mkdir(const char *path, int mode, lumo_string_buffer_base *failed_path) {
    (void)mode; // directories get the default permissions, as on the platform this mirrors
    if (!path) {
        lumo_log("Error in lumo_recursive_mkdir(), NULL path.", LUMO_LOG_MISUSE, LUMO_SOURCE_SUPPORT);
        return 0;
    }
    lumo_string_buffer built;
    const char *p = read_path_root(path, built);
    if (!p)
        return fail_at(built, failed_path);
    lumo_string_buffer component;
    for (; *p; p++) {
        if (!is_separator(*p)) {
            component.append_char(*p);
            continue;
        }
        if (component.length == 0)
            continue;
        built.append(component.text());
        component.clear();
        if (mkdir(built.text(), 0777) != 0 && errno != EEXIST)
            return fail_at(built, failed_path);
        built.append_char('/');
    }
    return 1;
}

int lumo_create_and_check_writeable_directory(const char *path, int mode, lumo_string_buffer_base *failed_path) {
    (void)mode;
    if (!path) {
        lumo_log("Error in lumo_create_and_check_writeable_directory(), NULL path.", LUMO_LOG_MISUSE,
                 LUMO_SOURCE_SUPPORT);
        return 0;
    }
    lumo_string_buffer built;
    if (*path) {
        built.append(path).append_char('/');
        if (!lumo_recursive_mkdir(built.text(), 0700, failed_path))
            return 0;
    }
    built.append("xx");
    for (int i = 0; i < 6; i++) {
        uint32_t v = lumo_random_next() >> 27;
        built.append_char(static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10));
    }
    built.append(".qqq");
    FILE *probe = fopen(built.text(), "wb");
    if (!probe)
        return fail_at(built, failed_path);
    fclose(probe);
    unlink(built.text());
    return 1;
}

int lumo_filename_get_file_info(const char *name, lumo_file_info *info) {
    if (!info) {
        lumo_log("Error in lumo_filename_get_file_info(), NULL dest.", LUMO_LOG_MISUSE, LUMO_SOURCE_SUPPORT);
        return 0;
    }
    struct stat status;
    if (!name || stat(name, &status) != 0)
        return 0;
    info->is_directory = S_ISDIR(status.st_mode) ? 1 : 0;
    info->is_regular_file = S_ISREG(status.st_mode) ? 1 : 0;
    info->size = status.st_size;
    info->modification_time = status.st_mtime;
    return 1;
}

int lumo_filename_is_regular_file(const char *path) {
    lumo_file_info info;
    return lumo_filename_get_file_info(path, &info) && info.is_regular_file;
}

// Like the runtime this mirrors, the wrappers refuse a null argument instead of crashing.
int lumo_unlink(const char *path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return unlink(path);
}

FILE *lumo_fopen(const char *path, const char *mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    return fopen(path, mode);
}

void lumo_fclose(FILE *stream) {
    if (stream)
        fclose(stream);
}

FILE *lumo_fopen_fresh(const char *path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "wb");
    if (!stream)
        close(fd);
    return stream;
}

FILE *lumo_fopen_continue(const char *path, int64_t size) {
    if (!path || size < 0) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != size) {
        close(fd);
        errno = ESPIPE;
        return nullptr;
    }
    FILE *stream = fdopen(fd, "ab");
    if (!stream)
        close(fd);
    return stream;
}

// The folder at path below base, resolved by the kernel without leaving base at any point.
static int open_folder_beneath(int base, const char *path) {
    open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, base, path, &how, sizeof how));
}

// Makes (where missing) and opens each step of folder_path in turn, every one resolved from
// base again, so that a link met on the way is judged as a whole.
static int open_steps_beneath(int base, const char *folder_path) {
    int folder = open_folder_beneath(base, ".");
    lumo_string_buffer prefix;
    for (const char *step = folder_path; folder >= 0 && *step;) {
        size_t length = strcspn(step, "/");
        if (length > 0) {
            lumo_string_buffer name;
            for (size_t i = 0; i < length; i++)
                name.append_char(step[i]);
            if (prefix.length)
                prefix.append_char('/');
            prefix.append(name.text());
            int made = mkdirat(folder, name.text(), 0777) == 0 || errno == EEXIST;
            int saved = errno;
            close(folder);
            errno = saved;
            folder = made ? open_folder_beneath(base, prefix.text()) : -1;
        }
        step += length;
        if (*step)
            step++;
    }
    return folder;
}

int lumo_open_folder_beneath(const char *base_folder, const char *folder_path) {
    if (!folder_path) {
        errno = EINVAL;
        return -1;
    }
    int base = open(base_folder && *base_folder ? base_folder : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return -1;
    int folder = open_steps_beneath(base, folder_path);
    int saved = errno;
    close(base);
    errno = saved;
    return folder;
}

// Flushes the file to the disk and closes it; 0 when any step fails. fclose rather than
// lumo_fclose, because the close result matters here.
static int sync_and_close(FILE *file)
{
    int synced = fflush(file) == 0 && fsync(fileno(file)) == 0;
    return fclose(file) == 0 && synced;
}

int lumo_replace_file(const char *path, lumo_file_writer write, void *user_data)
{
    lumo_string_buffer temporary;
    temporary.append(path).append(".tmp");
    FILE *file = lumo_fopen_fresh(temporary.text());
    if (!file)
        return 0;
    int written = write(user_data, file);
    if (sync_and_close(file) && written && rename(temporary.text(), path) == 0)
        return 1;
    lumo_unlink(temporary.text());
    return 0;
}
