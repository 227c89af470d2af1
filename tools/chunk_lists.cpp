/*
 * Builds chunk lists in memory through open_memstream, and asks vnt_parse_chunk_list why bytes are
 * refused while catching its log message. It also reads a file only as far as needed to compare it
 * with freshly made bytes.
 */
#include "tools/chunk_lists.h"

#include <cstdlib>
#include <cstring>

#include "manifest/chunk_list.h"
#include "support/log.h"

std::string vnt_chunk_list_path(const std::string &list_folder, const std::string &hash)
{
    // With an empty hash the result is the folder itself followed by "/".
    return list_folder + VNT_CHUNK_LIST_FOLDER + "/" + hash;
}

int vnt_make_chunk_list(FILE *file, int64_t size, std::string *bytes)
{
    char *made = nullptr;
    size_t length = 0;
    FILE *output = open_memstream(&made, &length);
    if (output == nullptr)
        return 0;
    int written = vnt_write_chunk_list(file, size, output);
    // The buffer and length are final only after fclose, and a failed close counts as a failed
    // write.
    if (fclose(output) != 0)
        written = 0;
    if (written)
        bytes->assign(made, length);
    free(made);
    return written;
}

static void keep_reason(void *user_data, const char *message, int32_t, int32_t)
{
    static const char prefix[] = "Error in vnt_parse_chunk_list(), ";
    std::string *reason = static_cast<std::string *>(user_data);
    *reason = message;
    // For example "Error in vnt_parse_chunk_list(), X." is kept as "X".
    if (reason->compare(0, sizeof prefix - 1, prefix) == 0)
        reason->erase(0, sizeof prefix - 1);
    if (!reason->empty() && reason->back() == '.')
        reason->pop_back();
}

std::string vnt_chunk_list_refusal(const std::string &bytes, int64_t size)
{
    std::string reason;
    int32_t mask = lumo_log_mask();
    // The sink catches the parser's message; the earlier mask is restored and the sink removed
    // right after the parse.
    lumo_log_set_mask(0);
    lumo_log_set_sink(keep_reason, &reason);
    vnt_chunk_list list;
    int parsed = vnt_parse_chunk_list(reinterpret_cast<const uint8_t *>(bytes.data()), (int64_t)bytes.size(), size, &list);
    lumo_log_set_sink(nullptr, nullptr);
    lumo_log_set_mask(mask);
    return parsed ? std::string() : reason.empty() ? std::string("not a chunk list") : reason;
}

int vnt_read_bounded_file(const std::string &path, size_t limit, std::string *content)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return 0;
    char buffer[1 << 16];
    size_t got;
    // Stops once content holds more than limit bytes, which is enough to tell a longer file from
    // the expected bytes.
    while (content->size() <= limit && (got = fread(buffer, 1, sizeof buffer, file)) > 0)
        content->append(buffer, got);
    int failed = ferror(file);
    fclose(file);
    return !failed;
}
