// Reading one byte of a stream without taking its lock each time (the program has one thread).
#ifndef FERNWHEEL_PLATFORM_UNLOCKED_READ_H
#define FERNWHEEL_PLATFORM_UNLOCKED_READ_H

#include <cstdio>

// Inline: it is called once per byte of every list and manifest line.
inline int lumo_getc_unlocked(FILE *stream)
{
#ifdef _WIN32
    return _getc_nolock(stream);
#else
    return getc_unlocked(stream);
#endif
}

#endif
