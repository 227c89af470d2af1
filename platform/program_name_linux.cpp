/*
 * Returns glibc's program_invocation_short_name, the invoked name after its last slash.
 */
#include "platform/program_name.h"

#include <cerrno>

const char *lumo_program_short_name() { return program_invocation_short_name; }
