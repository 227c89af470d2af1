/*
 * Parses and writes chunk lists. Parsing empties the list first, checks the header against the
 * listed size and the byte count, then allocates exactly count chunks and checks each record while
 * summing offsets. The list is filled only when everything is valid. Writing cuts the file into a
 * buffer sized for the largest valid list, with records placed after the header's room, and fills
 * the header only once the cut covers exactly file_size bytes.
 */
#include "manifest/chunk_list.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "manifest/file_chunks.h"
#include "support/content_chunker.h"
#include "support/log.h"

static const char MAGIC[8] = {'F', 'W', 'C', 'H', 'U', 'N', 'K', '1'};

// Byte 0 is least significant, so the loop starts at the highest byte and shifts each lower one in
// beneath it.
static uint64_t read_little_endian(const uint8_t *bytes, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; i--)
        value = value << 8 | bytes[i];
    return value;
}

static void write_little_endian(uint64_t value, uint8_t *bytes, int count)
{
    for (int i = 0; i < count; i++, value >>= 8)
        bytes[i] = (uint8_t)value;
}

vnt_chunk_list::vnt_chunk_list() : chunks(nullptr), count(0), file_size(0) {}

vnt_chunk_list::~vnt_chunk_list() { free(chunks); }

static void empty(vnt_chunk_list *list)
{
    free(list->chunks);
    list->chunks = nullptr;
    list->count = 0;
    list->file_size = 0;
}

// Each chunk but the last is at least the minimum, so there are at most size / minimum chunks plus
// a short last one. With a 16384 minimum, 40000 bytes allow 2 + 1 = 3.
static int64_t most_chunks(int64_t listed_size) { return listed_size / LUMO_CHUNK_MINIMUM_BYTES + 1; }

int64_t vnt_chunk_list_size_limit(int64_t listed_size)
{
    return listed_size < 0 ? 0 : VNT_CHUNK_LIST_HEADER_BYTES + VNT_CHUNK_LIST_RECORD_BYTES * most_chunks(listed_size);
}

static int refuse(const char *reason, int64_t number)
{
    char message[256];
    snprintf(message, sizeof message, "Error in vnt_parse_chunk_list(), %s%" PRId64 ".", reason, number);
    lumo_log(message, LUMO_LOG_SURVIVABLE, LUMO_SOURCE_MANIFEST);
    return 0;
}

// The header's claims against the listed size and the bytes there are: 1, or 0 after the reason.
static int header_is_valid(const uint8_t *bytes, int64_t length, int64_t listed_size, int64_t *count)
{
    if (length < VNT_CHUNK_LIST_HEADER_BYTES || memcmp(bytes, MAGIC, sizeof MAGIC) != 0)
        return refuse("not a chunk list, length ", length);
    uint64_t file_size = read_little_endian(bytes + 8, 8);
    // A negative listed size is refused before the unsigned compare, so a stored size above
    // INT64_MAX cannot match.
    if (listed_size < 0 || file_size != (uint64_t)listed_size)
        return refuse("the list is for another file size, listed size ", listed_size);
    *count = (int64_t)read_little_endian(bytes + 16, 4);
    // Bounding count before any allocation ties the memory taken to the listed size. The exact
    // length check that follows also ties it to the bytes given.
    if (*count < 1 || *count > most_chunks(listed_size))
        return refuse("chunk count out of range for the file size: ", *count);
    if (length != VNT_CHUNK_LIST_HEADER_BYTES + VNT_CHUNK_LIST_RECORD_BYTES * *count)
        return refuse("length does not match the chunk count: ", length);
    return 1;
}

