// The release signature file, fetched straight into memory: at most 4,096 bytes of the body of a
// complete 200 response; a longer body ends the fetch as soon as its 4,097th byte arrives.
#ifndef FERNWHEEL_MANIFEST_RELEASE_SIGNATURE_FETCH_H
#define FERNWHEEL_MANIFEST_RELEASE_SIGNATURE_FETCH_H

#include <cstdint>

#include "http/http_downloader.h"
#include "manifest/release_signature.h"

class http_fetch_release_signature {
public:
    char text[VNT_RELEASE_SIGNATURE_MAX_SIZE]; // the body received so far
    int32_t length;
    int32_t too_long;       // the body went beyond the room in text
    int32_t stall_limit_ms; // given to the downloader, as its stall limit and its rate window
    int32_t ask_past_caches; // given to the downloader: caches on the way fetch the file anew
    lumo_download_failure failure; // why the last fetch failed (LUMO_DOWNLOAD_SUCCEEDED: it did not)
    int32_t failure_status;        // its refused status, for LUMO_DOWNLOAD_STATUS

    http_fetch_release_signature();

    // Fetches path from port 80 of host, without TLS: 1 when the whole body (at most 4,096
    // bytes) of a 200 response is in text, else 0 (too_long tells a body that was too long, and
    // failure why the download failed; a host that does not resolve is LUMO_DOWNLOAD_LOCAL).
    int fetch(const char *host, const char *path);

    // The downloader's data callback: keeps the bytes, or refuses (0) once they do not fit.
    static int download_data_callback(void *fetch, const char *bytes, int32_t length);
};

#endif
