// Signature registry and index, the format table with its enable flags, and
// the checks and routines that formats share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "carver/file_formats.h"
#include "carver/filegen.h"
#include "carver/rvfile.h"
#include "librv_src/librv/carving/CarvedFileModel.h"
#include "librv_src/librv/core/RVDisk.h"
#include "tests/support/test_support.h"

namespace {

// ---- Test formats whose header checks leave a trace ----------------------

std::vector<int> trace;
// Bit N set makes traced_check<N> accept. At zero each check refuses, so a lookup runs on through
// the signatures that match and the trace lists them all. TearDown sets it back to zero for the
// next test.
unsigned accept_mask = 0;

// A header check that looks at no bytes: it notes its own number and answers from accept_mask. The
// number tells the signatures apart, so the trace gives both which checks were called and in what
// order. N has to stay below 32, the width of the shifted mask.
template <int N>
int traced_check(const unsigned char *, uint32_t, uint32_t, const carve_record_t *,
                 carve_record_t *candidate)
{
    trace.push_back(N);
    if ((accept_mask & (1u << N)) == 0)
        return 0;
    // The reset also clears candidate->stats, so a stats pointer found there after a hit was put
    // in by file_check_lookup, not by the check.
    reset_carve_record(candidate);
    candidate->extension = "t";
    return 1;
}

// The tests compare these arrays by address, not by content, so the index has to keep the very
// pointers that were registered. sig_p is a prefix of both PK signatures, which forces a choice of
// order within the 'P' bucket.
const unsigned char sig_pk34[] = {'P', 'K', 3, 4};
const unsigned char sig_pk56[] = {'P', 'K', 5, 6};
const unsigned char sig_p[] = {'P'};
const unsigned char sig_pdf[] = {'%', 'P', 'D', 'F'};
const unsigned char sig_ftyp[] = {'f', 't', 'y', 'p'};
const unsigned char sig_ustar[] = {'u', 's', 't', 'a', 'r', 0};
const unsigned char sig_abcd[] = {'A', 'B', 'C', 'D'};
const unsigned char sig_gif[] = {'G', 'I', 'F', '8'};

// Files the signature with byte 5 before the one with byte 3. The tests expect the opposite order
// in the bucket, so it has to come from sorting and not from the order of the calls.
void reg_one(file_type_stats_t *stats)
{
    add_file_check(0, sig_pk56, 4, traced_check<2>, stats);
    add_file_check(0, sig_pk34, 4, traced_check<1>, stats);
}

// The offsets come in no order here. "ABCD" at 2 covers offsets 2 to 5 and so overlaps "ftyp" at
// 4, the case in which two offsets share one index node.
void reg_two(file_type_stats_t *stats)
{
    add_file_check(257, sig_ustar, 6, traced_check<5>, stats);
    add_file_check(0, sig_p, 1, traced_check<6>, stats);
    add_file_check(4, sig_ftyp, 4, traced_check<4>, stats);
    add_file_check(2, sig_abcd, 4, traced_check<8>, stats);
    add_file_check(0, sig_pdf, 4, traced_check<3>, stats);
}

const unsigned char sig_q[] = {'Q'};
const unsigned char q_next[] = {'1', '2'};

// A one-byte signature that comes with the bytes allowed right after it: "Q1" and "Q2" may match,
// "Q3" may not. Without such a list, a one-byte signature like "P" lets any next byte through.
void reg_next(file_type_stats_t *stats)
{
    add_file_check_next(0, sig_q, 1, q_next, sizeof(q_next), traced_check<9>, stats);
}

// Uses the same signature as reg_one with another check number. Were a disabled row registered by
// mistake, a 7 would turn up in the trace and a second sig_pk34 in the 'P' bucket.
void reg_off(file_type_stats_t *stats)
{
    add_file_check(0, sig_pk34, 4, traced_check<7>, stats);
}

void reg_gif_a(file_type_stats_t *stats)
{
    add_file_check(0, sig_gif, 4, traced_check<10>, stats);
}

// Same bytes at the same offset as reg_gif_a; only the check number, 11 instead of 10, tells the
// two records apart in a trace.
void reg_gif_b(file_type_stats_t *stats)
{
    add_file_check(0, sig_gif, 4, traced_check<11>, stats);
}

// The same signature at nine offsets: more nodes than the first pass keeps
// at hand.
void reg_many(file_type_stats_t *stats)
{
    // Offsets 0, 16, ... 128 lie further apart than the four signature bytes reach, so no two
    // signatures overlap and each offset gets a node of its own.
    for (uint32_t at = 0; at <= 128; at += 16)
        add_file_check(at, sig_abcd, 4, traced_check<11>, stats);
}

const file_format_t fmt_one = {"one", "first", 0, 100, 1, 1, reg_one};
const file_format_t fmt_two = {"two", "second", 0, 100, 1, 1, reg_two};
const file_format_t fmt_off = {"off", "disabled", 0, 100, 1, 1, reg_off};
const file_format_t fmt_next = {"next", "one byte, two next ones", 0, 100, 1, 1, reg_next};
// An enabled row with a null register function must still get its statistics entry while adding no
// signature. The index test places it between two real formats to show that the entries after it
// keep their positions.
const file_format_t fmt_none = {"none", "no register function", 0, 100, 1, 1, nullptr};
const file_format_t fmt_gif_a = {"gifa", "first gif", 0, 100, 1, 1, reg_gif_a};
const file_format_t fmt_gif_b = {"gifb", "second gif", 0, 100, 1, 1, reg_gif_b};
const file_format_t fmt_many = {"many", "one signature at nine offsets", 0, 100, 1, 1, reg_many};

// A plain copy of one index node that can be compared with vectors. It holds the signature
// pointers themselves, so equality means the same array, not just the same bytes.
struct NodeView {
    uint32_t offset;
    std::vector<std::pair<int, std::vector<const unsigned char *>>> buckets; // non-empty ones
};

// Flattens the global index in list order, so the positions in the result also show how nodes,
// buckets and records are sorted.
std::vector<NodeView> index_view()
{
    std::vector<NodeView> nodes;
    // The list is circular and its head is no entry: the walk starts behind the head and ends on
    // coming back to it. Passing the head to rv_list_entry would yield a node that does not exist.
    for (rv_list_t *n = file_check_index.next; n != &file_check_index; n = n->next) {
        const auto *node = rv_list_entry(n, file_check_index_t, list);
        NodeView view{node->offset, {}};
        for (int b = 0; b < 256; b++) {
            const rv_list_t *bucket = &node->buckets[b];
            // Skipping empty buckets makes buckets.size() the number of byte values in use. As b
            // rises, the ones kept stand in byte order, for example '%' (0x25) before 'P' (0x50).
            if (rv_list_empty(bucket))
                continue;
            std::vector<const unsigned char *> sigs;
            for (rv_list_t *m = bucket->next; m != bucket; m = m->next)
                sigs.push_back(rv_list_entry(m, file_check_t, list)->signature);
            view.buckets.push_back({b, sigs});
        }
        nodes.push_back(view);
    }
    return nodes;
}

// Fills the bytes the test formats' signatures lie at with bytes of theirs.
void scatter_signature_bytes(std::vector<unsigned char> &block, std::mt19937 &rng)
{
    // The length of 24 is given because the text holds control bytes; the zero is appended apart
    // from it, so that the last byte of sig_ustar can be drawn too. That makes 25 characters to
    // pick from.
    static const std::string alphabet = std::string("PK%QDF12ftypustarABC\x03\x04\x05\x06", 24) + '\0';
    // Offsets 0 to 7 cover the signatures at 0, 2 and 4, and 257 to 262 the six bytes of the tar
    // signature. Everything else in the block stays as the caller left it.
    for (uint32_t at : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 257u, 258u, 259u, 260u, 261u, 262u})
        block[at] = static_cast<unsigned char>(alphabet[rng() % alphabet.size()]);
}

