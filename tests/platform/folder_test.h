// A test with a folder of its own below the system's temporary folder, named after the test,
// made empty before it and removed after it.
#ifndef FERNWHEEL_TESTS_PLATFORM_FOLDER_TEST_H
#define FERNWHEEL_TESTS_PLATFORM_FOLDER_TEST_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

class folder_test : public testing::Test {
protected:
    std::filesystem::path folder;

    // Makes the folder afresh, its name made of prefix and the test's name.
    void make_folder(const std::string &prefix)
    {
        folder = std::filesystem::temp_directory_path() /
                 (prefix + testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string path(const std::string &name) const { return folder.u8string() + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const
    {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }
};

#endif
