#include "manifest/file_chunks.h"

#include <cstdlib>
#include <cstring>

#include "platform/crypto.h"
#include "support/content_chunker.h"

static const int32_t BUFFER_BYTES = 2 * LUMO_CHUNK_MAXIMUM_BYTES;

// Fills buffer[*filled ...] from file as far as it goes: 1, or 0 on a read error; *at_end once
// the file has no more.
static int fill(FILE *file, uint8_t *buffer, int32_t *filled, int *at_end)
{
    if (*at_end)
        return 1;
    size_t wanted = (size_t)(BUFFER_BYTES - *filled);
    size_t got = fread(buffer + *filled, 1, wanted, file);
    *filled += (int32_t)got;
    *at_end = got < wanted; // fread stops short only at the end or on an error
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
    uint8_t *buffer = static_cast<uint8_t *>(malloc(BUFFER_BYTES));
    int ok = buffer != nullptr && fseek(file, 0, SEEK_SET) == 0;
    int32_t filled = 0;
    int at_end = 0;
    int64_t offset = 0;
    while (ok && (filled > 0 || !at_end)) {
        ok = fill(file, buffer, &filled, &at_end);
        int32_t used = ok ? cut_buffer(buffer, filled, at_end, &offset, callback, user_data) : -1;
        ok = used >= 0;
        if (ok) {
            memmove(buffer, buffer + used, (size_t)(filled - used));
            filled -= used;
        }
    }
    free(buffer);
    return ok;
}
