#include "engine/download_window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/file_patch.h"
#include "http/download_failure.h"
#include "platform/file_system.h"
#include "platform/socket_stack.h"
#include "support/clock.h"
#include "support/file_utils.h"
#include "support/log.h"

void vnt_slot_temporary_file_name(lumo_string_buffer_base *path, const char *first, int32_t slot)
{
    path->assign(first);
    if (slot == 0)
        return;
    char scratch[32];
    snprintf(scratch, sizeof scratch, ".%d", static_cast<int>(slot));
    path->append(scratch);
}

vnt_kept_messages::vnt_kept_messages() : bytes(nullptr), length(0), capacity(0) {}

vnt_kept_messages::~vnt_kept_messages() { free(bytes); }

void vnt_kept_messages::append(const void *data, size_t count)
{
    if (length + count > capacity) {
        size_t wanted = capacity ? capacity * 2 : 4096;
        while (wanted < length + count)
            wanted *= 2;
        char *grown = static_cast<char *>(realloc(bytes, wanted));
        if (!grown)
            return;
        bytes = grown;
        capacity = wanted;
    }
    memcpy(bytes + length, data, count);
    length += count;
}

void vnt_kept_messages::keep_message(const char *text)
{
    if (length >= VNT_KEPT_MESSAGES_LIMIT)
        return;
    append("M", 1);
    append(text, strlen(text) + 1);
}

void vnt_kept_messages::keep_log(const char *text, int32_t category, int32_t source)
{
    if (length >= VNT_KEPT_MESSAGES_LIMIT)
        return;
    append("L", 1);
    append(&category, sizeof category);
    append(&source, sizeof source);
    append(text, strlen(text) + 1);
}

void vnt_kept_messages::forget_after(size_t kept_length)
{
    if (kept_length < length)
        length = kept_length;
}

void vnt_kept_messages::show(vnt_updater *updater)
{
    for (size_t at = 0; at < length;) {
        char kind = bytes[at++];
        int32_t category = 0, source = 0;
        if (kind == 'L') {
            memcpy(&category, bytes + at, sizeof category);
            memcpy(&source, bytes + at + sizeof category, sizeof source);
            at += sizeof category + sizeof source;
        }
        const char *text = bytes + at;
        at += strlen(text) + 1;
        if (kind == 'L')
            lumo_log(text, category, source);
        else
            updater->post_message(text);
    }
    length = 0;
}

vnt_download_slot::vnt_download_slot()
    : window(nullptr), number(0), entry(nullptr), phase(VNT_SLOT_FREE), installable(0), announced(0), folder(-1),
      tries(0), downloaded(0), next_try_ms(0), received(0), reported(0), checkpoint_received(-1), resume_from(0),
      asked_past_caches(0), content_is_listed(0), checks_content(0), validators(), patch(nullptr), patch_memory(0)
{
}

vnt_download_slot::~vnt_download_slot()
{
    delete patch;
    if (folder != -1)
        lumo_close_folder(folder);
}

static void keep_slot_message(void *slot, const char *text)
{
    static_cast<vnt_download_slot *>(slot)->kept.keep_message(text);
}

static void keep_slot_log(void *slot, const char *text, int32_t category, int32_t source)
{
    static_cast<vnt_download_slot *>(slot)->kept.keep_log(text, category, source);
}

static int slot_progress(void *user_data, int64_t received, int64_t expected)
{
    vnt_download_slot *slot = static_cast<vnt_download_slot *>(user_data);
    slot->window->report_progress(slot, received, expected);
    return 1;
}

