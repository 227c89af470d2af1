// A stand-in program first on PATH that records how it was started: its working folder, then
// each argument on a line of its own, then the output of extra commands (run first, before any
// redirection). The record appears
// whole (written aside, then renamed) once the stand-in has run; it exits with STUB_STATUS.
#ifndef FERNWHEEL_TESTS_PLATFORM_STUB_ON_PATH_H
#define FERNWHEEL_TESTS_PLATFORM_STUB_ON_PATH_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"

class stub_on_path {
public:
    std::string folder;      // holds the stand-in; first on PATH while this object lives
    std::string record_path; // where the stand-in writes its record
    std::string saved_path;

    // extra: shell commands whose output follows the arguments in the record.
    stub_on_path(const std::string &name, const std::string &extra = "")
    {
        char pattern[] = "/tmp/fernwheel_stub_XXXXXX";
        folder = mkdtemp(pattern);
        record_path = folder + "/record";
        if (!name.empty())
            write_program(folder + "/" + name,
                          "#!/bin/sh\nextra=$(" + extra + "\n)\n"
                          "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                          "[ -z \"$extra\" ] || printf '%s\\n' \"$extra\"; } > \"" + record_path + ".part\"\n"
                          "mv \"" + record_path + ".part\" \"" + record_path + "\"\nexit ${STUB_STATUS:-0}\n");
        const char *path = getenv("PATH");
        saved_path = path ? path : "";
        setenv("PATH", (folder + ":" + saved_path).c_str(), 1);
    }
    ~stub_on_path()
    {
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("STUB_STATUS");
        std::string remove = "rm -rf '" + folder + "'";
        EXPECT_EQ(system(remove.c_str()), 0);
    }

    static void write_program(const std::string &path, const std::string &content, mode_t mode = 0755)
    {
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
    }

    // The record, once it exists; waits at most about ten seconds. Empty when it never came.
    std::string wait_for_record() const
    {
        for (int attempt = 0; attempt < 1000 && access(record_path.c_str(), F_OK) != 0; attempt++)
            usleep(10000);
        return read_whole_file(record_path);
    }
};

#endif
