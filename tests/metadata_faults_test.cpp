// FAT metadata that lies or cannot be read: boot-sector counts that reach
// past the partition and the disk, unreadable sectors in boot sectors and
// free space, and what the user is told about them.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "disklayer/image/disk_device.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/RVPartitionClasses.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanPartRecovery.h"
#include "librv_src/librv/fs/ScanUnformat.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/fat_support.h"
#include "tests/support/model_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Boot-sector fields the hostile volumes change.
const size_t kTotalSectors32 = 32;
const size_t kSectorsPerFAT32 = 36;

Bytes read_all(const std::string &path)
{
    return rvtest::read_file(path);
}

void put32(Bytes &bytes, size_t at, uint32_t value)
{
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
    bytes[at + 2] = static_cast<uint8_t>(value >> 16);
    bytes[at + 3] = static_cast<uint8_t>(value >> 24);
}

// Bytes of a 40 MiB mkfs.vfat FAT32 volume (512-byte clusters) with two
// files, one of them deleted; empty when the tools are missing.
Bytes fat32_volume(const rvtest::TempDir &dir)
{
    const fatimg::Image image = fatimg::make_image(dir.file("v.img"), 40, 32, "-s 1");
    if (!image.ok || fatimg::put_file(image, "/keep.txt", rvtest::pattern_bytes(3000, 1)) != 0 ||
        fatimg::put_file(image, "/gone file.txt", rvtest::pattern_bytes(5000, 2)) != 0 ||
        fatimg::mdel(image, "/gone file.txt") != 0)
        return Bytes();
    return read_all(image.path);
}

// A FAT32 partition over a memory disk holding image whose record claims
// size bytes (the image's size when 0), whatever the disk holds.
struct RecordVolume {
    RecordVolume(const Bytes &image, uint64_t size) : disk(image)
    {
        part_record *p = rvtest::new_part_record(UP_FAT32, 0, &part_table_none);
        p->part_offset = 0;
        p->part_size = size != 0 ? size : image.size();
        partition.reset(new RVFATPartition(p, disk.disk()));
    }
    rvtest::MemoryDisk disk;
    boost::shared_ptr<RVFATPartition> partition;
};

uint64_t free_bytes(RVFATPartition &partition)
{
    RVDataBlockList space;
    partition.GetFreeSpace(space);
    return GetBlockListSize(space);
}

} // namespace

// A FAT32 whose boot sector claims far more than the disk holds: its counts
// are bounded by the partition and the disk, and every mode does work in
// proportion to the disk, not to the claim.
TEST(HostileFAT32, CountsAreBoundedByThePartitionAndTheDisk)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const Bytes volume = fat32_volume(dir);
    ASSERT_FALSE(volume.empty());
    const uint64_t diskClusters = volume.size() / 512;
    struct Case {
        const char *what;
        uint32_t totalSectors; // 0: as mkfs.vfat wrote it
        uint32_t sectorsPerFAT;
        uint64_t recordSize; // 0: the disk's size
        bool clusters;       // whether any data cluster is left
    } cases[] = {
        {"FATs reaching past the end (the reported volume)", 1714320230u, 33584225u, 0, false},
        {"total sectors past the end", 1714320230u, 0, 0, true},
        {"partition record larger than the disk", 1714320230u, 0, 1ull << 40, true},
        {"FATs past the end in a record larger than the disk", 1714320230u, 33584225u, 1ull << 40, false},
    };
    RegisterPartitionClasses();
    for (const Case &c : cases) {
        Bytes image = volume;
        if (c.totalSectors != 0)
            put32(image, kTotalSectors32, c.totalSectors);
        if (c.sectorsPerFAT != 0)
            put32(image, kSectorsPerFAT32, c.sectorsPerFAT);
        {
            RecordVolume v(image, c.recordSize);
            ASSERT_EQ(v.partition->Init(), 0) << c.what;
            ASSERT_LE(v.partition->maxCluster, diskClusters + 1) << c.what;
            EXPECT_LE(v.partition->freeClusters, diskClusters) << c.what;
            ASSERT_LE(free_bytes(*v.partition), volume.size()) << c.what;
            if (c.clusters)
                EXPECT_GT(v.partition->maxCluster, 1000u) << c.what;
            else
                EXPECT_LT(v.partition->maxCluster, 2u) << c.what << ": the data area lies past the end";
        }
        // Every mode, each on a fresh disk whose reads are counted: a few
        // per cluster of the disk at most.
        const uint64_t readBound = 4 * diskClusters + 1000;
        {
            RecordVolume v(image, c.recordSize);
            RVDirTreeList results;
            ScanDeletedFileRecord(results, *v.partition, v.disk.disk());
            EXPECT_LE(v.disk.fake().reads.size(), readBound) << c.what << ": undelete";
            if (c.clusters) {
                bool found = false;
                for (const auto &tree : results)
                    for (const auto &entry : tree->mFilMap)
                        found = found || entry.second->Name == "gone file.txt";
                EXPECT_TRUE(found) << c.what << ": undelete still finds the deleted file";
            }
        }
        {
            RecordVolume v(image, c.recordSize);
            RVDirTreeList results;
            ScanUnformat(results, v.partition.get(), v.disk.disk());
            EXPECT_LE(v.disk.fake().reads.size(), readBound) << c.what << ": format recovery";
        }
        // (A partition record larger than the disk is the carving pass's own
        // bound, not the FAT volume's.)
        if (c.recordSize == 0) {
            RecordVolume v(image, c.recordSize);
            RVDirTreeList results;
            ScanDeepRecovery(results, *v.partition, v.disk.disk(), false);
            EXPECT_LE(v.disk.fake().reads.size(), readBound) << c.what << ": deep recovery";
        }
        {
            rvtest::MemoryDisk disk(image);
            RVDirTreeList results;
            ScanPartRecovery(results, disk.disk());
            EXPECT_LE(disk.fake().reads.size(), readBound) << c.what << ": lost partitions";
        }
    }
}

