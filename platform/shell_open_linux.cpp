#include "platform/shell_open.h"

#include <cerrno>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/program_lookup.h"

// Runs in the grandchild: only async-signal-safe calls until the exec.
static void exec_detached(const char *program, char *const argv[])
{
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0)
        _exit(127);
    for (int fd = 0; fd < 3; fd++)
        dup2(null_fd, fd);
    if (null_fd > 2)
        close(null_fd);
    execv(program, argv);
    _exit(127);
}

int32_t lumo_shell_open_file(const char *file)
{
    std::string xdg_open;
    if (file == nullptr || !lumo_find_program("xdg-open", &xdg_open))
        return 0;
    char *const argv[] = {&xdg_open[0], const_cast<char *>(file), nullptr};
    // The middle process starts the session and ends at once, so the opener is adopted (and
    // reaped) by the system and this process has nothing to wait for.
    pid_t middle = fork();
    if (middle < 0)
        return 0;
    if (middle == 0) {
        setsid();
        pid_t opener = fork();
        if (opener == 0)
            exec_detached(xdg_open.c_str(), argv);
        _exit(opener < 0 ? 1 : 0);
    }
    int status;
    while (waitpid(middle, &status, 0) < 0)
        if (errno != EINTR)
            return 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
