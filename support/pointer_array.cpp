/*
 * Starts in the inline slots and moves to a heap array on the 65th append, doubling the capacity
 * at each later growth.
 */
#include "support/pointer_array.h"

#include <cstdlib>
#include <cstring>

lumo_pointer_array::lumo_pointer_array()
    : items(inline_items), capacity(LUMO_POINTER_ARRAY_INLINE_SLOTS), count(0) {
    inline_items[0] = nullptr;
}

lumo_pointer_array::~lumo_pointer_array() {
    if (items != inline_items)
        free(items);
    items = nullptr;
}

int lumo_pointer_array::append(void *pointer) {
    if (count >= capacity) {
        // Refuses a doubling that would pass INT32_MAX and leaves the array unchanged.
        if (capacity > INT32_MAX / 2)
            return 0;
        void **grown = static_cast<void **>(malloc(sizeof *grown * static_cast<size_t>(capacity) * 2));
        if (!grown)
            return 0;
        memcpy(grown, items, sizeof *grown * static_cast<size_t>(count));
        // The inline slots are never freed; only a heap array is released when replaced.
        if (items != inline_items)
            free(items);
        items = grown;
        capacity *= 2;
    }
    items[count++] = pointer;
    return 1;
}
