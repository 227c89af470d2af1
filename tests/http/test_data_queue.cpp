/*
 * Tests lumo_data_queue, which holds bytes in a chain of LUMO_DATA_QUEUE_BLOCK_SIZE blocks. write
 * appends at write_block, and read_block consumes from head. The tests inspect head, write_block,
 * block_count, full and each block's read_pos and write_pos directly. A fully read block goes back
 * to a pool shared by all queues, so another queue can reuse it, unless it is still the block
 * being written. A block limit (-1 in tests that need none) makes writes stop and sets full until
 * a block is released.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/data_queue.h"

namespace {

// Byte i is (i * 7 + seed) % 251, so data that is shifted, dropped or reordered no longer matches;
// seed moves the starting value.
std::string pattern(size_t length, int seed = 0)
{
    std::string bytes(length, 0);
    for (size_t i = 0; i < length; i++)
        bytes[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) % 251);
    return bytes;
}

// Reads chunks of at most piece bytes until read_block returns 0, appending only the n bytes each
// call delivers.
std::string read_all(lumo_data_queue &queue, int32_t piece)
{
    std::string out;
    std::string buffer(static_cast<size_t>(piece), 0);
    int32_t n;
    while ((n = queue.read_block(&buffer[0], piece)) > 0)
        out.append(buffer, 0, static_cast<size_t>(n));
    return out;
}

// Filling exactly one block leaves write_block null, meaning there is no room left; the next byte
// takes a second block, which becomes write_block.
TEST(DataQueue, FullBlockThenSecondBlock)
{
    lumo_data_queue queue(-1);
    std::string bytes = pattern(LUMO_DATA_QUEUE_BLOCK_SIZE);
    EXPECT_EQ(queue.write(bytes.data(), LUMO_DATA_QUEUE_BLOCK_SIZE), LUMO_DATA_QUEUE_BLOCK_SIZE);
    EXPECT_EQ(queue.block_count, 1);
    EXPECT_EQ(queue.write_block, nullptr);
    EXPECT_EQ(queue.head->write_pos, LUMO_DATA_QUEUE_BLOCK_SIZE);

    EXPECT_EQ(queue.write("x", 1), 1);
    EXPECT_EQ(queue.block_count, 2);
    ASSERT_NE(queue.write_block, nullptr);
    EXPECT_EQ(queue.write_block, queue.head->next);
    EXPECT_EQ(queue.write_block->write_pos, 1);
    EXPECT_EQ(read_all(queue, 8192), bytes + "x");
}

// The drained block is still the write block, so it stays as head. is_empty reports 1 while the
// block remains, and write_pos continues from 5 to 11 instead of starting over.
TEST(DataQueue, DrainedPartialBlockStaysAndWritingContinuesInIt)
{
    lumo_data_queue queue(-1);
    EXPECT_EQ(queue.write_text("hello"), 5);
    private_socket_queue_buffer *block = queue.head;
    char out[16];
    EXPECT_EQ(queue.read_block(out, sizeof out), 5);
    EXPECT_EQ(std::string(out, 5), "hello");
    EXPECT_EQ(queue.head, block);
    EXPECT_EQ(queue.write_block, block);
    EXPECT_EQ(queue.is_empty(), 1);

    EXPECT_EQ(queue.write_text(" world"), 6);
    EXPECT_EQ(queue.head, block);
    EXPECT_EQ(block->write_pos, 11);
    EXPECT_EQ(queue.is_empty(), 0);
    EXPECT_EQ(queue.read_block(out, sizeof out), 6);
    EXPECT_EQ(std::string(out, 6), " world");
}

// One read spanning both blocks delivers all BLOCK_SIZE + 5 bytes and releases the first block.
// The second block's read_pos is 5, having given 5 of its 10 bytes.
TEST(DataQueue, ReadAcrossBoundaryReleasesBlockToThePool)
{
    lumo_data_queue queue(-1);
    std::string bytes = pattern(LUMO_DATA_QUEUE_BLOCK_SIZE + 10, 3);
    queue.write(bytes.data(), static_cast<int32_t>(bytes.size()));
    private_socket_queue_buffer *first = queue.head;
    private_socket_queue_buffer *second = first->next;
    std::string out(LUMO_DATA_QUEUE_BLOCK_SIZE + 5, 0);
    EXPECT_EQ(queue.read_block(&out[0], LUMO_DATA_QUEUE_BLOCK_SIZE + 5), LUMO_DATA_QUEUE_BLOCK_SIZE + 5);
    EXPECT_EQ(out, bytes.substr(0, LUMO_DATA_QUEUE_BLOCK_SIZE + 5));
    EXPECT_EQ(queue.head, second);
    EXPECT_EQ(queue.block_count, 1);
    EXPECT_EQ(second->read_pos, 5);

    // The released block is the first the pool hands out again.
    lumo_data_queue other(-1);
    other.write_text("a");
    EXPECT_EQ(other.head, first);
    EXPECT_EQ(other.head->write_pos, 1);
    EXPECT_EQ(other.head->read_pos, 0);
    EXPECT_EQ(other.head->next, nullptr);
}

// With a limit of 1, a 5000-byte write accepts only one block and sets full. Reading that full
// block releases it even though it was last, which clears full and lets writing resume.
TEST(DataQueue, BlockLimitStopsWritingUntilABlockIsReleased)
{
    lumo_data_queue queue(1);
    std::string bytes = pattern(5000);
    EXPECT_EQ(queue.write(bytes.data(), 5000), LUMO_DATA_QUEUE_BLOCK_SIZE);
    EXPECT_EQ(queue.full, 1);
    EXPECT_EQ(queue.block_count, 1);

    std::string out(LUMO_DATA_QUEUE_BLOCK_SIZE, 0);
    EXPECT_EQ(queue.read_block(&out[0], LUMO_DATA_QUEUE_BLOCK_SIZE), LUMO_DATA_QUEUE_BLOCK_SIZE);
    EXPECT_EQ(out, bytes.substr(0, LUMO_DATA_QUEUE_BLOCK_SIZE));
    EXPECT_EQ(queue.full, 0);
    EXPECT_EQ(queue.block_count, 0);
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.is_empty(), 1);

    EXPECT_EQ(queue.write("z", 1), 1);
    EXPECT_EQ(queue.block_count, 1);
    EXPECT_EQ(read_all(queue, 100), "z");
}

// Reading an empty queue returns 0 without printing, and writing empty text allocates no block.
TEST(DataQueue, EmptyQueueReadsNothingSilently)
{
    lumo_data_queue queue(-1);
    char out[4];
    testing::internal::CaptureStdout();
    EXPECT_EQ(queue.read_block(out, sizeof out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(queue.is_empty(), 1);
    EXPECT_EQ(queue.write_text(""), 0);
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.block_count, 0);
}

// Three blocks exactly fill the limit of 3. reset returns all of them and empties the queue, but
// max_blocks is kept.
TEST(DataQueue, ResetGivesEveryBlockBackAndKeepsTheLimit)
{
    lumo_data_queue queue(3);
    std::string bytes = pattern(3 * LUMO_DATA_QUEUE_BLOCK_SIZE);
    queue.write(bytes.data(), static_cast<int32_t>(bytes.size()));
    private_socket_queue_buffer *last = queue.head->next->next;
    queue.reset();
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.write_block, nullptr);
    EXPECT_EQ(queue.block_count, 0);
    EXPECT_EQ(queue.max_blocks, 3);
    EXPECT_EQ(queue.is_empty(), 1);
    // Blocks go to the front of the pool one by one, so the last one comes back first.
    EXPECT_EQ(private_socket_queue_buffer::get_buffer(), last);
    // The block taken from the pool belongs to no queue, so the test frees it itself.
    delete last;
}

// Every combination of write and read piece sizes moves the same bytes, in order.
TEST(DataQueue, PiecesOfAnySizeRoundTrip)
{
    // Write and read piece sizes range from single bytes to the whole 20000-byte pattern.
    const int32_t sizes[] = {1, 7, 4071, 4072, 4073, 8192, 20000};
    std::string bytes = pattern(20000, 11);
    for (int32_t write_piece : sizes) {
        for (int32_t read_piece : sizes) {
            lumo_data_queue queue(-1);
            for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(write_piece)) {
                // The last write piece is cut to the bytes still left.
                int32_t n = static_cast<int32_t>(std::min(bytes.size() - at, static_cast<size_t>(write_piece)));
                ASSERT_EQ(queue.write(bytes.data() + at, n), n);
            }
            EXPECT_EQ(read_all(queue, read_piece), bytes) << write_piece << " " << read_piece;
            EXPECT_EQ(queue.is_empty(), 1);
            // After everything is read, at most the drained last block remains.
            EXPECT_LE(queue.block_count, 1);
        }
    }
}

} // namespace
