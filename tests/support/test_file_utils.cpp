/*
 * Tests the portable file helpers: recursive folder creation with '/' and '\\' separators, the
 * writeable-folder probe, file information, the open, close and unlink wrappers, and the opens
 * that keep every file and folder beneath a base folder without a link leading out. Each test runs
 * in a fresh temporary folder that the FileUtils fixture makes the current directory, so relative
 * paths land there and are removed afterwards. One test forks a child that gives up root, so that
 * permission bits take effect, and reads the child's report back through a pipe. Expected error
 * codes are checked by clearing errno before the call that should set it.
 */
#include <gtest/gtest.h>

#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/file_utils.h"
#include "support/log.h"
#include "support/random.h"
#include "support/string_buffer.h"

namespace fs = std::filesystem;

namespace {

// Every test works in a fresh folder that is its current directory. The folder can be entered
// by everyone, so that a child running as another user reaches the folders made inside it.
class FileUtils : public testing::Test {
protected:
    // Working directory at SetUp, restored in TearDown before the temporary folder is removed.
    std::string previous;
    // Path of the folder made by mkdtemp; tests that need an absolute path build it from this.
    std::string folder;

    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        previous = cwd;
        // mkdtemp replaces the trailing six X characters in place, so after the call pattern holds
        // the made folder's name.
        std::string pattern = testing::TempDir() + "file_utils_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        folder = pattern;
        // mkdtemp makes the folder with mode 0700; widening it lets the forked child reach the
        // folders inside.
        ASSERT_EQ(0, chmod(folder.c_str(), 0755));
        ASSERT_EQ(0, chdir(folder.c_str()));
        // With an empty mask every log message is printed, which the tests that capture standard
        // output rely on.
        lumo_log_set_mask(0);
    }
    void TearDown() override {
        // Leaving the folder first means remove_all never deletes the process's current directory.
        ASSERT_EQ(0, chdir(previous.c_str()));
        fs::remove_all(folder);
    }

