// Files on disk for tests: a fresh folder per test, whole-file reads and writes, and running a
// piece of a test in a child process (to drop privileges, limit file sizes or mount a file
// system without touching the test program itself).
#ifndef FERNWHEEL_TESTS_MANIFEST_TEST_FILES_H
#define FERNWHEEL_TESTS_MANIFEST_TEST_FILES_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/files.h"

// A new folder below the system's temporary folder, removed with its contents at the end.
class test_folder {
public:
    std::string path;

    test_folder()
    {
        char pattern[] = "/tmp/fernwheel_test_XXXXXX";
        const char *made = mkdtemp(pattern);
        path = made ? made : "";
    }
    ~test_folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    test_folder(const test_folder &) = delete;
    test_folder &operator=(const test_folder &) = delete;

    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool file_exists(const std::string &path)
{
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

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
