/*
 * Turns the disk layer's records into shared RVDisk objects and passes reads, writes and partition
 * lookups on to them. A listing runs from OpenDisks through TakeDisks to TakeDisk, which puts a
 * read cache over each record, tests sector 0, picks the table type and enters the disk in the
 * RVDiskListing. Partition lookups then use that table type, so they depend on TakeDisk having set
 * it. Ownership moves along the same path: list nodes are freed separately, while the cached
 * record stays with its RVDisk.
 */
#include "librv_src/librv/core/RVDisk.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/disk_device.h"
#include "disklayer/image/disk_ewf.h"
#include "disklayer/image/open_failures.h"
#include "disklayer/partition/part_search.h"
#include "disklayer/image/part_table.h"
#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVDiskListing.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/core/RVPartitionFactory.h"
#include "base/RVError.h"

RVDisk::~RVDisk()
{
    // A borrowing object must leave the record open: TakeDisk's local holdings would otherwise
    // close the record its new cache reads from.
    if (mOwnsRecord)
        disk_record_free(mpDiskRecord);
}

boost::shared_ptr<RVDisk> DiskOwner(RVDisk *disk)
{
    // Locking the weak pointer gives null for a disk on the stack, where shared_from_this would
    // throw.
    return disk != nullptr ? disk->weak_from_this().lock() : boost::shared_ptr<RVDisk>();
}

disk_list_node *RVDisk::OpenDisks(disk_open_observer observer, void *context)
{
    // The table type given here is only a start; TakeDisk replaces it once sector 0 has been read.
    return enumerate_disks_observed(nullptr, 0, &part_table_none, DISK_MODE_READ_AHEAD_32K, observer, context);
}

std::list<boost::shared_ptr<RVDisk>> RVDisk::EnumerateDisks()
{
    RVDiskListing listing;
    return EnumerateDisks(listing);
}

std::list<boost::shared_ptr<RVDisk>> RVDisk::EnumerateDisks(RVDiskListing &listing)
{
    disk_list_node *list = OpenDisks(nullptr, nullptr);
    std::list<boost::shared_ptr<RVDisk>> disks = TakeDisks(list, listing);
    // Nodes only: the records now belong to the disks just made.
    free_disk_list_nodes(list);
    return disks;
}

std::list<boost::shared_ptr<RVDisk>> RVDisk::TakeDisks(disk_list_node *list)
{
    RVDiskListing listing;
    return TakeDisks(list, listing);
}

std::list<boost::shared_ptr<RVDisk>> RVDisk::TakeDisks(disk_list_node *list, RVDiskListing &listing)
{
    std::list<boost::shared_ptr<RVDisk>> disks;
    for (disk_list_node *node = list; node != nullptr; node = node->next)
        if (const boost::shared_ptr<RVDisk> disk = TakeDisk(node, listing))
            disks.push_back(disk);
    return disks;
}

