// A changed big file built from the version already installed, in a build with delta updates.
//
// The published file's chunk list (update_chunks/<its SHA-256>, beside the list) names its
// content-defined chunks by length and SHA-256. The installed file, whatever version it holds, is
// cut by the same chunker; every chunk of the new file that it holds is copied from it, and the
// others are fetched from the published file itself with single-range requests ("Range:
// bytes=A-B"), neighbouring ones and those separated by less than VNT_PATCH_MERGE_GAP_BYTES of
// held chunks in one request. Every chunk is checked against its SHA-256 before a byte of it is
// written, the new file is written in order into the slot's temporary file, and the whole file
// must have the listed SHA-256. Anything that goes wrong ends the patch, and the file is then
// downloaded whole as it always was: a lying list or server costs one extra download at most,
// never a wrong file. Memory: the chunk list, a table the size of the list and one chunk.
#ifndef FERNWHEEL_ENGINE_FILE_PATCH_H
#define FERNWHEEL_ENGINE_FILE_PATCH_H

#include <cstdint>
#include <cstdio>

#include "engine/updater.h"
#include "http/http_downloader.h"
#include "manifest/chunk_list.h"
#include "manifest/file_chunks.h"
#include "platform/crypto.h"

// Held chunks between two that are fetched are fetched too, in the same request, when together
// they are shorter than this: a request costs more than that many bytes.
const int32_t VNT_PATCH_MERGE_GAP_BYTES = 65536;
// Bytes of the installed file cut, or of held chunks copied, per step, so that the other downloads
// of the window keep moving.
const int64_t VNT_PATCH_LOCAL_BYTES_PER_STEP = 4 << 20;

// Where each chunk of the new file comes from.
class vnt_patch_plan {
public:
    const vnt_chunk *chunks; // the new file's, count of them (not owned)
    int32_t count;
    int64_t *source;   // per chunk: its offset in the installed file, or -1: fetched
    int32_t *by_hash;  // chunk numbers ordered by SHA-256, then length

    vnt_patch_plan();
    ~vnt_patch_plan();
    vnt_patch_plan(const vnt_patch_plan &) = delete;
    vnt_patch_plan &operator=(const vnt_patch_plan &) = delete;

    // Every chunk of the new file to be fetched: 1, or 0 without memory.
    int start(const vnt_chunk *new_chunks, int32_t new_count);
    // A chunk of the installed file: each chunk of the new file of that length and SHA-256 that
    // has no source yet takes it.
    void offer(int64_t offset, int32_t length, const uint8_t sha256[LUMO_SHA256_SIZE]);
    // The number of chunks that one request fetches from chunk first (one to be fetched) on: up to
    // the last chunk to be fetched before held chunks of VNT_PATCH_MERGE_GAP_BYTES or more, or
    // the end.
    int32_t fetch_span(int32_t first) const;
    // Bytes copied from the installed file, bytes fetched and requests, as the plan stands.
    void totals(int64_t *reused, int64_t *fetched, int32_t *requests) const;
};

// The most memory the patches of a window take together, beyond one patch (which always runs).
const int64_t VNT_PATCH_MEMORY_BUDGET = 16 << 20;

// 1 when the run patches (delta updates) and the entry is big enough, names its SHA-256 and has
// an installed version to patch.
int vnt_file_patch_applies(const vnt_updater *updater, const vnt_file_manifest_entry *entry);
// The most memory the patch of a file of that size takes: its chunk list at the longest, as
// received and as read, the plan, one chunk and the cutter's buffer.
int64_t vnt_file_patch_memory(int64_t size);

enum vnt_patch_stage : int32_t {
    VNT_PATCH_LIST = 0, // the chunk list is being fetched
    VNT_PATCH_CUT,      // the installed file is being cut
    VNT_PATCH_BUILD,    // held chunks are copied; the next one to fetch starts a range
    VNT_PATCH_RANGE,    // a range request is under way
    VNT_PATCH_RESTING,  // a range failed for a passing reason; it is asked for again at next_try_ms
};

// One patch, made for one file and dropped after it.
class vnt_file_patch {
public:
    vnt_updater *updater;
    lumo_http_downloader *downloader; // the slot's: every request of the file goes through it
    const vnt_file_manifest_entry *entry;
    const char *host;
    const char *root_path;
    const char *temporary; // the slot's temporary file
    // Progress of the fetched bytes: (fetched, bytes the plan fetches), as a download's.
    lumo_download_progress_callback progress_callback;
    void *progress_user_data;
    int32_t stage;       // vnt_patch_stage
    FILE *installed;     // the installed version, open for reading
    int64_t installed_size; // ... its size when it was opened: the cut ends there
    FILE *output;        // the temporary file, written in order
    int32_t output_made; // ... was made (and goes when the patch fails)
    uint8_t *list_bytes; // the chunk list as fetched
    int64_t list_length;
    int64_t list_capacity;
    int64_t list_limit;  // the most a valid list of the file may have
    vnt_chunk_list list;
    vnt_patch_plan plan;
    vnt_file_cutter cutter; // of the installed file
    uint8_t *chunk;        // the chunk being fetched
    int32_t chunk_filled;  // ... bytes of it so far
    int32_t next_chunk;    // the first chunk not yet written
    int32_t span_end;      // the chunk after the last one the range under way fetches
    int32_t bad_chunk;     // a fetched chunk did not have its SHA-256
    lumo_sha256_hasher hasher; // of the new file, as written
    int64_t reused_bytes;
    int64_t fetched_bytes; // range body bytes received
    int64_t planned_fetch; // range body bytes the plan fetches
    int32_t requests;      // range requests made
    int32_t tries;         // tries of the range under way
    int64_t next_try_ms;

    vnt_file_patch();
    ~vnt_file_patch();
    vnt_file_patch(const vnt_file_patch &) = delete;
    vnt_file_patch &operator=(const vnt_file_patch &) = delete;

    // Begins the patch of entry on downloader into temporary when the run patches (delta
    // updates), the entry is big enough and names its SHA-256, and its installed version is a
    // regular file: 1 when the chunk list is asked for, else 0 (download the file whole).
    int begin(vnt_updater *owner, lumo_http_downloader *slot_downloader, const vnt_file_manifest_entry *file,
              const char *host_name, const char *root, const char *temporary_file);
    // Moves what it can without waiting: 0 under way, 1 the new file is whole, closed and has
    // the listed SHA-256, -1 the patch failed (logged; the temporary file is gone).
    int32_t step();
    // Whether the next step waits for the downloader's socket (else: for the clock, or nothing).
    int waits_for_socket() const;
    // How long the next step may wait at most.
    int32_t wait_limit_ms() const;
    // Ends a patch under way without an outcome.
    void cancel();
    // With verbose, "Patched file 'NAME': reused R of S bytes, fetched F bytes in K requests.".
    void post_result() const;

private:
    int32_t list_fetched(int32_t result);
    int32_t cut();
    int32_t start_build();
    int32_t build();
    int copy_held_chunk(); // 1 copied, 0 not the listed bytes, -1 not written
    int32_t begin_range();
    int32_t range_ended(int32_t result);
    int32_t finish();
    int32_t fail(const char *reason);
    void release();
    static int list_data(void *patch, const char *bytes, int32_t length);
    static int range_data(void *patch, const char *bytes, int32_t length);
    static int range_progress(void *patch, int64_t received, int64_t expected);
    static int offer_installed_chunk(void *plan, int64_t offset, int32_t length, const uint8_t sha256[32]);
};

#endif
