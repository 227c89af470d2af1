// The local file manifest: one entry (name, hash text, size) per file the updater put in place,
// kept in a text file between runs, and the line grammar that the remote manifest shares.
//
// Line grammar (a line is given without its line end):
//   - leading spaces and tabs are skipped; an empty rest, or one starting with "#", is a blank
//     or comment line and makes no entry;
//   - hash field: up to the first space, tab or line feed; its first 10 characters must be
//     0-9 or a-f (capitals are refused); what follows them is taken unexamined;
//   - size field: a decimal integer in the 32-bit signed range, starting with a digit, "+" or
//     "-" and a digit; the value stops at the first non-digit ("12ab" is 12, "+" is 0);
//   - name: everything after the size field and its blanks, inner and trailing blanks kept.
//
// Saved file: four "#" header lines, an empty line, then "%s %10d %s\n" (hash, size, name)
// per entry in list order, line feeds only.
//
// The hash text is opaque: it is stored, copied and compared, never computed.
#ifndef FERNWHEEL_MANIFEST_FILE_MANIFEST_H
#define FERNWHEEL_MANIFEST_FILE_MANIFEST_H

#include <cstddef>
#include <cstdint>

#include "support/block_arena.h"
#include "support/hash_table.h"

// One file. The entry owns its two texts (lumo_strdup copies); deleting it frees them. Entries
// made in a lumo_block_arena (vnt_new_arena_entry) are never deleted: they and their texts go
// with the arena. The same record serves the local manifest, the remote entry list and the
// exclude list (which sets only name).
class vnt_file_manifest_entry {
public:
    char *name; // relative to the download target directory
    char *hash; // opaque hash text
    int32_t size;
    vnt_file_manifest_entry *next;

    vnt_file_manifest_entry();
    ~vnt_file_manifest_entry();
    vnt_file_manifest_entry(const vnt_file_manifest_entry &) = delete;
    vnt_file_manifest_entry &operator=(const vnt_file_manifest_entry &) = delete;
};

// A new entry with copies of name and hash (hash may be null), or null when no memory is left.
vnt_file_manifest_entry *vnt_new_manifest_entry(const char *name, const char *hash, int32_t size);
// The bytes an entry with a name of name_length and a hash text of hash_length characters takes
// in a lumo_block_arena: its record and both texts.
size_t vnt_arena_entry_bytes(size_t name_length, size_t hash_length);
// A new entry made in memory, its texts behind its record: a copy of name and of the first
// hash_length bytes of hash. Null when no memory is left.
vnt_file_manifest_entry *vnt_new_arena_entry(lumo_block_arena *memory, const char *name, const char *hash,
                                             size_t hash_length, int32_t size);
// Deletes first and every entry linked behind it.
void vnt_free_manifest_entries(vnt_file_manifest_entry *first);
// The line after its leading spaces and tabs, or null when the line is blank or a comment.
const char *vnt_manifest_line_content(const char *line);

// The fields of one entry line, pointing into the line.
struct vnt_manifest_line_fields {
    const char *hash; // the hash field: hash_length bytes
    size_t hash_length;
    int32_t size;
    const char *name; // to the end of the line
};

class lumo_string_buffer_base;

// The one form in which file names are compared and recorded: "\" read as "/", leading
// separators, empty steps and "." steps dropped ("/data//./x.ini" and "data\x.ini" both give
// "data/x.ini"). Returns that form, composed in buffer; or name itself when that form is empty
// or would not fit in buffer (such a name matches no recorded one and cannot be recorded).
const char *vnt_recorded_file_name(const char *name, lumo_string_buffer_base *buffer);

// The hash under which recorded names are indexed, and whether two recorded names are one file:
// byte for byte on Linux; on Windows, whose file system upper-cases names to compare them, with
// "a" to "z" read as "A" to "Z" ("Data/A.pak" and "data/a.PAK" are one file there).
uint32_t vnt_file_name_hash(const char *recorded_name);
int vnt_names_one_file(const char *a, const char *b);

// 1 when the manifest line of name, hash and size would be read back as exactly these: the name
// is not empty and does not start with a blank, the hash is a valid hash field, neither holds a
// control character, and the line fits the reader without being cut. Else 0.
int vnt_manifest_line_reads_back(const char *name, const char *hash, int32_t size);