namespace {

enum Fault { SECTOR_FAILS, SECTOR_SHORT, SECTOR_ZEROED };

// The image's disk as the program lists disks, with the sector at bad
// failing in the chosen way (or zeroed); null when it is not listed.
boost::shared_ptr<RVDisk> listed_disk(Bytes image, uint64_t bad, Fault fault)
{
    std::set<uint64_t> badSectors;
    if (fault == SECTOR_ZEROED)
        std::fill(image.begin() + static_cast<long>(bad * 512), image.begin() + static_cast<long>(bad * 512 + 512), 0);
    else
        badSectors.insert(bad);
    disk_record *record = rvtest::make_fake_disk(image);
    rvtest::fake_of(record)->bad_sectors = badSectors;
    rvtest::fake_of(record)->short_reads = fault == SECTOR_SHORT;
    disk_list_node *list = insert_disk(nullptr, record);
    std::list<boost::shared_ptr<RVDisk>> disks = RVDisk::TakeDisks(list);
    free_disk_list_nodes(list);
    return disks.size() == 1 ? disks.front() : boost::shared_ptr<RVDisk>();
}

bool holds_named(const RVDirTreeList &results, const std::string &name)
{
    for (const auto &tree : results)
        for (const auto &entry : tree->mFilMap)
            if (entry.second->Name == name)
                return true;
    return false;
}

} // namespace

// A FAT32 whose boot sector cannot be read (the read fails or comes back
// short) or is zeroed, in a partition table or filling the disk: the disk is
// listed, undelete reads the volume by the copy at sector 6 and says so, and
// the partition search finds the volume by that copy.
TEST(UnreadableBootSector, FAT32IsReadByItsBackupBootSector)
{
    REQUIRE_FAT_TOOLS();
    RegisterPartitionClasses();
    struct Case {
        const char *what;
        bool table;
        Fault fault;
    } cases[] = {
        {"no table, sector 0 fails", false, SECTOR_FAILS},
        {"no table, sector 0 reads short", false, SECTOR_SHORT},
        {"no table, boot sector zeroed", false, SECTOR_ZEROED},
        {"MBR, boot sector fails", true, SECTOR_FAILS},
        {"MBR, boot sector reads short", true, SECTOR_SHORT},
        {"MBR, boot sector zeroed", true, SECTOR_ZEROED},
    };
    for (const Case &c : cases) {
        rvtest::TempDir dir;
        const fatimg::Image image = fatimg::make_image(dir.file("v.img"), 40, 32, "-s 1", c.table);
        ASSERT_TRUE(image.ok) << c.what;
        ASSERT_EQ(fatimg::put_file(image, "/gone file.txt", rvtest::pattern_bytes(5000, 2)), 0);
        ASSERT_EQ(fatimg::mdel(image, "/gone file.txt"), 0);
        const uint64_t bootSector = image.offset / 512;
        boost::shared_ptr<RVDisk> disk = listed_disk(rvtest::read_file(image.path), bootSector, c.fault);
        ASSERT_TRUE(disk) << c.what << ": the disk is listed";
        if (!c.table && c.fault != SECTOR_ZEROED) {
            EXPECT_EQ(disk->mpDiskRecord->table_type, &part_table_none) << c.what;
        }

        std::list<boost::shared_ptr<RVPartition>> parts = disk->GetPartitions();
        boost::shared_ptr<RVPartition> fat;
        for (const auto &p : parts)
            if (p->IsFAT() && p->mpPart->part_offset == image.offset)
                fat = p;
        ASSERT_TRUE(fat) << c.what;
        {
            drivertest::EngineOutput output;
            RVDirTreeList results;
            EXPECT_EQ(ScanDeletedFileRecord(results, *fat, disk.get()), SCAN_DONE) << c.what;
            EXPECT_TRUE(holds_named(results, "gone file.txt")) << c.what;
            const std::string backup = "已改用备份引导扇区(扇区" + std::to_string(bootSector + 6) + ")";
            EXPECT_TRUE(output.printed(backup)) << c.what << ": " << output.console();
            if (c.fault != SECTOR_ZEROED) {
                EXPECT_TRUE(output.printed("无法读取FAT引导扇区(扇区" + std::to_string(bootSector) + ")")) << c.what;
            }
        }

        bool found = false;
        for (const auto &p : disk->SearchPartitions())
            found = found || (p->mpPart->upart_type == UP_FAT32 && p->mpPart->part_offset == image.offset);
        EXPECT_TRUE(found) << c.what << ": the partition search finds the volume";
    }
}

