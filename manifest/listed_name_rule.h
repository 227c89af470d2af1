// The one rule for the names a list may give: the updater keeps an entry only when it passes,
// and fernwheel-publish lists (and --verify passes) a file only when it passes as the Windows
// updater would judge it, so that every release works on every system.
#ifndef FERNWHEEL_MANIFEST_LISTED_NAME_RULE_H
#define FERNWHEEL_MANIFEST_LISTED_NAME_RULE_H

#include <cstdint>

#include "support/hash_table.h"

class vnt_file_manifest_entry;

// Why a listed name cannot be kept; VNT_NAME_KEPT when it can.
enum vnt_name_refusal {
    VNT_NAME_KEPT = 0,
    VNT_NAME_OUTSIDE,         // a ".." step, nothing but separators, or no file at its end
    VNT_NAME_NOT_ON_WINDOWS,  // a step Windows cannot hold or reads as a drive, stream or device
    VNT_NAME_NOT_UTF8,        // Windows would not get the listed characters
    VNT_NAME_OWN_FILE,        // one of the updater's own files, or below one of its folders
    VNT_NAME_UNREADABLE_LINE, // its manifest line would not be read back as it was written
};

// Judges the entry of name, hash and size as the updater does: with windows_rules set as the
// Windows updater does (Windows steps, UTF-8, and the updater's own files in any letter case),
// otherwise as the Linux updater does (which keeps names that are not UTF-8: an installation
// may hold such files from earlier, and Linux stores the bytes as they are).
vnt_name_refusal vnt_listed_name_refusal(const char *name, const char *hash, int32_t size, int windows_rules);

// The updater's own files and folders in the installation, by recorded name.
const int VNT_OWN_FILE_COUNT = 3;
const int VNT_OWN_FOLDER_COUNT = 3;
extern const char *const vnt_own_files[VNT_OWN_FILE_COUNT];
extern const char *const vnt_own_folders[VNT_OWN_FOLDER_COUNT];

// 1 when the recorded name is the chunk lists' folder (manifest/chunk_list.h) or lies below it,
// on Windows rules in any letter case and by any name that may be its short (8.3) name. The web
// server serves that folder beside the list, so no listed file may lie there: the publisher never
// lists such a name, and delta builds of the updater refuse it as one of their own.
int vnt_is_in_chunk_list_folder(const char *recorded_name, int windows_rules);

// The first entry of each file that a list names, found by every spelling of its name (its
// recorded form, and on Windows any letter case). A later entry that names the same file with
// another hash text or size would overwrite the first one on disk while both are recorded: it is
// refused. One that repeats the first entry's hash text and size is that entry again.
class vnt_listed_files {
public:
    lumo_void_pointer_hash_table index; // the entries stay with the list's owner

    vnt_listed_files();
    vnt_listed_files(const vnt_listed_files &) = delete;
    vnt_listed_files &operator=(const vnt_listed_files &) = delete;

    // Holds entry when no earlier entry names its file: 1; else 0 (nothing is held).
    int add_first(vnt_file_manifest_entry *entry);
    // 1 when entry is the one held for its file, 0 when another entry names that file first.
    int is_first(const vnt_file_manifest_entry *entry) const;
    // 1 when another entry names entry's file first with the same hash text and size.
    int repeats_first(const vnt_file_manifest_entry *entry) const;
};

#endif
