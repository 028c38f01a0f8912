// Read cache and sector redirection over FakeDisk (and an image file, read
// from two threads at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/task_progress_c.h"
#include "disklayer/image/disk_cache.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/io_redir.h"
#include "tests/support/stop_support.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"

namespace {

using ReadList = std::vector<std::pair<uint64_t, uint32_t>>;

ReadList reads_of(const rvtest::FakeDisk *fake)
{
    ReadList out;
    for (const auto &r : fake->reads)
        out.emplace_back(r.offset, r.count);
    return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t> &data, uint64_t offset, uint64_t count)
{
    return std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + count);
}

std::vector<uint8_t> zeros(size_t count)
{
    return std::vector<uint8_t>(count, 0);
}

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A cache record over a FakeDisk, freed with the test.
class CachedFake {
public:
    explicit CachedFake(const std::vector<uint8_t> &data, int mode = DISK_MODE_READ_AHEAD_32K,
                        const std::set<uint64_t> &bad_sectors = {})
        : mData(data)
    {
        disk_record *inner = rvtest::make_fake_disk(data);
        mFake = rvtest::fake_of(inner);
        mFake->bad_sectors = bad_sectors;
        mDisk = new_disk_cache(inner, mode);
    }
    ~CachedFake() { disk_record_free(mDisk); }
    CachedFake(const CachedFake &) = delete;
    CachedFake &operator=(const CachedFake &) = delete;

    disk_record *disk() const { return mDisk; }
    disk_cache *cache() const { return static_cast<disk_cache *>(mDisk->backend_data); }
    rvtest::FakeDisk *fake() const { return mFake; }
    const std::vector<uint8_t> &data() const { return mData; }
    ReadList inner_reads() const { return reads_of(mFake); }
    void forget_reads() { mFake->reads.clear(); }

    // pread into a buffer pre-filled with 0xAA, so that zeroing is visible.
    int read(uint64_t offset, uint32_t count, std::vector<uint8_t> &out)
    {
        out.assign(count, 0xAA);
        return mDisk->pread(mDisk, out.data(), count, offset);
    }

private:
    std::vector<uint8_t> mData;
    rvtest::FakeDisk *mFake;
    disk_record *mDisk;
};

const std::vector<uint8_t> &one_mib()
{
    static const std::vector<uint8_t> data = rvtest::pattern_bytes(1 << 20, 7);
    return data;
}

// ---- the cache record ----

TEST(DiskCacheTest, ReadAheadComesFromTheMode)
{
    struct Case {
        const char *name;
        int mode;
        uint32_t read_ahead;
    } cases[] = {
        {"no flag", 0, 0},
        {"read-write only", DISK_MODE_READ_WRITE, 0},
        {"flag 4", DISK_MODE_READ_AHEAD_8K, 8192},
        {"flag 8", DISK_MODE_READ_AHEAD_32K, 32768},
        {"flags 4 and 8", DISK_MODE_READ_AHEAD_8K | DISK_MODE_READ_AHEAD_32K, 8192},
    };
    for (const Case &c : cases) {
        CachedFake cached(one_mib(), c.mode);
        EXPECT_EQ(cached.cache()->read_ahead, c.read_ahead) << c.name;
        EXPECT_EQ(cached.cache()->newest_slot, 0u) << c.name;
        EXPECT_EQ(cached.cache()->short_reads, 0u) << c.name;
    }
}

TEST(DiskCacheTest, NewDiskCacheOfNullIsNull)
{
    EXPECT_EQ(new_disk_cache(nullptr, DISK_MODE_READ_AHEAD_32K), nullptr);
}

TEST(DiskCacheTest, CacheRecordIsAByteCopySharingTheTexts)
{
    disk_record *inner = rvtest::make_fake_disk(one_mib(), 4096);
    inner->written = 1;
    inner->access_mode = DISK_MODE_READ_AHEAD_32K;
    inner->start_offset = 77;
    char *name = inner->device_name;
    disk_record *disk = new_disk_cache(inner, DISK_MODE_READ_AHEAD_32K);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->device_name, name);
    EXPECT_EQ(disk->model_text, inner->model_text);
    EXPECT_EQ(disk->sector_size, 4096u);
    EXPECT_EQ(disk->real_size, one_mib().size());
    EXPECT_EQ(disk->shown_size, one_mib().size());
    EXPECT_EQ(disk->geometry.heads_per_cylinder, 255u);
    EXPECT_EQ(disk->display_unit, 2);
    EXPECT_EQ(disk->access_mode, DISK_MODE_READ_AHEAD_32K);
    EXPECT_EQ(disk->start_offset, 77u);
    EXPECT_EQ(disk->written, 0);
    EXPECT_EQ(disk->read_bounce, nullptr);
    EXPECT_EQ(disk->write_bounce, nullptr);
    EXPECT_EQ(static_cast<disk_cache *>(disk->backend_data)->inner, inner);
    disk_record_free(disk);
}

TEST(DiskCacheTest, DescriptionsCopyTheGeometryIntoTheInnerRecord)
{
    CachedFake cached(one_mib());
    disk_record *disk = cached.disk();
    disk_record *inner = cached.cache()->inner;
    disk->geometry.cylinders = 3;
    disk->geometry.heads_per_cylinder = 16;
    disk->geometry.sectors_per_head = 32;
    disk->shown_size = 12345;
    EXPECT_STREQ(disk->description(disk), "Fake fake");
    EXPECT_EQ(disk->description(disk), inner->long_text);
    EXPECT_EQ(disk->description_short(disk), inner->short_text);
    EXPECT_EQ(inner->geometry.cylinders, 3u);
    EXPECT_EQ(inner->geometry.heads_per_cylinder, 16u);
    EXPECT_EQ(inner->geometry.sectors_per_head, 32u);
    EXPECT_EQ(inner->shown_size, 12345u);
    EXPECT_EQ(disk->sync(disk), 0);
}

// ---- the cache read ----

TEST(DiskCacheTest, TwoSmallReadsCostOneInnerReadOf32K)
{
    CachedFake cached(one_mib());
    std::vector<uint8_t> out;
    ASSERT_EQ(cached.read(0, 512, out), 512);
    EXPECT_EQ(out, slice(one_mib(), 0, 512));
    ASSERT_EQ(cached.read(512, 512, out), 512);
    EXPECT_EQ(out, slice(one_mib(), 512, 512));
    EXPECT_EQ(cached.inner_reads(), (ReadList{{0, 32768}}));
}

