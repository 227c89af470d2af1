/*
 * Counts received bytes in a ring of one slot more than the span needs, so the running slot can
 * fill while a whole span of finished slots is still held. advance empties the slots that time has
 * passed, count adds to the running slot, and received_fewer_than sums the whole ring.
 */
#include "http/receive_rate_window.h"

static const int32_t RING = LUMO_RATE_WINDOW_SLOTS + 1;

lumo_receive_rate_window::lumo_receive_rate_window() : start_ms(0), slot_ms(1), current_slot(0), slot_bytes()
{
    start(60000, 0);
}

void lumo_receive_rate_window::start(int32_t span_ms, int64_t now_ms)
{
    if (span_ms < 1)
        span_ms = 1;
    start_ms = now_ms;
    slot_ms = (span_ms + LUMO_RATE_WINDOW_SLOTS - 1) / LUMO_RATE_WINDOW_SLOTS;
    current_slot = 0;
    for (int64_t &bytes : slot_bytes)
        bytes = 0;
}

// Moves to the slot of now_ms, emptying the slots passed on the way.
void lumo_receive_rate_window::advance(int64_t now_ms)
{
    int64_t now_slot = now_ms > start_ms ? (now_ms - start_ms) / slot_ms : 0;
    if (now_slot <= current_slot)
        return;
    // If more slots passed than the ring holds, only the last RING slots need emptying: current 3
    // and now 100 empty slots 40 through 100.
    int64_t first_empty = now_slot - current_slot > RING ? now_slot - RING + 1 : current_slot + 1;
    for (int64_t slot = first_empty; slot <= now_slot; slot++)
        slot_bytes[slot % RING] = 0;
    current_slot = now_slot;
}

void lumo_receive_rate_window::count(int64_t now_ms, int64_t bytes)
{
    advance(now_ms);
    slot_bytes[current_slot % RING] += bytes;
}

int lumo_receive_rate_window::received_fewer_than(int64_t minimum, int64_t now_ms)
{
    advance(now_ms);
    if (current_slot < LUMO_RATE_WINDOW_SLOTS)
        return 0;
    int64_t total = 0;
    for (int64_t bytes : slot_bytes)
        total += bytes;
    return total < minimum;
}
