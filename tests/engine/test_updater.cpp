/*
 * Exercises vnt_updater: a default-built updater has every field zero or null, and the target
 * directory and temporary file setters create what they need and keep the given name even when
 * they fail. load_manifest_file counts the manifest's entries, drops those whose file is missing
 * under the target directory, and reports through the message callback, never through stdout. The
 * collecting_updater fixture routes messages into a vector. in_folder switches the current
 * directory for tests that use relative paths. Each manifest test sets the target directory before
 * loading, since pruning checks files under it.
 */
#include "engine/updater.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "manifest/test_files.h"

namespace {

// Message callback for the updater; user_data must point to a std::vector<std::string>, and each
// text is copied into a new element.
void collect_message(void *user_data, const char *text)
{
    static_cast<std::vector<std::string> *>(user_data)->push_back(text);
}

// An updater that hands its messages to a list.
class collecting_updater : public testing::Test {
protected:
    // Every message the updater posts during one test, in order.
    std::vector<std::string> messages;
    vnt_updater updater;
    // gtest builds a new fixture for each TEST_F, so each test gets its own folder.
    test_folder folder;

    // Only the callback is wired here; verbose stays 0, so tests that expect verbose messages set
    // it themselves.
    void SetUp() override
    {
        updater.user_data = &messages;
        updater.message_callback = collect_message;
    }
};

// Runs the test body with the test's folder as the current directory.
class in_folder {
public:
    // The previous directory is saved before switching, and the destructor restores it so later
    // tests are not run from this folder; declare it first in a test body so it lasts the whole
    // body.
    explicit in_folder(const std::string &path) : previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~in_folder() { std::filesystem::current_path(previous); }

private:
    std::filesystem::path previous;
};

// memcmp against a zeroed struct checks every stats field without naming each one.
TEST(Updater, StartsWithEverythingZeroOrNull)
{
    vnt_updater updater;
    EXPECT_EQ(nullptr, updater.exclude_list.entries);
    EXPECT_EQ(nullptr, updater.manifest.entries);
    EXPECT_EQ(nullptr, updater.manifest_file_name);
    EXPECT_EQ(nullptr, updater.temporary_download_file);
    EXPECT_EQ(nullptr, updater.download_target_directory);
    EXPECT_EQ(0, updater.manifest_dirty);
    EXPECT_EQ(0, updater.last_manifest_save_time);
    EXPECT_EQ(0, updater.verbose);
    EXPECT_EQ(0, updater.pause_between_files);
    EXPECT_EQ(0.0, updater.current_file_received_bytes);
    EXPECT_EQ(nullptr, updater.user_data);
    EXPECT_EQ(nullptr, updater.byte_progress_callback);
    EXPECT_EQ(nullptr, updater.overall_progress_callback);
    EXPECT_EQ(nullptr, updater.message_callback);
    EXPECT_EQ(nullptr, updater.file_filter_callback);
    vnt_update_stats zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, memcmp(&zero, &updater.stats, sizeof zero));
}

// The nested path's missing parents are created and 1 is returned. A path below a regular file
// cannot be created, so the call returns 0 but still stores the name. Neither outcome posts a
// message.
TEST_F(collecting_updater, TargetDirectoryIsCreatedCheckedAndKeptEvenWhenUnusable)
{
    const std::string nested = folder.file("game/data");
    EXPECT_EQ(1, updater.set_download_target_directory(nested.c_str()));
    EXPECT_STREQ(nested.c_str(), updater.download_target_directory);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_TRUE(std::filesystem::is_empty(nested)); // the probe file is gone

    write_file(folder.file("plain"), "x");
    const std::string under_file = folder.file("plain/sub");
    EXPECT_EQ(0, updater.set_download_target_directory(under_file.c_str()));
    EXPECT_STREQ(under_file.c_str(), updater.download_target_directory);
    EXPECT_TRUE(messages.empty());
}

