#include "http/http_downloader.h"

#include <cstring>

#include "http/http_data_processor.h"
#include "net/resolve_host.h"
#include "support/clock.h"
#include "support/file_utils.h"
#include "support/log.h"

// One buffer for both directions; large pieces keep a fast transfer from spending its time in
// system calls.
static const int32_t IO_BUFFER_SIZE = 65536;
static const int32_t LARGEST_COUNT = 2147483647;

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
    : use_tls(0), port(0), server_address(), output_file(nullptr), expected_bytes(-1), received_bytes(0),
      data_callback(nullptr), progress_callback(nullptr), callback_user_data(nullptr),
      stall_limit_ms(LUMO_DOWNLOAD_STALL_LIMIT_MS), rate_window_ms(LUMO_DOWNLOAD_RATE_WINDOW_MS),
      required_body_size(-1), body_hasher(nullptr), response_accepted(0), response_complete(0), last_activity_ms(0),
      received_recently()
{
}

lumo_http_downloader::~lumo_http_downloader()
{
    socket.close();
    if (output_file)
        fclose(output_file);
}

int lumo_http_downloader::set_connection(const char *host, int32_t new_port, int32_t new_use_tls)
{
    if (!host)
        return log_download("Error in lumo_http_downloader::set_connection(), NULL host name.", LUMO_LOG_MISUSE);
    use_tls = new_use_tls;
    port = new_port;
    if (lumo_resolve_host(host, &server_address))
        return 1;
    server_address = lumo_ipv4_address();
    log_about_file("Error in lumo_http_downloader::set_connection(), unable to resolve host name '", host, "'.",
                   LUMO_LOG_QUESTIONABLE);
    return 0;
}

int lumo_http_downloader::download(const char *host, const char *path, const char *destination)
{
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
    return download(host, path);
}

int lumo_http_downloader::download(const char *host, const char *path)
{
    if (!destination_file_name.length && !data_callback)
        return log_download("Error in lumo_http_downloader::download(), NULL destination file name and NULL download "
                            "data callback.",
                            LUMO_LOG_MISUSE);
    if (use_tls)
        socket.enable_ssl();
    else
        socket.disable_ssl();
    expected_bytes = -1;
    received_bytes = 0;
    response_accepted = 0;
    response_complete = 0;
    int32_t connect_limit = stall_limit_ms < LUMO_DOWNLOAD_WAIT_MS ? stall_limit_ms : LUMO_DOWNLOAD_WAIT_MS;
    // Without a resolved address there is nowhere to connect to; and Linux would take 0.0.0.0
    // for this very machine.
    if (server_address.address == 0 ||
        socket.start_nonblocking_connect(server_address, port, connect_limit) <= 0)
        return log_download("Error in lumo_http_downloader::download(), connect failed.", LUMO_LOG_QUESTIONABLE);
    last_activity_ms = lumo_time_ms();
    lumo_http_data_processor_oline processor;
    attach(&processor);
    int result = exchange(&processor, host, path);
    socket.close();
    processor.release();
    discard_output();
    return result;
}

void lumo_http_downloader::attach(lumo_http_data_processor_oline *processor)
{
    processor->callback_user_data = this;
    processor->connection_close_callback = callback_connection_close;
    processor->message_received_callback = callback_message_received;
    processor->message_complete_callback = callback_message_complete;
    processor->content_data_received_callback = callback_content_data_received;
    processor->content_body_get_tx_data_callback = callback_content_body_get_tx_data;
    processor->want_close = 1;
}

int lumo_http_downloader::exchange(lumo_http_data_processor_oline *processor, const char *host, const char *path)
{
    if (!processor->start_http_GET(host, path))
        return log_download("Error in lumo_http_downloader::download(), unable to start HTTP GET?", LUMO_LOG_SURVIVABLE);
    char buffer[IO_BUFFER_SIZE];
    return send_request(processor, buffer, sizeof buffer) && receive_response(processor, buffer, sizeof buffer);
}

