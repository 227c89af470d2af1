// The file-system calls whose form differs between the systems. Names are UTF-8 texts.
//
// On Windows every name goes to the system's wide calls after MultiByteToWideChar(CP_UTF8), so a
// name with characters outside ASCII lands on disk with the same characters; a name that is no
// valid UTF-8 fails with EINVAL.
#ifndef FERNWHEEL_PLATFORM_FILE_SYSTEM_H
#define FERNWHEEL_PLATFORM_FILE_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// 1 where file names follow Windows' rules: letter case does not tell two names apart, and
// some names cannot be used (manifest/windows_names.h). 0 on Linux.
extern const int lumo_file_names_follow_windows_rules;

struct lumo_file_status {
    int32_t is_directory;
    int32_t is_regular_file;
    int64_t size;              // 64-bit on both systems
    int64_t modification_time; // seconds since 1970-01-01 UTC
};

// The status of the file or folder name (links followed): 1, or 0 when it cannot be examined.
int lumo_get_file_status(const char *name, lumo_file_status *status);

// Reads the status of file after file as lumo_get_file_status does, for paths that come folder
// by folder (a list of installed files): on Linux the folder of the last path stays open and a
// file in that same folder is looked up in it alone (fstatat), which spares the walk of the whole
// path for every file; the folder is resolved again as soon as a path names another. Windows
// examines each path whole.
class lumo_file_status_reader {
public:
    intptr_t folder;   // Linux: the held folder's descriptor, or -1
    char *folder_path; // the folder part of the path that opened it (heap), or null
    size_t folder_length;

    lumo_file_status_reader();
    ~lumo_file_status_reader();
    lumo_file_status_reader(const lumo_file_status_reader &) = delete;
    lumo_file_status_reader &operator=(const lumo_file_status_reader &) = delete;

    // The status of the file or folder path (links followed): 1, or 0 when it cannot be examined.
    int read(const char *path, lumo_file_status *status);
};

// What tells a file or folder from every other while it exists, whatever name reaches it (a
// Windows short name, a link, a hard link): its volume and its number there (Windows: the volume
// serial number and the file index; Linux: st_dev and st_ino).
struct lumo_file_identity {
    uint64_t volume;
    uint64_t index;
};

// The identity of the file or folder at path, links followed: 1, or 0 with errno set (ENOENT when
// nothing stands there).
int lumo_get_file_identity(const char *path, lumo_file_identity *identity);

// Creates the folder path: 0, or -1 with errno set (EEXIST when something stands there).
int lumo_make_directory(const char *path);

// Deletes the file path: 0, or -1 with errno set (ENOENT when there was none).
int lumo_remove_file(const char *path);

// fopen with a UTF-8 name (mode as for fopen, "b" for bytes as they are).
FILE *lumo_open_file(const char *path, const char *mode);

// Removes what stands at path (a file, or a link itself, never what it points to) and creates a
// new empty file there, open for writing as with "wb", without following a link: Linux
// O_CREAT | O_EXCL | O_NOFOLLOW, Windows CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT. Null
// (errno set) when no new file could be made, for instance where a folder stands.
FILE *lumo_open_fresh_file(const char *path);

// Opens the regular file at path for appending, never through a link (Linux O_NOFOLLOW; Windows
// FILE_FLAG_OPEN_REPARSE_POINT, and the path the system opened must be path itself), when it holds
// exactly size bytes. Null with errno set otherwise (ESPIPE for another size or kind of file).
FILE *lumo_open_continued_file(const char *path, int64_t size);

// A folder held open for putting files into it: a descriptor for the *at calls on Linux, a
// directory handle on Windows (which also keeps the folder from being moved or replaced while
// it is held). -1 for none.
typedef intptr_t lumo_folder_handle;

// Opens the folder that folder_path ("/"-separated steps, empty ones skipped; "" for the base
// itself) names below base_folder (null or "" for the current directory), making the steps that
// are missing. Links (junctions too) are followed only while they stay below base_folder: a
// ".." step that climbs out or a link that leads out fails, before anything is made outside.
// Returns the folder, or -1 with errno set.
lumo_folder_handle lumo_open_folder_beneath(const char *base_folder, const char *folder_path);

