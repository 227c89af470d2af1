// One GET request on a fresh TCP connection (optionally under TLS), with the response body
// going either into a file (file mode) or to a caller's data callback (data-callback mode).
//
// The downloader owns the socket and, for the length of one download, an HTTP processor: it
// drains the processor's send queue into the socket, then feeds every byte that arrives into the
// processor and reacts to its callbacks. Every wait is a socket wait of at most 5,000 ms.
//
// A download succeeds only when a 200 response arrived and its body is complete: Content-Length
// reached, last chunk seen, or, for a body without a length, the orderly end of the connection.
// Everything else fails: another status, a connection that ends before the response or short of
// its length, a reset, a broken chunked body, a callback that aborts, no byte moving in either
// direction for stall_limit_ms, fewer than LUMO_DOWNLOAD_MINIMUM_BYTES_PER_SECOND arriving over
// any rate_window_ms of the response, a response head larger than LUMO_HTTP_HEAD_LIMIT, or, when
// the owner knows the size the body must have (required_body_size), a body of another size: a
// longer one fails as soon as its first byte beyond that size arrives, which is never written;
// other_size then tells that a whole answer was another version of the resource.
// No connection is attempted without a resolved address. In file mode the destination is opened (created or truncated)
// only when a 200 response is accepted, and a download that fails after that deletes it, so a
// destination file left behind by a failed download is one this download never touched.
//
// Use: construct; set data_callback, progress_callback, callback_user_data (and stall_limit_ms,
// rate_window_ms, required_body_size) directly; set_connection(host, port, use_tls); download; destroy. A downloader may run further
// downloads to the same server, each on a new connection unless reuse_connection is set.
//
// Reused connections: with reuse_connection set, the request says "Connection: keep-alive" where it
// would say "Connection: close", and a download that succeeded with an HTTP/1.1 response that did
// not say "Connection: close", whose body was framed (Content-Length or chunked; a 200, or a 206
// that continues the file) and read to its end with not one byte after it, leaves the connection
// open (connection_kept) for the next download on this downloader to the same address, port and
// TLS setting. Every other end closes it: a failure always does, and so do bytes beyond the
// response's end (the download that ended there still succeeds; the next one connects anew). Before
// a kept connection carries a request, one that became readable while idle (the server closed it,
// or sent what no request asked for) is closed and a new one made. When a kept connection fails
// before the first byte of the answer (ended, reset, or the request could not be written), the
// request is sent again at once on a new connection, without a message; after the first byte the
// usual rules apply. Every bound (stall, rate window, head limit, required body size) applies
// to each response by itself.
//
// Stepped use, for several downloads on one thread: begin instead of download, then, until step
// returns non-zero, wait (for instance in lumo_socket_wait_many) for wanted_events on the
// socket's handle for at most wait_limit_ms and call step. download is exactly that loop.
//
// Continuing a file: with range_start above 0 the request asks for the bytes from there on
// ("Range:", and "If-Range:" with the strong one of range_validators when they hold one); a 206
// that starts there, ends at the end, gives required_body_size as the total, carries the
// If-Range validator and no validator other than range_validators continues the destination
// file, which must hold exactly range_start bytes; a 200 writes it anew; any other answer fails
// (LUMO_DOWNLOAD_BAD_RANGE). With keep_partial_output set, a download that breaks off keeps what
// it wrote (kept_output_bytes) for the next to continue.
//
// One piece of a file: with range_end 0 or above (data-callback mode only), the request asks for
// exactly the bytes range_start to range_end ("Range: bytes=A-B", never several ranges, no
// If-Range), and only a 206 whose Content-Range is exactly those bytes of a resource of
// required_body_size bytes, with a body of that many bytes, is accepted; a 200, another range or
// total, a multi-range answer fail at once (LUMO_DOWNLOAD_BAD_RANGE), a shorter body as cut short.
//
// With ask_past_caches set the request also says "Cache-Control: no-cache" and "Pragma: no-cache",
// so that a cache on the way fetches the resource anew instead of answering with its copy.
//
// Diagnostics go to lumo_log with source 110.
#ifndef FERNWHEEL_HTTP_HTTP_DOWNLOADER_H
#define FERNWHEEL_HTTP_HTTP_DOWNLOADER_H

#include <cstdint>
#include <cstdio>

#include "http/download_failure.h"
#include "http/http_validators.h"
#include "http/receive_rate_window.h"
#include "net/tcp_socket.h"
#include "support/body_hasher.h"
#include "support/string_buffer.h"

class lumo_http_data_processor_oline;

