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

#endif
