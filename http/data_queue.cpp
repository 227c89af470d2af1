/*
 * Keeps queued bytes in a chain of fixed-size blocks. write() copies into the block that
 * write_block names and appends a fresh tail block each time one fills. read_block() copies out
 * from head onward and hands each fully written, fully read block to the static free_block_pool.
 * get_buffer() takes pooled blocks before asking the heap, so blocks pass between queues.
 */
#include "http/data_queue.h"

#include <cstring>
#include <new>

#include "support/log.h"

// Released blocks of every queue in the process, linked through next.
static private_socket_queue_buffer *free_block_pool = nullptr;

// Pushes onto the front of the pool, so the block released last is handed out next; its positions
// are cleared only on reuse.
static void give_to_pool(private_socket_queue_buffer *block)
{
    block->next = free_block_pool;
    free_block_pool = block;
}

private_socket_queue_buffer *private_socket_queue_buffer::get_buffer()
{
    private_socket_queue_buffer *block = free_block_pool;
    if (block)
        free_block_pool = block->next;
    else
        block = new (std::nothrow) private_socket_queue_buffer;
    if (!block)
        return nullptr;
    // A pooled block still carries its old positions and link.
    block->write_pos = 0;
    block->read_pos = 0;
    block->next = nullptr;
    block->data[0] = 0;
    return block;
}

lumo_data_queue::lumo_data_queue(int32_t max_blocks)
    : head(nullptr), write_block(nullptr), max_blocks(max_blocks), block_count(0), full(0)
{
}

lumo_data_queue::~lumo_data_queue() { reset(); }

int lumo_data_queue::try_create_new_buffer()
{
    // Setting full tells a caller that a short write came from the limit; an allocation failure
    // leaves full unchanged.
    if (max_blocks > 0 && block_count >= max_blocks) {
        full = 1;
        return 0;
    }
    private_socket_queue_buffer *block = private_socket_queue_buffer::get_buffer();
    if (!block) {
        lumo_log("Error in lumo_data_queue::try_create_new_buffer(), memory allocation fail in "
                 "private_socket_queue_buffer::get_buffer().",
                 LUMO_LOG_STARTUP, LUMO_SOURCE_NET);
        return 0;
    }
    full = 0;
    // Walks to the tail so the new block follows every queued byte.
    private_socket_queue_buffer **link = &head;
    while (*link)
        link = &(*link)->next;
    *link = block;
    block_count++;
    write_block = block;
    return 1;
}

int32_t lumo_data_queue::write(const char *bytes, int32_t length)
{
    int32_t written = 0;
    while (written < length) {
        // write_block is null both for an empty queue and once the last block has filled, the only
        // cases in which a block is appended.
        if (!write_block && !try_create_new_buffer())
            break;
        // Writing 5000 bytes into an empty queue puts 4072 in the first block, clears write_block,
        // then puts 928 in a second block.
        int32_t room = LUMO_DATA_QUEUE_BLOCK_SIZE - write_block->write_pos;
        int32_t step = length - written < room ? length - written : room;
        memcpy(write_block->data + write_block->write_pos, bytes + written, static_cast<size_t>(step));
        write_block->write_pos += step;
        written += step;
        if (write_block->write_pos == LUMO_DATA_QUEUE_BLOCK_SIZE)
            write_block = nullptr;
    }
    return written;
}

int32_t lumo_data_queue::write_text(const char *text)
{
    return write(text, static_cast<int32_t>(strlen(text)));
}

int32_t lumo_data_queue::read_block(char *destination, int32_t capacity)
{
    if (!head)
        return 0;
    if (head->read_pos == head->write_pos) {
        if (head->next)
            lumo_log("Warning in lumo_data_queue::read_block(), top buffer empty in list of other buffers.",
                     LUMO_LOG_MISUSE, LUMO_SOURCE_NET);
        return 0;
    }
    int32_t copied = 0;
    while (copied < capacity) {
        private_socket_queue_buffer *block = head;
        int32_t available = block->write_pos - block->read_pos;
        int32_t step = capacity - copied < available ? capacity - copied : available;
        memcpy(destination + copied, block->data + block->read_pos, static_cast<size_t>(step));
        block->read_pos += step;
        copied += step;
        if (block->read_pos < block->write_pos)
            break;
        if (block->read_pos < LUMO_DATA_QUEUE_BLOCK_SIZE) {
            // The block still being written: it stays, and writing goes on after write_pos.
            if (block->next)
                lumo_log("Warning in lumo_data_queue::read_block(), more buffers in list than expected.",
                         LUMO_LOG_MISUSE, LUMO_SOURCE_NET);
            break;
        }
        // A full block whose bytes were all read is unlinked and pooled, and copying goes on with
        // the next block.
        head = block->next;
        if (block == write_block)
            write_block = nullptr;
        give_to_pool(block);
        block_count--;
        full = 0;
        if (!head)
            break;
    }
    return copied;
}

int lumo_data_queue::is_empty() const
{
    // Only head is examined: a head with a next block counts as holding bytes, since only the last
    // block can be partly written.
    return !head || (!head->next && head->read_pos == head->write_pos);
}

void lumo_data_queue::reset()
{
    while (head) {
        private_socket_queue_buffer *block = head;
        head = block->next;
        give_to_pool(block);
    }
    write_block = nullptr;
    block_count = 0;
    full = 0;
}
