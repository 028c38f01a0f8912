// The read cache against a sector-exact model: what a read of a disk with
// bad sectors must give, sector by sector, and a runner that puts a cache
// over such a disk, makes a list of reads (plain and fast, from one or two
// threads) through it and compares each with the model. Shared by the
// cache's property test and its fuzz target.
#ifndef RV_CACHE_MODEL_SUPPORT_H
#define RV_CACHE_MODEL_SUPPORT_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rvtest {

// A disk of data.size() bytes whose sectors in bad cannot be read.
class SectorModel {
public:
    SectorModel(const std::vector<uint8_t> &data, const std::set<uint64_t> &bad, uint32_t sectorSize);

    struct Answer {
        // Bytes up to the first unreadable sector or the disk's end; -1 for
        // none (0 for a read of nothing).
        int result;
        // Every good sector's bytes, zeros for the unreadable ones and past
        // the end.
        std::vector<uint8_t> bytes;
        // The unreadable sectors of which the read asks for bytes the disk has.
        std::set<uint64_t> unreadable;
    };
    Answer read(uint64_t offset, uint32_t count) const;

private:
    bool readable(uint64_t at) const;
    const std::vector<uint8_t> &mData;
    const std::set<uint64_t> &mBad;
    uint32_t mSectorSize;
};

struct CacheModelRead {
    uint64_t offset;
    uint32_t count;
    bool fast;       // through pread_buffer
    unsigned thread; // 0 or 1
};

struct CacheModelCase {
    std::vector<uint8_t> data;
    std::set<uint64_t> bad;
    uint32_t sectorSize = 512;
    int mode = 0;            // of new_disk_cache
    bool shortReads = false; // the disk's reads stop at a bad sector instead of failing whole
    std::vector<CacheModelRead> reads;
    // When set, the most disk reads that may meet (touch) one bad sector;
    // else three, the rule. A sector passed over in a dead area is met by
    // no disk read after the pass.
    unsigned maxBadSectorReads = 0;
};

// How many of the reads (offset, count) of a disk touch each of the bad
// sectors (none for a sector no read touches).
std::map<uint64_t, unsigned> bad_sector_reads(const std::vector<std::pair<uint64_t, uint32_t>> &reads,
                                              const std::set<uint64_t> &bad, uint32_t sectorSize);

// Runs the case's reads through a new cache over a FakeDisk (two threads
// when any read names thread 1, each in its list's order) and compares each
// read's result and bytes, and then the unreadable sectors the cache counts
// and names, with the model's, and the disk reads each bad sector got with
// the rule's bound or the case's. The first difference as a text, or "".
std::string run_cache_model(const CacheModelCase &c);

} // namespace rvtest

#endif
