#include "http/http_downloader.h"

#include <cstring>

#include "http/http_data_processor.h"
#include "net/resolve_host.h"
#include "support/clock.h"
#include "support/file_utils.h"
#include "support/log.h"
#include "platform/socket_stack.h"

// One buffer for both directions; large pieces keep a fast transfer from spending its time in
// system calls.
static const int32_t IO_BUFFER_SIZE = 65536;
// Room for a whole request after the receive area: one is composed in a string buffer.
static const int32_t REQUEST_ROOM = LUMO_STRING_BUFFER_CAPACITY + 1;
static const char REQUEST_REFUSED_TEXT[] = "Error in lumo_http_downloader::download(), unable to start HTTP GET?";
static const int32_t LARGEST_COUNT = 2147483647;
static const int READS_PER_STEP = 16;

static int log_download(const char *message, int32_t category)
{
    lumo_log(message, category, LUMO_SOURCE_DOWNLOADER);
    return 0;
}

// Logs text, the name and suffix as one message.
static void log_about_file(const char *text, const char *name, const char *suffix,
                           int32_t category = LUMO_LOG_SURVIVABLE)
{
    lumo_string_buffer message;
    message.append(text).append(name).append(suffix);
    log_download(message.text(), category);
}

static lumo_http_downloader *downloader_of(void *user_data) { return static_cast<lumo_http_downloader *>(user_data); }

lumo_http_downloader::lumo_http_downloader()
    : use_tls(0), port(0), server_address(), destination_base(nullptr), output_file(nullptr), expected_bytes(-1),
      received_bytes(0),
      data_callback(nullptr), progress_callback(nullptr), callback_user_data(nullptr),
      stall_limit_ms(LUMO_DOWNLOAD_STALL_LIMIT_MS), rate_window_ms(LUMO_DOWNLOAD_RATE_WINDOW_MS),
      required_body_size(-1), body_hasher(nullptr), response_accepted(0), response_complete(0), last_activity_ms(0),
      received_recently(), phase(LUMO_DOWNLOAD_PHASE_IDLE), connect_deadline_ms(0), processor(nullptr),
      io_buffer(nullptr), pending(0), sent(0), request_refused(0), failure(LUMO_DOWNLOAD_SUCCEEDED), failure_status(0),
      range_start(0), range_validators(), range_end(-1), ask_past_caches(0), keep_partial_output(0), kept_output_bytes(0), body_offset(0),
      other_size(0), validators(),
      shown_name(nullptr), reuse_connection(0), connection_kept(0), on_kept_connection(0), answer_begun(0)
{
}

lumo_http_downloader::~lumo_http_downloader()
{
    socket.close();
    delete processor;
    delete[] io_buffer;
    if (output_file)
        fclose(output_file);
}

int lumo_http_downloader::set_connection(const char *host, int32_t new_port, int32_t new_use_tls)
{
    if (!host)
        return log_download("Error in lumo_http_downloader::set_connection(), NULL host name.", LUMO_LOG_MISUSE);
    lumo_ipv4_address kept_address = server_address;
    int same_peer = use_tls == new_use_tls && port == new_port;
    use_tls = new_use_tls;
    port = new_port;
    int resolved = lumo_resolve_host(host, &server_address);
    // A kept connection serves only the next download to the very same peer.
    if (connection_kept && !(resolved && same_peer && server_address.address == kept_address.address)) {
        socket.close();
        connection_kept = 0;
    }
    if (resolved)
        return 1;
    server_address = lumo_ipv4_address();
    log_about_file("Error in lumo_http_downloader::set_connection(), unable to resolve host name '", host, "'.",
                   LUMO_LOG_QUESTIONABLE);
    return 0;
}

int lumo_http_downloader::download(const char *host, const char *path, const char *destination)
{
    if (!checks_pass(host, path, destination))
        return 0;
    return download(host, path);
}

int lumo_http_downloader::download(const char *host, const char *path)
{
    return begin(host, path) && run_to_end();
}

int lumo_http_downloader::run_to_end()
{
    int32_t result;
    while ((result = step()) == 0)
        lumo_socket_wait(socket.socket.handle, wanted_events(), wait_limit_ms());
    return result > 0;
}

