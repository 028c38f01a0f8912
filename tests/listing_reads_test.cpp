// What the device page's listing reads of a disk: each block once, however
// many of its readers (the table detection, the partition list) look at it.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QSignalSpy>

#include "librv_src/librv/core/RVDisk.h"
#include "tests/support/driver_support.h"
#include "tests/support/platform_support.h"
#include "tests/support/qt_support.h"
#include "ui/RVDeviceList.h"
#include "ui/RVDeviceListing.h"
#include "ui/RVScanModes.h"

namespace {

// Opens the disks as the program does and records every read of their own
// records (below the read caches the listing puts over them).
struct RecordedReads {
    static std::mutex lock;
    static std::map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> reads;
    static int (*inner)(disk_record *, void *, uint32_t, uint64_t);

    static disk_list_node *open(disk_open_observer observer, void *context)
    {
        disk_list_node *list = RVDisk::OpenDisks(observer, context);
        for (disk_list_node *node = list; node != nullptr; node = node->next) {
            inner = node->disk->pread;
            node->disk->pread = &pread;
        }
        return list;
    }
    static int pread(disk_record *record, void *buffer, uint32_t count, uint64_t offset)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            reads[record->device_name].emplace_back(offset, count);
        }
        return inner(record, buffer, count, offset);
    }
};
std::mutex RecordedReads::lock;
std::map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> RecordedReads::reads;
int (*RecordedReads::inner)(disk_record *, void *, uint32_t, uint64_t) = nullptr;

// The 512-byte blocks that more than one of the reads covered: how many.
size_t blocks_read_again(const std::vector<std::pair<uint64_t, uint32_t>> &reads)
{
    std::map<uint64_t, unsigned> times;
    for (const std::pair<uint64_t, uint32_t> &r : reads)
        for (uint64_t block = r.first / 512; block * 512 < r.first + r.second; block++)
            times[block]++;
    size_t again = 0;
    for (const auto &t : times)
        again += t.second > 1;
    return again;
}

} // namespace

// A 96 MiB FAT32 volume without a table, and a 100 MiB disk whose one FAT32
// partition starts at sector 2048: the listing's readers (the table type,
// the volume check with its comparison of both FATs, the partition list)
// read no block of either disk twice. Once listed, the disk's cache lets go
// of what it kept: a scan's reads go to the disk again.
TEST(ListingReads, EachBlockOfAListedDiskIsReadOnce)
{
    rvtest::testApp();
    if (!rvtest::have_tool("mkfs.vfat") || !rvtest::have_tool("sfdisk"))
        GTEST_SKIP() << "mkfs.vfat or sfdisk missing (dosfstools, fdisk)";
    rvtest::TempDir dir;
    const std::string bare = dir.file("bare.img"), table = dir.file("table.img");
    ASSERT_EQ(0, rvtest::run("truncate -s 96M '" + bare + "' && mkfs.vfat -F 32 '" + bare + "' >/dev/null"));
    ASSERT_TRUE(drivertest::make_mbr_disk(table, 100, "start=2048, size=131072, type=c"));
    ASSERT_TRUE(drivertest::format_fat_volume(table, 32, 2048, 65536, "-s 1").ok);
    const rvtest::ScopedEnv disks("RV_DISKS", (bare + ":" + table).c_str());
    RecordedReads::reads.clear();
    const RVDiskOpener previous = SetDiskOpener(&RecordedReads::open);
    RVDeviceListing listing(1, RecoveryModeRow(RecoveryModeUndelete));
    QSignalSpy listed(&listing, SIGNAL(listed(int, RVListedDisk)));
    listing.start();
    ASSERT_TRUE(listing.wait(60000));
    SetDiskOpener(previous);
    ASSERT_EQ(listed.size(), 2);
    for (const std::string &path : {bare, table}) {
        SCOPED_TRACE(path);
        const std::vector<std::pair<uint64_t, uint32_t>> &reads = RecordedReads::reads[path];
        EXPECT_FALSE(reads.empty());
        EXPECT_EQ(blocks_read_again(reads), 0u) << reads.size() << " reads";
    }
    for (int i = 0; i < 2; i++) {
        const RVListedDisk disk = listed[i][1].value<RVListedDisk>();
        ASSERT_TRUE(disk.disk);
        ASSERT_EQ(disk.partitions.size(), 1u);
        const size_t before = RecordedReads::reads[disk.disk->mpDiskRecord->device_name].size();
        unsigned char sector[512];
        for (int64_t at = 0; at < 64 * 32768; at += 32768)
            ASSERT_EQ(disk.disk->Read(sector, at, sizeof sector), 512);
        EXPECT_GT(RecordedReads::reads[disk.disk->mpDiskRecord->device_name].size(), before + 16)
            << "the sixteen slots alone serve a scan";
    }
}
