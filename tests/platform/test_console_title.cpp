#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/console_title.h"

namespace {

// Runs set_console_title(title) in a child whose standard output is out, and returns what
// arrives at in (read until the writer is gone, within a bounded wait).
std::string title_output(int out, int in, const char *title) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        set_console_title(title);
        fflush(stdout);
        _exit(0);
    }
    close(out);
    std::string received;
    char chunk[256];
    for (int waits = 0; waits < 20; waits++) {
        pollfd ready{in, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n <= 0)
            break; // end of a pipe, or EIO once a terminal's last writer is gone
        received.append(chunk, static_cast<size_t>(n));
    }
    close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    return received;
}

TEST(ConsoleTitle, WritesTheTitleSequenceToATerminal) {
    struct {
        const char *title;
        std::string sequence;
    } cases[] = {
        {"Fernwheel Beta Updater", "\033]0;Fernwheel Beta Updater\a"},
        {"a\033]0;b\ac", "\033]0;a.]0;b.c\a"}, // control characters cannot end the sequence early
    };
    for (const auto &c : cases) {
        int terminal, device;
        ASSERT_EQ(0, openpty(&terminal, &device, nullptr, nullptr, nullptr));
        termios raw;
        tcgetattr(device, &raw);
        cfmakeraw(&raw);
        tcsetattr(device, TCSANOW, &raw);
        EXPECT_EQ(c.sequence, title_output(device, terminal, c.title));
    }
}

TEST(ConsoleTitle, WritesNothingIntoAPipeOrAFile) {
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    EXPECT_EQ("", title_output(ends[1], ends[0], "Fernwheel Beta Updater"));
    testing::internal::CaptureStdout();
    set_console_title("Fernwheel Beta Updater");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

} // namespace
