// The command line: -h, -v, -q and -a, compared case-insensitively.
#ifndef FERNWHEEL_APP_OPTIONS_H
#define FERNWHEEL_APP_OPTIONS_H

#include <cstdint>

extern int32_t option_verbose; // -v: detailed messages, statistics, progress dots, no log filter
extern int32_t option_quiet;   // -q: accepted; nothing depends on it
extern int32_t option_admin;   // -a: counts as elevated, never re-launches itself
extern const char *program_path; // argv[0] as given; the elevated re-launch starts it again

// Reads the options. 1 to go on; 0 to stop the program (after -h, or an unknown option, whose
// message and the usage have been printed).
int parse_options(int argc, char **argv);
void print_usage(const char *program_name);

#endif
