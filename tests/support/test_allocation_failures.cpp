// The containers when the heap runs out: each case runs in a child process whose data segment
// is limited to what it already uses plus a little headroom.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/hash_table.h"
#include "support/log.h"
#include "support/pointer_array.h"

#if defined(__SANITIZE_ADDRESS__)
// Set under the address sanitizer, as GCC and Clang each announce it; the fixture then skips every
// case.
#define SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_HEAP 1
#endif
#endif

namespace {

// Limits the data segment to its present size plus headroom bytes.
bool limit_data_growth(long headroom) {
    // VmData in /proc/self/status gives the present data size in kB; without it no limit is set
    // and false is returned.
    FILE *status = fopen("/proc/self/status", "r");
    if (!status)
        return false;
    char line[256];
    long data_kb = -1;
    while (fgets(line, sizeof line, status))
        if (sscanf(line, "VmData: %ld kB", &data_kb) == 1)
            break;
    fclose(status);
    if (data_kb < 0)
        return false;
    rlimit limit;
    getrlimit(RLIMIT_DATA, &limit);
    // Only the soft limit changes; for example VmData 20000 kB and headroom 1 MiB give 20000 ×
    // 1024 + 1048576 = 21528576 bytes.
    limit.rlim_cur = static_cast<rlim_t>(data_kb * 1024 + headroom);
    return setrlimit(RLIMIT_DATA, &limit) == 0;
}

// Runs check in a child process; its result (0 for success, else the number of the failed step)
// becomes the child's exit status, which is returned.
int run_in_child(int (*check)()) {
    // Buffered output is flushed first so that the child does not write the parent's pending
    // output a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(check());
    int status = 0;
    // A failed fork, a failed wait, or a child that did not exit normally, such as one killed by a
    // signal, gives -1, which no check returns.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

uint32_t hash_int(const void *object) {
    return *static_cast<const uint32_t *>(object) * 2654435761u;
}
int int_matches(const void *object, const void *key) {
    return *static_cast<const uint32_t *>(object) == *static_cast<const uint32_t *>(key);
}

const uint32_t objects_before_growth = (1u << 19) + 1; // the next add doubles 2^20 chains

int hash_table_keeps_its_chains_when_growth_fails() {
    // One object more than is added before the limit, kept in a vector so their addresses stay
    // fixed while the table holds pointers to them.
    std::vector<uint32_t> objects(objects_before_growth + 1);
    lumo_void_pointer_hash_table table(hash_int, hash_int, int_matches);
    for (uint32_t i = 0; i <= objects_before_growth; i++) {
        objects[i] = i;
        if (i < objects_before_growth && !table.add(&objects[i]))
            return 1;
    }
    if (table.bucket_count != 1u << 20)
        return 2;
    lumo_log_set_mask(0);
    char output[512] = {};
    // stdout is pointed at a memory stream to catch the growth failure message; the size leaves
    // out the last zeroed byte so the text stays NUL-terminated.
    FILE *captured = fmemopen(output, sizeof output - 1, "w");
    FILE *console = stdout;
    // The limit is set only after the table is filled, so that only the doubling to 2^21 = 2097152
    // chains needs more than the 1 MiB headroom.
    if (!captured || !limit_data_growth(1 << 20))
        return 3;
    stdout = captured;
    int added = table.add(&objects[objects_before_growth]);
    stdout = console;
    fclose(captured);
    // The add must still succeed on the old 2^20 chains, and the find of every object afterwards
    // confirms that no entry was lost.
    if (added != 1 || table.count != objects_before_growth + 1 || table.bucket_count != 1u << 20)
        return 4;
    if (strcmp(output, "Error in lumo_void_pointer_hash_table::expand_hash_table(), unable to allocate table "
                      "of size 2097152.  Using old table.\n") != 0)
        return 5;
    for (uint32_t &object : objects)
        if (table.find(&object) != &object)
            return 6;
    return 0;
}

int hash_table_add_fails_cleanly_without_memory_for_a_node() {
    const uint32_t limit = 4000000;
    std::vector<uint32_t> objects(limit);
    lumo_void_pointer_hash_table table(hash_int, hash_int, int_matches);
    lumo_log_set_mask(LUMO_LOG_SURVIVABLE); // a failed growth on the way is expected
    // With no headroom, the loop adds until an allocation fails; four million objects must not all
    // fit, or the case fails with 2.
    if (!limit_data_growth(0))
        return 1;
    uint32_t added = 0;
    while (added < limit) {
        objects[added] = added;
        if (!table.add(&objects[added]))
            break;
        added++;
    }
    if (added == limit || table.count != added)
        return 2;
    for (uint32_t i = 0; i < added; i++)
        if (table.find(&objects[i]) != &objects[i])
            return 3;
    if (table.find(&objects[added]) != nullptr)
        return 4;
    if (table.remove(&objects[0]) != 1 || table.add(&objects[0]) != 1) // a freed node is reused
        return 5;
    return 0;
}

int pointer_array_refuses_to_grow_without_memory() {
    const int32_t full = 1 << 20;
    lumo_pointer_array array;
    static char target;
    // Items alternate between two addresses so that a lost or shifted item shows in the check
    // below.
    for (int32_t i = 0; i < full; i++)
        if (!array.append(&target + (i & 1)))
            return 1;
    if (array.capacity != full || !limit_data_growth(1 << 20))
        return 2;
    void **items = array.items;
    // A refused append returns 0 and leaves count, capacity and the items buffer as they were.
    if (array.append(nullptr) != 0 || array.count != full || array.capacity != full || array.items != items)
        return 3;
    for (int32_t i = 0; i < full; i++)
        if (array.items[i] != &target + (i & 1))
            return 4;
    return 0;
}

class AllocationFailure : public testing::Test {
protected:
    void SetUp() override {
#ifdef SANITIZED_HEAP
        GTEST_SKIP() << "the sanitizer's allocator does not return null on exhaustion";
#endif
    }
};

TEST_F(AllocationFailure, HashTableKeepsItsChainsWhenGrowthFails) {
    EXPECT_EQ(0, run_in_child(hash_table_keeps_its_chains_when_growth_fails));
}

TEST_F(AllocationFailure, HashTableAddReturnsZeroWithoutMemoryForANode) {
    EXPECT_EQ(0, run_in_child(hash_table_add_fails_cleanly_without_memory_for_a_node));
}

TEST_F(AllocationFailure, PointerArrayAppendReturnsZeroWhenItCannotGrow) {
    EXPECT_EQ(0, run_in_child(pointer_array_refuses_to_grow_without_memory));
}

} // namespace
