/*
 * Tests the download failure helpers: which kinds and HTTP statuses count as transient, the text
 * for each failure written into a caller's buffer with truncation, and the retry delay schedule.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/download_failure.h"

namespace {

// Connection trouble and statuses 500, 502, 503 and 504 are transient; other statuses, malformed
// or local failures, success and unknown kinds are not, even an unknown kind paired with 503.
TEST(DownloadFailure, OnlyPassingTroubleIsTransient)
{
    struct {
        lumo_download_failure failure;
        int32_t status;
        int transient;
        const char *text;
    } cases[] = {
        {LUMO_DOWNLOAD_CONNECT_FAILED, 0, 1, "connect failed"},
        {LUMO_DOWNLOAD_RESET, 0, 1, "connection reset"},
        {LUMO_DOWNLOAD_CUT_SHORT, 200, 1, "connection closed before the response was complete"},
        {LUMO_DOWNLOAD_STALLED, 0, 1, "no data moved"},
        {LUMO_DOWNLOAD_BAD_RANGE, 206, 1, "bad answer to a range request"},
        {LUMO_DOWNLOAD_STATUS, 500, 1, "status 500"},
        {LUMO_DOWNLOAD_STATUS, 502, 1, "status 502"},
        {LUMO_DOWNLOAD_STATUS, 503, 1, "status 503"},
        {LUMO_DOWNLOAD_STATUS, 504, 1, "status 504"},
        {LUMO_DOWNLOAD_STATUS, 404, 0, "status 404"},
        {LUMO_DOWNLOAD_STATUS, 501, 0, "status 501"},
        {LUMO_DOWNLOAD_STATUS, 505, 0, "status 505"},
        {LUMO_DOWNLOAD_STATUS, 429, 0, "status 429"},
        {LUMO_DOWNLOAD_STATUS, 301, 0, "status 301"},
        {LUMO_DOWNLOAD_STATUS, 206, 0, "status 206"},
        {LUMO_DOWNLOAD_MALFORMED, 0, 0, "malformed response"},
        {LUMO_DOWNLOAD_LOCAL, 0, 0, "local failure"},
        {LUMO_DOWNLOAD_SUCCEEDED, 0, 0, "no failure"},
        {static_cast<lumo_download_failure>(42), 503, 0, "unknown failure 42"},
    };
    for (const auto &c : cases) {
        char text[64];
        EXPECT_EQ(lumo_download_failure_is_transient(c.failure, c.status), c.transient) << c.text;
        EXPECT_STREQ(lumo_download_failure_text(c.failure, c.status, text, sizeof text), c.text);
    }
}

// An 8-byte buffer holds 7 characters and the terminator, so "connection reset" becomes "connect".
// A size of 0 leaves the buffer untouched and still returns it.
TEST(DownloadFailure, TextIsCutToTheBuffer)
{
    char text[8] = "xxxxxxx";
    EXPECT_STREQ(lumo_download_failure_text(LUMO_DOWNLOAD_RESET, 0, text, sizeof text), "connect");
    EXPECT_STREQ(lumo_download_failure_text(LUMO_DOWNLOAD_STATUS, 503, text, 0), "connect");
}

// Retries 0 and 1 both wait 1000 ms, then the delay doubles to a cap of 8000 ms; the largest int32
// retry count still gets the cap.
TEST(DownloadFailure, BackoffDoublesFromOneSecondUpToEight)
{
    const int32_t expected[] = {1000, 1000, 2000, 4000, 8000, 8000, 8000};
    for (int32_t retry = 0; retry < 7; retry++)
        EXPECT_EQ(lumo_retry_delay_ms(retry), expected[retry]) << retry;
    EXPECT_EQ(lumo_retry_delay_ms(2147483647), 8000);
}

} // namespace
