/*
 * Hands out 8-byte-aligned pieces by moving a cursor through the newest heap block. When a piece
 * does not fit, it starts a new block linked to the older ones. release frees the whole chain at
 * once.
 */
#include "support/block_arena.h"

#include <cstddef>
#include <cstdlib>

// Enough for pointers, 64-bit integers and doubles on both systems.
static const size_t piece_alignment = 8;

struct lumo_block_arena::block {
    block *older;
    alignas(piece_alignment) unsigned char bytes[1];
};

lumo_block_arena::lumo_block_arena() : used_bytes(0), blocks(nullptr), next_free(nullptr), room(0) {}

lumo_block_arena::~lumo_block_arena() { release(); }

size_t lumo_block_arena::piece_bytes(size_t size)
{
    // Rounds up to the next multiple of 8: 13 gives 16, and 16 stays 16.
    return (size + piece_alignment - 1) / piece_alignment * piece_alignment;
}

void *lumo_block_arena::allocate(size_t size)
{
    size_t bytes = piece_bytes(size);
    // Rounding a size near the top of size_t wraps to a smaller value, which is refused.
    if (bytes < size)
        return nullptr;
    // The rest of the old block then goes unused. A piece larger than LUMO_ARENA_BLOCK_SIZE gets a
    // block of exactly its size.
    if (!blocks || bytes > room) {
        size_t capacity = bytes > LUMO_ARENA_BLOCK_SIZE ? bytes : LUMO_ARENA_BLOCK_SIZE;
        // offsetof keeps the header and its alignment padding out of the capacity counted in room.
        block *fresh = static_cast<block *>(malloc(offsetof(block, bytes) + capacity));
        if (!fresh)
            return nullptr;
        fresh->older = blocks;
        blocks = fresh;
        next_free = fresh->bytes;
        room = capacity;
    }
    void *piece = next_free;
    next_free += bytes;
    room -= bytes;
    used_bytes += bytes;
    return piece;
}

void lumo_block_arena::release()
{
    while (blocks) {
        block *older = blocks->older;
        free(blocks);
        blocks = older;
    }
    next_free = nullptr;
    room = 0;
    used_bytes = 0;
}
