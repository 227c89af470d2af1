#include "manifest/exclude_list.h"

#include <cstring>

vnt_exclude_list::vnt_exclude_list() : entries(nullptr) {}

vnt_exclude_list::~vnt_exclude_list()
{
    vnt_free_manifest_entries(entries);
}

static int make_name_entry(const char *line, vnt_file_manifest_entry **out)
{
    const char *name = vnt_manifest_line_content(line);
    *out = name ? vnt_new_manifest_entry(name, nullptr, 0) : nullptr;
    return !name || *out;
}

int vnt_exclude_list::load_file(const char *path)
{
    return vnt_load_entry_list(path, &entries, make_name_entry, nullptr);
}

int vnt_exclude_list::contains(const vnt_file_manifest_entry *entry) const
{
    for (const vnt_file_manifest_entry *excluded = entries; excluded; excluded = excluded->next)
        if (strcmp(excluded->name, entry->name) == 0)
            return 1;
    return 0;
}
