/*
 * Tests the manifest text format and the manifest held in memory: the line grammar of
 * parse_manifest_line, load_file reading whole files, find_entry lookups, the one recorded form of
 * file names, the check that a saved line reads back unchanged, save_file's fixed-width output,
 * update_entry's ordering, remove_missing_files pruning against disk, and saves that fail
 * part-way. Entries form a singly linked list from entries, with an index whose count has to stay
 * equal to the list length. Messages are printed to stdout, so each test captures stdout and
 * compares the whole text, blank lines included.
 */
#include "manifest/file_manifest.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "manifest/child_process.h"
#include "manifest/test_files.h"
#include "support/string_buffer.h"

using namespace std::string_literals;

namespace {

// The exact text save_file writes before any entry; every expected saved file is this plus its
// entry lines, so a change to the writer's header has to be made here too.
const std::string header =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

// 64 hex characters, the longest hash used here; the read-back test counts its full width against
// the line limit.
const std::string hash64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Expected stdout for a rejected line, e.g. label "file manifest", reason "bad or missing file
// size", line "0123456789 x c" gives "Syntax error in file manifest - bad or missing file size for
// line:\n0123456789 x c\n".
std::string syntax_error(const std::string &label, const std::string &reason, const std::string &line)
{
    return "Syntax error in " + label + " - " + reason + " for line:\n" + line + "\n";
}

// Expected stdout whenever save_file returns 0.
std::string save_error(const std::string &path)
{
    return "Error in vnt_file_manifest::save_file() - unable to save file '" + path + "'.\n";
}

// Expected stdout when a line is longer than the reader holds; the line shown is the part that was
// kept, not the whole line.
std::string fget_line_warning(const std::string &line)
{
    return "Warning in fget_line(), string overflow.  String was:\n" + line + "\n";
}

// Follows next from the head, so comparing the result checks list order as well as membership.
std::vector<std::string> names_of(const vnt_file_manifest &manifest)
{
    std::vector<std::string> names;
    for (const vnt_file_manifest_entry *entry = manifest.entries; entry; entry = entry->next)
        names.push_back(entry->name);
    return names;
}

// ASSERT_EQ in a void helper returns only from the helper on failure; the calling test goes on.
void add_entry(vnt_file_manifest *manifest, const char *hash, int32_t size, const char *name)
{
    vnt_file_manifest_entry source;
    source.hash = const_cast<char *>(hash);
    source.name = const_cast<char *>(name);
    source.size = size;
    ASSERT_EQ(1, manifest->update_entry(&source));
    source.hash = nullptr; // the texts belong to the caller
    source.name = nullptr;
}

// accepted is the expected return of parse_manifest_line; error is only the reason part of the
// syntax_error message.
struct line_case {
    const char *line;
    int accepted;
    const char *hash; // null: no entry
    int32_t size;
    const char *name;
    const char *error; // reason of the syntax error, or null
};

// In these cases leading blanks and tabs are skipped; empty, blank and '#' lines are accepted with
// no entry; a hash is taken only when its first ten characters are decimal digits, and it runs
// until a space or tab, so "\r" stays in it; the size takes an optional sign and digits, stops at
// the first other character ("12ab" gives 12) and has to fit in int32_t; the name is the rest of
// the line with inner and trailing blanks, '#' and '\r' kept as they are.
const line_case line_cases[] = {
    {"", 1, nullptr, 0, nullptr, nullptr},
    {" \t  ", 1, nullptr, 0, nullptr, nullptr},
    {"#", 1, nullptr, 0, nullptr, nullptr},
    {"  \t# 0123456789 1 commented", 1, nullptr, 0, nullptr, nullptr},
    {"0123456789 12 a b", 1, "0123456789", 12, "a b", nullptr},
    {" \t0123456789abcdef 7 dir/file.bin", 1, "0123456789abcdef", 7, "dir/file.bin", nullptr},
    {"0123456789ABCDEF 5 x", 1, "0123456789ABCDEF", 5, "x", nullptr},
    {"012345678A 5 x", 0, nullptr, 0, nullptr, "bad or missing hash field"},
    {"012345678 5 x", 0, nullptr, 0, nullptr, "bad or missing hash field"},
    {"012345678", 0, nullptr, 0, nullptr, "bad or missing hash field"},
    {"g123456789 5 x", 0, nullptr, 0, nullptr, "bad or missing hash field"},
    {"0123456789", 0, nullptr, 0, nullptr, "bad or missing file size"},
    {"0123456789 a12 x", 0, nullptr, 0, nullptr, "bad or missing file size"},
    {"0123456789 -a x", 0, nullptr, 0, nullptr, "bad or missing file size"},
    {"0123456789 - x", 0, nullptr, 0, nullptr, "bad or missing file size"},
    {"0123456789 -7 x", 1, "0123456789", -7, "x", nullptr},
    {"0123456789 +12 x", 1, "0123456789", 12, "x", nullptr},
    {"0123456789 + x", 1, "0123456789", 0, "x", nullptr},
    {"0123456789 12ab x", 1, "0123456789", 12, "x", nullptr},
    {"0123456789 0000000000002147483647 x", 1, "0123456789", 2147483647, "x", nullptr},
    {"0123456789 -2147483648 x", 1, "0123456789", INT32_MIN, "x", nullptr},
    {"0123456789 2147483648 x", 0, nullptr, 0, nullptr, "bad or missing file size"},
    {"0123456789 -2147483649 x", 0, nullptr, 0, nullptr, "bad or missing file size"},
    {"0123456789 99999999999999999999999 x", 0, nullptr, 0, nullptr, "bad or missing file size"},
    {"0123456789 12", 0, nullptr, 0, nullptr, "missing file name"},
    {"0123456789 12  \t ", 0, nullptr, 0, nullptr, "missing file name"},
    {"0123456789\t12\tinner  and trailing  ", 1, "0123456789", 12, "inner  and trailing  ", nullptr},
    {"0123456789 1 notes # not a comment", 1, "0123456789", 1, "notes # not a comment", nullptr},
    {"0123456789\r 3 x\r", 1, "0123456789\r", 3, "x\r", nullptr},
};

TEST(ManifestLineGrammar, AcceptsEntriesBlanksAndCommentsAndNamesEachError)
{
    for (const line_case &c : line_cases) {
        SCOPED_TRACE(c.line);
        // Starts as a non-null dummy so that a parse leaving no entry is seen to write nullptr; a
        // parsed entry belongs to the caller and is deleted below.
        vnt_file_manifest_entry *entry = reinterpret_cast<vnt_file_manifest_entry *>(1);
        testing::internal::CaptureStdout();
        int accepted = vnt_file_manifest::parse_manifest_line("file manifest", c.line, &entry);
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.accepted, accepted);
        EXPECT_EQ(c.error ? syntax_error("file manifest", c.error, c.line) : "", output);
        if (!c.hash) {
            EXPECT_EQ(nullptr, entry);
            continue;
        }
        ASSERT_NE(nullptr, entry);
        EXPECT_STREQ(c.hash, entry->hash);
        EXPECT_EQ(c.size, entry->size);
        EXPECT_STREQ(c.name, entry->name);
        EXPECT_EQ(nullptr, entry->next);
        delete entry;
    }
}