int lumo_http_downloader::send_request(lumo_http_data_processor_oline *processor, char *buffer, int32_t capacity)
{
    int32_t pending = 0;
    int32_t sent = 0;
    while (socket.poll_state() & lumo_tcp_socket::connected) {
        if (sent == pending) {
            pending = processor->get_tx_data(buffer, capacity);
            sent = 0;
            if (pending <= 0)
                return 1;
        }
        int32_t written = socket.nonblocking_write(buffer + sent, pending - sent, next_wait_ms());
        if (written < 0)
            return log_download("Error in lumo_http_downloader::download(), blocking write failed.",
                                LUMO_LOG_SURVIVABLE);
        if (written == 0) {
            if (stalled())
                return fail_stalled();
            continue;
        }
        sent += written;
        last_activity_ms = lumo_time_ms();
    }
    return 1;
}

int lumo_http_downloader::receive_response(lumo_http_data_processor_oline *processor, char *buffer, int32_t capacity)
{
    received_recently.start(rate_window_ms, lumo_time_ms());
    while (!(socket.poll_state() & lumo_tcp_socket::unconnected)) {
        // Waiting only when nothing is there halves the system calls of a fast transfer.
        int32_t count = socket.nonblocking_read(buffer, capacity);
        if (count == 0)
            count = socket.wait_nonblocking_read(buffer, capacity, next_wait_ms());
        if (count == 0) {
            if (stalled())
                return fail_stalled();
            if (too_slow())
                return fail_too_slow();
            continue;
        }
        if (count < 0)
            return socket.read_error ? read_failed() : connection_ended(processor);
        last_activity_ms = lumo_time_ms();
        received_recently.count(last_activity_ms, count);
        int taken = processor->receive_data(buffer, count);
        // Whatever follows a complete response on the connection is not part of the answer.
        if (response_complete)
            return 1;
        if (taken < 0)
            return log_download("Error in lumo_http_downloader::download(), http data fetch failed.",
                                LUMO_LOG_SURVIVABLE);
        // A response that the last piece completed counts, however slowly it came.
        if (too_slow())
            return fail_too_slow();
    }
    return connection_ended(processor);
}

// The connection ended in an orderly way (or the processor ended it): the download is done when
// the response is complete, which for a body without a length is this very end.
int lumo_http_downloader::connection_ended(const lumo_http_data_processor_oline *processor)
{
    if (response_accepted && !response_complete && processor->in_body && !processor->receive_chunked &&
        processor->content_length < 0)
        response_complete = finish_body();
    if (response_complete)
        return 1;
    return log_download("Error in lumo_http_downloader::download(), connection closed before the response was "
                        "complete.",
                        LUMO_LOG_SURVIVABLE);
}

// A complete response ends the download before the next read, so a read that fails has always
// left the body short of its end.
int lumo_http_downloader::read_failed()
{
    return log_download(data_callback ? "Error in lumo_http_downloader::download(), blocking read failed, not all "
                                        "bytes read."
                                      : "Error in lumo_http_downloader::download(), blocking read failed, unknown "
                                        "file state.  Deleting file.",
                        LUMO_LOG_SURVIVABLE);
}

int lumo_http_downloader::finish_body()
{
    if (required_body_size < 0 || received_bytes == required_body_size)
        return finish_output();
    discard_output();
    char scratch[1024];
    snprintf(scratch, sizeof scratch, "Error in lumo_http_downloader::download(), body of %d bytes, expected %d.",
             received_bytes, required_body_size);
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
    lumo_unlink(destination_file_name.text());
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
    lumo_unlink(destination_file_name.text());
}

int32_t lumo_http_downloader::next_wait_ms() const
{
    int64_t left = last_activity_ms + stall_limit_ms - lumo_time_ms();
    if (left <= 0)
        return 0;
    return left < LUMO_DOWNLOAD_WAIT_MS ? static_cast<int32_t>(left) : LUMO_DOWNLOAD_WAIT_MS;
}

int lumo_http_downloader::stalled() const { return lumo_time_ms() - last_activity_ms >= stall_limit_ms; }

