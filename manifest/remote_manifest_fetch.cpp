/*
 * Streams a compressed file list from an HTTP body into a linked list of entries. fetch calls
 * begin to reset every counter and start zlib, then the downloader drives download_data_callback,
 * which hashes each piece of a signed list and hands it to inflate_piece. Inflated output goes to
 * add_text, which cuts it into lines, and add_entry links each parsed entry into entry_memory. end
 * then checks the signature and the stream's end, and returns the count or frees everything. The
 * counters and the line buffer carry state across callbacks of one fetch, so begin must run before
 * each download.
 */
#include "manifest/remote_manifest_fetch.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "support/log.h"

static const int GZIP_OR_ZLIB_WINDOW_BITS = 47; // a 32 KiB window, either wrapper recognised
static const int32_t HTTP_PORT = 80;
static const char COMPRESSED_TOO_LARGE[] =
    "Error in http_fetch_remote_manifest_data::download_data_callback(), compressed list larger than 268435456 bytes.";
static const char TOO_MUCH_AFTER_THE_STREAM[] = "Error in http_fetch_remote_manifest_data::download_data_callback(), "
                                                "more than 65536 bytes after the end of the compressed list.";

static int log_fetch(const char *message, int32_t category = LUMO_LOG_SURVIVABLE)
{
    lumo_log(message, category, LUMO_SOURCE_MANIFEST);
    return 0;
}

// Adds length to *count: 1 while the count stays within limit, else 0 (message logged).
static int count_within(int64_t *count, int64_t length, int64_t limit, const char *message)
{
    // Written as room left under the limit so the sum cannot overflow: with a count of 268,435,400
    // and a limit of 268,435,456, a 100-byte piece fails since 100 exceeds 56.
    if (length <= limit - *count) {
        *count += length;
        return 1;
    }
    return log_fetch(message, LUMO_LOG_MANIFEST);
}

static http_fetch_remote_manifest_data *fetch_of(void *user_data)
{
    return static_cast<http_fetch_remote_manifest_data *>(user_data);
}

http_fetch_remote_manifest_data::http_fetch_remote_manifest_data()
    : entries(nullptr), last_link(&entries), entry_count(0), inflate_stream(), stream_ended(0), compressed_bytes(0),
      trailing_bytes(0), progress_user_data(nullptr), progress_callback(nullptr), stall_limit_ms(LUMO_DOWNLOAD_STALL_LIMIT_MS),
      failure(LUMO_DOWNLOAD_SUCCEEDED), failure_status(0), signature(nullptr), signed_bytes(0), content_failed(0),
      signature_mismatch(0), ask_past_caches(0)
{
}

http_fetch_remote_manifest_data::~http_fetch_remote_manifest_data()
{
    // inflateEnd clears state, so this ends only an inflation left open.
    if (inflate_stream.state)
        inflateEnd(&inflate_stream);
    free_entries();
}

void http_fetch_remote_manifest_data::free_entries()
{
    // The arena holds every entry with its texts, so one release frees them all; the head and tail
    // link go back to an empty list so later appends start fresh.
    entry_memory.release();
    entries = nullptr;
    last_link = &entries;
    entry_count = 0;
}

int http_fetch_remote_manifest_data::fetch(const char *host, const char *path)
{
    // Returns before the downloader is made, so failure keeps the value of the previous fetch.
    if (!begin())
        return -1;
    lumo_http_downloader downloader;
    downloader.data_callback = download_data_callback;
    downloader.progress_callback = download_progress_callback;
    downloader.callback_user_data = this;
    downloader.stall_limit_ms = stall_limit_ms;
    downloader.rate_window_ms = stall_limit_ms;
    downloader.ask_past_caches = ask_past_caches;
    // When set_connection fails, download is skipped; either way complete is 0 and end() frees the
    // entries.
    int complete = downloader.set_connection(host, HTTP_PORT, 0) && downloader.download(host, path);
    failure = downloader.failure;
    failure_status = downloader.failure_status;
    return end(complete);
}

int http_fetch_remote_manifest_data::begin()
{
    free_entries();
    line.clear();
    stream_ended = 0;
    compressed_bytes = 0;
    trailing_bytes = 0;
    signed_bytes = 0;
    content_failed = 0;
    signature_mismatch = 0;
    // The hasher is needed only for a signed list; failing here leaves inflation unstarted, which
    // fetch reports as -1.
    if (signature && !list_hasher.begin())
        return 0;
    if (inflate_stream.state)
        inflateEnd(&inflate_stream);
    // Zeroed so zalloc, zfree and opaque are null, which makes zlib use its default allocator.
    memset(&inflate_stream, 0, sizeof inflate_stream);
    return inflateInit2_(&inflate_stream, GZIP_OR_ZLIB_WINDOW_BITS, "1.2.8", static_cast<int>(sizeof inflate_stream)) ==
           Z_OK;
}

