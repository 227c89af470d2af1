// Whole update runs against a scripted server on 127.0.0.1:80 in a private network namespace,
// and the checkpoint, without a network.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/listed_names.h"
#include "engine/updater.h"
#include "http/test_http_server.h"
#include "manifest/compressed_text.h"
#include "manifest/child_process.h"
#include "manifest/test_files.h"
#include "platform/crypto.h"
#include "support/clock.h"
#include "support/hex_text.h"
#include "support/log.h"
#include "support/owned_string.h"

namespace {

// Three different hash texts of 32 characters that stand for versions in lists and manifests. The
// updater compares hash text as given, so they need no real content; none of them is a SHA-256
// text, so a run with content checks refuses them.
const char H1[] = "1111111111aaaaaaaaaa1111111111aa";
const char H2[] = "2222222222bbbbbbbbbb2222222222bb";
const char H3[] = "3333333333cccccccccc3333333333cc";

// Message callback for the updater: user_data must point to a std::vector<std::string>. Each
// engine message is appended in order, so a test can compare the whole sequence of a run at once.
void collect_message(void *user_data, const char *text)
{
    static_cast<std::vector<std::string> *>(user_data)->push_back(text);
}

// One manifest or list line, "hash size name", with the size right-aligned in ten characters as
// the updater saves it. Tests then find an entry in a saved manifest by plain substring search.
// For example, size 6 gives "H      6 name" with nine spaces before the 6.
std::string manifest_line(const char *hash, size_t size, const std::string &name)
{
    char size_field[16];
    // The size passes through int, so only sizes up to INT_MAX are written as given; the negative
    // size that one test needs is written by hand instead.
    snprintf(size_field, sizeof size_field, "%10d", static_cast<int>(size));
    return std::string(hash) + " " + size_field + " " + name + "\n";
}

// An installation folder with its manifest and an updater set up for it; a server on port 80
// whose files are in `site` (request path -> reply).
class UpdateRun : public testing::Test {
protected:
    // A temporary folder for the test; the installation is its "install" subfolder, so files named
    // "outside" or "escape.txt" can sit next to it and show whether anything left it.
    test_folder folder;
    std::string install;
    std::vector<std::string> messages;
    // Replies by exact request path, query and all; a path found neither here nor in
    // replies_in_turn gets a 404 reply.
    std::map<std::string, scripted_reply> site;
    // Paths answered in turn by these replies (the last one again and again), before site.
    std::map<std::string, std::vector<scripted_reply>> replies_in_turn;
    // How often each path of replies_in_turn has been asked for; it picks the reply and is cleared
    // by tests that reuse a path.
    std::map<std::string, size_t> times_asked;
    // Lives as long as the fixture, so its request log gathers the requests of every run in a
    // test.
    std::unique_ptr<test_http_server> server;
    std::function<void(const std::string &path)> on_request; // runs before each reply, when set
    // Taken when the fixture is built, so TearDown can put back the mask that SetUp changes.
    int32_t saved_mask = lumo_log_mask();

    void SetUp() override
    {
        if (!enter_private_network())
            GTEST_SKIP() << "needs root for a private network namespace";
        lumo_log_set_mask(0x1FF); // the engine's own messages only
        install = folder.file("install");
        server.reset(new test_http_server(
            [this](const std::string &path) {
                // The hook runs before the reply is chosen, so a test can change the installation
                // while a request of the run is still open.
                if (on_request)
                    on_request(path);
                auto in_turn = replies_in_turn.find(path);
                if (in_turn != replies_in_turn.end())
                    return in_turn->second[std::min(times_asked[path]++, in_turn->second.size() - 1)];
                auto found = site.find(path);
                // The site is looked up only when the path has no replies in turn.
                return found == site.end() ? reply_with(http_response("no such file", "404 Not Found"))
                                           : found->second;
            },
            80));
        ASSERT_EQ(80, server->port);
    }
    void TearDown() override { lumo_log_set_mask(saved_mask); }

    // A 200 reply whose body is the content, made by http_response.
    void publish(const std::string &path, const std::string &content) { site[path] = reply_with(http_response(content)); }
    // Lists are stored compressed with compress_text, in the form the updater's list fetch reads,
    // as the ".gz" names suggest.
    void publish_list(const std::string &path, const std::string &text) { publish(path, compress_text(text)); }

    // A configured updater for the installation with the given local manifest text.
    void configure(vnt_updater *updater, const std::string &manifest_text, int verbose)
    {
        // Messages are only as full as this setting: with 0, a run reports little more than counts
        // and failures.
        updater->verbose = verbose;
        updater->user_data = &messages;
        updater->message_callback = collect_message;
        // The manifest text is written first, so each updater starts from exactly the record the
        // test gives, an empty one included.
        write_file(install + "/update_manifest.lst", manifest_text);
        // The setters are checked here; one later test shows set_temporary_download_file returning
        // 0 when the temporary folder is a link that leads out.
        ASSERT_EQ(1, updater->set_download_target_directory(install.c_str()));
        ASSERT_EQ(1, updater->set_temporary_download_file((install + "/tmp/update.tmp").c_str()));
        ASSERT_EQ(1, updater->load_manifest_file((install + "/update_manifest.lst").c_str()));
        // Messages from loading are dropped, so a test's expected list starts with the run itself.
        messages.clear();
    }

    // The paths of every request since the fixture started, in order; tests that run more than
    // once look at back() for the latest.
    std::vector<std::string> request_paths()
    {
        std::vector<std::string> paths;
        for (const std::string &request : server->requests())
            paths.push_back(test_http_server::path_of(request));
        return paths;
    }

