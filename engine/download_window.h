// Several downloads at once on the one thread, with retries, for the download-and-replace loop.
//
// The window holds up to parallel_downloads slots. Each slot runs the download of one list entry
// into its own temporary file (slot 0 uses the updater's temporary file, slot k the same name
// with ".k" after it, in the same folder), on its own downloader and connection (with
// reuse_connections, the slot's connection carries its next file too, when the server allows:
// never more connections than slots). The window
// never runs more than parallel_downloads entries ahead of the first entry not yet finished.
//
// One loop drives every slot: it asks each running download what it waits for (its socket and
// whether to read or write), waits for all of them in one lumo_socket_wait_many (no longer than
// the nearest stall bound or retry time, and never more than 5 s), then lets each download move
// what it can without waiting (lumo_http_downloader::step). Nothing blocks on one connection.
//
// Files are finished strictly in list order: only the first unfinished entry (the head) is put in
// place, recorded in the manifest, counted and reported; a slot that finished early keeps its file
// and waits for its turn. Nothing in the installation changes before a file's turn: its folder
// is made when it becomes the head, and when that fails, the download that ran ahead is dropped
// with everything it said, as if it had never been asked for. So that the output is the same as
// with one download at a time, every message a slot makes before it is the head (engine messages and the diagnostics of its
// downloader, taken from lumo_log through its sink) is kept in the slot and shown when the slot
// becomes the head. With one slot the head is always the running slot, nothing is kept, and the
// loop makes the same requests, messages and files as the plain loop always did.
//
// A try that fails for a transient reason (lumo_download_failure_is_transient) is tried again
// up to download_retries times, after lumo_retry_delay_ms; with verbose the slot says which file,
// which try and why. A try that received at least 1 MiB of a 200 response carrying a validator
// keeps its partial file, and the next try asks for the rest with Range and If-Range; the
// downloader continues the file only for a 206 that starts where the file ends, gives the full
// length and names no other version than the kept bytes' validators, starts again for a 200, and
// fails the try for anything else (which the next try then asks for whole).
//
// In a run with delta updates, a big file whose installed version exists is built from it in its
// slot (engine/file_patch.h), every request on the slot's downloader; a patch that fails leaves
// the file to the slot's whole download, with tries of its own, which must then have the listed
// SHA-256 in any run: a cache's stale copy whose chunks failed is refused, never installed. Patches run at once only while
// their memory stays within VNT_PATCH_MEMORY_BUDGET; a further one waits in its slot.
//
// In a run that checks content, a whole file whose SHA-256 is not the listed one, or a whole answer
// of another size, may be a cache's stale copy: it is asked for once more at once, with tries of
// its own, and the request tells every cache on the way to fetch it anew. Only when that copy is
// wrong too is the file refused.
#ifndef FERNWHEEL_ENGINE_DOWNLOAD_WINDOW_H
#define FERNWHEEL_ENGINE_DOWNLOAD_WINDOW_H

#include <cstddef>
#include <cstdint>

#include "engine/updater.h"
#include "http/http_downloader.h"
#include "platform/file_system.h"
#include "support/string_buffer.h"

// A received 200 response of at least this many bytes is continued by the next try, not repeated.
const int32_t VNT_RESUME_THRESHOLD_BYTES = 1 << 20;
// The most downloads a window runs at once.
const int32_t VNT_MOST_PARALLEL_DOWNLOADS = 32;
// Messages a slot keeps before its turn beyond this many bytes are dropped.
const size_t VNT_KEPT_MESSAGES_LIMIT = 1 << 20;

// Messages kept in order until they may be shown: engine messages and lumo_log diagnostics.
struct vnt_kept_messages {
    char *bytes; // records: a kind byte ('M' or 'L'), for 'L' category and source, the text, NUL
    size_t length;
    size_t capacity;

    vnt_kept_messages();
    ~vnt_kept_messages();
    vnt_kept_messages(const vnt_kept_messages &) = delete;
    vnt_kept_messages &operator=(const vnt_kept_messages &) = delete;

    void keep_message(const char *text);
    void keep_log(const char *text, int32_t category, int32_t source);
    // Forgets the records kept after the first kept_length bytes.
    void forget_after(size_t kept_length);
    // Shows every kept record (messages through updater, diagnostics through lumo_log) and
    // forgets them.
    void show(vnt_updater *updater);

private:
    void append(const void *data, size_t count);
};

