// Text compressed the way a server stores its file list, and a manifest text of n entries.
#ifndef FERNWHEEL_TESTS_MANIFEST_COMPRESSED_TEXT_H
#define FERNWHEEL_TESTS_MANIFEST_COMPRESSED_TEXT_H

#include <zlib.h>

#include <cstdio>
#include <string>

enum class wrapper { zlib, gzip };

inline std::string compress_text(const std::string &text, wrapper kind = wrapper::gzip)
{
    z_stream stream = {};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kind == wrapper::gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A hash text for entry i: 64 lower-case hex digits.
inline std::string hash_text_of(int i)
{
    char text[80];
    snprintf(text, sizeof text, "%064x", i * 2654435761u);
    return text;
}

// n manifest lines "hash size name\n" with names "dir/NNNNNN.dat".
inline std::string manifest_lines(int n, int first = 0)
{
    std::string text;
    char line[256];
    for (int i = first; i < first + n; i++) {
        snprintf(line, sizeof line, "%s %10d dir/%06d.dat\n", hash_text_of(i).c_str(), i * 7, i);
        text += line;
    }
    return text;
}

#endif
