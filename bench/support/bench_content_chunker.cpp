// Throughput of content-defined chunking on one core, over 256 MiB of random bytes in memory:
// cutting alone, SHA-256 alone, and cutting with each chunk hashed (what the publisher and the
// updater do to a file). Bytes per second of processor time are in each line's "bytes_per_second"
// column.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/crypto.h"
#include "support/content_chunker.h"

namespace {

const int64_t data_bytes = 256LL << 20;

const std::vector<uint8_t> &data()
{
    static std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> made((size_t)data_bytes);
        uint64_t state = 12345;
        for (uint8_t &byte : made) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            byte = (uint8_t)(state >> 56);
        }
        return made;
    }();
    return bytes;
}

// Cuts all of the data, handing each chunk to take; returns the number of chunks.
template <typename Take> int64_t cut_all(const std::vector<uint8_t> &bytes, Take take)
{
    int64_t at = 0, chunks = 0, size = (int64_t)bytes.size();
    while (at < size) {
        int64_t left = size - at;
        int at_end = left <= LUMO_CHUNK_MAXIMUM_BYTES;
        int32_t length = lumo_next_chunk_length(bytes.data() + at, at_end ? (int32_t)left : LUMO_CHUNK_MAXIMUM_BYTES, at_end);
        take(bytes.data() + at, length);
        at += length;
        chunks++;
    }
    return chunks;
}

void Cutting(benchmark::State &state)
{
    const std::vector<uint8_t> &bytes = data();
    int64_t chunks = 0;
    for (auto _ : state)
        chunks = cut_all(bytes, [](const uint8_t *, int32_t) {});
    state.SetBytesProcessed(state.iterations() * data_bytes);
    state.counters["average_chunk"] = (double)data_bytes / (double)chunks;
}

void Hashing(benchmark::State &state)
{
    const std::vector<uint8_t> &bytes = data();
    uint8_t digest[LUMO_SHA256_SIZE];
    for (auto _ : state)
        lumo_sha256(bytes.data(), bytes.size(), digest);
    state.SetBytesProcessed(state.iterations() * data_bytes);
}

void CuttingAndHashing(benchmark::State &state)
{
    const std::vector<uint8_t> &bytes = data();
    uint8_t digest[LUMO_SHA256_SIZE];
    for (auto _ : state)
        cut_all(bytes, [&](const uint8_t *chunk, int32_t length) { lumo_sha256(chunk, (size_t)length, digest); });
    state.SetBytesProcessed(state.iterations() * data_bytes);
}

} // namespace

BENCHMARK(Cutting)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Hashing)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(CuttingAndHashing)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
