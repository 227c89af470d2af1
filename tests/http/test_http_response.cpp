#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drain_output.h"
#include "http/http_data_processor.h"

namespace {

// Writes every callback of a processor into a trace: consecutive body slices are joined, so
// that a trace does not depend on how the input was split.
struct recorder {
    std::string trace;
    std::string body; // body bytes not yet written to the trace
    const char *piece = nullptr;
    int32_t piece_length = 0;
    int data_calls = 0;

    void event(const std::string &text)
    {
        flush_body();
        trace += (trace.empty() ? "" : " | ") + text;
    }
    void flush_body()
    {
        if (body.empty())
            return;
        std::string shown;
        for (char c : body)
            shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
        body.clear();
        event("data " + shown);
    }
};

recorder *of(void *user) { return static_cast<recorder *>(user); }

int on_received(lumo_http_data_processor_oline *p, void *user)
{
    of(user)->event("received " + std::to_string(p->status) + " " + std::to_string(p->content_length));
    return 1;
}

int on_complete(lumo_http_data_processor_oline *, void *user)
{
    of(user)->event("complete");
    return 1;
}

void on_close(lumo_http_data_processor_oline *, void *user) { of(user)->event("close"); }

int on_data(lumo_http_data_processor_oline *, void *user, const char *bytes, int32_t length)
{
    recorder *r = of(user);
    r->data_calls++;
    // Body bytes must be slices of the input piece, never copies.
    if (bytes < r->piece || bytes + length > r->piece + r->piece_length || length <= 0)
        r->event("data outside the input");
    r->body.append(bytes, static_cast<size_t>(length));
    return 1;
}

enum role { CLIENT, CLIENT_KEEP_ALIVE, CLIENT_HEAD, SERVER };

void set_up(lumo_http_data_processor_oline &processor, recorder &r, role as)
{
    processor.callback_user_data = &r;
    processor.message_received_callback = on_received;
    processor.message_complete_callback = on_complete;
    processor.connection_close_callback = on_close;
    processor.content_data_received_callback = on_data;
    if (as == SERVER)
        return;
    processor.want_close = as != CLIENT_KEEP_ALIVE;
    ASSERT_EQ(processor.start_http_GET("h", "/"), 1);
    drain_output(processor);
    if (as == CLIENT_HEAD)
        strcpy(processor.method, "HEAD");
}

// Feeds one piece, as the owner's input.
int feed(lumo_http_data_processor_oline &processor, recorder &r, const std::string &input)
{
    r.piece = input.data();
    r.piece_length = static_cast<int32_t>(input.size());
    return processor.receive_data(r.piece, r.piece_length);
}

// Feeds input cut at the given positions, stopping at the first result other than 1, and
// returns the trace, then the result, what the processor queued for sending, the cookies it
// received and what it logged.
std::string run(role as, const std::string &input, const std::vector<size_t> &cuts)
{
    lumo_http_data_processor_oline processor;
    recorder r;
    set_up(processor, r, as);
    testing::internal::CaptureStdout();
    int result = 1;
    size_t start = 0;
    for (size_t i = 0; i <= cuts.size() && result == 1; i++) {
        size_t end = i < cuts.size() ? cuts[i] : input.size();
        r.piece = input.data() + start;
        r.piece_length = static_cast<int32_t>(end - start);
        result = processor.receive_data(r.piece, r.piece_length);
        start = end;
    }
    r.event("result " + std::to_string(result));
    // What was queued is shown before the connection end that taking its last byte brings.
    std::string sent;
    char piece[7];
    for (int32_t n = 1; n > 0;) {
        if (processor.send_queue.is_empty() && !sent.empty()) {
            r.event("sent " + sent);
            sent.clear();
        }
        n = processor.get_tx_data(piece, sizeof piece);
        sent.append(piece, static_cast<size_t>(n > 0 ? n : 0));
    }
    for (const lumo_http_cookie *cookie = processor.received_cookies; cookie; cookie = cookie->next)
        r.event(std::string("cookie ") + cookie->key + "=" + cookie->value);
    std::string log = testing::internal::GetCapturedStdout();
    for (size_t at = 0, next; at < log.size(); at = next + 1) {
        next = log.find('\n', at);
        r.event("log " + log.substr(at, next - at));
    }
    return r.trace;
}

struct response_case {
    const char *name;
    role as;
    std::string input;
    const char *expected;
};

const char *const CHUNKED = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const char *const BAD_LENGTH = "log Warning in lumo_http_data_processor_oline::header_line_parse(), got bad content "
                               "length, line: Content-Length: ";

std::string with_length(const char *value) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + value + "\r\n\r\nxy"; }

