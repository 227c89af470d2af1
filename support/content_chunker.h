// Cutting data at boundaries found by its content, so that an edit moves only the boundaries near
// it: two versions of a file then share every chunk away from their differences, however the
// bytes before an edit shifted. The cut points depend only on the data (the table below is part of
// the chunk-list format and never changes), so the publisher and the updater cut alike.
//
// A gear rolling hash over the last 64 bytes, with normalized chunking: a stricter test below the
// average length and a looser one above it, which keeps most chunks near the average.
#ifndef FERNWHEEL_SUPPORT_CONTENT_CHUNKER_H
#define FERNWHEEL_SUPPORT_CONTENT_CHUNKER_H

#include <cstdint>

const int32_t LUMO_CHUNK_MINIMUM_BYTES = 16384, LUMO_CHUNK_AVERAGE_BYTES = 65536, LUMO_CHUNK_MAXIMUM_BYTES = 262144;

// Length of the chunk that starts at bytes[0]: needs available >= LUMO_CHUNK_MAXIMUM_BYTES unless
// at_end (then the rest of the data is all of it). Result in [1, LUMO_CHUNK_MAXIMUM_BYTES],
// <= available; 0 only when available is 0 or less.
int32_t lumo_next_chunk_length(const uint8_t *bytes, int32_t available, int at_end);

#endif
