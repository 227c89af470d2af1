/*
 * Tests http_fetch_remote_manifest_data, which inflates a zlib or gzip list as it downloads and
 * parses each "hash size name" line into the linked list entries, counted in entry_count. feed
 * drives the download path by hand: begin, download_data_callback for each piece, then end(1),
 * whose result is the entry count or -1; fetch runs the same path over HTTP. Limits on compressed
 * size, bytes after the stream and entry memory are tested at their edges, and each failure leaves
 * no entries and prints one exact error line.
 */
#include "manifest/remote_manifest_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/test_http_server.h"
#include "manifest/compressed_text.h"
#include "support/log.h"

namespace {

// Hash texts of 32 characters; the overlong-line test subtracts this length.
const char H1[] = "0123456789abcdef0123456789abcdef";
const char H2[] = "fedcba9876543210fedcba9876543210";

// Copies an entry's three fields so whole lists compare with EXPECT_EQ and print through
// operator<< when they differ.
struct entry_view {
    std::string hash;
    int32_t size;
    std::string name;
    bool operator==(const entry_view &other) const
    {
        return hash == other.hash && size == other.size && name == other.name;
    }
};

std::ostream &operator<<(std::ostream &out, const entry_view &e) { return out << e.hash << " " << e.size << " " << e.name; }

std::vector<entry_view> entries_of(const http_fetch_remote_manifest_data &fetch)
{
    std::vector<entry_view> list;
    for (const vnt_file_manifest_entry *e = fetch.entries; e; e = e->next)
        list.push_back({e->hash, e->size, e->name});
    return list;
}

class mask_guard {
public:
    // Sets the log mask to LUMO_LOG_TRACE for one test and restores the saved mask on destruction,
    // so no test leaves a changed mask behind.
    mask_guard() : saved(lumo_log_mask()) { lumo_log_set_mask(LUMO_LOG_TRACE); }
    ~mask_guard() { lumo_log_set_mask(saved); }

private:
    int32_t saved;
};

// Feeds body to the data callback in pieces of piece bytes, as a download would, and ends the
// inflation as after a complete response. Returns end()'s result, or -2 when the callback
// aborted (the inflation is then ended as after a failed download).
int feed(http_fetch_remote_manifest_data *fetch, const std::string &body, size_t piece = 1 << 20)
{
    // -3 keeps a failed begin apart from an aborted callback (-2) and from end's own results (-1
    // or a count).
    if (!fetch->begin())
        return -3;
    for (size_t at = 0; at < body.size(); at += piece) {
        size_t length = std::min(piece, body.size() - at);
        if (!http_fetch_remote_manifest_data::download_data_callback(fetch, body.data() + at,
                                                                      static_cast<int32_t>(length))) {
            fetch->end(0);
            return -2;
        }
    }
    return fetch->end(1);
}

TEST(RemoteManifestFetch, ZlibAndGzipGiveTheSameEntriesInAnyPieces)
{
    mask_guard guard;
    // The text holds a comment, a blank line, two blanks before the second hash, a size written
    // "+0" and a name with inner and trailing blanks; all are accepted, and the name keeps its
    // blanks.
    const std::string text = std::string("# server list\n\n") + H1 + " 12 a.txt\n  " + H2 + " +0 dir/b c.bin  \n";
    const std::vector<entry_view> expected = {{H1, 12, "a.txt"}, {H2, 0, "dir/b c.bin  "}};
    for (wrapper kind : {wrapper::zlib, wrapper::gzip}) {
        // Pieces of 1 and 7 bytes split the compressed stream at many places, and 1 MiB gives it
        // whole; the entries must not depend on the split.
        for (size_t piece : {size_t(1), size_t(7), size_t(1 << 20)}) {
            http_fetch_remote_manifest_data fetch;
            EXPECT_EQ(2, feed(&fetch, compress_text(text, kind), piece));
            EXPECT_EQ(expected, entries_of(fetch));
            EXPECT_EQ(2, fetch.entry_count);
        }
    }
}

TEST(RemoteManifestFetch, LastLineWithoutLineFeedAndCarriageReturnsStayInNames)
{
    mask_guard guard;
    http_fetch_remote_manifest_data fetch;
    // The carriage return before the line feed stays in the name ("first\r"), and the last line is
    // taken though no line feed ends it.
    const std::string text = std::string(H1) + " 1 first\r\n" + H2 + " 2 last";
    EXPECT_EQ(2, feed(&fetch, compress_text(text)));
    EXPECT_EQ((std::vector<entry_view>{{H1, 1, "first\r"}, {H2, 2, "last"}}), entries_of(fetch));
}

TEST(RemoteManifestFetch, TextLargerThanTheWorkAreaInOnePieceIsParsedWhole)
{
    mask_guard guard;
    // One piece inflates to more than four work areas of text, yet all 3000 lines must come
    // through.
    const std::string text = manifest_lines(3000); // about 270 KB inflated
    ASSERT_GT(text.size(), size_t(4 * VNT_INFLATE_WORK_AREA_SIZE));
    http_fetch_remote_manifest_data fetch;
    EXPECT_EQ(3000, feed(&fetch, compress_text(text)));
    std::vector<entry_view> entries = entries_of(fetch);
    ASSERT_EQ(3000u, entries.size());
    // The last line is number 2999: its size is 2999 * 7 = 20993 and its name dir/002999.dat.
    EXPECT_EQ((entry_view{hash_text_of(2999), 2999 * 7, "dir/002999.dat"}), entries.back());
}

TEST(RemoteManifestFetch, CommentsOnlyGiveNoEntriesAndBytesAfterTheStreamAreIgnored)
{
    mask_guard guard;
    http_fetch_remote_manifest_data fetch;
    // A list of only comments and blank lines is complete with 0 entries, so end gives 0, not -1.
    EXPECT_EQ(0, feed(&fetch, compress_text("# nothing\n\n   \n# here")));
    // The same fetch is fed again and holds only the new entry afterwards; the junk after the
    // stream's end is ignored.
    EXPECT_EQ(1, feed(&fetch, compress_text(std::string(H1) + " 5 x\n") + "trailing junk \x01\x02"));
    EXPECT_EQ((std::vector<entry_view>{{H1, 5, "x"}}), entries_of(fetch));
}

std::string captured_feed(http_fetch_remote_manifest_data *fetch, const std::string &body, int *result,
                          size_t piece = 1 << 20)
{
    testing::internal::CaptureStdout();
    *result = feed(fetch, body, piece);
    return testing::internal::GetCapturedStdout();
}

TEST(RemoteManifestFetch, DamagedOrShortStreamsFailAndKeepNoEntries)
{
    mask_guard guard;
    const std::string good = compress_text(manifest_lines(50));
    std::string damaged = good;
    // Flipping two bytes in the middle makes inflate fail inside the data callback, so feed
    // returns -2.
    damaged[good.size() / 2] ^= 0x55;
    damaged[good.size() / 2 + 1] ^= 0x55;
    // A stream cut short, or no bytes at all, passes every callback; only end(1) finds the stream
    // unfinished, so feed returns -1.
    struct {
        const char *name;
        std::string body;
        int result;
        const char *output;
    } cases[] = {
        {"not compressed", "plain text, no zlib header\n", -2,
         "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?\n"},
        {"damaged", damaged, -2,
         "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?\n"},
        {"cut short", good.substr(0, good.size() - 10), -1,
         "Error in http_fetch_remote_manifest_data::fetch(), the compressed data ended early.\n"},
        {"empty", "", -1, "Error in http_fetch_remote_manifest_data::fetch(), the compressed data ended early.\n"},
    };
    for (const auto &c : cases) {
        http_fetch_remote_manifest_data fetch;
        int result = 0;
        std::string output = captured_feed(&fetch, c.body, &result);
        EXPECT_EQ(c.result, result) << c.name;
        EXPECT_EQ(c.output, output) << c.name;
        // Whichever step fails, the list is dropped and the count reset.
        EXPECT_EQ(nullptr, fetch.entries) << c.name;
        EXPECT_EQ(0, fetch.entry_count) << c.name;
    }
}

TEST(RemoteManifestFetch, ALineThatBreaksTheGrammarFailsTheFetchAlsoWhenItIsTheLast)
{
    mask_guard guard;
    // With or without a final line feed, the bad line fails in the data callback (-2), and the
    // good line before it is dropped too.
    for (const std::string &bad_end : {std::string("\n"), std::string()}) {
        http_fetch_remote_manifest_data fetch;
        int result = 0;
        std::string output =
            captured_feed(&fetch, compress_text(std::string(H1) + " 1 good\nXYZ 2 bad" + bad_end), &result);
        EXPECT_EQ(-2, result);
        EXPECT_EQ("Syntax error in downloaded data - bad or missing hash field for line:\nXYZ 2 bad\n", output);
        EXPECT_EQ(nullptr, fetch.entries);
        EXPECT_EQ(0, fetch.entry_count);
    }
}

TEST(RemoteManifestFetch, OverlongLineIsParsedInItsFirst5999Characters)
{
    mask_guard guard;
    const std::string name(7000, 'n');
    http_fetch_remote_manifest_data fetch;
    int result = 0;
    std::string output = captured_feed(&fetch, compress_text(std::string(H1) + " 3 " + name + "\n"), &result);
    EXPECT_EQ(1, result);
    ASSERT_NE(nullptr, fetch.entries);
    // Only the first 5999 characters are parsed: less the 32-character hash and " 3 " that leaves
    // 5999 - 32 - 3 = 5964 name characters; the rest is reported as an overflow, yet the entry is
    // kept and feed returns 1.
    EXPECT_EQ(5999 - 32 - 3, static_cast<int>(strlen(fetch.entries->name)));
    EXPECT_NE(std::string::npos, output.find("overflow")) << output;
}

// Each entry takes its record, its name and its hash text, rounded up to 8 bytes: the entries
// that fit in the bound are taken, and the first one beyond fails the list at once.
TEST(RemoteManifestFetch, EntriesTakeAtMost384MiB)
{
    mask_guard guard;
    const std::string line = std::string(H1) + " 1 " + std::string(4000, 'n') + "\n";
    // One entry's share: its record, the 4000-character name plus its NUL, and the 32-character
    // hash plus its NUL, as rounded by piece_bytes.
    const size_t entry_bytes = lumo_block_arena::piece_bytes(sizeof(vnt_file_manifest_entry) + 4001 + 33);
    // VNT_REMOTE_ENTRY_BYTES_LIMIT is 402653184 bytes, the figure in the error message, which is
    // 384 MiB.
    const int32_t fitting = static_cast<int32_t>(VNT_REMOTE_ENTRY_BYTES_LIMIT / entry_bytes);
    std::string hundred;
    for (int i = 0; i < 100; i++)
        hundred += line;
    http_fetch_remote_manifest_data fetch;
    int32_t added = 0;
    // Lines go in through add_text, a hundred at a time and then singly, so exactly fitting
    // entries are accepted.
    for (; added + 100 <= fitting; added += 100)
        ASSERT_EQ(1, fetch.add_text(hundred.data(), static_cast<int32_t>(hundred.size())));
    for (; added < fitting; added++)
        ASSERT_EQ(1, fetch.add_text(line.data(), static_cast<int32_t>(line.size())));
    EXPECT_EQ(fitting, fetch.entry_count);
    EXPECT_EQ(static_cast<size_t>(fitting) * entry_bytes, fetch.entry_memory.used_bytes);
    // What is left under the limit is less than one more entry, so the next line must cross it.
    EXPECT_GT(entry_bytes, VNT_REMOTE_ENTRY_BYTES_LIMIT - fetch.entry_memory.used_bytes);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, fetch.add_text(line.data(), static_cast<int32_t>(line.size())));
    EXPECT_EQ("Error in http_fetch_remote_manifest_data::add_text(), the entries of the list take more than "
              "402653184 bytes.\n",
              testing::internal::GetCapturedStdout());
    // Crossing the bound drops all entries and frees their memory.
    EXPECT_EQ(nullptr, fetch.entries);
    EXPECT_EQ(0, fetch.entry_count);
    EXPECT_EQ(0u, fetch.entry_memory.used_bytes);
}

