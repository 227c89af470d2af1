// Small file-system services: creating directory trees, proving a folder writeable, reading a
// file's type, size and time, and the wrappers every engine and manifest file goes through.
// Both "/" and "\" separate path steps; directories are always created with "/".
#ifndef FERNWHEEL_SUPPORT_FILE_UTILS_H
#define FERNWHEEL_SUPPORT_FILE_UTILS_H

#include <cstdint>
#include <cstdio>

#include "platform/file_system.h"

class lumo_string_buffer_base;

struct lumo_file_info {
    int32_t is_directory;
    int32_t is_regular_file;
    int64_t size;              // the real size, also for files of 2 GiB and more
    int64_t modification_time; // seconds since 1970-01-01 UTC
};

// Creates every directory the path names before its last separator (so a directory path must
// end with a separator). An existing one is not an error. On failure failed_path (if given)
// receives the directory that could not be made. mode is ignored. 1 success, 0 failure.
int lumo_recursive_mkdir(const char *path, int mode, lumo_string_buffer_base *failed_path);

// Creates path (if not empty) and proves it writeable by creating and deleting a probe file
// "xx" + six random characters + ".qqq" in it. 1 writeable, 0 not (failed_path gets the path
// that failed). The empty path means the current directory.
int lumo_create_and_check_writeable_directory(const char *path, int mode,
                                              lumo_string_buffer_base *failed_path);

// Fills info from the file's status. 0 when the path cannot be examined (info untouched) or
// info is null.
int lumo_filename_get_file_info(const char *name, lumo_file_info *info);
// Non-zero when the path can be examined and is a regular file.
int lumo_filename_is_regular_file(const char *path);

int lumo_unlink(const char *path); // 0 deleted, -1 with errno set
FILE *lumo_fopen(const char *path, const char *mode);
void lumo_fclose(FILE *stream);

// Removes what stands at path (a file, or a link itself, never what it points to) and creates a
// new empty file there without following a link (lumo_open_fresh_file, platform/file_system.h),
// open for writing as with "wb". Null (errno set) when no new file could be made, for instance
// where a folder stands. A file made anew also spares a file system that flushes a file
// truncated to zero when it is closed.
FILE *lumo_fopen_fresh(const char *path);

// Opens the regular file at path (never through a link) for appending, when it holds exactly
// size bytes: the file a download continues. Null (errno set) otherwise.
FILE *lumo_fopen_continue(const char *path, int64_t size);

// The same three for a file named by relative_path ("/"-separated) below base_folder ("" the
// current directory): its folder is opened beneath base_folder at the call, made where missing,
// and no link or ".." step may lead out of it (lumo_open_folder_beneath), so a folder replaced by
// a link since an earlier call is judged again. A null base_folder takes relative_path as a
// plain path, as the forms above do.
FILE *lumo_fopen_fresh_beneath(const char *base_folder, const char *relative_path);
FILE *lumo_fopen_continue_beneath(const char *base_folder, const char *relative_path, int64_t size);
int lumo_unlink_beneath(const char *base_folder, const char *relative_path);

// The folder of a file named as for lumo_fopen_fresh_beneath, held open while this lives.
class lumo_folder_of_file {
public:
    lumo_folder_handle folder; // -1 for a null base: leaf is then the whole plain path
    const char *leaf;          // the file's name in folder (points into the path given)
    int opened;                // 1 when folder and leaf may be used; else errno tells why not

    lumo_folder_of_file(const char *base_folder, const char *relative_path);
    ~lumo_folder_of_file();
    lumo_folder_of_file(const lumo_folder_of_file &) = delete;
    lumo_folder_of_file &operator=(const lumo_folder_of_file &) = delete;
};

// Fills a file with new content: 1 when everything was written, else 0.
typedef int (*lumo_file_writer)(void *user_data, FILE *file);
// Replaces the file at path in one step: write fills a fresh temporary file (path + ".tmp"), which
// is flushed to the disk and renamed over path. 1 done; else 0, with path unchanged and no
// temporary file left behind.
int lumo_replace_file(const char *path, lumo_file_writer write, void *user_data);

#endif
