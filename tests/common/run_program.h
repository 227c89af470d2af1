// Runs a program for a test: arguments, working folder, extra environment and standard input
// given; standard output (and error, merged) and the exit status captured; killed by its PID
// when it outlives its time limit.
#ifndef FERNWHEEL_TESTS_RUN_PROGRAM_H
#define FERNWHEEL_TESTS_RUN_PROGRAM_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

struct program_result {
    std::string output;
    int exit_status = -1; // -1 when killed or not started
    bool timed_out = false;
};

struct program_run {
    std::vector<std::string> arguments; // arguments[0] is the program path
    std::string working_folder;         // empty: the test's own
    std::vector<std::string> environment; // "NAME=value" entries added to the test's environment
    std::string input;                  // written to standard input, which is then closed
    int time_limit_ms = 20000;
};

inline program_result run_program(const program_run &run)
{
    program_result result;
    int out_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        if (!run.working_folder.empty() && chdir(run.working_folder.c_str()) != 0)
            _exit(126);
        for (const std::string &entry : run.environment)
            putenv(const_cast<char *>(entry.c_str()));
        std::vector<char *> argv;
        for (const std::string &argument : run.arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!run.input.empty() && write(in_pipe[1], run.input.data(), run.input.size()) < 0) {
        // the program may have ended without reading; its output tells the test what happened
    }
    close(in_pipe[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.time_limit_ms);
    char chunk[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd poll_entry = {out_pipe[0], POLLIN, 0};
        if (poll(&poll_entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = read(out_pipe[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(chunk, static_cast<size_t>(n));
    }
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!result.timed_out && WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    return result;
}

#endif