// Body bytes of the response: non-zero to go on, 0 to abort the download.
typedef int (*lumo_download_data_callback)(void *user_data, const char *bytes, int32_t length);
// Progress: (0, expected) before the first body bytes, then (received, expected) after every
// piece; expected is -1 when the response gives no length. The result is ignored.
typedef int (*lumo_download_progress_callback)(void *user_data, int64_t received, int64_t expected);

const int32_t LUMO_DOWNLOAD_WAIT_MS = 5000;
const int32_t LUMO_DOWNLOAD_STALL_LIMIT_MS = 60000;
const int32_t LUMO_DOWNLOAD_RATE_WINDOW_MS = 60000;
// Far below any real connection: 61,440 bytes in every 60 seconds.
const int32_t LUMO_DOWNLOAD_MINIMUM_BYTES_PER_SECOND = 1024;

class lumo_http_downloader {
public:
    int32_t use_tls;
    int32_t port;
    lumo_ipv4_address server_address; // filled by set_connection; all zero before
    lumo_string_buffer destination_file_name; // file mode target; empty in data-callback mode
    // When set, destination_file_name is a "/"-separated path below this folder, whose folders
    // are opened beneath it each time the file is opened or removed, never through a link that
    // leads out (lumo_fopen_fresh_beneath); null: the destination is a plain path.
    const char *destination_base;
    FILE *output_file; // open from the acceptance of a 200 response to the end of the body
    int32_t expected_bytes; // Content-Length of the response, -1 when it gives none
    int32_t received_bytes; // body bytes delivered in the current response
    lumo_tcp_socket socket;
    lumo_download_data_callback data_callback; // set: data-callback mode
    lumo_download_progress_callback progress_callback;
    void *callback_user_data; // first argument of both callbacks
    // A download in which no byte is sent or received for this long fails (the connect is
    // bounded by the smaller of this and 5,000 ms).
    int32_t stall_limit_ms;
    // A response that receives fewer than LUMO_DOWNLOAD_MINIMUM_BYTES_PER_SECOND over any span of
    // this length fails. Checked after the stall, so that with equal spans silence is a stall.
    int32_t rate_window_ms;
    // The whole file has exactly this many bytes (a continued download's body the rest of
    // them); -1 any number.
    int32_t required_body_size;
    // When set, every body byte is added to it as it is delivered (in file mode: as it is written),
    // so that the body's SHA-256 needs no second read. The owner begins and finishes it; a file
    // that is written anew (a 200) begins it again, and a continued one adds to what it holds.
    lumo_body_hasher *body_hasher;
    int32_t response_accepted; // the current download accepted a 200 response
    int32_t response_complete; // ... and its body is complete
    int64_t last_activity_ms;  // clock of the last byte moved (or of the start)
    lumo_receive_rate_window received_recently; // bytes of the receive phase, by time
    int32_t phase;             // LUMO_DOWNLOAD_PHASE_...: what the download under way does now
    int64_t connect_deadline_ms; // the connect under way fails at this clock
    lumo_http_data_processor_oline *processor; // of the download under way, or null
    // One buffer for the received pieces, with the request of the download under way after them
    // (kept whole, to be sent again on a new connection); made at the first download.
    char *io_buffer;
    int32_t pending;           // request bytes in io_buffer
    int32_t sent;              // ... of which written
    int32_t request_refused;   // the request could not be composed (reported once connected)
    lumo_download_failure failure; // why the last download failed; LUMO_DOWNLOAD_SUCCEEDED after success
    int32_t failure_status;    // the refused status, for LUMO_DOWNLOAD_STATUS
    int32_t range_start;       // ask for the bytes from here on; 0 for the whole resource
    lumo_http_validators range_validators; // ... only while the resource has these: those of the kept bytes
    int32_t range_end;         // 0 or above: ask for the bytes range_start to range_end only; -1 none
    int32_t ask_past_caches;   // the request asks caches on the way for a fresh copy (no-cache)
    int32_t keep_partial_output; // a download that breaks off keeps the bytes it wrote
    int32_t kept_output_bytes; // bytes of the destination a broken-off download kept; 0 none
    int32_t body_offset;       // bytes the destination held before this response's body
    int32_t other_size;        // the body of a whole answer (not a continuation) was not required_body_size
    lumo_http_validators validators; // of the accepted response; of the kept bytes when it continues them
    const char *shown_name;    // the destination's name in diagnostics; null: destination_file_name
    int32_t reuse_connection;  // ask to keep the connection, and keep it when the answer allows
    int32_t connection_kept;   // the socket is a kept connection, idle between two downloads
    int32_t on_kept_connection; // the download under way sent its request on a kept connection
    int32_t answer_begun;      // a byte of the answer has arrived in the download under way

