// The one rule for listed names, as each updater applies it, and the files of a list by every
// spelling of their names.
#include "manifest/listed_name_rule.h"

#include <gtest/gtest.h>

#include "common/listed_names.h"
#include "manifest/exclude_list.h"
#include "manifest/file_manifest.h"
#include "platform/file_system.h"

TEST(ListedNameRule, EachUpdaterKeepsTheNamesOfTheTable)
{
    for (const listed_name_case &c : listed_name_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.kept_on_linux, vnt_listed_name_refusal(c.name.c_str(), listed_name_hash(), 3, 0) == VNT_NAME_KEPT);
        EXPECT_EQ(c.kept_on_windows, vnt_listed_name_refusal(c.name.c_str(), listed_name_hash(), 3, 1) == VNT_NAME_KEPT);
    }
}

TEST(ListedNameRule, ReasonsOfRefusal)
{
    const struct {
        const char *name;
        vnt_name_refusal linux_reason, windows_reason;
    } cases[] = {
        {"a/../../b", VNT_NAME_OUTSIDE, VNT_NAME_OUTSIDE},
        {"caf\xe9.txt", VNT_NAME_KEPT, VNT_NAME_NOT_UTF8},
        {"nul", VNT_NAME_KEPT, VNT_NAME_NOT_ON_WINDOWS},
        {"Tmp/x", VNT_NAME_KEPT, VNT_NAME_OWN_FILE},
        {"/tmp", VNT_NAME_OWN_FILE, VNT_NAME_OWN_FILE},
        {"a\rb", VNT_NAME_UNREADABLE_LINE, VNT_NAME_NOT_ON_WINDOWS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.linux_reason, vnt_listed_name_refusal(c.name, listed_name_hash(), 3, 0)) << c.name;
        EXPECT_EQ(c.windows_reason, vnt_listed_name_refusal(c.name, listed_name_hash(), 3, 1)) << c.name;
    }
    EXPECT_EQ(VNT_NAME_UNREADABLE_LINE, vnt_listed_name_refusal("x", "not a hash", 3, 0));
}

// The chunk lists' folder beside the list: never a listed file's place for the publisher (which
// asks vnt_is_in_chunk_list_folder), and one of the updater's own folders in delta builds only.
TEST(ListedNameRule, ChunkListFolder)
{
    const struct {
        const char *recorded_name;
        int on_linux, on_windows;
    } cases[] = {
        {"update_chunks", 1, 1},        {"update_chunks/ab12", 1, 1}, {"Update_Chunks/ab12", 0, 1},
        {"UPDATE_CHUNKS", 0, 1},        {"update_chunks2/x", 0, 0},   {"update_chunk/x", 0, 0},
        {"data/update_chunks/x", 0, 0}, {"update_chunks.txt", 0, 0},
        // Short names a Windows file system may give the folder, and names that are none of them.
        {"UPDATE~1/x", 0, 1},           {"update~2", 0, 1},           {"UP3F2A~1/x", 0, 1},
        {"UPDAT~12/x", 0, 1},           {"UPDATE~/x", 0, 0},          {"UPDATE~1.TXT", 0, 0},
        {"UPZZZZ~1/x", 0, 0},           {"OTHERS~1/x", 0, 0},         {"UPDATE~1x/y", 0, 0},
        {"data/UPDATE~1/x", 0, 0},      {"U~345678/x", 0, 0},
    };
#ifdef FERNWHEEL_DELTA
    const int refused_by_updater = 1;
#else
    const int refused_by_updater = 0;
#endif
    for (const auto &c : cases) {
        EXPECT_EQ(c.on_linux, vnt_is_in_chunk_list_folder(c.recorded_name, 0)) << c.recorded_name;
        EXPECT_EQ(c.on_windows, vnt_is_in_chunk_list_folder(c.recorded_name, 1)) << c.recorded_name;
        EXPECT_EQ(c.on_linux && refused_by_updater ? VNT_NAME_OWN_FILE : VNT_NAME_KEPT,
                  vnt_listed_name_refusal(c.recorded_name, listed_name_hash(), 3, 0))
            << c.recorded_name;
        EXPECT_EQ(c.on_windows && refused_by_updater ? VNT_NAME_OWN_FILE : VNT_NAME_KEPT,
                  vnt_listed_name_refusal(c.recorded_name, listed_name_hash(), 3, 1))
            << c.recorded_name;
    }
    EXPECT_EQ(refused_by_updater ? VNT_NAME_OWN_FILE : VNT_NAME_KEPT,
              vnt_listed_name_refusal("/update_chunks//./ab12", listed_name_hash(), 3, 0));
}