// An empty name stands for the current directory; the check succeeds there and leaves nothing
// behind.
TEST_F(collecting_updater, EmptyTargetDirectoryChecksTheCurrentDirectory)
{
    in_folder here(folder.path);
    EXPECT_EQ(1, updater.set_download_target_directory(""));
    EXPECT_STREQ("", updater.download_target_directory);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

// The temporary file's parent folders are created, and an existing file is cut to zero length on
// each call. It fails with 0 when a parent is a regular file or the name is an existing directory,
// and the name is kept either way, silently.
TEST_F(collecting_updater, TemporaryFileIsCreatedEmptyWithItsFolders)
{
    in_folder here(folder.path);
    EXPECT_EQ(1, updater.set_temporary_download_file("tmp/update.tmp"));
    EXPECT_STREQ("tmp/update.tmp", updater.temporary_download_file);
    EXPECT_TRUE(std::filesystem::is_regular_file("tmp/update.tmp"));
    EXPECT_EQ("", read_whole_file("tmp/update.tmp"));

    write_file("tmp/update.tmp", "left over from an earlier run");
    EXPECT_EQ(1, updater.set_temporary_download_file("tmp/update.tmp"));
    EXPECT_EQ("", read_whole_file("tmp/update.tmp"));

    write_file("blocker", "x");
    EXPECT_EQ(0, updater.set_temporary_download_file("blocker/update.tmp"));
    EXPECT_STREQ("blocker/update.tmp", updater.temporary_download_file);
    std::filesystem::create_directories("folder.tmp");
    EXPECT_EQ(0, updater.set_temporary_download_file("folder.tmp"));
    EXPECT_STREQ("folder.tmp", updater.temporary_download_file);
    EXPECT_TRUE(messages.empty());
}

// One load scenario: how many entries the manifest has, whether verbose is on, and how many of the
// first entries get no file on disk.
struct manifest_load_case {
    int entries;
    int verbose;
    int deleted; // entries whose file is not on disk
    std::vector<std::string> messages; // "<path>" stands for the manifest's path
};

// With verbose off, only the "Checking N files" line appears, and only for 101 entries; 100 stays
// silent. The load and deletion lines need verbose. For example 101 entries, verbose, 2 deleted
// gives the load line, the checking line, then "Only 99 entries remain".
const manifest_load_case manifest_load_cases[] = {
    {0, 0, 0, {}},
    {0, 1, 0, {"Loaded 0 entries from current manifest file '<path>'."}},
    {3, 0, 1, {}},
    {3, 1, 1, {"Loaded 3 entries from current manifest file '<path>'.", "Some files were deleted.  Only 2 entries remain."}},
    {100, 0, 0, {}},
    {100, 1, 0, {"Loaded 100 entries from current manifest file '<path>'."}},
    {101, 0, 0, {"Checking 101 files for updates..."}},
    {101, 0, 2, {"Checking 101 files for updates..."}},
    {101, 1, 2,
     {"Loaded 101 entries from current manifest file '<path>'.", "Checking 101 files for updates...",
      "Some files were deleted.  Only 99 entries remain."}},
};

// Replaces the first "<path>" (6 characters) in each expected message with the real manifest path;
// later occurrences would stay.
std::vector<std::string> with_path(std::vector<std::string> messages, const std::string &path)
{
    for (std::string &message : messages) {
        size_t at = message.find("<path>");
        if (at != std::string::npos)
            message.replace(at, 6, path);
    }
    return messages;
}

// For each case a fresh folder gets a manifest and the files it names, and a fresh updater loads
// it. The test then checks that stdout stays empty, that the messages match, and that the counts
// and the index agree.
TEST(UpdaterLoadManifest, CountsPrunesAndSendsItsMessages)
{
    for (const manifest_load_case &c : manifest_load_cases) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries, verbose " + std::to_string(c.verbose) + ", " +
                     std::to_string(c.deleted) + " deleted");
        test_folder folder;
        std::string manifest_text;
        for (int i = 0; i < c.entries; i++) {
            std::string name = "dir/file " + std::to_string(i);
            // Each manifest line is a 20-character hex hash, a size, and a name with a space in
            // it; the size i % 7 matches the file written below.
            manifest_text += "0123456789abcdefabcd " + std::to_string(i % 7) + " " + name + "\n";
            // Entries with an index below c.deleted get no file, so exactly the first c.deleted
            // entries are pruned.
            if (i >= c.deleted)
                write_file(folder.file("game/" + name), std::string(static_cast<size_t>(i % 7), 'x'));
        }
        const std::string path = folder.file("update_manifest.lst");
        write_file(path, manifest_text);

        std::vector<std::string> messages;
        vnt_updater updater;
        updater.user_data = &messages;
        updater.message_callback = collect_message;
        updater.verbose = c.verbose;
        ASSERT_EQ(1, updater.set_download_target_directory(folder.file("game").c_str()));
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, updater.load_manifest_file(path.c_str()));
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(with_path(c.messages, path), messages);
        EXPECT_STREQ(path.c_str(), updater.manifest_file_name);
        EXPECT_EQ(c.entries, updater.stats.local_manifest_initial_entry_count);
        // The pruned count is the number of entries left after pruning, not the number removed.
        EXPECT_EQ(c.entries - c.deleted, updater.stats.local_manifest_pruned_entry_count);
        EXPECT_EQ(static_cast<uint32_t>(c.entries - c.deleted), updater.manifest.index.count);
        // Entry 0 is absent exactly when it was pruned or the manifest was empty.
        EXPECT_EQ(c.deleted > 0 || c.entries == 0, updater.manifest.find_entry("dir/file 0") == nullptr);
    }
}

