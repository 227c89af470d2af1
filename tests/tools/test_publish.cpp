/*
 * Runs the publisher program on temporary source trees. It checks the gzip-compressed update list
 * the program writes, what it refuses, its signatures and chunk lists, and the paths it prints for
 * caches to fetch anew. Each fixture makes a folder holding src/, the tree to publish, and out/,
 * where the list goes. Publish places files and links in src/ and runs the program; SignedPublish
 * adds signing, verifying and copying the tree beside the list as a web server would serve it;
 * ChunkedPublish adds big random files. Each list line is a hex SHA-256, a size right-aligned in
 * ten characters and the path, sorted by bytes. Refusals exit 1 without touching an earlier list,
 * and usage errors exit 2.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include "common/listed_names.h"
#include "common/run_program.h"
#include "manifest/compressed_text.h"
#include "manifest/release_signature.h"
#include "common/hex_bytes.h"
#include "common/random_bytes.h"
#include "manifest/chunk_list.h"
#include "manifest/file_chunks.h"
#include "tools/release_signing.h"

namespace fs = std::filesystem;

namespace {

const char *empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char *abc_hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Digests the tests list for contents of no bytes, of "abc", and of 1234 'x' characters.
const char *x1234_hash = "0be279b0410c665f298717233b46e9d013c0d2a2f5a261a2ec1effe62b7e2627";

// Builds one list line as the publisher writes it; the size field is passed already padded to ten
// characters.
std::string line(const char *hash, const char *size_field, const std::string &name)
{
    return std::string(hash) + " " + size_field + " " + name + "\n";
}

std::string gunzip(const std::string &path)
{
    gzFile file = gzopen(path.c_str(), "rb");
    // A list that cannot be opened reads as "(no file)", so a comparison fails with readable
    // output.
    if (file == nullptr)
        return "(no file)";
    std::string text;
    char buffer[4096];
    int got;
    // gzread returns 0 at the end and a negative value on an error; both end the loop.
    while ((got = gzread(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, (size_t)got);
    gzclose(file);
    return text;
}

class Publish : public testing::Test {
public:
    std::string base;   // holds src/ and out/
    std::string source; // the tree to publish
    std::string output; // out/update_list.gz

    void SetUp() override
    {
        char pattern[] = "/tmp/fernwheel_publish_XXXXXX";
        base = mkdtemp(pattern);
        source = base + "/src";
        output = base + "/out/update_list.gz";
        fs::create_directories(source);
        fs::create_directories(base + "/out");
        // Open to an unprivileged user, for the unreadable-file cases.
        chmod(base.c_str(), 0755);
        // out/ is writable by anyone, so a publisher run as another user can still create files
        // there.
        chmod((base + "/out").c_str(), 0777);
    }
    void TearDown() override
    {
        // Owner rights are restored first so that rm can enter the unreadable files and folders
        // some tests leave behind.
        std::string remove = "chmod -R u+rwx '" + base + "' && rm -rf '" + base + "'";
        EXPECT_EQ(system(remove.c_str()), 0);
    }

    void file(const std::string &name, const std::string &content, mode_t mode = 0644)
    {
        fs::path path = fs::path(source) / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        // The mode is set after writing, so even mode 0 leaves a file with its content in place.
        chmod(path.c_str(), mode);
    }
    void link(const std::string &name, const std::string &target)
    {
        fs::path path = fs::path(source) / name;
        fs::create_directories(path.parent_path());
        // A relative target is resolved from the link's own folder, not from source.
        fs::create_symlink(target, path);
    }
    program_result publish(const std::string &out, bool unprivileged = false)
    {
        return run_program({PUBLISH_PROGRAM, source, out}, [unprivileged] {
            // Runs in the child before exec. As root, it switches to group and user 65534 so that
            // permission errors arise, the group first because after setuid it could no longer be
            // changed. A failed switch exits 99, which no case expects.
            if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(99);
        });
    }
    std::vector<std::string> out_folder()
    {
        std::vector<std::string> names;
        // Names come in directory order, so callers only compare results of at most one name, or
        // their count.
        for (const fs::directory_entry &entry : fs::directory_iterator(base + "/out"))
            names.push_back(entry.path().filename());
        return names;
    }
};

} // namespace

TEST_F(Publish, ListsEveryRegularFileInByteOrderWithExactLines)
{
    file("b.txt", "abc");
    file("C.txt", "");
    file("a/z.bin", std::string(1234, 'x'));
    file("a b/c  d .txt", "abc"); // inner blanks are kept by the grammar (a trailing one is no Windows name)
    file("dir/ inner", "");       // only a blank at the very start of a name is lost
    file("\xc3\xa9t\xc3\xa9.txt", "abc");
    file(".hidden", "");
    file("tmp2/other.tmp", "");
    fs::create_directories(source + "/empty/folder");
    ASSERT_EQ(mkfifo((source + "/pipe").c_str(), 0644), 0); // not a regular file: left out

    program_result result = publish(output);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.error, "");
    // Eight regular files are listed; the FIFO and the empty folders are not.
    EXPECT_EQ(result.output, "fernwheel-publish: 8 files listed in '" + output + "'\n");
    EXPECT_EQ(gunzip(output), line(empty_hash, "         0", ".hidden") + line(empty_hash, "         0", "C.txt") +
                                  line(abc_hash, "         3", "a b/c  d .txt") +
                                  line(x1234_hash, "      1234", "a/z.bin") + line(abc_hash, "         3", "b.txt") +
                                  line(empty_hash, "         0", "dir/ inner") +
                                  line(empty_hash, "         0", "tmp2/other.tmp") +
                                  line(abc_hash, "         3", "\xc3\xa9t\xc3\xa9.txt"));
    EXPECT_EQ(out_folder(), std::vector<std::string>{"update_list.gz"});
    struct stat status;
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_NE(status.st_mode & 0004, 0u); // a web server may read it

    // The same tree gives the same bytes: the gzip header carries no time.
    const std::string first = read_whole_file(output);
    // Every gzip stream starts with these two bytes.
    EXPECT_EQ(first.substr(0, 2), "\x1f\x8b");
    ASSERT_EQ(publish(output).exit_status, 0);
    EXPECT_EQ(read_whole_file(output), first);
}

TEST_F(Publish, OutputInsideTheTreeIsNotListedAndIsReplaced)
{
    file("b.txt", "abc");
    file("update_list.gz", "an older list");
    // With the output inside the tree, the file at that path is skipped whatever it holds. Neither
    // the old file nor the first run's list therefore appears in the second run.
    const std::string inside = source + "/update_list.gz";
    ASSERT_EQ(publish(inside).exit_status, 0);
    EXPECT_EQ(gunzip(inside), line(abc_hash, "         3", "b.txt"));
    ASSERT_EQ(publish(inside).exit_status, 0);
    EXPECT_EQ(gunzip(inside), line(abc_hash, "         3", "b.txt"));
}

// Published into another path, the release folder's own older list would be served at the list's
// address: it is refused, and so is its signature, in any letter case; the same name deeper down
// is an ordinary file.
TEST_F(Publish, AFileNamedLikeTheListAtTheTopIsRefused)
{
    file("b.txt", "abc");
    file("sub/update_list.gz", "abc");
    // The list name, its signature's name, and the list name in other letter case are each refused
    // at the top of the tree.
    for (const char *name : {"update_list.gz", "update_list.gz.sig", "Update_List.GZ"}) {
        file(name, "an older list");
        program_result result = publish(output);
        EXPECT_EQ(result.exit_status, 1) << name;
        EXPECT_EQ(result.error, "fernwheel-publish: refused '" + std::string(name) +
                                    "': it is named like the update list or its signature, which the web server serves "
                                    "at the same address; move it away or publish the list in its place\n"
                                    "fernwheel-publish: 1 refused; '" + output + "' was not written\n");
        // A refused run does not create the output.
        EXPECT_FALSE(fs::exists(output));
        // Each name is removed again so that the next case meets only its own refusal.
        fs::remove(source + "/" + name);
    }
    ASSERT_EQ(publish(output).exit_status, 0);
    // With the top-level names gone, sub/update_list.gz is listed like any other file.
    EXPECT_EQ(gunzip(output), line(abc_hash, "         3", "b.txt") + line(abc_hash, "         3", "sub/update_list.gz"));
}

TEST_F(Publish, SymbolicLinksInsideTheTreeAreFollowed)
{
    file("data/b.txt", "abc");
    link("alias.txt", "data/b.txt");
    link("mirror", "data");
    link("data/self.txt", "../alias.txt");
    // Links are listed under their own paths with the target's content. mirror lists data's two
    // entries again, and data/self.txt reaches data/b.txt through alias.txt.
    ASSERT_EQ(publish(output).exit_status, 0);
    EXPECT_EQ(gunzip(output), line(abc_hash, "         3", "alias.txt") + line(abc_hash, "         3", "data/b.txt") +
                                  line(abc_hash, "         3", "data/self.txt") +
                                  line(abc_hash, "         3", "mirror/b.txt") +
                                  line(abc_hash, "         3", "mirror/self.txt"));
}

TEST_F(Publish, LongestNameTheUpdaterTakes)
{
    // 946 bytes is the longest name the updater takes; the next test refuses one of 947.
    const std::string name = name_of_length(946);
    ASSERT_EQ(name.size(), 946u);
    file(name, "abc");
    ASSERT_EQ(publish(output).exit_status, 0);
    EXPECT_EQ(gunzip(output), line(abc_hash, "         3", name));
}

TEST_F(Publish, RefusesWhatTheUpdaterCannotTakeAndWritesNothing)
{
    const std::string long_name = name_of_length(947);
    struct refusal {
        std::function<void(Publish *)> make;
        std::string message;
        bool unprivileged;
    };
    // The tail of every refusal of a name Windows cannot hold, appended after the quoted name.
    const std::string not_on_windows = ": Windows cannot hold its name as it is (\":\", < > \" | * or a control "
                                       "character, a device name such as CON or NUL, or a step ending in \".\" or a blank)";
    // Each case adds one bad entry beside good.txt. Reported names escape a line feed or carriage
    // return as \n or \r, other control characters as \x with two hex digits, and double a
    // backslash. A bad folder step is reported alone, as 'dir\r' for dir\r/x.
    const refusal cases[] = {
        {[](Publish *p) { p->file("line\nfeed", ""); },
         "refused 'line\\nfeed': its name holds a line feed or a carriage return", false},
        {[](Publish *p) { p->file("dir\r/x", ""); },
         "refused 'dir\\r': its name holds a line feed or a carriage return", false},
        {[](Publish *p) { p->file(" lead", ""); },
         "refused ' lead': its name begins with a blank, which the update list cannot carry", false},
        {[](Publish *p) { p->file("\tlead/x", ""); },
         "refused '\\x09lead': its name begins with a blank, which the update list cannot carry", false},
        {[](Publish *p) { p->file("a%20b", ""); },
         "refused 'a%20b': its name holds \"%\", so the updater would ask the web server for another path", false},
        {[](Publish *p) { p->file("d/what?", ""); },
         "refused 'd/what?': its name holds \"?\", so the updater would ask the web server for another path", false},
        {[](Publish *p) { p->file("#1", ""); },
         "refused '#1': its name holds \"#\", so the updater would ask the web server for another path", false},
        {[](Publish *p) { p->file("back\\slash", ""); },
         "refused 'back\\\\slash': its name holds \"\\\", so the updater would ask the web server for another path",
         false},
        {[long_name](Publish *p) { p->file(long_name, ""); },
         "refused '" + long_name + "': its name is 947 bytes long; the updater takes at most 946", false},
        {[](Publish *p) { p->file("update_manifest.lst", ""); },
         "refused 'update_manifest.lst': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("update_exclude.lst", ""); },
         "refused 'update_exclude.lst': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("update_release.lst", ""); },
         "refused 'update_release.lst': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("tmp/update.tmp", ""); },
         "refused 'tmp/update.tmp': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("tmp", ""); }, "refused 'tmp': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("tmp/readme.txt", ""); },
         "refused 'tmp/readme.txt': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("update_manifest.lst.tmp/x", ""); },
         "refused 'update_manifest.lst.tmp/x': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("update_release.lst.tmp/y", ""); },
         "refused 'update_release.lst.tmp/y': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("d/caf\xe9.txt", ""); },
         "refused 'd/caf\xe9.txt': its name is not UTF-8, so the Windows updater cannot write it", false},
        {[](Publish *p) { p->file("NUL .txt", ""); }, "refused 'NUL .txt'" + not_on_windows, false},
        {[](Publish *p) { p->file("com\xc2\xb9.log", ""); }, "refused 'com\xc2\xb9.log'" + not_on_windows, false},
        {[](Publish *p) { p->file("d/conin$", ""); }, "refused 'd/conin$'" + not_on_windows, false},
        {[](Publish *p) { p->file("lpt0", ""); }, "refused 'lpt0'" + not_on_windows, false},
        {[](Publish *p) {
             // Of two names equal but for letter case, the later in byte order is refused and the
             // earlier one named: 'D' sorts before 'd'.
             p->file("Data/a.pak", "");
             p->file("data/a.pak", "");
         },
         "refused 'data/a.pak': on Windows it is the same file as 'Data/a.pak'", false},
        {[](Publish *p) {
             // 'R' sorts before 'r', so README.txt is kept and readme.TXT refused.
             p->file("readme.TXT", "");
             p->file("README.txt", "");
         },
         "refused 'readme.TXT': on Windows it is the same file as 'README.txt'", false},
        {[](Publish *p) {
             // Here the refused name "X" sorts first, since it is the file that clashes with the
             // folder x of x/y.
             p->file("X", "");
             p->file("x/y", "");
         },
         "refused 'X': on Windows it is the folder of 'x/y'", false},
        {[](Publish *p) { p->file("C:x", ""); }, "refused 'C:x'" + not_on_windows, false},
        {[](Publish *p) { p->file("d/file:stream", ""); }, "refused 'd/file:stream'" + not_on_windows, false},
        {[](Publish *p) { p->file("con.txt", ""); }, "refused 'con.txt'" + not_on_windows, false},
        {[](Publish *p) { p->file("d/NUL", ""); }, "refused 'd/NUL'" + not_on_windows, false},
        {[](Publish *p) { p->file("Lpt3", ""); }, "refused 'Lpt3'" + not_on_windows, false},
        {[](Publish *p) { p->file("dots./x", ""); }, "refused 'dots.'" + not_on_windows, false},
        {[](Publish *p) { p->file("trail ", ""); }, "refused 'trail '" + not_on_windows, false},
        {[](Publish *p) { p->file("a|b", ""); }, "refused 'a|b'" + not_on_windows, false},
        {[](Publish *p) { p->file("star*", ""); }, "refused 'star*'" + not_on_windows, false},
        {[](Publish *p) { p->file("less<", ""); }, "refused 'less<'" + not_on_windows, false},
        {[](Publish *p) { p->file("quote\"", ""); }, "refused 'quote\"'" + not_on_windows, false},
        {[](Publish *p) { p->file("bell\a", ""); }, "refused 'bell\\x07'" + not_on_windows, false},
        {[](Publish *p) { p->file("Update_Manifest.lst", ""); },
         "refused 'Update_Manifest.lst': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("TMP", ""); }, "refused 'TMP': the updater keeps its own working file there", false},
        {[](Publish *p) {
             p->file("big.pak", "");
             // The file is extended to 1 << 31 bytes, exactly 2 GiB, without writing content; that
             // size is already refused.
             fs::resize_file(p->source + "/big.pak", (uintmax_t)1 << 31);
         },
         "refused 'big.pak': it is 2 GiB or larger, more than the updater can take", false},
        {[](Publish *p) { p->link("passwd", "/etc/passwd"); },
         "refused 'passwd': the symbolic link leads outside the source folder", false},
        {[](Publish *p) {
             p->file("../sibling/x", "");
             // The file lands in base/sibling, outside src, and the link from src/d climbs two
             // levels to reach it.
             p->link("d/sib", "../../sibling");
         },
         "refused 'd/sib': the symbolic link leads outside the source folder", false},
        {[](Publish *p) { p->link("gone", "nowhere"); },
         "refused 'gone': cannot follow the symbolic link: No such file or directory", false},
        {[](Publish *p) { p->link("d/up", ".."); },
         "refused 'd/up': the symbolic link leads back into a folder above it", false},
        {[](Publish *p) { p->file("secret.pak", "abc", 0); },
         "refused 'secret.pak': cannot read it: Permission denied", true},
        {[](Publish *p) {
             p->file("closed/x", "abc");
             // The folder is made unreadable after its file is written; the refusal names it with
             // a trailing "/".
             chmod((p->source + "/closed").c_str(), 0);
         },
         "refused 'closed/': cannot read the folder: Permission denied", true},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.message);
        // Each case starts from a fresh tree holding one good file, so only the case's own entry
        // is refused and the count reads 1.
        fs::remove_all(source);
        // The sibling folder lies outside src and has to be removed separately.
        fs::remove_all(base + "/sibling");
        fs::create_directories(source);
        file("good.txt", "abc");
        c.make(this);
        // An old list is planted to show that a refused run leaves it as it was, with no temporary
        // file beside it.
        std::ofstream(output) << "old list";
        // Rights are dropped only for the permission cases, since root can read mode-0 files and
        // folders.
        program_result result = publish(output, c.unprivileged);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.error, "fernwheel-publish: " + c.message + "\nfernwheel-publish: 1 refused; '" + output +
                                  "' was not written\n");
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(read_whole_file(output), "old list");
        EXPECT_EQ(out_folder(), std::vector<std::string>{"update_list.gz"});
    }
}

TEST_F(Publish, EveryRefusalIsReported)
{
    // The scan goes on past a refusal: both bad names are reported and counted before the run
    // gives up.
    file("a\nb", "");
    file("c?", "");
    file("fine.txt", "");
    program_result result = publish(output);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.error.find("refused 'a\\nb'"), std::string::npos);
    EXPECT_NE(result.error.find("refused 'c?'"), std::string::npos);
    EXPECT_NE(result.error.find("fernwheel-publish: 2 refused; '" + output + "' was not written\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(Publish, UsageAndMissingFolders)
{
    // With a single path the program prints its usage and exits 2.
    program_result usage = run_program({PUBLISH_PROGRAM, source});
    EXPECT_EQ(usage.exit_status, 2);
    EXPECT_EQ(usage.error, "usage: fernwheel-publish [--sign PRIVATE.pem [--release N] [--expires-days D]] "
                           "[--changes-from OLD_LIST]\n"
                           "                         [--chunks] SOURCE_DIR OUTPUT_FILE\n"
                           "       fernwheel-publish --verify PUBLIC.pem [--chunks] OUTPUT_FILE\n");

    program_result no_source = run_program({PUBLISH_PROGRAM, base + "/missing", output});
    EXPECT_EQ(no_source.exit_status, 1);
    // A missing source folder ends the run with status 1, not as a usage error.
    EXPECT_EQ(no_source.error, "fernwheel-publish: '" + base + "/missing' is not a folder\n");

    const std::string no_folder = base + "/missing/list.gz";
    // The output's folder is not created, so a missing parent makes the write fail.
    program_result no_output = run_program({PUBLISH_PROGRAM, source, no_folder});
    EXPECT_EQ(no_output.exit_status, 1);
    EXPECT_EQ(no_output.error, "fernwheel-publish: cannot write '" + no_folder + "': No such file or directory\n");
}

namespace {

// Test keys are found under the folder named by the FERNWHEEL_SOURCE_DIR environment variable.
std::string test_key(const std::string &name) { return std::string(getenv("FERNWHEEL_SOURCE_DIR")) + "/tests/keys/" + name; }

// The public half of tests/keys/release_a.pem as its uncompressed point.
const char *key_a_point = "04ac9d59db73a3dcbe5521b5a7b3386f018ae49da7a69ddf6fa763348f489044789c396f0dc15f06f72208230659f"
                          "864ac9ff2424f3be0f0e583bb5692320ed4e5";

class SignedPublish : public Publish {
public:
    // Publishes the source into the out folder, where the web server would serve both.
    program_result publish_signed(const std::vector<std::string> &options)
    {
        std::vector<std::string> arguments = {PUBLISH_PROGRAM};
        arguments.insert(arguments.end(), options.begin(), options.end());
        // Options come before the two paths, as the usage requires.
        arguments.push_back(source);
        arguments.push_back(output);
        return run_program(arguments);
    }
    program_result verify(const std::string &key = test_key("release_a_public.pem"))
    {
        // Verification reads output, output + ".sig" and the listed files, which it looks up in
        // output's own folder; that is why tests first copy the tree there.
        return run_program({PUBLISH_PROGRAM, "--verify", key, output});
    }
    // The list of list_text, as release 7 signed with release_a.pem: 1, or 0 without the key.
    int write_signed_list(const std::string &list_text)
    {
        // The list is compressed here rather than by the publisher, so a test can sign names the
        // publisher would refuse.
        std::string compressed = compress_text(list_text);
        std::ofstream(output, std::ios::binary) << compressed;
        void *key = vnt_read_signing_key(test_key("release_a.pem").c_str());
        if (!key)
            return 0;
        // The signature covers the compressed bytes, release 7 and an expiry of 0, which
        // verification reports as never expiring.
        std::ofstream(output + ".sig", std::ios::binary) << vnt_sign_release(key, compressed, 7, 0);
        vnt_free_signing_key(key);
        return 1;
    }
    // The release as the updater would serve it: the files next to the list.
    void serve_source_beside_list()
    {
        // overwrite_existing lets the copy run over files already there.
        fs::copy(source, base + "/out", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
};

} // namespace

TEST_F(SignedPublish, SignsTheExactListBytesForTheGivenRelease)
{
    file("a.txt", "abc");
    file("data/b.bin", std::string(1234, 'x'));
    // Release 42 is given explicitly so that the signature's release field can be checked exactly.
    program_result result = publish_signed({"--sign", test_key("release_a.pem"), "--release", "42"});
    ASSERT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.output, "fernwheel-publish: 2 files listed in '" + output + "'\n" +
                                 "fernwheel-publish: release 42 signed in '" + output + ".sig'\n");
    std::string list = read_whole_file(output), text = read_whole_file(output + ".sig");
    vnt_release_signature signature;
    // read returns 1 when the text parses; its fields are then compared with the SHA-256 and size
    // of the list bytes on disk.
    ASSERT_EQ(signature.read(text.data(), (int32_t)text.size()), 1) << text;
    uint8_t digest[LUMO_SHA256_SIZE];
    ASSERT_EQ(lumo_sha256(list.data(), list.size(), digest), 1);
    EXPECT_EQ(memcmp(digest, signature.list_sha256, sizeof digest), 0);
    EXPECT_EQ(signature.list_size, (int64_t)list.size());
    EXPECT_EQ(signature.release, 42);
    EXPECT_EQ(signature.expires, 0);
    std::vector<uint8_t> key = bytes_of(key_a_point);
    EXPECT_EQ(signature.is_signed_by(key.data(), 1), 1);
    EXPECT_EQ(out_folder().size(), 2u); // the list and its signature, no temporary file left

    serve_source_beside_list();
    program_result verified = verify();
    EXPECT_EQ(verified.exit_status, 0) << verified.error;
    EXPECT_EQ(verified.output, "fernwheel-publish: release 42 in '" + output + "' verified: 2 files, never expires\n");
    EXPECT_EQ(verified.error, "");
}

TEST_F(SignedPublish, ReleaseDefaultsToNowAndExpiryCountsDaysFromNow)
{
    file("a.txt", "abc");
    // The default release is the current time in seconds, bracketed by readings before and after
    // the run. The expiry adds 3 × 86400 = 259200 seconds to it.
    int64_t before = (int64_t)time(nullptr);
    ASSERT_EQ(publish_signed({"--expires-days", "3", "--sign", test_key("release_b.pem")}).exit_status, 0);
    int64_t after = (int64_t)time(nullptr);
    std::string text = read_whole_file(output + ".sig");
    vnt_release_signature signature;
    ASSERT_EQ(signature.read(text.data(), (int32_t)text.size()), 1);
    EXPECT_GE(signature.release, before);
    EXPECT_LE(signature.release, after);
    EXPECT_GE(signature.expires, before + 3 * 86400);
    EXPECT_LE(signature.expires, after + 3 * 86400);
}

TEST_F(SignedPublish, RefusesKeysThatAreNotP256PrivateKeysAndWritesNothing)
{
    file("a.txt", "abc");
    const std::pair<std::string, std::string> cases[] = {
        {test_key("rsa.pem"), "is not a P-256 private key"},
        {test_key("p384.pem"), "is not a P-256 private key"},
        {test_key("release_a_public.pem"), "holds no unencrypted PEM private key"},
        {test_key("README.txt"), "holds no unencrypted PEM private key"},
        {base + "/missing.pem", "cannot be read: No such file or directory"},
    };
    for (const auto &c : cases) {
        // Each bad key stops the run before even the unsigned list is written.
        program_result result = publish_signed({"--sign", c.first});
        EXPECT_EQ(result.exit_status, 1) << c.first;
        EXPECT_EQ(result.error, "fernwheel-publish: '" + c.first + "' " + c.second + "\n");
        EXPECT_TRUE(out_folder().empty()) << c.first;
    }
}

TEST_F(SignedPublish, OptionsOutOfRangeOrWithoutSignAreUsageErrors)
{
    // Usage errors: --release without --sign; a release of 0, -1 or 2^63 (one past the largest
    // int64); an expiry that is no number or is 3650001 days; --verify together with --sign; and
    // an unknown option.
    const std::vector<std::string> cases[] = {
        {"--release", "5"},
        {"--sign", test_key("release_a.pem"), "--release", "0"},
        {"--sign", test_key("release_a.pem"), "--release", "-1"},
        {"--sign", test_key("release_a.pem"), "--release", "9223372036854775808"},
        {"--sign", test_key("release_a.pem"), "--expires-days", "x"},
        {"--sign", test_key("release_a.pem"), "--expires-days", "3650001"},
        {"--sign", test_key("release_a.pem"), "--verify", test_key("release_a_public.pem")},
        {"--unknown", "1"},
    };
    for (const std::vector<std::string> &options : cases) {
        program_result result = publish_signed(options);
        // Each ends with status 2 and writes nothing.
        EXPECT_EQ(result.exit_status, 2) << options[0] << " " << options[1];
        EXPECT_TRUE(out_folder().empty());
    }
}

TEST_F(SignedPublish, VerifyNamesEveryMismatch)
{
    file("a.txt", "abc");
    file("data/b.bin", std::string(1234, 'x'));
    ASSERT_EQ(publish_signed({"--sign", test_key("release_a.pem"), "--release", "7"}).exit_status, 0);
    serve_source_beside_list();
    std::ofstream(base + "/out/a.txt", std::ios::binary) << "abd";                     // same size, other bytes
    std::ofstream(base + "/out/data/b.bin", std::ios::binary) << std::string(1235, 'x'); // longer
    program_result result = verify();
    EXPECT_EQ(result.exit_status, 1);
    // Each problem is named by file in list order, then counted in the closing line.
    EXPECT_EQ(result.error, "fernwheel-publish: 'a.txt': its content does not match the listed SHA-256\n"
                            "fernwheel-publish: 'data/b.bin': 1235 bytes, listed with 1234\n"
                            "fernwheel-publish: '" + output + "' does not verify (2 problems)\n");

    fs::remove(base + "/out/a.txt");
    // A listed file that is gone is reported as unreadable.
    EXPECT_NE(verify().error.find("fernwheel-publish: 'a.txt': cannot read it: No such file or directory\n"),
              std::string::npos);
}

// On Windows "Maps" and "maps/a" cannot both be: whichever comes second fails on every run.
TEST_F(SignedPublish, VerifyRefusesAFileWhereAnotherHasItsFolder)
{
    const char *names[] = {"Maps", "maps/a", "x/y", "X"};
    std::string list_text;
    for (const char *name : names) {
        // The list is written in this order, with x/y before X against byte order. The later name
        // of each clashing pair is refused, whether it is the file or the folder.
        fs::create_directories((fs::path(base + "/out") / name).parent_path());
        std::ofstream(base + "/out/" + name, std::ios::binary) << "abc";
        list_text += line(abc_hash, "         3", name);
    }
    // The list is signed directly, since the publisher itself would refuse these names.
    ASSERT_TRUE(write_signed_list(list_text));
    program_result result = verify();
    EXPECT_EQ(1, result.exit_status);
    EXPECT_EQ("fernwheel-publish: 'maps/a': the updater refuses it: its folder is the file 'Maps', listed before it\n"
              "fernwheel-publish: 'X': the updater refuses it: it is the folder of 'x/y', listed before it\n"
              "fernwheel-publish: '" + output + "' does not verify (2 problems)\n",
              result.error);
}

TEST_F(SignedPublish, VerifyRefusesAListOrSignatureChangedByOneByteOrAnotherKey)
{
    file("a.txt", "abc");
    ASSERT_EQ(publish_signed({"--sign", test_key("release_a.pem"), "--release", "7"}).exit_status, 0);
    serve_source_beside_list();
    const std::string list = read_whole_file(output), text = read_whole_file(output + ".sig");
    ASSERT_EQ(verify().exit_status, 0);

    program_result other_key = verify(test_key("release_b_public.pem"));
    EXPECT_EQ(other_key.exit_status, 1);
    // Checked with the other key, the .sig file fails.
    EXPECT_NE(other_key.error.find("'" + output + ".sig' is not signed by this key\n"), std::string::npos);

    std::string changed_list = list;
    // Flipping one bit in the middle keeps the size, so only the digest comparison catches it.
    changed_list[changed_list.size() / 2] ^= 1;
    std::ofstream(output, std::ios::binary) << changed_list;
    program_result list_changed = verify();
    EXPECT_EQ(list_changed.exit_status, 1);
    EXPECT_NE(list_changed.error.find("'" + output + "' does not match the signature's SHA-256\n"), std::string::npos);

    std::ofstream(output, std::ios::binary) << list << "x";
    // An appended byte is reported with both sizes.
    EXPECT_NE(verify().error.find("'" + output + "' is " + std::to_string(list.size() + 1) + " bytes; the signature says " +
                                  std::to_string(list.size())),
              std::string::npos);

    std::ofstream(output, std::ios::binary) << list;
    std::string changed_text = text;
    // The '7' of "release 7" sits 8 characters in, so the text now claims release 8 and the
    // signature no longer fits it.
    changed_text[text.find("release 7") + 8] = '8';
    std::ofstream(output + ".sig", std::ios::binary) << changed_text;
    EXPECT_NE(verify().error.find("is not signed by this key"), std::string::npos);
    // Even one extra line feed after the unchanged text makes the file malformed.
    std::ofstream(output + ".sig", std::ios::binary) << text << "\n";
    EXPECT_NE(verify().error.find("'" + output + ".sig' is malformed\n"), std::string::npos);
    fs::remove(output + ".sig");
    EXPECT_NE(verify().error.find("cannot read '" + output + ".sig': No such file or directory\n"), std::string::npos);
}

// What a cache must fetch anew after a publication: stdout holds only the URL paths of the new and
// changed files (by content or size, in list order, encoded as the updater asks for them), then
// the list when it changed, then its signature; removed and unchanged files are not named.
TEST_F(SignedPublish, ChangesFromNamesWhatToPurge)
{
    file("a.txt", "abc");
    file("data/b.bin", "old b");
    file("data/c.bin", "same");
    file("gone.txt", "x");
    ASSERT_EQ(publish(output).exit_status, 0);
    const std::string first_list = read_whole_file(output);
    file("data/b.bin", "new b");            // the same size, other content
    file("a.txt", "abcd");                  // another size
    file("new file \xc3\xa9.txt", "fresh"); // new
    fs::remove(source + "/gone.txt");

    // The earlier list is read before the new one replaces it at the same path.
    program_result result = run_program({PUBLISH_PROGRAM, "--changes-from", output, source, output});
    EXPECT_EQ(result.exit_status, 0) << result.error;
    // Paths are percent-encoded in lowercase as the updater asks for them: each blank as %20 and
    // the two UTF-8 bytes of é as %c3%a9. update_list.gz follows because the list changed, while
    // gone.txt and data/c.bin are not named.
    EXPECT_EQ(result.output, "a.txt\ndata/b.bin\nnew%20file%20%c3%a9.txt\nupdate_list.gz\n");
    // With --changes-from the summary goes to standard error, leaving standard output to the paths
    // alone.
    EXPECT_EQ(result.error, "fernwheel-publish: 4 files listed in '" + output + "'\n");
    EXPECT_NE(read_whole_file(output), first_list);

    // Nothing changed: an unsigned release has nothing to purge; a signed one its new signature.
    result = run_program({PUBLISH_PROGRAM, "--changes-from", output, source, output});
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, "");
    result = run_program({PUBLISH_PROGRAM, "--sign", test_key("release_a.pem"), "--release", "7", "--changes-from",
                          output, source, output});
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, "update_list.gz.sig\n");
    EXPECT_EQ(result.error, "fernwheel-publish: 4 files listed in '" + output + "'\nfernwheel-publish: release 7 signed in '" +
                                output + ".sig'\n");

    // Against an empty earlier list everything is new.
    const std::string empty_list = base + "/empty.gz";
    // Opening and closing without writing gives a gzip stream of empty text, an earlier list with
    // no entries.
    gzFile empty = gzopen(empty_list.c_str(), "wb");
    ASSERT_NE(empty, nullptr);
    gzclose(empty);
    result = run_program({PUBLISH_PROGRAM, "--sign", test_key("release_a.pem"), "--release", "8", "--changes-from",
                          empty_list, source, output});
    // Against an empty list even unchanged content is named, followed by the list and its
    // signature.
    EXPECT_EQ(result.output,
              "a.txt\ndata/b.bin\ndata/c.bin\nnew%20file%20%c3%a9.txt\nupdate_list.gz\nupdate_list.gz.sig\n");
}

// An earlier list that cannot be read, or is no update list, stops the publication before
// anything is written.
TEST_F(Publish, ChangesFromAnUnreadableOrForeignListWritesNothing)
{
    file("a.txt", "abc");
    const std::string garbage = base + "/garbage.gz", missing = base + "/missing.gz";
    gzFile written = gzopen(garbage.c_str(), "wb");
    ASSERT_NE(written, nullptr);
    gzputs(written, std::string(std::string(abc_hash) + "          3 a.txt\nnot a list line\n").c_str());
    gzclose(written);
    struct {
        std::string list;
        std::string error;
    } cases[] = {
        {missing, "fernwheel-publish: cannot read the earlier list '" + missing + "'\n"},
        {garbage, "fernwheel-publish: '" + garbage + "' is not an update list (line 2)\n"},
    };
    for (const auto &c : cases) {
        program_result result = run_program({PUBLISH_PROGRAM, "--changes-from", c.list, source, output});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.error, c.error);
        // Nothing is written when the earlier list is refused.
        EXPECT_FALSE(fs::exists(output));
    }
}

// An earlier list that is no complete gzip or zlib stream stops the publication, and one whose
// text has no end (a small file that inflates without bounds) is read no further than its first
// line could go: the publisher stays small and says which line it is.
TEST_F(Publish, ChangesFromAnIncompleteOrEndlessListIsBoundedAndWritesNothing)
{
    file("a.txt", "abc");
    const std::string entry = std::string(abc_hash) + "          3 a.txt\n";
    const std::string plain = base + "/plain.txt", empty = base + "/empty", cut = base + "/cut.gz",
                      endless = base + "/endless.gz", zlib_list = base + "/zlib.z";
    std::ofstream(plain, std::ios::binary) << entry;
    std::ofstream(empty, std::ios::binary) << "";
    const std::string whole = compress_text(entry);
    // Dropping the last 6 bytes cuts into the 8-byte gzip trailer, so the stream never completes.
    std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() - 6);
    gzFile written = gzopen(endless.c_str(), "wb9");
    ASSERT_NE(written, nullptr);
    // 256 pieces of 1 MiB of 'a' with no line feed make the text a single line, compressed at
    // level 9 into a small file.
    const std::string piece(1 << 20, 'a');
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(gzwrite(written, piece.data(), (unsigned)piece.size()), (int)piece.size());
    ASSERT_EQ(gzclose(written), Z_OK);
    struct {
        std::string list;
        std::string error;
    } cases[] = {
        {plain, "fernwheel-publish: '" + plain + "' is not a complete gzip or zlib stream\n"},
        {empty, "fernwheel-publish: '" + empty + "' is not a complete gzip or zlib stream\n"},
        {cut, "fernwheel-publish: '" + cut + "' is not a complete gzip or zlib stream\n"},
        {endless, "fernwheel-publish: '" + endless + "' is not an update list (line 1)\n"},
    };
    for (const auto &c : cases) {
        // The output is removed for each case, so fs::exists shows what that run alone wrote.
        fs::remove(output);
        program_result result = run_program({PUBLISH_PROGRAM, "--changes-from", c.list, source, output});
        EXPECT_EQ(result.exit_status, 1) << c.list;
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.error, c.error);
        EXPECT_FALSE(fs::exists(output));
    }
    // The largest of the publishers that ended stayed far below the endless text's 256 MiB.
    struct rusage children;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
    // RUSAGE_CHILDREN covers every waited-for child so far. On Linux ru_maxrss is in kilobytes, so
    // 128 << 10 means 128 MiB.
    EXPECT_LT(children.ru_maxrss, 128 << 10);
    // A list in a zlib wrapper, which the updater takes too, is read like a gzip one.
    std::ofstream(zlib_list, std::ios::binary) << compress_text(entry, wrapper::zlib);
    program_result result = run_program({PUBLISH_PROGRAM, "--changes-from", zlib_list, source, output});
    EXPECT_EQ(result.exit_status, 0) << result.error;
    // a.txt matches its entry in the earlier list and is not named; the list itself is.
    EXPECT_EQ(result.output, "update_list.gz\n");
}

// An earlier list of more entries than the updater takes is no list of a release: refused
// before the publisher holds more of it.
TEST_F(Publish, ChangesFromAListOfMoreEntriesThanTheUpdaterTakesWritesNothing)
{
    file("a.txt", "abc");
    const std::string many = base + "/many.gz";
    // wb1 asks zlib for its fastest compression level.
    gzFile written = gzopen(many.c_str(), "wb1");
    ASSERT_NE(written, nullptr);
    char line[128];
    // i runs from 0 to 2097152 inclusive, so 2097153 entries are written, one more than 2^21.
    for (int i = 0; i <= 2097152; i++) {
        // Each line is a well-formed entry of size 1 with a distinct name n0, n1 and so on.
        int length = snprintf(line, sizeof line, "%s 1 n%d\n", abc_hash, i);
        ASSERT_EQ(gzwrite(written, line, (unsigned)length), length);
    }
    ASSERT_EQ(gzclose(written), Z_OK);
    program_result result = run_program({PUBLISH_PROGRAM, "--changes-from", many, source, output});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "fernwheel-publish: '" + many + "' holds more entries than the updater takes\n");
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(SignedPublish, SignatureInsideTheTreeIsNotListed)
{
    file("b.txt", "abc");
    const std::string inside = source + "/update_list.gz";
    // The second round publishes over the first round's list and signature inside the tree, and
    // neither is listed.
    for (int round = 0; round < 2; round++) {
        program_result result = run_program({PUBLISH_PROGRAM, "--sign", test_key("release_a.pem"), source, inside});
        ASSERT_EQ(result.exit_status, 0) << result.error;
        EXPECT_EQ(gunzip(inside), line(abc_hash, "         3", "b.txt"));
    }
    EXPECT_TRUE(fs::exists(inside + ".sig"));
}

// The names of the table, each published alone beside a good file, and all listed in one signed
// list: publish and --verify refuse exactly the names that the Windows updater refuses (which
// are all that the Linux updater refuses, and more).
TEST_F(SignedPublish, PublishAndVerifyRefuseExactlyWhatTheUpdatersRefuse)
{
    std::string list_text;
    std::vector<std::string> refused;
    // Each case of the shared table carries a name and whether the Linux and the Windows updaters
    // keep it.
    for (const listed_name_case &c : listed_name_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.kept_on_linux || !c.kept_on_windows); // the Windows rule is the stricter
        list_text += line(abc_hash, "         3", c.name);
        if (!c.kept_on_windows)
            refused.push_back(c.name);
        if (c.name.back() == '/' || c.name.find("..") != std::string::npos)
            continue; // no file can have the name; the list below carries it
        fs::remove_all(source);
        fs::create_directories(source);
        file("good.txt", "abc");
        // Each name a file can have is tried alone beside good.txt, in a fresh tree.
        file(c.name, "abc");
        program_result result = publish(output);
        EXPECT_EQ(c.kept_on_windows ? 0 : 1, result.exit_status) << result.error;
        if (c.kept_on_windows) { // served beside the list for --verify
            const fs::path beside = fs::path(base + "/out") / c.name;
            fs::create_directories(beside.parent_path());
            // The copy puts the file where verification looks, so kept names raise no missing-file
            // problem.
            fs::copy_file(fs::path(source) / c.name, beside, fs::copy_options::overwrite_existing);
        }
    }
    list_text += line(empty_hash, "         0", "Data/A.pak"); // one file with "data/a.pak" on Windows
    refused.push_back("Data/A.pak");

    // The list is written by hand so that it can carry every name, including those no file can
    // have.
    fs::remove(output);
    ASSERT_TRUE(write_signed_list(list_text));
    program_result result = verify();
    EXPECT_EQ(1, result.exit_status);
    std::vector<std::string> named;
    const std::string start = "fernwheel-publish: '", end = "': the updater refuses it: ";
    // Collects, in report order, each name quoted before ": the updater refuses it: " on the same
    // line; lines about other problems are skipped.
    for (size_t at = 0; (at = result.error.find(start, at)) != std::string::npos;) {
        size_t name_end = result.error.find(end, at);
        size_t line_end = result.error.find('\n', at);
        if (name_end != std::string::npos && name_end < line_end)
            named.push_back(result.error.substr(at + start.size(), name_end - at - start.size()));
        // After the last line find returns npos, and so does the next search, which ends the loop.
        at = line_end;
    }
    // Refusals come in list order (the table's order, with Data/A.pak last), so the two vectors
    // match element by element.
    EXPECT_EQ(refused, named);
    EXPECT_NE(std::string::npos, result.error.find("'Data/A.pak': the updater refuses it: on Windows it is the same "
                                                   "file as 'data/a.pak', listed before it with another version\n"));
    // The count equals the refusals, so kept names caused no other problem.
    EXPECT_NE(std::string::npos, result.error.find("' does not verify (" + std::to_string(refused.size()) + " problems)"))
        << result.error;
}

namespace {

// Chunk lists are written for files of at least this size; small.pak, one byte short, gets none.
const int64_t big_size = VNT_DELTA_MINIMUM_FILE_BYTES;

// Lowest byte first: 0x0102 with count 4 gives 02 01 00 00.
std::string little_endian(uint64_t value, int count)
{
    std::string bytes;
    for (int i = 0; i < count; i++, value >>= 8)
        bytes += (char)(uint8_t)value;
    return bytes;
}

// Callback given to vnt_cut_file_chunks. Each call appends a 36-byte record: the length as 4
// little-endian bytes, then the 32-byte SHA-256. The offset parameter is not needed for this
// layout.
int add_record(void *records, int64_t, int32_t length, const uint8_t sha256[32])
{
    *static_cast<std::string *>(records) += little_endian((uint32_t)length, 4) + std::string((const char *)sha256, 32);
    return 1;
}

// The chunk list of content, laid out here from the chunker's cuts and hashes.
std::string expected_chunk_list(const std::string &content)
{
    FILE *file = tmpfile();
    fwrite(content.data(), 1, content.size(), file);
    std::string records;
    EXPECT_EQ(vnt_cut_file_chunks(file, add_record, &records), 1);
    fclose(file);
    // Layout: the 8-byte magic "FWCHUNK1", the content size in 8 bytes, the record count in 4
    // bytes (36 bytes per record), then the records. The header is thus 20 bytes.
    return "FWCHUNK1" + little_endian(content.size(), 8) + little_endian(records.size() / 36, 4) + records;
}

std::string sha256_text(const std::string &content)
{
    uint8_t digest[LUMO_SHA256_SIZE];
    EXPECT_EQ(lumo_sha256(content.data(), content.size(), digest), 1);
    std::string text;
    char pair[3];
    for (uint8_t byte : digest) {
        // Two lowercase hex digits per byte; pair has room for them and the terminating zero.
        snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::vector<std::string> folder_names(const std::string &folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    // Sorted, so that folder contents compare regardless of directory order.
    std::sort(names.begin(), names.end());
    return names;
}

class ChunkedPublish : public SignedPublish {
public:
    std::string big, bigger; // the contents of data/big.pak and data/bigger.pak
    std::string chunks;      // the chunk lists' folder beside the list

    void SetUp() override
    {
        SignedPublish::SetUp();
        big = random_bytes((size_t)big_size, 21);
        // bigger is 300000 bytes over the size that earns a chunk list.
        bigger = random_bytes((size_t)big_size + 300000, 22);
        file("a.txt", "abc");
        file("data/big.pak", big);
        file("data/bigger.pak", bigger);
        file("data/small.pak", random_bytes((size_t)big_size - 1, 23)); // one byte short of a chunk list
        chunks = base + "/out/update_chunks";
    }
    // A chunk list is named by the lowercase hex SHA-256 of the whole file's content.
    std::string chunk_list_path(const std::string &content) { return chunks + "/" + sha256_text(content); }
};

} // namespace

// Every listed file of 8 MiB or more gets its chunk list, byte for byte the format, named by its
// SHA-256 in the folder beside the list; smaller files get none; the lists parse back.
TEST_F(ChunkedPublish, WritesAChunkListForEachBigFile)
{
    program_result result = publish_signed({"--chunks", "--sign", test_key("release_a.pem"), "--release", "3"});
    ASSERT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.error, "");
    // The chunk list line comes first, since chunk lists are written before the list that names
    // them.
    EXPECT_EQ(result.output, "fernwheel-publish: chunk lists in '" + chunks + "': 2 written, 0 already there\n" +
                                 "fernwheel-publish: 4 files listed in '" + output + "'\n" +
                                 "fernwheel-publish: release 3 signed in '" + output + ".sig'\n");
    std::vector<std::string> names = {sha256_text(big), sha256_text(bigger)};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folder_names(chunks), names);
    for (const std::string *content : {&big, &bigger}) {
        std::string written = read_whole_file(chunk_list_path(*content));
        EXPECT_EQ(written, expected_chunk_list(*content));
        // The written list stays within the size bound the parser allows for that file size.
        EXPECT_LE((int64_t)written.size(), vnt_chunk_list_size_limit((int64_t)content->size()));
        vnt_chunk_list list;
        EXPECT_EQ(vnt_parse_chunk_list((const uint8_t *)written.data(), (int64_t)written.size(),
                                       (int64_t)content->size(), &list), 1);
        // More than 64 chunks shows the file was cut into many pieces.
        EXPECT_GT(list.count, 64);
        struct stat status;
        ASSERT_EQ(stat(chunk_list_path(*content).c_str(), &status), 0);
        EXPECT_NE(status.st_mode & 0004, 0u); // a web server may read it
    }
    serve_source_beside_list();
    // With --chunks, verification also checks each big file's chunk list.
    program_result verified = run_program({PUBLISH_PROGRAM, "--verify", test_key("release_a_public.pem"), "--chunks", output});
    EXPECT_EQ(verified.exit_status, 0) << verified.error;
    EXPECT_EQ(verified.output, "fernwheel-publish: release 3 in '" + output + "' verified: 4 files, never expires\n");
}

// Published into the release folder itself (the usual way), the chunk lists' folder is the
// publisher's own: never listed, and a list already there is left untouched.
TEST_F(ChunkedPublish, ChunkListsInsideTheReleaseAreNotListedAndStayUntouched)
{
    const std::string inside = source + "/update_list.gz";
    // Publishing into the tree puts the chunk lists' folder inside it too.
    chunks = source + "/update_chunks";
    ASSERT_EQ(run_program({PUBLISH_PROGRAM, "--chunks", source, inside}).exit_status, 0);
    const std::string big_list = chunk_list_path(big), bigger_list = chunk_list_path(bigger);
    struct stat before;
    ASSERT_EQ(stat(big_list.c_str(), &before), 0);
    std::ofstream(bigger_list, std::ios::binary) << "FWCHUNK1 stale"; // damaged: written anew

    program_result again = run_program({PUBLISH_PROGRAM, "--chunks", source, inside});
    ASSERT_EQ(again.exit_status, 0) << again.error;
    EXPECT_EQ(again.output, "fernwheel-publish: chunk lists in '" + chunks + "': 1 written, 1 already there\n" +
                                "fernwheel-publish: 4 files listed in '" + inside + "'\n");
    EXPECT_EQ(gunzip(inside).find("update_chunks"), std::string::npos);
    struct stat after;
    ASSERT_EQ(stat(big_list.c_str(), &after), 0);
    // The same inode and nanosecond timestamp show the intact list was neither rewritten nor
    // replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The damaged list is replaced by the correct one.
    EXPECT_EQ(read_whole_file(bigger_list), expected_chunk_list(bigger));
    EXPECT_EQ(folder_names(chunks).size(), 2u); // no temporary file left

    // Without --chunks the folder is still the publisher's own, neither listed nor touched.
    program_result plain = run_program({PUBLISH_PROGRAM, source, inside});
    EXPECT_EQ(plain.exit_status, 0) << plain.error;
    EXPECT_EQ(gunzip(inside).find("update_chunks"), std::string::npos);
    // The chunk list left from before still holds the correct content.
    EXPECT_EQ(read_whole_file(big_list), expected_chunk_list(big));
}

// A listed name in the chunk lists' folder would be served where the updater asks for chunk
// lists: refused in any letter case, also without --chunks, and nothing is written. Below
// another folder the name is an ordinary one.
TEST_F(ChunkedPublish, RefusesNamesInTheChunkListsFolder)
{
    const std::string reason = "the web server serves the chunk lists of big files in 'update_chunks' beside the update list";
    const struct {
        const char *name;
        const char *refused; // the name reported, or null when it is listed
    } cases[] = {
        {"update_chunks/0123", "update_chunks/0123"},
        {"Update_Chunks/x.pak", "Update_Chunks/x.pak"},
        {"update_chunks", "update_chunks"},
        {"data/update_chunks/x", nullptr},
        {"update_chunks2/x", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(source);
        fs::create_directories(source);
        file(c.name, "abc");
        for (bool chunked : {true, false}) {
            std::vector<std::string> arguments = {PUBLISH_PROGRAM, source, output};
            if (chunked)
                arguments.insert(arguments.begin() + 1, "--chunks");
            program_result result = run_program(arguments);
            if (c.refused) {
                EXPECT_EQ(result.exit_status, 1);
                EXPECT_EQ(result.error, std::string("fernwheel-publish: refused '") + c.refused + "': " + reason + "\n" +
                                            "fernwheel-publish: 1 refused; '" + output + "' was not written\n");
                // A refused run writes neither the list nor a chunk lists' folder, so out/ stays
                // empty.
                EXPECT_TRUE(out_folder().empty());
            } else {
                EXPECT_EQ(result.exit_status, 0) << result.error;
                EXPECT_EQ(gunzip(output), line(abc_hash, "         3", c.name));
                // The list is removed so that out/ is empty again for the next run's check.
                fs::remove(output);
            }
        }
    }
    // --verify refuses such a name in a list made elsewhere.
    ASSERT_TRUE(write_signed_list(line(abc_hash, "         3", "UPDATE_CHUNKS/abc")));
    // The file exists beside the list, so the only problem is its name, in capitals.
    fs::create_directories(base + "/out/UPDATE_CHUNKS");
    std::ofstream(base + "/out/UPDATE_CHUNKS/abc", std::ios::binary) << "abc";
    program_result verified = verify();
    EXPECT_EQ(verified.exit_status, 1);
    EXPECT_EQ(verified.error, "fernwheel-publish: 'UPDATE_CHUNKS/abc': the updater refuses it: " + reason + "\n" +
                                  "fernwheel-publish: '" + output + "' does not verify (1 problem)\n");
}

// --verify names each big file whose chunk list is missing, refused, or not cut from its content.
TEST_F(ChunkedPublish, VerifyCatchesAMissingWrongOrLyingChunkList)
{
    ASSERT_EQ(publish_signed({"--chunks", "--sign", test_key("release_a.pem"), "--release", "4"}).exit_status, 0);
    serve_source_beside_list();
    // Byte 20 is the first record's length, right after the 20-byte header, and byte 24 is the
    // first byte of its hash.
    const std::string good = read_whole_file(chunk_list_path(bigger));
    std::string other_cuts = good; // valid, but its first chunk's hash is not the file's
    other_cuts[20 + 4] ^= 1;
    std::string lying = good; // its lengths no longer add up to the size
    lying[20] ^= 1;
    const std::string big_name = sha256_text(big), bigger_name = sha256_text(bigger);
    const std::string quoted = "fernwheel-publish: 'data/bigger.pak': its chunk list 'update_chunks/" + bigger_name + "'";
    const struct {
        const char *fault;
        std::string bigger_list; // empty: removed
        std::string message;
    } cases[] = {
        {"missing", "", quoted + " cannot be read: No such file or directory\n"},
        {"another file's", read_whole_file(chunk_list_path(big)),
         quoted + " is refused: the list is for another file size, listed size 8688608\n"},
        {"other hashes", other_cuts, quoted + " does not match the file's chunks\n"},
        {"lying lengths", lying, quoted + " is refused: chunks shorter than the file by 1\n"},
        {"trailing byte", good + "x", quoted + " is refused: length does not match the chunk count: " +
                                          std::to_string(good.size() + 1) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // Each case replaces only bigger's chunk list, so every verify run finds exactly one
        // problem.
        if (c.bigger_list.empty())
            fs::remove(chunk_list_path(bigger));
        else
            std::ofstream(chunk_list_path(bigger), std::ios::binary) << c.bigger_list;
        program_result result = verify();
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.error, c.message + "fernwheel-publish: '" + output + "' does not verify (1 problem)\n");
    }

    // A release published without chunk lists verifies as before, unless they are asked for.
    fs::remove_all(chunks);
    // Without the folder a plain verify still passes, while --chunks finds both big files without
    // their lists.
    EXPECT_EQ(verify().exit_status, 0);
    program_result asked = run_program({PUBLISH_PROGRAM, "--verify", test_key("release_a_public.pem"), "--chunks", output});
    EXPECT_EQ(asked.exit_status, 1);
    EXPECT_NE(asked.error.find("'data/big.pak': its chunk list 'update_chunks/" + big_name + "' cannot be read"),
              std::string::npos)
        << asked.error;
    EXPECT_NE(asked.error.find("(2 problems)"), std::string::npos) << asked.error;
}

// The chunk lists written are among what a cache must fetch anew; lists left in place are not.
TEST_F(ChunkedPublish, ChangesFromNamesTheChunkListsWritten)
{
    ASSERT_EQ(publish(output).exit_status, 0);
    // The earlier publication wrote no chunk lists, so this run writes both and names them. The
    // list itself is unchanged and not named.
    program_result first = run_program({PUBLISH_PROGRAM, "--chunks", "--changes-from", output, source, output});
    ASSERT_EQ(first.exit_status, 0) << first.error;
    std::vector<std::string> written = {sha256_text(big), sha256_text(bigger)};
    EXPECT_EQ(first.output, "update_chunks/" + written[0] + "\nupdate_chunks/" + written[1] + "\n");
    const std::string changed = random_bytes((size_t)big_size, 24);
    file("data/big.pak", changed);
    program_result second = run_program({PUBLISH_PROGRAM, "--chunks", "--changes-from", output, source, output});
    ASSERT_EQ(second.exit_status, 0) << second.error;
    // Changing big.pak names the file, its new chunk list and the list; bigger's chunk list is
    // already there and is not named.
    EXPECT_EQ(second.output, "data/big.pak\nupdate_chunks/" + sha256_text(changed) + "\nupdate_list.gz\n");
    EXPECT_EQ(second.error, "fernwheel-publish: chunk lists in '" + chunks + "': 1 written, 1 already there\n" +
                                "fernwheel-publish: 4 files listed in '" + output + "'\n");
}

// Chunk lists go out before the list that names them: when one cannot be written, the list is not.
TEST_F(ChunkedPublish, AChunkListThatCannotBeWrittenStopsThePublicationBeforeTheList)
{
    // A plain file where the chunk lists' folder belongs makes creating the first temporary chunk
    // list fail with "Not a directory".
    std::ofstream(chunks, std::ios::binary) << "a file where the folder goes";
    program_result result = run_program({PUBLISH_PROGRAM, "--chunks", source, output});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.error, "fernwheel-publish: cannot create a temporary file for '" + chunk_list_path(big) +
                                "': Not a directory\n");
    // Only that file remains, so no list was written.
    EXPECT_EQ(out_folder(), std::vector<std::string>{"update_chunks"});
}
