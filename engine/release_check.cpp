// Signed releases: the release signature checked before the list is fetched, the release number
// kept in the installation so that an older release is never accepted again.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/download_window.h"
#include "engine/updater.h"
#include "manifest/release_signature_fetch.h"
#include "manifest/remote_manifest_fetch.h"
#include "platform/system_clock.h"
#include "support/clock.h"
#include "support/file_utils.h"
#include "support/log.h"
#include "support/string_buffer.h"

// At most this many bytes of the release record are read and the rest is ignored; recorded_release
// keeps one byte more for the closing zero.
static const int32_t LONGEST_RECORD = 64;
// What recorded_release gives for a record that holds no release number, and for one that
// exists but cannot be read.
static const int64_t RECORD_WITHOUT_NUMBER = -1;
static const int64_t RECORD_UNREADABLE = -2;

// Logs "Error in vnt_updater::check_release(), " and the reason; VNT_UPDATE_NO_REMOTE_MANIFEST.
static int refuse_release(const char *reason)
{
    lumo_string_buffer message;
    message.append("Error in vnt_updater::check_release(), ").append(reason).append(".");
    lumo_log(message.text(), LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST);
    // Every refusal gives this code; check_release itself returns VNT_UPDATE_NOT_WRITEABLE instead
    // when the record cannot be read.
    return VNT_UPDATE_NO_REMOTE_MANIFEST;
}

// A signature file that did not arrive: missing on the server, or what else went wrong.
static int refuse_unfetched_signature(const char *name, lumo_download_failure failure, int32_t status)
{
    lumo_string_buffer reason;
    // Only an HTTP status of 404 counts as the file being absent; any other failure, another
    // status included, is described by lumo_download_failure_text.
    if (failure == LUMO_DOWNLOAD_STATUS && status == 404)
        return refuse_release(reason.append("no signature file '").append(name).append("' on the server").text());
    char why[128];
    reason.append("signature file '").append(name).append("' not fetched: ");
    return refuse_release(reason.append(lumo_download_failure_text(failure, status, why, sizeof why)).text());
}

// "2026-12-20 10:00:00 UTC" for a time in seconds since 1970.
static void append_utc_time(lumo_string_buffer_base *text, int64_t seconds)
{
    struct tm utc;
    char scratch[1024];
    // When the seconds give no calendar date, or strftime writes nothing, the placeholder is
    // appended in place of a partial time.
    if (lumo_utc_calendar(seconds, &utc) && strftime(scratch, sizeof scratch, "%Y-%m-%d %H:%M:%S UTC", &utc) > 0)
        text->append(scratch);
    else
        text->append("(a time beyond the calendar)");
}

// Only a record that does not exist means no release yet: one that cannot be read (no right to
// it, a folder in its place, an input error) may hold a higher release than any offered.
int64_t vnt_updater::recorded_release() const
{
    FILE *file = lumo_fopen(release_file_name, "rb");
    if (!file)
        return errno == ENOENT ? 0 : RECORD_UNREADABLE;
    char text[LONGEST_RECORD + 1];
    size_t length = fread(text, 1, LONGEST_RECORD, file);
    // The error flag is taken before fclose, since the stream cannot be asked afterwards.
    int failed = ferror(file);
    fclose(file);
    if (failed)
        return RECORD_UNREADABLE;
    // length is at most LONGEST_RECORD, so the zero always fits.
    text[length] = 0;
    int64_t release = 0;
    return vnt_read_release_number(text, &release) ? release : RECORD_WITHOUT_NUMBER;
}

int vnt_updater::fetch_signature(http_fetch_release_signature *fetch, const char *host, const char *path,
                                 const char *name)
{
    // tries counts fetches made: with download_retries 0, try_again refuses after the first, so
    // one fetch is made; with 2, at most three.
    for (int32_t tries = 1;; tries++) {
        int fetched = fetch->fetch(host, path);
        if (fetched || !try_again(tries, "signature file", name, fetch->failure, fetch->failure_status))
            return fetched;
    }
}

