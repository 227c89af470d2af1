/*
 * Tests the deployment block, a byte array whose first VNT_DEPLOYMENT_KEY_SIZE bytes are key
 * material and whose payload is scrambled with lumo_trivial_crypt_block under that material's hex
 * text. Unscrambled, the payload holds a zeroed check area and three zero-padded text slots: the
 * host name, the root path and the update list name. The tests unscramble the block linked into
 * the program. They run the block-making program to produce a source file whose array is read back
 * and checked. They also run the CMake settings script to see it stop on texts or keys that do not
 * fit.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "app/deployment_block.h"
#include "support/hex_text.h"
#include "support/trivial_crypt.h"
#include "common/run_program.h"

namespace {

struct plain_block {
    std::vector<uint8_t> key;     // 16 bytes of key material
    std::vector<uint8_t> payload; // 1,008 unscrambled bytes
};

plain_block unscramble(const uint8_t *block)
{
    // The key bytes are copied as they are; the payload vector starts zeroed and receives the
    // unscrambled bytes that follow the key.
    plain_block plain{std::vector<uint8_t>(block, block + VNT_DEPLOYMENT_KEY_SIZE),
                      std::vector<uint8_t>(VNT_DEPLOYMENT_PAYLOAD_SIZE)};
    // The scrambling key is the key material as hex text: two digits per byte and room for the
    // terminating zero.
    char key_text[2 * VNT_DEPLOYMENT_KEY_SIZE + 1];
    lumo_hex_text(block, VNT_DEPLOYMENT_KEY_SIZE, key_text);
    // Scrambling twice with one key gives back the input, so this pass yields the plain payload.
    // The full count as return value shows nothing was refused.
    EXPECT_EQ(lumo_trivial_crypt_block(plain.payload.data(), VNT_DEPLOYMENT_PAYLOAD_SIZE,
                                       block + VNT_DEPLOYMENT_KEY_SIZE, VNT_DEPLOYMENT_PAYLOAD_SIZE, key_text),
              VNT_DEPLOYMENT_PAYLOAD_SIZE);
    return plain;
}

// Checks one slot: the text, then zero bytes to the end of the slot.
void expect_slot(const plain_block &plain, int offset, int size, const std::string &text)
{
    // A text one shorter than its slot leaves a single zero byte, as with a 223-byte host in the
    // 224-byte slot.
    std::string slot(plain.payload.begin() + offset, plain.payload.begin() + offset + size);
    EXPECT_EQ(slot, text + std::string(size - text.size(), '\0'));
}

void expect_texts(const plain_block &plain, const std::string &host, const std::string &root,
                  const std::string &list)
{
    // The check area must unscramble to zero bytes.
    EXPECT_EQ(std::vector<uint8_t>(plain.payload.begin(), plain.payload.begin() + VNT_DEPLOYMENT_CHECK_SIZE),
              std::vector<uint8_t>(VNT_DEPLOYMENT_CHECK_SIZE, 0));
    expect_slot(plain, VNT_DEPLOYMENT_HOST_OFFSET, VNT_DEPLOYMENT_HOST_SIZE, host);
    expect_slot(plain, VNT_DEPLOYMENT_ROOT_OFFSET, VNT_DEPLOYMENT_ROOT_SIZE, root);
    expect_slot(plain, VNT_DEPLOYMENT_LIST_OFFSET, VNT_DEPLOYMENT_LIST_SIZE, list);
}

// CMake wraps its messages: runs of blanks and line ends become one space.
std::string joined_words(const std::string &text)
{
    // Leading blanks are dropped and each run of blanks becomes one space: "a\n  b " gives "a b ".
    std::string joined;
    for (char c : text)
        if (!isspace((unsigned char)c))
            joined += c;
        else if (!joined.empty() && joined.back() != ' ')
            joined += ' ';
    return joined;
}

// The bytes of the array that a generated source defines.
std::vector<uint8_t> block_of_source(const std::string &source)
{
    std::vector<uint8_t> block;
    // The search starts after the first '{', so only the array's bytes count, and the two
    // characters after each "0x" are read as one hexadecimal byte.
    for (size_t at = source.find("0x", source.find('{')); at != std::string::npos; at = source.find("0x", at + 2))
        block.push_back((uint8_t)std::stoi(source.substr(at + 2, 2), nullptr, 16));
    return block;
}

class DeploymentBlockTool : public testing::Test {
protected:
    std::string folder;
    std::string output;

    void SetUp() override
    {
        char name[] = "/tmp/fernwheel_block_XXXXXX";
        // mkdtemp fills in the X's and creates the folder; TearDown removes it again.
        folder = mkdtemp(name);
        output = folder + "/block.cpp";
    }
    void TearDown() override
    {
        // The output file goes first, since rmdir only removes an empty folder; after a refused
        // run there is no file to unlink.
        unlink(output.c_str());
        rmdir(folder.c_str());
    }
    program_result make(const std::string &host, const std::string &root, const std::string &list,
                        const char *key = nullptr)
    {
        // The program takes the output path, host, root and list, with the key material last when
        // given.
        std::vector<std::string> arguments{MAKE_BLOCK_PROGRAM, output, host, root, list};
        if (key)
            arguments.push_back(key);
        return run_program(arguments);
    }
    std::vector<uint8_t> made_block()
    {
        // The size is checked and then forced, so a short or long array fails the test without
        // reads past its end.
        std::vector<uint8_t> block = block_of_source(read_whole_file(output));
        EXPECT_EQ(block.size(), (size_t)VNT_DEPLOYMENT_BLOCK_SIZE);
        block.resize(VNT_DEPLOYMENT_BLOCK_SIZE);
        return block;
    }
};

} // namespace

TEST(DeploymentBlock, BuiltBlockCarriesTheConfiguredTexts)
{
    expect_texts(unscramble(vnt_deployment_block), BUILT_HOST, BUILT_ROOT, BUILT_LIST);
}

TEST_F(DeploymentBlockTool, GivenKeyMaterialMakesAReproducibleBlock)
{
    const char *key = "00112233445566778899aabbccddeeff";
    ASSERT_EQ(make("updates.example.org", "/vantro/beta", "update_list.gz", key).exit_status, 0);
    std::vector<uint8_t> block = made_block();
    plain_block plain = unscramble(block.data());
    EXPECT_EQ(plain.key, std::vector<uint8_t>({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                               0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    expect_texts(plain, "updates.example.org", "/vantro/beta", "update_list.gz");

    const std::string first = read_whole_file(output);
    // The same key material in capitals writes the same file byte for byte: hex digits are read
    // regardless of case, and nothing random enters the output when key material is given.
    ASSERT_EQ(make("updates.example.org", "/vantro/beta", "update_list.gz", "00112233445566778899AABBCCDDEEFF").exit_status, 0);
    EXPECT_EQ(read_whole_file(output), first);
}

TEST_F(DeploymentBlockTool, WithoutKeyMaterialEachBlockGetsFreshKeyMaterial)
{
    // Without key material each run draws its own, so two runs give different keys while carrying
    // the same texts. An empty root is accepted.
    ASSERT_EQ(make("127.0.0.1", "", "list.gz").exit_status, 0);
    std::vector<uint8_t> first = made_block();
    ASSERT_EQ(make("127.0.0.1", "", "list.gz").exit_status, 0);
    std::vector<uint8_t> second = made_block();
    EXPECT_NE(unscramble(first.data()).key, unscramble(second.data()).key);
    expect_texts(unscramble(first.data()), "127.0.0.1", "", "list.gz");
    expect_texts(unscramble(second.data()), "127.0.0.1", "", "list.gz");
}

TEST_F(DeploymentBlockTool, LongestTextsFillTheirSlots)
{
    // Each text is one byte short of its slot: 223 of 224, 1 + 254 = 255 of 256, and 511 of 512.
    const std::string host(223, 'h'), root = "/" + std::string(254, 'r'), list(511, 'l');
    ASSERT_EQ(make(host, root, list).exit_status, 0);
    expect_texts(unscramble(made_block().data()), host, root, list);
}

TEST_F(DeploymentBlockTool, RefusesTextsThatDoNotFitAndBadKeys)
{
    const std::string host = "127.0.0.1", root = "/vantro", list = "update_list.gz";
    struct refusal {
        std::string host, root, list;
        const char *key;
        std::string message;
    };
    const std::string prefix = "fernwheel-make-deployment-block: ";
    // All of these are refused: one byte over each limit, an empty host or list name, and a blank
    // or control character in the host. So are a root without a leading "/" and key material of 31
    // or 33 digits or with a non-hex digit.
    const refusal cases[] = {
        {std::string(224, 'h'), root, list, nullptr,
         "the host name is 224 bytes long; its slot of 224 bytes holds at most 223 and the ending zero byte\n"},
        {host, "/" + std::string(255, 'r'), list, nullptr,
         "the root path is 256 bytes long; its slot of 256 bytes holds at most 255 and the ending zero byte\n"},
        {host, root, std::string(512, 'l'), nullptr,
         "the update list name is 512 bytes long; its slot of 512 bytes holds at most 511 and the ending zero byte\n"},
        {"", root, list, nullptr, "the host name is empty\n"},
        {"bad host", root, list, nullptr, "the host name holds a blank or a control character\n"},
        {"bad\r\nhost", root, list, nullptr, "the host name holds a blank or a control character\n"},
        {host, "vantro", list, nullptr, "the root path must be empty or begin with \"/\"\n"},
        {host, root, "", nullptr, "the update list name is empty\n"},
        {host, root, list, "00112233445566778899aabbccddeef", "the key material must be exactly 32 hexadecimal digits\n"},
        {host, root, list, "00112233445566778899aabbccddeeffa", "the key material must be exactly 32 hexadecimal digits\n"},
        {host, root, list, "0011223344556677889xaabbccddeeff", "the key material must be exactly 32 hexadecimal digits\n"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.message);
        program_result result = make(c.host, c.root, c.list, c.key);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.error, prefix + c.message);
        // A refused run leaves no output file.
        EXPECT_NE(access(output.c_str(), F_OK), 0);
    }
}

TEST(DeploymentBlockSettings, ConfigurationStopsOnTextsThatDoNotFit)
{
    struct setting_case {
        std::string definition;
        int status;
        std::string message;
    };
    const setting_case cases[] = {
        {"-DFERNWHEEL_UPDATE_HOST=" + std::string(223, 'h'), 0, ""},
        {"-DFERNWHEEL_UPDATE_HOST=" + std::string(224, 'h'), 1,
         "FERNWHEEL_UPDATE_HOST is 224 bytes long; the deployment block holds at most 223."},
        {"-DFERNWHEEL_UPDATE_ROOT=/" + std::string(255, 'r'), 1,
         "FERNWHEEL_UPDATE_ROOT is 256 bytes long; the deployment block holds at most 255."},
        {"-DFERNWHEEL_UPDATE_LIST=" + std::string(512, 'l'), 1,
         "FERNWHEEL_UPDATE_LIST is 512 bytes long; the deployment block holds at most 511."},
        {"-DFERNWHEEL_UPDATE_ROOT=vantro", 1, "FERNWHEEL_UPDATE_ROOT must be empty or begin with \"/\"."},
        {"-DFERNWHEEL_BLOCK_KEY=0011", 1, "FERNWHEEL_BLOCK_KEY must be empty or exactly 32 hexadecimal digits."},
        {"-DFERNWHEEL_BLOCK_KEY=0011223344556677889xaabbccddeeff", 1,
         "FERNWHEEL_BLOCK_KEY must be empty or exactly 32 hexadecimal digits."},
        {"-DFERNWHEEL_BLOCK_KEY=00112233445566778899aabbccddeeff", 0, ""},
    };
    for (const setting_case &c : cases) {
        SCOPED_TRACE(c.definition);
        // Valid values come first; the case's definition follows and, as the expected messages
        // show, takes the place of the one it repeats. -P runs the settings script in CMake's
        // script mode.
        program_result result = run_program({CMAKE_PROGRAM, "-DFERNWHEEL_UPDATE_HOST=127.0.0.1",
                                             "-DFERNWHEEL_UPDATE_ROOT=/vantro", "-DFERNWHEEL_UPDATE_LIST=list.gz",
                                             c.definition, "-P", BLOCK_SETTINGS_SCRIPT});
        EXPECT_EQ(result.exit_status, c.status);
        // The expected text only needs to occur somewhere in the joined standard error.
        EXPECT_NE(joined_words(result.error).find(c.message), std::string::npos) << result.error;
    }
}
