/*
 * Windows counterpart of the same lumo_thread and lumo_monitor, built on CreateThread, a critical
 * section and a condition variable. A thread's heap record holds its handle, body and user data
 * until join waits on the handle, closes it and frees the record. The initialisers report no
 * failure, so state is null only when the allocation fails.
 */
#include "platform/worker_thread.h"

#include <new>

#include <windows.h>

namespace {

struct started_thread {
    HANDLE thread;
    lumo_thread_body body;
    void *user_data;
};

struct monitor_state {
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE condition;
};

DWORD WINAPI run_body(void *argument)
{
    started_thread *started = static_cast<started_thread *>(argument);
    started->body(started->user_data);
    return 0;
}

monitor_state *state_of(void *state) { return static_cast<monitor_state *>(state); }

} // namespace

lumo_thread::lumo_thread() : handle(nullptr) {}

lumo_thread::~lumo_thread() { join(); }

int lumo_thread::start(lumo_thread_body body, void *user_data)
{
    if (handle)
        return 0;
    started_thread *started = new (std::nothrow) started_thread{nullptr, body, user_data};
    if (!started)
        return 0;
    started->thread = CreateThread(nullptr, 0, run_body, started, 0, nullptr);
    if (!started->thread) {
        delete started;
        return 0;
    }
    handle = started;
    return 1;
}

void lumo_thread::join()
{
    if (!handle)
        return;
    started_thread *started = static_cast<started_thread *>(handle);
    // join blocks until the body returns, and the handle is closed after that. Clearing handle
    // keeps a second join from closing it again.
    WaitForSingleObject(started->thread, INFINITE);
    CloseHandle(started->thread);
    delete started;
    handle = nullptr;
}

lumo_monitor::lumo_monitor() : state(nullptr)
{
    monitor_state *made = new (std::nothrow) monitor_state;
    if (!made)
        return;
    InitializeCriticalSection(&made->lock);
    InitializeConditionVariable(&made->condition);
    state = made;
}

lumo_monitor::~lumo_monitor()
{
    if (!state)
        return;
    // Only the critical section is deleted, because a Windows condition variable has no destroy
    // call.
    DeleteCriticalSection(&state_of(state)->lock);
    delete state_of(state);
}

void lumo_monitor::enter() { EnterCriticalSection(&state_of(state)->lock); }

void lumo_monitor::leave() { LeaveCriticalSection(&state_of(state)->lock); }

// Releases the lock while sleeping and takes it back on return, so callers test their condition in
// a loop between enter and leave.
void lumo_monitor::wait() { SleepConditionVariableCS(&state_of(state)->condition, &state_of(state)->lock, INFINITE); }

void lumo_monitor::wake_all() { WakeAllConditionVariable(&state_of(state)->condition); }
