#include "support/body_hasher.h"

#include <cstring>
#include <new>

lumo_hashing_worker::lumo_hashing_worker()
    : monitor(), thread(), buffers(nullptr), pieces(), first(0), queued(0), room_waiters(0), settle_waiters(0),
      unusable(0), stopping(0)
{
}

lumo_hashing_worker::~lumo_hashing_worker()
{
    if (thread.handle) {
        monitor.enter();
        stopping = 1;
        monitor.wake_all();
        monitor.leave();
        thread.join();
    }
    delete[] buffers;
}

// Under the monitor, so that hashers on several threads may share the worker.
int lumo_hashing_worker::start()
{
    if (thread.handle)
        return 1;
    if (!unusable) {
        buffers = new (std::nothrow) uint8_t[static_cast<size_t>(LUMO_HASH_PIECE_SIZE) * LUMO_HASH_QUEUE_PIECES];
        if (buffers && thread.start(run, this))
            return 1;
        delete[] buffers;
        buffers = nullptr;
    }
    unusable = 1;
    return 0;
}

int lumo_hashing_worker::hand_over(lumo_body_hasher *owner, const uint8_t *bytes, size_t length)
{
    if (!monitor.ready())
        return 0;
    monitor.enter();
    int started = start();
    monitor.leave();
    if (!started)
        return 0;
    while (length > 0) {
        size_t piece = length < static_cast<size_t>(LUMO_HASH_PIECE_SIZE) ? length : LUMO_HASH_PIECE_SIZE;
        queue_piece(owner, bytes, piece);
        bytes += piece;
        length -= piece;
    }
    return 1;
}

void lumo_hashing_worker::queue_piece(lumo_body_hasher *owner, const uint8_t *bytes, size_t length)
{
    monitor.enter();
    // Small pieces (of a chunked body) join the owner's last one while it waits its turn.
    int32_t last = (first + queued - 1) % LUMO_HASH_QUEUE_PIECES;
    lumo_hash_piece *waiting = queued >= 2 ? &pieces[last] : nullptr;
    if (waiting && waiting->owner == owner && waiting->length + length <= static_cast<size_t>(LUMO_HASH_PIECE_SIZE)) {
        memcpy(buffers + static_cast<size_t>(last) * LUMO_HASH_PIECE_SIZE + waiting->length, bytes, length);
        waiting->length += length;
        monitor.leave();
        return;
    }
    // A full ring is left to drain by half, so that the two threads do not wake each other for
    // every piece.
    if (queued == LUMO_HASH_QUEUE_PIECES) {
        room_waiters++;
        while (queued > LUMO_HASH_QUEUE_PIECES / 2)
            monitor.wait();
        room_waiters--;
    }
    int32_t next = (first + queued) % LUMO_HASH_QUEUE_PIECES;
    memcpy(buffers + static_cast<size_t>(next) * LUMO_HASH_PIECE_SIZE, bytes, length);
    pieces[next] = lumo_hash_piece{owner, length};
    queued++;
    owner->pending++;
    // The thread, which waits for an empty ring only, is woken once half of it is full: it then
    // hashes pieces in a row instead of going back to sleep after each one.
    if (queued == LUMO_HASH_QUEUE_PIECES / 2)
        monitor.wake_all();
    monitor.leave();
}

void lumo_hashing_worker::wait_for(const lumo_body_hasher *owner)
{
    monitor.enter();
    settle_waiters++;
    // The thread may be waiting for more before it starts on what is queued.
    if (owner->pending > 0)
        monitor.wake_all();
    while (owner->pending > 0)
        monitor.wait();
    settle_waiters--;
    monitor.leave();
}

// The oldest piece stays in the ring while it is hashed, so the receiver cannot write over it.
void lumo_hashing_worker::run(void *user_data)
{
    lumo_hashing_worker *self = static_cast<lumo_hashing_worker *>(user_data);
    self->monitor.enter();
    for (;;) {
        while (self->queued == 0 && !self->stopping)
            self->monitor.wait();
        if (self->queued == 0)
            break;
        lumo_hash_piece piece = self->pieces[self->first];
        const uint8_t *bytes = self->buffers + static_cast<size_t>(self->first) * LUMO_HASH_PIECE_SIZE;
        self->monitor.leave();
        int hashed = piece.owner->sha256.add(bytes, piece.length);
        self->monitor.enter();
        if (!hashed)
            piece.owner->failed = 1;
        piece.owner->pending--;
        self->first = (self->first + 1) % LUMO_HASH_QUEUE_PIECES;
        self->queued--;
        if ((self->room_waiters > 0 && self->queued <= LUMO_HASH_QUEUE_PIECES / 2) ||
            (self->settle_waiters > 0 && piece.owner->pending == 0))
            self->monitor.wake_all();
    }
    self->monitor.leave();
}

lumo_body_hasher::lumo_body_hasher() : sha256(), worker(nullptr), message_bytes(0), pending(0), failed(0) {}

lumo_body_hasher::~lumo_body_hasher() { settle(); }

void lumo_body_hasher::settle()
{
    if (worker)
        worker->wait_for(this);
}

int lumo_body_hasher::begin()
{
    settle();
    message_bytes = 0;
    failed = 0;
    return sha256.begin();
}

// Once a message has gone to the worker, the rest of it follows in order behind it.
int lumo_body_hasher::add(const void *bytes, size_t length)
{
    int beside = worker && message_bytes >= LUMO_HASH_INLINE_BYTES && sha256.state;
    message_bytes += static_cast<int64_t>(length);
    if (beside && worker->hand_over(this, static_cast<const uint8_t *>(bytes), length))
        return 1;
    return sha256.add(bytes, length);
}

int lumo_body_hasher::finish(uint8_t digest[LUMO_SHA256_SIZE])
{
    settle();
    int hashed = !failed;
    failed = 0;
    return sha256.finish(digest) && hashed;
}