vnt_download_window::vnt_download_window(vnt_updater *owner, const char *host_name, const char *root,
                                         const lumo_pointer_array *entries)
    : updater(owner), host(host_name), root_path(root), list(entries), slots(nullptr), slot_count(0),
      next_to_start(0), next_to_finish(0), diverted(nullptr), stale_received(owner->current_file_received_bytes),
      patch_memory(0), hashing()
{
    slot_count = owner->parallel_downloads;
    if (slot_count < 1)
        slot_count = 1;
    if (slot_count > VNT_MOST_PARALLEL_DOWNLOADS)
        slot_count = VNT_MOST_PARALLEL_DOWNLOADS;
    slots = new vnt_download_slot[slot_count];
    for (int32_t i = 0; i < slot_count; i++) {
        vnt_download_slot &slot = slots[i];
        slot.window = this;
        slot.number = i;
        vnt_slot_temporary_file_name(&slot.temporary, owner->temporary_download_file, i);
        // A run without release keys stays on one thread.
        if (owner->release_key_count > 0)
            slot.hasher.worker = &hashing;
    }
}

vnt_download_window::~vnt_download_window()
{
    end_work();
    delete[] slots;
}

vnt_download_slot *vnt_download_window::head_slot()
{
    for (int32_t i = 0; i < slot_count; i++) {
        vnt_download_slot &slot = slots[i];
        if (slot.phase != VNT_SLOT_FREE && slot.entry == list->items[next_to_finish])
            return &slot;
    }
    return nullptr;
}

void vnt_download_window::begin_work(vnt_download_slot *slot)
{
    if (slot == head_slot())
        return;
    diverted = slot;
    updater->message_sink = keep_slot_message;
    updater->message_sink_data = slot;
    lumo_log_set_sink(keep_slot_log, slot);
}

void vnt_download_window::end_work()
{
    if (!diverted)
        return;
    diverted = nullptr;
    updater->message_sink = nullptr;
    updater->message_sink_data = nullptr;
    lumo_log_set_sink(nullptr, nullptr);
}

void vnt_download_window::run()
{
    while (next_to_finish < list->count) {
        vnt_download_slot *head = head_slot();
        if (head && head->phase == VNT_SLOT_FINISHED) {
            finish_head(head);
            continue;
        }
        fill();
        head = head_slot();
        if (head && head->phase == VNT_SLOT_FINISHED)
            continue;
        wait_and_step();
    }
}

// Gives free slots the next entries, never more than slot_count ahead of the head.
void vnt_download_window::fill()
{
    for (int32_t i = 0; i < slot_count && next_to_start < list->count && next_to_start < next_to_finish + slot_count;
         i++) {
        if (slots[i].phase == VNT_SLOT_FREE)
            start_entry(&slots[i], next_to_start++);
    }
}

void vnt_download_window::start_entry(vnt_download_slot *slot, int32_t index)
{
    slot->entry = static_cast<const vnt_file_manifest_entry *>(list->items[index]);
    slot->phase = VNT_SLOT_FINISHED;
    slot->tries = 0;
    slot->downloaded = 0;
    slot->received = 0;
    slot->resume_from = 0;
    slot->asked_past_caches = 0;
    slot->content_is_listed = 0;
    slot->checks_content = updater->checks_content();
    slot->validators.clear();
    begin_work(slot);
    slot->installable = vnt_prepare_file(updater, slot->entry);
    slot->announced = slot->kept.length;
    end_work();
    if (slot == head_slot())
        take_turn(slot);
    if (slot->installable && !start_patch(slot))
        start_try(slot);
}

// A big file whose installed version exists is built from it when the run patches: 1 when the
// patch has begun, or waits until the patches under way leave memory enough for it (one patch
// always runs), so that several big files at once stay within VNT_PATCH_MEMORY_BUDGET.
int vnt_download_window::start_patch(vnt_download_slot *slot)
{
    if (!vnt_file_patch_applies(updater, slot->entry))
        return 0;
    slot->patch_memory = vnt_file_patch_memory(slot->entry->size);
    if (patch_memory > 0 && patch_memory + slot->patch_memory > VNT_PATCH_MEMORY_BUDGET) {
        slot->phase = VNT_SLOT_WAITING;
        return 1;
    }
    return begin_patch(slot);
}

void vnt_download_window::start_waiting_patches()
{
    for (int32_t i = 0; i < slot_count; i++) {
        vnt_download_slot *slot = &slots[i];
        if (slot->phase == VNT_SLOT_WAITING && patch_memory + slot->patch_memory <= VNT_PATCH_MEMORY_BUDGET &&
            !begin_patch(slot))
            start_try(slot);
    }
}

