/*
 * Tests the administrator relaunch built on pkexec. A stub pkexec is put on PATH, and its record,
 * read back with wait_for_record, lists a folder followed by the arguments it got. The tests
 * compare that record, the returned result and any logged reason. This shows which program was
 * started, from where and with which words, and how exit statuses and bad programs are judged.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sys/wait.h>

#include "support/admin_relaunch.h"
#include "platform/stub_on_path.h"

namespace {

const std::string prefix = "Error in lumo_win32_exec_with_admin_permissions(), ";

// Runs the relaunch from inside folder; returns the log output.
std::string relaunch_from(const std::string &folder, const char *program, const char *parameters, int32_t *result)
{
    char saved[PATH_MAX];
    EXPECT_NE(getcwd(saved, sizeof saved), nullptr);
    // The working folder is changed for the call and restored afterwards, because relative
    // programs such as ./updater are resolved against it and later tests expect the original
    // folder.
    EXPECT_EQ(chdir(folder.c_str()), 0);
    // Failures are logged to stdout, so an empty capture means no error was reported.
    testing::internal::CaptureStdout();
    *result = lumo_win32_exec_with_admin_permissions(program, parameters);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(chdir(saved), 0);
    return output;
}

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    // An unresolved path gives an empty string, which then fails the comparison it is used in.
    return realpath(path.c_str(), resolved) ? resolved : "";
}

} // namespace

TEST(AdminRelaunch, AdministratorMeansEffectiveRoot)
{
    // Administrator means effective uid 0; when run as root, a child also drops to another uid and
    // must then no longer count as administrator.
    EXPECT_EQ(lumo_win32_user_is_admin() != 0, geteuid() == 0);
    if (geteuid() != 0)
        return;
    pid_t child = fork();
    if (child == 0)
        _exit(setuid(65534) == 0 && lumo_win32_user_is_admin() == 0 ? 0 : 1);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(AdminRelaunch, StartsTheAbsoluteProgramInTheSameFolderWithoutAShell)
{
    stub_on_path pkexec("pkexec");
    // The folder and program names hold a blank, a semicolon and $(id), so any shell taking part
    // would split or run them; the record must show them unchanged.
    const std::string install = pkexec.folder + "/my games; rm -rf x";
    ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
    stub_on_path::write_program(install + "/fern updater $(id)", "");
    int32_t result;
    EXPECT_EQ(relaunch_from(install, "./fern updater $(id)", "-a -v", &result), "");
    EXPECT_EQ(result, 1);
    const std::string folder = real_path(install);
    // The expected record is the resolved install folder, then --keep-cwd, then the absolute
    // program path with ./ resolved, then each parameter word on its own line.
    EXPECT_EQ(pkexec.wait_for_record(), folder + "\n--keep-cwd\n" + folder + "/fern updater $(id)\n-a\n-v\n");
}

TEST(AdminRelaunch, ProgramWithoutFolderIsFoundOnPathAndBlanksSeparateWords)
{
    stub_on_path pkexec("pkexec");
    stub_on_path::write_program(pkexec.folder + "/fernwheel-updater", "");
    int32_t result;
    // Leading, trailing and repeated blanks and tabs in the parameters leave the single word -a.
    EXPECT_EQ(relaunch_from("/", "fernwheel-updater", "  -a\t ", &result), "");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(pkexec.wait_for_record(), "/\n--keep-cwd\n" + real_path(pkexec.folder) + "/fernwheel-updater\n-a\n");
}

TEST(AdminRelaunch, ApprovalIsJudgedByPkexecStatus)
{
    struct status_case {
        const char *status;
        int32_t result;
        std::string output;
    };
    // Exit status 0 or 1 counts as started, with result 1 and nothing logged; 126 and 127 count as
    // refused, with result 0 and the access-denied reason.
    const status_case cases[] = {
        {"0", 1, ""},
        {"1", 1, ""}, // the started program itself failed: it was started all the same
        {"126", 0, prefix + "The operating system denied access to the specified file.\n"},
        {"127", 0, prefix + "The operating system denied access to the specified file.\n"},
    };
    for (const status_case &c : cases) {
        SCOPED_TRACE(c.status);
        stub_on_path pkexec("pkexec");
        stub_on_path::write_program(pkexec.folder + "/updater", "");
        // Each case sets STUB_STATUS to choose the exit status the stub pkexec gives.
        setenv("STUB_STATUS", c.status, 1);
        int32_t result;
        EXPECT_EQ(relaunch_from(pkexec.folder, "./updater", "-a", &result), c.output);
        EXPECT_EQ(result, c.result);
    }
}

TEST(AdminRelaunch, FailuresAreReportedWithTheirReasonAndStartNothing)
{
    struct failure_case {
        const char *program;
        std::string reason;
    };
    // A missing file, a missing folder or a null program gives not found. A path through a plain
    // file gives path not found. A file without execute permission (0644) or a folder gives
    // invalid.
    const failure_case cases[] = {
        {"./no-such-updater", "The specified file was not found."},
        {"no-such-updater-on-path", "The specified file was not found."},
        {"/no/such/folder/updater", "The specified file was not found."},
        {nullptr, "The specified file was not found."},
        {"./plain-file/updater", "The specified path was not found."},
        {"./plain-file", "The .exe file is invalid."},
        {"./folder", "The .exe file is invalid."},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.program ? c.program : "(null)");
        stub_on_path pkexec("pkexec");
        stub_on_path::write_program(pkexec.folder + "/plain-file", "data", 0644);
        ASSERT_EQ(mkdir((pkexec.folder + "/folder").c_str(), 0755), 0);
        int32_t result;
        EXPECT_EQ(relaunch_from(pkexec.folder, c.program, "-a", &result), prefix + c.reason + "\n");
        EXPECT_EQ(result, 0);
        // No record file means pkexec was never started.
        EXPECT_NE(access(pkexec.record_path.c_str(), F_OK), 0);
    }
}

TEST(AdminRelaunch, NoPkexecOnPath)
{
    stub_on_path nothing("");
    const std::string saved = nothing.saved_path;
    // PATH is set to just the stub's folder, which holds only the updater, so looking for pkexec
    // fails before anything starts.
    setenv("PATH", nothing.folder.c_str(), 1);
    stub_on_path::write_program(nothing.folder + "/updater", "");
    int32_t result;
    EXPECT_EQ(relaunch_from(nothing.folder, "./updater", "-a", &result),
              prefix + "There is no application associated with the given file name extension.\n");
    EXPECT_EQ(result, 0);
}
