// One whole update of the installation in the current directory.
#ifndef FERNWHEEL_APP_RUN_UPDATE_H
#define FERNWHEEL_APP_RUN_UPDATE_H

#include "engine/updater.h"

// Runs the update described by the built-in deployment block (server, root path, list name)
// over the given local files. Returns 1 when the update ran to its end (stats, when given,
// then hold its counters), 0 when it failed. Ends the process itself with status 1 after
// starting an elevated copy, or when the manifest cannot be saved.
int run_update(const unsigned char *deployment_block, const char *manifest_file_name,
               const char *exclude_file_name, const char *temporary_file_name, vnt_update_stats *stats);

#endif
