// A first-in first-out byte queue made of a singly linked list of fixed-size blocks.
//
// Writing fills the last block from start to end and appends a new block when it is full;
// queued bytes are never moved. Reading takes bytes from the head block and releases a block
// once all of its bytes have been read. Released blocks go to one process-wide free block pool,
// shared by every queue without a lock (the program runs on one thread), and are reused before
// the heap is asked for more; pooled blocks are never given back to the heap.
//
// Invariants: only the last block can be partly written, and write_block, when set, is that
// last block; bytes are read from head, from its read_pos up to its write_pos.
#ifndef FERNWHEEL_HTTP_DATA_QUEUE_H
#define FERNWHEEL_HTTP_DATA_QUEUE_H

#include <cstdint>

const int32_t LUMO_DATA_QUEUE_BLOCK_SIZE = 4072;

struct private_socket_queue_buffer {
    int32_t write_pos; // bytes written into data so far; the block is full at LUMO_DATA_QUEUE_BLOCK_SIZE
    int32_t read_pos;  // bytes of data already read; never above write_pos
    private_socket_queue_buffer *next; // next block of the queue, or of the free block pool
    char data[LUMO_DATA_QUEUE_BLOCK_SIZE];

    // The first block of the free block pool, or a new one from the heap when the pool is empty,
    // with write_pos, read_pos and next 0 and data[0] 0. Null when the allocation fails.
    static private_socket_queue_buffer *get_buffer();
};

class lumo_data_queue {
public:
    private_socket_queue_buffer *head;        // the block that is read
    private_socket_queue_buffer *write_block; // the block being filled; null when the last block is full or there is none
    int32_t max_blocks;  // limit on block_count; 0 or less means no limit
    int32_t block_count; // blocks in the list
    int32_t full;        // the last write stopped at the block limit; cleared when a block is added or released

    explicit lumo_data_queue(int32_t max_blocks = 0);
    // Gives every block back to the free block pool.
    ~lumo_data_queue();
    lumo_data_queue(const lumo_data_queue &) = delete;
    lumo_data_queue &operator=(const lumo_data_queue &) = delete;

    // Queues bytes; returns how many were queued: fewer than length only at the block limit
    // (full is then set) or when no block could be allocated (logged).
    int32_t write(const char *bytes, int32_t length);
    // write() of the text's characters, without its NUL.
    int32_t write_text(const char *text);
    // Moves up to capacity queued bytes into destination; the count moved, 0 when none is queued.
    int32_t read_block(char *destination, int32_t capacity);
    // 1 when no unread byte is queued, else 0.
    int is_empty() const;
    // Gives every block to the free block pool and empties the queue; max_blocks stays.
    void reset();
    // reset(), for an owner that is being released.
    void release_blocks() { reset(); }
    // Appends a block from get_buffer() to the list: 1 done; 0 at the block limit (full is set)
    // or when no block could be had (logged).
    int try_create_new_buffer();
};

#endif