const response_case RESPONSES[] = {
    // Bodies by length, by chunks and by the end of the connection.
    {"length", CLIENT, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     "received 200 5 | data hello | complete | close | result 1"},
    {"length 0", CLIENT, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     "received 200 0 | complete | close | result 1"},
    {"lower-case name", CLIENT, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi",
     "received 200 2 | data hi | complete | close | result 1"},
    {"later length wins", CLIENT, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 2 \r\n\r\nhi",
     "received 200 2 | data hi | complete | close | result 1"},
    {"no blank after the colon", CLIENT, "HTTP/1.1 200 OK\r\nContent-Length:3\r\n\r\nabcdef",
     "received 200 -1 | data abcdef | result 1"},
    {"HTTP/1.0 until close", CLIENT, "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nbody\r\nbytes",
     "received 200 -1 | data body\\r\\nbytes | result 1"},
    {"identity until close", CLIENT, "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nabc",
     "received 200 -1 | data abc | result 1"},
    {"chunked", CLIENT, std::string(CHUNKED) + "5\r\nhello\r\n0\r\n\r\n",
     "received 200 -1 | data hello | complete | close | result 1"},
    {"chunk extension", CLIENT, std::string(CHUNKED) + "1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
     "received 200 -1 | data abcdefghijklmnopqrstuvwxyz | complete | close | result 1"},
    {"chunks, upper-case size", CLIENT, std::string(CHUNKED) + "A ;x\r\n0123456789\r\n 3\t\r\nabc\r\n0;end\r\n\r\n",
     "received 200 -1 | data 0123456789abc | complete | close | result 1"},
    {"chunk size with leading zeros", CLIENT, std::string(CHUNKED) + "00000000000000000000005\r\nhello\r\n0\r\n\r\n",
     "received 200 -1 | data hello | complete | close | result 1"},
    {"chunk bytes that look like line ends", CLIENT, std::string(CHUNKED) + "4\r\n\r\n\n\r\r\n0\r\n\r\n",
     "received 200 -1 | data \\r\\n\\n\\r | complete | close | result 1"},
    {"trailer after the last chunk", CLIENT, std::string(CHUNKED) + "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n",
     "received 200 -1 | data hello | complete | close | result 1"},
    {"chunked wins over length", CLIENT, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         "5\r\nhello\r\n0\r\n\r\n",
     "received 200 3 | data hello | complete | close | result 1"},
    {"gzip, chunked is read raw", CLIENT, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     "received 200 -1 | data 5\\r\\nhello\\r\\n0\\r\\n\\r\\n | result 1"},
    {"largest chunk size", CLIENT, std::string(CHUNKED) + "7fffffff\r\nabc", "received 200 -1 | data abc | result 1"},

    // No body.
    {"204 with a length", CLIENT, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
     "received 204 5 | complete | close | result 1"},
    {"304 with a length", CLIENT, "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
     "received 304 5 | complete | close | result 1"},
    {"response to HEAD", CLIENT_HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
     "received 200 100 | complete | close | result 1"},
    {"interim 100, then the response", CLIENT,
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
     "received 100 -1 | complete | received 200 2 | data hi | complete | close | result 1"},

    // Line ends.
    {"empty lines before the status line", CLIENT, "\r\n\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
     "received 200 1 | data x | complete | close | result 1"},
    {"lone LF", CLIENT, "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi",
     "received 200 2 | data hi | complete | close | result 1"},
    {"lone CR and LF CR", CLIENT, "HTTP/1.1 200 OK\rContent-Length: 2\n\r\n\rhi",
     "received 200 2 | data hi | complete | close | result 1"},
    {"LF LF at the end waits for one more byte", CLIENT, "HTTP/1.1 200 OK\nContent-Length: 0\n\n", "result 1"},

    // Connections.
    {"server closes", CLIENT_KEEP_ALIVE, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
     "received 200 1 | data x | complete | close | result 1"},
    {"two responses on one connection", CLIENT_KEEP_ALIVE,
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
     "received 200 1 | data x | complete | received 404 2 | data no | complete | result 1"},
    {"chunked response, then another", CLIENT_KEEP_ALIVE,
     std::string(CHUNKED) + "2\r\nab\r\n0\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
     "received 200 -1 | data ab | complete | received 204 -1 | complete | result 1"},
    {"questionable Connection words", CLIENT_KEEP_ALIVE,
     "HTTP/1.1 200 OK\r\nConnection: keep-alive, TE;close, Upgrade\r\nContent-Length: 0\r\n\r\n",
     "received 200 0 | complete | close | result 1 | log Warning in lumo_http_data_processor_oline::header_line_parse(), "
     "got questionable Connection: line: Connection: keep-alive, TE;close, Upgrade"},

    // Questionable headers warn, and the response goes on.
    {"headers without values", CLIENT,
     "HTTP/1.1 200 OK\r\nConnection:\r\nContent-Type: \r\nTransfer-Encoding:\r\nHost:\r\nExpect: x\r\n"
     "Content-Length: 1\r\n\r\nx",
     "received 200 1 | data x | complete | close | result 1"
     " | log Warning in lumo_http_data_processor_oline::header_line_parse(), got bad Connection: line: Connection:"
     " | log Warning in lumo_http_data_processor_oline::header_line_parse(), got bad content type line: Content-Type: "
     " | log Warning in lumo_http_data_processor_oline::header_line_parse(), got bad transfer encoding line: "
     "Transfer-Encoding:"
     " | log Warning in lumo_http_data_processor_oline::header_line_parse(), got empty host line 'Host:'."
     " | log Warning in lumo_http_data_processor_oline::header_line_parse(), got bad Expect: line: Expect: x"},
    {"status word with letters", CLIENT, "HTTP/1.1 200abc OK\r\nContent-Length: 0\r\n\r\n",
     "received 200 0 | complete | close | result 1"},
    {"cookies", CLIENT, "HTTP/1.1 200 OK\r\nCookie: a=1; b=2=3;; c\r\nContent-Length: 0\r\n\r\n",
     "received 200 0 | complete | close | result 1 | cookie c= | cookie b=2=3 | cookie a=1"},

    // Responses that fail the exchange.
    {"no reason phrase", CLIENT, "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
     "result -1 | log Warning in lumo_http_data_processor_oline::header_line_parse(), failed to parse response line "
     "'HTTP/1.1 200'."},
    {"status 0", CLIENT, "HTTP/1.1 0 OK\r\n\r\n",
     "result -1 | log Warning in lumo_http_data_processor_oline::header_line_parse(), failed to parse response line "
     "'HTTP/1.1 0 OK'."},
    {"status beyond 32 bits", CLIENT, "HTTP/1.1 4294967496 OK\r\n\r\n",
     "result -1 | log Warning in lumo_http_data_processor_oline::header_line_parse(), failed to parse response line "
     "'HTTP/1.1 4294967496 OK'."},
    {"not a status line", CLIENT, "garbage\r\n", "result -1"},
    {"a request instead of a response", CLIENT, "GET / x\r\n\r\n",
     "result -1 | log Warning in lumo_http_data_processor_oline::try_extract_http_version_number(), got bad http "
     "version 'x'."},
    {"negative length", CLIENT, with_length("-5"), nullptr},
    {"length not a number", CLIENT, with_length("abc"), nullptr},
    {"length with letters after it", CLIENT, with_length("5abc"), nullptr},
    {"length of 2^31", CLIENT, with_length("2147483648"), nullptr},
    {"length beyond 32 bits", CLIENT, with_length("4294967298"), nullptr},
    {"length without value", CLIENT, with_length(""), nullptr},
    {"largest length", CLIENT, with_length("2147483647"), "received 200 2147483647 | data xy | result 1"},
    {"chunk size of 2^31", CLIENT, std::string(CHUNKED) + "80000000\r\nabc", "received 200 -1 | result -1"},
    {"chunk size beyond 32 bits", CLIENT, std::string(CHUNKED) + "100000002\r\nab", "received 200 -1 | result -1"},
    {"chunk size without digits", CLIENT, std::string(CHUNKED) + "zz\r\nab", "received 200 -1 | result -1"},
    {"chunk size with a sign", CLIENT, std::string(CHUNKED) + "-2\r\nab", "received 200 -1 | result -1"},
    {"size written as 0x", CLIENT, std::string(CHUNKED) + "0x2\r\nab\r\n0\r\n\r\n", "received 200 -1 | result -1"},
    {"letters after the size", CLIENT, std::string(CHUNKED) + "2zz\r\nab", "received 200 -1 | result -1"},
    {"only a chunk extension", CLIENT, std::string(CHUNKED) + ";a=b\r\nab", "received 200 -1 | result -1"},
    {"empty chunk size line", CLIENT, std::string(CHUNKED) + "\r\nab", "received 200 -1 | result -1"},
    {"text after chunk data", CLIENT, std::string(CHUNKED) + "5\r\nhelloX\r\n0\r\n\r\n",
     "received 200 -1 | data hello | result -1"},

    // The server role.
    {"request", SERVER, "GET /a/b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "received 0 -1 | complete | result 1"},
    {"request with a body", SERVER, "PUT /up HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
     "received 0 3 | data abc | complete | result 1"},
    {"POST gets 100 continue", SERVER, "POST /up HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
     "received 0 3 | data abc | complete | result 1 | sent HTTP/1.1 100 continue\r\n\r\n"},
    {"Expect gets 100 continue", SERVER, "GET / HTTP/1.1\r\nExpect: foo 100-Continue;x\r\n\r\n",
     "received 0 -1 | complete | result 1 | sent HTTP/1.1 100 continue\r\n\r\n"},
    {"client asks to close", SERVER, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
     "received 0 -1 | complete | result 1 | close"},
    {"chunked request", SERVER, "POST / HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "3\r\nabc\r\n0\r\n\r\n",
     "received 0 -1 | data abc | complete | result 1 | sent HTTP/1.1 100 continue\r\nConnection: close\r\n\r\n | close"},
    {"request cookies", SERVER, "GET / HTTP/1.1\r\nCookie: sid=1\r\nCookie: SID=2; x=y\r\n\r\n",
     "received 0 -1 | complete | result 1 | cookie x=y | cookie sid=2"},
    {"bad request line", SERVER, "BAD\r\nmore bytes\r\n\r\n",
     "result 0 | sent HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n | close"},
    {"second Host differs", SERVER, "GET http://a/x HTTP/1.1\r\nHost: b\r\n\r\n",
     "result 0 | sent HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n | close"},
    {"response in the server role", SERVER, "HTTP/1.1 200 OK\r\n\r\n", "result -1"},
};

std::string expected_of(const response_case &c)
{
    if (c.expected)
        return c.expected;
    // The bad-length cases share their trace.
    std::string line = c.input.substr(c.input.find("Content-Length: ") + 16);
    return std::string("result -1 | ") + BAD_LENGTH + line.substr(0, line.find('\r'));
}

TEST(HttpResponse, SameCallbacksWholeByteByByteAndSplitAnywhere)
{
    for (const response_case &c : RESPONSES) {
        std::string expected = expected_of(c);
        EXPECT_EQ(run(c.as, c.input, {}), expected) << c.name;
        std::vector<size_t> every_byte;
        for (size_t i = 1; i < c.input.size(); i++)
            every_byte.push_back(i);
        EXPECT_EQ(run(c.as, c.input, every_byte), expected) << c.name << ", byte by byte";
        for (size_t i = 1; i < c.input.size(); i++)
            EXPECT_EQ(run(c.as, c.input, {i}), expected) << c.name << ", split at " << i;
    }
}

// Header lines of at most 1,000 bytes that add up to exactly size bytes (at least 5).
std::string header_lines_of(size_t size)
{
    std::string lines;
    while (size > 0) {
        size_t line = size >= 2000 ? 1000 : size;
        lines += "X: " + std::string(line - 5, 'a') + "\r\n";
        size -= line;
    }
    return lines;
}

const std::string HEAD_TOO_LARGE =
    "log Warning in lumo_http_data_processor_oline::process_data(), message head larger than 65536 bytes.";

// A head (first line, header lines, empty lines before them) or the trailer lines of a chunked
// body may take 65,536 bytes and no more, however the input is split.
// A connection that carries further answers takes nothing after the end of the first: what is
// left is counted, and only an answer read to its very end (chunked trailer and line ends
// included) leaves the processor at the end of a message.
TEST(HttpResponse, StoppingAtTheEndOfTheMessage)
{
    struct {
        const char *name;
        std::vector<std::string> pieces;
        int32_t unread; // after the last piece
        int at_end;
    } cases[] = {
        {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"}, 0, 1},
        {"length and more", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\n"}, 17, 1},
        {"more in the next piece", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "x"}, 1, 1},
        {"empty body", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n\r\n"}, 2, 1},
        {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, 0, 1},
        {"chunked with a trailer", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: y\r\n\r\nz"},
         1, 1},
        {"chunked before its trailer's end", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"}, 0,
         0},
        {"chunked, a lone line end", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r"}, 0, 0},
        {"in the body", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab"}, 0, 0},
        {"interim answer first", {"HTTP/1.1 100 Continue\r\n\r\n"}, 0, 0},
    };
    for (const auto &c : cases) {
        lumo_http_data_processor_oline processor;
        recorder r;
        set_up(processor, r, CLIENT_KEEP_ALIVE);
        processor.stop_at_message_end = 1;
        for (const std::string &piece : c.pieces)
            EXPECT_EQ(1, feed(processor, r, piece)) << c.name;
        EXPECT_EQ(c.unread, processor.unread_bytes) << c.name;
        EXPECT_EQ(c.at_end, processor.at_message_end()) << c.name;
        EXPECT_EQ(std::string::npos, r.trace.find("close")) << c.name;
    }
}

TEST(HttpResponse, HeadsAndTrailersLargerThan64KiBFail)
{
    const std::string status = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n";
    auto head_of = [&](size_t size) { return status + header_lines_of(size - status.size() - 2) + "\r\n"; };
    const std::string ok = "received 200 1 | data x | complete | close | result 1";
    const std::string fails = "result -1 | " + HEAD_TOO_LARGE;
    const std::string trailer = std::string(CHUNKED) + "5\r\nhello\r\n0\r\n";
    const std::string request = "GET / HTTP/1.1\r\n";
    const struct {
        const char *name;
        role as;
        std::string input;
        std::string expected;
    } cases[] = {
        {"head of 65536 bytes", CLIENT, head_of(65536) + "x", ok},
        {"head of 65537 bytes", CLIENT, head_of(65537) + "x", fails},
        {"empty lines before the status line count", CLIENT, std::string(65536 - 100, '\n') + head_of(101) + "x",
         fails},
        {"empty lines without end", CLIENT, std::string(65537, '\n'), fails},
        {"header lines without end", CLIENT, "HTTP/1.1 200 OK\r\n" + header_lines_of(70000), fails},
        {"trailer lines of 65536 bytes", CLIENT_KEEP_ALIVE, trailer + header_lines_of(65534) + "\r\n",
         "received 200 -1 | data hello | complete | result 1"},
        {"trailer lines without end", CLIENT_KEEP_ALIVE, trailer + header_lines_of(65537),
         "received 200 -1 | data hello | complete | " + fails},
        {"request head in the server role", SERVER, request + header_lines_of(65537 - request.size()), fails},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.as, c.input, {}), c.expected) << c.name;
        std::vector<size_t> every_byte;
        for (size_t i = 1; i < c.input.size(); i++)
            every_byte.push_back(i);
        EXPECT_EQ(run(c.as, c.input, every_byte), c.expected) << c.name << ", byte by byte";
        for (size_t at : {size_t(1), size_t(65535), size_t(65536), size_t(65537), c.input.size() - 1}) {
            if (at >= c.input.size())
                continue;
            EXPECT_EQ(run(c.as, c.input, {at}), c.expected) << c.name << ", split at " << at;
        }
    }
}

// Lines of the chunked framing are short: one that fills the line buffer fails the body instead
// of being read for as long as the peer sends.
TEST(HttpResponse, ChunkFramingLineThatFillsTheLineBufferFails)
{
    const std::string long_size_line = std::string(CHUNKED) + "5;" + std::string(5997, 'e') + "\r\nhello";
    const std::string longest_size_line = std::string(CHUNKED) + "5;" + std::string(5996, 'e') + "\r\nhello\r\n0\r\n\r\n";
    const std::string long_data_end = std::string(CHUNKED) + "5\r\nhello" + std::string(7000, ' ');
    EXPECT_EQ(run(CLIENT, long_size_line, {}), "received 200 -1 | result -1");
    EXPECT_EQ(run(CLIENT, longest_size_line, {}), "received 200 -1 | data hello | complete | close | result 1");
    EXPECT_EQ(run(CLIENT, long_data_end, {}), "received 200 -1 | data hello | result -1");
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < long_size_line.size(); i++)
        every_byte.push_back(i);
    EXPECT_EQ(run(CLIENT, long_size_line, every_byte), "received 200 -1 | result -1");
}

TEST(HttpResponse, BodySlicesFollowTheInputPieces)
{
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    for (int byte_by_byte = 0; byte_by_byte < 2; byte_by_byte++) {
        lumo_http_data_processor_oline processor;
        recorder r;
        set_up(processor, r, CLIENT);
        for (size_t at = 0; at < response.size();) {
            size_t n = byte_by_byte ? 1 : response.size();
            r.piece = response.data() + at;
            r.piece_length = static_cast<int32_t>(n);
            ASSERT_EQ(processor.receive_data(r.piece, r.piece_length), 1);
            at += n;
        }
        EXPECT_EQ(r.data_calls, byte_by_byte ? 5 : 1);
        EXPECT_EQ(processor.body_received, 5);
    }
}

// A body that runs until the connection ends may pass 2 GiB; the count must not wrap.
TEST(HttpResponse, BodyCountStopsAtTheLargest32BitValue)
{
    lumo_http_data_processor_oline processor;
    recorder r;
    set_up(processor, r, CLIENT);
    ASSERT_EQ(feed(processor, r, "HTTP/1.0 200 OK\r\n\r\nab"), 1);
    EXPECT_EQ(processor.body_received, 2);
    processor.body_received = 2147483647 - 1;
    ASSERT_EQ(feed(processor, r, "xyz"), 1);
    EXPECT_EQ(processor.body_received, 2147483647);
    ASSERT_EQ(feed(processor, r, "!"), 1);
    EXPECT_EQ(processor.body_received, 2147483647);
    r.flush_body();
    EXPECT_EQ(r.trace, "received 200 -1 | data abxyz!");
}

TEST(HttpResponse, FailedStaysFailed)
{
    lumo_http_data_processor_oline processor;
    recorder r;
    set_up(processor, r, CLIENT);
    const std::string bad = std::string(CHUNKED) + "zz\r\n";
    EXPECT_EQ(feed(processor, r, bad), -1);
    EXPECT_EQ(processor.failed, 1);
    EXPECT_EQ(processor.receive_data("0\r\n\r\n", 5), -1);
    char buffer[16];
    EXPECT_EQ(processor.get_tx_data(buffer, sizeof buffer), -1);
    EXPECT_EQ(processor.receive_data("x", 0), -1);
}

struct abort_case {
    const char *name;
    lumo_http_message_callback received;
    lumo_http_message_callback complete;
    lumo_http_content_data_callback data;
};

int refuse_message(lumo_http_data_processor_oline *, void *) { return 0; }
int refuse_data(lumo_http_data_processor_oline *, void *, const char *, int32_t) { return 0; }

TEST(HttpResponse, CallbackThatAbortsOrIsMissingFailsTheProcessor)
{
    const abort_case cases[] = {
        {"received aborts", refuse_message, on_complete, on_data},
        {"received missing", nullptr, on_complete, on_data},
        {"complete aborts", on_received, refuse_message, on_data},
        {"complete missing", on_received, nullptr, on_data},
        {"data aborts", on_received, on_complete, refuse_data},
        {"data missing", on_received, on_complete, nullptr},
    };
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    for (const abort_case &c : cases) {
        lumo_http_data_processor_oline processor;
        recorder r;
        set_up(processor, r, CLIENT);
        processor.message_received_callback = c.received;
        processor.message_complete_callback = c.complete;
        processor.content_data_received_callback = c.data;
        EXPECT_EQ(feed(processor, r, response), -1) << c.name;
        EXPECT_EQ(processor.failed, 1) << c.name;
        EXPECT_EQ(r.trace.find("close"), std::string::npos) << c.name;
    }
}

int32_t content_type_of(const char *value)
{
    lumo_http_data_processor_oline processor;
    recorder r;
    set_up(processor, r, CLIENT);
    std::string response = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + value + "\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(feed(processor, r, response), 1);
    EXPECT_EQ(std::string(processor.content_type_text), std::string(value).substr(0, 63));
    return processor.content_type;
}

TEST(HttpResponse, ContentTypeCodes)
{
    struct {
        const char *value;
        int32_t code;
    } cases[] = {
        {"text/plain", 1},
        {"TEXT/HTML; charset=utf-8", 2},
        {"application/x-www-form-urlencoded", 10},
        {"application/xml;q=1", 11},
        {"application/rss+xml", 12},
        {"application/json\tx", 13},
        {"application/octet-stream", 14},
        {"application/octet-streamer", 99},
        {"image/png", 99},
        {"application/octet-stream-with-a-very-long-name-that-goes-beyond-the-field", 99},
    };
    for (const auto &c : cases)
        EXPECT_EQ(content_type_of(c.value), c.code) << c.value;

    lumo_http_data_processor_oline processor;
    recorder r;
    set_up(processor, r, CLIENT);
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    feed(processor, r, response);
    EXPECT_EQ(processor.content_type, 0);
}

TEST(HttpResponse, VersionCodes)
{
    struct {
        const char *text;
        int32_t code;
    } cases[] = {
        {"HTTP/1.0", 10}, {"http/1.1", 11}, {"HTTP/0.9", 0},   {"HTTP/0.5", 0}, {"HTTP/1.2", 20},
        {"HTTP/2.0", 20}, {"HTTP/1.00", 20}, {"HTTP/x", 20},   {"HTTP/0", 20},  {"HTTP/-0.5", 20},
        {"HTTP/", 20},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lumo_http_data_processor_oline::try_extract_http_version_number(c.text), c.code) << c.text;
    testing::internal::CaptureStdout();
    EXPECT_EQ(lumo_http_data_processor_oline::try_extract_http_version_number("HTTX/1.1"), 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning in lumo_http_data_processor_oline::try_extract_http_version_number(), got bad http version "
              "'HTTX/1.1'.\n");
}

TEST(HttpResponse, StatusLineFields)
{
    lumo_http_data_processor_oline processor;
    recorder r;
    set_up(processor, r, CLIENT_KEEP_ALIVE);
    std::string long_reason(300, 'r');
    std::string response = "HTTP/1.0 404 Not  Found " + long_reason + "\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(feed(processor, r, response), 1);
    EXPECT_EQ(processor.status, 404);
    EXPECT_EQ(processor.version, 10);
    EXPECT_STREQ(processor.version_text, "HTTP/1.0");
    EXPECT_EQ(std::string(processor.reason), ("Not  Found " + long_reason).substr(0, 255));
    EXPECT_EQ(std::string(processor.first_line.text()), response.substr(0, response.find('\r')));
    EXPECT_EQ(processor.lines_in_message, 0);
    EXPECT_EQ(processor.first_line_seen, 0);
}

TEST(HttpResponse, ContentRangeParsing)
{
    struct {
        const char *value;
        int32_t first, last, total;
    } cases[] = {
        {"bytes 0-0/1", 0, 0, 1},
        {"bytes 1048576-268435455/268435456", 1048576, 268435455, 268435456},
        {"BYTES 5-9/10", 5, 9, 10},
        {"  bytes\t 5-9/10  ", 5, 9, 10},
        {"bytes 0-2147483646/2147483647", 0, 2147483646, 2147483647},
        {"bytes */10", -1, -1, -1},
        {"bytes 5-9/*", -1, -1, -1},
        {"bytes 9-5/10", -1, -1, -1},
        {"bytes 5-10/10", -1, -1, -1},
        {"bytes 5-9/10x", -1, -1, -1},
        {"bytes 5-9/10 11", -1, -1, -1},
        {"bytes 5 - 9/10", -1, -1, -1},
        {"bytes +5-9/10", -1, -1, -1},
        {"bytes 5-+9/10", -1, -1, -1},
        {"bytes 5-9/+10", -1, -1, -1},
        {"bytes -5-9/10", -1, -1, -1},
        {"bytes 0-1/2147483648", -1, -1, -1},
        {"bytesx 5-9/10", -1, -1, -1},
        {"items 5-9/10", -1, -1, -1},
        {"bytes", -1, -1, -1},
        {"", -1, -1, -1},
        {nullptr, -1, -1, -1},
    };
    for (const auto &c : cases) {
        int32_t first = 7, last = 7, total = 7;
        EXPECT_EQ(lumo_http_data_processor_oline::parse_content_range(c.value, &first, &last, &total),
                  c.first >= 0 ? 1 : 0)
            << (c.value ? c.value : "null");
        EXPECT_EQ(first, c.first) << (c.value ? c.value : "null");
        EXPECT_EQ(last, c.last) << (c.value ? c.value : "null");
        EXPECT_EQ(total, c.total) << (c.value ? c.value : "null");
    }
}

TEST(HttpResponse, RangeAndValidatorFieldsAreReadAndResetPerMessage)
{
    lumo_http_data_processor_oline processor;
    recorder r;
    set_up(processor, r, CLIENT_KEEP_ALIVE);
    std::string long_etag(256, 'e');
    testing::internal::CaptureStdout();
    ASSERT_EQ(feed(processor, r,
                   "HTTP/1.1 206 Partial Content\r\ncontent-range: bytes 2-4/10\r\nETag: \"5f-a\"\r\n"
                   "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\nContent-Length: 3\r\n\r\nabc"),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(processor.content_range_first, 2);
    EXPECT_EQ(processor.content_range_last, 4);
    EXPECT_EQ(processor.content_range_total, 10);
    EXPECT_STREQ(processor.etag, "\"5f-a\"");
    EXPECT_STREQ(processor.last_modified, "Tue, 02 Jan 2024 03:04:05 GMT");
    // The next message starts without them; a validator too long to keep whole is not kept.
    testing::internal::CaptureStdout();
    ASSERT_EQ(feed(processor, r, "HTTP/1.1 200 OK\r\nETag: " + long_etag + "\r\nContent-Length: 0\r\n\r\n"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(processor.content_range_first, -1);
    EXPECT_EQ(processor.content_range_last, -1);
    EXPECT_EQ(processor.content_range_total, -1);
    EXPECT_STREQ(processor.etag, "");
    EXPECT_STREQ(processor.last_modified, "");
    // A Content-Range that does not parse is a warning; the message goes on without a range.
    testing::internal::CaptureStdout();
    ASSERT_EQ(feed(processor, r, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-2/10\r\n"
                                 "Content-Length: 0\r\n\r\n"),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning in lumo_http_data_processor_oline::header_line_parse(), got bad content range line: "
              "Content-Range: bytes 4-2/10\n");
    EXPECT_EQ(processor.content_range_first, -1);
    EXPECT_EQ(processor.status, 206);
}

TEST(HttpResponse, LongLineIsCutTo5999Characters)
{
    lumo_http_data_processor_oline processor;
    recorder r;
    set_up(processor, r, CLIENT);
    std::string reason(7000, 'a');
    std::string response = "HTTP/1.1 200 " + reason + "\r\nContent-Length: 1\r\n\r\nx";
    testing::internal::CaptureStdout();
    ASSERT_EQ(feed(processor, r, response), 1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(processor.first_line.length, 5999);
    EXPECT_EQ(std::string(processor.first_line.text()), response.substr(0, 5999));
    EXPECT_EQ(std::string(processor.reason), reason.substr(0, 255));
    EXPECT_EQ(r.trace, "received 200 1 | data x | complete | close");
    // The cut line is reported once, when the line buffer is cleared (the copy is still full).
    EXPECT_EQ(log.rfind("String Buffer overflow, first few chars were ->HTTP/1.1 200 aaa", 0), 0u) << log;
}

TEST(HttpResponse, RequestLineFields)
{
    struct {
        const char *line;
        const char *method, *host, *path, *query, *version_text;
        int32_t version;
    } cases[] = {
        {"GET /a/b?x=1&y=2 HTTP/1.1", "GET", "", "a/b", "x=1&y=2", "HTTP/1.1", 11},
        {"get ///lead%20ing? HTTP/1.0", "get", "", "lead%20ing", "", "HTTP/1.0", 10},
        {"GET http://example.com:8080/dir/file?q HTTP/1.1", "GET", "example.com:8080", "dir/file", "q", "HTTP/1.1",
         11},
        {"GET http://example.com HTTP/1.1", "GET", "example.com", "", "", "HTTP/1.1", 11},
        {"GET http://example.com/ HTTP/1.1", "GET", "example.com", "", "", "HTTP/1.1", 11},
        {"GET http:// HTTP/1.1", "GET", "", "http://", "", "HTTP/1.1", 11},
        {"GET /redirect?to=http://x/y HTTP/1.1", "GET", "", "redirect", "to=http://x/y", "HTTP/1.1", 11},
        {"OPTIONS * HTTP/0.9", "OPTIONS", "", "*", "", "HTTP/0.9", 0},
    };
    for (const auto &c : cases) {
        lumo_http_data_processor_oline processor;
        recorder r;
        set_up(processor, r, SERVER);
        std::string request = std::string(c.line) + "\r\n\r\n";
        ASSERT_EQ(feed(processor, r, request), 1) << c.line;
        EXPECT_STREQ(processor.request_method, c.method) << c.line;
        EXPECT_STREQ(processor.request_host, c.host) << c.line;
        EXPECT_STREQ(processor.request_path, c.path) << c.line;
        EXPECT_STREQ(processor.request_query, c.query) << c.line;
        EXPECT_STREQ(processor.version_text, c.version_text) << c.line;
        EXPECT_EQ(processor.version, c.version) << c.line;
        EXPECT_STREQ(processor.first_line.text(), c.line);
        EXPECT_EQ(processor.status, 0);
    }
    lumo_http_data_processor_oline processor;
    EXPECT_EQ(processor.parse_request_line(nullptr), 0);
    EXPECT_EQ(processor.parse_request_line("GET /only-two"), 0);
}

TEST(HttpResponse, CookiePrefixSelectsAndIsRemoved)
{
    lumo_http_data_processor_oline processor;
    strcpy(processor.cookie_prefix, "fw_");
    EXPECT_EQ(processor.parse_cookie_header("fw_sid=1; other=2; FW_lang=en"), 2);
    ASSERT_NE(processor.received_cookies, nullptr);
    EXPECT_STREQ(processor.received_cookies->key, "lang");
    EXPECT_STREQ(processor.received_cookies->value, "en");
    EXPECT_EQ(processor.received_cookies->max_age, 0);
    EXPECT_EQ(processor.received_cookies->secure, 0);
    ASSERT_NE(processor.received_cookies->next, nullptr);
    EXPECT_STREQ(processor.received_cookies->next->key, "sid");
    EXPECT_EQ(processor.received_cookies->next->next, nullptr);
    EXPECT_EQ(processor.parse_cookie_header(""), 0);
    EXPECT_EQ(processor.parse_cookie_header(nullptr), 0);
}

// The 400 reply is the last thing the processor does: input is swallowed while it waits to be
// taken, and afterwards the processor has failed.
TEST(HttpResponse, ServerClosesAfterTheBadRequestReply)
{
    lumo_http_data_processor_oline processor;
    recorder r;
    set_up(processor, r, SERVER);
    EXPECT_EQ(processor.receive_data("BAD\r\n", 5), 0);
    EXPECT_EQ(processor.closing, 1);
    EXPECT_EQ(processor.receive_data("more", 4), 1);
    EXPECT_EQ(drain_output(processor), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(processor.failed, 1);
    EXPECT_EQ(processor.receive_data("more", 4), -1);
}

} // namespace