TEST(DiskCacheTest, MissReadLength)
{
    struct Case {
        const char *name;
        int mode;
        size_t disk_size;
        uint64_t offset;
        uint32_t count;
        uint32_t inner_count;
    } cases[] = {
        {"32K read-ahead", DISK_MODE_READ_AHEAD_32K, 1 << 20, 4096, 512, 32768},
        {"8K read-ahead", DISK_MODE_READ_AHEAD_8K, 1 << 20, 4096, 512, 8192},
        {"no read-ahead", 0, 1 << 20, 4096, 512, 512},
        {"request as large as the read-ahead", DISK_MODE_READ_AHEAD_8K, 1 << 20, 0, 8192, 8192},
        {"request larger than the read-ahead", DISK_MODE_READ_AHEAD_8K, 1 << 20, 0, 16384, 16384},
        {"read-ahead would end at the disk's end", DISK_MODE_READ_AHEAD_32K, 65536, 32768, 512,
         512},
        {"read-ahead ends one byte before the end", DISK_MODE_READ_AHEAD_32K, 65536, 32767, 512,
         32768},
    };
    for (const Case &c : cases) {
        CachedFake cached(rvtest::pattern_bytes(c.disk_size, 3), c.mode);
        std::vector<uint8_t> out;
        EXPECT_EQ(cached.read(c.offset, c.count, out), static_cast<int>(c.count)) << c.name;
        EXPECT_EQ(out, slice(cached.data(), c.offset, c.count)) << c.name;
        EXPECT_EQ(cached.inner_reads(), (ReadList{{c.offset, c.inner_count}})) << c.name;
    }
}

TEST(DiskCacheTest, ReadPastASlotsEndContinuesWithANewRead)
{
    CachedFake cached(one_mib());
    std::vector<uint8_t> out;
    ASSERT_EQ(cached.read(0, 512, out), 512);
    cached.forget_reads();
    ASSERT_EQ(cached.read(32256, 1024, out), 1024);
    EXPECT_EQ(out, slice(one_mib(), 32256, 1024));
    EXPECT_EQ(cached.inner_reads(), (ReadList{{32768, 32768}}));
}

TEST(DiskCacheTest, ReadPastASlotsEndContinuesInTheNextMatchingSlot)
{
    CachedFake cached(one_mib());
    std::vector<uint8_t> out;
    ASSERT_EQ(cached.read(0, 512, out), 512);
    ASSERT_EQ(cached.read(32768, 512, out), 512);
    cached.forget_reads();
    ASSERT_EQ(cached.read(30000, 8000, out), 8000);
    EXPECT_EQ(out, slice(one_mib(), 30000, 8000));
    EXPECT_TRUE(cached.inner_reads().empty());
}

TEST(DiskCacheTest, LargeReadsAroundCachedDataAndBadSectors)
{
    CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, {600});
    std::vector<uint8_t> out;
    ASSERT_EQ(cached.read(1000, 512, out), 512);
    cached.forget_reads();
    // The cached head is served from its slot, the rest read into the buffer.
    ASSERT_EQ(cached.read(2000, 300000, out), 300000);
    EXPECT_EQ(out, slice(one_mib(), 2000, 300000));
    EXPECT_EQ(cached.inner_reads(), (ReadList{{33768, 268232}}));
    cached.forget_reads();
    ASSERT_EQ(cached.read(2000, 300000, out), 300000);
    EXPECT_EQ(out, slice(one_mib(), 2000, 300000));
    EXPECT_EQ(cached.inner_reads(), (ReadList{{33768, 268232}}));
    // A large read over a bad sector: retried sector by sector like any other.
    ASSERT_EQ(cached.read(262144, 131072, out), 307200 - 262144);
    EXPECT_EQ(out, join(join(slice(one_mib(), 262144, 45056), zeros(512)), slice(one_mib(), 307712, 85504)));
    ASSERT_EQ(cached.read(262144, 40000, out), 40000);
    EXPECT_EQ(out, slice(one_mib(), 262144, 40000));
}

// The failed read-ahead's window is read sector by sector, each sector once;
// what it gave, its good sectors and its bad one, serves every later read of
// the window without a read of the disk.
TEST(DiskCacheTest, ABadSectorIsRetriedSectorBySector)
{
    CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, {4});
    std::vector<uint8_t> out;
    ASSERT_EQ(cached.read(0, 4096, out), 2048);
    // The count ends before the bad sector; the sectors behind it still read.
    EXPECT_EQ(out, join(join(slice(one_mib(), 0, 2048), zeros(512)), slice(one_mib(), 2560, 1536)));
    ReadList wanted{{0, 32768}};
    for (uint64_t at = 0; at < 32768; at += 512)
        wanted.emplace_back(at, 512);
    // The bad one once more before it is told.
    wanted.emplace_back(2048, 512);
    EXPECT_EQ(cached.inner_reads(), wanted);
    cached.forget_reads();
    ASSERT_EQ(cached.read(2048, 512, out), -1);
    ASSERT_EQ(cached.read(1536, 1024, out), 512);
    ASSERT_EQ(cached.read(30000, 2768, out), 2768);
    EXPECT_EQ(out, slice(one_mib(), 30000, 2768));
    EXPECT_TRUE(cached.inner_reads().empty());
    char text[64];
    EXPECT_EQ(disk_cache_unreadable_text(cached.disk(), text, sizeof text), 1u);
    EXPECT_STREQ(text, "扇区4");
}

