// Reused connections: downloads one after another on one downloader with reuse_connection set,
// against a real server that keeps, closes, resets or abuses its connections.
#include "http/http_downloader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "http/test_keep_alive_server.h"
#include "manifest/test_files.h"
#include "support/log.h"

namespace {

// The fixed tail of every request sent while reuse_connection is set; tests compare whole recorded
// requests against it byte for byte.
const char KEEP_ALIVE_REQUEST_END[] = "Accept-Encoding: identity\r\nConnection: keep-alive\r\n\r\n";

// Each path gets its own body, so a file that received another download's bytes fails the content
// checks.
std::string body_of(const std::string &path) { return "content of " + path; }

// What the server does with one request: how it answers it (by path, connection and number).
typedef keep_alive_reply (*reply_rule)(const std::string &path, int connection, int request);

// Wraps raw response bytes in a reply whose other fields keep their defaults.
keep_alive_reply keep(const std::string &bytes)
{
    keep_alive_reply reply;
    reply.bytes = bytes;
    return reply;
}

// A normal answer that ignores the connection and request numbers; the other rules start from it
// and change one thing.
keep_alive_reply plain_answer(const std::string &path, int, int) { return keep(kept_response(body_of(path))); }

keep_alive_reply close_each_answer(const std::string &path, int, int)
{
    keep_alive_reply reply = plain_answer(path, 0, 0);
    reply.after = keep_alive_reply::close_orderly;
    return reply;
}

// Request numbers count from 0 within each connection, so the close follows /b; /c then arrives as
// request 0 on connection 1, giving connections {0, 0, 1}.
keep_alive_reply close_every_second_answer(const std::string &path, int, int request)
{
    keep_alive_reply reply = plain_answer(path, 0, 0);
    if (request == 1)
        reply.after = keep_alive_reply::close_orderly;
    return reply;
}

keep_alive_reply says_close(const std::string &path, int, int)
{
    // The answer itself carries "Connection: close", so the downloader must open a new connection
    // even though the server keeps the socket open.
    return keep(kept_response(body_of(path), "Connection: close\r\n"));
}

keep_alive_reply old_version(const std::string &path, int, int)
{
    // An HTTP/1.0 status line; the expected connections {0, 1, 2} require a new connection for
    // each download.
    return keep(kept_response(body_of(path), "", "HTTP/1.0 200 OK"));
}

keep_alive_reply chunked(const std::string &path, int, int)
{
    std::string body = body_of(path);
    char size[16];
    // The chunk size is written in hex: "content of /a" is 13 bytes, so the size line is "d". The
    // body is followed by the zero-size last chunk.
    snprintf(size, sizeof size, "%zx", body.size());
    return keep("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
                "\r\n0\r\n\r\n");
}

keep_alive_reply unframed(const std::string &path, int, int)
{
    // The answer has neither a length nor chunking, so its body ends only when the server closes
    // the connection.
    keep_alive_reply reply = keep("HTTP/1.1 200 OK\r\n\r\n" + body_of(path));
    reply.after = keep_alive_reply::close_orderly;
    return reply;
}

keep_alive_reply garbage_after_body(const std::string &path, int, int)
{
    // After a complete answer, the server sends the bytes of a second response that nobody asked
    // for. The downloader must drop the connection rather than read them as the answer to /b.
    return keep(kept_response(body_of(path)) + "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad");
}

keep_alive_reply closes_while_idle(const std::string &path, int, int)
{
    keep_alive_reply reply = plain_answer(path, 0, 0);
    // Used with a 50 ms pause (ServerClosedWhileIdle) and with no pause (ServerClosesAtOnce). Both
    // expect every download to succeed, on connections {0, 1, 2}.
    reply.close_idle_ms = 0;
    return reply;
}

keep_alive_reply talks_while_idle(const std::string &path, int, int)
{
    keep_alive_reply reply = plain_answer(path, 0, 0);
    // Used with a 50 ms pause; the expected connections {0, 1, 2} mean a connection that sent data
    // while idle is not reused.
    reply.trickle_ms = 1;
    return reply;
}

// The second request on the first connection is read and left unanswered: the connection ends
// (orderly or by a reset) as if the server had closed it while idle just as the request left.
keep_alive_reply ends_first_connection_at_second_request(const std::string &path, int connection, int request)
{
    keep_alive_reply reply = plain_answer(path, 0, 0);
    // With no bytes, the request gets no answer. The downloader must send /b again on a new
    // connection, which is why the expected connections are {0, 0, 1, 1}.
    if (connection == 0 && request == 1) {
        reply.bytes.clear();
        reply.after = keep_alive_reply::close_orderly;
    }
    return reply;
}

keep_alive_reply resets_first_connection_at_second_request(const std::string &path, int connection, int request)
{
    keep_alive_reply reply = ends_first_connection_at_second_request(path, connection, request);
    if (connection == 0 && request == 1)
        reply.after = keep_alive_reply::reset;
    return reply;
}

// Every connection after the first ends at its first request without an answer.
keep_alive_reply ends_every_new_connection(const std::string &path, int connection, int request)
{
    // The first connection still ends at its second request, and every later connection ends at
    // its first.
    keep_alive_reply reply = ends_first_connection_at_second_request(path, connection, request);
    if (connection > 0) {
        reply.bytes.clear();
        reply.after = keep_alive_reply::close_orderly;
    }
    return reply;
}

// The second answer breaks off in the middle of its body.
keep_alive_reply cut_second_body(const std::string &path, int, int request)
{
    keep_alive_reply reply = plain_answer(path, 0, 0);
    if (request == 1) {
        // Here reply.bytes still holds the full plain answer, so this keeps all but its last 3
        // bytes. The body of /b is cut after "content o".
        reply.bytes = kept_response(body_of(path)).substr(0, reply.bytes.size() - 3);
        reply.after = keep_alive_reply::close_orderly;
    }
    return reply;
}

keep_alive_reply second_is_missing(const std::string &path, int, int request)
{
    // A complete 404 on the first connection, so the failure comes from the answer and not from a
    // broken connection.
    return request == 1 ? keep(kept_response("gone", "", "HTTP/1.1 404 Not Found")) : plain_answer(path, 0, 0);
}

struct reuse_case {
    const char *name;
    reply_rule rule;
    // Nonzero means the download succeeded; a success also requires the file to hold exactly
    // body_of(path).
    std::vector<int> results;     // of the downloads /a, /b, /c in turn
    // Has one entry per request the server received, so a request sent again adds an entry.
    std::vector<int> connections; // the connection each request arrived on
    // The exact lines expected on stdout at trace level, with the test folder's path shown as
    // "<folder>".
    std::vector<std::string> messages;
    int pause_ms; // between two downloads: the connection lies idle this long
};

class ReusedConnections : public testing::TestWithParam<reuse_case> {};

// Downloads /a, /b and /c one after another on one downloader, each into its own file.
TEST_P(ReusedConnections, RequestsConnectionsFilesAndMessages)
{
    const reuse_case &c = GetParam();
    test_folder folder;
    test_keep_alive_server server(c.rule);
    lumo_http_downloader downloader;
    downloader.reuse_connection = 1;
    // The host given to download() ("files.example") is only the Host header. The socket goes to
    // this server.
    downloader.set_connection("127.0.0.1", server.port, 0);
    int32_t saved_mask = lumo_log_mask();
    // Logging is raised to trace and stdout is captured, so any message not listed in the case
    // fails the test. The old mask is restored before the first EXPECT.
    lumo_log_set_mask(LUMO_LOG_TRACE);
    testing::internal::CaptureStdout();
    std::vector<int> results;
    for (const char *path : {"/a", "/b", "/c"}) {
        // The pause comes only before /b and /c, so it is the time the connection lies idle
        // between downloads.
        if (path[1] != 'a')
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        // path + 1 drops the leading slash, so "/a" is saved as file "a".
        results.push_back(downloader.download("files.example", path, folder.file(path + 1).c_str()));
    }
    std::string output = testing::internal::GetCapturedStdout();
    lumo_log_set_mask(saved_mask);
    EXPECT_EQ(c.results, results);
    std::vector<int> connections;
    for (const recorded_request &request : server.requests()) {
        connections.push_back(request.connection);
        // The path is taken from the recorded request itself, so a request sent again is checked
        // the same way as the first.
        EXPECT_EQ("GET " + test_keep_alive_server::path_of(request.bytes) +
                      " HTTP/1.1\r\nHost: files.example\r\nContent-Length: 0\r\n" + KEEP_ALIVE_REQUEST_END,
                  request.bytes);
    }
    EXPECT_EQ(c.connections, connections);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // Only the first occurrence of the folder path in each line is replaced; this keeps the
        // expected messages independent of where the test folder lives.
        size_t at = line.find(folder.path);
        if (at != std::string::npos)
            line.replace(at, folder.path.size(), "<folder>");
        lines.push_back(line);
    }
    EXPECT_EQ(c.messages, lines);
    const char *names[] = {"a", "b", "c"};
    for (size_t i = 0; i < 3; i++) {
        // A failed download must leave no file behind, not even a partial one.
        if (c.results[i])
            EXPECT_EQ(body_of(std::string("/") + names[i]), read_whole_file(folder.file(names[i]))) << names[i];
        else
            EXPECT_FALSE(file_exists(folder.file(names[i]))) << names[i];
    }
}

