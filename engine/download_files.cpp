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
#include "manifest/listed_name_rule.h"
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

// The path of name (relative to the installation) as the updater opens it.
static void installed_path(const vnt_updater *updater, const char *name, lumo_string_buffer_base *path)
{
    path->assign(updater->download_target_directory);
    if (path->length > 0)
        path->append_char('/');
    path->append(name);
}

// Whether the file or folder at path has the identity.
static int has_identity(const char *path, const lumo_file_identity *identity)
{
    lumo_file_identity found;
    return lumo_get_file_identity(path, &found) && found.volume == identity->volume && found.index == identity->index;
}

// Whether one of the named files or folders of the installation has the identity.
static int is_one_of(const vnt_updater *updater, const char *const *names, size_t count,
                     const lumo_file_identity *identity)
{
    lumo_string_buffer path;
    for (size_t i = 0; i < count; i++) {
        installed_path(updater, names[i], &path);
        if (has_identity(path.text(), identity))
            return 1;
    }
    return 0;
}

// Whether the identity is that of one of the updater's own files or folders as they stand now:
// the records are replaced by rename during the run, so their identities change with each save.
static int is_own_identity(const vnt_updater *updater, const lumo_file_identity *identity)
{
    return is_one_of(updater, vnt_own_files, VNT_OWN_FILE_COUNT, identity) ||
           is_one_of(updater, vnt_own_folders, VNT_OWN_FOLDER_COUNT, identity) ||
           has_identity(updater->temporary_download_file, identity);
}

// Whether a folder on the way to the recorded name, or what stands at the name itself, is one of
// the updater's own by another name: a Windows short name ("UPDA~MP5.LST"), a link or a hard link
// reaches the same file as its own name, and no spelling check can tell.
static int reaches_own_file(const vnt_updater *updater, const char *recorded_name)
{
    lumo_string_buffer path;
    installed_path(updater, "", &path);
    for (const char *c = recorded_name;; c++) {
        if (*c == '/' || !*c) {
            lumo_file_identity identity;
            if (lumo_get_file_identity(path.text(), &identity) && is_own_identity(updater, &identity))
                return 1;
        }
        if (!*c)
            return 0;
        path.append_char(*c);
    }
}

// Whether the entry can be put in place and recorded so that every later run reads it back
// and finds it: a name the rule keeps, the first entry of its file in the list, in a run that
// patches not in the chunk lists' folder, an installed path that fits, and no way through what already stands there to one of the updater's own files.
static int entry_can_be_kept(const vnt_updater *updater, const vnt_file_manifest_entry *entry,
                             const char *recorded_name)
{
    return vnt_listed_name_refusal(entry->name, entry->hash, entry->size, lumo_file_names_follow_windows_rules) ==
               VNT_NAME_KEPT &&
           (!updater->listed_files || updater->listed_files->is_first(entry)) &&
           !(updater->delta_updates && vnt_is_in_chunk_list_folder(recorded_name, lumo_file_names_follow_windows_rules)) &&
           strlen(updater->download_target_directory) + 1 + strlen(recorded_name) < LUMO_STRING_BUFFER_CAPACITY &&
           !reaches_own_file(updater, recorded_name);
}

void vnt_post_file_failure(vnt_updater *updater, const char *name, const char *reason)
{
    lumo_string_buffer message;
    message.append("Unable to update file '").append(name).append("' - ").append(reason);
    updater->post_message(message.text());
}

// The temporary file's path relative to the target folder, or null when it lies elsewhere.
static const char *path_below(const char *folder, const char *path)
{
    if (!*folder)
        return is_separator(path[0]) ? nullptr : path;
    size_t length = strlen(folder);
    return strncmp(path, folder, length) == 0 && path[length] == '/' ? path + length + 1 : nullptr;
}

// Where a temporary file is resolved: when it lies below the target folder (as the program's
// does), by its path below it, each folder opened beneath the target at the time of use, so that
// a folder replaced by a link during the run is never followed; otherwise by its plain path.
// Returns the base folder for the lumo_*_beneath calls (null for a plain path).
static const char *temporary_base(const vnt_updater *updater, const char *temporary, const char **relative)
{
    const char *below = updater->download_target_directory ? path_below(updater->download_target_directory, temporary)
                                                           : nullptr;
    *relative = below ? below : temporary;
    return below ? updater->download_target_directory : nullptr;
}

FILE *vnt_open_temporary_file(const vnt_updater *updater, const char *temporary)
{
    const char *relative;
    const char *base = temporary_base(updater, temporary, &relative);
    return lumo_fopen_fresh_beneath(base, relative);
}

