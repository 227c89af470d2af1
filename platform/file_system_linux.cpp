#include "platform/file_system.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "file sizes of 2 GiB and more need a 64-bit off_t");

const int lumo_file_names_follow_windows_rules = 0;

// umask() is process-wide and read only by setting it, so it is read (and put back) once, at
// start-up, before anything could make a file under a changed mask.
static mode_t read_creation_mask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

static const mode_t creation_mask = read_creation_mask();

static void fill_status(const struct stat &system_status, lumo_file_status *status)
{
    status->is_directory = S_ISDIR(system_status.st_mode) ? 1 : 0;
    status->is_regular_file = S_ISREG(system_status.st_mode) ? 1 : 0;
    status->size = system_status.st_size;
    status->modification_time = system_status.st_mtime;
}

int lumo_get_file_status(const char *name, lumo_file_status *status)
{
    struct stat system_status;
    if (stat(name, &system_status) != 0)
        return 0;
    fill_status(system_status, status);
    return 1;
}

lumo_file_status_reader::lumo_file_status_reader() : folder(-1), folder_path(nullptr), folder_length(0) {}

lumo_file_status_reader::~lumo_file_status_reader()
{
    if (folder >= 0)
        close(static_cast<int>(folder));
    free(folder_path);
}

// Holds the folder named by the first length bytes of path open, unless it is held already:
// 1 when it is held, 0 when it cannot be opened (the path is then examined whole, which gives
// the answer a plain stat gives, also when only the descriptors ran out).
static int hold_folder(lumo_file_status_reader *reader, const char *path, size_t length)
{
    if (reader->folder_path && reader->folder_length == length && memcmp(reader->folder_path, path, length) == 0)
        return reader->folder >= 0;
    if (reader->folder >= 0)
        close(static_cast<int>(reader->folder));
    reader->folder = -1;
    char *copy = static_cast<char *>(realloc(reader->folder_path, length + 1));
    if (!copy)
        return 0;
    memcpy(copy, path, length);
    copy[length] = '\0';
    reader->folder_path = copy;
    reader->folder_length = length;
    reader->folder = open(copy, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return reader->folder >= 0;
}

int lumo_file_status_reader::read(const char *path, lumo_file_status *status)
{
    // A file in the root folder or a path that ends in a separator is examined whole.
    const char *slash = strrchr(path, '/');
    if (!slash || slash == path || !slash[1] || !hold_folder(this, path, static_cast<size_t>(slash - path)))
        return lumo_get_file_status(path, status);
    struct stat system_status;
    if (fstatat(static_cast<int>(folder), slash + 1, &system_status, 0) != 0)
        return 0;
    fill_status(system_status, status);
    return 1;
}

int lumo_get_file_identity(const char *path, lumo_file_identity *identity)
{
    struct stat system_status;
    if (stat(path, &system_status) != 0)
        return 0;
    identity->volume = system_status.st_dev;
    identity->index = system_status.st_ino;
    return 1;
}

int lumo_make_directory(const char *path) { return mkdir(path, 0777); }

int lumo_remove_file(const char *path) { return lumo_remove_file_in(-1, path); }

FILE *lumo_open_file(const char *path, const char *mode) { return fopen(path, mode); }

int lumo_may_write_file(const char *path)
{
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

int lumo_rename_replacing(const char *from, const char *to) { return rename(from, to); }

int lumo_sync_descriptor(int fd) { return fsync(fd); }

int lumo_share_for_reading(int fd) { return fchmod(fd, 0666 & ~creation_mask); }

// The folder descriptor for the *at calls: the held folder, or the current directory for none.
static int at_folder(lumo_folder_handle folder) { return folder == -1 ? AT_FDCWD : static_cast<int>(folder); }

FILE *lumo_open_fresh_file_in(lumo_folder_handle folder, const char *leaf)
{
    unlinkat(at_folder(folder), leaf, 0);
    int fd = openat(at_folder(folder), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "wb");
    if (!stream)
        close(fd);
    return stream;
}

FILE *lumo_open_fresh_file(const char *path) { return lumo_open_fresh_file_in(-1, path); }

FILE *lumo_open_continued_file_in(lumo_folder_handle folder, const char *leaf, int64_t size)
{
    int fd = openat(at_folder(folder), leaf, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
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

FILE *lumo_open_continued_file(const char *path, int64_t size) { return lumo_open_continued_file_in(-1, path, size); }

FILE *lumo_open_regular_file_in(lumo_folder_handle folder, const char *leaf, int64_t *size)
{
    int fd = openat(at_folder(folder), leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        errno = ESPIPE;
        return nullptr;
    }
    *size = info.st_size;
    FILE *stream = fdopen(fd, "rb");
    if (!stream)
        close(fd);
    return stream;
}

int lumo_seek_file(FILE *file, int64_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0; }

int lumo_remove_file_in(lumo_folder_handle folder, const char *leaf) { return unlinkat(at_folder(folder), leaf, 0); }

// The folder at path below base, resolved by the kernel without leaving base at any point.
static int open_folder_beneath(int base, const char *path)
{
    open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, base, path, &how, sizeof how));
}

// Makes (where missing) and opens each step of folder_path in turn, every one resolved from
// base again, so that a link met on the way is judged as a whole.
static int open_steps_beneath(int base, const char *folder_path)
{
    int folder = open_folder_beneath(base, ".");
    std::string prefix;
    for (const char *step = folder_path; folder >= 0 && *step;) {
        size_t length = strcspn(step, "/");
        if (length > 0) {
            std::string name(step, length);
            if (!prefix.empty())
                prefix += '/';
            prefix += name;
            int made = mkdirat(folder, name.c_str(), 0777) == 0 || errno == EEXIST;
            int saved = errno;
            close(folder);
            errno = saved;
            folder = made ? open_folder_beneath(base, prefix.c_str()) : -1;
        }
        step += length;
        if (*step)
            step++;
    }
    return folder;
}

lumo_folder_handle lumo_open_folder_beneath(const char *base_folder, const char *folder_path)
{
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

int lumo_rename_into_folder(lumo_folder_handle from_folder, const char *from_leaf, lumo_folder_handle folder,
                            const char *leaf)
{
    return renameat(at_folder(from_folder), from_leaf, static_cast<int>(folder), leaf);
}

int lumo_replace_running_program(lumo_folder_handle, const char *, lumo_folder_handle, const char *, const char *)
{
    errno = EBUSY;
    return -1;
}

int lumo_sync_file_system(const char *folder)
{
    int fd = open(folder && *folder ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int synced = syncfs(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return synced;
}

// Copies text into buffer of capacity bytes: 1, or 0 with errno ERANGE when it does not fit.
static int copy_text(const std::string &text, char *buffer, size_t capacity)
{
    if (text.size() >= capacity) {
        errno = ERANGE;
        return 0;
    }
    memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

int lumo_real_folder_path(lumo_folder_handle folder, char *path, size_t capacity)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", static_cast<int>(folder));
    ssize_t length = folder == -1 ? -1 : readlink(link, target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
        errno = folder == -1 ? EBADF : length < 0 ? errno : ERANGE;
        return 0;
    }
    std::string resolved(target, static_cast<size_t>(length));
    if (resolved == "/")
        resolved.clear();
    return copy_text(resolved, path, capacity);
}

int lumo_real_leaf_name(lumo_folder_handle, const char *leaf, char *name, size_t capacity)
{
    return copy_text(leaf, name, capacity);
}

void lumo_close_folder(lumo_folder_handle folder)
{
    if (folder >= 0)
        close(static_cast<int>(folder));
}

static int starts_as_program(const unsigned char *start, ssize_t length)
{
    return (length >= 4 && memcmp(start, "\x7f" "ELF", 4) == 0) || (length >= 2 && memcmp(start, "#!", 2) == 0);
}

// The bits for the new content read from fd: those of the regular file at leaf, else by what the
// content is. 1, or 0 with errno set.
static int installed_mode(int fd, int folder, const char *leaf, mode_t *mode)
{
    struct stat installed;
    if (fstatat(folder, leaf, &installed, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(installed.st_mode)) {
        *mode = installed.st_mode & 0777;
        return 1;
    }
    unsigned char start[4];
    ssize_t length = pread(fd, start, sizeof start, 0);
    *mode = (starts_as_program(start, length) ? 0755 : 0644) & ~creation_mask;
    return length >= 0;
}

int lumo_set_installed_file_mode(lumo_folder_handle from_folder, const char *from_leaf, lumo_folder_handle folder,
                                 const char *leaf)
{
    // Not blocking: something other than a file there (a pipe) fails its read instead.
    int fd = openat(at_folder(from_folder), from_leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    mode_t mode;
    int result = installed_mode(fd, static_cast<int>(folder), leaf, &mode) ? fchmod(fd, mode) : -1;
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}
