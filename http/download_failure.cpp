/*
 * Sorts download failures into transient and final ones, gives each a short text, and computes a
 * retry delay that doubles up to 8 seconds.
 */
#include "http/download_failure.h"

#include <cstdio>

static const int32_t FIRST_RETRY_DELAY_MS = 1000;
static const int32_t LONGEST_RETRY_DELAY_MS = 8000;

int lumo_download_failure_is_transient(lumo_download_failure failure, int32_t status)
{
    switch (failure) {
    case LUMO_DOWNLOAD_CONNECT_FAILED:
    case LUMO_DOWNLOAD_RESET:
    case LUMO_DOWNLOAD_CUT_SHORT:
    case LUMO_DOWNLOAD_STALLED:
    case LUMO_DOWNLOAD_BAD_RANGE:
        return 1;
    case LUMO_DOWNLOAD_STATUS:
        // Other statuses, 501 and every 4xx included, are final.
        return status == 500 || status == 502 || status == 503 || status == 504;
    default:
        return 0;
    }
}

const char *lumo_download_failure_text(lumo_download_failure failure, int32_t status, char *buffer, int capacity)
{
    static const char *const texts[] = {
        "no failure",
        "connect failed",
        "connection reset",
        "connection closed before the response was complete",
        "no data moved",
        "",
        "bad answer to a range request",
        "malformed response",
        "local failure",
    };
    // With no room nothing is written and buffer comes back as it was.
    if (capacity <= 0)
        return buffer;
    // texts is indexed by the enum value, 0 to 8 in declaration order; snprintf cuts a longer text
    // to capacity.
    if (failure == LUMO_DOWNLOAD_STATUS)
        snprintf(buffer, static_cast<size_t>(capacity), "status %d", static_cast<int>(status));
    else if (failure >= LUMO_DOWNLOAD_SUCCEEDED && failure <= LUMO_DOWNLOAD_LOCAL)
        snprintf(buffer, static_cast<size_t>(capacity), "%s", texts[failure]);
    else
        snprintf(buffer, static_cast<size_t>(capacity), "unknown failure %d", static_cast<int>(failure));
    return buffer;
}

int32_t lumo_retry_delay_ms(int32_t retry)
{
    int32_t delay = FIRST_RETRY_DELAY_MS;
    // Retry 3 gives 1000, then 2000, then 4000; from retry 4 on the loop stops at 8000; retry 0 or
    // below gives 1000.
    for (int32_t i = 1; i < retry && delay < LONGEST_RETRY_DELAY_MS; i++)
        delay *= 2;
    return delay;
}