    // The content of an installed file, or empty when it cannot be read.
    std::string installed(const std::string &name) { return read_whole_file(install + "/" + name); }
};

// File filter callback: 0 for any name that contains "filtered". In the first test such a file is
// still reported missing but is neither counted among the files to update nor asked for.
int reject_filtered(const char *name) { return strstr(name, "filtered") == nullptr; }

TEST_F(UpdateRun, SelectsByExcludeListManifestAndFilterThenInstallsAndRecords)
{
    // Four versions of four files: same.txt agrees in hash and size, resized.txt differs in size,
    // rehashed.txt in hash text only, and sub/dir/fresh.bin is not installed yet.
    const std::string same = "unchanged", resized = "grown!", rehashed = "new text", fresh = "brand new";
    write_file(install + "/same.txt", same);
    write_file(install + "/resized.txt", "grow");
    write_file(install + "/rehashed.txt", "old text");
    write_file(install + "/update_exclude.lst", "excluded.dll\n");
    publish_list("/root/list.gz", manifest_line(H1, same.size(), "same.txt") +
                                      manifest_line(H2, resized.size(), "resized.txt") +
                                      manifest_line(H3, rehashed.size(), "rehashed.txt") +
                                      manifest_line(H1, fresh.size(), "sub/dir/fresh.bin") +
                                      manifest_line(H1, 3, "excluded.dll") + manifest_line(H1, 3, "filtered.pak"));
    publish("/root/resized.txt", resized);
    publish("/root/rehashed.txt", rehashed);
    publish("/root/sub/dir/fresh.bin", fresh);
    std::string upper_h3 = H3;
    upper_h3[0] = 'A'; // same size, hash text differs only in letter case: still fetched
    vnt_updater updater;
    configure(&updater,
              manifest_line(H1, same.size(), "same.txt") + manifest_line(H2, 4, "resized.txt") +
                  manifest_line("3333333333cccccccccc3333333333cC", rehashed.size(), "rehashed.txt"),
              1);
    // update_exclude.lst names excluded.dll, which is listed on the server and is then only
    // reported as skipped.
    updater.load_exclude_manifest_file((install + "/update_exclude.lst").c_str());
    messages.clear();
    updater.file_filter_callback = reject_filtered;

    // Arguments are host, root path and list name; the list is asked for as "/root/list.gz" and
    // each file as "/root/" followed by its listed name.
    EXPECT_EQ(VNT_UPDATE_FINISHED, updater.update("127.0.0.1", "/root", "list.gz"));

    // Received counts are running totals against the sum of the listed sizes: 6 ("grown!"), 6 + 8
    // ("new text") = 14, and 14 + 9 ("brand new") = 23. The record count, 6, takes in the excluded
    // and the filtered entry too.
    const std::vector<std::string> expected = {
        "Retrieved 6 records from remote server.",
        "Expected        6, " + std::string(H2),
        "Previous        4, " + std::string(H2) + " - file 'resized.txt'",
        "Expected        8, " + std::string(H3),
        "Previous        8, 3333333333cccccccccc3333333333cC - file 'rehashed.txt'",
        "File 'sub/dir/fresh.bin' missing, should update.",
        "Skipping file 'excluded.dll'.",
        "File 'filtered.pak' missing, should update.",
        "3 files to update.",
        "Updating file 'resized.txt'.",
        "Starting download of file '/root/resized.txt'.",
        "Received          6 /         23 bytes.",
        "Updating file 'rehashed.txt'.",
        "Starting download of file '/root/rehashed.txt'.",
        "Received         14 /         23 bytes.",
        "Updating file 'sub/dir/fresh.bin'.",
        "Starting download of file '/root/sub/dir/fresh.bin'.",
        "Received         23 /         23 bytes.",
        "Saving file manifest due to completion.",
    };
    EXPECT_EQ(expected, messages);
    // Neither the excluded nor the filtered name is ever asked for, nor same.txt, whose hash and
    // size agree.
    EXPECT_EQ((std::vector<std::string>{"/root/list.gz", "/root/resized.txt", "/root/rehashed.txt",
                                        "/root/sub/dir/fresh.bin"}),
              request_paths());
    EXPECT_EQ(same, installed("same.txt"));
    EXPECT_EQ(resized, installed("resized.txt"));
    EXPECT_EQ(rehashed, installed("rehashed.txt"));
    EXPECT_EQ(fresh, installed("sub/dir/fresh.bin"));
    EXPECT_FALSE(file_exists(install + "/tmp/update.tmp")); // consumed by the last rename

    const vnt_update_stats &s = updater.stats;
    // The three entries of the loaded manifest, before and after pruning: none was dropped.
    EXPECT_EQ(3, s.local_manifest_initial_entry_count);
    EXPECT_EQ(3, s.local_manifest_pruned_entry_count);
    EXPECT_EQ(6, s.remote_manifest_entry_count);
    EXPECT_EQ(1, s.exclude_manifest_file_count);
    EXPECT_EQ(3, s.expected_download_file_count);
    EXPECT_EQ(3, s.successfully_saved_file_count);
    EXPECT_EQ(0, s.failed_download_file_count);
    EXPECT_EQ(0, s.failed_save_file_count);
    // 23 is the sum of the listed sizes of the three downloads, 6 + 8 + 9.
    EXPECT_EQ(23.0, s.expected_download_byte_count);
    EXPECT_EQ(23.0, s.current_download_byte_count);
    EXPECT_EQ(23.0, s.saved_bytes);

    // The saved manifest now lists every file as the server does; a second run fetches nothing.
    vnt_updater second;
    // Loads the manifest the first run saved, so this checks what that run recorded rather than
    // what the test wrote.
    configure(&second, read_whole_file(install + "/update_manifest.lst"), 1);
    second.load_exclude_manifest_file((install + "/update_exclude.lst").c_str());
    second.file_filter_callback = reject_filtered;
    messages.clear();
    // Only the list is fetched; the filtered file is still reported missing, yet the run ends up
    // to date because the filter keeps it out.
    EXPECT_EQ(VNT_UPDATE_FINISHED, second.update("127.0.0.1", "/root", "list.gz"));
    EXPECT_EQ((std::vector<std::string>{"Retrieved 6 records from remote server.", "Skipping file 'excluded.dll'.",
                                        "File 'filtered.pak' missing, should update.",
                                        "Everything appears to be up to date already."}),
              messages);
    // Four entries now: same.txt plus the three installed files; the excluded and the filtered
    // name are never recorded.
    EXPECT_EQ(4, second.stats.local_manifest_pruned_entry_count);
}

TEST_F(UpdateRun, FailuresAreCountedAndLeaveTheInstalledFileAndItsRecord)
{
    // game.pak is installed and recorded, so a failed update of it must leave both its old bytes
    // and its old line.
    const std::string old_content = "old and whole";
    const std::string entry_line = manifest_line(H1, old_content.size(), "game.pak");
    write_file(install + "/game.pak", old_content);
    // A plain file where the listed name blocker/sub/child.txt needs a folder.
    write_file(install + "/blocker", "a file where a folder must go");
    // A folder with content at the name of a listed file, which the updater cannot remove to put
    // the file in its place.
    std::filesystem::create_directories(install + "/folder.dat/inside");
    // Nine entries, each failing in a different way apart from "/rooted.txt", which installs as
    // rooted.txt.
    const std::string list = manifest_line(H2, 20, "game.pak") + manifest_line(H2, 4, "missing.bin") +
                             manifest_line(H2, 4, "blocker/sub/child.txt") + manifest_line(H2, 4, "folder.dat") +
                             manifest_line(H2, 4, "reset.bin") + manifest_line(H2, 4, "../escape.txt") +
                             manifest_line(H2, 4, "a\\..\\..\\escape.txt") + manifest_line(H2, 4, "/") +
                             manifest_line(H2, 4, "/rooted.txt");
    publish_list("/list.gz", list);
    // The header promises 20 bytes, but the body stops at 11 and the connection closes: a short
    // body, which fails the download.
    site["/game.pak"] = reply_with("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nnew but cut");
    site["/folder.dat"] = reply_with(http_response("data"));
    // The reply is reset after 2 of the 4 promised bytes.
    site["/reset.bin"] = reply_with("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nre", scripted_reply::reset);
    site["/rooted.txt"] = reply_with(http_response("root"));
    vnt_updater updater;
    configure(&updater, entry_line, 0);

    // An empty root path: requests are "/" followed by the listed name.
    EXPECT_EQ(VNT_UPDATE_FINISHED, updater.update("127.0.0.1", "", "list.gz"));

    // Only failures appear with verbose 0, in list order. Names that climb out or name the root
    // are refused before any request or folder is made.
    EXPECT_EQ((std::vector<std::string>{
                  "9 files to update.",
                  "Unable to update file 'game.pak' - download failed.",
                  "Unable to update file 'missing.bin' - download failed.",
                  "Unable to update file 'blocker/sub/child.txt' - cannot create directory.",
                  "Unable to update file 'folder.dat' - cannot remove old version.",
                  "Unable to update file 'reset.bin' - download failed.",
                  "Unable to update file '../escape.txt' - unsafe file name.",
                  "Unable to update file 'a\\..\\..\\escape.txt' - unsafe file name.",
                  "Unable to update file '/' - unsafe file name.",
              }),
              messages);
    // Nothing was asked for the refused names nor for the folder that could not be made.
    EXPECT_EQ((std::vector<std::string>{"/list.gz", "/game.pak", "/missing.bin", "/folder.dat", "/reset.bin",
                                        "/rooted.txt"}),
              request_paths());
    EXPECT_EQ(old_content, installed("game.pak"));
    EXPECT_EQ("root", installed("rooted.txt")); // inside the installation
    EXPECT_TRUE(std::filesystem::is_directory(install + "/folder.dat/inside"));
    EXPECT_FALSE(file_exists(folder.file("escape.txt")));
    EXPECT_FALSE(file_exists(install + "/missing.bin"));
    const std::string saved = read_whole_file(install + "/update_manifest.lst");
    EXPECT_NE(std::string::npos, saved.find(entry_line)) << saved;
    // Recorded in the one form of its name, without the leading separator.
    EXPECT_NE(std::string::npos, saved.find(manifest_line(H2, 4, "rooted.txt"))) << saved;

    const vnt_update_stats &s = updater.stats;
    // Nine files are expected and only rooted.txt is saved. game.pak, missing.bin and reset.bin
    // failed to download; the five others failed to save.
    EXPECT_EQ(9, s.expected_download_file_count);
    EXPECT_EQ(1, s.successfully_saved_file_count);
    EXPECT_EQ(3, s.failed_download_file_count);
    EXPECT_EQ(5, s.failed_save_file_count);
    // 52 = 20 for game.pak plus 4 for each of the eight other entries.
    EXPECT_EQ(52.0, s.expected_download_byte_count);
    // 36 = the listed sizes of the five files asked for: game.pak 20, plus 4 each for missing.bin,
    // folder.dat, reset.bin and rooted.txt.
    EXPECT_EQ(36.0, s.current_download_byte_count); // every attempted download, failed ones too
    EXPECT_EQ(4.0, s.saved_bytes);

    // The rooted name is found again where it was put: the next run does not fetch it.
    vnt_updater second;
    configure(&second, saved, 0);
    // Two entries come back: game.pak's old line and rooted.txt.
    EXPECT_EQ(2, second.stats.local_manifest_pruned_entry_count);
}

TEST_F(UpdateRun, ListPathAndSettingsChecks)
{
    // Lists with no entries: the empty text and a comment line both read as 0 records.
    publish_list("//list.gz", "");
    publish_list("/list.gz", "# empty\n");
    vnt_updater updater;
    configure(&updater, "", 1);
    // The root path and the list name are joined with a slash as they stand, so a root of "/" asks
    // for "//list.gz".
    EXPECT_EQ(VNT_UPDATE_FINISHED, updater.update("127.0.0.1", "/", "list.gz"));  // two slashes
    EXPECT_EQ(VNT_UPDATE_FINISHED, updater.update("127.0.0.1", "", "list.gz"));   // one
    // A 404 for the list ends the run with VNT_UPDATE_NO_REMOTE_MANIFEST and its own message.
    EXPECT_EQ(VNT_UPDATE_NO_REMOTE_MANIFEST, updater.update("127.0.0.1", "/nowhere", "list.gz"));
    EXPECT_EQ((std::vector<std::string>{"//list.gz", "/list.gz", "/nowhere/list.gz"}), request_paths());
    EXPECT_EQ((std::vector<std::string>{
                  "Retrieved 0 records from remote server.", "Everything appears to be up to date already.",
                  "Retrieved 0 records from remote server.", "Everything appears to be up to date already.",
                  "Error fetching update file 'list.gz' from remote server, aborting update."}),
              messages);
    EXPECT_EQ(0, updater.stats.expected_download_file_count);

    // Each case leaves one setting unset, written straight to the fields so that the setters'
    // checks are bypassed. The second case leaves two unset, and only the temporary file is
    // reported: the checks go manifest, temporary file, target, and stop at the first missing one.
    struct {
        const char *manifest, *temporary, *target;
        int result;
        const char *message;
    } cases[] = {
        {nullptr, "t", "d", VNT_UPDATE_NO_MANIFEST_FILE, "No manifest filename set."},
        {"m", nullptr, nullptr, VNT_UPDATE_NO_TEMPORARY_FILE, "No temporary download filename set."},
        {"m", "t", nullptr, VNT_UPDATE_NO_TARGET_DIRECTORY, "No destination path set to store downloaded files."},
    };
    for (const auto &c : cases) {
        vnt_updater unset;
        unset.user_data = &messages;
        unset.message_callback = collect_message;
        // lumo_strdup copies are given to the fields, as the other tests of this file also do for
        // manifest_file_name.
        unset.manifest_file_name = c.manifest ? lumo_strdup(c.manifest) : nullptr;
        unset.temporary_download_file = c.temporary ? lumo_strdup(c.temporary) : nullptr;
        unset.download_target_directory = c.target ? lumo_strdup(c.target) : nullptr;
        messages.clear();
        EXPECT_EQ(c.result, unset.update("127.0.0.1", "", "list.gz"));
        EXPECT_EQ(std::vector<std::string>{c.message}, messages);
    }
    // Still only the three requests from above: none of the unset runs reached the server.
    EXPECT_EQ(3u, server->requests().size()); // no request for a run that is not set up
}

TEST_F(UpdateRun, UnwriteableTemporaryFileOrTargetEndsWithFive)
{
    // One listed file, so each run gets past the list and the count before the check of where it
    // may write.
    publish_list("/list.gz", manifest_line(H1, 1, "a"));
    // A plain file, used as a folder in both cases so the path below it cannot be made.
    write_file(install + "/plain", "x");
    struct {
        std::string temporary, target;
        const char *message;
    } cases[] = {
        {install + "/plain/update.tmp", install, "Temporary file unwriteable."},
        {install + "/tmp/update.tmp", install + "/plain/below", "Download base path appears to be unwriteable."},
    };
    for (const auto &c : cases) {
        vnt_updater updater;
        // configure sets valid paths, which the two setters below replace.
        configure(&updater, "", 0);
        updater.set_temporary_download_file(c.temporary.c_str());
        updater.set_download_target_directory(c.target.c_str());
        messages.clear();
        // VNT_UPDATE_NOT_WRITEABLE comes after "One file to update." and before any byte is
        // counted, so no file is asked for.
        EXPECT_EQ(VNT_UPDATE_NOT_WRITEABLE, updater.update("127.0.0.1", "", "list.gz"));
        EXPECT_EQ((std::vector<std::string>{"One file to update.", c.message}), messages);
        EXPECT_EQ(0, updater.stats.expected_download_byte_count);
    }
}

// The exact header the updater writes in front of the entries; tests compare saved manifests in
// full as this header followed by manifest_line texts.
const char MANIFEST_HEADER[] = "# This is an automatically generated file - do not modify\n"
                               "# It contains a list of the files currently managed by the\n"
                               "# updater.  Changing or deleting it may cause your next\n"
                               "# update to download far more things than it needs.\n"
                               "\n";

// Every path below folder, relative to it, sorted; links are listed, not followed.
std::vector<std::string> tree(const std::string &folder)
{
    // recursive_directory_iterator does not follow links by default, so a link shows up as one
    // entry, and a link that leads out adds nothing from outside.
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
        found.push_back(std::filesystem::relative(entry.path(), folder).generic_string());
    // Sorted so that comparisons do not depend on the order in which directory entries are
    // returned.
    std::sort(found.begin(), found.end());
    return found;
}

// Runs an update of the installation, whose manifest and exclude list stay as earlier runs
// left them, against the list text; returns the updater's result.
class LaterRuns : public UpdateRun {
protected:
    // The saved manifest is read and written back by configure unchanged, so state carries from
    // run to run; the first run starts from an empty one. The stats are copied out because the
    // updater ends with this call.
    int run_with_list(const std::string &list_text, vnt_update_stats *stats = nullptr)
    {
        publish_list("/list.gz", list_text);
        vnt_updater updater;
        std::string manifest = install + "/update_manifest.lst";
        configure(&updater, file_exists(manifest) ? read_whole_file(manifest) : "", 0);
        // The load's result is ignored, so a missing exclude list is allowed.
        updater.load_exclude_manifest_file((install + "/update_exclude.lst").c_str());
        messages.clear();
        int result = updater.update("127.0.0.1", "", "list.gz");
        if (stats)
            *stats = updater.stats;
        return result;
    }
};

TEST_F(LaterRuns, EntriesTheUpdaterCannotKeepAreRefusedBeforeAnythingIsAskedOrMade)
{
    std::string deep;
    // 2,000 nested folders, 4,001 characters in all.
    for (int i = 0; i < 2000; i++)
        deep += "d/";
    deep += "x";
    const std::string refused[][2] = {
        {H1, "a\rb"},                                        // read back as two lines
        {std::string(H1) + std::string(1068, 'a'), "long.bin"}, // a line the reader would cut
        {std::string(H1) + "\x01", "control.bin"},
        {H1, "tab\there.bin"},
        {H1, deep}, // 2,000 nested folders
        {H1, "/ blank.bin"}, // recorded as " blank.bin", read back as "blank.bin"
        {H1, "update_manifest.lst"},
        {H1, "/update_manifest.lst"},
        {H1, "update_manifest.lst.tmp"},
        {H1, "update_manifest.lst.tmp/x"},
        {H1, "update_exclude.lst"},
        {H1, ".\\update_exclude.lst"},
        {H1, "update_release.lst"},
        {H1, "update_release.lst.tmp"},
        {H1, "update_release.lst.tmp/x"},
        {H1, "tmp/update.tmp"},
        {H1, "tmp//other.bin"},
        {H1, "data/"},
        {H1, "data\\"},
        {H1, "data/."},
    };
    std::string list = manifest_line(H1, 4, "good.txt");
    // Twenty refused names plus good.txt: "21 files to update." Refused names count as files to
    // update and fail as unsafe names.
    std::vector<std::string> expected_messages = {std::to_string(std::size(refused) + 1) + " files to update."};
    for (const auto &entry : refused) {
        // Written without manifest_line so the hash field can carry the extra characters the cases
        // need; the size "4" is not padded.
        list += entry[0] + " 4 " + entry[1] + "\n";
        expected_messages.push_back("Unable to update file '" + entry[1] + "' - unsafe file name.");
    }
    publish("/good.txt", "good");
    const std::string exclude = "settings.ini\n";
    write_file(install + "/update_exclude.lst", exclude);

    vnt_update_stats stats;
    EXPECT_EQ(VNT_UPDATE_FINISHED, run_with_list(list, &stats));

    EXPECT_EQ(expected_messages, messages);
    // Only the list and good.txt are asked for: every refusal comes before any request.
    EXPECT_EQ((std::vector<std::string>{"/list.gz", "/good.txt"}), request_paths());
    // Each refusal is a failed save, 20 in all, and none is a failed download.
    EXPECT_EQ(static_cast<int>(std::size(refused)), stats.failed_save_file_count);
    EXPECT_EQ(1, stats.successfully_saved_file_count);
    EXPECT_EQ(0, stats.failed_download_file_count);
    // No folder was made for a refused name, and the updater's own files are its own.
    EXPECT_EQ((std::vector<std::string>{"good.txt", "tmp", "update_exclude.lst", "update_manifest.lst"}),
              tree(install));
    EXPECT_EQ(exclude, installed("update_exclude.lst"));
    // Only good.txt is recorded; none of the refused names reaches the manifest.
    EXPECT_EQ(MANIFEST_HEADER + manifest_line(H1, 4, "good.txt"), installed("update_manifest.lst"));

    // The next run against a sane list loads the manifest and finds everything in place.
    EXPECT_EQ(VNT_UPDATE_FINISHED, run_with_list(manifest_line(H1, 4, "good.txt")));
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ("/list.gz", request_paths().back());
}

TEST_F(LaterRuns, EverySpellingOfANameIsOneFileForTheExcludeListAndTheManifest)
{
    const std::string settings = "the player's settings";
    write_file(install + "/data/config.ini", settings);
    // The exclude list holds two spellings: "./other//excluded.bin" must match
    // "other/excluded.bin" in the list, just as "data/config.ini" must match the five spellings of
    // it.
    write_file(install + "/update_exclude.lst", "data/config.ini\n./other//excluded.bin\n");
    const char *spellings[] = {"/data/config.ini", "./data/config.ini", "data//config.ini", "data/./config.ini",
                               "data\\config.ini", "other/excluded.bin"};
    std::string list;
    std::vector<std::string> skipped;
    for (const char *name : spellings) {
        list += manifest_line(H1, 5, name);
        skipped.push_back("Skipping file '" + std::string(name) + "'.");
    }
    vnt_update_stats stats;
    EXPECT_EQ(VNT_UPDATE_FINISHED, run_with_list(list, &stats));
    EXPECT_EQ(skipped, messages);
    // All six entries are counted as excluded, and only the list is asked for; the player's file
    // stays as written.
    EXPECT_EQ(6, stats.exclude_manifest_file_count);
    EXPECT_EQ(settings, installed("data/config.ini"));
    EXPECT_EQ(std::vector<std::string>{"/list.gz"}, request_paths());

    // A list that moves from one spelling to another and back: each version is fetched and
    // recorded under the one name, so the manifest always tells what is installed.
    const struct {
        const char *listed, *hash, *content;
    } versions[] = {{"data/x", H1, "one"}, {"/data/x", H2, "two!"}, {"data/x", H1, "one"}, {"data\\.\\x", H3, "3"}};
    for (const auto &version : versions) {
        // The request path is the listed name behind a single slash: "/data/x" stays "/data/x",
        // "data/x" becomes "/data/x", and "data\\.\\x" becomes "/data\\.\\x".
        const std::string path = std::string("/") + (version.listed[0] == '/' ? version.listed + 1 : version.listed);
        publish(path, version.content);
        // The hash changes from run to run (H1, H2, H1, H3), so each run fetches once more under
        // whatever spelling it lists.
        EXPECT_EQ(VNT_UPDATE_FINISHED, run_with_list(manifest_line(version.hash, strlen(version.content), version.listed)));
        EXPECT_EQ(path, request_paths().back()); // asked for as listed
        EXPECT_EQ(version.content, installed("data/x"));
        // Whatever the spelling, the manifest holds a single line for "data/x" with the latest
        // hash and size.
        EXPECT_EQ(MANIFEST_HEADER + manifest_line(version.hash, strlen(version.content), "data/x"),
                  installed("update_manifest.lst"));
    }
    // "./data/x" with H3 and size 1 matches the recorded entry, so nothing is fetched and nothing
    // is said.
    EXPECT_EQ(VNT_UPDATE_FINISHED, run_with_list(manifest_line(H3, 1, "./data/x")));
    EXPECT_TRUE(messages.empty());
}

// The first entry of a file installs; a later entry of the same file, by another spelling and
// with another version, is refused on every run, so the file and its record stay the first
// entry's. A later entry that repeats the first one's version is that entry again. Letter case
// makes another file on Linux.
TEST_F(LaterRuns, ALaterEntryOfAFileListedEarlierIsRefusedAndTheFirstInstalls)
{
    publish("/data/a.pak", "one");
    publish("/Data/a.pak", "3");
    // Four entries: data/a.pak H1; the same file as "/data//a.pak" with H2; "Data/a.pak", another
    // file on Linux; and "./data/a.pak" with H1, the first entry again.
    const std::string list = manifest_line(H1, 3, "data/a.pak") + manifest_line(H2, 4, "/data//a.pak") +
                             manifest_line(H3, 1, "Data/a.pak") + manifest_line(H1, 3, "./data/a.pak");
    vnt_update_stats stats;
    EXPECT_EQ(VNT_UPDATE_FINISHED, run_with_list(list, &stats));
    // Three files to update: data/a.pak, the refused second spelling and Data/a.pak. The fourth
    // entry repeats the first one's version and is not counted again.
    EXPECT_EQ((std::vector<std::string>{"3 files to update.", "Unable to update file '/data//a.pak' - unsafe file name."}),
              messages);
    EXPECT_EQ(1, stats.failed_save_file_count);
    // Two saves: data/a.pak and Data/a.pak, each asked for under its first listed spelling.
    EXPECT_EQ(2, stats.successfully_saved_file_count);
    EXPECT_EQ((std::vector<std::string>{"/list.gz", "/data/a.pak", "/Data/a.pak"}), request_paths());
    EXPECT_EQ("one", installed("data/a.pak"));
    EXPECT_EQ("3", installed("Data/a.pak"));
    EXPECT_EQ(MANIFEST_HEADER + manifest_line(H3, 1, "Data/a.pak") + manifest_line(H1, 3, "data/a.pak"),
              installed("update_manifest.lst"));

    // The same list against the saved manifest: both installed files are found in place, and the
    // conflicting entry is refused once more without any request.
    EXPECT_EQ(VNT_UPDATE_FINISHED, run_with_list(list, &stats));
    EXPECT_EQ((std::vector<std::string>{"One file to update.", "Unable to update file '/data//a.pak' - unsafe file name."}),
              messages);
    EXPECT_EQ("/list.gz", request_paths().back());
    EXPECT_EQ("one", installed("data/a.pak"));
}

// The Linux updater refuses exactly the names of the table that it must not keep.
TEST_F(LaterRuns, TheNamesOfTheTableTheLinuxUpdaterRefuses)
{
    std::string list;
    std::vector<std::string> expected;
    for (const listed_name_case &c : listed_name_cases()) {
        // Every name gets the 64-character SHA-256 text of the table, because the longest kept
        // name depends on the hash's length.
        list += manifest_line(listed_name_hash(), 3, c.name);
        if (!c.kept_on_linux)
            expected.push_back("Unable to update file '" + c.name + "' - unsafe file name.");
    }
    EXPECT_EQ(VNT_UPDATE_FINISHED, run_with_list(list));
    std::vector<std::string> refused;
    // Only refusals are kept; kept names that find no file on the server fail as downloads with
    // another message ending, which this filter leaves out.
    for (const std::string &message : messages)
        if (message.size() > 20 && message.compare(message.size() - 20, 20, " - unsafe file name.") == 0)
            refused.push_back(message);
    // The refused names must match the table's rows with kept_on_linux 0, in table order.
    EXPECT_EQ(expected, refused);
}

TEST_F(LaterRuns, LinksThatLeaveTheInstallationAreNeverWrittenThrough)
{
    namespace fs = std::filesystem;
    const std::string outside = folder.file("outside");
    write_file(outside + "/victim", "precious");
    write_file(outside + "/manifest-victim", "keep");
    write_file(install + "/real/kept.txt", "real");
    // A folder link that leads out, a folder link that stays inside, an installed file that is a
    // link to a file outside, and a link at the name of the manifest's temporary file.
    fs::create_symlink(outside, install + "/data");                     // leads out
    fs::create_symlink("real", install + "/inner");                     // stays inside
    fs::create_symlink(outside + "/victim", install + "/linked.bin");    // an installed link
    fs::create_symlink(outside + "/manifest-victim", install + "/update_manifest.lst.tmp");
    publish("/data/x.bin", "xxxx");
    publish("/inner/y.bin", "yyyy");
    publish("/linked.bin", "llll");
    const std::string list = manifest_line(H1, 4, "data/x.bin") + manifest_line(H1, 4, "inner/y.bin") +
                             manifest_line(H1, 4, "linked.bin");
    // The temporary file stands as a link to the victim when the run begins.
    publish_list("/list.gz", list);
    vnt_updater updater;
    configure(&updater, "", 0);
    // Whatever stands at the temporary file's path after configure is replaced by a link to the
    // file outside.
    fs::remove(install + "/tmp/update.tmp");
    fs::create_symlink(outside + "/victim", install + "/tmp/update.tmp");
    EXPECT_EQ(VNT_UPDATE_FINISHED, updater.update("127.0.0.1", "", "list.gz"));

    // Only data/x.bin fails: its folder is a link leading out, so the folder counts as one that
    // cannot be made, and the file is never asked for.
    EXPECT_EQ((std::vector<std::string>{"3 files to update.",
                                        "Unable to update file 'data/x.bin' - cannot create directory."}),
              messages);
    EXPECT_EQ((std::vector<std::string>{"/list.gz", "/inner/y.bin", "/linked.bin"}), request_paths());
    // Nothing outside was added, removed or written, neither through the links nor through the two
    // temporary names.
    EXPECT_EQ((std::vector<std::string>{"manifest-victim", "victim"}), tree(outside));
    EXPECT_EQ("precious", read_whole_file(outside + "/victim"));
    EXPECT_EQ("keep", read_whole_file(outside + "/manifest-victim"));
    // The link that stays inside is written through: y.bin lands in real/, and inner is still a
    // link.
    EXPECT_EQ("yyyy", installed("real/y.bin"));
    EXPECT_TRUE(fs::is_symlink(install + "/inner"));
    // The installed link is replaced by a regular file with the new content, and the file it led
    // to keeps its bytes.
    EXPECT_FALSE(fs::is_symlink(install + "/linked.bin"));
    EXPECT_EQ("llll", installed("linked.bin"));
    EXPECT_FALSE(file_exists(install + "/tmp/update.tmp"));
    EXPECT_FALSE(file_exists(install + "/update_manifest.lst.tmp"));
    EXPECT_EQ(MANIFEST_HEADER + manifest_line(H1, 4, "linked.bin") + manifest_line(H1, 4, "inner/y.bin"),
              installed("update_manifest.lst"));

    // A temporary folder that leads out stops the run before anything is fetched.
    fs::rename(install + "/tmp", install + "/old-tmp");
    fs::create_symlink(outside, install + "/tmp");
    vnt_updater linked_tmp;
    linked_tmp.user_data = &messages;
    linked_tmp.message_callback = collect_message;
    EXPECT_EQ(1, linked_tmp.set_download_target_directory(install.c_str()));
    // The setter refuses a temporary file whose folder leads out, while the target and the
    // manifest load still succeed.
    EXPECT_EQ(0, linked_tmp.set_temporary_download_file((install + "/tmp/update.tmp").c_str()));
    ASSERT_EQ(1, linked_tmp.load_manifest_file((install + "/update_manifest.lst").c_str()));
    messages.clear();
    // data/x.bin is still outstanding, so the run counts it and then stops at the temporary file,
    // before any request.
    EXPECT_EQ(VNT_UPDATE_NOT_WRITEABLE, linked_tmp.update("127.0.0.1", "", "list.gz"));
    EXPECT_EQ((std::vector<std::string>{"One file to update.", "Temporary file unwriteable."}), messages);
    EXPECT_EQ((std::vector<std::string>{"manifest-victim", "victim"}), tree(outside));

    // Once the links are gone, the next run installs the rest and the one after finds all in place.
    fs::remove(install + "/tmp");
    fs::remove(install + "/data");
    // The run sets up its temporary file anew, with no link in the way, and installs data/x.bin.
    EXPECT_EQ(VNT_UPDATE_FINISHED, run_with_list(list));
    EXPECT_EQ(std::vector<std::string>{"One file to update."}, messages);
    EXPECT_EQ("xxxx", installed("data/x.bin"));
    EXPECT_EQ(VNT_UPDATE_FINISHED, run_with_list(list));
    EXPECT_TRUE(messages.empty());
}

TEST_F(LaterRuns, NamesThatReachTheUpdatersOwnFilesByAnotherNameAreRefused)
{
    // No spelling check can tell these names: each reaches one of the updater's own files or its
    // temporary folder through a link or a hard link, as a short name does on Windows.
    namespace fs = std::filesystem;
    const std::string exclude = "settings.ini\n";
    write_file(install + "/update_exclude.lst", exclude);
    write_file(install + "/update_manifest.lst", "");
    fs::create_directories(install + "/tmp");
    fs::create_directories(install + "/nested");
    // A link inside the installation that leads to its temporary folder, a link that reaches tmp
    // from a nested folder, a hard link to the exclude list and a link to the manifest.
    fs::create_symlink("tmp", install + "/inner");
    fs::create_symlink("../tmp", install + "/nested/tmp-link");
    fs::create_hard_link(install + "/update_exclude.lst", install + "/exclude-copy.lst");
    fs::create_symlink("update_manifest.lst", install + "/manifest-link");
    const char *refused[] = {"inner/x.bin", "inner/update.tmp", "nested/tmp-link/y.bin", "exclude-copy.lst",
                             "manifest-link"};
    std::string list = manifest_line(H1, 4, "good.txt");
    std::vector<std::string> expected_messages = {"6 files to update."};
    for (const char *name : refused) {
        list += manifest_line(H1, 4, name);
        expected_messages.push_back("Unable to update file '" + std::string(name) + "' - unsafe file name.");
        // Each refused name is published, so a missing refusal would show as a request and as
        // "evil" bytes on disk.
        publish("/" + std::string(name), "evil");
    }
    publish("/good.txt", "good");

    vnt_update_stats stats;
    EXPECT_EQ(VNT_UPDATE_FINISHED, run_with_list(list, &stats));

    EXPECT_EQ(expected_messages, messages);
    // The updater's own files were reached by other names and refused before any request.
    EXPECT_EQ((std::vector<std::string>{"/list.gz", "/good.txt"}), request_paths());
    EXPECT_EQ(5, stats.failed_save_file_count);
    EXPECT_EQ(1, stats.successfully_saved_file_count);
    EXPECT_TRUE(tree(install + "/tmp").empty()); // nothing was written into the temporary folder
    EXPECT_EQ(exclude, installed("exclude-copy.lst"));
    EXPECT_EQ(exclude, installed("update_exclude.lst"));
    // Still two names for one file: the exclude list was neither replaced nor unlinked.
    EXPECT_EQ(2u, fs::hard_link_count(install + "/update_exclude.lst"));
    EXPECT_TRUE(fs::is_symlink(install + "/manifest-link"));
    EXPECT_EQ(MANIFEST_HEADER + manifest_line(H1, 4, "good.txt"), installed("update_manifest.lst"));
}

TEST_F(UpdateRun, AFileAndThenAFolderOfItsNameGiveOneInstallationWhateverTheDownloadsAtOnce)
{
    // "x" is a file, and "x/y" needs x to be a folder; "z" is unrelated.
    publish_list("/list.gz", manifest_line(H1, 4, "x") + manifest_line(H2, 4, "x/y") + manifest_line(H3, 4, "z"));
    publish("/x", "xxxx");
    publish("/x/y", "yyyy");
    publish("/z", "zzzz");
    // The same outcome is expected with one download at a time and with eight at once.
    for (int32_t transfers : {1, 8}) {
        // Each round starts from a missing installation; configure writes it anew.
        std::filesystem::remove_all(install);
        vnt_updater updater;
        updater.parallel_downloads = transfers;
        configure(&updater, "", 1);
        EXPECT_EQ(VNT_UPDATE_FINISHED, updater.update("127.0.0.1", "", "list.gz"));
        // The messages are expected in the same order for both settings: x installs, x/y cannot
        // get its folder and is never asked for, and z installs.
        EXPECT_EQ((std::vector<std::string>{"Retrieved 3 records from remote server.", "File 'x' missing, should update.",
                                            "File 'x/y' missing, should update.", "File 'z' missing, should update.",
                                            "3 files to update.", "Updating file 'x'.", "Starting download of file '/x'.",
                                            "Received          4 /         12 bytes.", "Updating file 'x/y'.",
                                            "Unable to update file 'x/y' - cannot create directory.",
                                            "Updating file 'z'.", "Starting download of file '/z'.",
                                            "Received          8 /         12 bytes.",
                                            "Saving file manifest due to completion."}),
                  messages)
            << transfers;
        EXPECT_EQ((std::vector<std::string>{"tmp", "update_manifest.lst", "x", "z"}), tree(install)) << transfers;
        EXPECT_EQ("xxxx", installed("x"));
        EXPECT_EQ(MANIFEST_HEADER + manifest_line(H3, 4, "z") + manifest_line(H1, 4, "x"),
                  installed("update_manifest.lst"));
        EXPECT_EQ(1, updater.stats.failed_save_file_count);
        // 8 = the 4 bytes of x plus the 4 of z; x/y was never asked for.
        EXPECT_EQ(8.0, updater.stats.current_download_byte_count);
    }
}

// A folder of the installation replaced by a link that leads out while a run goes on: nothing
// outside is written or deleted (not even files named like the temporary files), and the run
// ends as usual.
TEST_F(UpdateRun, FoldersSwappedForLinksDuringTheRunAreNeverFollowed)
{
    namespace fs = std::filesystem;
    const std::string outside = folder.file("outside");
    // Files at the top and in the listed folder d, so a swap of tmp or of d can be tried at
    // different points of the run.
    publish_list("/list.gz", manifest_line(H1, 4, "a") + manifest_line(H2, 4, "b") + manifest_line(H1, 4, "d/a") +
                                 manifest_line(H2, 4, "d/b"));
    for (const char *name : {"/a", "/b", "/d/a", "/d/b"})
        publish(name, "data");
    struct {
        const char *swapped; // the folder replaced by a link
        int32_t transfers;
        const char *swap_at; // the request during which it is replaced
        std::vector<std::string> messages;
    } cases[] = {
        // Between two files: the second is never written through the link.
        {"tmp", 1, "/b",
         {"4 files to update.", "Unable to update file 'b' - download failed.",
          "Unable to update file 'd/a' - download failed.", "Unable to update file 'd/b' - download failed."}},
        {"tmp", 8, "/a",
         {"4 files to update.", "Unable to update file 'a' - download failed.",
          "Unable to update file 'b' - download failed.", "Unable to update file 'd/a' - download failed.",
          "Unable to update file 'd/b' - download failed."}},
        // A listed folder: the file whose turn came before the swap lands in the folder held
        // open, which stays inside; one whose turn comes after finds the link.
        {"d", 1, "/d/b", {"4 files to update."}},
        {"d", 8, "/a", {"4 files to update.", "Unable to update file 'd/a' - cannot create directory.",
                        "Unable to update file 'd/b' - cannot create directory."}},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.swapped) + " at " + c.swap_at + ", " + std::to_string(c.transfers);
        // remove_all does not follow links, so removing an installation that holds a link to
        // outside leaves outside in place; it is removed on its own below.
        fs::remove_all(install);
        fs::remove_all(outside);
        // Files named like the updater's temporary files, so any write or delete that went through
        // the link would show in the listing or in their content.
        write_file(outside + "/update.tmp", "mine");
        write_file(outside + "/update.tmp.1", "mine too");
        std::filesystem::create_directories(install + "/d");
        vnt_updater updater;
        updater.parallel_downloads = c.transfers;
        configure(&updater, "", 0);
        // Runs on every request but acts only on the chosen one: it moves the real folder aside
        // and puts a link to outside at its name.
        on_request = [&](const std::string &path) {
            if (path != c.swap_at)
                return;
            fs::rename(install + "/" + c.swapped, install + "/moved");
            fs::create_symlink(outside, install + "/" + c.swapped);
        };
        EXPECT_EQ(VNT_UPDATE_FINISHED, updater.update("127.0.0.1", "", "list.gz")) << what;
        // Cleared before the next case, so later requests change nothing.
        on_request = nullptr;
        EXPECT_EQ(c.messages, messages) << what;
        // In every case outside still holds exactly the two files, with their own content.
        EXPECT_EQ((std::vector<std::string>{"update.tmp", "update.tmp.1"}), tree(outside)) << what;
        EXPECT_EQ("mine", read_whole_file(outside + "/update.tmp")) << what;
        EXPECT_EQ("mine too", read_whole_file(outside + "/update.tmp.1")) << what;
    }
}

