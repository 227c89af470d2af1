// The program entry, run as a real process with a stand-in update run (counts in, lines out),
// and the real program for what happens before any update starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/run_program.h"

namespace {

// Expected output pieces, compared exactly, with spacing and line feeds included.
const std::string BETA_LINE = "This version of the Fernwheel updater updates ALL files from the BETA TEST tree.\n";
const std::string UNKNOWN_OPTION = "Sorry, unknown option.\n\n";
const std::string WAIT_LINES = "\nPress return to continue.\n";
const std::string RUN_LINE = "run_update(update_manifest.lst, update_exclude.lst, tmp/update.tmp)\n";
const std::string ALREADY_RUNNING = "\nSorry, it looks like there's already another updater running.\n";

std::string usage(const std::string &program)
{
    // The program path appears as given in the first argument, so each expected usage text is
    // built per program.
    return "Usage:  " + program + " [-h]       - this help\n" +
           "Usage:  " + program + " [-v]       - be more verbose\n" +
           "Usage:  " + program + " [-q]       - don't display certain startup messages\n" +
           "Usage:  " + program + " [-a]       - run with admin permissions\n" + "\n";
}

class ProgramEntry : public ::testing::Test {
protected:
    std::string folder;

    void SetUp() override
    {
        // mkdtemp fills in the X's of this writable array and creates the folder.
        char name[] = "/tmp/fernwheel-main-XXXXXX";
        folder = mkdtemp(name);
        // A stand-in file opener first on PATH records what the program asks it to open.
        mkdir((folder + "/bin").c_str(), 0755);
        std::ofstream opener(folder + "/bin/xdg-open");
        // Each call appends the opener's working folder and arguments, such as "<folder>/install
        // changelog.txt", so a test sees both where it was started and what was opened.
        opener << "#!/bin/sh\necho \"$(pwd) $*\" >> " << folder << "/opened\n";
        opener.close();
        chmod((folder + "/bin/xdg-open").c_str(), 0755);
        mkdir((folder + "/install").c_str(), 0755);
    }

    void TearDown() override { std::system(("rm -rf " + folder).c_str()); }