// A missing manifest returns 0 and still records the name.
TEST_F(collecting_updater, UnreadableOrMalformedManifestFailsAndKeepsTheName)
{
    updater.verbose = 1;
    const std::string missing = folder.file("update_manifest.lst");
    EXPECT_EQ(0, updater.load_manifest_file(missing.c_str()));
    EXPECT_STREQ(missing.c_str(), updater.manifest_file_name);

    const std::string malformed = folder.file("bad.lst");
    write_file(malformed, "0123456789 1 a\nnot a manifest line\n");
    // The syntax error goes to stdout, not to the callback, even with verbose on, and it quotes
    // the offending line; the counts stay zero.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, updater.load_manifest_file(malformed.c_str()));
    EXPECT_EQ("Syntax error in file manifest - bad or missing hash field for line:\nnot a manifest line\n",
              testing::internal::GetCapturedStdout());
    EXPECT_STREQ(malformed.c_str(), updater.manifest_file_name);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(0, updater.stats.local_manifest_initial_entry_count);
    EXPECT_EQ(0, updater.stats.local_manifest_pruned_entry_count);
}

// With an empty target directory, pruning looks in the current directory: "gone" has no file, so
// only "kept" remains.
TEST_F(collecting_updater, ManifestOfTheCurrentDirectoryIsPrunedThere)
{
    in_folder here(folder.path);
    write_file("update_manifest.lst", "0123456789abcdefabcd 2 kept\n0123456789abcdefabcd 2 gone\n");
    write_file("kept", "ab");
    ASSERT_EQ(1, updater.set_download_target_directory(""));
    EXPECT_EQ(1, updater.load_manifest_file("update_manifest.lst"));
    EXPECT_EQ(2, updater.stats.local_manifest_initial_entry_count);
    EXPECT_EQ(1, updater.stats.local_manifest_pruned_entry_count);
    EXPECT_NE(nullptr, updater.manifest.find_entry("kept"));
}

// The comment line is not counted, so two entries load. Without verbose nothing is posted.
TEST_F(collecting_updater, ExcludeListLoadsQuietlyOrVerbosely)
{
    const std::string path = folder.file("update_exclude.lst");
    write_file(path, "# keep my settings\nsettings.cfg\nlocal/notes.txt\n");
    EXPECT_EQ(1, updater.load_exclude_manifest_file(path.c_str()));
    EXPECT_TRUE(messages.empty());

    // A second updater with verbose on shares the same message vector, which is still empty at
    // this point.
    vnt_updater verbose_updater;
    verbose_updater.user_data = &messages;
    verbose_updater.message_callback = collect_message;
    verbose_updater.verbose = 1;
    EXPECT_EQ(1, verbose_updater.load_exclude_manifest_file(path.c_str()));
    EXPECT_EQ(std::vector<std::string>{"Loaded 2 entries from current exclude manifest file '" + path + "'."},
              messages);
    ASSERT_NE(nullptr, verbose_updater.exclude_list.entries);
    // The list's head is the first entry listed in the file.
    EXPECT_STREQ("settings.cfg", verbose_updater.exclude_list.entries->name);
}

// A missing exclude list returns 0 and says nothing on stdout or through the callback, even with
// verbose on.
TEST_F(collecting_updater, MissingExcludeListIsSilentAndLeavesTheListEmpty)
{
    updater.verbose = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, updater.load_exclude_manifest_file(folder.file("update_exclude.lst").c_str()));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(nullptr, updater.exclude_list.entries);
}

// 101 entries make the updater want to post its checking message, and verbose adds the load
// messages. With no callback set, all of them are dropped rather than printed.
TEST(UpdaterMessages, WithoutACallbackNothingFails)
{
    test_folder folder;
    std::string manifest_text;
    for (int i = 0; i < 101; i++)
        manifest_text += "0123456789abcdefabcd 0 f" + std::to_string(i) + "\n";
    write_file(folder.file("update_manifest.lst"), manifest_text);
    write_file(folder.file("update_exclude.lst"), "a\n");
    vnt_updater updater;
    updater.verbose = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, updater.set_download_target_directory(folder.file("game").c_str()));
    EXPECT_EQ(1, updater.load_manifest_file(folder.file("update_manifest.lst").c_str()));
    EXPECT_EQ(1, updater.load_exclude_manifest_file(folder.file("update_exclude.lst").c_str()));
    updater.post_message("nobody listens");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(101, updater.stats.local_manifest_initial_entry_count);
    // None of the f* files exist under game, so all 101 entries are pruned and 0 remain.
    EXPECT_EQ(0, updater.stats.local_manifest_pruned_entry_count);
}

// The text reaches the callback verbatim, double space included, together with the fixture's
// user_data.
TEST_F(collecting_updater, PostMessagePassesTheUserDataAndTheTextUnchanged)
{
    updater.post_message("Some text  with two spaces");
    EXPECT_EQ(std::vector<std::string>{"Some text  with two spaces"}, messages);
}

} // namespace
