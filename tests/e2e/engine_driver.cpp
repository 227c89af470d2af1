// Runs one update with the engine in the current directory, for the end-to-end tests and the
// benchmark: the installation's "update_manifest.lst" (required) and "update_exclude.lst"
// (optional), the temporary file "tmp/update.tmp", the current directory as the target.
//
//     engine_driver [-v] [--stall-ms N] [--pause-ms N] [--transfers N] [--retries N]
//                   HOST ROOT_PATH LIST_NAME
//
// --transfers and --retries replace the build's settings for this run.
// Prints every engine message on its own line, then "result N", one line per counter, the time
// update() took and the peak resident memory.
// Exits with 0 after a run, 2 when the manifest file cannot be loaded, 3 on a bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/updater.h"
#include "http/http_downloader.h"
#include "support/clock.h"
#include "support/log.h"

static void print_message(void *, const char *text)
{
    printf("%s\n", text);
    fflush(stdout);
}

static void print_stats(const vnt_update_stats &stats)
{
    printf("local_manifest_initial_entry_count %d\n", stats.local_manifest_initial_entry_count);
    printf("local_manifest_pruned_entry_count %d\n", stats.local_manifest_pruned_entry_count);
    printf("remote_manifest_entry_count %d\n", stats.remote_manifest_entry_count);
    printf("exclude_manifest_file_count %d\n", stats.exclude_manifest_file_count);
    printf("expected_download_file_count %d\n", stats.expected_download_file_count);
    printf("successfully_saved_file_count %d\n", stats.successfully_saved_file_count);
    printf("failed_download_file_count %d\n", stats.failed_download_file_count);
    printf("failed_save_file_count %d\n", stats.failed_save_file_count);
    printf("expected_download_byte_count %.0f\n", stats.expected_download_byte_count);
    printf("current_download_byte_count %.0f\n", stats.current_download_byte_count);
    printf("downloaded_bytes %.0f\n", stats.downloaded_bytes);
    printf("saved_bytes %.0f\n", stats.saved_bytes);
}

// The peak resident set of this process in KiB (0 when unknown).
static long peak_resident_kib()
{
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kib = 0;
    while (status && fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = atol(line + 6);
    }
    if (status)
        fclose(status);
    return kib;
}

int main(int argc, char **argv)
{
    int verbose = 0;
    int32_t stall_ms = LUMO_DOWNLOAD_STALL_LIMIT_MS;
    int32_t pause_ms = 0;
    int32_t transfers = FERNWHEEL_TRANSFERS;
    int32_t retries = FERNWHEEL_RETRIES;
    int32_t keep_alive = FERNWHEEL_KEEP_ALIVE;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; first++) {
        if (strcmp(argv[first], "-v") == 0)
            verbose = 1;
        else if (strcmp(argv[first], "--stall-ms") == 0 && first + 1 < argc)
            stall_ms = atoi(argv[++first]);
        else if (strcmp(argv[first], "--pause-ms") == 0 && first + 1 < argc)
            pause_ms = atoi(argv[++first]);
        else if (strcmp(argv[first], "--transfers") == 0 && first + 1 < argc)
            transfers = atoi(argv[++first]);
        else if (strcmp(argv[first], "--retries") == 0 && first + 1 < argc)
            retries = atoi(argv[++first]);
        else if (strcmp(argv[first], "--keep-alive") == 0)
            keep_alive = 1;
        else
            break;
    }
    if (argc - first != 3) {
        fprintf(stderr, "usage: %s [-v] [--stall-ms N] [--pause-ms N] [--transfers N] [--retries N] [--keep-alive] HOST ROOT_PATH "
                        "LIST_NAME\n",
                argv[0]);
        return 3;
    }
    lumo_log_set_mask(verbose ? 0 : LUMO_LOG_QUIET_MASK);
    vnt_updater updater;
    updater.verbose = verbose;
    updater.pause_between_files = pause_ms;
    updater.download_stall_limit_ms = stall_ms;
    updater.parallel_downloads = transfers;
    updater.download_retries = retries;
    updater.reuse_connections = keep_alive;
    updater.message_callback = print_message;
    updater.set_download_target_directory("");
    updater.set_temporary_download_file("tmp/update.tmp");
    if (!updater.load_manifest_file("update_manifest.lst")) {
        printf("manifest not loaded\n");
        return 2;
    }
    updater.load_exclude_manifest_file("update_exclude.lst");
    int64_t start_ms = lumo_time_ms();
    int result = updater.update(argv[first], argv[first + 1], argv[first + 2]);
    int64_t update_ms = lumo_time_ms() - start_ms;
    printf("result %d\n", result);
    print_stats(updater.stats);
    printf("update_ms %lld\n", static_cast<long long>(update_ms));
    printf("peak_resident_kib %ld\n", peak_resident_kib());
    return 0;
}
