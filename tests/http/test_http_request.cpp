#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drain_output.h"
#include "http/http_data_processor.h"

namespace {

// The downloader's settings: want_close and nothing else.
std::string downloader_request(const char *host, const char *path)
{
    lumo_http_data_processor_oline processor;
    processor.want_close = 1;
    EXPECT_EQ(processor.start_http_GET(host, path), 1);
    EXPECT_EQ(processor.is_client, 1);
    EXPECT_EQ(processor.close_after_response, 1);
    EXPECT_STREQ(processor.method, "GET");
    return drain_output(processor);
}

std::string downloader_text(const std::string &request_target)
{
    return "GET " + request_target + " HTTP/1.1\r\nHost: updates.example.net\r\nContent-Length: 0\r\n"
                                     "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
}

TEST(HttpRequest, DownloaderGetByteForByte)
{
    struct {
        const char *path;
        const char *target;
    } cases[] = {
        {"/files/read me.txt", "/files/read%20me.txt"},
        {"/files/caf\xc3\xa9.txt", "/files/caf%c3%a9.txt"},
        {"/list?dir=a b&x=%41#top", "/list?dir=a%20b&x=%41#top"},
        {"/ctl\x01\x1f\x7f\xff\t\r\n!~", "/ctl%01%1f%7f%ff%09%0d%0a!~"},
        {"", "/"},
        {nullptr, "/"},
        {"no/leading/slash", "no/leading/slash"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(downloader_request("updates.example.net", c.path), downloader_text(c.target)) << c.target;
}

TEST(HttpRequest, BoundedRangeAsksForOnePieceWithoutIfRange)
{
    struct {
        int32_t range_start;
        int32_t range_end;
        const char *range_line;
    } cases[] = {
        {0, 65535, "Range: bytes=0-65535\r\n"},
        {8388608, 8454143, "Range: bytes=8388608-8454143\r\n"},
        {2147418112, 2147483646, "Range: bytes=2147418112-2147483646\r\n"},
        {5, -1, "Range: bytes=5-\r\nIf-Range: \"v1\"\r\n"}, // unbounded: the continuation as before
    };
    for (const auto &c : cases) {
        lumo_http_data_processor_oline processor;
        processor.want_close = 1;
        processor.range_start = c.range_start;
        processor.range_end = c.range_end;
        strcpy(processor.if_range, "\"v1\"");
        ASSERT_EQ(processor.start_http_GET("updates.example.net", "/files/big.pak"), 1);
        EXPECT_EQ(drain_output(processor),
                  std::string("GET /files/big.pak HTTP/1.1\r\nHost: updates.example.net\r\n") + c.range_line +
                      "Content-Length: 0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n")
            << c.range_start << "-" << c.range_end;
    }
}

TEST(HttpRequest, KeepAliveTakesThePlaceOfClose)
{
    struct {
        int32_t want_close;
        int32_t want_keep_alive;
        int32_t force_http_1_0;
        const char *connection_line;
        const char *version;
        int32_t close_after_response;
    } cases[] = {
        {1, 0, 0, "Connection: close\r\n", "HTTP/1.1", 1},
        {0, 1, 0, "Connection: keep-alive\r\n", "HTTP/1.1", 0},
        {1, 1, 0, "Connection: close\r\n", "HTTP/1.1", 1}, // closing wins
        {0, 1, 1, "Connection: close\r\n", "HTTP/1.0", 1},
        {0, 0, 0, "", "HTTP/1.1", 0},
    };
    for (const auto &c : cases) {
        lumo_http_data_processor_oline processor;
        processor.want_close = c.want_close;
        processor.want_keep_alive = c.want_keep_alive;
        processor.force_http_1_0 = c.force_http_1_0;
        ASSERT_EQ(1, processor.start_http_GET("updates.example.net", "/a"));
        EXPECT_EQ(std::string("GET /a ") + c.version +
                      "\r\nHost: updates.example.net\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n" +
                      c.connection_line + "\r\n",
                  drain_output(processor))
            << c.connection_line;
        EXPECT_EQ(c.close_after_response, processor.close_after_response);
    }
}

TEST(HttpRequest, RangeAndIfRangeOnlyWhenAsked)
{
    struct {
        int32_t range_start;
        const char *if_range;
        const char *extra_lines;
    } cases[] = {
        {0, "", ""},
        {0, "\"abc\"", ""}, // a validator without a range says nothing
        {-5, "\"abc\"", ""},
        {1048576, "", "Range: bytes=1048576-\r\n"},
        {1, "\"5f1a-10000000\"", "Range: bytes=1-\r\nIf-Range: \"5f1a-10000000\"\r\n"},
        {2147483647, "Tue, 02 Jan 2024 03:04:05 GMT",
         "Range: bytes=2147483647-\r\nIf-Range: Tue, 02 Jan 2024 03:04:05 GMT\r\n"},
    };
    for (const auto &c : cases) {
        lumo_http_data_processor_oline processor;
        processor.want_close = 1;
        processor.range_start = c.range_start;
        strcpy(processor.if_range, c.if_range);
        ASSERT_EQ(processor.start_http_GET("updates.example.net", "/files/big.pak"), 1);
        EXPECT_EQ(drain_output(processor),
                  std::string("GET /files/big.pak HTTP/1.1\r\nHost: updates.example.net\r\n") + c.extra_lines +
                      "Content-Length: 0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n")
            << c.range_start << " " << c.if_range;
    }
}

// Asked past caches, the request ends with the two no-cache lines after every other line, with
// a range and with cookies too; not asked, it is the request it always was.
TEST(HttpRequest, PastCachesLinesComeLastAndOnlyWhenAsked)
{
    const std::string no_cache = "Cache-Control: no-cache\r\nPragma: no-cache\r\n";
    struct {
        int32_t ask_past_caches;
        int32_t range_start;
        int with_cookie;
        std::string expected;
    } cases[] = {
        {0, 0, 0, "Content-Length: 0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n"},
        {1, 0, 0, "Content-Length: 0\r\nAccept-Encoding: identity\r\nConnection: close\r\n" + no_cache + "\r\n"},
        {1, 1048576, 0,
         "Range: bytes=1048576-\r\nIf-Range: \"v1\"\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
         "Connection: close\r\n" +
             no_cache + "\r\n"},
        {1, 0, 1,
         "Content-Length: 0\r\nAccept-Encoding: identity\r\nConnection: close\r\n"
         "Set-Cookie: sid=42; Domain=h; Path=/; Max-Age=10; HttpOnly\r\n" +
             no_cache + "\r\n"},
    };
    for (const auto &c : cases) {
        lumo_http_data_processor_oline processor;
        processor.want_close = 1;
        processor.ask_past_caches = c.ask_past_caches;
        processor.range_start = c.range_start;
        strcpy(processor.if_range, "\"v1\"");
        if (c.with_cookie)
            lumo_http_cookie::set_cookie(&processor.cookies_to_send, "sid", "42", "h", 10, 0);
        ASSERT_EQ(processor.start_http_GET("h", "/data/b.bin"), 1);
        EXPECT_EQ(drain_output(processor), "GET /data/b.bin HTTP/1.1\r\nHost: h\r\n" + c.expected)
            << c.ask_past_caches << " " << c.range_start << " " << c.with_cookie;
    }
}

TEST(HttpRequest, NullHostIsWrittenAsNull)
{
    EXPECT_EQ(downloader_request(nullptr, "/"),
              "GET / HTTP/1.1\r\nHost: (null)\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
              "Connection: close\r\n\r\n");
}

struct option_case {
    const char *name;
    int want_close, force_http_1_0, send_expect_continue;
    const char *user_name, *password;
    const char *expected;
    int close_after_response;
};

TEST(HttpRequest, OptionsAddTheirLinesInOrder)
{
    const option_case cases[] = {
        {"plain", 0, 0, 0, "", "",
         "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n", 0},
        {"http 1.0 always closes", 0, 1, 0, "", "",
         "GET /a HTTP/1.0\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n",
         1},
        {"expect", 1, 0, 1, "", "",
         "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\nExpect: 100-continue\r\n"
         "Connection: close\r\n\r\n",
         1},
        {"credentials", 0, 0, 0, "Aladdin", "open sesame",
         "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
         "Accept-Encoding: identity\r\n\r\n",
         0},
        {"user only", 0, 0, 0, "user", "",
         "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAuthorization: Basic dXNlcjo=\r\n"
         "Accept-Encoding: identity\r\n\r\n",
         0},
        {"password only", 0, 0, 0, "", "pw",
         "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAuthorization: Basic OnB3\r\n"
         "Accept-Encoding: identity\r\n\r\n",
         0},
    };
    for (const option_case &c : cases) {
        lumo_http_data_processor_oline processor;
        processor.want_close = c.want_close;
        processor.force_http_1_0 = c.force_http_1_0;
        processor.send_expect_continue = c.send_expect_continue;
        strcpy(processor.user_name, c.user_name);
        strcpy(processor.password, c.password);
        EXPECT_EQ(processor.start_http_GET("h", "/a"), 1) << c.name;
        EXPECT_EQ(drain_output(processor), c.expected) << c.name;
        EXPECT_EQ(processor.close_after_response, c.close_after_response) << c.name;
    }
}

TEST(HttpRequest, CookiesToSendComeBeforeTheEmptyLine)
{
    lumo_http_data_processor_oline processor;
    lumo_http_cookie::set_cookie(&processor.cookies_to_send, "sid", "42", "h", 10, 0);
    EXPECT_EQ(processor.start_http_GET("h", "/"), 1);
    EXPECT_EQ(drain_output(processor), "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
                                       "Set-Cookie: sid=42; Domain=h; Path=/; Max-Age=10; HttpOnly\r\n\r\n");
}

TEST(HttpRequest, NoSecondRequestAfterConnectionCloseUntilTheConnectionEnds)
{
    int closes = 0;
    lumo_http_data_processor_oline processor;
    processor.want_close = 1;
    processor.callback_user_data = &closes;
    processor.connection_close_callback = [](lumo_http_data_processor_oline *, void *user) {
        ++*static_cast<int *>(user);
    };
    ASSERT_EQ(processor.start_http_GET("h", "/one"), 1);
    std::string first = drain_output(processor);
    testing::internal::CaptureStdout();
    EXPECT_EQ(processor.start_http_GET("h", "/two"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(drain_output(processor), "");

    processor.end_connection();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(processor.close_after_response, 0);
    EXPECT_EQ(processor.want_close, 0);
    EXPECT_EQ(processor.start_http_GET("h", "/two"), 1);
    EXPECT_EQ(drain_output(processor),
              "GET /two HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n");
}

TEST(HttpRequest, NoNewMessageWhileABodyIsBeingSent)
{
    lumo_http_data_processor_oline processor;
    processor.send_remaining = 10;
    const char *operations[] = {"start_http_GET", "send_response_100", "send_response_400"};
    for (const char *operation : operations) {
        testing::internal::CaptureStdout();
        int result = strcmp(operation, "start_http_GET") == 0   ? processor.start_http_GET("h", "/")
                     : strcmp(operation, "send_response_100") == 0 ? processor.send_response_100()
                                                                   : processor.send_response_400(nullptr);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("Error in lumo_http_data_processor_oline, attempt to '") + operation +
                      "' without completing previous message.\n");
    }
    EXPECT_EQ(processor.send_queue.is_empty(), 1);
}

// A request that does not fit the 5,999-character composition buffer would go out without its
// end; it is refused instead.
TEST(HttpRequest, RequestTooLongForTheBufferIsNotSent)
{
    lumo_http_data_processor_oline processor;
    processor.want_close = 1;
    std::string path(2000, ' ');
    testing::internal::CaptureStdout();
    EXPECT_EQ(processor.start_http_GET("h", path.c_str()), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.rfind("String Buffer overflow, first few chars were ->GET %20%20", 0), 0u) << log;
    EXPECT_EQ(processor.send_queue.is_empty(), 1);
    EXPECT_EQ(processor.get_tx_data(&path[0], 100), 0);
}

TEST(HttpRequest, GetTxData)
{
    lumo_http_data_processor_oline processor;
    char buffer[64];
    EXPECT_EQ(processor.get_tx_data(buffer, sizeof buffer), 0);
    EXPECT_EQ(processor.get_tx_data(buffer, 0), -1);
    ASSERT_EQ(processor.start_http_GET("h", "/"), 1);
    processor.failed = 1;
    EXPECT_EQ(processor.get_tx_data(buffer, sizeof buffer), -1);
}

TEST(HttpRequest, Base64)
{
    struct {
        const char *text;
        const char *encoded;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (const auto &c : cases) {
        lumo_string_buffer out;
        EXPECT_EQ(lumo_http_data_processor_oline::append_base64(&out, c.text), 1);
        EXPECT_STREQ(out.text(), c.encoded);
    }
    const uint8_t zeros[4] = {0, 0, 0, 0};
    lumo_string_buffer out;
    EXPECT_EQ(lumo_http_data_processor_oline::append_base64(&out, zeros, 4), 1);
    EXPECT_STREQ(out.text(), "AAAAAA==");
    EXPECT_EQ(lumo_http_data_processor_oline::append_base64(&out, static_cast<const uint8_t *>(nullptr), 3), 0);
    EXPECT_EQ(lumo_http_data_processor_oline::append_base64(&out, static_cast<const char *>(nullptr)), 0);
    EXPECT_STREQ(out.text(), "AAAAAA==");

    lumo_heap_string_buffer small(6);
    EXPECT_EQ(lumo_http_data_processor_oline::append_base64(&small, "foobar"), 0);
    EXPECT_STREQ(small.text(), "Zm9vYm");
    testing::internal::CaptureStdout(); // the full buffer reports itself when destroyed
    small.clear();
    testing::internal::GetCapturedStdout();
}

struct header_case {
    const char *name;
    int is_request;
    int32_t body_length;
    int allow_chunked_send, force_http_1_0, want_close;
    int32_t version;
    const char *expected;
    int send_chunked, close_after_response, close_when_sent;
};

TEST(HttpRequest, WriteMessageHeadersFramingAndClose)
{
    const header_case cases[] = {
        {"request, no body", 1, 0, 1, 0, 0, 20, "Content-Length: 0\r\nAccept-Encoding: identity\r\n", 0, 0, 0},
        {"request, length", 1, 12, 0, 0, 0, 20, "Content-Length: 12\r\nAccept-Encoding: identity\r\n", 0, 0, 0},
        {"request, chunked", 1, 12, 1, 0, 0, 11, "Transfer-Encoding: chunked\r\nAccept-Encoding: identity\r\n", 1,
         0, 0},
        {"request, chunked refused to 1.0 peer", 1, 12, 1, 0, 0, 10,
         "Content-Length: 12\r\nAccept-Encoding: identity\r\nConnection: close\r\n", 0, 1, 0},
        {"request, forced 1.0", 1, -1, 1, 1, 0, 20, "Accept-Encoding: identity\r\nConnection: close\r\n", 0, 1, 0},
        {"response, no body", 0, 0, 0, 0, 0, 11, "Content-Length: 0\r\n", 0, 0, 0},
        {"response, unknown length", 0, -1, 0, 0, 0, 11, "Connection: close\r\n", 0, 0, 1},
        {"response, unknown length chunked", 0, -1, 1, 0, 0, 11, "Transfer-Encoding: chunked\r\nConnection: close\r\n",
         1, 0, 1},
        {"response, want close", 0, 3, 0, 0, 1, 11, "Content-Length: 3\r\nConnection: close\r\n", 0, 0, 1},
        {"response to 1.0", 0, 3, 0, 0, 0, 10, "Content-Length: 3\r\nConnection: close\r\n", 0, 0, 1},
    };
    for (const header_case &c : cases) {
        lumo_http_data_processor_oline processor;
        processor.allow_chunked_send = c.allow_chunked_send;
        processor.force_http_1_0 = c.force_http_1_0;
        processor.want_close = c.want_close;
        processor.version = c.version;
        lumo_string_buffer text;
        processor.write_message_headers(&text, c.is_request, c.body_length);
        EXPECT_STREQ(text.text(), c.expected) << c.name;
        EXPECT_EQ(processor.send_chunked, c.send_chunked) << c.name;
        EXPECT_EQ(processor.close_after_response, c.close_after_response) << c.name;
        EXPECT_EQ(processor.close_when_sent, c.close_when_sent) << c.name;
    }
}

TEST(HttpRequest, ServerReplies)
{
    lumo_http_data_processor_oline processor;
    EXPECT_EQ(processor.send_response_100(), 1);
    EXPECT_EQ(drain_output(processor), "HTTP/1.1 100 continue\r\n\r\n");
    EXPECT_EQ(processor.close_when_sent, 0);

    processor.want_close = 1;
    EXPECT_EQ(processor.send_response_100(), 1);
    EXPECT_EQ(drain_output(processor), "HTTP/1.1 100 continue\r\nConnection: close\r\n\r\n");

    lumo_http_data_processor_oline bad;
    int closes = 0;
    bad.callback_user_data = &closes;
    bad.connection_close_callback = [](lumo_http_data_processor_oline *, void *user) { ++*static_cast<int *>(user); };
    EXPECT_EQ(bad.send_response_400(""), 1);
    EXPECT_EQ(bad.want_close, 1);
    EXPECT_EQ(bad.close_when_sent, 1);
    EXPECT_EQ(drain_output(bad), "HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(closes, 1); // the connection ends once the reply has been taken
    EXPECT_EQ(bad.close_when_sent, 0);

    lumo_http_data_processor_oline old;
    old.force_http_1_0 = 1;
    EXPECT_EQ(old.send_response_400("Too Bad"), 1);
    EXPECT_EQ(drain_output(old), "HTTP/1.0 400 Too Bad\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// An outgoing body handed out by a callback script: each call returns the next entry, with
// the text copied into the buffer.
struct body_script {
    std::vector<std::string> pieces; // "-1" and "-2" stand for those results, "" for 0
    size_t next = 0;
    std::vector<int32_t> asked;
};

int scripted_body(lumo_http_data_processor_oline *, void *user, char *buffer, int32_t capacity)
{
    body_script *script = static_cast<body_script *>(user);
    script->asked.push_back(capacity);
    if (script->next >= script->pieces.size())
        return -1;
    const std::string &piece = script->pieces[script->next++];
    if (piece == "-1" || piece == "-2")
        return atoi(piece.c_str());
    memcpy(buffer, piece.data(), piece.size());
    return static_cast<int>(piece.size());
}

struct body_case {
    const char *name;
    int allow_chunked_send;
    int32_t body_length;
    std::vector<std::string> pieces;
    const char *expected;
    int32_t last_result; // of get_tx_data once the queue has been drained
};

TEST(HttpRequest, OutgoingBodies)
{
    const body_case cases[] = {
        {"chunked, end of body", 1, -1, {"hello", "-1"}, "5\r\nhello\r\n0\r\n\r\n", 0},
        {"chunked, length reached", 1, 5, {"hel", "lo"}, "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", 0},
        {"chunked, nothing yet", 1, -1, {"", "ab", "-1"}, "2\r\nab\r\n0\r\n\r\n", 0},
        {"length", 0, 11, {"hello ", "world"}, "hello world", 0},
        {"length, body ends short", 0, 11, {"hello", "-1"}, "hello", -1},
        {"unknown length", 0, -1, {"abc", "-1"}, "abc", 0},
        {"callback error", 1, -1, {"abc", "-2"}, "3\r\nab", -1},
    };
    for (const body_case &c : cases) {
        lumo_http_data_processor_oline processor;
        body_script script;
        script.pieces = c.pieces;
        processor.callback_user_data = &script;
        processor.content_body_get_tx_data_callback = scripted_body;
        processor.allow_chunked_send = c.allow_chunked_send;
        processor.version = 11;
        lumo_string_buffer headers;
        processor.write_message_headers(&headers, 1, c.body_length);
        processor.send_remaining = c.body_length;
        // The owner keeps asking: 0 only means that nothing is waiting at the moment.
        std::string out;
        char piece[5];
        int32_t n = 0;
        for (int call = 0; call < 20 && n >= 0; call++) {
            n = processor.get_tx_data(piece, sizeof piece);
            if (n > 0)
                out.append(piece, static_cast<size_t>(n));
        }
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(n, c.last_result) << c.name;
        if (n == 0) {
            EXPECT_EQ(processor.send_remaining, 0) << c.name;
        }
    }
}

TEST(HttpRequest, BodyPiecesAskForTheRemainingLength)
{
    lumo_http_data_processor_oline processor;
    body_script script;
    script.pieces = {std::string(8192, 'a'), std::string(100, 'b')};
    processor.callback_user_data = &script;
    processor.content_body_get_tx_data_callback = scripted_body;
    processor.send_remaining = 8292;
    std::string out = drain_output(processor);
    EXPECT_EQ(out, std::string(8192, 'a') + std::string(100, 'b'));
    EXPECT_EQ(script.asked, (std::vector<int32_t>{8192, 100}));
}

TEST(HttpRequest, BodyCallbackMissingOrOverfilling)
{
    lumo_http_data_processor_oline processor;
    processor.send_remaining = 3;
    char buffer[8];
    testing::internal::CaptureStdout();
    EXPECT_EQ(processor.get_tx_data(buffer, sizeof buffer), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error in lumo_http_data_processor_oline::fill_content_body(), tx callback function was NULL.\n");

    body_script script;
    script.pieces = {"four"};
    processor.callback_user_data = &script;
    processor.content_body_get_tx_data_callback = scripted_body;
    EXPECT_EQ(processor.get_tx_data(buffer, sizeof buffer), -1);
    EXPECT_EQ(processor.send_queue.is_empty(), 1);
}

} // namespace
