// fernwheel-publish [--sign PRIVATE.pem [--release N] [--expires-days D]] [--changes-from OLD_LIST]
//                   [--chunks] SOURCE_DIR OUTPUT_FILE
// fernwheel-publish --verify PUBLIC.pem [--chunks] OUTPUT_FILE
//
// Writes OUTPUT_FILE, the gzip-compressed update list for every regular file below SOURCE_DIR:
// one line "%s %10d %s\n" per file with the lowercase hexadecimal SHA-256 of its content, its
// size and its path relative to SOURCE_DIR, in byte order of the paths. A web server that
// serves SOURCE_DIR and the list is then a complete update server.
//
// Files the updater could not take are refused with a message naming them; then nothing is
// written and the exit status is 1. Symbolic links are followed while they stay inside
// SOURCE_DIR. OUTPUT_FILE itself and its signature OUTPUT_FILE.sig are never listed; any other file
// at the top of SOURCE_DIR named like them (an older list published elsewhere) is refused, since
// the web server would serve it at the list's own address. On a terminal, progress shows on stderr.
//
// With --chunks, every listed file of 8 MiB or more gets its chunk list (manifest/chunk_list.h)
// as update_chunks/<its SHA-256> beside OUTPUT_FILE, written before the list that names it. A
// chunk list already there with the right bytes is left as it is (it is named by its file's
// content, so caches may keep it for ever); a missing, stale or damaged one is written anew whole.
// The folder update_chunks beside OUTPUT_FILE is the publisher's own: when it lies inside
// SOURCE_DIR it is left out of the list (with or without --chunks). Any other listed name in a
// top folder "update_chunks" (any letter case) is refused: the web server serves the chunk lists
// there.
//
// With --changes-from, stdout holds only what a CDN must purge: one per line, the URL paths
// (relative to the release folder's URL, as the updater asks for them) of the files whose content
// changed or that are new since the release whose list is OLD_LIST, then the chunk lists written,
// then the list when its bytes changed, then its signature when one is written. OLD_LIST is read
// before anything is written, so it may be the OUTPUT_FILE about to be replaced; the usual report
// goes to stderr then. An OLD_LIST that is no complete gzip or zlib stream, or holds a line or
// more entries than the updater reads, stops the publication; it is read a piece at a time, never
// whole.
//
// With --sign, OUTPUT_FILE.sig follows the list: the release signature over the list's bytes,
// made with the P-256 private key, for release N (default: the current UNIX time, so a later
// release is higher) valid for D days (default 0: for ever). --verify checks a published release
// as the updater will: signature, list size and hash, and every listed file next to the list;
// with --chunks, or when the folder update_chunks is beside the list, also that every listed file
// of 8 MiB or more has its chunk list there, valid and cut from the file's own content.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "manifest/chunk_list.h"
#include "manifest/file_chunks.h"
#include "manifest/listed_name_rule.h"
#include "manifest/remote_manifest_fetch.h"
#include "manifest/windows_names.h"
#include "support/hex_text.h"
#include "support/string_buffer.h"
#include "tools/atomic_file.h"
#include "tools/chunk_lists.h"
#include "tools/release_check.h"
#include "tools/release_signing.h"

static const char *program = "fernwheel-publish";
// Where the report of a publication goes: stdout, or stderr when stdout lists what to purge.
static FILE *report = stdout;

struct publish_entry {
    std::string name; // relative to the source folder, "/" between steps
    std::string hash;
    int32_t size;
    std::string path;  // where it was read, without symbolic links
    timespec modified; // when it was read
};

struct publish_progress {
    int on_terminal;
    double start;      // seconds
    double last_shown; // seconds; 0 before the first report
    int line_open;     // a progress line is on the screen without its line end
    long files;
    double bytes;
};

struct publish_walk {
    std::string root;   // the source folder, absolute and without symbolic links
    std::string output; // the output file, likewise
    std::string list_name; // the output file's own name
    std::string chunk_folder; // the chunk lists' folder beside the output file, likewise
    std::vector<publish_entry> entries;
    std::vector<std::pair<dev_t, ino_t>> folders_above; // to tell a loop of folder links
    int refused;
    publish_progress progress;
};

