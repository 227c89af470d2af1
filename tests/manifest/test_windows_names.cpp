// The names Windows cannot hold as they are or reads as something else: refused in releases
// (fernwheel-publish) everywhere and by the Windows updater.
#include "manifest/windows_names.h"

#include <gtest/gtest.h>

#include <string>

TEST(WindowsNames, EveryStepIsJudged)
{
    struct name_case {
        std::string name;
        int safe;
    };
    const name_case cases[] = {
        {"data/config.ini", 1},
        {"/data\\textures/stone.dds", 1},
        {"./data/./x", 1},           // "." steps are no names of their own
        {"a/../b", 1},               // ".." is refused by the updater's own rule, not this one
        {"\xc3\xa9t\xc3\xa9/ \xe6\x97\xa5.txt", 1}, // UTF-8 and a leading blank are fine
        {"console.log", 1},
        {"com10", 1},
        {"lpt0.txt", 0},             // "0" is a device digit too
        {"COM0", 0},
        {"NUL .txt", 0},             // blanks before the "." are dropped
        {"nul  ", 0},
        {"com\xc2\xb9.log", 0},      // superscript one
        {"LPT\xc2\xb2", 0},          // superscript two
        {"Com\xc2\xb3.x.y", 0},      // superscript three
        {"com\xe2\x81\xb4", 1},      // superscript four is no device digit
        {"com\xc2\xb9x", 1},
        {"CONIN$", 0},
        {"conout$.txt", 0},
        {"d/Conin$ .log", 0},
        {"conin", 1},
        {"conout$$", 1},
        {"nul x.txt", 1},
        {"com", 1},
        {"lpt", 1},
        {"c.nul", 1},
        {"nul.d/x", 0},              // the part before the first "." counts: "nul.d" is NUL
        {"C:x", 0},
        {"C:/x", 0},
        {"data/file.txt:stream", 0},
        {"CON", 0},
        {"con", 0},
        {"data/nul.txt", 0},
        {"Aux.tar.gz", 0},
        {"prn", 0},
        {"COM1", 0},
        {"lpt9.log", 0},
        {"data./x", 0},
        {"data/x.", 0},
        {"data/x ", 0},
        {"data /x", 0},
        {"a<b", 0},
        {"a>b", 0},
        {"a\"b", 0},
        {"a|b", 0},
        {"a?b", 0},
        {"a*b", 0},
        {"a\tb", 0},
        {"a\x1f" "b", 0},
        {"a\x7f" "b", 0},
    };
    for (const name_case &c : cases)
        EXPECT_EQ(c.safe, vnt_windows_name_is_safe(c.name.c_str())) << c.name;
    EXPECT_EQ(0, vnt_windows_step_is_safe("nul.d", 5));
    EXPECT_EQ(1, vnt_windows_step_is_safe("nul.d", 2)); // a length, not the zero byte, ends the step
}

TEST(WindowsNames, WellFormedUtf8Only)
{
    const struct {
        const char *text;
        int utf8;
    } cases[] = {
        {"", 1},
        {"plain", 1},
        {"\xc3\xa9t\xc3\xa9", 1},
        {"\xe6\x97\xa5", 1},
        {"\xf0\x9f\x98\x80", 1},          // U+1F600
        {"\xf4\x8f\xbf\xbf", 1},          // U+10FFFF
        {"\xed\x9f\xbf", 1},               // U+D7FF
        {"\xee\x80\x80", 1},               // U+E000
        {"caf\xe9", 0},                     // Latin-1
        {"\xc3", 0},                         // cut short
        {"\xe6\x97", 0},
        {"\xc3\x28", 0},                     // no continuation byte
        {"\xa9", 0},                         // a lone continuation byte
        {"\xc0\xaf", 0},                     // overlong
        {"\xc1\xbf", 0},
        {"\xe0\x9f\xbf", 0},
        {"\xf0\x8f\xbf\xbf", 0},
        {"\xed\xa0\x80", 0},                 // surrogate
        {"\xed\xbf\xbf", 0},
        {"\xf4\x90\x80\x80", 0},             // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"\xff", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.utf8, vnt_is_utf8(c.text)) << c.text;
}

TEST(WindowsNames, NamesCompareAsTheFileSystemDoes)
{
    EXPECT_EQ(0, vnt_compare_file_names("Data/A.pak", "Data/A.pak", 0));
    EXPECT_NE(0, vnt_compare_file_names("Data/A.pak", "data/a.PAK", 0));
    EXPECT_EQ(0, vnt_compare_file_names("Data/A.pak", "data/a.PAK", 1));
    EXPECT_NE(0, vnt_compare_file_names("\xc3\xa9", "\xc3\x89", 1)); // ASCII letters only
    EXPECT_NE(0, vnt_compare_file_names("a[", "a{", 1));
    EXPECT_LT(vnt_compare_file_names("a", "ab", 1), 0);
    EXPECT_GT(vnt_compare_file_names("b", "A", 1), 0);
    EXPECT_LT(vnt_compare_file_names("B", "a", 0), 0);
    EXPECT_EQ(1, vnt_file_name_starts_with("TMP/x", "tmp", 1));
    EXPECT_EQ(0, vnt_file_name_starts_with("TMP/x", "tmp", 0));
    EXPECT_EQ(0, vnt_file_name_starts_with("tm", "tmp", 1));
}
