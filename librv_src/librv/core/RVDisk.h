// One disk or image of the machine, around the disk layer's record.
#ifndef RV_RVDISK_H
#define RV_RVDISK_H

#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "disklayer/image/disk_device.h"
#include "disklayer/image/disk_record.h"

class RVDiskListing;
class RVPartition;

// A disk made by TakeDisks owns its record and closes it when its last
// owner lets it go; partitions and data blocks made over such a disk hold
// an owner of it (DiskOwner), so that nothing reads a closed record. A disk
// made from a record by hand only borrows it.
class RVDisk : public boost::enable_shared_from_this<RVDisk> {
public:
    explicit RVDisk(disk_record *record = nullptr) : mpDiskRecord(record), mOwnsRecord(false)
    {
        NoteHoldings(record);
    }
    // A copy borrows the record.
    RVDisk(const RVDisk &other)
        : boost::enable_shared_from_this<RVDisk>(), mpDiskRecord(other.mpDiskRecord), mOwnsRecord(false),
          mHeldBytes(other.mHeldBytes), mMissingFiles(other.mMissingFiles)
    {
    }
    RVDisk &operator=(const RVDisk &) = delete;
    ~RVDisk();

    // Every disk of the machine (or of RV_DISKS), read-only, cached, with its
    // table type detected: TakeDisks of the disk layer's list. Without a
    // listing, the listing ends before the disks are handed back.
    static std::list<boost::shared_ptr<RVDisk>> EnumerateDisks();
    static std::list<boost::shared_ptr<RVDisk>> EnumerateDisks(RVDiskListing &listing);
    // Each record of the list (nodes kept, records replaced by their read
    // caches, owned by the disks) as a disk; one whose first sector cannot be
    // read is kept with no table ("None"), one shorter than a sector is left
    // out and closed (its node then holds null), noted as an image that could
    // not be opened (open_failures.h). Without a listing, as above.
    static std::list<boost::shared_ptr<RVDisk>> TakeDisks(disk_list_node *list);
    static std::list<boost::shared_ptr<RVDisk>> TakeDisks(disk_list_node *list, RVDiskListing &listing);
    // The same for one node; null when the disk is left out. The cache keeps
    // what the listing reads of the disk (table, partitions) until the
    // listing ends, so that its readers read each block from the disk once.
    static boost::shared_ptr<RVDisk> TakeDisk(disk_list_node *node, RVDiskListing &listing);
    // The disk layer's records of every disk, opened read-only but not yet
    // read by TakeDisk; observer (when not null) is told each device name
    // before it is tried.
    static disk_list_node *OpenDisks(disk_open_observer observer, void *context);

    // Bytes read; 0 when refused (no buffer, negative size, beyond the end or
    // a wrapping range); -1 when the device fails.
    int Read(void *buffer, int64_t offset, int size);
    // The sectors reads found unreadable so far, as "扇区a-b, c" (the first
    // ranges); empty when none (or the record keeps no such account).
    std::string UnreadableSectorsText() const;
    // How many sectors reads found unreadable so far (0 when the record
    // keeps no such account).
    uint64_t UnreadableSectorCount() const;
    // The bytes of [offset, offset + size) that lie past the disk's end,
    // which no read reaches: how many (0 when none; a range that wraps ends
    // at the largest offset), the first of them in from.
    uint64_t BytesPastEnd(uint64_t offset, uint64_t size, uint64_t &from) const;
    // The bytes of [offset, offset + size) inside the disk that its image
    // does not hold: an EWF image missing its last segment files, or cut
    // short, holds its size's first bytes only. 0 for any other disk.
    uint64_t BytesNotHeld(uint64_t offset, uint64_t size) const;
    // The files the disk's image misses, by name ("image.E03-image.E04");
    // empty when it misses none (or is no such image).
    const std::string &MissingImageFiles() const { return mMissingFiles; }
    // Same checks; the disks the system opens are read-only and refuse.
    int Write(const void *buffer, int64_t offset, int size);

    // One object per record, of the class the installed partition factory
    // picks (RVPartitionFactory.h); a fresh table read on every call.
    std::list<boost::shared_ptr<RVPartition>> GetPartitions();
    std::list<boost::shared_ptr<RVPartition>> SearchPartitions();

    disk_record *mpDiskRecord;

private:
    friend class RVDiskListing;
    // The listing has read the disk: what its cache kept for it is let go.
    void EndListing();
    // What an EWF image's own record (not its cache) tells it holds.
    void NoteHoldings(const disk_record *record);

    bool mOwnsRecord;
    uint64_t mHeldBytes = UINT64_MAX; // the bytes from the start its image holds
    std::string mMissingFiles;
};

// The shared owner of a disk, or null for a null disk or one no shared
// pointer owns.
boost::shared_ptr<RVDisk> DiskOwner(RVDisk *disk);

disk_record *SetDiskUnit(disk_record *record);
std::list<boost::shared_ptr<RVPartition>> GetDiskPartitions(const boost::shared_ptr<RVDisk> &disk);
// The size of a disk as the device list and the stream output show it: the
// bytes / 2^30 in six significant digits and "GB", or, below 1 MiB, where
// that figure would be a tiny fraction or an exponent, the bytes and "B".
std::string DiskSizeText(uint64_t bytes);
// " 描述：<model> 设备:<device> 大小:<DiskSizeText>"
std::ostream &operator<<(std::ostream &out, const boost::shared_ptr<RVDisk> &disk);

#endif