const char CUT_SHORT[] = "Error in lumo_http_downloader::download(), connection closed before the response was complete.";

// Columns: name, rule, results for /a /b /c, connection of each request, messages, pause in ms. In
// SentAgainOnlyOnce, /a gets an answer on 0. /b ends on 0, is sent again on 1, which ends too, and
// fails. /c goes to 2, ends, and fails without another try. That gives four requests and two
// CUT_SHORT messages.
INSTANTIATE_TEST_SUITE_P(
    HttpDownloader, ReusedConnections,
    testing::Values(
        reuse_case{"OneConnectionForAll", plain_answer, {1, 1, 1}, {0, 0, 0}, {}, 0},
        reuse_case{"ServerClosesAfterEachAnswer", close_each_answer, {1, 1, 1}, {0, 1, 2}, {}, 0},
        reuse_case{"ServerClosesAfterEverySecondAnswer", close_every_second_answer, {1, 1, 1}, {0, 0, 1}, {}, 0},
        reuse_case{"AnswerSaysClose", says_close, {1, 1, 1}, {0, 1, 2}, {}, 0},
        reuse_case{"OldVersionAnswerIsNotReused", old_version, {1, 1, 1}, {0, 1, 2}, {}, 0},
        reuse_case{"ChunkedAnswersReuse", chunked, {1, 1, 1}, {0, 0, 0}, {}, 0},
        reuse_case{"UnframedAnswerEndsWithTheConnection", unframed, {1, 1, 1}, {0, 1, 2}, {}, 0},
        // The file that the bytes followed is whole and kept; they never reach the next one.
        reuse_case{"BytesAfterTheAnswerCloseTheConnection", garbage_after_body, {1, 1, 1}, {0, 1, 2}, {}, 0},
        reuse_case{"ServerClosedWhileIdle", closes_while_idle, {1, 1, 1}, {0, 1, 2}, {}, 50},
        // Closed just as the request may leave: seen while idle, or sent again; never a failure.
        reuse_case{"ServerClosesAtOnce", closes_while_idle, {1, 1, 1}, {0, 1, 2}, {}, 0},
        reuse_case{"ServerTalksWhileIdle", talks_while_idle, {1, 1, 1}, {0, 1, 2}, {}, 50},
        reuse_case{"EndedBeforeTheAnswerIsSentAgain", ends_first_connection_at_second_request, {1, 1, 1},
                   {0, 0, 1, 1}, {}, 0},
        reuse_case{"ResetBeforeTheAnswerIsSentAgain", resets_first_connection_at_second_request, {1, 1, 1},
                   {0, 0, 1, 1}, {}, 0},
        // Sent again once only: the new connection's failure is the download's.
        reuse_case{"SentAgainOnlyOnce", ends_every_new_connection, {1, 0, 0}, {0, 0, 1, 2}, {CUT_SHORT, CUT_SHORT}, 0},
        // After the first byte of the answer nothing is sent again.
        reuse_case{"CutInTheBody", cut_second_body, {1, 0, 1}, {0, 0, 1}, {CUT_SHORT}, 0},
        reuse_case{"FailureClosesTheConnection", second_is_missing, {1, 0, 1}, {0, 0, 1},
                   {"Warning in lumo_http_downloader::callback_message_received(), download failed for file "
                    "'<folder>/b'.  Aborting download.",
                    "Error in lumo_http_downloader::download(), http data fetch failed."},
                   0}),
    [](const testing::TestParamInfo<reuse_case> &info) { return std::string(info.param.name); });

