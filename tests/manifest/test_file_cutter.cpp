#include "manifest/file_chunks.h"
#include "support/content_chunker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Each chunk as "offset length first-hash-byte".
int record_chunk(void *chunks, int64_t offset, int32_t length, const uint8_t sha256[32])
{
    static_cast<std::vector<std::string> *>(chunks)->push_back(std::to_string(offset) + " " + std::to_string(length) +
                                                                " " + std::to_string(sha256[0]));
    return 1;
}

FILE *file_of(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(size);
    for (auto &byte : bytes)
        byte = static_cast<unsigned char>(random());
    FILE *file = tmpfile();
    if (size > 0) {
        EXPECT_EQ(size, fwrite(bytes.data(), 1, size, file));
    }
    return file;
}

// Cut in steps of any size, a file gives the chunks of the cut in one go.
TEST(FileCutter, StepsGiveTheChunksOfTheWholeCut)
{
    const size_t sizes[] = {0, 1000, 3 << 20};
    const int64_t steps[] = {1, 100000, 1 << 20, INT64_MAX};
    for (size_t size : sizes) {
        FILE *file = file_of(size, static_cast<unsigned>(size));
        std::vector<std::string> whole;
        ASSERT_EQ(1, vnt_cut_file_chunks(file, record_chunk, &whole));
        for (int64_t step : steps) {
            vnt_file_cutter cutter;
            std::vector<std::string> stepped;
            ASSERT_EQ(1, cutter.begin(file, -1));
            int result, calls = 0;
            while ((result = cutter.step(step, record_chunk, &stepped)) == 0)
                calls++;
            EXPECT_EQ(1, result) << size << " " << step;
            EXPECT_EQ(whole, stepped) << size << " " << step;
            // A step cuts what one buffer of two maximum chunks holds at most beyond its bytes.
            if (step == 1) {
                EXPECT_GE(calls, static_cast<int>(size / (2 * LUMO_CHUNK_MAXIMUM_BYTES))) << size;
            }
            if (step == INT64_MAX) {
                EXPECT_EQ(0, calls) << size;
            }
        }
        fclose(file);
    }
}

int abort_at_second(void *count, int64_t, int32_t, const uint8_t *)
{
    return ++*static_cast<int *>(count) < 2;
}

TEST(FileCutter, AnAbortEndsTheCut)
{
    FILE *file = file_of(2 << 20, 7);
    vnt_file_cutter cutter;
    int count = 0;
    ASSERT_EQ(1, cutter.begin(file, -1));
    EXPECT_EQ(-1, cutter.step(INT64_MAX, abort_at_second, &count));
    EXPECT_EQ(2, count);
    fclose(file);
}

// Appends 4 KiB to the file that a cut reads, and leaves the cut where it was.
int grow(FILE *file)
{
    static const char more[4096] = {1};
    long at = ftell(file);
    return at >= 0 && fseek(file, 0, SEEK_END) == 0 && fwrite(more, 1, sizeof more, file) == sizeof more &&
           fflush(file) == 0 && fseek(file, at, SEEK_SET) == 0;
}

// A cut of a given size (the size the file had when it was opened) ends there, as the cut of a
// file of just those bytes does, while the file grows on between its steps.
TEST(FileCutter, ASizedCutEndsAtThatSizeWhileTheFileGrows)
{
    struct sized_cut {
        size_t size;   // of the file
        int64_t bound; // given to begin
    };
    const sized_cut cases[] = {{0, 0}, {1000, 0}, {1000, 999}, {3 << 20, 3 << 20}, {3 << 20, (2 << 20) + 17},
                               {1000, 5000}};
    for (const sized_cut &c : cases) {
        size_t kept = c.bound < static_cast<int64_t>(c.size) ? static_cast<size_t>(c.bound) : c.size;
        FILE *prefix = file_of(kept, 11); // the same bytes as the first of file_of(c.size, 11)
        std::vector<std::string> expected;
        ASSERT_EQ(1, vnt_cut_file_chunks(prefix, record_chunk, &expected));
        fclose(prefix);
        FILE *file = file_of(c.size, 11);
        std::vector<std::string> cut;
        vnt_file_cutter cutter;
        ASSERT_EQ(1, cutter.begin(file, c.bound));
        int result = 0;
        for (int steps = 0; steps < 1000 && (result = cutter.step(1 << 16, record_chunk, &cut)) == 0; steps++)
            ASSERT_EQ(1, grow(file));
        EXPECT_EQ(1, result) << c.size << " " << c.bound;
        EXPECT_EQ(expected, cut) << c.size << " " << c.bound;
        fclose(file);
    }
}

} // namespace