// A large read over a failing area is retried sector by sector, and past a
// dead area's first sectors the search for its end; a stop of the job ends
// that retry at the next sector, whichever read it came in.
TEST(DiskCacheTest, AStopEndsTheSectorRetryOfAFailedRead)
{
    std::set<uint64_t> bad;
    for (uint64_t sector = 0; sector < 2048; sector++)
        bad.insert(sector);
    uint64_t unstopped;
    {
        CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, bad);
        rvtest::StopAfterReads counter(cached.cache()->inner, 0, [] {});
        std::vector<uint8_t> out;
        EXPECT_EQ(cached.read(0, 1 << 20, out), -1);
        unstopped = counter.reads();
        EXPECT_GT(unstopped, 1u + DISK_CACHE_DEAD_RUN);
        EXPECT_LT(unstopped, 100u) << "the whole disk is dead: not read sector by sector";
    }
    for (const uint64_t nth : {uint64_t{1}, uint64_t{2}, uint64_t{DISK_CACHE_DEAD_RUN + 3}, unstopped + 1}) {
        SCOPED_TRACE(nth);
        CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, bad);
        rvtest::StopAfterReads counter(cached.cache()->inner, nth, [] { task_set_stop(1); });
        std::vector<uint8_t> out;
        EXPECT_EQ(cached.read(0, 1 << 20, out), -1);
        EXPECT_EQ(out, zeros(1 << 20));
        EXPECT_EQ(counter.reads(), std::min<uint64_t>(nth, unstopped));
        EXPECT_EQ(counter.readsAfterStop(), 0u);
        task_set_stop(0);
    }
}

// A stop while the window of a failed read-ahead is read sector by sector
// ends those reads. The read the stop came in fails for whatever reason: its
// sector is not kept as failed, and once the job goes on it is read from
// the disk again; the good sectors read before the stop are kept.
TEST(DiskCacheTest, AStopEndsTheSplitOfAFailedReadAheadAndKeepsNoFailureOfIt)
{
    CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, {4});
    std::vector<uint8_t> out;
    {
        // The window, sectors 0 to 3, then sector 4 with the stop asked.
        rvtest::StopAfterReads counter(cached.cache()->inner, 6, [] { task_set_stop(1); });
        ASSERT_EQ(cached.read(0, 512, out), 512);
        EXPECT_EQ(out, slice(one_mib(), 0, 512));
        EXPECT_EQ(counter.reads(), 6u);
        EXPECT_EQ(counter.readsAfterStop(), 0u);
        task_set_stop(0);
    }
    char text[64];
    EXPECT_EQ(disk_cache_unreadable_text(cached.disk(), text, sizeof text), 0u);
    cached.forget_reads();
    ASSERT_EQ(cached.read(512, 1536, out), 1536);
    EXPECT_TRUE(cached.inner_reads().empty()) << "the sectors read before the stop are kept";
    ASSERT_EQ(cached.read(2048, 512, out), -1);
    ASSERT_FALSE(cached.inner_reads().empty());
    EXPECT_EQ(cached.inner_reads().front(), (std::pair<uint64_t, uint32_t>(2048, 32768)));
    EXPECT_EQ(disk_cache_unreadable_text(cached.disk(), text, sizeof text), 1u);
    EXPECT_STREQ(text, "扇区4");
}

// A request that does not start on a sector boundary is split on the
// boundaries: the good sector in front of the bad one reads whole and only
// the bad one is named, whether the request is longer than a sector or
// shorter but across a boundary.
TEST(DiskCacheTest, AnUnalignedRequestIsSplitOnSectorBoundaries)
{
    struct Case {
        const char *what;
        uint64_t offset;
        uint32_t count;
        int expected; // bytes up to the bad sector 4 (2048)
    };
    const Case cases[] = {
        {"longer than a sector", 1600, 1472, 448},
        {"one sector across a boundary", 1600, 512, 448},
        {"behind a cached head", 1536 + 64, 2048, 448},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, {4});
        std::vector<uint8_t> out;
        if (c.offset % 512 != 0) {
            // A small read of the sector's head first, as a parser reading
            // one entry leaves it in a slot.
            ASSERT_EQ(cached.read(c.offset - 64, 64, out), 64);
        }
        ASSERT_EQ(cached.read(c.offset, c.count, out), c.expected);
        EXPECT_EQ(slice(out, 0, 448), slice(one_mib(), c.offset, 448)) << "the good sector in front reads whole";
        const uint32_t bad = std::min<uint32_t>(512, c.count - 448);
        EXPECT_EQ(slice(out, 448, bad), zeros(bad)) << "the bad sector's bytes";
        char text[64];
        EXPECT_EQ(disk_cache_unreadable_text(cached.disk(), text, sizeof text), 1u);
        EXPECT_STREQ(text, "扇区4");
    }
}

TEST(DiskCacheTest, AShortReadRightAfterAnotherIsSplitToo)
{
    // Both fault kinds: the request fails whole, or it stops at the bad sector.
    for (const bool shortKind : {false, true}) {
        SCOPED_TRACE(shortKind ? "short read" : "failed read");
        CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, {4, 100, 101});
        cached.fake()->short_reads = shortKind;
        std::vector<uint8_t> out;
        ASSERT_EQ(cached.read(0, 4096, out), 2048);
        EXPECT_EQ(cached.cache()->short_reads, 1u);
        cached.forget_reads();
        // Sectors 98..105 hold the bad sectors 100 and 101: the request is
        // retried sector by sector although the read before it was short, so
        // the good sectors on both sides come back.
        EXPECT_EQ(cached.read(50176, 4096, out), 1024);
        EXPECT_EQ(out, join(join(slice(one_mib(), 50176, 1024), zeros(1024)), slice(one_mib(), 52224, 2048)));
        // The bytes a short read gave are not read again; each bad sector
        // is read once more before it is told.
        ReadList wanted{{50176, 4096}};
        for (uint64_t at = shortKind ? 51200 : 50176; at < 50176 + 4096; at += 512)
            wanted.emplace_back(at, 512);
        wanted.emplace_back(51200, 512);
        wanted.emplace_back(51712, 512);
        EXPECT_EQ(cached.inner_reads(), wanted);
        EXPECT_NE(cached.cache()->short_reads, 0u) << "read-ahead is off";
        // A third one in a row, over a bad first sector: still every good one.
        EXPECT_EQ(cached.read(51200, 2048, out), -1);
        EXPECT_EQ(out, join(zeros(1024), slice(one_mib(), 52224, 1024)));
        cached.forget_reads();
        // Read-ahead stays off until a read comes back whole.
        ASSERT_EQ(cached.read(65536, 512, out), 512);
        EXPECT_EQ(cached.cache()->short_reads, 0u);
        ASSERT_EQ(cached.read(131072, 512, out), 512);
        EXPECT_EQ(cached.inner_reads(), (ReadList{{65536, 512}, {131072, 32768}}));
    }
}

