// Signed releases: the release signature checked before the list is fetched, the release number
// kept in the installation so that an older release is never accepted again.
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

static const int32_t LONGEST_RECORD = 64;

// Logs "Error in vnt_updater::check_release(), " and the reason; 0.
static int refuse_release(const char *reason)
{
    lumo_string_buffer message;
    message.append("Error in vnt_updater::check_release(), ").append(reason).append(".");
    lumo_log(message.text(), LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST);
    return 0;
}

// "2026-12-20 10:00:00 UTC" for a time in seconds since 1970.
static void append_utc_time(lumo_string_buffer_base *text, int64_t seconds)
{
    struct tm utc;
    char scratch[1024];
    if (lumo_utc_calendar(seconds, &utc) && strftime(scratch, sizeof scratch, "%Y-%m-%d %H:%M:%S UTC", &utc) > 0)
        text->append(scratch);
    else
        text->append("(a time beyond the calendar)");
}

int64_t vnt_updater::recorded_release() const
{
    FILE *file = fopen(release_file_name, "rb");
    if (!file)
        return 0;
    char text[LONGEST_RECORD + 1];
    size_t length = fread(text, 1, LONGEST_RECORD, file);
    fclose(file);
    text[length] = 0;
    int64_t release = 0;
    return vnt_read_release_number(text, &release) ? release : -1;
}

int vnt_updater::check_release(const char *host, const char *list_path, const char *list_name,
                               vnt_release_signature *signature, int past_caches)
{
    lumo_string_buffer path, reason;
    path.append(list_path).append(".sig");
    http_fetch_release_signature fetch;
    fetch.stall_limit_ms = download_stall_limit_ms;
    fetch.ask_past_caches = past_caches;
    int fetched = fetch.fetch(host, path.text());
    if (!fetched && !fetch.too_long)
        return refuse_release(reason.append("no signature file '").append(list_name).append(".sig' on the server").text());
    if (!fetched || !signature->read(fetch.text, fetch.length))
        return refuse_release(reason.append("signature file '").append(list_name).append(".sig' malformed").text());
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
    if (installed < 0) {
        lumo_string_buffer message;
        message.append("Warning in vnt_updater::check_release(), '").append(release_file_name);
        message.append("' holds no release number; taken as no release.");
        lumo_log(message.text(), LUMO_LOG_MANIFEST, LUMO_SOURCE_MANIFEST);
    }
    if (signature->release < installed) {
        snprintf(scratch, sizeof scratch, "release %" PRId64 " older than the installed release %" PRId64,
                 signature->release, installed);
        return refuse_release(scratch);
    }
    return 1;
}

int vnt_updater::fetch_signed_list(http_fetch_remote_manifest_data *remote, const char *host, const char *path,
                                   const char *list_name, vnt_release_signature *signature)
{
    if (!check_release(host, path, list_name, signature, 0))
        return -1;
    int count = fetch_list(remote, host, path, list_name);
    if (count >= 0 || !remote->signature_mismatch)
        return count;
    vnt_post_past_caches(this, "update file", list_name, "it does not match its signature");
    remote->ask_past_caches = 1;
    return check_release(host, path, list_name, signature, 1) ? fetch_list(remote, host, path, list_name) : -1;
}

static int write_release_number(void *release, FILE *file)
{
    return fprintf(file, "%" PRId64 "\n", *static_cast<const int64_t *>(release)) > 0;
}

void vnt_updater::accept_release(const vnt_release_signature &signature)
{
    int64_t release = signature.release;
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
    if (signature.expires == 0) {
        message.append("valid with no expiry.");
    } else {
        message.append("valid until ");
        append_utc_time(&message, signature.expires);
        message.append(".");
    }
    post_message(message.text());
}
