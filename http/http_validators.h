// The validators of a response (its ETag and Last-Modified), kept with the bytes it brought so
// that a later range request can ask for the rest of the very same resource, and tell whether
// the answer is that rest.
#ifndef FERNWHEEL_HTTP_HTTP_VALIDATORS_H
#define FERNWHEEL_HTTP_HTTP_VALIDATORS_H

class lumo_http_data_processor_oline;

class lumo_http_validators {
public:
    char etag[256];         // as the response sent it; empty: none
    char last_modified[64]; // as the response sent it; empty: none

    // Both empty.
    lumo_http_validators();
    void clear();
    // Keeps the validators of the response the processor received.
    void take(const lumo_http_data_processor_oline *answer);
    // The validator an If-Range names: the entity tag when it is strong (not "W/"), else the
    // modification time; "" when the response gave neither.
    const char *if_range() const;
    // 1 when the answer carries the If-Range validator with the same value, and every other
    // validator it carries equals the one kept here; else 0. An answer that names another
    // version in either validator is not the rest of these bytes.
    int match(const lumo_http_data_processor_oline *answer) const;
};

#endif
