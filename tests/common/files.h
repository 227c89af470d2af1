// Reading a whole file for a test's comparison.
#ifndef FERNWHEEL_TESTS_FILES_H
#define FERNWHEEL_TESTS_FILES_H

#include <fstream>
#include <sstream>
#include <string>

// The file's bytes; empty when it cannot be read.
inline std::string read_whole_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

#endif