int vnt_download_window::begin_patch(vnt_download_slot *slot)
{
    patch_memory += slot->patch_memory;
    slot->patch = new vnt_file_patch;
    slot->patch->progress_callback = slot_progress;
    slot->patch->progress_user_data = slot;
    slot->phase = VNT_SLOT_RUNNING;
    begin_work(slot);
    int begun = slot->patch->begin(updater, &slot->downloader, slot->entry, host, root_path, slot->temporary.text());
    end_work();
    if (begun)
        return 1;
    end_patch(slot);
    slot->phase = VNT_SLOT_FINISHED;
    return 0;
}

// A patched file is whole and has the listed content; a patch that failed leaves the file to be
// downloaded whole, with tries of its own.
void vnt_download_window::patch_ended(vnt_download_slot *slot, int32_t result)
{
    begin_work(slot);
    if (result > 0)
        slot->patch->post_result();
    end_work();
    end_patch(slot);
    if (result <= 0) {
        slot->checks_content = 1;
        start_try(slot);
        return;
    }
    slot->downloaded = 1;
    slot->content_is_listed = 1;
    slot->phase = VNT_SLOT_FINISHED;
}

void vnt_download_window::end_patch(vnt_download_slot *slot)
{
    delete slot->patch;
    slot->patch = nullptr;
    patch_memory -= slot->patch_memory;
    slot->patch_memory = 0;
    start_waiting_patches();
}

void vnt_download_window::start_try(vnt_download_slot *slot)
{
    lumo_http_downloader &downloader = slot->downloader;
    slot->tries++;
    slot->phase = VNT_SLOT_RUNNING;
    downloader.progress_callback = slot_progress;
    downloader.callback_user_data = slot;
    downloader.range_start = slot->resume_from;
    downloader.range_validators = slot->validators;
    downloader.ask_past_caches = slot->asked_past_caches;
    // A try with another one after it keeps what it got, so that the next can continue it.
    downloader.keep_partial_output = slot->tries <= updater->download_retries;
    begin_work(slot);
    int begun = vnt_begin_file_download(updater, &downloader, host, root_path, slot->entry->name,
                                        slot->entry->size, slot->temporary.text(),
                                        slot->checks_content ? &slot->hasher : nullptr);
    end_work();
    if (!begun)
        try_ended(slot, -1);
}

void vnt_download_window::try_ended(vnt_download_slot *slot, int32_t result)
{
    lumo_http_downloader &downloader = slot->downloader;
    slot->downloaded = result > 0;
    slot->phase = VNT_SLOT_FINISHED;
    if ((result > 0 || downloader.other_size) && ask_past_caches(slot))
        return;
    if (result > 0 || slot->tries > updater->download_retries ||
        !lumo_download_failure_is_transient(downloader.failure, downloader.failure_status)) {
        // Bytes kept for a try that will not come go.
        if (result <= 0 && (downloader.kept_output_bytes > 0 || slot->resume_from > 0))
            vnt_remove_temporary_file(updater, slot->temporary.text());
        return;
    }
    plan_resume(slot);
    int32_t delay_ms = lumo_retry_delay_ms(slot->tries);
    slot->next_try_ms = lumo_time_ms() + delay_ms;
    slot->phase = VNT_SLOT_RESTING;
    begin_work(slot);
    vnt_post_retry(updater, "file", slot->entry->name, slot->tries + 1, delay_ms, downloader.failure,
                   downloader.failure_status);
    end_work();
}

// A whole file is checked as soon as it has arrived, and a wrong one (or a whole answer of
// another size: most changed files change size) asked for once more at once past caches, from
// nothing and with tries of its own: 1 when that ask has begun.
int vnt_download_window::ask_past_caches(vnt_download_slot *slot)
{
    slot->content_is_listed =
        slot->downloaded && vnt_file_content_matches(slot->entry, slot->checks_content ? &slot->hasher : nullptr);
    if (slot->content_is_listed || slot->asked_past_caches || !updater->checks_content())
        return 0;
    vnt_remove_temporary_file(updater, slot->temporary.text());
    slot->asked_past_caches = 1;
    slot->tries = 0;
    slot->resume_from = 0;
    slot->validators.clear();
    begin_work(slot);
    vnt_post_past_caches(updater, "file", slot->entry->name,
                         slot->downloaded ? "content does not match the list" : "size does not match the list");
    end_work();
    start_try(slot);
    return 1;
}

