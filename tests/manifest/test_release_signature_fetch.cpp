/*
 * Serves fixed replies on port 80 inside a private network namespace and checks that
 * http_fetch_release_signature::fetch returns 1 and keeps the body only for a complete reply of at
 * most 4096 bytes. On failure it returns 0, length stays at most 4096, and too_long is 1 only when
 * the body ran past that size.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/test_http_server.h"
#include "manifest/release_signature_fetch.h"

namespace {

// Fetches over HTTP need port 80: they run inside a private network namespace.
class ReleaseSignatureFetch : public testing::Test {
protected:
    void SetUp() override
    {
        if (!enter_private_network())
            GTEST_SKIP() << "needs root for a private network namespace";
    }
};

} // namespace

TEST_F(ReleaseSignatureFetch, KeepsACompleteBodyOfAtMost4096BytesAndNothingElse)
{
    // largest sits exactly at the bound; endless sends 1 MiB with no Content-Length, so only the
    // closed connection would end it.
    const std::string largest(4096, 's'), too_long(4097, 't'), endless(1 << 20, 'e');
    test_http_server server(
        [&](const std::string &path) {
            if (path == "/r/largest.sig")
                return reply_with(http_response(largest));
            if (path == "/r/too-long.sig")
                return reply_with(http_response(too_long));
            if (path == "/r/endless.sig")
                return reply_with("HTTP/1.1 200 OK\r\n\r\n" + endless);
            // Declares 100 bytes but sends 5, so the body is incomplete without being too long.
            if (path == "/r/cut.sig")
                return reply_with("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
            return reply_with(http_response("missing", "404 Not Found"));
        },
        80);
    ASSERT_EQ(80, server.port);
    http_fetch_release_signature fetch;
    ASSERT_EQ(fetch.fetch("127.0.0.1", "/r/largest.sig"), 1);
    EXPECT_EQ(std::string(fetch.text, (size_t)fetch.length), largest);
    EXPECT_EQ(fetch.too_long, 0);

    struct failed_case {
        const char *path;
        int too_long;
    };
    const failed_case cases[] = {
        {"/r/too-long.sig", 1}, {"/r/endless.sig", 1}, {"/r/cut.sig", 0}, {"/r/missing.sig", 0}};
    for (const failed_case &c : cases) {
        // Failure messages go to stdout; they are captured and dropped.
        testing::internal::CaptureStdout();
        EXPECT_EQ(fetch.fetch("127.0.0.1", c.path), 0) << c.path;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(fetch.too_long, c.too_long) << c.path;
        EXPECT_LE(fetch.length, 4096) << c.path;
    }
    EXPECT_EQ("GET /r/largest.sig HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
              "Connection: close\r\n\r\n",
              server.requests().front());
}