// What the two progress callbacks were given, in call order: per-transfer byte pairs and overall
// pairs.
struct progress_record {
    std::vector<std::pair<int64_t, int64_t>> bytes;
    std::vector<std::pair<double, double>> overall;
};

// Byte progress callback: received and expected bytes of the current transfer, list fetch
// included; expected is -1 when the reply gives no length.
void record_bytes(void *user_data, int64_t received, int64_t expected)
{
    static_cast<progress_record *>(user_data)->bytes.emplace_back(received, expected);
}

// Overall progress callback: done and expected bytes of the whole run.
void record_overall(void *user_data, double done, double expected)
{
    static_cast<progress_record *>(user_data)->overall.emplace_back(done, expected);
}

TEST_F(UpdateRun, ProgressReportsForTheListAndEachFile)
{
    // The list of two files, 3 and 5 bytes, so the overall expected count is 8.
    const std::string list = compress_text(manifest_line(H1, 3, "a") + manifest_line(H1, 5, "b"));
    site["/list.gz"] = reply_with(http_response(list));
    publish("/a", "aaa");
    site["/b"] = reply_with("HTTP/1.1 200 OK\r\n\r\nbbbbb"); // no length
    vnt_updater updater;
    configure(&updater, "", 0);
    progress_record progress;
    updater.user_data = &progress;
    updater.byte_progress_callback = record_bytes;
    updater.overall_progress_callback = record_overall;
    // user_data now points at the progress record, so the message callback is turned off rather
    // than left to treat it as a message list.
    updater.message_callback = nullptr;
    EXPECT_EQ(VNT_UPDATE_FINISHED, updater.update("127.0.0.1", "", "list.gz"));
    const int64_t n = static_cast<int64_t>(list.size());
    // The list's transfer and each file's give a start pair and an end pair: the list as n of n, a
    // as 3 of 3, and b as 5 of -1 for lack of a length.
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, n}, {n, n}, {0, 3}, {3, 3}, {0, -1}, {5, -1}}),
              progress.bytes);
    // A file of unknown length still counts its bytes after it is in place (reported twice).
    EXPECT_EQ((std::vector<std::pair<double, double>>{{0, 8}, {3, 8}, {3, 8}, {8, 8}, {13, 8}}), progress.overall);
    // Still holds the last file's count after the run.
    EXPECT_EQ(5.0, updater.current_file_received_bytes);
}

