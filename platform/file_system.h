// The file-system calls whose form differs between the systems. Names are UTF-8 texts.
//
// On Windows every name goes to the system's wide calls after MultiByteToWideChar(CP_UTF8), so a
// name with characters outside ASCII lands on disk with the same characters; a name that is no
// valid UTF-8 fails with EINVAL.
#ifndef FERNWHEEL_PLATFORM_FILE_SYSTEM_H
#define FERNWHEEL_PLATFORM_FILE_SYSTEM_H

#include <cstdint>
#include <cstdio>

struct lumo_file_status {
    int32_t is_directory;
    int32_t is_regular_file;
    int64_t size;              // 64-bit on both systems
    int64_t modification_time; // seconds since 1970-01-01 UTC
};

// The status of the file or folder name (links followed): 1, or 0 when it cannot be examined.
int lumo_get_file_status(const char *name, lumo_file_status *status);

// Creates the folder path: 0, or -1 with errno set (EEXIST when something stands there).
int lumo_make_directory(const char *path);

// Deletes the file path: 0, or -1 with errno set (ENOENT when there was none).
int lumo_remove_file(const char *path);

// fopen with a UTF-8 name (mode as for fopen, "b" for bytes as they are).
FILE *lumo_open_file(const char *path, const char *mode);

// 1 when path may be written by this process, or does not exist; 0 when it exists and may not
// (its read-only attribute on Windows, the access rules for the effective user on Linux).
int lumo_may_write_file(const char *path);

// Puts the file from in place of to in one step, replacing an existing to (rename on Linux;
// MoveFileExW with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH on Windows, where the C
// runtime's rename refuses to replace). 0 on success, -1 with errno set; on Windows EBUSY when
// the file at to is in use or cannot be replaced (a running program, a folder).
int lumo_replace_file(const char *from, const char *to);

// Makes what was written to the open descriptor durable on the disk (fsync; FlushFileBuffers).
// 0 on success, -1 with errno set.
int lumo_sync_descriptor(int fd);

// Lets everyone read the file, as the umask allows (Linux); files on Windows take their
// folder's access rules. 0 on success, -1 with errno set.
int lumo_share_for_reading(int fd);

#endif