// The label is only used in the message, so the same bad line reports whichever source the caller
// names.
TEST(ManifestLineGrammar, NamesTheSourceGivenByTheLabel)
{
    vnt_file_manifest_entry *entry;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, vnt_file_manifest::parse_manifest_line("downloaded data", "  nothex 1 a", &entry));
    EXPECT_EQ(syntax_error("downloaded data", "bad or missing hash field", "  nothex 1 a"),
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, entry);
}

// result is load_file's return: the entry count in these cases, 0 for a file without entries, -1
// for a missing file or a bad line.
struct load_case {
    const char *label;
    std::string content;
    int result;
    std::vector<std::string> names;
    std::string output;
};

// 1,500 characters, more than one line the reader can hold.
const std::string long_name(1500, 'n');

// "0123456789 5 " is 13 characters, so with 1,010 more a line is 1,023 characters long; even that
// draws the overflow warning, and only those 1,023 characters are parsed, the rest being dropped
// and the next line read normally. After a NUL the bytes up to the line end are parsed as a line
// of their own. A bad line stops the load with -1 but keeps the entries read before it, and
// 4294967297 is refused rather than wrapped to 1.
const load_case load_cases[] = {
    {"empty file", "", 0, {}, ""},
    {"header only", header, 0, {}, ""},
    {"entries between comments", "# x\n0123456789 1 a\n\n  # y\n0123456789 2 b/c\n", 2, {"a", "b/c"}, ""},
    {"CR LF line ends", "0123456789 1 a\r\n0123456789 2 b\r\n", 2, {"a", "b"}, ""},
    {"no line end at the end", "0123456789 1 a\n0123456789 2 b", 2, {"a", "b"}, ""},
    {"NUL byte ends a line", "0123456789 1 ab\0# tail\n0123456789 2 c\n"s, 2, {"ab", "c"}, ""},
    {"NUL byte before a bad rest", "0123456789 1 ab\0zz\n0123456789 2 c\n"s, -1, {"ab"},
     syntax_error("file manifest", "bad or missing hash field", "zz")},
    {"bad line in the middle", "0123456789 1 a\n0123456789 2 b\n0123456789 x c\n0123456789 4 d\n", -1,
     {"a", "b"}, syntax_error("file manifest", "bad or missing file size", "0123456789 x c")},
    {"size beyond 32 bits", "0123456789 1 a\n0123456789 4294967297 b\n", -1, {"a"},
     syntax_error("file manifest", "bad or missing file size", "0123456789 4294967297 b")},
    {"line of 1,023 characters", "0123456789 5 " + long_name.substr(0, 1010) + "\n0123456789 6 z\n", 2,
     {long_name.substr(0, 1010), "z"}, fget_line_warning("0123456789 5 " + long_name.substr(0, 1010))},
    {"line cut at 1,023 characters", "0123456789 5 " + long_name + "\n0123456789 6 z\n", 2,
     {long_name.substr(0, 1010), "z"}, fget_line_warning("0123456789 5 " + long_name.substr(0, 1010))},
    {"hash cut at 1,023 characters", "0123456789" + long_name + " 5 x\n", -1, {},
     fget_line_warning("0123456789" + long_name.substr(0, 1013)) +
         syntax_error("file manifest", "bad or missing file size", "0123456789" + long_name.substr(0, 1013))},
};