// Reads the records into chunks: 1, or 0 after the reason.
static int read_records(const uint8_t *records, int32_t count, int64_t file_size, vnt_chunk *chunks)
{
    int64_t offset = 0;
    for (int32_t i = 0; i < count; i++) {
        const uint8_t *record = records + (int64_t)VNT_CHUNK_LIST_RECORD_BYTES * i;
        uint32_t length = (uint32_t)read_little_endian(record, 4);
        if (length < 1 || length > (uint32_t)LUMO_CHUNK_MAXIMUM_BYTES)
            return refuse("chunk length out of range in record ", i);
        if (length < (uint32_t)LUMO_CHUNK_MINIMUM_BYTES && i + 1 < count)
            return refuse("chunk shorter than the minimum before the last, in record ", i);
        // Each length is checked against what remains of the file, so records that overrun are
        // refused at the first one past the end.
        if (length > file_size - offset)
            return refuse("chunks longer than the file, from record ", i);
        chunks[i].offset = offset;
        chunks[i].length = (int32_t)length;
        memcpy(chunks[i].sha256, record + 4, sizeof chunks[i].sha256);
        offset += length;
    }
    // Records that fit but stop short leave a gap: lengths 20000 and 10000 for a 40000-byte file
    // are 10000 short.
    if (offset != file_size)
        return refuse("chunks shorter than the file by ", file_size - offset);
    return 1;
}

int vnt_parse_chunk_list(const uint8_t *bytes, int64_t length, int64_t listed_size, vnt_chunk_list *list)
{
    // Emptied first, so every failure below leaves the list empty.
    empty(list);
    int64_t count = 0;
    if (!header_is_valid(bytes, length, listed_size, &count))
        return 0;
    vnt_chunk *chunks = static_cast<vnt_chunk *>(malloc((size_t)count * sizeof(vnt_chunk)));
    if (chunks == nullptr)
        return refuse("no memory for chunks: ", count);
    // The chunks reach the list only after all records pass, so a bad record frees them here.
    if (!read_records(bytes + VNT_CHUNK_LIST_HEADER_BYTES, (int32_t)count, listed_size, chunks)) {
        free(chunks);
        return 0;
    }
    list->chunks = chunks;
    list->count = (int32_t)count;
    list->file_size = listed_size;
    return 1;
}

// The records of a file being cut, in a buffer no larger than a valid list of its size.
struct chunk_records {
    uint8_t *bytes;
    int64_t count;
    int64_t limit; // records
    int64_t file_size;
    int64_t cut_bytes; // of the chunks so far
};

static int add_record(void *user_data, int64_t offset, int32_t length, const uint8_t sha256[32])
{
    chunk_records *records = static_cast<chunk_records *>(user_data);
    // Refusing at the record limit, or past file_size, stops the cut before it writes beyond the
    // buffer sized by vnt_chunk_list_size_limit.
    if (records->count >= records->limit || length > records->file_size - offset)
        return 0; // the file grew while it was cut
    uint8_t *record = records->bytes + VNT_CHUNK_LIST_HEADER_BYTES + VNT_CHUNK_LIST_RECORD_BYTES * records->count;
    write_little_endian((uint32_t)length, record, 4);
    memcpy(record + 4, sha256, 32);
    records->count++;
    // This is the end of the last chunk, which the writer compares with file_size.
    records->cut_bytes = offset + length;
    return 1;
}

int vnt_write_chunk_list(FILE *file, int64_t file_size, FILE *output)
{
    if (file_size <= 0)
        return 0;
    int64_t size_limit = vnt_chunk_list_size_limit(file_size);
    // The buffer has room for the largest valid list. Records go after the header's 20 bytes,
    // which are written last.
    chunk_records records = {static_cast<uint8_t *>(malloc((size_t)size_limit)), 0, most_chunks(file_size), file_size, 0};
    // Fewer bytes than said: the file shrank while it was cut (more stops the cut).
    int cut = records.bytes != nullptr && vnt_cut_file_chunks(file, add_record, &records) &&
              records.cut_bytes == file_size;
    size_t length = (size_t)(VNT_CHUNK_LIST_HEADER_BYTES + VNT_CHUNK_LIST_RECORD_BYTES * records.count);
    if (cut) {
        memcpy(records.bytes, MAGIC, sizeof MAGIC);
        write_little_endian((uint64_t)file_size, records.bytes + 8, 8);
        write_little_endian((uint64_t)records.count, records.bytes + 16, 4);
    }
    // A failed allocation or cut writes nothing and returns 0.
    int written = cut && fwrite(records.bytes, 1, length, output) == length && fflush(output) == 0;
    free(records.bytes);
    return written;
}
