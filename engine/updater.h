// The update engine: one object holds the settings of one update run, the local manifest and the
// exclude list, the callbacks through which it reports, and the counters of the run. It prints
// nothing itself: every user-facing line leaves through message_callback.
//
// Use: construct; set verbose, user_data, the callbacks and pause_between_files directly; call
// set_download_target_directory, set_temporary_download_file, load_manifest_file and
// load_exclude_manifest_file in that order; run the update; read stats; destroy. One object
// serves one run.
#ifndef FERNWHEEL_ENGINE_UPDATER_H
#define FERNWHEEL_ENGINE_UPDATER_H

#include <cstdint>

#include "http/download_failure.h"
#include "manifest/exclude_list.h"
#include "manifest/file_manifest.h"
#include "manifest/release_signature.h"
#include "support/pointer_array.h"

// Counters of one run. Copied whole by callers; the field order is fixed.
struct vnt_update_stats {
    int32_t local_manifest_initial_entry_count; // entries read from the manifest file
    int32_t local_manifest_pruned_entry_count;  // entries left after dropping missing or resized files
    int32_t remote_manifest_entry_count;
    int32_t exclude_manifest_file_count;        // remote entries skipped by the exclude list
    int32_t expected_download_file_count;       // files selected for download
    int32_t successfully_saved_file_count;      // files downloaded and put in place
    int32_t failed_download_file_count;
    int32_t failed_save_file_count;             // downloaded but not put in place
    double expected_download_byte_count;        // remote sizes of the selected files
    double current_download_byte_count;         // remote sizes of the files attempted so far
    double downloaded_bytes;                    // the above plus the file in flight
    double saved_bytes;                         // remote sizes of the files put in place
};

// Result codes of a run.
enum : int {
    VNT_UPDATE_FINISHED = 0,               // nothing needed, or every selected file was attempted
    VNT_UPDATE_NO_TEMPORARY_FILE = 1,      // temporary_download_file is null
    VNT_UPDATE_NO_TARGET_DIRECTORY = 2,    // download_target_directory is null
    VNT_UPDATE_NO_MANIFEST_FILE = 3,       // manifest_file_name is null
    VNT_UPDATE_NO_REMOTE_MANIFEST = 4,     // the remote manifest could not be fetched
    VNT_UPDATE_NOT_WRITEABLE = 5,          // temporary file or target folder not writeable
};

typedef void (*vnt_byte_progress_callback)(void *user_data, int64_t received, int64_t expected);
typedef void (*vnt_overall_progress_callback)(void *user_data, double done, double expected);
typedef void (*vnt_message_callback)(void *user_data, const char *text); // text has no line end
typedef int32_t (*vnt_file_filter_callback)(const char *file_name);      // 0 keeps a file out

class http_fetch_remote_manifest_data;
class http_fetch_release_signature;
class vnt_listed_files;

