// Memory for many small records that live and go together (the entries of a list): handed out
// piece by piece from large heap blocks and given back all at once, so that a record costs its
// own bytes and no heap header of its own.
#ifndef FERNWHEEL_SUPPORT_BLOCK_ARENA_H
#define FERNWHEEL_SUPPORT_BLOCK_ARENA_H

#include <cstddef>

// Each block holds this many bytes, or one larger piece alone.
const size_t LUMO_ARENA_BLOCK_SIZE = 1 << 20;

class lumo_block_arena {
public:
    size_t used_bytes; // bytes handed out since the last release, alignment included

    lumo_block_arena();
    ~lumo_block_arena();
    lumo_block_arena(const lumo_block_arena &) = delete;
    lumo_block_arena &operator=(const lumo_block_arena &) = delete;

    // The bytes a piece of size bytes takes: size rounded up to a multiple of 8, which aligns
    // pointers, 64-bit integers and doubles.
    static size_t piece_bytes(size_t size);
    // size bytes so aligned, valid until release; null when no memory is left.
    void *allocate(size_t size);
    // Gives every piece back.
    void release();

private:
    struct block;
    block *blocks;            // the newest first
    unsigned char *next_free; // in the newest block
    size_t room;              // bytes left there
};

#endif