int vnt_updater::check_release(const char *host, const char *list_path, const char *list_name,
                               vnt_release_signature *signature, int past_caches)
{
    lumo_string_buffer path, name, reason;
    path.append(list_path).append(".sig");
    name.append(list_name).append(".sig");
    http_fetch_release_signature fetch;
    fetch.stall_limit_ms = download_stall_limit_ms;
    fetch.ask_past_caches = past_caches;
    int fetched = fetch_signature(&fetch, host, path.text(), name.text());
    // A signature that arrived but was too long is not a fetch failure: it falls through and is
    // reported as malformed.
    if (!fetched && !fetch.too_long)
        return refuse_unfetched_signature(name.text(), fetch.failure, fetch.failure_status);
    if (!fetched || !signature->read(fetch.text, fetch.length))
        return refuse_release(reason.append("signature file '").append(name.text()).append("' malformed").text());
    if (!signature->is_signed_by(release_keys, release_key_count))
        return refuse_release("signature not made by a built-in key");
    char scratch[1024];
    if (!signature->valid_at(lumo_time_seconds())) {
        snprintf(scratch, sizeof scratch, "release %" PRId64 " expired at ", signature->release);
        reason.append(scratch);
        append_utc_time(&reason, signature->expires);
        return refuse_release(reason.text());
    }
    int64_t installed = recorded_release();
    // The refusal is still logged, but the distinct code makes update return at once without
    // fetching the list.
    if (installed == RECORD_UNREADABLE) {
        reason.append("unable to read the release record '").append(release_file_name).append("'");
        refuse_release(reason.text());
        return VNT_UPDATE_NOT_WRITEABLE;
    }
    if (installed == RECORD_WITHOUT_NUMBER) {
        lumo_string_buffer message;
        message.append("Warning in vnt_updater::check_release(), '").append(release_file_name);
        message.append("' holds no release number; taken as no release.");
        lumo_log(message.text(), LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST);
    }
    // Only an older release is refused: with 7 recorded, 7 passes and 6 is refused. No record
    // gives 0 and a record without a number gives -1, so each lets through every release at or
    // above that value.
    if (signature->release < installed) {
        snprintf(scratch, sizeof scratch, "release %" PRId64 " older than the installed release %" PRId64,
                 signature->release, installed);
        return refuse_release(scratch);
    }
    return VNT_UPDATE_FINISHED;
}

int vnt_updater::fetch_signed_list(http_fetch_remote_manifest_data *remote, const char *host, const char *path,
                                   const char *list_name, vnt_release_signature *signature)
{
    // Any count, and any failure other than a signature mismatch, goes back unchanged.
    int count = fetch_list(remote, host, path, list_name);
    if (count >= 0 || !remote->signature_mismatch)
        return count;
    vnt_post_past_caches(this, "update file", list_name, "it does not match its signature");
    // Both the list and its signature are fetched once more past caches; check_release refills the
    // same signature object.
    remote->ask_past_caches = 1;
    // There is only this second round: whatever the list fetched now gives is returned as it
    // stands.
    return check_release(host, path, list_name, signature, 1) == VNT_UPDATE_FINISHED
               ? fetch_list(remote, host, path, list_name)
               : -1;
}

static int write_release_number(void *release, FILE *file)
{
    // Writer handed to lumo_replace_file: the argument is the int64_t release, written as one
    // decimal line, and 1 means something was written.
    return fprintf(file, "%" PRId64 "\n", *static_cast<const int64_t *>(release)) > 0;
}

void vnt_updater::accept_release(const vnt_release_signature &signature)
{
    int64_t release = signature.release;
    // An equal release is not written again; a record holding no number (-1) is replaced by any
    // release above -1.
    if (release > recorded_release() && !lumo_replace_file(release_file_name, write_release_number, &release)) {
        lumo_string_buffer message;
        message.append("Warning in vnt_updater::accept_release(), unable to record the release in '");
        message.append(release_file_name).append("'.");
        lumo_log(message.text(), LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST);
    }
    if (!verbose)
        return;
    char scratch[1024];
    snprintf(scratch, sizeof scratch, "Accepted signed release %" PRId64 ", ", signature.release);
    lumo_string_buffer message;
    message.append(scratch);
    // An expiry of 0 is reported as no expiry.
    if (signature.expires == 0) {
        message.append("valid with no expiry.");
    } else {
        message.append("valid until ");
        append_utc_time(&message, signature.expires);
        message.append(".");
    }
    post_message(message.text());
}
