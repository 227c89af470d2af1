// The HTTP/1.x protocol engine of one connection, for both roles.
//
// The processor never touches a socket. Outgoing messages (a GET as a client, the interim
// "100 continue" and the "400" reply as a server, and an outgoing body from a callback) are
// composed as text into send_queue, from which the owner takes bytes with get_tx_data() and
// writes them to the connection. Every byte that arrives is fed to receive_data(), in pieces
// of any size; the processor splits the stream into lines, parses the first line and the
// header lines, finds how the body is delimited (Content-Length, chunked coding or the end of
// the connection) and reports through the callbacks. Body bytes are not copied: they reach
// content_data_received_callback as slices of the owner's input. Apart from cookies and the
// send queue's pooled blocks nothing is allocated.
//
// Configure by setting fields after construction: the callbacks, callback_user_data and the
// options send_expect_continue, force_http_1_0, allow_chunked_send, want_close, user_name,
// password, cookie_prefix, send_remaining, range_start, if_range and ask_past_caches. Every callback receives the
// processor first and
// callback_user_data second. The int callbacks return non-zero to go on and 0 to abort; an
// abort, or a missing message_received, message_complete or content_data_received callback
// when its event comes, makes the processor fail for good.
//
// Client use: construct, configure, start_http_GET(), then alternately get_tx_data() (until
// it returns 0) and receive_data(); release() (or destruction).
#ifndef FERNWHEEL_HTTP_HTTP_DATA_PROCESSOR_H
#define FERNWHEEL_HTTP_HTTP_DATA_PROCESSOR_H

#include <cstdint>

#include "http/data_queue.h"
#include "http/http_cookie.h"
#include "support/string_buffer.h"

class lumo_http_data_processor_oline;

// The connection is to end now (its result is not used).
typedef void (*lumo_http_connection_close_callback)(lumo_http_data_processor_oline *processor, void *user_data);
// A header block is complete (message_received), or a message and its body (message_complete).
typedef int (*lumo_http_message_callback)(lumo_http_data_processor_oline *processor, void *user_data);
// Body bytes arrived: a slice of the input given to receive_data().
typedef int (*lumo_http_content_data_callback)(lumo_http_data_processor_oline *processor, void *user_data,
                                               const char *bytes, int32_t length);
// Supply outgoing body bytes into buffer: the count placed (at most capacity), 0 for nothing
// at the moment, -1 at the end of the body, below -1 on error.
typedef int (*lumo_http_tx_data_callback)(lumo_http_data_processor_oline *processor, void *user_data,
                                          char *buffer, int32_t capacity);

// chunk_state values: what the chunked decoder waits for.
enum : int32_t {
    LUMO_CHUNK_SIZE_LINE = 1, // a chunk-size line
    LUMO_CHUNK_DATA = 2,      // chunk_remaining bytes of chunk data
    LUMO_CHUNK_DATA_END = 3,  // the empty line after the chunk data
    LUMO_CHUNK_TRAILER = 4,   // trailer lines after the last chunk, up to the empty line
};

// A message head (the first line and the header lines, with the empty lines before them), or the
// trailer lines of a chunked body, larger than this fails the processor: a peer cannot keep it
// parsing (and warning) for ever.
const int32_t LUMO_HTTP_HEAD_LIMIT = 65536;

// content_type codes.
enum : int32_t {
    LUMO_CONTENT_TYPE_NONE = 0,
    LUMO_CONTENT_TYPE_TEXT_PLAIN = 1,
    LUMO_CONTENT_TYPE_TEXT_HTML = 2,
    LUMO_CONTENT_TYPE_FORM_URLENCODED = 10,
    LUMO_CONTENT_TYPE_XML = 11,
    LUMO_CONTENT_TYPE_RSS_XML = 12,
    LUMO_CONTENT_TYPE_JSON = 13,
    LUMO_CONTENT_TYPE_OCTET_STREAM = 14,
    LUMO_CONTENT_TYPE_OTHER = 99,
};

// version codes: "HTTP/1.0" 10, "HTTP/1.1" 11, "HTTP/" with a number between 0 and 1 gives 0,
// and anything else (or no message yet) 20, which counts as newer than 1.1.
enum : int32_t {
    LUMO_HTTP_VERSION_0_9 = 0,
    LUMO_HTTP_VERSION_1_0 = 10,
    LUMO_HTTP_VERSION_1_1 = 11,
    LUMO_HTTP_VERSION_OTHER = 20,
};

