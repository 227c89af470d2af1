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
        {"lpt0.txt", 1},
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
