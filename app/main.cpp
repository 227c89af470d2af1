// The updater's entry: options, one updater at a time, the update run, the result in the
// player's words, the change log after a clean update, and a wait for the return key.
#include <cstdio>

#include "app/deployment_block.h"
#include "app/options.h"
#include "app/run_update.h"
#include "platform/console_title.h"
#include "platform/shell_open.h"
#include "platform/single_instance_lock.h"
#include "support/file_utils.h"

static const char CHANGELOG_FILE[] = "changelog.txt";

static void report_result(const vnt_update_stats *stats)
{
    if (stats->expected_download_file_count == 0 && stats->successfully_saved_file_count == 0)
        printf("Everything appears to be up to date already.\n");
    if (stats->expected_download_file_count == 0)
        return;
    printf("%d/%d files successfully updated.\n", stats->successfully_saved_file_count,
           stats->expected_download_file_count);
    if (stats->failed_save_file_count > 0) {
        printf("\n");
        printf("Did you forget to close Vantro before updating?\n");
        printf("This can cause updates to fail.\n");
        printf("\n");
    } else if (lumo_filename_is_regular_file(CHANGELOG_FILE)) {
        printf("\n");
        printf("Opening changelog for this update.\n");
        fflush(stdout);
        lumo_shell_open_file(CHANGELOG_FILE);
    }
}

static void wait_for_return_key()
{
    printf("\n");
    printf("Press return to continue.\n");
    fflush(stdout);
    getchar();
}

int main(int argc, char **argv)
{
    // A launcher's window or a log reads the output through a pipe: every line must reach it
    // when it is printed, not when the run ends (a closed launcher kills the run).
    setvbuf(stdout, nullptr, _IOLBF, 0);
    set_console_title("Fernwheel Beta Updater");
    if (!parse_options(argc, argv)) {
        printf("This version of the Fernwheel updater updates ALL files from the BETA TEST tree.\n");
        return 1;
    }
    int succeeded = 0;
    if (acquire_single_instance_lock("fernwheel_updater_lock.tmp")) {
        vnt_update_stats stats = {};
        succeeded = run_update(vnt_deployment_block, "update_manifest.lst", "update_exclude.lst", "tmp/update.tmp",
                               &stats);
        release_single_instance_lock();
        if (succeeded)
            report_result(&stats);
    } else {
        printf("\n");
        printf("Sorry, it looks like there's already another updater running.\n");
    }
    wait_for_return_key();
    return succeeded ? 0 : 1;
}
