// Writes the chunk list of one file with the publisher's writer: the end-to-end tests of delta
// updates make good and bad lists of their own from it.
#include <cstdio>

#include "manifest/chunk_list.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: write_chunk_list FILE OUTPUT\n");
        return 2;
    }
    FILE *file = fopen(argv[1], "rb");
    FILE *output = fopen(argv[2], "wb");
    int written = file && output && fseek(file, 0, SEEK_END) == 0 &&
                  vnt_write_chunk_list(file, ftell(file), output);
    if (file)
        fclose(file);
    if (output && fclose(output) != 0)
        written = 0;
    return written ? 0 : 1;
}
