/*
 * Keeps the suppression mask and the optional sink in process-wide statics and sends each shown
 * message to the sink or to standard output.
 */
#include "support/log.h"

#include <cstdio>

static int32_t suppression_mask = 0;
static lumo_log_sink diverted_to = nullptr;
static void *sink_user_data = nullptr;

void lumo_log(const char *message, int32_t category, int32_t source)
{
    (void)source; // carried for the reader of the code; the output line does not show it
    // With the quiet mask 2 | 256 = 258, category 2 gives 258 and is dropped while category 1
    // gives 259 and is shown; category 0 is always dropped.
    if ((suppression_mask | category) == suppression_mask)
        return;
    if (diverted_to) {
        diverted_to(sink_user_data, message ? message : "(null)", category, source);
        return;
    }
    printf("%s\n", message ? message : "(null)");
    fflush(nullptr);
}

void lumo_log_set_mask(int32_t mask) { suppression_mask = mask; }

int32_t lumo_log_mask() { return suppression_mask; }

void lumo_log_set_sink(lumo_log_sink sink, void *user_data)
{
    diverted_to = sink;
    sink_user_data = user_data;
}
