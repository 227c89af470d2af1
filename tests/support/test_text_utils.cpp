/*
 * Tests the text helpers. fget_line reads one line of a FILE into a bounded buffer, next_arg finds
 * the second word of a text, and parse_int reads a leading decimal integer. word_equals,
 * word_in_list and keyword_prefix_length compare words regardless of letter case. Files come from
 * a temporary-file wrapper positioned at their start, and where a helper prints a warning or
 * error, stdout is captured with the log mask set to 0 so the message appears. Words end at a
 * space, tab or line feed; the cases pin that a carriage return belongs to the word.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/log.h"
#include "support/text_utils.h"

namespace {

// fget_line prints this, then the kept text and a line feed, whenever a line fills the buffer.
const char *const overflow_warning = "Warning in fget_line(), string overflow.  String was:\n";

// A temporary file holding content, positioned at its start.
class TextFile {
public:
    FILE *file;
    // tmpfile gives a file that is deleted when closed, so the destructor's fclose also removes
    // it.
    explicit TextFile(const std::string &content) : file(tmpfile()) {
        fwrite(content.data(), 1, content.size(), file);
        rewind(file);
    }
    ~TextFile() { fclose(file); }
};

class FgetLine : public testing::Test {
protected:
    char buffer[1024];
    void SetUp() override { lumo_log_set_mask(0); }
};

TEST_F(FgetLine, LinesEndAtLineFeedCarriageReturnOrNul) {
    const char content[] = "one\ntwo\r\n\nfour\0five";
    // Subtracting one drops only the literal's own terminating zero; the embedded NUL stays and
    // ends the line "four".
    TextFile text(std::string(content, sizeof content - 1));
    // "\r\n" gives "two" and then an empty line for its line feed, and the blank line after it
    // gives another empty line. "five" ends at the end of the file.
    const char *lines[] = {"one", "two", "", "", "four", "five"};
    testing::internal::CaptureStdout();
    for (const char *line : lines) {
        // fget_line returns the stored length plus one, so an empty line gives 1 and only the end
        // of the file gives 0.
        EXPECT_EQ(static_cast<int>(strlen(line)) + 1, fget_line(text.file, buffer, sizeof buffer));
        EXPECT_STREQ(line, buffer);
    }
    EXPECT_EQ(0, fget_line(text.file, buffer, sizeof buffer));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(FgetLine, CarriageReturnLineFeedGivesAnEmptyLineAfterEachLine) {
    TextFile text("a\r\n");
    EXPECT_EQ(2, fget_line(text.file, buffer, sizeof buffer));
    EXPECT_STREQ("a", buffer);
    // The line feed after the carriage return is read as a line of its own.
    EXPECT_EQ(1, fget_line(text.file, buffer, sizeof buffer));
    EXPECT_STREQ("", buffer);
    EXPECT_EQ(0, fget_line(text.file, buffer, sizeof buffer));
}

TEST_F(FgetLine, EndOfFileLeavesTheBufferUntouched) {
    TextFile text("");
    // Filling with '#' shows that at the end of the file not even a terminating zero is written.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(0, fget_line(text.file, buffer, sizeof buffer));
    EXPECT_EQ('#', buffer[0]);
}

TEST_F(FgetLine, LongLinesAreCutAtTheBufferWithAWarning) {
    // A 1024-byte buffer fits at most 1023 characters and the zero. A line reaching 1023 draws the
    // warning, and the rest of a longer line is skipped so that the next call starts at "next".
    struct {
        int length;
        int stored;
        bool warned;
    } cases[] = {
        {1022, 1022, false},
        {1023, 1023, true}, // fills the buffer although nothing is lost
        {1500, 1023, true},
    };
    for (const auto &c : cases) {
        std::string line(static_cast<size_t>(c.length), 'x');
        line[0] = 'a'; // so that a cut shows which end was kept
        TextFile text(line + "\nnext\n");
        testing::internal::CaptureStdout();
        // The return still follows the length-plus-one rule for the cut text: 1023 + 1 = 1024 for
        // both longer cases.
        EXPECT_EQ(c.stored + 1, fget_line(text.file, buffer, sizeof buffer));
        std::string kept = line.substr(0, static_cast<size_t>(c.stored));
        EXPECT_EQ(kept, buffer);
        EXPECT_EQ(c.warned ? overflow_warning + kept + "\n" : "", testing::internal::GetCapturedStdout());
        EXPECT_EQ(5, fget_line(text.file, buffer, sizeof buffer)) << "positioned after the line end";
        EXPECT_STREQ("next", buffer);
    }
}

TEST_F(FgetLine, BufferSizeBelowTwoTouchesNothing) {
    TextFile text("line\n");
    // Sizes of 1 or below leave no room for a character and its zero. Nothing is written on either
    // side of the pointer and nothing is read, so the file position stays 0.
    for (int size : {1, 0, -5}) {
        char small[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(0, fget_line(text.file, small + 1, size)) << size;
        EXPECT_EQ(std::string(4, '#'), std::string(small, 4));
        EXPECT_EQ(0, ftell(text.file));
    }
}

TEST(NextArg, FindsTheSecondWord) {
    // next_arg returns a pointer into the same text at the second word, skipping blanks before and
    // after the first word. It returns null when no second word follows.
    struct {
        const char *text;
        const char *next; // null: none
    } cases[] = {
        {"a b", "b"},        {"first  second third", "second third"},
        {"  lead next", "next"}, {"a\tb\nc", "b\nc"},
        {"a\r b", "b"},      // a carriage return belongs to its word
        {"one", nullptr},    {"one  \t", nullptr},
        {"   ", nullptr},    {"", nullptr},
    };
    for (const auto &c : cases) {
        const char *found = next_arg(c.text);
        if (!c.next)
            EXPECT_EQ(nullptr, found) << c.text;
        else
            EXPECT_STREQ(c.next, found) << c.text;
    }
    lumo_log_set_mask(0);
    testing::internal::CaptureStdout();
    // A null text is logged as an error and gives null.
    EXPECT_EQ(nullptr, next_arg(static_cast<const char *>(nullptr)));
    EXPECT_EQ("Error in next_arg(), NULL pointer passed in.\n", testing::internal::GetCapturedStdout());
}

TEST(ParseInt, AcceptsTextThatBeginsLikeADecimalInteger) {
    // Only the start of the text must look like an integer: "+" alone counts as 0, while "-" alone
    // and a leading blank fail. A failure must leave value at the -1 preset in the loop.
    struct {
        const char *text;
        int result;
        int value;
    } cases[] = {
        {"12 name", 1, 12}, {"0", 1, 0},        {"+7", 1, 7},       {"+", 1, 0},
        {"-5x", 1, -5},     {"007", 1, 7},
        {"99999999999", 1, INT_MAX},  // out of range: held at the limit, never wrapped
        {"-99999999999", 1, INT_MIN},
        {"-x", 0, -1},      {"-", 0, -1},       {" 5", 0, -1},      {"x5", 0, -1},
        {"", 0, -1},        {nullptr, 0, -1},
    };
    for (const auto &c : cases) {
        int value = -1;
        EXPECT_EQ(c.result, parse_int(c.text, &value)) << (c.text ? c.text : "null");
        EXPECT_EQ(c.value, value) << (c.text ? c.text : "null");
    }
    // A null destination for the value is allowed; the result is still returned.
    EXPECT_EQ(1, parse_int("3", nullptr));
}

// Two texts and what a comparison of them gives.
struct text_pair_case {
    std::string first;
    std::string second;
    int result;
};

// Texts of 399 and 400 characters fall on either side of the word length limit that the cases
// below pin.
const std::string long399(399, 'w'), long400(400, 'w');

TEST(WordEquals, ComparesFirstWordsCaseFolded) {
    const text_pair_case cases[] = {
        {"Content-Length:", "content-length: 1234", 1},
        {"-v", "-V", 1},
        {"-h", "-H", 1},
        {"-v", "-va", 0},
        {"-v", "-", 0},
        {"word\tx", "WORD\ny", 1},
        {"abc\r", "abc", 0}, // a carriage return is part of the word
        {"[", "{", 0},       // only A to Z are folded
        {"", "", 1},
        {long399, long399 + " tail", 1},
        {long400, long400, 0}, // words of 400 characters or more never match
        {long400 + "v", long400 + "v", 0},
    };
    // Each pair is compared in both orders, since the result must not depend on which argument is
    // which.
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, word_equals(c.first.c_str(), c.second.c_str())) << c.first.substr(0, 20);
        EXPECT_EQ(c.result, word_equals(c.second.c_str(), c.first.c_str())) << c.first.substr(0, 20);
    }
    // A null on either side never matches.
    EXPECT_EQ(0, word_equals(nullptr, "a"));
    EXPECT_EQ(0, word_equals("a", nullptr));
}

// The first word of the text must equal one whole word of the list, letter case aside, so a longer
// or shorter word fails. Tabs and line feeds separate list words too.
TEST(WordInList, MatchesAnyWordOfTheList) {
    EXPECT_EQ(1, word_in_list("post", "PUT POST"));
    EXPECT_EQ(1, word_in_list("put", "PUT POST"));
    EXPECT_EQ(1, word_in_list("POST body", "PUT\tPOST\n"));
    EXPECT_EQ(0, word_in_list("puts", "PUT POST"));
    EXPECT_EQ(0, word_in_list("pu", "PUT POST"));
    EXPECT_EQ(0, word_in_list(nullptr, "PUT"));
    EXPECT_EQ(0, word_in_list("PUT", nullptr));
}

TEST(KeywordPrefixLength, LengthOfTheKeywordWhenTheTextBeginsWithIt) {
    // The keyword's first word must begin the text, letter case aside, and its length is the
    // result. "HTTP/ trailing" against "HTTP/1.0" gives 5, while a text shorter than the keyword
    // and an empty keyword both give 0.
    const text_pair_case cases[] = { // keyword, text, length
        {"HTTP/", "http/1.1 200 OK", 5},
        {"HTTP/", "HTTP", 0},
        {"HTTP/ trailing", "HTTP/1.0", 5},
        {"Content-Type:", "content-type:text/plain", 13},
        {"x", "y", 0},
        {"", "x", 0},
        {"x", "", 0},
        {" ", " x", 1}, // the first character is compared even when it is a blank
        {long399, long399, 399},
        {long400, long400, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, keyword_prefix_length(c.first.c_str(), c.second.c_str())) << c.first.substr(0, 20);
    EXPECT_EQ(0, keyword_prefix_length(nullptr, "x"));
    EXPECT_EQ(0, keyword_prefix_length("x", nullptr));
}

} // namespace