keep_alive_reply rest_of_the_file(const std::string &path, int, int)
{
    // The full file is ten bytes with ETag "v1"; any other path gets a 206 for bytes 5 to 9 of the
    // same ten.
    if (path == "/whole")
        return keep(kept_response("0123456789", "ETag: \"v1\"\r\n"));
    return keep(kept_response("56789", "ETag: \"v1\"\r\nContent-Range: bytes 5-9/10\r\n",
                              "HTTP/1.1 206 Partial Content"));
}

// A continued file (a 206 with its Content-Length) leaves the connection as a 200 does.
TEST(HttpDownloader, AContinuedFileKeepsTheConnection)
{
    test_folder folder;
    // The file already holds the first five bytes, so the 206 answer must be appended to reach
    // "0123456789".
    write_file(folder.file("rest"), "01234");
    test_keep_alive_server server(rest_of_the_file);
    lumo_http_downloader downloader;
    downloader.reuse_connection = 1;
    downloader.set_connection("127.0.0.1", server.port, 0);
    downloader.required_body_size = 10;
    ASSERT_EQ(1, downloader.download("files.example", "/whole", folder.file("whole").c_str()));
    EXPECT_EQ(1, downloader.connection_kept);
    downloader.range_start = 5;
    // Copies the validators from the first download, which is what puts If-Range: "v1" into the
    // /rest request.
    downloader.range_validators = downloader.validators;
    EXPECT_EQ(1, downloader.download("files.example", "/rest", folder.file("rest").c_str()));
    EXPECT_EQ("0123456789", read_whole_file(folder.file("rest")));
    EXPECT_EQ(1, downloader.connection_kept);
    // Without this reset, the third request would ask for a range again. The test checks that a
    // plain download still reuses connection 0 after a 206.
    downloader.range_start = 0;
    EXPECT_EQ(1, downloader.download("files.example", "/whole", folder.file("again").c_str()));
    std::vector<recorded_request> requests = server.requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("GET /rest HTTP/1.1\r\nHost: files.example\r\nRange: bytes=5-\r\nIf-Range: \"v1\"\r\n"
              "Content-Length: 0\r\n" + std::string(KEEP_ALIVE_REQUEST_END),
              requests[1].bytes);
    for (const recorded_request &request : requests)
        EXPECT_EQ(0, request.connection);
}

