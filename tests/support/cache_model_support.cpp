#include "tests/support/cache_model_support.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/disk_record.h"
#include "tests/support/test_support.h"

namespace rvtest {

SectorModel::SectorModel(const std::vector<uint8_t> &data, const std::set<uint64_t> &bad, uint32_t sectorSize)
    : mData(data), mBad(bad), mSectorSize(sectorSize)
{
}

bool SectorModel::readable(uint64_t at) const
{
    return at < mData.size() && mBad.count(at / mSectorSize) == 0;
}

SectorModel::Answer SectorModel::read(uint64_t offset, uint32_t count) const
{
    Answer a;
    a.bytes.assign(count, 0);
    uint64_t firstFailed = count;
    // Sector by sector: each piece ends on a sector boundary.
    for (uint64_t done = 0; done < count;) {
        const uint64_t at = offset + done;
        const uint64_t piece = std::min<uint64_t>(count - done, mSectorSize - at % mSectorSize);
        if (readable(at)) {
            const uint64_t there = std::min<uint64_t>(piece, mData.size() - at);
            std::copy(mData.begin() + static_cast<long>(at), mData.begin() + static_cast<long>(at + there),
                      a.bytes.begin() + static_cast<long>(done));
            if (there < piece && firstFailed == count)
                firstFailed = done + there;
        } else if (firstFailed == count) {
            firstFailed = done;
        }
        done += piece;
    }
    a.result = count == 0 ? 0 : bytes_or_failure(firstFailed);
    // A bad sector counts when the read asks for a byte of it that the disk has.
    const uint64_t end = std::min<uint64_t>(offset + count, mData.size());
    for (auto it = mBad.lower_bound(offset / mSectorSize);
         it != mBad.end() && std::max<uint64_t>(*it * mSectorSize, offset) < end; ++it)
        a.unreadable.insert(*it);
    return a;
}

std::map<uint64_t, unsigned> bad_sector_reads(const std::vector<std::pair<uint64_t, uint32_t>> &reads,
                                              const std::set<uint64_t> &bad, uint32_t sectorSize)
{
    std::map<uint64_t, unsigned> met;
    for (const std::pair<uint64_t, uint32_t> &r : reads) {
        if (r.second == 0)
            continue;
        const uint64_t last = (r.first + r.second - 1) / sectorSize;
        for (auto it = bad.lower_bound(r.first / sectorSize); it != bad.end() && *it <= last; ++it)
            met[*it]++;
    }
    return met;
}

namespace {

struct ThreadRun {
    std::string first;
    std::set<uint64_t> unreadable;
    // Per sector passed over: the disk reads made before the pass ended.
    std::map<uint64_t, size_t> passedAt;
    // The cache took the disk as no longer answering: the reads stopped.
    bool silent = false;
};

// Whether the disk's reads held DISK_CACHE_SILENT_RUN failed ones in a row:
// each touches a bad sector's bytes.
bool failed_in_a_row(disk_record *inner, const CacheModelCase &c)
{
    const uint64_t size = c.data.size();
    unsigned run = 0;
    for (const FakeDisk::Read &r : fake_of(inner)->reads) {
        const uint64_t end = std::min<uint64_t>(r.offset + r.count, size);
        const auto bad = c.bad.lower_bound(r.offset / c.sectorSize);
        const bool failed = r.offset < end && bad != c.bad.end() && *bad * c.sectorSize < end;
        run = failed ? run + 1 : 0;
        if (run >= DISK_CACHE_SILENT_RUN)
            return true;
    }
    return false;
}

bool cache_silent(disk_record *disk)
{
    disk_cache *cache = static_cast<disk_cache *>(disk->backend_data);
    pthread_mutex_lock(&cache->lock);
    const bool gone = cache->job.gone != 0;
    pthread_mutex_unlock(&cache->lock);
    return gone;
}

std::string where(size_t index, const CacheModelRead &r)
{
    return std::string(r.fast ? "fast read " : "read ") + std::to_string(index) + " (thread " +
           std::to_string(r.thread) + ") of " + std::to_string(r.count) + " at " + std::to_string(r.offset);
}

std::string ranges_text(const disk_cache *cache)
{
    std::string text;
    for (unsigned i = 0; i < cache->job.bad_range_count; i++)
        text += " " + std::to_string(cache->job.bad_ranges[i][0]) + "-" + std::to_string(cache->job.bad_ranges[i][1]);
    return text;
}

// How the unreadable sectors the cache counts and names differ from the
// model's, or "".
std::string named_differently(disk_record *disk, const std::set<uint64_t> &unreadable)
{
    const disk_cache *cache = static_cast<const disk_cache *>(disk->backend_data);
    char text[8];
    const uint64_t counted = disk_cache_unreadable_text(disk, text, sizeof text);
    for (unsigned i = 0; i < cache->job.bad_range_count; i++)
        for (uint64_t s = cache->job.bad_ranges[i][0]; s <= cache->job.bad_ranges[i][1]; s++)
            if (unreadable.count(s) == 0)
                return "the cache names sector " + std::to_string(s) + ", which no read found unreadable; it names" +
                       ranges_text(cache);
    if (counted != unreadable.size())
        return "the cache counts " + std::to_string(counted) + " unreadable sectors, the model " +
               std::to_string(unreadable.size()) + "; it names" + ranges_text(cache);
    return "";
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The ranges of sectors the cache passed over in dead areas (first, last),
// read under its lock.
Ranges passed_ranges(disk_record *disk)
{
    disk_cache *cache = static_cast<disk_cache *>(disk->backend_data);
    Ranges passed;
    pthread_mutex_lock(&cache->lock);
    for (size_t i = 0; i < cache->map.passed.count; i++)
        passed.emplace_back(cache->map.passed.ranges[i][0], cache->map.passed.ranges[i][1]);
    pthread_mutex_unlock(&cache->lock);
    return passed;
}

std::set<uint64_t> sectors_of(const Ranges &ranges)
{
    std::set<uint64_t> sectors;
    for (const auto &r : ranges)
        for (uint64_t s = r.first; s <= r.second; s++)
            sectors.insert(s);
    return sectors;
}

// Why a run of passed sectors is not one the cache may pass over, or "": it
// must follow DISK_CACHE_DEAD_RUN bad sectors in a row and end with a bad
// sector (the last one the search for its edge read) in front of a good one
// or at the disk's end.
std::string passed_wrongly(const std::set<uint64_t> &passed, const CacheModelCase &c)
{
    const uint64_t sectors = (c.data.size() + c.sectorSize - 1) / c.sectorSize;
    for (auto it = passed.begin(); it != passed.end();) {
        const uint64_t first = *it;
        uint64_t last = first;
        while (++it != passed.end() && *it == last + 1)
            last++;
        const std::string run = "sectors " + std::to_string(first) + "-" + std::to_string(last);
        if (first < DISK_CACHE_DEAD_RUN)
            return run + " are passed over behind fewer bad sectors than a dead area's";
        for (uint64_t k = first - DISK_CACHE_DEAD_RUN; k < first; k++)
            if (c.bad.count(k) == 0)
                return run + " are passed over, but sector " + std::to_string(k) + " in front is good";
        if (c.bad.count(last) == 0)
            return run + " are passed over, but the last of them is good";
        if (last + 1 < sectors && c.bad.count(last + 1) != 0)
            return run + " are passed over, but the bad sector " + std::to_string(last + 1) + " ends them";
        if (last >= sectors)
            return run + " are passed over past the disk's end";
    }
    return "";
}

// The model's bad sectors: the disk's and those passed over.
std::set<uint64_t> joined(const std::set<uint64_t> &bad, const Ranges &passed)
{
    std::set<uint64_t> all = bad;
    for (const auto &r : passed)
        for (uint64_t s = r.first; s <= r.second; s++)
            all.insert(s);
    return all;
}

// With each set, the cache's count of unreadable sectors is compared after
// every read (only one thread reads). The sectors the cache passed over in
// dead areas count as bad: those passed before the read or, when another
// thread read meanwhile, after it.
void run_reads(disk_record *disk, const SectorModel &model, const CacheModelCase &c, unsigned thread, bool each,
               ThreadRun &out)
{
    std::vector<uint8_t> got;
    // The passed-over sectors seen so far, and the model that counts them bad.
    Ranges known;
    std::set<uint64_t> badKnown;
    std::unique_ptr<SectorModel> knownModel;
    for (size_t i = 0; i < c.reads.size() && out.first.empty(); i++) {
        const CacheModelRead &r = c.reads[i];
        if (r.thread != thread)
            continue;
        const Ranges before = passed_ranges(disk);
        got.assign(r.count, 0xAA);
        int result = 0;
        const void *p = nullptr;
        if (r.fast)
            p = disk->pread_buffer(disk, got.data(), r.count, r.offset);
        else
            result = disk->pread(disk, got.data(), r.count, r.offset);
        const Ranges after = passed_ranges(disk);
        if (cache_silent(disk)) {
            // The model does not follow a disk taken as silent: the case ends
            // here, once that is shown to follow a run of failed reads.
            out.silent = true;
            if (!failed_in_a_row(static_cast<disk_cache *>(disk->backend_data)->inner, c))
                out.first = where(i, r) + ": the disk is taken as silent without " +
                            std::to_string(DISK_CACHE_SILENT_RUN) + " failed reads in a row";
            break;
        }
        if (after != known) {
            // Passed over only now: checked, and counted bad from now on.
            out.first = passed_wrongly(sectors_of(after), c);
            if (!out.first.empty()) {
                out.first = where(i, r) + ": " + out.first;
                break;
            }
            for (const uint64_t sector : sectors_of(after))
                out.passedAt.emplace(sector, fake_of(static_cast<disk_cache *>(disk->backend_data)->inner)->reads.size());
            known = after;
            badKnown = joined(c.bad, known);
            knownModel.reset(new SectorModel(c.data, badKnown, c.sectorSize));
        }
        SectorModel::Answer want = known.empty() ? model.read(r.offset, r.count) : knownModel->read(r.offset, r.count);
        if (before != after && (r.fast ? (p != nullptr) != (want.result == static_cast<int>(r.count))
                                       : result != want.result || got != want.bytes)) {
            const std::set<uint64_t> badBefore = joined(c.bad, before);
            want = SectorModel(c.data, badBefore, c.sectorSize).read(r.offset, r.count);
        }
        out.unreadable.insert(want.unreadable.begin(), want.unreadable.end());
        if (r.fast) {
            if ((p != nullptr) != (want.result == static_cast<int>(r.count)))
                out.first = where(i, r) + ": " + (p != nullptr ? "answered" : "refused") + ", the model " +
                            std::to_string(want.result);
            else if (p != nullptr && std::memcmp(p, want.bytes.data(), r.count) != 0)
                out.first = where(i, r) + ": its bytes differ";
            else if (p == nullptr && got != want.bytes)
                out.first = where(i, r) + ": the bytes of the refused read differ";
        } else {
            if (result != want.result) {
                out.first = where(i, r) + ": " + std::to_string(result) + ", the model " +
                            std::to_string(want.result);
            } else if (got != want.bytes) {
                size_t k = 0;
                while (got[k] == want.bytes[k])
                    k++;
                out.first = where(i, r) + ": byte " + std::to_string(k) + " is " + std::to_string(got[k]) +
                            ", the model " + std::to_string(want.bytes[k]);
            }
        }
        if (each && out.first.empty()) {
            const std::string named = named_differently(disk, out.unreadable);
            if (!named.empty())
                out.first = where(i, r) + ": " + named;
        }
    }
}

} // namespace

std::string run_cache_model(const CacheModelCase &c)
{
    if (c.sectorSize == 0)
        return "no sector size";
    disk_record *inner = make_fake_disk(c.data, c.sectorSize);
    fake_of(inner)->bad_sectors = c.bad;
    fake_of(inner)->short_reads = c.shortReads;
    disk_record *disk = new_disk_cache(inner, c.mode);
    const SectorModel model(c.data, c.bad, c.sectorSize);
    ThreadRun runs[2];
    bool two = false;
    for (const CacheModelRead &r : c.reads)
        two = two || r.thread == 1;
    if (two) {
        std::thread second(run_reads, disk, std::cref(model), std::cref(c), 1u, false, std::ref(runs[1]));
        run_reads(disk, model, c, 0, false, runs[0]);
        second.join();
    } else {
        run_reads(disk, model, c, 0, true, runs[0]);
    }
    std::string finding = !runs[0].first.empty() ? runs[0].first : runs[1].first;
    if (finding.empty() && !runs[0].silent && !runs[1].silent) {
        std::set<uint64_t> unreadable = runs[0].unreadable;
        unreadable.insert(runs[1].unreadable.begin(), runs[1].unreadable.end());
        finding = named_differently(disk, unreadable);
    }
    if (finding.empty()) {
        // The reads of the disk: a bad sector is read three times at most
        // (a read of many sectors, its split, one retry), and one passed
        // over in a dead area by no read after the pass.
        std::vector<std::pair<uint64_t, uint32_t>> reads;
        // Only the bytes a read asks for that the disk has.
        for (const FakeDisk::Read &r : fake_of(inner)->reads)
            if (r.offset < c.data.size())
                reads.emplace_back(r.offset, static_cast<uint32_t>(std::min<uint64_t>(r.count, c.data.size() - r.offset)));
            else
                reads.emplace_back(r.offset, 0);
        const unsigned most = c.maxBadSectorReads != 0 ? c.maxBadSectorReads : 3;
        for (const auto &met : bad_sector_reads(reads, c.bad, c.sectorSize))
            if (met.second > most) {
                finding = "bad sector " + std::to_string(met.first) + " is met by " + std::to_string(met.second) +
                          " disk reads";
                break;
            }
        for (const auto &passed : runs[0].passedAt) {
            for (size_t i = passed.second; i < reads.size() && finding.empty(); i++)
                if (reads[i].second != 0 && reads[i].first / c.sectorSize <= passed.first &&
                    (reads[i].first + reads[i].second - 1) / c.sectorSize >= passed.first)
                    finding = "sector " + std::to_string(passed.first) + ", passed over, is read by disk read " +
                              std::to_string(i) + " (" + std::to_string(reads[i].second) + " at " +
                              std::to_string(reads[i].first) + ")";
            if (!finding.empty())
                break;
        }
    }
    disk_record_free(disk);
    return finding;
}

} // namespace rvtest