// The listed size is the size of the file: a body of another size is never installed, the old
// version and its record stay, and a later run against a sane server installs the file.
TEST_F(UpdateRun, ABodyOfAnotherSizeThanListedIsNotInstalled)
{
    const std::string old_content = "old", ten = "0123456789";
    // Four installed and recorded files whose listed size does not match what the server sends.
    const std::vector<std::string> wrong = {"long.bin", "short.bin", "empty.bin", "negative.bin"};
    std::string manifest, list;
    for (const std::string &name : wrong) {
        write_file(install + "/" + name, old_content);
        manifest += manifest_line(H1, old_content.size(), name);
        // Written by hand because manifest_line cannot give a negative size.
        list += name == "negative.bin" ? std::string(H2) + " -10 negative.bin\n" : manifest_line(H2, 10, name);
    }
    list += manifest_line(H2, 10, "right.bin");
    publish_list("/list.gz", list);
    // Eleven bytes against ten listed.
    site["/long.bin"] = reply_with(http_response(ten + "!"));
    site["/short.bin"] = reply_with(http_response("0123"));
    site["/empty.bin"] = reply_with(http_response(""));
    publish("/right.bin", ten);
    vnt_updater updater;
    configure(&updater, manifest, 0);

    EXPECT_EQ(VNT_UPDATE_FINISHED, updater.update("127.0.0.1", "", "list.gz"));

    // Each wrong size fails as a download; right.bin, listed and sent as ten bytes, installs
    // without a message.
    EXPECT_EQ((std::vector<std::string>{"5 files to update.", "Unable to update file 'long.bin' - download failed.",
                                        "Unable to update file 'short.bin' - download failed.",
                                        "Unable to update file 'empty.bin' - download failed.",
                                        "Unable to update file 'negative.bin' - download failed."}),
              messages);
    // No file has a negative size: it is not even asked for.
    EXPECT_EQ((std::vector<std::string>{"/list.gz", "/long.bin", "/short.bin", "/empty.bin", "/right.bin"}),
              request_paths());
    for (const std::string &name : wrong)
        EXPECT_EQ(old_content, installed(name)) << name;
    EXPECT_EQ(ten, installed("right.bin"));
    // No rejected body is left in the temporary file.
    EXPECT_FALSE(file_exists(install + "/tmp/update.tmp"));
    EXPECT_EQ(4, updater.stats.failed_download_file_count);
    const std::string saved = read_whole_file(install + "/update_manifest.lst");
    for (const std::string &name : wrong)
        EXPECT_NE(std::string::npos, saved.find(manifest_line(H1, old_content.size(), name))) << saved;

    for (const std::string &name : wrong)
        publish("/" + name, ten);
    // replace edits list itself, so the list now gives 10 for every file; the published bodies all
    // match.
    publish_list("/list.gz", list.replace(list.find(" -10 "), 5, " 10 "));
    vnt_updater second;
    configure(&second, saved, 0);
    EXPECT_EQ(VNT_UPDATE_FINISHED, second.update("127.0.0.1", "", "list.gz"));
    // Four files to update, all now installed with no failure; right.bin is already in place.
    EXPECT_EQ(std::vector<std::string>{"4 files to update."}, messages);
    for (const std::string &name : wrong)
        EXPECT_EQ(ten, installed(name)) << name;
}

