// Keeps a second updater from running while one is at work.
//
// The lock is a name that one process at a time can hold. Nothing is created on disk, and the
// system lets go of it when its holder ends, so a crashed updater never blocks the next run.
// Programs started by the holder do not inherit it.
#ifndef FERNWHEEL_PLATFORM_SINGLE_INSTANCE_LOCK_H
#define FERNWHEEL_PLATFORM_SINGLE_INSTANCE_LOCK_H

// Non-zero when this process now holds the lock called name; 0 when another holder (another
// process, or this one through an earlier call) has it, or it cannot be taken.
int acquire_single_instance_lock(const char *name);
// Lets go of the lock if this process holds it.
void release_single_instance_lock();

#endif
