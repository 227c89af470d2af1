#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include "common/run_program.h"

namespace fs = std::filesystem;

namespace {

const char *empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char *abc_hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char *x1234_hash = "0be279b0410c665f298717233b46e9d013c0d2a2f5a261a2ec1effe62b7e2627";

std::string line(const char *hash, const char *size_field, const std::string &name)
{
    return std::string(hash) + " " + size_field + " " + name + "\n";
}

std::string gunzip(const std::string &path)
{
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        return "(no file)";
    std::string text;
    char buffer[4096];
    int got;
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
        chmod((base + "/out").c_str(), 0777);
    }
    void TearDown() override
    {
        std::string remove = "chmod -R u+rwx '" + base + "' && rm -rf '" + base + "'";
        EXPECT_EQ(system(remove.c_str()), 0);
    }

    void file(const std::string &name, const std::string &content, mode_t mode = 0644)
    {
        fs::path path = fs::path(source) / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
    }
    void link(const std::string &name, const std::string &target)
    {
        fs::path path = fs::path(source) / name;
        fs::create_directories(path.parent_path());
        fs::create_symlink(target, path);
    }
    program_result publish(const std::string &out, bool unprivileged = false)
    {
        return run_program({PUBLISH_PROGRAM, source, out}, [unprivileged] {
            if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(99);
        });
    }
    std::vector<std::string> out_folder()
    {
        std::vector<std::string> names;
        for (const fs::directory_entry &entry : fs::directory_iterator(base + "/out"))
            names.push_back(entry.path().filename());
        return names;
    }
};

} // namespace

TEST_F(Publish, ListsEveryRegularFileInByteOrderWithExactLines)
{
    file("b.txt", "abc");
    file("B.txt", "");
    file("a/z.bin", std::string(1234, 'x'));
    file("a b/c  d.txt ", "abc"); // inner and trailing blanks are kept by the grammar
    file("dir/ inner", "");       // only a blank at the very start of a name is lost
    file("\xc3\xa9t\xc3\xa9.txt", "abc");
    file(".hidden", "");
    file("tmp/other.tmp", "");
    fs::create_directories(source + "/empty/folder");
    ASSERT_EQ(mkfifo((source + "/pipe").c_str(), 0644), 0); // not a regular file: left out

    program_result result = publish(output);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.output, "fernwheel-publish: 8 files listed in '" + output + "'\n");
    EXPECT_EQ(gunzip(output), line(empty_hash, "         0", ".hidden") + line(empty_hash, "         0", "B.txt") +
                                  line(abc_hash, "         3", "a b/c  d.txt ") +
                                  line(x1234_hash, "      1234", "a/z.bin") + line(abc_hash, "         3", "b.txt") +
                                  line(empty_hash, "         0", "dir/ inner") +
                                  line(empty_hash, "         0", "tmp/other.tmp") +
                                  line(abc_hash, "         3", "\xc3\xa9t\xc3\xa9.txt"));
    EXPECT_EQ(out_folder(), std::vector<std::string>{"update_list.gz"});
    struct stat status;
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_NE(status.st_mode & 0004, 0u); // a web server may read it

    // The same tree gives the same bytes: the gzip header carries no time.
    const std::string first = read_whole_file(output);
    EXPECT_EQ(first.substr(0, 2), "\x1f\x8b");
    ASSERT_EQ(publish(output).exit_status, 0);
    EXPECT_EQ(read_whole_file(output), first);
}

TEST_F(Publish, OutputInsideTheTreeIsNotListedAndIsReplaced)
{
    file("b.txt", "abc");
    file("update_list.gz", "an older list");
    const std::string inside = source + "/update_list.gz";
    ASSERT_EQ(publish(inside).exit_status, 0);
    EXPECT_EQ(gunzip(inside), line(abc_hash, "         3", "b.txt"));
    ASSERT_EQ(publish(inside).exit_status, 0);
    EXPECT_EQ(gunzip(inside), line(abc_hash, "         3", "b.txt"));
}

TEST_F(Publish, SymbolicLinksInsideTheTreeAreFollowed)
{
    file("data/b.txt", "abc");
    link("alias.txt", "data/b.txt");
    link("mirror", "data");
    link("data/self.txt", "../alias.txt");
    ASSERT_EQ(publish(output).exit_status, 0);
    EXPECT_EQ(gunzip(output), line(abc_hash, "         3", "alias.txt") + line(abc_hash, "         3", "data/b.txt") +
                                  line(abc_hash, "         3", "data/self.txt") +
                                  line(abc_hash, "         3", "mirror/b.txt") +
                                  line(abc_hash, "         3", "mirror/self.txt"));
}

TEST_F(Publish, LongestNameTheUpdaterTakes)
{
    const std::string name = std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                             std::string(200, 'd') + "/" + std::string(143, 'f');
    ASSERT_EQ(name.size(), 947u);
    file(name, "abc");
    ASSERT_EQ(publish(output).exit_status, 0);
    EXPECT_EQ(gunzip(output), line(abc_hash, "         3", name));
}

TEST_F(Publish, RefusesWhatTheUpdaterCannotTakeAndWritesNothing)
{
    const std::string long_name = std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') +
                                  "/" + std::string(200, 'd') + "/" + std::string(144, 'f');
    struct refusal {
        std::function<void(Publish *)> make;
        std::string message;
        bool unprivileged;
    };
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
         "refused '" + long_name + "': its name is 948 bytes long; the updater takes at most 947", false},
        {[](Publish *p) { p->file("update_manifest.lst", ""); },
         "refused 'update_manifest.lst': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("update_exclude.lst", ""); },
         "refused 'update_exclude.lst': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("tmp/update.tmp", ""); },
         "refused 'tmp/update.tmp': the updater keeps its own working file there", false},
        {[](Publish *p) { p->file("tmp", ""); }, "refused 'tmp': the updater keeps its own working file there", false},
        {[](Publish *p) {
             p->file("big.pak", "");
             fs::resize_file(p->source + "/big.pak", (uintmax_t)1 << 31);
         },
         "refused 'big.pak': it is 2 GiB or larger, more than the updater can take", false},
        {[](Publish *p) { p->link("passwd", "/etc/passwd"); },
         "refused 'passwd': the symbolic link leads outside the source folder", false},
        {[](Publish *p) {
             p->file("../sibling/x", "");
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
             chmod((p->source + "/closed").c_str(), 0);
         },
         "refused 'closed/': cannot read the folder: Permission denied", true},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove_all(source);
        fs::remove_all(base + "/sibling");
        fs::create_directories(source);
        file("good.txt", "abc");
        c.make(this);
        std::ofstream(output) << "old list";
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
    program_result usage = run_program({PUBLISH_PROGRAM, source});
    EXPECT_EQ(usage.exit_status, 2);
    EXPECT_EQ(usage.error, "usage: fernwheel-publish SOURCE_DIR OUTPUT_FILE\n");

    program_result no_source = run_program({PUBLISH_PROGRAM, base + "/missing", output});
    EXPECT_EQ(no_source.exit_status, 1);
    EXPECT_EQ(no_source.error, "fernwheel-publish: '" + base + "/missing' is not a folder\n");

    const std::string no_folder = base + "/missing/list.gz";
    program_result no_output = run_program({PUBLISH_PROGRAM, source, no_folder});
    EXPECT_EQ(no_output.exit_status, 1);
    EXPECT_EQ(no_output.error, "fernwheel-publish: cannot write '" + no_folder + "': No such file or directory\n");
}