// The lower-case hexadecimal SHA-256 of the content, 64 characters, as the updater checks it when
// verify_files is set.
std::string sha256_text(const std::string &content)
{
    uint8_t digest[LUMO_SHA256_SIZE];
    char text[2 * LUMO_SHA256_SIZE + 1];
    EXPECT_EQ(1, lumo_sha256(content.data(), content.size(), digest));
    lumo_hex_text(digest, sizeof digest, text);
    return text;
}

// A cache between the updater and the server may answer with its copy of an older version. A run
// that checks content refuses such a copy, asks once more past caches, and installs only the
// listed content; a run that does not check content asks exactly as it always did.
TEST_F(UpdateRun, AFileOfOtherContentIsAskedForOncePastCachesWhenContentIsChecked)
{
    // The installed content and the stale copy are the same bytes, so only a check against the
    // listed hash of the fresh content can tell the stale copy apart.
    const std::string installed_content = "old b", fresh = "new b", stale = "old b";
    const std::string no_cache = "Cache-Control: no-cache\r\nPragma: no-cache\r\n";
    const std::string fresh_line = manifest_line(sha256_text(fresh).c_str(), fresh.size(), "data/b.bin");
    // The installed file's record: its own hash and size 5.
    const std::string installed_line = manifest_line(sha256_text(installed_content).c_str(), 5, "data/b.bin");
    struct content_case {
        const char *name;
        int32_t verify_files;
        std::vector<std::string> answers; // to the first request, the second...
        size_t requests;                  // of data/b.bin
        bool installed;                   // the fresh content, recorded under its hash
        bool refused_for_content;
    };
    // A reply with cache headers the updater does not act on; only the body decides, so a fresh
    // body is taken and a stale one leads to the second request.
    const std::string unknown_cache_lines = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nCache-Control: private, "
                                            "max-age=0, stale-if-error=99, x-edge=\"a\"\r\nAge: 86400\r\n"
                                            "Pragma: x-cache\r\n\r\n";
    const std::vector<content_case> cases = {
        {"unchecked stale copy is what it always was", 0, {http_response(stale)}, 1, false, false},
        {"fresh from the start", 1, {http_response(fresh)}, 1, true, false},
        {"stale, then fresh past caches", 1, {http_response(stale), http_response(fresh)}, 2, true, false},
        {"stale both times", 1, {http_response(stale)}, 2, false, true},
        {"not modified to a plain request", 1, {"HTTP/1.1 304 Not Modified\r\n\r\n"}, 1, false, false},
        {"partial to a plain request", 1,
         {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/5\r\nContent-Length: 5\r\n\r\n" + fresh}, 1,
         false, false},
        {"cache lines the updater does not know", 1, {unknown_cache_lines + fresh}, 1, true, false},
        {"cache lines with a stale copy, then fresh", 1, {unknown_cache_lines + stale, http_response(fresh)}, 2, true,
         false},
    };
    for (int32_t transfers : {1, 8}) {
        for (const content_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", transfers " + std::to_string(transfers));
            std::filesystem::create_directories(install + "/data");
            write_file(install + "/data/b.bin", installed_content);
            publish_list("/list.gz", fresh_line);
            // Cleared for each case, so the count of asks and the reply order start over.
            replies_in_turn.clear();
            times_asked.clear();
            for (const std::string &answer : c.answers)
                replies_in_turn["/data/b.bin"].push_back(reply_with(answer));
            // The server keeps all requests of the test, so those from earlier rounds are dropped
            // before counting.
            const size_t earlier_requests = server->requests().size();
            vnt_updater updater;
            updater.verify_files = c.verify_files;
            updater.parallel_downloads = transfers;
            configure(&updater, installed_line, 0);

            EXPECT_EQ(VNT_UPDATE_FINISHED, updater.update("127.0.0.1", "", "list.gz"));

            std::vector<std::string> expected_messages = {"One file to update."};
            if (c.verify_files && !c.installed)
                expected_messages.push_back(c.refused_for_content
                                                ? "Unable to update file 'data/b.bin' - content does not match the list."
                                                : "Unable to update file 'data/b.bin' - download failed.");
            EXPECT_EQ(expected_messages, messages);
            std::vector<std::string> requests = server->requests();
            requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(earlier_requests));
            // One list request plus the case's downloads of data/b.bin.
            ASSERT_EQ(1 + c.requests, requests.size());
            for (size_t i = 1; i < requests.size(); i++) {
                // The first download request ends with the usual empty line; only the second, the
                // one past caches, ends with the two no-cache header lines.
                std::string ending = (i == 2 ? no_cache : "") + "\r\n";
                EXPECT_EQ("/data/b.bin", test_http_server::path_of(requests[i]));
                EXPECT_EQ(ending, requests[i].substr(requests[i].size() - ending.size())) << requests[i];
                EXPECT_EQ(i == 2, requests[i].find("no-cache") != std::string::npos) << requests[i];
            }
            const std::string saved = read_whole_file(install + "/update_manifest.lst");
            if (!c.verify_files) {
                EXPECT_EQ(stale, installed("data/b.bin")); // unchecked: the old bytes under the new hash
                EXPECT_NE(std::string::npos, saved.find(fresh_line)) << saved;
            } else if (c.installed) {
                EXPECT_EQ(fresh, installed("data/b.bin"));
                EXPECT_NE(std::string::npos, saved.find(fresh_line)) << saved;
                EXPECT_EQ(1, updater.stats.successfully_saved_file_count);
            } else {
                EXPECT_EQ(installed_content, installed("data/b.bin"));
                // The manifest is byte for byte what configure wrote, without even the header:
                // nothing was rewritten.
                EXPECT_EQ(installed_line, saved);
                EXPECT_EQ(1, updater.stats.failed_download_file_count);
                EXPECT_EQ(0, updater.stats.successfully_saved_file_count);
            }
            // No refused copy is left behind (the run's empty temporary file may stay).
            EXPECT_EQ("", file_exists(install + "/tmp/update.tmp") ? read_whole_file(install + "/tmp/update.tmp") : "");
        }
    }
}