boost::shared_ptr<RVDisk> RVDisk::TakeDisk(disk_list_node *node, RVDiskListing &listing)
{
    // Only the image's own record tells what it holds: the cache hides it.
    RVDisk holdings(node->disk);
    node->disk = new_disk_cache(node->disk, DISK_MODE_READ_AHEAD_32K);
    if (node->disk == nullptr)
        return boost::shared_ptr<RVDisk>();
    // Switched on before the first read, so that sector 0 is already kept for the table detection
    // and the listing's later readers.
    disk_cache_keep_reads(node->disk, 1);
    unsigned char sector[512];
    // Three outcomes: 512 means a table can be looked for, 1 to 511 means the disk ends early, and
    // 0 or less counts as a failed read, which alone does not drop the disk.
    const int got = node->disk->pread(node->disk, sector, sizeof(sector), 0);
    // A disk that ends inside its first sector holds nothing to recover.
    if (node->disk->real_size < sizeof(sector) || (got > 0 && got < static_cast<int>(sizeof(sector)))) {
        if (node->disk->device_name != nullptr)
            open_failure_note(node->disk->device_name, "映像不足一个扇区（512字节）");
        // The device name is noted before this call because it belongs to the record; the node is
        // then cleared so that its holder sees null, not a closed record.
        disk_record_free(node->disk);
        node->disk = nullptr;
        return boost::shared_ptr<RVDisk>();
    }
    if (got == static_cast<int>(sizeof(sector))) {
        autodetect_part_table_type(node->disk);
    } else {
        // No table can be read, but the sectors behind may be: deep
        // recovery and the partition search still run on the disk.
        node->disk->table_type = &part_table_none;
        RVError::Warning(std::string("无法读取磁盘") + (node->disk->device_name ? node->disk->device_name : "") +
                             "的扇区0，分区表已跳过，按无分区表处理\n",
                         true, true, RV_REPORT_WARNING);
    }
    // Must follow the choice of table type, which decides the unit.
    SetDiskUnit(node->disk);
    boost::shared_ptr<RVDisk> disk(new RVDisk(node->disk));
    disk->mOwnsRecord = true;
    // The constructor saw only the cache, so what the image holds is carried over from the object
    // made on the raw record.
    disk->mHeldBytes = holdings.mHeldBytes;
    disk->mMissingFiles = holdings.mMissingFiles;
    // Held weakly: the listing does not keep a disk open.
    listing.mDisks.push_back(disk);
    return disk;
}

void RVDisk::EndListing()
{
    disk_cache_keep_reads(mpDiskRecord, 0);
}

disk_record *SetDiskUnit(disk_record *record)
{
    if (record == nullptr)
        return record;
    const bool gpt = record->table_type != nullptr && record->table_type->name != nullptr &&
                     strcmp(record->table_type->name, "EFI GPT") == 0;
    // With one head and one sector per head a cylinder is a single sector, so CHS figures would
    // say nothing more than a sector number.
    const bool flat =
        record->geometry.heads_per_cylinder == 1 && record->geometry.sectors_per_head == 1;
    record->display_unit = (gpt || flat) ? DISK_UNIT_SECTORS : DISK_UNIT_CHS;
    return record;
}

// A range is refused when it is negative, wraps, or ends past the disk.
static int check_range(const disk_record *record, const void *buffer, int64_t offset, int size)
{
    if (buffer == nullptr || size < 0) {
        RVError::Error("对RVDisk::Read不合法的调用, 传入内存为空或者 size < 0!", true, true, RV_REPORT_ERROR);
        return 0;
    }
    const uint64_t start = static_cast<uint64_t>(offset);
    const uint64_t end = start + static_cast<uint64_t>(size);
    // On a 1000-byte disk, offset 512 with size 488 ends at 1000 and passes, while size 489 is
    // refused. Size 0 at offset 1000 passes too.
    if (offset < 0 || end < start || end > record->real_size) {
        LogAtLevel1("RVDisk::Read读取硬盘越界，请检查传入的参数!");
        return 0;
    }
    return 1;
}

int RVDisk::Read(void *buffer, int64_t offset, int size)
{
    if (!check_range(mpDiskRecord, buffer, offset, size))
        return 0;
    return mpDiskRecord->pread(mpDiskRecord, buffer, static_cast<uint32_t>(size),
                               static_cast<uint64_t>(offset));
}

std::string RVDisk::UnreadableSectorsText() const
{
    char text[256];
    return disk_cache_unreadable_text(mpDiskRecord, text, sizeof text) != 0 ? std::string(text) : std::string();
}

uint64_t RVDisk::UnreadableSectorCount() const
{
    // Only the returned count is wanted, so one byte is room enough for the text.
    char none[1];
    return disk_cache_unreadable_text(mpDiskRecord, none, sizeof none);
}

uint64_t RVDisk::BytesPastEnd(uint64_t offset, uint64_t size, uint64_t &from) const
{
    from = offset;
    if (mpDiskRecord == nullptr)
        return 0;
    const uint64_t end = offset + size < offset ? UINT64_MAX : offset + size;
    // For a 1000-byte disk, offset 900 and size 200 give from 1000 and 100 bytes; offset 1200 and
    // size 50 give from 1200 and 50 bytes. A range wholly inside leaves from at 1000, not below
    // its end, and gives 0.
    if (from < mpDiskRecord->real_size)
        from = mpDiskRecord->real_size;
    return end > from ? end - from : 0;
}

