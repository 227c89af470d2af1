#include "platform/file_system.h"

#include <windows.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

// The UTF-16 form of a UTF-8 name; empty when the name is no valid UTF-8.
static std::wstring wide_name(const char *name)
{
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, &wide[0], length);
    wide.resize(static_cast<size_t>(length - 1));
    return wide;
}

// errno for the calling thread's last system error, as the C runtime would set it.
static int fail_with_last_error()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    default:
        errno = EIO;
    }
    return -1;
}

// The wide form of name into wide; 0 with errno EINVAL when the name is empty or no UTF-8.
static int convert(const char *name, std::wstring *wide)
{
    *wide = name ? wide_name(name) : std::wstring();
    if (!wide->empty())
        return 1;
    errno = name && !name[0] ? ENOENT : EINVAL;
    return 0;
}

int lumo_get_file_status(const char *name, lumo_file_status *status)
{
    std::wstring wide;
    struct _stat64 system_status;
    if (!convert(name, &wide) || _wstat64(wide.c_str(), &system_status) != 0)
        return 0;
    status->is_directory = (system_status.st_mode & _S_IFMT) == _S_IFDIR ? 1 : 0;
    status->is_regular_file = (system_status.st_mode & _S_IFMT) == _S_IFREG ? 1 : 0;
    status->size = system_status.st_size;
    status->modification_time = system_status.st_mtime;
    return 1;
}

int lumo_make_directory(const char *path)
{
    std::wstring wide;
    return convert(path, &wide) ? _wmkdir(wide.c_str()) : -1;
}

int lumo_remove_file(const char *path)
{
    std::wstring wide;
    return convert(path, &wide) ? _wunlink(wide.c_str()) : -1;
}

FILE *lumo_open_file(const char *path, const char *mode)
{
    std::wstring wide, wide_mode;
    if (!convert(path, &wide) || !convert(mode, &wide_mode))
        return nullptr;
    return _wfopen(wide.c_str(), wide_mode.c_str());
}

int lumo_may_write_file(const char *path)
{
    std::wstring wide;
    if (!convert(path, &wide))
        return errno == ENOENT;
    return _waccess(wide.c_str(), 2) == 0 || errno == ENOENT;
}

int lumo_replace_file(const char *from, const char *to)
{
    std::wstring wide_from, wide_to;
    if (!convert(from, &wide_from) || !convert(to, &wide_to))
        return -1;
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    DWORD error = GetLastError();
    fail_with_last_error();
    // The file to replace is open, running or a folder: the old version cannot be removed.
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
        GetFileAttributesW(wide_to.c_str()) != INVALID_FILE_ATTRIBUTES)
        errno = EBUSY;
    return -1;
}

int lumo_sync_descriptor(int fd)
{
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    return FlushFileBuffers(file) ? 0 : fail_with_last_error();
}

int lumo_share_for_reading(int) { return 0; }