void vnt_post_past_caches(vnt_updater *updater, const char *what, const char *name, const char *reason)
{
    if (!updater->verbose)
        return;
    lumo_string_buffer message;
    message.append("Asking for ").append(what).append(" '").append(name).append("' again past caches: ");
    message.append(reason).append(".");
    updater->post_message(message.text());
}

void vnt_post_retry(vnt_updater *updater, const char *what, const char *name, int32_t next_try, int32_t delay_ms,
                    lumo_download_failure failure, int32_t status)
{
    if (!updater->verbose)
        return;
    char reason[128];
    char scratch[1024];
    snprintf(scratch, sizeof scratch, "' in %d s (try %d of %d): %s.", static_cast<int>(delay_ms / 1000),
             static_cast<int>(next_try), static_cast<int>(updater->download_retries + 1),
             lumo_download_failure_text(failure, status, reason, sizeof reason));
    lumo_string_buffer message;
    message.append("Retrying ").append(what).append(" '").append(name).append(scratch);
    updater->post_message(message.text());
}

// The next try continues a 200 (or its continuation) that brought enough bytes and named a
// validator; otherwise it starts from nothing.
void vnt_download_window::plan_resume(vnt_download_slot *slot)
{
    lumo_http_downloader &downloader = slot->downloader;
    int32_t have = downloader.kept_output_bytes;
    if (downloader.failure != LUMO_DOWNLOAD_BAD_RANGE && downloader.validators.if_range()[0] &&
        have >= VNT_RESUME_THRESHOLD_BYTES) {
        slot->resume_from = have;
        slot->validators = downloader.validators;
        return;
    }
    if (have > 0 || slot->resume_from > 0)
        vnt_remove_temporary_file(updater, slot->temporary.text());
    slot->resume_from = 0;
    slot->validators.clear();
}

void vnt_download_window::finish_head(vnt_download_slot *slot)
{
    slot->kept.show(updater);
    settle_received_bytes(slot);
    if (slot->installable) {
        vnt_install_file(updater, slot->entry, slot->downloaded, slot->temporary.text(), slot->folder,
                         slot->leaf.text(), slot->content_is_listed);
        lumo_close_folder(slot->folder);
        slot->folder = -1;
    }
    slot->phase = VNT_SLOT_FREE;
    slot->entry = nullptr;
    slot->received = 0;
    slot->reported = 0;
    slot->checkpoint_received = -1;
    next_to_finish++;
    vnt_download_slot *next = next_to_finish < list->count ? head_slot() : nullptr;
    if (next)
        take_turn(next);
}

// The slot has become the head: its folder is made now, and its messages kept so far come out,
// before anything it says from here on. A folder that cannot be made ends the file as one
// download at a time ends it, before anything was asked for.
void vnt_download_window::take_turn(vnt_download_slot *slot)
{
    const char *refusal;
    if (slot->installable && !vnt_open_file_folder(updater, slot->entry, &slot->folder, &slot->leaf, &refusal)) {
        drop_download(slot);
        slot->kept.forget_after(slot->announced);
        slot->kept.show(updater);
        vnt_refuse_file_folder(updater, slot->entry, refusal);
        return;
    }
    slot->kept.show(updater);
}

void vnt_download_window::drop_download(vnt_download_slot *slot)
{
    if (slot->patch) {
        slot->patch->cancel();
        end_patch(slot);
    } else if (slot->phase == VNT_SLOT_RUNNING) {
        slot->downloader.cancel();
    }
    if (slot->tries > 0)
        vnt_remove_temporary_file(updater, slot->temporary.text());
    slot->installable = 0;
    slot->phase = VNT_SLOT_FINISHED;
    slot->received = 0;
    slot->reported = 0;
    slot->checkpoint_received = -1;
}

