#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/random_bytes.h"
#include "support/content_chunker.h"

// The lengths of the chunks of data, cut as a file reader does: a maximum chunk ahead, or the end.
static std::vector<int32_t> chunk_lengths(const std::string &data)
{
    std::vector<int32_t> lengths;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data.data());
    int64_t at = 0, size = (int64_t)data.size();
    while (at < size) {
        int64_t left = size - at;
        int at_end = left <= LUMO_CHUNK_MAXIMUM_BYTES;
        int32_t available = at_end ? (int32_t)left : LUMO_CHUNK_MAXIMUM_BYTES;
        int32_t length = lumo_next_chunk_length(bytes + at, available, at_end);
        EXPECT_GE(length, 1);
        EXPECT_LE(length, available);
        if (length < 1)
            break;
        lengths.push_back(length);
        at += length;
    }
    return lengths;
}

// The chunks by content, each as its bytes.
static std::multiset<std::string> chunks_of(const std::string &data)
{
    std::multiset<std::string> chunks;
    size_t at = 0;
    for (int32_t length : chunk_lengths(data)) {
        chunks.insert(data.substr(at, (size_t)length));
        at += (size_t)length;
    }
    return chunks;
}

TEST(ContentChunker, SameDataCutsAlikeAndTheTableIsFixed)
{
    std::string data = random_bytes(4 << 20, 1);
    std::vector<int32_t> lengths = chunk_lengths(data);
    EXPECT_EQ(lengths, chunk_lengths(std::string(data)));
    // The cuts are part of the chunk-list format: these were computed apart from this code, by a
    // separate script that made the table from its seed with splitmix64 and cut the same bytes.
    ASSERT_GE(lengths.size(), 4u);
    EXPECT_EQ((std::vector<int32_t>(lengths.begin(), lengths.begin() + 4)),
              (std::vector<int32_t>{74177, 67577, 84744, 72961}));
}

TEST(ContentChunker, LengthsStayWithinMinimumAndMaximumAndAverageNearTarget)
{
    std::string data = random_bytes(32 << 20, 2);
    std::vector<int32_t> lengths = chunk_lengths(data);
    for (size_t i = 0; i + 1 < lengths.size(); i++) {
        EXPECT_GE(lengths[i], LUMO_CHUNK_MINIMUM_BYTES) << "chunk " << i;
        EXPECT_LE(lengths[i], LUMO_CHUNK_MAXIMUM_BYTES) << "chunk " << i;
    }
    double average = (double)data.size() / (double)lengths.size();
    EXPECT_GT(average, 0.75 * LUMO_CHUNK_AVERAGE_BYTES);
    EXPECT_LT(average, 1.25 * LUMO_CHUNK_AVERAGE_BYTES);
}

// Data where no boundary is ever found is cut at the maximum.
TEST(ContentChunker, UniformDataIsCutAtTheMaximum)
{
    std::string data(1 << 20, '\0');
    data += std::string(1000, 'x');
    std::vector<int32_t> lengths = chunk_lengths(data);
    ASSERT_EQ(lengths.size(), 5u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(lengths[i], LUMO_CHUNK_MAXIMUM_BYTES);
    EXPECT_EQ(lengths[4], 1000);
}

TEST(ContentChunker, ShortDataAtTheEndIsOneChunk)
{
    std::string data = random_bytes(LUMO_CHUNK_MINIMUM_BYTES + 100, 3);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data.data());
    struct {
        int32_t available;
        int32_t expected;
    } cases[] = {{1, 1}, {100, 100}, {LUMO_CHUNK_MINIMUM_BYTES, LUMO_CHUNK_MINIMUM_BYTES}, {0, 0}, {-5, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(lumo_next_chunk_length(bytes, c.available, 1), c.expected) << c.available;
    int32_t length = lumo_next_chunk_length(bytes, (int32_t)data.size(), 1);
    EXPECT_GE(length, LUMO_CHUNK_MINIMUM_BYTES);
    EXPECT_LE(length, (int32_t)data.size());
}

// An edit moves only the boundaries near it: the chunks of the new version are nearly all
// chunks of the old one.
TEST(ContentChunker, BoundariesResynchroniseAfterAnEdit)
{
    const std::string old_data = random_bytes(16 << 20, 4);
    std::multiset<std::string> old_chunks = chunks_of(old_data);
    struct {
        const char *edit;
        std::string new_data;
        size_t most_new_chunks;
    } cases[] = {
        {"4 KiB overwritten", std::string(old_data).replace(5 << 20, 4096, random_bytes(4096, 5)), 2},
        {"1 MiB inserted", std::string(old_data).insert(7 << 20, random_bytes(1 << 20, 6)), 24},
        {"64 KiB deleted", std::string(old_data).erase(9 << 20, 65536), 2},
        {"1 MiB appended", old_data + random_bytes(1 << 20, 7), 20},
        {"ten 4 KiB overwrites", [&] {
             std::string data = old_data;
             for (int i = 0; i < 10; i++)
                 data.replace((size_t)(i * 1597 + 1) << 10, 4096, random_bytes(4096, 100 + i));
             return data;
         }(), 20},
    };
    for (const auto &c : cases) {
        std::multiset<std::string> new_chunks = chunks_of(c.new_data);
        size_t fresh = 0, fresh_bytes = 0;
        for (const std::string &chunk : new_chunks)
            if (old_chunks.count(chunk) == 0) {
                fresh++;
                fresh_bytes += chunk.size();
            }
        EXPECT_LE(fresh, c.most_new_chunks) << c.edit << ": " << fresh << " new chunks, " << fresh_bytes << " bytes";
        EXPECT_GT(new_chunks.size() - fresh, new_chunks.size() * 8 / 10) << c.edit;
    }
}
