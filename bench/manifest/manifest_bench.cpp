// Times the local manifest on 100,000 entries (64-character hashes, nested names, every file
// present on disk) against plain references measured in the same run:
//   load   load_file                      vs std::getline of every line into a vector<string>
//   prune  remove_missing_files           vs stat() of every ready-made path
//   find   100,000 find_entry             (no reference)
//   save   save_file (synced and renamed) vs one fwrite per ready-made line, and the same
//                                            followed by fflush, fsync and rename
// Each figure is the best of several rounds. Usage: bench_manifest [work folder] (default /tmp).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "manifest/file_manifest.h"

namespace {

const int entry_count = 100000;
const int rounds = 5;

double seconds_of(const std::function<void()> &work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keeps the smallest value added. Both the times and the heap sizes go through it.
struct timing {
    double best = 1e9;
    void add(double seconds) { best = seconds < best ? seconds : best; }
};

// rand is never seeded, so each run produces the same sequence of hashes.
std::string random_hash()
{
    static const char digits[] = "0123456789abcdef";
    std::string hash(64, '0');
    for (char &c : hash)
        c = digits[rand() & 15];
    return hash;
}

// Makes every file with its size (sparse) and returns the manifest lines.
std::vector<std::string> make_installation(const std::string &base, std::vector<std::string> *names)
{
    std::vector<std::string> lines;
    char line[1024];
    for (int i = 0; i < entry_count; i++) {
        char name[256];
        // For example, i = 12345 gives assets/group012/part5/file_012345.dat. There are 100 groups
        // of 1,000 files, each group spread over 10 part folders.
        snprintf(name, sizeof name, "assets/group%03d/part%d/file_%06d.dat", i / 1000, i % 10, i);
        // For example, i = 1 gives 7,919 bytes, and i = 100 gives 791,900 % 500,000 = 291,900.
        // Sizes stay below 500,000.
        int size = (i * 7919) % 500000;
        std::string path = base + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (FILE *file = fopen(path.c_str(), "wb")) {
            // Extends the empty file to its size without writing any data.
            if (ftruncate(fileno(file), size) != 0)
                perror(path.c_str());
            fclose(file);
        }
        // The same layout as the manifest's lines: the hash, the size right-aligned in 10
        // characters, then the name.
        snprintf(line, sizeof line, "%s %10d %s\n", random_hash().c_str(), size, name);
        lines.push_back(line);
        names->push_back(name);
    }
    return lines;
}

// glibc's count of heap bytes allocated and still in use. The difference around a load gives the
// heap the loaded manifest holds.
size_t heap_in_use() { return mallinfo2().uordblks; }

long peak_rss_kib()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // On Linux, ru_maxrss is the highest resident size the process has reached so far, in
    // kilobytes.
    return usage.ru_maxrss;
}

void print_row(const char *phase, double seconds, const char *reference, double reference_seconds)
{
    printf("%-6s %9.2f ms   %-34s %9.2f ms   ratio %.2f\n", phase, seconds * 1e3, reference,
           reference_seconds * 1e3, seconds / reference_seconds);
}

// The manifest's own phases in a fresh process, so that its peak memory is the manifest's alone.
int report_manifest_peak(const char *manifest_path, const char *base, const char *saved_path)
{
    // Runs every phase once in the child. No rounds or references are timed, so the peak reflects
    // only the manifest's work.
    vnt_file_manifest manifest;
    manifest.load_file(manifest_path);
    manifest.remove_missing_files(base);
    int found = 0;
    // Counts only the entries that find_entry returns as themselves. A lookup that lands on
    // another entry of the same name is not counted.
    for (const vnt_file_manifest_entry *entry = manifest.entries; entry; entry = entry->next)
        found += manifest.find_entry(entry->name) == entry;
    manifest.save_file(saved_path);
    // The parent reads only the first number, the peak in MiB.
    printf("%.1f %d\n", peak_rss_kib() / 1024.0, found);
    return 0;
}

double process_peak_mib(const std::string &arguments)
{
    double mib = 0;
    // Starts this same program again, taking its path from the Linux /proc link.
    std::string program = std::filesystem::read_symlink("/proc/self/exe");
    if (FILE *child = popen((program + " " + arguments).c_str(), "r")) {
        // Reports 0 when the child prints no readable number.
        if (fscanf(child, "%lf", &mib) != 1)
            mib = 0;
        pclose(child);
    }
    return mib;
}

} // namespace

