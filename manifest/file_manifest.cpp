#include "manifest/file_manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "manifest/windows_names.h"
#include "platform/file_system.h"
#include "support/file_utils.h"
#include "support/log.h"
#include "support/owned_string.h"
#include "support/string_buffer.h"
#include "support/text_utils.h"

static const char manifest_header[] =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

static const int hash_check_length = 10;
static const size_t short_hash_length = 20;
// The reader's line buffer holds 1,023 characters; a line that fills it cannot be told from a
// cut one and draws the overflow warning, so a recorded line stays one shorter.
static const size_t longest_whole_line = 1022;

vnt_file_manifest_entry::vnt_file_manifest_entry() : name(nullptr), hash(nullptr), size(0), next(nullptr) {}

vnt_file_manifest_entry::~vnt_file_manifest_entry()
{
    lumo_free_string(&name);
    lumo_free_string(&hash);
}

static void log_out_of_memory()
{
    lumo_log("Error in vnt_new_manifest_entry(), out of memory.", LUMO_LOG_STARTUP, LUMO_SOURCE_MANIFEST);
}

// hash_length bytes of hash make the entry's hash text (none when hash is null).
static vnt_file_manifest_entry *new_entry(const char *name, const char *hash, size_t hash_length, int32_t size)
{
    vnt_file_manifest_entry *entry = new (std::nothrow) vnt_file_manifest_entry;
    if (entry) {
        entry->name = lumo_strdup(name);
        entry->hash = hash ? lumo_strndup(hash, hash_length) : nullptr;
        entry->size = size;
        if (entry->name && (entry->hash || !hash))
            return entry;
        delete entry;
    }
    log_out_of_memory();
    return nullptr;
}

size_t vnt_arena_entry_bytes(size_t name_length, size_t hash_length)
{
    return lumo_block_arena::piece_bytes(sizeof(vnt_file_manifest_entry) + name_length + 1 + hash_length + 1);
}

vnt_file_manifest_entry *vnt_new_arena_entry(lumo_block_arena *memory, const char *name, const char *hash,
                                             size_t hash_length, int32_t size)
{
    size_t name_bytes = strlen(name) + 1;
    char *piece = static_cast<char *>(memory->allocate(vnt_arena_entry_bytes(name_bytes - 1, hash_length)));
    if (!piece)
        return nullptr;
    // The record is never destroyed: its texts go with the memory they share with it.
    vnt_file_manifest_entry *entry = new (piece) vnt_file_manifest_entry;
    entry->name = piece + sizeof(vnt_file_manifest_entry);
    memcpy(entry->name, name, name_bytes);
    entry->hash = entry->name + name_bytes;
    memcpy(entry->hash, hash, hash_length);
    entry->hash[hash_length] = '\0';
    entry->size = size;
    return entry;
}

vnt_file_manifest_entry *vnt_new_manifest_entry(const char *name, const char *hash, int32_t size)
{
    return new_entry(name, hash, hash ? strlen(hash) : 0, size);
}

void vnt_free_manifest_entries(vnt_file_manifest_entry *first)
{
    while (first) {
        vnt_file_manifest_entry *next = first->next;
        delete first;
        first = next;
    }
}

const char *vnt_manifest_line_content(const char *line)
{
    while (*line == ' ' || *line == '\t')
        line++;
    return *line == '\0' || *line == '#' ? nullptr : line;
}

static int is_lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

static int hash_field_valid(const char *field)
{
    for (int i = 0; i < hash_check_length; i++)
        if (!is_lower_hex(field[i]))
            return 0;
    return 1;
}

// Appends the first length characters of text.
static void append_characters(lumo_string_buffer_base *buffer, const char *text, size_t length)
{
    for (size_t i = 0; i < length; i++)
        buffer->append_char(text[i]);
}

// 1 when name is its own recorded form: not empty, only "/" as separator, no leading, closing
// or doubled separator and no "." step. Nearly every name is, and is then copied whole.
static int is_recorded_form(const char *name)
{
    const char *step = name;
    for (;;) {
        size_t length = strcspn(step, "/\\");
        if (length == 0 || (length == 1 && step[0] == '.') || step[length] == '\\')
            return 0;
        if (!step[length])
            return 1;
        step += length + 1;
    }
}

