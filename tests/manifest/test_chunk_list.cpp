/*
 * Tests for the chunk-list format, the file chunker and the list writer. Lists are built here byte
 * by byte (a 20-byte header of magic, file size and count, then 36-byte records of length and
 * hash) and fed to vnt_parse_chunk_list with the log redirected into a vector, so each refusal can
 * be matched to the exact message it logs. The file tests cut real files on disk and check each
 * cut against lumo_next_chunk_length run over the same bytes in memory. The writer tests check its
 * output against the same layout and parse it back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/random_bytes.h"
#include "manifest/chunk_list.h"
#include "manifest/file_chunks.h"
#include "manifest/test_files.h"
#include "platform/crypto.h"
#include "support/content_chunker.h"
#include "support/log.h"

// Writes the low count bytes of value, least significant first; for example 0x0102 with count 4
// gives 02 01 00 00.
static std::string little_endian(uint64_t value, int count)
{
    std::string bytes;
    for (int i = 0; i < count; i++, value >>= 8)
        bytes += (char)(uint8_t)value;
    return bytes;
}

// A list as the format lays it out, with the given header values and one record per length
// (each record's hash made from its number).
static std::string list_bytes(uint64_t file_size, uint64_t count, const std::vector<uint32_t> &lengths,
                              const char *magic = "FWCHUNK1")
{
    // The header is always 20 bytes: 8 of magic, 8 of file size and 4 of count, so a list of n
    // records is 20 + 36 * n bytes long. Only the first 8 bytes of magic are used. The count is
    // passed separately so that a test can claim more or fewer records than it writes.
    std::string bytes = std::string(magic, 8) + little_endian(file_size, 8) + little_endian(count, 4);
    for (size_t i = 0; i < lengths.size(); i++)
        bytes += little_endian(lengths[i], 4) + std::string(32, (char)(i + 1));
    return bytes;
}

static std::string list_bytes(uint64_t file_size, const std::vector<uint32_t> &lengths)
{
    return list_bytes(file_size, lengths.size(), lengths);
}

// Shared by every parse call and cleared at its start, so it holds only the messages of the last
// parse.
static std::vector<std::string> logged;

static void keep_message(void *, const char *message, int32_t, int32_t) { logged.push_back(message); }

// Parses bytes with every message kept: the result, the list, and what was logged.
static int parse(const std::string &bytes, int64_t listed_size, vnt_chunk_list *list)
{
    logged.clear();
    // The sink is removed again after the call, so logging outside parse never reaches the vector.
    lumo_log_set_mask(0);
    lumo_log_set_sink(keep_message, nullptr);
    int result = vnt_parse_chunk_list(reinterpret_cast<const uint8_t *>(bytes.data()), (int64_t)bytes.size(),
                                      listed_size, list);
    lumo_log_set_sink(nullptr, nullptr);
    return result;
}

// The expected numbers below imply that MIN is 16,384; for example, 8 << 20 bytes allow 512
// minimum chunks plus one, 513 records.
static const uint32_t MIN = LUMO_CHUNK_MINIMUM_BYTES, MAX = LUMO_CHUNK_MAXIMUM_BYTES;

TEST(ChunkList, ValidListParsesWithOffsets)
{
    vnt_chunk_list list;
    // The offsets are not stored in the bytes; the parser adds up the lengths to get them, so the
    // records give offsets 0, MIN and MIN + MAX.
    std::string bytes = list_bytes(MIN + MAX + 5, {MIN, MAX, 5});
    ASSERT_EQ(parse(bytes, MIN + MAX + 5, &list), 1);
    EXPECT_TRUE(logged.empty());
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(list.file_size, MIN + MAX + 5);
    EXPECT_EQ(list.chunks[0].offset, 0);
    EXPECT_EQ(list.chunks[1].offset, MIN);
    EXPECT_EQ(list.chunks[2].offset, MIN + MAX);
    EXPECT_EQ(list.chunks[2].length, 5);
    // Record 1 was written with 32 bytes of value 2 by list_bytes, so this checks that the hashes
    // are copied in order.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(list.chunks[1].sha256), 32), std::string(32, '\2'));
}

TEST(ChunkList, SizeLimitIsOneRecordPerMinimumChunkAndOneMore)
{
    // The limit is 20 + 36 * (size / MIN + 1), and a negative size gives 0, so no list can match
    // it.
    EXPECT_EQ(vnt_chunk_list_size_limit(0), 20 + 36);
    EXPECT_EQ(vnt_chunk_list_size_limit(8 << 20), 20 + 36 * 513);
    EXPECT_EQ(vnt_chunk_list_size_limit((int64_t)1 << 30), 20 + 36 * 65537);
    EXPECT_EQ(vnt_chunk_list_size_limit(-1), 0);
}

// Lists that lie, each refused with one message naming the reason, the list left empty.
TEST(ChunkList, LyingListsAreRefusedWithTheirReason)
{
    // size is 3 * 16,384 + 10 = 49,162, so valid has four records and is 20 + 4 * 36 = 164 bytes
    // long; the lengths 163, 165 and 92 in the messages follow from this.
    const int64_t size = 3 * (int64_t)MIN + 10;
    const std::string valid = list_bytes(size, {MIN, MIN, MIN, 10});
    // This is 36 million bytes of records that fit the claimed count; it must still be refused,
    // because 49,162 bytes allow at most 4 records.
    std::string million_present = list_bytes(size, 1000000, {});
    million_present.append(36 * (size_t)1000000, '\x01');
    struct {
        const char *lie;
        std::string bytes;
        int64_t listed_size;
        const char *message;
    } cases[] = {
        {"empty", "", size, "Error in vnt_parse_chunk_list(), not a chunk list, length 0."},
        {"header cut short", valid.substr(0, 19), size, "Error in vnt_parse_chunk_list(), not a chunk list, length 19."},
        {"wrong magic", list_bytes(size, 4, {MIN, MIN, MIN, 10}, "FWCHUNK2"), size,
         "Error in vnt_parse_chunk_list(), not a chunk list, length 164."},
        {"another file size", valid, size + 1,
         "Error in vnt_parse_chunk_list(), the list is for another file size, listed size 49163."},
        {"negative listed size", valid, -1, "Error in vnt_parse_chunk_list(), the list is for another file size, listed size -1."},
        {"no records", list_bytes(size, {}), size, "Error in vnt_parse_chunk_list(), chunk count out of range for the file size: 0."},
        {"a million records claimed", list_bytes(size, 1000000, {MIN, MIN, MIN, 10}), size,
         "Error in vnt_parse_chunk_list(), chunk count out of range for the file size: 1000000."},
        {"a million records present", million_present, size,
         "Error in vnt_parse_chunk_list(), chunk count out of range for the file size: 1000000."},
        {"most records claimed, few present", list_bytes(size, 4, {MIN, MIN}), size,
         "Error in vnt_parse_chunk_list(), length does not match the chunk count: 92."},
        {"truncated by a byte", valid.substr(0, valid.size() - 1), size,
         "Error in vnt_parse_chunk_list(), length does not match the chunk count: 163."},
        {"trailing byte", valid + "x", size, "Error in vnt_parse_chunk_list(), length does not match the chunk count: 165."},
        {"a zero length", list_bytes(size, {MIN, MIN, 0, MIN + 10}), size,
         "Error in vnt_parse_chunk_list(), chunk length out of range in record 2."},
        {"over the maximum", list_bytes(MAX + 1, {MAX + 1}), MAX + 1,
         "Error in vnt_parse_chunk_list(), chunk length out of range in record 0."},
        {"under the minimum before the last", list_bytes(size, {MIN, 10, MIN, MIN}), size,
         "Error in vnt_parse_chunk_list(), chunk shorter than the minimum before the last, in record 1."},
        {"lengths past the size", list_bytes(size, {MIN, MIN, MIN, 11}), size,
         "Error in vnt_parse_chunk_list(), chunks longer than the file, from record 3."},
        {"lengths short of the size", list_bytes(size, {MIN, MIN, MIN, 9}), size,
         "Error in vnt_parse_chunk_list(), chunks shorter than the file by 1."},
        {"lengths wrapping 32 bits", list_bytes(size, {MIN, MIN, MIN, 0xffffffffu}), size,
         "Error in vnt_parse_chunk_list(), chunk length out of range in record 3."},
    };
    for (const auto &c : cases) {
        vnt_chunk_list list;
        // The list is filled before each case so that a refusal is seen to empty the list rather
        // than leave the earlier result in place.
        ASSERT_EQ(parse(valid, size, &list), 1); // a list held from before is emptied by a refusal
        EXPECT_EQ(parse(c.bytes, c.listed_size, &list), 0) << c.lie;
        EXPECT_EQ(logged, std::vector<std::string>{c.message}) << c.lie;
        EXPECT_EQ(list.count, 0) << c.lie;
        EXPECT_EQ(list.chunks, nullptr) << c.lie;
        EXPECT_EQ(list.file_size, 0) << c.lie;
    }
}

// A list as long as its size allows parses (the bound is not one record too tight).
TEST(ChunkList, MostRecordsTheSizeAllows)
{
    // Forty minimum chunks and a 7-byte tail: 40 * MIN + 7 divided by MIN is 40, plus one makes 41
    // records, and 20 + 36 * 41 = 1,496 bytes, exactly the limit.
    const int64_t size = 40 * (int64_t)MIN + 7;
    std::vector<uint32_t> lengths(40, MIN);
    lengths.push_back(7);
    std::string bytes = list_bytes(size, lengths);
    EXPECT_EQ((int64_t)bytes.size(), vnt_chunk_list_size_limit(size));
    vnt_chunk_list list;
    EXPECT_EQ(parse(bytes, size, &list), 1);
    EXPECT_EQ(list.count, 41);
}

struct cut_chunk {
    int64_t offset;
    int32_t length;
    std::string sha256;
};

// Collects each chunk the cutter reports and returns 1 so that cutting goes on.
static int keep_chunk(void *user_data, int64_t offset, int32_t length, const uint8_t sha256[32])
{
    static_cast<std::vector<cut_chunk> *>(user_data)->push_back(
        {offset, length, std::string(reinterpret_cast<const char *>(sha256), 32)});
    return 1;
}

static std::string sha256_of(const std::string &bytes)
{
    uint8_t digest[32];
    EXPECT_EQ(lumo_sha256(bytes.data(), bytes.size(), digest), 1);
    return std::string(reinterpret_cast<const char *>(digest), 32);
}

// The file reader cuts where the chunker does on the whole data in memory, and hashes each chunk.
TEST(FileChunks, CutsAFileAsTheChunkerCutsItsBytes)
{
    test_folder folder;
    std::string data = random_bytes((5 << 20) + 12345, 11);
    write_file(folder.file("big"), data);
    FILE *file = fopen(folder.file("big").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // The cutter must rewind on its own; without that, its first offset would be 1,000 and not 0.
    fseek(file, 1000, SEEK_SET); // read from the start wherever the file stands
    std::vector<cut_chunk> chunks;
    EXPECT_EQ(vnt_cut_file_chunks(file, keep_chunk, &chunks), 1);
    fclose(file);
    int64_t at = 0;
    for (const cut_chunk &chunk : chunks) {
        EXPECT_EQ(chunk.offset, at);
        size_t left = data.size() - (size_t)at;
        // The chunker sees at most MAX bytes at a time, and it is told it is at the end of the
        // data only when the rest fits, which mirrors how the reader must feed it.
        int at_end = left <= (size_t)LUMO_CHUNK_MAXIMUM_BYTES;
        int32_t expected = lumo_next_chunk_length(reinterpret_cast<const uint8_t *>(data.data()) + at,
                                                  at_end ? (int32_t)left : LUMO_CHUNK_MAXIMUM_BYTES, at_end);
        ASSERT_EQ(chunk.length, expected) << "at " << at;
        EXPECT_EQ(chunk.sha256, sha256_of(data.substr((size_t)at, (size_t)chunk.length)));
        at += chunk.length;
    }
    EXPECT_EQ(at, (int64_t)data.size());
    EXPECT_GT(chunks.size(), 40u);
}

static int stop_at_third(void *user_data, int64_t, int32_t, const uint8_t *)
{
    // Returns 1 on the first two calls and 0 on the third, so the cut stops after three chunks and
    // reports failure.
    return ++*static_cast<int *>(user_data) < 3;
}

TEST(FileChunks, EmptyFileAbortAndReadError)
{
    test_folder folder;
    write_file(folder.file("empty"), "");
    write_file(folder.file("big"), random_bytes(1 << 20, 12));
    std::vector<cut_chunk> chunks;
    FILE *empty = fopen(folder.file("empty").c_str(), "rb");
    EXPECT_EQ(vnt_cut_file_chunks(empty, keep_chunk, &chunks), 1);
    EXPECT_TRUE(chunks.empty());
    fclose(empty);
    int calls = 0;
    FILE *big = fopen(folder.file("big").c_str(), "rb");
    EXPECT_EQ(vnt_cut_file_chunks(big, stop_at_third, &calls), 0);
    EXPECT_EQ(calls, 3);
    fclose(big);
#ifndef _WIN32
    // On Linux, opening a directory for reading succeeds but every read fails, so this gives a
    // read error without any special setup.
    FILE *directory = fopen(folder.path.c_str(), "rb"); // opens, but every read fails
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(vnt_cut_file_chunks(directory, keep_chunk, &chunks), 0);
    fclose(directory);
#endif
}

// The writer's output is the format byte for byte and parses back as the file's chunks.
TEST(ChunkListWriter, WritesTheFormatAndParsesBack)
{
    test_folder folder;
    std::string data = random_bytes((3 << 20) + 77, 13);
    write_file(folder.file("big"), data);
    FILE *file = fopen(folder.file("big").c_str(), "rb");
    FILE *output = fopen(folder.file("list").c_str(), "wb");
    // The same FILE is read twice, by the writer and then by the cutter, which relies on both of
    // them reading from the start.
    ASSERT_EQ(vnt_write_chunk_list(file, (int64_t)data.size(), output), 1);
    fclose(output);
    std::vector<cut_chunk> chunks;
    ASSERT_EQ(vnt_cut_file_chunks(file, keep_chunk, &chunks), 1);
    fclose(file);
    // The list written for this file must be exactly the header and one record per chunk, with the
    // hashes the cutter found.
    std::string expected = "FWCHUNK1" + little_endian(data.size(), 8) + little_endian(chunks.size(), 4);
    for (const cut_chunk &chunk : chunks)
        expected += little_endian((uint32_t)chunk.length, 4) + chunk.sha256;
    std::string written = read_whole_file(folder.file("list"));
    EXPECT_EQ(written, expected);
    vnt_chunk_list list;
    ASSERT_EQ(parse(written, (int64_t)data.size(), &list), 1);
    ASSERT_EQ(list.count, (int32_t)chunks.size());
    for (int32_t i = 0; i < list.count; i++) {
        EXPECT_EQ(list.chunks[i].offset, chunks[i].offset);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(list.chunks[i].sha256), 32), chunks[i].sha256);
    }
}

// A file of another size than said (one that changed since it was measured) gets no list.
TEST(ChunkListWriter, RefusesAFileOfAnotherSize)
{
    test_folder folder;
    write_file(folder.file("big"), random_bytes(1 << 20, 14));
    write_file(folder.file("empty"), "");
    struct {
        const char *file;
        int64_t said_size;
    } cases[] = {{"big", (1 << 20) + 1}, {"big", (1 << 20) - 1}, {"big", 1000}, {"empty", 0}};
    for (const auto &c : cases) {
        FILE *file = fopen(folder.file(c.file).c_str(), "rb");
        FILE *output = fopen(folder.file("list").c_str(), "wb");
        // The empty file said to be 0 bytes long is refused too, just as the parser refuses a list
        // with no records.
        EXPECT_EQ(vnt_write_chunk_list(file, c.said_size, output), 0) << c.file << " " << c.said_size;
        fclose(output);
        fclose(file);
        // After a refusal the output file holds nothing, not even a header.
        EXPECT_EQ(read_whole_file(folder.file("list")), "") << c.file << " " << c.said_size;
    }
}
