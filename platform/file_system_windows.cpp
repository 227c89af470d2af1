#include "platform/file_system.h"

#include <windows.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

const int lumo_file_names_follow_windows_rules = 1;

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

lumo_file_status_reader::lumo_file_status_reader() : folder(-1), folder_path(nullptr), folder_length(0) {}

lumo_file_status_reader::~lumo_file_status_reader() {}

int lumo_file_status_reader::read(const char *path, lumo_file_status *status)
{
    return lumo_get_file_status(path, status);
}

int lumo_make_directory(const char *path)
{
    std::wstring wide;
    return convert(path, &wide) ? _wmkdir(wide.c_str()) : -1;
}

int lumo_remove_file(const char *path) { return lumo_remove_file_in(-1, path); }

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

// MoveFileExW replacing an existing file; 0, or -1 with errno (EBUSY: the file to replace is
// open, running or a folder, so the old version cannot be removed).
static int rename_replacing(const std::wstring &from, const std::wstring &to)
{
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    DWORD error = GetLastError();
    fail_with_last_error();
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
        GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES)
        errno = EBUSY;
    return -1;
}

int lumo_rename_replacing(const char *from, const char *to)
{
    std::wstring wide_from, wide_to;
    if (!convert(from, &wide_from) || !convert(to, &wide_to))
        return -1;
    return rename_replacing(wide_from, wide_to);
}

// The path of an open file or folder as the system resolved it, links and junctions followed
// ("\\?\C:\..."); empty when it cannot be told.
static std::wstring final_path(HANDLE handle)
{
    DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (length == 0)
        return std::wstring();
    std::wstring path(length, L'\0');
    DWORD got = GetFinalPathNameByHandleW(handle, &path[0], length, FILE_NAME_NORMALIZED);
    path.resize(got < length ? got : 0);
    return path;
}

// The final path of a held folder without a closing separator, so that a step joins it with one
// "\" and the paths below it begin with it and "\": a drive's root ("\\?\R:\") is the one folder
// whose final path ends in a separator.
static std::wstring folder_final_path(HANDLE folder)
{
    std::wstring path = final_path(folder);
    if (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return path;
}

// A folder held open; others may read and write in it but not move or delete it meanwhile.
static HANDLE open_folder(const std::wstring &path)
{
    return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Whether path is base or lies below it (letter case aside, as Windows compares names).
static bool is_beneath(const std::wstring &path, const std::wstring &base)
{
    int length = static_cast<int>(base.size());
    return !base.empty() && path.size() >= base.size() &&
           CompareStringOrdinal(path.c_str(), length, base.c_str(), length, TRUE) == CSTR_EQUAL &&
           (path.size() == base.size() || path[base.size()] == L'\\');
}

// The absolute form of path, as the system completes it from the current folder.
static std::wstring full_path(const std::wstring &path)
{
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0)
        return std::wstring();
    std::wstring full(length, L'\0');
    DWORD got = GetFullPathNameW(path.c_str(), length, &full[0], nullptr);
    full.resize(got < length ? got : 0);
    return full;
}

// path without its "\\?\" prefix, which final paths and the paths in held folders carry.
static std::wstring without_long_path_prefix(const std::wstring &path)
{
    const std::wstring prefix = L"\\\\?\\";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

// Whether a final path ("\\?\C:\...") names the absolute path full (letter case aside).
static bool is_same_path(const std::wstring &final, const std::wstring &full)
{
    std::wstring plain = without_long_path_prefix(final), plain_full = without_long_path_prefix(full);
    return !plain_full.empty() && plain.size() == plain_full.size() &&
           CompareStringOrdinal(plain.c_str(), static_cast<int>(plain.size()), plain_full.c_str(),
                                static_cast<int>(plain_full.size()), TRUE) == CSTR_EQUAL;
}

// Removes the file at path itself, or nothing: 1 when nothing stands there any more (or a folder
// does, which stays and which the create then refuses). A link whose target the system would
// remove instead (wine follows its host's symbolic links even when asked not to) is left alone:
// 0, EXDEV.
static int remove_the_file_itself(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return 1;
    HANDLE file = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    int itself = is_same_path(final_path(file), full_path(path));
    if (itself) {
        FILE_DISPOSITION_INFO remove = {TRUE};
        SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    }
    CloseHandle(file);
    if (!itself)
        errno = EXDEV;
    return itself;
}

// A stream of mode over the open file, which it then owns; null (the file closed) when none.
static FILE *stream_over(HANDLE file, int flags, const char *mode)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    FILE *stream = _fdopen(fd, mode);
    if (!stream)
        _close(fd);
    return stream;
}

// The path of leaf inside the held folder; empty (errno EBADF) when the folder's path cannot be told.
static std::wstring path_in_folder(lumo_folder_handle folder, const std::wstring &leaf)
{
    std::wstring folder_path = folder_final_path(reinterpret_cast<HANDLE>(folder));
    if (folder_path.empty()) {
        errno = EBADF;
        return folder_path;
    }
    return folder_path + L"\\" + leaf;
}

// The wide path of leaf in the held folder, or of leaf itself for -1; 0 (errno set) when none.
static int path_of(lumo_folder_handle folder, const char *leaf, std::wstring *wide)
{
    if (!convert(leaf, wide))
        return 0;
    if (folder != -1)
        *wide = path_in_folder(folder, *wide);
    return !wide->empty();
}

FILE *lumo_open_fresh_file_in(lumo_folder_handle folder, const char *leaf)
{
    std::wstring wide;
    if (!path_of(folder, leaf, &wide) || !remove_the_file_itself(wide))
        return nullptr;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail_with_last_error();
        return nullptr;
    }
    return stream_over(file, _O_WRONLY, "wb");
}

