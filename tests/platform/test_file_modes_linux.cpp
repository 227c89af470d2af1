// The permission bits a new version gets before it is moved over an installed file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_system.h"

namespace fs = std::filesystem;

namespace {

// The four-byte ELF magic followed by three more header bytes; the string length is given so the
// embedded bytes are kept as written.
const std::string elf_start("\x7f" "ELF\x02\x01\x01", 7);

// The umask can only be read by setting it, so it is set to 0 and put back at once.
mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Each test holds its own temporary folder open for its whole run; the mode call is given that
// held folder and the leaf name of the installed file in it.
class FileModes : public testing::Test {
protected:
    std::string folder;
    lumo_folder_handle held = -1;

    void SetUp() override {
        std::string pattern = testing::TempDir() + "file_modes_XXXXXX";
        // mkdtemp fills in the XXXXXX in place, which is why the writable data of the string is
        // passed.
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        folder = pattern;
        held = lumo_open_folder_beneath(folder.c_str(), "");
        ASSERT_NE(-1, held);
    }
    void TearDown() override {
        lumo_close_folder(held);
        fs::remove_all(folder);
    }

    std::string path(const char *name) const { return folder + "/" + name; }
    void write_file(const char *name, const std::string &content, mode_t mode) const {
        std::ofstream(path(name), std::ios::binary) << content;
        // chmod after writing sets the exact bits, unlike the creating open, whose bits the umask
        // would reduce; an ASSERT failure here returns only from this helper.
        ASSERT_EQ(0, chmod(path(name).c_str(), mode));
    }
    mode_t mode_of(const char *name) const {
        struct stat status;
        EXPECT_EQ(0, lstat(path(name).c_str(), &status));
        // 07777 keeps the permission, set-ID and sticky bits and drops the file type.
        return status.st_mode & 07777;
    }
};

struct installed_case {
    const char *name;
    mode_t installed;
    std::string content;
    mode_t expected;
};

TEST_F(FileModes, ReplacingContentTakesTheInstalledFilesBitsWithoutSpecialBits)
{
    // With an installed file present only its bits count, never the content: the expected mode is
    // the installed mode without 07000, so 04755 gives 0755 and 03750 gives 0750.
    const installed_case cases[] = {
        {"a program stays a program whatever its content", 0755, "data", 0755},
        {"a data file stays a data file though its content looks like a program", 0640, elf_start, 0640},
        {"a program only its owner may run", 0700, "#!/bin/sh\n", 0700},
        {"bits beyond the umask are carried", 0777, "data", 0777},
        {"no bits at all", 0, "data", 0},
        {"set-user-ID is not carried", 04755, elf_start, 0755},
        {"set-group-ID and sticky are not carried", 03750, "data", 0750},
    };
    for (const installed_case &c : cases) {
        write_file("installed", "old", c.installed);
        write_file("new", c.content, 0600);
        EXPECT_EQ(0, lumo_set_installed_file_mode(-1, path("new").c_str(), held, "installed")) << c.name;
        EXPECT_EQ(c.expected, mode_of("new")) << c.name;
        // The installed file itself keeps its bits; only the new file changes.
        EXPECT_EQ(c.installed, mode_of("installed")) << c.name;
    }
}

struct new_file_case {
    const char *name;
    std::string content;
    bool is_program;
};

TEST_F(FileModes, NewContentIsAProgramWhenItStartsAsOneLessTheUmask)
{
    // Only the full four-byte magic or "#!" at the very first byte counts; three bytes of the
    // magic or a leading space are not enough.
    const new_file_case cases[] = {
        {"an ELF file", elf_start, true},
        {"just the ELF magic", elf_start.substr(0, 4), true},
        {"a script", "#!/bin/sh\necho\n", true},
        {"just the script marker", "#!", true},
        {"a cut ELF magic", elf_start.substr(0, 3), false},
        {"a comment", "# notes\n", false},
        {"one byte", "#", false},
        {"empty", "", false},
        {"data", "level 1\n", false},
        {"a marker later in the file", " #!/bin/sh\n", false},
    };
    // With no installed file, new content gets 0755 or 0644 less the umask: under a umask of 022
    // that is 0755 or 0644, under 077 it is 0700 or 0600.
    const mode_t mask = current_umask();
    for (const new_file_case &c : cases) {
        write_file("new", c.content, 0600);
        // "missing" is never created, so there is no installed file to copy bits from.
        EXPECT_EQ(0, lumo_set_installed_file_mode(-1, path("new").c_str(), held, "missing")) << c.name;
        EXPECT_EQ((c.is_program ? 0755 : 0644) & ~mask, mode_of("new")) << c.name;
    }
}

TEST_F(FileModes, WhatIsNoRegularFileAtTheNameCountsAsNone)
{
    write_file("target", "old", 0700);
    ASSERT_EQ(0, symlink("target", path("link").c_str()));
    ASSERT_EQ(0, mkdir(path("folder").c_str(), 0700));
    const mode_t mask = current_umask();
    // A link to a 0700 file or a folder at the installed name gives the plain 0644 default, so the
    // link's target is not consulted.
    for (const char *leaf : {"link", "folder"}) {
        write_file("new", "data", 0600);
        EXPECT_EQ(0, lumo_set_installed_file_mode(-1, path("new").c_str(), held, leaf)) << leaf;
        EXPECT_EQ(0644 & ~mask, mode_of("new")) << leaf;
    }
    // The link's target keeps its own bits.
    EXPECT_EQ(0700, mode_of("target"));
}

TEST_F(FileModes, ANewFileThatIsMissingOrALinkIsRefused)
{
    write_file("target", "data", 0600);
    ASSERT_EQ(0, symlink("target", path("link").c_str()));
    errno = 0;
    // A new file that does not exist fails with ENOENT.
    EXPECT_EQ(-1, lumo_set_installed_file_mode(-1, path("absent").c_str(), held, "installed"));
    EXPECT_EQ(ENOENT, errno);
    errno = 0;
    // A link in place of the new file is not followed: the call fails with ELOOP and the target
    // keeps 0600.
    EXPECT_EQ(-1, lumo_set_installed_file_mode(-1, path("link").c_str(), held, "installed"));
    EXPECT_EQ(ELOOP, errno);
    EXPECT_EQ(0600, mode_of("target"));
}

TEST_F(FileModes, AFifoInPlaceOfTheNewFileFailsWithoutWaiting)
{
    // Opening a FIFO for reading would block until a writer appears, so this test would hang
    // unless the call refuses it first; it fails with ESPIPE instead.
    ASSERT_EQ(0, mkfifo(path("new").c_str(), 0600));
    EXPECT_EQ(-1, lumo_set_installed_file_mode(-1, path("new").c_str(), held, "installed"));
    EXPECT_EQ(ESPIPE, errno);
}

} // namespace