const char *vnt_recorded_file_name(const char *name, lumo_string_buffer_base *buffer)
{
    buffer->clear();
    if (is_recorded_form(name)) {
        size_t length = strlen(name);
        if (length >= static_cast<size_t>(buffer->capacity))
            return name;
        memcpy(buffer->data, name, length + 1);
        buffer->length = static_cast<int32_t>(length);
        return buffer->text();
    }
    for (const char *step = name; *step;) {
        size_t length = strcspn(step, "/\\");
        if (length > 0 && !(length == 1 && step[0] == '.')) {
            size_t separator = buffer->length > 0 ? 1 : 0;
            if (buffer->length + separator + length >= static_cast<size_t>(buffer->capacity)) {
                buffer->clear();
                return name;
            }
            if (separator)
                buffer->append_char('/');
            append_characters(buffer, step, length);
        }
        step += length;
        if (*step)
            step++;
    }
    return buffer->length > 0 ? buffer->text() : name;
}

static int holds_control_character(const char *text)
{
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++)
        if (*c < 0x20 || *c == 0x7F)
            return 1;
    return 0;
}

int vnt_manifest_line_reads_back(const char *name, const char *hash, int32_t size)
{
    if (!name || !hash || !*name || *name == ' ' || holds_control_character(name) ||
        holds_control_character(hash) || strchr(hash, ' ') || !hash_field_valid(hash))
        return 0;
    char size_field[32];
    size_t size_length = static_cast<size_t>(snprintf(size_field, sizeof size_field, "%10d", size));
    return strlen(hash) + 1 + size_length + 1 + strlen(name) <= longest_whole_line;
}

// The value of a size field that parse_int accepted: its leading digits, as atoi takes them.
// atoi has no defined result outside the int range, so the conversion is done here and such a
// value is refused (0).
static int convert_size_field(const char *field, int *size)
{
    int negative = *field == '-';
    if (*field == '-' || *field == '+')
        field++;
    int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t value = 0;
    for (; *field >= '0' && *field <= '9'; field++) {
        value = value * 10 + (*field - '0');
        if (value > limit)
            return 0;
    }
    *size = static_cast<int>(negative ? -value : value);
    return 1;
}

// Logs the two lines of a syntax error; -1.
static int syntax_error(const char *label, const char *reason, const char *line)
{
    lumo_string_buffer message;
    message.append("Syntax error in ").append(label).append(reason);
    lumo_log(message.text(), LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST);
    lumo_log(line, LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST);
    return -1;
}

int vnt_file_manifest::parse_manifest_fields(const char *label, const char *line, vnt_manifest_line_fields *fields)
{
    const char *hash_field = vnt_manifest_line_content(line);
    if (!hash_field)
        return 0;
    if (!hash_field_valid(hash_field))
        return syntax_error(label, " - bad or missing hash field for line:", line);
    const char *size_field = next_arg(hash_field);
    int size = 0;
    if (!size_field || !parse_int(size_field, nullptr) || !convert_size_field(size_field, &size))
        return syntax_error(label, " - bad or missing file size for line:", line);
    const char *name = next_arg(size_field);
    if (!name)
        return syntax_error(label, " - missing file name for line:", line);
    fields->hash = hash_field;
    fields->hash_length = strcspn(hash_field, " \t\n");
    fields->size = size;
    fields->name = name;
    return 1;
}

int vnt_file_manifest::parse_manifest_line(const char *label, const char *line, vnt_file_manifest_entry **out)
{
    *out = nullptr;
    vnt_manifest_line_fields fields;
    int parsed = parse_manifest_fields(label, line, &fields);
    if (parsed <= 0)
        return parsed == 0;
    *out = new_entry(fields.name, fields.hash, fields.hash_length, fields.size);
    return *out != nullptr;
}

uint32_t vnt_file_name_hash(const char *recorded_name)
{
    return lumo_file_names_follow_windows_rules ? lumo_hash_string_ascii_case_blind(recorded_name)
                                                : lumo_hash_string(recorded_name);
}

int vnt_names_one_file(const char *a, const char *b)
{
    return vnt_compare_file_names(a, b, lumo_file_names_follow_windows_rules) == 0;
}

static uint32_t hash_entry_name(const void *entry)
{
    return vnt_file_name_hash(static_cast<const vnt_file_manifest_entry *>(entry)->name);
}

static uint32_t hash_name(const void *name)
{
    return vnt_file_name_hash(static_cast<const char *>(name));
}

static int entry_name_equals(const void *entry, const void *name)
{
    return vnt_names_one_file(static_cast<const vnt_file_manifest_entry *>(entry)->name, static_cast<const char *>(name));
}