FILE *lumo_open_fresh_file(const char *path) { return lumo_open_fresh_file_in(-1, path); }

FILE *lumo_open_continued_file_in(lumo_folder_handle folder, const char *leaf, int64_t size)
{
    std::wstring wide;
    if (!path_of(folder, leaf, &wide))
        return nullptr;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail_with_last_error();
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const DWORD not_a_plain_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & not_a_plain_file) ||
        (static_cast<int64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) != size ||
        !is_same_path(final_path(file), full_path(wide))) {
        CloseHandle(file);
        errno = ESPIPE;
        return nullptr;
    }
    return stream_over(file, _O_WRONLY | _O_APPEND, "ab");
}

FILE *lumo_open_continued_file(const char *path, int64_t size) { return lumo_open_continued_file_in(-1, path, size); }

FILE *lumo_open_regular_file_in(lumo_folder_handle folder, const char *leaf, int64_t *size)
{
    std::wstring wide;
    if (!path_of(folder, leaf, &wide))
        return nullptr;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail_with_last_error();
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const DWORD not_a_plain_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & not_a_plain_file)) {
        CloseHandle(file);
        errno = ESPIPE;
        return nullptr;
    }
    *size = static_cast<int64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    return stream_over(file, _O_RDONLY, "rb");
}

int lumo_seek_file(FILE *file, int64_t offset) { return _fseeki64(file, offset, SEEK_SET) == 0; }

int lumo_remove_file_in(lumo_folder_handle folder, const char *leaf)
{
    std::wstring wide;
    return path_of(folder, leaf, &wide) ? _wunlink(wide.c_str()) : -1;
}

// Makes (where missing) and opens the next step below the held folder, then checks where the
// system took it: a link or junction that leads out of base is never entered any further.
static HANDLE open_step(const std::wstring &folder, const std::string &step, const std::wstring &base)
{
    std::wstring wide_step;
    if (!convert(step.c_str(), &wide_step))
        return INVALID_HANDLE_VALUE;
    if (step == "..") { // a recorded name never climbs; nothing is made above base
        errno = EXDEV;
        return INVALID_HANDLE_VALUE;
    }
    std::wstring path = folder + L"\\" + wide_step;
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        fail_with_last_error();
        return INVALID_HANDLE_VALUE;
    }
    HANDLE opened = open_folder(path);
    if (opened == INVALID_HANDLE_VALUE) {
        fail_with_last_error();
        return INVALID_HANDLE_VALUE;
    }
    // The backup semantics open a file as well: a file where a folder step goes is no folder.
    BY_HANDLE_FILE_INFORMATION info;
    int is_folder = GetFileInformationByHandle(opened, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!is_folder || !is_beneath(final_path(opened), base)) {
        CloseHandle(opened);
        errno = is_folder ? EXDEV : ENOTDIR;
        return INVALID_HANDLE_VALUE;
    }
    return opened;
}

lumo_folder_handle lumo_open_folder_beneath(const char *base_folder, const char *folder_path)
{
    std::wstring wide_base;
    if (!folder_path) {
        errno = EINVAL;
        return -1;
    }
    if (!convert(base_folder && *base_folder ? base_folder : ".", &wide_base))
        return -1;
    HANDLE folder = open_folder(wide_base);
    if (folder == INVALID_HANDLE_VALUE) {
        fail_with_last_error();
        return -1;
    }
    const std::wstring base = folder_final_path(folder);
    for (const char *step = folder_path; folder != INVALID_HANDLE_VALUE && *step;) {
        size_t length = strcspn(step, "/");
        std::string name(step, length);
        if (!name.empty() && name != ".") {
            HANDLE next = open_step(folder_final_path(folder), name, base);
            int saved = errno;
            CloseHandle(folder);
            errno = saved;
            folder = next;
        }
        step += length;
        if (*step)
            step++;
    }
    return folder == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<lumo_folder_handle>(folder);
}

