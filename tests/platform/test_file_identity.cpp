// The identity of files and folders: one for every name that reaches the same file (hard links,
// spellings of a folder), another for another file, a new one after a replacing rename.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/folder_test.h"
#include "platform/file_system.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a folder holding data/sub, two files with different content, and hard.lst, a
// second name of file.lst.
class FileIdentity : public folder_test {
protected:
    void SetUp() override
    {
        make_folder("fernwheel_identity_");
        fs::create_directories(folder / "data" / "sub");
        write("file.lst", "file");
        write("other.lst", "other");
        // The link is made after file.lst is written, so both names reach the same file with the
        // same content.
        fs::create_hard_link(folder / "file.lst", folder / "hard.lst");
    }
    lumo_file_identity identity(const std::string &name) const
    {
        // A failed lookup is reported through EXPECT and leaves the test running, returning
        // whatever the call left in found.
        lumo_file_identity found = {0, 0};
        EXPECT_EQ(1, lumo_get_file_identity(path(name).c_str(), &found)) << name;
        return found;
    }
    bool same(const std::string &a, const std::string &b) const
    {
        lumo_file_identity first = identity(a), second = identity(b);
        // Both fields must agree: an index alone is only unique within one volume.
        return first.volume == second.volume && first.index == second.index;
    }
};

} // namespace

TEST_F(FileIdentity, EveryNameOfOneFileOrFolderHasItsIdentityAndNoOtherDoes)
{
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"file.lst", "file.lst", true},     {"file.lst", "hard.lst", true},  {"file.lst", "./file.lst", true},
        {"data", "data/", true},            {"data", "data/.", true},        {"data", "data/sub/..", true},
        {"file.lst", "other.lst", false},   {"data", "data/sub", false},     {"data", "file.lst", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.same, same(c.a, c.b)) << c.a << " " << c.b;
}

TEST_F(FileIdentity, AFileReplacedByRenameTakesTheIdentityOfTheNewOne)
{
    lumo_file_identity before = identity("file.lst"), newcomer = identity("other.lst");
    // The rename moves other.lst's file onto the name file.lst, so that name now reaches the
    // newcomer's file.
    ASSERT_EQ(0, lumo_rename_replacing(path("other.lst").c_str(), path("file.lst").c_str()));
    lumo_file_identity after = identity("file.lst");
    EXPECT_FALSE(before.volume == after.volume && before.index == after.index);
    EXPECT_EQ(newcomer.volume, after.volume);
    EXPECT_EQ(newcomer.index, after.index);
    EXPECT_TRUE(same("hard.lst", "hard.lst"));
    lumo_file_identity old = identity("hard.lst");
    // The old file lives on through hard.lst, so its index is still the one it had before the
    // rename.
    EXPECT_EQ(before.index, old.index); // the other name still reaches the old file
}

TEST_F(FileIdentity, NothingThereHasNoIdentity)
{
    // Preset to 7 so the checks after the loop show that a failed lookup leaves the output
    // untouched.
    lumo_file_identity found = {7, 7};
    for (const char *name : {"missing.lst", "missing/x", "file.lst/x", ""}) {
        errno = 0;
        // The empty name is passed as an empty string, since path("") would name the existing
        // folder itself.
        const std::string full = *name ? path(name) : std::string();
        EXPECT_EQ(0, lumo_get_file_identity(full.c_str(), &found)) << name;
        EXPECT_NE(0, errno) << name;
    }
    EXPECT_EQ(7u, found.volume);
    EXPECT_EQ(7u, found.index);
}

TEST_F(FileIdentity, AFolderReachedThroughALinkInsideHasTheRealPathOfItsTarget)
{
    std::error_code linked;
    // The error_code form lets a platform without folder links skip the test instead of throwing.
    fs::create_directory_symlink("data", folder / "inner", linked);
    if (linked)
        GTEST_SKIP() << "no folder links here: " << linked.message();
    lumo_folder_handle base = lumo_open_folder_beneath(folder.u8string().c_str(), "");
    lumo_folder_handle through_link = lumo_open_folder_beneath(folder.u8string().c_str(), "inner/sub");
    ASSERT_NE(-1, base);
    ASSERT_NE(-1, through_link);
    char base_path[4096], real_path[4096], leaf[64];
    ASSERT_EQ(1, lumo_real_folder_path(base, base_path, sizeof base_path));
    ASSERT_EQ(1, lumo_real_folder_path(through_link, real_path, sizeof real_path));
    // The path through "inner/sub" is reported as the real data/sub below the base folder.
    EXPECT_EQ(std::string(base_path) + "/data/sub", real_path);
    // A leaf at which nothing stands is given back as it was asked.
    ASSERT_EQ(1, lumo_real_leaf_name(through_link, "new.pak", leaf, sizeof leaf));
    EXPECT_STREQ("new.pak", leaf);
    errno = 0;
    // A buffer of 2 bytes cannot hold the path, so the call returns 0 with ERANGE.
    EXPECT_EQ(0, lumo_real_folder_path(base, real_path, 2));
    EXPECT_EQ(ERANGE, errno);
    lumo_close_folder(through_link);
    lumo_close_folder(base);
}
