/*
 * Finds the file a program name would run, as a shell's PATH search does, and stores its absolute,
 * link-free path. A name holding a slash is only resolved; otherwise PATH entries are tried in
 * order and the first regular executable file wins, else errno is ENOENT.
 */
#include "platform/program_lookup.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static int is_executable_file(const char *path)
{
    struct stat status;
    return stat(path, &status) == 0 && S_ISREG(status.st_mode) && access(path, X_OK) == 0;
}

static int resolve(const char *file, std::string *path)
{
    char resolved[PATH_MAX];
    if (realpath(file, resolved) == nullptr)
        return 0;
    *path = resolved;
    return 1;
}

int lumo_find_program(const char *name, std::string *path)
{
    if (strchr(name, '/') != nullptr)
        return resolve(name, path);
    const char *search = getenv("PATH");
    std::string default_search;
    if (search == nullptr) {
        // Without PATH, confstr's default list is used; the first call reports its length
        // including the terminator.
        default_search.resize(confstr(_CS_PATH, nullptr, 0));
        confstr(_CS_PATH, &default_search[0], default_search.size());
        search = default_search.c_str();
    }
    for (const char *entry = search;; entry++) {
        const char *end = strchrnul(entry, ':');
        // An empty entry, as in "a::b", stands for the current folder.
        std::string candidate = end == entry ? std::string(".") : std::string(entry, (size_t)(end - entry));
        candidate += "/";
        candidate += name;
        if (is_executable_file(candidate.c_str()))
            return resolve(candidate.c_str(), path);
        if (*end == 0)
            break;
        entry = end;
    }
    errno = ENOENT;
    return 0;
}