TEST(DiskCacheTest, SlotsAreReusedCyclicallyInFillOrder)
{
    CachedFake cached(one_mib(), 0);
    std::vector<uint8_t> out;
    for (uint64_t k = 0; k <= 16; k++)
        ASSERT_EQ(cached.read(k * 512, 512, out), 512) << "read " << k;
    cached.forget_reads();
    ASSERT_EQ(cached.read(512, 512, out), 512);
    EXPECT_TRUE(cached.inner_reads().empty()) << "the second read is still cached";
    ASSERT_EQ(cached.read(0, 512, out), 512);
    EXPECT_EQ(out, slice(one_mib(), 0, 512));
    EXPECT_EQ(cached.inner_reads(), (ReadList{{0, 512}})) << "the seventeenth read reused its slot";
}

TEST(DiskCacheTest, AWriteEmptiesOnlyTheSlotsItOverlaps)
{
    struct Case {
        const char *name;
        uint64_t offset;
        uint32_t count;
        bool empties;
    } cases[] = {
        {"inside the slot", 1024, 512, true},
        {"last byte of the slot", 32767, 1, true},
        {"first byte of the slot", 0, 1, true},
        {"just after the slot", 32768, 512, false},
        {"across the slot's end", 32000, 1536, true},
        {"empty write", 1024, 0, false},
    };
    for (const Case &c : cases) {
        CachedFake cached(one_mib());
        std::vector<uint8_t> out;
        ASSERT_EQ(cached.read(0, 512, out), 512) << c.name;
        cached.forget_reads();
        const std::vector<uint8_t> payload(c.count + 1, 0x5C);
        disk_record *disk = cached.disk();
        EXPECT_EQ(disk->pwrite(disk, payload.data(), c.count, c.offset), static_cast<int>(c.count))
            << c.name;
        EXPECT_EQ(disk->written, 1) << c.name;
        EXPECT_EQ(cached.cache()->slots[1].covered_length, c.empties ? 0u : 32768u) << c.name;
        const uint64_t probe = c.offset < 32768 ? c.offset : 0;
        ASSERT_EQ(cached.read(probe, 1, out), 1) << c.name;
        EXPECT_EQ(out[0], cached.fake()->data[probe]) << c.name;
        EXPECT_EQ(cached.inner_reads().size(), c.empties ? 1u : 0u) << c.name;
    }
}

TEST(DiskCacheTest, NothingReadIsMinusOneWithAZeroBuffer)
{
    CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, {0});
    std::vector<uint8_t> out;
    // 32K fails, then the first 512-byte piece fails: nothing read from the
    // start, but the sectors behind the bad one are not thrown away.
    EXPECT_EQ(cached.read(0, 4096, out), -1);
    EXPECT_EQ(out, join(zeros(512), slice(one_mib(), 512, 3584)));
}

// ---- the fast read ----

TEST(DiskCacheTest, FastReadEndingAtTheSlotsEndGoesThroughACacheRead)
{
    CachedFake cached(one_mib());
    disk_record *disk = cached.disk();
    std::vector<uint8_t> out;
    ASSERT_EQ(cached.read(0, 512, out), 512);
    cached.forget_reads();

    std::vector<uint8_t> buffer(512, 0xAA);
    const void *p = disk->pread_buffer(disk, buffer.data(), 512, 32256);
    EXPECT_EQ(p, buffer.data()) << "answered by a cache read into the caller's buffer";
    EXPECT_EQ(buffer, slice(one_mib(), 32256, 512));

    std::vector<uint8_t> other(512, 0xAA);
    const void *q = disk->pread_buffer(disk, other.data(), 512, 31744);
    // Served by the slot, copied out of it: a pointer into a slot could be
    // refilled under its reader by another thread.
    EXPECT_EQ(q, other.data()) << "a request ending before the slot's end is copied from the slot";
    EXPECT_EQ(other, slice(one_mib(), 31744, 512));
    EXPECT_TRUE(cached.inner_reads().empty());
}

// Good sectors a slot holds, passed over later with the dead area around
// them, count as unreadable for the fast read as for the plain one.
TEST(DiskCacheTest, FastReadAgreesWithThePlainReadOverSectorsPassedOver)
{
    std::set<uint64_t> bad;
    for (uint64_t sector = 100; sector < 2048; sector++)
        if (sector < 164 || sector > 170)
            bad.insert(sector);
    CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, bad);
    disk_record *disk = cached.disk();
    std::vector<uint8_t> out;
    // Sectors 164-170 read and kept in a slot, then the run in front of them
    // met: the area up to the disk's end is passed over.
    ASSERT_EQ(cached.read(164 * 512, 512, out), 512);
    EXPECT_EQ(cached.read(100 * 512, 512, out), -1);
    ASSERT_NE(cached.cache()->map.passed.count, 0u);
    const int plain = cached.read(165 * 512, 512, out);
    std::vector<uint8_t> buffer(512, 0xAA);
    const void *fast = disk->pread_buffer(disk, buffer.data(), 512, 165 * 512);
    EXPECT_EQ(fast != nullptr, plain == 512);
}

// A fast read that answered from any covering slot would hand out the zeros
// of a slot filled by a failed read as data that was read.
TEST(DiskCacheTest, FastReadNeverServesZerosOfAFailedRead)
{
    CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, {10});
    disk_record *disk = cached.disk();
    std::vector<uint8_t> buffer(512, 0xAA);
    // The 32K read at 5120 fails, then each sector of it alone; the first
    // is kept as failed, and read once more before it is told.
    EXPECT_EQ(disk->pread_buffer(disk, buffer.data(), 512, 5120), nullptr);
    ReadList wanted{{5120, 32768}};
    for (uint64_t at = 5120; at < 5120 + 32768; at += 512)
        wanted.emplace_back(at, 512);
    wanted.emplace_back(5120, 512);
    EXPECT_EQ(cached.inner_reads(), wanted);
    cached.forget_reads();
    struct Case {
        uint64_t offset;
        uint32_t count;
    } cases[] = {{5120, 512}, {5120, 256}, {5376, 100}};
    for (const Case &c : cases) {
        buffer.assign(c.count, 0xAA);
        EXPECT_EQ(disk->pread_buffer(disk, buffer.data(), c.count, c.offset), nullptr)
            << "fast read of " << c.count << " at " << c.offset;
        EXPECT_EQ(buffer, zeros(c.count)) << "fast read of " << c.count << " at " << c.offset;
    }
    EXPECT_TRUE(cached.inner_reads().empty()) << "the failure is answered from the slot";
}