int lumo_http_downloader::checks_pass(const char *host, const char *path, const char *destination)
{
    failure = LUMO_DOWNLOAD_LOCAL;
    if (!host)
        return log_download("Error in lumo_http_downloader::download(), NULL host.", LUMO_LOG_MISUSE);
    if (!path)
        return log_download("Error in lumo_http_downloader::download(), NULL path.", LUMO_LOG_MISUSE);
    if (!destination)
        return log_download("Error in lumo_http_downloader::download(), NULL destination file name.",
                            LUMO_LOG_MISUSE);
    if (data_callback)
        return log_download("Error in lumo_http_downloader::download(), attempt to do file based download after "
                            "setting data callback.",
                            LUMO_LOG_MISUSE);
    destination_file_name.assign(destination);
    return 1;
}

int lumo_http_downloader::begin(const char *host, const char *path, const char *destination)
{
    return checks_pass(host, path, destination) && begin(host, path);
}

int lumo_http_downloader::begin(const char *host, const char *path)
{
    failure = LUMO_DOWNLOAD_LOCAL;
    failure_status = 0;
    if (!destination_file_name.length && !data_callback)
        return log_download("Error in lumo_http_downloader::download(), NULL destination file name and NULL download "
                            "data callback.",
                            LUMO_LOG_MISUSE);
    expected_bytes = -1;
    received_bytes = 0;
    response_accepted = 0;
    response_complete = 0;
    kept_output_bytes = 0;
    body_offset = 0;
    other_size = 0;
    answer_begun = 0;
    validators.clear();
    if (!io_buffer)
        io_buffer = new char[IO_BUFFER_SIZE + REQUEST_ROOM];
    delete processor;
    processor = new lumo_http_data_processor_oline;
    attach(processor);
    processor->range_start = range_start;
    processor->range_end = range_end;
    snprintf(processor->if_range, sizeof processor->if_range, "%s", range_validators.if_range());
    processor->ask_past_caches = ask_past_caches;
    // Composed now, reported (as it always was) only once the connection stands.
    request_refused = !processor->start_http_GET(host, path);
    take_request();
    if (take_kept_connection()) {
        last_activity_ms = lumo_time_ms();
        phase = LUMO_DOWNLOAD_PHASE_SENDING;
        if (!request_refused)
            return 1;
        fail(LUMO_DOWNLOAD_LOCAL, REQUEST_REFUSED_TEXT, LUMO_LOG_SURVIVABLE);
        return 0;
    }
    if (start_connect())
        return 1;
    end_download(0);
    return 0;
}

char *lumo_http_downloader::request_bytes() const { return io_buffer + IO_BUFFER_SIZE; }

// The whole request, out of the processor's queue, where a second connection can send it again.
void lumo_http_downloader::take_request()
{
    pending = 0;
    sent = 0;
    int32_t piece;
    while (pending < REQUEST_ROOM &&
           (piece = processor->get_tx_data(request_bytes() + pending, REQUEST_ROOM - pending)) > 0)
        pending += piece;
}

// 1 when a connect is under way (or done), else 0.
int lumo_http_downloader::start_connect()
{
    if (use_tls)
        socket.enable_ssl();
    else
        socket.disable_ssl();
    int32_t connect_limit = stall_limit_ms < LUMO_DOWNLOAD_WAIT_MS ? stall_limit_ms : LUMO_DOWNLOAD_WAIT_MS;
    connect_deadline_ms = lumo_time_ms() + connect_limit;
    phase = LUMO_DOWNLOAD_PHASE_CONNECTING;
    // Without a resolved address there is nowhere to connect to; and Linux would take 0.0.0.0
    // for this very machine.
    return server_address.address != 0 && socket.begin_connect(server_address, port) >= 0;
}

// 1 when the kept connection can carry the next request. One that has become readable while
// idle was ended by the server, or holds bytes that no request asked for: it is closed.
int lumo_http_downloader::take_kept_connection()
{
    on_kept_connection = 0;
    if (!connection_kept)
        return 0;
    connection_kept = 0;
    if (reuse_connection && (socket.poll_state() & lumo_tcp_socket::connected) &&
        lumo_socket_wait(socket.socket.handle, LUMO_SOCKET_READABLE, 0) == 0) {
        on_kept_connection = 1;
        return 1;
    }
    socket.close();
    return 0;
}