// The signature lists, the trace and the accept mask are all globals, so each test has to leave
// them empty. A test stores the result of build_file_type_stats in stats, and TearDown releases it
// together with the index built alongside.
class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The index records point into this array, so neither may be used from here on. If a test
        // stopped before building it, the pointer is still null and free does nothing.
        free(stats);
        free_file_check_index();
        EXPECT_TRUE(rv_list_empty(&file_check_index));
        EXPECT_TRUE(rv_list_empty(&file_check_plist));
        trace.clear();
        accept_mask = 0;
    }
    file_type_stats_t *stats = nullptr;
};

TEST_F(RegistryTest, IndexHasOneNodePerOffsetAndBucketsByByte)
{
    // The disabled row stands between enabled ones, so table positions and statistics positions
    // differ: fmt_two is table row 3 but stats entry 2.
    file_type_enable_t table[] = {{&fmt_one, 1}, {&fmt_off, 0}, {&fmt_none, 1}, {&fmt_two, 1}, {nullptr, 0}};
    stats = build_file_type_stats(table);

    // The enabled rows in table order, closed by a null format.
    ASSERT_EQ(stats[0].format, &fmt_one);
    ASSERT_EQ(stats[1].format, &fmt_none);
    ASSERT_EQ(stats[2].format, &fmt_two);
    EXPECT_EQ(stats[3].format, nullptr);
    // Empty again once the build is done: no registered record is left waiting outside the index.
    EXPECT_TRUE(rv_list_empty(&file_check_plist));

    const auto nodes = index_view();
    // The signatures start at four different offsets, 0, 2, 4 and 257, but there are three nodes,
    // because the one at 2 is filed under 4.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].offset, 0u);
    EXPECT_EQ(nodes[1].offset, 4u);
    EXPECT_EQ(nodes[2].offset, 257u);

    // Offset 0: "%PDF" alone; under 'P' the longer signatures before "P",
    // in byte order.
    ASSERT_EQ(nodes[0].buckets.size(), 2u);
    EXPECT_EQ(nodes[0].buckets[0].first, '%');
    EXPECT_EQ(nodes[0].buckets[0].second, std::vector<const unsigned char *>({sig_pdf}));
    EXPECT_EQ(nodes[0].buckets[1].first, 'P');
    // Both PK signatures agree up to their third byte, where 3 sorts before 5. "P" is a prefix of
    // both and comes last, so the more specific checks get the block first.
    EXPECT_EQ(nodes[0].buckets[1].second, std::vector<const unsigned char *>({sig_pk34, sig_pk56, sig_p}));
    // The signature at offset 2 reaches over offset 4 and joins that node,
    // in the bucket of its own byte at 4.
    ASSERT_EQ(nodes[1].buckets.size(), 2u);
    EXPECT_EQ(nodes[1].buckets[0].first, 'C');
    EXPECT_EQ(nodes[1].buckets[0].second, std::vector<const unsigned char *>({sig_abcd}));
    EXPECT_EQ(nodes[1].buckets[1].first, 'f');
    EXPECT_EQ(nodes[1].buckets[1].second, std::vector<const unsigned char *>({sig_ftyp}));
    ASSERT_EQ(nodes[2].buckets.size(), 1u);
    EXPECT_EQ(nodes[2].buckets[0].first, 'u');

    // Every record carries the statistics of its own format.
    for (rv_list_t *n = file_check_index.next; n != &file_check_index; n = n->next) {
        const auto *node = rv_list_entry(n, file_check_index_t, list);
        for (int b = 0; b < 256; b++)
            for (const rv_list_t *m = node->buckets[b].next; m != &node->buckets[b]; m = m->next) {
                const file_check_t *c = rv_list_entry(m, file_check_t, list);
                // stats[1] belongs to fmt_none, which registered nothing, so no record may point
                // there. The two PK signatures come from fmt_one and the others from fmt_two.
                EXPECT_EQ(c->stats, (c->signature == sig_pk34 || c->signature == sig_pk56) ? &stats[0] : &stats[2]);
            }
    }
}

