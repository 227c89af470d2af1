// The processor's construction and release, and its sending side.
#include <cstdio>
#include <cstring>

#include "http/http_data_processor.h"
#include "support/base64.h"
#include "support/log.h"

// Outgoing body bytes are pulled from the owner in pieces of at most this size.
static const int32_t BODY_PIECE_SIZE = 8192;

// Every flag and count starts at zero except the few that start at -1; range_end of -1 is what
// append_range_lines reads as no closed range being asked for.
lumo_http_data_processor_oline::lumo_http_data_processor_oline()
    : send_expect_continue(0), force_http_1_0(0), allow_chunked_send(0), failed(0), closing(0), is_client(0),
      send_remaining(0), close_when_sent(0), close_after_response(0), want_close(0), want_keep_alive(0), send_chunked(0),
      range_start(0), range_end(-1), if_range(), ask_past_caches(0), stop_at_message_end(0), unread_bytes(0),
      message_ended(0), receive_chunked(0), chunk_state(0), chunk_remaining(0), in_body(0), body_received(0), method(), line(),
      line_ready(0), previous_char(0), version_text(), version(LUMO_HTTP_VERSION_OTHER),
      expect_continue_received(0), transfer_encoding(), content_type_text(), content_type(LUMO_CONTENT_TYPE_NONE),
      status(0), reason(), request_method(), request_host(), request_path(), request_query(), content_length(-1),
      content_range_first(-1), content_range_last(-1), content_range_total(-1), etag(), last_modified(),
      validator_unkept(0), lines_in_message(0), first_line_seen(0), head_bytes(0), first_line(), callback_user_data(nullptr),
      connection_close_callback(nullptr), message_received_callback(nullptr), message_complete_callback(nullptr),
      content_data_received_callback(nullptr), content_body_get_tx_data_callback(nullptr), user_name(), password(),
      cookie_prefix(), received_cookies(nullptr), received_cookie_index(nullptr), cookies_to_send(nullptr), send_queue(-1)
{
    send_queue.reset();
}

lumo_http_data_processor_oline::~lumo_http_data_processor_oline() { release(); }

// Frees the received cookies together with their index, the cookies waiting to be sent, and the
// blocks held by the send queue.
void lumo_http_data_processor_oline::release()
{
    lumo_http_cookie::free_list(&received_cookies, &received_cookie_index);
    lumo_http_cookie::free_list(&cookies_to_send);
    send_queue.release_blocks();
}

// Returns 1 to refuse. A connection that is closing or has failed refuses silently; a body still
// owing bytes refuses with a logged error.
int lumo_http_data_processor_oline::refuse_new_message(const char *operation)
{
    if (close_after_response || failed)
        return 1;
    // Only a positive count of owed body bytes blocks a new message; zero or a negative count lets
    // it through.
    if (send_remaining <= 0)
        return 0;
    lumo_string_buffer message;
    message.append("Error in lumo_http_data_processor_oline, attempt to '").append(operation);
    message.append("' without completing previous message.");
    lumo_log(message.text(), LUMO_LOG_SURVIVABLE, LUMO_SOURCE_HTTP);
    return 1;
}

// A message cut at the composition buffer's capacity would lack its end on the wire, so it is
// not sent at all (the buffer reports the overflow when it goes out of scope).
int lumo_http_data_processor_oline::queue_composed(const lumo_string_buffer_base &text)
{
    // A length that has reached capacity is how a cut-off composition shows itself.
    if (text.length >= text.capacity)
        return 0;
    // Succeeds only when the queue took every byte of the message.
    return send_queue.write(text.data, text.length) == text.length;
}

int lumo_http_data_processor_oline::start_http_GET(const char *host, const char *path)
{
    if (refuse_new_message("start_http_GET"))
        return 0;
    if (!path || !path[0])
        path = "/";
    // sizeof "GET" is 4, so the terminator is copied too.
    memcpy(method, "GET", sizeof "GET");
    lumo_string_buffer text;
    char scratch[1024];
    text.append("GET ");
    // Bytes outside 0x21 to 0x7E are escaped as lowercase hex, so a space becomes "%20" and byte
    // 0xC3 becomes "%c3". A '%' (0x25) passes unchanged, so an already escaped path is not escaped
    // twice.
    for (const unsigned char *byte = reinterpret_cast<const unsigned char *>(path); *byte; byte++) {
        if (*byte >= 0x21 && *byte <= 0x7E) {
            text.append_char(static_cast<char>(*byte));
        } else {
            snprintf(scratch, sizeof scratch, "%%%02x", *byte);
            text.append(scratch);
        }
    }
    text.append(force_http_1_0 ? " HTTP/1.0" : " HTTP/1.1").append("\r\n");
    text.append("Host: ").append(host).append("\r\n");
    append_range_lines(&text);
    // A GET has no body, so body_length 0 yields "Content-Length: 0" and clears send_chunked.
    write_message_headers(&text, 1, 0);
    lumo_http_cookie::write_set_cookie_headers(this, &text);
    append_past_caches_lines(&text);
    text.append("\r\n");
    // This is set even when the composed text is then refused, and so is method above.
    is_client = 1;
    return queue_composed(text);
}

