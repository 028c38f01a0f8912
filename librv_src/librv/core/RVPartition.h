// One partition: owns its part_record and reads relative to its start.
#ifndef RV_RVPARTITION_H
#define RV_RVPARTITION_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include <boost/shared_ptr.hpp>

#include "disklayer/image/part_record.h"

class RVDisk;
class RVFileDataBlock;

class RVPartition {
public:
    RVPartition() : mpPart(nullptr), mpDisk(nullptr) {}
    // Takes ownership of the record (allocated by the disk layer); holds an
    // owner of a shared disk, which stays open while the partition lives.
    RVPartition(part_record *part, RVDisk *disk);
    RVPartition(const RVPartition &other);
    // The allocator of a copied record, null for malloc: tests make the
    // copy fail with it.
    static void SetRecordAllocator(void *(*allocate)(size_t));
    RVPartition &operator=(const RVPartition &) = delete;
    virtual ~RVPartition();

    virtual int GetFreeSpace(std::list<boost::shared_ptr<RVFileDataBlock>> &blocks);
    virtual int Init();
    virtual bool IsNTFSVolume();
    virtual uint32_t GetClusterSize() const;
    virtual long double GetClusterSizeKB() const;

    bool IsNTFS() const;
    bool IsFAT() const;
    bool IsFAT12() const;
    bool IsFAT16() const;
    bool IsFAT32() const;
    bool IsExFAT() const;
    bool IsDeleted() const;
    std::string GetFileSystemName() const;
    // The bytes of the partition, or of its volume where the volume's own
    // size claims more, that lie past its disk's end: how many (0 when
    // none), the first of them in from.
    uint64_t BytesPastDiskEnd(uint64_t &from) const;
    // Part of the partition lies past its disk's end (a table written for
    // a larger disk, an image cut short).
    bool RunsPastDiskEnd() const;
    // "（超出磁盘末尾）" when RunsPastDiskEnd, else empty: what the
    // partition's rows and result trees add to their names.
    std::string PastDiskEndMark() const;
    // Bytes read; 0 for a size <= 0, -1 for a wrapping range, -3 beyond the
    // partition; otherwise what RVDisk::Read gives.
    int Read(const int64_t &offset, const int &size, void *buffer);

    part_record *mpPart;
    RVDisk *mpDisk;

private:
    boost::shared_ptr<RVDisk> mDiskOwner;
};

std::ostream &operator<<(std::ostream &out, const RVPartition &partition);

#endif
