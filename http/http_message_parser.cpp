// The processor's receiving side: lines, first lines, header fields and bodies.
#include <cstdlib>
#include <cstring>

#include "http/http_data_processor.h"
#include "support/hex_text.h"
#include "support/log.h"
#include "support/text_utils.h"

static const int32_t INT32_LARGEST = 2147483647;

// What the receiving side waits for next.
enum receive_state {
    WAIT_HEADER_LINE,     // the first line of a message or one of its header lines
    WAIT_BODY_BYTES,      // body bytes up to content_length, or up to the end of the connection
    WAIT_CHUNK_SIZE_LINE, // a chunk-size line
    WAIT_CHUNK_DATA,      // chunk_remaining bytes of chunk data
    WAIT_CHUNK_DATA_END,  // the empty line after chunk data
    WAIT_TRAILER_LINE,    // a trailer line after the last chunk, up to the empty line
};

static receive_state state_of(const lumo_http_data_processor_oline &p)
{
    if (!p.in_body)
        return p.chunk_state == LUMO_CHUNK_TRAILER ? WAIT_TRAILER_LINE : WAIT_HEADER_LINE;
    if (!p.receive_chunked)
        return WAIT_BODY_BYTES;
    if (p.chunk_state == LUMO_CHUNK_SIZE_LINE)
        return WAIT_CHUNK_SIZE_LINE;
    if (p.chunk_state == LUMO_CHUNK_DATA)
        return WAIT_CHUNK_DATA;
    return WAIT_CHUNK_DATA_END;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

static size_t word_length(const char *text)
{
    size_t length = 0;
    while (text[length] && !is_blank(text[length]))
        length++;
    return length;
}

// Stores length characters of text into a fixed text field, cut to fit.
template <size_t N> static void store(char (&field)[N], const char *text, size_t length)
{
    if (length > N - 1)
        length = N - 1;
    memcpy(field, text, length);
    field[length] = 0;
}

template <size_t N> static void store_word(char (&field)[N], const char *text) { store(field, text, word_length(text)); }

template <size_t N> static void store_rest(char (&field)[N], const char *text) { store(field, text, strlen(text)); }

// Turns list separators into blanks, so that the words can be walked with next_arg.
static void blank_separators(char *text)
{
    for (; *text; text++) {
        if (*text == ',' || *text == ';')
            *text = ' ';
    }
}

// The first word of text, or null when it holds only blanks.
static const char *first_word(const char *text)
{
    while (is_blank(*text))
        text++;
    return *text ? text : nullptr;
}

// The value of the decimal digits (after an optional "+") at the start of text, and in *end
// the first character after them; -1 when there is no digit or the value does not fit in a
// 32-bit signed integer.
static int32_t leading_number(const char *text, const char **end)
{
    const char *digit = *text == '+' ? text + 1 : text;
    int64_t value = 0;
    *end = digit;
    while (**end >= '0' && **end <= '9') {
        value = value * 10 + (**end - '0');
        if (value > INT32_LARGEST)
            return -1;
        (*end)++;
    }
    return *end == digit ? -1 : static_cast<int32_t>(value);
}

// The chunk size at the start of a chunk-size line, after any blanks; a chunk extension may
// follow after a blank or ";". -1 when there is no digit, when something else follows the
// digits (such as "0x1a", which would otherwise end the body early as size 0), or for 2^31
// and more, which no 32-bit count can follow.
static int32_t chunk_size(const char *line)
{
    while (*line == ' ' || *line == '\t')
        line++;
    if (lumo_hex_digit_value(*line) < 0)
        return -1;
    int64_t size = 0;
    for (; lumo_hex_digit_value(*line) >= 0; line++) {
        size = size * 16 + lumo_hex_digit_value(*line);
        if (size > INT32_LARGEST)
            return -1;
    }
    if (*line && *line != ';' && *line != ' ' && *line != '\t')
        return -1;
    return static_cast<int32_t>(size);
}

// Logs text, the line and suffix as one message.
static void warn_line(const char *text, const char *line, const char *suffix, int32_t category)
{
    lumo_string_buffer message;
    message.append(text).append(line).append(suffix);
    lumo_log(message.text(), category, LUMO_SOURCE_HTTP);
}

static const char HEADER_PARSE_WARNING[] = "Warning in lumo_http_data_processor_oline::header_line_parse(), ";

static void warn_header(const char *what, const char *line, const char *suffix, int32_t category)
{
    lumo_string_buffer text;
    text.append(HEADER_PARSE_WARNING).append(what);
    warn_line(text.text(), line, suffix, category);
}

static int32_t content_type_code(const char *value)
{
    static const struct {
        const char *name;
        int32_t code;
    } types[] = {
        {"text/plain", LUMO_CONTENT_TYPE_TEXT_PLAIN},
        {"text/html", LUMO_CONTENT_TYPE_TEXT_HTML},
        {"application/x-www-form-urlencoded", LUMO_CONTENT_TYPE_FORM_URLENCODED},
        {"application/xml", LUMO_CONTENT_TYPE_XML},
        {"application/rss+xml", LUMO_CONTENT_TYPE_RSS_XML},
        {"application/json", LUMO_CONTENT_TYPE_JSON},
        {"application/octet-stream", LUMO_CONTENT_TYPE_OCTET_STREAM},
    };
    char type[64];
    store(type, value, strcspn(value, "; \t"));
    for (const auto &known : types) {
        if (word_equals(type, known.name))
            return known.code;
    }
    return LUMO_CONTENT_TYPE_OTHER;
}

int lumo_http_data_processor_oline::receive_data(const char *bytes, int32_t length)
{
    if (length <= 0)
        return -1;
    int32_t taken = 0;
    unread_bytes = 0;
    while (taken < length) {
        if (stop_at_message_end && at_message_end()) {
            unread_bytes = length - taken;
            return 1;
        }
        int32_t step = process_data(bytes + taken, length - taken);
        if (step < 0)
            return -1;
        if (step == 0 && closing)
            return 0;
        taken += step;
    }
    return 1;
}

int32_t lumo_http_data_processor_oline::process_data(const char *bytes, int32_t length)
{
    if (failed || length <= 0)
        return -1;
    if (closing)
        return length;
    receive_state state = state_of(*this);
    if (state == WAIT_BODY_BYTES)
        return process_body(bytes, length);
    if (state == WAIT_CHUNK_DATA)
        return process_chunk_data(bytes, length);
    int32_t taken = assemble_line(bytes, length);
    if (state == WAIT_HEADER_LINE || state == WAIT_TRAILER_LINE) {
        if (count_head_bytes(taken) < 0)
            return -1;
    } else if (line.length >= line.capacity) {
        // A chunk-size line or the line after chunk data never needs the whole line buffer:
        // one that fills it would otherwise be read for as long as the peer sends.
        return fail();
    }
    if (!line_ready)
        return taken;
    int32_t line_length = line.length;
    switch (state) {
    case WAIT_HEADER_LINE:
        return process_header_line(taken);
    case WAIT_CHUNK_SIZE_LINE:
        return process_chunk_size_line(taken);
    case WAIT_CHUNK_DATA_END:
        take_line(taken);
        if (line_length != 0)
            return fail();
        chunk_state = LUMO_CHUNK_SIZE_LINE;
        return taken;
    case WAIT_TRAILER_LINE:
        // Trailer fields carry nothing this processor uses; the empty line ends them.
        if (line_length == 0) {
            chunk_state = 0;
            head_bytes = 0;
        }
        return take_line(taken);
    default:
        return -1;
    }
}

// Appends length bytes to the line, dropping what does not fit. Writes the buffer's fields
// directly: a header block is most of the parsing time, and this is a copy of a whole run
// instead of a call per byte.
static void append_to_line(lumo_string_buffer_base &line, const char *bytes, int32_t length)
{
    int32_t room = line.capacity - line.length;
    if (length > room)
        length = room;
    memcpy(line.data + line.length, bytes, static_cast<size_t>(length));
    line.length += length;
    line.data[line.length] = 0;
}

static bool is_line_end(int32_t byte) { return byte == '\r' || byte == '\n'; }

int32_t lumo_http_data_processor_oline::assemble_line(const char *bytes, int32_t length)
{
    for (int32_t i = 0; i < length;) {
        int32_t byte = static_cast<unsigned char>(bytes[i]);
        if (is_line_end(previous_char)) {
            // CR LF and LF CR end a line together; a lone CR or LF leaves this byte to the next line.
            int32_t pair = is_line_end(byte) && byte != previous_char;
            previous_char = 0;
            line_ready = 1;
            return pair ? i + 1 : i;
        }
        int32_t run_end = i;
        while (run_end < length && !is_line_end(static_cast<unsigned char>(bytes[run_end])))
            run_end++;
        append_to_line(line, bytes + i, run_end - i);
        i = run_end < length ? run_end + 1 : run_end;
        previous_char = static_cast<unsigned char>(bytes[i - 1]);
    }
    return length;
}

int32_t lumo_http_data_processor_oline::fail()
{
    failed = 1;
    return -1;
}

// Adds bytes taken by the line assembler to the head: taken, or -1 (failed) when the head has
// grown beyond its limit.
int32_t lumo_http_data_processor_oline::count_head_bytes(int32_t taken)
{
    if (taken <= LUMO_HTTP_HEAD_LIMIT - head_bytes) {
        head_bytes += taken;
        return taken;
    }
    lumo_log("Warning in lumo_http_data_processor_oline::process_data(), message head larger than 65536 bytes.",
             LUMO_LOG_MALFORMED, LUMO_SOURCE_HTTP);
    return fail();
}

// The line has been acted on: makes room for the next one and returns taken.
int32_t lumo_http_data_processor_oline::take_line(int32_t taken)
{
    line.clear();
    line_ready = 0;
    return taken;
}

int32_t lumo_http_data_processor_oline::process_header_line(int32_t taken)
{
    if (line.length == 0) {
        take_line(taken);
        return lines_in_message == 0 ? taken : end_header_block(taken);
    }
    lines_in_message++;
    int result = header_line_parse(line.text());
    take_line(taken);
    if (result == 0 || (is_client && result == 2))
        return taken;
    if (is_client || !send_response_400("Bad Request"))
        return fail();
    close_when_sent = 1;
    closing = 1;
    return 0;
}

int lumo_http_data_processor_oline::message_has_body() const
{
    if (status > 0 && ((status >= 100 && status <= 199) || status == 204 || status == 304))
        return 0;
    if (word_equals(method, "HEAD"))
        return 0;
    if (version > LUMO_HTTP_VERSION_1_0 && transfer_encoding[0] && !word_in_list("identity", transfer_encoding))
        return 1;
    return content_length > 0 || (content_length == -1 && status > 0);
}

int32_t lumo_http_data_processor_oline::end_header_block(int32_t taken)
{
    if (is_client ? status <= 0 : status > 0)
        return fail();
    head_bytes = 0;
    if (message_has_body()) {
        in_body = 1;
        body_received = 0;
        previous_char = 0;
    }
    if (!is_client && version >= LUMO_HTTP_VERSION_1_1 && status <= 0 && !force_http_1_0 &&
        (expect_continue_received || word_in_list(request_method, "PUT POST")) && !send_response_100())
        return fail();
    if (!message_received_callback || !message_received_callback(this, callback_user_data))
        failed = 1;
    if (failed)
        return 0;
    if (!in_body && !complete_message())
        return 0;
    first_line_seen = 0;
    lines_in_message = 0;
    return taken;
}

int lumo_http_data_processor_oline::at_message_end() const
{
    return message_ended && !in_body && chunk_state != LUMO_CHUNK_TRAILER && line.length == 0 && !line_ready &&
           previous_char == 0;
}

// Reports the end of a message and ends the connection when the exchange is over. 0 when the
// processor has failed.
int lumo_http_data_processor_oline::complete_message()
{
    if (!message_complete_callback || !message_complete_callback(this, callback_user_data))
        failed = 1;
    if (failed)
        return 0;
    int interim = status >= 100 && status <= 199;
    message_ended |= !interim;
    if (close_after_response && !interim)
        end_connection();
    return 1;
}

// Hands a slice of the input to the owner. 0 when the processor has failed.
int lumo_http_data_processor_oline::deliver_body(const char *bytes, int32_t length)
{
    if (!content_data_received_callback || !content_data_received_callback(this, callback_user_data, bytes, length))
        failed = 1;
    if (failed)
        return 0;
    // A body that runs until the connection ends may pass 2 GiB: the count stops there.
    body_received = length > INT32_LARGEST - body_received ? INT32_LARGEST : body_received + length;
    return 1;
}

int32_t lumo_http_data_processor_oline::process_body(const char *bytes, int32_t length)
{
    int32_t take = length;
    if (content_length >= 0 && content_length - body_received < take)
        take = content_length - body_received;
    // A coded body announced with length 0 ends without passing on an empty slice.
    if (take > 0 && !deliver_body(bytes, take))
        return 0;
    if (content_length < 0 || body_received < content_length)
        return take;
    first_line_seen = 0;
    in_body = 0;
    return complete_message() ? take : 0;
}

int32_t lumo_http_data_processor_oline::process_chunk_size_line(int32_t taken)
{
    int32_t size = chunk_size(line.text());
    take_line(taken);
    if (size < 0)
        return fail();
    if (size > 0) {
        chunk_remaining = size;
        chunk_state = LUMO_CHUNK_DATA;
        return taken;
    }
    first_line_seen = 0;
    in_body = 0;
    chunk_state = LUMO_CHUNK_TRAILER;
    return complete_message() ? taken : 0;
}

int32_t lumo_http_data_processor_oline::process_chunk_data(const char *bytes, int32_t length)
{
    int32_t take = length < chunk_remaining ? length : chunk_remaining;
    if (!deliver_body(bytes, take))
        return 0;
    chunk_remaining -= take;
    if (chunk_remaining == 0)
        chunk_state = LUMO_CHUNK_DATA_END;
    return take;
}

void lumo_http_data_processor_oline::reset_message()
{
    receive_chunked = 0;
    chunk_state = 0;
    chunk_remaining = 0;
    expect_continue_received = 0;
    content_type = LUMO_CONTENT_TYPE_NONE;
    status = 0;
    version = LUMO_HTTP_VERSION_OTHER;
    content_length = -1;
    content_range_first = -1;
    content_range_last = -1;
    content_range_total = -1;
    etag[0] = 0;
    last_modified[0] = 0;
    validator_unkept = 0;
    version_text[0] = 0;
    transfer_encoding[0] = 0;
    content_type_text[0] = 0;
    reason[0] = 0;
    request_method[0] = 0;
    request_host[0] = 0;
    request_path[0] = 0;
    request_query[0] = 0;
    first_line.clear();
    lines_in_message = 1;
    first_line_seen = 1;
}

int lumo_http_data_processor_oline::header_line_parse(const char *line_text)
{
    if (first_line_seen)
        return parse_header_field(line_text);
    reset_message();
    if (keyword_prefix_length("HTTP/", line_text))
        return parse_status_line(line_text);
    return parse_request_line(line_text) ? 0 : 1;
}

int lumo_http_data_processor_oline::parse_status_line(const char *line_text)
{
    first_line.assign(line_text);
    store_word(version_text, line_text);
    version = try_extract_http_version_number(version_text);
    const char *status_word = next_arg(line_text);
    const char *reason_word = status_word ? next_arg(status_word) : nullptr;
    const char *end;
    status = status_word ? leading_number(status_word, &end) : 0;
    if (status > 0 && reason_word) {
        store_rest(reason, reason_word);
        return 0;
    }
    warn_header("failed to parse response line '", line_text, "'.", LUMO_LOG_MALFORMED);
    return 1;
}

int lumo_http_data_processor_oline::parse_header_field(const char *line_text)
{
    const char *value = next_arg(line_text);
    if (word_equals(line_text, "Content-Length:")) {
        // Only digits (and blanks after them) that fit in 32 bits are a length: anything else
        // would frame the body wrongly.
        const char *end = nullptr;
        int32_t length = value ? leading_number(value, &end) : -1;
        if (length < 0 || first_word(end)) {
            warn_header("got bad content length, line: ", line_text, "", LUMO_LOG_MALFORMED);
            return 1;
        }
        content_length = length;
    } else if (word_equals(line_text, "Content-Type:")) {
        if (!value) {
            warn_header("got bad content type line: ", line_text, "", LUMO_LOG_MALFORMED);
            return 2;
        }
        store_rest(content_type_text, value);
        content_type = content_type_code(value);
    } else if (word_equals(line_text, "Connection:")) {
        if (!value) {
            warn_header("got bad Connection: line: ", line_text, "", LUMO_LOG_MALFORMED);
            return 2;
        }
        char options[LUMO_STRING_BUFFER_CAPACITY + 1];
        store_rest(options, value);
        blank_separators(options);
        for (const char *option = first_word(options); option; option = next_arg(option)) {
            if (word_equals(option, "close")) {
                if (status > 0) {
                    close_after_response = 1;
                } else {
                    close_when_sent = 1;
                    want_close = 1;
                }
            } else if (!word_equals(option, "te") && !word_equals(option, "keep-alive")) {
                warn_header("got questionable Connection: line: ", line_text, "", LUMO_LOG_QUESTIONABLE);
            }
        }
    } else if (word_equals(line_text, "Expect:")) {
        int expects_continue = 0;
        for (const char *expectation = value; expectation; expectation = next_arg(expectation)) {
            char token[32];
            store(token, expectation, strcspn(expectation, "; \t\n"));
            expects_continue |= word_equals(token, "100-continue");
        }
        if (!expects_continue) {
            warn_header("got bad Expect: line: ", line_text, "", LUMO_LOG_MALFORMED);
            return 2;
        }
        expect_continue_received = 1;
    } else if (word_equals(line_text, "Transfer-Encoding:")) {
        if (!value) {
            warn_header("got bad transfer encoding line: ", line_text, "", LUMO_LOG_MALFORMED);
            return 2;
        }
        store_rest(transfer_encoding, value);
        blank_separators(transfer_encoding);
        // A later line replaces the coding of an earlier one.
        receive_chunked = word_equals(transfer_encoding, "chunked");
        chunk_state = receive_chunked ? LUMO_CHUNK_SIZE_LINE : 0;
    } else if (word_equals(line_text, "Host:")) {
        if (!value) {
            warn_header("got empty host line '", line_text, "'.", LUMO_LOG_QUESTIONABLE);
            return 2;
        }
        if (request_host[0] && strcmp(request_host, value) != 0)
            return 2;
        store_rest(request_host, value);
    } else if (word_equals(line_text, "Cookie:")) {
        parse_cookie_header(value);
    } else {
        return parse_range_field(line_text, value);
    }
    return 0;
}

// A validator is only of use when kept whole; a cut one is left empty. One that is cut, or that
// a second line of its field contradicts, says that the message names a version the fields do
// not hold: 0 then, else 1.
template <size_t N> static int store_whole(char (&field)[N], const char *value)
{
    int fits = value && strlen(value) < N;
    int contradicted = field[0] && (!fits || strcmp(field, value) != 0);
    field[0] = 0;
    if (fits && !contradicted)
        store_rest(field, value);
    return fits && !contradicted;
}

int lumo_http_data_processor_oline::parse_range_field(const char *line_text, const char *value)
{
    if (word_equals(line_text, "Content-Range:")) {
        if (!parse_content_range(value, &content_range_first, &content_range_last, &content_range_total)) {
            warn_header("got bad content range line: ", line_text, "", LUMO_LOG_MALFORMED);
            return 2;
        }
    } else if (word_equals(line_text, "ETag:")) {
        validator_unkept |= !store_whole(etag, value);
    } else if (word_equals(line_text, "Last-Modified:")) {
        validator_unkept |= !store_whole(last_modified, value);
    }
    return 0;
}

// The number at text followed by the character after, or -1.
static int32_t number_before(const char *text, char after, const char **rest)
{
    int32_t number = *text == '+' ? -1 : leading_number(text, rest);
    if (number < 0 || **rest != after)
        return -1;
    (*rest)++;
    return number;
}

int lumo_http_data_processor_oline::parse_content_range(const char *value, int32_t *first, int32_t *last,
                                                        int32_t *total)
{
    *first = *last = *total = -1;
    const char *unit = value ? first_word(value) : nullptr;
    if (!unit || keyword_prefix_length("bytes", unit) != 5 || (unit[5] != ' ' && unit[5] != '\t'))
        return 0;
    const char *text = first_word(unit + 5);
    const char *rest = nullptr;
    int32_t from = text ? number_before(text, '-', &rest) : -1;
    int32_t to = from >= 0 ? number_before(rest, '/', &rest) : -1;
    const char *end = nullptr;
    int32_t length = to >= 0 && *rest != '+' ? leading_number(rest, &end) : -1;
    if (length < 0 || first_word(end) || from > to || to >= length)
        return 0;
    *first = from;
    *last = to;
    *total = length;
    return 1;
}

int lumo_http_data_processor_oline::parse_request_line(const char *line_text)
{
    if (!line_text)
        return 0;
    first_line.assign(line_text);
    store_word(request_method, line_text);
    const char *target = next_arg(line_text);
    const char *version_word = target ? next_arg(target) : nullptr;
    if (!version_word)
        return 0;
    while (*target == '/')
        target++;
    size_t target_length = word_length(target);
    const char *path_end = static_cast<const char *>(memchr(target, '?', target_length));
    if (!path_end) {
        path_end = target + target_length;
    } else if (path_end + 1 < target + target_length) {
        store(request_query, path_end + 1, static_cast<size_t>(target + target_length - path_end - 1));
    }
    const char *host = nullptr;
    for (const char *p = target; p + 3 <= path_end && !host; p++) {
        if (memcmp(p, "://", 3) == 0)
            host = p + 3;
    }
    if (host && host < path_end) {
        const char *slash = static_cast<const char *>(memchr(host, '/', static_cast<size_t>(path_end - host)));
        const char *host_end = slash ? slash : path_end;
        store(request_host, host, static_cast<size_t>(host_end - host));
        if (slash && slash + 1 < path_end)
            store(request_path, slash + 1, static_cast<size_t>(path_end - slash - 1));
    } else {
        store(request_path, target, static_cast<size_t>(path_end - target));
    }
    store_word(version_text, version_word);
    version = try_extract_http_version_number(version_text);
    return 1;
}

int32_t lumo_http_data_processor_oline::try_extract_http_version_number(const char *text)
{
    int prefix = keyword_prefix_length("HTTP/", text);
    if (!prefix) {
        warn_line("Warning in lumo_http_data_processor_oline::try_extract_http_version_number(), got bad http "
                  "version '",
                  text, "'.", LUMO_LOG_MALFORMED);
        return LUMO_HTTP_VERSION_OTHER;
    }
    const char *number = text + prefix;
    if (strcmp(number, "1.0") == 0)
        return LUMO_HTTP_VERSION_1_0;
    if (strcmp(number, "1.1") == 0)
        return LUMO_HTTP_VERSION_1_1;
    double value = strtod(number, nullptr);
    if (value > 0 && value + 0.000001 < 1)
        return LUMO_HTTP_VERSION_0_9;
    return LUMO_HTTP_VERSION_OTHER;
}

int lumo_http_data_processor_oline::parse_cookie_header(const char *value)
{
    if (!value)
        return 0;
    int count = 0;
    lumo_string_buffer name;
    lumo_string_buffer cookie_value;
    while (*value) {
        name.clear();
        cookie_value.clear();
        lumo_string_buffer_base *part = &name;
        for (; *value && *value != ';' && *value != ' '; value++) {
            if (*value == '=' && part == &name)
                part = &cookie_value;
            else
                part->append_char(*value);
        }
        while (*value == ';' || *value == ' ')
            value++;
        int prefix = 0;
        if (cookie_prefix[0]) {
            prefix = keyword_prefix_length(cookie_prefix, name.text());
            if (!prefix)
                continue;
        }
        lumo_http_cookie::set_cookie(&received_cookies, &received_cookie_index, name.text() + prefix,
                                     cookie_value.text(), nullptr, 0, 0);
        count++;
    }
    return count;
}
