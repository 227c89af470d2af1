// The Windows updater refuses the names that Windows reads as a drive, a stream or a device or
// cannot hold, names that are not UTF-8, and its own files in any letter case, before anything
// is made or requested: every name of the common table that it must not keep.
#include "engine/updater.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/listed_names.h"
#include "manifest/file_manifest.h"
#include "support/pointer_array.h"

namespace {

void collect_message(void *user_data, const char *text)
{
    static_cast<std::vector<std::string> *>(user_data)->push_back(text);
}

} // namespace

TEST(WindowsNamesInTheUpdater, RefusedAsUnsafeBeforeAnythingIsMade)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("fernwheel_names_" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    const std::string target = folder.u8string();
    std::vector<std::string> messages;
    vnt_updater updater;
    updater.user_data = &messages;
    updater.message_callback = collect_message;
    ASSERT_EQ(1, updater.set_download_target_directory(target.c_str()));
    ASSERT_EQ(1, updater.set_temporary_download_file((target + "/tmp/update.tmp").c_str()));

    std::vector<std::string> names = {"C:x", "C:/x", "data/file.txt:stream", "CON", "data/nul.txt", "lpt1.log",
                                      "data./x", "data/x ", "a<b", "a|b", "a*b", "a\x01" "b", "Update_Manifest.lst",
                                      "TMP/x", "UPDATE_EXCLUDE.LST"};
    for (const listed_name_case &c : listed_name_cases())
        if (!c.kept_on_windows)
            names.push_back(c.name);
    lumo_pointer_array list;
    for (const std::string &name : names)
        list.append(vnt_new_manifest_entry(name.c_str(), listed_name_hash(), 4));
    EXPECT_EQ(0, updater.download_files("127.0.0.1", "/vantro", &list)); // no server is asked
    std::vector<std::string> expected;
    for (const std::string &name : names)
        expected.push_back("Unable to update file '" + name + "' - unsafe file name.");
    EXPECT_EQ(expected, messages);
    EXPECT_EQ(static_cast<int32_t>(names.size()), updater.stats.failed_save_file_count);
    EXPECT_EQ(0, updater.stats.failed_download_file_count);
    EXPECT_FALSE(std::filesystem::exists(folder / "data"));
    EXPECT_FALSE(std::filesystem::exists(folder / "a"));
    for (int32_t i = 0; i < list.count; i++)
        vnt_free_manifest_entries(static_cast<vnt_file_manifest_entry *>(list.items[i]));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
