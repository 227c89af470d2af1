// Files on disk for tests: a fresh folder per test, whole-file reads and writes.
#ifndef FERNWHEEL_TESTS_MANIFEST_TEST_FILES_H
#define FERNWHEEL_TESTS_MANIFEST_TEST_FILES_H

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/files.h"

// A new folder below the system's temporary folder, removed with its contents at the end.
class test_folder {
public:
    // Stays empty if all 100 attempts fail.
    std::string path;

    test_folder()
    {
        std::random_device random;
        // create_directory returns false for a name already taken, so a clash is retried with a
        // new random number; the error_code form never throws.
        for (int attempt = 0; attempt < 100 && path.empty(); attempt++) {
            std::filesystem::path candidate =
                std::filesystem::temp_directory_path() / ("fernwheel_test_" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error))
                path = candidate.generic_u8string();
        }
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

// Creates any missing parent folders and truncates an existing file; write errors are not
// reported.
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
    // symlink_status counts a link as existing even when its target is missing.
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

#endif