vnt_file_manifest::vnt_file_manifest() : entries(nullptr), index(hash_entry_name, hash_name, entry_name_equals) {}

vnt_file_manifest::~vnt_file_manifest() {}

int vnt_load_entry_list(const char *path, vnt_file_manifest_entry **entries, vnt_line_entry_maker make_entry,
                        void *context, lumo_void_pointer_hash_table *index)
{
    FILE *file = lumo_fopen(path, "rb");
    if (!file)
        return -1;
    vnt_file_manifest_entry **last_link = entries;
    while (*last_link)
        last_link = &(*last_link)->next;
    char line[1024];
    int count = 0;
    while (fget_line(file, line, sizeof line) > 0) {
        vnt_file_manifest_entry *entry;
        if (!make_entry(context, line, &entry)) {
            count = -1;
            break;
        }
        if (!entry)
            continue;
        *last_link = entry;
        last_link = &entry->next;
        if (index)
            index->add(entry);
        count++;
    }
    lumo_fclose(file);
    return count;
}

// An entry in the manifest's memory, or null (logged as for any entry) when no memory is left.
static vnt_file_manifest_entry *new_local_entry(vnt_file_manifest *manifest, const char *name, const char *hash,
                                                size_t hash_length, int32_t size)
{
    vnt_file_manifest_entry *entry = vnt_new_arena_entry(&manifest->entry_memory, name, hash, hash_length, size);
    if (!entry)
        log_out_of_memory();
    return entry;
}

struct local_load {
    vnt_file_manifest *manifest;
    int name_held_twice; // a line names a file that the manifest holds already
};

// Makes the entry of a line of the manifest in its memory, under its recorded name.
static int parse_local_line(void *context, const char *line, vnt_file_manifest_entry **out)
{
    local_load *load = static_cast<local_load *>(context);
    *out = nullptr;
    vnt_manifest_line_fields fields;
    int parsed = vnt_file_manifest::parse_manifest_fields("file manifest", line, &fields);
    if (parsed <= 0)
        return parsed == 0;
    lumo_string_buffer recorded;
    const char *name = vnt_recorded_file_name(fields.name, &recorded);
    // The lookup finds the chain that adding the entry walks next, so it costs little here.
    if (load->manifest->index.find(name))
        load->name_held_twice = 1;
    *out = new_local_entry(load->manifest, name, fields.hash, fields.hash_length, fields.size);
    return *out != nullptr;
}

typedef int (*entry_test)(const vnt_file_manifest_entry *entry, void *context);