TEST_F(RegistryTest, LookupOffersABlockOnlyToMatchingSignaturesInOrder)
{
    file_type_enable_t table[] = {{&fmt_one, 1}, {&fmt_off, 0}, {&fmt_two, 1}, {nullptr, 0}};
    // The index built here serves all cases below; just the block, the size and the accept mask
    // change from case to case.
    stats = build_file_type_stats(table);

    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> bytes; // placed into a zero block
        uint32_t size;
        unsigned accept;
        std::vector<int> calls;
        const unsigned char *found; // signature of the accepting record, or null
    } cases[] = {
        {"zip start, nobody accepts", {{0, std::string("PK\x03\x04", 4)}}, 65536, 0, {1, 6}, nullptr},
        {"zip start, first accepts", {{0, std::string("PK\x03\x04", 4)}}, 65536, 1u << 1, {1}, sig_pk34},
        {"lone P accepts after PK fails", {{0, std::string("PK\x03\x04", 4)}}, 65536, 1u << 6, {1, 6}, sig_p},
        {"end of central dir record", {{0, std::string("PK\x05\x06", 4)}}, 65536, 0, {2, 6}, nullptr},
        {"pdf", {{0, "%PDF-1.4"}}, 65536, 1u << 3, {3}, sig_pdf},
        {"signature at 2 found through node 4", {{2, "ABCD"}}, 65536, 1u << 8, {8}, sig_abcd},
        {"ftyp and tar header", {{4, "ftyp"}, {257, std::string("ustar\0", 6)}}, 65536, 0, {4, 5}, nullptr},
        {"tar header beyond a short buffer", {{257, std::string("ustar\0", 6)}}, 260, 1u << 5, {}, nullptr},
        {"near miss", {{0, std::string("QK\x03\x04", 4)}, {4, "ftyq"}}, 65536, ~0u, {}, nullptr},
        // Under 'P', only the one-byte signature takes any byte after it.
        {"P and another byte", {{0, "Px"}}, 65536, 0, {6}, nullptr},
        {"second byte of a signature filed at 4", {{2, "ABCx"}}, 65536, ~0u, {}, nullptr},
        {"one-byte buffer", {{0, "PK"}}, 1, 1u << 6, {6}, sig_p},
    };
    // The buffer is full size in every case; c.size is just what the lookup is told. In the
    // short-buffer case the tar bytes are present, but 257 + 6 = 263 goes past 260, so the check
    // must not be called.
    std::vector<unsigned char> block(65536);
    for (const auto &c : cases) {
        // Clears what the previous case placed, which could otherwise match again at another
        // offset.
        std::fill(block.begin(), block.end(), 0);
        for (const auto &b : c.bytes)
            memcpy(block.data() + b.first, b.second.data(), b.second.size());
        trace.clear();
        // The near-miss cases set every bit, so a check called by mistake would accept and show up
        // as a hit as well as in the trace.
        accept_mask = c.accept;
        carve_record_t current, candidate;
        reset_carve_record(&current);
        // The candidate starts out cleared so that a null stats pointer after a miss shows that
        // the lookup left it unset.
        reset_carve_record(&candidate);
        const file_check_t *hit = file_check_lookup(block.data(), c.size, 0, &current, &candidate);
        EXPECT_EQ(trace, c.calls) << c.what;
        if (c.found == nullptr) {
            EXPECT_EQ(hit, nullptr) << c.what;
            EXPECT_EQ(candidate.stats, nullptr) << c.what;
        } else {
            ASSERT_NE(hit, nullptr) << c.what;
            // Compares addresses. With bit 6 set on a zip start, check 1 refuses first and the hit
            // is sig_p, though sig_pk34 matched the same bytes.
            EXPECT_EQ(hit->signature, c.found) << c.what;
            EXPECT_EQ(candidate.stats, hit->stats) << c.what;
            EXPECT_STREQ(candidate.extension, "t") << c.what;
        }
    }
}

// The first bytes turn a block away only where no header check would be
// asked: on blocks drawn from the signatures' own bytes, every block turned
// away is one the lookup offers to nobody. Runs of blocks count up to the
// first one that may match.
TEST_F(RegistryTest, FirstBytesTurnAwayOnlyBlocksNoCheckIsAskedFor)
{
    file_type_enable_t table[] = {{&fmt_one, 1}, {&fmt_two, 1}, {&fmt_next, 1}, {nullptr, 0}};
    stats = build_file_type_stats(table);
    const uint32_t window = 65536;
    std::vector<unsigned char> block(window);
    // The fixed seed makes std::mt19937 give the same blocks on every run, so a failing round
    // number can be reproduced.
    std::mt19937 rng(7);
    // Counts both outcomes. Without the lower limits checked after the loop, the test would also
    // pass if no block were ever turned away or none ever matched.
    int turned = 0, asked = 0;
    for (int round = 0; round < 20000; round++) {
        scatter_signature_bytes(block, rng);
        trace.clear();
        // The function returns how many blocks precede the first that may match. Asked about a
        // single block, 1 means it was turned away and 0 that it has to be looked at.
        const bool away = file_check_blocks_without_match(block.data(), 512, 1, window) == 1;
        carve_record_t current, candidate;
        reset_carve_record(&current);
        reset_carve_record(&candidate);
        // accept_mask is zero, so the lookup cannot stop early at an acceptance, and an empty
        // trace means that no signature matched at all.
        const file_check_t *hit = file_check_lookup(block.data(), window, 0, &current, &candidate);
        // Holds in one direction only. A block that is kept may still reach no check, since its
        // first bytes can fit a signature whose later bytes do not.
        if (away) {
            EXPECT_TRUE(trace.empty()) << "round " << round;
            EXPECT_EQ(hit, nullptr) << "round " << round;
        }
        turned += away ? 1 : 0;
        asked += trace.empty() ? 0 : 1;
    }
    EXPECT_GT(turned, 1000);
    EXPECT_GT(asked, 500);

    // Each case is tried with both functions. With accept_mask still zero the lookup returns null
    // every time, so the trace is what tells a match from none.
    const struct {
        const char *what;
        const char *first; // at the start of the block
        bool away;
        std::vector<int> calls;
    } cases[] = {
        {"one byte and a next byte it allows", "Q1", false, {9}},
        {"one byte and the other next byte", "Q2", false, {9}},
        {"one byte and a next byte it does not allow", "Q3", true, {}},
        {"a lone P takes any next byte", "Px", false, {6}},
        {"no signature's first byte", "Z1", true, {}},
    };
    for (const auto &c : cases) {
        std::fill(block.begin(), block.end(), 0);
        memcpy(block.data(), c.first, strlen(c.first));
        trace.clear();
        EXPECT_EQ(file_check_blocks_without_match(block.data(), 512, 1, window) == 1, c.away) << c.what;
        carve_record_t current, candidate;
        reset_carve_record(&current);
        reset_carve_record(&candidate);
        EXPECT_EQ(file_check_lookup(block.data(), window, 0, &current, &candidate), nullptr) << c.what;
        EXPECT_EQ(trace, c.calls) << c.what;
    }

    // Runs of 23 blocks of 512 bytes, each with its whole window readable
    // (blocks go four at a time, then one by one): the first block whose
    // bytes some node allows is found wherever it lies, before the allowed
    // blocks right after it.
    const uint32_t blocks = 23;
    // The extra window behind the last block keeps all 65536 bytes readable for block 22 too. 23
    // is 5 * 4 + 3, so both the steps of four and the single steps at the end are exercised.
    std::vector<unsigned char> run(blocks * 512 + window, 0);
    EXPECT_EQ(file_check_blocks_without_match(run.data(), 512, blocks, window), blocks);
    // With no blocks to look at the count is zero, the same value as for a first block that may
    // match; a caller has to tell the two apart by the count it passed.
    EXPECT_EQ(file_check_blocks_without_match(run.data(), 512, 0, window), 0u);
    // One mark for each index node the table gives: offsets 0, 4 and 257. Two bytes of "ftyp" or
    // of the tar signature are enough to keep a block here, though they would not satisfy the
    // lookup.
    const struct {
        uint32_t at;
        const char *mark;
    } marks[] = {{0, "%PDF"}, {4, "ft"}, {257, "us"}};
    for (const auto &m : marks) {
        // Puts the mark in every position of the run, so each place within a group of four and
        // each of the last three single blocks is the first match once.
        for (uint32_t first = 0; first < blocks; first++) {
            std::fill(run.begin(), run.end(), 0);
            // The mark goes in before the "PK" pairs in up to two blocks behind it. With first =
            // 5, blocks 5, 6 and 7 may all match, and the answer has to be 5.
            memcpy(run.data() + first * 512 + m.at, m.mark, strlen(m.mark));
            for (uint32_t later = first + 1; later < blocks && later < first + 3; later++)
                memcpy(run.data() + later * 512, "PK", 2);
            EXPECT_EQ(file_check_blocks_without_match(run.data(), 512, blocks, window), first)
                << m.mark << " at " << m.at << " of block " << first;
        }
    }
    std::fill(run.begin(), run.end(), 0);
    // The same mark is counted from two starting points: it is block 5 seen from the start of the
    // run and block 0 seen from its own address, so the count is relative to the pointer passed.
    memcpy(run.data() + 5 * 512, "%PDF", 4);
    EXPECT_EQ(file_check_blocks_without_match(run.data(), 512, 8, window), 5u);
    EXPECT_EQ(file_check_blocks_without_match(run.data() + 5 * 512, 512, 3, window), 0u);
    // A window without offset 258, the byte after the tar signature's first
    // one: the first bytes cannot tell.
    EXPECT_EQ(file_check_blocks_without_match(run.data(), 512, 8, 258), 0u);
    // One more byte makes the pair readable, and the zeros of blocks 0 to 4 can be ruled out
    // again.
    EXPECT_EQ(file_check_blocks_without_match(run.data(), 512, 8, 259), 5u);
}