const char TOO_MUCH_AFTER_THE_LIST[] = "Error in http_fetch_remote_manifest_data::download_data_callback(), more than "
                                       "65536 bytes after the end of the compressed list.\n";

// Up to 65,536 bytes may follow the end of the compressed list, in the stream's last piece or
// in later ones; one more fails the fetch at once.
TEST(RemoteManifestFetch, AtMost64KiBAfterTheEndOfTheStream)
{
    mask_guard guard;
    const std::string list = compress_text(std::string(H1) + " 5 x\n");
    // 1 MiB puts the list and the trailing bytes in one piece; 1000 splits both; list.size() ends
    // the first piece with the stream, so the trailing bytes come in later pieces alone.
    for (size_t piece : {size_t(1) << 20, size_t(1000), list.size()}) {
        http_fetch_remote_manifest_data fetch;
        int result = 0;
        // 65536 zero bytes after the stream are ignored and print nothing; the same fetch then
        // takes 65537 and fails in the callback.
        EXPECT_EQ("", captured_feed(&fetch, list + std::string(65536, '\0'), &result, piece));
        EXPECT_EQ(1, result) << piece;
        EXPECT_EQ(TOO_MUCH_AFTER_THE_LIST, captured_feed(&fetch, list + std::string(65537, '\0'), &result, piece));
        EXPECT_EQ(-2, result) << piece;
        EXPECT_EQ(nullptr, fetch.entries);
    }
}

