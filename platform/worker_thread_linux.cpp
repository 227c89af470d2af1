/*
 * Runs a body function on a new POSIX thread, and gives threads that share state a monitor made of
 * a mutex and one condition variable. lumo_thread keeps a heap record of the pthread, the body and
 * the user data in its handle from start until join. join waits for the thread and frees the
 * record, and the destructor joins as well. lumo_monitor keeps its mutex and condition in a heap
 * record, and leaves state null when either cannot be made. wait needs the mutex held through
 * enter, as pthread_cond_wait does.
 */
#include "platform/worker_thread.h"

#include <new>

#include <pthread.h>

namespace {

struct started_thread {
    pthread_t thread;
    lumo_thread_body body;
    void *user_data;
};

struct monitor_state {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
};

void *run_body(void *argument)
{
    // The record is on the heap, so it stays valid after start returns, until join deletes it once
    // the thread has ended.
    started_thread *started = static_cast<started_thread *>(argument);
    started->body(started->user_data);
    return nullptr;
}

monitor_state *state_of(void *state) { return static_cast<monitor_state *>(state); }

} // namespace

lumo_thread::lumo_thread() : handle(nullptr) {}

lumo_thread::~lumo_thread() { join(); }

int lumo_thread::start(lumo_thread_body body, void *user_data)
{
    // Starting again while a thread is held returns 0, so the first thread's record is kept.
    if (handle)
        return 0;
    started_thread *started = new (std::nothrow) started_thread{pthread_t(), body, user_data};
    if (!started)
        return 0;
    if (pthread_create(&started->thread, nullptr, run_body, started) != 0) {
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
    pthread_join(started->thread, nullptr);
    delete started;
    handle = nullptr;
}

lumo_monitor::lumo_monitor() : state(nullptr)
{
    monitor_state *made = new (std::nothrow) monitor_state;
    if (!made)
        return;
    if (pthread_mutex_init(&made->mutex, nullptr) != 0) {
        delete made;
        return;
    }
    if (pthread_cond_init(&made->condition, nullptr) != 0) {
        pthread_mutex_destroy(&made->mutex);
        delete made;
        return;
    }
    state = made;
}

lumo_monitor::~lumo_monitor()
{
    if (!state)
        return;
    // The condition is destroyed before the mutex it waits with.
    pthread_cond_destroy(&state_of(state)->condition);
    pthread_mutex_destroy(&state_of(state)->mutex);
    delete state_of(state);
}

void lumo_monitor::enter() { pthread_mutex_lock(&state_of(state)->mutex); }

void lumo_monitor::leave() { pthread_mutex_unlock(&state_of(state)->mutex); }

void lumo_monitor::wait() { pthread_cond_wait(&state_of(state)->condition, &state_of(state)->mutex); }

void lumo_monitor::wake_all() { pthread_cond_broadcast(&state_of(state)->condition); }
