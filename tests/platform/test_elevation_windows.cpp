// The administrator check and the elevated start through the shell's "runas" verb. Wine counts
// every user as an administrator and starts a "runas" program without asking, so the start is
// shown with a stand-in program that records its folder and arguments.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/elevation.h"

namespace {

std::string wait_for_record(const std::filesystem::path &record)
{
    // The recorder is a new process, which wine may take many seconds to start on a busy
    // machine: 60 s at most.
    for (int i = 0; i < 1200 && !std::filesystem::exists(record); i++)
        Sleep(50);
    std::ifstream in(record, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace

TEST(ElevationWindows, AdministratorCheckAgreesWithTheTokenMembership)
{
    BOOL member = FALSE;
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    PSID administrators;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                         0, 0, 0, 0, &administrators));
    CheckTokenMembership(nullptr, administrators, &member);
    FreeSid(administrators);
    EXPECT_EQ(member ? 1 : 0, lumo_platform_user_is_admin());
}

TEST(ElevationWindows, RunasStartsTheProgramInTheCurrentFolderWithTheParameters)
{
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("fernwheel_runas_" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    int shell_error = 12345;
    EXPECT_EQ(1, lumo_platform_start_elevated(START_RECORDER, "-a -v", &shell_error));
    EXPECT_EQ(12345, shell_error); // untouched on success
    std::filesystem::current_path(saved);
    std::string expected = folder.string() + "\n-a\n-v\n";
    EXPECT_EQ(expected, wait_for_record(folder / "start_record.txt"));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

TEST(ElevationWindows, MissingProgramGivesTheShellsFileNotFound)
{
    int shell_error = -1;
    EXPECT_EQ(0, lumo_platform_start_elevated("C:\\no\\such\\folder\\updater.exe", "-a", &shell_error));
    EXPECT_TRUE(shell_error == SE_ERR_FNF || shell_error == SE_ERR_PNF) << shell_error;
}