// A read-ahead that fails on a bad sector must not make the good sectors in
// front of and behind it read as failed.
TEST(DiskCacheTest, FailedReadAheadCostsOnlyTheBadSector)
{
    CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, {20});
    disk_record *disk = cached.disk();
    for (uint64_t sector = 0; sector < 64; sector++) {
        std::vector<uint8_t> buffer(512, 0xAA);
        const int got = disk->pread(disk, buffer.data(), 512, sector * 512);
        if (sector == 20) {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(buffer, zeros(512));
        } else {
            EXPECT_EQ(got, 512) << "sector " << sector;
            EXPECT_EQ(buffer, slice(one_mib(), sector * 512, 512)) << "sector " << sector;
        }
    }
}

// A device read over a bad sector returns the bytes in front of it (as a
// block device's pread does), or -1 when the first sector is the bad one.
static int partial_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    rvtest::FakeDisk *f = rvtest::fake_of(disk);
    const uint64_t ss = disk->sector_size;
    uint64_t good = count;
    f->reads.push_back({offset, count});
    memset(buffer, 0, count);
    for (uint64_t s = offset / ss; s * ss < offset + count; s++)
        if (f->bad_sectors.count(s)) {
            good = s * ss > offset ? s * ss - offset : 0;
            break;
        }
    if (offset >= f->data.size() || good == 0)
        return -1;
    if (offset + good > f->data.size())
        good = f->data.size() - offset;
    memcpy(buffer, f->data.data() + offset, good);
    return static_cast<int>(good);
}

// The read-ahead came back short at a bad sector: the sectors behind that
// sector were never read and must not read as failed.
TEST(DiskCacheTest, ShortReadAheadCostsOnlyTheBadSector)
{
    struct Case {
        const char *name;
        uint64_t bad;
        uint32_t count;
    } cases[] = {
        {"512-byte reads, bad sector 40", 40, 512},
        {"512-byte reads, bad sector 1", 1, 512},
        {"4096-byte reads, bad sector 47", 47, 4096},
    };
    for (const Case &c : cases) {
        CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, {c.bad});
        disk_record *inner = static_cast<disk_cache *>(cached.disk()->backend_data)->inner;
        inner->pread = partial_pread;
        disk_record *disk = cached.disk();
        for (uint64_t offset = 0; offset < 65536; offset += c.count) {
            std::vector<uint8_t> buffer(c.count, 0xAA);
            const int got = disk->pread(disk, buffer.data(), c.count, offset);
            const uint64_t bad_offset = c.bad * 512;
            if (bad_offset >= offset && bad_offset < offset + c.count) {
                const uint32_t good = static_cast<uint32_t>(bad_offset - offset);
                EXPECT_EQ(got, good > 0 ? static_cast<int>(good) : -1) << c.name << " " << offset;
                EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + good),
                          slice(one_mib(), offset, good))
                    << c.name << " " << offset;
            } else {
                EXPECT_EQ(got, static_cast<int>(c.count)) << c.name << " " << offset;
                EXPECT_EQ(buffer, slice(one_mib(), offset, c.count)) << c.name << " " << offset;
            }
        }
    }
}

// Reads at random offsets and lengths, many of them around the bad sectors,
// give what the same reads of the disk without the cache give: a slot never
// answers for a sector its read did not reach, wherever the slot starts.
TEST(DiskCacheTest, RandomReadsAgreeWithTheUncachedDisk)
{
    const uint64_t sectors = 256;
    const std::vector<uint8_t> data = rvtest::pattern_bytes(sectors * 512, 11);
    const int modes[] = {0, DISK_MODE_READ_AHEAD_8K, DISK_MODE_READ_AHEAD_32K};
    std::mt19937 rng(20261216);
    for (int round = 0; round < 60; round++) {
        std::set<uint64_t> bad;
        for (unsigned i = 1 + rng() % 6; i > 0; i--)
            bad.insert(rng() % sectors);
        const int mode = modes[round % 3];
        CachedFake cached(data, mode, bad);
        disk_record *disk = cached.disk();
        cached.cache()->inner->pread = partial_pread;
        rvtable::FreeDisk plain{rvtest::make_fake_disk(data)};
        rvtest::fake_of(plain.disk)->bad_sectors = bad;
        plain.disk->pread = partial_pread;
        const std::vector<uint64_t> bad_list(bad.begin(), bad.end());
        for (int i = 0; i < 400; i++) {
            const uint32_t count = 1 + rng() % 2048;
            uint64_t offset = rng() % (data.size() - count + 1);
            if (rng() % 2 == 0) {
                const int64_t near = static_cast<int64_t>(bad_list[rng() % bad_list.size()] * 512) +
                                     static_cast<int64_t>(rng() % 2048) - 1024;
                offset = static_cast<uint64_t>(
                    std::clamp<int64_t>(near, 0, static_cast<int64_t>(data.size() - count)));
            }
            const std::string where = "round " + std::to_string(round) + " read " +
                                      std::to_string(i) + " at " + std::to_string(offset) +
                                      " of " + std::to_string(count);
            std::vector<uint8_t> want(count);
            const int expected = plain.disk->pread(plain.disk, want.data(), count, offset);
            std::vector<uint8_t> got(count, 0xAA);
            if (rng() % 4 == 0) {
                const void *p = disk->pread_buffer(disk, got.data(), count, offset);
                ASSERT_EQ(p != nullptr, expected == static_cast<int>(count)) << where;
                if (p != nullptr) {
                    ASSERT_EQ(std::memcmp(p, want.data(), count), 0) << where;
                }
                continue;
            }
            const int result = disk->pread(disk, got.data(), count, offset);
            ASSERT_EQ(result, expected) << where;
            const uint32_t good = result > 0 ? static_cast<uint32_t>(result) : 0;
            ASSERT_EQ(std::memcmp(got.data(), want.data(), good), 0) << where;
            // Behind the first bad sector: zeros, or the disk's bytes of a good sector.
            for (uint32_t k = good; k < count; k++) {
                const uint64_t at = offset + k;
                if (bad.count(at / 512) != 0 || got[k] != data[at]) {
                    ASSERT_EQ(got[k], 0) << where << " byte " << k;
                }
            }
        }
    }
}