// The forms of lumo_open_fresh_file, lumo_open_continued_file and lumo_remove_file for the file
// leaf (one name step) inside a held folder, or inside the current directory for -1: nothing
// but the held folder is resolved, so a link put in place of a folder after it was opened is
// never followed.
FILE *lumo_open_fresh_file_in(lumo_folder_handle folder, const char *leaf);
FILE *lumo_open_continued_file_in(lumo_folder_handle folder, const char *leaf, int64_t size);
int lumo_remove_file_in(lumo_folder_handle folder, const char *leaf);
// Opens the regular file leaf in the held folder for reading ("rb"), never through a link (Linux
// O_NOFOLLOW; Windows FILE_FLAG_OPEN_REPARSE_POINT and no reparse point), with its size. Null with
// errno set otherwise (ESPIPE for a folder, a link or another kind of file).
FILE *lumo_open_regular_file_in(lumo_folder_handle folder, const char *leaf, int64_t *size);
// Moves file to offset bytes from its start, beyond 2 GiB too (Windows' long is 32 bits): 1, or 0.
int lumo_seek_file(FILE *file, int64_t offset);

// Moves the file from_leaf in the held folder from_folder into the held folder under the name
// leaf, replacing a file there, as lumo_rename_replacing does (on Windows its data is flushed to
// the disk first, FlushFileBuffers). 0, or -1 with errno set.
int lumo_rename_into_folder(lumo_folder_handle from_folder, const char *from_leaf, lumo_folder_handle folder,
                            const char *leaf);

// Puts the file from_leaf of from_folder in place of the file leaf in the held folder when that
// file is this running program's own, which Windows lets be renamed but not replaced or removed
// while it runs: the running copy is first moved to aside_leaf in from_folder (on the same
// volume, where nothing stands; it can be deleted once the program has ended), and moved back
// when the new one cannot follow. 0 done; -1 with errno set: EBUSY when the file is not this
// program's, EEXIST when something stands at aside_leaf. Linux replaces a running program's file
// like any other, so there the answer is always EBUSY.
int lumo_replace_running_program(lumo_folder_handle from_folder, const char *from_leaf, lumo_folder_handle folder,
                                 const char *leaf, const char *aside_leaf);

// The absolute path of the held folder (not -1) as the system reached it, links followed, "/"-separated
// and without a closing separator (Windows: the long name and letter case of every step, as
// GetFinalPathNameByHandleW gives it: "//?/C:/Games/data"). 1, or 0 with errno set (ERANGE when
// it does not fit capacity bytes).
int lumo_real_folder_path(lumo_folder_handle folder, char *path, size_t capacity);

// The name under which the file leaf stands in the held folder: on Windows the long name in the
// letter case it was made with (a short name such as "LONG~FFQ.PAK", or a non-ASCII letter in the
// other case, reaches a file whose name is another); on Linux leaf itself. Leaf itself when
// nothing stands there. 1, or 0 with errno set (ERANGE when it does not fit capacity bytes).
int lumo_real_leaf_name(lumo_folder_handle folder, const char *leaf, char *name, size_t capacity);

void lumo_close_folder(lumo_folder_handle folder);

// Gives the new file from_leaf in from_folder (-1: from_leaf is a plain path), about to be moved
// into the held folder as leaf, the permission bits
// the file there must have, since a release's list carries none. Linux: the 0777 bits of the
// regular file that leaf names now (not through a link; set-user-ID, set-group-ID and sticky bits
// are not carried over to new content); where no regular file stands, 0755 when the content starts
// as a program does (an ELF header, or "#!") and 0644 otherwise, both less the umask the process
// started with. Windows: nothing (a file takes its folder's access rules). 0, or -1 with errno set.
int lumo_set_installed_file_mode(lumo_folder_handle from_folder, const char *from_leaf, lumo_folder_handle folder,
                                 const char *leaf);

// 1 when path may be written by this process, or does not exist; 0 when it exists and may not
// (its read-only attribute on Windows, the access rules for the effective user on Linux).
int lumo_may_write_file(const char *path);

// Puts the file from in place of to in one step, replacing an existing to (rename on Linux;
// MoveFileExW with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH on Windows, where the C
// runtime's rename refuses to replace). 0 on success, -1 with errno set; on Windows EBUSY when
// the file at to is in use or cannot be replaced (a running program, a folder).
int lumo_rename_replacing(const char *from, const char *to);

// Makes what was written to the open descriptor durable on the disk (fsync; FlushFileBuffers).
// 0 on success, -1 with errno set.
int lumo_sync_descriptor(int fd);

// Makes the data of every file written below folder ("" the current directory) durable on the
// disk, ahead of a record that names those files: one syncfs of its file system on Linux, which
// costs far less than one flush per file; on Windows nothing is left to do, since each file's
// data is flushed before it is renamed into place. 0, or -1 with errno set.
int lumo_sync_file_system(const char *folder);

// Lets everyone read the file, as the umask allows (Linux); files on Windows take their
// folder's access rules. 0 on success, -1 with errno set.
int lumo_share_for_reading(int fd);

#endif