// Compares the yes-or-no answer of file_check_signatures_match with what file_check_lookup really
// does. With the whole window readable the two must agree both ways, which is stricter than the
// rule for the first bytes alone.
TEST_F(RegistryTest, SignaturesSayWhetherTheLookupCallsAHeaderCheck)
{
    file_type_enable_t table[] = {{&fmt_one, 1}, {&fmt_two, 1}, {&fmt_next, 1}, {nullptr, 0}};
    stats = build_file_type_stats(table);
    const uint32_t window = 65536;
    std::vector<unsigned char> block(window);
    std::mt19937 rng(11);
    int matched = 0, refused = 0;
    for (int round = 0; round < 20000; round++) {
        scatter_signature_bytes(block, rng);
        trace.clear();
        carve_record_t current, candidate;
        reset_carve_record(&current);
        reset_carve_record(&candidate);
        file_check_lookup(block.data(), window, 0, &current, &candidate);
        // The second argument is the size the lookup would get, the third how much of it may be
        // read now. A signature cut off by the third counts as possible; one that does not fit the
        // second counts as impossible.
        const int match = file_check_signatures_match(block.data(), window, window);
        EXPECT_EQ(match != 0, !trace.empty()) << "round " << round;
        // Fewer readable bytes never turn away a block the whole window keeps.
        for (uint32_t readable : {1u, 3u, 6u, 258u, 260u, 263u}) {
            // The small sizes cut signatures at different places: 258 leaves one byte of the tar
            // signature, 260 three, and 263 all six. Less data may keep more blocks but must not
            // lose one.
            if (match != 0) {
                EXPECT_NE(file_check_signatures_match(block.data(), window, readable), 0) << readable;
            }
        }
        matched += match != 0 ? 1 : 0;
        refused += match == 0 ? 1 : 0;
    }
    EXPECT_GT(matched, 500);
    EXPECT_GT(refused, 1000);

    // "%PDX" shows the difference: with the whole window the X at offset 3 rules it out, but with
    // 3 bytes readable "%PD" still fits, so the answer is 1. With nothing readable, even "Z" has
    // to be kept.
    const struct {
        const char *what;
        uint32_t at;
        const char *bytes;
        uint32_t readable;
        int match;
    } cases[] = {
        {"a whole signature", 0, "PK\x03\x04", window, 1},
        {"first bytes allowed, the rest not", 0, "%PDX", window, 0},
        {"the rest not read", 0, "%PDX", 3, 1},
        {"a lone P with any next byte", 0, "Px", window, 1},
        {"tar at 257", 257, "ustar", window, 1},
        {"tar at 257, a byte wrong", 257, "ustaX", window, 0},
        {"tar at 257, not read past its second byte", 257, "ustaX", 259, 1},
        {"no bytes read", 0, "Z", 0, 1},
    };
    for (const auto &c : cases) {
        std::fill(block.begin(), block.end(), 0);
        // strlen leaves out the terminator, so "ustar" places five bytes. The sixth byte of the
        // tar signature is a zero and comes from the cleared block.
        memcpy(block.data() + c.at, c.bytes, strlen(c.bytes));
        EXPECT_EQ(file_check_signatures_match(block.data(), window, c.readable), c.match) << c.what;
    }
    // A signature that runs past the bytes the lookup gets is never tried.
    std::fill(block.begin(), block.end(), 0);
    // Copies six bytes, the literal's terminator included, so the signature is complete in memory.
    // Just the size of 260 keeps it from matching.
    memcpy(block.data() + 257, "ustar", 6);
    EXPECT_EQ(file_check_signatures_match(block.data(), 260, 260), 0);
}

TEST_F(RegistryTest, FirstBytesOfManyOffsetsCountRunsAlike)
{
    file_type_enable_t table[] = {{&fmt_many, 1}, {nullptr, 0}};
    stats = build_file_type_stats(table);
    // Nine is the point of this test; with fewer nodes the run counting would not get past the
    // ones held at hand.
    ASSERT_EQ(index_view().size(), 9u);
    const uint32_t window = 65536, blocks = 23;
    std::vector<unsigned char> run(blocks * 512 + window, 0);
    EXPECT_EQ(file_check_blocks_without_match(run.data(), 512, blocks, window), blocks);
    for (uint32_t at = 0; at <= 128; at += 16) {
        for (uint32_t first = 0; first < blocks; first++) {
            std::fill(run.begin(), run.end(), 0);
            // Two bytes are enough for the block to be kept. The blocks before it get a lone 'A'
            // with a zero behind it at the same offset, so the second byte has to decide.
            memcpy(run.data() + first * 512 + at, "AB", 2);
            // Only the first byte of a signature: not allowed.
            for (uint32_t before = 0; before < first; before++)
                run[before * 512 + at] = 'A';
            EXPECT_EQ(file_check_blocks_without_match(run.data(), 512, blocks, window), first)
                << "AB at " << at << " of block " << first;
        }
    }
    std::fill(run.begin(), run.end(), 0);
    // The whole signature lies at the last of the nine offsets. The other eight nodes find zeros
    // in this block, so exactly one call is expected.
    memcpy(run.data() + 3 * 512 + 128, "ABCD", 4);
    trace.clear();
    carve_record_t current, candidate;
    reset_carve_record(&current);
    reset_carve_record(&candidate);
    EXPECT_EQ(file_check_lookup(run.data() + 3 * 512, window, 0, &current, &candidate), nullptr);
    EXPECT_EQ(trace, std::vector<int>({11}));
    trace.clear();
    // Block 2's window also contains the signature, but at 512 + 128 = 640, where no node looks. A
    // match depends on the offset, not on the bytes being somewhere in the window.
    EXPECT_EQ(file_check_lookup(run.data() + 2 * 512, window, 0, &current, &candidate), nullptr);
    EXPECT_TRUE(trace.empty());
}