    static void write_file(const std::string &path, const std::string &content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    // Every entry under path, relative to it, sorted.
    static std::vector<std::string> entries(const std::string &path) {
        std::vector<std::string> found;
        // Links are listed as entries but, with the iterator's default options, linked folders are
        // not entered; generic_string gives '/' separators.
        for (const auto &entry : fs::recursive_directory_iterator(path))
            found.push_back(fs::relative(entry.path(), path).generic_string());
        // Sorting makes the comparison independent of directory listing order.
        std::sort(found.begin(), found.end());
        return found;
    }
};

// Only names before the last separator, '/' or '\\', become folders. For "a/b\\c" that makes a and
// a/b, and c is not created. Repeated separators make no empty names, and a path with no
// separator, or an empty one, creates nothing yet still succeeds.
TEST_F(FileUtils, RecursiveMkdirCreatesTheDirectoriesBeforeTheLastSeparator) {
    struct {
        const char *path;
        std::vector<std::string> created;
    } cases[] = {
        {"a/b/c.txt", {"a", "a/b"}},
        {"a/b/", {"a", "a/b"}},
        {"a//b/", {"a", "a/b"}},
        {"a\\b\\c\\", {"a", "a/b", "a/b/c"}},
        {"a/b\\c", {"a", "a/b"}},
        {"name", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        lumo_string_buffer failed;
        EXPECT_EQ(1, lumo_recursive_mkdir(c.path, 0700, &failed)) << c.path;
        EXPECT_EQ(c.created, entries(".")) << c.path;
        EXPECT_STREQ("", failed.text());
        // Removing a resets the folder so each case is checked on its own.
        fs::remove_all("a");
    }
}

TEST_F(FileUtils, RecursiveMkdirOnAnAbsolutePathAndADrivePrefix) {
    // Parts that already exist, from the root down to the test folder, count as made, so only x
    // and x/y are created.
    std::string absolute = folder + "/x/y/";
    EXPECT_EQ(1, lumo_recursive_mkdir(absolute.c_str(), 0700, nullptr));
    EXPECT_TRUE(fs::is_directory("x/y"));
    // A drive prefix names its root as "C:/"; here that is a folder named "C:".
    ASSERT_EQ(0, mkdir("C:", 0755));
    // C: itself is not created as a root, only games and app under it, which is why it is made by
    // hand first.
    EXPECT_EQ(1, lumo_recursive_mkdir("C:\\games\\app\\", 0700, nullptr));
    EXPECT_TRUE(fs::is_directory("C:/games/app"));
}

TEST_F(FileUtils, RecursiveMkdirFailures) {
    // f is a plain file, so nothing can be made below it.
    write_file("f", "x");
    struct {
        const char *path;
        const char *failed_path;
    } cases[] = {
        {"//server", "//server"},  // a network path with nothing after the server name
        {"f/g/", "f/g"},           // a file stands where a directory is wanted on the way
    };
    for (const auto &c : cases) {
        lumo_string_buffer failed;
        // Each failing case returns 0 and puts the path that could not be made into failed.
        EXPECT_EQ(0, lumo_recursive_mkdir(c.path, 0700, &failed)) << c.path;
        EXPECT_STREQ(c.failed_path, failed.text());
        // The failure buffer is optional: passing null gives the same result.
        EXPECT_EQ(0, lumo_recursive_mkdir(c.path, 0700, nullptr));
    }
    // The null-path message goes to standard output; it appears because SetUp cleared the log
    // mask.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, lumo_recursive_mkdir(nullptr, 0700, nullptr));
    EXPECT_EQ("Error in lumo_recursive_mkdir(), NULL path.\n", testing::internal::GetCapturedStdout());
}

TEST_F(FileUtils, AFileWhereADirectoryIsWantedCountsAsExistingButFailsTheProbe) {
    ASSERT_EQ(0, mkdir("a", 0755));
    write_file("a/f", "content");
    // An existing entry at a/f counts as already made, even though it is a file.
    EXPECT_EQ(1, lumo_recursive_mkdir("a/f/", 0700, nullptr));
    lumo_string_buffer failed;
    // The probe then fails because it must create a file inside a/f, and failed holds that probe's
    // path.
    EXPECT_EQ(0, lumo_create_and_check_writeable_directory("a/f", 0700, &failed));
    // rfind with position 0 tests only whether the text starts with a/f/xx, the start of the probe
    // name.
    EXPECT_EQ(0, std::string(failed.text()).rfind("a/f/xx", 0)) << failed.text();
    // The existing file's content is unchanged by the probe attempt.
    std::ifstream file("a/f");
    EXPECT_EQ("content", std::string(std::istreambuf_iterator<char>(file), {}));
}

TEST_F(FileUtils, WriteableCheckCreatesTheFolderAndLeavesNothingBehind) {
    // Missing parents are made as well, and the probe file is removed after the check.
    EXPECT_EQ(1, lumo_create_and_check_writeable_directory("w/new", 0700, nullptr));
    EXPECT_EQ((std::vector<std::string>{"w", "w/new"}), entries("."));
    // An empty path is checked as the current directory and makes nothing.
    EXPECT_EQ(1, lumo_create_and_check_writeable_directory("", 0700, nullptr)); // the current directory
    EXPECT_EQ((std::vector<std::string>{"w", "w/new"}), entries("."));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, lumo_create_and_check_writeable_directory(nullptr, 0700, nullptr));
    EXPECT_EQ("Error in lumo_create_and_check_writeable_directory(), NULL path.\n",
              testing::internal::GetCapturedStdout());
}

// Runs check in a child process under an unprivileged user (root writes everywhere, whatever
// the permission bits say) and returns the text it produced.
std::string run_unprivileged(std::string (*check)()) {
    // Text travels from child to parent through this pipe; index 0 is the read end, index 1 the
    // write end.
    int link[2];
    if (pipe(link) != 0)
        return "no pipe";
    // Flushing before fork keeps buffered stdio output from being written twice, once by each
    // process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(link[0]);
        // Only an effective root gives up its id; a non-root runner runs check as itself. A setuid
        // failure is returned as text, so the caller's comparison fails.
        std::string result = geteuid() == 0 && setuid(65534) != 0 ? "setuid failed" : check();
        ssize_t written = write(link[1], result.data(), result.size());
        // _exit leaves at once without running exit handlers or flushing inherited stdio buffers
        // in the child; the status marks a short write but the parent does not read it.
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    // The parent closes its write end so read returns 0 once the child has exited and closed its
    // own.
    close(link[1]);
    std::string result;
    char chunk[256];
    // Reads until end of file or an error, appending each chunk as it arrives.
    for (ssize_t n; (n = read(link[0], chunk, sizeof chunk)) > 0;)
        result.append(chunk, static_cast<size_t>(n));
    close(link[0]);
    int status = 0;
    // Waiting reaps the child; its exit status is not checked.
    waitpid(pid, &status, 0);
    return result;
}

// Builds a report of five space-separated fields: the result and failed path of a writeable check
// on ro, the result and failed path of making ro/sub, and the result of checking rw. Resetting the
// global generator fixes the probe's name, so the expected text can spell it out.
std::string check_folders_as_another_user() {
    std::string report;
    lumo_string_buffer failed;
    // The generator's first six words give the characters n, v, i, v, b and i.
    lumo_random_reset(&lumo_random_state);
    report += std::to_string(lumo_create_and_check_writeable_directory("ro", 0700, &failed));
    report += std::string(" ") + failed.text();
    // failed is reused, so it is cleared to keep the first failed path out of the second.
    failed.clear();
    report += " " + std::to_string(lumo_recursive_mkdir("ro/sub/", 0700, &failed));
    report += std::string(" ") + failed.text();
    // No buffer is passed here; only the result is reported.
    report += " " + std::to_string(lumo_create_and_check_writeable_directory("rw", 0700, nullptr));
    return report;
}

TEST_F(FileUtils, ReadOnlyFolderIsNotWriteableAndKeepsNoProbe) {
    ASSERT_EQ(0, mkdir("ro", 0755));
    ASSERT_EQ(0, mkdir("rw", 0755));
    // mkdir's mode passes through the process umask, so chmod sets the exact bits afterwards; 0555
    // lets others enter ro but not create in it.
    ASSERT_EQ(0, chmod("ro", 0555));
    ASSERT_EQ(0, chmod("rw", 0777)); // shows that the other user reaches these folders
    // The check on ro fails at its probe "xx" plus six generated characters plus ".qqq", making
    // ro/sub fails, and rw is writeable.
    EXPECT_EQ("0 ro/xxnvivbi.qqq 0 ro/sub 1", run_unprivileged(check_folders_as_another_user));
    // Only the two folders remain, so neither the failed nor the passing probe left a file behind.
    EXPECT_EQ((std::vector<std::string>{"ro", "rw"}), entries("."));
}

TEST_F(FileUtils, FileInfo) {
    write_file("five", "12345");
    // Access and modification time get the same seconds value, so the reported modification time
    // can be compared exactly.
    timeval times[2] = {{1234567890, 0}, {1234567890, 0}};
    ASSERT_EQ(0, utimes("five", times));
    ASSERT_EQ(0, mkdir("dir", 0755));

    lumo_file_info info{};
    ASSERT_EQ(1, lumo_filename_get_file_info("five", &info));
    EXPECT_EQ(0, info.is_directory);
    EXPECT_EQ(1, info.is_regular_file);
    EXPECT_EQ(5, info.size);
    EXPECT_EQ(1234567890, info.modification_time);
    // The same info struct is reused; the folder's result overwrites both flags.
    ASSERT_EQ(1, lumo_filename_get_file_info("dir", &info));
    EXPECT_EQ(1, info.is_directory);
    EXPECT_EQ(0, info.is_regular_file);

    // Every field starts at 7 so any write by a failing call would show.
    lumo_file_info untouched{7, 7, 7, 7};
    // A missing file and a null name both return 0 and leave dest as it was.
    EXPECT_EQ(0, lumo_filename_get_file_info("missing", &untouched));
    EXPECT_EQ(0, lumo_filename_get_file_info(nullptr, &untouched));
    EXPECT_EQ(7, untouched.is_directory);
    EXPECT_EQ(7, untouched.size);
    testing::internal::CaptureStdout();
    // A null dest is refused with a message, since there is nothing to fill.
    EXPECT_EQ(0, lumo_filename_get_file_info("five", nullptr));
    EXPECT_EQ("Error in lumo_filename_get_file_info(), NULL dest.\n", testing::internal::GetCapturedStdout());
}

TEST_F(FileUtils, FilesOfTwoGigabytesAndMoreShowTheirRealSize) {
    const int64_t sizes[] = {
        2147483648LL,        // 2 GiB: negative in a signed 32-bit size
        4294967296LL + 5,    // 4 GiB + 5: 5 in a 32-bit size
    };
    for (int64_t size : sizes) {
        // O_TRUNC empties the file from the previous pass before ftruncate sets the new size.
        int fd = open("big", O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, size)); // sparse: takes no disk space
        close(fd);
        lumo_file_info info{};
        ASSERT_EQ(1, lumo_filename_get_file_info("big", &info));
        EXPECT_EQ(size, info.size);
    }
}

