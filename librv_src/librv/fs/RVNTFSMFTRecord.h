// One NTFS FILE record turned into what recovery needs: its number, its
// parent folder, the name to show, two times, the data size and the data
// blocks on disk. Parsing reads only the bytes handed over, never the disk.
#ifndef RV_RVNTFSMFTRECORD_H
#define RV_RVNTFSMFTRECORD_H

#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include <boost/shared_ptr.hpp>

#include "disklayer/fs/ntfs3g.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVFileDescriptor.h"

class RVDisk;

// Why a record's data cannot be copied out as the file (bits of `corrupted`,
// the descriptor's damage marks).
enum RVNTFSDataFault : int {
    RV_NTFS_DATA_COMPRESSED = RV_DAMAGE_COMPRESSED,
    RV_NTFS_DATA_ENCRYPTED = RV_DAMAGE_ENCRYPTED,
    RV_NTFS_DATA_ELSEWHERE = RV_DAMAGE_ELSEWHERE,
    RV_NTFS_DATA_CUT_SHORT = RV_DAMAGE_CUT_SHORT,
    RV_NTFS_DATA_OUTSIDE = RV_DAMAGE_OUTSIDE,
    RV_NTFS_DATA_OVERWRITTEN = RV_DAMAGE_OVERWRITTEN
};

class RVNTFSMFTRecord {
public:
    RVNTFSMFTRecord();

    // Fills the record from one FILE record of size bytes (update sequence
    // already applied). -2 when the bytes are not a sound FILE record of
    // that size (the record is left as it was), -1 when parsed without a
    // $FILE_NAME, 0 otherwise. volume gives the cluster size; its cluster
    // size is changed while one attribute is decoded and restored after.
    int Parse(const unsigned char *buffer, uint32_t size, uint64_t partitionOffset, RVDisk *disk,
              ntfs_volume *volume);
    // Number of $FILE_NAME attributes met, -1 without a sound record of its
    // own bytes allocated inside the size bytes of buffer. Sets name and
    // parentInode.
    int GetFileNames(const unsigned char *buffer, uint32_t size);
    // Number of blocks in blocks (the unnamed $DATA), 0 for none, -1 on
    // failure, also without a sound record inside the size bytes of buffer.
    // Sets fileSize and the data faults.
    int GetDataBlocks(ntfs_volume *volume, const unsigned char *buffer, uint32_t size, RVDataBlockList &blocks,
                      RVDisk *disk, uint64_t partitionOffset);
    bool IsMetadataFile() const;

    // True when size bytes hold a FILE record whose header, update sequence
    // and attribute chain all lie inside them, bytes allocated equal to size.
    static bool IsSoundRecord(const unsigned char *buffer, uint32_t size);
    // True when the size bytes of buffer begin with a record sound of its
    // own bytes allocated; nothing past size is read.
    static bool HoldsSoundRecord(const unsigned char *buffer, uint32_t size);

    uint64_t inode;
    int32_t createTime;
    int32_t modifyTime;
    bool isDirectory;
    uint64_t parentInode;
    std::string name;
    uint64_t fileSize;
    RVDataBlockList dataBlocks;
    bool isDeleted;
    // RVNTFSDataFault bits; non-zero: the blocks are not the file's bytes.
    int corrupted;

private:
    void Reset();
    void ReadStandardInformation(const ATTR_RECORD *attr);
    // GetFileNames and GetDataBlocks over bytes known sound.
    int ReadFileNames(const unsigned char *buffer);
    int ReadDataBlocks(ntfs_volume *volume, const unsigned char *buffer, RVDataBlockList &blocks, RVDisk *disk,
                       uint64_t partitionOffset);
    int AppendRuns(ntfs_volume *volume, const ATTR_RECORD *attr, bool hasAttributeList, RVDataBlockList &blocks,
                   RVDisk *disk, uint64_t partitionOffset, uint64_t &clusterSize);
    // File attribute flags of $STANDARD_INFORMATION (0 without one).
    uint32_t mFileAttributes;
};

std::ostream &operator<<(std::ostream &out, const RVNTFSMFTRecord &record);

class RVFileDescriptor;
// The descriptor of record, as its constructor from a record makes it, with
// the record's name and blocks moved into it: for a record dropped after.
boost::shared_ptr<RVFileDescriptor> TakeFileDescriptor(RVNTFSMFTRecord &record);

#endif