TEST_F(RegistryTest, DuplicateSignaturesAreBothKeptLaterFiledTriedFirst)
{
    file_type_enable_t table[] = {{&fmt_gif_a, 1}, {&fmt_gif_b, 1}, {nullptr, 0}};
    stats = build_file_type_stats(table);
    const auto nodes = index_view();
    ASSERT_EQ(nodes.size(), 1u);
    ASSERT_EQ(nodes[0].buckets.size(), 1u);
    // Equal signatures are not merged. Each record has its own check and its own statistics, so
    // dropping one would silently switch off a format.
    ASSERT_EQ(nodes[0].buckets[0].second.size(), 2u);

    std::vector<unsigned char> block(65536);
    memcpy(block.data(), "GIF89a", 6);
    carve_record_t current, candidate;
    reset_carve_record(&current);
    reset_carve_record(&candidate);

    // Both are offered, the later-filed one first.
    EXPECT_EQ(file_check_lookup(block.data(), 65536, 0, &current, &candidate), nullptr);
    // gifa is registered first and gifb second, so the expected trace runs against table order.
    // Anyone changing how equal records are inserted changes which format gets a shared signature.
    EXPECT_EQ(trace, std::vector<int>({11, 10}));

    // The first acceptance ends the lookup.
    trace.clear();
    accept_mask = (1u << 10) | (1u << 11);
    const file_check_t *hit = file_check_lookup(block.data(), 65536, 0, &current, &candidate);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(trace, std::vector<int>({11}));
    // stats[1] is gifb's entry. Check 10 would have accepted as well, but it is not reached.
    EXPECT_EQ(candidate.stats, &stats[1]);
}

// Order of the criteria: empty signatures first, then offset, then bytes, then length. Equal on
// all of them gives zero.
TEST_F(RegistryTest, CompareOrdersByOffsetBytesThenLongerFirst)
{
    const unsigned char ab[] = {'A', 'B'};
    const unsigned char abc[] = {'A', 'B', 'C'};
    const unsigned char b[] = {'B'};
    // In the initializers the number after the signature is its length and the next one its
    // offset. The empty signature carries offset 9 against 0, and "B" at 3 stands against "AB" at
    // 4, so the earlier criterion has to win over a later one that says the opposite.
    struct Case {
        const char *what;
        file_check_t a, b;
        int sign;
    } cases[] = {
        {"empty before non-empty", {{}, ab, 0, 9, nullptr, nullptr, nullptr, 0}, {{}, ab, 2, 0, nullptr, nullptr, nullptr, 0}, -1},
        {"non-empty after empty", {{}, ab, 2, 0, nullptr, nullptr, nullptr, 0}, {{}, ab, 0, 9, nullptr, nullptr, nullptr, 0}, 1},
        {"smaller offset first", {{}, b, 1, 3, nullptr, nullptr, nullptr, 0}, {{}, ab, 2, 4, nullptr, nullptr, nullptr, 0}, -1},
        {"bytes decide", {{}, ab, 2, 0, nullptr, nullptr, nullptr, 0}, {{}, b, 1, 0, nullptr, nullptr, nullptr, 0}, -1},
        {"longer first on a common prefix", {{}, abc, 3, 0, nullptr, nullptr, nullptr, 0}, {{}, ab, 2, 0, nullptr, nullptr, nullptr, 0}, -1},
        {"shorter after", {{}, ab, 2, 0, nullptr, nullptr, nullptr, 0}, {{}, abc, 3, 0, nullptr, nullptr, nullptr, 0}, 1},
        {"equal", {{}, ab, 2, 5, nullptr, nullptr, nullptr, 0}, {{}, ab, 2, 5, nullptr, nullptr, nullptr, 0}, 0},
    };
    for (const auto &c : cases) {
        const int r = compare_file_check(&c.a, &c.b);
        // Reduces the result to -1, 0 or 1, since just the sign of a comparison matters and not
        // its size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.what;
    }
}

// ---- The format table ------------------------------------------------------

struct Row {
    // Expected values for one row of the program's format table, written out here so that a
    // changed limit or flag there fails the test.
    const char *extension;
    uint64_t max_size;
    uint64_t quiet;
    int32_t recover;
};

// Row i is compared with file_type_enable_table[i], so the order counts as much as the values.
// Most rows use the common maximum size; jpg has 50 MiB, flv 200 MiB and exs 1 MiB, and fatdir is
// the one row with recover at 0.
const Row kRows[34] = {
    {"asf", FILE_FORMAT_MAX_SIZE, 0, 1},   {"bmp", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"chm", FILE_FORMAT_MAX_SIZE, 0, 1},   {"crw", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"fatdir", 1, 0, 0},                   {"doc", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"exe", FILE_FORMAT_MAX_SIZE, 0, 1},   {"exs", 1048576, 0, 1},
    {"fat", FILE_FORMAT_MAX_SIZE, 0, 1},   {"flv", 209715200, 0, 1},
    {"gif", FILE_FORMAT_MAX_SIZE, 0, 1},   {"ico", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"indd", FILE_FORMAT_MAX_SIZE, 8192, 1}, {"jpg", 52428800, 0, 1},
    {"mft", FILE_FORMAT_MAX_SIZE, 0, 1},   {"mkv", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"mov", FILE_FORMAT_MAX_SIZE, 0, 1},   {"mp3", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"mpg", FILE_FORMAT_MAX_SIZE, 0, 1},   {"pcx", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"pdf", FILE_FORMAT_MAX_SIZE, 0, 1},   {"png", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"ps", FILE_FORMAT_MAX_SIZE, 0, 1},    {"psd", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"rar", FILE_FORMAT_MAX_SIZE, 0, 1},   {"raw", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"riff", FILE_FORMAT_MAX_SIZE, 0, 1},  {"rm", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"swf", FILE_FORMAT_MAX_SIZE, 0, 1},   {"tar", FILE_FORMAT_MAX_SIZE, 512, 1},
    {"tif", FILE_FORMAT_MAX_SIZE, 0, 1},   {"x3f", FILE_FORMAT_MAX_SIZE, 0, 1},
    {"zip", FILE_FORMAT_MAX_SIZE, 0, 1},   {"fatseg", FILE_FORMAT_MAX_SIZE, 0, 1},
};