// Whether bytes can be the start of an answer ("HTTP/"). The first bytes on a kept connection
// that cannot are the rest of the previous answer, which overran its frame and came only after
// the next request had left: that request goes again on a new connection, as for a connection
// ended before the answer, so that the overrun fails the connection, never the next file.
static int may_begin_answer(const char *bytes, int32_t count)
{
    static const char start[] = "HTTP/";
    size_t compared = count < static_cast<int32_t>(sizeof start - 1) ? static_cast<size_t>(count) : sizeof start - 1;
    return memcmp(bytes, start, compared) == 0;
}

// The server closed the kept connection before answering (most often it had ended it while idle,
// just as the request left): the request goes again, at once, on a new connection.
int32_t lumo_http_downloader::send_again_on_new_connection()
{
    on_kept_connection = 0;
    socket.close();
    sent = 0;
    if (!start_connect())
        return end_download(0);
    return step_connect();
}

void lumo_http_downloader::attach(lumo_http_data_processor_oline *processor_to_drive)
{
    processor_to_drive->callback_user_data = this;
    processor_to_drive->connection_close_callback = callback_connection_close;
    processor_to_drive->message_received_callback = callback_message_received;
    processor_to_drive->message_complete_callback = callback_message_complete;
    processor_to_drive->content_data_received_callback = callback_content_data_received;
    processor_to_drive->content_body_get_tx_data_callback = callback_content_body_get_tx_data;
    processor_to_drive->want_close = !reuse_connection;
    processor_to_drive->want_keep_alive = reuse_connection;
    processor_to_drive->stop_at_message_end = reuse_connection;
}

int32_t lumo_http_downloader::step()
{
    if (phase == LUMO_DOWNLOAD_PHASE_CONNECTING)
        return step_connect();
    if (phase == LUMO_DOWNLOAD_PHASE_SENDING)
        return step_send();
    if (phase == LUMO_DOWNLOAD_PHASE_RECEIVING)
        return step_receive();
    return -1;
}

int lumo_http_downloader::wanted_events() const
{
    if (phase == LUMO_DOWNLOAD_PHASE_CONNECTING)
        return socket.wanted_events();
    return phase == LUMO_DOWNLOAD_PHASE_SENDING ? LUMO_SOCKET_WRITABLE : LUMO_SOCKET_READABLE;
}

int32_t lumo_http_downloader::wait_limit_ms() const
{
    if (phase != LUMO_DOWNLOAD_PHASE_CONNECTING)
        return next_wait_ms();
    int64_t left = connect_deadline_ms - lumo_time_ms();
    return left > 0 ? static_cast<int32_t>(left) : 0;
}

// A connect that fails, ends or runs out of time is reported as "connect failed.".
int32_t lumo_http_downloader::step_connect()
{
    int32_t state = socket.poll_state();
    if (state & lumo_tcp_socket::connected) {
        last_activity_ms = lumo_time_ms();
        phase = LUMO_DOWNLOAD_PHASE_SENDING;
        if (request_refused)
            return fail(LUMO_DOWNLOAD_LOCAL, REQUEST_REFUSED_TEXT, LUMO_LOG_SURVIVABLE);
        return step_send();
    }
    if ((state & lumo_tcp_socket::unconnected) || lumo_time_ms() >= connect_deadline_ms)
        return end_download(0);
    return 0;
}

int32_t lumo_http_downloader::step_send()
{
    while (sent < pending && (socket.poll_state() & lumo_tcp_socket::connected)) {
        int32_t written = socket.nonblocking_write(request_bytes() + sent, pending - sent, 0);
        if (written < 0 && on_kept_connection)
            return send_again_on_new_connection();
        if (written < 0)
            return fail(LUMO_DOWNLOAD_RESET, "Error in lumo_http_downloader::download(), blocking write failed.",
                        LUMO_LOG_SURVIVABLE);
        if (written == 0)
            return stalled() ? fail_stalled() : 0;
        sent += written;
        last_activity_ms = lumo_time_ms();
    }
    phase = LUMO_DOWNLOAD_PHASE_RECEIVING;
    // An answer that is not HTTP fails the processor; the callbacks name other reasons.
    failure = LUMO_DOWNLOAD_MALFORMED;
    received_recently.start(rate_window_ms, lumo_time_ms());
    return step_receive();
}

