/*
 * Checks a release before it is published: the list's signature, the list itself, and each file
 * the gzip or zlib list names. vnt_verify_release reads the key, checks the signature next to the
 * list, matches the list's size and SHA-256 against it, inflates the list and checks it line by
 * line. Each line's name is tested against the updater's rules and against earlier lines, then the
 * file's size, SHA-256 and, for big files, its chunk list. Every problem is printed and counted in
 * a shared release_check, so one run reports them all instead of stopping at the first.
 */
#include "tools/release_check.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <sys/stat.h>
#include <zlib.h>

#include "manifest/chunk_list.h"
#include "manifest/file_chunks.h"
#include "manifest/file_manifest.h"
#include "manifest/release_signature.h"
#include "manifest/windows_names.h"
#include "support/hex_text.h"
#include "support/string_buffer.h"
#include "tools/chunk_lists.h"
#include "tools/release_signing.h"

// zlib reads 32 + 15 as the largest window with automatic detection of a gzip or zlib header, so
// either kind of list inflates.
static const int GZIP_OR_ZLIB_WINDOW_BITS = 47;
// Lists are bounded by the updater too; this only keeps a wrong file from filling memory.
static const size_t LARGEST_LIST_TEXT = (size_t)1 << 31;

// Map keys that vnt_compare_file_names(..., 1) finds equal share one slot, so two spellings the
// updater treats as one file collide in the map.
bool windows_file_order::operator()(const std::string &a, const std::string &b) const
{
    return vnt_compare_file_names(a.c_str(), b.c_str(), 1) < 0;
}

void vnt_add_folders_of(const std::string &name, windows_folders *folders)
{
    // For "a/b/c" this adds "a" and "a/b", each paired with "a/b/c"; the last step, the file
    // itself, is not a folder and is not added.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
        folders->emplace(name.substr(0, slash), name);
}

// The first entry of a file: a later one of the same version merely repeats it.
struct listed_version {
    std::string name;
    std::string hash;
    int32_t size;
};

struct release_check {
    std::string folder; // where the listed files are, with a trailing "/"
    // Set from has_chunk_lists before any line is read and never changed.
    int chunked;        // every file of VNT_DELTA_MINIMUM_FILE_BYTES or more has its chunk list
    // Counted by problem(); zero at the end is the only way the release verifies.
    int problems;
    std::map<std::string, listed_version, windows_file_order> listed; // by recorded name: the first entry
    windows_folders folders; // the folders of the listed names, each with the first name below it
};

// The longest name whose list line the updater reads back whole: its lines hold at most 1,022
// characters, the 64-character SHA-256, a blank, the size in at least 10 characters and a blank.
static const size_t longest_name = 1022 - 64 - 1 - 10 - 1;

// Callers take an empty text as no refusal, which is what VNT_NAME_KEPT yields.
std::string vnt_name_refusal_text(vnt_name_refusal refusal, const std::string &name)
{
    switch (refusal) {
    case VNT_NAME_NOT_ON_WINDOWS:
        return "Windows cannot hold its name as it is (\":\", < > \" | * or a control character, a device name "
               "such as CON or NUL, or a step ending in \".\" or a blank)";
    case VNT_NAME_NOT_UTF8:
        return "its name is not UTF-8, so the Windows updater cannot write it";
    case VNT_NAME_OUTSIDE:
        return "its name leads out of the installation or names no file";
    case VNT_NAME_OWN_FILE:
        return "the updater keeps its own working file there";
    case VNT_NAME_UNREADABLE_LINE:
        // With the limit worked out above, 1022 - 64 - 1 - 10 - 1 = 946, a 947-byte name gets the
        // length message.
        if (name.size() > longest_name)
            return "its name is " + std::to_string(name.size()) + " bytes long; the updater takes at most " +
                   std::to_string(longest_name);
        return "the updater would not read its line back as written";
    case VNT_NAME_KEPT:
        break;
    }
    return "";
}