class lumo_http_data_processor_oline {
public:
    // Options and sending-side state.
    int32_t send_expect_continue; // requests carry "Expect: 100-continue"
    int32_t force_http_1_0;       // "HTTP/1.0" in first lines, no chunked sending, always "Connection: close"
    int32_t allow_chunked_send;   // an outgoing body may use chunked coding
    int32_t failed;               // failed for good: sending and receiving calls return -1
    int32_t closing;              // a 400 reply was queued: input is swallowed, failure once it is taken
    int32_t is_client;            // a request was started on this processor
    int32_t send_remaining;       // outgoing body bytes still to send: 0 none pending, negative unknown length
    int32_t close_when_sent;      // end the connection once all queued output has been taken
    int32_t close_after_response; // end the connection once the response has been received
    int32_t want_close;           // the next message written says "Connection: close"
    // A request that does not say "Connection: close" says "Connection: keep-alive" in its place,
    // so that the server may leave the connection open for the next request; 0 leaves the
    // request as it always was.
    int32_t want_keep_alive;
    int32_t send_chunked;         // the outgoing body uses chunked coding
    // A GET asks only for the bytes from range_start on ("Range: bytes=N-") when it is above 0,
    // and then, when if_range is not empty, only if the resource still has that validator
    // ("If-Range:"); 0 and empty leave the request as it always was. With range_end 0 or above,
    // the GET asks for exactly the bytes range_start to range_end ("Range: bytes=A-B"), without
    // If-Range; -1 leaves it as above.
    int32_t range_start;
    int32_t range_end;
    char if_range[256];
    // A GET asks every cache on the way for a fresh copy ("Cache-Control: no-cache" and
    // "Pragma: no-cache" after every other header line); 0 leaves the request as it always was.
    int32_t ask_past_caches;

    // Receiving side.
    // When set, receive_data takes nothing after the end of the first complete message (its
    // chunked trailer included): the bytes it leaves are counted in unread_bytes, so that the
    // owner of a connection that carries further messages can tell a clean end from bytes that
    // no request asked for. 0: every byte is parsed, as it always was.
    int32_t stop_at_message_end;
    int32_t unread_bytes;    // bytes the last receive_data left after the message's end
    int32_t message_ended;   // a message other than an interim 1xx has been received whole
    int32_t receive_chunked; // the incoming body uses chunked coding
    int32_t chunk_state;     // LUMO_CHUNK_...
    int32_t chunk_remaining; // bytes left in the incoming chunk
    int32_t in_body;         // inside an incoming body
    int32_t body_received;   // body bytes received of the current message
    char method[32];         // method of the request sent here; a response to "HEAD" has no body
    lumo_string_buffer line; // the incoming line being assembled (longer lines are cut)
    int32_t line_ready;      // line holds a complete line
    int32_t previous_char;   // last byte seen by the line assembler
    char version_text[32];
    int32_t version; // LUMO_HTTP_VERSION_...
    int32_t expect_continue_received;
    char transfer_encoding[256]; // with "," and ";" turned into blanks
    char content_type_text[64];
    int32_t content_type; // LUMO_CONTENT_TYPE_...
    int32_t status;       // status of the received response; 0 for a request
    char reason[256];
    char request_method[32];
    char request_host[256];
    char request_path[256];  // without leading slashes, not percent-decoded
    char request_query[256]; // without the "?"
    int32_t content_length;  // -1 when the message gives none
    // "Content-Range: bytes FIRST-LAST/TOTAL": all three -1 when the message gives none or
    // one that does not parse.
    int32_t content_range_first;
    int32_t content_range_last;
    int32_t content_range_total;
    char etag[256];          // the ETag value as sent; empty when none or too long to keep whole
    char last_modified[64];  // the Last-Modified value as sent; empty when none or too long
    // 1 when an ETag or Last-Modified was too long to keep, or came again with another value: the
    // message names a version that the two fields above cannot tell.
    int32_t validator_unkept;
    int32_t lines_in_message; // lines of the current header block; 0 before the first and after the block
    int32_t first_line_seen;
    int32_t head_bytes; // bytes of the head (or of the trailer lines) being received, line ends included
    lumo_string_buffer first_line;

    // The message fields above keep their values until the next message's first line, so the
    // owner reads status and content_length in message_received_callback.

    void *callback_user_data;
    lumo_http_connection_close_callback connection_close_callback;
    lumo_http_message_callback message_received_callback;
    lumo_http_message_callback message_complete_callback;
    lumo_http_content_data_callback content_data_received_callback;
    lumo_http_tx_data_callback content_body_get_tx_data_callback;
    char user_name[64]; // Basic authorization, sent when user_name or password is not empty
    char password[64];
    char cookie_prefix[32]; // selects received cookies, and is put before the names of sent ones
    lumo_http_cookie *received_cookies; // from received "Cookie:" headers
    lumo_void_pointer_hash_table *received_cookie_index; // received_cookies by key; made with the first
    lumo_http_cookie *cookies_to_send;  // written as "Set-Cookie:" lines
    lumo_data_queue send_queue;

    // Flags, counters and callbacks 0, texts empty, version 20, content_length -1, an empty
    // send queue without block limit.
    lumo_http_data_processor_oline();
    // release().
    ~lumo_http_data_processor_oline();
    lumo_http_data_processor_oline(const lumo_http_data_processor_oline &) = delete;
    lumo_http_data_processor_oline &operator=(const lumo_http_data_processor_oline &) = delete;

