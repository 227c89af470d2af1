// Several downloads at once on the one thread, with retries, for the download-and-replace loop.
//
// The window holds up to parallel_downloads slots. Each slot runs the download of one list entry
// into its own temporary file (slot 0 uses the updater's temporary file, slot k the same name
// with ".k" after it, all inside its folder), on its own downloader and connection. The window
// never runs more than parallel_downloads entries ahead of the first entry not yet finished.
//
// One loop drives every slot: it asks each running download what it waits for (its socket and
// whether to read or write), waits for all of them in one lumo_socket_wait_many (no longer than
// the nearest stall bound or retry time, and never more than 5 s), then lets each download move
// what it can without waiting (lumo_http_downloader::step). Nothing blocks on one connection.
//
// Files are finished strictly in list order: only the first unfinished entry (the head) is put in
// place, recorded in the manifest, counted and reported; a slot that finished early keeps its file
// and waits for its turn. So that the output is the same as with one download at a time, every
// message a slot makes before it is the head (engine messages and the diagnostics of its
// downloader, taken from lumo_log through its sink) is kept in the slot and shown when the slot
// becomes the head. With one slot the head is always the running slot, nothing is kept, and the
// loop makes the same requests, messages and files as the plain loop always did.
//
// A try that fails for a transient reason (lumo_download_failure_is_transient) is tried again
// up to download_retries times, after lumo_retry_delay_ms; with verbose the slot says which file,
// which try and why. A try that received at least 1 MiB of a 200 response carrying a validator
// keeps its partial file, and the next try asks for the rest with Range and If-Range; the
// downloader continues the file only for a 206 that starts where the file ends and gives the full
// length, starts again for a 200, and fails the try for anything else (which the next try then
// asks for whole).
#ifndef FERNWHEEL_ENGINE_DOWNLOAD_WINDOW_H
#define FERNWHEEL_ENGINE_DOWNLOAD_WINDOW_H

#include <cstdint>

#include "http/download_failure.h"

// A received 200 response of at least this many bytes is continued by the next try, not repeated.
const int32_t VNT_RESUME_THRESHOLD_BYTES = 1 << 20;

#endif
