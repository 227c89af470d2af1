/*
 * Checks tools/release_keys.cmake by running it in CMake script mode with a semicolon-separated
 * list of PEM key files, then reading back the C++ source it generates. make_keys gives each run
 * its own temporary folder, so runs share no output, and removes the folder afterwards. The tests
 * check the key count line, each key's byte rows and their order. They also check that a bad key
 * anywhere stops the run with a message naming it and leaves no source.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/run_program.h"

namespace {

// The tests need FERNWHEEL_SOURCE_DIR in the environment; every key file is read from its
// tests/keys folder.
std::string source_dir() { return getenv("FERNWHEEL_SOURCE_DIR"); }
std::string test_key(const std::string &name) { return source_dir() + "/tests/keys/" + name; }

struct key_run {
    program_result result;
    std::string source; // the generated source, empty when none
};

// CMake wraps its messages: every run of blanks and line ends as one blank.
std::string unwrapped(const std::string &text)
{
    // Leading blanks count too: "\n  a\tb" becomes " a b", so a message can be matched however
    // CMake wrapped it.
    std::string flat;
    for (char c : text)
        if (!isspace((unsigned char)c))
            flat += c;
        else if (flat.empty() || flat.back() != ' ')
            flat += ' ';
    return flat;
}

key_run make_keys(const std::string &keys)
{
    char pattern[] = "/tmp/fernwheel_keys_XXXXXX";
    std::string folder = mkdtemp(pattern);
    std::string output = folder + "/release_keys.cpp";
    key_run run;
    // The -D definitions come before -P, since CMake only passes definitions given before the
    // script on to it.
    run.result = run_program({CMAKE_PROGRAM, "-DFERNWHEEL_RELEASE_KEYS=" + keys, "-DOUTPUT=" + output, "-P",
                              source_dir() + "/tools/release_keys.cmake"});
    run.source = read_whole_file(output);
    EXPECT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
    return run;
}

} // namespace

TEST(ReleaseKeys, EachP256KeyBecomesItsUncompressedPointInOrder)
{
    key_run run = make_keys(test_key("release_a_public.pem") + ";" + test_key("release_b_public.pem"));
    ASSERT_EQ(run.result.exit_status, 0) << run.result.error;
    EXPECT_NE(run.source.find("const int32_t vnt_release_key_count = 2;"), std::string::npos);
    size_t a = run.source.find("    0x04, 0xac, 0x9d, 0x59, 0xdb, 0x73, ");
    size_t a_end = run.source.find("0x32, 0x0e, 0xd4, 0xe5, // " + test_key("release_a_public.pem") + "\n");
    size_t b = run.source.find("    0x04, 0xbc, 0x42, 0x65, 0xab, 0x50, ");
    EXPECT_NE(a, std::string::npos);
    EXPECT_NE(a_end, std::string::npos);
    EXPECT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
}

TEST(ReleaseKeys, NoKeysMakeAnEmptySet)
{
    key_run run = make_keys("");
    ASSERT_EQ(run.result.exit_status, 0) << run.result.error;
    EXPECT_NE(run.source.find("const int32_t vnt_release_key_count = 0;"), std::string::npos);
}

TEST(ReleaseKeys, AKeyThatIsNotAReadableP256PublicKeyStopsTheConfiguration)
{
    const std::pair<std::string, const char *> cases[] = {
        {test_key("rsa_public.pem"), "is not a P-256 public key"},
        {test_key("p384_public.pem"), "is not a P-256 public key"},
        {test_key("release_a.pem"), "cannot be read as a PEM public key"},
        {test_key("README.txt"), "cannot be read as a PEM public key"},
        {test_key("missing.pem"), "cannot be read as a PEM public key"},
    };
    for (const auto &c : cases) {
        // Each bad key follows a valid one, so the run must fail on it even after a key it could
        // read, and still write no source.
        key_run run = make_keys(test_key("release_a_public.pem") + ";" + c.first);
        EXPECT_NE(run.result.exit_status, 0) << c.first;
        EXPECT_NE(unwrapped(run.result.error).find("FERNWHEEL_RELEASE_KEYS: '" + c.first + "' " + c.second), std::string::npos)
            << run.result.error;
        EXPECT_EQ(run.source, "") << c.first;
    }
}