    // Frees both cookie lists and gives the send queue's blocks back to the pool.
    void release();

    // --- Sending ---

    // Queues "GET path" with the Host line, the option-dependent header lines and the cookies
    // to send. Bytes 0x01-0x20 and 0x7F-0xFF of the path are written "%xx" (lower case); a null
    // or empty path is "/". 1 queued; 0 when no new message may start now, or the request does
    // not fit in 5,999 characters.
    int start_http_GET(const char *host, const char *path);
    // Up to capacity queued bytes into buffer (pulling outgoing body bytes first): the count,
    // 0 when nothing is waiting (ending the connection first if that was due), -1 when failed,
    // capacity is not positive or the outgoing body cannot be produced.
    int32_t get_tx_data(char *buffer, int32_t capacity);
    // Server replies: "HTTP/1.1 100 continue", and a 400 with reason (null or empty:
    // "Bad request") that closes the connection. 1 queued, 0 refused.
    int send_response_100();
    int send_response_400(const char *reason);
    // Calls connection_close_callback, then clears the close flags and first_line_seen.
    void end_connection();
    // Moves outgoing body bytes from content_body_get_tx_data_callback into send_queue, in
    // chunked framing when send_chunked. 1 success, 0 failure (no callback, callback error,
    // or a body that ended short of send_remaining).
    int fill_content_body();
    // Appends the framing line for body_length (0: "Content-Length: 0"; positive: its length,
    // or chunked coding when allowed; negative: none or chunked), then for a request the
    // Authorization, Accept-Encoding, Expect and Connection lines, for a response the
    // Connection line, as the options ask. Sets send_chunked and the close flags.
    void write_message_headers(lumo_string_buffer_base *text, int is_request, int32_t body_length);
    // Non-zero when a new outgoing message may not start (closing down, failed, or a body
    // still being sent, which is logged with operation's name).
    int refuse_new_message(const char *operation);
    // Standard base64 of the bytes (or of the text's characters) appended to buffer, characters
    // that do not fit dropped. 1 when the buffer still has room afterwards, else 0 (also for null).
    static int append_base64(lumo_string_buffer_base *buffer, const uint8_t *bytes, int32_t length);
    static int append_base64(lumo_string_buffer_base *buffer, const char *text);

    // --- Receiving ---

    // Takes all of bytes: 1 taken; 0 when closing after a 400 reply; -1 on error, after failure,
    // or for a length of 0 or less.
    int receive_data(const char *bytes, int32_t length);
    // 1 when a whole message has been received (chunked trailer and line ends included) and no
    // byte of another has been taken since.
    int at_message_end() const;
    // One step of the state machine: bytes taken (may be 0), 0 after a callback made the
    // processor fail or a 400 reply was queued, -1 on error.
    int32_t process_data(const char *bytes, int32_t length);
    // Adds bytes to line up to the end of a line (CR LF, LF CR, or a lone CR or LF that is
    // followed by another byte); the count taken. Sets line_ready at the end of a line.
    int32_t assemble_line(const char *bytes, int32_t length);
    // 0 accepted, 1 the message cannot be parsed, 2 a questionable header (the message goes on).
    int header_line_parse(const char *line_text);
    // Non-zero when the line had a method, a target and a version.
    int parse_request_line(const char *line_text);
    // A LUMO_HTTP_VERSION_ code for a version word such as "HTTP/1.1".
    static int32_t try_extract_http_version_number(const char *text);
    // Reads a Content-Range value "bytes FIRST-LAST/TOTAL" (unit case-insensitive, blanks
    // around the value): 1 with the three numbers when FIRST <= LAST < TOTAL and all fit in 32
    // bits, else 0 (an unsatisfied "*/TOTAL" included) with all three -1.
    static int parse_content_range(const char *value, int32_t *first, int32_t *last, int32_t *total);
    // Stores the "name=value" pairs of a Cookie header value in received_cookies (only names
    // that begin with cookie_prefix when it is set, stored without it); the count stored.
    int parse_cookie_header(const char *value);

private:
    int queue_composed(const lumo_string_buffer_base &text);
    void append_range_lines(lumo_string_buffer_base *text);
    void append_past_caches_lines(lumo_string_buffer_base *text);
    void append_response_close_line(lumo_string_buffer_base *text, int32_t body_length);
    int32_t fail();
    int32_t count_head_bytes(int32_t taken);
    int32_t take_line(int32_t taken);
    int32_t process_header_line(int32_t taken);
    int32_t process_body(const char *bytes, int32_t length);
    int32_t process_chunk_size_line(int32_t taken);
    int32_t process_chunk_data(const char *bytes, int32_t length);
    int32_t end_header_block(int32_t taken);
    int message_has_body() const;
    int deliver_body(const char *bytes, int32_t length);
    int complete_message();
    int parse_status_line(const char *line_text);
    int parse_header_field(const char *line_text);
    int parse_range_field(const char *line_text, const char *value);
    void reset_message();
};

#endif