// A read error in a volume's metadata is told as such, with the sectors, not
// as a fault of the program.
TEST(UnreadableBootSector, FailuresNameTheSectorsThatCouldNotBeRead)
{
    REQUIRE_FAT_TOOLS();
    RegisterPartitionClasses();
    {
        rvtest::TempDir dir;
        const fatimg::Image image = fatimg::make_image(dir.file("v.img"), 40, 32, "-s 1", true);
        ASSERT_TRUE(image.ok);
        Bytes bytes = rvtest::read_file(image.path);
        disk_record *record = rvtest::make_fake_disk(bytes);
        rvtest::fake_of(record)->bad_sectors = {2048, 2048 + 6};
        disk_list_node *list = insert_disk(nullptr, record);
        std::list<boost::shared_ptr<RVDisk>> disks = RVDisk::TakeDisks(list);
        free_disk_list_nodes(list);
        ASSERT_EQ(disks.size(), 1u);
        boost::shared_ptr<RVPartition> fat;
        for (const auto &p : disks.front()->GetPartitions())
            if (p->IsFAT())
                fat = p;
        ASSERT_TRUE(fat);
        drivertest::EngineOutput output;
        RVDirTreeList results;
        EXPECT_EQ(ScanDeletedFileRecord(results, *fat, disks.front().get()), SCAN_FAILED);
        EXPECT_TRUE(output.printed("ERROR:ScanDeletedFileRecord Failed!无法读取扇区(扇区2048, 2054)，"
                                   "已跳过这些扇区中的文件系统信息"))
            << output.console();
        EXPECT_TRUE(output.printed("无法读取FAT引导扇区(扇区2048)")) << output.console();
        EXPECT_FALSE(output.printed("请联系软件开发者")) << output.console();
    }
    {
        rvtest::TempDir dir;
        ASSERT_TRUE(drivertest::make_ntfs_volume(dir.file("n.img"), 16 << 20, {{"a.txt", rvtest::pattern_bytes(100, 1)}},
                                                 {}));
        Bytes bytes = rvtest::read_file(dir.file("n.img"));
        disk_record *record = rvtest::make_fake_disk(bytes);
        rvtest::fake_of(record)->bad_sectors = {0};
        disk_list_node *list = insert_disk(nullptr, record);
        std::list<boost::shared_ptr<RVDisk>> disks = RVDisk::TakeDisks(list);
        free_disk_list_nodes(list);
        ASSERT_EQ(disks.size(), 1u);
        part_record *p = rvtest::new_part_record(UP_NTFS, 0x07, &part_table_none);
        p->part_offset = 0;
        p->part_size = bytes.size();
        RVNTFSPartition ntfs(p, disks.front().get());
        drivertest::EngineOutput output;
        RVDirTreeList results;
        EXPECT_EQ(ScanDeletedFileRecord(results, ntfs, disks.front().get()), SCAN_FAILED);
        const std::string sectors = "无法读取扇区(扇区0)";
        EXPECT_TRUE(output.printed("NTFS分区打开失败!" + sectors + "，已跳过该分区")) << output.console();
        EXPECT_TRUE(output.printed("ScanDeletedFileRecord Failed!" + sectors)) << output.console();
    }
}
