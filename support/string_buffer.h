// Fixed-capacity text buffers in which every message, path and URL is composed.
//
// A buffer never writes past its storage: appends stop silently at `capacity` characters and the
// text always stays NUL-terminated. A buffer whose length has reached its capacity counts as
// overflowed (even if nothing was lost); the overflow is reported through lumo_log (category 2,
// source 100) when the buffer is cleared, reassigned or destroyed, never when it happens.
//
// Two forms share every operation (lumo_string_buffer_base):
//   lumo_string_buffer       storage inside the object: no heap use; for locals.
//   lumo_heap_string_buffer  storage of capacity + 1 bytes from the heap.
// Numbers are formatted with snprintf into a scratch array and then appended.
#ifndef FERNWHEEL_SUPPORT_STRING_BUFFER_H
#define FERNWHEEL_SUPPORT_STRING_BUFFER_H

#include <cstdint>

const int32_t LUMO_STRING_BUFFER_CAPACITY = 5999;

class lumo_string_buffer_base {
public:
    char *data;       // capacity + 1 bytes
    int32_t capacity; // the largest length the text may reach
    int32_t length;   // 0 to capacity; data[length] is always 0

    // A null text appends "(null)". Returns the buffer, so appends chain.
    lumo_string_buffer_base &append(const char *text);
    lumo_string_buffer_base &append_char(char c);
    // Appends the first word of text (up to a space, tab, line feed or the end); null appends nothing.
    lumo_string_buffer_base &append_word(const char *text);
    void clear();
    lumo_string_buffer_base &assign(const char *text);
    const char *text() const { return data; }

    lumo_string_buffer_base(const lumo_string_buffer_base &) = delete;
    lumo_string_buffer_base &operator=(const lumo_string_buffer_base &) = delete;

protected:
    lumo_string_buffer_base(char *storage, int32_t capacity);
    ~lumo_string_buffer_base() = default;
    // Logs the overflow report when length has reached capacity; never changes the text.
    void check_overflow() const;
};

class lumo_string_buffer : public lumo_string_buffer_base {
public:
    lumo_string_buffer();
    // Overflow check, then the storage reads "(dead)".
    ~lumo_string_buffer();

private:
    char storage[LUMO_STRING_BUFFER_CAPACITY + 1];
};

class lumo_heap_string_buffer : public lumo_string_buffer_base {
public:
    explicit lumo_heap_string_buffer(int32_t capacity);
    // A null initial text leaves the buffer empty (unlike append).
    lumo_heap_string_buffer(int32_t capacity, const char *initial_text);
    // Overflow check, then the storage is zeroed and released.
    ~lumo_heap_string_buffer();
};

#endif