enum vnt_slot_phase : int32_t {
    VNT_SLOT_FREE = 0,
    VNT_SLOT_RUNNING,  // a try is under way
    VNT_SLOT_RESTING,  // waiting for the next try
    VNT_SLOT_FINISHED, // the outcome is known; waits for its turn
    VNT_SLOT_WAITING,  // its patch waits for the memory of the patches under way
};

class vnt_download_window;
class vnt_file_patch;

struct vnt_download_slot {
    vnt_download_window *window;
    int32_t number;                 // 0 to parallel_downloads - 1
    lumo_string_buffer temporary;   // this slot's temporary file
    lumo_http_downloader downloader;
    lumo_body_hasher hasher;        // the SHA-256 of the file, in a run that checks content
    vnt_kept_messages kept;
    const vnt_file_manifest_entry *entry;
    int32_t phase;         // vnt_slot_phase
    int32_t installable;   // the entry passed its checks (and once it is the head, its folder is open)
    size_t announced;      // kept bytes up to its announcement: all it says when its folder fails
    lumo_folder_handle folder; // the entry's folder below the target, held open from its turn, or -1
    lumo_string_buffer leaf;        // the entry's last name step, inside folder
    int32_t tries;         // tries started
    int32_t downloaded;    // the last try brought the whole file
    int64_t next_try_ms;   // clock of the next try while resting
    int64_t received;      // bytes of the current file received so far (0 once complete)
    int32_t reported;      // the current file's download reported progress
    int64_t checkpoint_received; // received at its last report short of complete; -1 none
    int32_t resume_from;   // bytes of the temporary file the next try continues from; 0 none
    int32_t asked_past_caches; // the tries now under way ask caches for a fresh copy
    int32_t content_is_listed; // the whole file that arrived has the listed content
    // The whole file must have the listed SHA-256: in a run that checks content, and after a
    // failed patch (whose chunks may have failed for being a cache's stale copy of the file).
    int32_t checks_content;
    lumo_http_validators validators; // those of the response being continued
    vnt_file_patch *patch; // the file is being built from its installed version; null: downloaded
    int64_t patch_memory;  // the most memory its patch takes (counted in the window's patch_memory)

    vnt_download_slot();
    ~vnt_download_slot();
    vnt_download_slot(const vnt_download_slot &) = delete;
    vnt_download_slot &operator=(const vnt_download_slot &) = delete;
};

class vnt_download_window {
public:
    vnt_updater *updater;
    const char *host;
    const char *root_path;
    const lumo_pointer_array *list;
    vnt_download_slot *slots; // parallel_downloads of them
    int32_t slot_count;
    int32_t next_to_start;  // list index of the next entry to give a slot
    int32_t next_to_finish; // list index of the head: the first entry not yet finished
    vnt_download_slot *diverted; // the slot whose messages are kept while it works, or null
    double stale_received;  // received bytes of the last finished file that reported any
    int64_t patch_memory;   // the most memory the patches under way take together
    // In a signed run the slots' large files are hashed on this second thread, beside the
    // receiving; it outlives the slots, whose hashers hand it their pieces.
    lumo_hashing_worker hashing;

    // Slots for updater->parallel_downloads (1 to 32) downloads, their temporary files named.
    vnt_download_window(vnt_updater *updater, const char *host, const char *root_path,
                        const lumo_pointer_array *list);
    ~vnt_download_window();
    vnt_download_window(const vnt_download_window &) = delete;
    vnt_download_window &operator=(const vnt_download_window &) = delete;

    // Downloads, puts in place and records every entry of the list, in list order.
    void run();

    // The slot of the head entry, or null when it has none yet.
    vnt_download_slot *head_slot();
    // Lets the slot's messages out when it is the head, else keeps them until it is.
    void begin_work(vnt_download_slot *slot);
    void end_work();
    // The progress of a slot's download: passed on for the head, counted for all, checkpoint.
    void report_progress(vnt_download_slot *slot, int64_t received, int64_t expected);

private:
    void fill();
    void start_entry(vnt_download_slot *slot, int32_t index);
    void start_try(vnt_download_slot *slot);
    int start_patch(vnt_download_slot *slot);
    int begin_patch(vnt_download_slot *slot);
    void start_waiting_patches();
    void patch_ended(vnt_download_slot *slot, int32_t result);
    void end_patch(vnt_download_slot *slot);
    void try_ended(vnt_download_slot *slot, int32_t result);
    void plan_resume(vnt_download_slot *slot);
    void take_turn(vnt_download_slot *slot);
    void drop_download(vnt_download_slot *slot);
    int ask_past_caches(vnt_download_slot *slot);
    void finish_head(vnt_download_slot *slot);
    void wait_and_step();
    int32_t wait_limit_ms(int64_t now) const;
    void sum_received();
    void settle_received_bytes(const vnt_download_slot *slot);
    void checkpoint_in_turn();
};

