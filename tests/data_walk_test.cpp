// The walk of a file's data check over blocks in memory: which blocks the
// check sees (each with the one before it), where the walk ends and why,
// and the sizes it leaves. The blocks lie in a buffer sized exactly, the
// block before the first included, so that a read past either end shows
// under the sanitizers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "carver/data_walk.h"

namespace {

const uint32_t B = 16;

// What the test check does, and what it saw.
struct CheckScript {
    int stop_at = -1;            // block answered DC_STOP
    int let_go_at = -1;          // block after whose check the record has no data check
    uint64_t calculated = 0;     // calculated_size set at the stop
    std::vector<int> seen;       // blocks checked, by the byte they are filled with
    bool pairs_whole = true;     // each check got the block before and the block, 2 * B bytes
} script;

int test_check(const unsigned char *buffer, uint32_t size, carve_record_t *record)
{
    const int block = buffer[B];
    if (size != 2 * B || buffer[0] != static_cast<unsigned char>(block - 1) || buffer[B - 1] != buffer[0] ||
        buffer[2 * B - 1] != buffer[B])
        script.pairs_whole = false;
    script.seen.push_back(block);
    if (block == script.let_go_at)
        record->data_check_fn = nullptr;
    if (block != script.stop_at)
        return DC_CONTINUE;
    record->calculated_size = script.calculated;
    return DC_STOP;
}

// Joins that the test counts, refusing one block.
struct JoinScript {
    int refuse_at = -1;
    std::vector<uint64_t> asked;
} joins;

int test_join(void *context, uint64_t index)
{
    EXPECT_EQ(context, &joins);
    joins.asked.push_back(index);
    return static_cast<int>(index) == joins.refuse_at ? 1 : 0;
}

struct Case {
    const char *what;
    uint64_t count;
    bool checked;        // the record has the test check
    int stop_at;
    int let_go_at;
    uint64_t calculated;
    uint64_t max_size;
    uint64_t size_limit;
    int refuse_at;       // -1: no join
    uint64_t walked;
    data_walk_end_t end;
    uint64_t size;       // after the walk, from 0
    size_t checks;       // checks run
};

const Case kCases[] = {
    {"every block walked", 4, true, -1, -1, 0, 0, 0, -1, 4, DATA_WALK_ON, 4 * B, 4},
    {"no blocks", 0, true, -1, -1, 0, 0, 0, -1, 0, DATA_WALK_ON, 0, 0},
    {"the check finds the end", 5, true, 2, -1, 0, 0, 0, -1, 3, DATA_WALK_END_FOUND, 3 * B, 3},
    {"the end found falls back to the calculated size", 5, true, 2, -1, 2 * B + 5, 0, 0, -1, 3,
     DATA_WALK_END_FOUND, 2 * B + 5, 3},
    {"a calculated size past the block does not raise the size", 5, true, 2, -1, 7 * B, 0, 0, -1, 3,
     DATA_WALK_END_FOUND, 3 * B, 3},
    {"the end found in the last block", 3, true, 2, -1, 0, 0, 0, -1, 3, DATA_WALK_END_FOUND, 3 * B, 3},
    {"the format's largest size reached", 5, true, -1, -1, 0, 2 * B, 0, -1, 2, DATA_WALK_TYPE_LIMIT, 2 * B, 2},
    {"the format's largest size passed inside a block", 5, true, -1, -1, 0, 2 * B + 1, 0, -1, 3,
     DATA_WALK_TYPE_LIMIT, 3 * B, 3},
    {"the end found before the largest size", 5, true, 2, -1, 0, 3 * B, 0, -1, 3, DATA_WALK_END_FOUND, 3 * B, 3},
    {"the largest size before the size limit", 5, true, -1, -1, 0, 2 * B, 2 * B, -1, 2, DATA_WALK_TYPE_LIMIT,
     2 * B, 2},
    {"one more block would pass the size limit", 5, true, -1, -1, 0, 0, 3 * B, -1, 3, DATA_WALK_SIZE_LIMIT, 3 * B,
     3},
    {"a size limit one block short of a block's end", 5, true, -1, -1, 0, 0, 4 * B - 1, -1, 3,
     DATA_WALK_SIZE_LIMIT, 3 * B, 3},
    {"the join refuses a block", 5, true, -1, -1, 0, 0, 0, 2, 2, DATA_WALK_REFUSED, 2 * B, 2},
    {"the join refuses the first block", 5, true, -1, -1, 0, 0, 0, 0, 0, DATA_WALK_REFUSED, 0, 0},
    {"joined blocks walked to the end", 3, true, -1, -1, 0, 0, 0, 9, 3, DATA_WALK_ON, 3 * B, 3},
    {"a record without a data check counts its blocks", 4, false, -1, -1, 0, 0, 0, -1, 4, DATA_WALK_ON, 4 * B, 0},
    {"a record without a data check stops at the largest size", 4, false, -1, -1, 0, 2 * B, 0, -1, 2,
     DATA_WALK_TYPE_LIMIT, 2 * B, 0},
    {"the check lets go of the file", 4, true, -1, 2, 0, 0, 0, -1, 4, DATA_WALK_ON, 4 * B, 3},
};

TEST(DataWalk, EndsWhereTheCheckOrALimitSays)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        // The block before the first, then the blocks; block k is filled
        // with k + 1, the one before the first with 0.
        std::vector<unsigned char> bytes(static_cast<size_t>((c.count + 1) * B));
        for (size_t k = 0; k <= c.count; k++)
            memset(bytes.data() + k * B, static_cast<int>(k), B);
        script = CheckScript();
        script.stop_at = c.stop_at < 0 ? -1 : c.stop_at + 1;
        script.let_go_at = c.let_go_at < 0 ? -1 : c.let_go_at + 1;
        script.calculated = c.calculated;
        joins = JoinScript();
        joins.refuse_at = c.refuse_at;