int32_t vnt_download_window::wait_limit_ms(int64_t now) const
{
    int32_t limit = LUMO_DOWNLOAD_WAIT_MS;
    for (int32_t i = 0; i < slot_count; i++) {
        const vnt_download_slot &slot = slots[i];
        int64_t left = limit;
        if (slot.patch)
            left = slot.patch->wait_limit_ms();
        else if (slot.phase == VNT_SLOT_RUNNING)
            left = slot.downloader.wait_limit_ms();
        else if (slot.phase == VNT_SLOT_RESTING)
            left = slot.next_try_ms - now;
        if (left < limit)
            limit = left > 0 ? static_cast<int32_t>(left) : 0;
    }
    return limit;
}

void vnt_download_window::wait_and_step()
{
    lumo_socket_handle handles[VNT_MOST_PARALLEL_DOWNLOADS];
    int wanted[VNT_MOST_PARALLEL_DOWNLOADS];
    int found[VNT_MOST_PARALLEL_DOWNLOADS];
    for (int32_t i = 0; i < slot_count; i++) {
        int running = slots[i].phase == VNT_SLOT_RUNNING && (!slots[i].patch || slots[i].patch->waits_for_socket());
        handles[i] = running ? slots[i].downloader.socket.socket.handle : -1;
        wanted[i] = running ? slots[i].downloader.wanted_events() : 0;
    }
    lumo_socket_wait_many(handles, wanted, found, slot_count, wait_limit_ms(lumo_time_ms()));
    int64_t now = lumo_time_ms();
    for (int32_t i = 0; i < slot_count; i++) {
        vnt_download_slot *slot = &slots[i];
        if (slot->phase == VNT_SLOT_RESTING && now >= slot->next_try_ms) {
            start_try(slot);
        } else if (slot->patch) {
            begin_work(slot);
            int32_t result = slot->patch->step();
            end_work();
            if (result != 0)
                patch_ended(slot, result);
        } else if (slot->phase == VNT_SLOT_RUNNING) {
            begin_work(slot);
            int32_t result = slot->downloader.step();
            end_work();
            if (result != 0)
                try_ended(slot, result);
        }
    }
}

// The counters come out as one download at a time leaves them: the received bytes of the last
// file that reported any (0 once it was complete) stay counted until another file reports, and
// the last report of a file that was not complete made the last checkpoint.
void vnt_download_window::settle_received_bytes(const vnt_download_slot *slot)
{
    if (slot->reported) {
        stale_received = slot->received;
        if (slot->checkpoint_received >= 0)
            updater->stats.downloaded_bytes = updater->stats.current_download_byte_count + slot->checkpoint_received;
    }
    updater->current_file_received_bytes = stale_received;
}

void vnt_download_window::sum_received()
{
    double sum = 0;
    for (int32_t i = 0; i < slot_count; i++)
        sum += slots[i].received;
    updater->current_file_received_bytes = sum;
}

// One download at a time reports every piece of its one file; with several, the head's pieces
// go to the byte progress and every file's bytes count in the overall progress.
void vnt_download_window::report_progress(vnt_download_slot *slot, int64_t received, int64_t expected)
{
    if (updater->byte_progress_callback && slot == head_slot())
        updater->byte_progress_callback(updater->user_data, received, expected);
    slot->reported = 1;
    if (received != expected)
        slot->checkpoint_received = received;
    slot->received = received == expected ? 0 : received;
    sum_received();
    if (received != expected)
        checkpoint_in_turn();
}

// A manifest save belongs to the files already in place, not to the download that happened to
// report: its messages, and a failed save's last ones before the process ends, go out at once
// and in their place, as with one download at a time, never into a slot that runs ahead of its
// turn (whose kept messages would end with the process unseen).
void vnt_download_window::checkpoint_in_turn()
{
    vnt_download_slot *working = diverted;
    end_work();
    updater->checkpoint();
    if (working)
        begin_work(working);
}
