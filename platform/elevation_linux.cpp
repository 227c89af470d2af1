/*
 * Starts a program with root rights through pkexec and reports why a start failed as one of the
 * shell's numeric error codes. The program must resolve to a regular file with an execute bit.
 * pkexec is then spawned with --keep-cwd, the resolved path and the parameters split at blanks,
 * and no shell runs. The call waits for pkexec to end, and its exit status tells a refusal from a
 * start. Every failure writes its code through fail and returns 0.
 */
#include "platform/elevation.h"

#include <cerrno>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/program_lookup.h"

extern char **environ;

// The shell's codes for the reasons a start can fail.
enum {
    out_of_resources = 0,
    file_not_found = 2,
    path_not_found = 3,
    access_denied = 5,
    out_of_memory = 8,
    invalid_program = 11,
    sharing_violation = 26,
    no_association = 31,
    unknown = -1,
};

// pkexec's statuses for "not authorized" and "dismissed by the user".
static const int pkexec_not_authorized = 127;
// A started program that itself exits with 126 or 127 is read as a refusal too.
static const int pkexec_dismissed = 126;

// Any errno not listed maps to unknown.
static int shell_error_for_errno(int error)
{
    switch (error) {
    case ENOENT:
        return file_not_found;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return path_not_found;
    case EACCES:
    case EPERM:
        return access_denied;
    case ENOMEM:
        return out_of_memory;
    case EAGAIN:
        return out_of_resources;
    case ENOEXEC:
        return invalid_program;
    case ETXTBSY:
        return sharing_violation;
    default:
        return unknown;
    }
}

// shell_error is written on every failure path, so it must not be null; success leaves it
// untouched.
static int32_t fail(int code, int *shell_error)
{
    *shell_error = code;
    return 0;
}

int32_t lumo_platform_user_is_admin()
{
    return geteuid() == 0;
}

// Splits words (a writable copy) at blanks into argv.
static void append_words(char *words, std::vector<char *> *argv)
{
    // Blanks are overwritten with zeros, and a pointer to each word is pushed: "-a  b" gives "-a"
    // and "b". There is no quoting.
    for (char *c = words; *c;) {
        while (*c == ' ' || *c == '\t' || *c == '\n')
            *c++ = 0;
        if (*c)
            argv->push_back(c);
        while (*c && *c != ' ' && *c != '\t' && *c != '\n')
            c++;
    }
}

static int32_t wait_for_approved_start(pid_t pid, int *shell_error)
{
    int status;
    // A wait interrupted by a signal is retried.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return fail(unknown, shell_error);
    if (WIFEXITED(status) &&
        (WEXITSTATUS(status) == pkexec_not_authorized || WEXITSTATUS(status) == pkexec_dismissed))
        return fail(access_denied, shell_error);
    return 1;
}

int32_t lumo_platform_start_elevated(const char *program, const char *parameters, int *shell_error)
{
    std::string pkexec, resolved;
    if (!lumo_find_program("pkexec", &pkexec))
        return fail(no_association, shell_error);
    if (program == nullptr || program[0] == 0)
        return fail(file_not_found, shell_error);
    if (!lumo_find_program(program, &resolved))
        return fail(shell_error_for_errno(errno), shell_error);
    struct stat status;
    if (stat(resolved.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0)
        return fail(invalid_program, shell_error);

    // &pkexec[0] and &resolved[0] point into the strings, which must not change until posix_spawn
    // has run.
    std::vector<char *> argv = {&pkexec[0], const_cast<char *>("--keep-cwd"), &resolved[0]};
    // Copied, because append_words writes zeros into the buffer it splits.
    std::string words = parameters ? parameters : "";
    append_words(&words[0], &argv);
    argv.push_back(nullptr);
    pid_t pid;
    // The error number comes back as the return value, not through errno.
    int error = posix_spawn(&pid, pkexec.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0)
        return fail(shell_error_for_errno(error), shell_error);
    return wait_for_approved_start(pid, shell_error);
}