static std::string joined(const std::string &folder, const std::string &step)
{
    return folder == "/" ? "/" + step : folder + "/" + step;
}

static int is_inside(const std::string &root, const std::string &path)
{
    return root == "/" || path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

static double seconds_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + now.tv_nsec / 1e9;
}

// Progress on a terminal, for trees that take more than a second, four times a second.
static void show_progress(publish_progress *progress)
{
    if (!progress->on_terminal)
        return;
    double now = seconds_now();
    if (now - progress->start < 1 || now - progress->last_shown < 0.25)
        return;
    fprintf(stderr, "\r%s: %ld files, %.1f MiB hashed", program, progress->files, progress->bytes / 1048576);
    progress->last_shown = now;
    progress->line_open = 1;
}

static void end_progress_line(publish_progress *progress)
{
    if (progress->line_open)
        fputc('\n', stderr);
    progress->line_open = 0;
}

// The name as it can be shown on one line.
static std::string printable(const std::string &name)
{
    std::string shown;
    char scratch[8];
    for (unsigned char c : name) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\\' || c == '\'')
            shown += std::string("\\") + (char)c;
        else if (c < 0x20 || c == 0x7f) {
            snprintf(scratch, sizeof scratch, "\\x%02x", c);
            shown += scratch;
        } else
            shown += (char)c;
    }
    return shown;
}

static void refuse(publish_walk *walk, const std::string &name, const std::string &reason)
{
    end_progress_line(&walk->progress);
    fprintf(stderr, "%s: refused '%s': %s\n", program, printable(name).c_str(), reason.c_str());
    walk->refused++;
}

// Checks one step of a name (a file or folder name) that the updater would have to take.
static int step_is_acceptable(publish_walk *walk, const std::string &name, const std::string &step, int first)
{
    if (step.find_first_of("\n\r") != std::string::npos) {
        refuse(walk, name, "its name holds a line feed or a carriage return");
        return 0;
    }
    if (first && (step[0] == ' ' || step[0] == '\t')) {
        refuse(walk, name, "its name begins with a blank, which the update list cannot carry");
        return 0;
    }
    size_t bad = step.find_first_of("\\%?#");
    if (bad != std::string::npos) {
        refuse(walk, name, std::string("its name holds \"") + step[bad] +
                               "\", so the updater would ask the web server for another path");
        return 0;
    }
    if (!vnt_windows_step_is_safe(step.data(), step.size())) {
        refuse(walk, name, vnt_name_refusal_text(VNT_NAME_NOT_ON_WINDOWS, name));
        return 0;
    }
    if (!vnt_is_utf8(step.c_str())) {
        refuse(walk, name, vnt_name_refusal_text(VNT_NAME_NOT_UTF8, name));
        return 0;
    }
    return 1;
}

// The updater's own rule, as the Windows updater applies it, so the release works on both.
static int file_name_is_acceptable(publish_walk *walk, const std::string &name, const char *hash, int32_t size)
{
    std::string refusal = vnt_listed_name_problem(name, hash, size);
    if (refusal.empty())
        return 1;
    refuse(walk, name, refusal);
    return 0;
}

// A file at the top of the release named like the list or its signature, other than the output
// itself: the web server would serve it where the updater asks for the list (in any letter case,
// as a server on Windows would).
static int is_named_like_the_list(publish_walk *walk, const std::string &name)
{
    if (strcasecmp(name.c_str(), walk->list_name.c_str()) != 0 &&
        strcasecmp(name.c_str(), (walk->list_name + ".sig").c_str()) != 0)
        return 0;
    refuse(walk, name, "it is named like the update list or its signature, which the web server serves at the "
                       "same address; move it away or publish the list in its place");
    return 1;
}

static void refuse_large_file(publish_walk *walk, const std::string &name)
{
    refuse(walk, name, "it is 2 GiB or larger, more than the updater can take");
}

