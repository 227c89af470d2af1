#include "engine/file_patch.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/download_window.h"
#include "manifest/file_chunks.h"
#include "manifest/release_signature.h"
#include "support/clock.h"
#include "support/content_chunker.h"
#include "support/hex_text.h"
#include "support/log.h"

static const int32_t http_port = 80;

// Orders chunks by SHA-256, then length: negative, 0 or positive as chunk comes before, with or
// after the content of that hash and length.
static int compare_chunk(const vnt_chunk &chunk, const uint8_t *sha256, int32_t length)
{
    int order = memcmp(chunk.sha256, sha256, LUMO_SHA256_SIZE);
    return order != 0 ? order : (chunk.length > length) - (chunk.length < length);
}

vnt_patch_plan::vnt_patch_plan() : chunks(nullptr), count(0), source(nullptr), by_hash(nullptr) {}

vnt_patch_plan::~vnt_patch_plan()
{
    free(source);
    free(by_hash);
}

int vnt_patch_plan::start(const vnt_chunk *new_chunks, int32_t new_count)
{
    chunks = new_chunks;
    count = new_count;
    free(source);
    free(by_hash);
    source = static_cast<int64_t *>(malloc(sizeof *source * (new_count > 0 ? new_count : 1)));
    by_hash = static_cast<int32_t *>(malloc(sizeof *by_hash * (new_count > 0 ? new_count : 1)));
    if (!source || !by_hash)
        return 0;
    for (int32_t i = 0; i < count; i++) {
        source[i] = -1;
        by_hash[i] = i;
    }
    const vnt_chunk *all = chunks;
    std::sort(by_hash, by_hash + count,
              [all](int32_t a, int32_t b) { return compare_chunk(all[a], all[b].sha256, all[b].length) < 0; });
    return 1;
}

// Every new chunk of that content and length takes it at its first offer, all of them at once: a
// later offer of the same content finds the first of them served and stops there, so that a chunk
// repeated through both versions costs one search per offer, not one step per equal chunk.
void vnt_patch_plan::offer(int64_t offset, int32_t length, const uint8_t sha256[LUMO_SHA256_SIZE])
{
    const vnt_chunk *all = chunks;
    int32_t *end = by_hash + count;
    int32_t *first = std::lower_bound(by_hash, end, 0, [all, sha256, length](int32_t a, int) {
        return compare_chunk(all[a], sha256, length) < 0;
    });
    for (int32_t *at = first; at < end && compare_chunk(chunks[*at], sha256, length) == 0 && source[*at] < 0; at++)
        source[*at] = offset;
}

int32_t vnt_patch_plan::fetch_span(int32_t first) const
{
    int32_t end = first + 1;
    while (end < count) {
        int64_t gap = 0;
        int32_t next = end;
        while (next < count && source[next] >= 0 && gap < VNT_PATCH_MERGE_GAP_BYTES)
            gap += chunks[next++].length;
        if (next == count || gap >= VNT_PATCH_MERGE_GAP_BYTES)
            break;
        end = next + 1;
    }
    return end - first;
}

void vnt_patch_plan::totals(int64_t *reused, int64_t *fetched, int32_t *requests) const
{
    *reused = 0;
    *fetched = 0;
    *requests = 0;
    for (int32_t i = 0; i < count;) {
        if (source[i] >= 0) {
            *reused += chunks[i++].length;
            continue;
        }
        int32_t span = fetch_span(i);
        *fetched += chunks[i + span - 1].offset + chunks[i + span - 1].length - chunks[i].offset;
        *requests += 1;
        i += span;
    }
}

vnt_file_patch::vnt_file_patch()
    : updater(nullptr), downloader(nullptr), entry(nullptr), host(nullptr), root_path(nullptr), temporary(nullptr),
      progress_callback(nullptr), progress_user_data(nullptr), stage(VNT_PATCH_LIST), installed(nullptr),
      installed_size(0), output(nullptr), output_made(0), list_bytes(nullptr), list_length(0), list_capacity(0), list_limit(0), list(), plan(), chunk(nullptr),
      chunk_filled(0), next_chunk(0), span_end(0), bad_chunk(0), hasher(), reused_bytes(0), fetched_bytes(0),
      planned_fetch(0), requests(0), tries(0), next_try_ms(0)
{
}