// The rest of a resource from range_start on, and only while it keeps the validator if_range
// (otherwise the server sends the whole resource again).
void lumo_http_data_processor_oline::append_range_lines(lumo_string_buffer_base *text)
{
    char scratch[1024];
    // A closed range takes precedence and is sent without If-Range. For example, range_start 100
    // and range_end 199 give "Range: bytes=100-199".
    if (range_end >= 0) {
        snprintf(scratch, sizeof scratch, "Range: bytes=%d-%d\r\n", static_cast<int>(range_start),
                 static_cast<int>(range_end));
        text->append(scratch);
        return;
    }
    // With no end and a start of 0 or less the whole resource is wanted, so no Range line is
    // written.
    if (range_start <= 0)
        return;
    snprintf(scratch, sizeof scratch, "Range: bytes=%d-\r\n", static_cast<int>(range_start));
    text->append(scratch);
    if (if_range[0])
        text->append("If-Range: ").append(if_range).append("\r\n");
}

// Both the HTTP/1.1 request directive and the HTTP/1.0 one, which older caches and proxies read.
void lumo_http_data_processor_oline::append_past_caches_lines(lumo_string_buffer_base *text)
{
    if (ask_past_caches)
        text->append("Cache-Control: no-cache\r\nPragma: no-cache\r\n");
}

void lumo_http_data_processor_oline::write_message_headers(lumo_string_buffer_base *text, int is_request,
                                                           int32_t body_length)
{
    // Cleared for each message, so chunking left over from a previous body cannot carry into this
    // one.
    send_chunked = 0;
    // A zero-length body always gets an explicit length. Other bodies are chunked when chunking is
    // allowed and neither side is limited to HTTP/1.0; otherwise a positive length is written,
    // e.g. 500 gives "Content-Length: 500". A negative length that is not chunked gets no length
    // line at all.
    if (body_length == 0) {
        text->append("Content-Length: 0\r\n");
    } else if (allow_chunked_send && version >= LUMO_HTTP_VERSION_1_1 && !force_http_1_0) {
        send_chunked = 1;
        text->append("Transfer-Encoding: chunked\r\n");
    } else if (body_length > 0) {
        char scratch[1024];
        snprintf(scratch, sizeof scratch, "Content-Length: %d", static_cast<int>(body_length));
        text->append(scratch).append("\r\n");
    }
    if (!is_request) {
        append_response_close_line(text, body_length);
        return;
    }
    // Basic credentials are "user:password" in base64, and are sent if either part is non-empty.
    if (user_name[0] || password[0]) {
        lumo_string_buffer credentials;
        credentials.append(user_name).append(":").append(password);
        text->append("Authorization: Basic ");
        append_base64(text, credentials.text());
        text->append("\r\n");
    }
    text->append("Accept-Encoding: identity\r\n");
    if (send_expect_continue)
        text->append("Expect: 100-continue\r\n");
    // close_after_response makes refuse_new_message turn down every later message until
    // end_connection clears it.
    if (want_close || version <= LUMO_HTTP_VERSION_1_0 || force_http_1_0) {
        text->append("Connection: close\r\n");
        close_after_response = 1;
    } else if (want_keep_alive) {
        text->append("Connection: keep-alive\r\n");
    }
}

// A response closes the connection when asked to, to an old client, and when its body has no
// length (the end of the connection then marks the end of the body).
void lumo_http_data_processor_oline::append_response_close_line(lumo_string_buffer_base *text, int32_t body_length)
{
    if (want_close || version <= LUMO_HTTP_VERSION_1_0 || force_http_1_0 || body_length < 0) {
        text->append("Connection: close\r\n");
        close_when_sent = 1;
    }
}

// The status line always says HTTP/1.1, even when force_http_1_0 is set. No length lines are
// written, though Connection: close can still be added.
int lumo_http_data_processor_oline::send_response_100()
{
    if (refuse_new_message("send_response_100"))
        return 0;
    lumo_string_buffer text;
    text.append("HTTP/1.1").append(" 100 continue").append("\r\n");
    append_response_close_line(&text, 0);
    text.append("\r\n");
    return queue_composed(text);
}