std::string vnt_listed_name_problem(const std::string &name, const char *hash, int32_t size)
{
    // Only this refusal text is given back; the chunk-list check below can replace it.
    vnt_name_refusal refusal = vnt_listed_name_refusal(name.c_str(), hash, size, 1);
    lumo_string_buffer recorded;
    // A name the updater would keep, or would refuse only as its own working file, is still
    // refused when its recorded form lies in the chunk list folder, and that reason is the one
    // reported.
    if ((refusal == VNT_NAME_KEPT || refusal == VNT_NAME_OWN_FILE) &&
        vnt_is_in_chunk_list_folder(vnt_recorded_file_name(name.c_str(), &recorded), 1))
        return std::string("the web server serves the chunk lists of big files in '") + VNT_CHUNK_LIST_FOLDER +
               "' beside the update list";
    return vnt_name_refusal_text(refusal, name);
}

// Returns 0 so a check can end with "return problem(...)" and report failure in one step.
static int problem(release_check *check, const std::string &what)
{
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    check->problems++;
    return 0;
}

int vnt_inflate_list(const std::string &compressed, int (*take)(void *data, const char *text, size_t length),
                     void *data)
{
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, GZIP_OR_ZLIB_WINDOW_BITS) != Z_OK)
        return 0;
    stream.next_in = (Bytef *)compressed.data();
    stream.avail_in = (uInt)compressed.size();
    char buffer[1 << 16];
    int result = Z_OK, taken = 1;
    // Ends as soon as inflate returns anything but Z_OK (the stream's end, an error, or no
    // progress) or take refuses a piece.
    while (result == Z_OK && taken) {
        stream.next_out = (Bytef *)buffer;
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        size_t length = sizeof buffer - stream.avail_out;
        // An empty output round is not passed on, so take only ever sees pieces with text.
        taken = length == 0 || take(data, buffer, length);
    }
    inflateEnd(&stream);
    // 1 only when the whole stream ended and every piece was taken; a list cut short, or one take
    // stopped, gives 0.
    return taken && result == Z_STREAM_END;
}

static int append_list_text(void *text, const char *piece, size_t length)
{
    std::string *whole = static_cast<std::string *>(text);
    // The size is tested before the append, so the text can pass the limit by at most one 64 KiB
    // piece before the next piece stops inflation.
    if (whole->size() > LARGEST_LIST_TEXT)
        return 0;
    whole->append(piece, length);
    return 1;
}

static int inflate_list(const std::string &compressed, std::string *text)
{
    return vnt_inflate_list(compressed, append_list_text, text);
}

static std::string digest_text(const uint8_t *digest)
{
    char text[2 * LUMO_SHA256_SIZE + 1];
    lumo_hex_text(digest, LUMO_SHA256_SIZE, text);
    return text;
}

// SHA-256 and size of a file, streamed: 1, or 0 when it cannot be read.
static int file_digest(const std::string &path, std::string *digest, int64_t *size)
{
    FILE *file = fopen(path.c_str(), "rb");
    lumo_sha256_hasher hasher;
    if (!file || !hasher.begin()) {
        if (file)
            fclose(file);
        return 0;
    }
    static char buffer[1 << 16];
    size_t got;
    *size = 0;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        hasher.add(buffer, got);
        *size += (int64_t)got;
    }
    // A read error also ends the loop above; ferror tells it apart from the end of the file.
    int failed = ferror(file);
    fclose(file);
    uint8_t bytes[LUMO_SHA256_SIZE];
    if (failed || !hasher.finish(bytes))
        return 0;
    *digest = digest_text(bytes);
    return 1;
}

// Whether no listed file stands where a folder of name goes, nor a listed folder where name goes:
// either way one of the two fails on every run.
static int check_file_and_folders(release_check *check, const std::string &recorded, const std::string &name)
{
    // "a/b" listed before "a" is caught here: "a" is already a folder.
    auto folder = check->folders.find(recorded);
    if (folder != check->folders.end())
        return problem(check, "'" + name + "': the updater refuses it: it is the folder of '" + folder->second +
                                  "', listed before it");
    windows_folders own;
    vnt_add_folders_of(recorded, &own);
    // "a" listed before "a/b" is caught here: the folder "a" of the new name is already a file.
    for (const auto &step : own) {
        auto file = check->listed.find(step.first);
        if (file != check->listed.end())
            return problem(check, "'" + name + "': the updater refuses it: its folder is the file '" +
                                      file->second.name + "', listed before it");
    }
    // The folders are recorded only for a name that passed both checks.
    vnt_add_folders_of(recorded, &check->folders);
    return 1;
}

