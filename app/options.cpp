/*
 * Reads the command line into the option globals, which the rest of the program reads afterwards.
 * program_path keeps argv[0] so that an elevated copy can be started again. Arguments are taken
 * left to right, so "-v -x" sets the verbose flag before it stops at the unknown -x.
 */
#include "app/options.h"

#include <cstdio>

#include "support/text_utils.h"

int32_t option_verbose = 0;
int32_t option_quiet = 0;
int32_t option_admin = 0;
const char *program_path = nullptr;

void print_usage(const char *program_name)
{
    printf("Usage:  %s [-h]       - this help\n", program_name);
    printf("Usage:  %s [-v]       - be more verbose\n", program_name);
    printf("Usage:  %s [-q]       - don't display certain startup messages\n", program_name);
    printf("Usage:  %s [-a]       - run with admin permissions\n", program_name);
    printf("\n");
}

int parse_options(int argc, char **argv)
{
    program_path = argv[0];
    // Also stops at a null entry. With no arguments the loop never runs, and the result is 1.
    for (int i = 1; i < argc && argv[i]; i++) {
        const char *argument = argv[i];
        if (word_equals(argument, "-h")) {
            print_usage(argv[0]);
            return 0;
        }
        if (word_equals(argument, "-q")) {
            option_quiet = 1;
        } else if (word_equals(argument, "-v")) {
            option_verbose = 1;
        } else if (word_equals(argument, "-a")) {
            option_admin = 1;
        } else {
            printf("Sorry, unknown option.\n");
            printf("\n");
            print_usage(argv[0]);
            return 0;
        }
    }
    return 1;
}
