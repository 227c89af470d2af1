/*
 * Builds directory trees step by step from a path's root, proves a folder writeable with a probe
 * file, reads file status into lumo_file_info, and wraps opening, creating and deleting files.
 * Each beneath form goes through lumo_folder_of_file, which splits a relative path at its last "/"
 * and holds that folder open for one platform call. lumo_replace_file chains a fresh temporary
 * file, a flush to the disk and a rename, and removes the temporary on any failure.
 */
#include "support/file_utils.h"

#include <cerrno>
#include <cstring>

#include "platform/file_system.h"
#include "support/log.h"
#include "support/random.h"
#include "support/string_buffer.h"

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Puts the root of path (network server, "/" or drive) into built; returns where the directory
// steps begin, or null for a network path that ends inside its server name.
static const char *read_path_root(const char *path, lumo_string_buffer_base &built) {
    // A doubled first separator of either kind is a network path: "\\srv\share\d\" gives built
    // "//srv/" and returns "share\d\", while "//srv" alone leaves built "//srv" and returns null.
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
    // Only a colon before the first separator marks a drive, so "a/b:c" is returned whole with
    // built empty; "C:\dir\" gives built "C:/" and "dir\", and "C:dir" gives "C:" and "dir".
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

// Always returns 0, so callers can return it directly; built holds the path up to the step that
// failed.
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
    // Each separator closes a step, which is appended, made and followed by "/". Empty steps from
    // doubled separators are skipped and text after the last separator is never made, so "/a//b/c"
    // makes "/a" and "/a/b" only.
    for (; *p; p++) {
        if (!is_separator(*p)) {
            component.append_char(*p);
            continue;
        }
        if (component.length == 0)
            continue;
        built.append(component.text());
        component.clear();
        // EEXIST counts as success, so running again over an existing tree succeeds.
        if (lumo_make_directory(built.text()) != 0 && errno != EEXIST)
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
        // The appended "/" makes lumo_recursive_mkdir create the last step of path as well.
        built.append(path).append_char('/');
        if (!lumo_recursive_mkdir(built.text(), 0700, failed_path))
            return 0;
    }
    built.append("xx");
    for (int i = 0; i < 6; i++) {
        // The top 5 bits give 0 to 31: 0 to 9 become digits and 10 to 31 become "a" to "v", so 12
        // gives "c".
        uint32_t v = lumo_random_next() >> 27;
        built.append_char(static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10));
    }
    built.append(".qqq");
    FILE *probe = lumo_open_file(built.text(), "wb");
    if (!probe)
        return fail_at(built, failed_path);
    fclose(probe);
    lumo_remove_file(built.text());
    return 1;
}

int lumo_filename_get_file_info(const char *name, lumo_file_info *info) {
    if (!info) {
        lumo_log("Error in lumo_filename_get_file_info(), NULL dest.", LUMO_LOG_MISUSE, LUMO_SOURCE_SUPPORT);
        return 0;
    }
    lumo_file_status status;
    // info is written only after the status was read, so a failed lookup leaves it as it was.
    if (!name || !lumo_get_file_status(name, &status))
        return 0;
    info->is_directory = status.is_directory;
    info->is_regular_file = status.is_regular_file;
    info->size = status.size;
    info->modification_time = status.modification_time;
    return 1;
}

int lumo_filename_is_regular_file(const char *path) {
    lumo_file_info info;
    return lumo_filename_get_file_info(path, &info) && info.is_regular_file;
}

lumo_folder_of_file::lumo_folder_of_file(const char *base_folder, const char *relative_path)
    : folder(-1), leaf(relative_path), opened(0)
{
    // opened stays 0, so each wrapper returns its failure value with errno EINVAL.
    if (!relative_path) {
        errno = EINVAL;
        return;
    }
    // Without a base the path is not split, so leaf is the whole path and folder stays -1. With a
    // base but no "/", folder_path stays empty and the base folder itself is opened.
    const char *slash = base_folder ? strrchr(relative_path, '/') : nullptr;
    lumo_string_buffer folder_path;
    if (slash) {
        for (const char *c = relative_path; c < slash; c++)
            folder_path.append_char(*c);
        leaf = slash + 1;
    }
    if (base_folder)
        folder = lumo_open_folder_beneath(base_folder, folder_path.text());
    opened = !base_folder || folder != -1;
}

lumo_folder_of_file::~lumo_folder_of_file()
{
    // errno is kept across the close so the caller still sees why the wrapped call failed.
    int saved = errno;
    lumo_close_folder(folder);
    errno = saved;
}

// Like the runtime this mirrors, the wrappers refuse a null argument instead of crashing.
int lumo_unlink(const char *path) { return lumo_unlink_beneath(nullptr, path); }

int lumo_unlink_beneath(const char *base_folder, const char *relative_path)
{
    lumo_folder_of_file place(base_folder, relative_path);
    // -1 when the folder could not be opened, with errno from the constructor or the folder
    // opening.
    return place.opened ? lumo_remove_file_in(place.folder, place.leaf) : -1;
}

FILE *lumo_fopen(const char *path, const char *mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    return lumo_open_file(path, mode);
}

void lumo_fclose(FILE *stream) {
    if (stream)
        fclose(stream);
}

FILE *lumo_fopen_fresh(const char *path) { return lumo_fopen_fresh_beneath(nullptr, path); }

FILE *lumo_fopen_fresh_beneath(const char *base_folder, const char *relative_path)
{
    lumo_folder_of_file place(base_folder, relative_path);
    return place.opened ? lumo_open_fresh_file_in(place.folder, place.leaf) : nullptr;
}

FILE *lumo_fopen_continue(const char *path, int64_t size) { return lumo_fopen_continue_beneath(nullptr, path, size); }

FILE *lumo_fopen_continue_beneath(const char *base_folder, const char *relative_path, int64_t size)
{
    if (size < 0) {
        errno = EINVAL;
        return nullptr;
    }
    lumo_folder_of_file place(base_folder, relative_path);
    return place.opened ? lumo_open_continued_file_in(place.folder, place.leaf, size) : nullptr;
}

// Flushes the file to the disk and closes it; 0 when any step fails. fclose rather than
// lumo_fclose, because the close result matters here.
static int sync_and_close(FILE *file)
{
    // fclose runs even when flushing failed, so the stream is always released; 1 only if flush,
    // sync and close all succeeded.
    int synced = fflush(file) == 0 && lumo_sync_descriptor(fileno(file)) == 0;
    return fclose(file) == 0 && synced;
}

int lumo_replace_file(const char *path, lumo_file_writer write, void *user_data)
{
    lumo_string_buffer temporary;
    temporary.append(path).append(".tmp");
    FILE *file = lumo_fopen_fresh(temporary.text());
    if (!file)
        return 0;
    // The writer's result is checked only after the file is closed, so a failed write still closes
    // the stream before the temporary is removed.
    int written = write(user_data, file);
    if (sync_and_close(file) && written && lumo_rename_replacing(temporary.text(), path) == 0)
        return 1;
    // Reached after a failed write, flush, close or rename, so path keeps its old content.
    lumo_unlink(temporary.text());
    return 0;
}
