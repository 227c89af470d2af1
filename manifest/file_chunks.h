// A file cut into content-defined chunks (support/content_chunker.h), each with its SHA-256: what
// the publisher lists for a big file, and what the updater learns of the version it has installed.
#ifndef FERNWHEEL_MANIFEST_FILE_CHUNKS_H
#define FERNWHEEL_MANIFEST_FILE_CHUNKS_H

#include <cstdint>
#include <cstdio>

// Files of this size or larger get a chunk list; smaller ones are always fetched whole.
const int64_t VNT_DELTA_MINIMUM_FILE_BYTES = 8388608;

// Gets each chunk in file order; returns non-zero to go on, 0 to stop the cut.
typedef int (*vnt_chunk_callback)(void *user_data, int64_t offset, int32_t length, const uint8_t sha256[32]);

// Reads file from its start through one buffer of two maximum chunks (memory stays the same
// whatever the file's size), cuts it and hashes each chunk. 1 when the whole file was cut (every
// callback returned non-zero; an empty file has no chunks), 0 on a seek or read error, no
// memory, a failed hash or an abort.
int vnt_cut_file_chunks(FILE *file, vnt_chunk_callback callback, void *user_data);

// The same cut in steps of a bounded number of bytes, so that a loop that serves other work
// between them is never held up for long by a big file.
class vnt_file_cutter {
public:
    FILE *file;
    uint8_t *buffer; // two maximum chunks
    int32_t filled;  // bytes in buffer not yet cut
    int at_end;      // the file has no more to read
    int64_t offset;  // of the next chunk in the file
    int64_t unread;  // bytes still to read before the cut ends, or -1: up to the file's end

    vnt_file_cutter();
    ~vnt_file_cutter();
    vnt_file_cutter(const vnt_file_cutter &) = delete;
    vnt_file_cutter &operator=(const vnt_file_cutter &) = delete;

    // Starts at the file's start, to cut its first size bytes (the size it had when it was opened:
    // a file that grows while it is read, on and on, still has an end) or, for a size below 0, all
    // of it: 1, or 0 without memory or on a seek error.
    int begin(FILE *cut_file, int64_t size);
    // Cuts on until at least bytes more have been cut, or the end: 1 when the whole file is cut,
    // 0 when more is to come, -1 on a read error, a failed hash or an abort.
    int step(int64_t bytes, vnt_chunk_callback callback, void *user_data);
};

#endif
