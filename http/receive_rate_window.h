// The bytes a connection received during its last span of time, for the rule that a download
// which keeps receiving, but too slowly, fails instead of holding the player for ever.
//
// The span is counted in LUMO_RATE_WINDOW_SLOTS slots of equal length, rounded up so that the
// slots cover at least the span. The bytes of the last span are those of the slots that cover it
// and of the slot now running, so the judgement is never stricter than the span itself.
#ifndef FERNWHEEL_HTTP_RECEIVE_RATE_WINDOW_H
#define FERNWHEEL_HTTP_RECEIVE_RATE_WINDOW_H

#include <cstdint>

const int32_t LUMO_RATE_WINDOW_SLOTS = 60;

class lumo_receive_rate_window {
public:
    int64_t start_ms;     // when counting began
    int64_t slot_ms;      // length of one slot
    int64_t current_slot; // number of the slot now running, counted from start_ms
    int64_t slot_bytes[LUMO_RATE_WINDOW_SLOTS + 1]; // slot n's bytes at n % (LUMO_RATE_WINDOW_SLOTS + 1)

    // Counting begins at once, over a span of 60,000 ms.
    lumo_receive_rate_window();

    // Forgets every count and begins again at now_ms, over span_ms (at least 1).
    void start(int32_t span_ms, int64_t now_ms);
    // Adds bytes received at now_ms.
    void count(int64_t now_ms, int64_t bytes);
    // 1 when a whole span has passed since start and the last span received fewer than minimum
    // bytes, else 0.
    int received_fewer_than(int64_t minimum, int64_t now_ms);

private:
    void advance(int64_t now_ms);
};

#endif
