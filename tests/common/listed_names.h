// One table of listed names with the updater's verdict on each system: the rule's own test, the
// Linux and Windows updaters, and fernwheel-publish with --verify all run through it, so that a
// release holds exactly the names that both updaters keep.
#ifndef FERNWHEEL_TESTS_COMMON_LISTED_NAMES_H
#define FERNWHEEL_TESTS_COMMON_LISTED_NAMES_H

#include <string>
#include <vector>

struct listed_name_case {
    std::string name;
    int kept_on_linux;
    int kept_on_windows;
};

// A SHA-256 text, as every published list gives: the longest name kept depends on its length.
inline const char *listed_name_hash() { return "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"; }

// A name of length bytes in folders of 200 bytes.
inline std::string name_of_length(size_t length)
{
    std::string name;
    while (length - name.size() > 201)
        name += std::string(200, 'd') + "/";
    return name + std::string(length - name.size(), 'f');
}

inline std::vector<listed_name_case> listed_name_cases()
{
    return {
        {"data/a.pak", 1, 1},
        {"\xc3\xa9t\xc3\xa9/\xe6\x97\xa5.txt", 1, 1},
        {"console.log", 1, 1},
        {"com10.txt", 1, 1},
        {"com\xc2\xb4.txt", 1, 1}, // an accent, not a superscript digit
        {"tmpfile", 1, 1},
        {"tmp.txt", 1, 1},
        {"update_manifest.lst.bak", 1, 1},
        {name_of_length(946), 1, 1},
        {name_of_length(947), 0, 0}, // its manifest line would be cut on reading
        {"tmp/readme.txt", 0, 0},
        {"update_manifest.lst.tmp/x", 0, 0},
        {"update_release.lst.tmp/y", 0, 0},
        {"update_exclude.lst", 0, 0},
        {"TMP/readme.txt", 1, 0},
        {"Update_Release.lst", 1, 0},
        {"NUL .txt", 1, 0},
        {"com\xc2\xb9.log", 1, 0},
        {"LPT\xc2\xb3", 1, 0},
        {"lpt0", 1, 0},
        {"COM0.txt", 1, 0},
        {"conin$", 1, 0},
        {"d/CONOUT$.log", 1, 0},
        {"Aux", 1, 0},
        {"C:x", 1, 0},
        {"trail.", 1, 0},
        {"caf\xe9.txt", 1, 0},           // Latin-1, not UTF-8
        {"\xed\xa0\x80.txt", 1, 0},      // a surrogate
        {"\xc0\xaf.txt", 1, 0},          // an overlong "/"
        {"\xf4\x90\x80\x80.txt", 1, 0},  // above U+10FFFF
        {"a/../../b", 0, 0},
        {"data/", 0, 0},
    };
}

#endif
