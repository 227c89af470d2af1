/*
 * Checks lumo_shell_open_file against a stub xdg-open on PATH. It must return 1, print nothing,
 * and start the stub from the current folder with its standard streams on /dev/null, in a new
 * session, leaving no child to reap. With no xdg-open on PATH it must return 0.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <sys/wait.h>

#include "platform/shell_open.h"
#include "platform/stub_on_path.h"

TEST(ShellOpen, StartsXdgOpenDetachedInTheCurrentFolder)
{
    // The stub reports where its three standard descriptors point, then field 6 of its /proc stat
    // line, which is its session id.
    stub_on_path xdg_open("xdg-open", "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; "
                                      "cut -d' ' -f6 /proc/$$/stat");
    char saved[PATH_MAX], folder[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(xdg_open.folder.c_str()), 0);
    ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(lumo_shell_open_file("changelog.txt"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(chdir(saved), 0);
    // Nothing of it is left for this process to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    std::string record = xdg_open.wait_for_record();
    const std::string expected_start = std::string(folder) + "\nchangelog.txt\n/dev/null\n/dev/null\n/dev/null\n";
    ASSERT_EQ(record.substr(0, expected_start.size()), expected_start);
    EXPECT_NE(std::stol(record.substr(expected_start.size())), (long)getsid(0)); // a session of its own
}

TEST(ShellOpen, WithoutXdgOpenNothingHappensSilently)
{
    stub_on_path nothing("");
    setenv("PATH", nothing.folder.c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(lumo_shell_open_file("changelog.txt"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