// Flushes the data of the closed file at path to the disk, so that a rename never puts in place
// a name whose data a power cut could still lose. 1, or 0 with errno set.
static int flush_file(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail_with_last_error();
        return 0;
    }
    int flushed = FlushFileBuffers(file) != 0;
    if (!flushed)
        fail_with_last_error();
    CloseHandle(file);
    return flushed;
}

int lumo_rename_into_folder(lumo_folder_handle from_folder, const char *from_leaf, lumo_folder_handle folder,
                            const char *leaf)
{
    std::wstring from, target;
    if (!path_of(from_folder, from_leaf, &from) || !path_of(folder, leaf, &target) || !flush_file(from))
        return -1;
    return rename_replacing(from, target);
}

// The identity of the file or folder at path (its volume and index), links followed: 1, or 0
// with errno set when it cannot be opened.
static int file_identity(const std::wstring &path, lumo_file_identity *identity)
{
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail_with_last_error();
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    int known = GetFileInformationByHandle(file, &info) != 0;
    if (known) {
        identity->volume = info.dwVolumeSerialNumber;
        identity->index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    } else {
        fail_with_last_error();
    }
    CloseHandle(file);
    return known;
}

int lumo_get_file_identity(const char *path, lumo_file_identity *identity)
{
    std::wstring wide;
    return convert(path, &wide) && file_identity(wide, identity);
}

// Whether the file at path is the one this program was started from, by whatever name.
static bool is_running_program(const std::wstring &path)
{
    std::wstring own(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, &own[0], static_cast<DWORD>(own.size()));
    if (length == 0 || length >= own.size())
        return false;
    own.resize(length);
    lumo_file_identity mine, theirs;
    return file_identity(own, &mine) && file_identity(path, &theirs) && mine.volume == theirs.volume &&
           mine.index == theirs.index;
}

int lumo_replace_running_program(lumo_folder_handle from_folder, const char *from_leaf, lumo_folder_handle folder,
                                 const char *leaf, const char *aside_leaf)
{
    std::wstring from, target, aside;
    if (!path_of(from_folder, from_leaf, &from) || !path_of(folder, leaf, &target) ||
        !path_of(from_folder, aside_leaf, &aside))
        return -1;
    if (!is_running_program(target)) {
        errno = EBUSY;
        return -1;
    }
    if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        fail_with_last_error();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
            errno = EEXIST;
        return -1;
    }
    if (flush_file(from) && rename_replacing(from, target) == 0)
        return 0;
    int saved = errno;
    MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    errno = saved;
    return -1;
}

// The UTF-8 form of a wide name with "\\" read as "/", into buffer of capacity bytes: 1, or 0
// with errno ERANGE when it does not fit.
static int copy_utf8_name(const std::wstring &wide, char *buffer, size_t capacity)
{
    std::wstring slashed = wide;
    for (wchar_t &c : slashed)
        if (c == L'\\')
            c = L'/';
    int length = WideCharToMultiByte(CP_UTF8, 0, slashed.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0 || static_cast<size_t>(length) > capacity) {
        errno = ERANGE;
        return 0;
    }
    WideCharToMultiByte(CP_UTF8, 0, slashed.c_str(), -1, buffer, length, nullptr, nullptr);
    return 1;
}

int lumo_real_folder_path(lumo_folder_handle folder, char *path, size_t capacity)
{
    std::wstring wide = folder == -1 ? std::wstring() : folder_final_path(reinterpret_cast<HANDLE>(folder));
    if (wide.empty()) {
        errno = EBADF;
        return 0;
    }
    return copy_utf8_name(wide, path, capacity);
}

int lumo_real_leaf_name(lumo_folder_handle folder, const char *leaf, char *name, size_t capacity)
{
    std::wstring wide;
    if (!path_of(folder, leaf, &wide))
        return 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return copy_utf8_name(wide_name(leaf), name, capacity);
    FindClose(search);
    return copy_utf8_name(found.cFileName, name, capacity);
}

void lumo_close_folder(lumo_folder_handle folder)
{
    if (folder != -1)
        CloseHandle(reinterpret_cast<HANDLE>(folder));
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

int lumo_sync_file_system(const char *) { return 0; }

int lumo_share_for_reading(int) { return 0; }

int lumo_set_installed_file_mode(lumo_folder_handle, const char *, lumo_folder_handle, const char *) { return 0; }
