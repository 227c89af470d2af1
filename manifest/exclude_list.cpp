#include "manifest/exclude_list.h"

#include <cstring>

#include "support/file_utils.h"
#include "support/text_utils.h"

vnt_exclude_list::vnt_exclude_list() : entries(nullptr) {}

vnt_exclude_list::~vnt_exclude_list()
{
    vnt_free_manifest_entries(entries);
}

int vnt_exclude_list::load_file(const char *path)
{
    FILE *file = lumo_fopen(path, "rb");
    if (!file)
        return -1;
    vnt_file_manifest_entry **last_link = &entries;
    while (*last_link)
        last_link = &(*last_link)->next;
    char line[1024];
    int count = 0;
    while (fget_line(file, line, sizeof line) > 0) {
        const char *name = vnt_manifest_line_content(line);
        if (!name)
            continue;
        vnt_file_manifest_entry *entry = vnt_new_manifest_entry(name, nullptr, 0);
        if (!entry) {
            count = -1;
            break;
        }
        *last_link = entry;
        last_link = &entry->next;
        count++;
    }
    lumo_fclose(file);
    return count;
}

int vnt_exclude_list::contains(const vnt_file_manifest_entry *entry) const {
    for (const vnt_file_manifest_entry *excluded = entries; excluded; excluded = excluded->next)
        if (strcmp(excluded->name, entry->name) == 0)
            return 1;
    return 0;
}
