// The one diagnostic output of the whole program.
//
// Every diagnostic carries exactly one category bit and the code of the source that sent it.
// A process-wide mask hides categories: a message is dropped when every bit of its category is
// already in the mask. Shown messages go to standard output as one line each, and every open
// output stream is flushed at once, so diagnostics and console lines keep their order.
#ifndef FERNWHEEL_SUPPORT_LOG_H
#define FERNWHEEL_SUPPORT_LOG_H

#include <cstdint>

// Categories.
enum : int32_t {
    LUMO_LOG_STARTUP = 1,        // start-up or resource failure
    LUMO_LOG_SURVIVABLE = 2,     // error or warning of an operation the program survives
    LUMO_LOG_MISUSE = 4,         // missing argument or wrong mode
    LUMO_LOG_LONG_CHAIN = 8,     // hash-table chain longer than 50 entries
    LUMO_LOG_MANIFEST = 16,      // manifest file errors
    LUMO_LOG_APPLICATION = 32,   // notable errors of the application layer
    LUMO_LOG_MALFORMED = 64,     // malformed protocol data
    LUMO_LOG_QUESTIONABLE = 128, // questionable protocol data or failed connection
    LUMO_LOG_TRACE = 256,        // trace information
};

// Sources.
enum : int32_t {
    LUMO_SOURCE_SUPPORT = 100,    // string buffer, files, text, hash table, scrambler, re-launch
    LUMO_SOURCE_NET = 101,        // sockets, socket-stack start-up, data queue
    LUMO_SOURCE_HTTP = 102,       // HTTP message writing and parsing, cookies
    LUMO_SOURCE_TLS = 104,        // TLS context start-up
    LUMO_SOURCE_DOWNLOADER = 110, // HTTP downloader
    LUMO_SOURCE_MANIFEST = 111,   // local manifest, remote manifest fetch
};

// The mask a run without -v uses: hides survivable errors and trace lines.
const int32_t LUMO_LOG_QUIET_MASK = LUMO_LOG_SURVIVABLE | LUMO_LOG_TRACE;

void lumo_log(const char *message, int32_t category, int32_t source);
void lumo_log_set_mask(int32_t mask);
int32_t lumo_log_mask();

// Receives, instead of standard output, every message that the mask lets through.
typedef void (*lumo_log_sink)(void *user_data, const char *message, int32_t category, int32_t source);
// Diverts shown messages to sink (with user_data) until it is set again; null restores the
// output. Work that runs ahead of its turn keeps its messages this way, to show them in order.
void lumo_log_set_sink(lumo_log_sink sink, void *user_data);

#endif
