/*
 * Exercises the fixed-capacity lumo_string_buffer and its heap form: chained appends, word
 * appends, assigning and clearing, and what happens when the text reaches the capacity. A buffer
 * that fills up keeps what fitted and ignores further appends. It prints one report on stdout
 * showing at most its first 100 characters, with unprintable bytes shown as full stops. Each test
 * captures stdout across the buffer's whole life, so a report is seen whether it comes from the
 * filling append, an assign or clear, or the destructor. SetUp sets log mask 0, under which the
 * report is printed.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "support/log.h"
#include "support/string_buffer.h"

namespace {

// Every report is this text, then the stored characters up to 100 of them, then "<-" and a line
// feed.
const std::string report_start = "String Buffer overflow, first few chars were ->";

class StringBuffer : public testing::Test {
protected:
    void SetUp() override { lumo_log_set_mask(0); }
};

TEST_F(StringBuffer, LocalFormStartsEmpty) {
    lumo_string_buffer buffer;
    // A local buffer holds up to 5999 characters; one filled to exactly that counts as overflowed,
    // as a test below shows.
    EXPECT_EQ(5999, buffer.capacity);
    EXPECT_EQ(0, buffer.length);
    EXPECT_STREQ("", buffer.text());
}

TEST_F(StringBuffer, AppendsChain) {
    lumo_string_buffer buffer;
    // A null pointer appends "(null)", and append_word keeps only the part before the blank, so
    // the text is 4 + 6 + 1 + 8 = 19 characters long.
    buffer.append("GET ").append(nullptr).append_char(' ').append_word("HTTP/1.1 trailing");
    EXPECT_STREQ("GET (null) HTTP/1.1", buffer.text());
    EXPECT_EQ(19, buffer.length);
    buffer.assign("new");
    EXPECT_STREQ("new", buffer.text());
    buffer.clear();
    EXPECT_STREQ("", buffer.text());
    EXPECT_EQ(0, buffer.length);
}

TEST_F(StringBuffer, AppendWordStopsAtTheFirstBlank) {
    // Space, tab and line feed end the word, but a carriage return is kept in it. A leading blank
    // gives an empty word, and empty or null text appends nothing.
    struct {
        const char *text;
        const char *appended;
    } cases[] = {
        {"first second", "first"}, {" leading", ""},  {"tab\tafter", "tab"}, {"line\nafter", "line"},
        {"cr\rkept x", "cr\rkept"}, {"", ""},         {nullptr, ""},
    };
    for (const auto &c : cases) {
        lumo_string_buffer buffer;
        buffer.append_word(c.text);
        EXPECT_STREQ(c.appended, buffer.text()) << (c.text ? c.text : "null");
        EXPECT_EQ(static_cast<int32_t>(strlen(c.appended)), buffer.length);
    }
}

// Filling the buffer exactly loses nothing, yet it counts as overflowed: later appends of every
// kind are dropped and one report appears.
TEST_F(StringBuffer, ExactlyFullCountsAsOverflowed) {
    std::string text(5999, 'a');
    testing::internal::CaptureStdout();
    {
        lumo_string_buffer buffer;
        buffer.append(text.c_str());
        EXPECT_EQ(5999, buffer.length);
        EXPECT_EQ(text, buffer.text());
        buffer.append("more").append_char('b').append_word("word");
        EXPECT_EQ(5999, buffer.length);
        EXPECT_EQ(text, buffer.text());
    }
    EXPECT_EQ(report_start + std::string(100, 'a') + "<-\n", testing::internal::GetCapturedStdout());
}

// The one character over capacity is dropped, and the report still appears just once.
TEST_F(StringBuffer, LongTextIsCutAndReportedOnce) {
    std::string text = std::string(5999, 'x') + "y";
    testing::internal::CaptureStdout();
    {
        lumo_string_buffer buffer;
        buffer.append(text.c_str());
        EXPECT_EQ(std::string(5999, 'x'), buffer.text());
    }
    EXPECT_EQ(report_start + std::string(100, 'x') + "<-\n", testing::internal::GetCapturedStdout());
}

TEST_F(StringBuffer, ReportShowsUnprintableBytesAsFullStops) {
    // Tab, 0x7f, 0x80 and 0xff become full stops while '~' and the space stay, so only bytes from
    // space to tilde are shown. These 8 characters and 92 of the z's make up the 100 reported.
    std::string text = "\tAB\x7f\x80\xff~ " + std::string(5999, 'z');
    testing::internal::CaptureStdout();
    {
        lumo_string_buffer buffer;
        buffer.append(text.c_str());
    }
    EXPECT_EQ(report_start + ".AB...~ " + std::string(92, 'z') + "<-\n", testing::internal::GetCapturedStdout());
}

// Assigning to or clearing a filled buffer reports the overflow and starts over. A second filling
// reports again, hence the two reports.
TEST_F(StringBuffer, ClearAndAssignReportAnOverflowAndKeepNoText) {
    lumo_string_buffer buffer;
    std::string full(5999, 'c');
    testing::internal::CaptureStdout();
    buffer.append(full.c_str());
    buffer.assign("short");
    EXPECT_STREQ("short", buffer.text());
    buffer.clear(); // not full: no report
    buffer.append(full.c_str());
    buffer.clear();
    EXPECT_EQ(0, buffer.length);
    std::string report = report_start + std::string(100, 'c') + "<-\n";
    EXPECT_EQ(report + report, testing::internal::GetCapturedStdout());
}

TEST_F(StringBuffer, ReportIsACategoryTwoMessage) {
    // Under the quiet mask the report is suppressed, so nothing reaches stdout.
    lumo_log_set_mask(LUMO_LOG_QUIET_MASK);
    testing::internal::CaptureStdout();
    {
        lumo_string_buffer buffer;
        buffer.append(std::string(6000, 'q').c_str());
    }
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(StringBuffer, DestroyedLocalBufferReadsDead) {
    alignas(lumo_string_buffer) unsigned char memory[sizeof(lumo_string_buffer)];
    // Placement new into a local byte array keeps the storage readable after the explicit
    // destructor call below.
    lumo_string_buffer *buffer = new (memory) lumo_string_buffer;
    buffer->append("secret path");
    const char *storage = buffer->data;
    // The destructor overwrites the text with "(dead)", so a pointer kept past the buffer's life
    // reads that instead of the earlier contents.
    buffer->~lumo_string_buffer();
    EXPECT_STREQ("(dead)", storage);
}

TEST_F(StringBuffer, HeapForm) {
    // The heap form takes its capacity and an optional starting text; null starts it empty.
    lumo_heap_string_buffer empty(5999, nullptr);
    EXPECT_EQ(5999, empty.capacity);
    EXPECT_STREQ("", empty.text());
    lumo_heap_string_buffer initial(5999, "root/");
    initial.append("path");
    EXPECT_STREQ("root/path", initial.text());
    testing::internal::CaptureStdout();
    {
        // A 6-character start in a capacity of 4 keeps "abcd" and fills the buffer. The report,
        // shorter than 100 characters, therefore shows all four.
        lumo_heap_string_buffer small(4, "abcdef");
        EXPECT_STREQ("abcd", small.text());
        EXPECT_EQ(4, small.length);
    }
    EXPECT_EQ(report_start + "abcd<-\n", testing::internal::GetCapturedStdout());
}

} // namespace