// Drops from the list and the index every entry that keep refuses; returns the number kept.
static int keep_entries(vnt_file_manifest *manifest, entry_test keep, void *context)
{
    int kept = 0;
    vnt_file_manifest_entry **link = &manifest->entries;
    while (*link) {
        vnt_file_manifest_entry *entry = *link;
        if (keep(entry, context)) {
            kept++;
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        manifest->index.remove(entry);
    }
    return kept;
}

static int has_hash(const vnt_file_manifest_entry *entry, void *)
{
    return entry->hash != nullptr;
}

// Every entry of a name held more than once loses its hash text (which a loaded entry always
// has; its bytes stay with the manifest's memory) and is then dropped. The index finds the entry
// of a name added last, so each entry that is not that one has a twin.
static int drop_doubly_recorded_names(vnt_file_manifest *manifest)
{
    for (vnt_file_manifest_entry *entry = manifest->entries; entry; entry = entry->next) {
        vnt_file_manifest_entry *last = static_cast<vnt_file_manifest_entry *>(manifest->index.find(entry->name));
        if (last != entry) {
            entry->hash = nullptr;
            last->hash = nullptr;
        }
    }
    return keep_entries(manifest, has_hash, nullptr);
}

int vnt_file_manifest::load_file(const char *path)
{
    int before = 0;
    for (const vnt_file_manifest_entry *entry = entries; entry; entry = entry->next)
        before++;
    local_load load = {this, 0};
    int loaded = vnt_load_entry_list(path, &entries, parse_local_line, &load, &index);
    if (loaded < 0)
        return -1;
    return load.name_held_twice ? drop_doubly_recorded_names(this) - before : loaded;
}

// Names from the server may begin with a separator; the file still lives inside the base folder.
static const char *installed_relative_name(const char *name)
{
    while (*name == '/' || *name == '\\')
        name++;
    return name;
}

void vnt_installed_file_path(lumo_string_buffer_base *path, const char *base_directory, const char *name)
{
    path->clear();
    if (base_directory && *base_directory)
        path->append(base_directory).append("/");
    path->append(installed_relative_name(name));
}

struct base_path {
    lumo_string_buffer_base *path; // holds the base directory part in its first base_length characters
    int32_t base_length;
    lumo_file_status_reader *reader; // the entries of one folder follow each other in a manifest
};

static int file_matches_entry(const vnt_file_manifest_entry *entry, void *context)
{
    lumo_string_buffer_base *path = static_cast<base_path *>(context)->path;
    const int32_t base_length = static_cast<base_path *>(context)->base_length;
    // Cutting the text back to the base directory rather than composing it again for each
    // entry keeps the walk close to the cost of the stat calls themselves.
    path->length = base_length;
    path->data[base_length] = '\0';
    path->append(installed_relative_name(entry->name));
    lumo_file_status status;
    return static_cast<base_path *>(context)->reader->read(path->text(), &status) && status.is_regular_file &&
           status.size == static_cast<int64_t>(entry->size);
}

int vnt_file_manifest::remove_missing_files(const char *base_directory)
{
    lumo_string_buffer path;
    if (base_directory && *base_directory)
        path.append(base_directory).append("/");
    lumo_file_status_reader reader;
    base_path context = {&path, path.length, &reader};
    return keep_entries(this, file_matches_entry, &context);
}

static void report_short_hash(const vnt_file_manifest_entry *entry, size_t hash_length)
{
    char scratch[1024];
    snprintf(scratch, sizeof scratch, "%d.\n", static_cast<int>(hash_length));
    lumo_string_buffer message;
    message.append("Error in vnt_file_manifest::save_file(), file '").append(entry->name);
    message.append("' had short hash len of ").append(scratch);
    lumo_log(message.text(), LUMO_LOG_APPLICATION, LUMO_SOURCE_MANIFEST);
}

// Writes the header and one line per entry; 0 at the first write that fails.
static int write_manifest(void *first_entry, FILE *file)
{
    const vnt_file_manifest_entry *entry = static_cast<const vnt_file_manifest_entry *>(first_entry);
    if (fwrite(manifest_header, 1, sizeof manifest_header - 1, file) != sizeof manifest_header - 1)
        return 0;
    for (; entry; entry = entry->next) {
        size_t hash_length = strlen(entry->hash);
        if (hash_length < short_hash_length)
            report_short_hash(entry, hash_length);
        if (fprintf(file, "%s %10d %s\n", entry->hash, entry->size, entry->name) < 0)
            return 0;
    }
    return 1;
}

// A manifest file that exists but may not be written is kept, as a rewrite in place would keep
// it: the rename alone would replace it.
static int may_replace(const char *path)
{
    return lumo_may_write_file(path);
}

int vnt_file_manifest::save_file(const char *path)
{
    if (may_replace(path) && lumo_replace_file(path, write_manifest, entries))
        return 1;
    lumo_string_buffer message;
    message.append("Error in vnt_file_manifest::save_file() - unable to save file '").append(path).append("'.");
    lumo_log(message.text(), LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST);
    return 0;
}

int vnt_file_manifest::update_entry(const vnt_file_manifest_entry *source)
{
    if (!source->name || !source->hash)
        return 0;
    lumo_string_buffer recorded;
    const char *name = vnt_recorded_file_name(source->name, &recorded);
    vnt_file_manifest_entry *entry = find_entry(name);
    if (!entry) {
        entry = new_local_entry(this, name, source->hash, strlen(source->hash), source->size);
        if (!entry)
            return 0;
        entry->next = entries;
        entries = entry;
        index.add(entry);
        return 1;
    }
    // A hash text of the same length (the usual case) takes the place of the old one.
    size_t hash_bytes = strlen(source->hash) + 1;
    char *hash = hash_bytes <= strlen(entry->hash) + 1 ? entry->hash
                                                       : static_cast<char *>(entry_memory.allocate(hash_bytes));
    if (!hash)
        return 0;
    memcpy(hash, source->hash, hash_bytes);
    entry->hash = hash;
    entry->size = source->size;
    return 1;
}

vnt_file_manifest_entry *vnt_file_manifest::find_entry(const char *name) const
{
    lumo_string_buffer recorded;
    return static_cast<vnt_file_manifest_entry *>(index.find(vnt_recorded_file_name(name, &recorded)));
}