    // Everything zero, empty or null, except expected_bytes, required_body_size and range_end -1, and
    // stall_limit_ms and rate_window_ms 60,000.
    lumo_http_downloader();
    // Closes the socket (a kept connection too) and an output file left open.
    ~lumo_http_downloader();
    lumo_http_downloader(const lumo_http_downloader &) = delete;
    lumo_http_downloader &operator=(const lumo_http_downloader &) = delete;

    // Stores port and use_tls and resolves host into server_address: non-zero when resolved.
    // A null host is logged and changes nothing (0). A host that does not resolve is logged and
    // leaves server_address all zero (0), so that no later download connects anywhere.
    int set_connection(const char *host, int32_t port, int32_t use_tls);

    // File mode: the body of a 200 response goes to the destination file. Refused (0, logged)
    // for a null host, path or destination, or when a data_callback is set. 1 when the whole
    // body is in the file, else 0.
    int download(const char *host, const char *path, const char *destination);
    // The download itself, used directly in data-callback mode. host is only written into the
    // request's Host line; the connection goes to server_address and port. 1 when the whole
    // body was delivered, else 0.
    int download(const char *host, const char *path);

    // The download, as steps. begin: 1 under way, 0 failed at once (logged, failure set). step
    // moves what it can without waiting: 0 under way, 1 the whole body arrived, -1 failed
    // (logged, failure set). wanted_events: LUMO_SOCKET_READABLE or _WRITABLE, what the next
    // step waits for; wait_limit_ms: how long to wait before the next step at most.
    int begin(const char *host, const char *path, const char *destination);
    int begin(const char *host, const char *path);
    int32_t step();
    // Ends the download under way without an outcome and without a word: the connection closed,
    // its output file deleted.
    void cancel();
    // Waits and steps until the download begun is over: 1 when the whole body arrived, else 0.
    int run_to_end();
    int wanted_events() const;
    int32_t wait_limit_ms() const;

    // Makes processor report to this downloader: its callback slots and user data, and the
    // Connection line of every request ("close", or "keep-alive" with reuse_connection).
    void attach(lumo_http_data_processor_oline *processor);

    // The processor's callback slots (callback user data: this downloader).
    static void callback_connection_close(lumo_http_data_processor_oline *processor, void *downloader);
    static int callback_message_received(lumo_http_data_processor_oline *processor, void *downloader);
    static int callback_message_complete(lumo_http_data_processor_oline *processor, void *downloader);
    static int callback_content_data_received(lumo_http_data_processor_oline *processor, void *downloader,
                                              const char *bytes, int32_t length);
    static int callback_content_body_get_tx_data(lumo_http_data_processor_oline *processor, void *downloader,
                                                 char *buffer, int32_t capacity);

private:
    int checks_pass(const char *host, const char *path, const char *destination);
    char *request_bytes() const;
    void take_request();
    int start_connect();
    int take_kept_connection();
    int keeps_connection() const;
    int32_t send_again_on_new_connection();
    int32_t step_connect();
    int32_t step_send();
    int32_t step_receive();
    int32_t connection_ended();
    int32_t read_failed();
    int32_t fail(lumo_download_failure why, const char *message, int32_t category);
    int32_t end_download(int whole);
    int32_t next_wait_ms() const;
    int stalled() const;
    int32_t fail_stalled();
    int too_slow();
    int32_t fail_too_slow();
    // The body ended: 1 when the file has the required size and every byte reached the output
    // file, else 0 (logged, file deleted).
    int finish_body();
    int continues_file(const lumo_http_data_processor_oline *answer) const;
    int answers_range(const lumo_http_data_processor_oline *answer) const;
    int accept_range(const lumo_http_data_processor_oline *answer);
    // Where the body must end in the file: the end of the range asked for, else the file's end.
    int64_t body_end() const;
    int open_output(const lumo_http_data_processor_oline *answer);
    void report_progress();
    const char *shown_file_name() const;
    // Closes the output file; 1 when every byte reached it, else 0 (logged, file deleted).
    int finish_output();
    void discard_output();
};

// What a download under way does.
enum : int32_t {
    LUMO_DOWNLOAD_PHASE_IDLE = 0,
    LUMO_DOWNLOAD_PHASE_CONNECTING,
    LUMO_DOWNLOAD_PHASE_SENDING,
    LUMO_DOWNLOAD_PHASE_RECEIVING,
};

#endif
