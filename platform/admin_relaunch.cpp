/*
 * Starts a program with root rights through pkexec and logs why a start failed. The entry point
 * checks that pkexec can be found, that the program name is not empty, and that it resolves to a
 * regular file with an execute bit. It then builds pkexec's argument list from the resolved path
 * and the parameters split at blanks, spawns pkexec without a shell, and waits for it to end.
 * Every failure logs a reason text through report_failure and returns 0; errno values are turned
 * into those texts by reason_for_errno.
 */
#include "platform/admin_relaunch.h"

#include <cerrno>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/program_lookup.h"
#include "support/log.h"
#include "support/string_buffer.h"

// The process environment, passed unchanged to posix_spawn so pkexec sees this process's
// variables.
extern char **environ;

static const char *no_application = "There is no application associated with the given file name extension.";
static const char *file_not_found = "The specified file was not found.";
static const char *path_not_found = "The specified path was not found.";
static const char *access_denied = "The operating system denied access to the specified file.";
static const char *invalid_program = "The .exe file is invalid.";

// pkexec's statuses for "not authorized" and "dismissed by the user".
static const int pkexec_not_authorized = 127;
// The started program's own exit status comes back through pkexec, so a program that itself exits
// with 126 or 127 is also read as a refusal.
static const int pkexec_dismissed = 126;

// Always returns 0, so each failure path can end with return report_failure(...).
static int32_t report_failure(const char *reason)
{
    lumo_string_buffer message;
    message.append("Error in lumo_win32_exec_with_admin_permissions(), ").append(reason);
    lumo_log(message.text(), LUMO_LOG_APPLICATION, LUMO_SOURCE_SUPPORT);
    return 0;
}

// Any errno not listed here gives "Unknown error".
static const char *reason_for_errno(int error)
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
        return "There was not enough memory to complete the operation.";
    case EAGAIN:
        return "The operating system is out of memory or resources.";
    case ENOEXEC:
        return invalid_program;
    case ETXTBSY:
        return "A sharing violation occurred.";
    default:
        return "Unknown error";
    }
}

int32_t lumo_win32_user_is_admin()
{
    // Checks the effective user, so a set-user-ID root program counts as administrator.
    return geteuid() == 0;
}

// Splits words (a writable copy) at blanks into argv.
static void append_words(char *words, std::vector<char *> *argv)
{
    // Each run of spaces, tabs and newlines is overwritten with zeros, and a pointer to the start
    // of each word is pushed. For example, "-a  b" gives "-a" and "b". There is no quoting, and
    // the pointers point into words, so that buffer must outlive argv.
    for (char *c = words; *c;) {
        while (*c == ' ' || *c == '\t' || *c == '\n')
            *c++ = 0;
        if (*c)
            argv->push_back(c);
        while (*c && *c != ' ' && *c != '\t' && *c != '\n')
            c++;
    }
}

static int32_t wait_for_approved_start(pid_t pid)
{
    int status;
    // A wait interrupted by a signal is retried; any other waitpid failure is reported as unknown.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return report_failure("Unknown error");
    // A pkexec ended by a signal is not an exit, so it counts as a start and returns 1.
    if (WIFEXITED(status) &&
        (WEXITSTATUS(status) == pkexec_not_authorized || WEXITSTATUS(status) == pkexec_dismissed))
        return report_failure(access_denied);
    return 1;
}

int32_t lumo_win32_exec_with_admin_permissions(const char *program, const char *parameters)
{
    lumo_string_buffer pkexec, resolved, words;
    // pkexec is looked up first, so a missing pkexec is reported even when program is empty.
    if (!lumo_find_program("pkexec", &pkexec))
        return report_failure(no_application);
    if (program == nullptr || program[0] == 0)
        return report_failure(file_not_found);
    // The reason comes from errno as the failed lookup left it.
    if (!lumo_find_program(program, &resolved))
        return report_failure(reason_for_errno(errno));
    struct stat status;
    // 0111 accepts any one of the owner, group or other execute bits.
    if (stat(resolved.text(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0)
        return report_failure(invalid_program);

    // argv holds pointers into the pkexec and resolved buffers, which must stay unchanged until
    // posix_spawn has run.
    std::vector<char *> argv = {pkexec.data, const_cast<char *>("--keep-cwd"), resolved.data};
    words.assign(parameters ? parameters : "");
    append_words(words.data, &argv);
    // posix_spawn needs argv to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn returns its error number instead of setting errno.
    int error = posix_spawn(&pid, pkexec.text(), nullptr, nullptr, argv.data(), environ);
    if (error != 0)
        return report_failure(reason_for_errno(error));
    return wait_for_approved_start(pid);
}