vnt_file_patch::~vnt_file_patch() { release(); }

static void log_patch(const char *text, const char *name, const char *suffix)
{
    lumo_string_buffer message;
    message.append(text).append(name).append(suffix);
    lumo_log(message.text(), LUMO_LOG_SURVIVABLE, LUMO_SOURCE_MANIFEST);
}

// Only a big file named by its SHA-256 can have a chunk list, and only a delta run asks for one.
static int may_have_chunk_list(const vnt_updater *updater, const vnt_file_manifest_entry *entry)
{
    return updater->delta_updates && entry->size >= VNT_DELTA_MINIMUM_FILE_BYTES && vnt_is_sha256_text(entry->hash);
}

int vnt_file_patch_applies(const vnt_updater *updater, const vnt_file_manifest_entry *entry)
{
    if (!may_have_chunk_list(updater, entry))
        return 0;
    int64_t size;
    FILE *installed = vnt_open_installed_file(updater, entry, &size);
    if (installed)
        fclose(installed);
    return installed != nullptr;
}

int64_t vnt_file_patch_memory(int64_t size)
{
    int64_t list_bytes = vnt_chunk_list_size_limit(size);
    int64_t chunks = list_bytes / VNT_CHUNK_LIST_RECORD_BYTES;
    return list_bytes + chunks * static_cast<int64_t>(sizeof(vnt_chunk) + sizeof(int64_t) + sizeof(int32_t)) +
           3 * LUMO_CHUNK_MAXIMUM_BYTES;
}

int vnt_file_patch::begin(vnt_updater *owner, lumo_http_downloader *slot_downloader,
                          const vnt_file_manifest_entry *file, const char *host_name, const char *root,
                          const char *temporary_file)
{
    updater = owner;
    downloader = slot_downloader;
    entry = file;
    host = host_name;
    root_path = root;
    temporary = temporary_file;
    if (!may_have_chunk_list(updater, entry))
        return 0;
    installed = vnt_open_installed_file(updater, entry, &installed_size);
    if (!installed)
        return 0;
    // No listed version ever reached 2 GiB, so nothing beyond is worth reading: a huge (sparse)
    // installed file would otherwise be cut for hours.
    if (installed_size > INT32_MAX)
        installed_size = INT32_MAX;
    list_limit = vnt_chunk_list_size_limit(entry->size);
    lumo_string_buffer path;
    path.append(root_path).append("/").append(VNT_CHUNK_LIST_FOLDER).append("/");
    for (const char *c = entry->hash; *c; c++)
        path.append_char(static_cast<char>(tolower(static_cast<unsigned char>(*c))));
    vnt_post_download_start(updater, path.text());
    downloader->stall_limit_ms = updater->download_stall_limit_ms;
    downloader->rate_window_ms = updater->download_stall_limit_ms;
    downloader->required_body_size = -1;
    downloader->range_start = 0;
    downloader->range_end = -1;
    downloader->range_validators.clear();
    downloader->body_hasher = nullptr;
    downloader->keep_partial_output = 0;
    downloader->reuse_connection = updater->reuse_connections;
    downloader->data_callback = list_data;
    downloader->progress_callback = nullptr;
    downloader->callback_user_data = this;
    stage = VNT_PATCH_LIST;
    if (downloader->set_connection(host, http_port, 0) && downloader->begin(host, path.text()))
        return 1;
    release();
    return 0;
}

