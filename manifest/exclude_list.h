// Names of files the updater must never download, read from a plain text file: one name per
// line, leading spaces and tabs skipped, blank lines and lines starting with "#" ignored. The
// name is the rest of the line, inner and trailing blanks and any later "#" included. Names
// match in their recorded form (vnt_recorded_file_name: "data//x" and "/data/./x" are "data/x"),
// then as one file (vnt_names_one_file: byte for byte on Linux, letter case aside on Windows): no
// wildcards, no prefixes, no folders.
#ifndef FERNWHEEL_MANIFEST_EXCLUDE_LIST_H
#define FERNWHEEL_MANIFEST_EXCLUDE_LIST_H

#include "manifest/file_manifest.h"

class vnt_exclude_list {
public:
    vnt_file_manifest_entry *entries; // owned, in file order; only name and next are used

    vnt_exclude_list();
    ~vnt_exclude_list();
    vnt_exclude_list(const vnt_exclude_list &) = delete;
    vnt_exclude_list &operator=(const vnt_exclude_list &) = delete;

    // Appends the names of the file at path behind any the list already holds. Lines longer
    // than 1,023 characters are cut there (with a warning); CR, LF and NUL all end a line.
    // Returns the number of names read, or -1 when the file cannot be opened (no message) or
    // no memory is left.
    int load_file(const char *path);

    // 1 when some name of the list names the file of entry's name, else 0.
    int contains(const vnt_file_manifest_entry *entry) const;
    // The same for a recorded name.
    int contains_name(const char *recorded_name) const;
};

#endif
