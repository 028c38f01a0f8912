// Disks that fail as dying disks and pulled cards do: a dead band of
// sectors, a device that goes away in the middle of a job, a sector whose
// first reads fail and a later one succeeds. What the read cache reads of
// them, what a scan tells and what a copy writes.
#include <gtest/gtest.h>

// Before Qt's headers: the cache has a member named as one of Qt's macros.
#include "disklayer/image/disk_cache.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/RVError.h"
#include "base/task_progress_c.h"
#include "disklayer/image/disk_record.h"
#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPartition.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/stop_support.h"
#include "tests/support/test_support.h"
#include "ui/RVScanModes.h"

namespace {

const uint32_t kSector = 512;

// Reads of one disk record fail as a failing disk's do: those that touch
// the dead sectors [deadFrom, deadTo), each read of a sector of failFirst
// until it has failed that many times, and every read after the first
// goneAfter ones (with goneErrno) once the device is gone. Counts the reads
// and the failed ones, and the reads that touch each sector of watched.
class FaultyReads {
public:
    explicit FaultyReads(disk_record *record) : mRecord(record), mPread(record->pread)
    {
        mutex().lock();
        current() = this;
        mutex().unlock();
        record->pread = &Pread;
    }
    ~FaultyReads()
    {
        mRecord->pread = mPread;
        std::lock_guard<std::mutex> lock(mutex());
        current() = nullptr;
    }
    FaultyReads(const FaultyReads &) = delete;
    FaultyReads &operator=(const FaultyReads &) = delete;

    uint64_t deadFrom = 0;
    uint64_t deadTo = 0;
    std::map<uint64_t, unsigned> failFirst;
    uint64_t goneAfter = UINT64_MAX;
    int goneErrno = ENOMEDIUM;
    std::set<uint64_t> watched;
    // The job's stop is asked in the failed read of this number (0: none).
    uint64_t stopAtFailed = 0;
    uint64_t readsAtStop = 0;

    uint64_t reads = 0;
    uint64_t failed = 0;
    std::map<uint64_t, unsigned> watchedReads;
    std::map<uint64_t, unsigned> watchedFailures;

    void forget()
    {
        reads = 0;
        failed = 0;
        watchedReads.clear();
        watchedFailures.clear();
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static FaultyReads *&current()
    {
        static FaultyReads *c = nullptr;
        return c;
    }
    static int Pread(disk_record *record, void *buffer, uint32_t count, uint64_t offset)
    {
        std::unique_lock<std::mutex> lock(mutex());
        FaultyReads *f = current();
        const uint64_t first = offset / kSector;
        const uint64_t end = (offset + count + kSector - 1) / kSector;
        bool fail = offset < f->deadTo && offset + count > f->deadFrom;
        int err = EIO;
        f->reads++;
        if (f->reads > f->goneAfter) {
            fail = true;
            err = f->goneErrno;
        }
        for (auto it = f->failFirst.lower_bound(first); it != f->failFirst.end() && it->first < end; ++it)
            if (it->second > 0) {
                it->second--;
                fail = true;
            }
        for (auto it = f->watched.lower_bound(first); it != f->watched.end() && *it < end; ++it) {
            f->watchedReads[*it]++;
            if (fail)
                f->watchedFailures[*it]++;
        }
        if (fail) {
            f->failed++;
            if (f->failed == f->stopAtFailed) {
                task_set_stop(1);
                f->readsAtStop = f->reads;
            }
            memset(buffer, 0, count);
            errno = err;
            return -1;
        }
        auto inner = f->mPread;
        lock.unlock();
        return inner(record, buffer, count, offset);
    }

    disk_record *mRecord;
    int (*mPread)(disk_record *, void *, uint32_t, uint64_t);
};

disk_record *inner_of(disk_record *cached)
{
    return static_cast<disk_cache *>(cached->backend_data)->inner;
}

// A cache record (32 KiB read-ahead unless mode says otherwise) over a
// FakeDisk of sectors pattern bytes, its reads made faulty, freed with the
// test.
class CachedDisk {
public:
    explicit CachedDisk(uint64_t sectors, int mode = DISK_MODE_READ_AHEAD_32K)
        : data(rvtest::pattern_bytes(sectors * kSector, 7)), disk(new_disk_cache(rvtest::make_fake_disk(data), mode)),
          mFaults(new FaultyReads(inner_of(disk))), faults(*mFaults)
    {
    }
    ~CachedDisk()
    {
        mFaults.reset();
        disk_record_free(disk);
    }
    CachedDisk(const CachedDisk &) = delete;
    CachedDisk &operator=(const CachedDisk &) = delete;