int vnt_file_patch::list_data(void *user_data, const char *bytes, int32_t length)
{
    vnt_file_patch *patch = static_cast<vnt_file_patch *>(user_data);
    if (length > patch->list_limit - patch->list_length) {
        patch->list_length = patch->list_limit;
        log_patch("Warning in vnt_file_patch::list_data(), chunk list of '", patch->entry->name,
                  "' longer than its file allows.");
        return 0;
    }
    // The buffer grows with what arrives, never beyond the limit: a list that lies about its
    // length costs no more memory than it sends.
    if (length > patch->list_capacity - patch->list_length) {
        int64_t wanted = std::max<int64_t>(patch->list_capacity * 2, 65536);
        wanted = std::min(std::max(wanted, patch->list_length + length), patch->list_limit);
        uint8_t *grown = static_cast<uint8_t *>(realloc(patch->list_bytes, static_cast<size_t>(wanted)));
        if (!grown)
            return 0;
        patch->list_bytes = grown;
        patch->list_capacity = wanted;
    }
    memcpy(patch->list_bytes + patch->list_length, bytes, static_cast<size_t>(length));
    patch->list_length += length;
    return 1;
}

int32_t vnt_file_patch::step()
{
    if (stage == VNT_PATCH_LIST || stage == VNT_PATCH_RANGE) {
        int32_t result = downloader->step();
        if (result == 0)
            return 0;
        return stage == VNT_PATCH_LIST ? list_fetched(result) : range_ended(result);
    }
    if (stage == VNT_PATCH_RESTING)
        return lumo_time_ms() >= next_try_ms ? begin_range() : 0;
    return stage == VNT_PATCH_CUT ? cut() : build();
}

int vnt_file_patch::waits_for_socket() const { return stage == VNT_PATCH_LIST || stage == VNT_PATCH_RANGE; }

int32_t vnt_file_patch::wait_limit_ms() const
{
    if (waits_for_socket())
        return downloader->wait_limit_ms();
    if (stage != VNT_PATCH_RESTING)
        return 0;
    int64_t left = next_try_ms - lumo_time_ms();
    return left <= 0 ? 0 : left < LUMO_DOWNLOAD_WAIT_MS ? static_cast<int32_t>(left) : LUMO_DOWNLOAD_WAIT_MS;
}

int vnt_file_patch::offer_installed_chunk(void *user_data, int64_t offset, int32_t length, const uint8_t sha256[32])
{
    static_cast<vnt_patch_plan *>(user_data)->offer(offset, length, sha256);
    return 1;
}

// The list is in: the installed file is cut (in steps) and the new file planned.
int32_t vnt_file_patch::list_fetched(int32_t result)
{
    downloader->data_callback = nullptr;
    if (result < 0)
        return fail(list_length == list_limit ? "chunk list too long" : "no chunk list");
    if (!vnt_parse_chunk_list(list_bytes, list_length, entry->size, &list))
        return fail("bad chunk list");
    free(list_bytes);
    list_bytes = nullptr;
    if (!plan.start(list.chunks, list.count) || !cutter.begin(installed, installed_size))
        return fail("installed file unreadable");
    stage = VNT_PATCH_CUT;
    return cut();
}

int32_t vnt_file_patch::cut()
{
    int result = cutter.step(VNT_PATCH_LOCAL_BYTES_PER_STEP, offer_installed_chunk, &plan);
    if (result < 0)
        return fail("installed file unreadable");
    return result == 0 ? 0 : start_build();
}

int32_t vnt_file_patch::start_build()
{
    int64_t reused;
    plan.totals(&reused, &planned_fetch, &requests);
    requests = 0;
    chunk = static_cast<uint8_t *>(malloc(LUMO_CHUNK_MAXIMUM_BYTES));
    output = vnt_open_temporary_file(updater, temporary);
    output_made = output != nullptr;
    if (!chunk || !output || !hasher.begin())
        return fail("temporary file unwriteable");
    stage = VNT_PATCH_BUILD;
    return build();
}

