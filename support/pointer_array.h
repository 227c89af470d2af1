// A growable array of untyped pointers that it never owns: 64 slots inside the object, then a
// heap array that doubles when full. Callers read items and count directly.
#ifndef FERNWHEEL_SUPPORT_POINTER_ARRAY_H
#define FERNWHEEL_SUPPORT_POINTER_ARRAY_H

#include <cstdint>

const int32_t LUMO_POINTER_ARRAY_INLINE_SLOTS = 64;

class lumo_pointer_array {
public:
    void *inline_items[LUMO_POINTER_ARRAY_INLINE_SLOTS];
    void **items;
    int32_t capacity;
    int32_t count;

    lumo_pointer_array();
    ~lumo_pointer_array();
    lumo_pointer_array(const lumo_pointer_array &) = delete;
    lumo_pointer_array &operator=(const lumo_pointer_array &) = delete;

    // 1 appended, 0 when the array could not grow.
    int append(void *pointer);
};

#endif