// Streams the file through SHA-256; the size is what was read, so hash and size agree.
static void add_file(publish_walk *walk, const std::string &path, const std::string &name)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        refuse(walk, name, std::string("cannot read it: ") + strerror(errno));
        if (fd >= 0)
            close(fd);
        return;
    }
    if (status.st_size > INT32_MAX) {
        refuse_large_file(walk, name);
        close(fd);
        return;
    }
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        refuse(walk, name, "cannot start its hash");
        EVP_MD_CTX_free(context);
        close(fd);
        return;
    }
    static unsigned char buffer[1 << 16];
    int64_t size = 0;
    ssize_t got = 0;
    while (size <= INT32_MAX && (got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        EVP_DigestUpdate(context, buffer, (size_t)got);
        size += got;
        walk->progress.bytes += got;
        show_progress(&walk->progress);
    }
    int read_error = got < 0 ? errno : 0;
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(context, digest, &digest_size);
    EVP_MD_CTX_free(context);
    if (read_error != 0) {
        refuse(walk, name, std::string("cannot read it: ") + strerror(read_error));
        return;
    }
    if (size > INT32_MAX) { // it grew while it was read
        refuse_large_file(walk, name);
        return;
    }
    char hash[2 * EVP_MAX_MD_SIZE + 1];
    lumo_hex_text(digest, digest_size, hash);
    if (!file_name_is_acceptable(walk, name, hash, (int32_t)size))
        return;
    walk->entries.push_back(publish_entry{name, hash, (int32_t)size, path, status.st_mtim});
    walk->progress.files++;
}

static void walk_folder(publish_walk *walk, const std::string &path, const std::string &name);

// One entry of a folder: path is where it is (its folder without symbolic links), name its
// path relative to the source folder.
static void visit(publish_walk *walk, std::string path, const std::string &name, const std::string &step)
{
    if (!step_is_acceptable(walk, name, step, name.size() == step.size()))
        return;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        refuse(walk, name, std::string("cannot read it: ") + strerror(errno));
        return;
    }
    if (S_ISLNK(status.st_mode)) {
        char target[PATH_MAX];
        if (realpath(path.c_str(), target) == nullptr || stat(target, &status) != 0) {
            refuse(walk, name, std::string("cannot follow the symbolic link: ") + strerror(errno));
            return;
        }
        path = target;
        if (!is_inside(walk->root, path)) {
            refuse(walk, name, "the symbolic link leads outside the source folder");
            return;
        }
    }
    if (S_ISDIR(status.st_mode) && path == walk->chunk_folder)
        return; // the chunk lists of this or an earlier publication, not part of the release
    if (S_ISDIR(status.st_mode)) {
        std::pair<dev_t, ino_t> folder(status.st_dev, status.st_ino);
        if (std::find(walk->folders_above.begin(), walk->folders_above.end(), folder) != walk->folders_above.end()) {
            refuse(walk, name, "the symbolic link leads back into a folder above it");
            return;
        }
        walk->folders_above.push_back(folder);
        walk_folder(walk, path, name + "/");
        walk->folders_above.pop_back();
    } else if (S_ISREG(status.st_mode) && path != walk->output && path != walk->output + ".sig" &&
               !is_named_like_the_list(walk, name)) {
        add_file(walk, path, name);
    }
}

// path: the folder without symbolic links; prefix: its relative name and "/", or empty.
static void walk_folder(publish_walk *walk, const std::string &path, const std::string &prefix)
{
    DIR *folder = opendir(path.c_str());
    if (folder == nullptr) {
        refuse(walk, prefix.empty() ? path : prefix, std::string("cannot read the folder: ") + strerror(errno));
        return;
    }
    std::vector<std::string> steps;
    while (dirent *entry = readdir(folder))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            steps.push_back(entry->d_name);
    closedir(folder);
    for (const std::string &step : steps)
        visit(walk, joined(path, step), prefix + step, step);
}

// The output file's absolute path, its folder without symbolic links.
static int output_path(const char *output, std::string *path)
{
    std::string given = output;
    size_t slash = given.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) {
        fprintf(stderr, "%s: cannot write '%s': %s\n", program, output, strerror(errno));
        return 0;
    }
    *path = joined(resolved, given.substr(slash + 1));
    return 1;
}

static std::string manifest_text(std::vector<publish_entry> *entries)
{
    std::sort(entries->begin(), entries->end(),
              [](const publish_entry &a, const publish_entry &b) { return a.name < b.name; });
    std::string text;
    char scratch[1024];
    for (const publish_entry &entry : *entries) {
        snprintf(scratch, sizeof scratch, " %10d ", (int)entry.size);
        text += entry.hash + scratch + entry.name + "\n";
    }
    return text;
}