// What one thread saw differ from the disk, or empty.
struct ThreadFindings {
    std::string first;
    void note(const std::string &what)
    {
        if (first.empty())
            first = what;
    }
};

// Reads of [begin, end) through the shared cache record, each compared with
// the same read of the thread's own uncached record: runs of run bytes in
// order (a copy), or, for run 0, pieces of 1 to 4096 bytes at random offsets,
// a quarter of them fast reads (a preview).
void read_and_compare(disk_record *shared, disk_record *own, uint64_t begin, uint64_t end, uint32_t run,
                      unsigned seed, ThreadFindings &findings)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> want(1 << 20), got(1 << 20);
    for (int pass = 0; pass < 40 && findings.first.empty(); pass++) {
        for (uint64_t at = begin; at < end && findings.first.empty();) {
            const uint32_t count =
                run != 0 ? static_cast<uint32_t>(std::min<uint64_t>(run, end - at)) : 1 + rng() % 4096;
            const uint64_t offset = run != 0 ? at : begin + rng() % (end - begin - count + 1);
            at += run != 0 ? count : 4096;
            const std::string where = "read of " + std::to_string(count) + " at " + std::to_string(offset);
            const int expected = own->pread(own, want.data(), count, offset);
            const uint32_t good = expected > 0 ? static_cast<uint32_t>(expected) : 0;
            if (run == 0 && rng() % 4 == 0) {
                const void *p = shared->pread_buffer(shared, got.data(), count, offset);
                if ((p != nullptr) != (expected == static_cast<int>(count)) ||
                    (p != nullptr && std::memcmp(p, want.data(), count) != 0))
                    findings.note("fast " + where);
                continue;
            }
            const int result = shared->pread(shared, got.data(), count, offset);
            if (result != expected || std::memcmp(got.data(), want.data(), good) != 0)
                findings.note(where + ": " + std::to_string(result) + ", not " + std::to_string(expected));
        }
    }
}

