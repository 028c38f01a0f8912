/*
 * Turns a fuzz input into an in-memory disk that aborts on writes and fails reads where the input
 * marks sectors, and checks what the disk layer makes of it. decode_sparse yields the volume and
 * its marks, NoWriteDisk holds the bytes, fail_reads hooks the record's read calls, and cache()
 * puts the read cache on top, in that order, because the hooks belong on the record beneath.
 * Sectors given to a reader are noted, so lost() can later tell which ranges could not be had.
 * readable_twin builds the same volume without failures for comparison. The sandbox and list
 * checks report a fault by aborting.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"
#include "tests/support/test_support.h"

namespace rvfuzz {

namespace fs = std::filesystem;

static const char kMagic[8] = {'R', 'V', 'S', 'P', 'A', 'R', 'S', 'E'};
// The unit of the sparse format, whatever the disk's sector size; fail_reads converts the marks.
static const size_t kSector = 512;

// The top byte is widened before the shift, since 0x80 << 24 does not fit an int. Callers check
// that four bytes are there.
static uint32_t le32_at(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

static void put_le32(Bytes &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Set in a record's head when a count and one fill byte follow instead of 512 bytes. Head
// 0x80000005, count 3, fill 0xFF fills sectors 5 to 7. The head also carries the mark in
// kGoneBits, and the sector number in what is left.
static const uint32_t kRunBit = 0x80000000u;

// Asks for the sector count too, so callers may read it once this holds.
bool is_sparse(const uint8_t *data, size_t size)
{
    return size >= sizeof kMagic + 4 && memcmp(data, kMagic, sizeof kMagic) == 0;
}

// Of a disk that goes away only the first gone sector is included, not those behind it.
std::set<uint64_t> Faults::all() const
{
    std::set<uint64_t> out = failing;
    out.insert(flaky.begin(), flaky.end());
    if (gone != kNoSector)
        out.insert(gone);
    return out;
}

// Fails only on a wrong magic or a volume size of zero or over the limit. A cut-off record ends
// the decoding and what came before it stands. Records for sectors outside the volume are stepped
// over, and a later record overwrites an earlier one.
bool decode_sparse(const uint8_t *data, size_t size, Bytes &volume, Faults *faults)
{
    if (!is_sparse(data, size))
        return false;
    const uint64_t sectors = le32_at(data + sizeof kMagic);
    if (sectors == 0 || sectors * kSector > kMaxVolumeBytes)
        return false;
    volume.assign(sectors * kSector, 0);
    if (faults != nullptr)
        *faults = Faults();
    size_t at = sizeof kMagic + 4;
    while (at + 4 <= size) {
        const uint32_t head = le32_at(data + at);
        const uint64_t sector = head & ~(kRunBit | kGoneBits);
        uint64_t count = 1;
        at += 4;
        if (head & kRunBit) {
            if (at + 5 > size)
                break;
            count = le32_at(data + at);
            const uint8_t fill = data[at + 4];
            at += 5;
            // The count is clipped before it is multiplied: sector 6 of 8 with count 100 fills two
            // sectors. The count itself stays unclipped, so the mark loop below tests the volume's
            // end again.
            if (sector < sectors)
                memset(&volume[sector * kSector], fill, std::min(count, sectors - sector) * kSector);
        } else {
            if (at + kSector > size)
                break;
            if (sector < sectors)
                memcpy(&volume[sector * kSector], data + at, kSector);
            at += kSector;
        }
        const uint32_t mark = head & kGoneBits;
        if (faults == nullptr || mark == 0 || sector >= sectors || count == 0)
            continue;
        // Both mark bits together mean the disk goes away here. The lowest such sector wins, and a
        // run's length does not matter.
        if (mark == kGoneBits) {
            faults->gone = std::min(faults->gone, sector);
            continue;
        }
        std::set<uint64_t> &kind = mark == kFailBit ? faults->failing : faults->flaky;
        for (uint64_t s = sector; s < sectors && s - sector < count; s++)
            kind.insert(s);
    }
    return true;
}

// The byte a sector is filled with, or -1 when its bytes differ.
static int fill_of(const uint8_t *sector)
{
    for (size_t i = 1; i < kSector; i++)
        if (sector[i] != sector[0])
            return -1;
    return sector[0];
}

// The mark of a sector's record.
static uint32_t mark_of(const Faults &faults, uint64_t sector)
{
    // A record has room for one mark, so a sector in several sets keeps the first of gone, failing
    // and flaky.
    if (sector == faults.gone)
        return kGoneBits;
    return faults.failing.count(sector) ? kFailBit : faults.flaky.count(sector) ? kFlakyBit : 0;
}

// Zero sectors without a mark are left out, as decode_sparse starts from a zeroed volume; a marked
// zero sector must be written or its mark is lost. Bytes behind the last whole sector are dropped.
Bytes encode_sparse(const Bytes &volume, const Faults &faults)
{
    Bytes out(kMagic, kMagic + sizeof kMagic);
    const size_t sectors = volume.size() / kSector;
    put_le32(out, static_cast<uint32_t>(sectors));
    for (size_t s = 0; s < sectors;) {
        const uint8_t *sector = &volume[s * kSector];
        const int fill = fill_of(sector);
        const uint32_t mark = mark_of(faults, s);
        if (fill == 0 && mark == 0) {
            s++;
            continue;
        }
        if (fill >= 0) {
            size_t end = s + 1;
            // One head carries one mark, so a run ends where either the fill or the mark changes:
            // sectors 4 to 6 of 0xFF with 6 flaky become a run of two and a run of one.
            while (end < sectors && fill_of(&volume[end * kSector]) == fill && mark_of(faults, end) == mark)
                end++;
            put_le32(out, static_cast<uint32_t>(s) | kRunBit | mark);
            put_le32(out, static_cast<uint32_t>(end - s));
            out.push_back(static_cast<uint8_t>(fill));
            s = end;
            continue;
        }
        put_le32(out, static_cast<uint32_t>(s) | mark);
        out.insert(out.end(), sector, sector + kSector);
        s++;
    }
    return out;
}

Bytes encode_sparse(const Bytes &volume, const std::set<uint64_t> &bad)
{
    Faults faults;
    faults.failing = bad;
    return encode_sparse(volume, faults);
}

static int refuse_write(disk_record *, const void *, uint32_t count, uint64_t offset)
{
    fprintf(stderr, "fuzz: write of %u bytes at %llu to the scanned disk\n", count,
            static_cast<unsigned long long>(offset));
    abort();
}

static int refuse_sync(disk_record *)
{
    fprintf(stderr, "fuzz: sync of the scanned disk\n");
    abort();
}

// The fake disk is made empty and the bytes swapped in without a copy, so both sizes are set by
// hand. The size is taken first, because the swap leaves the parameter empty.
NoWriteDisk::NoWriteDisk(Bytes bytes, uint32_t sectorSize) : mDisk(rvtest::make_fake_disk(Bytes(), sectorSize))
{
    const uint64_t size = bytes.size();
    rvtest::fake_of(mDisk.mpDiskRecord)->data.swap(bytes);
    mDisk.mpDiskRecord->real_size = size;
    mDisk.mpDiskRecord->shown_size = size;
    mDisk.mpDiskRecord->pwrite = refuse_write;
    mDisk.mpDiskRecord->sync = refuse_sync;
}

// The disks whose reads fail as marked, by the record the faults act on.
static std::map<const disk_record *, NoWriteDisk *> gFaultyDisks;

// The read callback receives only the record; the map leads back to the object holding its faults.
static int pread_faulty(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    return gFaultyDisks.at(disk)->faulty_read(buffer, count, offset);
}

// A short read gives null just as a failed one does.
static const void *pread_buffer_faulty(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    return pread_faulty(disk, buffer, count, offset) == static_cast<int>(count) ? buffer : nullptr;
}

// Tries the faults in order: a gone disk, flaky sectors, then the always failing ones through the
// plain read. Only a read that passes all three notes its sectors as given.
int NoWriteDisk::faulty_read(void *buffer, uint32_t count, uint64_t offset)
{
    const uint64_t sectorSize = mFaulty->sector_size;
    // Bytes 1000 to 1099 on 512-byte sectors touch sectors 1 to 2. A count of zero is taken as one
    // byte, so that last does not fall before first.
    const uint64_t first = offset / sectorSize, last = (offset + std::max<uint32_t>(count, 1) - 1) / sectorSize;
    const auto failWith = [&](int error) {
        memset(buffer, 0, count);
        errno = error;
        return -1;
    };
    // Once a read touches mGoneAt, every later read fails, even of sectors below it.
    if (mGone || last >= mGoneAt) {
        mGone = true;
        return failWith(ENODEV);
    }
    bool flaky = false;
    // Each flaky sector in the range uses up one failure in the same read, so the loop must not
    // stop at the first.
    for (auto it = mFlaky.lower_bound(first); it != mFlaky.end() && it->first <= last; ++it)
        if (it->second > 0) {
            it->second--;
            flaky = true;
        }
    if (flaky)
        return failWith(EIO);
    // A sector that always fails is the fake disk's bad sector.
    const int got = mPlainRead(mFaulty, buffer, count, offset);
    if (got < 0)
        return failWith(EIO);
    // A sector read only in part counts as given.
    for (uint64_t s = first; s < mGiven.size() && s * sectorSize < offset + static_cast<uint64_t>(got); s++)
        mGiven[s] = true;
    return got;
}

// May be called again to add marks. With 4096-byte sectors perSector is 8, so marks on 8 to 15 all
// fall on disk sector 1; a sector size below 512 would divide by zero.
void NoWriteDisk::fail_reads(const Faults &faults)
{
    disk_record *record = mDisk.mpDiskRecord;
    const uint64_t perSector = record->sector_size / kSector;
    for (uint64_t s : faults.failing)
        mFailing.insert(s / perSector);
    for (uint64_t s : faults.flaky)
        mFlaky[s / perSector] = kFlakyFailures;
    if (faults.gone != kNoSector)
        mGoneAt = std::min(mGoneAt, faults.gone / perSector);
    rvtest::fake_of(record)->bad_sectors = mFailing;
    // Hooked once only: a second time mPlainRead would be pread_faulty itself, and a read would
    // never end.
    if (mFaulty == nullptr) {
        mFaulty = record;
        mPlainRead = record->pread;
        mGiven.assign((record->real_size + record->sector_size - 1) / record->sector_size, false);
        record->pread = pread_faulty;
        record->pread_buffer = pread_buffer_faulty;
        gFaultyDisks[record] = this;
    }
}

// Judges by the reads made so far, so it is asked after the run. An always failing sector is lost,
// a flaky one unless it was given at some time, and once the disk is gone any sector not given
// before. Without fail_reads nothing is lost.
bool NoWriteDisk::lost(uint64_t offset, uint64_t length) const
{
    if (length == 0 || mFaulty == nullptr)
        return false;
    const uint64_t sectorSize = mFaulty->sector_size;
    const uint64_t first = offset / sectorSize, last = (offset + length - 1) / sectorSize;
    const auto given = [&](uint64_t s) { return s < mGiven.size() && mGiven[s]; };
    const auto failing = mFailing.lower_bound(first);
    if (failing != mFailing.end() && *failing <= last)
        return true;
    for (auto it = mFlaky.lower_bound(first); it != mFlaky.end() && it->first <= last; ++it)
        if (!given(it->first))
            return true;
    if (mGone)
        for (uint64_t s = first; s <= last; s++)
            if (!given(s))
                return true;
    return false;
}

// From here record() is the cache, while mFaulty still names the record beneath it.
void NoWriteDisk::cache()
{
    mDisk.mpDiskRecord = new_disk_cache(mDisk.mpDiskRecord, DISK_MODE_READ_AHEAD_32K);
}

std::unique_ptr<NoWriteDisk> sparse_disk(const uint8_t *data, size_t size, uint32_t sectorSize, uint64_t maxBytes)
{
    Bytes volume;
    Faults faults;
    // is_sparse comes first because the count is read behind the magic, and the limit is tested
    // before decode_sparse allocates the volume.
    if (!is_sparse(data, size) || le32_at(data + sizeof kMagic) * kSector > maxBytes ||
        !decode_sparse(data, size, volume, &faults))
        return nullptr;
    std::unique_ptr<NoWriteDisk> disk(new NoWriteDisk(std::move(volume), sectorSize));
    disk->fail_reads(faults);
    return disk;
}

// Gives the 512 bytes of the marked sectors in [from, from + length) of the
// volume the bytes of the first of the copies k = 1 .. copies - 1 (the
// range moved by k * stride bytes) that lies whole in the volume and holds
// them on no marked sector.
static void take_from_copies(Bytes &volume, const std::set<uint64_t> &marked, uint64_t from, uint64_t length,
                             int64_t stride, uint64_t copies)
{
    // A copy need not start on a sector boundary: one at byte 1000 covers parts of sectors 1 and
    // 2, and both must be unmarked.
    const auto touches_mark = [&](uint64_t at) {
        const auto it = marked.lower_bound(at / kSector);
        return it != marked.end() && *it <= (at + kSector - 1) / kSector;
    };
    for (auto it = marked.lower_bound(from / kSector); it != marked.end() && *it * kSector < from + length; ++it) {
        const uint64_t at = *it * kSector;
        if (at + kSector > from + length)
            break;
        for (uint64_t k = 1; k < copies; k++) {
            const int64_t moved = static_cast<int64_t>(k) * stride;
            const int64_t copyFrom = static_cast<int64_t>(from) + moved;
            // The copies move in one direction, so once one leaves the volume the further ones do
            // too. The stride is negative when the copy lies in front.
            if (copyFrom < 0 || static_cast<uint64_t>(copyFrom) + length > volume.size())
                break;
            const uint64_t copy = static_cast<uint64_t>(static_cast<int64_t>(at) + moved);
            if (touches_mark(copy))
                continue;
            std::copy(volume.begin() + static_cast<long>(copy), volume.begin() + static_cast<long>(copy + kSector),
                      volume.begin() + static_cast<long>(at));
            break;
        }
    }
}

// Null also when nothing is marked, as there is then no failing run to compare with. Marked
// sectors of the FAT or the first $MFT records take the bytes of an unmarked copy, so the twin
// agrees with a reader that fell back on that copy.
std::unique_ptr<NoWriteDisk> readable_twin(const uint8_t *data, size_t size, uint64_t maxBytes)
{
    Bytes volume;
    Faults faults;
    if (!is_sparse(data, size) || le32_at(data + sizeof kMagic) * kSector > maxBytes ||
        !decode_sparse(data, size, volume, &faults) || faults.empty())
        return nullptr;
    const std::set<uint64_t> marked = faults.all();
    if (volume.size() >= kSector && memcmp(&volume[3], "NTFS    ", 8) == 0) {
        const uint64_t cluster = le16(&volume[11]) * volume[13];
        const int8_t perRecord = static_cast<int8_t>(volume[64]);
        // A negative value is a power of two: -10 gives 1024 bytes. A positive one counts
        // clusters. Values below -31 would shift too far and give 0, which is refused below.
        const uint64_t record = perRecord < 0 ? (perRecord > -32 ? 1ULL << -perRecord : 0) : perRecord * cluster;
        const uint64_t mft = le64(&volume[48]), mirror = le64(&volume[56]);
        // Comparing cluster numbers with the volume's cluster count keeps the products below from
        // overflowing. With $MFT at cluster 4, its mirror at 2 and 4096-byte clusters, the stride
        // is -8192.
        if (cluster != 0 && record != 0 && record <= (1 << 16) && mft < volume.size() / cluster &&
            mirror < volume.size() / cluster && mirror != mft)
            take_from_copies(volume, marked, mft * cluster, 4 * record,
                             (static_cast<int64_t>(mirror) - static_cast<int64_t>(mft)) * static_cast<int64_t>(cluster), 2);
    } else if (volume.size() >= kSector && memcmp(&volume[3], "EXFAT   ", 8) != 0) {
        const uint64_t bytesPerSector = le16(&volume[11]), reserved = le16(&volume[14]);
        const uint64_t fats = volume[16];
        uint64_t perFat = le16(&volume[22]);
        // FAT32 leaves the 16-bit FAT size zero and keeps it in the 32-bit field at 36.
        if (perFat == 0)
            perFat = le32(&volume[36]);
        const uint64_t start = reserved * bytesPerSector, length = perFat * bytesPerSector;
        // The FATs follow one another, so the stride is one FAT's length. The number of FATs comes
        // from the input and is capped at 8.
        if (length != 0 && start < volume.size() && length < volume.size())
            take_from_copies(volume, marked, start, length, static_cast<int64_t>(length), std::min<uint64_t>(fats, 8));
    }
    return std::unique_ptr<NoWriteDisk>(new NoWriteDisk(std::move(volume)));
}

std::unique_ptr<NoWriteDisk> cached_disk(const uint8_t *data, size_t size, uint64_t maxBytes)
{
    if (size < 1)
        return nullptr;
    // The low two bits of the first byte pick the sector size: 0x07 gives 4096, 0x04 gives 512.
    // The higher bits are left to the caller.
    std::unique_ptr<NoWriteDisk> disk = sparse_disk(data + 1, size - 1, data[0] % 4 == 3 ? 4096 : 512, maxBytes);
    if (disk)
        disk->cache();
    return disk;
}

NoWriteDisk::~NoWriteDisk()
{
    // Otherwise a later record at the same address could lead to this dead object. Without faults
    // mFaulty is null and nothing is erased.
    gFaultyDisks.erase(mFaulty);
    disk_record_free(mDisk.mpDiskRecord);
}

// Target and working folder lie side by side in a root of their own, so a name that climbs one
// level out of either lands where check() looks. The working folder is changed for the whole
// process.
CopySandbox::CopySandbox()
{
    char pattern[] = "/tmp/rvfuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        abort();
    mRoot = pattern;
    mTarget = mRoot + "/target";
    mWork = mRoot + "/work";
    fs::create_directory(mTarget);
    fs::create_directory(mWork);
    mOldWork = fs::current_path().string();
    // A copy that takes a name as a path relative to the working folder
    // lands here and is seen.
    fs::current_path(mWork);
}

CopySandbox::~CopySandbox()
{
    // The old folder is restored before the tree is removed, and errors are dropped because a
    // destructor must not throw.
    std::error_code ignored;
    fs::current_path(mOldWork, ignored);
    fs::remove_all(mRoot, ignored);
}

void CopySandbox::check() const
{
    for (const auto &entry : fs::directory_iterator(mRoot)) {
        const std::string path = entry.path().string();
        if (path != mTarget && path != mWork) {
            fprintf(stderr, "fuzz: a copy landed outside its folder: %s\n", path.c_str());
            abort();
        }
    }
    if (!fs::is_empty(mWork)) {
        fprintf(stderr, "fuzz: a copy landed in the working folder: %s\n",
                fs::directory_iterator(mWork)->path().c_str());
        abort();
    }
    for (const auto &entry : fs::recursive_directory_iterator(mTarget)) {
        // Looks at the entry itself; fs::status would follow a link and report its target.
        const fs::file_status st = fs::symlink_status(entry.path());
        if (!fs::is_regular_file(st) && !fs::is_directory(st)) {
            fprintf(stderr, "fuzz: the copy folder holds a link or special file: %s\n", entry.path().c_str());
            abort();
        }
    }
}

uint32_t partition_kind(uint8_t byte)
{
    // NTFS stands twice, so callers tell the last two kinds apart by byte % 6.
    static const uint32_t kinds[] = {UP_FAT12, UP_FAT16, UP_FAT32, UP_EXFAT, UP_NTFS, UP_NTFS};
    return kinds[byte % 6];
}

// An empty list passes. The count limit ends the walk of a circular list, and the null test must
// precede the look at part_offset.
void check_part_list(const part_list_node *list, const disk_record *disk, bool on_disk)
{
    const size_t limit = 1 << 16;
    size_t count = 0;
    for (const part_list_node *node = list; node != nullptr; node = node->next) {
        const char *fault = nullptr;
        if (++count > limit)
            fault = "does not end";
        else if (node->part == nullptr)
            fault = "has a node without a record";
        else if ((node->next != nullptr && node->next->prev != node) || (node == list && node->prev != nullptr))
            fault = "is linked wrongly";
        else if (on_disk && node->part->part_offset >= disk->real_size)
            fault = "holds a partition that starts past the disk";
        if (fault != nullptr) {
            fprintf(stderr, "fuzz: the partition list %s (node %zu)\n", fault, count);
            abort();
        }
    }
}

void quiet_engine()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Text still buffered would otherwise go to /dev/null with the rest. Standard error stays open
    // for the messages printed before an abort.
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    log_set_mask(0);
}

} // namespace rvfuzz