int main(int argc, char **argv)
{
    // Child mode, run with three paths from process_peak_mib.
    if (argc == 5 && std::string(argv[1]) == "--peak")
        return report_manifest_peak(argv[2], argv[3], argv[4]);
    std::string work = argc > 1 ? argv[1] : "/tmp";
    std::string root = work + "/fernwheel_manifest_bench";
    std::string base = root + "/game";
    std::string manifest_path = root + "/update_manifest.lst";
    std::string saved_path = root + "/saved.lst";
    std::string reference_path = root + "/reference.lst";
    // Removes anything left from an earlier run, so the files and the manifest are made fresh.
    std::filesystem::remove_all(root);

    std::vector<std::string> names;
    std::vector<std::string> lines = make_installation(base, &names);
    static const char header[] = "# This is an automatically generated file - do not modify\n"
                                 "# It contains a list of the files currently managed by the\n"
                                 "# updater.  Changing or deleting it may cause your next\n"
                                 "# update to download far more things than it needs.\n"
                                 "\n";
    {
        // Writes the fixed header, then every line, in the same order as the lines vector.
        std::ofstream out(manifest_path, std::ios::binary);
        out << header;
        for (const std::string &line : lines)
            out << line;
    }
    std::vector<std::string> paths;
    for (const std::string &name : names)
        paths.push_back(base + "/" + name);

    // With synced false, it writes straight to the reference file. With synced true, it writes a
    // temporary file and flushes it. fflush must come before fsync, or bytes still in the stdio
    // buffer would miss the sync. The temporary file is then renamed over the reference.
    auto write_lines = [&](bool synced) {
        std::string temporary = reference_path + ".tmp";
        FILE *file = fopen(synced ? temporary.c_str() : reference_path.c_str(), "wb");
        fwrite(header, 1, sizeof header - 1, file);
        for (const std::string &line : lines)
            fwrite(line.data(), 1, line.size(), file);
        if (synced) {
            fflush(file);
            fsync(fileno(file));
        }
        fclose(file);
        if (synced)
            rename(temporary.c_str(), reference_path.c_str());
    };

    // Each round times every phase and its reference back to back, so that both meet the same
    // load of the machine.
    timing load, prune, find, save, manifest_heap, getline_load, stat_prune, fwrite_save, fwrite_sync_save;
    int kept = 0, found = 0, saved = 0, present = 0;
    for (int round = 0; round < rounds; round++) {
        // Read before the manifest exists, so the difference taken after loading counts only what
        // loading allocated.
        size_t heap_before = heap_in_use();
        // Declared inside the loop, so each round loads into a fresh manifest, and its memory is
        // released when the round ends.
        vnt_file_manifest manifest;
        load.add(seconds_of([&] { manifest.load_file(manifest_path.c_str()); }));
        manifest_heap.add(static_cast<double>(heap_in_use() - heap_before));
        getline_load.add(seconds_of([&] {
            std::vector<std::string> read_lines;
            std::ifstream in(manifest_path, std::ios::binary);
            std::string line;
            while (std::getline(in, line))
                read_lines.push_back(line);
        }));
        // Every file was created, so kept is expected to be 100,000.
        prune.add(seconds_of([&] { kept = manifest.remove_missing_files(base.c_str()); }));
        stat_prune.add(seconds_of([&] {
            struct stat info;
            present = 0;
            for (const std::string &path : paths)
                present += stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        }));
        // Lookups run on the manifest as it stands after pruning, for every name that was written.
        find.add(seconds_of([&] {
            found = 0;
            for (const std::string &name : names)
                found += manifest.find_entry(name.c_str()) != nullptr;
        }));
        // save_file's result is kept for the summary line.
        save.add(seconds_of([&] { saved = manifest.save_file(saved_path.c_str()); }));
        fwrite_save.add(seconds_of([&] { write_lines(false); }));
        fwrite_sync_save.add(seconds_of([&] { write_lines(true); }));
    }

    // The saved file is read back whole and compared byte for byte with the manifest that was
    // loaded.
    std::ifstream original(manifest_path, std::ios::binary), written(saved_path, std::ios::binary);
    std::string original_bytes((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
    std::string written_bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    // Measured in a separate process, because this one's peak already includes the installation
    // lists and every round.
    double manifest_peak = process_peak_mib("--peak " + manifest_path + " " + base + " " + saved_path);

    printf("%d entries, %zu bytes of manifest, best of %d rounds\n", entry_count, original_bytes.size(), rounds);
    printf("kept after prune %d (files present %d), found %d, saved %d, saved file identical to the loaded one: %s\n",
           kept, present, found, saved, original_bytes == written_bytes ? "yes" : "NO");
    print_row("load", load.best, "getline into vector<string>", getline_load.best);
    print_row("prune", prune.best, "stat of every path", stat_prune.best);
    printf("%-6s %9.2f ms   (%.0f ns per lookup)\n", "find", find.best * 1e3, find.best * 1e9 / entry_count);
    print_row("save", save.best, "fwrite per line", fwrite_save.best);
    print_row("save", save.best, "fwrite per line + fsync + rename", fwrite_sync_save.best);
    printf("heap held by the loaded manifest: %.1f MiB (%.0f bytes per entry)\n", manifest_heap.best / 1048576.0,
           manifest_heap.best / entry_count);
    printf("peak RSS of a process that only loads, prunes, finds and saves: %.1f MiB\n", manifest_peak);
    std::filesystem::remove_all(root);
    // Succeeds only when the saved file is identical, pruning kept every entry and every lookup
    // found its name.
    return original_bytes == written_bytes && kept == entry_count && found == entry_count ? 0 : 1;
}
