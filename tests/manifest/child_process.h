// Running a piece of a test in a child process (to drop privileges, limit file sizes or mount a
// file system without touching the test program itself). Linux only.
#ifndef FERNWHEEL_TESTS_MANIFEST_CHILD_PROCESS_H
#define FERNWHEEL_TESTS_MANIFEST_CHILD_PROCESS_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

// Runs body in a child process whose standard output is collected. Returns the child's output;
// *status receives body's result (or 255 when the child did not end normally).
inline std::string run_in_child(const std::function<int()> &body, int *status)
{
    fflush(nullptr);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        *status = 255;
        return "";
    }
    pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[1]);
        int result = body();
        fflush(nullptr);
        _exit(result);
    }
    close(pipe_ends[1]);
    std::string output;
    char piece[4096];
    ssize_t got;
    while (child > 0 && (got = read(pipe_ends[0], piece, sizeof piece)) > 0)
        output.append(piece, static_cast<size_t>(got));
    close(pipe_ends[0]);
    int wait_status = 0;
    *status = child > 0 && waitpid(child, &wait_status, 0) == child && WIFEXITED(wait_status)
                  ? WEXITSTATUS(wait_status)
                  : 255;
    return output;
}

#endif