    program_result run(const std::string &program, std::vector<std::string> options, const std::string &counts = "",
                       std::vector<std::string> environment = {})
    {
        program_run spec;
        spec.arguments.push_back(program);
        for (const std::string &option : options)
            spec.arguments.push_back(option);
        spec.working_folder = folder + "/install";
        spec.environment = environment;
        spec.environment.push_back("PATH=" + folder + "/bin:/usr/bin:/bin");
        if (!counts.empty())
            spec.environment.push_back("FERNWHEEL_TEST_RUN=" + counts);
        // One line feed answers the "Press return to continue" prompt.
        spec.input = "\n";
        return run_program(spec);
    }
};

struct option_case {
    const char *name;
    std::vector<std::string> options;
    std::string expected_after_program; // with %P standing for the program path
};

TEST_F(ProgramEntry, OptionsThatStopTheProgramPrintExactlyTheirLinesAndEndWithStatusOne)
{
    const std::string program = UPDATER_PROGRAM;
    const std::string help = usage(program) + BETA_LINE;
    const std::string unknown = UNKNOWN_OPTION + usage(program) + BETA_LINE;
    // 501 characters: word comparisons give up at 400, so even a run of v's counts as unknown.
    const std::string long_option = "-" + std::string(500, 'v');
    const option_case cases[] = {
        {"help", {"-h"}, help},
        {"capital help", {"-H"}, help},
        {"help after other options", {"-v", "-q", "-h"}, help},
        {"help stops before an unknown option", {"-h", "-x"}, help},
        {"unknown option", {"-x"}, unknown},
        {"unknown option stops before help", {"-x", "-h"}, unknown},
        {"option text longer than 400 characters", {long_option}, unknown},
        {"empty argument", {""}, unknown},
    };
    // None of these cases reaches an update: there is no run line and no wait prompt, only the
    // listed text.
    for (const option_case &c : cases) {
        program_result result = run(program, c.options);
        EXPECT_EQ(result.output, c.expected_after_program) << c.name;
        EXPECT_EQ(result.exit_status, 1) << c.name;
    }
}

struct run_case {
    const char *name;
    std::vector<std::string> options;
    std::string counts; // result expected saved failed_save
    bool changelog_is_file;
    std::string expected_lines;
    int exit_status;
    bool changelog_opened;
};

TEST_F(ProgramEntry, ReportsTheRunInThePlayersWords)
{
    const std::string hint = "\nDid you forget to close Vantro before updating?\nThis can cause updates to fail.\n\n";
    const std::string opening = "\nOpening changelog for this update.\n";
    // Per the table, the change log is opened only when the run succeeded, some files were
    // expected, none failed to be put in place and changelog.txt is a file; "1 3 2 0" still opens
    // it.
    const run_case cases[] = {
        {"nothing to fetch", {}, "1 0 0 0", true, "Everything appears to be up to date already.\n", 0, false},
        {"options in any case", {"-V", "-Q", "-A"}, "1 0 0 0", true, "Everything appears to be up to date already.\n", 0,
         false},
        {"option followed by a blank and more text", {"-v more"}, "1 0 0 0", true,
         "Everything appears to be up to date already.\n", 0, false},
        {"all fetched", {}, "1 3 3 0", true, "3/3 files successfully updated.\n" + opening, 0, true},
        {"a download failed, nothing failed to be put in place", {}, "1 3 2 0", true,
         "2/3 files successfully updated.\n" + opening, 0, true},
        {"no change log", {}, "1 3 3 0", false, "3/3 files successfully updated.\n", 0, false},
        {"a file could not be put in place", {}, "1 3 2 1", true, "2/3 files successfully updated.\n" + hint, 0, false},
        {"saved files but none selected", {}, "1 0 2 0", true, "", 0, false},
        {"run failed", {}, "0 3 3 0", true, "", 1, false},
    };
    for (const run_case &c : cases) {
        std::string changelog = folder + "/install/changelog.txt";
        std::remove((folder + "/opened").c_str());
        // Each case starts with no opener record, and with a change log present only when the case
        // asks for one.
        std::system(("rm -rf " + changelog).c_str());
        if (c.changelog_is_file)
            std::ofstream(changelog) << "news\n";
        program_result result = run(UPDATER_DOUBLE, c.options, c.counts);
        EXPECT_EQ(result.output, RUN_LINE + c.expected_lines + WAIT_LINES) << c.name;
        EXPECT_EQ(result.exit_status, c.exit_status) << c.name;
        // The opener is started detached: give it a bounded moment to leave its record.
        for (int i = 0; i < 200 && c.changelog_opened && read_whole_file(folder + "/opened").empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string expected_record = c.changelog_opened ? folder + "/install changelog.txt\n" : "";
        EXPECT_EQ(read_whole_file(folder + "/opened"), expected_record) << c.name;
    }
}

TEST_F(ProgramEntry, AFolderNamedLikeTheChangeLogIsNotOpened)
{
    mkdir((folder + "/install/changelog.txt").c_str(), 0755);
    program_result result = run(UPDATER_DOUBLE, {}, "1 1 1 0");
    EXPECT_EQ(result.output, RUN_LINE + "1/1 files successfully updated.\n" + WAIT_LINES);
    // A fixed pause, since no record is expected: an opener started by mistake would have had time
    // to write.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_whole_file(folder + "/opened"), "");
}

TEST_F(ProgramEntry, ASecondUpdaterIsRefusedWhileTheFirstRunsAndTheLockLeavesNoFile)
{
    const std::string hold = folder + "/release";
    std::thread first_updater([&] {
        program_result first = run(UPDATER_DOUBLE, {}, "1 0 0 0", {"FERNWHEEL_TEST_HOLD=" + hold});
        EXPECT_EQ(first.exit_status, 0);
    });
    struct stat info;
    // Waits up to 10 seconds for the first updater to reach its run; after that, the second start
    // must find the first one running.
    for (int i = 0; i < 1000 && stat((hold + ".running").c_str(), &info) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    program_result second = run(UPDATER_PROGRAM, {});
    std::ofstream(hold) << "go";
    first_updater.join();

    EXPECT_EQ(second.output, ALREADY_RUNNING + WAIT_LINES);
    EXPECT_EQ(second.exit_status, 1);
    // The lock file is gone once the first updater ends, and the run below starts normally.
    EXPECT_NE(stat((folder + "/install/fernwheel_updater_lock.tmp").c_str(), &info), 0);

    program_result after = run(UPDATER_DOUBLE, {}, "1 0 0 0");
    EXPECT_EQ(after.output, RUN_LINE + "Everything appears to be up to date already.\n" + WAIT_LINES);
}

TEST_F(ProgramEntry, EndOfInputEndsTheWait)
{
    program_run spec;
    spec.arguments = {UPDATER_DOUBLE};
    spec.working_folder = folder + "/install";
    // Unlike run(), no input is set here, so the prompt meets end of input; timed_out being false
    // shows the wait ends there.
    spec.environment = {"FERNWHEEL_TEST_RUN=1 0 0 0"};
    program_result result = run_program(spec);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
}

} // namespace