int32_t lumo_http_downloader::step_receive()
{
    // A few pieces a step: a fast connection moves on, and the others get their turn.
    for (int reads = 0; reads < READS_PER_STEP; reads++) {
        if (socket.poll_state() & lumo_tcp_socket::unconnected)
            return connection_ended();
        int32_t count = socket.nonblocking_read(io_buffer, IO_BUFFER_SIZE);
        if (count == 0) {
            if (stalled())
                return fail_stalled();
            return too_slow() ? fail_too_slow() : 0;
        }
        if (count < 0 && on_kept_connection && !answer_begun)
            return send_again_on_new_connection();
        if (count < 0)
            return socket.read_error ? read_failed() : connection_ended();
        if (on_kept_connection && !answer_begun && !may_begin_answer(io_buffer, count))
            return send_again_on_new_connection();
        answer_begun = 1;
        last_activity_ms = lumo_time_ms();
        received_recently.count(last_activity_ms, count);
        int taken = processor->receive_data(io_buffer, count);
        // Whatever follows a complete response on the connection is not part of the answer.
        if (response_complete)
            return end_download(1);
        if (taken < 0)
            return fail(failure, "Error in lumo_http_downloader::download(), http data fetch failed.",
                        LUMO_LOG_SURVIVABLE);
        // A response that the last piece completed counts, however slowly it came.
        if (too_slow())
            return fail_too_slow();
    }
    return 0;
}

// The connection ended in an orderly way (or the processor ended it): the download is done when
// the response is complete, which for a body without a length is this very end.
int32_t lumo_http_downloader::connection_ended()
{
    if (on_kept_connection && !answer_begun)
        return send_again_on_new_connection();
    if (response_accepted && !response_complete && processor->in_body && !processor->receive_chunked &&
        processor->content_length < 0)
        response_complete = finish_body();
    if (response_complete)
        return end_download(1);
    return fail(LUMO_DOWNLOAD_CUT_SHORT,
                "Error in lumo_http_downloader::download(), connection closed before the response was complete.",
                LUMO_LOG_SURVIVABLE);
}

// A complete response ends the download before the next read, so a read that fails has always
// left the body short of its end.
int32_t lumo_http_downloader::read_failed()
{
    const char *text = "Error in lumo_http_downloader::download(), blocking read failed, unknown file state.  Deleting file.";
    if (data_callback)
        text = "Error in lumo_http_downloader::download(), blocking read failed, not all bytes read.";
    else if (output_file && keep_partial_output)
        text = "Error in lumo_http_downloader::download(), blocking read failed, keeping the bytes received.";
    return fail(LUMO_DOWNLOAD_RESET, text, LUMO_LOG_SURVIVABLE);
}

int32_t lumo_http_downloader::fail(lumo_download_failure why, const char *message, int32_t category)
{
    failure = why;
    log_download(message, category);
    return end_download(0);
}

// Every download ends here: the connection closed, the processor gone, and the output file
// closed, and deleted unless it is whole or kept for the next download to continue.
int32_t lumo_http_downloader::end_download(int whole)
{
    if (!whole && phase == LUMO_DOWNLOAD_PHASE_CONNECTING) {
        failure = LUMO_DOWNLOAD_CONNECT_FAILED;
        log_download("Error in lumo_http_downloader::download(), connect failed.", LUMO_LOG_QUESTIONABLE);
    }
    connection_kept = whole && keeps_connection();
    on_kept_connection = 0;
    if (!connection_kept)
        socket.close();
    delete processor;
    processor = nullptr;
    phase = LUMO_DOWNLOAD_PHASE_IDLE;
    if (whole) {
        failure = LUMO_DOWNLOAD_SUCCEEDED;
        return 1;
    }
    int broke_off = failure == LUMO_DOWNLOAD_RESET || failure == LUMO_DOWNLOAD_CUT_SHORT ||
                    failure == LUMO_DOWNLOAD_STALLED;
    if (output_file && keep_partial_output && broke_off && fclose(output_file) == 0) {
        output_file = nullptr;
        kept_output_bytes = body_offset + received_bytes;
    }
    discard_output();
    return -1;
}

