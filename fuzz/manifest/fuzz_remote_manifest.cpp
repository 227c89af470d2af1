// Arbitrary bytes into the remote-manifest fetch, two ways chosen by the first input byte:
//   even: the bytes are the compressed body, handed to the fetch's data callback;
//   odd:  the bytes are the server's whole answer, parsed by an HTTP processor that reports to
//         a data-callback downloader, whose data callback is the fetch's.
// The second byte sets the size of the pieces the bytes arrive in. Checked: the entry list
// agrees with its count, a fetch that counts was a complete response whose stream ended, and a
// response with a length completes with exactly that many bytes delivered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/http_data_processor.h"
#include "http/http_downloader.h"
#include "manifest/remote_manifest_fetch.h"
#include "support/log.h"

static void check_entries(const http_fetch_remote_manifest_data &fetch, int result)
{
    int32_t count = 0;
    for (const vnt_file_manifest_entry *entry = fetch.entries; entry; entry = entry->next)
        count++;
    if (count != fetch.entry_count || (result >= 0 && result != count) || (result < 0 && count != 0))
        abort();
}

// The downloader's own end-of-message callback, checked at the moment the message completes:
// later bytes of the same piece may already start another message on the processor.
static int check_message_complete(lumo_http_data_processor_oline *processor, void *user_data)
{
    const lumo_http_downloader *downloader = static_cast<const lumo_http_downloader *>(user_data);
    if (!downloader->response_accepted && downloader->received_bytes != 0)
        abort();
    if (downloader->response_accepted && !processor->receive_chunked && processor->content_length >= 0 &&
        downloader->received_bytes != processor->body_received)
        abort();
    return lumo_http_downloader::callback_message_complete(processor, user_data);
}

// Feeds the answer to a processor wired to a downloader: 1 when the response was complete.
static int receive_answer(http_fetch_remote_manifest_data *fetch, const char *bytes, size_t size, size_t piece)
{
    lumo_http_downloader downloader;
    downloader.data_callback = http_fetch_remote_manifest_data::download_data_callback;
    downloader.progress_callback = http_fetch_remote_manifest_data::download_progress_callback;
    downloader.callback_user_data = fetch;
    lumo_http_data_processor_oline processor;
    downloader.attach(&processor);
    processor.message_complete_callback = check_message_complete;
    char request[8192];
    if (!processor.start_http_GET("127.0.0.1", "/root/update_list.gz"))
        abort();
    while (processor.get_tx_data(request, sizeof request) > 0) {
    }
    for (size_t at = 0; at < size && !downloader.response_complete; at += piece) {
        size_t length = size - at < piece ? size - at : piece;
        if (processor.receive_data(bytes + at, static_cast<int32_t>(length)) < 0)
            break;
    }
    return downloader.response_complete;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int quiet = (lumo_log_set_mask(0x1FF), 1);
    (void)quiet;
    if (size < 2)
        return 0;
    const int whole_answer = data[0] & 1;
    const size_t piece = data[1] ? data[1] : 65536;
    const char *bytes = reinterpret_cast<const char *>(data + 2);
    size -= 2;
    http_fetch_remote_manifest_data fetch;
    if (!fetch.begin())
        return 0;
    int complete = 1;
    if (whole_answer) {
        complete = receive_answer(&fetch, bytes, size, piece);
    } else {
        for (size_t at = 0; at < size && complete; at += piece) {
            size_t length = size - at < piece ? size - at : piece;
            complete = http_fetch_remote_manifest_data::download_data_callback(&fetch, bytes + at,
                                                                               static_cast<int32_t>(length));
        }
    }
    int ended = fetch.stream_ended;
    int result = fetch.end(complete);
    if (result >= 0 && !(complete && ended))
        abort();
    check_entries(fetch, result);
    return 0;
}
