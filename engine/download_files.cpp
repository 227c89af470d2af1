// The download-and-replace loop: each selected file is downloaded into the temporary file,
// renamed over the installed file and recorded in the manifest, which is saved now and then.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/download_window.h"
#include "engine/updater.h"
#include "http/http_downloader.h"
#include "manifest/windows_names.h"
#include "support/clock.h"
#include "platform/file_system.h"
#include "support/file_utils.h"
#include "support/hex_text.h"
#include "support/string_buffer.h"

static const int directory_mode = 0700;
static const int32_t http_port = 80;
static const int64_t manifest_save_interval_seconds = 10;

static int is_separator(char c) { return c == '/' || c == '\\'; }

// A name from the server may only name a file below the target folder: no ".." step (steps
// end at "/" and at "\", which Windows reads as a separator too), something left after its
// leading separators, and a last step that names a file (not empty, not "."). On Windows no
// step may be a name that Windows reads as a drive, a stream or a device, or cannot hold.
static int file_name_is_safe(const char *name)
{
    if (lumo_file_names_follow_windows_rules && !vnt_windows_name_is_safe(name))
        return 0;
    const char *step = name;
    while (is_separator(*step))
        step++;
    if (!*step)
        return 0;
    while (*step) {
        size_t length = strcspn(step, "/\\");
        if (length == 2 && step[0] == '.' && step[1] == '.')
            return 0;
        if (!step[length] && (length == 0 || (length == 1 && step[0] == '.')))
            return 0;
        step += length;
        if (*step && !step[1])
            return 0; // ends in a separator
        if (*step)
            step++;
    }
    return 1;
}

// The files the updater keeps in the installation for itself, by recorded name: the server may
// not write them. "update_release.lst" is kept free for the release record.
static const char *const own_files[] = {"update_manifest.lst", "update_exclude.lst", "update_release.lst"};
// Folders of the updater and the temporary files of its records: neither they nor anything
// below them may be written.
static const char *const own_folders[] = {"update_manifest.lst.tmp", "update_release.lst.tmp", "tmp"};

// Compares the first length bytes of two names as the file system does (letter case aside on
// Windows).
static int same_name_start(const char *a, const char *b, size_t length)
{
    return (lumo_file_names_follow_windows_rules ? strncasecmp(a, b, length) : strncmp(a, b, length)) == 0;
}

// 1 when name is folder or lies below it.
static int is_at_or_below(const char *name, const char *folder)
{
    size_t length = strlen(folder);
    return same_name_start(name, folder, length) && (name[length] == '\0' || name[length] == '/');
}

static int is_own_file(const char *recorded_name)
{
    for (const char *own : own_files)
        if (same_name_start(recorded_name, own, strlen(own) + 1))
            return 1;
    for (const char *own : own_folders)
        if (is_at_or_below(recorded_name, own))
            return 1;
    return 0;
}

// Whether the entry can be put in place and recorded so that every later run reads it back
// and finds it: a safe name that is not the updater's own, a manifest line that reads back
// exactly, and an installed path that fits.
static int entry_can_be_kept(const vnt_updater *updater, const vnt_file_manifest_entry *entry,
                             const char *recorded_name)
{
    return file_name_is_safe(entry->name) && !is_own_file(recorded_name) &&
           vnt_manifest_line_reads_back(recorded_name, entry->hash, entry->size) &&
           strlen(updater->download_target_directory) + 1 + strlen(recorded_name) < LUMO_STRING_BUFFER_CAPACITY;
}

void vnt_post_file_failure(vnt_updater *updater, const char *name, const char *reason)
{
    lumo_string_buffer message;
    message.append("Unable to update file '").append(name).append("' - ").append(reason);
    updater->post_message(message.text());
}

// The last step of a recorded name, and the length of the folder part before it.
static const char *leaf_of(const char *recorded_name, lumo_string_buffer_base *folder)
{
    const char *slash = strrchr(recorded_name, '/');
    folder->clear();
    if (!slash)
        return recorded_name;
    for (const char *c = recorded_name; c < slash; c++)
        folder->append_char(*c);
    return slash + 1;
}

// Moves the downloaded file over the installed one in one rename into the folder already
// opened below the target; 1 done, else 0 (reported).
// Where the running updater's own file goes when the list replaces it on Windows (a running
// program can be renamed there, not replaced): beside the temporary file, the first of a few
// names that nothing holds (a copy moved aside earlier may still run). All go at the next start.
static const int32_t program_aside_names = 4;