// A preview and a copy at once: two threads read different files of one disk
// through its cache, in small pieces and in long runs, over an image file and
// over a disk with bad sectors in both files.
TEST(DiskCacheTest, TwoThreadsReadingOneDiskGetItsBytes)
{
    const uint64_t size = 4 << 20, half = size / 2;
    const std::vector<uint8_t> data = rvtest::pattern_bytes(size, 17);
    const std::set<uint64_t> bad = {700, 701, 2900, 5000, 6001};
    rvtest::TempDir dir;
    const std::string image = dir.file("disk.img");
    rvtest::write_file(image, data);
    struct Case {
        const char *name;
        bool file;
        uint32_t run;
    } cases[] = {
        {"image file, runs of 64 KiB", true, 65536},
        {"image file, runs of 1 MiB", true, 1 << 20},
        {"bad sectors, runs of 64 KiB", false, 65536},
        {"bad sectors, runs of 1 MiB", false, 1 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The shared record and each thread's own, uncached one.
        auto open = [&]() {
            if (c.file)
                return file_test_availability(image.c_str(), 0, nullptr, 0);
            disk_record *fake = rvtest::make_fake_disk(data);
            rvtest::fake_of(fake)->bad_sectors = bad;
            fake->pread = partial_pread;
            return fake;
        };
        rvtable::FreeDisk shared{new_disk_cache(open(), DISK_MODE_READ_AHEAD_32K)};
        rvtable::FreeDisk copyOwn{open()}, previewOwn{open()};
        ASSERT_NE(copyOwn.disk, nullptr);
        ThreadFindings copy, preview;
        std::thread copier(read_and_compare, shared.disk, copyOwn.disk, 0, half, c.run, 1, std::ref(copy));
        std::thread previewer(read_and_compare, shared.disk, previewOwn.disk, half, size, 0, 2, std::ref(preview));
        copier.join();
        previewer.join();
        EXPECT_EQ(copy.first, "") << "the copy's thread";
        EXPECT_EQ(preview.first, "") << "the preview's thread";
    }
}

TEST(DiskCacheTest, FastReadServesOnlyTheBytesAShortReadReturned)
{
    const std::vector<uint8_t> data = rvtest::pattern_bytes(33000, 5);
    CachedFake cached(data);
    disk_record *disk = cached.disk();
    std::vector<uint8_t> out;
    ASSERT_EQ(cached.read(0, 512, out), 512);
    // No read-ahead that would pass the end: 512 bytes asked, 232 there.
    ASSERT_EQ(cached.read(32768, 512, out), 232);
    EXPECT_EQ(out, join(slice(data, 32768, 232), zeros(280)));
    cached.forget_reads();

    struct Case {
        uint32_t count;
        bool from_slot;
    } cases[] = {{200, true}, {232, true}, {233, false}, {256, false}, {511, false}};
    for (const Case &c : cases) {
        std::vector<uint8_t> buffer(c.count, 0xAA);
        const void *p = disk->pread_buffer(disk, buffer.data(), c.count, 32768);
        if (c.from_slot) {
            EXPECT_EQ(p, buffer.data()) << c.count;
            EXPECT_EQ(buffer, slice(data, 32768, c.count)) << c.count;
        } else {
            EXPECT_EQ(p, nullptr) << c.count;
            EXPECT_EQ(buffer, join(slice(data, 32768, 232), zeros(c.count - 232))) << c.count;
        }
    }
    EXPECT_TRUE(cached.inner_reads().empty());
}

// ---- the look-up never counts bytes a slot does not hold ----

TEST(DiskCacheTest, LookUpStopsAtASlotThatHoldsNothing)
{
    CachedFake cached(one_mib(), DISK_MODE_READ_AHEAD_32K, {4});
    std::vector<uint8_t> out;
    // Slot 2560..35327, whole.
    ASSERT_EQ(cached.read(2560, 512, out), 512);
    // 32K at 1536 fails; retried: 1536 reads, 2048 fails.
    ASSERT_EQ(cached.read(1536, 1024, out), 512);
    EXPECT_EQ(out, join(slice(one_mib(), 1536, 512), zeros(512)));
    cached.forget_reads();

    struct Case {
        const char *name;
        uint64_t offset;
        uint32_t count;
        int result;
        uint32_t good_bytes;
        uint32_t bad_bytes; // then the rest is good again
    } cases[] = {
        // A look-up that added the failed slot's -1 and went on into the next
        // slot would give 511 and 1023. The count stops at the bad sector; the
        // good sector behind it is still handed out.
        {"failed slot, then a whole slot", 2048, 1024, -1, 0, 512},
        {"whole slot, failed slot, whole slot", 1536, 1536, 512, 512, 512},
        {"inside the failed slot", 2048, 256, -1, 0, 256},
        {"whole slot alone", 1536, 512, 512, 512, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cached.read(c.offset, c.count, out), c.result) << c.name;
        const uint32_t after = c.good_bytes + c.bad_bytes;
        EXPECT_EQ(out, join(join(slice(one_mib(), c.offset, c.good_bytes), zeros(c.bad_bytes)),
                            slice(one_mib(), c.offset + after, c.count - after)))
            << c.name;
    }
    EXPECT_TRUE(cached.inner_reads().empty());
}

// ---- short reads at the end of a disk ----

TEST(DiskCacheTest, ShortReadsAtTheEndOfADisk)
{
    struct Case {
        const char *name;
        size_t disk_size;
        uint64_t offset;
        uint32_t count;
        int result;
    } cases[] = {
        // A retry that counted the short last piece as whole would give 1024 and 4096.
        {"1024 over a 1000-byte disk", 1000, 0, 1024, 1000},
        {"4096 over a 1000-byte disk", 1000, 0, 4096, 1000},
        {"last partial sector", 1000, 512, 512, 488},
        {"unaligned tail", 1000, 950, 100, 50},
        {"at the end", 1000, 1000, 512, -1},
        {"past the end", 1000, 1024, 512, -1},
        {"whole disk", 1000, 0, 1000, 1000},
        {"4096 ending 64 bytes past a 40000-byte disk", 40000, 36864, 4096, 3136},
    };
    for (const Case &c : cases) {
        CachedFake cached(rvtest::pattern_bytes(c.disk_size, 9));
        std::vector<uint8_t> out;
        EXPECT_EQ(cached.read(c.offset, c.count, out), c.result) << c.name;
        const uint32_t good = c.result > 0 ? static_cast<uint32_t>(c.result) : 0;
        EXPECT_EQ(out, join(slice(cached.data(), c.offset, good), zeros(c.count - good))) << c.name;
    }
}

TEST(DiskCacheTest, SequentialReadsToTheEndOfADisk)
{
    const std::vector<uint8_t> data = rvtest::pattern_bytes(40000, 11);
    CachedFake cached(data);
    std::vector<uint8_t> out;
    std::vector<uint8_t> seen;
    uint64_t offset = 0;
    int result;
    while ((result = cached.read(offset, 4096, out)) == 4096) {
        seen.insert(seen.end(), out.begin(), out.end());
        offset += 4096;
    }
    EXPECT_EQ(offset, 36864u);
    ASSERT_EQ(result, 3136);
    seen.insert(seen.end(), out.begin(), out.begin() + result);
    EXPECT_EQ(seen, data);
    EXPECT_EQ(cached.read(40960, 4096, out), -1);
    EXPECT_EQ(out, zeros(4096));
    EXPECT_EQ(cached.disk()->pread_buffer(cached.disk(), out.data(), 4096, 36864), nullptr);
}

// ---- sector redirection ----

class FakeRecord {
public:
    explicit FakeRecord(const std::vector<uint8_t> &data) : mDisk(rvtest::make_fake_disk(data)) {}
    ~FakeRecord() { disk_record_free(mDisk); }
    FakeRecord(const FakeRecord &) = delete;
    FakeRecord &operator=(const FakeRecord &) = delete;
    disk_record *disk() const { return mDisk; }
    rvtest::FakeDisk *fake() const { return rvtest::fake_of(mDisk); }

private:
    disk_record *mDisk;
};

const std::vector<uint8_t> &sixty_four_k()
{
    static const std::vector<uint8_t> data = rvtest::pattern_bytes(65536, 21);
    return data;
}

const std::vector<uint8_t> &memory_block()
{
    static const std::vector<uint8_t> block = rvtest::pattern_bytes(512, 99);
    return block;
}

int read_into(disk_record *disk, uint64_t offset, uint32_t count, std::vector<uint8_t> &out)
{
    out.assign(count, 0xAA);
    return disk->pread(disk, out.data(), count, offset);
}

TEST(IoRedirTest, ReadsOfARangeComeFromTheMemoryBlock)
{
    FakeRecord record(sixty_four_k());
    disk_record *disk = record.disk();
    disk->written = 1;
    ASSERT_EQ(io_redir_add_redir(disk, 1024, 512, 0, memory_block().data()), 0);
    EXPECT_EQ(disk->written, 0);
    std::vector<uint8_t> out;
    ASSERT_EQ(read_into(disk, 512, 2048, out), 2048);
    EXPECT_EQ(out, join(join(slice(sixty_four_k(), 512, 512), memory_block()),
                        slice(sixty_four_k(), 1536, 1024)));
    EXPECT_EQ(reads_of(record.fake()), (ReadList{{512, 512}, {1536, 1024}}));
    ASSERT_EQ(read_into(disk, 1280, 100, out), 100);
    EXPECT_EQ(out, slice(memory_block(), 256, 100));
}

TEST(IoRedirTest, ReadsOfARangeComeFromTheNewOffset)
{
    FakeRecord record(sixty_four_k());
    disk_record *disk = record.disk();
    ASSERT_EQ(io_redir_add_redir(disk, 4096, 1024, 8192, nullptr), 0);
    std::vector<uint8_t> out;
    ASSERT_EQ(read_into(disk, 4096, 1024, out), 1024);
    EXPECT_EQ(out, slice(sixty_four_k(), 8192, 1024));
    ASSERT_EQ(read_into(disk, 4608, 512, out), 512);
    EXPECT_EQ(out, slice(sixty_four_k(), 8704, 512));
    record.fake()->reads.clear();
    ASSERT_EQ(read_into(disk, 3584, 2048, out), 2048);
    EXPECT_EQ(out, join(join(slice(sixty_four_k(), 3584, 512), slice(sixty_four_k(), 8192, 1024)),
                        slice(sixty_four_k(), 5120, 512)));
    EXPECT_EQ(reads_of(record.fake()), (ReadList{{3584, 512}, {8192, 1024}, {5120, 512}}));
    out.assign(1024, 0xAA);
    const void *p = disk->pread_buffer(disk, out.data(), 1024, 4096);
    EXPECT_EQ(p, out.data());
    EXPECT_EQ(out, slice(sixty_four_k(), 8192, 1024));
}

TEST(IoRedirTest, AnOverlappingRangeIsRefused)
{
    struct Case {
        const char *name;
        uint64_t offset;
        uint32_t length;
        int result;
    } cases[] = {
        {"same range", 1024, 512, 1},
        {"inside", 1100, 100, 1},
        {"over the start", 512, 513, 1},
        {"over the end", 1535, 10, 1},
        {"over both ranges", 1000, 4000, 1},
        {"just before", 512, 512, 0},
        {"just after", 1536, 512, 0},
        {"exactly between", 1536, 2560, 0},
        {"after both", 5120, 512, 0},
    };
    for (const Case &c : cases) {
        FakeRecord record(sixty_four_k());
        disk_record *disk = record.disk();
        ASSERT_EQ(io_redir_add_redir(disk, 1024, 512, 0, memory_block().data()), 0);
        ASSERT_EQ(io_redir_add_redir(disk, 4096, 1024, 8192, nullptr), 0);
        EXPECT_EQ(io_redir_add_redir(disk, c.offset, c.length, 30000, nullptr), c.result) << c.name;
        std::vector<uint8_t> out;
        ASSERT_EQ(read_into(disk, 1024, 512, out), 512) << c.name;
        EXPECT_EQ(out, memory_block()) << c.name;
    }
}

TEST(IoRedirTest, DeletingTheLastRedirectionRestoresTheRecord)
{
    FakeRecord record(sixty_four_k());
    disk_record *disk = record.disk();
    const auto pread = disk->pread;
    const auto pread_buffer = disk->pread_buffer;
    const auto clean = disk->clean;
    const auto pwrite = disk->pwrite;
    const auto description = disk->description;

    EXPECT_EQ(io_redir_del_redir(disk, 1024), 1) << "nothing redirected yet";
    ASSERT_EQ(io_redir_add_redir(disk, 1024, 512, 0, memory_block().data()), 0);
    ASSERT_EQ(io_redir_add_redir(disk, 4096, 1024, 8192, nullptr), 0);
    EXPECT_NE(disk->pread, pread);
    EXPECT_NE(disk->pread_buffer, pread_buffer);
    EXPECT_NE(disk->clean, clean);
    EXPECT_EQ(disk->pwrite, pwrite);
    EXPECT_EQ(disk->description, description);
    EXPECT_STREQ(disk->description(disk), "Fake fake");

    EXPECT_EQ(io_redir_del_redir(disk, 1000), 1) << "no redirection starts there";
    EXPECT_EQ(io_redir_del_redir(disk, 1024), 0);
    EXPECT_EQ(io_redir_del_redir(disk, 1024), 1);
    std::vector<uint8_t> out;
    ASSERT_EQ(read_into(disk, 1024, 512, out), 512);
    EXPECT_EQ(out, slice(sixty_four_k(), 1024, 512));
    ASSERT_EQ(read_into(disk, 4096, 512, out), 512);
    EXPECT_EQ(out, slice(sixty_four_k(), 8192, 512)) << "the other redirection stays";

    EXPECT_EQ(io_redir_del_redir(disk, 4096), 0);
    EXPECT_EQ(disk->pread, pread);
    EXPECT_EQ(disk->pread_buffer, pread_buffer);
    EXPECT_EQ(disk->clean, clean);
    ASSERT_EQ(read_into(disk, 4096, 512, out), 512);
    EXPECT_EQ(out, slice(sixty_four_k(), 4096, 512));
    EXPECT_EQ(io_redir_del_redir(disk, 4096), 1) << "no redirection present";
}

TEST(IoRedirTest, WritesStillReachTheDisk)
{
    FakeRecord record(sixty_four_k());
    disk_record *disk = record.disk();
    ASSERT_EQ(io_redir_add_redir(disk, 1024, 512, 0, memory_block().data()), 0);
    const std::vector<uint8_t> payload(512, 0x33);
    ASSERT_EQ(disk->pwrite(disk, payload.data(), 512, 2048), 512);
    EXPECT_EQ(disk->written, 1);
    std::vector<uint8_t> out;
    ASSERT_EQ(read_into(disk, 2048, 512, out), 512);
    EXPECT_EQ(out, payload);
    ASSERT_EQ(io_redir_del_redir(disk, 1024), 0);
    EXPECT_EQ(disk->written, 1) << "restoring keeps the write mark";
}

TEST(IoRedirTest, AShortPieceEndsTheReadAfterTheBytesBeforeIt)
{
    FakeRecord record(sixty_four_k());
    disk_record *disk = record.disk();
    record.fake()->bad_sectors = {5};
    ASSERT_EQ(io_redir_add_redir(disk, 1024, 512, 0, memory_block().data()), 0);
    std::vector<uint8_t> out;
    // The memory piece is whole; the disk piece 1536..3071 holds the bad sector 5.
    EXPECT_EQ(read_into(disk, 1024, 2048, out), 512);
    EXPECT_EQ(out, join(memory_block(), zeros(1536)));
    EXPECT_EQ(disk->pread_buffer(disk, out.data(), 2048, 1024), nullptr);
    EXPECT_EQ(read_into(disk, 2048, 1024, out), -1);
    EXPECT_EQ(out, zeros(1024));
    EXPECT_EQ(disk->pread_buffer(disk, out.data(), 512, 1024), out.data());
}

TEST(IoRedirTest, ARedirectedCacheReadsThroughTheCacheAndIsFreedWhole)
{
    disk_record *disk = new_disk_cache(rvtest::make_fake_disk(sixty_four_k()),
                                       DISK_MODE_READ_AHEAD_32K);
    ASSERT_EQ(io_redir_add_redir(disk, 0, 512, 0, memory_block().data()), 0);
    std::vector<uint8_t> out;
    ASSERT_EQ(read_into(disk, 0, 1024, out), 1024);
    EXPECT_EQ(out, join(memory_block(), slice(sixty_four_k(), 512, 512)));
    const rvtest::FakeDisk *fake =
        rvtest::fake_of(static_cast<disk_cache *>(disk->backend_data)->inner);
    EXPECT_EQ(reads_of(fake), (ReadList{{512, 32768}}));
    disk_record_free(disk);
}

} // namespace