// Whether the updater, on either system, keeps the entry's name as the first of its file.
static int check_name(release_check *check, const vnt_file_manifest_entry *entry)
{
    std::string name = entry->name, refusal = vnt_listed_name_problem(name, entry->hash, entry->size);
    if (!refusal.empty())
        return problem(check, "'" + name + "': the updater refuses it: " + refusal);
    lumo_string_buffer recorded;
    // emplace keeps the first entry, so a later line with the same recorded name is compared
    // against that first version.
    auto first = check->listed.emplace(vnt_recorded_file_name(entry->name, &recorded),
                                       listed_version{name, entry->hash, entry->size});
    const listed_version &version = first.first->second;
    // A repeat with the same hash and size is accepted and still goes on to the folder check,
    // which it passes again.
    if (!first.second && (version.hash != entry->hash || version.size != entry->size))
        return problem(check, "'" + name + "': the updater refuses it: on Windows it is the same file as '" +
                                  version.name + "', listed before it with another version");
    return check_file_and_folders(check, recorded.text(), name);
}

// The chunk list of a file that matches its entry: there, valid, and the file's own chunks.
static void check_chunk_list(release_check *check, const std::string &name, const std::string &hash, int64_t size)
{
    std::string relative = vnt_chunk_list_path("", hash), listed, expected;
    std::string quoted = "'" + name + "': its chunk list '" + relative + "'";
    // The read is bounded by the limit for a file of this size, so a chunk list too large for the
    // updater fails here.
    if (!vnt_read_bounded_file(check->folder + relative, (size_t)vnt_chunk_list_size_limit(size), &listed)) {
        problem(check, quoted + " cannot be read: " + strerror(errno));
        return;
    }
    std::string refusal = vnt_chunk_list_refusal(listed, size);
    if (!refusal.empty()) {
        problem(check, quoted + " is refused: " + refusal);
        return;
    }
    FILE *file = fopen((check->folder + name).c_str(), "rb");
    // The chunks are cut afresh from the file and compared byte for byte with the list as stored.
    int made = file != nullptr && vnt_make_chunk_list(file, size, &expected);
    if (file != nullptr)
        fclose(file);
    if (!made)
        problem(check, "'" + name + "': cannot cut it into chunks: " + strerror(errno));
    else if (listed != expected)
        problem(check, quoted + " does not match the file's chunks");
}

static void check_file(release_check *check, const vnt_file_manifest_entry *entry)
{
    std::string name = entry->name, digest;
    int64_t size = 0;
    // A refused name is not looked for on disk; its problem was already counted.
    if (!check_name(check, entry))
        return;
    if (!vnt_is_sha256_text(entry->hash)) {
        problem(check, "'" + name + "': its hash text '" + entry->hash + "' is not a SHA-256");
        return;
    }
    // The file is read in full for its SHA-256 even when its size already differs, so both its
    // size and its content are known before any comparison.
    if (!file_digest(check->folder + name, &digest, &size)) {
        problem(check, "'" + name + "': cannot read it: " + strerror(errno));
        return;
    }
    if (size != entry->size)
        problem(check, "'" + name + "': " + std::to_string(size) + " bytes, listed with " +
                           std::to_string(entry->size));
    else if (strcasecmp(digest.c_str(), entry->hash) != 0)
        problem(check, "'" + name + "': its content does not match the listed SHA-256");
    else if (check->chunked && size >= VNT_DELTA_MINIMUM_FILE_BYTES)
        check_chunk_list(check, name, digest, size);
}

// Every line of the list, each listed file checked; the number of files.
static long check_files(release_check *check, const std::string &text)
{
    long files = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line with no newline is still checked; a newline at the very end leaves at equal
        // to the size and ends the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        vnt_file_manifest_entry *entry = nullptr;
        if (!vnt_file_manifest::parse_manifest_line("the update list", line.c_str(), &entry)) {
            // One bad line is counted and skipped, so the lines after it are still checked.
            problem(check, "the update list holds a line the updater refuses");
            continue;
        }
        // A line that parses but yields no entry is skipped and not counted as a file.
        if (entry) {
            check_file(check, entry);
            // Files with problems are counted too: the number is of files checked, not of files
            // that passed.
            files++;
            vnt_free_manifest_entries(entry);
        }
    }
    return files;
}

static std::string expiry_text(int64_t expires)
{
    // An expiry of 0 is shown as never expiring.
    if (expires == 0)
        return "never expires";
    time_t when = (time_t)expires;
    char text[64];
    struct tm utc;
    // If the time cannot be broken down or formatted, the raw seconds are shown instead.
    if (!gmtime_r(&when, &utc) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0)
        return "expires at " + std::to_string(expires);
    return std::string("expires ") + text;
}

