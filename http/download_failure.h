// Why a download failed, whether trying it again may help, and how long to wait before that.
//
// A transient failure is one that a later try of the same request can plausibly get past: the
// server or the path to it was briefly unavailable or overloaded, or the connection broke. A
// failure that the same request would meet again (a missing file, a refused status, an answer
// that is not HTTP, a local disk or setting problem) is final.
#ifndef FERNWHEEL_HTTP_DOWNLOAD_FAILURE_H
#define FERNWHEEL_HTTP_DOWNLOAD_FAILURE_H

#include <cstdint>

enum lumo_download_failure : int32_t {
    LUMO_DOWNLOAD_SUCCEEDED = 0,
    LUMO_DOWNLOAD_CONNECT_FAILED, // refused, timed out or unreachable
    LUMO_DOWNLOAD_RESET,          // the connection failed while sending or receiving
    LUMO_DOWNLOAD_CUT_SHORT,      // the connection ended before the response was complete
    LUMO_DOWNLOAD_STALLED,        // no byte moved for the stall limit
    LUMO_DOWNLOAD_STATUS,         // an answer with a status that is not accepted
    LUMO_DOWNLOAD_BAD_RANGE,      // the answer to a range request does not continue the file
    LUMO_DOWNLOAD_MALFORMED,      // the answer is not a valid HTTP response
    LUMO_DOWNLOAD_LOCAL,          // a local failure: settings, name resolution, disk, the caller
};

// Non-zero when failure (with the answer's status, for LUMO_DOWNLOAD_STATUS) may pass on a
// later try: connect, reset, cut short, stalled, a status of 500, 502, 503 or 504, and a bad
// range answer (the next try asks for the whole file).
int lumo_download_failure_is_transient(lumo_download_failure failure, int32_t status);

// A short English reason for messages, such as "connection reset" or "status 503" (status is
// used only for LUMO_DOWNLOAD_STATUS). Written into buffer of capacity bytes; returns buffer.
const char *lumo_download_failure_text(lumo_download_failure failure, int32_t status, char *buffer, int capacity);

// The wait before retry number retry (1 for the first retry): 1 s, 2 s, 4 s, then 8 s for
// every later one.
int32_t lumo_retry_delay_ms(int32_t retry);

#endif