static void program_aside_name(lumo_string_buffer_base *path, const char *temporary, int32_t number)
{
    char scratch[32];
    snprintf(scratch, sizeof scratch, ".old%d", number);
    path->assign(temporary);
    path->append(scratch);
}

// Puts the new file in place of the running updater's own: 1, or 0 when the installed file is not
// the running program or cannot be moved aside.
static int replace_running_program(const vnt_updater *updater, const char *temporary, lumo_folder_handle folder,
                                   const char *leaf)
{
    for (int32_t number = 1; number <= program_aside_names; number++) {
        lumo_string_buffer aside;
        program_aside_name(&aside, updater->temporary_download_file, number);
        if (lumo_replace_running_program(temporary, folder, leaf, aside.text()) == 0)
            return 1;
        if (errno != EEXIST)
            return 0;
    }
    return 0;
}

static int put_in_place(vnt_updater *updater, const char *name, const char *temporary, lumo_folder_handle folder,
                        const char *leaf)
{
    if (lumo_rename_into_folder(temporary, folder, leaf) == 0)
        return 1;
    // Something that is not a file (a folder), or on Windows a file in use, stands under the name
    // and cannot be replaced.
    int in_the_way = errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY;
    if (errno == EBUSY && replace_running_program(updater, temporary, folder, leaf))
        return 1;
    vnt_post_file_failure(updater, name, in_the_way ? "cannot remove old version." : "cannot write new version.");
    return 0;
}

// Whether the file just written has the SHA-256 its entry lists (of either letter case).
static int content_matches(lumo_sha256_hasher *hasher, const vnt_file_manifest_entry *entry)
{
    uint8_t digest[LUMO_SHA256_SIZE];
    char digest_text[2 * LUMO_SHA256_SIZE + 1];
    if (!hasher->finish(digest))
        return 0;
    lumo_hex_text(digest, sizeof digest, digest_text);
    return strcasecmp(digest_text, entry->hash) == 0;
}

int vnt_file_content_matches(const vnt_updater *updater, const vnt_file_manifest_entry *entry,
                             lumo_sha256_hasher *hasher)
{
    return !updater->checks_content() || content_matches(hasher, entry);
}

