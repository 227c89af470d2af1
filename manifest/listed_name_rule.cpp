#include "manifest/listed_name_rule.h"

#include <cstring>

#include "manifest/chunk_list.h"
#include "manifest/file_manifest.h"
#include "manifest/windows_names.h"
#include "support/hex_text.h"
#include "support/string_buffer.h"

static int is_separator(char c) { return c == '/' || c == '\\'; }

// A name may only name a file below the installation: no ".." step (steps end at "/" and at
// "\", which Windows reads as a separator too), something left after its leading separators,
// and a last step that names a file (not empty, not ".").
static int stays_inside(const char *name)
{
    const char *step = name;
    while (is_separator(*step))
        step++;
    if (!*step)
        return 0;
    while (*step) {
        size_t length = strcspn(step, "/\\");
        if (length == 2 && step[0] == '.' && step[1] == '.')
            return 0;
        if (!step[length] && (length == 0 || (length == 1 && step[0] == '.')))
            return 0;
        step += length;
        if (*step && !step[1])
            return 0; // ends in a separator
        if (*step)
            step++;
    }
    return 1;
}

// The files the updater keeps in the installation for itself, by recorded name: the server may
// not write them. "update_release.lst" is kept free for the release record.
const char *const vnt_own_files[VNT_OWN_FILE_COUNT] = {"update_manifest.lst", "update_exclude.lst", "update_release.lst"};
// Folders of the updater and the temporary files of its records: neither they nor anything
// below them may be written.
const char *const vnt_own_folders[VNT_OWN_FOLDER_COUNT] = {"update_manifest.lst.tmp", "update_release.lst.tmp", "tmp"};

// 1 when recorded_name is folder or lies below it, as the file system compares names.
static int is_at_or_below(const char *recorded_name, const char *folder, int windows_rules)
{
    size_t length = strlen(folder);
    return vnt_file_name_starts_with(recorded_name, folder, windows_rules) &&
           (recorded_name[length] == '\0' || recorded_name[length] == '/');
}

static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the first step of recorded_name may be a Windows short (8.3) name of the folder, whose
// long name has more than eight letters: its first letters, or its first two and four
// hexadecimal digits, then "~" and a number, eight characters in all. The file system picks
// which, and a web server on it reaches the folder by any of them.
static int may_be_short_name_of(const char *recorded_name, const char *folder)
{
    const size_t short_length = 8;
    size_t step_length = strcspn(recorded_name, "/");
    const char *tilde = static_cast<const char *>(memchr(recorded_name, '~', step_length));
    if (step_length != short_length || !tilde || tilde - recorded_name < 2 || tilde + 1 == recorded_name + step_length)
        return 0;
    for (const char *c = tilde + 1; c < recorded_name + step_length; c++)
        if (*c < '0' || *c > '9')
            return 0;
    for (const char *c = recorded_name; c < tilde; c++) {
        size_t at = c - recorded_name;
        if (ascii_lower(*c) != ascii_lower(folder[at]) && (at < 2 || lumo_hex_digit_value(*c) < 0))
            return 0;
    }
    return 1;
}

int vnt_is_in_chunk_list_folder(const char *recorded_name, int windows_rules)
{
    return is_at_or_below(recorded_name, VNT_CHUNK_LIST_FOLDER, windows_rules) ||
           (windows_rules && may_be_short_name_of(recorded_name, VNT_CHUNK_LIST_FOLDER));
}

static int is_own_file(const char *recorded_name, int windows_rules)
{
#ifdef FERNWHEEL_DELTA
    if (vnt_is_in_chunk_list_folder(recorded_name, windows_rules))
        return 1;
#endif
    for (const char *own : vnt_own_files)
        if (vnt_compare_file_names(recorded_name, own, windows_rules) == 0)
            return 1;
    for (const char *own : vnt_own_folders)
        if (is_at_or_below(recorded_name, own, windows_rules))
            return 1;
    return 0;
}

vnt_name_refusal vnt_listed_name_refusal(const char *name, const char *hash, int32_t size, int windows_rules)
{
    if (windows_rules && !vnt_windows_name_is_safe(name))
        return VNT_NAME_NOT_ON_WINDOWS;
    if (windows_rules && !vnt_is_utf8(name))
        return VNT_NAME_NOT_UTF8;
    if (!stays_inside(name))
        return VNT_NAME_OUTSIDE;
    lumo_string_buffer recorded;
    const char *recorded_name = vnt_recorded_file_name(name, &recorded);
    if (is_own_file(recorded_name, windows_rules))
        return VNT_NAME_OWN_FILE;
    if (!vnt_manifest_line_reads_back(recorded_name, hash, size))
        return VNT_NAME_UNREADABLE_LINE;
    return VNT_NAME_KEPT;
}

static uint32_t hash_listed_entry(const void *entry)
{
    lumo_string_buffer recorded;
    return vnt_file_name_hash(
        vnt_recorded_file_name(static_cast<const vnt_file_manifest_entry *>(entry)->name, &recorded));
}

static uint32_t hash_recorded_name(const void *recorded_name)
{
    return vnt_file_name_hash(static_cast<const char *>(recorded_name));
}

static int listed_entry_is_file(const void *entry, const void *recorded_name)
{
    lumo_string_buffer recorded;
    return vnt_names_one_file(vnt_recorded_file_name(static_cast<const vnt_file_manifest_entry *>(entry)->name, &recorded),
                              static_cast<const char *>(recorded_name));
}

vnt_listed_files::vnt_listed_files() : index(hash_listed_entry, hash_recorded_name, listed_entry_is_file) {}

int vnt_listed_files::add_first(vnt_file_manifest_entry *entry)
{
    if (!is_first(entry))
        return 0;
    index.add(entry);
    return 1;
}

// The entry held for the file of entry's name, or null.
static const vnt_file_manifest_entry *first_of_file(const lumo_void_pointer_hash_table &index,
                                                   const vnt_file_manifest_entry *entry)
{
    lumo_string_buffer recorded;
    return static_cast<const vnt_file_manifest_entry *>(index.find(vnt_recorded_file_name(entry->name, &recorded)));
}

int vnt_listed_files::is_first(const vnt_file_manifest_entry *entry) const
{
    const vnt_file_manifest_entry *first = first_of_file(index, entry);
    return !first || first == entry;
}

int vnt_listed_files::repeats_first(const vnt_file_manifest_entry *entry) const
{
    const vnt_file_manifest_entry *first = first_of_file(index, entry);
    return first && first != entry && first->size == entry->size && first->hash && entry->hash &&
           strcmp(first->hash, entry->hash) == 0;
}