// No earlier test touches the flags, so this one sees them as the program
// starts.
TEST(FormatTable, HasTheThirtyFourRowsInOrderAllOffAtStart)
{
    // 2^41 - 1, one byte less than 2 TiB.
    EXPECT_EQ(FILE_FORMAT_MAX_SIZE, 2199023255551ULL);
    EXPECT_EQ(count_enabled_file_types(), 0);
    for (int i = 0; i < 34; i++) {
        const file_type_enable_t &row = file_type_enable_table[i];
        // Stops the test here, because the lines below read through the pointer.
        ASSERT_NE(row.format, nullptr) << "row " << i;
        EXPECT_STREQ(row.format->extension, kRows[i].extension) << "row " << i;
        EXPECT_EQ(row.format->max_size, kRows[i].max_size) << kRows[i].extension;
        EXPECT_EQ(row.format->header_quiet_size, kRows[i].quiet) << kRows[i].extension;
        EXPECT_EQ(row.format->recover, kRows[i].recover) << kRows[i].extension;
        EXPECT_EQ(row.format->enabled_by_default, 1u) << kRows[i].extension;
        EXPECT_NE(row.format->register_fn, nullptr) << kRows[i].extension;
        EXPECT_NE(row.format->description, nullptr) << kRows[i].extension;
        EXPECT_EQ(row.enabled, 0u) << kRows[i].extension;
        // Looking the extension up must lead back to this same row, which also shows that no two
        // rows share an extension.
        EXPECT_EQ(find_file_format(kRows[i].extension), row.format) << kRows[i].extension;
    }
    // The null format behind row 33 ends the table; build_file_type_stats gets no row count and
    // needs it to know where to stop.
    EXPECT_EQ(file_type_enable_table[34].format, nullptr);

    const struct {
        const char *extension;
        const char *description;
    } texts[] = {
        {"asf", "ASF, WMA, WMV: Advanced Streaming Format used for Audio/Video"},
        {"doc", "Microsoft Office Document (doc/xls/ppt/vsd/...), 3ds Max, MetaStock, Wilcom ES"},
        {"jpg", "JPG picture"},
        {"mft", "mft on ntfs partition"},
        {"fat", "FAT"},
        {"fatdir", "FAT subdirectory"},
        {"fatseg", "FAT directory seg"},
        {"tif", "Tag Image File Format and some raw file formats (pef/nef/dcr/sr2/cr2)"},
        {"zip", "zip archive including OpenOffice and MSOffice 2007"},
    };
    for (const auto &t : texts) {
        const file_format_t *format = find_file_format(t.extension);
        ASSERT_NE(format, nullptr) << t.extension;
        EXPECT_STREQ(format->description, t.description) << t.extension;
    }
}

// Near misses in both directions are tried: "jp" is too short, "jpgx" too long, and "fat" must not
// be taken for "fatseg". Empty and null extensions find nothing.
TEST(FormatTable, LookupsByExtensionAreExactAndCaseSensitive)
{
    const struct {
        const char *extension;
        const file_format_t *format;
    } cases[] = {
        {"jpg", &format_jpg}, {"JPG", nullptr}, {"jp", nullptr}, {"jpgx", nullptr},
        {"", nullptr},        {nullptr, nullptr}, {"fat", &format_fat}, {"fatseg", &format_fatseg},
    };
    for (const auto &c : cases) {
        const char *what = c.extension != nullptr ? c.extension : "(null)";
        EXPECT_EQ(find_file_format(c.extension), c.format) << what;
        // Tells whether the extension was found, and really sets the flag when it was. Three of
        // the cases exist, jpg, fat and fatseg, which gives the count checked below.
        EXPECT_EQ(set_file_type_enable(c.extension, 1), c.format != nullptr ? 1 : 0) << what;
    }
    EXPECT_EQ(count_enabled_file_types(), 3);
    // The flags are global and outlast the test; the JPEG test further down expects jpg to be the
    // only format switched on.
    disable_all_file_types();
}

TEST(FormatTable, DeepScanSwitchingLeavesThirtyFormats)
{
    EnableAllFileTypes();
    EXPECT_EQ(count_enabled_file_types(), 34);
    for (const char *ext : {"mft", "fat", "fatseg", "fatdir"})
        EXPECT_EQ(SetFileTypeEnable(ext, false), 1) << ext;
    // An unknown extension returns 0 and changes no flag, so the count below is simply 34 - 4.
    EXPECT_EQ(SetFileTypeEnable("JPG", true), 0);
    EXPECT_EQ(count_enabled_file_types(), 30);
    for (const char *ext : {"mft", "fat", "fatseg", "fatdir"})
        EXPECT_EQ(find_file_type(ext)->enabled, 0u) << ext;

    // The pass registers exactly the 30 enabled formats, in table order.
    file_type_stats_t *stats = build_file_type_stats(file_type_enable_table);
    // n counts statistics entries while i counts table rows. They drift apart at each disabled
    // row, because the statistics are packed without gaps.
    int n = 0;
    for (int i = 0; i < 34; i++) {
        if (file_type_enable_table[i].enabled == 0)
            continue;
        EXPECT_EQ(stats[n].format, file_type_enable_table[i].format) << "stats " << n;
        EXPECT_EQ(stats[n].recovered, 0u);
        EXPECT_EQ(stats[n].rejected, 0u);
        n++;
    }
    EXPECT_EQ(n, 30);
    // The closing null entry sits right behind the 30 formats, not at the table's own length of
    // 34.
    EXPECT_EQ(stats[30].format, nullptr);
    free(stats);
    free_file_check_index();

    DisableAllFileTypes();
    EXPECT_EQ(count_enabled_file_types(), 0);
    // A flag that is neither 0 nor 1 is not counted as enabled.
    file_type_enable_table[0].enabled = 2;
    EXPECT_EQ(count_enabled_file_types(), 0);
    // Clears the value 2 as well, so that row 0 does not reach the next test with an odd flag.
    DisableAllFileTypes();
}

TEST(FormatTable, JpegSignaturesShareOneNode)
{
    ASSERT_EQ(set_file_type_enable("jpg", 1), 1);
    file_type_stats_t *stats = build_file_type_stats(file_type_enable_table);
    // jpg is the only enabled row, so it comes first in the statistics wherever it stands in the
    // table.
    ASSERT_EQ(stats[0].format, &format_jpg);
    EXPECT_EQ(stats[1].format, nullptr);
    const auto nodes = index_view();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].offset, 0u);
    ASSERT_EQ(nodes[0].buckets.size(), 1u);
    // All the signatures begin with the same byte and so share a single bucket; what tells them
    // apart is their fourth byte.
    EXPECT_EQ(nodes[0].buckets[0].first, 0xFF);
    std::vector<unsigned char> fourth;
    for (const unsigned char *sig : nodes[0].buckets[0].second) {
        EXPECT_EQ(memcmp(sig, "\xFF\xD8\xFF", 3), 0);
        fourth.push_back(sig[3]);
    }
    // The list order shows the sorting by bytes: the first three are equal, so the fourth bytes
    // have to rise.
    EXPECT_EQ(fourth, std::vector<unsigned char>({0xE0, 0xE1, 0xEC, 0xFE}));
    free(stats);
    free_file_check_index();
    disable_all_file_types();
}

// ---- Carve records and shared checks --------------------------------------