class vnt_updater {
public:
    vnt_exclude_list exclude_list;
    vnt_file_manifest manifest;
    char *manifest_file_name;        // owned; kept for every later save
    char *temporary_download_file;   // owned; receives each download before it moves into place
    char *download_target_directory; // owned; "" is the current directory
    int32_t manifest_dirty;          // 1 while manifest holds changes not yet saved
    int64_t last_manifest_save_time; // lumo_time_seconds of the last save
    int32_t verbose;                 // non-zero: detailed messages are sent too
    int32_t pause_between_files;     // ms slept after each attempted download; <= 0 none
    double current_file_received_bytes;
    void *user_data; // first argument of the three reporting callbacks
    vnt_byte_progress_callback byte_progress_callback;
    vnt_overall_progress_callback overall_progress_callback;
    vnt_message_callback message_callback;
    vnt_file_filter_callback file_filter_callback;
    vnt_update_stats stats;
    // While update() downloads: the first entry of each file its list names; a later entry of
    // the same file is refused. Null otherwise.
    const vnt_listed_files *listed_files;
    // Each download fails after this long without a byte moving, or when it receives fewer than
    // 1,024 bytes per second over any span this long.
    int32_t download_stall_limit_ms;
    // Downloads run at once (1 to 32; 1 unless set, as the program sets the build's
    // FERNWHEEL_TRANSFERS): files still go into place, into the manifest and into every message
    // strictly in list order.
    int32_t parallel_downloads;
    // Further tries of a file (or the list) whose download failed for a passing reason (0 to
    // 5; 0 unless set, as the program sets the build's FERNWHEEL_RETRIES), after 1, 2, 4, then 8 s.
    int32_t download_retries;
    // Each download slot keeps its connection open for its next file when the server allows it
    // (0 unless set, as the program sets the build's FERNWHEEL_KEEP_ALIVE); the list and its
    // signature are fetched on connections of their own, closed after them.
    int32_t reuse_connections;
    // While set, post_message hands texts here instead of to message_callback (a download that
    // runs ahead of its turn keeps its messages until then).
    vnt_message_callback message_sink;
    void *message_sink_data;
    // Signed releases (use_release_keys): the public keys, release_key_count uncompressed P-256
    // points one after another; with none, the run asks for no signature and checks nothing.
    const uint8_t *release_keys;
    int32_t release_key_count;
    char *release_file_name;        // owned; the record of the last accepted release
    // Without keys too, every hash text of the list must be a SHA-256 and every downloaded file
    // must have it, as in a signed run (0 unless set, as the program sets the build's
    // FERNWHEEL_VERIFY_FILES); a file refused for its content is asked for once more past caches.
    int32_t verify_files;
    // A changed file of 8 MiB or more whose installed version exists is built from the chunks of
    // that version and ranges of the published file (engine/file_patch.h), when the server has a
    // chunk list of it; else, or when the patch fails, it is downloaded whole (0 unless set, as
    // the program sets the build's FERNWHEEL_DELTA).
    int32_t delta_updates;

    vnt_updater();
    ~vnt_updater();
    vnt_updater(const vnt_updater &) = delete;
    vnt_updater &operator=(const vnt_updater &) = delete;

    // Stores folder, then creates it and proves it writeable. 1 when usable, else 0 (the text
    // stays stored, so that the run later reports the folder as unwriteable).
    int set_download_target_directory(const char *folder);
    // Stores path, creates its folders and leaves an empty file there
    // (create_temporary_download_file). 1 on success, else 0 (the text stays stored).
    int set_temporary_download_file(const char *path);
    // Creates the folders of temporary_download_file and a new empty file there, never
    // following a link at the file itself; when the path lies below download_target_directory,
    // its folders are made and opened without letting a link lead out of that folder. The
    // temporary files of further download slots that a killed run left go too, and old copies of
    // the updater that replacing it moved aside. 1 done, else 0.
    int create_temporary_download_file();
    // Stores path as the manifest file, loads the manifest from it and drops the entries whose
    // file is gone or has another size below download_target_directory. 0 when the file cannot
    // be read or holds a bad line. Sends "Checking %d files for updates..." for more than 100
    // entries, and the load and prune counts when verbose. Fills the two local_manifest counts.
    int load_manifest_file(const char *path);
    // Loads the exclude list; 0 (list stays empty, nothing sent) when the file cannot be opened.
    int load_exclude_manifest_file(const char *path);
    // Sends text to message_callback, when one is set.
    void post_message(const char *text);
    // Makes every later run a signed one: only a release signed by one of the key_count keys
    // (uncompressed P-256 points one after another, kept by the caller) is accepted, never one
    // older than the release recorded in release_file (relative to the current directory, as the
    // manifest file), and every downloaded file must have the SHA-256 its list gives. 0 when
    // no copy of the name could be made.
    int use_release_keys(const uint8_t *keys, int32_t key_count, const char *release_file);
    // 1 when each downloaded file is checked against its SHA-256 in the list: a signed run, or
    // verify_files.
    int checks_content() const;

