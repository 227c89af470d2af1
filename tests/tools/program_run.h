// Running a program of the build from a test: argument vector, no shell, outputs captured.
#ifndef FERNWHEEL_TESTS_TOOLS_PROGRAM_RUN_H
#define FERNWHEEL_TESTS_TOOLS_PROGRAM_RUN_H

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct program_result {
    int status; // exit status, or -1 when the program did not end normally
    std::string out;
    std::string err;
};

inline std::string read_whole_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Runs arguments[0] with the given arguments; before_exec runs in the child (e.g. to drop rights).
inline program_result run_program(const std::vector<std::string> &arguments,
                                  const std::function<void()> &before_exec = nullptr)
{
    char out_path[] = "/tmp/fernwheel_run_out_XXXXXX", err_path[] = "/tmp/fernwheel_run_err_XXXXXX";
    int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (before_exec)
            before_exec();
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    close(out_fd);
    close(err_fd);
    program_result result{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1, read_whole_file(out_path),
                          read_whole_file(err_path)};
    unlink(out_path);
    unlink(err_path);
    return result;
}

#endif