// The answer leaves the connection as it found it: an HTTP/1.1 response that let it stay open,
// framed and read to its very end, with nothing after it.
int lumo_http_downloader::keeps_connection() const
{
    return reuse_connection && response_complete && (socket.state & lumo_tcp_socket::connected) &&
           processor->version == LUMO_HTTP_VERSION_1_1 && processor->at_message_end() && processor->unread_bytes == 0;
}

void lumo_http_downloader::cancel()
{
    connection_kept = 0;
    on_kept_connection = 0;
    socket.close();
    delete processor;
    processor = nullptr;
    phase = LUMO_DOWNLOAD_PHASE_IDLE;
    failure = LUMO_DOWNLOAD_LOCAL;
    discard_output();
}

int64_t lumo_http_downloader::body_end() const { return range_end >= 0 ? range_end + 1 : required_body_size; }

int lumo_http_downloader::finish_body()
{
    if (required_body_size < 0 || body_offset + received_bytes == body_end())
        return finish_output();
    discard_output();
    failure = LUMO_DOWNLOAD_MALFORMED;
    other_size = body_offset == 0 && range_end < 0;
    char scratch[1024];
    snprintf(scratch, sizeof scratch, "Error in lumo_http_downloader::download(), body of %d bytes, expected %d.",
             received_bytes, static_cast<int>(body_end() - body_offset));
    return log_download(scratch, LUMO_LOG_SURVIVABLE);
}

int lumo_http_downloader::finish_output()
{
    if (!output_file)
        return 1;
    int written = fclose(output_file) == 0;
    output_file = nullptr;
    if (written)
        return 1;
    lumo_unlink_beneath(destination_base, destination_file_name.text());
    failure = LUMO_DOWNLOAD_LOCAL;
    return log_download("Warning in lumo_http_downloader::finish_output(), unable to write all data to disk.  Bailing.",
                        LUMO_LOG_SURVIVABLE);
}

// A download that ends while its output file is open leaves no partial file behind.
void lumo_http_downloader::discard_output()
{
    if (!output_file)
        return;
    fclose(output_file);
    output_file = nullptr;
    lumo_unlink_beneath(destination_base, destination_file_name.text());
}

int32_t lumo_http_downloader::next_wait_ms() const
{
    int64_t left = last_activity_ms + stall_limit_ms - lumo_time_ms();
    if (left <= 0)
        return 0;
    return left < LUMO_DOWNLOAD_WAIT_MS ? static_cast<int32_t>(left) : LUMO_DOWNLOAD_WAIT_MS;
}

int lumo_http_downloader::stalled() const { return lumo_time_ms() - last_activity_ms >= stall_limit_ms; }

int32_t lumo_http_downloader::fail_stalled()
{
    char scratch[1024];
    snprintf(scratch, sizeof scratch,
             "Error in lumo_http_downloader::download(), no data moved for %d ms, giving up.", stall_limit_ms);
    return fail(LUMO_DOWNLOAD_STALLED, scratch, LUMO_LOG_QUESTIONABLE);
}

static int64_t minimum_bytes_in(int32_t window_ms)
{
    return static_cast<int64_t>(window_ms) * LUMO_DOWNLOAD_MINIMUM_BYTES_PER_SECOND / 1000;
}

int lumo_http_downloader::too_slow()
{
    return received_recently.received_fewer_than(minimum_bytes_in(rate_window_ms), lumo_time_ms());
}

int32_t lumo_http_downloader::fail_too_slow()
{
    char scratch[1024];
    snprintf(scratch, sizeof scratch,
             "Error in lumo_http_downloader::download(), fewer than %lld bytes received in %d ms, giving up.",
             static_cast<long long>(minimum_bytes_in(rate_window_ms)), rate_window_ms);
    return fail(LUMO_DOWNLOAD_STALLED, scratch, LUMO_LOG_QUESTIONABLE);
}