// gzip wrapper without a time stamp, so the same tree always gives the same bytes.
static int gzip(const std::string &text, std::string *compressed)
{
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    compressed->resize(deflateBound(&stream, text.size()));
    stream.next_in = (Bytef *)text.data();
    stream.avail_in = (uInt)text.size();
    stream.next_out = (Bytef *)&(*compressed)[0];
    stream.avail_out = (uInt)compressed->size();
    int result = deflate(&stream, Z_FINISH);
    compressed->resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        fprintf(stderr, "%s: cannot compress the update list\n", program);
    return result == Z_STREAM_END;
}

// What the command line asks for.
struct publish_options {
    const char *signing_key;   // --sign, or null
    const char *verifying_key; // --verify, or null
    int64_t release;
    int64_t expires_days;
    const char *changes_from; // --changes-from, or null
    int chunks;               // --chunks
    const char *source;
    const char *output;
};

static const int64_t LONGEST_VALIDITY_DAYS = 3650000;

static int usage()
{
    fprintf(stderr,
            "usage: %s [--sign PRIVATE.pem [--release N] [--expires-days D]] [--changes-from OLD_LIST]\n"
            "                         [--chunks] SOURCE_DIR OUTPUT_FILE\n"
            "       %s --verify PUBLIC.pem [--chunks] OUTPUT_FILE\n",
            program, program);
    return 0;
}

// A decimal number from smallest to largest, digits only: 1, or 0 after a message.
static int number_option(const char *option, const char *text, int64_t smallest, int64_t largest, int64_t *value)
{
    char *end = nullptr;
    errno = 0;
    long long number = strtoll(text, &end, 10);
    if (*text < '0' || *text > '9' || *end || errno != 0 || number < smallest || number > largest) {
        fprintf(stderr, "%s: %s takes a number from %lld to %lld, not '%s'\n", program, option, (long long)smallest,
                (long long)largest, text);
        return 0;
    }
    *value = number;
    return 1;
}

static int read_options(int argc, char **argv, publish_options *options)
{
    *options = publish_options{nullptr, nullptr, (int64_t)time(nullptr), 0, nullptr, 0, nullptr, nullptr};
    int at = 1, signing_options = 0;
    while (at + 1 < argc && strncmp(argv[at], "--", 2) == 0) {
        if (strcmp(argv[at], "--chunks") == 0) { // the one option without a value
            options->chunks = 1;
            at++;
            continue;
        }
        const char *option = argv[at], *value = argv[at + 1];
        at += 2;
        int known = 1;
        signing_options |= strcmp(option, "--release") == 0 || strcmp(option, "--expires-days") == 0;
        if (strcmp(option, "--sign") == 0)
            options->signing_key = value;
        else if (strcmp(option, "--verify") == 0)
            options->verifying_key = value;
        else if (strcmp(option, "--release") == 0)
            known = number_option(option, value, 1, INT64_MAX, &options->release);
        else if (strcmp(option, "--expires-days") == 0)
            known = number_option(option, value, 0, LONGEST_VALIDITY_DAYS, &options->expires_days);
        else if (strcmp(option, "--changes-from") == 0)
            options->changes_from = value;
        else
            known = 0;
        if (!known)
            return usage();
    }
    if (options->verifying_key) {
        if (at != 3 + options->chunks || argc - at != 1)
            return usage();
        options->output = argv[at];
        return 1;
    }
    if (argc - at != 2 || (signing_options && !options->signing_key))
        return usage();
    options->source = argv[at];
    options->output = argv[at + 1];
    return 1;
}

// Names that differ only in letter case are one file on Windows: the release could not be
// installed there as listed. Each name after the first of its file is refused.
static void refuse_names_of_one_windows_file(publish_walk *walk)
{
    std::vector<const publish_entry *> order;
    for (const publish_entry &entry : walk->entries)
        order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(), [](const publish_entry *a, const publish_entry *b) {
        int windows = vnt_compare_file_names(a->name.c_str(), b->name.c_str(), 1);
        return windows != 0 ? windows < 0 : a->name < b->name;
    });
    for (size_t i = 1; i < order.size(); i++)
        if (vnt_compare_file_names(order[i - 1]->name.c_str(), order[i]->name.c_str(), 1) == 0)
            refuse(walk, order[i]->name, "on Windows it is the same file as '" + printable(order[i - 1]->name) + "'");
}

