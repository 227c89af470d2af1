#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/single_instance_lock.h"

namespace fs = std::filesystem;

namespace {

// A name of this test process's own, so that test programs running side by side never meet.
std::string own_name(const char *what) {
    return "fernwheel_test_lock_" + std::to_string(getpid()) + "_" + what;
}

// Forks a child that takes the lock, tells the parent whether it got it, then waits to be killed.
pid_t start_holder(const std::string &name, int *acquired) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        char result = acquire_single_instance_lock(name.c_str()) ? '1' : '0';
        if (write(ready[1], &result, 1) != 1)
            _exit(1);
        for (int i = 0; i < 600; i++) // bounded: the test kills it long before
            sleep(1);
        _exit(0);
    }
    close(ready[1]);
    char result = '0';
    *acquired = read(ready[0], &result, 1) == 1 && result == '1';
    close(ready[0]);
    return pid;
}

TEST(SingleInstanceLock, HeldOnceUntilReleased) {
    std::string name = own_name("once");
    EXPECT_NE(0, acquire_single_instance_lock(name.c_str()));
    EXPECT_EQ(0, acquire_single_instance_lock(name.c_str()));
    std::thread other([&name] { EXPECT_EQ(0, acquire_single_instance_lock(name.c_str())); });
    other.join();
    release_single_instance_lock();
    release_single_instance_lock(); // not held: nothing happens
    EXPECT_NE(0, acquire_single_instance_lock(name.c_str()));
    release_single_instance_lock();
}

TEST(SingleInstanceLock, RefusedWhileAnotherProcessHoldsItAndFreedWhenThatProcessIsKilled) {
    std::string name = own_name("killed");
    int acquired = 0;
    pid_t holder = start_holder(name, &acquired);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(acquired);
    EXPECT_EQ(0, acquire_single_instance_lock(name.c_str()));
    ASSERT_EQ(0, kill(holder, SIGKILL));
    ASSERT_EQ(holder, waitpid(holder, nullptr, 0));
    EXPECT_NE(0, acquire_single_instance_lock(name.c_str()));
    release_single_instance_lock();
}

TEST(SingleInstanceLock, ProgramsStartedByTheHolderDoNotKeepIt) {
    std::string name = own_name("exec");
    ASSERT_NE(0, acquire_single_instance_lock(name.c_str()));
    int exec_done[2]; // its write end closes when the child's exec succeeds
    ASSERT_EQ(0, pipe2(exec_done, O_CLOEXEC));
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    close(exec_done[1]);
    char ignored;
    ASSERT_EQ(0, read(exec_done[0], &ignored, 1));
    close(exec_done[0]);
    release_single_instance_lock();
    EXPECT_NE(0, acquire_single_instance_lock(name.c_str()));
    release_single_instance_lock();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST(SingleInstanceLock, UnusableNamesAreRefused) {
    std::string too_long(200, 'n');
    EXPECT_EQ(0, acquire_single_instance_lock(too_long.c_str()));
    EXPECT_EQ(0, acquire_single_instance_lock(""));
    EXPECT_EQ(0, acquire_single_instance_lock(nullptr));
}

// The updater's own name, taken in a network namespace of its own (the lock names live there)
// so that an updater running elsewhere on this machine cannot interfere.
TEST(SingleInstanceLock, TheUpdatersLockLeavesNoFileBehind) {
    std::string pattern = testing::TempDir() + "lock_folder_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0 || chdir(pattern.c_str()) != 0)
            _exit(2);
        if (!acquire_single_instance_lock("fernwheel_updater_lock.tmp"))
            _exit(3);
        bool file_made = access("fernwheel_updater_lock.tmp", F_OK) == 0 || !fs::is_empty(".");
        release_single_instance_lock();
        _exit(file_made ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        fs::remove_all(pattern);
        GTEST_SKIP() << "no network namespace can be made here";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::is_empty(pattern));
    fs::remove_all(pattern);
}

} // namespace
