// lumo_void_pointer_hash_table against std::unordered_map: adding and finding 1,000,000 short
// file names, then the ratio of the find times (lumo / unordered_map).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/hash_table.h"

namespace {

const int name_count = 1000000;

// Like a manifest entry: a record that points at its own name text.
struct entry {
    const char *name;
};

struct name_set {
    std::vector<std::string> names;    // "d07/f123456.pak": short enough for std::string's inline storage
    std::vector<entry> entries;        // in manifest order
    std::vector<int> lookup_order;     // every name once, shuffled

    name_set() : names(name_count), entries(name_count), lookup_order(name_count) {
        char text[32];
        for (int i = 0; i < name_count; i++) {
            snprintf(text, sizeof text, "d%02d/f%06d.pak", i % 100, i);
            names[i] = text;
        }
        for (int i = 0; i < name_count; i++) {
            entries[i].name = names[i].c_str();
            lookup_order[i] = i;
        }
        std::shuffle(lookup_order.begin(), lookup_order.end(), std::mt19937(12345));
    }
};

const name_set &names() {
    static const name_set set;
    return set;
}

uint32_t hash_entry(const void *object) {
    return lumo_hash_string(static_cast<const entry *>(object)->name);
}
uint32_t hash_name(const void *key) {
    return lumo_hash_string(static_cast<const char *>(key));
}
int entry_matches(const void *object, const void *key) {
    return strcmp(static_cast<const entry *>(object)->name, static_cast<const char *>(key)) == 0;
}

void lumo_insert(benchmark::State &state) {
    const name_set &set = names();
    std::vector<entry> entries = set.entries;
    for (auto _ : state) {
        lumo_void_pointer_hash_table table(hash_entry, hash_name, entry_matches);
        for (entry &e : entries)
            table.add(&e);
        benchmark::DoNotOptimize(table.count);
    }
    state.SetItemsProcessed(state.iterations() * name_count);
}

void std_insert(benchmark::State &state) {
    const name_set &set = names();
    std::vector<entry> entries = set.entries;
    for (auto _ : state) {
        std::unordered_map<std::string, entry *> map;
        for (int i = 0; i < name_count; i++)
            map.emplace(set.names[i], &entries[i]);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * name_count);
}

void lumo_find(benchmark::State &state) {
    const name_set &set = names();
    std::vector<entry> entries = set.entries;
    lumo_void_pointer_hash_table table(hash_entry, hash_name, entry_matches);
    for (entry &e : entries)
        table.add(&e);
    for (auto _ : state) {
        for (int i : set.lookup_order)
            benchmark::DoNotOptimize(table.find(set.names[i].c_str()));
    }
    state.SetItemsProcessed(state.iterations() * name_count);
}

void std_find(benchmark::State &state) {
    const name_set &set = names();
    std::vector<entry> entries = set.entries;
    std::unordered_map<std::string, entry *> map;
    for (int i = 0; i < name_count; i++)
        map.emplace(set.names[i], &entries[i]);
    for (auto _ : state) {
        for (int i : set.lookup_order)
            benchmark::DoNotOptimize(map.find(set.names[i]));
    }
    state.SetItemsProcessed(state.iterations() * name_count);
}

// The machine is shared, so each benchmark is repeated and the ratios use the medians.
const int repetitions = 7;
BENCHMARK(lumo_insert)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(std_insert)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(lumo_find)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(std_find)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);

// Prints as usual and keeps each repetition's CPU time per iteration for the ratios (CPU time,
// not wall time, so that waiting for a core on a busy machine is not counted).
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> times;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                times[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
    }
    double median(const char *name) {
        std::vector<double> &t = times[name];
        if (t.empty())
            return 0;
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    }
};

void print_ratio(ratio_reporter &reporter, const char *what, const char *lumo, const char *std_map) {
    double l = reporter.median(lumo), s = reporter.median(std_map);
    if (l > 0 && s > 0)
        printf("%s ratio (lumo / unordered_map, medians %.0f ms / %.0f ms): %.2f\n", what, l, s, l / s);
}

} // namespace

int main(int argc, char **argv) {
    // Repetitions of the four benchmarks run interleaved, so that load from other work on the
    // machine falls on both containers alike. A later flag on the command line overrides this.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_ratio(reporter, "insert", "lumo_insert", "std_insert");
    print_ratio(reporter, "find", "lumo_find", "std_find");
    return 0;
}
