#include "support/log.h"

#include <cstdio>

static int32_t suppression_mask = 0;

void lumo_log(const char *message, int32_t category, int32_t source)
{
    (void)source; // carried for the reader of the code; the output line does not show it
    if ((suppression_mask | category) == suppression_mask)
        return;
    printf("%s\n", message ? message : "(null)");
    fflush(nullptr);
}

void lumo_log_set_mask(int32_t mask) { suppression_mask = mask; }

int32_t lumo_log_mask() { return suppression_mask; }