FILE *vnt_open_installed_file(const vnt_updater *updater, const vnt_file_manifest_entry *entry, int64_t *size)
{
    lumo_string_buffer recorded, path;
    const char *recorded_name = vnt_recorded_file_name(entry->name, &recorded);
    installed_path(updater, recorded_name, &path);
    // Reading makes nothing: where the file is not, its folder may not be either.
    lumo_file_status status;
    if (!lumo_get_file_status(path.text(), &status))
        return nullptr;
    lumo_folder_of_file place(updater->download_target_directory, recorded_name);
    return place.opened ? lumo_open_regular_file_in(place.folder, place.leaf, size) : nullptr;
}

void vnt_remove_temporary_file(const vnt_updater *updater, const char *temporary)
{
    const char *relative;
    const char *base = temporary_base(updater, temporary, &relative);
    lumo_unlink_beneath(base, relative);
}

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
static int replace_running_program(const lumo_folder_of_file &temporary, lumo_folder_handle folder, const char *leaf)
{
    for (int32_t number = 1; number <= program_aside_names; number++) {
        lumo_string_buffer aside;
        program_aside_name(&aside, temporary.leaf, number);
        if (lumo_replace_running_program(temporary.folder, temporary.leaf, folder, leaf, aside.text()) == 0)
            return 1;
        if (errno != EEXIST)
            return 0;
    }
    return 0;
}

// Moves the downloaded file over the installed one in one rename into the folder opened below
// the target; 1 done, else 0 (reported).
static int put_in_place(vnt_updater *updater, const char *name, const char *temporary_path, lumo_folder_handle folder,
                        const char *leaf)
{
    const char *relative;
    const char *base = temporary_base(updater, temporary_path, &relative);
    lumo_folder_of_file temporary(base, relative);
    // The list carries no permission bits: the new version takes those of the file it replaces or,
    // where none stands, a program's or a data file's. They are set before it is moved in, so the
    // installed name never holds new content with the wrong bits.
    if (temporary.opened && lumo_set_installed_file_mode(temporary.folder, temporary.leaf, folder, leaf) != 0) {
        vnt_post_file_failure(updater, name, "cannot write new version.");
        return 0;
    }
    if (temporary.opened && lumo_rename_into_folder(temporary.folder, temporary.leaf, folder, leaf) == 0)
        return 1;
    // Something that is not a file (a folder), or on Windows a file in use, stands under the name
    // and cannot be replaced.
    int in_the_way = temporary.opened && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY);
    if (in_the_way && errno == EBUSY && replace_running_program(temporary, folder, leaf))
        return 1;
    vnt_post_file_failure(updater, name, in_the_way ? "cannot remove old version." : "cannot write new version.");
    return 0;
}

// Whether the file just written has the SHA-256 its entry lists (of either letter case).
static int content_matches(lumo_body_hasher *hasher, const vnt_file_manifest_entry *entry)
{
    uint8_t digest[LUMO_SHA256_SIZE];
    char digest_text[2 * LUMO_SHA256_SIZE + 1];
    if (!hasher->finish(digest))
        return 0;
    lumo_hex_text(digest, sizeof digest, digest_text);
    return strcasecmp(digest_text, entry->hash) == 0;
}

int vnt_file_content_matches(const vnt_file_manifest_entry *entry, lumo_body_hasher *hasher)
{
    return !hasher || content_matches(hasher, entry);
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
        vnt_remove_temporary_file(updater, temporary);
        vnt_post_file_failure(updater, entry->name, "content does not match the list.");
        updater->stats.failed_download_file_count++;
    } else if (!put_in_place(updater, entry->name, temporary, folder, leaf)) {
        // Its bytes go, as a failed download's do: whichever slot held them, nothing of the file
        // stays behind.
        vnt_remove_temporary_file(updater, temporary);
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

// One selected file before its download: checked, and announced. It is downloaded by the name
// as listed, and put in place and recorded by its recorded name.
int vnt_prepare_file(vnt_updater *updater, const vnt_file_manifest_entry *entry)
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
    return 1;
}

// The name by which the file system knows the file leaf of the held folder, relative to the
// installation; 0 when it cannot be told.
static int real_recorded_name(const vnt_updater *updater, lumo_folder_handle folder, const char *leaf,
                              lumo_string_buffer_base *name)
{
    char base_path[LUMO_STRING_BUFFER_CAPACITY + 1], folder_path[LUMO_STRING_BUFFER_CAPACITY + 1];
    char real_leaf[LUMO_STRING_BUFFER_CAPACITY + 1];
    lumo_folder_handle base = lumo_open_folder_beneath(updater->download_target_directory, "");
    int known = base != -1 && lumo_real_folder_path(base, base_path, sizeof base_path);
    lumo_close_folder(base);
    if (!known || !lumo_real_folder_path(folder, folder_path, sizeof folder_path) ||
        !lumo_real_leaf_name(folder, leaf, real_leaf, sizeof real_leaf))
        return 0;
    size_t length = strlen(base_path);
    if (!vnt_file_name_starts_with(folder_path, base_path, lumo_file_names_follow_windows_rules) ||
        (folder_path[length] && folder_path[length] != '/'))
        return 0;
    name->assign(folder_path[length] ? folder_path + length + 1 : "");
    if (name->length > 0)
        name->append_char('/');
    name->append(real_leaf);
    return 1;
}

