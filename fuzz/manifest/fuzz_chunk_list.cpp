// Arbitrary bytes as a chunk list: the first 8 bytes (little-endian, as a signed number) are the
// listed size of the file, the rest the list. Checked: a list that parses is no longer than the
// bound for its size, and its chunks are in range and cover the file exactly, each where the
// previous one ends; a refused one leaves the list empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "manifest/chunk_list.h"
#include "support/content_chunker.h"
#include "support/log.h"

static int chunks_cover_the_file(const vnt_chunk_list &list, int64_t listed_size)
{
    int64_t offset = 0;
    for (int32_t i = 0; i < list.count; i++) {
        const vnt_chunk &chunk = list.chunks[i];
        if (chunk.offset != offset || chunk.length < 1 || chunk.length > LUMO_CHUNK_MAXIMUM_BYTES ||
            (chunk.length < LUMO_CHUNK_MINIMUM_BYTES && i + 1 < list.count))
            return 0;
        offset += chunk.length;
    }
    return list.count >= 1 && offset == listed_size && list.file_size == listed_size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int quiet = (lumo_log_set_mask(~0), 1);
    (void)quiet;
    if (size < 8)
        return 0;
    uint64_t listed = 0;
    for (int i = 7; i >= 0; i--)
        listed = listed << 8 | data[i];
    int64_t listed_size = (int64_t)listed;
    vnt_chunk_list list;
    int parsed = vnt_parse_chunk_list(data + 8, (int64_t)(size - 8), listed_size, &list);
    if (parsed != 0 && parsed != 1)
        abort();
    if (parsed && ((int64_t)(size - 8) > vnt_chunk_list_size_limit(listed_size) || !chunks_cover_the_file(list, listed_size)))
        abort();
    if (!parsed && (list.count != 0 || list.chunks != nullptr))
        abort();
    return 0;
}