// With content checks on, a hash text that is not a SHA-256 cannot be checked: the file is
// refused before it is asked for, and the installed file and its line stay.
TEST_F(UpdateRun, AHashTextThatIsNoSha256IsRefusedWhenContentIsChecked)
{
    write_file(install + "/a.bin", "old");
    const std::string installed_line = manifest_line(H1, 3, "a.bin");
    // a.bin is listed with H2, which is no SHA-256 text; b.bin with the real hash of "new".
    publish_list("/list.gz", manifest_line(H2, 3, "a.bin") + manifest_line(sha256_text("new").c_str(), 3, "b.bin"));
    publish("/a.bin", "new");
    publish("/b.bin", "new");
    vnt_updater updater;
    updater.verify_files = 1;
    configure(&updater, installed_line, 0);

    EXPECT_EQ(VNT_UPDATE_FINISHED, updater.update("127.0.0.1", "", "list.gz"));

    EXPECT_EQ((std::vector<std::string>{"2 files to update.",
                                        "Unable to update file 'a.bin' - content does not match the list."}),
              messages);
    // a.bin is refused before any request, while b.bin is fetched and checked.
    EXPECT_EQ((std::vector<std::string>{"/list.gz", "/b.bin"}), request_paths());
    EXPECT_EQ("old", installed("a.bin"));
    EXPECT_EQ("new", installed("b.bin"));
    const std::string saved = read_whole_file(install + "/update_manifest.lst");
    EXPECT_NE(std::string::npos, saved.find(installed_line)) << saved;
}

