// The SHA-256 of a download's body, taken as the body is written, on the receiving thread or,
// for large bodies in a run that checks release signatures, on a second thread beside it.
//
// A lumo_hashing_worker is that second thread with a bounded queue of LUMO_HASH_QUEUE_PIECES
// buffers of LUMO_HASH_PIECE_SIZE bytes (the downloader's read size), shared by every hasher that
// names it. A hasher hands it copies of the pieces once its message has grown past
// LUMO_HASH_INLINE_BYTES (smaller files never wait for another thread), and blocks only when the
// queue is full, until half of it is hashed. The thread, woken once half the queue is full (or
// when a hasher waits for its pieces), hashes pieces in a row. The thread and its buffers are
// made at the first piece handed over and go when the worker is destroyed; if they cannot be
// made, every hasher hashes on its own thread.
//
// begin, finish and the destructor first wait until none of the hasher's own pieces is queued,
// so a message begun again never takes a byte of the one before, and a hasher may go once it
// has said so. Only one thread calls a given hasher's functions; hashers on several threads may
// share one worker.
//
//     lumo_body_hasher hasher;        // hasher.worker = &worker to hash beside the receiver
//     hasher.begin();
//     hasher.add(bytes, length);      // any number of times
//     hasher.finish(digest);          // 32 bytes; begin again before reuse
#ifndef FERNWHEEL_SUPPORT_BODY_HASHER_H
#define FERNWHEEL_SUPPORT_BODY_HASHER_H

#include <cstddef>
#include <cstdint>

#include "platform/crypto.h"
#include "platform/worker_thread.h"

const int32_t LUMO_HASH_PIECE_SIZE = 65536;
const int32_t LUMO_HASH_QUEUE_PIECES = 16;
const int64_t LUMO_HASH_INLINE_BYTES = 4 * LUMO_HASH_PIECE_SIZE;

class lumo_body_hasher;

struct lumo_hash_piece {
    lumo_body_hasher *owner;
    size_t length;
};

class lumo_hashing_worker {
public:
    lumo_monitor monitor;
    lumo_thread thread;
    uint8_t *buffers;    // LUMO_HASH_QUEUE_PIECES buffers one after another; null before the start
    lumo_hash_piece pieces[LUMO_HASH_QUEUE_PIECES]; // a ring: the oldest first, being hashed
    int32_t first;       // ring index of the oldest queued piece
    int32_t queued;      // pieces in the ring, the one being hashed included
    int32_t room_waiters;   // hashers waiting for the ring to drain
    int32_t settle_waiters; // hashers waiting for their pieces to be hashed
    int32_t unusable;    // the thread or its buffers could not be made
    int32_t stopping;    // the thread ends once the ring is empty

    lumo_hashing_worker();
    // Hashes what is queued, ends the thread and frees the buffers.
    ~lumo_hashing_worker();
    lumo_hashing_worker(const lumo_hashing_worker &) = delete;
    lumo_hashing_worker &operator=(const lumo_hashing_worker &) = delete;

    // Queues copies of the bytes for owner, waiting while the ring is full: 1, or 0 when there is
    // no thread to hash them (nothing queued: the caller hashes them itself).
    int hand_over(lumo_body_hasher *owner, const uint8_t *bytes, size_t length);
    // Waits until no piece of owner is queued.
    void wait_for(const lumo_body_hasher *owner);

private:
    int start(); // held: the thread running, else started now; 1, or 0 when it cannot be
    void queue_piece(lumo_body_hasher *owner, const uint8_t *bytes, size_t length);
    static void run(void *worker);
};

class lumo_body_hasher {
public:
    lumo_sha256_hasher sha256;
    lumo_hashing_worker *worker; // null: every byte is hashed on the caller's thread
    int64_t message_bytes;       // added since begin
    int32_t pending;             // pieces queued on worker (under its monitor)
    int32_t failed;              // a piece of this message could not be hashed

    lumo_body_hasher();
    ~lumo_body_hasher();
    lumo_body_hasher(const lumo_body_hasher &) = delete;
    lumo_body_hasher &operator=(const lumo_body_hasher &) = delete;

    // lumo_sha256_hasher's begin, add and finish, with the worker's pieces settled first.
    int begin();
    int add(const void *bytes, size_t length);
    int finish(uint8_t digest[LUMO_SHA256_SIZE]);
    // Waits until every byte added so far is hashed.
    void settle();
};

#endif