// The per-file steps of the download-and-replace loop (download_files.cpp).
//
// Checks the entry, sending "Updating file" when verbose: 1, or 0 when the entry was refused
// (reported and counted).
int vnt_prepare_file(vnt_updater *updater, const vnt_file_manifest_entry *entry);
// Opens the folder of a prepared entry below the target, made as needed without a link leading
// out of it, at the entry's turn, when what already stands there is known: 1 with *folder open
// and the leaf name; else 0 with *refusal the reason (nothing reported): its folder could not be
// made, or its name reaches, as another name (a short name, another case of a non-ASCII letter, a
// link), a file that is listed, excluded or recorded under its own name.
int vnt_open_file_folder(vnt_updater *updater, const vnt_file_manifest_entry *entry, lumo_folder_handle *folder,
                         lumo_string_buffer_base *leaf, const char **refusal);
// Reports and counts an entry whose folder was refused, for the reason given.
void vnt_refuse_file_folder(vnt_updater *updater, const vnt_file_manifest_entry *entry, const char *refusal);
// Removes a temporary file (of any slot), resolved below the target as every download into it is.
void vnt_remove_temporary_file(const vnt_updater *updater, const char *temporary);
// Sets the downloader up for the file name of size bytes from host (refused, 0, for a negative
// size or a host that does not resolve), sends "Starting download of file" when verbose and
// begins the download into temporary: lumo_http_downloader::begin's result. When the file's
// content is checked (hasher not null) the body's SHA-256 is taken in hasher as it is written.
int vnt_begin_file_download(vnt_updater *updater, lumo_http_downloader *downloader, const char *host,
                            const char *root_path, const char *name, int32_t size, const char *temporary,
                            lumo_body_hasher *hasher);
// Whether a whole downloaded file may be put in place: 1 when its content is not checked (hasher
// null), else whether its SHA-256 (finished from hasher) is the one the entry lists.
int vnt_file_content_matches(const vnt_file_manifest_entry *entry, lumo_body_hasher *hasher);
// Counts the entry's bytes as attempted and, when downloaded with the listed content
// (content_is_listed, from vnt_file_content_matches), moves temporary into folder/leaf and records
// the entry; a file of other content is deleted ("content does not match the list."). Reports as
// the loop always has.
void vnt_install_file(vnt_updater *updater, const vnt_file_manifest_entry *entry, int downloaded,
                      const char *temporary, lumo_folder_handle folder, const char *leaf, int content_is_listed);
// Opens temporary (of any slot) anew for writing, resolved below the target as every download
// into it is; null when it cannot be made.
FILE *vnt_open_temporary_file(const vnt_updater *updater, const char *temporary);
// Opens the installed version of entry for reading, by its recorded name below the target,
// never through a link and without making a folder: null when there is none, or it is not a
// regular file. *size: its size.
FILE *vnt_open_installed_file(const vnt_updater *updater, const vnt_file_manifest_entry *entry, int64_t *size);
// The temporary file of a slot: first (the updater's temporary file) for slot 0, else first,
// "." and the slot number.
void vnt_slot_temporary_file_name(lumo_string_buffer_base *path, const char *first, int32_t slot);
// The server path of a listed file: root_path, "/" unless name starts with one, and name.
void vnt_listed_file_path(lumo_string_buffer_base *path, const char *root_path, const char *name);
// With verbose, "Starting download of file '<path>'.".
void vnt_post_download_start(vnt_updater *updater, const char *path);
// With verbose, "Asking for <what> '<name>' again past caches: <reason>.".
void vnt_post_past_caches(vnt_updater *updater, const char *what, const char *name, const char *reason);
// With verbose, "Retrying <what> '<name>' in <s> s (try <next_try> of <tries>): <reason>.".
void vnt_post_retry(vnt_updater *updater, const char *what, const char *name, int32_t next_try, int32_t delay_ms,
                    lumo_download_failure failure, int32_t status);
// "Unable to update file '<name>' - <reason>" as one message.
void vnt_post_file_failure(vnt_updater *updater, const char *name, const char *reason);

#endif