// A host name that does not resolve fails the list's fetch and each download without any
// connection: Linux would take the all-zero address for this machine, where this server listens.
TEST_F(UpdateRun, AHostThatDoesNotResolveIsNeverConnectedTo)
{
    publish_list("/list.gz", manifest_line(H1, 3, "a.bin"));
    publish("/a.bin", "abc");
    vnt_updater updater;
    configure(&updater, "", 0);
    // The .invalid top-level domain is reserved and never resolves, so the list fetch fails before
    // any connection.
    EXPECT_EQ(VNT_UPDATE_NO_REMOTE_MANIFEST, updater.update("fernwheel-updates.invalid", "", "list.gz"));
    EXPECT_EQ(std::vector<std::string>{"Error fetching update file 'list.gz' from remote server, aborting update."},
              messages);
    // The files of a list fetched from elsewhere, downloaded from these hosts.
    vnt_file_manifest_entry *entry = vnt_new_manifest_entry("a.bin", H1, 3);
    lumo_pointer_array list;
    list.append(entry);
    // The all-zero address fails in the same way as a name that does not resolve.
    for (const char *host : {"fernwheel-updates.invalid", "0.0.0.0"}) {
        messages.clear();
        EXPECT_EQ(VNT_UPDATE_FINISHED, updater.download_files(host, "", &list)) << host;
        EXPECT_EQ(std::vector<std::string>{"Unable to update file 'a.bin' - download failed."}, messages) << host;
    }
    // Neither host reached the server, though it listens on this machine.
    EXPECT_TRUE(request_paths().empty());
    EXPECT_FALSE(file_exists(install + "/a.bin"));
    messages.clear();
    // The same list and updater with a usable host: the file installs without a message.
    EXPECT_EQ(VNT_UPDATE_FINISHED, updater.download_files("127.0.0.1", "", &list));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(std::vector<std::string>{"/a.bin"}, request_paths());
    EXPECT_EQ("abc", installed("a.bin"));
    // Freed here, after the last use of the list that holds it.
    vnt_free_manifest_entries(entry);
}

