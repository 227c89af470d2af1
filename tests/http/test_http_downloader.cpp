/*
 * Drives lumo_http_downloader against test_http_server, a local server that plays back a scripted
 * reply for each request. Each test checks the download's return value, the destination file
 * afterwards, the log lines captured from standard output, the progress reports and the exact
 * request bytes the server saw. Most file-mode cases go through download_file_from, which wires
 * the recording callbacks into a fresh downloader, sets the log mask, captures stdout around one
 * download and returns everything it observed. The log mask hides the categories whose bits it
 * holds, so a test shows one category alone by masking all the others, and mask_guard puts the
 * process-wide mask back afterwards. Table-driven suites cover response framing and errors,
 * required body sizes, failure kinds, range continuations and their validators, and stepping two
 * downloads from one wait.
 */
#include "http/http_downloader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "http/test_http_server.h"
#include "manifest/test_files.h"
#include "platform/socket_stack.h"
#include "support/log.h"

namespace {

// Masked with ~category to show that category alone, as the loop of FileModeDownload and the
// refusal test do.
const int32_t ALL_CATEGORIES = 0x1FF;

// One expected log line with the category it is logged under, so expected_lines can drop it when
// the mask hides that category.
struct logged_line {
    std::string text;
    int32_t category;
};

// Splits at each newline and drops it; getline yields no empty last element after a trailing
// newline, so "a\nb\n" gives {"a", "b"} and "" gives an empty vector.
std::vector<std::string> split_lines(const std::string &output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Restores the diagnostic mask at the end of a test.
class mask_guard {
public:
    // Saves the process-wide mask on construction; the destructor restores it, so one test's mask
    // does not carry into the next, even when an ASSERT returns early.
    mask_guard() : saved(lumo_log_mask()) {}
    ~mask_guard() { lumo_log_set_mask(saved); }

private:
    int32_t saved;
};

// Shared by record_progress and record_data through callback_user_data: both callbacks cast the
// same pointer, so one object collects the reports and body bytes of a download.
struct progress_log {
    // Each (received, expected) pair in call order; expected is -1 where the response gives no
    // length, as in the chunked and until-close cases.
    std::vector<std::pair<int64_t, int64_t>> reports;
    std::string data;
    int abort_after_calls = -1; // the data callback returns 0 on this call (counted from 0)
    // Data callbacks so far, compared with abort_after_calls before it is incremented.
    int data_calls = 0;
};

// Progress callback that records the pair and returns 1, so the download goes on.
int record_progress(void *user_data, int64_t received, int64_t expected)
{
    static_cast<progress_log *>(user_data)->reports.emplace_back(received, expected);
    return 1;
}

int record_data(void *user_data, const char *bytes, int32_t length)
{
    progress_log *log = static_cast<progress_log *>(user_data);
    log->data.append(bytes, static_cast<size_t>(length));
    // The post-increment compares this call's index with abort_after_calls. With the default of -1
    // no index matches and every call returns 1; with 0 the first call returns 0. The bytes are
    // appended before the return, so an aborted piece still ends up in data, which the
    // callback-mode test compares with received_bytes.
    return log->data_calls++ != log->abort_after_calls;
}

// One file-mode download of "/file" from a server that answers with reply, into destination,
// with the diagnostics shown by mask captured.
struct file_download {
    // Overwritten by download()'s 1 or 0.
    int result = -1;
    std::vector<std::string> lines;
    progress_log progress;
    // Raw request bytes the server received, one entry per connection; the cases expect exactly
    // one.
    std::vector<std::string> requests;
};

// Settings of the downloader that a download case changes.
struct download_settings {
    // Defaults come from the downloader's own constants, so a case that changes one setting leaves
    // the others as the downloader has them.
    int32_t stall_limit_ms = LUMO_DOWNLOAD_STALL_LIMIT_MS;
    int32_t rate_window_ms = LUMO_DOWNLOAD_RATE_WINDOW_MS;
    // -1 is what every FileModeDownload case runs with, and those cases accept bodies of 0, 8, 10
    // and 13 bytes alike.
    int32_t required_body_size = -1;
};

// Settings with only the stall limit changed, for the silent-server test.
download_settings with_stall_limit(int32_t ms)
{
    download_settings settings;
    settings.stall_limit_ms = ms;
    return settings;
}

file_download download_file_from(const scripted_reply &reply, const std::string &destination, int32_t mask,
                                 const download_settings &settings = download_settings())
{
    // Declared first, so it is destroyed last and restores the mask after the capture has ended.
    mask_guard guard;
    file_download outcome;
    // The lambda captures reply by reference; reply outlives server, which is destroyed when this
    // function returns.
    test_http_server server([&](const std::string &) { return reply; });
    lumo_http_downloader downloader;
    downloader.progress_callback = record_progress;
    downloader.callback_user_data = &outcome.progress;
    downloader.stall_limit_ms = settings.stall_limit_ms;
    downloader.rate_window_ms = settings.rate_window_ms;
    downloader.required_body_size = settings.required_body_size;
    // The connection goes to the loopback server, while download() below names the same address as
    // its host.
    downloader.set_connection("127.0.0.1", server.port, 0);
    lumo_log_set_mask(mask);
    // Log lines are written to stdout, so the capture wraps only the download call.
    testing::internal::CaptureStdout();
    outcome.result = downloader.download("127.0.0.1", "/file", destination.c_str());
    outcome.lines = split_lines(testing::internal::GetCapturedStdout());
    // Read after download() has returned, so the server's record holds this download's request.
    outcome.requests = server.requests();
    return outcome;
}

// Written to the destination before each case, so a case expecting OLD_CONTENT shows that the
// download left the earlier file alone.
const char OLD_CONTENT[] = "the old version";

// One FileModeDownload case: the scripted reply, download()'s expected return, the destination
// afterwards, the log lines, and the progress reports.
struct file_case {
    const char *name;
    scripted_reply reply;
    int result;
    // The destination afterwards: its bytes, or null when it must not exist.
    const char *file;
    std::vector<logged_line> messages; // downloader's and processor's, trace hidden
    // Expected progress pairs; empty where the download fails before any body byte, as for a 404
    // or a close before the header.
    std::vector<std::pair<int64_t, int64_t>> progress;
};

// reply_with with an explicit ending, such as a reset, in place of its default.
scripted_reply with_end(std::string bytes, scripted_reply::ending end) { return reply_with(std::move(bytes), end); }

// Header announcing 10 bytes; cases append fewer to cut the body short, e.g. "0123" leaves 6
// missing.
const char HELLO_HEAD[] = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
const char FETCH_FAILED[] = "Error in lumo_http_downloader::download(), http data fetch failed.";
const char CLOSED_EARLY[] =
    "Error in lumo_http_downloader::download(), connection closed before the response was complete.";

// Failures before a 200 header is accepted (close or reset before the response, a 404, a redirect,
// a bad status line) leave OLD_CONTENT. Failures after an accepted 200 header (short body, cut
// chunks, reset inside the body, a bad chunk size) leave no file at all. A 200 with Content-Length
// 0 writes an empty file and reports no progress, not even 0 of 0. Chunked bodies report after
// each chunk: 5 then 8 of -1.
std::vector<file_case> file_cases()
{
    return {
        {"ContentLength", reply_with(http_response("0123456789")), 1, "0123456789", {}, {{0, 10}, {10, 10}}},
        {"ContentLengthZeroMakesAnEmptyFile", reply_with(http_response("")), 1, "", {}, {}},
        {"Chunked",
         reply_with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n"), 1,
         "helloabc", {}, {{0, -1}, {5, -1}, {8, -1}}},
        {"BodyEndedByCloseWithoutLength", reply_with("HTTP/1.1 200 OK\r\n\r\nuntil the end"), 1, "until the end", {},
         {{0, -1}, {13, -1}}},
        {"Http10WithLength", reply_with("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold"), 1, "old", {},
         {{0, 3}, {3, 3}}},
        {"Http10EndedByClose", reply_with("HTTP/1.0 200 OK\r\n\r\nolder"), 1, "older", {}, {{0, -1}, {5, -1}}},
        {"BytesAfterACompleteResponseAreIgnored",
         reply_with(http_response("0123456789") + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nxx"), 1, "0123456789",
         {}, {{0, 10}, {10, 10}}},
        {"CloseBeforeAnyResponse", reply_with(""), 0, OLD_CONTENT, {{CLOSED_EARLY, LUMO_LOG_SURVIVABLE}}, {}},
        {"CloseInsideTheHeader", reply_with("HTTP/1.1 200 OK\r\nContent-Le"), 0, OLD_CONTENT,
         {{CLOSED_EARLY, LUMO_LOG_SURVIVABLE}}, {}},
        {"CloseShortOfTheContentLength", reply_with(std::string(HELLO_HEAD) + "0123"), 0, nullptr,
         {{CLOSED_EARLY, LUMO_LOG_SURVIVABLE}}, {{0, 10}, {4, 10}}},
        {"ChunkedBodyCutShort",
         reply_with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nabc"), 0, nullptr,
         {{CLOSED_EARLY, LUMO_LOG_SURVIVABLE}}, {{0, -1}, {5, -1}, {8, -1}}},
        {"ResetInsideTheBody", with_end(std::string(HELLO_HEAD) + "0123", scripted_reply::reset), 0, nullptr,
         {{"Error in lumo_http_downloader::download(), blocking read failed, unknown file state.  Deleting file.",
           LUMO_LOG_SURVIVABLE}},
         {{0, 10}, {4, 10}}},
        {"ResetBeforeAnyResponse", with_end("", scripted_reply::reset), 0, OLD_CONTENT,
         {{"Error in lumo_http_downloader::download(), blocking read failed, unknown file state.  Deleting file.",
           LUMO_LOG_SURVIVABLE}},
         {}},
        {"NotFound", reply_with(http_response("gone", "404 Not Found")), 0, OLD_CONTENT,
         {{"Warning in lumo_http_downloader::callback_message_received(), download failed for file '@'.  Aborting "
           "download.",
           LUMO_LOG_SURVIVABLE},
          {FETCH_FAILED, LUMO_LOG_SURVIVABLE}},
         {}},
        {"Redirect", reply_with("HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"), 0, OLD_CONTENT,
         {{"Warning in lumo_http_downloader::callback_message_received(), download failed for file '@'.  Aborting "
           "download.",
           LUMO_LOG_SURVIVABLE},
          {FETCH_FAILED, LUMO_LOG_SURVIVABLE}},
         {}},
        {"StatusLineWithoutReason", reply_with("HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx"), 0, OLD_CONTENT,
         {{"Warning in lumo_http_data_processor_oline::header_line_parse(), failed to parse response line "
           "'HTTP/1.1 200'.",
           LUMO_LOG_MALFORMED},
          {FETCH_FAILED, LUMO_LOG_SURVIVABLE}},
         {}},
        // Not a status line, so taken for a request line, which a client never accepts.
        {"GarbageInsteadOfAStatusLine", reply_with("SSH-2.0-OpenSSH_9.2p1\r\n\r\n"), 0, OLD_CONTENT,
         {{FETCH_FAILED, LUMO_LOG_SURVIVABLE}}, {}},
        {"BrokenChunkSize", reply_with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), 0, nullptr,
         {{FETCH_FAILED, LUMO_LOG_SURVIVABLE}}, {}},
    };
}

// The expected lines of a case for a mask: "@" stands for the destination's name.
std::vector<std::string> expected_lines(const file_case &c, const std::string &destination, int32_t mask)
{
    std::vector<std::string> lines;
    for (const logged_line &line : c.messages) {
        // A line is dropped when the mask already holds every bit of its category, since OR-ing
        // the category in then changes nothing.
        if ((mask | line.category) == mask)
            continue;
        std::string text = line.text;
        // Only the first "@" is replaced, which is enough for these messages, as each names the
        // destination once.
        size_t at = text.find('@');
        if (at != std::string::npos)
            text.replace(at, 1, destination);
        lines.push_back(text);
    }
    return lines;
}

class FileModeDownload : public testing::TestWithParam<file_case> {};

TEST_P(FileModeDownload, ResultFileMessagesAndProgress)
{
    const file_case &c = GetParam();
    test_folder folder;
    const std::string destination = folder.file("target.bin");
    write_file(destination, OLD_CONTENT);
    file_download outcome = download_file_from(c.reply, destination, LUMO_LOG_TRACE);
    EXPECT_EQ(c.result, outcome.result);
    // A null file means the download must have deleted even the old content, not merely left it
    // unchanged.
    if (c.file) {
        ASSERT_TRUE(file_exists(destination));
        EXPECT_EQ(c.file, read_whole_file(destination));
    } else {
        EXPECT_FALSE(file_exists(destination));
    }
    EXPECT_EQ(expected_lines(c, destination, LUMO_LOG_TRACE), outcome.lines);
    EXPECT_EQ(c.progress, outcome.progress.reports);
    // Each download sends exactly one request, including the failing ones.
    ASSERT_EQ(1u, outcome.requests.size());

    // Each message carries its category: shown alone, it is still there; hidden, it is gone.
    for (const logged_line &line : c.messages) {
        // Hides every category except this message's, so its own line must still show and the
        // case's other lines drop out as expected_lines computes.
        int32_t only_this = ALL_CATEGORIES & ~line.category;
        // Rewritten because the previous run may have deleted or replaced the destination, and
        // each rerun must start from the state the table assumes.
        write_file(destination, OLD_CONTENT);
        file_download again = download_file_from(c.reply, destination, only_this);
        EXPECT_EQ(expected_lines(c, destination, only_this), again.lines) << line.text;
    }
}

// Each case's name becomes its test name, so the names must be unique identifiers that gtest
// accepts.
INSTANTIATE_TEST_SUITE_P(Responses, FileModeDownload, testing::ValuesIn(file_cases()),
                         [](const testing::TestParamInfo<file_case> &info) { return info.param.name; });

TEST(HttpDownloader, RequestBytesAreExactAndTheHostLineUsesTheGivenName)
{
    test_folder folder;
    test_http_server server([](const std::string &) { return reply_with(http_response("x")); });
    lumo_http_downloader downloader;
    downloader.set_connection("127.0.0.1", server.port, 0);
    EXPECT_EQ(1, downloader.download("updates.example", "/root/a b.dat", folder.file("out").c_str()));
    EXPECT_EQ(1, downloader.download("updates.example", "/second", folder.file("out2").c_str()));
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(2u, requests.size()); // a new connection per download
    EXPECT_EQ("GET /root/a%20b.dat HTTP/1.1\r\nHost: updates.example\r\nContent-Length: 0\r\n"
              "Accept-Encoding: identity\r\nConnection: close\r\n\r\n",
              requests[0]);
    // Only the path of the second request is checked; path_of pulls it out of the request line.
    EXPECT_EQ("/second", test_http_server::path_of(requests[1]));
    // After download() returns the output file handle is null again, so no file stays open between
    // downloads.
    EXPECT_EQ(nullptr, downloader.output_file);
}

TEST(HttpDownloader, AskingPastCachesAddsTheNoCacheLinesLast)
{
    test_folder folder;
    test_http_server server([](const std::string &) { return reply_with(http_response("x")); });
    lumo_http_downloader downloader;
    downloader.set_connection("127.0.0.1", server.port, 0);
    downloader.ask_past_caches = 1;
    EXPECT_EQ(1, downloader.download("updates.example", "/root/b.bin", folder.file("out").c_str()));
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET /root/b.bin HTTP/1.1\r\nHost: updates.example\r\nContent-Length: 0\r\n"
              "Accept-Encoding: identity\r\nConnection: close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n",
              requests[0]);
}

// A download() call that must be refused, with the misuse message it logs.
struct refused_case {
    const char *host;
    const char *path;
    const char *destination;
    // Sets data_callback first, which file mode refuses.
    bool with_data_callback;
    const char *message;
};

TEST(HttpDownloader, FileModeChecksRefuseBeforeConnecting)
{
    mask_guard guard;
    test_http_server server([](const std::string &) { return reply_with(http_response("x")); });
    const refused_case cases[] = {
        {nullptr, "/p", "d", false, "Error in lumo_http_downloader::download(), NULL host."},
        {"h", nullptr, "d", false, "Error in lumo_http_downloader::download(), NULL path."},
        {"h", "/p", nullptr, false, "Error in lumo_http_downloader::download(), NULL destination file name."},
        {"h", "/p", "d", true,
         "Error in lumo_http_downloader::download(), attempt to do file based download after setting data callback."},
    };
    for (const refused_case &c : cases) {
        lumo_http_downloader downloader;
        downloader.set_connection("127.0.0.1", server.port, 0);
        if (c.with_data_callback)
            downloader.data_callback = record_data;
        // Three masks: 0 hides nothing and the message shows; all but misuse shows misuse alone
        // and the message still shows; misuse alone hides it and the output is empty. Together
        // they pin each message to the misuse category.
        for (int32_t mask : {int32_t(0), ALL_CATEGORIES & ~LUMO_LOG_MISUSE, int32_t(LUMO_LOG_MISUSE)}) {
            lumo_log_set_mask(mask);
            testing::internal::CaptureStdout();
            EXPECT_EQ(0, downloader.download(c.host, c.path, c.destination));
            std::string expected = mask == LUMO_LOG_MISUSE ? "" : std::string(c.message) + "\n";
            EXPECT_EQ(expected, testing::internal::GetCapturedStdout());
        }
    }
    // No refusal opened a connection, so every check runs before connecting.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpDownloader, CoreDownloadNeedsADestinationOrACallback)
{
    mask_guard guard;
    // Shows misuse alone, the category of both refusals below.
    lumo_log_set_mask(ALL_CATEGORIES & ~LUMO_LOG_MISUSE);
    lumo_http_downloader downloader;
    testing::internal::CaptureStdout();
    // The two-argument download has neither a destination nor a data_callback, so the body would
    // have nowhere to go.
    EXPECT_EQ(0, downloader.download("h", "/p"));
    // set_connection refuses a null host name too; both messages are read from one capture, in
    // call order.
    EXPECT_EQ(0, downloader.set_connection(nullptr, 80, 0));
    EXPECT_EQ("Error in lumo_http_downloader::download(), NULL destination file name and NULL download data "
              "callback.\n"
              "Error in lumo_http_downloader::set_connection(), NULL host name.\n",
              testing::internal::GetCapturedStdout());
}

TEST(HttpDownloader, ConnectFailureIsReported)
{
    mask_guard guard;
    // The server is built and destroyed in this block only to get a loopback port that nothing
    // listens on afterwards, so the connect is refused.
    int port;
    {
        test_http_server closed([](const std::string &) { return reply_with(""); });
        port = closed.port;
    }
    test_folder folder;
    lumo_http_downloader downloader;
    downloader.set_connection("127.0.0.1", port, 0);
    // Shows only the questionable category, where "connect failed" is logged.
    lumo_log_set_mask(ALL_CATEGORIES & ~LUMO_LOG_QUESTIONABLE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, downloader.download("127.0.0.1", "/f", folder.file("f").c_str()));
    EXPECT_EQ("Error in lumo_http_downloader::download(), connect failed.\n", testing::internal::GetCapturedStdout());
    // A failed connect creates no destination file.
    EXPECT_FALSE(file_exists(folder.file("f")));
}

TEST(HttpDownloader, UnopenableDestinationAbortsTheDownload)
{
    mask_guard guard;
    test_folder folder;
    // A path under folders that do not exist, so the file cannot be opened once the header
    // arrives; the open failure is logged, then the general fetch failure.
    const std::string destination = folder.file("missing/folder/f");
    file_download outcome = download_file_from(reply_with(http_response("abc")), destination, LUMO_LOG_TRACE);
    EXPECT_EQ(0, outcome.result);
    EXPECT_EQ((std::vector<std::string>{"Warning in lumo_http_downloader::callback_message_received(), unable to "
                                        "open output file '" +
                                            destination + "'.  Aborting download.",
                                        FETCH_FAILED}),
              outcome.lines);
}

TEST(HttpDownloader, DataCallbackModeDeliversTheBodyAndCountsAnAbortedPiece)
{
    // 20000 letters cycling a to z, so a lost, repeated or reordered piece changes the content
    // compared below.
    std::string body(20000, 'q');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<char>('a' + i % 26);
    // Serves a 404 for /missing and the body for any other path, so one server covers all three
    // downloads.
    test_http_server server([&](const std::string &path) {
        if (path == "/missing")
            return reply_with(http_response("no", "404 Not Found"));
        return reply_with(http_response(body));
    });
    mask_guard guard;
    lumo_log_set_mask(LUMO_LOG_TRACE);
    lumo_http_downloader downloader;
    progress_log log;
    downloader.data_callback = record_data;
    downloader.progress_callback = record_progress;
    downloader.callback_user_data = &log;
    downloader.set_connection("127.0.0.1", server.port, 0);
    // Callback mode: with no destination, the body goes only to record_data.
    EXPECT_EQ(1, downloader.download("127.0.0.1", "/whole"));
    EXPECT_EQ(body, log.data);
    // The first report is 0 of 20000, before any data; the last covers all of it.
    EXPECT_EQ(std::make_pair(int64_t{0}, int64_t{20000}), log.reports.front());
    EXPECT_EQ(std::make_pair(int64_t{20000}, int64_t{20000}), log.reports.back());

    // Reset between downloads, so each part starts with empty data and a call count of zero.
    log = progress_log();
    // The first data call returns 0, which aborts the download.
    log.abort_after_calls = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, downloader.download("127.0.0.1", "/whole"));
    // An abort by the callback logs only the general fetch failure.
    EXPECT_EQ(std::string(FETCH_FAILED) + "\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(static_cast<int32_t>(log.data.size()), downloader.received_bytes); // the aborted piece counts

    log = progress_log();
    testing::internal::CaptureStdout();
    // A 404 in callback mode logs its own warning, naming no file, before the fetch failure; no
    // body byte reaches the callback.
    EXPECT_EQ(0, downloader.download("127.0.0.1", "/missing"));
    EXPECT_EQ("Warning in lumo_http_downloader::callback_message_received(), download failed in callback mode.\n" +
                  std::string(FETCH_FAILED) + "\n",
              testing::internal::GetCapturedStdout());
    EXPECT_TRUE(log.data.empty());
}

TEST(HttpDownloader, DataCallbackModeReportsReadFailuresInItsOwnWords)
{
    test_http_server server(
        [](const std::string &) { return with_end(std::string(HELLO_HEAD) + "01", scripted_reply::reset); });
    mask_guard guard;
    lumo_log_set_mask(LUMO_LOG_TRACE);
    lumo_http_downloader downloader;
    progress_log log;
    downloader.data_callback = record_data;
    downloader.callback_user_data = &log;
    downloader.set_connection("127.0.0.1", server.port, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, downloader.download("127.0.0.1", "/f"));
    // In callback mode a read failure says that not all bytes were read, where file mode speaks of
    // deleting the file.
    EXPECT_EQ("Error in lumo_http_downloader::download(), blocking read failed, not all bytes read.\n",
              testing::internal::GetCapturedStdout());
    // Bytes delivered before the reset stay with the callback.
    EXPECT_EQ("01", log.data);
}

std::string stall_message(int ms)
{
    return "Error in lumo_http_downloader::download(), no data moved for " + std::to_string(ms) + " ms, giving up.";
}

TEST(HttpDownloader, SilentServerFailsAfterTheStallLimit)
{
    test_folder folder;
    const std::string destination = folder.file("f");
    // Two silences: one before any byte, one after the header and 5 of the 10 body bytes; both
    // must end at the stall limit.
    for (const std::string &sent : {std::string(), std::string(HELLO_HEAD) + "01234"}) {
        scripted_reply silent = reply_with(sent, scripted_reply::silence);
        // The server stays silent for 5000 ms, far past the 300 ms limit, so only the downloader's
        // own limit can end the download early.
        silent.silence_ms = 5000;
        auto start = std::chrono::steady_clock::now();
        // Shows only the questionable category, where the stall message is logged.
        file_download outcome =
            download_file_from(silent, destination, ALL_CATEGORIES & ~LUMO_LOG_QUESTIONABLE, with_stall_limit(300));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(0, outcome.result);
        EXPECT_EQ(std::vector<std::string>{stall_message(300)}, outcome.lines);
        EXPECT_LT(seconds, 4.0); // well before the server would have given up
        // Neither silence leaves a file, including the one whose body bytes were already written.
        EXPECT_FALSE(file_exists(destination));
    }
}

TEST(HttpDownloader, StallLimitAlsoBoundsTheConnect)
{
    // A listener whose accept queue is full drops new connection attempts: the connect hangs.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A zeroed address has port 0, so bind takes any free loopback port and getsockname reads back
    // which one.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
    // Backlog 0 asks the kernel for the smallest accept queue.
    ASSERT_EQ(0, listen(listener, 0));
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    std::vector<int> fillers;
    // Four non-blocking connects fill that queue; their results are not checked, only that they
    // occupy it.
    for (int i = 0; i < 4; i++) {
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
        fillers.push_back(filler);
    }
    // Waits 100 ms so the fillers' handshakes settle into the queue before the download tries to
    // connect.
    usleep(100000);
    mask_guard guard;
    lumo_log_set_mask(ALL_CATEGORIES & ~LUMO_LOG_QUESTIONABLE);
    test_folder folder;
    lumo_http_downloader downloader;
    // A 300 ms limit; the elapsed-time check below allows up to 2 s.
    downloader.stall_limit_ms = 300;
    downloader.set_connection("127.0.0.1", ntohs(address.sin_port), 0);
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, downloader.download("127.0.0.1", "/f", folder.file("f").c_str()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A connect that runs out of time logs the same message as a refused one.
    EXPECT_EQ("Error in lumo_http_downloader::download(), connect failed.\n", testing::internal::GetCapturedStdout());
    EXPECT_LT(seconds, 2.0);
    for (int filler : fillers)
        close(filler);
    close(listener);
}

// With the size the body must have: the body of exactly that size is kept; any other fails,
// deletes the destination and never writes a byte beyond the size.
struct size_case {
    // Test name passed to gtest.
    const char *name;
    std::string reply;
    // The required_body_size set on the downloader.
    int32_t required;
    const char *file; // the destination afterwards, or null when it must not exist
    // Every stdout line expected with trace hidden, in order.
    std::vector<std::string> lines;
};

// Logged when the body passes the required size, whatever its framing.
const char LONGER_THAN_10[] = "Warning in lumo_http_downloader::callback_content_data_received(), body longer than the "
                              "expected 10 bytes.  Bailing.";

// Built from the bytes actually received, e.g. 4 when the last Content-Length says 4 while 10 are
// required.
std::string shorter_than_10(int received)
{
    return "Error in lumo_http_downloader::download(), body of " + std::to_string(received) + " bytes, expected 10.";
}

// LongerUntilClose sends 100000 bytes yet expects a single warning, so the download stops once the
// size is passed. ShorterUntilClose ends with CLOSED_EARLY where the other short cases end with
// FETCH_FAILED. DoubledLength sends 10 bytes but the body is taken as 4, so the size check reports
// 4. EmptyFileOfSizeZero shows that a required size of 0 accepts an empty body and writes an empty
// file.
std::vector<size_case> size_cases()
{
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string until_close = "HTTP/1.1 200 OK\r\n\r\n";
    return {
        {"ExactLength", http_response("0123456789"), 10, "0123456789", {}},
        {"ExactChunked", chunked + "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", 10, "0123456789", {}},
        {"ExactUntilClose", until_close + "0123456789", 10, "0123456789", {}},
        {"EmptyFileOfSizeZero", http_response(""), 0, "", {}},
        {"LongerLength", http_response("0123456789a"), 10, nullptr, {LONGER_THAN_10, FETCH_FAILED}},
        {"LongerChunked", chunked + "5\r\n01234\r\n6\r\n56789a\r\n0\r\n\r\n", 10, nullptr,
         {LONGER_THAN_10, FETCH_FAILED}},
        {"LongerUntilClose", until_close + std::string(100000, 'x'), 10, nullptr, {LONGER_THAN_10, FETCH_FAILED}},
        // "chunked" is not the first coding: the framing is the body, 20 bytes of it.
        {"CodedChunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
         10, nullptr, {LONGER_THAN_10, FETCH_FAILED}},
        {"LengthZero", http_response(""), 10, nullptr, {shorter_than_10(0), FETCH_FAILED}},
        // The later Content-Length line counts.
        {"DoubledLength", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 4\r\n\r\n0123456789", 10,
         nullptr, {shorter_than_10(4), FETCH_FAILED}},
        {"ShorterChunked", chunked + "5\r\n01234\r\n0\r\n\r\n", 10, nullptr, {shorter_than_10(5), FETCH_FAILED}},
        {"ShorterUntilClose", until_close + "0123", 10, nullptr, {shorter_than_10(4), CLOSED_EARLY}},
    };
}

class RequiredBodySize : public testing::TestWithParam<size_case> {};

TEST_P(RequiredBodySize, OnlyABodyOfThatSizeIsKept)
{
    const size_case &c = GetParam();
    test_folder folder;
    const std::string destination = folder.file("target.bin");
    write_file(destination, OLD_CONTENT);
    download_settings settings;
    settings.required_body_size = c.required;
    file_download outcome = download_file_from(reply_with(c.reply), destination, LUMO_LOG_TRACE, settings);
    // c.file != nullptr is a bool that compares as 1 or 0 with download()'s result.
    EXPECT_EQ(c.file != nullptr, outcome.result);
    if (c.file) {
        ASSERT_TRUE(file_exists(destination));
        EXPECT_EQ(c.file, read_whole_file(destination));
    } else {
        EXPECT_FALSE(file_exists(destination));
    }
    EXPECT_EQ(c.lines, outcome.lines);
    // No progress report counts more bytes than required, even for bodies sent longer.
    for (const auto &report : outcome.progress.reports)
        EXPECT_LE(report.first, c.required);
}

INSTANTIATE_TEST_SUITE_P(Bodies, RequiredBodySize, testing::ValuesIn(size_cases()),
                         [](const testing::TestParamInfo<size_case> &info) { return info.param.name; });

struct growth_watch {
    std::string destination;
    // Stays -1 until a stat succeeds, so the test can tell whether the file was ever seen.
    long largest = -1;
};

// Used as the progress callback to sample the destination's size on disk while the download runs;
// stat simply fails while the file does not exist yet. Returns 1, so sampling never stops the
// download.
int watch_destination(void *user_data, int64_t, int64_t)
{
    growth_watch *watch = static_cast<growth_watch *>(user_data);
    struct stat info;
    if (stat(watch->destination.c_str(), &info) == 0 && info.st_size > watch->largest)
        watch->largest = static_cast<long>(info.st_size);
    return 1;
}

// 20 MB announced and sent for a file of 100,000 bytes: the destination never holds more.
TEST(HttpDownloader, ALongerBodyNeverGrowsTheDestinationBeyondTheRequiredSize)
{
    // 20,000,000 bytes of 'z', announced in full by Content-Length.
    const std::string body(20000000, 'z');
    test_http_server server([&](const std::string &) { return reply_with(http_response(body)); });
    test_folder folder;
    growth_watch watch;
    watch.destination = folder.file("target.bin");
    mask_guard guard;
    // Every category hidden, so the expected failure prints nothing.
    lumo_log_set_mask(ALL_CATEGORIES);
    lumo_http_downloader downloader;
    downloader.progress_callback = watch_destination;
    downloader.callback_user_data = &watch;
    downloader.required_body_size = 100000;
    downloader.set_connection("127.0.0.1", server.port, 0);
    EXPECT_EQ(0, downloader.download("127.0.0.1", "/f", watch.destination.c_str()));
    // At most the required 100000 bytes ever sit on disk; the lower bound shows that at least one
    // sample saw the file.
    EXPECT_LE(watch.largest, 100000);
    EXPECT_GE(watch.largest, 0);
    EXPECT_LE(downloader.received_bytes, 100000);
    // The over-long download deletes what it wrote.
    EXPECT_FALSE(file_exists(watch.destination));
}

std::string too_slow_message(int ms, int bytes)
{
    return "Error in lumo_http_downloader::download(), fewer than " + std::to_string(bytes) + " bytes received in " +
           std::to_string(ms) + " ms, giving up.";
}

// A response that keeps coming, but slower than 1,024 bytes a second over the rate window,
// fails with its own message; one above that rate completes even when it lasts longer than
// the window.
TEST(HttpDownloader, ResponseSlowerThanTheMinimumRateFails)
{
    test_folder folder;
    const std::string destination = folder.file("f");
    download_settings settings;
    settings.rate_window_ms = 300;
    // 5000 bytes dripped 10 at a time every 20 ms, about 500 bytes a second. Over the 300 ms
    // window the floor is 1024 * 300 / 1000 = 307.2, which the message gives as 307.
    scripted_reply slow = reply_with(http_response(std::string(5000, 's')));
    slow.drip_bytes = 10;
    slow.drip_interval_ms = 20;
    file_download outcome = download_file_from(slow, destination, ALL_CATEGORIES & ~LUMO_LOG_QUESTIONABLE, settings);
    EXPECT_EQ(0, outcome.result);
    EXPECT_EQ(std::vector<std::string>{too_slow_message(300, 307)}, outcome.lines);
    EXPECT_FALSE(file_exists(destination));

    // 200 bytes every 20 ms is about 10,000 bytes a second; the 3000 bytes take some 15 drips, far
    // above 307 bytes per 300 ms.
    scripted_reply fast_enough = reply_with(http_response(std::string(3000, 'f')));
    fast_enough.drip_bytes = 200;
    fast_enough.drip_interval_ms = 20;
    outcome = download_file_from(fast_enough, destination, ALL_CATEGORIES & ~LUMO_LOG_QUESTIONABLE, settings);
    EXPECT_EQ(1, outcome.result);
    EXPECT_EQ(std::string(3000, 'f'), read_whole_file(destination));
}

// No address, no connection: not to a name that does not resolve, and not to 0.0.0.0, which
// Linux would take for this machine (where a server listens on port 80 here).
TEST(HttpDownloader, NoConnectionWithoutAnAddress)
{
    // Needs a network namespace of its own, so that port 80 on this machine can be taken by the
    // test server.
    if (!enter_private_network())
        GTEST_SKIP() << "needs root for a private network namespace";
    // Listens on port 80, where a wrong connect to this machine would land; requests() below shows
    // that none did.
    test_http_server local([](const std::string &) { return reply_with(http_response("local")); }, 80);
    ASSERT_EQ(80, local.port);
    mask_guard guard;
    lumo_log_set_mask(ALL_CATEGORIES & ~LUMO_LOG_QUESTIONABLE);
    test_folder folder;
    lumo_http_downloader downloader;
    ASSERT_EQ(1, downloader.set_connection("127.0.0.1", 80, 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, downloader.set_connection("fernwheel-updates.invalid", 80, 0));
    EXPECT_EQ(0, downloader.download("fernwheel-updates.invalid", "/f", folder.file("f").c_str()));
    EXPECT_EQ(1, downloader.set_connection("0.0.0.0", 80, 0));
    EXPECT_EQ(0, downloader.download("0.0.0.0", "/f", folder.file("f").c_str()));
    EXPECT_EQ("Error in lumo_http_downloader::set_connection(), unable to resolve host name "
              "'fernwheel-updates.invalid'.\n"
              "Error in lumo_http_downloader::download(), connect failed.\n"
              "Error in lumo_http_downloader::download(), connect failed.\n",
              testing::internal::GetCapturedStdout());
    // Neither download reached the local server, and neither wrote a file.
    EXPECT_TRUE(local.requests().empty());
    EXPECT_FALSE(file_exists(folder.file("f")));
}

} // namespace

namespace {

// Why each way of failing failed, as the retry rule sees it.
TEST(HttpDownloader, FailureKinds)
{
    // Each case gives a reply, a stall limit, the expected failure and, for status failures, the
    // HTTP code.
    struct {
        const char *name;
        scripted_reply reply;
        int32_t stall_limit_ms;
        lumo_download_failure failure;
        int32_t status;
    } cases[] = {
        {"whole", reply_with(http_response("0123456789")), 60000, LUMO_DOWNLOAD_SUCCEEDED, 0},
        {"cut short", reply_with(std::string(HELLO_HEAD) + "0123"), 60000, LUMO_DOWNLOAD_CUT_SHORT, 0},
        {"nothing", reply_with(""), 60000, LUMO_DOWNLOAD_CUT_SHORT, 0},
        {"reset", with_end(std::string(HELLO_HEAD) + "0123", scripted_reply::reset), 60000, LUMO_DOWNLOAD_RESET, 0},
        {"not found", reply_with(http_response("gone", "404 Not Found")), 60000, LUMO_DOWNLOAD_STATUS, 404},
        {"busy", reply_with(http_response("", "503 Service Unavailable")), 60000, LUMO_DOWNLOAD_STATUS, 503},
        {"garbage", reply_with("SSH-2.0-OpenSSH_9.2p1\r\n\r\n"), 60000, LUMO_DOWNLOAD_MALFORMED, 0},
        {"broken chunks", reply_with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), 60000,
         LUMO_DOWNLOAD_MALFORMED, 0},
        {"silent", [] {
             // An empty reply that stays silent for 3000 ms, ten times the 300 ms stall limit of
             // its case.
             scripted_reply reply;
             reply.end = scripted_reply::silence;
             reply.silence_ms = 3000;
             return reply;
         }(),
         300, LUMO_DOWNLOAD_STALLED, 0},
    };
    for (const auto &c : cases) {
        test_folder folder;
        // Captures c by reference; c lives through the loop iteration that owns this server.
        test_http_server server([&](const std::string &) { return c.reply; });
        lumo_http_downloader downloader;
        downloader.stall_limit_ms = c.stall_limit_ms;
        downloader.set_connection("127.0.0.1", server.port, 0);
        mask_guard guard;
        lumo_log_set_mask(ALL_CATEGORIES);
        // The return value is not checked here; only failure and failure_status are.
        downloader.download("127.0.0.1", "/f", folder.file("g").c_str());
        EXPECT_EQ(c.failure, downloader.failure) << c.name;
        // failure_status is read only for status failures; for the other cases both sides are 0.
        EXPECT_EQ(c.status, c.failure == LUMO_DOWNLOAD_STATUS ? downloader.failure_status : 0) << c.name;
    }
    // The same closed-port step as ConnectFailureIsReported, to get a refused connect.
    int port;
    {
        test_http_server closed([](const std::string &) { return reply_with(""); });
        port = closed.port;
    }
    mask_guard guard;
    lumo_log_set_mask(ALL_CATEGORIES);
    test_folder folder;
    lumo_http_downloader refused;
    refused.set_connection("127.0.0.1", port, 0);
    EXPECT_EQ(0, refused.download("127.0.0.1", "/f", folder.file("f").c_str()));
    EXPECT_EQ(LUMO_DOWNLOAD_CONNECT_FAILED, refused.failure);
}

// The request lines expected for range_start 5 with range_validators.etag "v1": an open-ended
// range, then the tag as If-Range.
const char RANGE_LINES[] = "Range: bytes=5-\r\nIf-Range: \"v1\"\r\n";

// Builds a 206 response: a null range leaves out the Content-Range line, extra goes before
// Content-Length, and Content-Length is the body's size. partial("bytes 5-9/10", "56789") gives a
// Content-Range line, Content-Length: 5, Connection: close and the five bytes.
std::string partial(const char *range, const std::string &body, const std::string &extra = "")
{
    return "HTTP/1.1 206 Partial Content\r\n" + std::string(range ? "Content-Range: " : "") + (range ? range : "") +
           (range ? "\r\n" : "") + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A download that asks for the rest of a file from byte 5 of 10, whose first five bytes are there.
TEST(HttpDownloader, ContinuedFileOnlyFromAnAnswerThatContinuesIt)
{
    // In "reset after two" the reply is cut at the header's length plus 2, so "56" arrives before
    // the reset: the file keeps "0123456", kept_output_bytes is 5 + 2 = 7 and progress reads 5
    // then 7 of 10. In "length near 2 GiB" the total is 5 + 2147483647 = 2147483652, beyond a
    // 32-bit int; only 5 bytes arrive, so it ends cut short with 10 bytes kept.
    struct {
        const char *name;
        scripted_reply reply;
        const char *kept;     // the destination's first bytes, as the earlier download left them
        int result;
        const char *file;     // afterwards
        lumo_download_failure failure;
        int32_t kept_bytes;   // kept_output_bytes afterwards
        std::vector<std::pair<int64_t, int64_t>> progress;
    } cases[] = {
        {"same tag", reply_with(partial("bytes 5-9/10", "56789", "ETag: \"v1\"\r\n")), "01234", 1, "0123456789",
         LUMO_DOWNLOAD_SUCCEEDED, 0, {{5, 10}, {10, 10}}},
        // Without the validator asked for, nothing says that the rest is of the kept version.
        {"no validator", reply_with(partial("bytes 5-9/10", "56789")), "01234", 0, "01234", LUMO_DOWNLOAD_BAD_RANGE, 0,
         {}},
        {"whole file again", reply_with(http_response("ABCDEFGHIJ")), "01234", 1, "ABCDEFGHIJ",
         LUMO_DOWNLOAD_SUCCEEDED, 0, {{0, 10}, {10, 10}}},
        {"another start", reply_with(partial("bytes 4-9/10", "456789")), "01234", 0, "01234", LUMO_DOWNLOAD_BAD_RANGE,
         0, {}},
        {"another total", reply_with(partial("bytes 5-9/11", "56789")), "01234", 0, "01234", LUMO_DOWNLOAD_BAD_RANGE,
         0, {}},
        {"short of the end", reply_with(partial("bytes 5-8/10", "5678")), "01234", 0, "01234",
         LUMO_DOWNLOAD_BAD_RANGE, 0, {}},
        {"unreadable range", reply_with(partial("bytes five-9/10", "56789")), "01234", 0, "01234",
         LUMO_DOWNLOAD_BAD_RANGE, 0, {}},
        {"no range", reply_with(partial(nullptr, "56789")), "01234", 0, "01234", LUMO_DOWNLOAD_BAD_RANGE, 0, {}},
        {"changed tag", reply_with(partial("bytes 5-9/10", "56789", "ETag: \"v2\"\r\n")), "01234", 0, "01234",
         LUMO_DOWNLOAD_BAD_RANGE, 0, {}},
        {"not satisfiable", reply_with("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n"), "01234", 0,
         "01234", LUMO_DOWNLOAD_BAD_RANGE, 0, {}},
        {"busy", reply_with(http_response("", "503 Service Unavailable")), "01234", 0, "01234", LUMO_DOWNLOAD_STATUS,
         0, {}},
        {"file of another size", reply_with(partial("bytes 5-9/10", "56789", "ETag: \"v1\"\r\n")), "0123", 0, "0123",
         LUMO_DOWNLOAD_LOCAL, 0, {}},
        {"reset after two", with_end(partial("bytes 5-9/10", "56789", "ETag: \"v1\"\r\n")
                                         .substr(0, partial("bytes 5-9/10", "", "ETag: \"v1\"\r\n").size() + 2),
                                     scripted_reply::reset),
         "01234", 0, "0123456", LUMO_DOWNLOAD_RESET, 7, {{5, 10}, {7, 10}}},
        // The length a 206 claims is added to the kept bytes beyond 32 bits.
        {"length near 2 GiB", reply_with("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nETag: "
                                         "\"v1\"\r\nContent-Length: 2147483647\r\n\r\n56789"),
         "01234", 0, "0123456789", LUMO_DOWNLOAD_CUT_SHORT, 10, {{5, 2147483652}, {10, 2147483652}}},
    };
    for (const auto &c : cases) {
        test_folder folder;
        const std::string destination = folder.file("part");
        // The kept bytes are the destination's whole content before the download.
        write_file(destination, c.kept);
        test_http_server server([&](const std::string &) { return c.reply; });
        lumo_http_downloader downloader;
        progress_log progress;
        downloader.progress_callback = record_progress;
        downloader.callback_user_data = &progress;
        // The required size is the whole file's 10 bytes, not the 5 of the rest.
        downloader.required_body_size = 10;
        // Asks for bytes 5 onward under the kept tag; keep_partial_output leaves written bytes in
        // place on failure, which is why the reset case keeps "0123456".
        downloader.range_start = 5;
        strcpy(downloader.range_validators.etag, "\"v1\"");
        downloader.keep_partial_output = 1;
        // The hash of the bytes the earlier download wrote, which a continued file adds to.
        lumo_body_hasher hasher;
        // begin() must succeed before any bytes are added.
        ASSERT_EQ(1, hasher.begin());
        hasher.add(c.kept, strlen(c.kept));
        downloader.body_hasher = &hasher;
        downloader.set_connection("127.0.0.1", server.port, 0);
        mask_guard guard;
        lumo_log_set_mask(ALL_CATEGORIES);
        EXPECT_EQ(c.result, downloader.download("127.0.0.1", "/f", destination.c_str())) << c.name;
        EXPECT_EQ(c.file, read_whole_file(destination)) << c.name;
        // On success the hasher, fed the kept bytes first and the received rest after them, must
        // match the SHA-256 of the whole expected file.
        if (c.result == 1) {
            uint8_t digest[LUMO_SHA256_SIZE], expected[LUMO_SHA256_SIZE];
            ASSERT_EQ(1, hasher.finish(digest));
            lumo_sha256(c.file, strlen(c.file), expected);
            EXPECT_EQ(0, memcmp(expected, digest, sizeof digest)) << c.name;
        }
        EXPECT_EQ(c.failure, downloader.failure) << c.name;
        EXPECT_EQ(c.kept_bytes, downloader.kept_output_bytes) << c.name;
        EXPECT_EQ(c.progress, progress.reports) << c.name;
        ASSERT_EQ(1u, server.requests().size());
        // Every case sends the same request, including the one whose kept file has 4 bytes: that
        // mismatch shows up as LUMO_DOWNLOAD_LOCAL only after the request has gone out.
        EXPECT_EQ("GET /f HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(RANGE_LINES) +
                      "Content-Length: 0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n",
                  server.requests()[0])
            << c.name;
    }
}

// A bounded range, bytes 4 to 7 of a file of 10 in data-callback mode: only exactly that piece
// of a file of that size is taken; anything else fails the request as a whole.
TEST(HttpDownloader, BoundedRangeOnlyFromExactlyThatPiece)
{
    struct {
        const char *name;
        scripted_reply reply;
        int result;
        const char *data; // delivered to the callback
        lumo_download_failure failure;
    } cases[] = {
        {"exact piece", reply_with(partial("bytes 4-7/10", "4567")), 1, "4567", LUMO_DOWNLOAD_SUCCEEDED},
        {"whole file", reply_with(http_response("0123456789")), 0, "", LUMO_DOWNLOAD_BAD_RANGE},
        {"another start", reply_with(partial("bytes 3-7/10", "34567")), 0, "", LUMO_DOWNLOAD_BAD_RANGE},
        {"another end", reply_with(partial("bytes 4-9/10", "456789")), 0, "", LUMO_DOWNLOAD_BAD_RANGE},
        {"another total", reply_with(partial("bytes 4-7/11", "4567")), 0, "", LUMO_DOWNLOAD_BAD_RANGE},
        {"unknown total", reply_with(partial("bytes 4-7/*", "4567")), 0, "", LUMO_DOWNLOAD_BAD_RANGE},
        {"several ranges", reply_with(partial(nullptr, "--b\r\nContent-Range: bytes 4-7/10\r\n\r\n4567\r\n--b--",
                                              "Content-Type: multipart/byteranges; boundary=b\r\n")),
         0, "", LUMO_DOWNLOAD_BAD_RANGE},
        {"not satisfiable", reply_with("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n"), 0, "",
         LUMO_DOWNLOAD_BAD_RANGE},
        {"cut in the middle", with_end(partial("bytes 4-7/10", "4567").substr(0, partial("bytes 4-7/10", "").size() + 2),
                                       scripted_reply::close_orderly),
         0, "45", LUMO_DOWNLOAD_CUT_SHORT},
        {"longer body", reply_with("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-7/10\r\nContent-Length: "
                                   "6\r\n\r\n456789"),
         0, "", LUMO_DOWNLOAD_MALFORMED},
        {"shorter body", reply_with("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-7/10\r\nContent-Length: "
                                    "2\r\n\r\n45"),
         0, "45", LUMO_DOWNLOAD_MALFORMED},
    };
    for (const auto &c : cases) {
        test_http_server server([&](const std::string &) { return c.reply; });
        lumo_http_downloader downloader;
        progress_log log;
        downloader.data_callback = record_data;
        downloader.callback_user_data = &log;
        // 10 is the total the Content-Range must name; the range 4 to 7 asks for 4 bytes.
        downloader.required_body_size = 10;
        downloader.range_start = 4;
        downloader.range_end = 7;
        downloader.set_connection("127.0.0.1", server.port, 0);
        mask_guard guard;
        // Mask 0 hides nothing; the output is not captured here.
        lumo_log_set_mask(0);
        EXPECT_EQ(c.result, downloader.download("127.0.0.1", "/f")) << c.name;
        // Shows which bytes reached the callback before a failure: "45" when the body is cut or
        // announced shorter, none when the 206 announces more than the range.
        EXPECT_EQ(c.data, log.data) << c.name;
        EXPECT_EQ(c.failure, downloader.failure) << c.name;
        ASSERT_EQ(1u, server.requests().size());
        // No validators are set, so there is no If-Range line, and the range is closed: bytes=4-7.
        EXPECT_EQ("GET /f HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=4-7\r\nContent-Length: 0\r\nAccept-Encoding: "
                  "identity\r\nConnection: close\r\n\r\n",
                  server.requests()[0])
            << c.name;
    }
}

// A Last-Modified value used for the kept or answered time.
const char STAMP[] = "Tue, 02 Jan 2024 03:04:05 GMT";
// 300 characters: an entity tag longer than the 255 the parser keeps.
#define LONG_TAG_TEXT                                                                                                  \
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"             \
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"             \
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"

TEST(HttpDownloader, ValidatorsOfTheAcceptedAnswer)
{
    struct {
        const char *headers;
        const char *etag;
        const char *last_modified;
        // Expected result of validators.if_range() after the download.
        const char *if_range; // what a range request for the rest names
    } cases[] = {
        {"ETag: \"a1\"\r\nLast-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n", "\"a1\"", STAMP, "\"a1\""},
        {"ETag: W/\"weak\"\r\nLast-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n", "W/\"weak\"", STAMP, STAMP},
        {"Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n", "", STAMP, STAMP},
        {"ETag: \"a1\"\r\n", "\"a1\"", "", "\"a1\""},
        {"ETag: W/\"weak\"\r\n", "W/\"weak\"", "", ""},
        {"", "", "", ""},
        // A version that cannot be named in full is not asked for again by its other validator.
        {"ETag: \"" LONG_TAG_TEXT "\"\r\nLast-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n", "", "", ""},
        {"ETag: \"a1\"\r\nETag: \"a2\"\r\nLast-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n", "", "", ""},
    };
    for (const auto &c : cases) {
        test_folder folder;
        test_http_server server([&](const std::string &) {
            return reply_with(std::string("HTTP/1.1 200 OK\r\n") + c.headers + "Content-Length: 2\r\n\r\nok");
        });
        lumo_http_downloader downloader;
        downloader.set_connection("127.0.0.1", server.port, 0);
        // A 200 of "ok" with the case's headers, so the downloader keeps the validators of an
        // accepted answer.
        EXPECT_EQ(1, downloader.download("127.0.0.1", "/f", folder.file("f").c_str()));
        EXPECT_STREQ(c.etag, downloader.validators.etag) << c.headers;
        EXPECT_STREQ(c.last_modified, downloader.validators.last_modified) << c.headers;
        // if_range() gives a strong tag when there is one, else the time, else empty; a weak tag
        // alone yields empty, while a weak tag with a time yields the time. A tag too long to
        // keep, or two tags, empty both validators.
        EXPECT_STREQ(c.if_range, downloader.validators.if_range()) << c.headers;
    }
}

// The kept bytes came with these validators; a 206 continues them only when it carries the one
// If-Range named and no validator of another version.
TEST(HttpDownloader, ContinuedOnlyByAnAnswerOfTheKeptVersion)
{
    // A second Last-Modified value, standing for an answer of another version.
    const char OTHER_STAMP[] = "Wed, 03 Jan 2024 03:04:05 GMT";
    struct {
        const char *name;
        const char *etag;          // of the kept bytes
        const char *last_modified; // of the kept bytes
        std::string answer_headers;
        int continued;
    } cases[] = {
        {"time only, answer with a tag", "", STAMP, "ETag: \"v2\"\r\n", 0},
        {"time only, answer with the time and a tag", "", STAMP,
         "ETag: \"v2\"\r\nLast-Modified: " + std::string(STAMP) + "\r\n", 0},
        {"time only, answer with the time", "", STAMP, "Last-Modified: " + std::string(STAMP) + "\r\n", 1},
        {"time only, answer with another time", "", STAMP, "Last-Modified: " + std::string(OTHER_STAMP) + "\r\n", 0},
        {"time only, answer without one", "", STAMP, "", 0},
        {"both, answer with both", "\"v1\"", STAMP, "ETag: \"v1\"\r\nLast-Modified: " + std::string(STAMP) + "\r\n",
         1},
        {"both, answer with the tag", "\"v1\"", STAMP, "ETag: \"v1\"\r\n", 1},
        {"both, answer with the tag and another time", "\"v1\"", STAMP,
         "ETag: \"v1\"\r\nLast-Modified: " + std::string(OTHER_STAMP) + "\r\n", 0},
        {"both, answer with the time", "\"v1\"", STAMP, "Last-Modified: " + std::string(STAMP) + "\r\n", 0},
        {"weak tag and time, answer with both", "W/\"w1\"", STAMP,
         "ETag: W/\"w1\"\r\nLast-Modified: " + std::string(STAMP) + "\r\n", 1},
        {"weak tag and time, answer with the time and another tag", "W/\"w1\"", STAMP,
         "ETag: W/\"w2\"\r\nLast-Modified: " + std::string(STAMP) + "\r\n", 0},
        {"none, answer without one", "", "", "", 1},
        {"none, answer with a tag", "", "", "ETag: \"v2\"\r\n", 0},
        // A tag too long to keep, or a second one, may name any version.
        {"time only, answer with the time and a tag too long to keep", "", STAMP,
         "ETag: \"" LONG_TAG_TEXT "\"\r\nLast-Modified: " + std::string(STAMP) + "\r\n", 0},
        {"both, answer with another tag and then the kept one", "\"v1\"", STAMP,
         "ETag: \"v2\"\r\nETag: \"v1\"\r\nLast-Modified: " + std::string(STAMP) + "\r\n", 0},
        {"both, answer with the kept tag twice", "\"v1\"", STAMP,
         "ETag: \"v1\"\r\nETag: \"v1\"\r\nLast-Modified: " + std::string(STAMP) + "\r\n", 1},
    };
    for (const auto &c : cases) {
        test_folder folder;
        const std::string destination = folder.file("part");
        // Five kept bytes; the rest is asked for from byte 5 of 10.
        write_file(destination, "01234");
        test_http_server server(
            [&](const std::string &) { return reply_with(partial("bytes 5-9/10", "56789", c.answer_headers)); });
        lumo_http_downloader downloader;
        downloader.required_body_size = 10;
        downloader.range_start = 5;
        // The kept validators; an empty string means the kept bytes came with none.
        strcpy(downloader.range_validators.etag, c.etag);
        strcpy(downloader.range_validators.last_modified, c.last_modified);
        downloader.set_connection("127.0.0.1", server.port, 0);
        mask_guard guard;
        lumo_log_set_mask(ALL_CATEGORIES);
        // 1 only where the 206's validators match the kept ones as the table says; a refused
        // continuation leaves the five bytes and fails with BAD_RANGE.
        EXPECT_EQ(c.continued, downloader.download("127.0.0.1", "/f", destination.c_str())) << c.name;
        EXPECT_EQ(c.continued ? LUMO_DOWNLOAD_SUCCEEDED : LUMO_DOWNLOAD_BAD_RANGE, downloader.failure) << c.name;
        EXPECT_EQ(c.continued ? "0123456789" : "01234", read_whole_file(destination)) << c.name;
        // A continued file keeps the validators of its first bytes for a further continuation.
        if (c.continued) {
            EXPECT_STREQ(c.etag, downloader.validators.etag) << c.name;
            EXPECT_STREQ(c.last_modified, downloader.validators.last_modified) << c.name;
        }
        // The request names the strong tag, else the time, as it always has.
        const char *if_range = c.etag[0] == '"' ? c.etag : c.last_modified;
        ASSERT_EQ(1u, server.requests().size());
        EXPECT_EQ("GET /f HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=5-\r\n" +
                      (if_range[0] ? "If-Range: " + std::string(if_range) + "\r\n" : std::string()) +
                      "Content-Length: 0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n",
                  server.requests()[0])
            << c.name;
    }
}

// Two downloads on one thread: begun, then stepped from one wait; the quick one ends first.
TEST(HttpDownloader, StepsOfTwoDownloadsFromOneWait)
{
    // Waits 300 ms before answering, so the quick server finishes first.
    test_http_server slow([](const std::string &) {
        scripted_reply reply = reply_with(http_response("slow body"));
        reply.delay_ms = 300;
        return reply;
    });
    test_http_server quick([](const std::string &) { return reply_with(http_response("quick")); });
    test_folder folder;
    lumo_http_downloader downloaders[2];
    downloaders[0].set_connection("127.0.0.1", slow.port, 0);
    downloaders[1].set_connection("127.0.0.1", quick.port, 0);
    // begin() only starts each download; step(), called from the loop below, drives it to the end.
    ASSERT_EQ(1, downloaders[0].begin("127.0.0.1", "/s", folder.file("s").c_str()));
    ASSERT_EQ(1, downloaders[1].begin("127.0.0.1", "/q", folder.file("q").c_str()));
    int32_t results[2] = {0, 0};
    std::vector<int> finished;
    // At most 1000 rounds, each waiting up to 100 ms, bound the loop should a download never end.
    for (int round = 0; round < 1000 && finished.size() < 2; round++) {
        lumo_socket_handle handles[2];
        int wanted[2], found[2];
        for (int i = 0; i < 2; i++) {
            // A finished download passes -1 in place of its socket handle.
            handles[i] = results[i] ? -1 : downloaders[i].socket.socket.handle;
            // wanted_events() gives the events this downloader is waiting for on its socket.
            wanted[i] = downloaders[i].wanted_events();
        }
        lumo_socket_wait_many(handles, wanted, found, 2, 100);
        for (int i = 0; i < 2; i++) {
            // step() is called for every unfinished download after each wait, whatever the wait
            // reported; a nonzero result ends that download and records the order of endings.
            if (results[i] == 0 && (results[i] = downloaders[i].step()) != 0)
                finished.push_back(i);
        }
    }
    // The quick download, index 1, ends first.
    EXPECT_EQ((std::vector<int>{1, 0}), finished);
    EXPECT_EQ(1, results[0]);
    EXPECT_EQ(1, results[1]);
    EXPECT_EQ("slow body", read_whole_file(folder.file("s")));
    EXPECT_EQ("quick", read_whole_file(folder.file("q")));
}

} // namespace