void RVDisk::NoteHoldings(const disk_record *record)
{
    // Without EWF chunks mHeldBytes keeps UINT64_MAX, which makes BytesNotHeld return 0 for every
    // range.
    if (record == nullptr || ewf_image_chunk_bytes(record) == 0)
        return;
    mHeldBytes = ewf_image_held_bytes(record);
    const char *missing = ewf_image_missing_segments(record);
    mMissingFiles = missing != nullptr ? missing : "";
}

uint64_t RVDisk::BytesNotHeld(uint64_t offset, uint64_t size) const
{
    if (mpDiskRecord == nullptr)
        return 0;
    // Cut at the disk's end, so bytes beyond it are left to BytesPastEnd. With 600 of 1000 bytes
    // held, offset 500 and size 300 give 800 - 600 = 200.
    const uint64_t end = std::min(offset + size < offset ? UINT64_MAX : offset + size, mpDiskRecord->real_size);
    const uint64_t from = std::max(offset, mHeldBytes);
    return end > from ? end - from : 0;
}

int RVDisk::Write(const void *buffer, int64_t offset, int size)
{
    if (!check_range(mpDiskRecord, buffer, offset, size))
        return 0;
    return mpDiskRecord->pwrite(mpDiskRecord, buffer, static_cast<uint32_t>(size),
                                static_cast<uint64_t>(offset));
}

// Hands every record of the list to a partition object; frees the nodes.
static std::list<boost::shared_ptr<RVPartition>> wrap_partitions(part_list_node *list, RVDisk *disk)
{
    std::list<boost::shared_ptr<RVPartition>> partitions;
    for (part_list_node *node = list; node != nullptr; node = node->next)
        partitions.push_back(MakePartition(node->part, disk));
    free_part_list_nodes(list);
    return partitions;
}

std::list<boost::shared_ptr<RVPartition>> RVDisk::GetPartitions()
{
    const part_table_type *type = mpDiskRecord->table_type;
    // A type that has no reader means an empty list, not an error.
    if (type == nullptr || type->read_part_table == nullptr)
        return {};
    return wrap_partitions(type->read_part_table(mpDiskRecord, 0, 0), this);
}

std::list<boost::shared_ptr<RVPartition>> RVDisk::SearchPartitions()
{
    part_list_node *known = read_part_table_auto(mpDiskRecord);
    part_list_node *found = run_search_part(mpDiskRecord, known, 0, 0, 0, 1, 1);
    // The known partitions only guide the search and are dropped after it; the found ones go on to
    // partition objects.
    free_part_list(known);
    return wrap_partitions(found, this);
}

std::list<boost::shared_ptr<RVPartition>> GetDiskPartitions(const boost::shared_ptr<RVDisk> &disk)
{
    return disk->GetPartitions();
}

std::string DiskSizeText(uint64_t bytes)
{
    std::ostringstream text;
    // The classic locale keeps a global one from grouping digits or changing the decimal point:
    // 1048575 gives "1048575B" and 500107862016 gives "465.762GB".
    text.imbue(std::locale::classic());
    if (bytes < (1ULL << 20))
        text << bytes << "B";
    else
        text << static_cast<double>(bytes) / (1ULL << 30) << "GB";
    return text.str();
}

std::ostream &operator<<(std::ostream &out, const boost::shared_ptr<RVDisk> &disk)
{
    const disk_record *r = disk->mpDiskRecord;
    // Either text may be null, and streaming a null char pointer is undefined, so an empty string
    // stands in.
    out << " 描述：" << (r->model_text ? r->model_text : "") << " 设备:"
        << (r->device_name ? r->device_name : "") << " 大小:" << DiskSizeText(r->shown_size);
    return out;
}
