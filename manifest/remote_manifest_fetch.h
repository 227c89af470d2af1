// The server's file list, fetched straight into memory: the body of the response is inflated
// (zlib or gzip wrapper) as it arrives, split into lines at line feeds and parsed with the
// manifest line grammar into entries, in the server's order. Nothing touches the disk, and the
// list is never held whole: memory grows only with the parsed entries.
//
// A carriage return before a line feed stays part of the line (and so of the name). The last
// line needs no line feed: it is parsed when the compressed stream ends. A fetch counts only
// when the response was a complete 200, the compressed stream reached its end inside it and
// every line parsed; anything less fails the fetch and leaves no entries. Bytes after the end of
// the compressed stream are ignored.
//
// The entries live in the fetch object's own memory (one arena, given back at once): read them,
// never free them.
//
// Whatever the server sends, the fetch stays bounded: a list of more than VNT_REMOTE_ENTRY_LIMIT
// entries, entries that take more than VNT_REMOTE_ENTRY_BYTES_LIMIT bytes of memory (each its
// record, its name and its hash text), a compressed body of more than VNT_REMOTE_COMPRESSED_LIMIT
// bytes, or more than VNT_REMOTE_TRAILING_LIMIT bytes after the end of the compressed stream
// fails the fetch as soon as the first entry or byte beyond arrives. A host name that does not
// resolve fails it before any connection.
//
// With a release signature set, the compressed bytes are also counted and hashed as they arrive:
// a body longer than the signature's list size ends the fetch at once, and a body of another size
// or SHA-256 fails it at its end. A list whose content breaks (inflate or line errors) is still
// read to its end then, so that a list changed on the way is reported as such.
#ifndef FERNWHEEL_MANIFEST_REMOTE_MANIFEST_FETCH_H
#define FERNWHEEL_MANIFEST_REMOTE_MANIFEST_FETCH_H

#include <zlib.h>

#include <cstdint>

#include "http/http_downloader.h"
#include "manifest/file_manifest.h"
#include "manifest/release_signature.h"
#include "support/block_arena.h"
#include "support/string_buffer.h"

const int32_t VNT_INFLATE_WORK_AREA_SIZE = 65536;
const int32_t VNT_REMOTE_ENTRY_LIMIT = 2097152;
// 2,000,000 files with 100-character names and SHA-256 hash texts take 400,000,000 bytes on a
// 64-bit system; the bound leaves room for the run's indexes of the entries (about 56 bytes
// each) and the list of files to fetch, so that the whole run stays under 512 MiB.
const size_t VNT_REMOTE_ENTRY_BYTES_LIMIT = 402653184;
const int64_t VNT_REMOTE_COMPRESSED_LIMIT = 268435456;
const int64_t VNT_REMOTE_TRAILING_LIMIT = 65536;

class http_fetch_remote_manifest_data {
public:
    lumo_string_buffer line;            // the inflated text of the line not yet completed
    vnt_file_manifest_entry *entries;   // parsed entries in arrival order, in entry_memory
    lumo_block_arena entry_memory;
    vnt_file_manifest_entry **last_link; // where the next entry is linked
    int32_t entry_count;
    z_stream inflate_stream;
    int32_t stream_ended; // the compressed stream of the current fetch reached its end
    int64_t compressed_bytes; // body bytes of the current fetch so far
    int64_t trailing_bytes;   // body bytes after the end of the compressed stream
    void *progress_user_data; // first argument of progress_callback
    lumo_download_progress_callback progress_callback; // the owner's progress report, or null
    int32_t stall_limit_ms; // given to the downloader, as its stall limit and its rate window
    lumo_download_failure failure; // why the last fetch's download failed (LUMO_DOWNLOAD_SUCCEEDED: it did not)
    int32_t failure_status;        // its refused status, for LUMO_DOWNLOAD_STATUS
    const vnt_release_signature *signature; // the list's signature, or null for an unsigned list
    lumo_sha256_hasher list_hasher;         // the compressed bytes, when signed
    int64_t signed_bytes;                   // compressed bytes hashed so far
    int32_t content_failed;                 // a signed list's content broke; read on to its end
    int32_t signature_mismatch;             // the last fetch failed for a size or hash not signed
    int32_t ask_past_caches;                // given to the downloader: caches fetch the list anew

    http_fetch_remote_manifest_data();
    // Frees every entry (and an inflation left started).
    ~http_fetch_remote_manifest_data();
    http_fetch_remote_manifest_data(const http_fetch_remote_manifest_data &) = delete;
    http_fetch_remote_manifest_data &operator=(const http_fetch_remote_manifest_data &) = delete;

    // Fetches path from port 80 of host, without TLS: the number of entries (0 or more), or -1
    // when inflation cannot start or the fetch failed (no entries are then kept).
    int fetch(const char *host, const char *path);

    // Starts inflating a new stream with no entries: 1, or 0 when zlib refuses (nothing started).
    int begin();
    // Ends the inflation begun by begin(); complete is non-zero when the body arrived whole.
    // Returns entry_count when the stream reached its end, else -1 (entries freed).
    int end(int complete);

    // The downloader's data callback: inflates the bytes through the 65,536-byte work area and
    // parses the lines they complete. 1 to go on, 0 to abort (inflate error or syntax error).
    static int download_data_callback(void *fetch, const char *bytes, int32_t length);
    // The downloader's progress callback: passes the report on to progress_callback.
    static int download_progress_callback(void *fetch, int64_t received, int64_t expected);
    // Adds inflated text: every line feed completes a line, which is parsed with the label
    // "downloaded data". 1, or 0 after a syntax error (all entries freed).
    int add_text(const char *text, int32_t length);

private:
    int inflate_piece(const char *bytes, int32_t length);
    int hash_signed_piece(const char *bytes, int32_t length);
    int signed_list_matches();
    int add_entry(const vnt_manifest_line_fields &fields);
    void free_entries();
};

#endif