// The answer to a range request continues the file: the rest of the very resource asked for,
// from where the file ends up to its known end, of the version the kept bytes came from.
int lumo_http_downloader::continues_file(const lumo_http_data_processor_oline *answer) const
{
    if (answer->status != 206 || required_body_size <= 0)
        return 0;
    int32_t total = required_body_size;
    if (answer->content_range_first != range_start || answer->content_range_total != total ||
        answer->content_range_last != total - 1)
        return 0;
    return range_validators.match(answer);
}

// The answer to a bounded range request is exactly that piece of the file of the known size: one
// range, not several (a multi-range answer names none in its head), not the whole file.
int lumo_http_downloader::answers_range(const lumo_http_data_processor_oline *answer) const
{
    return answer->status == 206 && required_body_size > 0 && answer->content_range_first == range_start &&
           answer->content_range_last == range_end && answer->content_range_total == required_body_size;
}

int lumo_http_downloader::accept_range(const lumo_http_data_processor_oline *answer)
{
    if (!data_callback)
        return log_download("Error in lumo_http_downloader::callback_message_received(), a bounded range needs a "
                            "data callback.",
                            LUMO_LOG_MISUSE);
    if (!answers_range(answer)) {
        failure = LUMO_DOWNLOAD_BAD_RANGE;
        char scratch[1024];
        snprintf(scratch, sizeof scratch,
                 "Warning in lumo_http_downloader::callback_message_received(), answer is not bytes %d-%d of %d.  "
                 "Aborting download.",
                 range_start, range_end, required_body_size);
        return log_download(scratch, LUMO_LOG_SURVIVABLE);
    }
    body_offset = range_start;
    response_accepted = 1;
    failure = LUMO_DOWNLOAD_MALFORMED;
    return 1;
}

// Opens the destination for the accepted answer: a 206 continues it, a 200 makes it anew.
int lumo_http_downloader::open_output(const lumo_http_data_processor_oline *answer)
{
    const char *file_name = destination_file_name.text();
    if (answer->status == 206) {
        output_file = lumo_fopen_continue_beneath(destination_base, file_name, range_start);
        body_offset = range_start;
        validators = range_validators;
    } else {
        output_file = lumo_fopen_fresh_beneath(destination_base, file_name);
        validators.take(answer);
        // A whole body (also the answer to a range request) is hashed from its first byte.
        if (body_hasher && !body_hasher->begin())
            body_hasher = nullptr;
    }
    if (output_file)
        return 1;
    log_about_file("Warning in lumo_http_downloader::callback_message_received(), unable to open output file '",
                   shown_file_name(), "'.  Aborting download.");
    failure = LUMO_DOWNLOAD_LOCAL;
    return 0;
}

const char *lumo_http_downloader::shown_file_name() const
{
    return shown_name ? shown_name : destination_file_name.text();
}

// Progress counts the bytes of the whole file, those a continued download started with included;
// the length a 206 claims may be anything, so the sums are taken in 64 bits.
void lumo_http_downloader::report_progress()
{
    int64_t offset = body_offset;
    if (progress_callback)
        progress_callback(callback_user_data, offset + received_bytes,
                          expected_bytes < 0 ? expected_bytes : offset + expected_bytes);
}

void lumo_http_downloader::callback_connection_close(lumo_http_data_processor_oline *, void *downloader)
{
    downloader_of(downloader)->socket.close();
}

