// What a disk's read cache keeps for its listing: kept while the listing
// lives, let go when it ends, whichever call took the disk; a caller that
// takes disks without a listing gets them with their listing ended.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "disklayer/image/disk_device.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVDiskListing.h"
#include "tests/support/test_support.h"

namespace {

// More read-ahead blocks than the cache has slots.
const int kBlocks = 48;
const uint64_t kBlock = 32768;

// A disk of zeros over a fake record; the fake is reached through fake.
disk_list_node *fake_list(rvtest::FakeDisk *&fake)
{
    disk_record *record = rvtest::make_fake_disk(std::vector<uint8_t>(kBlocks * kBlock, 0));
    fake = rvtest::fake_of(record);
    return insert_disk(nullptr, record);
}

// Reads one sector of every block, then again: how many reads the second
// pass made of the disk below the cache.
size_t reads_of_second_pass(RVDisk &disk, rvtest::FakeDisk &fake)
{
    unsigned char sector[512];
    for (int i = 0; i < kBlocks; i++)
        disk.Read(sector, static_cast<int64_t>(i * kBlock), sizeof sector);
    const size_t before = fake.reads.size();
    for (int i = 0; i < kBlocks; i++)
        disk.Read(sector, static_cast<int64_t>(i * kBlock), sizeof sector);
    return fake.reads.size() - before;
}

} // namespace

TEST(DiskListing, KeptForTheListingAlone)
{
    struct Case {
        const char *name;
        // Takes the list's disk; listing is null for the calls without one.
        std::function<boost::shared_ptr<RVDisk>(disk_list_node *, RVDiskListing *)> take;
        bool withListing;
    };
    const Case cases[] = {
        {"TakeDisks without a listing",
         [](disk_list_node *list, RVDiskListing *) { return RVDisk::TakeDisks(list).front(); }, false},
        {"TakeDisks with a listing",
         [](disk_list_node *list, RVDiskListing *listing) { return RVDisk::TakeDisks(list, *listing).front(); },
         true},
        {"TakeDisk with a listing",
         [](disk_list_node *list, RVDiskListing *listing) { return RVDisk::TakeDisk(list, *listing); }, true},
    };
    for (const Case &c : cases) {
        rvtest::FakeDisk *fake = nullptr;
        disk_list_node *list = fake_list(fake);
        boost::shared_ptr<RVDisk> disk;
        {
            RVDiskListing listing;
            disk = c.take(list, c.withListing ? &listing : nullptr);
            ASSERT_TRUE(disk) << c.name;
            if (c.withListing)
                EXPECT_EQ(reads_of_second_pass(*disk, *fake), 0u) << c.name << ": kept while listed";
            else
                EXPECT_GT(reads_of_second_pass(*disk, *fake), 0u) << c.name << ": nothing kept once taken";
        }
        // The listing's end lets everything go: the second pass reads again.
        EXPECT_GT(reads_of_second_pass(*disk, *fake), 0u) << c.name << ": kept after the listing";
        free_disk_list_nodes(list);
    }
}

// End before the object goes, and a disk let go before the listing ends.
TEST(DiskListing, EndedEarlyAndOutlived)
{
    rvtest::FakeDisk *fake = nullptr;
    disk_list_node *list = fake_list(fake);
    RVDiskListing listing;
    boost::shared_ptr<RVDisk> disk = RVDisk::TakeDisk(list, listing);
    ASSERT_TRUE(disk);
    listing.End();
    EXPECT_GT(reads_of_second_pass(*disk, *fake), 0u);
    free_disk_list_nodes(list);

    rvtest::FakeDisk *other = nullptr;
    disk_list_node *second = fake_list(other);
    RVDiskListing outliving;
    RVDisk::TakeDisk(second, outliving).reset();
    outliving.End();
    free_disk_list_nodes(second);
}
