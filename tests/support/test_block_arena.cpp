/*
 * Tests the block arena. Sizes are rounded up to multiples of eight, and pieces of many sizes stay
 * aligned and intact across blocks, including pieces larger than a block. used_bytes sums the
 * rounded sizes, release resets it, and a size too large to round is refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/block_arena.h"

namespace {

TEST(BlockArena, PiecesAreRoundedUpToEightBytes) {
    // Each size rounds to the next multiple of 8: 198 becomes 200, 9 becomes 16, and 0 stays 0.
    const size_t cases[][2] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}, {198, 200}, {200, 200}};
    for (const auto &c : cases)
        EXPECT_EQ(c[1], lumo_block_arena::piece_bytes(c[0])) << c[0];
}

// Pieces are aligned, apart, counted, and keep what was written into them until the release.
TEST(BlockArena, PiecesOfEverySizeAcrossBlocksKeepTheirBytes) {
    lumo_block_arena arena;
    const size_t sizes[] = {1, 7, 32, 200, 6000, LUMO_ARENA_BLOCK_SIZE - 5, 3 * LUMO_ARENA_BLOCK_SIZE, 13};
    std::vector<unsigned char *> pieces;
    size_t used = 0;
    for (size_t round = 0; round < 3; round++) {
        for (size_t size : sizes) {
            unsigned char *piece = static_cast<unsigned char *>(arena.allocate(size));
            ASSERT_NE(nullptr, piece);
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(piece) % 8);
            // Each piece is filled with its own index, so an overlap between pieces would show as
            // a wrong byte later.
            memset(piece, static_cast<int>(pieces.size()), size);
            pieces.push_back(piece);
            used += lumo_block_arena::piece_bytes(size);
            EXPECT_EQ(used, arena.used_bytes);
        }
    }
    for (size_t i = 0; i < pieces.size(); i++) {
        size_t size = sizes[i % (sizeof sizes / sizeof sizes[0])];
        // This samples about eight bytes across the piece (a step of 858 for 6000), and the last
        // byte is checked after.
        for (size_t at = 0; at < size; at += size / 7 + 1)
            ASSERT_EQ(static_cast<unsigned char>(i), pieces[i][at]) << i << " " << at;
        ASSERT_EQ(static_cast<unsigned char>(i), pieces[i][size - 1]) << i;
    }
    arena.release();
    EXPECT_EQ(0u, arena.used_bytes);
    EXPECT_NE(nullptr, arena.allocate(100));
    // 100 rounds up to 104.
    EXPECT_EQ(104u, arena.used_bytes);
}

TEST(BlockArena, ASizeThatCannotBeRoundedIsRefused) {
    lumo_block_arena arena;
    // SIZE_MAX - 2 would wrap past zero when rounded up to a multiple of 8.
    EXPECT_EQ(nullptr, arena.allocate(SIZE_MAX - 2));
    EXPECT_EQ(0u, arena.used_bytes);
}

} // namespace