int lumo_http_downloader::fail_stalled()
{
    char scratch[1024];
    snprintf(scratch, sizeof scratch,
             "Error in lumo_http_downloader::download(), no data moved for %d ms, giving up.", stall_limit_ms);
    return log_download(scratch, LUMO_LOG_QUESTIONABLE);
}

static int64_t minimum_bytes_in(int32_t window_ms)
{
    return static_cast<int64_t>(window_ms) * LUMO_DOWNLOAD_MINIMUM_BYTES_PER_SECOND / 1000;
}

int lumo_http_downloader::too_slow()
{
    return received_recently.received_fewer_than(minimum_bytes_in(rate_window_ms), lumo_time_ms());
}

int lumo_http_downloader::fail_too_slow()
{
    char scratch[1024];
    snprintf(scratch, sizeof scratch,
             "Error in lumo_http_downloader::download(), fewer than %lld bytes received in %d ms, giving up.",
             static_cast<long long>(minimum_bytes_in(rate_window_ms)), rate_window_ms);
    return log_download(scratch, LUMO_LOG_QUESTIONABLE);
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
    if (self->data_callback) {
        if (processor->status != 200)
            return log_download("Warning in lumo_http_downloader::callback_message_received(), download failed in "
                                "callback mode.",
                                LUMO_LOG_SURVIVABLE);
        self->response_accepted = 1;
        return 1;
    }
    const char *file_name = self->destination_file_name.text();
    if (processor->status != 200) {
        log_about_file("Warning in lumo_http_downloader::callback_message_received(), download failed for file '",
                       file_name, "'.  Aborting download.");
        return 0;
    }
    self->output_file = lumo_fopen_fresh(file_name);
    if (!self->output_file) {
        log_about_file("Warning in lumo_http_downloader::callback_message_received(), unable to open output file '",
                       file_name, "'.  Aborting download.");
        return 0;
    }
    // The pieces are large already: each goes to the file in one write, without another copy.
    setvbuf(self->output_file, nullptr, _IONBF, 0);
    self->response_accepted = 1;
    return 1;
}

int lumo_http_downloader::callback_message_complete(lumo_http_data_processor_oline *, void *user_data)
{
    lumo_http_downloader *self = downloader_of(user_data);
    if (!self->finish_body())
        return 0;
    self->response_complete = self->response_accepted;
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
    if (self->required_body_size >= 0 && length > self->required_body_size - self->received_bytes) {
        char scratch[1024];
        snprintf(scratch, sizeof scratch,
                 "Warning in lumo_http_downloader::callback_content_data_received(), body longer than the expected "
                 "%d bytes.  Bailing.",
                 self->required_body_size);
        return log_download(scratch, LUMO_LOG_SURVIVABLE);
    }
    if (self->received_bytes == 0 && self->progress_callback)
        self->progress_callback(self->callback_user_data, 0, self->expected_bytes);
    int result = 1;
    if (self->data_callback) {
        result = self->data_callback(self->callback_user_data, bytes, length);
        self->received_bytes += length;
    } else if (!self->output_file) {
        return log_download("Warning in lumo_http_downloader::callback_content_data_received(), attempt to download "
                            "data via callback, only no callback set.",
                            LUMO_LOG_SURVIVABLE);
    } else if (fwrite(bytes, 1, static_cast<size_t>(length), self->output_file) < static_cast<size_t>(length)) {
        return log_download("Warning in lumo_http_downloader::callback_content_data_received(), unable to write all "
                            "data to disk.  Bailing.",
                            LUMO_LOG_SURVIVABLE);
    } else {
        self->received_bytes += length;
    }
    if (self->body_hasher)
        self->body_hasher->add(bytes, static_cast<size_t>(length));
    if (self->progress_callback)
        self->progress_callback(self->callback_user_data, self->received_bytes, self->expected_bytes);
    return result;
}

int lumo_http_downloader::callback_content_body_get_tx_data(lumo_http_data_processor_oline *, void *, char *, int32_t)
{
    log_download("Error in lumo_http_downloader::callback_content_body_get_tx_data(), this callback should never be "
                 "invoked.",
                 LUMO_LOG_MISUSE);
    return -1;
}
