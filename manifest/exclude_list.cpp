/*
 * Loads exclusion names as manifest entries that hold only a recorded name. A file is checked
 * against them by walking the whole list.
 */
#include "manifest/exclude_list.h"

#include <cstring>

#include "support/string_buffer.h"

vnt_exclude_list::vnt_exclude_list() : entries(nullptr) {}

vnt_exclude_list::~vnt_exclude_list()
{
    vnt_free_manifest_entries(entries);
}

static int make_name_entry(void *, const char *line, vnt_file_manifest_entry **out)
{
    const char *name = vnt_manifest_line_content(line);
    lumo_string_buffer recorded;
    *out = name ? vnt_new_manifest_entry(vnt_recorded_file_name(name, &recorded), nullptr, 0) : nullptr;
    // Comment and blank lines give no entry and still succeed. An entry that cannot be made
    // returns 0, which ends the load with -1.
    return !name || *out;
}

int vnt_exclude_list::load_file(const char *path)
{
    return vnt_load_entry_list(path, &entries, make_name_entry, nullptr, nullptr);
}

int vnt_exclude_list::contains(const vnt_file_manifest_entry *entry) const
{
    lumo_string_buffer recorded;
    return contains_name(vnt_recorded_file_name(entry->name, &recorded));
}

int vnt_exclude_list::contains_name(const char *recorded_name) const
{
    for (const vnt_file_manifest_entry *excluded = entries; excluded; excluded = excluded->next)
        if (vnt_names_one_file(excluded->name, recorded_name))
            return 1;
    return 0;
}
