// The update run: unscrambles the deployment block, runs the engine over the installation in
// the current directory with console callbacks, and re-launches the program elevated when the
// installation cannot be written.
#include "app/run_update.h"

#include <cstdio>
#include <cstdlib>

#include "app/deployment_block.h"
#include "app/options.h"
#include "app/release_keys.h"
#include "engine/updater.h"
#include "net/init_ssl.h"
#include "support/admin_relaunch.h"
#include "platform/single_instance_lock.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/string_buffer.h"

// The result of update() that means the installation cannot be written. run_update compares
// against it to choose between an elevated re-launch and a plain failure.
static const int UPDATE_RESULT_NOT_WRITEABLE = 5;
// The record of the last accepted release, in a build with release keys.
static const char *const release_file_name = "update_release.lst";
// Counted in milliseconds: in whole seconds a line could follow the last one (or the start)
// after little more than two seconds.
static const int64_t progress_print_interval_ms = 3000;

// Set just before the update starts and again after each percent call that gets past the interval
// check. The first percent line therefore comes no sooner than 3,000 ms into the update.
static int64_t last_progress_print_time_ms = 0;

static void print_engine_message(void *, const char *text) { printf("%s\n", text); }

// Dots appear only with -v. Each call prints one dot, and the call where received equals expected
// ends the line. stdout is line-buffered, so a dot without a newline would stay in the buffer; the
// fflush pushes it out at once.
static void print_progress_dots(void *, int64_t received, int64_t expected)
{
    if (!option_verbose)
        return;
    if (received == expected) {
        printf(".\n");
        return;
    }
    printf(".");
    fflush(nullptr);
}

// With expected at 0 the divisor becomes 1, which avoids a division by zero. For example, done 250
// and expected 1000 print " 25.0% complete." Under -v nothing is printed because the dots show
// progress, but the timer is still reset.
static void print_progress_percent(void *, double done, double expected)
{
    if (lumo_time_ms() - last_progress_print_time_ms < progress_print_interval_ms)
        return;
    if (!option_verbose) {
        printf("%5.1f%% complete.\n", done * 100 / (expected > 0 ? expected : 1));
    }
    last_progress_print_time_ms = lumo_time_ms();
}

static void print_statistics(const vnt_update_stats *stats)
{
    printf("\n");
    printf("local_manifest_initial_entry_count: %d\n", stats->local_manifest_initial_entry_count);
    printf("local_manifest_pruned_entry_count:  %d\n", stats->local_manifest_pruned_entry_count);
    printf("remote_manifest_entry_count:        %d\n", stats->remote_manifest_entry_count);
    printf("\n");
    printf("exclude_manifest_file_count         %d\n", stats->exclude_manifest_file_count);
    printf("expected_download_file_count:       %d\n", stats->expected_download_file_count);
    printf("successfully_saved_file_count:      %d\n", stats->successfully_saved_file_count);
    printf("failed_download_file_count:         %d\n", stats->failed_download_file_count);
    printf("failed_save_file_count:             %d\n", stats->failed_save_file_count);
    printf("\n");
    printf("expected_download_byte_count:       %.0f\n", stats->expected_download_byte_count);
    printf("current_download_byte_count:        %.0f\n", stats->current_download_byte_count);
    printf("downloaded_bytes:                   %.0f\n", stats->downloaded_bytes);
    printf("saved_bytes:                        %.0f\n", stats->saved_bytes);
}

// The arguments are "-a" or "-a -v". The -a flag makes the new copy count as elevated, so it never
// re-launches in turn. Output is flushed first so that it comes before anything the new copy
// prints. This process then ends with status 1, whatever the copy does.
static void relaunch_elevated()
{
    if (option_verbose)
        printf("Trying to get admin permissions.\n");
    lumo_string_buffer arguments;
    arguments.append("-a");
    if (option_verbose)
        arguments.append(" -v");
    fflush(nullptr);
    // The elevated copy runs while this one waits for it, and must be able to take the lock.
    release_single_instance_lock();
    lumo_win32_exec_with_admin_permissions(program_path, arguments.text());
    exit(1);
}

