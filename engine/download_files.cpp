// The download-and-replace loop: each selected file is downloaded into the temporary file,
// renamed over the installed file and recorded in the manifest, which is saved now and then.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/updater.h"
#include "http/http_downloader.h"
#include "support/clock.h"
#include "platform/file_system.h"
#include "support/file_utils.h"
#include "support/string_buffer.h"

static const int directory_mode = 0700;
static const int32_t http_port = 80;
static const int64_t manifest_save_interval_seconds = 10;

static int is_separator(char c) { return c == '/' || c == '\\'; }

// A name from the server may only name a file below the target folder: no ".." step (steps
// end at "/" and at "\", which Windows reads as a separator too), and something left after
// its leading separators.
static int file_name_is_safe(const char *name)
{
    const char *step = name;
    while (is_separator(*step))
        step++;
    if (!*step)
        return 0;
    while (*step) {
        size_t length = strcspn(step, "/\\");
        if (length == 2 && step[0] == '.' && step[1] == '.')
            return 0;
        step += length;
        if (*step)
            step++;
    }
    return 1;
}

// Sends "Unable to update file '", the name, and the reason as one message.
static void post_failure(vnt_updater *updater, const char *name, const char *reason)
{
    lumo_string_buffer message;
    message.append("Unable to update file '").append(name).append("' - ").append(reason);
    updater->post_message(message.text());
}

// Moves the downloaded file over the installed one in one rename; 1 done, else 0 (reported).
static int put_in_place(vnt_updater *updater, const char *name, const char *destination)
{
    if (lumo_replace_file(updater->temporary_download_file, destination) == 0)
        return 1;
    // Something that is not a file (a folder), or a file in use on Windows, stands under the
    // name and cannot be replaced.
    int in_the_way = errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY;
    post_failure(updater, name, in_the_way ? "cannot remove old version." : "cannot write new version.");
    return 0;
}

// One selected file: download, put in place, record.
static void update_file(vnt_updater *updater, const char *host, const char *root_path,
                        const vnt_file_manifest_entry *entry)
{
    if (!file_name_is_safe(entry->name)) {
        post_failure(updater, entry->name, "unsafe file name.");
        updater->stats.failed_save_file_count++;
        return;
    }
    lumo_string_buffer destination;
    vnt_installed_file_path(&destination, updater->download_target_directory, entry->name);
    if (updater->verbose) {
        lumo_string_buffer message;
        message.append("Updating file '").append(entry->name).append("'.");
        updater->post_message(message.text());
    }
    if (!lumo_recursive_mkdir(destination.text(), directory_mode, nullptr)) {
        post_failure(updater, entry->name, "cannot create directory.");
        updater->stats.failed_save_file_count++;
        return;
    }
    int downloaded = updater->download_file(host, root_path, entry->name);
    updater->stats.current_download_byte_count += entry->size;
    if (updater->verbose) {
        char scratch[1024];
        snprintf(scratch, sizeof scratch, "Received %10.0f / %10.0f bytes.", updater->stats.current_download_byte_count,
                 updater->stats.expected_download_byte_count);
        updater->post_message(scratch);
    }
    if (!downloaded) {
        post_failure(updater, entry->name, "download failed.");
        updater->stats.failed_download_file_count++;
    } else if (!put_in_place(updater, entry->name, destination.text())) {
        updater->stats.failed_save_file_count++;
    } else {
        updater->manifest.update_entry(entry);
        updater->stats.successfully_saved_file_count++;
        updater->manifest_dirty = 1;
        updater->stats.saved_bytes += entry->size;
        updater->checkpoint();
    }
    if (updater->pause_between_files > 0)
        lumo_sleep_ms(updater->pause_between_files);
}

int vnt_updater::download_files(const char *host, const char *root_path, const lumo_pointer_array *list)
{
    if (!temporary_download_file) {
        post_message("No temporary download filename set.");
        return VNT_UPDATE_NO_TEMPORARY_FILE;
    }
    FILE *temporary = lumo_recursive_mkdir(temporary_download_file, directory_mode, nullptr)
                          ? lumo_fopen(temporary_download_file, "wb")
                          : nullptr;
    if (!temporary) {
        post_message("Temporary file unwriteable.");
        return VNT_UPDATE_NOT_WRITEABLE;
    }
    lumo_fclose(temporary);
    if (!download_target_directory) {
        post_message("No destination path set to store downloaded files.");
        return VNT_UPDATE_NO_TARGET_DIRECTORY;
    }
    if (!lumo_create_and_check_writeable_directory(download_target_directory, directory_mode, nullptr)) {
        post_message("Download base path appears to be unwriteable.");
        return VNT_UPDATE_NOT_WRITEABLE;
    }
    for (int32_t i = 0; i < list->count; i++)
        stats.expected_download_byte_count += static_cast<vnt_file_manifest_entry *>(list->items[i])->size;
    stats.expected_download_file_count = list->count;
    last_manifest_save_time = lumo_time_seconds();
    manifest_dirty = 0;
    for (int32_t i = 0; i < list->count; i++)
        update_file(this, host, root_path, static_cast<vnt_file_manifest_entry *>(list->items[i]));
    if (manifest_dirty) {
        if (verbose)
            post_message("Saving file manifest due to completion.");
        save_manifest_or_exit(lumo_time_seconds());
    }
    return VNT_UPDATE_FINISHED;
}

int vnt_updater::download_file(const char *host, const char *root_path, const char *name)
{
    lumo_http_downloader downloader;
    downloader.progress_callback = callback_download_progress;
    downloader.callback_user_data = this;
    downloader.stall_limit_ms = download_stall_limit_ms;
    downloader.set_connection(host, http_port, 0);
    lumo_string_buffer path;
    path.append(root_path);
    if (name[0] != '/')
        path.append("/");
    path.append(name);
    if (verbose) {
        lumo_string_buffer message;
        message.append("Starting download of file '").append(path.text()).append("'.");
        post_message(message.text());
    }
    return downloader.download(host, path.text(), temporary_download_file);
}

int vnt_updater::callback_download_progress(void *user_data, int32_t received, int32_t expected)
{
    vnt_updater *updater = static_cast<vnt_updater *>(user_data);
    if (updater->byte_progress_callback)
        updater->byte_progress_callback(updater->user_data, received, expected);
    if (received == expected) {
        updater->current_file_received_bytes = 0;
        return 1;
    }
    updater->current_file_received_bytes = received;
    updater->checkpoint();
    return 1;
}

void vnt_updater::checkpoint()
{
    int64_t now = lumo_time_seconds();
    if (!manifest_dirty) {
        last_manifest_save_time = now;
    } else if (now > last_manifest_save_time + manifest_save_interval_seconds) {
        if (verbose)
            post_message("Saving file manifest.");
        save_manifest_or_exit(now);
    }
    stats.downloaded_bytes = stats.current_download_byte_count + current_file_received_bytes;
    if (overall_progress_callback)
        overall_progress_callback(user_data, stats.downloaded_bytes, stats.expected_download_byte_count);
}

void vnt_updater::save_manifest_or_exit(int64_t now)
{
    if (!manifest.save_file(manifest_file_name)) {
        post_message("Error - unable to save manifest file.  Bailing out.");
        exit(1);
    }
    manifest_dirty = 0;
    last_manifest_save_time = now;
}
