// Stands in for the real update run so that the program entry can be tested on its own.
// FERNWHEEL_TEST_RUN holds "result expected saved failed_save"; with FERNWHEEL_TEST_HOLD set to
// a path, the run writes "<path>.running" and waits (bounded) until <path> exists.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/deployment_block.h"
#include "app/run_update.h"

const unsigned char vnt_deployment_block[VNT_DEPLOYMENT_BLOCK_SIZE] = {0};

static void hold_while_asked()
{
    const char *hold = getenv("FERNWHEEL_TEST_HOLD");
    if (!hold)
        return;
    std::string running = std::string(hold) + ".running";
    FILE *marker = fopen(running.c_str(), "w");
    if (marker)
        fclose(marker);
    struct stat info;
    for (int i = 0; i < 2000 && stat(hold, &info) != 0; i++)
        usleep(10000);
}

int run_update(const unsigned char *, const char *manifest_file_name, const char *exclude_file_name,
               const char *temporary_file_name, vnt_update_stats *stats)
{
    printf("run_update(%s, %s, %s)\n", manifest_file_name, exclude_file_name, temporary_file_name);
    int result = 0;
    const char *counts = getenv("FERNWHEEL_TEST_RUN");
    if (counts)
        sscanf(counts, "%d %d %d %d", &result, &stats->expected_download_file_count,
               &stats->successfully_saved_file_count, &stats->failed_save_file_count);
    hold_while_asked();
    return result;
}
