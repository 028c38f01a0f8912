// An NTFS partition, mounted read-only on first use through the engine's
// NTFS wrapper over the disk layer's never-writing device, with the MFT walks
// that turn it into parsed records for the scan drivers.
#ifndef RV_RVNTFSPARTITION_H
#define RV_RVNTFSPARTITION_H

#include <cstdint>
#include <list>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "disklayer/fs/ntfs3g.h"
#include "disklayer/fs/ntfs_device.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/RVNTFSMFTRecord.h"

typedef std::list<boost::shared_ptr<RVNTFSMFTRecord>> RVNTFSMFTRecordList;

// Selectors of ScanFileRecords: which records by their $MFT bitmap bit.
enum RVMFTRecordSelector : int { RV_MFT_ALL = 0, RV_MFT_NOT_IN_USE = -1, RV_MFT_IN_USE = 1 };

class RVNTFSPartition : public RVPartition {
public:
    RVNTFSPartition(part_record *part, RVDisk *disk) : RVPartition(part, disk) {}
    // A view that borrows part from its owner, which keeps it after this
    // object is gone.
    RVNTFSPartition(part_record *part, RVDisk *disk, bool borrowedRecord)
        : RVPartition(part, disk), mBorrowedRecord(borrowedRecord)
    {
    }
    RVNTFSPartition(const RVNTFSPartition &) = delete;
    RVNTFSPartition &operator=(const RVNTFSPartition &) = delete;
    // Unmounts (nothing is written) and drops the gathered records.
    ~RVNTFSPartition() override;

    int GetFreeSpace(std::list<boost::shared_ptr<RVFileDataBlock>> &blocks) override;
    // 0 once a volume is mounted (full mount, else the direct start of boot
    // sector and $MFT); -1 when neither works. Repeated calls after a
    // success do nothing; a failure may be retried.
    int Init() override;
    bool IsNTFSVolume() override { return true; }
    // The mounted volume's cluster size; the base value before a mount.
    uint32_t GetClusterSize() const override;
    virtual long double GetNTFSClusterSizeKB() const { return GetClusterSize() / 1024.0L; }

    // Record n through $MFT's unnamed $DATA (update sequence applied), parsed
    // into record: the parse result (0, -1 without $FILE_NAME, -2 not a sound
    // FILE record), or -1 when it cannot be read.
    int ReadMFTRecord(RVNTFSMFTRecord &record, int64_t n);
    // Record n read straight from the partition as if $MFT were contiguous
    // from its first cluster; checked (magic, end marker) before parsing.
    int ReadMFTRecordDirect(RVNTFSMFTRecord &record, int64_t n);

    // Appends the records whose $MFT bitmap bit the selector takes (parent,
    // not metadata, a file with a name or a size) and, for RV_MFT_NOT_IN_USE,
    // the in-use folders above them. Deleted files whose clusters are in use
    // again carry RV_NTFS_DATA_OVERWRITTEN. Records in list afterwards, or -1
    // when the volume or its $MFT bitmap cannot be opened.
    int ScanFileRecords(RVNTFSMFTRecordList &list, int selector);
    int ScanDeletedFileRecords(RVNTFSMFTRecordList &list) { return ScanFileRecords(list, RV_MFT_NOT_IN_USE); }
    // Appends the records that stand behind the end of $MFT's data (an old
    // MFT after a quick format). Records in list afterwards, -1 when the
    // volume cannot be mounted.
    int ScanRecordsBeyondMFT(RVNTFSMFTRecordList &list);
    // Appends the recycle-bin folders of the root and everything below the
    // last one met. Records in list afterwards; 0 without a recycle-bin
    // folder; -1 when the volume cannot be mounted.
    int ReadRecycleBin(RVNTFSMFTRecordList &list);

    // Index-walk callbacks of ReadRecycleBin; dirent is its walk state.
    static int FindRecycleFolderCallback(void *dirent, const ntfschar *name, int nameLength, int nameType,
                                         s64 pos, MFT_REF mref, unsigned entryType);
    static int CollectDirEntryCallback(void *dirent, const ntfschar *name, int nameLength, int nameType, s64 pos,
                                       MFT_REF mref, unsigned entryType);

    struct ntfs_device *mpDevice = nullptr;
    ntfs_volume *mpVolume = nullptr;
    int64_t mRecycleRecordNo = 0;
    RVNTFSMFTRecordList mRecordList;

private:
    int ParseRecordBytes(RVNTFSMFTRecord &record, const unsigned char *buffer);
    // A record the walk appended to its list, with its number and its
    // parent folder's kept beside it: the walk's records are scattered in
    // memory by then.
    struct WalkedRecord {
        int64_t inode;
        int64_t parent;
        const RVNTFSMFTRecord *record;
    };
    // Appends the folders above the records in list that are neither among
    // those the walk kept nor read before. walked holds the last records of
    // list, those the walk appended, in list order.
    void CompleteFolderPaths(RVNTFSMFTRecordList &list, const std::vector<WalkedRecord> &walked);
    // The state and the steps of ScanFileRecords's walk.
    struct MFTWalk;

    // The device's private record; lives as long as the device.
    ntfs_device_data mDeviceData = {nullptr, nullptr, 0, {}};
    bool mBorrowedRecord = false;
};

#endif
