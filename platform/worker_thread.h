// A second thread of the process and the means to hand work to it: a lock with one condition.
// The C++ runtime of the Windows build has no threads of its own, so these sit on the system's
// (POSIX threads; CreateThread, CRITICAL_SECTION and CONDITION_VARIABLE).
//
//     lumo_monitor monitor;              // monitor.ready(): 0 when the system refused
//     monitor.enter();
//     while (!condition) monitor.wait(); // lets go of the lock while it waits
//     monitor.wake_all();                // after changing what others wait for
//     monitor.leave();
#ifndef FERNWHEEL_PLATFORM_WORKER_THREAD_H
#define FERNWHEEL_PLATFORM_WORKER_THREAD_H

typedef void (*lumo_thread_body)(void *user_data);

class lumo_thread {
public:
    void *handle; // of the thread started and not yet joined; null otherwise

    lumo_thread();
    // A thread still running is joined.
    ~lumo_thread();
    lumo_thread(const lumo_thread &) = delete;
    lumo_thread &operator=(const lumo_thread &) = delete;

    // Runs body(user_data) on a new thread: 1, or 0 when one runs already or the system refused.
    int start(lumo_thread_body body, void *user_data);
    // Waits until the thread's body has returned; nothing when none was started.
    void join();
};

class lumo_monitor {
public:
    void *state; // the system's lock and condition; null when they could not be made

    lumo_monitor();
    ~lumo_monitor();
    lumo_monitor(const lumo_monitor &) = delete;
    lumo_monitor &operator=(const lumo_monitor &) = delete;

    int ready() const { return state != nullptr; }
    void enter();
    void leave();
    // Held: lets go of the lock until woken (or for no reason), then holds it again.
    void wait();
    // Wakes every thread waiting on the condition.
    void wake_all();
};

#endif