void vnt_install_file(vnt_updater *updater, const vnt_file_manifest_entry *entry, int downloaded,
                      const char *temporary, lumo_folder_handle folder, const char *leaf, int content_is_listed)
{
    updater->stats.current_download_byte_count += entry->size;
    if (updater->verbose) {
        char scratch[1024];
        snprintf(scratch, sizeof scratch, "Received %10.0f / %10.0f bytes.", updater->stats.current_download_byte_count,
                 updater->stats.expected_download_byte_count);
        updater->post_message(scratch);
    }
    if (!downloaded) {
        vnt_post_file_failure(updater, entry->name, "download failed.");
        updater->stats.failed_download_file_count++;
    } else if (!content_is_listed) {
        lumo_unlink(temporary);
        vnt_post_file_failure(updater, entry->name, "content does not match the list.");
        updater->stats.failed_download_file_count++;
    } else if (!put_in_place(updater, entry->name, temporary, folder, leaf)) {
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

// One selected file before its download: checked, and its folder made below the target
// without following a link out of it. It is downloaded by the name as listed, and put in place
// and recorded by its recorded name.
int vnt_prepare_file(vnt_updater *updater, const vnt_file_manifest_entry *entry, lumo_folder_handle *folder,
                     lumo_string_buffer_base *leaf)
{
    lumo_string_buffer recorded;
    const char *recorded_name = vnt_recorded_file_name(entry->name, &recorded);
    if (!entry_can_be_kept(updater, entry, recorded_name)) {
        vnt_post_file_failure(updater, entry->name, "unsafe file name.");
        updater->stats.failed_save_file_count++;
        return 0;
    }
    // A list whose files are checked names each by its SHA-256; nothing else can be checked.
    if (updater->checks_content() && !vnt_is_sha256_text(entry->hash)) {
        vnt_post_file_failure(updater, entry->name, "content does not match the list.");
        updater->stats.failed_download_file_count++;
        return 0;
    }
    if (updater->verbose) {
        lumo_string_buffer message;
        message.append("Updating file '").append(entry->name).append("'.");
        updater->post_message(message.text());
    }
    lumo_string_buffer folder_path;
    leaf->assign(leaf_of(recorded_name, &folder_path));
    *folder = lumo_open_folder_beneath(updater->download_target_directory, folder_path.text());
    if (*folder == -1) {
        vnt_post_file_failure(updater, entry->name, "cannot create directory.");
        updater->stats.failed_save_file_count++;
        return 0;
    }
    return 1;
}

// The temporary file's path relative to the target folder, or null when it lies elsewhere.
static const char *path_below(const char *folder, const char *path)
{
    if (!*folder)
        return is_separator(path[0]) ? nullptr : path;
    size_t length = strlen(folder);
    return strncmp(path, folder, length) == 0 && path[length] == '/' ? path + length + 1 : nullptr;
}

int vnt_updater::create_temporary_download_file()
{
    const char *relative = download_target_directory ? path_below(download_target_directory, temporary_download_file)
                                                     : nullptr;
    if (relative) {
        lumo_string_buffer folder_path;
        leaf_of(relative, &folder_path);
        lumo_folder_handle folder = lumo_open_folder_beneath(download_target_directory, folder_path.text());
        if (folder == -1)
            return 0;
        lumo_close_folder(folder);
    } else if (!lumo_recursive_mkdir(temporary_download_file, directory_mode, nullptr)) {
        return 0;
    }
    FILE *file = lumo_fopen_fresh(temporary_download_file);
    if (!file)
        return 0;
    lumo_fclose(file);
    remove_extra_temporary_files();
    return 1;
}

int vnt_updater::download_files(const char *host, const char *root_path, const lumo_pointer_array *list)
{
    if (!temporary_download_file) {
        post_message("No temporary download filename set.");
        return VNT_UPDATE_NO_TEMPORARY_FILE;
    }
    if (!create_temporary_download_file()) {
        post_message("Temporary file unwriteable.");
        return VNT_UPDATE_NOT_WRITEABLE;
    }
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
    {
        vnt_download_window window(this, host, root_path, list);
        window.run();
    }
    remove_extra_temporary_files();
    if (manifest_dirty) {
        if (verbose)
            post_message("Saving file manifest due to completion.");
        save_manifest_or_exit(lumo_time_seconds());
    }
    return VNT_UPDATE_FINISHED;
}

int vnt_begin_file_download(vnt_updater *updater, lumo_http_downloader *downloader, const char *host,
                            const char *root_path, const char *name, int32_t size, const char *temporary,
                            lumo_sha256_hasher *hasher)
{
    downloader->stall_limit_ms = updater->download_stall_limit_ms;
    downloader->rate_window_ms = updater->download_stall_limit_ms;
    // The listed size is the size of the file: a body of any other size is not the listed file,
    // and no file has a negative size.
    downloader->required_body_size = size;
    downloader->failure = LUMO_DOWNLOAD_LOCAL;
    downloader->body_hasher = updater->checks_content() ? hasher : nullptr;
    if (size < 0 || !downloader->set_connection(host, http_port, 0))
        return 0;
    lumo_string_buffer path;
    path.append(root_path);
    if (name[0] != '/')
        path.append("/");
    path.append(name);
    if (updater->verbose) {
        lumo_string_buffer message;
        message.append("Starting download of file '").append(path.text()).append("'.");
        updater->post_message(message.text());
    }
    return downloader->begin(host, path.text(), temporary);
}

int vnt_updater::download_file(const char *host, const char *root_path, const char *name, int32_t size)
{
    lumo_http_downloader downloader;
    return vnt_begin_file_download(this, &downloader, host, root_path, name, size, temporary_download_file,
                                   &file_hasher) &&
           downloader.run_to_end();
}

// Temporary files of slots beyond the first, left by a run that was killed, go; so do those
// of this run once it is over, and the updater's own old copies once they no longer run.
void vnt_updater::remove_extra_temporary_files()
{
    lumo_string_buffer path;
    for (int32_t slot = 1; slot < VNT_MOST_PARALLEL_DOWNLOADS; slot++) {
        vnt_slot_temporary_file_name(&path, temporary_download_file, slot);
        lumo_unlink(path.text());
    }
    for (int32_t number = 1; number <= program_aside_names; number++) {
        program_aside_name(&path, temporary_download_file, number);
        lumo_unlink(path.text());
    }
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
