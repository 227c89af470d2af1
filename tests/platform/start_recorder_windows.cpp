// A stand-in for the updater in the elevated start's test: writes "start_record.txt" in the
// folder it was started in, holding that folder and then each argument, one per line.
#include <windows.h>

#include <cstdio>

int main(int argc, char **argv)
{
    char folder[MAX_PATH + 1] = {};
    GetCurrentDirectoryA(MAX_PATH, folder);
    FILE *record = fopen("start_record.tmp", "wb");
    if (!record)
        return 1;
    fprintf(record, "%s\n", folder);
    for (int i = 1; i < argc; i++)
        fprintf(record, "%s\n", argv[i]);
    fclose(record);
    return MoveFileA("start_record.tmp", "start_record.txt") ? 0 : 1; // whole or not there
}
