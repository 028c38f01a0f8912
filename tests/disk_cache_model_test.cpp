// The read cache against the sector-exact model (cache_model_support.h):
// bytes, results and the unreadable sectors it counts and names, for chosen
// and for random bad-sector maps and reads, and how often the disk is read
// over a bad sector.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/disk_record.h"
#include "tests/support/cache_model_support.h"
#include "tests/support/test_support.h"

namespace {

using rvtest::CacheModelCase;
using rvtest::CacheModelRead;

TEST(DiskCacheModelTest, ChosenReadsAgreeWithTheSectorModel)
{
    struct Case {
        const char *name;
        int mode;
        bool shortReads;
        std::set<uint64_t> bad;
        std::vector<CacheModelRead> reads;
    };
    const Case cases[] = {
        // The pieces of a retry end on sector boundaries: one across two
        // sectors fails for the bad one and names the good one in front.
        {"unaligned read in front of a bad sector", DISK_MODE_READ_AHEAD_32K, false, {4},
         {{1536, 64, false, 0}, {1600, 1472, false, 0}}},
        {"unaligned one-sector read across a bad boundary", DISK_MODE_READ_AHEAD_32K, true, {4},
         {{1600, 512, false, 0}}},
        // The read-ahead stops at the bad sector and keeps what came; a read
        // of that sector is answered from the slot and must name it too.
        {"bad sector met in the slot of a short read-ahead", DISK_MODE_READ_AHEAD_32K, true, {40},
         {{0, 512, false, 0}, {20480, 512, false, 0}}},
        {"bad sector met by a fast read in a short read-ahead", DISK_MODE_READ_AHEAD_8K, true, {10},
         {{0, 512, false, 0}, {5000, 300, true, 0}}},
        {"long read over a short slot", DISK_MODE_READ_AHEAD_32K, true, {40, 41},
         {{512, 512, false, 0}, {19456, 4096, false, 0}}},
        {"direct read past bad sectors", DISK_MODE_READ_AHEAD_32K, false, {300, 301, 700},
         {{100000, 300000, false, 0}, {150000, 10, true, 0}}},
        {"two threads over one bad area", DISK_MODE_READ_AHEAD_32K, true, {64, 65, 200},
         {{32000, 2000, false, 0}, {33000, 700, false, 1}, {102000, 1000, true, 1}, {0, 40000, false, 0}}},
    };
    const std::vector<uint8_t> data = rvtest::pattern_bytes(1 << 20, 3);
    for (const Case &c : cases) {
        CacheModelCase run;
        run.data = data;
        run.bad = c.bad;
        run.mode = c.mode;
        run.shortReads = c.shortReads;
        run.reads = c.reads;
        EXPECT_EQ(rvtest::run_cache_model(run), "") << c.name;
    }
}

// A sector is counted once, also when it is met again after the ranges kept
// for the message are full and its slot has been reused.
TEST(DiskCacheModelTest, ASectorMetAgainIsCountedOnce)
{
    CacheModelCase c;
    c.data = rvtest::pattern_bytes(1 << 20, 5);
    for (uint64_t sector = 10; sector <= 100; sector += 10) {
        c.bad.insert(sector);
        c.reads.push_back({sector * 512, 512, false, 0});
    }
    for (int again = 0; again < 2; again++) {
        for (uint64_t sector = 200; sector < 200 + DISK_CACHE_SLOT_COUNT; sector++)
            c.reads.push_back({sector * 512, 512, false, 0});
        c.reads.push_back({90 * 512, 512, false, 0});
        c.reads.push_back({100 * 512, 512, true, 0});
    }
    EXPECT_EQ(rvtest::run_cache_model(c), "");
}

// A read somewhere on or around the disk: in front of, over and behind its
// bad sectors, off and on sector boundaries, past its end, of up to a few
// sectors or, now and then, as long as the reads that bypass the slots.
CacheModelRead random_read(std::mt19937 &rng, const CacheModelCase &c, bool twoThreads)
{
    const uint64_t size = c.data.size();
    const uint32_t s = c.sectorSize;
    CacheModelRead r;
    switch (rng() % 8) {
    case 0:
        r.count = 131072 + rng() % 131072;
        break;
    case 1:
    case 2:
        r.count = 1 + rng() % 40000;
        break;
    default:
        r.count = 1 + rng() % (3 * s);
        break;
    }
    if (!c.bad.empty() && rng() % 2 == 0) {
        auto it = c.bad.begin();
        std::advance(it, rng() % c.bad.size());
        const int64_t near = static_cast<int64_t>(*it * s) + static_cast<int64_t>(rng() % (4 * s)) -
                             static_cast<int64_t>(rng() % 2 == 0 ? 2 * s : r.count);
        r.offset = static_cast<uint64_t>(std::max<int64_t>(near, 0));
    } else {
        r.offset = rng() % (size + 2 * s);
    }
    if (rng() % 3 == 0)
        r.offset -= r.offset % s;
    r.fast = rng() % 4 == 0;
    r.thread = twoThreads ? rng() % 2 : 0;
    return r;
}

// One to most runs of bad sectors among the first sectors of a disk, most of
// them one sector long, now and then up to six.
std::set<uint64_t> random_bad_sectors(std::mt19937 &rng, uint64_t sectors, unsigned most)
{
    std::set<uint64_t> bad;
    for (unsigned runs = 1 + rng() % most; runs > 0; runs--) {
        const uint64_t first = rng() % sectors;
        for (uint64_t k = 0, length = 1 + (rng() % 4 == 0 ? rng() % 6 : 0); k < length; k++)
            bad.insert(first + k);
    }
    return bad;
}

// Which random case failed.
std::string round_text(unsigned seed, int round, const CacheModelCase &c)
{
    return "seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + std::to_string(c.data.size()) +
           " bytes, " + std::to_string(c.sectorSize) + "-byte sectors, mode " + std::to_string(c.mode) +
           (c.shortReads ? ", short reads" : ", failed reads");
}

TEST(DiskCacheModelTest, RandomReadsAgreeWithTheSectorModel)
{
    const int modes[] = {0, DISK_MODE_READ_AHEAD_8K, DISK_MODE_READ_AHEAD_32K};
    const unsigned seed = 20261217;
    std::mt19937 rng(seed);
    for (int round = 0; round < 90; round++) {
        CacheModelCase c;
        c.sectorSize = round % 6 == 5 ? 4096 : 512;
        const uint64_t sectors = 8 + rng() % 600;
        uint64_t size = sectors * c.sectorSize;
        if (rng() % 3 == 0)
            size -= rng() % c.sectorSize;
        c.data = rvtest::pattern_bytes(size, static_cast<uint32_t>(round));
        c.bad = random_bad_sectors(rng, sectors, 5);
        c.mode = modes[round % 3];
        c.shortReads = (round / 3) % 2 == 1;
        const bool twoThreads = round % 5 == 4;
        for (int i = 0; i < 250; i++)
            c.reads.push_back(random_read(rng, c, twoThreads));
        const std::string finding = rvtest::run_cache_model(c);
        ASSERT_EQ(finding, "") << round_text(seed, round, c);
    }
}

// Small look-ups, as a FAT walk or a folder's reader makes them, around the
// bad sectors and anywhere else on the disk, so that the slots are reused
// between two look-ups of one area: a bad sector is read a few times at
// most, not once for every look-up near it, and the answers stay those of
// the model.
TEST(DiskCacheModelTest, SmallLookUpsReadABadSectorAtMostThrice)
{
    const int modes[] = {DISK_MODE_READ_AHEAD_8K, DISK_MODE_READ_AHEAD_32K};
    const unsigned seed = 20261218;
    std::mt19937 rng(seed);
    for (int round = 0; round < 24; round++) {
        CacheModelCase c;
        c.sectorSize = round % 8 == 7 ? 4096 : 512;
        const uint64_t sectors = 2048 + rng() % 2048;
        c.data = rvtest::pattern_bytes(sectors * c.sectorSize, static_cast<uint32_t>(round));
        c.bad = random_bad_sectors(rng, sectors, 8);
        c.mode = modes[round % 2];
        c.shortReads = (round / 2) % 2 == 1;
        c.maxBadSectorReads = 3;
        const bool twoThreads = round % 3 == 2;
        for (int i = 0; i < 3000; i++) {
            CacheModelRead r;
            r.count = 1 + rng() % (rng() % 4 == 0 ? 2 * c.sectorSize : 64);
            if (rng() % 2 == 0) {
                auto it = c.bad.begin();
                std::advance(it, rng() % c.bad.size());
                const int64_t near = static_cast<int64_t>(*it * c.sectorSize) +
                                     static_cast<int64_t>(rng() % (80 * c.sectorSize)) -
                                     static_cast<int64_t>(40 * c.sectorSize);
                r.offset = static_cast<uint64_t>(std::max<int64_t>(near, 0));
            } else {
                r.offset = rng() % c.data.size();
            }
            if (rng() % 2 == 0)
                r.offset -= r.offset % 32;
            r.fast = rng() % 4 == 0;
            r.thread = twoThreads ? rng() % 2 : 0;
            c.reads.push_back(r);
        }
        const std::string finding = rvtest::run_cache_model(c);
        ASSERT_EQ(finding, "") << "seed " << seed << " round " << round << ": " << c.sectorSize
                               << "-byte sectors, mode " << c.mode
                               << (c.shortReads ? ", short reads" : ", failed reads");
    }
}

// Dead areas: runs of bad sectors longer than DISK_CACHE_DEAD_RUN, some with
// a good sector inside and some up to the disk's end, read front to back in
// pieces of one size and at random: what the cache passes over without
// reading follows a dead area's rule (behind DISK_CACHE_DEAD_RUN bad sectors,
// up to a good one or the end), every read agrees with the model once those
// sectors count as bad, and no bad sector is read more than three times,
// none passed over more than twice.
TEST(DiskCacheModelTest, DeadAreasAgreeWithTheSectorModel)
{
    const int modes[] = {0, DISK_MODE_READ_AHEAD_8K, DISK_MODE_READ_AHEAD_32K};
    const unsigned seed = 20261218;
    std::mt19937 rng(seed);
    for (int round = 0; round < 36; round++) {
        CacheModelCase c;
        c.sectorSize = round % 6 == 5 ? 4096 : 512;
        const uint64_t sectors = 400 + rng() % 1600;
        c.data = rvtest::pattern_bytes(sectors * c.sectorSize, static_cast<uint32_t>(round));
        for (unsigned runs = 1 + rng() % 3; runs > 0; runs--) {
            const uint64_t first = rng() % sectors;
            const uint64_t length = DISK_CACHE_DEAD_RUN + rng() % 700;
            for (uint64_t k = first; k < first + length && k < sectors; k++)
                c.bad.insert(k);
            if (rng() % 3 == 0)
                c.bad.erase(first + DISK_CACHE_DEAD_RUN + rng() % length);
        }
        c.mode = modes[round % 3];
        c.shortReads = (round / 3) % 2 == 1;
        const uint32_t piece = round % 4 == 0 ? 4096 : round % 4 == 1 ? 1 << 20 : c.sectorSize;
        for (uint64_t at = 0; at < c.data.size(); at += piece)
            c.reads.push_back({at, piece, rng() % 4 == 0, 0});
        for (int i = 0; i < 200; i++)
            c.reads.push_back(random_read(rng, c, false));
        const std::string finding = rvtest::run_cache_model(c);
        ASSERT_EQ(finding, "") << round_text(seed, round, c);
    }
}

} // namespace
