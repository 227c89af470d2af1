#include "platform/single_instance_lock.h"

#include <windows.h>

// The held lock: a named mutex, owned from its creation. The system closes it with the process.
static HANDLE lock_mutex = nullptr;

int acquire_single_instance_lock(const char *name) {
    if (lock_mutex || !name || !name[0])
        return 0;
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    if (!mutex)
        return 0;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return 0;
    }
    lock_mutex = mutex;
    return 1;
}

void release_single_instance_lock() {
    if (!lock_mutex)
        return;
    ReleaseMutex(lock_mutex);
    CloseHandle(lock_mutex);
    lock_mutex = nullptr;
}