// A stored (uncompressed, not final) deflate block holding data.
std::string stored_block(const std::string &data)
{
    // Header byte 0 marks a stored block that is not final; LEN and its ones' complement NLEN
    // follow as little-endian 16-bit values, so data must stay under 65536 bytes.
    std::string block(1, '\0');
    for (uint32_t value : {static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()) ^ 0xFFFFu}) {
        block += static_cast<char>(value & 0xFF);
        block += static_cast<char>(value >> 8 & 0xFF);
    }
    return block + data;
}

// 256 MiB of compressed list (comment lines in stored blocks, a stream that never ends) are
// taken; the next byte fails the fetch at once.
TEST(RemoteManifestFetch, CompressedListOfAtMost256MiB)
{
    mask_guard guard;
    std::string piece;
    // Each block carries a 4096-byte comment line and takes 4101 bytes; 15 blocks (61515 bytes)
    // fit in one piece of at most 65536.
    const std::string block = stored_block("#" + std::string(4094, 'c') + "\n");
    while (piece.size() + block.size() <= 65536)
        piece += block;
    // No block after this header is final, so the stream never ends and every byte fed counts
    // toward the compressed limit.
    const std::string zlib_header = "\x78\x01";
    http_fetch_remote_manifest_data fetch;
    ASSERT_TRUE(fetch.begin());
    auto give = [&](const std::string &bytes, size_t length) {
        return http_fetch_remote_manifest_data::download_data_callback(&fetch, bytes.data(),
                                                                       static_cast<int32_t>(length));
    };
    ASSERT_EQ(1, give(zlib_header, zlib_header.size()));
    int64_t sent = static_cast<int64_t>(zlib_header.size());
    while (sent + static_cast<int64_t>(piece.size()) <= VNT_REMOTE_COMPRESSED_LIMIT) {
        ASSERT_EQ(1, give(piece, piece.size()));
        sent += static_cast<int64_t>(piece.size());
    }
    // The last call tops the total up to exactly VNT_REMOTE_COMPRESSED_LIMIT, cutting a block in
    // the middle, which the unfinished stream allows.
    ASSERT_EQ(1, give(piece, static_cast<size_t>(VNT_REMOTE_COMPRESSED_LIMIT - sent)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, give(piece, 1));
    EXPECT_EQ("Error in http_fetch_remote_manifest_data::download_data_callback(), compressed list larger than "
              "268435456 bytes.\n",
              testing::internal::GetCapturedStdout());
    // The stream never ended, so end(1) reports failure.
    EXPECT_EQ(-1, fetch.end(1));
}

// Fetches over HTTP need port 80: they run inside a private network namespace.
class RemoteManifestFetchOverHttp : public testing::Test {
protected:
    void SetUp() override
    {
        if (!enter_private_network())
            GTEST_SKIP() << "needs root for a private network namespace";
    }
};

// Records every (received, expected) pair reported, in order.
int record_progress(void *user_data, int64_t received, int64_t expected)
{
    static_cast<std::vector<std::pair<int64_t, int64_t>> *>(user_data)->emplace_back(received, expected);
    return 1;
}

TEST_F(RemoteManifestFetchOverHttp, CompleteResponsesCountAndEverythingElseFails)
{
    mask_guard guard;
    // The list's last line has no line feed, so success means 4 entries with "no line feed" last.
    const std::string list = compress_text(manifest_lines(3) + H1 + " 9 no line feed");
    const std::string short_stream = compress_text(manifest_lines(3)).substr(0, 20);
    test_http_server server(
        [&](const std::string &path) {
            if (path == "/root/list.gz")
                return reply_with(http_response(list));
            if (path == "/root/no-length")
                return reply_with("HTTP/1.1 200 OK\r\n\r\n" + list);
            // Two chunks: 16 bytes ("10" in hex) and the rest, its size written in hex by the
            // lambda below.
            if (path == "/root/chunked")
                return reply_with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + list.substr(0, 16) +
                                  "\r\n" + [&] {
                                      char size[16];
                                      snprintf(size, sizeof size, "%zx", list.size() - 16);
                                      return std::string(size);
                                  }() + "\r\n" + list.substr(16) + "\r\n0\r\n\r\n");
            // Content-Length promises the whole list but only half is sent; the reset reply sends
            // 10 bytes and then resets the connection.
            if (path == "/root/truncated-body")
                return reply_with("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" +
                                  list.substr(0, list.size() / 2));
            if (path == "/root/short-stream")
                return reply_with(http_response(short_stream));
            if (path == "/root/reset")
                return reply_with("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" +
                                      list.substr(0, 10),
                                  scripted_reply::reset);
            return reply_with(http_response("missing", "404 Not Found"));
        },
        80);
    ASSERT_EQ(80, server.port);
    // Content-Length, a body ended by the closed connection and a chunked body all give the same 4
    // entries; progress starts at 0 received and ends at the compressed size.
    for (const char *path : {"/root/list.gz", "/root/no-length", "/root/chunked"}) {
        http_fetch_remote_manifest_data fetch;
        std::vector<std::pair<int64_t, int64_t>> reports;
        fetch.progress_callback = record_progress;
        fetch.progress_user_data = &reports;
        EXPECT_EQ(4, fetch.fetch("127.0.0.1", path)) << path;
        EXPECT_EQ("no line feed", std::string(entries_of(fetch).back().name)) << path;
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(0, reports.front().first);
        EXPECT_EQ(static_cast<int32_t>(list.size()), reports.back().first);
    }
    // A short body, a complete body holding a cut stream, a reset and a 404 all return -1 with no
    // entries.
    for (const char *path : {"/root/truncated-body", "/root/short-stream", "/root/reset", "/root/missing"}) {
        http_fetch_remote_manifest_data fetch;
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, fetch.fetch("127.0.0.1", path)) << path;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(nullptr, fetch.entries) << path;
    }
    // The request asks for identity encoding and a closed connection, so the body reaches the
    // inflater as the server sent it.
    EXPECT_EQ("GET /root/list.gz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
              "Connection: close\r\n\r\n",
              server.requests().front());
}

