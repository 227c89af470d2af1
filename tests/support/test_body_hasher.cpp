#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex_bytes.h"
#include "platform/worker_thread.h"
#include "support/body_hasher.h"

namespace {

// Bytes that differ from piece to piece, so that a piece hashed twice, lost or out of order shows.
std::string sample(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (size_t i = 0; i < size; i++) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string sha256_of(const std::string &bytes)
{
    uint8_t digest[LUMO_SHA256_SIZE];
    EXPECT_EQ(1, lumo_sha256(bytes.data(), bytes.size(), digest));
    return hex_of(digest, sizeof digest);
}

void add_in_pieces(lumo_body_hasher *hasher, const std::string &bytes, size_t piece)
{
    for (size_t at = 0; at < bytes.size(); at += piece)
        ASSERT_EQ(1, hasher->add(bytes.data() + at, std::min(piece, bytes.size() - at)));
}

// Begins a message on the worker (none: on this thread) and adds the bytes in pieces.
void begin_with(lumo_body_hasher *hasher, lumo_hashing_worker *worker, const std::string &bytes, size_t piece)
{
    hasher->worker = worker;
    ASSERT_EQ(1, hasher->begin());
    add_in_pieces(hasher, bytes, piece);
}

std::string finished(lumo_body_hasher *hasher)
{
    uint8_t digest[LUMO_SHA256_SIZE];
    EXPECT_EQ(1, hasher->finish(digest));
    return hex_of(digest, sizeof digest);
}

const size_t piece_sizes[] = {1, 7, 1000, 4096, 65535, 65536, 65537, 100000, 200000, 1 << 20};

// A receiver on a thread of its own: hands the bytes over in pieces and finishes.
struct receiver {
    lumo_body_hasher *hasher;
    const std::string *bytes;
    size_t piece;
    std::string digest;
};

void receive(void *user_data)
{
    receiver *r = static_cast<receiver *>(user_data);
    r->hasher->begin();
    add_in_pieces(r->hasher, *r->bytes, r->piece);
    r->digest = finished(r->hasher);
}

} // namespace

TEST(BodyHasher, DigestIsTheOneThreadDigestForEveryPieceSize)
{
    const std::string bytes = sample(1024 * 1024 + 123);
    const std::string expected = sha256_of(bytes);
    lumo_hashing_worker worker;
    for (int beside = 0; beside < 2; beside++) {
        for (size_t piece : piece_sizes) {
            lumo_body_hasher hasher;
            begin_with(&hasher, beside ? &worker : nullptr, bytes, piece);
            EXPECT_EQ(expected, finished(&hasher)) << "piece " << piece << " beside " << beside;
        }
    }
    EXPECT_NE(nullptr, worker.thread.handle);
    EXPECT_EQ(0, worker.queued);
}

TEST(BodyHasher, SmallMessagesNeverStartTheThread)
{
    const std::string bytes = sample(LUMO_HASH_INLINE_BYTES);
    lumo_hashing_worker worker;
    lumo_body_hasher hasher;
    hasher.worker = &worker;
    for (int file = 0; file < 3; file++) {
        ASSERT_EQ(1, hasher.begin());
        add_in_pieces(&hasher, bytes, 4096);
        EXPECT_EQ(sha256_of(bytes), finished(&hasher));
    }
    EXPECT_EQ(nullptr, worker.thread.handle);
    EXPECT_EQ(nullptr, worker.buffers);
}

// A download written anew begins the hash again: nothing of the bytes handed over before counts,
// however many are still queued.
TEST(BodyHasher, BeginAgainDropsNothingIntoTheNextMessage)
{
    const std::string first = sample(1024 * 1024), second = sample(512 * 1024 + 5).substr(3);
    lumo_hashing_worker worker;
    lumo_body_hasher hasher;
    hasher.worker = &worker;
    for (size_t piece : piece_sizes) {
        ASSERT_EQ(1, hasher.begin());
        add_in_pieces(&hasher, first, piece);
        ASSERT_EQ(1, hasher.begin());
        add_in_pieces(&hasher, second, piece);
        EXPECT_EQ(sha256_of(second), finished(&hasher)) << "piece " << piece;
    }
}

// A continued download adds to the hash of the kept bytes, across the end of one try.
TEST(BodyHasher, ContinuedMessageAddsToTheKeptBytes)
{
    const std::string bytes = sample(3 * 1024 * 1024);
    lumo_hashing_worker worker;
    lumo_body_hasher hasher;
    begin_with(&hasher, &worker, bytes.substr(0, 1500000), 65536);
    hasher.settle();
    EXPECT_EQ(0, hasher.pending);
    add_in_pieces(&hasher, bytes.substr(1500000), 65536);
    EXPECT_EQ(sha256_of(bytes), finished(&hasher));
}

// A hasher dropped in the middle of a message (a cancelled download) leaves no piece in the queue,
// and the worker serves the next one as if it had never been.
TEST(BodyHasher, AbandonedMessageLeavesNothingQueued)
{
    const std::string bytes = sample(1024 * 1024);
    lumo_hashing_worker worker;
    for (size_t piece : piece_sizes) {
        {
            lumo_body_hasher abandoned;
            begin_with(&abandoned, &worker, bytes, piece);
        }
        EXPECT_EQ(0, worker.queued) << "piece " << piece;
        lumo_body_hasher next;
        begin_with(&next, &worker, bytes, piece);
        EXPECT_EQ(sha256_of(bytes), finished(&next)) << "piece " << piece;
    }
}

// A worker destroyed with pieces still queued hashes them first: its thread and buffers go.
TEST(BodyHasher, WorkerEndsAfterItsQueue)
{
    const std::string bytes = sample(2 * 1024 * 1024);
    lumo_body_hasher hasher;
    {
        lumo_hashing_worker worker;
        begin_with(&hasher, &worker, bytes, 65536);
    }
    EXPECT_EQ(0, hasher.pending);
    hasher.worker = nullptr;
    EXPECT_EQ(sha256_of(bytes), finished(&hasher));
}

// Receivers on several threads share the one worker and its few buffers: each waits while the
// queue is full, and each gets the digest of its own bytes.
TEST(BodyHasher, FullQueueBlocksThenDrainsForEveryReceiver)
{
    const int count = 4;
    std::vector<std::string> bodies;
    for (int i = 0; i < count; i++)
        bodies.push_back(sample(1024 * 1024 * (i + 2) + i).substr(static_cast<size_t>(i)));
    lumo_hashing_worker worker;
    lumo_body_hasher hashers[count];
    receiver receivers[count];
    lumo_thread threads[count];
    for (int i = 0; i < count; i++) {
        hashers[i].worker = &worker;
        receivers[i] = receiver{&hashers[i], &bodies[static_cast<size_t>(i)], piece_sizes[i * 2 + 3], ""};
        ASSERT_EQ(1, threads[i].start(receive, &receivers[i]));
    }
    for (int i = 0; i < count; i++) {
        threads[i].join();
        EXPECT_EQ(sha256_of(bodies[static_cast<size_t>(i)]), receivers[i].digest) << "receiver " << i;
        EXPECT_EQ(0, hashers[i].pending);
    }
    EXPECT_EQ(0, worker.queued);
}

TEST(BodyHasher, AddWithoutBeginFailsAsTheOneThreadHasherDoes)
{
    lumo_hashing_worker worker;
    lumo_body_hasher hasher;
    hasher.worker = &worker;
    const std::string bytes = sample(LUMO_HASH_INLINE_BYTES + 10);
    EXPECT_EQ(0, hasher.add(bytes.data(), bytes.size()));
    EXPECT_EQ(0, hasher.add(bytes.data(), bytes.size()));
    uint8_t digest[LUMO_SHA256_SIZE];
    EXPECT_EQ(0, hasher.finish(digest));
    EXPECT_EQ(nullptr, worker.thread.handle);
}