// Puts into path where the file of a manifest name is installed: base_directory, "/" and the
// name, or the name alone when base_directory is null or empty. Leading "/" and "\" of the name
// are left out, so a name that starts with one still lies below base_directory.
void vnt_installed_file_path(lumo_string_buffer_base *path, const char *base_directory, const char *name);

// Makes the entry of one line: returns 1 with *out set (null for a line that makes none), or 0
// to stop reading. context is the word given to vnt_load_entry_list.
typedef int (*vnt_line_entry_maker)(void *context, const char *line, vnt_file_manifest_entry **out);
// Reads the file at path line by line and appends the entries that make_entry makes behind the
// list at *entries, and to index when one is given. Lines longer than 1,023 characters are cut
// there (with a warning); CR, LF and NUL all end a line. Returns the number of entries appended,
// or -1 when the file cannot be opened or make_entry stopped (what was appended stays).
int vnt_load_entry_list(const char *path, vnt_file_manifest_entry **entries, vnt_line_entry_maker make_entry,
                        void *context, lumo_void_pointer_hash_table *index);

class vnt_file_manifest {
public:
    vnt_file_manifest_entry *entries; // in list order, made in entry_memory
    lumo_void_pointer_hash_table index; // the same entries by name; owns only its nodes
    // The entries and their texts, one piece each, given back all at once with the manifest: an
    // entry dropped or a hash text replaced keeps its bytes until then (a run replaces at most
    // one hash text per file it puts in place).
    lumo_block_arena entry_memory;

    vnt_file_manifest();
    ~vnt_file_manifest();
    vnt_file_manifest(const vnt_file_manifest &) = delete;
    vnt_file_manifest &operator=(const vnt_file_manifest &) = delete;

    // Reads the manifest file at path and appends its entries, in file order, behind any the
    // manifest already holds, each under its recorded name (vnt_recorded_file_name). A file
    // recorded more than once (an older updater kept two spellings of one file apart, on Windows
    // also two letter cases) cannot say
    // which version is installed: all its entries are dropped, so that the file is fetched
    // again. Lines longer than 1,023 characters are cut there (with a warning); CR, LF and NUL
    // all end a line. Returns the number of entries kept, or -1 when the file cannot be opened
    // or a line breaks the grammar (the syntax error is logged with category 16, source 111;
    // entries read before the bad line stay).
    int load_file(const char *path);

    // Drops every entry whose file (base_directory + "/" + name, or the name alone when
    // base_directory is null or empty) is missing, is not a regular file, or has another size.
    // Returns the number of entries left.
    int remove_missing_files(const char *base_directory);

    // Writes the manifest to path. The bytes go to path + ".tmp" in the same folder, which is
    // flushed, synced and then renamed over path, so a failure at any point (including a full
    // disk or a killed process) leaves the previous file intact. A previous file that may not
    // be written is kept. Returns 1 when written, 0 otherwise (logged with category 16, source
    // 111; the temporary file is removed). An entry whose hash is shorter than 20 characters is
    // reported (category 32) and written all the same.
    int save_file(const char *path);

    // Records source's hash and size under its recorded name: an entry of that name takes
    // copies of them and keeps its place; otherwise a new entry with copies goes to the front of
    // the list. The source stays with its owner. 0 when the source lacks a name or hash, or no memory is
    // left; else 1.
    int update_entry(const vnt_file_manifest_entry *source);

    // The entry whose name is one file with name's recorded form (vnt_names_one_file), or null.
    // Of several entries of one name, the index decides which.
    vnt_file_manifest_entry *find_entry(const char *name) const;

    // Parses one line of manifest text. *out is set to null first and receives a new entry
    // (owned by the caller) for an entry line. Returns 1 when accepted (also for blank and
    // comment lines, which make no entry), 0 on a syntax error, which is logged as
    // "Syntax error in " + label + " - <reason> for line:" and then the line itself.
    static int parse_manifest_line(const char *label, const char *line, vnt_file_manifest_entry **out);
    // The same reading without copying anything: 1 with fields set for an entry line, 0 for a
    // blank or comment line, -1 for a syntax error (logged as parse_manifest_line does).
    static int parse_manifest_fields(const char *label, const char *line, vnt_manifest_line_fields *fields);
};

#endif
