/*
 * Tests the logging function: how the global mask hides categories, that each message is printed
 * on its own line after open streams are flushed, how a null message prints, and how a sink
 * receives shown messages in place of standard output. The mask and sink are process-wide, so each
 * test sets the mask it needs and the sink test restores both before it ends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/log.h"

namespace {

TEST(Log, QuietMaskHidesOnlySurvivableErrorsAndTrace) {
    struct {
        int32_t category;
        int32_t source;
        bool shown;
    } cases[] = {
        {LUMO_LOG_STARTUP, LUMO_SOURCE_NET, true},
        {LUMO_LOG_SURVIVABLE, LUMO_SOURCE_SUPPORT, false},
        {LUMO_LOG_MISUSE, LUMO_SOURCE_SUPPORT, true},
        {LUMO_LOG_LONG_CHAIN, LUMO_SOURCE_SUPPORT, true},
        {LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST, true},
        {LUMO_LOG_APPLICATION, LUMO_SOURCE_SUPPORT, true},
        {LUMO_LOG_MALFORMED, LUMO_SOURCE_HTTP, true},
        {LUMO_LOG_QUESTIONABLE, LUMO_SOURCE_DOWNLOADER, true},
        {LUMO_LOG_TRACE, LUMO_SOURCE_NET, false},
    };
    // 258 equals LUMO_LOG_QUIET_MASK; with it only the survivable and trace cases are hidden,
    // while mask 0 hides nothing.
    lumo_log_set_mask(258);
    EXPECT_EQ(258, lumo_log_mask());
    EXPECT_EQ(258, LUMO_LOG_QUIET_MASK);
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        lumo_log("message", c.category, c.source);
        EXPECT_EQ(c.shown ? "message\n" : "", testing::internal::GetCapturedStdout()) << c.category;
    }
    lumo_log_set_mask(0);
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        lumo_log("message", c.category, c.source);
        EXPECT_EQ("message\n", testing::internal::GetCapturedStdout()) << c.category;
    }
}

TEST(Log, FlushesEveryOpenStream) {
    std::string path = testing::TempDir() + "log_flush_" + std::to_string(getpid());
    // The file is left open with unflushed text, which lumo_log must flush along with standard
    // output.
    FILE *pending = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, pending);
    fputs("pending", pending);
    lumo_log_set_mask(0);
    testing::internal::CaptureStdout();
    printf("console line, ");
    lumo_log("then the diagnostic", LUMO_LOG_STARTUP, LUMO_SOURCE_SUPPORT);
    // The console text comes first, so pending standard output is flushed before the message,
    // which gets a newline.
    EXPECT_EQ("console line, then the diagnostic\n", testing::internal::GetCapturedStdout());
    std::ifstream written(path);
    // While the file is still open its text is already on disk, which only a flush of every open
    // stream would do.
    EXPECT_EQ("pending", std::string(std::istreambuf_iterator<char>(written), {}));
    fclose(pending);
    remove(path.c_str());
}

TEST(Log, NullMessage) {
    lumo_log_set_mask(0);
    testing::internal::CaptureStdout();
    lumo_log(nullptr, LUMO_LOG_MISUSE, LUMO_SOURCE_SUPPORT);
    EXPECT_EQ("(null)\n", testing::internal::GetCapturedStdout());
}

// Appends each message with its category and source as decimal numbers, one line per call, to the
// std::string passed as user_data.
void keep(void *user_data, const char *message, int32_t category, int32_t source)
{
    *static_cast<std::string *>(user_data) +=
        std::string(message) + " " + std::to_string(category) + " " + std::to_string(source) + "\n";
}

TEST(Log, SinkTakesWhatTheMaskShowsUntilTheOutputIsBack) {
    lumo_log_set_mask(LUMO_LOG_QUIET_MASK);
    std::string kept;
    testing::internal::CaptureStdout();
    lumo_log_set_sink(keep, &kept);
    // Hidden by the quiet mask, this never reaches the sink.
    lumo_log("hidden", LUMO_LOG_SURVIVABLE, LUMO_SOURCE_DOWNLOADER);
    lumo_log("shown", LUMO_LOG_QUESTIONABLE, LUMO_SOURCE_DOWNLOADER);
    lumo_log(nullptr, LUMO_LOG_MALFORMED, LUMO_SOURCE_HTTP);
    // Clearing the sink sends messages to standard output again; the captured output holds only
    // this last line.
    lumo_log_set_sink(nullptr, nullptr);
    lumo_log("out", LUMO_LOG_MISUSE, LUMO_SOURCE_SUPPORT);
    EXPECT_EQ("out\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("shown 128 110\n(null) 64 102\n", kept);
    // The mask is process-wide, so it is reset for the tests that follow.
    lumo_log_set_mask(0);
}

} // namespace