TEST_F(FileUtils, IsRegularFile) {
    write_file("file", "x");
    // A folder with a file-like name shows the answer comes from the entry's kind, not its name.
    ASSERT_EQ(0, mkdir("changelog.txt", 0755));
    // Any nonzero value counts as true, so only inequality with 0 is checked.
    EXPECT_NE(0, lumo_filename_is_regular_file("file"));
    EXPECT_EQ(0, lumo_filename_is_regular_file("changelog.txt"));
    EXPECT_EQ(0, lumo_filename_is_regular_file("missing"));
    EXPECT_EQ(0, lumo_filename_is_regular_file(nullptr));
}

TEST_F(FileUtils, OpenCloseUnlink) {
    FILE *file = lumo_fopen("made", "wb");
    ASSERT_NE(nullptr, file);
    fputs("text", file);
    // The stream is closed here so the four bytes are on disk before the size is read.
    lumo_fclose(file);
    EXPECT_EQ(4, fs::file_size("made"));
    EXPECT_EQ(0, lumo_unlink("made"));
    EXPECT_FALSE(fs::exists("made"));
    // errno is cleared first so the ENOENT seen comes from this call.
    errno = 0;
    EXPECT_EQ(-1, lumo_unlink("made"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(nullptr, lumo_fopen("missing", "rb"));
    // Null arguments are refused, as the runtime on the original platform does.
    EXPECT_EQ(nullptr, lumo_fopen(nullptr, "rb"));
    EXPECT_EQ(-1, lumo_unlink(nullptr));
    EXPECT_EQ(EINVAL, errno);
    // Closing null must simply return.
    lumo_fclose(nullptr);
}

TEST_F(FileUtils, FreshFileReplacesWhatStandsThereWithoutFollowingALink) {
    fs::create_directory("outside");
    write_file("outside/victim", "precious");
    write_file("old", "old content");
    fs::create_symlink("outside/victim", "link");
    fs::create_symlink("outside/nothing", "dangling");
    fs::create_directory("folder");
    // An existing file, a link to a file, a link to nothing and a new name must each end as a
    // regular file holding only the five new bytes.
    for (const char *path : {"old", "link", "dangling", "new"}) {
        FILE *file = lumo_fopen_fresh(path);
        ASSERT_NE(nullptr, file) << path;
        fputs("fresh", file);
        lumo_fclose(file);
        EXPECT_FALSE(fs::is_symlink(path)) << path;
        EXPECT_EQ(5u, fs::file_size(path)) << path;
    }
    // Outside holds only the original victim at its eight bytes: the dangling link's target was
    // not created and the victim was not overwritten.
    EXPECT_EQ((std::vector<std::string>{"victim"}), entries("outside"));
    EXPECT_EQ(8u, fs::file_size("outside/victim"));
    errno = 0;
    // A folder is not replaced: the call fails with EEXIST and the folder stays.
    EXPECT_EQ(nullptr, lumo_fopen_fresh("folder"));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_TRUE(fs::is_directory("folder"));
    EXPECT_EQ(nullptr, lumo_fopen_fresh(nullptr));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(FileUtils, ContinuedFileOnlyAtItsExactSizeAndNeverThroughALink) {
    write_file("part", "12345");
    fs::create_directory("outside");
    write_file("outside/victim", "12345");
    fs::create_symlink("outside/victim", "link");
    fs::create_directory("folder");
    // The file opens for appending because its size is exactly the 5 given.
    FILE *file = lumo_fopen_continue("part", 5);
    ASSERT_NE(nullptr, file);
    fputs("678", file);
    lumo_fclose(file);
    EXPECT_EQ("12345678", read_whole_file("part"));
    // Each refusal with its errno: part is now 8 bytes, so both 5 and 9 give ESPIPE; a link gives
    // ELOOP rather than being followed; a folder gives EISDIR; a missing file gives ENOENT; a
    // negative size or null path gives EINVAL.
    struct {
        const char *path;
        int64_t size;
        int error;
    } refused[] = {{"part", 5, ESPIPE}, {"part", 9, ESPIPE}, {"link", 5, ELOOP}, {"folder", 4096, EISDIR},
                   {"missing", 0, ENOENT}, {"part", -1, EINVAL}, {nullptr, 0, EINVAL}};
    for (const auto &c : refused) {
        errno = 0;
        EXPECT_EQ(nullptr, lumo_fopen_continue(c.path, c.size)) << (c.path ? c.path : "null");
        EXPECT_EQ(c.error, errno) << (c.path ? c.path : "null");
    }
    // Neither the link's target nor part changed through any refused call.
    EXPECT_EQ("12345", read_whole_file("outside/victim"));
    EXPECT_EQ("12345678", read_whole_file("part"));
}

TEST_F(FileUtils, FolderBeneathIsMadeAndOpenedWithoutALinkLeadingOut) {
    fs::create_directories("install/real");
    fs::create_directory("outside");
    fs::create_symlink("real", "install/inner");                  // stays inside
    fs::create_symlink("../outside", "install/out");              // leads out
    fs::create_symlink(fs::absolute("outside"), "install/abs");   // leads out, absolute
    fs::create_symlink(fs::absolute("install/real"), "install/abs-in"); // absolute: resolved from /
    write_file("install/file", "x");
    // Paths are resolved beneath install: a relative link is followed only while it stays inside,
    // while an absolute link, a '..' above install or a link leading out gives EXDEV, and a file
    // on the way gives ENOTDIR. Missing folders on an accepted path are created.
    const struct {
        const char *folder;
        int opens;
        int error;
    } cases[] = {
        {"", 1, 0},          {"a/b/c", 1, 0},         {"a//b/", 1, 0},  {"inner/made", 1, 0},
        {"real/../inner", 1, 0}, {"out", 0, EXDEV},   {"out/x", 0, EXDEV}, {"abs/x", 0, EXDEV},
        {"abs-in/x", 0, EXDEV}, {"..", 0, EXDEV},     {"a/../../x", 0, EXDEV}, {"file/x", 0, ENOTDIR},
    };
    for (const auto &c : cases) {
        errno = 0;
        int fd = lumo_open_folder_beneath("install", c.folder);
        EXPECT_EQ(c.opens, fd >= 0) << c.folder;
        if (fd >= 0) {
            // Making and removing a folder through the returned descriptor shows it is an open,
            // writeable folder.
            EXPECT_EQ(0, mkdirat(fd, "probe", 0700)) << c.folder;
            EXPECT_EQ(0, unlinkat(fd, "probe", AT_REMOVEDIR)) << c.folder;
            close(fd);
        } else {
            EXPECT_EQ(c.error, errno) << c.folder;
        }
    }
    // Accepted cases created their folders: a/b/c directly, and made inside real through the inner
    // link.
    EXPECT_TRUE(fs::is_directory("install/a/b/c"));
    EXPECT_TRUE(fs::is_directory("install/real/made"));
    // No refused case created anything outside install.
    EXPECT_EQ(std::vector<std::string>{}, entries("outside"));
    EXPECT_EQ((std::vector<std::string>{}), entries("install/real/made"));
    // The current directory is the base when none is given.
    int fd = lumo_open_folder_beneath("", "install/inner");
    ASSERT_GE(fd, 0);
    close(fd);
    // From the current directory, install/out leads to outside, which is still beneath the base,
    // so it opens.
    fd = lumo_open_folder_beneath(nullptr, "install/out"); // inside the current directory
    ASSERT_GE(fd, 0);
    close(fd);
    // install/abs is an absolute link and is refused even from this base.
    EXPECT_EQ(-1, lumo_open_folder_beneath(nullptr, "install/abs"));
    // A missing base is reported with ENOENT and is not created.
    EXPECT_EQ(-1, lumo_open_folder_beneath("no-such-folder", "a"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(fs::exists("no-such-folder"));
}

TEST_F(FileUtils, FilesBeneathAFolderAreReachedThroughFoldersOpenedAtEachCall) {
    fs::create_directories("install/tmp");
    fs::create_directory("outside");
    write_file("outside/update.tmp", "mine");
    FILE *file = lumo_fopen_fresh_beneath("install", "tmp/update.tmp");
    ASSERT_NE(nullptr, file);
    fputs("12", file);
    lumo_fclose(file);
    // Continuing at size 2 matches the two bytes just written, so 34 is appended after them.
    file = lumo_fopen_continue_beneath("install", "tmp/update.tmp", 2);
    ASSERT_NE(nullptr, file);
    fputs("34", file);
    lumo_fclose(file);
    EXPECT_EQ("1234", read_whole_file("install/tmp/update.tmp"));
    // The folder replaced by a link that leads out: nothing is made, written or removed there.
    fs::rename("install/tmp", "install/old");
    fs::create_symlink(fs::absolute("outside"), "install/tmp");
    errno = 0;
    // With tmp now an absolute link to outside, the fresh open fails with EXDEV and the continue
    // and unlink calls fail too.
    EXPECT_EQ(nullptr, lumo_fopen_fresh_beneath("install", "tmp/update.tmp"));
    EXPECT_EQ(EXDEV, errno);
    EXPECT_EQ(nullptr, lumo_fopen_continue_beneath("install", "tmp/update.tmp", 4));
    EXPECT_EQ(-1, lumo_unlink_beneath("install", "tmp/update.tmp"));
    lumo_folder_of_file place("install", "tmp/update.tmp");
    // opened is 0 when the file's folder cannot be reached beneath the base.
    EXPECT_EQ(0, place.opened);
    EXPECT_EQ((std::vector<std::string>{"update.tmp"}), entries("outside"));
    EXPECT_EQ("mine", read_whole_file("outside/update.tmp"));
    // A link that stays inside is followed.
    fs::remove("install/tmp");
    fs::create_symlink("old", "install/tmp");
    // tmp now links to old, relative to install and staying inside, so the file in old is removed.
    EXPECT_EQ(0, lumo_unlink_beneath("install", "tmp/update.tmp"));
    EXPECT_FALSE(fs::exists("install/old/update.tmp"));
    // Without a base the path is taken as given.
    lumo_folder_of_file plain(nullptr, "install/tmp/update.tmp");
    EXPECT_EQ(1, plain.opened);
    EXPECT_EQ(-1, plain.folder);
    EXPECT_STREQ("install/tmp/update.tmp", plain.leaf);
}

} // namespace
