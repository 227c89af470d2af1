#include "manifest/file_chunks.h"

#include <cstdlib>
#include <cstring>

#include "platform/crypto.h"
#include "support/content_chunker.h"

static const int32_t BUFFER_BYTES = 2 * LUMO_CHUNK_MAXIMUM_BYTES;

// Fills buffer[*filled ...] from file as far as it goes, reading no more than *unread bytes
// (unless it is below 0): 1, or 0 on a read error; *at_end once the file, or what is to be
// read of it, has no more.
static int fill(FILE *file, uint8_t *buffer, int32_t *filled, int *at_end, int64_t *unread)
{
    if (*at_end)
        return 1;
    size_t wanted = (size_t)(BUFFER_BYTES - *filled);
    int limited = *unread >= 0 && (uint64_t)*unread <= wanted;
    if (limited)
        wanted = (size_t)*unread;
    size_t got = fread(buffer + *filled, 1, wanted, file);
    *filled += (int32_t)got;
    if (*unread >= 0)
        *unread -= (int64_t)got;
    *at_end = limited || got < wanted; // fread stops short only at the end or on an error
    return !ferror(file);
}

// Cuts and hashes the chunks of buffer[0 .. filled) while a whole maximum chunk is there (or the
// file's end); returns how many bytes were used, -1 when the cut must stop.
static int32_t cut_buffer(const uint8_t *buffer, int32_t filled, int at_end, int64_t *offset,
                          vnt_chunk_callback callback, void *user_data)
{
    int32_t used = 0;
    while (used < filled && (at_end || filled - used >= LUMO_CHUNK_MAXIMUM_BYTES)) {
        int32_t length = lumo_next_chunk_length(buffer + used, filled - used, at_end);
        uint8_t digest[LUMO_SHA256_SIZE];
        if (!lumo_sha256(buffer + used, (size_t)length, digest) || !callback(user_data, *offset, length, digest))
            return -1;
        used += length;
        *offset += length;
    }
    return used;
}

int vnt_cut_file_chunks(FILE *file, vnt_chunk_callback callback, void *user_data)
{
    vnt_file_cutter cutter;
    if (!cutter.begin(file, -1))
        return 0;
    int result;
    while ((result = cutter.step(INT64_MAX, callback, user_data)) == 0) {
    }
    return result > 0;
}

vnt_file_cutter::vnt_file_cutter() : file(nullptr), buffer(nullptr), filled(0), at_end(0), offset(0), unread(-1) {}

vnt_file_cutter::~vnt_file_cutter() { free(buffer); }

int vnt_file_cutter::begin(FILE *cut_file, int64_t size)
{
    file = cut_file;
    filled = 0;
    at_end = 0;
    offset = 0;
    unread = size < 0 ? -1 : size;
    if (!buffer)
        buffer = static_cast<uint8_t *>(malloc(BUFFER_BYTES));
    return buffer != nullptr && fseek(file, 0, SEEK_SET) == 0;
}

int vnt_file_cutter::step(int64_t bytes, vnt_chunk_callback callback, void *user_data)
{
    int64_t start = offset;
    while (filled > 0 || !at_end) {
        if (offset - start >= bytes)
            return 0;
        if (!fill(file, buffer, &filled, &at_end, &unread))
            return -1;
        int32_t used = cut_buffer(buffer, filled, at_end, &offset, callback, user_data);
        if (used < 0)
            return -1;
        memmove(buffer, buffer + used, (size_t)(filled - used));
        filled -= used;
    }
    return 1;
}
