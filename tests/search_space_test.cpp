// Search-space lists, the header survey with its block-size guess, and the
// removal of used clusters on real FAT, exFAT and NTFS images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "carver/carve_loop.h"
#include "carver/file_formats.h"
#include "carver/filegen.h"
#include "carver/search_space.h"
#include "carver/used_space.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"
#include "disklayer/image/part_record.h"
#include "tests/support/core_support.h"
#include "tests/support/fat_support.h"
#include "tests/support/test_support.h"

namespace {

// Plain copy of one extent, so that whole lists compare with ==. Both bounds are inclusive. The
// marked flag tells only that the extent has stats, not which ones.
struct Ext {
    uint64_t first;
    uint64_t last;
    bool marked;
    uint32_t data;
    bool operator==(const Ext &o) const
    {
        return first == o.first && last == o.last && marked == o.marked && data == o.data;
    }
};

// Gives failure messages a compact form: a marked extent 0 to 99 with data 1 prints as
// [0,99,M,d1], and an empty list prints as nothing.
std::string describe(const std::vector<Ext> &list)
{
    std::ostringstream out;
    for (const Ext &e : list)
        out << "[" << e.first << "," << e.last << (e.marked ? ",M" : "") << ",d" << e.data << "]";
    return out.str();
}

// A file_type_stats_t to use as a header mark.
file_type_stats_t mark_stats = {0, 0, &format_jpg};

// Owns a list head and frees its extents.
class Space {
public:
    // The head has to be initialised before the first add, which links behind mHead.prev.
    Space() { init_search_space(&mHead); }
    ~Space() { free_search_space(&mHead); }
    // No copies: the extents link back to the address of this mHead, and two owners would free the
    // same extents twice.
    Space(const Space &) = delete;
    Space &operator=(const Space &) = delete;

