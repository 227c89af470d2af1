#include "manifest/file_manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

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

vnt_file_manifest_entry::vnt_file_manifest_entry() : name(nullptr), hash(nullptr), size(0), next(nullptr) {}

vnt_file_manifest_entry::~vnt_file_manifest_entry()
{
    lumo_free_string(&name);
    lumo_free_string(&hash);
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
    lumo_log("Error in vnt_new_manifest_entry(), out of memory.", LUMO_LOG_STARTUP, LUMO_SOURCE_MANIFEST);
    return nullptr;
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

static int syntax_error(const char *label, const char *reason, const char *line)
{
    lumo_string_buffer message;
    message.append("Syntax error in ").append(label).append(reason);
    lumo_log(message.text(), LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST);
    lumo_log(line, LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST);
    return 0;
}

int vnt_file_manifest::parse_manifest_line(const char *label, const char *line, vnt_file_manifest_entry **out)
{
    *out = nullptr;
    const char *hash_field = vnt_manifest_line_content(line);
    if (!hash_field)
        return 1;
    if (!hash_field_valid(hash_field))
        return syntax_error(label, " - bad or missing hash field for line:", line);
    const char *size_field = next_arg(hash_field);
    int size = 0;
    if (!size_field || !parse_int(size_field, nullptr) || !convert_size_field(size_field, &size))
        return syntax_error(label, " - bad or missing file size for line:", line);
    const char *name = next_arg(size_field);
    if (!name)
        return syntax_error(label, " - missing file name for line:", line);
    *out = new_entry(name, hash_field, strcspn(hash_field, " \t\n"), size);
    return *out != nullptr;
}

static uint32_t hash_entry_name(const void *entry)
{
    return lumo_hash_string(static_cast<const vnt_file_manifest_entry *>(entry)->name);
}

static uint32_t hash_name(const void *name)
{
    return lumo_hash_string(static_cast<const char *>(name));
}

static int entry_name_equals(const void *entry, const void *name)
{
    return strcmp(static_cast<const vnt_file_manifest_entry *>(entry)->name, static_cast<const char *>(name)) == 0;
}

vnt_file_manifest::vnt_file_manifest() : entries(nullptr), index(hash_entry_name, hash_name, entry_name_equals) {}

vnt_file_manifest::~vnt_file_manifest()
{
    vnt_free_manifest_entries(entries);
}

int vnt_load_entry_list(const char *path, vnt_file_manifest_entry **entries, vnt_line_entry_maker make_entry,
                        lumo_void_pointer_hash_table *index)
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
        if (!make_entry(line, &entry)) {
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

static int parse_local_line(const char *line, vnt_file_manifest_entry **out)
{
    return vnt_file_manifest::parse_manifest_line("file manifest", line, out);
}

int vnt_file_manifest::load_file(const char *path)
{
    return vnt_load_entry_list(path, &entries, parse_local_line, &index);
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

// path holds the base directory part of the path in its first base_length characters.
static int file_matches_entry(lumo_string_buffer_base *path, int32_t base_length, const vnt_file_manifest_entry *entry)
{
    // Cutting the text back to the base directory rather than composing it again for each
    // entry keeps the walk close to the cost of the stat calls themselves.
    path->length = base_length;
    path->data[base_length] = '\0';
    path->append(installed_relative_name(entry->name));
    lumo_file_info info;
    return lumo_filename_get_file_info(path->text(), &info) && info.is_regular_file &&
           info.size == static_cast<int64_t>(entry->size);
}

int vnt_file_manifest::remove_missing_files(const char *base_directory)
{
    lumo_string_buffer path;
    if (base_directory && *base_directory)
        path.append(base_directory).append("/");
    const int32_t base_length = path.length;
    int kept = 0;
    vnt_file_manifest_entry **link = &entries;
    while (*link) {
        vnt_file_manifest_entry *entry = *link;
        if (file_matches_entry(&path, base_length, entry)) {
            kept++;
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        index.remove(entry);
        delete entry;
    }
    return kept;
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
static int write_manifest(FILE *file, const vnt_file_manifest_entry *entry)
{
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

// Flushes the file to the disk and closes it; 0 when any step fails. fclose rather than
// lumo_fclose, because the close result matters here.
static int sync_and_close(FILE *file)
{
    int synced = fflush(file) == 0 && lumo_sync_descriptor(fileno(file)) == 0;
    return fclose(file) == 0 && synced;
}

// A manifest file that exists but may not be written is kept, as a rewrite in place would keep
// it: the rename alone would replace it.
static int may_replace(const char *path)
{
    return lumo_may_write_file(path);
}

int vnt_file_manifest::save_file(const char *path)
{
    lumo_string_buffer temporary;
    temporary.append(path).append(".tmp");
    FILE *file = may_replace(path) ? lumo_fopen(temporary.text(), "wb") : nullptr;
    if (file) {
        int written = write_manifest(file, entries);
        if (sync_and_close(file) && written && lumo_replace_file(temporary.text(), path) == 0)
            return 1;
        lumo_unlink(temporary.text());
    }
    lumo_string_buffer message;
    message.append("Error in vnt_file_manifest::save_file() - unable to save file '").append(path).append("'.");
    lumo_log(message.text(), LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST);
    return 0;
}

int vnt_file_manifest::update_entry(const vnt_file_manifest_entry *source)
{
    if (!source->name || !source->hash)
        return 0;
    vnt_file_manifest_entry *entry = find_entry(source->name);
    if (!entry) {
        entry = vnt_new_manifest_entry(source->name, source->hash, source->size);
        if (!entry)
            return 0;
        entry->next = entries;
        entries = entry;
        index.add(entry);
        return 1;
    }
    char *hash = lumo_strdup(source->hash);
    if (!hash)
        return 0;
    lumo_free_string(&entry->hash);
    entry->hash = hash;
    entry->size = source->size;
    return 1;
}

vnt_file_manifest_entry *vnt_file_manifest::find_entry(const char *name) const
{
    return static_cast<vnt_file_manifest_entry *>(index.find(name));
}
