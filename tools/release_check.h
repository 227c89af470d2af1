// The check of a published release before it goes out, as the updater will see it: the list's
// signature file (the list's name plus ".sig") against a public key, the list's size and hash,
// and every listed file (in the list's folder, where the web server serves them) by its name (as
// the Windows updater judges it, one entry per file) and by size and SHA-256, and the chunk lists
// of the big files.
#ifndef FERNWHEEL_TOOLS_RELEASE_CHECK_H
#define FERNWHEEL_TOOLS_RELEASE_CHECK_H

#include <cstddef>
#include <map>
#include <string>

#include "manifest/listed_name_rule.h"

// Orders recorded names as Windows compares them: one key per file or folder.
struct windows_file_order {
    bool operator()(const std::string &a, const std::string &b) const;
};

// Folders by name as Windows compares them, each with the first file name found below it.
typedef std::map<std::string, std::string, windows_file_order> windows_folders;

// Adds the folders on the way to the recorded name ("a/b/c": "a" and "a/b") that folders lacks.
void vnt_add_folders_of(const std::string &name, windows_folders *folders);

// Why the updater would refuse the name, for a message about it.
std::string vnt_name_refusal_text(vnt_name_refusal refusal, const std::string &name);

// Why the publisher refuses a listed name: as the Windows updater judges it, or for lying in the
// chunk lists' folder; empty when it is taken.
std::string vnt_listed_name_problem(const std::string &name, const char *hash, int32_t size);

// Inflates a list in a gzip or zlib wrapper, as the updater takes it, giving take each piece of
// its text in turn: 1 when the stream is complete and take accepted every piece (1), else 0.
int vnt_inflate_list(const std::string &compressed, int (*take)(void *data, const char *text, size_t length),
                     void *data);

// Prints every mismatch to standard error and a summary line to standard output (or an error
// line): 1 when everything matches, else 0. Each listed file of VNT_DELTA_MINIMUM_FILE_BYTES or
// more must have its chunk list, valid and matching its content, when chunk_lists is set or the
// folder of chunk lists is beside the list.
int vnt_verify_release(const char *public_key_path, const char *list_path, int chunk_lists);

#endif