// A file where another file has a folder on Windows ("X" beside "x/y") cannot be installed there
// with it: the file is refused.
static void refuse_files_at_windows_folders(publish_walk *walk)
{
    windows_folders folders;
    for (const publish_entry &entry : walk->entries)
        vnt_add_folders_of(entry.name, &folders);
    for (const publish_entry &entry : walk->entries) {
        auto folder = folders.find(entry.name);
        if (folder != folders.end())
            refuse(walk, entry.name, "on Windows it is the folder of '" + printable(folder->second) + "'");
    }
}

// The list's walk: 1 when every file was taken, with the entries in walk.
static int walk_source(const publish_options &options, publish_walk *walk)
{
    walk->refused = 0;
    walk->progress = publish_progress{isatty(2), seconds_now(), 0, 0, 0, 0};
    char root[PATH_MAX];
    struct stat status;
    if (realpath(options.source, root) == nullptr || stat(root, &status) != 0 || !S_ISDIR(status.st_mode)) {
        fprintf(stderr, "%s: '%s' is not a folder\n", program, options.source);
        return 0;
    }
    walk->root = root;
    if (!output_path(options.output, &walk->output))
        return 0;
    walk->list_name = walk->output.substr(walk->output.rfind('/') + 1);
    walk->chunk_folder = vnt_chunk_list_path(walk->output.substr(0, walk->output.rfind('/') + 1), "");
    walk->chunk_folder.pop_back();
    walk->folders_above.push_back(std::make_pair(status.st_dev, status.st_ino));
    walk_folder(walk, walk->root, "");
    refuse_names_of_one_windows_file(walk);
    refuse_files_at_windows_folders(walk);
    end_progress_line(&walk->progress);
    if (walk->refused > 0) {
        fprintf(stderr, "%s: %d refused; '%s' was not written\n", program, walk->refused, options.output);
        return 0;
    }
    return 1;
}

static int write_signature(void *key, const publish_options &options, const std::string &list)
{
    int64_t expires = options.expires_days ? (int64_t)time(nullptr) + options.expires_days * 86400 : 0;
    std::string text = vnt_sign_release(key, list, options.release, expires);
    std::string path = std::string(options.output) + ".sig";
    if (text.empty() || !vnt_write_file_atomically(path.c_str(), text.data(), text.size()))
        return 0;
    fprintf(report, "%s: release %lld signed in '%s'\n", program, (long long)options.release, path.c_str());
    return 1;
}

// The release an earlier list describes, for --changes-from.
struct old_release {
    std::string list;                          // the list's bytes as published
    std::map<std::string, std::string> files;  // name -> "hash size"
};

static std::string hash_and_size(const std::string &hash, long long size) { return hash + " " + std::to_string(size); }

// One line "hash size name" (blanks before the size), as the publisher writes it: 1 with the
// entry in files, else 0.
static int read_old_line(const std::string &line, std::map<std::string, std::string> *files)
{
    size_t blank = line.find(' ');
    size_t digits = line.find_first_not_of(' ', blank == std::string::npos ? line.size() : blank);
    size_t after = line.find_first_not_of("0123456789", digits == std::string::npos ? line.size() : digits);
    if (blank == 0 || blank == std::string::npos || digits == std::string::npos || after == digits ||
        after == std::string::npos || line[after] != ' ' || after + 1 == line.size() || after - digits > 10)
        return 0;
    (*files)[line.substr(after + 1)] = hash_and_size(line.substr(0, blank), atoll(line.substr(digits).c_str()));
    return 1;
}

// An earlier list read piece by piece: never more of its text at once than one line the updater
// could read, nor more entries than it takes.
struct old_list_reader {
    old_release *old;
    std::string line;  // the text of the line not yet complete
    size_t number;     // that line's number
    size_t kept_bytes; // of the entries' lines read so far
    int bad;           // the line is no entry of a list the updater takes
    int too_many;      // the list holds more entries, or larger ones, than the updater takes
};

