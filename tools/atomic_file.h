// Writing a whole output file of an operator or build tool so that readers only ever see the old
// file or the complete new one: the bytes go to a temporary file beside it, which is flushed to
// disk and renamed over the target.
#ifndef FERNWHEEL_TOOLS_ATOMIC_FILE_H
#define FERNWHEEL_TOOLS_ATOMIC_FILE_H

#include <cstddef>

// Writes size bytes as the new content of path, readable as the umask allows (a web server must
// be able to serve it). 1 on success; 0 after a message on standard error, with path unchanged
// and no temporary file left behind.
int vnt_write_file_atomically(const char *path, const void *data, size_t size);

#endif