// The signature file: read, signed by the key, not expired. 1, or 0 after a problem.
static int check_signature(release_check *check, const uint8_t *key, const std::string &sig_path,
                           vnt_release_signature *signature)
{
    std::string text;
    if (!vnt_read_bounded_file(sig_path, VNT_RELEASE_SIGNATURE_MAX_SIZE, &text))
        return problem(check, "cannot read '" + sig_path + "': " + strerror(errno));
    if (!signature->read(text.data(), (int32_t)std::min(text.size(), (size_t)VNT_RELEASE_SIGNATURE_MAX_SIZE + 1)))
        return problem(check, "'" + sig_path + "' is malformed");
    if (!signature->is_signed_by(key, 1))
        return problem(check, "'" + sig_path + "' is not signed by this key");
    // An expired signature is counted but still returns 1, so the list and files are checked and
    // reported too.
    if (!signature->valid_at((int64_t)time(nullptr)))
        problem(check, "release " + std::to_string(signature->release) + " has expired (" +
                           expiry_text(signature->expires) + ")");
    return 1;
}

// The list against the signature: size and hash. 1 when both match.
static int check_list(release_check *check, const char *list_path, const vnt_release_signature &signature,
                      std::string *list)
{
    // INT64_MAX makes the bound no real limit; the size is held against the signature just below.
    if (!vnt_read_bounded_file(list_path, (size_t)INT64_MAX, list))
        return problem(check, std::string("cannot read '") + list_path + "': " + strerror(errno));
    uint8_t digest[LUMO_SHA256_SIZE];
    // The size is checked before hashing, so a list of the wrong length is reported by size alone.
    if ((int64_t)list->size() != signature.list_size)
        return problem(check, std::string("'") + list_path + "' is " + std::to_string(list->size()) +
                                  " bytes; the signature says " + std::to_string(signature.list_size));
    // The hash covers the compressed bytes as read, before any inflation.
    if (!lumo_sha256(list->data(), list->size(), digest) || memcmp(digest, signature.list_sha256, sizeof digest) != 0)
        return problem(check, std::string("'") + list_path + "' does not match the signature's SHA-256");
    return 1;
}

// A release has chunk lists when asked for them, or when their folder is beside the list.
static int has_chunk_lists(const std::string &folder, int chunk_lists)
{
    struct stat status;
    // Any entry of that name beside the list counts, whatever its kind.
    return chunk_lists || stat((folder + VNT_CHUNK_LIST_FOLDER).c_str(), &status) == 0;
}

int vnt_verify_release(const char *public_key_path, const char *list_path, int chunk_lists)
{
    uint8_t key[LUMO_P256_PUBLIC_KEY_SIZE];
    // A key that cannot be read ends the run at once, without the closing "does not verify" line.
    if (!vnt_read_public_key(public_key_path, key))
        return 0;
    std::string path = list_path;
    size_t slash = path.rfind('/');
    // The folder keeps its trailing "/" so names append directly; a list path with no slash leaves
    // it empty, which makes file paths relative to the working directory.
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    release_check check = {folder, has_chunk_lists(folder, chunk_lists), 0, {}, {}};
    vnt_release_signature signature;
    std::string list, text;
    // The signature is read from the list path plus ".sig"; the list is checked only after the
    // signature passes, and the files only after both do.
    if (check_signature(&check, key, path + ".sig", &signature) && check_list(&check, list_path, signature, &list)) {
        long files = 0;
        // An inflation failure leaves the file count at 0 and adds one problem, so the release
        // cannot verify.
        if (!inflate_list(list, &text))
            problem(&check, std::string("'") + list_path + "' is not a complete gzip or zlib stream");
        else
            files = check_files(&check, text);
        if (check.problems == 0) {
            printf("%s: release %" PRId64 " in '%s' verified: %ld files, %s\n", program_invocation_short_name,
                   signature.release, list_path, files, expiry_text(signature.expires).c_str());
            return 1;
        }
    }
    fprintf(stderr, "%s: '%s' does not verify (%d %s)\n", program_invocation_short_name, list_path, check.problems,
            check.problems == 1 ? "problem" : "problems");
    return 0;
}