static void configure_updater(vnt_updater *updater, const char *temporary_file_name)
{
    updater->verbose = option_verbose;
    updater->message_callback = print_engine_message;
    updater->user_data = nullptr;
    updater->byte_progress_callback = print_progress_dots;
    updater->overall_progress_callback = print_progress_percent;
    updater->pause_between_files = 0;
    // The build's transfer settings, compiled into each program.
    updater->parallel_downloads = FERNWHEEL_TRANSFERS;
    updater->download_retries = FERNWHEEL_RETRIES;
    updater->verify_files = FERNWHEEL_VERIFY_FILES;
    updater->reuse_connections = FERNWHEEL_KEEP_ALIVE;
    updater->delta_updates = FERNWHEEL_PROGRAM_DELTA;
    // Without rights to elevate, a failure here is answered by the engine with a re-launch;
    // only an instance that cannot elevate further warns.
    bool warn = option_admin || lumo_win32_user_is_admin();
    // The empty string names the current directory, as the warning text says.
    if (!updater->set_download_target_directory("") && warn)
        printf("Warning - failed to set download target directory to pwd.\n");
    if (!updater->set_temporary_download_file(temporary_file_name) && warn)
        printf("Warning - failed to set temporary download file '%s'.\n", temporary_file_name);
}

int run_update(const unsigned char *deployment_block, const char *manifest_file_name,
               const char *exclude_file_name, const char *temporary_file_name, vnt_update_stats *stats)
{
    // Without -v the log is limited to the quiet mask for the whole run.
    if (!option_verbose)
        lumo_log_set_mask(LUMO_LOG_QUIET_MASK);
    init_ssl();
    unsigned char payload[VNT_DEPLOYMENT_PAYLOAD_SIZE];
    // A failed zero check ends the run before any connection is made.
    if (!vnt_unscramble_deployment_block(deployment_block, payload)) {
        printf("Segmentation fault.  Attempting to bail.\n");
        return 0;
    }
    // Both pointers point into the local payload, so they are valid only during this call. The
    // unscramble step zeroes the last byte of each slot, which means every text ends inside its
    // slot. For example, byte 239 ends the host slot.
    const char *host = reinterpret_cast<const char *>(payload + VNT_DEPLOYMENT_HOST_OFFSET);
    const char *list_name = reinterpret_cast<const char *>(payload + VNT_DEPLOYMENT_LIST_OFFSET);
    lumo_heap_string_buffer root_path(LUMO_STRING_BUFFER_CAPACITY,
                                      reinterpret_cast<const char *>(payload + VNT_DEPLOYMENT_ROOT_OFFSET));
    if (option_verbose)
        printf("Updater got server name '%s', root path '%s', update list file name '%s'.\n", host, root_path.text(),
               list_name);

    vnt_updater updater;
    configure_updater(&updater, temporary_file_name);
    if (vnt_release_key_count > 0)
        updater.use_release_keys(vnt_release_keys, vnt_release_key_count, release_file_name);
    // Without a local manifest nothing is compared, so the run stops here. The result of loading
    // the exclude list is ignored, so a missing exclude file does not stop the update.
    if (!updater.load_manifest_file(manifest_file_name)) {
        printf("Error loading manifest file '%s', aborting update.\n", manifest_file_name);
        return 0;
    }
    updater.load_exclude_manifest_file(exclude_file_name);
    last_progress_print_time_ms = lumo_time_ms();
    int result = updater.update(host, root_path.text(), list_name);
    // relaunch_elevated does not return. The "Update failed." line is reached only when this
    // instance is already elevated through -a or admin rights.
    if (result == UPDATE_RESULT_NOT_WRITEABLE) {
        if (!option_admin && !lumo_win32_user_is_admin())
            relaunch_elevated();
        printf("Update failed.\n");
        return 0;
    }
    // Any other nonzero result fails without a message here. The engine reports its own messages
    // through the message callback.
    if (result != 0)
        return 0;
    // Counters are copied only after a successful update. A null stats pointer skips both the copy
    // and the printing.
    if (stats) {
        *stats = updater.stats;
        if (option_verbose)
            print_statistics(stats);
    }
    return 1;
}