// Copies held chunks, a bounded number of bytes per step, and starts the range of the next
// chunk to fetch.
int32_t vnt_file_patch::build()
{
    for (int64_t copied = 0; next_chunk < plan.count && copied < VNT_PATCH_LOCAL_BYTES_PER_STEP;) {
        if (plan.source[next_chunk] < 0) {
            tries = 0;
            return begin_range();
        }
        copied += list.chunks[next_chunk].length;
        int held = copy_held_chunk();
        if (held <= 0)
            return fail(held < 0 ? "temporary file unwriteable" : "installed file changed while read");
    }
    return next_chunk == plan.count ? finish() : 0;
}

// The chunk is read again from the installed file and taken only with its SHA-256 from the list:
// a file changed since it was cut gives other bytes (0); -1 when it cannot be written.
int vnt_file_patch::copy_held_chunk()
{
    const vnt_chunk &wanted = list.chunks[next_chunk];
    uint8_t digest[LUMO_SHA256_SIZE];
    size_t length = static_cast<size_t>(wanted.length);
    if (!lumo_seek_file(installed, plan.source[next_chunk]) ||
        fread(chunk, 1, length, installed) != length || !lumo_sha256(chunk, length, digest) ||
        memcmp(digest, wanted.sha256, sizeof digest) != 0)
        return 0;
    if (fwrite(chunk, 1, length, output) != length || !hasher.add(chunk, length))
        return -1;
    reused_bytes += wanted.length;
    next_chunk++;
    return 1;
}

// Asks for the chunks from next_chunk to the end of its span in one range.
int32_t vnt_file_patch::begin_range()
{
    span_end = next_chunk + plan.fetch_span(next_chunk);
    const vnt_chunk &last = list.chunks[span_end - 1];
    tries++;
    requests++;
    chunk_filled = 0;
    bad_chunk = 0;
    downloader->required_body_size = entry->size;
    downloader->range_start = static_cast<int32_t>(list.chunks[next_chunk].offset);
    downloader->range_end = static_cast<int32_t>(last.offset + last.length - 1);
    downloader->data_callback = range_data;
    downloader->progress_callback = range_progress;
    downloader->callback_user_data = this;
    lumo_string_buffer path;
    vnt_listed_file_path(&path, root_path, entry->name);
    stage = VNT_PATCH_RANGE;
    if (downloader->begin(host, path.text()))
        return 0;
    return range_ended(-1);
}

// Range bytes go into the chunk being fetched; a whole chunk is written only with its SHA-256.
int vnt_file_patch::range_data(void *user_data, const char *bytes, int32_t length)
{
    vnt_file_patch *patch = static_cast<vnt_file_patch *>(user_data);
    patch->fetched_bytes += length;
    while (length > 0) {
        const vnt_chunk &wanted = patch->list.chunks[patch->next_chunk];
        int32_t take = std::min(length, wanted.length - patch->chunk_filled);
        memcpy(patch->chunk + patch->chunk_filled, bytes, static_cast<size_t>(take));
        patch->chunk_filled += take;
        bytes += take;
        length -= take;
        if (patch->chunk_filled < wanted.length)
            continue;
        uint8_t digest[LUMO_SHA256_SIZE];
        size_t size = static_cast<size_t>(wanted.length);
        if (!lumo_sha256(patch->chunk, size, digest) || memcmp(digest, wanted.sha256, sizeof digest) != 0) {
            patch->bad_chunk = 1;
            return 0;
        }
        if (fwrite(patch->chunk, 1, size, patch->output) != size || !patch->hasher.add(patch->chunk, size))
            return 0;
        patch->chunk_filled = 0;
        patch->next_chunk++;
    }
    return 1;
}

int vnt_file_patch::range_progress(void *user_data, int64_t, int64_t)
{
    vnt_file_patch *patch = static_cast<vnt_file_patch *>(user_data);
    if (patch->progress_callback && patch->fetched_bytes < patch->planned_fetch)
        patch->progress_callback(patch->progress_user_data, patch->fetched_bytes, patch->planned_fetch);
    return 1;
}

