// The chunk lists of a release's big files, in the folder "update_chunks" beside its update list
// (manifest/chunk_list.h): made and written by fernwheel-publish --chunks, checked by --verify.
#ifndef FERNWHEEL_TOOLS_CHUNK_LISTS_H
#define FERNWHEEL_TOOLS_CHUNK_LISTS_H

#include <cstdint>
#include <cstdio>
#include <string>

// The chunk list's path for a file of the hash text hash, the list being in list_folder (empty for
// the current folder, else ending in "/").
std::string vnt_chunk_list_path(const std::string &list_folder, const std::string &hash);

// The chunk list's bytes for file, which must be size bytes long: 1, or 0 when the file cannot
// be read or has another size.
int vnt_make_chunk_list(FILE *file, int64_t size, std::string *bytes);

// Why bytes are no valid chunk list for a file of size bytes, as the updater would say it; empty
// when they are one.
std::string vnt_chunk_list_refusal(const std::string &bytes, int64_t size);

// The file at path, at most limit + 1 bytes of it: 1, or 0 when it cannot be read (errno set).
int vnt_read_bounded_file(const std::string &path, size_t limit, std::string *content);

#endif