// The first entry of a file is held; a later one of the same file is not. On Windows letter case
// makes no other file.
TEST(ListedFiles, ALaterEntryOfAFileListedEarlierIsNotTheFirst)
{
    vnt_file_manifest_entry *first = vnt_new_manifest_entry("Data/a.pak", "0123456789", 1);
    vnt_file_manifest_entry *spelled = vnt_new_manifest_entry("/Data//./a.pak", "0123456789", 1);
    vnt_file_manifest_entry *cased = vnt_new_manifest_entry("data/A.PAK", "0123456789", 1);
    vnt_file_manifest_entry *other = vnt_new_manifest_entry("data/b.pak", "0123456789", 1);
    vnt_listed_files files;
    EXPECT_EQ(1, files.add_first(first));
    EXPECT_EQ(0, files.add_first(spelled));
    EXPECT_EQ(!lumo_file_names_follow_windows_rules, files.add_first(cased));
    EXPECT_EQ(1, files.add_first(other));
    EXPECT_EQ(1, files.is_first(first));
    EXPECT_EQ(0, files.is_first(spelled));
    EXPECT_EQ(!lumo_file_names_follow_windows_rules, files.is_first(cased));
    EXPECT_EQ(1, files.is_first(other));
    EXPECT_EQ(0, files.repeats_first(first));
    EXPECT_EQ(1, files.repeats_first(spelled)); // the same hash text and size
    vnt_file_manifest_entry *resized = vnt_new_manifest_entry("data/b.pak", "0123456789", 2);
    vnt_file_manifest_entry *rehashed = vnt_new_manifest_entry("data/./b.pak", "0123456789a", 1);
    EXPECT_EQ(0, files.repeats_first(resized));
    EXPECT_EQ(0, files.repeats_first(rehashed));
    EXPECT_EQ(0, files.is_first(rehashed));
    for (vnt_file_manifest_entry *entry : {first, spelled, cased, other, resized, rehashed})
        vnt_free_manifest_entries(entry);
}

// The manifest's index and the exclude list find a file by any letter case on Windows only.
TEST(ListedFiles, ManifestAndExcludeListFollowTheFileSystemsLetterCase)
{
    vnt_file_manifest manifest;
    vnt_file_manifest_entry *recorded = vnt_new_manifest_entry("Data/Config.ini", "0123456789", 5);
    ASSERT_EQ(1, manifest.update_entry(recorded));
    const int windows = lumo_file_names_follow_windows_rules;
    EXPECT_NE(nullptr, manifest.find_entry("Data/Config.ini"));
    EXPECT_EQ(windows, manifest.find_entry("data/config.INI") != nullptr);
    EXPECT_EQ(nullptr, manifest.find_entry("data/config.ini2"));
    vnt_file_manifest_entry *cased = vnt_new_manifest_entry("DATA/CONFIG.INI", "abcdef0123", 7);
    ASSERT_EQ(1, manifest.update_entry(cased));
    int count = 0;
    for (const vnt_file_manifest_entry *entry = manifest.entries; entry; entry = entry->next)
        count++;
    EXPECT_EQ(windows ? 1 : 2, count); // on Windows the one file's entry took the new version
    EXPECT_EQ(7, manifest.find_entry("DATA/CONFIG.INI")->size);
    EXPECT_EQ(windows ? 7 : 5, manifest.find_entry("Data/Config.ini")->size);

    vnt_exclude_list exclude;
    exclude.entries = vnt_new_manifest_entry("config.ini", nullptr, 0);
    vnt_file_manifest_entry *listed = vnt_new_manifest_entry("Config.ini", "0123456789", 1);
    EXPECT_EQ(windows, exclude.contains(listed));
    for (vnt_file_manifest_entry *entry : {recorded, cased, listed})
        vnt_free_manifest_entries(entry);
}