TEST(CarveRecord, ResetClearsAllButBlockSizeAndSpaceExtent)
{
    carve_record_t r;
    // Fills every byte with a non-zero pattern, so that a field the reset forgets shows up as
    // non-zero, and the list pointers are garbage until the reset links the list to itself.
    memset(&r, 0x5A, sizeof(r));
    // The pointer is stored and compared but never followed.
    search_extent_t *space = reinterpret_cast<search_extent_t *>(&r); // any non-null marker
    r.start_space_extent = space;
    r.block_size = 4096;
    reset_carve_record(&r);
    EXPECT_EQ(r.name[0], '\0');
    EXPECT_TRUE(rv_list_empty(&r.extents.list));
    EXPECT_EQ(r.extents.first, 0u);
    EXPECT_EQ(r.extents.last, 0u);
    EXPECT_EQ(r.extents.data, 0u);
    EXPECT_EQ(r.stats, nullptr);
    EXPECT_EQ(r.rvfile, nullptr);
    EXPECT_EQ(r.extension, nullptr);
    EXPECT_EQ(r.data_check_fn, nullptr);
    EXPECT_EQ(r.file_check_fn, nullptr);
    EXPECT_EQ(r.rename_fn, nullptr);
    for (uint64_t v : {r.size, r.bytes_added, r.min_size, r.good_offset, r.error_offset, r.extra_bytes,
                       r.calculated_size, r.resume_offset})
        EXPECT_EQ(v, 0u);
    EXPECT_EQ(r.file_time, 0);
    EXPECT_EQ(r.resume_state, 0);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.block_size, 4096u);
    EXPECT_EQ(r.start_space_extent, space);

    // A whole copy owns its own (empty) extent list.
    r.extents.first = 100;
    r.extents.last = 611;
    // A second extent besides the one built into the record. Without it the list would be empty
    // anyway, and the check on the copy would prove nothing.
    file_extent_t *more = static_cast<file_extent_t *>(calloc(1, sizeof(file_extent_t)));
    rv_list_add_tail(&more->list, &r.extents.list);
    carve_record_t copy;
    // A plain assignment would leave the copy's list pointers aimed at r's nodes. The copy keeps
    // the built-in extent, 100 to 611, but not the one added to the list.
    copy_carve_record(&copy, &r);
    EXPECT_TRUE(rv_list_empty(&copy.extents.list));
    EXPECT_EQ(copy.extents.first, 100u);
    EXPECT_EQ(copy.extents.last, 611u);
    free_carve_record_extents(&r);
    EXPECT_TRUE(rv_list_empty(&r.extents.list));
}

TEST(SharedChecks, CalculatedSizeAndZeroData)
{
    // Result 1 means carry on and 2 means the end is reached. Beyond the calculated size the
    // record is cut back, 300 to 200; exactly at it, or with both at zero, it counts as reached.
    const struct {
        uint64_t size, calculated;
        int result;
        uint64_t after;
    } stops[] = {{100, 200, 1, 100}, {200, 200, 2, 200}, {300, 200, 2, 200}, {0, 0, 2, 0}};
    for (const auto &c : stops) {
        carve_record_t r;
        reset_carve_record(&r);
        r.size = c.size;
        r.calculated_size = c.calculated;
        // Passing no buffer shows that the decision rests on the two sizes in the record alone.
        EXPECT_EQ(stop_at_calculated_size(nullptr, 0, &r), c.result) << c.size;
        EXPECT_EQ(r.size, c.after) << c.size;
    }

    const struct {
        // A file that is too long is cut to the calculated size, while one that is too short is
        // set to 0 rather than kept: 100 of 200 bytes gives 0.
        uint64_t size, calculated, after;
    } fixes[] = {{300, 200, 200}, {200, 200, 200}, {100, 200, 0}};
    for (const auto &c : fixes) {
        carve_record_t r;
        reset_carve_record(&r);
        r.size = c.size;
        r.calculated_size = c.calculated;
        fix_size_to_calculated(&r);
        EXPECT_EQ(r.size, c.after) << c.size;
    }

    std::vector<unsigned char> zeros(1024, 0);
    carve_record_t r;
    reset_carve_record(&r);
    // No bytes at all count as zero data and give 2, the same as a buffer full of zeros.
    EXPECT_EQ(stop_on_zero_data(zeros.data(), 0, &r), 2);
    EXPECT_EQ(stop_on_zero_data(zeros.data(), 1024, &r), 2);
    zeros[1023] = 1;
    EXPECT_EQ(stop_on_zero_data(zeros.data(), 1024, &r), 1);
    // The one non-zero byte is at index 1023, just past the size given here, so it must not be
    // looked at.
    EXPECT_EQ(stop_on_zero_data(zeros.data(), 1023, &r), 2);
}

// In-memory files over a disk of zeros with chosen bytes.
class FileRoutinesTest : public ::testing::Test {
protected:
    // Builds a file of two pieces that are apart on disk, so each test also depends on file
    // offsets being translated. The first piece is 4096 bytes long, which puts the border of the
    // extents on the border of the reads.
    void SetUp() override
    {
        data.assign(65536, 0);
        // The footer at file offsets 100, 4095 (across the first 4096-byte
        // piece boundary) and 9000; the file below maps file offset f to
        // disk offset f for f < 4096 and to f + 8192 after.
        put(100, "\xFF\xD9");
        put(4096 + 8192, "\xD9");
        // First half of the footer at file offset 4095; its second half is file offset 4096 but
        // disk offset 12288. The two bytes are neighbours in the file and not on the disk.
        put(4095, "\xFF");
        put(9000 + 8192, "\xFF\xD9");
        // Line ends for the newline routine at file offsets 20000 and up.
        put(20000 + 8192, "\n");
        put(20100 + 8192, "\r\n");
        put(20200 + 8192, "\r");
        put(20300 + 8192, "x\n");
        // These two newlines test the limit on remaining data: 28672 - 24576 leaves exactly 4096
        // bytes, one offset later leaves 4095.
        put(24576 + 8192, "\n");
        put(24577 + 8192, "\n");
        record = rvtest::make_fake_disk(data);
        disk.reset(new RVDisk(record));
        rvfile_set_disk(disk.get());
        file = rvfopen("f0000000.jpg", "w+b");
        rvfadd_extent(0, 4096, file);
        // Takes a disk offset and a length. The two lengths add up to 4096 + 24576 = 28672, which
        // the next line verifies.
        rvfadd_extent(4096 + 8192, 24576, file); // file size 28672
        ASSERT_EQ(rvfile_size(file), 28672u);
    }
    void TearDown() override
    {
        // Goes backwards through SetUp: the global disk pointer is cleared before the RVDisk it
        // refers to is destroyed, and the record goes last because the RVDisk was made from it.
        rvflist();
        rvfile_set_disk(nullptr);
        disk.reset();
        disk_record_free(record);
    }
    // strlen ends at the first zero, so a zero byte cannot be placed this way; the data is all
    // zeros to start with.
    void put(size_t at, const char *bytes) { memcpy(data.data() + at, bytes, strlen(bytes)); }

    std::vector<uint8_t> data;
    disk_record *record = nullptr;
    std::unique_ptr<RVDisk> disk;
    rvfile_t *file = nullptr;
};

