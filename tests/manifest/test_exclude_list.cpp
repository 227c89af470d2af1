/*
 * Tests for the exclude list: load_file reads one name per line into a linked list of manifest
 * entries with no hash and no size, and returns their count, or -1 when the file is missing.
 * contains matches a manifest entry's name against those names after bringing both to one
 * spelling, and ignores letter case only where lumo_file_names_follow_windows_rules says to.
 */
#include "manifest/exclude_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/test_files.h"
#include "platform/file_system.h"

using namespace std::string_literals;

namespace {

// Walks the list in order and checks that no entry carries a hash or a size.
std::vector<std::string> names_of(const vnt_exclude_list &list)
{
    std::vector<std::string> names;
    for (const vnt_file_manifest_entry *entry = list.entries; entry; entry = entry->next) {
        names.push_back(entry->name);
        EXPECT_EQ(nullptr, entry->hash);
        EXPECT_EQ(0, entry->size);
    }
    return names;
}

struct exclude_case {
    const char *label;
    std::string content;
    std::vector<std::string> names;
    std::string output;
};

// 1,500 characters, longer than the 1,023 that one line can hold.
const std::string long_name(1500, 'x');

// The overflow case shows that the rest of a cut line is dropped: "z" follows the cut name
// directly, with no entry made from the leftover 477 characters.
const exclude_case exclude_cases[] = {
    {"empty file", "", {}, ""},
    {"comments and blanks only", "# one\n\n   \n\t\n  # two\n", {}, ""},
    {"leading blanks skipped, trailing kept", "  a.txt\n\tdir/b.txt  \n", {"a.txt", "dir/b.txt  "}, ""},
    {"a later # is part of the name", "notes # keep\n", {"notes # keep"}, ""},
    {"CR LF line ends", "a\r\nb\r\n", {"a", "b"}, ""},
    {"NUL byte ends a line", "a\0b\nc"s, {"a", "b", "c"}, ""},
    {"line cut at 1,023 characters", long_name + "\nz\n", {long_name.substr(0, 1023), "z"},
     "Warning in fget_line(), string overflow.  String was:\n" + long_name.substr(0, 1023) + "\n"},
};

TEST(ExcludeListLoad, ReadsOneNamePerLine)
{
    for (const exclude_case &c : exclude_cases) {
        SCOPED_TRACE(c.label);
        test_folder folder;
        write_file(folder.file("update_exclude.lst"), c.content);
        vnt_exclude_list list;
        testing::internal::CaptureStdout();
        // The returned count must equal the number of names, and the only output expected is the
        // overflow warning.
        EXPECT_EQ(static_cast<int>(c.names.size()), list.load_file(folder.file("update_exclude.lst").c_str()));
        EXPECT_EQ(c.output, testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.names, names_of(list));
    }
}

TEST(ExcludeListLoad, MissingFileLeavesTheListEmptyAndSilent)
{
    test_folder folder;
    vnt_exclude_list list;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, list.load_file(folder.file("update_exclude.lst").c_str()));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, list.entries);
}

// Byte for byte on Linux; on Windows, whose file system upper-cases names, in any letter case.
TEST(ExcludeListContains, MatchesWholeNamesAsTheFileSystemDoes)
{
    test_folder folder;
    write_file(folder.file("update_exclude.lst"),
               "data/config.ini\nsettings.cfg  \nmaps\nnotes # keep\n/other//config.ini\n.\\maps\\a.map\n");
    vnt_exclude_list list;
    ASSERT_EQ(6, list.load_file(folder.file("update_exclude.lst").c_str()));
    // 1 where names follow Windows rules, else 0, so the mixed-case cases expect a match only
    // there.
    const int windows = lumo_file_names_follow_windows_rules;
    const struct {
        const char *name;
        int excluded;
    } cases[] = {
        {"data/config.ini", 1}, {"notes # keep", 1},    {"settings.cfg  ", 1}, {"settings.cfg", 0},
        {"DATA/config.ini", windows}, {"maps/level1.map", 0}, {"data", 0},     {"data/config.in", 0},
        // Every spelling of a name is that name, on either side.
        {"/data/config.ini", 1}, {"./data/config.ini", 1}, {"data//config.ini", 1}, {"data/./config.ini", 1},
        {"data\\config.ini", 1}, {"other/config.ini", 1}, {"//maps/./a.map", 1},   {"Other/config.ini", windows},
        {"Data/Config.INI", windows}, {"data/config.\xc3\x8fni", 0},
    };
    for (const auto &c : cases) {
        vnt_file_manifest_entry entry;
        // The entry borrows a string literal; it is given back the null name afterwards, so the
        // entry is never destroyed while it points at text it does not own.
        entry.name = const_cast<char *>(c.name);
        EXPECT_EQ(c.excluded, list.contains(&entry)) << c.name;
        entry.name = nullptr;
    }
}

TEST(ExcludeListContains, EmptyListExcludesNothing)
{
    vnt_exclude_list list;
    vnt_file_manifest_entry entry;
    entry.name = const_cast<char *>("a");
    EXPECT_EQ(0, list.contains(&entry));
    entry.name = nullptr;
}

} // namespace
