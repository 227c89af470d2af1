#include "http/http_validators.h"

#include <cstdio>
#include <cstring>

#include "http/http_data_processor.h"

lumo_http_validators::lumo_http_validators() : etag(), last_modified() {}

void lumo_http_validators::clear()
{
    etag[0] = 0;
    last_modified[0] = 0;
}

void lumo_http_validators::take(const lumo_http_data_processor_oline *answer)
{
    // Bytes of a version that cannot be named are never continued.
    if (answer->validator_unkept) {
        clear();
        return;
    }
    snprintf(etag, sizeof etag, "%s", answer->etag);
    snprintf(last_modified, sizeof last_modified, "%s", answer->last_modified);
}

// Only a strong validator names one version of a resource.
const char *lumo_http_validators::if_range() const
{
    return etag[0] && strncmp(etag, "W/", 2) != 0 ? etag : last_modified;
}

// A validator the answer does not carry says nothing against it; one it carries must be ours.
static int same_or_absent(const char *kept, const char *carried) { return !carried[0] || strcmp(kept, carried) == 0; }

int lumo_http_validators::match(const lumo_http_data_processor_oline *answer) const
{
    if (answer->validator_unkept)
        return 0;
    const char *asked = if_range();
    const char *carried = asked == etag ? answer->etag : answer->last_modified;
    if (asked[0] && strcmp(asked, carried) != 0)
        return 0;
    return same_or_absent(etag, answer->etag) && same_or_absent(last_modified, answer->last_modified);
}