TEST_F(FileRoutinesTest, ReverseSearchFindsTheLastFooterBeforeThePosition)
{
    const unsigned char footer[] = {0xFF, 0xD9};
    // The footer has to begin strictly before the position: from 101 the one at 100 is found, from
    // 100 it is not. A result of 0 stands for nothing found, and a position past the end of the
    // file searches the whole file.
    const struct {
        uint64_t position;
        uint64_t found;
    } cases[] = {
        {28672, 9000}, {9002, 9000}, {9001, 9000}, {9000, 4095}, {8192, 4095},
        {4097, 4095},  {4096, 4095}, {4095, 100},  {102, 100},   {101, 100},
        {100, 0},      {0, 0},       {1 << 20, 9000},
    };
    // A footer that begins before the position counts even when it ends
    // after it (100 begins before 101; 4095 straddles the piece boundary).
    for (const auto &c : cases)
        EXPECT_EQ(rfind_in_file(file, c.position, footer, 2), c.found) << "position " << c.position;

    // A longer footer across the piece boundary.
    const unsigned char tail[] = {0, 0, 0xFF, 0xD9, 0, 0};
    // The pattern begins at 4093, two zeros ahead of the 0xFF at 4095, and needs bytes from both
    // pieces. Starting at 4094 must find it too, although five of its six bytes lie at or behind
    // the position.
    EXPECT_EQ(rfind_in_file(file, 4200, tail, 6), 4093u);
    EXPECT_EQ(rfind_in_file(file, 4094, tail, 6), 4093u);
    EXPECT_EQ(rfind_in_file(nullptr, 4200, tail, 6), 0u);
}

TEST(ReverseSearch, FootersAcrossTheBordersOfLongReads)
{
    // A file longer than several reads: footers straddling 64 KiB borders,
    // false starts of the footer everywhere, and one in the last byte.
    std::vector<uint8_t> data(200000, 0xAB);
    // A 'T' every seven bytes gives the search many places where the first letter fits and the
    // next does not.
    for (size_t i = 0; i < data.size(); i += 7)
        data[i] = 'T';
    // The array has eight bytes with its terminator, so the copies and the search both name a
    // length of 7 to leave it out.
    const char footer[] = "TRAILER";
    for (const size_t at : {1000u, 65533u, 131070u})
        memcpy(data.data() + at, footer, 7);
    disk_record *record = rvtest::make_fake_disk(data);
    std::unique_ptr<RVDisk> disk(new RVDisk(record));
    rvfile_set_disk(disk.get());
    rvfile_t *file = rvfopen("f0000000.pdf", "w+b");
    rvfadd_extent(0, data.size(), file);
    const unsigned char *f = reinterpret_cast<const unsigned char *>(footer);
    const struct {
        uint64_t position;
        uint64_t found;
    } cases[] = {
        {200000, 131070}, {131071, 131070}, {131070, 65533}, {65534, 65533},
        {65533, 1000},    {1001, 1000},     {1000, 0},
    };
    // 65533 + 7 passes 65536 and 131070 + 7 passes 131072, so both footers are split by a 64 KiB
    // border. Each is looked for from one byte behind its start, where it counts, and from the
    // start itself, where it does not.
    for (const auto &c : cases)
        EXPECT_EQ(rfind_in_file(file, c.position, f, 7), c.found) << "position " << c.position;
    rvflist();
    rvfile_set_disk(nullptr);
    disk.reset();
    disk_record_free(record);
}

TEST_F(FileRoutinesTest, CutAtLastFooterKeepsTheLaterOne)
{
    const unsigned char footer[] = {0xFF, 0xD9};
    const unsigned char absent[] = {0xAB, 0xCD, 0xEF};
    // The new size is footer start + footer length + extra. With size 9004 and extra 4 the search
    // starts at 9000, misses the footer there, finds 4095 and gives 4095 + 2 + 4 = 4101. No footer
    // sets the size to 0; an empty one returns 0 but leaves the size alone.
    const struct {
        const char *what;
        uint64_t size;
        const unsigned char *footer;
        uint32_t length, extra;
        uint64_t result, after;
    } cases[] = {
        {"later of several", 28672, footer, 2, 0, 9002, 9002},
        {"with extra bytes", 28672, footer, 2, 5, 9007, 9007},
        {"only before size - extra", 9004, footer, 2, 4, 4101, 4101},
        {"none", 28672, absent, 3, 0, 0, 0},
        {"empty footer", 28672, footer, 0, 0, 0, 28672},
        {"size not above extra", 10, footer, 2, 10, 10, 10},
    };
    for (const auto &c : cases) {
        carve_record_t r;
        reset_carve_record(&r);
        // The search reads through the record's file, and the reset has just cleared that pointer.
        r.rvfile = file;
        r.size = c.size;
        EXPECT_EQ(cut_at_last_footer(&r, c.footer, c.length, c.extra), c.result) << c.what;
        EXPECT_EQ(r.size, c.after) << c.what;
    }
}

TEST_F(FileRoutinesTest, NewlineExtensionByFlags)
{
    const uint32_t kAllNewlines = CARVE_FLAG_LF | CARVE_FLAG_CRLF | CARVE_FLAG_CR;
    // The bytes at the current size decide, and just the kinds of line end named in the flags are
    // taken. At 20100, "\r\n" adds 2 with the CRLF flag but 1 with CR alone, and at 20200 a lone
    // "\r" adds nothing under LF.
    const struct {
        const char *what;
        uint64_t size;
        uint32_t flags;
        uint64_t after;
    } cases[] = {
        {"LF with LF", 20000, CARVE_FLAG_LF, 20001},
        {"LF without LF", 20000, CARVE_FLAG_CRLF | CARVE_FLAG_CR, 20000},
        {"CRLF with CRLF", 20100, CARVE_FLAG_CRLF, 20102},
        {"CRLF with CR only", 20100, CARVE_FLAG_CR, 20101},
        {"CRLF with all flags", 20100, kAllNewlines, 20102},
        {"CR with LF", 20200, CARVE_FLAG_LF, 20200},
        {"CR with CR", 20200, CARVE_FLAG_CR, 20201},
        {"other byte", 20300, kAllNewlines, 20300},
        {"exactly 4096 bytes follow", 24576, CARVE_FLAG_LF, 24577},
        {"fewer than 4096 bytes follow", 24577, CARVE_FLAG_LF, 24577},
        {"at the end", 28672, kAllNewlines, 28672},
    };
    for (const auto &c : cases) {
        carve_record_t r;
        reset_carve_record(&r);
        r.rvfile = file;
        r.size = c.size;
        // Changes the size only if at least 4096 bytes follow it in the file: at 24576 the newline
        // is taken, at 24577 it stays out although the byte there is a newline too.
        extend_size_over_newline(&r, c.flags);
        EXPECT_EQ(r.size, c.after) << c.what;
    }
}

} // namespace