// A host name that does not resolve fails the fetch before any connection (none reaches the
// server listening on this machine's port 80).
TEST_F(RemoteManifestFetchOverHttp, AHostThatDoesNotResolveFailsTheFetch)
{
    mask_guard guard;
    // Leaves LUMO_LOG_QUESTIONABLE out of the mask; the captured output must then be the resolver
    // error line alone.
    lumo_log_set_mask(0x1FF & ~LUMO_LOG_QUESTIONABLE);
    test_http_server server([](const std::string &) { return reply_with(http_response(compress_text(""))); }, 80);
    ASSERT_EQ(80, server.port);
    http_fetch_remote_manifest_data fetch;
    testing::internal::CaptureStdout();
    // Names under .invalid never resolve, so the fetch fails with -1 before connecting, and the
    // server records no request.
    EXPECT_EQ(-1, fetch.fetch("fernwheel-updates.invalid", "/root/list.gz"));
    EXPECT_EQ("Error in lumo_http_downloader::set_connection(), unable to resolve host name "
              "'fernwheel-updates.invalid'.\n",
              testing::internal::GetCapturedStdout());
    EXPECT_TRUE(server.requests().empty());
    // The same fetch then succeeds against the local server, whose compressed empty text gives 0
    // entries.
    EXPECT_EQ(0, fetch.fetch("127.0.0.1", "/root/list.gz"));
}

} // namespace