        carve_record_t record;
        reset_carve_record(&record);
        record.data_check_fn = c.checked ? test_check : nullptr;
        data_walk_t walk = {B, c.max_size, c.size_limit, nullptr, nullptr};
        if (c.refuse_at >= 0) {
            walk.join = test_join;
            walk.context = &joins;
        }
        data_walk_end_t end = DATA_WALK_REFUSED;
        const uint64_t walked = walk_data_checks(&walk, &record, bytes.data() + B, c.count, &end);

        EXPECT_EQ(walked, c.walked);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(record.size, c.size);
        EXPECT_EQ(record.bytes_added, walked * B);
        EXPECT_TRUE(script.pairs_whole);
        ASSERT_EQ(script.seen.size(), c.checks);
        for (size_t k = 0; k < script.seen.size(); k++)
            EXPECT_EQ(script.seen[k], static_cast<int>(k + 1));
        if (c.refuse_at >= 0) {
            // Every block walked was joined first, and the refused one was asked.
            const uint64_t asked = end == DATA_WALK_REFUSED ? walked + 1 : walked;
            ASSERT_EQ(joins.asked.size(), asked);
            for (uint64_t k = 0; k < asked; k++)
                EXPECT_EQ(joins.asked[k], k);
        }
    }
}

// A walk goes on from the size the file has: the limits are the file's,
// not the walk's.
TEST(DataWalk, LimitsCountTheSizeTheFileAlreadyHas)
{
    std::vector<unsigned char> bytes(4 * B, 0);
    carve_record_t record;
    reset_carve_record(&record);
    record.size = 10 * B;
    record.bytes_added = 10 * B;
    const data_walk_t walk = {B, 12 * B, 0, nullptr, nullptr};
    data_walk_end_t end;
    EXPECT_EQ(walk_data_checks(&walk, &record, bytes.data() + B, 3, &end), 2u);
    EXPECT_EQ(end, DATA_WALK_TYPE_LIMIT);
    EXPECT_EQ(record.size, 12 * B);
    EXPECT_EQ(record.bytes_added, 12 * B);

    reset_carve_record(&record);
    record.size = 10 * B;
    const data_walk_t limited = {B, 0, 12 * B, nullptr, nullptr};
    EXPECT_EQ(walk_data_checks(&limited, &record, bytes.data() + B, 3, &end), 2u);
    EXPECT_EQ(end, DATA_WALK_SIZE_LIMIT);
    EXPECT_EQ(record.size, 12 * B);
}

} // namespace