TEST(Checkpoint, SavesADirtyManifestOnlyAfterTenSecondsAndReportsProgress)
{
    test_folder folder;
    std::vector<std::string> messages;
    vnt_updater updater;
    updater.verbose = 1;
    updater.message_callback = collect_message;
    updater.user_data = &messages;
    updater.manifest_file_name = lumo_strdup(folder.file("update_manifest.lst").c_str());
    vnt_file_manifest_entry *entry = vnt_new_manifest_entry("x", H1, 1);
    // The manifest keeps what it needs: the entry is freed at once, yet the saved file later lists
    // "x".
    updater.manifest.update_entry(entry);
    vnt_free_manifest_entries(entry);
    // Overall progress is the bytes of finished downloads plus the current file's count: 10 + 5 =
    // 15.
    updater.stats.current_download_byte_count = 10;
    updater.stats.expected_download_byte_count = 40;
    updater.current_file_received_bytes = 5;

    int64_t now = lumo_time_seconds();
    updater.last_manifest_save_time = now - 100;
    // A checkpoint on a clean manifest writes nothing but still moves the save time up to the
    // clock and updates downloaded_bytes.
    updater.checkpoint(); // clean: the save time follows the clock
    EXPECT_GE(updater.last_manifest_save_time, now);
    EXPECT_EQ(15.0, updater.stats.downloaded_bytes);

    updater.manifest_dirty = 1;
    // Dirty for only 5 seconds: no save, the flag and the time stay, no file is made and nothing
    // is said.
    updater.last_manifest_save_time = now - 5;
    updater.checkpoint();
    EXPECT_EQ(1, updater.manifest_dirty);
    EXPECT_EQ(now - 5, updater.last_manifest_save_time);
    EXPECT_FALSE(file_exists(folder.file("update_manifest.lst")));
    EXPECT_TRUE(messages.empty());

    // 11 seconds, past the ten-second mark: the manifest is saved, the flag cleared and the time
    // moved to the clock.
    updater.last_manifest_save_time = now - 11;
    updater.checkpoint();
    EXPECT_EQ(0, updater.manifest_dirty);
    EXPECT_GE(updater.last_manifest_save_time, now);
    EXPECT_EQ(std::vector<std::string>{"Saving file manifest."}, messages);
    EXPECT_NE(std::string::npos, read_whole_file(folder.file("update_manifest.lst")).find(manifest_line(H1, 1, "x")));
}

TEST(Checkpoint, AManifestThatCannotBeSavedEndsTheProcess)
{
    test_folder folder;
    vnt_updater updater;
    // A captureless lambda serves as the callback and prints to standard output, which
    // run_in_child captures.
    updater.message_callback = [](void *, const char *text) { printf("%s\n", text); };
    // The folder does not exist, so the save must fail.
    updater.manifest_file_name = lumo_strdup(folder.file("no/such/folder/update_manifest.lst").c_str());
    updater.manifest_dirty = 1;
    updater.last_manifest_save_time = lumo_time_seconds() - 11;
    int status = 0;
    // The checkpoint ends the process, so it runs in a child whose output and exit status are
    // returned.
    std::string output = run_in_child(
        [&] {
            updater.checkpoint();
            return 0;
        },
        &status);
    // The process exits with status 1, after the manifest's own error message and the updater's.
    EXPECT_EQ(1, status);
    EXPECT_EQ("Error in vnt_file_manifest::save_file() - unable to save file '" +
                  std::string(updater.manifest_file_name) + "'.\nError - unable to save manifest file.  Bailing out.\n",
              output);
}

} // namespace
