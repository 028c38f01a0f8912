#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/engine_log.h"
#include "tests/support/test_support.h"

namespace rvfuzz {

namespace fs = std::filesystem;

static const char kMagic[8] = {'R', 'V', 'S', 'P', 'A', 'R', 'S', 'E'};
static const size_t kSector = 512;

static uint32_t le32_at(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

static void put_le32(Bytes &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

static const uint32_t kRunBit = 0x80000000u;

bool is_sparse(const uint8_t *data, size_t size)
{
    return size >= sizeof kMagic + 4 && memcmp(data, kMagic, sizeof kMagic) == 0;
}

bool decode_sparse(const uint8_t *data, size_t size, Bytes &volume, std::set<uint64_t> *bad)
{
    if (!is_sparse(data, size))
        return false;
    const uint64_t sectors = le32_at(data + sizeof kMagic);
    if (sectors == 0 || sectors * kSector > kMaxVolumeBytes)
        return false;
    volume.assign(sectors * kSector, 0);
    if (bad != nullptr)
        bad->clear();
    size_t at = sizeof kMagic + 4;
    while (at + 4 <= size) {
        const uint32_t head = le32_at(data + at);
        const uint64_t sector = head & ~(kRunBit | kFailBit);
        uint64_t count = 1;
        at += 4;
        if (head & kRunBit) {
            if (at + 5 > size)
                break;
            count = le32_at(data + at);
            const uint8_t fill = data[at + 4];
            at += 5;
            if (sector < sectors)
                memset(&volume[sector * kSector], fill, std::min(count, sectors - sector) * kSector);
        } else {
            if (at + kSector > size)
                break;
            if (sector < sectors)
                memcpy(&volume[sector * kSector], data + at, kSector);
            at += kSector;
        }
        if ((head & kFailBit) && bad != nullptr)
            for (uint64_t s = sector; s < sectors && s - sector < count; s++)
                bad->insert(s);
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

Bytes encode_sparse(const Bytes &volume, const std::set<uint64_t> &bad)
{
    Bytes out(kMagic, kMagic + sizeof kMagic);
    const size_t sectors = volume.size() / kSector;
    put_le32(out, static_cast<uint32_t>(sectors));
    for (size_t s = 0; s < sectors;) {
        const uint8_t *sector = &volume[s * kSector];
        const int fill = fill_of(sector);
        const bool failing = bad.count(s) != 0;
        const uint32_t mark = failing ? kFailBit : 0;
        if (fill == 0 && !failing) {
            s++;
            continue;
        }
        if (fill >= 0) {
            size_t end = s + 1;
            while (end < sectors && fill_of(&volume[end * kSector]) == fill && (bad.count(end) != 0) == failing)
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

NoWriteDisk::NoWriteDisk(Bytes bytes, uint32_t sectorSize) : mDisk(rvtest::make_fake_disk(Bytes(), sectorSize))
{
    const uint64_t size = bytes.size();
    rvtest::fake_of(mDisk.mpDiskRecord)->data.swap(bytes);
    mDisk.mpDiskRecord->real_size = size;
    mDisk.mpDiskRecord->shown_size = size;
    mDisk.mpDiskRecord->pwrite = refuse_write;
    mDisk.mpDiskRecord->sync = refuse_sync;
}

// The fake disk fails a read without an error number; a device sets EIO.
static int (*gPlainPread)(disk_record *, void *, uint32_t, uint64_t);
static const void *(*gPlainPreadBuffer)(disk_record *, void *, uint32_t, uint64_t);

static int pread_eio(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    const int got = gPlainPread(disk, buffer, count, offset);
    if (got < 0)
        errno = EIO;
    return got;
}

static const void *pread_buffer_eio(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    const void *got = gPlainPreadBuffer(disk, buffer, count, offset);
    if (got == nullptr)
        errno = EIO;
    return got;
}

void NoWriteDisk::fail_reads(const std::set<uint64_t> &bad)
{
    disk_record *record = mDisk.mpDiskRecord;
    const uint64_t perSector = record->sector_size / kSector;
    for (uint64_t s : bad)
        mFailing.insert(s / perSector);
    rvtest::fake_of(record)->bad_sectors = mFailing;
    if (record->pread != pread_eio) {
        gPlainPread = record->pread;
        gPlainPreadBuffer = record->pread_buffer;
        record->pread = pread_eio;
        record->pread_buffer = pread_buffer_eio;
    }
}

bool NoWriteDisk::fails(uint64_t offset, uint64_t length) const
{
    if (length == 0 || mFailing.empty())
        return false;
    const uint64_t sectorSize = mDisk.mpDiskRecord->sector_size;
    const auto it = mFailing.lower_bound(offset / sectorSize);
    return it != mFailing.end() && *it <= (offset + length - 1) / sectorSize;
}

void NoWriteDisk::cache()
{
    mDisk.mpDiskRecord = new_disk_cache(mDisk.mpDiskRecord, DISK_MODE_READ_AHEAD_32K);
}

std::unique_ptr<NoWriteDisk> sparse_disk(const uint8_t *data, size_t size, uint32_t sectorSize, uint64_t maxBytes)
{
    Bytes volume;
    std::set<uint64_t> bad;
    if (!is_sparse(data, size) || le32_at(data + sizeof kMagic) * kSector > maxBytes ||
        !decode_sparse(data, size, volume, &bad))
        return nullptr;
    std::unique_ptr<NoWriteDisk> disk(new NoWriteDisk(std::move(volume), sectorSize));
    disk->fail_reads(bad);
    return disk;
}

std::unique_ptr<NoWriteDisk> cached_disk(const uint8_t *data, size_t size, uint64_t maxBytes)
{
    if (size < 1)
        return nullptr;
    std::unique_ptr<NoWriteDisk> disk = sparse_disk(data + 1, size - 1, data[0] % 4 == 3 ? 4096 : 512, maxBytes);
    if (disk)
        disk->cache();
    return disk;
}

NoWriteDisk::~NoWriteDisk()
{
    disk_record_free(mDisk.mpDiskRecord);
}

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
        const fs::file_status st = fs::symlink_status(entry.path());
        if (!fs::is_regular_file(st) && !fs::is_directory(st)) {
            fprintf(stderr, "fuzz: the copy folder holds a link or special file: %s\n", entry.path().c_str());
            abort();
        }
    }
}

uint32_t partition_kind(uint8_t byte)
{
    static const uint32_t kinds[] = {UP_FAT12, UP_FAT16, UP_FAT32, UP_EXFAT, UP_NTFS, UP_NTFS};
    return kinds[byte % 6];
}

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
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    log_set_mask(0);
}

} // namespace rvfuzz
