#include "engine/file_patch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const int32_t KIB = 1024;

// A new file of chunks with these lengths, each of its own content (its SHA-256 names its
// number), and the chunks the installed file holds.
struct plan_fixture {
    std::vector<vnt_chunk> chunks;
    vnt_patch_plan plan;

    plan_fixture(const std::vector<int32_t> &lengths, const std::string &held)
    {
        int64_t offset = 0;
        for (size_t i = 0; i < lengths.size(); i++) {
            vnt_chunk chunk;
            chunk.offset = offset;
            chunk.length = lengths[i];
            memset(chunk.sha256, 0, sizeof chunk.sha256);
            chunk.sha256[0] = static_cast<uint8_t>(200 - i); // not in file order
            chunks.push_back(chunk);
            offset += lengths[i];
        }
        EXPECT_EQ(1, plan.start(chunks.data(), static_cast<int32_t>(chunks.size())));
        // Held at the other end of the installed file, so that a source is told from a position.
        for (size_t i = 0; i < held.size(); i++) {
            if (held[i] == 'H')
                plan.offer(1000000 + static_cast<int64_t>(i), chunks[i].length, chunks[i].sha256);
        }
    }

    // The requests of the plan as "first-last" chunk numbers.
    std::string spans() const
    {
        std::string text;
        for (int32_t i = 0; i < plan.count;) {
            if (plan.source[i] >= 0) {
                i++;
                continue;
            }
            int32_t span = plan.fetch_span(i);
            text += (text.empty() ? "" : " ") + std::to_string(i) + "-" + std::to_string(i + span - 1);
            i += span;
        }
        return text;
    }
};

TEST(PatchPlan, NeighboursAndShortGapsShareOneRequest)
{
    struct {
        const char *name;
        std::vector<int32_t> lengths;
        const char *held; // per chunk: H held by the installed file, F to fetch
        const char *spans;
        int64_t reused;
        int64_t fetched;
        int32_t requests;
    } cases[] = {
        {"all held", {64 * KIB, 64 * KIB, 10}, "HHH", "", 128 * KIB + 10, 0, 0},
        {"none held", {64 * KIB, 64 * KIB, 10}, "FFF", "0-2", 0, 128 * KIB + 10, 1},
        {"first chunk", {64 * KIB, 64 * KIB, 64 * KIB}, "FHH", "0-0", 128 * KIB, 64 * KIB, 1},
        {"last chunk, short", {64 * KIB, 64 * KIB, 100}, "HHF", "2-2", 128 * KIB, 100, 1},
        {"adjacent", {64 * KIB, 64 * KIB, 64 * KIB, 64 * KIB}, "HFFH", "1-2", 128 * KIB, 128 * KIB, 1},
        {"gap under 64 KiB", {64 * KIB, 16 * KIB, 47 * KIB, 64 * KIB}, "FHHF", "0-3", 0, 191 * KIB, 1},
        {"gap of 64 KiB less a byte", {20 * KIB, 64 * KIB - 1, 20 * KIB}, "FHF", "0-2", 0, 104 * KIB - 1, 1},
        {"gap of exactly 64 KiB", {20 * KIB, 32 * KIB, 32 * KIB, 20 * KIB}, "FHHF", "0-0 3-3", 64 * KIB, 40 * KIB, 2},
        {"gap over 64 KiB", {20 * KIB, 100 * KIB, 20 * KIB}, "FHF", "0-0 2-2", 100 * KIB, 40 * KIB, 2},
        {"short gap at the end stays held", {20 * KIB, 16 * KIB}, "FH", "0-0", 16 * KIB, 20 * KIB, 1},
        {"chain of short gaps", {20 * KIB, 16 * KIB, 20 * KIB, 16 * KIB, 20 * KIB}, "FHFHF", "0-4", 0, 92 * KIB, 1},
        {"two places", {64 * KIB, 64 * KIB, 64 * KIB, 64 * KIB, 64 * KIB}, "FHHHF", "0-0 4-4", 192 * KIB, 128 * KIB,
         2},
    };
    for (const auto &c : cases) {
        plan_fixture fixture(c.lengths, c.held);
        EXPECT_EQ(c.spans, fixture.spans()) << c.name;
        int64_t reused, fetched;
        int32_t requests;
        fixture.plan.totals(&reused, &fetched, &requests);
        EXPECT_EQ(c.reused, reused) << c.name;
        EXPECT_EQ(c.fetched, fetched) << c.name;
        EXPECT_EQ(c.requests, requests) << c.name;
    }
}

TEST(PatchPlan, AnInstalledChunkServesEveryNewChunkOfItsContentAndLength)
{
    std::vector<vnt_chunk> chunks(4);
    for (int32_t i = 0; i < 4; i++) {
        chunks[i].offset = 20000 * i;
        chunks[i].length = 20000;
        memset(chunks[i].sha256, 7, sizeof chunks[i].sha256); // the same content four times
    }
    chunks[3].length = 19999; // ... but the last is shorter: another chunk whatever its hash says
    vnt_patch_plan plan;
    ASSERT_EQ(1, plan.start(chunks.data(), 4));
    uint8_t other[32];
    memset(other, 8, sizeof other);
    plan.offer(5, 20000, other); // not in the new file
    plan.offer(40000, 20000, chunks[0].sha256);
    plan.offer(90000, 20000, chunks[0].sha256); // the first holder stays
    EXPECT_EQ(40000, plan.source[0]);
    EXPECT_EQ(40000, plan.source[1]);
    EXPECT_EQ(40000, plan.source[2]);
    EXPECT_EQ(-1, plan.source[3]);
    plan.offer(7, 19999, chunks[0].sha256); // the shorter one has a holder of its own length
    EXPECT_EQ(7, plan.source[3]);
    EXPECT_EQ(40000, plan.source[0]);
}

TEST(PatchPlan, EmptyPlanHasNothingToDo)
{
    vnt_patch_plan plan;
    ASSERT_EQ(1, plan.start(nullptr, 0));
    int64_t reused, fetched;
    int32_t requests;
    plan.totals(&reused, &fetched, &requests);
    EXPECT_EQ(0, reused + fetched + requests);
}

// One patch, even of the largest file a list can name and a list of the shortest chunks, fits the
// budget of the patches at once; files of 128 MiB patch eight at a time within it.
TEST(PatchMemory, BoundedByTheListTheFileAllows)
{
    struct {
        int64_t size;
        int64_t at_least;
        int64_t at_most;
    } cases[] = {
        {8 << 20, 786432, 1 << 20},
        {128 << 20, 1 << 20, VNT_PATCH_MEMORY_BUDGET / 8},
        {2147483647, 12 << 20, VNT_PATCH_MEMORY_BUDGET},
    };
    for (const auto &c : cases) {
        EXPECT_GE(vnt_file_patch_memory(c.size), c.at_least) << c.size;
        EXPECT_LE(vnt_file_patch_memory(c.size), c.at_most) << c.size;
    }
}

} // namespace
