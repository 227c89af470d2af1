// Feeds arbitrary bytes to the HTTP message parser, once whole and once in pieces of random
// sizes, and traps when the two runs do not report the same callbacks, or a body slice lies
// outside the piece it came from.
//
// Input: one control byte, one split seed, then the bytes that arrive on the connection.
// Control bits 0-1: the role (0 client that asked to close, 1 client keeping the connection,
// 2 client that sent HEAD, 3 server); bits 2-3: 1 abort in the second message_received,
// 2 abort in the first message_complete, 3 no data callback.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/http_data_processor.h"
#include "support/log.h"

namespace {

struct run_trace {
    std::string events;
    const char *piece = nullptr;
    int32_t piece_length = 0;
    int received = 0;
    int completed = 0;
    int abort_mode = 0;
};

run_trace *of(void *user) { return static_cast<run_trace *>(user); }

void add_number(std::string &text, int32_t number) { text += std::to_string(number) + ";"; }

int on_received(lumo_http_data_processor_oline *p, void *user)
{
    run_trace *t = of(user);
    t->events += "R";
    add_number(t->events, p->status);
    add_number(t->events, p->content_length);
    add_number(t->events, p->version);
    return !(t->abort_mode == 1 && ++t->received == 2);
}

int on_complete(lumo_http_data_processor_oline *, void *user)
{
    run_trace *t = of(user);
    t->events += "C";
    return !(t->abort_mode == 2 && ++t->completed == 1);
}

void on_close(lumo_http_data_processor_oline *, void *user) { of(user)->events += "X"; }

int on_data(lumo_http_data_processor_oline *, void *user, const char *bytes, int32_t length)
{
    run_trace *t = of(user);
    if (length <= 0 || bytes < t->piece || bytes + length > t->piece + t->piece_length)
        __builtin_trap();
    // Body bytes go into the trace as they are; the marker keeps runs of body apart from events.
    if (t->events.empty() || t->events.back() != '\x01')
        t->events += "D\x01";
    t->events.insert(t->events.size() - 1, bytes, static_cast<size_t>(length));
    return 1;
}

uint32_t next_random(uint32_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

std::string run(uint8_t control, uint8_t seed, const char *bytes, size_t size, bool split)
{
    lumo_http_data_processor_oline processor;
    run_trace trace;
    trace.abort_mode = control >> 2 & 3;
    processor.callback_user_data = &trace;
    processor.message_received_callback = on_received;
    processor.message_complete_callback = on_complete;
    processor.connection_close_callback = on_close;
    processor.content_data_received_callback = trace.abort_mode == 3 ? nullptr : on_data;
    int role = control & 3;
    if (role != 3) {
        processor.want_close = role != 1;
        processor.start_http_GET("fuzz.example", "/");
        char sink[512];
        while (processor.get_tx_data(sink, sizeof sink) > 0) {
        }
        if (role == 2)
            memcpy(processor.method, "HEAD", sizeof "HEAD");
    }
    uint32_t state = 0x9E3779B9u ^ seed ^ static_cast<uint32_t>(size) << 8;
    int result = 1;
    for (size_t at = 0; at < size && result == 1;) {
        size_t piece = size - at;
        if (split) {
            uint32_t r = next_random(&state);
            piece = 1 + r % (1u << (r >> 8 & 7));
            if (piece > size - at)
                piece = size - at;
        }
        trace.piece = bytes + at;
        trace.piece_length = static_cast<int32_t>(piece);
        result = processor.receive_data(trace.piece, trace.piece_length);
        at += piece;
    }
    trace.events += "=" + std::to_string(result) + ";";
    char out[300];
    int32_t n;
    while ((n = processor.get_tx_data(out, sizeof out)) > 0)
        trace.events.append(out, static_cast<size_t>(n));
    for (const lumo_http_cookie *cookie = processor.received_cookies; cookie; cookie = cookie->next)
        trace.events += std::string("K") + cookie->key + "=" + cookie->value + ";";
    return trace.events;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    lumo_log_set_mask(0x7fffffff); // diagnostics are formatted but not printed
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data + 2);
    if (run(data[0], data[1], bytes, size - 2, false) != run(data[0], data[1], bytes, size - 2, true))
        __builtin_trap();
    return 0;
}
