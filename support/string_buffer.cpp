#include "support/string_buffer.h"

#include <cstdlib>
#include <cstring>

#include "platform/secure_zero.h"
#include "support/log.h"

static const int REPORT_PREVIEW_LENGTH = 100;

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

lumo_string_buffer_base::lumo_string_buffer_base(char *storage, int32_t capacity)
    : data(storage), capacity(capacity), length(0)
{
    data[0] = 0;
}

lumo_string_buffer_base &lumo_string_buffer_base::append(const char *text)
{
    if (!text)
        text = "(null)";
    while (length < capacity && *text)
        data[length++] = *text++;
    data[length] = 0;
    return *this;
}

lumo_string_buffer_base &lumo_string_buffer_base::append_char(char c)
{
    if (length < capacity) {
        data[length++] = c;
        data[length] = 0;
    }
    return *this;
}

lumo_string_buffer_base &lumo_string_buffer_base::append_word(const char *text)
{
    if (!text)
        return *this;
    while (length < capacity && *text && !is_blank(*text))
        data[length++] = *text++;
    data[length] = 0;
    return *this;
}

void lumo_string_buffer_base::clear()
{
    check_overflow();
    length = 0;
    data[0] = 0;
}

lumo_string_buffer_base &lumo_string_buffer_base::assign(const char *text)
{
    clear();
    return append(text);
}

void lumo_string_buffer_base::check_overflow() const
{
    if (length < capacity)
        return;
    lumo_string_buffer report;
    report.append("String Buffer overflow, first few chars were ->");
    for (int i = 0; i < REPORT_PREVIEW_LENGTH && data[i]; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        report.append_char(c >= 32 && c <= 126 ? static_cast<char>(c) : '.');
    }
    report.append("<-");
    lumo_log(report.text(), LUMO_LOG_SURVIVABLE, LUMO_SOURCE_SUPPORT);
}

lumo_string_buffer::lumo_string_buffer() : lumo_string_buffer_base(storage, LUMO_STRING_BUFFER_CAPACITY) {}

lumo_string_buffer::~lumo_string_buffer()
{
    check_overflow();
    // A dangling use of a destroyed buffer shows up as "(dead)" rather than stale text. Written
    // through volatile: the optimiser drops plain stores into an object whose life is ending.
    volatile char *tombstone = storage;
    for (size_t i = 0; i < sizeof "(dead)"; i++)
        tombstone[i] = "(dead)"[i];
}

// Storage for a heap buffer whose allocation failed: it stays empty (capacity 0) rather than
// leaving a null pointer for every later operation to trip over.
static char no_storage[1];

lumo_heap_string_buffer::lumo_heap_string_buffer(int32_t capacity) : lumo_string_buffer_base(no_storage, 0)
{
    char *storage = capacity >= 0 ? static_cast<char *>(calloc(static_cast<size_t>(capacity) + 1, 1)) : nullptr;
    if (!storage) {
        lumo_log("Error in lumo_heap_string_buffer(), unable to allocate storage.", LUMO_LOG_STARTUP,
                 LUMO_SOURCE_SUPPORT);
        return;
    }
    data = storage;
    this->capacity = capacity;
}

lumo_heap_string_buffer::lumo_heap_string_buffer(int32_t capacity, const char *initial_text)
    : lumo_heap_string_buffer(capacity)
{
    if (initial_text)
        append(initial_text);
}

lumo_heap_string_buffer::~lumo_heap_string_buffer()
{
    if (data == no_storage)
        return;
    check_overflow();
    length = 0;
    // Secrets (the deployment key text) are composed in heap buffers: wipe before release.
    lumo_secure_zero(data, static_cast<size_t>(capacity)); // a plain memset before free may be dropped
    free(data);
}