int http_fetch_remote_manifest_data::end(int complete)
{
    // Ended before the checks so that every path, success or failure, releases zlib's state.
    inflateEnd(&inflate_stream);
    // Only a complete body is checked; an incomplete one fails below regardless.
    if (signature && complete && !signed_list_matches())
        signature_mismatch = 1;
    if (signature && complete && (signature_mismatch || content_failed)) {
        free_entries();
        return -1;
    }
    // A complete body whose compressed stream never reached its end is logged and fails.
    if (complete && !stream_ended)
        log_fetch("Error in http_fetch_remote_manifest_data::fetch(), the compressed data ended early.");
    if (complete && stream_ended)
        return entry_count;
    free_entries();
    return -1;
}

int http_fetch_remote_manifest_data::download_data_callback(void *fetch, const char *bytes, int32_t length)
{
    http_fetch_remote_manifest_data *self = fetch_of(fetch);
    if (!self->signature)
        return self->inflate_piece(bytes, length);
    if (!self->hash_signed_piece(bytes, length))
        return 0;
    // Once the content has broken, later pieces are still hashed but no longer inflated; returning
    // 1 lets the body arrive whole so end() can tell a changed list from a bad one.
    if (!self->content_failed && !self->inflate_piece(bytes, length))
        self->content_failed = 1;
    return 1;
}

int http_fetch_remote_manifest_data::hash_signed_piece(const char *bytes, int32_t length)
{
    // Checked as remaining room so nothing overflows: with a list_size of 5,000 and 4,900 bytes
    // hashed, a 200-byte piece marks the mismatch and aborts before it is hashed.
    if (length > signature->list_size - signed_bytes) {
        signature_mismatch = 1;
        char scratch[1024];
        snprintf(scratch, sizeof scratch,
                 "Error in http_fetch_remote_manifest_data::fetch(), list size does not match the signature (more "
                 "than %" PRId64 " bytes).",
                 signature->list_size);
        return log_fetch(scratch, LUMO_LOG_MANIFEST);
    }
    signed_bytes += length;
    return list_hasher.add(bytes, static_cast<size_t>(length));
}

int http_fetch_remote_manifest_data::signed_list_matches()
{
    // A body shorter than signed passes every piece check and is caught only here, at the end.
    if (signed_bytes != signature->list_size) {
        char scratch[1024];
        snprintf(scratch, sizeof scratch,
                 "Error in http_fetch_remote_manifest_data::fetch(), list size does not match the signature (%" PRId64
                 " bytes, signed %" PRId64 ").",
                 signed_bytes, signature->list_size);
        return log_fetch(scratch, LUMO_LOG_MANIFEST);
    }
    uint8_t digest[LUMO_SHA256_SIZE];
    if (!list_hasher.finish(digest) || memcmp(digest, signature->list_sha256, sizeof digest) != 0)
        return log_fetch("Error in http_fetch_remote_manifest_data::fetch(), list hash does not match the signature.",
                         LUMO_LOG_MANIFEST);
    return 1;
}

