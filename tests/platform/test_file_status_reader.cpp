// Reading the status of file after file through one reader gives, for every path, what a single
// lookup of that path gives: also when the paths go from folder to folder and back, when a
// folder or a file is missing, when a folder is a file, and through links.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/folder_test.h"
#include "platform/file_system.h"

namespace {

namespace fs = std::filesystem;

class FileStatusReader : public folder_test {
protected:
    void SetUp() override
    {
        make_folder("fernwheel_status_");
        fs::create_directories(folder / "data" / "sub");
        fs::create_directories(folder / "more");
        write("data/a.bin", "aaaa");
        write("data/b.bin", "bb");
        write("data/sub/c.bin", "ccccccc");
        write("more/d.bin", "");
        write("top.bin", "top");
    }
};

// Reads every name in turn through one reader and compares each answer with a single lookup.
void expect_same_answers(lumo_file_status_reader *reader, const std::string &base, const char *const *names,
                         size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const std::string path = base + names[i];
        lumo_file_status expected = {-1, -1, -1, -1}, read = {-1, -1, -1, -1};
        int expected_result = lumo_get_file_status(path.c_str(), &expected);
        ASSERT_EQ(expected_result, reader->read(path.c_str(), &read)) << names[i];
        if (!expected_result)
            continue;
        EXPECT_EQ(expected.is_directory, read.is_directory) << names[i];
        EXPECT_EQ(expected.is_regular_file, read.is_regular_file) << names[i];
        EXPECT_EQ(expected.size, read.size) << names[i];
        EXPECT_EQ(expected.modification_time, read.modification_time) << names[i];
    }
}

} // namespace

TEST_F(FileStatusReader, EveryPathGetsTheAnswerOfItsOwnLookup)
{
    const char *const names[] = {
        "data/a.bin",      // a folder opened
        "data/b.bin",      // the same folder again
        "data/gone.bin",   // missing in the held folder
        "data/sub/c.bin",  // a deeper folder
        "data/a.bin",      // back to the first
        "data/sub",        // a folder itself
        "nowhere/x.bin",   // a missing folder
        "nowhere/y.bin",   // the same missing folder again
        "top.bin/x.bin",   // a file in place of a folder
        "more/d.bin",      // an empty file
        "data//b.bin",     // a doubled separator
        "data/./a.bin",    // a "." step
        "data/sub/../b.bin", // a ".." step
        "data/",           // a closing separator
        "top.bin",         // no folder part
        "more/d.bin",      // an earlier folder again
    };
    lumo_file_status_reader reader;
    expect_same_answers(&reader, path(""), names, sizeof names / sizeof *names);
}

TEST_F(FileStatusReader, PathsWithoutAFolderPartAreRelativeToTheCurrentDirectory)
{
    const char *const names[] = {"top.bin", "data/a.bin", "missing.bin", "data/sub/c.bin", "data/b.bin"};
    fs::path previous = fs::current_path();
    fs::current_path(folder);
    lumo_file_status_reader reader;
    expect_same_answers(&reader, "", names, sizeof names / sizeof *names);
    fs::current_path(previous);
}

#ifndef _WIN32
TEST_F(FileStatusReader, LinksAreFollowedAsASingleLookupFollowsThem)
{
    fs::create_directory_symlink(folder / "data", folder / "linked");
    fs::create_symlink(folder / "data" / "a.bin", folder / "more" / "to_a.bin");
    fs::create_symlink(folder / "missing.bin", folder / "more" / "dangling.bin");
    fs::create_directory_symlink(fs::temp_directory_path(), folder / "out");
    const char *const names[] = {"linked/a.bin", "linked/sub/c.bin", "more/to_a.bin", "more/dangling.bin",
                                 "linked/b.bin", "out"};
    lumo_file_status_reader reader;
    expect_same_answers(&reader, path(""), names, sizeof names / sizeof *names);
}
#endif
