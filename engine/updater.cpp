/*
 * Sets up a vnt_updater before a run. The constructor starts each pointer and number at zero or
 * null, except parallel_downloads at 1 and the default stall limit. replace_text gives each owned
 * text a fresh copy, and the destructor frees them. The setters store their text before creating
 * or checking what it names. The two loaders report their counts through post_message, which
 * prefers message_sink to message_callback. load_manifest_file prunes against
 * download_target_directory, so the target folder must be set before it.
 */
#include "engine/updater.h"

#include <cstdio>

#include "http/http_downloader.h"
#include "support/file_utils.h"
#include "support/owned_string.h"
#include "support/string_buffer.h"

// Folders made for the target are open to their owner only.
static const int directory_mode = 0700;
// Above this many loaded entries the checking notice is sent, even without verbose.
static const int checking_message_threshold = 100;

vnt_updater::vnt_updater()
    : manifest_file_name(nullptr), temporary_download_file(nullptr), download_target_directory(nullptr),
      manifest_dirty(0), last_manifest_save_time(0), verbose(0), pause_between_files(0),
      current_file_received_bytes(0), user_data(nullptr), byte_progress_callback(nullptr),
      overall_progress_callback(nullptr), message_callback(nullptr), file_filter_callback(nullptr), stats(), listed_files(nullptr),
      download_stall_limit_ms(LUMO_DOWNLOAD_STALL_LIMIT_MS), parallel_downloads(1),
      download_retries(0), reuse_connections(0), message_sink(nullptr), message_sink_data(nullptr), release_keys(nullptr),
      release_key_count(0), release_file_name(nullptr), verify_files(0), delta_updates(0) {}

vnt_updater::~vnt_updater()
{
    // release_keys is not freed: it stays the caller's.
    lumo_free_string(&manifest_file_name);
    lumo_free_string(&temporary_download_file);
    lumo_free_string(&download_target_directory);
    lumo_free_string(&release_file_name);
}

// Replaces an owned text by a copy of text; 0 when no copy could be made.
static int replace_text(char **field, const char *text)
{
    // The old text is freed first; when the copy fails, the field is left null and 0 is returned.
    lumo_free_string(field);
    *field = lumo_strdup(text);
    return *field != nullptr;
}

int vnt_updater::set_download_target_directory(const char *folder)
{
    if (!replace_text(&download_target_directory, folder))
        return 0;
    // The text stays stored even when the folder cannot be made or written.
    return lumo_create_and_check_writeable_directory(folder, directory_mode, nullptr) ? 1 : 0;
}

int vnt_updater::set_temporary_download_file(const char *path)
{
    return replace_text(&temporary_download_file, path) && create_temporary_download_file();
}

int vnt_updater::use_release_keys(const uint8_t *keys, int32_t key_count, const char *release_file)
{
    // Only the pointer is kept, so the keys must outlive the runs; a positive count makes update
    // ask for a signature.
    release_keys = keys;
    release_key_count = key_count;
    return replace_text(&release_file_name, release_file);
}

int vnt_updater::checks_content() const { return release_key_count > 0 || verify_files; }

void vnt_updater::post_message(const char *text)
{
    // A sink, set while a download runs ahead of its turn, takes the text instead of
    // message_callback.
    if (message_sink)
        message_sink(message_sink_data, text);
    else if (message_callback)
        message_callback(user_data, text);
}

// Sends format with count in it, followed, when path is given, by the path and "'.".
static void post_count(vnt_updater *updater, const char *format, int count, const char *path)
{
    char scratch[1024];
    snprintf(scratch, sizeof scratch, format, count);
    lumo_string_buffer message;
    message.append(scratch);
    if (path)
        message.append(path).append("'.");
    updater->post_message(message.text());
}

int vnt_updater::load_manifest_file(const char *path)
{
    // The name is stored before loading, and stays stored even when the load fails.
    replace_text(&manifest_file_name, path);
    int loaded = manifest.load_file(path);
    if (loaded < 0)
        return 0;
    if (verbose)
        post_count(this, "Loaded %d entries from current manifest file '", loaded, path);
    if (loaded > checking_message_threshold)
        post_count(this, "Checking %d files for updates...", loaded, nullptr);
    stats.local_manifest_initial_entry_count = loaded;
    int kept = manifest.remove_missing_files(download_target_directory);
    if (kept != loaded && verbose)
        post_count(this, "Some files were deleted.  Only %d entries remain.", kept, nullptr);
    stats.local_manifest_pruned_entry_count = kept;
    return 1;
}

int vnt_updater::load_exclude_manifest_file(const char *path)
{
    int loaded = exclude_list.load_file(path);
    if (loaded < 0)
        return 0;
    if (verbose)
        post_count(this, "Loaded %d entries from current exclude manifest file '", loaded, path);
    return 1;
}
