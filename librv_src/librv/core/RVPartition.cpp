/*
 * Treats a partition as a byte range on a disk: names its file system from the record, measures
 * how far it runs past the disk's end and turns partition-relative reads into disk reads. Each
 * object owns its record and frees it on destruction, while the disk is used through a plain
 * pointer with a shared owner held beside it. The virtual methods give neutral defaults that a
 * derived class can replace.
 */
#include "librv_src/librv/core/RVPartition.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/RVError.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/partition/ntfs_boot.h"
#include "librv_src/librv/core/RVDisk.h"

namespace {

// The destructor passes the record to free(), so whatever this returns must be memory that free()
// accepts.
void *(*record_allocator)(size_t) = nullptr;

} // namespace

void RVPartition::SetRecordAllocator(void *(*allocate)(size_t))
{
    record_allocator = allocate;
}

RVPartition::RVPartition(part_record *part, RVDisk *disk) : mpPart(part), mpDisk(disk), mDiskOwner(DiskOwner(disk)) {}

RVPartition::RVPartition(const RVPartition &other)
    : mpPart(nullptr), mpDisk(other.mpDisk), mDiskOwner(other.mDiskOwner)
{
    if (other.mpPart == nullptr)
        return;
    // The copy needs a record of its own; with a shared one, both destructors would free the same
    // memory.
    mpPart = static_cast<part_record *>(record_allocator != nullptr ? record_allocator(sizeof(part_record))
                                                                     : malloc(sizeof(part_record)));
    if (mpPart == nullptr) {
        RVError::Error(">>> RVPartition::copy constructor: unable to malloc memory for mpPart.",
                       true, true, RV_REPORT_ERROR);
        // Construction still completes, and a null mpPart is how the caller can tell that the
        // record was not copied.
        return;
    }
    memcpy(mpPart, other.mpPart, sizeof(part_record));
}

RVPartition::~RVPartition()
{
    free(mpPart);
    mpPart = nullptr;
}

int RVPartition::GetFreeSpace(std::list<boost::shared_ptr<RVFileDataBlock>> &)
{
    return 0;
}

int RVPartition::Init()
{
    return 0;
}

bool RVPartition::IsNTFSVolume()
{
    return false;
}

uint32_t RVPartition::GetClusterSize() const
{
    return 4096;
}

long double RVPartition::GetClusterSizeKB() const
{
    // Goes through the virtual GetClusterSize, so overriding that one also changes this result;
    // the default gives 4096 / 1024 = 4.
    return GetClusterSize() / 1024.0L;
}

bool RVPartition::IsNTFS() const
{
    // A recorded NTFS type is enough; otherwise is_part_ntfs decides, but it cannot overrule a
    // recorded exFAT type.
    return mpPart->upart_type == UP_NTFS ||
           (is_part_ntfs(mpPart) && mpPart->upart_type != UP_EXFAT);
}

bool RVPartition::IsFAT() const
{
    const uint32_t t = mpPart->upart_type;
    return t == UP_FAT12 || t == UP_FAT16 || t == UP_FAT32 || is_part_fat(mpPart);
}

bool RVPartition::IsFAT12() const
{
    return mpPart->upart_type == UP_FAT12;
}

bool RVPartition::IsFAT16() const
{
    return mpPart->upart_type == UP_FAT16;
}

bool RVPartition::IsFAT32() const
{
    return mpPart->upart_type == UP_FAT32;
}

bool RVPartition::IsExFAT() const
{
    return mpPart->upart_type == UP_EXFAT && !IsNTFS();
}

bool RVPartition::IsDeleted() const
{
    return mpPart->status == PART_STATUS_DELETED;
}

std::string RVPartition::GetFileSystemName() const
{
    // FAT is asked first and so wins if a record passes both tests. The plain "FAT" is left for
    // FAT12 and for records that only is_part_fat recognises.
    if (IsFAT()) {
        if (mpPart->upart_type == UP_FAT16)
            return "FAT16";
        if (mpPart->upart_type == UP_FAT32)
            return "FAT32";
        return "FAT";
    }
    if (IsNTFS())
        return "NTFS";
    if (IsExFAT())
        return "EXFAT";
    return "其他";
}

uint64_t RVPartition::BytesPastDiskEnd(uint64_t &from) const
{
    from = 0;
    if (mpPart == nullptr || mpDisk == nullptr)
        return 0;
    // Takes the larger size, so a volume claiming 120 GB in a 100 GB partition is measured to 120
    // GB.
    return mpDisk->BytesPastEnd(mpPart->part_offset, std::max(mpPart->part_size, mpPart->fs_size), from);
}

bool RVPartition::RunsPastDiskEnd() const
{
    uint64_t from = 0;
    return BytesPastDiskEnd(from) > 0;
}

std::string RVPartition::PastDiskEndMark() const
{
    return RunsPastDiskEnd() ? "（超出磁盘末尾）" : "";
}

int RVPartition::Read(const int64_t &offset, const int &size, void *buffer)
{
    if (size <= 0) {
        RVError::Error("读取区块大小无效", true, true, RV_REPORT_ERROR);
        return 0;
    }
    const uint64_t start = static_cast<uint64_t>(offset);
    const uint64_t end = start + static_cast<uint64_t>(static_cast<int64_t>(size));
    // A negative offset turns into a huge unsigned start. Offset -1 with size 512 wraps to end 511
    // and is refused here; -4096 with size 512 does not wrap and is left to the range check below.
    if (end < start) {
        RVError::Error("超出整型范围", true, true, RV_REPORT_ERROR);
        return -1;
    }
    // end is exclusive, so a read may finish exactly at the partition's last byte.
    if (end > mpPart->part_size) {
        RVError::Error("超出分区范围", true, true, RV_REPORT_ERROR);
        return -3;
    }
    return mpDisk->Read(buffer, static_cast<int64_t>(mpPart->part_offset + start), size);
}

static const char *status_text(uint32_t status)
{
    switch (status) {
    case PART_STATUS_DELETED:
        return "已删除";
    case PART_STATUS_PRIMARY:
        return "主分区";
    case PART_STATUS_PRIMARY_BOOT:
        return "启动分区";
    case PART_STATUS_EXTENDED:
    case PART_STATUS_EXTENDED_LINK:
        return "拓展分区";
    default:
        return "其他分区";
    }
}

std::ostream &operator<<(std::ostream &out, const RVPartition &partition)
{
    const part_record *p = partition.mpPart;
    // Dividing as double keeps the fraction: 1610612736 bytes print as 1.5GB.
    out << " 大小: " << static_cast<double>(p->part_size) / (1ULL << 30) << "GB"
        << " 类型: " << partition.GetFileSystemName() << " 状态: " << status_text(p->status)
        << " 偏移: " << static_cast<unsigned long long>(p->part_offset);
    return out;
}
