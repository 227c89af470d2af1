// The single-instance lock on Windows: a named mutex that no file stands for.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/single_instance_lock.h"

namespace {

const char lock_name[] = "fernwheel_test_lock_windows";

// What another process would see: whether the mutex of that name exists now.
bool mutex_exists(const char *name)
{
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (!mutex)
        return false;
    CloseHandle(mutex);
    return true;
}

} // namespace

TEST(SingleInstanceLockWindows, OneHolderUntilReleased)
{
    ASSERT_FALSE(mutex_exists(lock_name));
    EXPECT_EQ(1, acquire_single_instance_lock(lock_name));
    EXPECT_TRUE(mutex_exists(lock_name));
    EXPECT_EQ(0, acquire_single_instance_lock(lock_name)); // held, also against this process
    release_single_instance_lock();
    EXPECT_FALSE(mutex_exists(lock_name));
    EXPECT_EQ(1, acquire_single_instance_lock(lock_name));
    release_single_instance_lock();
    release_single_instance_lock(); // harmless when not held
}

TEST(SingleInstanceLockWindows, AnotherHolderKeepsItAndNoFileIsMade)
{
    HANDLE other = CreateMutexA(nullptr, TRUE, lock_name); // as another updater would hold it
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(0, acquire_single_instance_lock(lock_name));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(lock_name));
    CloseHandle(other);
    EXPECT_EQ(1, acquire_single_instance_lock(lock_name));
    release_single_instance_lock();
}

TEST(SingleInstanceLockWindows, EmptyOrMissingNameIsRefused)
{
    EXPECT_EQ(0, acquire_single_instance_lock(""));
    EXPECT_EQ(0, acquire_single_instance_lock(nullptr));
}
