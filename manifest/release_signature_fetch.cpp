/*
 * Downloads a small body over plain HTTP into the fixed text buffer. fetch hands this object to a
 * downloader as callback data, and download_data_callback appends each piece to text. When a piece
 * would not fit, it sets too_long and refuses the piece.
 */
#include "manifest/release_signature_fetch.h"

#include <cstring>

static const int32_t HTTP_PORT = 80;

http_fetch_release_signature::http_fetch_release_signature()
    : text(), length(0), too_long(0), stall_limit_ms(LUMO_DOWNLOAD_STALL_LIMIT_MS), ask_past_caches(0),
      failure(LUMO_DOWNLOAD_SUCCEEDED), failure_status(0)
{
}

int http_fetch_release_signature::fetch(const char *host, const char *path)
{
    length = 0;
    too_long = 0;
    lumo_http_downloader downloader;
    downloader.data_callback = download_data_callback;
    downloader.callback_user_data = this;
    downloader.stall_limit_ms = stall_limit_ms;
    downloader.rate_window_ms = stall_limit_ms;
    downloader.ask_past_caches = ask_past_caches;
    // Preset so that a connection that cannot be set up reports LUMO_DOWNLOAD_LOCAL, since the
    // early return below skips copying the downloader's failure.
    failure = LUMO_DOWNLOAD_LOCAL;
    failure_status = 0;
    if (!downloader.set_connection(host, HTTP_PORT, 0))
        return 0;
    int fetched = downloader.download(host, path);
    failure = downloader.failure;
    failure_status = downloader.failure_status;
    return fetched && !too_long;
}

int http_fetch_release_signature::download_data_callback(void *user_data, const char *bytes, int32_t count)
{
    http_fetch_release_signature *self = static_cast<http_fetch_release_signature *>(user_data);
    // Compared as room left rather than length plus count, so no sum can overflow: with 4,000
    // bytes held in a 4,096-byte text, a 200-byte piece sets too_long.
    if (count > static_cast<int32_t>(sizeof self->text) - self->length) {
        self->too_long = 1;
        return 0;
    }
    memcpy(self->text + self->length, bytes, static_cast<size_t>(count));
    self->length += count;
    return 1;
}