int lumo_http_data_processor_oline::send_response_400(const char *reason_text)
{
    if (refuse_new_message("send_response_400"))
        return 0;
    if (!reason_text || !reason_text[0])
        reason_text = "Bad request";
    lumo_string_buffer text;
    text.append(force_http_1_0 ? "HTTP/1.0" : "HTTP/1.1").append(" 400 ").append(reason_text).append("\r\n");
    // Setting want_close makes the 400 carry Connection: close and set close_when_sent. The flag
    // stays set until end_connection runs.
    want_close = 1;
    write_message_headers(&text, 0, 0);
    text.append("\r\n");
    return queue_composed(text);
}

// Returns -1 on error, 0 when there is nothing to send, and otherwise the number of queued bytes
// copied. One body piece is pulled into the queue before the queue is read.
int32_t lumo_http_data_processor_oline::get_tx_data(char *buffer, int32_t capacity)
{
    if (capacity <= 0 || failed)
        return -1;
    if (send_remaining != 0 && !fill_content_body())
        return -1;
    if (!in_body && send_queue.is_empty()) {
        if (close_when_sent)
            end_connection();
        // Once the connection has been closed here, later calls return -1 through failed.
        if (closing)
            failed = 1;
        return 0;
    }
    return send_queue.read_block(buffer, capacity);
}

// The callback runs first. The close flags are then cleared so the processor can serve a new
// connection.
void lumo_http_data_processor_oline::end_connection()
{
    if (connection_close_callback)
        connection_close_callback(this, callback_user_data);
    close_when_sent = 0;
    close_after_response = 0;
    want_close = 0;
    first_line_seen = 0;
}

// Takes one piece of the body per call, so the queue never holds more than a piece of it; the
// owner's next get_tx_data() asks for the next piece.
int lumo_http_data_processor_oline::fill_content_body()
{
    if (send_remaining == 0)
        return 1;
    if (!content_body_get_tx_data_callback) {
        lumo_log("Error in lumo_http_data_processor_oline::fill_content_body(), tx callback function was NULL.",
                 LUMO_LOG_SURVIVABLE, LUMO_SOURCE_HTTP);
        return 0;
    }
    char piece[BODY_PIECE_SIZE];
    char scratch[1024];
    // A positive remainder under the piece size asks for exactly that remainder, and anything else
    // asks for a full piece. For example, 3000 asks for 3000 and 20000 asks for 8192; a negative
    // count of unknown length also asks for 8192.
    int32_t wanted = send_remaining > 0 && send_remaining < BODY_PIECE_SIZE ? send_remaining : BODY_PIECE_SIZE;
    int n = content_body_get_tx_data_callback(this, callback_user_data, piece, wanted);
    // The callback returns -1 for the end of the body, 0 for nothing yet, or 1 to wanted bytes;
    // any other value is a failure.
    if (n < -1 || n > wanted)
        return 0;
    if (n == 0)
        return 1;
    // A chunked body ends with the zero-size chunk. A body with an announced length fails if bytes
    // are still owed.
    if (n == -1) {
        if (send_chunked)
            send_queue.write_text("0\r\n\r\n");
        else if (send_remaining > 0)
            return 0; // the body ended before its announced length
        send_remaining = 0;
        return 1;
    }
    if (send_chunked) {
        // The chunk size is written in hex, so n = 4096 gives "1000\r\n".
        snprintf(scratch, sizeof scratch, "%x%s", static_cast<unsigned>(n), "\r\n");
        send_queue.write_text(scratch);
    }
    send_queue.write(piece, n);
    // A negative count, meaning the length is unknown, is left as it is.
    if (send_remaining > 0)
        send_remaining -= n;
    if (send_chunked) {
        send_queue.write_text("\r\n");
        // A chunked body of known length ends itself with the zero-size chunk as soon as its count
        // reaches 0.
        if (send_remaining == 0)
            send_queue.write_text("0\r\n\r\n");
    }
    return 1;
}

// Encodes up to 3 bytes per group into quad, and the last group may hold 1 or 2 bytes. A 5-byte
// input such as "ab:cd" takes two groups. Returns 0 when the buffer ends up full, using the same
// overflow test as queue_composed.
int lumo_http_data_processor_oline::append_base64(lumo_string_buffer_base *buffer, const uint8_t *bytes,
                                                  int32_t length)
{
    if (!bytes)
        return 0;
    // Group by group, so that what does not fit is dropped like any other append.
    for (int32_t i = 0; i < length; i += 3) {
        char quad[5];
        lumo_base64_encode(bytes + i, static_cast<size_t>(length - i < 3 ? length - i : 3), quad);
        buffer->append(quad);
    }
    return buffer->length < buffer->capacity;
}

int lumo_http_data_processor_oline::append_base64(lumo_string_buffer_base *buffer, const char *text)
{
    if (!text)
        return 0;
    // A null text returns 0 without touching the buffer.
    return append_base64(buffer, reinterpret_cast<const uint8_t *>(text), static_cast<int32_t>(strlen(text)));
}