// A range that broke off for a passing reason is asked for again from the first chunk not yet
// written, as a try; any other failure ends the patch. Once every chunk of the range is in (each
// checked by its SHA-256), how the answer ended after them does not matter: the patch goes on.
int32_t vnt_file_patch::range_ended(int32_t result)
{
    downloader->data_callback = nullptr;
    downloader->range_end = -1;
    downloader->range_start = 0;
    if (next_chunk == span_end) {
        stage = VNT_PATCH_BUILD;
        return build();
    }
    if (bad_chunk)
        return fail("fetched chunk does not match its hash");
    // A status that says the server cannot answer for now (a 503) fails the range as a broken
    // connection does; any other answer than the range asked for ends the patch.
    lumo_download_failure failure = downloader->failure;
    if (failure == LUMO_DOWNLOAD_BAD_RANGE &&
        lumo_download_failure_is_transient(LUMO_DOWNLOAD_STATUS, downloader->failure_status))
        failure = LUMO_DOWNLOAD_STATUS;
    if (result > 0 || !lumo_download_failure_is_transient(failure, downloader->failure_status) ||
        failure == LUMO_DOWNLOAD_BAD_RANGE || tries > updater->download_retries)
        return fail(failure == LUMO_DOWNLOAD_BAD_RANGE ? "range not answered as asked" : "range request failed");
    int32_t delay_ms = lumo_retry_delay_ms(tries);
    vnt_post_retry(updater, "range of file", entry->name, tries + 1, delay_ms, failure, downloader->failure_status);
    next_try_ms = lumo_time_ms() + delay_ms;
    stage = VNT_PATCH_RESTING;
    return 0;
}

int32_t vnt_file_patch::finish()
{
    uint8_t digest[LUMO_SHA256_SIZE];
    char digest_text[2 * LUMO_SHA256_SIZE + 1];
    int closed = fclose(output) == 0;
    output = nullptr;
    if (!closed)
        return fail("temporary file unwriteable");
    if (!hasher.finish(digest))
        return fail("no hash");
    lumo_hex_text(digest, sizeof digest, digest_text);
    if (strcasecmp(digest_text, entry->hash) != 0)
        return fail("new file does not match the list");
    if (progress_callback)
        progress_callback(progress_user_data, planned_fetch, planned_fetch);
    fclose(installed);
    installed = nullptr;
    return 1;
}

void vnt_file_patch::post_result() const
{
    if (!updater->verbose)
        return;
    char scratch[1024];
    snprintf(scratch, sizeof scratch, "': reused %lld of %lld bytes, fetched %lld bytes in %d requests.",
             static_cast<long long>(reused_bytes), static_cast<long long>(entry->size),
             static_cast<long long>(fetched_bytes), static_cast<int>(requests));
    lumo_string_buffer message;
    message.append("Patched file '").append(entry->name).append(scratch);
    updater->post_message(message.text());
}

int32_t vnt_file_patch::fail(const char *reason)
{
    lumo_string_buffer suffix;
    suffix.append("': ").append(reason).append(", downloading it whole.");
    log_patch("Warning in vnt_file_patch::step(), cannot patch file '", entry->name, suffix.text());
    cancel();
    return -1;
}

void vnt_file_patch::cancel()
{
    // Only a request under way is ended: a connection kept after a finished one serves the
    // whole download that follows.
    if (downloader && downloader->phase != LUMO_DOWNLOAD_PHASE_IDLE)
        downloader->cancel();
    release();
    if (output_made)
        vnt_remove_temporary_file(updater, temporary);
}

void vnt_file_patch::release()
{
    if (downloader) {
        downloader->data_callback = nullptr;
        downloader->range_start = 0;
        downloader->range_end = -1;
    }
    if (installed)
        fclose(installed);
    if (output)
        fclose(output);
    installed = nullptr;
    output = nullptr;
    free(list_bytes);
    list_bytes = nullptr;
    free(chunk);
    chunk = nullptr;
    list_length = 0;
    stage = VNT_PATCH_LIST;
}
