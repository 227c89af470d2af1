// Throughput of the HTTP response parser beside memcpy of the same bytes, and the time to
// parse a typical header block. Bodies of 64 MiB are fed in 8 KiB pieces, as the downloader
// does, to a data callback that only sums the lengths. Each figure is the best of 5 runs.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_data_processor.h"

namespace {

// The by_length response is 45 header bytes plus 67,108,864 body bytes. It is fed as 8,193 pieces,
// the last of them 45 bytes long.
const size_t BODY_SIZE = 64u << 20;
const size_t PIECE = 8192;
const int RUNS = 5;

// Reset before each run and compared with BODY_SIZE afterwards. A body that is lost, cut short or
// delivered twice therefore fails the run.
int64_t body_sum = 0;

int sum_lengths(lumo_http_data_processor_oline *, void *, const char *, int32_t length)
{
    body_sum += length;
    return 1;
}

int accept_message(lumo_http_data_processor_oline *, void *) { return 1; }

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sets the callbacks and starts a GET. It then takes out every request byte the processor has to
// send, as a connection would, before any response bytes are fed.
void set_up_client(lumo_http_data_processor_oline &processor)
{
    processor.message_received_callback = accept_message;
    processor.message_complete_callback = accept_message;
    processor.content_data_received_callback = sum_lengths;
    processor.start_http_GET("bench.example", "/file");
    char sink[512];
    while (processor.get_tx_data(sink, sizeof sink) > 0) {
    }
}

// Best time to feed the whole response in 8 KiB pieces; checks that the whole body arrived.
double time_feeding(const std::string &response)
{
    // Starts far above any real time, so the first run always replaces it.
    double best = 1e9;
    for (int run = 0; run < RUNS; run++) {
        lumo_http_data_processor_oline processor;
        set_up_client(processor);
        body_sum = 0;
        auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < response.size(); at += PIECE) {
            // Every piece is 8,192 bytes except the last, which holds only the remaining bytes.
            size_t n = response.size() - at < PIECE ? response.size() - at : PIECE;
            if (processor.receive_data(response.data() + at, static_cast<int32_t>(n)) != 1) {
                fprintf(stderr, "receive_data failed\n");
                // A negative value cannot be a time, so main treats it as failure and exits with
                // status 1.
                return -1;
            }
        }
        double elapsed = seconds_since(start);
        if (body_sum != static_cast<int64_t>(BODY_SIZE)) {
            fprintf(stderr, "body of %lld bytes instead of %zu\n", static_cast<long long>(body_sum), BODY_SIZE);
            return -1;
        }
        best = elapsed < best ? elapsed : best;
    }
    return best;
}

double time_memcpy(const std::string &source, std::vector<char> &destination)
{
    double best = 1e9;
    for (int run = 0; run < RUNS; run++) {
        auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < BODY_SIZE; at += PIECE)
            memcpy(destination.data() + at, source.data() + at, PIECE);
        double elapsed = seconds_since(start);
        best = elapsed < best ? elapsed : best;
    }
    return best;
}

double time_header_block()
{
    const std::string header = "HTTP/1.1 200 OK\r\n"
                               "Server: nginx/1.22.1\r\n"
                               "Date: Mon, 06 May 2024 10:00:00 GMT\r\n"
                               "Content-Type: application/octet-stream\r\n"
                               "Content-Length: 0\r\n"
                               "Last-Modified: Mon, 06 May 2024 09:00:00 GMT\r\n"
                               "Connection: keep-alive\r\n"
                               "ETag: \"66389d10-4000\"\r\n"
                               "Accept-Ranges: bytes\r\n"
                               "\r\n";
    // Each block is a whole response: Content-Length is 0 and the connection is kept alive. One
    // processor can therefore parse 200,000 of them in a row. The per-block time is the total
    // divided by 200,000.
    const int blocks = 200000;
    double best = 1e9;
    for (int run = 0; run < RUNS; run++) {
        lumo_http_data_processor_oline processor;
        set_up_client(processor); // keeps the connection: one response after another
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; i++)
            processor.receive_data(header.data(), static_cast<int32_t>(header.size()));
        double elapsed = seconds_since(start) / blocks;
        // Only the processor's state after the last block is checked.
        if (processor.failed || processor.status != 200) {
            fprintf(stderr, "header block not parsed\n");
            return -1;
        }
        best = elapsed < best ? elapsed : best;
    }
    size_t lines = 0;
    // Counts every CRLF, including the empty line that ends the header. This header has 10 of
    // them, so it reports 10 lines.
    for (size_t at = header.find("\r\n"); at != std::string::npos; at = header.find("\r\n", at + 2))
        lines++;
    printf("header block of %zu bytes in %zu lines\n", header.size(), lines);
    return best;
}

void print_row(const char *name, double seconds, double memcpy_seconds, double aim)
{
    // A ratio of 1.2 passes an aim of 1.5, and 1.6 misses it.
    double mib = static_cast<double>(BODY_SIZE) / (1 << 20);
    printf("%-28s %8.1f MiB/s  %6.2f x memcpy time  (aim: within %.1f x)  %s\n", name, mib / seconds,
           seconds / memcpy_seconds, aim, seconds / memcpy_seconds <= aim ? "ok" : "MISSED");
}

} // namespace

int main()
{
    std::string body(BODY_SIZE, 0);
    for (size_t i = 0; i < BODY_SIZE; i++)
        body[i] = static_cast<char>(i * 131 >> 3);

    // The length is written in decimal as 67108864.
    std::string by_length = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BODY_SIZE) + "\r\n\r\n" + body;
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk adds "2000\r\n" and "\r\n", 8 bytes, or 65,536 bytes over 8,192 chunks. Ten bytes
    // per chunk plus 100 leaves room for the header and the end marker.
    chunked.reserve(BODY_SIZE + BODY_SIZE / PIECE * 10 + 100);
    for (size_t at = 0; at < BODY_SIZE; at += PIECE)
        chunked.append("2000\r\n").append(body, at, PIECE).append("\r\n");
    // The zero-size chunk and the empty line after it end the body.
    chunked.append("0\r\n\r\n");

    std::vector<char> destination(BODY_SIZE, 1); // pages touched before timing
    // memcpy of the same bytes in the same pieces is measured first, as the reference for both
    // feeding figures.
    double memcpy_seconds = time_memcpy(body, destination);
    double length_seconds = time_feeding(by_length);
    double chunked_seconds = time_feeding(chunked);
    if (length_seconds < 0 || chunked_seconds < 0)
        return 1;
    printf("64 MiB body fed in 8 KiB pieces, best of %d runs\n", RUNS);
    printf("%-28s %8.1f MiB/s\n", "memcpy", static_cast<double>(BODY_SIZE) / (1 << 20) / memcpy_seconds);
    print_row("Content-Length body", length_seconds, memcpy_seconds, 1.5);
    print_row("chunked body, 8 KiB chunks", chunked_seconds, memcpy_seconds, 2.0);

    double header_seconds = time_header_block();
    if (header_seconds < 0)
        return 1;
    printf("%-28s %8.3f us per block  (aim: under 2 us)  %s\n", "header block", header_seconds * 1e6,
           header_seconds < 2e-6 ? "ok" : "MISSED");
    return 0;
}
