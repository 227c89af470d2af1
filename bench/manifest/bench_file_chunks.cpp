// Cutting and hashing a whole file as the publisher and the updater do (vnt_cut_file_chunks: reads
// through its one bounded buffer, cuts, hashes each chunk), on one core, for a 1 GiB file of
// random bytes read from the page cache. The file is made in the current folder (or in
// FERNWHEEL_BENCH_DIR) and removed at the end. Prints bytes per second of the process's processor
// time (reading included; on a shared machine the wall time says more of the neighbours) and the
// chunk list's size per GiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "manifest/chunk_list.h"
#include "manifest/file_chunks.h"

namespace {

const int64_t file_bytes = 1LL << 30;

std::string file_path()
{
    const char *folder = getenv("FERNWHEEL_BENCH_DIR");
    return std::string(folder ? folder : ".") + "/bench_file_chunks.tmp";
}

int make_file(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    std::vector<uint64_t> block(1 << 17);
    uint64_t state = 99;
    for (int64_t written = 0; written < file_bytes; written += (int64_t)(block.size() * 8)) {
        for (uint64_t &word : block) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            word = state ^ (state >> 29);
        }
        fwrite(block.data(), 8, block.size(), file);
    }
    return fclose(file) == 0;
}

int count_chunk(void *chunks, int64_t, int32_t, const uint8_t *)
{
    ++*static_cast<int64_t *>(chunks);
    return 1;
}

void CutAndHashFile(benchmark::State &state)
{
    const std::string path = file_path();
    if (!make_file(path)) {
        state.SkipWithError("cannot write the file");
        return;
    }
    int64_t chunks = 0;
    for (auto _ : state) {
        FILE *file = fopen(path.c_str(), "rb");
        chunks = 0;
        if (!file || !vnt_cut_file_chunks(file, count_chunk, &chunks))
            state.SkipWithError("cannot cut the file");
        if (file)
            fclose(file);
    }
    remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * file_bytes);
    state.counters["chunks"] = (double)chunks;
    state.counters["list_bytes_per_GiB"] =
        (double)(VNT_CHUNK_LIST_HEADER_BYTES + VNT_CHUNK_LIST_RECORD_BYTES * chunks) * (double)(1LL << 30) / (double)file_bytes;
}

} // namespace

BENCHMARK(CutAndHashFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
