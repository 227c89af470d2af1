// The file-system calls on Windows: UTF-8 names through the wide calls, replacing in one step
// (also over an existing file, which the C runtime's rename refuses), files in use, 64-bit sizes.
#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/file_system.h"

namespace {

// Each test works in a folder of its own below the temporary folder, named by process and test so
// that concurrent runs and tests never share one.
class FileSystemWindows : public testing::Test {
protected:
    std::filesystem::path folder;

    void SetUp() override
    {
        folder = std::filesystem::temp_directory_path() /
                 ("fernwheel_fs_" + std::to_string(GetCurrentProcessId()) + "_" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(folder, ignored);
    }
    // The UTF-8 path of name (taken as it is, valid UTF-8 or not) inside the folder.
    std::string path(const std::string &name) const { return folder.u8string() + "\\" + name; }
    void write(const std::string &name, const std::string &bytes) const
    {
        // Files are written through the library's UTF-8 open so that every name passes its
        // conversion; an ASSERT failure returns only from this helper.
        FILE *file = lumo_open_file(path(name).c_str(), "wb");
        ASSERT_NE(nullptr, file) << name;
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
    // The file's bytes, read through the wide name; "(missing)" when it cannot be opened.
    std::string read(const std::string &name) const
    {
        // Reading goes through u8path and the wide runtime call, a conversion of its own, so it
        // checks what the library wrote independently of it.
        FILE *file = _wfopen((folder / std::filesystem::u8path(name)).wstring().c_str(), L"rb");
        if (!file)
            return "(missing)";
        std::string bytes;
        char piece[4096];
        size_t got;
        while ((got = fread(piece, 1, sizeof piece, file)) > 0)
            bytes.append(piece, got);
        fclose(file);
        return bytes;
    }
};

} // namespace

TEST_F(FileSystemWindows, NamesOutsideAsciiLandWithTheSameCharacters)
{
    const std::string name = "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd0\xb6.txt"; // "été 日本 ж.txt"
    write(name, "bytes");
    EXPECT_EQ("bytes", read(name));
    WIN32_FIND_DATAW found;
    // Listing the folder with the wide call shows the name as it was stored, in UTF-16.
    HANDLE search = FindFirstFileW((folder / L"*.txt").wstring().c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    FindClose(search);
    EXPECT_EQ(std::wstring(L"\u00e9t\u00e9 \u65e5\u672c \u0436.txt"), std::wstring(found.cFileName));

    lumo_file_status status;
    ASSERT_EQ(1, lumo_get_file_status(path(name).c_str(), &status));
    EXPECT_EQ(1, status.is_regular_file);
    // 5 is the length of "bytes".
    EXPECT_EQ(5, status.size);
    // Making a folder reports success as 0, while the status lookup reports it as 1.
    EXPECT_EQ(0, lumo_make_directory(path("\xc3\xa9t\xc3\xa9").c_str()));
    ASSERT_EQ(1, lumo_get_file_status(path("\xc3\xa9t\xc3\xa9").c_str(), &status));
    EXPECT_EQ(1, status.is_directory);
    EXPECT_EQ(0, lumo_remove_file(path(name).c_str()));
    EXPECT_EQ("(missing)", read(name));
}

TEST_F(FileSystemWindows, InvalidUtf8IsRefused)
{
    errno = 0;
    // The byte 0xff never occurs in UTF-8, and a lone 0xc3 at the end is a cut two-byte sequence;
    // both names are refused.
    EXPECT_EQ(nullptr, lumo_open_file(path("bad\xff.txt").c_str(), "wb"));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, lumo_make_directory(path("bad\xc3").c_str()));
}

TEST_F(FileSystemWindows, ReplaceOverAnExistingFileInOneStep)
{
    write("new.tmp", "new version");
    write("game.pak", "old version");
    EXPECT_NE(0, rename(path("new.tmp").c_str(), path("game.pak").c_str())); // what the runtime does
    // Where the runtime's rename fails over an existing target, the library's replace succeeds and
    // leaves no source behind.
    EXPECT_EQ(0, lumo_rename_replacing(path("new.tmp").c_str(), path("game.pak").c_str()));
    EXPECT_EQ("new version", read("game.pak"));
    EXPECT_EQ("(missing)", read("new.tmp"));
    write("other.tmp", "to a new name");
    // Replacing also works when nothing stands at the target yet.
    EXPECT_EQ(0, lumo_rename_replacing(path("other.tmp").c_str(), path("fresh.pak").c_str()));
    EXPECT_EQ("to a new name", read("fresh.pak"));
    errno = 0;
    // A missing source fails with ENOENT, and the fresh.pak made just before stays as it was.
    EXPECT_EQ(-1, lumo_rename_replacing(path("gone.tmp").c_str(), path("fresh.pak").c_str()));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(FileSystemWindows, AFileInUseOrAFolderCannotBeReplaced)
{
    write("new.tmp", "new version");
    write("game.pak", "old version");
    // The game client holds its files open without letting others delete them.
    HANDLE in_use = CreateFileW((folder / L"game.pak").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, in_use);
    errno = 0;
    // The open handle shares reading but not deleting, so the replace fails with EBUSY and neither
    // file changes.
    EXPECT_EQ(-1, lumo_rename_replacing(path("new.tmp").c_str(), path("game.pak").c_str()));
    EXPECT_EQ(EBUSY, errno);
    CloseHandle(in_use);
    EXPECT_EQ("old version", read("game.pak"));
    EXPECT_EQ("new version", read("new.tmp"));

    ASSERT_EQ(0, lumo_make_directory(path("folder").c_str()));
    errno = 0;
    // A folder as target fails with the same EBUSY; the retry below then succeeds, showing the
    // failed attempts left new.tmp intact.
    EXPECT_EQ(-1, lumo_rename_replacing(path("new.tmp").c_str(), path("folder").c_str()));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ(0, lumo_rename_replacing(path("new.tmp").c_str(), path("game.pak").c_str()));
    EXPECT_EQ("new version", read("game.pak"));
}

TEST_F(FileSystemWindows, ReadOnlyAttributeMeansNotWriteable)
{
    write("manifest.lst", "x");
    EXPECT_EQ(1, lumo_may_write_file(path("manifest.lst").c_str()));
    // A file that does not exist yet counts as writeable.
    EXPECT_EQ(1, lumo_may_write_file(path("absent.lst").c_str()));
    const std::wstring wide = (folder / L"manifest.lst").wstring();
    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(0, lumo_may_write_file(path("manifest.lst").c_str()));
    // The attribute is cleared so that TearDown can remove the file.
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileSystemWindows, SizesBeyondFourGibibytes)
{
    // 5 × 2^30 + 7 = 5368709127 bytes; kept in 32 bits this would wrap to 1073741831, so the check
    // shows the full 64-bit size comes through.
    const int64_t size = (int64_t(5) << 30) + 7;
    HANDLE file = CreateFileW((folder / L"big.bin").wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD ignored;
    // Its result is not checked: the size check below holds whether or not the file became sparse.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr); // no real 5 GiB
    LARGE_INTEGER end;
    end.QuadPart = size;
    ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    CloseHandle(file);
    lumo_file_status status;
    ASSERT_EQ(1, lumo_get_file_status(path("big.bin").c_str(), &status));
    EXPECT_EQ(size, status.size);
}

TEST_F(FileSystemWindows, SyncFlushesAnOpenFile)
{
    FILE *file = lumo_open_file(path("manifest.lst").c_str(), "wb");
    ASSERT_NE(nullptr, file);
    fputs("line\n", file);
    fflush(file);
    // _fileno gives the runtime's descriptor for the open stream, which is what the sync call
    // takes.
    EXPECT_EQ(0, lumo_sync_descriptor(_fileno(file)));
    fclose(file);
    EXPECT_EQ("line\n", read("manifest.lst")); // "b": no carriage return added
    errno = 0;
    // An invalid descriptor gives -1.
    EXPECT_EQ(-1, lumo_sync_descriptor(-1));
}

TEST_F(FileSystemWindows, FoldersBeneathTheInstallationOnly)
{
    const std::string base = folder.u8string();
    // A doubled separator and a "." step are accepted, and the missing folders on the way are
    // made, as the read of data/maps/deep/forest.map below shows.
    lumo_folder_handle made = lumo_open_folder_beneath(base.c_str(), "data//maps/./deep");
    ASSERT_NE(-1, made);
    write("new.tmp", "map");
    // The source is given by its full path with -1 for its folder, the target as a leaf in the
    // held folder.
    EXPECT_EQ(0, lumo_rename_into_folder(-1, path("new.tmp").c_str(), made, "forest.map"));
    lumo_close_folder(made);
    EXPECT_EQ("map", read("data/maps/deep/forest.map"));
    errno = 0;
    // Climbing above the base with ".." is refused with EXDEV, and nothing is made outside the
    // folder, as the last check shows.
    EXPECT_EQ(-1, lumo_open_folder_beneath(base.c_str(), "data/../../escape"));
    EXPECT_EQ(EXDEV, errno);
    errno = 0;
    // A file in the middle of the steps fails with ENOTDIR.
    EXPECT_EQ(-1, lumo_open_folder_beneath(base.c_str(), "data/maps/deep/forest.map/below"));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "escape"));
}

TEST_F(FileSystemWindows, FilesInAHeldFolderAreMadeContinuedMovedAndRemovedThere)
{
    lumo_folder_handle tmp = lumo_open_folder_beneath(folder.u8string().c_str(), "tmp");
    lumo_folder_handle data = lumo_open_folder_beneath(folder.u8string().c_str(), "data");
    ASSERT_NE(-1, tmp);
    ASSERT_NE(-1, data);
    // Held, the folder cannot be moved away and replaced by a link meanwhile.
    EXPECT_FALSE(MoveFileW((folder / L"tmp").wstring().c_str(), (folder / L"moved").wstring().c_str()));
    write("tmp/update.tmp", "old bytes");
    // A fresh file drops the "old bytes" that stood there, leaving "12"; continuing at size 2 then
    // appends "34", giving "1234".
    FILE *file = lumo_open_fresh_file_in(tmp, "update.tmp");
    ASSERT_NE(nullptr, file);
    fputs("12", file);
    fclose(file);
    file = lumo_open_continued_file_in(tmp, "update.tmp", 2);
    ASSERT_NE(nullptr, file);
    fputs("34", file);
    fclose(file);
    // Moving between two held folders takes the leaf out of tmp and puts it into data under its
    // new name.
    EXPECT_EQ(0, lumo_rename_into_folder(tmp, "update.tmp", data, "a.pak"));
    EXPECT_EQ("1234", read("data/a.pak"));
    EXPECT_EQ("(missing)", read("tmp/update.tmp"));
    EXPECT_EQ(0, lumo_remove_file_in(data, "a.pak"));
    EXPECT_EQ("(missing)", read("data/a.pak"));
    errno = 0;
    // update.tmp was moved away above, so removing it fails with ENOENT.
    EXPECT_EQ(-1, lumo_remove_file_in(tmp, "update.tmp"));
    EXPECT_EQ(ENOENT, errno);
    lumo_close_folder(tmp);
    lumo_close_folder(data);
}

TEST_F(FileSystemWindows, FreshFileReplacesWhatStoodThere)
{
    write("tmp.tmp", "old bytes");
    FILE *file = lumo_open_fresh_file(path("tmp.tmp").c_str());
    ASSERT_NE(nullptr, file);
    fputs("new\n", file);
    fclose(file);
    EXPECT_EQ("new\n", read("tmp.tmp"));
    ASSERT_EQ(0, lumo_make_directory(path("folder").c_str()));
    // A fresh file cannot replace a folder.
    EXPECT_EQ(nullptr, lumo_open_fresh_file(path("folder").c_str()));
}

TEST_F(FileSystemWindows, ContinuedFileOnlyAtItsExactSizeAndNeverThroughALink)
{
    write("part", "12345");
    write("victim", "12345");
    // A file is continued only when its size equals the size given; after the append it holds 8
    // bytes, so both 5 and 9 are refused below with ESPIPE.
    FILE *file = lumo_open_continued_file(path("part").c_str(), 5);
    ASSERT_NE(nullptr, file);
    fputs("678", file);
    fclose(file);
    EXPECT_EQ("12345678", read("part"));
    ASSERT_EQ(0, lumo_make_directory(path("folder").c_str()));
    // Wine makes the host's symbolic link, which its own calls then follow.
    int linked = CreateSymbolicLinkW((folder / L"link").wstring().c_str(), (folder / L"victim").wstring().c_str(), 0);
    struct {
        const char *name;
        int64_t size;
        int error;
    } refused[] = {{"part", 5, ESPIPE}, {"part", 9, ESPIPE}, {"missing", 0, ENOENT}};
    for (const auto &c : refused) {
        errno = 0;
        EXPECT_EQ(nullptr, lumo_open_continued_file(path(c.name).c_str(), c.size)) << c.name;
        EXPECT_EQ(c.error, errno) << c.name;
    }
    // A folder cannot be continued as a file.
    EXPECT_EQ(nullptr, lumo_open_continued_file(path("folder").c_str(), 0));
    if (linked) {
        EXPECT_EQ(nullptr, lumo_open_continued_file(path("link").c_str(), 5));
    }
    EXPECT_EQ("12345", read("victim"));
    EXPECT_EQ("12345678", read("part"));
}

TEST_F(FileSystemWindows, OnlyTheRunningProgramIsMovedAsideToBeReplaced)
{
    write("new", "new version");
    write("client.exe", "another program");
    lumo_folder_handle held = lumo_open_folder_beneath(folder.u8string().c_str(), "");
    ASSERT_NE(-1, held);
    errno = 0;
    // client.exe here is not the running program, so the call refuses with EBUSY and moves nothing
    // aside; all three names keep their state.
    EXPECT_EQ(-1, lumo_replace_running_program(held, "new", held, "client.exe", "aside"));
    EXPECT_EQ(EBUSY, errno);
    lumo_close_folder(held);
    EXPECT_EQ("another program", read("client.exe"));
    EXPECT_EQ("new version", read("new"));
    EXPECT_EQ("(missing)", read("aside"));
}

TEST_F(FileSystemWindows, AShortNameHasTheIdentityOfItsLongName)
{
    write("update_exclude.lst", "exclude");
    std::filesystem::create_directories(folder / "long folder name");
    for (const char *name : {"update_exclude.lst", "long folder name"}) {
        std::wstring long_name = (folder / name).wstring();
        std::wstring short_name(MAX_PATH, L'\0');
        // The call returns 0 when it fails, which the next check turns into a test failure.
        DWORD length = GetShortPathNameW(long_name.c_str(), &short_name[0], MAX_PATH);
        ASSERT_GT(length, 0u) << name;
        short_name.resize(length);
        std::string short_leaf = std::filesystem::path(short_name).filename().u8string();
        ASSERT_NE(name, short_leaf); // an alias the file system made: "UPDA~MP5.LST", "LONGFO~1"...
        lumo_file_identity by_long, by_short;
        ASSERT_EQ(1, lumo_get_file_identity(path(name).c_str(), &by_long)) << name;
        // The identity looked up through the short alias must equal that of the long name.
        ASSERT_EQ(1, lumo_get_file_identity(path(short_leaf).c_str(), &by_short)) << short_leaf;
        EXPECT_EQ(by_long.volume, by_short.volume) << short_leaf;
        EXPECT_EQ(by_long.index, by_short.index) << short_leaf;
    }
}

TEST_F(FileSystemWindows, FoldersBeneathADriveRoot)
{
    // A drive's root is the one folder whose final path ends in a separator: steps below it join
    // it with one, and stay beneath it.
    const std::filesystem::path root = folder.root_path();
    write("new", "new version");
    lumo_folder_handle held =
        lumo_open_folder_beneath(root.u8string().c_str(), folder.relative_path().generic_u8string().c_str());
    ASSERT_NE(-1, held) << errno;
    // The file renamed into the held folder appears under the folder's usual path, so the handle
    // opened from the root reaches the same folder.
    EXPECT_EQ(0, lumo_rename_into_folder(-1, path("new").c_str(), held, "moved"));
    lumo_close_folder(held);
    EXPECT_EQ("new version", read("moved"));
    EXPECT_EQ("(missing)", read("new"));
}

// The short (8.3) name the file system gave the last step of path; empty when it gave none.
static std::string short_leaf_name(const std::filesystem::path &path)
{
    std::wstring short_path(MAX_PATH, L'\0');
    DWORD length = GetShortPathNameW(path.wstring().c_str(), &short_path[0], MAX_PATH);
    // The call returns the needed size when the buffer is too small; a length of MAX_PATH or more
    // is therefore taken as no name, like 0.
    short_path.resize(length < MAX_PATH ? length : 0);
    return short_path.empty() ? std::string() : std::filesystem::path(short_path).filename().u8string();
}

TEST_F(FileSystemWindows, RealNamesAreTheLongNamesInTheirOwnCase)
{
    std::filesystem::create_directories(folder / "long folder name");
    write("long folder name/longfilename.pak", "long");
    write("long folder name/\xc3\xa9t\xc3\xa9.txt", "summer");
    std::string short_step = short_leaf_name(folder / "long folder name");
    ASSERT_NE("long folder name", short_step);
    // The folder opened by its short name is known by its long one, with "/" between steps.
    lumo_folder_handle by_long = lumo_open_folder_beneath(folder.u8string().c_str(), "long folder name");
    // The same folder opened a second time, through its short alias.
    lumo_folder_handle held = lumo_open_folder_beneath(folder.u8string().c_str(), short_step.c_str());
    ASSERT_NE(-1, by_long);
    ASSERT_NE(-1, held);
    char long_path[1024], held_path[1024], leaf[256];
    ASSERT_EQ(1, lumo_real_folder_path(by_long, long_path, sizeof long_path));
    ASSERT_EQ(1, lumo_real_folder_path(held, held_path, sizeof held_path));
    lumo_close_folder(by_long);
    EXPECT_STREQ(long_path, held_path);
    // The last step of the real path is the long name, joined to the rest with "/".
    EXPECT_EQ("/long folder name", std::string(held_path).substr(std::string(held_path).rfind('/')));
    EXPECT_EQ(std::string::npos, std::string(held_path).find('\\'));
    std::string short_leaf = short_leaf_name(folder / "long folder name" / "longfilename.pak");
    ASSERT_NE("longfilename.pak", short_leaf);
    // A leaf given by its short alias comes back as its long name.
    ASSERT_EQ(1, lumo_real_leaf_name(held, short_leaf.c_str(), leaf, sizeof leaf));
    EXPECT_STREQ("longfilename.pak", leaf);
    // A leaf spelled in upper case comes back in the case it was stored with.
    ASSERT_EQ(1, lumo_real_leaf_name(held, "\xc3\x89T\xc3\x89.TXT", leaf, sizeof leaf));
    EXPECT_STREQ("\xc3\xa9t\xc3\xa9.txt", leaf);
    ASSERT_EQ(1, lumo_real_leaf_name(held, "new.pak", leaf, sizeof leaf)); // nothing stands there
    EXPECT_STREQ("new.pak", leaf);
    errno = 0;
    // "longfilename.pak" and its terminating zero do not fit in 5 bytes, so the call returns 0
    // with ERANGE.
    EXPECT_EQ(0, lumo_real_leaf_name(held, "longfilename.pak", leaf, 5));
    EXPECT_EQ(ERANGE, errno);
    lumo_close_folder(held);
}
