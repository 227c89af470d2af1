// The update check: which files of the server's list must be fetched.
#include <cstdio>
#include <cstring>

#include "engine/updater.h"
#include "engine/download_window.h"
#include "manifest/listed_name_rule.h"
#include "manifest/remote_manifest_fetch.h"
#include "platform/file_system.h"
#include "support/clock.h"
#include "support/string_buffer.h"

// Sends format with number in it.
static void post_number(vnt_updater *updater, const char *format, int number)
{
    char scratch[1024];
    // format must take a single int.
    snprintf(scratch, sizeof scratch, format, number);
    updater->post_message(scratch);
}

int vnt_updater::try_again(int32_t tries, const char *what, const char *name, lumo_download_failure failure,
                           int32_t status)
{
    // With download_retries 2, tries 1 and 2 lead to a retry and tries 3 ends it: three fetches at
    // most. A failure that is not transient ends it at once, whatever retries are left.
    if (tries > download_retries || !lumo_download_failure_is_transient(failure, status))
        return 0;
    int32_t delay_ms = lumo_retry_delay_ms(tries);
    // tries + 1 is the number of the try about to be made.
    vnt_post_retry(this, what, name, tries + 1, delay_ms, failure, status);
    // The wait happens here, so the caller's loop fetches again as soon as this returns 1.
    lumo_sleep_ms(delay_ms);
    return 1;
}

// Fetches the list, again after a transient failure while retries are left: its count, or -1.
int vnt_updater::fetch_list(http_fetch_remote_manifest_data *remote, const char *host, const char *path,
                            const char *list_name)
{
    for (int32_t tries = 1;; tries++) {
        int count = remote->fetch(host, path);
        if (count >= 0 || !try_again(tries, "update file", list_name, remote->failure, remote->failure_status))
            return count;
    }
}

// A later entry that repeats the version of its file's first entry under a name the updater
// keeps is that entry again: it needs nothing of its own.
static int merely_repeats(const vnt_listed_files &files, const vnt_file_manifest_entry *entry)
{
    // A later entry with another version, or under a name that would be refused, does not merely
    // repeat and is selected, so that download_files refuses it.
    return files.repeats_first(entry) &&
           vnt_listed_name_refusal(entry->name, entry->hash, entry->size, lumo_file_names_follow_windows_rules) ==
               VNT_NAME_KEPT;
}

int vnt_updater::update(const char *host, const char *root_path, const char *list_name)
{
    // The three settings are checked in this order, so only the first one missing is reported.
    if (!manifest_file_name) {
        post_message("No manifest filename set.");
        return VNT_UPDATE_NO_MANIFEST_FILE;
    }
    if (!temporary_download_file) {
        post_message("No temporary download filename set.");
        return VNT_UPDATE_NO_TEMPORARY_FILE;
    }
    if (!download_target_directory) {
        post_message("No destination path set to store downloaded files.");
        return VNT_UPDATE_NO_TARGET_DIRECTORY;
    }
    http_fetch_remote_manifest_data remote;
    // callback_fetch_progress finds the updater through this pointer.
    remote.progress_user_data = this;
    remote.progress_callback = callback_fetch_progress;
    remote.stall_limit_ms = download_stall_limit_ms;
    lumo_string_buffer path;
    // For root path "files" and list "list.txt", the list comes from "files/list.txt" and its
    // signature from "files/list.txt.sig".
    path.append(root_path).append("/").append(list_name);
    vnt_release_signature signature;
    // remote.signature then decides below whether the release is checked, whether the list goes
    // through fetch_signed_list, and whether the release is recorded.
    if (release_key_count > 0)
        remote.signature = &signature;
    int checked = remote.signature ? check_release(host, path.text(), list_name, &signature, 0) : VNT_UPDATE_FINISHED;
    // Only an unreadable release record ends the run here; any other refused signature leaves
    // count at -1 and is reported as a failed list fetch.
    if (checked == VNT_UPDATE_NOT_WRITEABLE)
        return checked;
    int count = checked != VNT_UPDATE_FINISHED ? -1
                : remote.signature          ? fetch_signed_list(&remote, host, path.text(), list_name, &signature)
                                            : fetch_list(&remote, host, path.text(), list_name);
    if (count < 0) {
        lumo_string_buffer message;
        message.append("Error fetching update file '").append(list_name).append("' from remote server, aborting update.");
        post_message(message.text());
        return VNT_UPDATE_NO_REMOTE_MANIFEST;
    }
    // The release is recorded only once its list was fetched.
    if (remote.signature)
        accept_release(signature);
    stats.remote_manifest_entry_count = count;
    if (verbose)
        post_number(this, "Retrieved %d records from remote server.", count);
    lumo_pointer_array selected;
    vnt_listed_files files;
    // add_first is true for the first entry of a name, which is compared with the local manifest;
    // a later entry is selected unless it merely repeats the first. The exclude list is asked
    // before either, and file_filter_callback after.
    for (vnt_file_manifest_entry *entry = remote.entries; entry; entry = entry->next) {
        if (exclude_list.contains(entry)) {
            lumo_string_buffer message;
            message.append("Skipping file '").append(entry->name).append("'.");
            post_message(message.text());
            stats.exclude_manifest_file_count++;
        } else if ((files.add_first(entry) ? file_needs_update(entry) : !merely_repeats(files, entry)) &&
                   (!file_filter_callback || file_filter_callback(entry->name))) {
            // A later entry of a file listed earlier is selected whatever the manifest says, to
            // be refused in its turn.
            selected.append(entry);
        }
    }
    stats.expected_download_file_count = selected.count;
    if (selected.count == 0) {
        if (verbose)
            post_message("Everything appears to be up to date already.");
        return VNT_UPDATE_FINISHED;
    }
    if (selected.count == 1)
        post_message("One file to update.");
    else
        post_number(this, "%d files to update.", selected.count);
    // files lives only in this call, so listed_files points at it just while download_files runs
    // and is cleared before it goes out of scope.
    listed_files = &files;
    int result = download_files(host, root_path, &selected);
    listed_files = nullptr;
    return result;
}

int vnt_updater::file_needs_update(const vnt_file_manifest_entry *remote)
{
    const vnt_file_manifest_entry *local = manifest.find_entry(remote->name);
    if (!local) {
        if (verbose) {
            lumo_string_buffer message;
            message.append("File '").append(remote->name).append("' missing, should update.");
            post_message(message.text());
        }
        return 1;
    }
    // Both size and hash text must match; an equal hash with another size still updates.
    if (local->size == remote->size && strcmp(local->hash, remote->hash) == 0)
        return 0;
    if (verbose) {
        char scratch[1024];
        lumo_string_buffer message;
        // %8d pads the sizes so the Expected and Previous lines align.
        snprintf(scratch, sizeof scratch, "Expected %8d, ", remote->size);
        message.append(scratch).append(remote->hash);
        post_message(message.text());
        snprintf(scratch, sizeof scratch, "Previous %8d, ", local->size);
        message.assign(scratch);
        message.append(local->hash).append(" - file '").append(local->name).append("'");
        post_message(message.text());
    }
    return 1;
}

int vnt_updater::callback_fetch_progress(void *user_data, int64_t received, int64_t expected)
{
    // user_data is the updater that update set on remote.
    vnt_updater *updater = static_cast<vnt_updater *>(user_data);
    if (updater->byte_progress_callback)
        updater->byte_progress_callback(updater->user_data, received, expected);
    // 1 is returned whatever byte_progress_callback does, since that callback returns nothing.
    return 1;
}
