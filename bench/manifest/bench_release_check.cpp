// The work a signed run adds to a no-change run, in process: reading and checking the release
// signature (one ECDSA P-256 verification), and hashing a list of 100,000 entries as it streams
// in 64 KiB pieces (the list made as fernwheel-publish makes it: random SHA-256 texts, nested
// names, gzip level 9).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>

#include "manifest/release_signature.h"
#include "support/hex_text.h"

namespace {

// Signed with tests/keys/release_a.pem.
const std::string signature_text =
    "fernwheel-release-signature 1\n"
    "list-sha256 5d41402abc4b2a76b9719d911017c592aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
    "list-size 1234\n"
    "release 1765600000\n"
    "expires 0\n"
    "signature jMHtMsiv2F1yaYyPAeU1VarNhjf6O0pIeE/Ba1jhdfVw34NoLEl9ScN73SJQuLNwnVgQGsP2eYSN3Vzu4vM1UQ==\n";
// The public key given to is_signed_by as the only accepted key, with a count of 1. The check
// succeeds only if it matches the key that signed signature_text.
const uint8_t key_a[LUMO_P256_PUBLIC_KEY_SIZE] = {
    0x04, 0xac, 0x9d, 0x59, 0xdb, 0x73, 0xa3, 0xdc, 0xbe, 0x55, 0x21, 0xb5, 0xa7, 0xb3, 0x38, 0x6f, 0x01,
    0x8a, 0xe4, 0x9d, 0xa7, 0xa6, 0x9d, 0xdf, 0x6f, 0xa7, 0x63, 0x34, 0x8f, 0x48, 0x90, 0x44, 0x78, 0x9c,
    0x39, 0x6f, 0x0d, 0xc1, 0x5f, 0x06, 0xf7, 0x22, 0x08, 0x23, 0x06, 0x59, 0xf8, 0x64, 0xac, 0x9f, 0xf2,
    0x42, 0x4f, 0x3b, 0xe0, 0xf0, 0xe5, 0x83, 0xbb, 0x56, 0x92, 0x32, 0x0e, 0xd4, 0xe5,
};

// The fixed seed 7 gives the same entries, and so the same compressed bytes, on every run. Each
// line is a 64-character hex hash, a size right-aligned in 10 characters and a name grouped by
// thousands. For example, entry 12345 becomes data/012/file_012345.pak.
std::string compressed_list(int entries)
{
    std::mt19937_64 random(7);
    std::string text;
    char line[256];
    for (int i = 0; i < entries; i++) {
        uint8_t digest[32];
        for (uint8_t &byte : digest)
            byte = (uint8_t)random();
        char hash[65];
        lumo_hex_text(digest, sizeof digest, hash);
        snprintf(line, sizeof line, "%s %10d data/%03d/file_%06d.pak\n", hash, (int)(random() % 100000000), i / 1000, i);
        text += line;
    }
    // compressBound is the largest output compress2 can give for this input. Afterwards size holds
    // the real length, and the resize drops the unused tail.
    uLongf size = compressBound(text.size());
    std::string compressed(size, '\0');
    compress2(reinterpret_cast<Bytef *>(&compressed[0]), &size, reinterpret_cast<const Bytef *>(text.data()),
              text.size(), 9);
    compressed.resize(size);
    return compressed;
}

// The text is parsed anew in each iteration, so the time covers reading it as well as the one
// verification.
void signature_check(benchmark::State &state)
{
    for (auto _ : state) {
        vnt_release_signature signature;
        // Because of the &&, is_signed_by runs only after a successful read.
        int ok = signature.read(signature_text.data(), (int32_t)signature_text.size()) &&
                 signature.is_signed_by(key_a, 1);
        if (!ok)
            state.SkipWithError("the test signature does not check");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(signature_check)->Unit(benchmark::kMillisecond);

void list_hash_100000_entries(benchmark::State &state)
{
    // Being static, the list is built once, outside every timed iteration.
    static const std::string list = compressed_list(100000);
    const size_t piece = 65536;
    for (auto _ : state) {
        lumo_sha256_hasher hasher;
        hasher.begin();
        // The last piece is shorter and holds only the bytes that remain.
        for (size_t at = 0; at < list.size(); at += piece)
            hasher.add(list.data() + at, std::min(piece, list.size() - at));
        uint8_t digest[LUMO_SHA256_SIZE];
        hasher.finish(digest);
        benchmark::DoNotOptimize(digest);
    }
    // Reports the compressed size, so that the time can be read per byte.
    state.counters["list_bytes"] = (double)list.size();
}
BENCHMARK(list_hash_100000_entries)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
