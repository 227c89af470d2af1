// Planning a patch when one chunk repeats through both versions (a file padded with a repeated
// block cuts into many equal chunks): every installed chunk is offered to a plan whose new chunks
// all share its SHA-256. The time per offer must not grow with the number of equal chunks, or a
// big file of them costs minutes before the first request. Prints offers per second for plans of
// 8,192 and 65,536 equal chunks (a 128 MiB and a 1 GiB file of 16 KiB chunks).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/file_patch.h"
#include "support/content_chunker.h"

namespace {

void OffersOfARepeatedChunk(benchmark::State &state)
{
    const int32_t count = static_cast<int32_t>(state.range(0));
    std::vector<vnt_chunk> chunks(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++) {
        chunks[i].offset = static_cast<int64_t>(i) * LUMO_CHUNK_MINIMUM_BYTES;
        chunks[i].length = LUMO_CHUNK_MINIMUM_BYTES;
        memset(chunks[i].sha256, 0x5a, sizeof chunks[i].sha256);
    }
    int64_t offers = 0;
    for (auto _ : state) {
        vnt_patch_plan plan;
        plan.start(chunks.data(), count);
        for (int32_t i = 0; i < count; i++)
            plan.offer(chunks[i].offset, chunks[i].length, chunks[i].sha256);
        offers += count;
        benchmark::DoNotOptimize(plan.source);
    }
    state.counters["offers_per_second"] = benchmark::Counter(static_cast<double>(offers), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(OffersOfARepeatedChunk)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