int http_fetch_remote_manifest_data::inflate_piece(const char *bytes, int32_t length)
{
    // Static, so the 64 KiB buffer is not on the stack; every instance uses this one area.
    static unsigned char work_area[VNT_INFLATE_WORK_AREA_SIZE];
    // Every body byte counts toward the compressed limit, including bytes after the stream's end.
    if (!count_within(&compressed_bytes, length, VNT_REMOTE_COMPRESSED_LIMIT, COMPRESSED_TOO_LARGE))
        return 0;
    // After the end, pieces are only counted as trailing bytes, never inflated.
    if (stream_ended)
        return count_within(&trailing_bytes, length, VNT_REMOTE_TRAILING_LIMIT, TOO_MUCH_AFTER_THE_STREAM);
    inflate_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
    inflate_stream.avail_in = static_cast<uInt>(length);
    // Each round reuses the work area from its start; looping while input remains or the area came
    // back full drains output that a single call could not hold.
    do {
        inflate_stream.next_out = work_area;
        inflate_stream.avail_out = sizeof work_area;
        int result = inflate(&inflate_stream, Z_NO_FLUSH);
        // Z_BUF_ERROR means zlib could make no progress, here because the input is used up; 1
        // waits for the next piece.
        if (result == Z_BUF_ERROR)
            return 1;
        if (result != Z_OK && result != Z_STREAM_END)
            return log_fetch("Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?");
        int32_t produced = static_cast<int32_t>(sizeof work_area - inflate_stream.avail_out);
        // Parsed now, before the next round overwrites the work area.
        if (produced && !add_text(reinterpret_cast<const char *>(work_area), produced))
            return 0;
        // Bytes of this piece past the stream's end are left in avail_in and counted as trailing:
        // a 1,000-byte piece whose stream ends after 900 adds 100.
        if (result == Z_STREAM_END) {
            stream_ended = 1;
            // The last line may lack its line feed.
            return (line.length == 0 || add_text("\n", 1)) &&
                   count_within(&trailing_bytes, inflate_stream.avail_in, VNT_REMOTE_TRAILING_LIMIT,
                                TOO_MUCH_AFTER_THE_STREAM);
        }
    } while (inflate_stream.avail_in > 0 || inflate_stream.avail_out == 0);
    return 1;
}

// Appends bytes to the line as append_char would, one copy for the whole run: what does not
// fit is dropped, and a full line counts as overflowed.
static void append_bytes(lumo_string_buffer_base *line, const char *bytes, int32_t length)
{
    int32_t room = line->capacity - line->length;
    if (length > room)
        length = room;
    memcpy(line->data + line->length, bytes, static_cast<size_t>(length));
    line->length += length;
    line->data[line->length] = 0;
}

int http_fetch_remote_manifest_data::add_text(const char *text, int32_t length)
{
    const char *end = text + length;
    while (text < end) {
        const char *line_end = static_cast<const char *>(memchr(text, '\n', static_cast<size_t>(end - text)));
        append_bytes(&line, text, static_cast<int32_t>((line_end ? line_end : end) - text));
        if (!line_end)
            return 1;
        text = line_end + 1;
        vnt_manifest_line_fields fields;
        int parsed = vnt_file_manifest::parse_manifest_fields("downloaded data", line.text(), &fields);
        // A negative result is a syntax error; 0 means the line yields no entry and is skipped.
        if (parsed < 0 || (parsed > 0 && !add_entry(fields))) {
            // Clearing the line as well leaves no partial text for a later call after a failure.
            free_entries();
            line.clear();
            return 0;
        }
        line.clear();
    }
    return 1;
}

// Makes the entry of one line in the list's memory, with its two texts behind its record, and
// links it at the end of the list: 1, or 0 when the list would pass one of its limits or no memory
// is left (logged).
int http_fetch_remote_manifest_data::add_entry(const vnt_manifest_line_fields &fields)
{
    // Checked before allocating, so the count never passes the limit.
    if (entry_count >= VNT_REMOTE_ENTRY_LIMIT)
        return log_fetch("Error in http_fetch_remote_manifest_data::add_text(), more than 2097152 entries in the list.",
                         LUMO_LOG_MANIFEST);
    size_t bytes = vnt_arena_entry_bytes(strlen(fields.name), fields.hash_length);
    // Compared as room left under the limit rather than used plus new, so the sum cannot overflow.
    if (bytes > VNT_REMOTE_ENTRY_BYTES_LIMIT - entry_memory.used_bytes)
        return log_fetch("Error in http_fetch_remote_manifest_data::add_text(), the entries of the list take more "
                         "than 402653184 bytes.",
                         LUMO_LOG_MANIFEST);
    vnt_file_manifest_entry *entry =
        vnt_new_arena_entry(&entry_memory, fields.name, fields.hash, fields.hash_length, fields.size);
    if (!entry)
        return log_fetch("Error in http_fetch_remote_manifest_data::add_text(), out of memory.", LUMO_LOG_STARTUP);
    *last_link = entry;
    last_link = &entry->next;
    entry_count++;
    return 1;
}

int http_fetch_remote_manifest_data::download_progress_callback(void *fetch, int64_t received, int64_t expected)
{
    http_fetch_remote_manifest_data *self = fetch_of(fetch);
    // Without an owner callback the report is dropped and 0 returned.
    return self->progress_callback ? self->progress_callback(self->progress_user_data, received, expected) : 0;
}