// Each entry that was listed has to be reachable through find_entry as well, so the index is
// checked against the list.
TEST(FileManifestLoad, ReadsEveryLineFormFromDisk)
{
    for (const load_case &c : load_cases) {
        SCOPED_TRACE(c.label);
        test_folder folder;
        write_file(folder.file("update_manifest.lst"), c.content);
        vnt_file_manifest manifest;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, manifest.load_file(folder.file("update_manifest.lst").c_str()));
        EXPECT_EQ(c.output, testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.names, names_of(manifest));
        for (const std::string &name : c.names)
            EXPECT_NE(nullptr, manifest.find_entry(name.c_str())) << name;
    }
}

// A file that is not there gives -1 with no message and leaves the manifest empty.
TEST(FileManifestLoad, MissingFileGivesMinusOneSilently)
{
    test_folder folder;
    vnt_file_manifest manifest;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, manifest.load_file(folder.file("absent.lst").c_str()));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, manifest.entries);
}

// The return counts only the second file's entries, while the list and the index grow to three.
TEST(FileManifestLoad, SecondLoadAppendsBehindTheEntriesHeld)
{
    test_folder folder;
    write_file(folder.file("one.lst"), "0123456789 1 a\n0123456789 2 b\n");
    write_file(folder.file("two.lst"), "0123456789 3 c\n");
    vnt_file_manifest manifest;
    EXPECT_EQ(2, manifest.load_file(folder.file("one.lst").c_str()));
    EXPECT_EQ(1, manifest.load_file(folder.file("two.lst").c_str()));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names_of(manifest));
    EXPECT_EQ(3u, manifest.index.count);
}

// "b//c" is recorded as "b/c", so it names the entry already held; both are dropped and "d" stays.
// The return of 0 matches the entry count, two before the load and two after.
TEST(FileManifestLoad, ANameHeldBeforeTheLoadAndNamedAgainIsDroppedWithItsTwin)
{
    test_folder folder;
    write_file(folder.file("one.lst"), "0123456789 1 a\n0123456789 2 b/c\n");
    write_file(folder.file("two.lst"), "0123456789 3 d\n0123456789 4 b//c\n");
    vnt_file_manifest manifest;
    EXPECT_EQ(2, manifest.load_file(folder.file("one.lst").c_str()));
    EXPECT_EQ(0, manifest.load_file(folder.file("two.lst").c_str()));
    EXPECT_EQ((std::vector<std::string>{"a", "d"}), names_of(manifest));
    EXPECT_EQ(2u, manifest.index.count);
    EXPECT_EQ(nullptr, manifest.find_entry("b/c"));
}

