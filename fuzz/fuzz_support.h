// Shared parts of the fuzz targets: the input formats, a memory disk that
// ends the process on any write, and the check that every file a target
// copies out lands inside its folder.
#ifndef RV_FUZZ_SUPPORT_H
#define RV_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disklayer/image/part_record.h"
#include "librv_src/librv/core/RVDisk.h"

namespace rvfuzz {

using Bytes = std::vector<uint8_t>;

// Largest volume a sparse input may describe: the targets read it all into
// memory.
const uint64_t kMaxVolumeBytes = 64ULL << 20;

// A volume as a sparse input: "RVSPARSE", the volume's size in 512-byte
// sectors (little-endian 32 bits), then records of a sector number (32 bits)
// and its 512 bytes, or of a sector number with the top bit set, a count
// (32 bits) and one byte that fills that many sectors; sectors not named are
// zero. Keeps the seeds of tens-of-MiB volumes small and lets the fuzzer
// mutate their metadata. Bits 30 and 29 of a record's sector number mark
// its sectors as ones the disk does not read as it should (they still hold
// the record's bytes): bit 30 alone (kFailBit) a sector that always fails,
// bit 29 alone (kFlakyBit) one that fails its first kFlakyFailures reads and
// then reads, both (kGoneBits) the place where the device goes away: the
// first read of that sector or of one behind it fails with ENODEV, and so
// does every read after it.
// Returns false for an input that is not of this form or too large.
const uint32_t kFailBit = 0x40000000u;
const uint32_t kFlakyBit = 0x20000000u;
const uint32_t kGoneBits = kFailBit | kFlakyBit;
const unsigned kFlakyFailures = 2;
const uint64_t kNoSector = UINT64_MAX;
// The marked 512-byte sectors of a sparse input.
struct Faults {
    std::set<uint64_t> failing, flaky;
    uint64_t gone = kNoSector; // the first marked so, if any
    bool empty() const { return failing.empty() && flaky.empty() && gone == kNoSector; }
    // Every sector of the three kinds.
    std::set<uint64_t> all() const;
};
// Whether the input starts as a sparse input does.
bool is_sparse(const uint8_t *data, size_t size);
bool decode_sparse(const uint8_t *data, size_t size, Bytes &volume, Faults *faults = nullptr);
Bytes encode_sparse(const Bytes &volume, const Faults &faults);
// bad: 512-byte sectors written as ones that always fail.
Bytes encode_sparse(const Bytes &volume, const std::set<uint64_t> &bad = {});

// A disk over bytes, like the program's disks read-only: a write
// (or a sync) aborts the process, so that the fuzzer reports it.
class NoWriteDisk {
public:
    // Takes the bytes over (a volume of tens of MiB is not copied again).
    explicit NoWriteDisk(Bytes bytes, uint32_t sectorSize = 512);
    ~NoWriteDisk();
    NoWriteDisk(const NoWriteDisk &) = delete;
    NoWriteDisk &operator=(const NoWriteDisk &) = delete;
    RVDisk *disk() { return &mDisk; }
    disk_record *record() { return mDisk.mpDiskRecord; }
    // Makes the reads that touch these 512-byte sectors (the disk sectors
    // holding them) fail as the marks say, with EIO (ENODEV once the device
    // is gone). Before cache().
    void fail_reads(const Faults &faults);
    // Whether these bytes hold a sector the disk failed and never gave, so
    // that no copy of them can be whole: one that always fails, a flaky one
    // that no read gave yet, or, once the device is gone, any that no read
    // gave before.
    bool lost(uint64_t offset, uint64_t length) const;
    // Puts the read cache that the program puts over every disk in front.
    void cache();

    // Reads as the marks say (the disk's pread, through its plain one).
    int faulty_read(void *buffer, uint32_t count, uint64_t offset);

private:
    RVDisk mDisk;
    disk_record *mFaulty = nullptr;
    int (*mPlainRead)(disk_record *, void *, uint32_t, uint64_t) = nullptr;
    // Disk sectors.
    std::set<uint64_t> mFailing;
    std::map<uint64_t, unsigned> mFlaky; // failures left
    uint64_t mGoneAt = kNoSector;
    bool mGone = false;
    std::vector<bool> mGiven; // given, whole or in part, by a read that came
};

// A sparse input as a disk of the given sector size that fails reads of
// the marked sectors; null for an input not of that form or larger than
// maxBytes.
std::unique_ptr<NoWriteDisk> sparse_disk(const uint8_t *data, size_t size, uint32_t sectorSize = 512,
                                         uint64_t maxBytes = kMaxVolumeBytes);

// The input's volume with every sector readable, the other side of a
// two-way check: each marked sector holds its own bytes, except where a
// reader that finds it unreadable turns to a copy. A marked sector of the
// first FAT (of a FAT volume's boot sector) takes the bytes of the first
// later FAT copy, lying whole in the volume, that holds them on no marked
// sector; one of $MFT's first four records (of an NTFS boot sector) those
// of $MFTMirr. Null for an input that marks nothing, or as sparse_disk.
std::unique_ptr<NoWriteDisk> readable_twin(const uint8_t *data, size_t size, uint64_t maxBytes = kMaxVolumeBytes);

// A fresh folder for one run's copies, inside a sandbox folder of its own.
// check() aborts when anything turned up outside the copy folder, when the
// working folder (also inside the sandbox) got an entry, or when the copy
// folder holds anything but plain files and folders. The destructor removes
// the sandbox.
class CopySandbox {
public:
    CopySandbox();
    ~CopySandbox();
    CopySandbox(const CopySandbox &) = delete;
    CopySandbox &operator=(const CopySandbox &) = delete;
    const std::string &target() const { return mTarget; }
    void check() const;

private:
    std::string mRoot, mTarget, mWork, mOldWork;
};

// A whole disk as an input: a byte whose two low bits pick the sector size
// (4096 for 3, else 512) and whose other bits are the target's, then a
// sparse volume of at most maxBytes (sparse_disk). The disk is behind the
// read cache, as the program's disks are. Null for an input not of this
// form.
std::unique_ptr<NoWriteDisk> cached_disk(const uint8_t *data, size_t size, uint64_t maxBytes = kMaxVolumeBytes);

// The file-system kind the first byte of a partition input picks, modulo
// 6: FAT12, FAT16, FAT32, exFAT, NTFS, and NTFS again (which
// fuzz_partition.cpp leaves to the disk layer alone). A sparse volume
// follows the byte.
uint32_t partition_kind(uint8_t byte);
const uint8_t kNtfsDiskLayerKind = 5;

// Aborts unless the partition list is linked both ways, ends, and every
// node holds a record; with on_disk set every partition must also start
// on the disk.
void check_part_list(const part_list_node *list, const disk_record *disk, bool on_disk);

// Quiets the engine's own output (standard output and the log) once.
void quiet_engine();

} // namespace rvfuzz

#endif