    // Runs the update: fetches the server's list (root path, "/", list name) from port 80 of
    // host, selects every file that is not excluded, whose local entry is missing or differs in
    // size or hash text, and that file_filter_callback (when set) accepts, and downloads the
    // selection with download_files. Returns a VNT_UPDATE_ code.
    int update(const char *host, const char *root_path, const char *list_name);
    // After try number tries of a fetch failed: 1 when it is to be tried again, once the retry
    // was announced (with verbose, "Retrying <what> '<name>' ...") and its wait has passed; 0 when
    // the failure is final or no retry is left.
    int try_again(int32_t tries, const char *what, const char *name, lumo_download_failure failure, int32_t status);
    // Fetches path into remote, trying again after a transient failure while retries are left:
    // the entry count, or -1.
    int fetch_list(http_fetch_remote_manifest_data *remote, const char *host, const char *path, const char *list_name);
    // 1 when the local manifest has no entry of the remote entry's name or one of another size
    // or hash text; 0 when the local copy is current.
    int file_needs_update(const vnt_file_manifest_entry *remote);
    // Fetches list_path + ".sig" (name: list_name + ".sig"), trying again like the list, and
    // checks it: well formed, signed by a built-in key, not expired, and not older than the
    // recorded release. VNT_UPDATE_FINISHED with signature filled; else, after one diagnostic
    // that names the reason (category 16, shown without -v too), VNT_UPDATE_NO_REMOTE_MANIFEST,
    // or VNT_UPDATE_NOT_WRITEABLE when the release record exists but cannot be read. With
    // past_caches the request asks every cache on the way for a fresh copy.
    int check_release(const char *host, const char *list_path, const char *list_name,
                      vnt_release_signature *signature, int past_caches);
    // Fetches path into fetch, trying again after a transient failure while retries are left.
    int fetch_signature(http_fetch_release_signature *fetch, const char *host, const char *path, const char *name);
    // A signed run's list, after its signature was checked (fetch_list). A list that does not
    // match its signature may be a cache's copy of another release than the signature's (or the
    // signature may be): both are asked for once more at once, past caches.
    int fetch_signed_list(http_fetch_remote_manifest_data *remote, const char *host, const char *path,
                          const char *list_name, vnt_release_signature *signature);
    // The release recorded in release_file_name; 0 when there is none, -1 when the file holds
    // something else, -2 when it exists but cannot be read.
    int64_t recorded_release() const;
    // Records the release when it is higher than the recorded one (a temporary file, flushed,
    // renamed over the record); a record that cannot be written is reported and the run goes on.
    // With verbose, says which release was accepted and until when.
    void accept_release(const vnt_release_signature &signature);
    // Progress of the list's fetch: passed on to byte_progress_callback.
    static int callback_fetch_progress(void *updater, int64_t received, int64_t expected);

    // Downloads each listed remote entry into temporary_download_file and renames it over the
    // installed file (one atomic step: the installed name always holds a whole version), then
    // records it in the manifest under its recorded name; a file that fails is counted and the
    // loop goes on. An entry that could not be kept safely is refused as an unsafe file name
    // before anything is asked or made for it: a name that would leave the target folder or
    // names no file, a name of the updater's own files, a manifest line that would not read
    // back exactly (vnt_listed_name_refusal, with the Windows rules on Windows), or a second
    // entry of a file that the list named earlier. Folders are made (at the file's turn) and the
    // file renamed below the target folder without letting a link lead out of it, and the
    // temporary files below it are reached the same way each time. The manifest file is saved at
    // checkpoints and at the end, each time after the data of the files put in place was synced
    // to the disk; a manifest that cannot be saved ends the process with status 1. Returns
    // VNT_UPDATE_FINISHED, _NO_TEMPORARY_FILE, _NO_TARGET_DIRECTORY or _NOT_WRITEABLE.
    int download_files(const char *host, const char *root_path, const lumo_pointer_array *list);
    // Removes the temporary files of every download slot but the first (the updater's own), and
    // the copies of the running program that replacing it moved aside (those that no longer run).
    void remove_extra_temporary_files();
    // Saves a dirty manifest more than 10 seconds after the last save (or the last checkpoint
    // that found it clean), then reports the overall progress.
    void checkpoint();

    // Saves the manifest file and marks it clean; ends the process with status 1 when it
    // cannot be saved.
    void save_manifest_or_exit(int64_t now);
};

#endif