    int read(uint64_t offset, uint32_t count, std::vector<uint8_t> &out)
    {
        out.assign(count, 0xAA);
        return disk->pread(disk, out.data(), count, offset);
    }
    uint64_t unreadable()
    {
        char text[256];
        return disk_cache_unreadable_text(disk, text, sizeof text);
    }
    std::string unreadableText()
    {
        char text[256];
        disk_cache_unreadable_text(disk, text, sizeof text);
        return text;
    }
    const disk_cache *cache() const { return static_cast<const disk_cache *>(disk->backend_data); }

    std::vector<uint8_t> data;
    disk_record *disk;

private:
    std::unique_ptr<FaultyReads> mFaults;

public:
    FaultyReads &faults;
};

// Reads the whole disk front to back in requests of size bytes and checks
// each against the disk's bytes, zeros in [badFrom, badTo) (sectors): the
// sectors no request could read.
std::set<uint64_t> read_through(CachedDisk &d, uint32_t size)
{
    std::set<uint64_t> lost;
    std::vector<uint8_t> got;
    for (uint64_t at = 0; at < d.data.size(); at += size) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size, d.data.size() - at));
        const int result = d.read(at, count, got);
        bool shortSeen = false;
        for (uint64_t s = 0; s * kSector < count; s++) {
            const uint8_t *want = d.data.data() + at + s * kSector;
            if (memcmp(got.data() + s * kSector, want, kSector) == 0)
                continue;
            lost.insert(at / kSector + s);
            if (!shortSeen) {
                EXPECT_EQ(result, bytes_or_failure(s * kSector)) << "read of " << count << " at " << at;
                shortSeen = true;
            }
            for (uint32_t k = 0; k < kSector; k++)
                if (got[s * kSector + k] != 0) {
                    ADD_FAILURE() << "sector " << at / kSector + s << " is neither read nor zeros";
                    return lost;
                }
        }
        if (!shortSeen) {
            EXPECT_EQ(result, static_cast<int>(count)) << "read of " << count << " at " << at;
        }
    }
    return lost;
}

std::set<uint64_t> sector_set(uint64_t first, uint64_t end)
{
    std::set<uint64_t> s;
    for (uint64_t k = first; k < end; k++)
        s.insert(k);
    return s;
}

unsigned bits(uint64_t n)
{
    unsigned b = 0;
    while (n != 0) {
        b++;
        n >>= 1;
    }
    return b;
}

} // namespace

// A dead band read through front to back, by readers of every size, with and
// without read-ahead: every sector outside it comes whole (the ones next to
// its edges too), every one inside is zeros, counted and named once, and
// the band costs tens of failed reads, not one per sector.
TEST(DeadArea, IsPassedOverWithItsEdgesFoundExactly)
{
    const struct {
        const char *what;
        uint64_t sectors, deadFirst, deadEnd;
        uint32_t readSize;
        int mode;
    } cases[] = {
        {"sector reads", 24000, 5000, 17000, 512, DISK_MODE_READ_AHEAD_32K},
        {"cluster reads", 24000, 5003, 17001, 4096, DISK_MODE_READ_AHEAD_32K},
        {"copy runs", 24000, 5000, 17000, 1 << 20, DISK_MODE_READ_AHEAD_32K},
        {"no read-ahead", 24000, 5000, 17000, 512, 0},
        {"8 KiB read-ahead", 24000, 4999, 17000, 2048, DISK_MODE_READ_AHEAD_8K},
        {"to the disk's end", 24000, 9000, 24000, 4096, DISK_MODE_READ_AHEAD_32K},
        {"from the disk's start", 24000, 0, 9000, 512, DISK_MODE_READ_AHEAD_32K},
        {"just long enough to skip", 4000, 1000, 1000 + DISK_CACHE_DEAD_RUN, 512, DISK_MODE_READ_AHEAD_32K},
        {"one more than that", 4000, 1000, 1001 + DISK_CACHE_DEAD_RUN, 512, DISK_MODE_READ_AHEAD_32K},
        {"the last sector good", 4000, 100, 3999, 512, DISK_MODE_READ_AHEAD_32K},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CachedDisk d(c.sectors, c.mode);
        d.faults.deadFrom = c.deadFirst * kSector;
        d.faults.deadTo = c.deadEnd * kSector;
        EXPECT_EQ(read_through(d, c.readSize), sector_set(c.deadFirst, c.deadEnd));
        EXPECT_EQ(d.unreadable(), c.deadEnd - c.deadFirst);
        const std::string first = std::to_string(c.deadFirst), last = std::to_string(c.deadEnd - 1);
        EXPECT_EQ(d.unreadableText(), "扇区" + first + "-" + last);
        EXPECT_LE(d.faults.failed, DISK_CACHE_DEAD_RUN + 2 * bits(c.deadEnd - c.deadFirst) + 4)
            << "of " << d.faults.reads << " reads";
        // Read again, nothing more is read of the band.
        d.faults.forget();
        EXPECT_EQ(read_through(d, c.readSize), sector_set(c.deadFirst, c.deadEnd));
        EXPECT_EQ(d.faults.failed, 0u);
    }
}