// Lookups are case-sensitive, a trailing blank is part of the name, a folder name finds none of
// the files below it, and an empty name finds nothing.
TEST(FileManifestFind, FindsExactNamesOnly)
{
    test_folder folder;
    write_file(folder.file("m.lst"), "0123456789 1 Data/A.bin\n0123456789 2 data/a.bin \n0123456789 3 dir/x\n");
    vnt_file_manifest manifest;
    ASSERT_EQ(3, manifest.load_file(folder.file("m.lst").c_str()));
    ASSERT_NE(nullptr, manifest.find_entry("Data/A.bin"));
    EXPECT_EQ(1, manifest.find_entry("Data/A.bin")->size);
    ASSERT_NE(nullptr, manifest.find_entry("data/a.bin "));
    EXPECT_EQ(2, manifest.find_entry("data/a.bin ")->size);
    EXPECT_EQ(nullptr, manifest.find_entry("data/a.bin"));
    EXPECT_EQ(nullptr, manifest.find_entry("dir"));
    EXPECT_EQ(nullptr, manifest.find_entry(""));
}

// Leading separators, empty steps, "." steps and a trailing separator are dropped and backslashes
// read as slashes, while ".." and names with blanks stay as they are. A name whose form would be
// empty ("/", "./", "") comes back unchanged.
TEST(RecordedFileName, DropsLeadingSeparatorsEmptyAndDotStepsAndReadsBackslashAsSlash)
{
    const struct {
        const char *name, *recorded;
    } cases[] = {
        {"data/config.ini", "data/config.ini"},   {"/data/config.ini", "data/config.ini"},
        {"./data/config.ini", "data/config.ini"}, {"data//config.ini", "data/config.ini"},
        {"data/./config.ini", "data/config.ini"}, {"\\\\data\\config.ini", "data/config.ini"},
        {"data/", "data"},                        {"a b /.c/ d", "a b /.c/ d"},
        {"../x", "../x"},                         {"/", "/"}, // an empty form keeps the name
        {"./", "./"},                             {"", ""},
    };
    for (const auto &c : cases) {
        lumo_string_buffer buffer;
        EXPECT_STREQ(c.recorded, vnt_recorded_file_name(c.name, &buffer)) << c.name;
    }
    // A form that would not fit the buffer is not cut: the name itself comes back, and the
    // buffer reports no overflow.
    const std::string long_name = "/" + std::string(LUMO_STRING_BUFFER_CAPACITY, 'n');
    lumo_string_buffer buffer;
    testing::internal::CaptureStdout();
    // EXPECT_EQ on two const char pointers compares addresses, so this proves the very pointer
    // passed in is returned rather than a copy of it.
    EXPECT_EQ(long_name.c_str(), vnt_recorded_file_name(long_name.c_str(), &buffer));
    // The capture spans clear() as well as the call, so the empty output covers both.
    buffer.clear();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// A 1,023-character line already draws the overflow warning in load_cases, so a saved line has to
// stay at 1,022 characters. The longest name here is 1022 - 64 - 1 - 10 - 1 = 946 characters.
TEST(ManifestLineReadsBack, RefusesWhatTheReaderWouldCutSplitOrChange)
{
    const std::string hash = hash64;
    // hash, one space, "%10d", one space, name: 1,022 characters at most.
    const std::string longest_name(1022 - 64 - 1 - 10 - 1, 'n');
    // Refused in these cases: an empty name, a leading blank, CR, LF, tab or DEL in the name, a
    // hash with a control character or blank, a hash of fewer than ten characters or not starting
    // with ten digits, and a null hash. UTF-8 bytes above 0x7f are let through.
    const struct {
        std::string name, hash;
        int32_t size;
        int reads_back;
    } cases[] = {
        {"data/a.bin", hash, 5, 1},
        {"name with spaces ", hash, -7, 1},
        {longest_name, hash, 5, 1},
        {longest_name + "n", hash, 5, 0},
        {longest_name, hash, INT32_MIN, 0}, // the size field takes 11 characters
        {longest_name.substr(1), hash, INT32_MIN, 1},
        {"", hash, 5, 0},
        {" leading blank", hash, 5, 0},
        {"a\rb", hash, 5, 0},
        {"a\nb", hash, 5, 0},
        {"tab\tname", hash, 5, 0},
        {"del\x7f", hash, 5, 0},
        {"caf\xc3\xa9", hash, 5, 1},
        {"x", hash + "\x01", 5, 0},
        {"x", hash + " more", 5, 0},
        {"x", "0123456789X", 5, 1},
        {"x", "012345678", 5, 0},
        {"x", "ABCDEF0123", 5, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.reads_back, vnt_manifest_line_reads_back(c.name.c_str(), c.hash.c_str(), c.size))
            << c.name << " " << c.hash << " " << c.size;
    EXPECT_EQ(0, vnt_manifest_line_reads_back("x", nullptr, 1));
}

// "data/x", "/data/x" and "data/./x" all record as "data/x", and all of them are dropped. Lookups
// apply the same form, so "/a/./b" and "a\\b" both find "a/b".
TEST(FileManifestLoad, NamesAreRecordedInOneFormAndANameHeldTwiceIsDropped)
{
    test_folder folder;
    // An older updater kept "data/x" and "/data/x" apart: which version is installed is unknown.
    write_file(folder.file("m.lst"), "0123456789 1 ./a//b\n0123456789 2 data/x\n0123456789 3 \\c\n"
                                     "0123456789 4 /data/x\n0123456789 5 d\n0123456789 6 data/./x\n");
    vnt_file_manifest manifest;
    EXPECT_EQ(3, manifest.load_file(folder.file("m.lst").c_str()));
    EXPECT_EQ((std::vector<std::string>{"a/b", "c", "d"}), names_of(manifest));
    EXPECT_EQ(3u, manifest.index.count);
    EXPECT_EQ(nullptr, manifest.find_entry("data/x"));
    ASSERT_NE(nullptr, manifest.find_entry("/a/./b"));
    EXPECT_EQ(1, manifest.find_entry("a\\b")->size);

    // Recording under any spelling updates the one entry.
    vnt_file_manifest_entry *source = vnt_new_manifest_entry("//a/b", hash64.c_str(), 9);
    // "//a/b" names the held "a/b", whose hash and size change while it keeps its place.
    EXPECT_EQ(1, manifest.update_entry(source));
    vnt_free_manifest_entries(source);
    source = vnt_new_manifest_entry("./data\\x", hash64.c_str(), 7);
    // "data/x" was dropped at load, so this is a new entry and goes to the front.
    EXPECT_EQ(1, manifest.update_entry(source));
    vnt_free_manifest_entries(source);
    EXPECT_EQ((std::vector<std::string>{"data/x", "a/b", "c", "d"}), names_of(manifest));
    EXPECT_EQ(9, manifest.find_entry("a/b")->size);
    EXPECT_EQ(hash64, manifest.find_entry("a/b")->hash);
    EXPECT_EQ(7, manifest.find_entry("/data/x")->size);
}

// Entries are written newest first, the reverse of the order they were added. The size is
// right-aligned in ten columns, and INT32_MIN's eleven characters push its name one column right.
// A save that succeeds leaves no "<path>.tmp" behind.
TEST(FileManifestSave, WritesTheHeaderAndOneFixedWidthLinePerEntry)
{
    test_folder folder;
    vnt_file_manifest manifest;
    add_entry(&manifest, hash64.c_str(), 0, "x");
    add_entry(&manifest, "fedcba9876543210fedcba9876543210", INT32_MIN, "b c ");
    add_entry(&manifest, "0123456789abcdef0123", 1234, "data/a.bin");
    add_entry(&manifest, "0123456789abcdef0123", 2147483647, "big");
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, manifest.save_file(folder.file("update_manifest.lst").c_str()));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(header +
                  "0123456789abcdef0123 2147483647 big\n"
                  "0123456789abcdef0123       1234 data/a.bin\n"
                  "fedcba9876543210fedcba9876543210 -2147483648 b c \n" +
                  hash64 + "          0 x\n",
              read_whole_file(folder.file("update_manifest.lst")));
    EXPECT_FALSE(file_exists(folder.file("update_manifest.lst.tmp")));
}

// With no entries, save still succeeds and writes the header alone.
TEST(FileManifestSave, EmptyManifestIsTheHeaderAlone)
{
    test_folder folder;
    vnt_file_manifest manifest;
    EXPECT_EQ(1, manifest.save_file(folder.file("m.lst").c_str()));
    EXPECT_EQ(header, read_whole_file(folder.file("m.lst")));
}

// On load the CR of a CR LF end, a leading tab and extra blanks between fields are dropped, while
// blanks and a tab at the end of a name stay; comments are not kept. The second save repeats the
// first byte for byte, so a saved file loads and saves back unchanged.
TEST(FileManifestSave, RoundTripKeepsBlanksInNamesAndTheFileOrder)
{
    test_folder folder;
    write_file(folder.file("in.lst"), "0123456789abcdefabcd 10 trailing  \r\n"
                                      "\t0123456789abcdefabcd  -3   inner  name\t\n"
                                      "# comment\n"
                                      "0123456789abcdefabcd 7 last\n");
    vnt_file_manifest manifest;
    ASSERT_EQ(3, manifest.load_file(folder.file("in.lst").c_str()));
    ASSERT_EQ(1, manifest.save_file(folder.file("out.lst").c_str()));
    const std::string saved = header +
                              "0123456789abcdefabcd         10 trailing  \n"
                              "0123456789abcdefabcd         -3 inner  name\t\n"
                              "0123456789abcdefabcd          7 last\n";
    EXPECT_EQ(saved, read_whole_file(folder.file("out.lst")));

    vnt_file_manifest reloaded;
    ASSERT_EQ(3, reloaded.load_file(folder.file("out.lst").c_str()));
    EXPECT_EQ((std::vector<std::string>{"trailing  ", "inner  name\t", "last"}), names_of(reloaded));
    ASSERT_EQ(1, reloaded.save_file(folder.file("again.lst").c_str()));
    EXPECT_EQ(saved, read_whole_file(folder.file("again.lst")));
}

// New entries go in front of the list, the newest at the top, while updating "b" changes its hash
// and size but not its place.
TEST(FileManifestUpdate, NewEntriesGoFirstNewestAtTheTopAndKnownOnesStayInPlace)
{
    test_folder folder;
    write_file(folder.file("m.lst"), "0123456789aaaaaaaaaa 1 a\n0123456789bbbbbbbbbb 2 b\n");
    vnt_file_manifest manifest;
    ASSERT_EQ(2, manifest.load_file(folder.file("m.lst").c_str()));
    add_entry(&manifest, "0123456789cccccccccc", 3, "c");
    add_entry(&manifest, "0123456789dddddddddd", 4, "d");
    add_entry(&manifest, "0123456789eeeeeeeeee", 50, "b");
    EXPECT_EQ(4u, manifest.index.count);
    ASSERT_EQ(1, manifest.save_file(folder.file("m.lst").c_str()));
    EXPECT_EQ(header +
                  "0123456789dddddddddd          4 d\n"
                  "0123456789cccccccccc          3 c\n"
                  "0123456789aaaaaaaaaa          1 a\n"
                  "0123456789eeeeeeeeee         50 b\n",
              read_whole_file(folder.file("m.lst")));
}

// Each new hash, longer or shorter than the one before, replaces it whole; no tail of the older
// text shows in the entry or the saved line, and "b" is never touched.
TEST(FileManifestUpdate, AHashTextOfAnyLengthReplacesTheOldOneWhole)
{
    const struct {
        const char *label, *hash;
    } cases[] = {
        {"same length", "0123456789ffffffffff"},
        {"longer", "0123456789ffffffffff0123456789ffffffffff0123456789ffffffffff0123"},
        {"shorter", "0123456789eeeeeeeeee"},
        {"longer again", "0123456789abcdef0123456789abcdef"},
    };
    test_folder folder;
    write_file(folder.file("m.lst"), "0123456789aaaaaaaaaa 1 a\n0123456789bbbbbbbbbb 2 b\n");
    vnt_file_manifest manifest;
    ASSERT_EQ(2, manifest.load_file(folder.file("m.lst").c_str()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        add_entry(&manifest, c.hash, 7, "a");
        ASSERT_NE(nullptr, manifest.find_entry("a"));
        EXPECT_STREQ(c.hash, manifest.find_entry("a")->hash);
        EXPECT_STREQ("0123456789bbbbbbbbbb", manifest.find_entry("b")->hash);
        ASSERT_EQ(1, manifest.save_file(folder.file("m.lst").c_str()));
        EXPECT_EQ(header + c.hash + "          7 a\n0123456789bbbbbbbbbb          2 b\n",
                  read_whole_file(folder.file("m.lst")));
    }
}

// A hash under 20 characters is reported (the message ends with a blank line) but still written,
// and the save returns 1.
TEST(FileManifestSave, ReportsHashesShorterThanTwentyAndWritesThemAnyway)
{
    test_folder folder;
    vnt_file_manifest manifest;
    add_entry(&manifest, "0123456789abcdefabcd", 1, "twenty");
    add_entry(&manifest, "0123456789abcdefabc", 2, "nineteen");
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, manifest.save_file(folder.file("m.lst").c_str()));
    EXPECT_EQ("Error in vnt_file_manifest::save_file(), file 'nineteen' had short hash len of 19.\n\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(header +
                  "0123456789abcdefabc          2 nineteen\n"
                  "0123456789abcdefabcd          1 twenty\n",
              read_whole_file(folder.file("m.lst")));
}

// An entry stays only if its file exists under base with exactly the recorded size and is not a
// folder; "KEPT.BIN" names no file, since names are matched case-sensitively. The returned count
// matches the entries that are left.
TEST(FileManifestPrune, DropsDeletedResizedAndDirectoryEntries)
{
    test_folder folder;
    const std::string base = folder.file("game");
    write_file(base + "/kept.bin", "12345");
    write_file(base + "/sub dir/kept too ", "");
    write_file(base + "/resized.bin", "123");
    std::filesystem::create_directories(base + "/folder");
    write_file(folder.file("m.lst"), "0123456789 5 kept.bin\n"
                                     "0123456789 0 sub dir/kept too \n"
                                     "0123456789 4 resized.bin\n"
                                     "0123456789 0 deleted.bin\n"
                                     "0123456789 4096 folder\n"
                                     "0123456789 5 KEPT.BIN\n");
    vnt_file_manifest manifest;
    ASSERT_EQ(6, manifest.load_file(folder.file("m.lst").c_str()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(2, manifest.remove_missing_files(base.c_str()));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ((std::vector<std::string>{"kept.bin", "sub dir/kept too "}), names_of(manifest));
    EXPECT_EQ(2u, manifest.index.count);
    EXPECT_EQ(nullptr, manifest.find_entry("resized.bin"));
    EXPECT_EQ(nullptr, manifest.find_entry("folder"));
    EXPECT_NE(nullptr, manifest.find_entry("kept.bin"));
}

// The entries of one folder usually follow each other; when they do not, or a folder is missing
// or is a file, every entry is still judged by its own file.
TEST(FileManifestPrune, EntriesOfFoldersInAnyOrderAreEachJudgedByTheirOwnFile)
{
    test_folder folder;
    const std::string base = folder.file("game");
    write_file(base + "/a/1.bin", "1");
    write_file(base + "/a/2.bin", "22");
    write_file(base + "/b/1.bin", "1");
    write_file(base + "/b/c/1.bin", "1");
    write_file(base + "/file", "f");
    write_file(folder.file("m.lst"), "0123456789 1 a/1.bin\n"
                                     "0123456789 1 b/1.bin\n"
                                     "0123456789 2 a/2.bin\n"
                                     "0123456789 1 a/3.bin\n"
                                     "0123456789 1 gone/1.bin\n"
                                     "0123456789 1 b/c/1.bin\n"
                                     "0123456789 1 gone/2.bin\n"
                                     "0123456789 1 file/1.bin\n"
                                     "0123456789 9 b/c/1.bin2\n"
                                     "0123456789 1 b/1.bin2\n"
                                     "0123456789 2 a/1.bin\n");
    vnt_file_manifest manifest;
    ASSERT_EQ(9, manifest.load_file(folder.file("m.lst").c_str()));
    EXPECT_EQ(3, manifest.remove_missing_files(base.c_str()));
    EXPECT_EQ((std::vector<std::string>{"b/1.bin", "a/2.bin", "b/c/1.bin"}), names_of(manifest));
    EXPECT_EQ(3u, manifest.index.count);
}

// The working directory belongs to the whole process, so it is restored after the loop.
TEST(FileManifestPrune, NullOrEmptyBaseMeansTheCurrentDirectory)
{
    test_folder folder;
    write_file(folder.file("here.bin"), "ab");
    const char *bases[] = {nullptr, ""};
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path);
    for (const char *base : bases) {
        vnt_file_manifest manifest;
        add_entry(&manifest, "0123456789", 2, "here.bin");
        add_entry(&manifest, "0123456789", 2, "gone.bin");
        EXPECT_EQ(1, manifest.remove_missing_files(base));
        EXPECT_EQ((std::vector<std::string>{"here.bin"}), names_of(manifest));
    }
    std::filesystem::current_path(previous);
}

// Saving a manifest of about 20 KB over a previous one while the file system refuses part or
// all of it, or the previous file may not be written: it must stay byte for byte and no
// temporary file may be left.
struct save_fault {
    // Each fault changes the user, the limits or the mounts of the whole process, and those
    // changes cannot all be undone, so they are applied only inside run_in_child's lambda.
    const char *label;
    int (*before_previous)(const std::string &folder); // runs before the previous file is written
    int (*before_save)(const std::string &folder);     // then the fault is switched on
};

int nothing(const std::string &) { return 0; }

// A new mount namespace with mounts made private keeps the 16 KiB tmpfs from being seen outside
// it. Mounting needs privilege; a failure returns nonzero and the lambda gives 100, which fails
// the status check. The previous file is then written inside the tmpfs, which is why the test body
// expects to read nothing at the path afterwards.
int mount_small_file_system(const std::string &folder)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 1;
    return mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") != 0;
}

// The group has to change first, since after setuid the process can no longer change its group.
int become_nobody()
{
    return setgid(65534) != 0 || setuid(65534) != 0;
}

// The folder keeps its owner with mode 0755, so the new user cannot create any file there, not
// even the temporary one.
int drop_to_nobody(const std::string &folder)
{
    return chmod(folder.c_str(), 0755) != 0 || become_nobody();
}

// The folder is writeable by all and only the file is read-only; the expectation is that save
// still fails and leaves nothing behind.
int make_file_read_only_for_nobody(const std::string &folder)
{
    return chmod(folder.c_str(), 0777) != 0 || chmod((folder + "/update_manifest.lst").c_str(), 0444) != 0 ||
           become_nobody();
}

// With SIGXFSZ ignored, passing the limit makes the write fail instead of killing the process.
// 8,192 bytes is above the previous file but below the roughly 20 KB of the 200 entries.
int limit_file_size(const std::string &)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {8192, 8192};
    return setrlimit(RLIMIT_FSIZE, &limit);
}