static int end_old_line(old_list_reader *reader)
{
    reader->kept_bytes += reader->line.size();
    reader->too_many = reader->old->files.size() >= (size_t)VNT_REMOTE_ENTRY_LIMIT ||
                       reader->kept_bytes > VNT_REMOTE_ENTRY_BYTES_LIMIT;
    reader->bad = reader->too_many || !read_old_line(reader->line, &reader->old->files);
    reader->line.clear();
    reader->number += !reader->bad;
    return !reader->bad;
}

static int take_old_text(void *data, const char *text, size_t length)
{
    old_list_reader *reader = static_cast<old_list_reader *>(data);
    for (const char *end = text + length; text < end && !reader->bad;) {
        const char *line_end = static_cast<const char *>(memchr(text, '\n', (size_t)(end - text)));
        reader->line.append(text, (size_t)((line_end ? line_end : end) - text));
        text = line_end ? line_end + 1 : end;
        if (reader->line.size() > (size_t)LUMO_STRING_BUFFER_CAPACITY)
            reader->bad = 1;
        else if (line_end)
            end_old_line(reader);
    }
    return !reader->bad;
}

// The file's bytes, when it is no larger than a list the updater fetches: 1, else 0.
static int read_old_list_file(const char *path, std::string *list)
{
    FILE *file = fopen(path, "rb");
    char buffer[1 << 16];
    size_t got = 0;
    while (file != nullptr && list->size() <= (size_t)VNT_REMOTE_COMPRESSED_LIMIT &&
           (got = fread(buffer, 1, sizeof buffer, file)) > 0)
        list->append(buffer, got);
    int read = file != nullptr && !ferror(file) && list->size() <= (size_t)VNT_REMOTE_COMPRESSED_LIMIT;
    if (file != nullptr)
        fclose(file);
    return read;
}

static int read_old_release(const char *path, old_release *old)
{
    if (!read_old_list_file(path, &old->list)) {
        fprintf(stderr, "%s: cannot read the earlier list '%s'\n", program, path);
        return 0;
    }
    old_list_reader reader = {old, std::string(), 1, 0, 0, 0};
    int complete = vnt_inflate_list(old->list, take_old_text, &reader);
    if (complete && !reader.line.empty())
        complete = end_old_line(&reader); // the last line may lack its line feed
    if (reader.too_many)
        fprintf(stderr, "%s: '%s' holds more entries than the updater takes\n", program, path);
    else if (reader.bad)
        fprintf(stderr, "%s: '%s' is not an update list (line %zu)\n", program, path, reader.number);
    else if (!complete)
        fprintf(stderr, "%s: '%s' is not a complete gzip or zlib stream\n", program, path);
    return complete;
}

// A name as the updater puts it into its request: bytes outside "!" to "~" as %xx.
static std::string url_path(const std::string &name)
{
    std::string path;
    char scratch[8];
    for (unsigned char c : name) {
        if (c >= 0x21 && c <= 0x7e) {
            path += (char)c;
        } else {
            snprintf(scratch, sizeof scratch, "%%%02x", c);
            path += scratch;
        }
    }
    return path;
}

// What a cache in front of the release must fetch anew: the new and changed files, the chunk
// lists written (a cache may hold a "not found" for one asked for too early), the list when it
// changed, and its signature, which is new with every signed publication.
static void print_changes(const std::vector<publish_entry> &entries, const old_release &old,
                          const std::vector<std::string> &chunk_lists, const std::string &list, const char *output,
                          int signed_release)
{
    for (const publish_entry &entry : entries) {
        auto found = old.files.find(entry.name);
        if (found == old.files.end() || found->second != hash_and_size(entry.hash, entry.size))
            printf("%s\n", url_path(entry.name).c_str());
    }
    for (const std::string &hash : chunk_lists)
        printf("%s\n", vnt_chunk_list_path("", hash).c_str());
    std::string list_name = output;
    list_name = url_path(list_name.substr(list_name.rfind('/') + 1));
    if (list != old.list)
        printf("%s\n", list_name.c_str());
    if (signed_release)
        printf("%s.sig\n", list_name.c_str());
}

// The chunk lists a publication wrote (by file hash) and those it found in place.
struct chunk_publication {
    std::vector<std::string> written;
    long kept;
};