int lumo_http_downloader::callback_message_received(lumo_http_data_processor_oline *processor, void *user_data)
{
    lumo_http_downloader *self = downloader_of(user_data);
    if (!self->destination_file_name.length && !self->data_callback)
        return log_download("Error in lumo_http_downloader::callback_message_received(), NULL destination file name "
                            "and NULL download data callback.",
                            LUMO_LOG_MISUSE);
    // One response per download: a second message must not reopen (and so truncate) the file.
    if (self->response_accepted)
        return 0;
    self->received_bytes = 0;
    self->expected_bytes = processor->content_length;
    self->failure = LUMO_DOWNLOAD_STATUS;
    self->failure_status = processor->status;
    if (self->range_end >= 0)
        return self->accept_range(processor);
    if (self->data_callback) {
        if (processor->status != 200)
            return log_download("Warning in lumo_http_downloader::callback_message_received(), download failed in "
                                "callback mode.",
                                LUMO_LOG_SURVIVABLE);
        self->response_accepted = 1;
        self->failure = LUMO_DOWNLOAD_MALFORMED;
        return 1;
    }
    const char *file_name = self->shown_file_name();
    int continued = self->range_start > 0 && self->continues_file(processor);
    if (self->range_start > 0 && !continued && (processor->status == 206 || processor->status == 416)) {
        self->failure = LUMO_DOWNLOAD_BAD_RANGE;
        log_about_file("Warning in lumo_http_downloader::callback_message_received(), answer to a range request does "
                       "not continue file '",
                       file_name, "'.  Aborting download.");
        return 0;
    }
    if (processor->status != 200 && !continued) {
        log_about_file("Warning in lumo_http_downloader::callback_message_received(), download failed for file '",
                       file_name, "'.  Aborting download.");
        return 0;
    }
    if (!self->open_output(processor))
        return 0;
    // The pieces are large already: each goes to the file in one write, without another copy.
    setvbuf(self->output_file, nullptr, _IONBF, 0);
    self->response_accepted = 1;
    self->failure = LUMO_DOWNLOAD_MALFORMED;
    return 1;
}

int lumo_http_downloader::callback_message_complete(lumo_http_data_processor_oline *, void *user_data)
{
    lumo_http_downloader *self = downloader_of(user_data);
    if (!self->finish_body())
        return 0;
    self->response_complete = self->response_accepted;
    self->failure = LUMO_DOWNLOAD_SUCCEEDED;
    return 1;
}

int lumo_http_downloader::callback_content_data_received(lumo_http_data_processor_oline *, void *user_data,
                                                         const char *bytes, int32_t length)
{
    lumo_http_downloader *self = downloader_of(user_data);
    if (length <= 0)
        return 0;
    if (length > LARGEST_COUNT - self->received_bytes)
        return log_download("Warning in lumo_http_downloader::callback_content_data_received(), body longer than "
                            "2147483647 bytes.  Bailing.",
                            LUMO_LOG_SURVIVABLE);
    // A longer body stops at its first byte beyond the size: the destination never grows past it.
    if (self->required_body_size >= 0 && length > self->body_end() - self->body_offset - self->received_bytes) {
        self->failure = LUMO_DOWNLOAD_MALFORMED;
        self->other_size = self->body_offset == 0 && self->range_end < 0;
        char scratch[1024];
        snprintf(scratch, sizeof scratch,
                 "Warning in lumo_http_downloader::callback_content_data_received(), body longer than the expected "
                 "%d bytes.  Bailing.",
                 static_cast<int>(self->body_end() - self->body_offset));
        return log_download(scratch, LUMO_LOG_SURVIVABLE);
    }
    if (self->received_bytes == 0)
        self->report_progress();
    int result = 1;
    if (self->data_callback) {
        result = self->data_callback(self->callback_user_data, bytes, length);
        self->received_bytes += length;
    } else if (!self->output_file) {
        return log_download("Warning in lumo_http_downloader::callback_content_data_received(), attempt to download "
                            "data via callback, only no callback set.",
                            LUMO_LOG_SURVIVABLE);
    } else if (fwrite(bytes, 1, static_cast<size_t>(length), self->output_file) < static_cast<size_t>(length)) {
        self->failure = LUMO_DOWNLOAD_LOCAL;
        return log_download("Warning in lumo_http_downloader::callback_content_data_received(), unable to write all "
                            "data to disk.  Bailing.",
                            LUMO_LOG_SURVIVABLE);
    } else {
        self->received_bytes += length;
    }
    if (self->body_hasher)
        self->body_hasher->add(bytes, static_cast<size_t>(length));
    self->report_progress();
    return result;
}

int lumo_http_downloader::callback_content_body_get_tx_data(lumo_http_data_processor_oline *, void *, char *, int32_t)
{
    log_download("Error in lumo_http_downloader::callback_content_body_get_tx_data(), this callback should never be "
                 "invoked.",
                 LUMO_LOG_MISUSE);
    return -1;
}