// Bad sectors in runs shorter than a dead area's, and runs close together:
// each bad sector is found exactly and read at most three times (a read of
// many sectors, its split, one retry), every good sector between and around
// them is read.
TEST(DeadArea, ShortRunsAreReadSectorBySector)
{
    const struct {
        const char *what;
        std::vector<std::pair<uint64_t, uint64_t>> runs; // [first, end)
    } cases[] = {
        {"one sector", {{1000, 1001}}},
        {"one short of a dead area", {{1000, 1000 + DISK_CACHE_DEAD_RUN - 1}}},
        {"two runs one good sector apart", {{1000, 1040}, {1041, 1081}}},
        {"many sectors one good apart", {{900, 901}, {902, 903}, {904, 905}, {906, 907}, {908, 909}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CachedDisk d(4000);
        std::set<uint64_t> bad;
        for (const auto &run : c.runs)
            for (uint64_t s = run.first; s < run.second; s++) {
                bad.insert(s);
                d.faults.failFirst[s] = 1000;
                d.faults.watched.insert(s);
            }
        EXPECT_EQ(read_through(d, 512), bad);
        EXPECT_EQ(d.unreadable(), bad.size());
        EXPECT_TRUE(static_cast<disk_cache *>(d.disk->backend_data)->map.passed.count == 0);
        for (const auto &met : d.faults.watchedReads)
            EXPECT_LE(met.second, 3u) << "sector " << met.first;
    }
}

// A Stop while the cache looks for a dead area's end (it comes in the middle
// of a failed read, as the user's does on a slow disk): no further read, and
// what was not decided is not kept as unreadable for the next job.
TEST(DeadArea, AStopEndsTheSearchForItsEdge)
{
    const uint64_t deadFirst = 1000, deadEnd = 20000;
    for (uint64_t past : {1u, 5u, 9u}) {
        SCOPED_TRACE("stop in the failed read " + std::to_string(past) + " after the run");
        CachedDisk d(24000);
        d.faults.deadFrom = deadFirst * kSector;
        d.faults.deadTo = deadEnd * kSector;
        d.faults.stopAtFailed = DISK_CACHE_DEAD_RUN + past;
        std::vector<uint8_t> got;
        for (uint64_t s = 0; s < 24000 && !task_get_stop(); s++)
            d.read(s * kSector, kSector, got);
        EXPECT_TRUE(task_get_stop());
        EXPECT_EQ(d.faults.reads, d.faults.readsAtStop) << "reads after the stop";
        task_set_stop(0);
        EXPECT_EQ(d.cache()->map.passed.count, 0u);
        d.faults.deadTo = deadFirst * kSector; // the disk came back
        EXPECT_EQ(d.read(10000 * kSector, kSector, got), static_cast<int>(kSector));
        EXPECT_EQ(std::vector<uint8_t>(d.data.begin() + 10000 * kSector, d.data.begin() + 10001 * kSector), got);
    }
}

// A read that fails because the device is gone fails every later read of
// the job at once, each sector asked for counted as unreadable; an I/O error
// does not. The next job reads the disk again.
TEST(DeviceGone, FailsTheRestOfTheJobAtOnce)
{
    const struct {
        int err;
        bool gone;
    } cases[] = {{ENODEV, true}, {ENXIO, true}, {ENOMEDIUM, true}, {EIO, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(strerror(c.err));
        CachedDisk d(20000);
        std::vector<uint8_t> got;
        ASSERT_EQ(d.read(0, 4096, got), 4096);
        d.faults.forget();
        d.faults.goneAfter = 0;
        d.faults.goneErrno = c.err;
        for (uint64_t s = 1000; s < 20000; s += 1000)
            EXPECT_LT(d.read(s * kSector, 4096, got), 0);
        if (c.gone) {
            EXPECT_EQ(d.faults.reads, 1u);
            EXPECT_EQ(d.unreadable(), 19u * 8);
        } else {
            EXPECT_GT(d.faults.reads, 19u);
        }
        // Still in memory: what was read before.
        EXPECT_EQ(d.read(0, 4096, got), 4096);
        d.faults.goneAfter = UINT64_MAX;
        disk_cache_start_job(d.disk);
        d.faults.forget();
        if (c.gone) {
            EXPECT_EQ(d.read(15000 * kSector, 4096, got), 4096);
        }
        EXPECT_EQ(d.unreadable(), 0u);
    }
}

// A sector that failed a read of its own is read once more before a
// request is told it: one that reads now is handed out, one that fails
// again is failed for good, read three times in all and by no later job.
// The sectors of a dead area are not retried.
TEST(RetryFailed, ASectorThatFailedIsReadOnceMore)
{
    const struct {
        const char *what;
        unsigned failures; // of sector 2000's first reads
    } cases[] = {
        {"fails twice", 2},
        {"fails always", 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CachedDisk d(8000);
        const uint64_t bad = 2000;
        const bool readsAtLast = c.failures == 2;
        d.faults.failFirst[bad] = c.failures;
        d.faults.watched.insert(bad);
        std::vector<uint8_t> got;
        // The scan: a read-ahead, its split, the retry.
        disk_cache_start_job(d.disk);
        EXPECT_EQ(d.read((bad - 3) * kSector, 4096, got), readsAtLast ? 4096 : 3 * static_cast<int>(kSector));
        EXPECT_EQ(d.faults.watchedReads[bad], 3u);
        EXPECT_EQ(d.unreadable(), readsAtLast ? 0u : 1u);
        // The copy, three times over the sector.
        disk_cache_start_job(d.disk);
        for (int again = 0; again < 3; again++) {
            const int result = d.read((bad - 8) * kSector, 1 << 20, got);
            EXPECT_EQ(result, readsAtLast ? 1 << 20 : 8 * static_cast<int>(kSector));
            const bool same =
                std::equal(got.begin() + 8 * kSector, got.begin() + 9 * kSector, d.data.begin() + bad * kSector);
            EXPECT_EQ(same, readsAtLast);
        }
        EXPECT_EQ(d.unreadable(), readsAtLast ? 0u : 1u);
        if (!readsAtLast) {
            EXPECT_EQ(d.faults.watchedReads[bad], 3u);
        }
        // A later job does not ask a sector failed for good.
        disk_cache_start_job(d.disk);
        d.read(bad * kSector, kSector, got);
        if (!readsAtLast) {
            EXPECT_EQ(d.faults.watchedReads[bad], 3u);
            EXPECT_EQ(d.unreadable(), 1u);
        }
    }
    {
        SCOPED_TRACE("the middle one of three failed sectors reads");
        CachedDisk d(8000);
        for (uint64_t s = 2000; s < 2003; s++)
            d.faults.failFirst[s] = s == 2001 ? 2 : 1000;
        std::vector<uint8_t> got;
        for (int again = 0; again < 2; again++) {
            EXPECT_EQ(d.read(1990 * kSector, 8192, got), 10 * static_cast<int>(kSector));
            std::vector<uint8_t> want(d.data.begin() + 1990 * kSector, d.data.begin() + 2006 * kSector);
            std::fill(want.begin() + 10 * kSector, want.begin() + 11 * kSector, 0);
            std::fill(want.begin() + 12 * kSector, want.begin() + 13 * kSector, 0);
            EXPECT_TRUE(got == want);
        }
        EXPECT_EQ(d.unreadableText(), "扇区2000, 2002");
    }
    {
        SCOPED_TRACE("a dead area");
        CachedDisk d(24000);
        d.faults.deadFrom = 5000 * kSector;
        d.faults.deadTo = 17000 * kSector;
        read_through(d, 4096);
        disk_cache_start_job(d.disk);
        d.faults.forget();
        EXPECT_EQ(read_through(d, 1 << 20), sector_set(5000, 17000));
        EXPECT_EQ(d.faults.failed, 0u) << "a dead area is not retried sector by sector";
    }
}

namespace {

const int kFiles = 40;
// F01 to F20: the files undelete finds.
const int kDeleted = 20;

std::vector<uint8_t> file_bytes(int i)
{
    return rvtest::pattern_bytes(static_cast<size_t>(i) * 37000, i);
}

// A 100 MiB MBR disk (sfdisk) with one FAT32 partition of 64 MiB at sector
// 2048 (mkfs.vfat, 512-byte clusters) holding F01.BIN to F40.BIN (mtools)
// of i * 37,000 bytes in a row, F01 to F20 deleted.
bool make_forty_file_disk(const std::string &path)
{
    if (!drivertest::make_mbr_disk(path, 100, "start=2048, size=131072, type=c"))
        return false;
    const fatimg::Image image = drivertest::format_fat_volume(path, 32, 2048, 65536, "-s 1");
    if (!image.ok)
        return false;
    char name[16];
    for (int i = 1; i <= kFiles; i++) {
        snprintf(name, sizeof name, "/F%02d.BIN", i);
        if (fatimg::put_file(image, name, file_bytes(i)) != 0)
            return false;
    }
    for (int i = 1; i <= 20; i++) {
        snprintf(name, sizeof name, "/F%02d.BIN", i);
        if (fatimg::mdel(image, name) != 0)
            return false;
    }
    return true;
}

// The number of a found or written file "F07.BIN" or "F123.BIN" (a deleted
// one has lost its first letter: "07.bin"); 0 for any other name.
int file_number(const std::string &name)
{
    std::string stem = name;
    for (char &ch : stem)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (stem.size() < 6 || stem.compare(stem.size() - 4, 4, ".BIN") != 0)
        return 0;
    stem.resize(stem.size() - 4);
    if (stem[0] == 'F')
        stem.erase(0, 1);
    if (stem.size() < 2 || stem.size() > 3)
        return 0;
    int number = 0;
    for (const char ch : stem) {
        if (!isdigit(static_cast<unsigned char>(ch)))
            return 0;
        number = number * 10 + (ch - '0');
    }
    return number;
}

// An undelete scan of the disk's partition through the mode table, and a copy
// of every file it found into a folder, with the disk's reads made faulty by
// set (given the disk's record below its cache).
struct ScanAndCopy {
    int result = -1;
    std::string errors;
    std::set<int> found;
    uint64_t scanReads = 0, scanFailed = 0, copyReads = 0, copyFailed = 0;
    // Per file number: what the copy wrote, and why it is not whole.
    std::map<int, std::vector<uint8_t>> written;
    std::map<int, std::string> told;
    std::map<uint64_t, unsigned> watchedReads;
};

template <typename Set>
ScanAndCopy scan_and_copy(const std::string &path, const std::string &target, Set set,
                          const std::function<void(FaultyReads &)> &atCopy = {})
{
    ScanAndCopy run;
    const boost::shared_ptr<RVDisk> disk = drivertest::open_disk(path);
    if (!disk || disk->GetPartitions().empty()) {
        ADD_FAILURE() << "no partition on " << path;
        return run;
    }
    RVScanSelection selection;
    selection.partition = disk->GetPartitions().front();
    FaultyReads faults(inner_of(disk->mpDiskRecord));
    set(faults);
    RVDirTreeList found;
    RVError::TakeThreadErrors();
    run.result = RecoveryModeRow(RecoveryModeUndelete).scan(DefaultScanDrivers(), selection, found);
    for (const std::string &error : RVError::TakeThreadErrors())
        run.errors += error + "|";
    run.scanReads = faults.reads;
    run.scanFailed = faults.failed;
    for (const boost::shared_ptr<RVDirTree> &tree : found)
        for (const auto &entry : tree->mFilMap)
            if (entry.second && !entry.second->IsDirectory) {
                entry.second->Selected = true;
                if (file_number(entry.second->Name) != 0)
                    run.found.insert(file_number(entry.second->Name));
            }
    if (atCopy)
        atCopy(faults);
    RVCopyCounts counts;
    CopyTreesTo(found, target, counts, RVTargetRule::ReadExtents);
    run.copyReads = faults.reads - run.scanReads;
    run.copyFailed = faults.failed - run.scanFailed;
    run.watchedReads = faults.watchedReads;
    for (const RVCopyProblem &problem : counts.problems)
        run.told[file_number(problem.name)] += problem.reason;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(target))
        if (entry.is_regular_file() && file_number(entry.path().filename().string()) != 0)
            run.written[file_number(entry.path().filename().string())] = rvtest::read_file(entry.path().string());
    return run;
}

// Files written byte for byte, told as not whole, and wrong without a word.
struct CopyFigures {
    int exact = 0, told = 0, wrong = 0;
};

CopyFigures figures(const ScanAndCopy &run, std::vector<uint8_t> (*bytes)(int) = file_bytes)
{
    CopyFigures f;
    for (const auto &w : run.written) {
        if (run.told.count(w.first) != 0)
            f.told++;
        else if (w.second == bytes(w.first))
            f.exact++;
        else
            f.wrong++;
    }
    return f;
}

} // namespace

// Disk sectors 60,000-133,119 unreadable (a band up to the partition's end
// that a dying disk or a pulled card gives): the undelete scan finds every
// deleted file, tells the band, and costs tens of failed reads, not one per
// sector; the copy writes the files (all in front of the band) byte for
// byte.
TEST(DeadAreaScan, UndeleteTellsTheBandAndCopiesTheRest)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const std::string path = dir.file("disk.img");
    ASSERT_TRUE(make_forty_file_disk(path));
    const ScanAndCopy healthy = scan_and_copy(path, dir.file("healthy"), [](FaultyReads &) {});
    ASSERT_EQ(healthy.result, 0) << healthy.errors;
    ASSERT_EQ(healthy.found.size(), static_cast<size_t>(kDeleted));
    ASSERT_EQ(figures(healthy).exact, kDeleted);

    const uint64_t deadFirst = 60000, deadEnd = 133120;
    const ScanAndCopy dying = scan_and_copy(path, dir.file("dying"), [&](FaultyReads &f) {
        f.deadFrom = deadFirst * kSector;
        f.deadTo = deadEnd * kSector;
    });
    const CopyFigures got = figures(dying);
    printf("dead band: scan %llu failed of %llu reads, copy %llu failed of %llu; %d exact, %d told, %d wrong\n",
           static_cast<unsigned long long>(dying.scanFailed), static_cast<unsigned long long>(dying.scanReads),
           static_cast<unsigned long long>(dying.copyFailed), static_cast<unsigned long long>(dying.copyReads),
           got.exact, got.told, got.wrong);
    EXPECT_LT(dying.result, 0);
    EXPECT_NE(dying.errors.find("无法读取"), std::string::npos) << dying.errors;
    EXPECT_EQ(dying.found, healthy.found);
    EXPECT_LE(dying.scanFailed, 150u);
    EXPECT_LE(dying.copyFailed, 150u);
    EXPECT_EQ(got.exact, kDeleted);
    EXPECT_EQ(got.told, 0);
}

// The card pulled in the middle of the scan: every read from then on fails,
// with "no medium" or, from a reader that does not say so, as an I/O error.
// The scan ends in a few failed reads and says what could not be read; the
// copy after it fails as promptly.
TEST(DeadAreaScan, ACardPulledMidScanEndsTheScanAtOnce)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const std::string path = dir.file("disk.img");
    ASSERT_TRUE(make_forty_file_disk(path));
    const struct {
        int err;
        uint64_t mostScanFailures, mostCopyFailures;
    } cases[] = {
        {ENOMEDIUM, 1, 1},
        {ENODEV, 1, 1},
        {EIO, 150, 200},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(strerror(c.err));
        const ScanAndCopy pulled = scan_and_copy(path, dir.file("pulled" + std::to_string(n++)), [&](FaultyReads &f) {
            f.goneAfter = 40;
            f.goneErrno = c.err;
        });
        printf("card pulled (%s): scan %llu failed of %llu reads, copy %llu failed of %llu\n", strerror(c.err),
               static_cast<unsigned long long>(pulled.scanFailed), static_cast<unsigned long long>(pulled.scanReads),
               static_cast<unsigned long long>(pulled.copyFailed), static_cast<unsigned long long>(pulled.copyReads));
        EXPECT_LT(pulled.result, 0);
        EXPECT_NE(pulled.errors.find("无法读取"), std::string::npos) << pulled.errors;
        EXPECT_LE(pulled.scanFailed, c.mostScanFailures);
        EXPECT_LE(pulled.copyFailed, c.mostCopyFailures);
        EXPECT_EQ(figures(pulled).wrong, 0);
    }
}

// Disk sector 8200, inside the deleted F11.BIN, fails its first two reads
// and reads on the third: the copy writes F11.BIN byte for byte. A sector
// that keeps failing is read three times at most and written as zeros, and
// the copy says so.
TEST(RetryFailedCopy, ASectorThatReadsOnTheThirdTryIsCopied)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const std::string path = dir.file("disk.img");
    ASSERT_TRUE(make_forty_file_disk(path));
    const uint64_t sector = 8200;
    // F11's first sector: behind the root folder's cluster and F01-F10.
    uint64_t f11 = 2048 + 32 + 2 * 1009 + 1;
    for (int i = 1; i <= 10; i++)
        f11 += (i * 37000 + kSector - 1) / kSector;
    ASSERT_GT(sector, f11);
    ASSERT_LT(sector, f11 + 11 * 37000 / kSector);
    const uint64_t at = (sector - f11) * kSector;
    const struct {
        const char *what;
        unsigned failures;
        bool whole;
    } cases[] = {
        {"fails twice", 2, true},
        {"fails always", 1000000, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ScanAndCopy run = scan_and_copy(path, dir.file("copy" + std::to_string(n++)), [&](FaultyReads &f) {
            f.failFirst[sector] = c.failures;
            f.watched.insert(sector);
        });
        const CopyFigures got = figures(run);
        printf("sector %llu %s: %d exact, %d told, %d wrong; read %u times in all\n",
               static_cast<unsigned long long>(sector), c.what, got.exact, got.told, got.wrong,
               run.watchedReads.count(sector) ? run.watchedReads.at(sector) : 0u);
        ASSERT_EQ(run.written.count(11), 1u);
        std::vector<uint8_t> want = file_bytes(11);
        if (c.whole) {
            EXPECT_EQ(run.told.count(11), 0u) << run.told.at(11);
            EXPECT_EQ(got.exact, kDeleted);
        } else {
            std::fill(want.begin() + at, want.begin() + at + kSector, 0);
            EXPECT_EQ(run.told.count(11) ? run.told.at(11) : "", "512字节无法读取，已写为零");
            EXPECT_EQ(got.exact, kDeleted - 1);
            EXPECT_LE(run.watchedReads.at(sector), 3u);
        }
        EXPECT_TRUE(run.written.at(11) == want);
        EXPECT_EQ(got.wrong, 0);
    }
}

namespace {

// F100.BIN to F499.BIN: 200 to 8,000 bytes each.
std::vector<uint8_t> small_file_bytes(int i)
{
    return rvtest::pattern_bytes(200 + static_cast<size_t>(i) * 7919 % 7801, i);
}

// The disk of make_forty_file_disk's size and partition holding F100.BIN to
// F499.BIN (one mcopy of a folder), the even ones deleted.
bool make_small_file_disk(const std::string &path, const rvtest::TempDir &dir)
{
    if (!drivertest::make_mbr_disk(path, 100, "start=2048, size=131072, type=c"))
        return false;
    const fatimg::Image image = drivertest::format_fat_volume(path, 32, 2048, 65536, "-s 1");
    if (!image.ok)
        return false;
    const std::string files = dir.file("small");
    if (rvtest::run("mkdir -p '" + files + "'") != 0)
        return false;
    std::string names, deleted;
    for (int i = 100; i < 500; i++) {
        const std::string name = "F" + std::to_string(i) + ".BIN";
        rvtest::write_file(files + "/" + name, small_file_bytes(i));
        names += " '" + files + "/" + name + "'";
        if (i % 2 == 0)
            deleted += " ::/" + name;
    }
    fatimg::mtools_output(image, "mcopy", names + " ::/");
    fatimg::mtools_output(image, "mdel", deleted);
    return fatimg::mtools_output(image, "mdir", "-b ::/").find("F499.BIN") != std::string::npos;
}

// The disk sector where the file's bytes start in the image.
uint64_t sector_of_file(const std::vector<uint8_t> &image, int i)
{
    const std::vector<uint8_t> bytes = small_file_bytes(i);
    const auto at = std::search(image.begin(), image.end(), bytes.begin(), bytes.begin() + 64);
    return static_cast<uint64_t>(at - image.begin()) / kSector;
}

} // namespace

// The copy of 200 small deleted files: a disk that fails every read from
// the copy's start on (a card pulled whose driver says EIO) costs tens of
// failed reads, not some for every sector of every file, and every file is
// told; a dead band over the data of some of them costs about as much and
// the files behind it are still copied byte for byte.
TEST(SilentDisk, TheCopyStopsAskingADiskThatNoLongerAnswers)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const std::string path = dir.file("disk.img");
    ASSERT_TRUE(make_small_file_disk(path, dir));
    const std::vector<uint8_t> image = rvtest::read_file(path);
    const uint64_t bandFirst = sector_of_file(image, 150), bandEnd = sector_of_file(image, 300);
    ASSERT_LT(bandFirst, bandEnd);
    ASSERT_LT(bandEnd, image.size() / kSector);
    const struct {
        const char *what;
        bool band;
    } cases[] = {{"every read fails", false}, {"a dead band", true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ScanAndCopy run = scan_and_copy(
            path, dir.file("copy" + std::to_string(n++)), [](FaultyReads &) {},
            [&](FaultyReads &f) {
                if (c.band) {
                    f.deadFrom = bandFirst * kSector;
                    f.deadTo = bandEnd * kSector;
                } else {
                    f.goneAfter = f.reads;
                    f.goneErrno = EIO;
                }
            });
        const CopyFigures got = figures(run, small_file_bytes);
        // Told, whether written or not.
        const size_t told = run.told.size() - run.told.count(0);
        printf("%s: copy %llu failed of %llu reads; %d exact, %zu told, %d wrong\n", c.what,
               static_cast<unsigned long long>(run.copyFailed), static_cast<unsigned long long>(run.copyReads),
               got.exact, told, got.wrong);
        ASSERT_EQ(run.result, 0) << run.errors;
        EXPECT_EQ(run.found.size(), 200u);
        EXPECT_EQ(got.wrong, 0);
        if (!c.band) {
            EXPECT_LE(run.copyFailed, DISK_CACHE_SILENT_RUN + DISK_CACHE_ANSWER_PROBES + 8u);
            EXPECT_EQ(told, 200u);
            continue;
        }
        EXPECT_LE(run.copyFailed, 2u * DISK_CACHE_SILENT_RUN);
        int behind = 0, inside = 0;
        for (int i = 100; i < 500; i += 2) {
            if (i >= 300)
                behind++;
            else if (i >= 152)
                inside++;
        }
        EXPECT_GE(got.exact, behind) << "the files behind the band";
        EXPECT_GE(told, static_cast<size_t>(inside)) << "the files inside the band";
    }
}

// The disk dies (EIO on every read) late in the scan: the failed reads the
// scan met count toward the disk taken as no longer answering, so that the
// copy after it does not ask it as many times again before it tells the
// files failed.
TEST(SilentDisk, ADiskThatDiedDuringTheScanIsNotAskedAgainAtLengthByTheCopy)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const std::string path = dir.file("disk.img");
    ASSERT_TRUE(make_small_file_disk(path, dir));
    const uint64_t healthyReads = scan_and_copy(path, dir.file("healthy"), [](FaultyReads &) {}).scanReads;
    const ScanAndCopy run = scan_and_copy(path, dir.file("copy"), [&](FaultyReads &f) {
        f.goneAfter = healthyReads * 9 / 10;
        f.goneErrno = EIO;
    });
    const CopyFigures got = figures(run, small_file_bytes);
    ASSERT_GT(run.scanFailed, 0u) << "the disk dies within the scan";
    ASSERT_FALSE(run.found.empty());
    EXPECT_EQ(got.wrong, 0);
    EXPECT_EQ(run.told.size() - run.told.count(0) + static_cast<size_t>(got.exact), run.found.size());
    EXPECT_LE(run.scanFailed + run.copyFailed, DISK_CACHE_SILENT_RUN + DISK_CACHE_ANSWER_PROBES + 8u)
        << run.scanFailed << " failed reads in the scan, " << run.copyFailed << " in the copy";
}

// Disk sector 2080, the first of the FAT the undelete scan reads, fails its
// first two reads and reads on the third: the scan reads it on, finds every
// deleted file and tells nothing unreadable.
TEST(RetryFailedScan, ASectorThatReadsOnTheThirdTryIsNotTold)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const std::string path = dir.file("disk.img");
    ASSERT_TRUE(make_forty_file_disk(path));
    const uint64_t sector = 2080;
    const ScanAndCopy run = scan_and_copy(path, dir.file("copy"), [&](FaultyReads &f) {
        f.failFirst[sector] = 2;
        f.watched.insert(sector);
    });
    EXPECT_EQ(run.result, 0) << run.errors;
    EXPECT_EQ(run.errors.find("无法读取"), std::string::npos) << run.errors;
    EXPECT_EQ(run.found.size(), static_cast<size_t>(kDeleted));
    EXPECT_EQ(figures(run).exact, kDeleted);
    EXPECT_LE(run.watchedReads.count(sector) ? run.watchedReads.at(sector) : 0u, 3u);
}