// 1 when the open file still has the size and time of modification it had when it was hashed.
static int is_as_hashed(FILE *file, const publish_entry &entry)
{
    struct stat status;
    return fstat(fileno(file), &status) == 0 && status.st_size == entry.size &&
           status.st_mtim.tv_sec == entry.modified.tv_sec && status.st_mtim.tv_nsec == entry.modified.tv_nsec;
}

// The chunk list of one big file, cut from the file's bytes as they were hashed for the list.
static int make_chunk_list(const publish_entry &entry, std::string *bytes)
{
    FILE *file = fopen(entry.path.c_str(), "rb");
    if (file == nullptr) {
        fprintf(stderr, "%s: cannot make the chunk list of '%s': %s\n", program, printable(entry.name).c_str(),
                strerror(errno));
        return 0;
    }
    int made = is_as_hashed(file, entry) && vnt_make_chunk_list(file, entry.size, bytes) && is_as_hashed(file, entry);
    if (!made)
        fprintf(stderr, "%s: cannot make the chunk list of '%s': %s\n", program, printable(entry.name).c_str(),
                is_as_hashed(file, entry) ? "cannot read it" : "it changed after it was hashed for the list");
    fclose(file);
    return made;
}

// A chunk list is named by its file's content, so one already there with the right bytes stays
// as it is (caches may keep it for ever); a missing, stale or damaged one is written anew whole.
static int publish_chunk_list(const publish_entry &entry, const std::string &chunk_folder, chunk_publication *done)
{
    std::string bytes, there;
    if (!make_chunk_list(entry, &bytes))
        return 0;
    std::string path = chunk_folder + "/" + entry.hash;
    if (vnt_read_bounded_file(path, bytes.size(), &there) && there == bytes) {
        done->kept++;
        return 1;
    }
    if (!vnt_write_file_atomically(path.c_str(), bytes.data(), bytes.size()))
        return 0;
    done->written.push_back(entry.hash);
    return 1;
}

// The chunk lists of every listed file of VNT_DELTA_MINIMUM_FILE_BYTES or more, written before the
// list that names them, in the folder beside it.
static int publish_chunk_lists(const publish_walk &walk, chunk_publication *done)
{
    long big = 0;
    for (const publish_entry &entry : walk.entries) {
        if (entry.size < VNT_DELTA_MINIMUM_FILE_BYTES)
            continue;
        if (big++ == 0 && mkdir(walk.chunk_folder.c_str(), 0777) != 0 && errno != EEXIST) {
            fprintf(stderr, "%s: cannot make the folder '%s': %s\n", program, walk.chunk_folder.c_str(), strerror(errno));
            return 0;
        }
        if (!publish_chunk_list(entry, walk.chunk_folder, done))
            return 0;
    }
    fprintf(report, "%s: chunk lists in '%s': %zu written, %ld already there\n", program,
            walk.chunk_folder.c_str(), done->written.size(), done->kept);
    return 1;
}

int main(int argc, char **argv)
{
    publish_options options;
    if (!read_options(argc, argv, &options))
        return 2;
    if (options.verifying_key)
        return vnt_verify_release(options.verifying_key, options.output, options.chunks) ? 0 : 1;
    old_release old;
    if (options.changes_from && !read_old_release(options.changes_from, &old))
        return 1;
    if (options.changes_from)
        report = stderr;
    void *key = nullptr;
    if (options.signing_key && !(key = vnt_read_signing_key(options.signing_key)))
        return 1;
    publish_walk walk;
    std::string text, compressed;
    chunk_publication chunk_lists = {{}, 0};
    int done = walk_source(options, &walk) && gzip(text = manifest_text(&walk.entries), &compressed) &&
               (!options.chunks || publish_chunk_lists(walk, &chunk_lists)) &&
               vnt_write_file_atomically(options.output, compressed.data(), compressed.size());
    if (done)
        fprintf(report, "%s: %zu files listed in '%s'\n", program, walk.entries.size(), options.output);
    if (done && key)
        done = write_signature(key, options, compressed);
    if (done && options.changes_from)
        print_changes(walk.entries, old, chunk_lists.written, compressed, options.output, key != nullptr);
    vnt_free_signing_key(key);
    return done ? 0 : 1;
}