keep_alive_reply silent_second_answer(const std::string &path, int, int request)
{
    // No bytes at all for the second request on a connection.
    return request == 1 ? keep("") : plain_answer(path, 0, 0);
}

// The stall bound counts from each request, not from the connection's start.
TEST(HttpDownloader, EveryAnswerOnAKeptConnectionHasItsOwnStallBound)
{
    test_folder folder;
    test_keep_alive_server server(silent_second_answer);
    lumo_http_downloader downloader;
    downloader.reuse_connection = 1;
    // The idle pause below (400 ms) is longer than this bound. If the bound counted from the
    // connection's start or its last data, /b would give up at once, and the 250 ms lower bound on
    // its time would fail.
    downloader.stall_limit_ms = 300;
    downloader.set_connection("127.0.0.1", server.port, 0);
    ASSERT_EQ(1, downloader.download("files.example", "/a", folder.file("a").c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    int32_t saved_mask = lumo_log_mask();
    lumo_log_set_mask(LUMO_LOG_TRACE);
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, downloader.download("files.example", "/b", folder.file("b").c_str()));
    auto took = std::chrono::steady_clock::now() - start;
    std::string output = testing::internal::GetCapturedStdout();
    lumo_log_set_mask(saved_mask);
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_EQ(LUMO_DOWNLOAD_STALLED, downloader.failure);
    EXPECT_EQ("Error in lumo_http_downloader::download(), no data moved for 300 ms, giving up.\n", output);
    // A stalled connection is not kept, so /c goes to connection 1.
    EXPECT_EQ(0, downloader.connection_kept);
    EXPECT_EQ(1, downloader.download("files.example", "/c", folder.file("c").c_str()));
    std::vector<recorded_request> requests = server.requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(0, requests[1].connection);
    EXPECT_EQ(1, requests[2].connection);
}

// Without reuse_connection a download leaves nothing open, whatever the server allows.
TEST(HttpDownloader, WithoutReuseEveryDownloadHasItsOwnConnection)
{
    test_folder folder;
    test_keep_alive_server server(plain_answer);
    lumo_http_downloader downloader;
    // reuse_connection is left as constructed. The second request says "Connection: close" and
    // arrives on connection 1, although the server would have kept connection 0.
    downloader.set_connection("127.0.0.1", server.port, 0);
    for (const char *path : {"/a", "/b"})
        EXPECT_EQ(1, downloader.download("files.example", path, folder.file(path + 1).c_str()));
    EXPECT_EQ(0, downloader.connection_kept);
    std::vector<recorded_request> requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("GET /b HTTP/1.1\r\nHost: files.example\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
              "Connection: close\r\n\r\n",
              requests[1].bytes);
    EXPECT_EQ(1, requests[1].connection);
}

// A kept connection serves only the same peer.
TEST(HttpDownloader, AnotherPeerGetsANewConnection)
{
    test_folder folder;
    test_keep_alive_server first(plain_answer);
    test_keep_alive_server second(plain_answer);
    lumo_http_downloader downloader;
    downloader.reuse_connection = 1;
    downloader.set_connection("127.0.0.1", first.port, 0);
    EXPECT_EQ(1, downloader.download("files.example", "/a", folder.file("a").c_str()));
    // The peer changes between downloads, so each server must see exactly one request.
    downloader.set_connection("127.0.0.1", second.port, 0);
    EXPECT_EQ(1, downloader.download("files.example", "/b", folder.file("b").c_str()));
    EXPECT_EQ(1u, first.requests().size());
    EXPECT_EQ(1u, second.requests().size());
}

} // namespace