    search_extent_t *head() { return &mHead; }
    // Appends at the end of the list without sorting or checking for overlap, so callers add
    // extents in ascending order. The list owns the result, and the pointer is valid until the
    // extent is removed or the Space is destroyed.
    search_extent_t *add(uint64_t first, uint64_t last, bool marked = false, uint32_t data = 0)
    {
        search_extent_t *e = static_cast<search_extent_t *>(alloc_zeroed_or_exit(sizeof(search_extent_t)));
        e->first = first;
        e->last = last;
        e->stats = marked ? &mark_stats : nullptr;
        e->data = data;
        // In a circular list the head's prev is the last extent, or the head itself while the list
        // is empty, so one call covers both cases.
        link_extent_after(e, mHead.prev);
        return e;
    }
    void add_all(const std::vector<Ext> &list)
    {
        for (const Ext &e : list)
            add(e.first, e.last, e.marked, e.data);
    }
    // Copies the list and checks its links on the way: walking by next, each extent must point
    // back to the one visited before it. Each comparison of extents() in the tests therefore also
    // checks the list's structure.
    std::vector<Ext> extents() const
    {
        std::vector<Ext> out;
        const search_extent_t *prev = &mHead;
        for (const search_extent_t *e = mHead.next; e != &mHead; e = e->next) {
            EXPECT_EQ(e->prev, prev) << "broken back link";
            prev = e;
            out.push_back({e->first, e->last, e->stats != nullptr, e->data});
        }
        // Closes the circle: the head must point back to the last extent visited, or to itself
        // when there was none.
        EXPECT_EQ(mHead.prev, prev) << "broken head link";
        return out;
    }
    // Has no bounds check. An index equal to the number of extents gives the head itself, and a
    // larger one wraps around to the start, so callers must know how many extents there are.
    search_extent_t *nth(size_t index)
    {
        search_extent_t *e = mHead.next;
        while (index-- > 0)
            e = e->next;
        return e;
    }

private:
    // Sentinel of the circular list; it stands for no bytes itself, and a walk ends when it comes
    // back here.
    search_extent_t mHead;
};

TEST(SearchSpace, PartitionAndDiskSpacesStayOnTheDisk)
{
    // The extent ends one byte before the smallest of partition end, shown_size and real_size.
    // With offset 1024 and size 4096 the last byte is 5119; with real_size 8192 a longer partition
    // is cut at 8191. If nothing remains, the list stays empty instead of getting an inverted
    // extent.
    struct Case {
        const char *name;
        uint64_t part_offset, part_size, shown_size, real_size;
        std::vector<Ext> expected;
    } cases[] = {
        {"inside", 1024, 4096, 1 << 20, 1 << 20, {{1024, 5119, false, 0}}},
        {"past real_size", 1024, 1 << 20, 1 << 21, 8192, {{1024, 8191, false, 0}}},
        {"past shown_size", 0, 1 << 20, 4096, 8192, {{0, 4095, false, 0}}},
        {"empty partition", 512, 0, 8192, 8192, {}},
        {"beyond the disk", 16384, 512, 8192, 8192, {}},
    };
    for (const Case &c : cases) {
        disk_record disk;
        memset(&disk, 0, sizeof(disk));
        disk.shown_size = c.shown_size;
        disk.real_size = c.real_size;
        part_record part = fattest::make_record(c.part_offset, c.part_size);
        Space space;
        new_search_space_part(space.head(), &disk, &part);
        EXPECT_EQ(space.extents(), c.expected) << c.name << ": " << describe(space.extents());
    }
    disk_record disk;
    memset(&disk, 0, sizeof(disk));
    disk.real_size = 10000;
    // Larger than real_size, so that the expected last byte, 9999, can only come from real_size.
    disk.shown_size = 20000;
    Space whole;
    new_search_space_disk(whole.head(), &disk);
    EXPECT_EQ(whole.extents(), (std::vector<Ext>{{0, 9999, false, 0}}));
}

TEST(SearchSpace, RemoveRangeCutsSplitsAndDropsExtents)
{
    // Both ends of the removed range are inclusive. A mark belongs to the first byte of an extent:
    // cutting 100-199 out of a marked 0-999 leaves the mark on 0-99, while the tail from 200 loses
    // it but keeps its data flag. The last case ends at UINT64_MAX, where last + 1 would wrap to
    // 0, so a removal must not depend on that sum.
    struct Case {
        const char *name;
        std::vector<Ext> start;
        uint64_t first, last;
        std::vector<Ext> expected;
    } cases[] = {
        {"split inside", {{0, 999, true, 1}}, 100, 199, {{0, 99, true, 1}, {200, 999, false, 1}}},
        {"cut at start loses mark", {{0, 999, true, 1}}, 0, 99, {{100, 999, false, 1}}},
        {"cut at end keeps mark", {{0, 999, true, 0}}, 900, 2000, {{0, 899, true, 0}}},
        {"whole extent", {{0, 99, false, 0}, {100, 199, true, 0}, {200, 299, false, 0}}, 100, 199,
         {{0, 99, false, 0}, {200, 299, false, 0}}},
        {"spans three",
         {{0, 99, false, 0}, {200, 299, true, 0}, {400, 499, false, 0}},
         50, 449,
         {{0, 49, false, 0}, {450, 499, false, 0}}},
        {"touches nothing", {{0, 99, false, 0}, {200, 299, false, 0}}, 100, 199,
         {{0, 99, false, 0}, {200, 299, false, 0}}},
        {"last below first", {{0, 99, false, 0}}, 50, 49, {{0, 99, false, 0}}},
        {"single byte", {{0, 99, false, 0}}, 0, 0, {{1, 99, false, 0}}},
        {"to the top of the range", {{0, UINT64_MAX - 1, false, 0}}, 10, UINT64_MAX,
         {{0, 9, false, 0}}},
    };
    for (const Case &c : cases) {
        Space space;
        space.add_all(c.start);
        remove_space_range(space.head(), c.first, c.last);
        EXPECT_EQ(space.extents(), c.expected) << c.name << ": " << describe(space.extents());
    }
}

// Byte-level model of a list: removal with or without the cursor must give
// exactly the bytes the model keeps, in any order of ranges.
TEST(SearchSpace, CursorRemovalMatchesByteModel)
{
    // Small enough to keep one flag per byte and to compare all of them after each round.
    const uint64_t universe = 20000;
    // The fixed seed makes the generator produce the same numbers on each run, so a round that
    // fails can be repeated.
    std::mt19937 random(1234);
    for (int round = 0; round < 40; round++) {
        std::vector<bool> kept(universe, false);
        Space space;
        uint64_t at = random() % 50;
        while (at < universe) {
            const uint64_t length = 1 + random() % 400;
            const uint64_t last = std::min(universe - 1, at + length - 1);
            space.add(at, last);
            for (uint64_t b = at; b <= last; b++)
                kept[b] = true;
            // Leaves at least one byte free between two extents: after a last byte of 99 the next
            // extent starts at 101 or later.
            at = last + 2 + random() % 60;
        }
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        uint64_t from = random() % 30;
        while (from < universe) {
            const uint64_t length = 1 + random() % 300;
            ranges.push_back({from, std::min(universe - 1, from + length - 1)});
            // Steps past the range just made, so ranges don't overlap, though they may touch when
            // the random part is 0. With up to 300 bytes each, a range can lie inside an extent,
            // cover a gap or reach over several extents.
            from += length + random() % 200;
        }
        const bool shuffled = round % 4 == 3;
        if (shuffled)
            std::shuffle(ranges.begin(), ranges.end(), random);
        // One cursor serves all ranges of a round. It starts as null and is handed over by
        // address, so the call can carry its place in the list from one range to the next.
        search_extent_t *cursor = nullptr;
        for (const auto &r : ranges) {
            // Even rounds go through the cursor, odd rounds through the plain call; both are held
            // to the same model.
            if (round % 2 == 0)
                remove_space_range_from(space.head(), &cursor, r.first, r.second);
            else
                remove_space_range(space.head(), r.first, r.second);
            // The range was cut to universe - 1 when it was made, so the index stays inside the
            // vector.
            for (uint64_t b = r.first; b <= r.second; b++)
                kept[b] = false;
        }
        std::vector<bool> listed(universe, false);
        uint64_t previous_last = 0;
        // Needed because previous_last has no meaning before the first extent, which may itself
        // start at 0.
        bool first_extent = true;
        for (const Ext &e : space.extents()) {
            // An inverted extent would list no bytes in the loop below and so pass the comparison
            // unnoticed.
            ASSERT_LE(e.first, e.last) << "round " << round;
            if (!first_extent) {
                // Overlap needs its own check, since setting a flag twice leaves no trace in
                // listed. Extents that merely touch are accepted. ASSERT ends the test at the
                // first bad pair.
                ASSERT_GT(e.first, previous_last) << "round " << round << ": order or overlap";
            }
            first_extent = false;
            previous_last = e.last;
            for (uint64_t b = e.first; b <= e.last; b++)
                listed[b] = true;
        }
        EXPECT_EQ(listed, kept) << "round " << round << (shuffled ? " (shuffled)" : "");
    }
}

TEST(SearchSpace, BlockSizeGuessFromHeaderMarks)
{
    // The guess is the largest size at which the marks leave the same remainder. Marks at 4096,
    // 12288 and 20480 all leave 4096 modulo 8192, but modulo 16384 the second leaves 12288, so the
    // answer is 8192. If they disagree even at the smallest size, that size comes back with
    // remainder 0. Without marks the guess is 65536 and the remainder comes from the start of the
    // first extent; an empty list gives the smallest size.
    struct Case {
        const char *name;
        std::vector<Ext> list;
        uint32_t smallest;
        uint32_t block_size;
        uint64_t remainder;
    } cases[] = {
        {"empty list", {}, 512, 512, 0},
        {"no marks", {{4096, 99999, false, 0}}, 512, 65536, 4096},
        {"8192 at 4096",
         {{0, 4095, false, 0}, {4096, 12287, true, 1}, {12288, 20479, true, 1}, {20480, 30000, true, 1}},
         512, 8192, 4096},
        {"2048 at 1000", {{0, 999, false, 0}, {1000, 3047, true, 1}, {3048, 9000, true, 1}}, 512, 2048, 1000},
        {"down to the smallest", {{0, 511, true, 1}, {512, 1023, true, 1}, {1100, 5000, true, 1}}, 512, 512,
         0},
        {"one mark", {{0, 99, false, 0}, {65536 + 4096, 200000, true, 1}}, 512, 32768, 4096},
    };
    for (const Case &c : cases) {
        Space space;
        space.add_all(c.list);
        // No case expects 77, so a remainder that is left unwritten shows up, for the empty list
        // as well.
        uint64_t remainder = 77;
        const uint32_t size = guess_block_size(space.head(), c.smallest, &remainder);
        EXPECT_EQ(size, c.block_size) << c.name;
        EXPECT_EQ(remainder, c.remainder) << c.name;
    }
}

TEST(SearchSpace, AlignmentRaisesStartsAndDropsEmptyExtents)
{
    // A start moves up to the next position that leaves the given remainder, while the end stays.
    // In the "remainder" case 13288 modulo 4096 is 1000, so 0 becomes 1000; from 12000 the next
    // position is 13288, past the end at 12100, and the extent goes. In the last case rounding up
    // would wrap past UINT64_MAX, and the extent must go rather than start near 0.
    struct Case {
        const char *name;
        std::vector<Ext> list;
        uint32_t block_size;
        uint64_t remainder;
        std::vector<Ext> expected;
    } cases[] = {
        {"raise to 1024", {{1000, 1500, false, 0}}, 512, 0, {{1024, 1500, false, 0}}},
        {"removed", {{1030, 1500, false, 0}}, 1024, 0, {}},
        {"already aligned", {{2048, 4095, true, 1}}, 1024, 0, {{2048, 4095, true, 1}}},
        {"remainder", {{0, 9999, false, 0}, {12000, 12100, false, 0}}, 4096, 1000 + 4096 * 3,
         {{1000, 9999, false, 0}}},
        {"remainder beyond start", {{1200, 9999, false, 0}}, 1024, 1100, {{2124, 9999, false, 0}}},
        {"near the top", {{UINT64_MAX - 100, UINT64_MAX, false, 0}}, 4096, 0, {}},
    };
    for (const Case &c : cases) {
        Space space;
        space.add_all(c.list);
        align_search_space(c.block_size, space.head(), c.remainder);
        EXPECT_EQ(space.extents(), c.expected) << c.name << ": " << describe(space.extents());
    }
}

TEST(SearchSpace, SplitAtHeader)
{
    // An offset on the first byte needs no split: the extent itself takes the mark. Further
    // inside, the part from the offset on becomes a new marked extent and is returned. An offset
    // outside the extent changes nothing and returns the extent passed in.
    struct Case {
        const char *name;
        uint64_t offset;
        std::vector<Ext> expected;
        size_t returned; // index of the returned extent
    } cases[] = {
        {"at start", 1000, {{1000, 4999, true, 1}}, 0},
        {"inside", 3000, {{1000, 2999, false, 0}, {3000, 4999, true, 1}}, 1},
        {"last byte", 4999, {{1000, 4998, false, 0}, {4999, 4999, true, 1}}, 1},
        {"before", 999, {{1000, 4999, false, 0}}, 0},
        {"after", 5000, {{1000, 4999, false, 0}}, 0},
    };
    for (const Case &c : cases) {
        Space space;
        space.add(1000, 4999);
        search_extent_t *result = split_at_header(space.nth(0), c.offset, &mark_stats);
        EXPECT_EQ(space.extents(), c.expected) << c.name << ": " << describe(space.extents());
        // Compares addresses, so the result must be the extent in the list and not one with equal
        // contents.
        EXPECT_EQ(result, space.nth(c.returned)) << c.name;
    }
    // A null extent is accepted and handed back as null.
    EXPECT_EQ(split_at_header(nullptr, 0, &mark_stats), nullptr);
}

// The one splice of the list: the tail takes the mark and data flag given,
// the head keeps its own, and every link stays consistent.
TEST(SearchSpace, SplitAndUnlinkKeepTheListWellFormed)
{
    // The offset becomes the first byte of the tail, so 1001 is the lowest that still leaves a
    // head, here the single byte 1000, and 4999 the highest that leaves a tail.
    struct Case {
        const char *name;
        uint64_t offset;
        bool marked;
        uint32_t data;
        std::vector<Ext> expected;
    } cases[] = {
        {"data tail", 3000, false, EXTENT_DATA, {{1000, 2999, true, 0}, {3000, 4999, false, 1}, {6000, 6999, false, 0}}},
        {"marked last byte", 4999, true, 0, {{1000, 4998, true, 0}, {4999, 4999, true, 0}, {6000, 6999, false, 0}}},
        {"second byte", 1001, false, 0, {{1000, 1000, true, 0}, {1001, 4999, false, 0}, {6000, 6999, false, 0}}},
    };
    for (const Case &c : cases) {
        Space space;
        space.add(1000, 4999, true);
        // A following extent shows that the links beyond the new tail are right too, both after
        // the split and after the unlink.
        space.add(6000, 6999);
        search_extent_t *tail = split_extent(space.nth(0), c.offset, c.marked ? &mark_stats : nullptr, c.data);
        EXPECT_EQ(tail, space.nth(1)) << c.name;
        EXPECT_EQ(space.extents(), c.expected) << c.name << ": " << describe(space.extents());
        // Unlinking leaves the memory to the caller. It has to come before free, because extents()
        // and the destructor of Space still walk the list.
        unlink_extent(tail);
        free(tail);
        std::vector<Ext> left = c.expected;
        // The tail is the second of the three extents, so dropping index 1 gives the list that
        // must remain. The head stays cut at the offset; unlinking does not join it up again.
        left.erase(left.begin() + 1);
        EXPECT_EQ(space.extents(), left) << c.name << " after unlink: " << describe(space.extents());
    }
}

TEST(SearchSpace, BackToHeaderLimits)
{
    // The search goes back from the current extent to the nearest marked one before it; a mark on
    // the current extent itself doesn't count. Nine unmarked extents in between are allowed, ten
    // are not. Bytes are limited as well: the extent from 10 to 0x40000009 holds 0x40000000 bytes,
    // and that single one is enough for -1.
    struct Case {
        const char *name;
        std::vector<Ext> list; // the last extent is the current one
        int result;
        size_t moved_to; // index of the new current extent when 0
    } cases[] = {
        {"previous marked", {{0, 99, true, 1}, {100, 199, false, 0}}, 0, 0},
        {"nine unmarked between",
         {{0, 9, true, 1}, {10, 19, false, 0}, {20, 29, false, 0}, {30, 39, false, 0}, {40, 49, false, 0},
          {50, 59, false, 0}, {60, 69, false, 0}, {70, 79, false, 0}, {80, 89, false, 0}, {90, 99, false, 0},
          {100, 109, false, 0}},
         0, 0},
        {"ten unmarked between",
         {{0, 9, true, 1}, {10, 19, false, 0}, {20, 29, false, 0}, {30, 39, false, 0}, {40, 49, false, 0},
          {50, 59, false, 0}, {60, 69, false, 0}, {70, 79, false, 0}, {80, 89, false, 0}, {90, 99, false, 0},
          {100, 109, false, 0}, {110, 119, false, 0}},
         -1, 0},
        {"unmarked bytes past the limit", {{0, 9, true, 1}, {10, 0x40000009, false, 0}, {0x50000000, 0x50000010, false, 0}},
         -1, 0},
        {"no mark at all", {{0, 9, false, 0}, {10, 19, false, 0}}, -1, 0},
        {"current only", {{0, 9, true, 1}}, -1, 0},
    };
    for (const Case &c : cases) {
        Space space;
        space.add_all(c.list);
        search_extent_t *current = space.nth(c.list.size() - 1);
        search_extent_t *const before = current;
        // Not the start of any extent above, so a failed search that still writes the offset is
        // noticed.
        uint64_t offset = 123456;
        const int result = back_to_header(space.head(), &current, &offset);
        EXPECT_EQ(result, c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(current, space.nth(c.moved_to)) << c.name;
            EXPECT_EQ(offset, c.list[c.moved_to].first) << c.name;
        } else {
            // On -1 both the current extent and the offset must be as before, so the caller can go
            // on from where it was.
            EXPECT_EQ(current, before) << c.name;
            EXPECT_EQ(offset, 123456u) << c.name;
        }
    }
}

TEST(SearchSpace, ForgetKeepsTenThousandBehindTheCursor)
{
    // Extent i starts at 10 * i. With the cursor at index 10005, five extents lie beyond the 10000
    // kept behind it, so indexes 0 to 4 go, the list starts at 50, and the cursor's extent is
    // found at index 10000.
    Space space;
    for (uint64_t i = 0; i < 10010; i++)
        space.add(i * 10, i * 10 + 4);
    search_extent_t *current = space.nth(10005);
    forget_searched_space(space.head(), current);
    const std::vector<Ext> left = space.extents();
    // ASSERT rather than EXPECT, because front() on an empty vector and nth() past the end are not
    // valid.
    ASSERT_EQ(left.size(), 10005u);
    EXPECT_EQ(left.front().first, 50u);
    EXPECT_EQ(space.nth(10000), current);
}

TEST(SearchSpace, ReportCountsMarksAsRejectedAndListsExtents)
{
    file_type_stats_t stats[2] = {{0, 0, &format_jpg}, {0, 0, nullptr}};
    file_type_stats_t no_format = {0, 0, nullptr};
    // Listed numbers are byte positions divided by the sector size: 2048-3071 prints as 4-5 and
    // 4096-4100 as 8-8, with a star at the current extent. Marked extents count as files, unmarked
    // ones as unknown data. In the quiet case 1024 + 5 unmarked bytes give 2 sectors, as the part
    // below a full sector is dropped.
    struct Case {
        const char *name;
        int keep;
        int verbosity;
        std::string expected;
    } cases[] = {
        {"quiet, saved", 1, 0, "2 sectors contains unknown data, 1 invalid files found but saved.\n"},
        {"listed, rejected", 0, 1,
         "0-1: jpg\n* 4-5: (null)\n8-8: (null)\n2 sectors contains unknown data, 2 invalid files found and rejected.\n"},
    };
    for (const Case &c : cases) {
        Space space;
        search_extent_t *marked = space.add(0, 1023, true, 1);
        // Replaces the shared mark_stats, so that the count of rejected files can be read from an
        // object local to this test.
        marked->stats = &stats[0];
        search_extent_t *current = space.add(2048, 3071);
        // Marked only in the listing case, where its stats are then swapped for ones without a
        // format. That covers a mark with no format name, printed as (null) just like an unmarked
        // extent.
        search_extent_t *unformatted = space.add(4096, 4100, c.verbosity > 0, 0);
        if (c.verbosity > 0)
            unformatted->stats = &no_format;
        // Both cases use the same stats object, and the report adds to it.
        stats[0].rejected = 0;
        fattest::LogCapture log;
        report_search_space(space.head(), current, 512, c.keep, c.verbosity);
        EXPECT_EQ(log.text(), c.expected) << c.name;
        // The count goes up in both cases, so keeping the invalid files changes the wording of the
        // report but not the statistics.
        EXPECT_EQ(stats[0].rejected, 1u) << c.name;
    }
}

// ---- Header survey and the block size it implies ----

using coretest::EnabledFormats;

// The header survey of a pass over a 1 MiB sparse disk holding pieces, with
// only JPEG enabled; everything is freed with it.
struct SurveyRun {
    // The format choice is made in the initialiser list, ahead of start_carve_pass, which is given
    // the enable table. The search space must hold the partition before the survey runs, since the
    // survey places its marks in that list.
    explicit SurveyRun(const std::map<uint64_t, std::vector<uint8_t>> &pieces)
        : disk(coretest::make_sparse_disk(1 << 20, pieces)), part(fattest::make_record(0, 1 << 20)),
          formats({"jpg"})
    {
        coretest::start_carve_pass(&options, &params, disk, &part, 512, file_type_enable_table);
        // Set after start_carve_pass, which receives the options by pointer and may write to them.
        options.verbosity = 0;
        new_search_space_part(space.head(), disk, &part);
        survey_first_headers(&params, &options, space.head());
    }
    // The body runs before the destructors of the members, so the extents in space are freed after
    // the statistics and the disk are gone.
    ~SurveyRun()
    {
        free(params.stats);
        free_file_check_index();
        disk_record_free(disk);
    }
    disk_record *disk;
    part_record part;
    EnabledFormats formats;
    carve_options options;
    carve_pass_params params;
    Space space;
};

TEST(SearchSpace, SurveyMarksFirstHeadersAndGuessesBlockSize)
{
    const std::vector<uint8_t> jpeg = coretest::make_jpeg(48, 32, 7);
    if (jpeg.empty())
        GTEST_SKIP() << "cjpeg not available";
    // Keeps each image shorter than the 8 KiB between the headers of the first case, so that no
    // piece runs into the next.
    ASSERT_LT(jpeg.size(), 8192u);
    // For the odd spacing the headers lie at 4096, 10240 and 18432. Modulo 4096 the second leaves
    // 2048 and the first 0; modulo 2048 all leave 0, hence block size 2048 with remainder 0.
    struct Case {
        const char *name;
        std::vector<uint64_t> headers;
        uint32_t block_size;
        uint64_t remainder;
    } cases[] = {
        {"every 8 KiB from 4 KiB", {4096, 12288, 20480}, 8192, 4096},
        {"odd spacing", {4096, 4096 + 3 * 2048, 4096 + 7 * 2048}, 2048, 0},
        {"one header", {65536 * 3 + 1024}, 32768, 1024},
    };
    for (const Case &c : cases) {
        std::map<uint64_t, std::vector<uint8_t>> pieces;
        for (uint64_t h : c.headers)
            pieces[h] = jpeg;
        SurveyRun run(pieces);
        EXPECT_EQ(run.params.found_headers, c.headers.size()) << c.name;
        std::vector<uint64_t> marks;
        for (const Ext &e : run.space.extents())
            if (e.marked)
                marks.push_back(e.first);
        // Compares positions as well as the number: a mark must start exactly at the header's
        // offset, in ascending order.
        EXPECT_EQ(marks, c.headers) << c.name;
        uint64_t remainder = 0;
        EXPECT_EQ(guess_block_size(run.space.head(), 512, &remainder), c.block_size) << c.name;
        EXPECT_EQ(remainder, c.remainder) << c.name;
    }
}

TEST(SearchSpace, SurveyStopsAfterTenHeaders)
{
    const std::vector<uint8_t> jpeg = coretest::make_jpeg(16, 16, 3);
    if (jpeg.empty())
        GTEST_SKIP() << "cjpeg not available";
    std::map<uint64_t, std::vector<uint8_t>> pieces;
    // Fourteen headers, 16 KiB apart, are more than the survey takes; the last starts at 212992,
    // well inside the 1 MiB disk.
    for (uint64_t i = 0; i < 14; i++)
        pieces[i * 16384] = jpeg;
    SurveyRun run(pieces);
    EXPECT_EQ(run.params.found_headers, 10u);
    size_t marks = 0;
    for (const Ext &e : run.space.extents())
        marks += e.marked ? 1 : 0;
    EXPECT_EQ(marks, 10u);
}

// ---- Used-space removal on real file systems ----

// Bytes of whole clusters [origin + k * cluster, ...) of count clusters that
// the list still holds, in clusters; partial clusters are an error.
uint64_t listed_clusters(Space &space, uint64_t origin, uint64_t cluster, uint64_t count, std::string *error)
{
    // Exclusive end of the cluster area. Extents are clipped to it, so listed bytes before the
    // first cluster or behind the last one don't enter the count.
    const uint64_t end = origin + count * cluster;
    uint64_t bytes = 0;
    for (const Ext &e : space.extents()) {
        const uint64_t from = std::max(e.first, origin);
        const uint64_t to = std::min(e.last + 1, end);
        if (from >= to)
            continue;
        // The division at the end would hide a cluster that is listed only in part, so callers
        // must check that error is still empty. If several extents cut a cluster, the last one is
        // reported.
        if ((from - origin) % cluster != 0 || (to - origin) % cluster != 0)
            *error = "extent [" + std::to_string(e.first) + "," + std::to_string(e.last) + "] cuts a cluster";
        bytes += to - from;
    }
    return bytes / cluster;
}

// Reads the number that follows the key: "Free Clusters: 120" gives 120, as stoull skips the
// blanks and stops at the first character that is not a digit. UINT64_MAX stands for a missing
// key; a key without a number behind it makes stoull throw.
uint64_t number_after(const std::string &text, const std::string &key)
{
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return UINT64_MAX;
    return std::stoull(text.substr(at + key.size()));
}

TEST(UsedSpace, FatImagesLeaveExactlyTheFreeClusters)
{
    if (!rvtest::have_tool("mkfs.vfat") || !rvtest::have_tool("mcopy") || !rvtest::have_tool("fsck.fat"))
        GTEST_SKIP() << "mkfs.vfat, mtools or fsck.fat not available";
    // The cases cover the three widths of FAT entry. In the last one -a turns off the alignment
    // done by mkfs.vfat, and the file system starts 1 MiB into the disk, so positions relative to
    // the partition would differ from the expected ones.
    struct Case {
        const char *name;
        const char *mkfs;
        uint64_t image_size;
        uint32_t type;
        uint64_t part_offset;
    } cases[] = {
        {"FAT12", "-F 12 -s 2", 4 << 20, UP_FAT12, 0},
        {"FAT16", "-F 16 -s 4", 32 << 20, UP_FAT16, 0},
        {"FAT32", "-F 32 -s 1", 40 << 20, UP_FAT32, 0},
        {"FAT32 unaligned at 1 MiB", "-F 32 -s 8 -a", 300 << 20, UP_FAT32, 1 << 20},
    };
    for (const Case &c : cases) {
        rvtest::TempDir dir;
        const std::string fs = dir.file("fs.img");
        ASSERT_EQ(rvtest::run("truncate -s " + std::to_string(c.image_size) + " '" + fs + "' && mkfs.vfat " +
                              c.mkfs + " '" + fs + "'"),
                  0)
            << c.name;
        // Files of several sizes, some deleted, so that used runs are broken up.
        for (int i = 0; i < 12; i++) {
            const std::string file = dir.file("f" + std::to_string(i));
            rvtest::write_file(file, rvtest::pattern_bytes(1000 + i * 3700, i));
            ASSERT_EQ(rvtest::run("mcopy -i '" + fs + "' '" + file + "' ::/f" + std::to_string(i)), 0) << c.name;
        }
        // Deletes files 1, 4, 7 and 10, which leaves free clusters between used ones.
        for (int i = 1; i < 12; i += 3)
            ASSERT_EQ(rvtest::run("mdel -i '" + fs + "' ::/f" + std::to_string(i)), 0) << c.name;
        // "N files, used/total clusters"
        const std::string report = fattest::run_output("fsck.fat -n -v '" + fs + "' 2>&1");
        // Searched from the end, because the path of the image holds slashes too. From "12 files,
        // 90/2000 clusters" the text after the comma gives 90 used and the text after the slash
        // 2000 in total.
        const size_t slash = report.rfind('/');
        const size_t comma = report.rfind(", ", slash);
        ASSERT_NE(slash, std::string::npos) << c.name << ": " << report;
        const uint64_t used = std::stoull(report.substr(comma + 2));
        const uint64_t total = std::stoull(report.substr(slash + 1));

        std::string image = fs;
        if (c.part_offset != 0) {
            image = dir.file("disk.img");
            // dd counts seek in blocks of 1 MiB, so part_offset must be a whole number of MiB.
            // Without notrunc, dd would cut the disk file down to the end of what it writes.
            ASSERT_EQ(rvtest::run("truncate -s " + std::to_string(c.image_size + c.part_offset) + " '" + image +
                                  "' && dd if='" + fs + "' of='" + image + "' bs=1M seek=" +
                                  std::to_string(c.part_offset >> 20) + " conv=notrunc,sparse status=none"),
                      0);
        }
        // Read from the bare file system rather than from the disk image, so the boot sector is at
        // offset 0 in every case.
        const std::vector<uint8_t> boot = rvtest::read_file(fs);
        const uint32_t b = le16(&boot[11]);
        const uint32_t s = boot[13];
        const uint32_t r = le16(&boot[14]);
        const uint32_t n = boot[16];
        const uint32_t e = le16(&boot[17]);
        // The total and the FAT length each have an older 16-bit field and a 32-bit one; a 0 in
        // the short field means that the long one holds the value.
        const uint32_t t = le16(&boot[19]) ? le16(&boot[19]) : le32(&boot[32]);
        const uint32_t f = le16(&boot[22]) ? le16(&boot[22]) : le32(&boot[36]);
        // First data sector, counted from the start of the partition: reserved sectors, all FATs,
        // then the root directory at 32 bytes per entry, rounded up to whole sectors. FAT32 has 0
        // root entries, and the last term becomes (b - 1) / b = 0.
        const uint64_t data_start = (uint64_t)n * f + r + ((uint64_t)e * 32 + b - 1) / b;
        const uint64_t count = (t - data_start) / s;
        // The count calculated here is later the limit for listed_clusters, so it is first checked
        // against the total that fsck.fat reports.
        ASSERT_EQ(count, total) << c.name;

        fattest::Disk disk = fattest::open_image(image);
        ASSERT_TRUE(disk) << c.name;
        part_record part = fattest::make_record(c.part_offset, c.image_size);
        part.upart_type = c.type;
        Space space;
        new_search_space_part(space.head(), disk.get(), &part);
        uint64_t origin = 0;
        // Returns the cluster size in bytes and sets origin to the byte of the first cluster,
        // counted on the disk and not in the partition.
        const uint32_t cluster = remove_used_space_aligned(disk.get(), &part, space.head(), &origin);
        EXPECT_EQ(cluster, b * s) << c.name;
        EXPECT_EQ(origin, c.part_offset + data_start * b) << c.name;
        std::string error;
        EXPECT_EQ(listed_clusters(space, origin, cluster, count, &error), total - used) << c.name;
        EXPECT_EQ(error, "") << c.name;
        const std::vector<Ext> left = space.extents();
        ASSERT_FALSE(left.empty()) << c.name;
        // The start of the list depends on the type. With FAT32 the area before the clusters stays
        // in it, so its first extent starts with the partition; with FAT12 and FAT16 that area is
        // taken out.
        if (c.type == UP_FAT32) {
            EXPECT_EQ(left.front().first, c.part_offset) << c.name << ": reserved area and FATs stay";
        } else {
            EXPECT_GE(left.front().first, c.part_offset + data_start * b) << c.name << ": system area removed";
        }
    }
}

TEST(UsedSpace, ExfatImageLeavesExactlyTheFreeClusters)
{
    if (!rvtest::have_tool("mkfs.exfat") || !rvtest::have_tool("dump.exfat"))
        GTEST_SKIP() << "mkfs.exfat or dump.exfat not available";
    rvtest::TempDir dir;
    const std::string fs = dir.file("exfat.img");
    // 512-byte clusters make the allocation bitmap long compared with a cluster: 64 MiB has at
    // most 131072 of them, which takes up to 16 KiB of bitmap.
    ASSERT_EQ(rvtest::run("truncate -s 64M '" + fs + "' && mkfs.exfat -c 512 '" + fs + "'"), 0);
    const std::string report = fattest::run_output("dump.exfat '" + fs + "' 2>&1");
    const uint64_t free_clusters = number_after(report, "Free Clusters:");
    ASSERT_NE(free_clusters, UINT64_MAX) << report;

    const std::vector<uint8_t> boot = fattest::read_range(fs, 0, 512);
    // Boot sector fields: the start of the cluster heap in sectors at 88, the cluster count at 92,
    // and at 108 and 109 the sector size and the sectors per cluster as powers of two. Shifts of 9
    // and 0 give 512-byte clusters.
    const uint64_t heap = le32(&boot[88]);
    const uint64_t count = le32(&boot[92]);
    const uint32_t cluster_size = 1u << (boot[108] + boot[109]);
    // More clusters than one bitmap cluster describes: the walk follows the
    // bitmap's chain.
    ASSERT_GT(count, 8ull * cluster_size);

    fattest::Disk disk = fattest::open_image(fs);
    part_record part = fattest::make_record(0, 64 << 20);
    part.upart_type = UP_EXFAT;
    Space space;
    new_search_space_part(space.head(), disk.get(), &part);
    uint64_t origin = 0;
    EXPECT_EQ(remove_used_space_aligned(disk.get(), &part, space.head(), &origin), cluster_size);
    // The heap start is given in sectors, and the sector shift turns it into bytes. The partition
    // starts at 0, so nothing is added.
    EXPECT_EQ(origin, heap << boot[108]);
    std::string error;
    EXPECT_EQ(listed_clusters(space, origin, cluster_size, count, &error), free_clusters);
    EXPECT_EQ(error, "");
}

TEST(UsedSpace, NtfsImageLeavesExactlyTheFreeClusters)
{
    if (!rvtest::have_tool("mkntfs") || !rvtest::have_tool("ntfsinfo") || !rvtest::have_tool("ntfscp"))
        GTEST_SKIP() << "ntfs-3g tools not available";
    struct Case {
        const char *name;
        uint64_t size;
        const char *cluster;
        int files;
    } cases[] = {
        {"4 KiB clusters with files", 24 << 20, "4096", 5},
        {"512-byte clusters (more than one bitmap window)", 8 << 20, "512", 2},
    };
    for (const Case &c : cases) {
        rvtest::TempDir dir;
        const std::string fs = dir.file("ntfs.img");
        ASSERT_EQ(rvtest::run("truncate -s " + std::to_string(c.size) + " '" + fs + "' && mkntfs -F -q -c " +
                              c.cluster + " '" + fs + "'"),
                  0)
            << c.name;
        // Files of growing size, 5000 bytes and then 70000 more each time, put used clusters
        // beside those of the file system's own metadata.
        for (int i = 0; i < c.files; i++) {
            const std::string file = dir.file("n" + std::to_string(i));
            rvtest::write_file(file, rvtest::pattern_bytes(5000 + i * 70000, i + 10));
            ASSERT_EQ(rvtest::run("ntfscp '" + fs + "' '" + file + "' /n" + std::to_string(i)), 0) << c.name;
        }
        const std::string report = fattest::run_output("ntfsinfo -m '" + fs + "' 2>&1");
        const uint64_t free_clusters = number_after(report, "Free Clusters:");
        const uint64_t volume_clusters = number_after(report, "Volume Size in Clusters:");
        ASSERT_NE(free_clusters, UINT64_MAX) << report;

        fattest::Disk disk = fattest::open_image(fs);
        part_record part = fattest::make_record(0, c.size);
        part.upart_type = UP_NTFS;
        Space space;
        new_search_space_part(space.head(), disk.get(), &part);
        const uint32_t cluster_size = static_cast<uint32_t>(std::stoul(c.cluster));
        EXPECT_EQ(remove_used_space(disk.get(), &part, space.head()), cluster_size) << c.name;
        std::string error;
        // The origin is 0 because NTFS numbers its clusters from the start of the volume, boot
        // sector included.
        EXPECT_EQ(listed_clusters(space, 0, cluster_size, volume_clusters, &error), free_clusters) << c.name;
        EXPECT_EQ(error, "") << c.name;
    }
}

// Boot data that does not read or makes no sense gives 0 and keeps the list
// (or, for a FAT with sizes that fit nothing, the cluster size and no runaway
// walk).
TEST(UsedSpace, UnreadableOrDamagedFileSystemsKeepTheSpace)
{
    rvtest::TempDir dir;
    // Without mkfs.exfat only the exFAT images are left out; the other cases need no tool and
    // still run.
    const bool have_exfat = rvtest::have_tool("mkfs.exfat");
    std::vector<uint8_t> exfat_no_bitmap;
    if (have_exfat) {
        const std::string fs = dir.file("exfat.img");
        ASSERT_EQ(rvtest::run("truncate -s 8M '" + fs + "' && mkfs.exfat '" + fs + "'"), 0);
        exfat_no_bitmap = rvtest::read_file(fs);
        const uint64_t root = le32(&exfat_no_bitmap[96]);
        // Cluster numbers start at 2, so the root directory lies root - 2 clusters into the heap.
        // The inner shift turns clusters into sectors, the outer one sectors into bytes.
        const uint64_t root_at = (le32(&exfat_no_bitmap[88]) + ((root - 2) << exfat_no_bitmap[109]))
                                 << exfat_no_bitmap[108];
        const uint32_t cluster_size = 1u << (exfat_no_bitmap[108] + exfat_no_bitmap[109]);
        // Directory entries are 32 bytes long, and 0x81 is the type of the allocation bitmap
        // entry. Clearing the top bit, which says that an entry is in use, makes the bitmap
        // impossible to find while the rest of the volume stays as it was.
        for (uint64_t i = root_at; i < root_at + cluster_size; i += 32)
            if (exfat_no_bitmap[i] == 0x81)
                exfat_no_bitmap[i] = 0x01;
    }
    std::vector<uint8_t> exfat_huge_count;
    if (have_exfat) {
        // Read again from the file, because the copy above no longer has its bitmap entry.
        exfat_huge_count = rvtest::read_file(dir.file("exfat.img"));
        put_le32(&exfat_huge_count[92], 0xFFFFFF00);
    }
    // Base for the two damaged FAT images below. The two-byte fields are little-endian: 0x0200
    // bytes per sector and 0x0800 sectors, which is exactly the 1 MiB of the image.
    std::vector<uint8_t> fat_zero_spc(1 << 20, 0);
    fat_zero_spc[11] = 0x00;
    fat_zero_spc[12] = 0x02; // 512 bytes per sector
    fat_zero_spc[13] = 0;    // no sectors per cluster
    fat_zero_spc[14] = 1;
    fat_zero_spc[16] = 2;
    fat_zero_spc[19] = 0x00;
    fat_zero_spc[20] = 0x08;
    fat_zero_spc[22] = 1;
    std::vector<uint8_t> fat_huge_fat = fat_zero_spc;
    // Eight sectors of 512 bytes give the 4096 expected as result. Two FATs of 0xFFFFFFFF sectors
    // plus one reserved sector put the data at sector 2^33 - 1, past the end of the volume, so no
    // cluster is left to remove.
    fat_huge_fat[13] = 8;
    put_le16(&fat_huge_fat[19], 0);
    put_le32(&fat_huge_fat[32], 0xFFFFFFFF); // sectors
    put_le16(&fat_huge_fat[22], 0);
    put_le32(&fat_huge_fat[36], 0xFFFFFFFF); // sectors per FAT
    std::vector<uint8_t> fat_entries_past_fat = fat_zero_spc;
    fat_entries_past_fat[13] = 1;
    put_le16(&fat_entries_past_fat[19], 0);
    put_le32(&fat_entries_past_fat[32], 0x7FFFFFFF); // far more clusters than the one FAT sector lists
    // Fills the only sector of the first FAT, right behind the one reserved sector. Read as 16-bit
    // entries, all 256 are in use, so the list must change in this case.
    for (size_t i = 512; i < 1024; i++)
        fat_entries_past_fat[i] = 0xFF;
    // With unchanged set to false the list is not compared; the case then checks the returned
    // cluster size and that the call comes to an end.
    struct Case {
        const char *name;
        std::vector<uint8_t> image;
        uint32_t type;
        uint32_t result;
        bool unchanged;
    } cases[] = {
        {"unknown type", std::vector<uint8_t>(1 << 20, 0xAA), UP_UNK, 0, true},
        {"NTFS type, no NTFS", std::vector<uint8_t>(1 << 20, 0), UP_NTFS, 0, true},
        {"exFAT type, no exFAT", std::vector<uint8_t>(1 << 20, 0), UP_EXFAT, 0, true},
        {"FAT with 0 sectors per cluster", fat_zero_spc, UP_FAT16, 0, true},
        {"FAT32 sizes past 2^32 sectors", fat_huge_fat, UP_FAT32, 4096, true},
        {"FAT16 count beyond its FAT", fat_entries_past_fat, UP_FAT16, 512, false},
    };
    for (const Case &c : cases) {
        fattest::Disk disk = fattest::memory_disk(c.image);
        part_record part = fattest::make_record(0, c.image.size());
        part.upart_type = c.type;
        Space space;
        new_search_space_part(space.head(), disk.get(), &part);
        const std::vector<Ext> before = space.extents();
        EXPECT_EQ(remove_used_space(disk.get(), &part, space.head()), c.result) << c.name;
        if (c.unchanged) {
            EXPECT_EQ(space.extents(), before) << c.name;
        }
    }
    if (have_exfat) {
        // A cluster count far past the partition walks only the clusters it holds.
        fattest::Disk huge = fattest::memory_disk(exfat_huge_count);
        part_record huge_part = fattest::make_record(0, exfat_huge_count.size());
        huge_part.upart_type = UP_EXFAT;
        Space huge_space;
        new_search_space_part(huge_space.head(), huge.get(), &huge_part);
        // The damaged count doesn't make the call fail: it still returns the cluster size.
        EXPECT_EQ(remove_used_space(huge.get(), &huge_part, huge_space.head()),
                  1u << (exfat_huge_count[108] + exfat_huge_count[109]));
        // The memory disk records its reads. A bitmap for 0xFFFFFF00 clusters would take about 512
        // MiB, so a low number of reads shows that the walk is limited by the partition and not by
        // the count.
        EXPECT_LT(rvtest::fake_of(huge.get())->reads.size(), 64u) << "bitmap reads past the partition";

        fattest::Disk disk = fattest::memory_disk(exfat_no_bitmap);
        part_record part = fattest::make_record(0, exfat_no_bitmap.size());
        part.upart_type = UP_EXFAT;
        Space space;
        new_search_space_part(space.head(), disk.get(), &part);
        const std::vector<Ext> before = space.extents();
        // Has to be in place before the removal, since the message is written during that call.
        fattest::LogCapture log;
        EXPECT_EQ(remove_used_space(disk.get(), &part, space.head()), 0u);
        EXPECT_EQ(space.extents(), before);
        EXPECT_NE(log.text().find("exFAT: Can't find bitmap.\n"), std::string::npos) << log.text();
    }
}

// A FAT16 volume written by hand: clusters 2-5 and 8 in use give the system
// area and two runs.
TEST(UsedSpace, Fat16RunsAreMerged)
{
    // 4 MiB are 8192 sectors of 512 bytes, the total written at offset 19 below.
    std::vector<uint8_t> image(4 << 20, 0);
    put_le16(&image[11], 512);
    image[13] = 4;            // 2 KiB clusters
    put_le16(&image[14], 4);  // reserved
    image[16] = 2;            // FATs
    put_le16(&image[17], 512); // root entries: 32 sectors
    put_le16(&image[19], 8192);
    put_le16(&image[22], 16); // sectors per FAT
    const uint64_t fat = 4 * 512;
    // The first two entries stand for no cluster. Cluster 2 leads to 3, 4 and 5, where the chain
    // ends; 6 and 7 are free, 8 is a chain of its own, and 9 is free again.
    const uint16_t entries[] = {0xFFF8, 0xFFFF, 3, 4, 5, 0xFFFF, 0, 0, 0xFFFF, 0};
    // Fills the first FAT only. The second stays zero, so the expected result depends on the first
    // one being read.
    for (size_t i = 0; i < sizeof(entries) / sizeof(entries[0]); i++)
        put_le16(&image[fat + 2 * i], entries[i]);
    // 4 reserved sectors, two FATs of 16 and 32 root sectors make 68, so cluster 2 starts at byte
    // 34816.
    const uint64_t data = (4 + 2 * 16 + 32) * 512ull;
    fattest::Disk disk = fattest::memory_disk(image);
    part_record part = fattest::make_record(0, image.size());
    // The record decides that entries are 16 bits wide. The volume has only (8192 - 68) / 4 = 2031
    // clusters, a number that by the usual FAT rule would mean FAT12.
    part.upart_type = UP_FAT16;
    Space space;
    new_search_space_part(space.head(), disk.get(), &part);
    EXPECT_EQ(remove_used_space(disk.get(), &part, space.head()), 2048u);
    // Cluster k starts at data + (k - 2) * 2048. Clusters 6 and 7 form the first extent, and
    // cluster 9 starts the second, which runs to the end of the image. The removed system area and
    // clusters 2-5 adjoin, so nothing is listed before cluster 6.
    const std::vector<Ext> expected = {
        {data + 4 * 2048, data + 6 * 2048 - 1, false, 0},
        {data + 7 * 2048, image.size() - 1, false, 0},
    };
    EXPECT_EQ(space.extents(), expected) << describe(space.extents());
}

} // namespace