// Whether the file at leaf of the held folder is, by the name the file system knows it by, another
// file that the run must leave as it is: one the list names, the exclude list keeps out or the
// manifest records. A Windows short name, a non-ASCII letter in the other case or a link inside
// the installation reaches such a file by a name that no spelling rule relates to its own, and
// writing through it would record one file under two names, or overwrite an excluded one.
static int is_alias_of_known_file(const vnt_updater *updater, const char *recorded_name, lumo_folder_handle folder,
                                  const char *leaf)
{
    lumo_string_buffer real;
    if (!real_recorded_name(updater, folder, leaf, &real) || vnt_names_one_file(real.text(), recorded_name))
        return 0;
    return updater->exclude_list.contains_name(real.text()) || updater->manifest.find_entry(real.text()) ||
           (updater->listed_files && updater->listed_files->index.find(real.text()));
}

int vnt_open_file_folder(vnt_updater *updater, const vnt_file_manifest_entry *entry, lumo_folder_handle *folder,
                         lumo_string_buffer_base *leaf, const char **refusal)
{
    lumo_string_buffer recorded;
    const char *recorded_name = vnt_recorded_file_name(entry->name, &recorded);
    lumo_folder_of_file place(updater->download_target_directory, recorded_name);
    *refusal = "cannot create directory.";
    if (!place.opened)
        return 0;
    *refusal = "unsafe file name.";
    if (is_alias_of_known_file(updater, recorded_name, place.folder, place.leaf))
        return 0;
    leaf->assign(place.leaf);
    *folder = place.folder;
    place.folder = -1; // now the caller's
    return 1;
}

void vnt_refuse_file_folder(vnt_updater *updater, const vnt_file_manifest_entry *entry, const char *refusal)
{
    vnt_post_file_failure(updater, entry->name, refusal);
    updater->stats.failed_save_file_count++;
}

int vnt_updater::create_temporary_download_file()
{
    const char *relative;
    const char *base = temporary_base(this, temporary_download_file, &relative);
    if (!base && !lumo_recursive_mkdir(temporary_download_file, directory_mode, nullptr))
        return 0;
    FILE *file = lumo_fopen_fresh_beneath(base, relative);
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
                            lumo_body_hasher *hasher)
{
    downloader->stall_limit_ms = updater->download_stall_limit_ms;
    downloader->rate_window_ms = updater->download_stall_limit_ms;
    // The listed size is the size of the file: a body of any other size is not the listed file,
    // and no file has a negative size.
    downloader->required_body_size = size;
    downloader->reuse_connection = updater->reuse_connections;
    downloader->failure = LUMO_DOWNLOAD_LOCAL;
    downloader->body_hasher = hasher;
    // Every download's diagnostics name the one temporary file, whichever slot's file it writes.
    downloader->shown_name = updater->temporary_download_file;
    const char *relative;
    downloader->destination_base = temporary_base(updater, temporary, &relative);
    if (size < 0 || !downloader->set_connection(host, http_port, 0))
        return 0;
    lumo_string_buffer path;
    vnt_listed_file_path(&path, root_path, name);
    vnt_post_download_start(updater, path.text());
    return downloader->begin(host, path.text(), relative);
}

void vnt_listed_file_path(lumo_string_buffer_base *path, const char *root_path, const char *name)
{
    path->clear();
    path->append(root_path);
    if (name[0] != '/')
        path->append("/");
    path->append(name);
}

void vnt_post_download_start(vnt_updater *updater, const char *path)
{
    if (!updater->verbose)
        return;
    lumo_string_buffer message;
    message.append("Starting download of file '").append(path).append("'.");
    updater->post_message(message.text());
}

// Temporary files of slots beyond the first, left by a run that was killed, go; so do those
// of this run once it is over, and the updater's own old copies once they no longer run.
void vnt_updater::remove_extra_temporary_files()
{
    lumo_string_buffer path;
    for (int32_t slot = 1; slot < VNT_MOST_PARALLEL_DOWNLOADS; slot++) {
        vnt_slot_temporary_file_name(&path, temporary_download_file, slot);
        vnt_remove_temporary_file(this, path.text());
    }
    for (int32_t number = 1; number <= program_aside_names; number++) {
        program_aside_name(&path, temporary_download_file, number);
        vnt_remove_temporary_file(this, path.text());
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
    // The manifest names the files put in place since the last save: their data reaches the
    // disk first, so that no power cut leaves a recorded file without its bytes.
    if (lumo_sync_file_system(download_target_directory) != 0 || !manifest.save_file(manifest_file_name)) {
        post_message("Error - unable to save manifest file.  Bailing out.");
        exit(1);
    }
    manifest_dirty = 0;
    last_manifest_save_time = now;
}
