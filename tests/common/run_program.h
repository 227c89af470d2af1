// Runs a program for a test: arguments (no shell), working folder, extra environment and
// standard input given; standard output and error captured (apart or merged) with the exit
// status; killed by its PID when it outlives its time limit.
#ifndef FERNWHEEL_TESTS_RUN_PROGRAM_H
#define FERNWHEEL_TESTS_RUN_PROGRAM_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/files.h"

struct program_result {
    std::string output;
    std::string error;    // empty when merged into output
    int exit_status = -1; // -1 when killed, ended by a signal or not started
    bool timed_out = false;
};

struct program_run {
    std::vector<std::string> arguments;   // arguments[0] is the program path
    std::string working_folder;           // empty: the test's own
    std::vector<std::string> environment; // "NAME=value" entries added to the test's environment
    std::string input;                    // written to standard input, which is then closed
    bool merge_error = true;              // standard error into output
    std::function<void()> before_exec;    // runs in the child, e.g. to drop rights
    int time_limit_ms = 20000;
};

inline void exec_child(const program_run &run, int input, int output, int error)
{
    dup2(input, 0);
    dup2(output, 1);
    dup2(error, 2);
    if (!run.working_folder.empty() && chdir(run.working_folder.c_str()) != 0)
        _exit(126);
    for (const std::string &entry : run.environment)
        putenv(const_cast<char *>(entry.c_str()));
    if (run.before_exec)
        run.before_exec();
    std::vector<char *> argv;
    for (const std::string &argument : run.arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Reads both streams until they end or the deadline passes; false when it passed.
inline bool collect_output(int output, int error, std::string *out, std::string *err, int time_limit_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(time_limit_ms);
    pollfd streams[2] = {{output, POLLIN, 0}, {error, POLLIN, 0}};
    std::string *targets[2] = {out, err};
    char chunk[4096];
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (poll(streams, 2, static_cast<int>(left.count())) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (streams[i].fd < 0 || !streams[i].revents)
                continue;
            ssize_t n = read(streams[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                streams[i].fd = -1;
            else
                targets[i]->append(chunk, static_cast<size_t>(n));
        }
    }
    return true;
}

inline program_result run_program(const program_run &run)
{
    program_result result;
    int input[2], output[2], error[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0)
        return result;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        exec_child(run, input[0], output[1], run.merge_error ? output[1] : error[1]);
    close(input[0]);
    close(output[1]);
    close(error[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!run.input.empty() && write(input[1], run.input.data(), run.input.size()) < 0) {
        // the program may have ended without reading; its output tells the test what happened
    }
    close(input[1]);
    result.timed_out = !collect_output(output[0], error[0], &result.output, &result.error, run.time_limit_ms);
    if (result.timed_out)
        kill(pid, SIGKILL);
    close(output[0]);
    close(error[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!result.timed_out && WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    return result;
}

// The program's standard output and error apart, no input; before_exec runs in the child.
inline program_result run_program(const std::vector<std::string> &arguments,
                                  const std::function<void()> &before_exec = nullptr)
{
    program_run run;
    run.arguments = arguments;
    run.merge_error = false;
    run.before_exec = before_exec;
    return run_program(run);
}

#endif