// Needs mount_small_file_system first, so that the folder is a mount point in the private
// namespace.
int remount_read_only(const std::string &folder)
{
    return mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
}

const save_fault save_faults[] = {
    {"folder not writeable by the user", nothing, drop_to_nobody},
    {"manifest file read-only in a writeable folder", nothing, make_file_read_only_for_nobody},
    {"file size limit reached part-way", nothing, limit_file_size},
    {"file system full part-way", mount_small_file_system, nothing},
    {"file system read-only", mount_small_file_system, remount_read_only},
};

// 200 lines of about 90 bytes each give roughly 18 KB plus the header, more than either the 16 KiB
// tmpfs or the 8,192-byte limit lets through.
TEST(FileManifestSave, FailureKeepsThePreviousFileByteForByte)
{
    const std::string previous = header + "0123456789abcdefabcd          3 old\n";
    for (const save_fault &fault : save_faults) {
        SCOPED_TRACE(fault.label);
        test_folder folder;
        const std::string path = folder.file("update_manifest.lst");
        int status;
        std::string output = run_in_child(
            [&]() {
                if (fault.before_previous(folder.path) != 0)
                    return 100;
                write_file(path, previous);
                if (fault.before_save(folder.path) != 0)
                    return 101;
                vnt_file_manifest manifest;
                for (int i = 0; i < 200; i++)
                    add_entry(&manifest, hash64.c_str(), i, ("data/file" + std::to_string(i)).c_str());
                int saved = manifest.save_file(path.c_str());
                printf("saved %d, previous %s, temporary %s\n", saved,
                       read_whole_file(path) == previous ? "kept" : "changed",
                       file_exists(path + ".tmp") ? "left" : "removed");
                return 0;
            },
            &status);
        // Status 0 means the lambda ran to its end; 100 or 101 means a fault could not be set up.
        EXPECT_EQ(0, status);
        EXPECT_EQ(save_error(path) + "saved 0, previous kept, temporary removed\n", output);
        // Only faults set up after the previous file was written leave it visible here; the tmpfs
        // ones hid it inside their namespace.
        EXPECT_EQ(fault.before_previous == nothing ? previous : "", read_whole_file(path));
    }
}

// "taken" is a non-empty folder, so it cannot be replaced, and "missing/" does not exist, so the
// file cannot be created; in both cases no temporary file is left and the folder's contents stay.
TEST(FileManifestSave, FailureToReplaceOrCreateKeepsWhatWasThere)
{
    test_folder folder;
    vnt_file_manifest manifest;
    add_entry(&manifest, hash64.c_str(), 1, "a");
    write_file(folder.file("taken/inside"), "x");
    const std::string paths[] = {folder.file("taken"), folder.file("missing/m.lst")};
    for (const std::string &path : paths) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, manifest.save_file(path.c_str()));
        EXPECT_EQ(save_error(path), testing::internal::GetCapturedStdout());
        EXPECT_FALSE(file_exists(path + ".tmp"));
    }
    EXPECT_EQ("x", read_whole_file(folder.file("taken/inside")));
}

} // namespace
