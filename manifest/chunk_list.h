// The chunk list of a big file: its content-defined chunks (manifest/file_chunks.h) by length and
// SHA-256, so that an updater holding another version of the file can tell which chunks it
// already has. Published once per file content, named by the file's SHA-256, never changed.
//
// Binary, little-endian:
//     bytes 0-7   "FWCHUNK1"
//     bytes 8-15  uint64 file size
//     bytes 16-19 uint32 chunk count
//     then count records of 36 bytes: uint32 chunk length, the chunk's 32-byte SHA-256.
// About 36 bytes per 64 KiB chunk: some 0.6 MiB per GiB of file.
#ifndef FERNWHEEL_MANIFEST_CHUNK_LIST_H
#define FERNWHEEL_MANIFEST_CHUNK_LIST_H

#include <cstdint>
#include <cstdio>

// The folder beside the update list that holds the chunk lists, each named by the 64 lowercase
// hexadecimal digits of its file's SHA-256 ("update_chunks/<sha256>").
const char VNT_CHUNK_LIST_FOLDER[] = "update_chunks";

const int32_t VNT_CHUNK_LIST_HEADER_BYTES = 20;
const int32_t VNT_CHUNK_LIST_RECORD_BYTES = 36;

struct vnt_chunk {
    int64_t offset; // in the file, the sum of the lengths before it
    int32_t length;
    uint8_t sha256[32];
};

class vnt_chunk_list {
public:
    vnt_chunk *chunks; // owned; count of them in file order, null when empty
    int32_t count;
    int64_t file_size;

    vnt_chunk_list();
    ~vnt_chunk_list();
    vnt_chunk_list(const vnt_chunk_list &) = delete;
    vnt_chunk_list &operator=(const vnt_chunk_list &) = delete;
};

// Bytes a valid list for a file of that size may have at most (callers bound their fetch by it):
// one record per minimum chunk and one for a short last chunk.
int64_t vnt_chunk_list_size_limit(int64_t listed_size);

// 1 and the list filled when bytes hold a valid chunk list for a file of listed_size; else 0
// (logged once with the reason), list left empty. Valid: the magic; the file size equal to
// listed_size; 1 <= count <= listed_size / 16384 + 1; length exactly 20 + 36 * count; every
// chunk length in [1, 262144] and all but the last at least 16384; the lengths add up to the size.
// Memory taken is bounded by length.
int vnt_parse_chunk_list(const uint8_t *bytes, int64_t length, int64_t listed_size, vnt_chunk_list *list);

// The publisher's writer: cuts file (file_size bytes long) and writes its chunk list to output:
// 1, or 0 when the file cannot be read, is empty or is not file_size bytes long, or output
// cannot be written.
int vnt_write_chunk_list(FILE *file, int64_t file_size, FILE *output);

#endif
