// The FAT partition: boot-sector geometry, FAT entries, the free-cluster map
// and free space, the root and recycle folders, and copies of its bytes.
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "disklayer/image/le.h"
#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/model_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Geometry = fatimg::BootGeometry;
using fatimg::boot_sector;

using fatimg::MemoryVolume;

// The expected numbers follow from the sector counts. In the first case 32 reserved sectors and
// two FATs of 1000 make 2032, times 512 is 1040384; the remaining 997968 sectors give 124746
// clusters of 8, so the last one is 124747. FAT16 adds its root area: 1 + 400 + 32 sectors make
// 433, or 221696 bytes. In the last case the FAT is the limit: 10 sectors hold 1280 entries, so
// the last cluster is 1279.
TEST(FatPartition, BootSectorGeometry)
{
    struct Case {
        const char *what;
        Geometry g;
        bool fat32;
        int result;
        uint32_t clusterBytes;
        uint64_t dataStart;
        uint32_t maxCluster;
    } cases[] = {
        {"FAT32, 8 sectors per cluster", {512, 8, 32, 2, 0, 1000, 0, 1000000}, true, 0, 4096, 1040384, 124747},
        {"FAT16 with a root area", {512, 4, 1, 2, 512, 200, 0, 204800}, false, 0, 2048, 221696, 51092},
        {"FAT16 under 32 MiB: count at offset 19", {512, 4, 4, 2, 512, 32, 32768, 0}, false, 0, 2048, 51200, 8168},
        {"FAT16 of 60000 sectors", {512, 4, 1, 2, 512, 60, 60000, 0}, false, 0, 2048, 78336, 14962},
        {"128 sectors per cluster", {512, 128, 32, 2, 0, 1000, 0, 1000000}, true, 0, 65536, 1040384, 7797},
        {"3 sectors per cluster", {512, 3, 32, 2, 0, 1000, 0, 1000000}, true, -1, 0, 0, 0},
        {"0 sectors per cluster", {512, 0, 32, 2, 0, 1000, 0, 1000000}, true, -1, 0, 0, 0},
        {"no reserved sectors", {512, 8, 0, 2, 0, 1000, 0, 1000000}, true, -1, 0, 0, 0},
        {"no FAT", {512, 8, 32, 0, 0, 1000, 0, 1000000}, true, -1, 0, 0, 0},
        {"no sector count", {512, 8, 32, 2, 0, 1000, 0, 0}, true, -1, 0, 0, 0},
        {"FATs larger than the volume", {512, 8, 32, 2, 0, 600000, 0, 1000000}, true, -1, 0, 0, 0},
        {"more clusters than the FAT holds", {512, 1, 32, 2, 0, 10, 0, 1000000}, true, 0, 512, 26624, 1279},
    };
    for (const Case &c : cases) {
        Bytes image = boot_sector(c.g, c.fat32);
        // The image needs to hold only the boot sector and the FATs, which end before 2 MiB here;
        // the claimed volume may be far larger.
        image.resize(2 << 20, 0);
        // The 1 TiB partition size keeps the partition end from limiting the cluster count, so
        // only the boot sector and the FAT do.
        MemoryVolume v(image, c.fat32 ? UP_FAT32 : UP_FAT16, 1ull << 40);
        rvtest::LogCapture log;
        EXPECT_EQ(v.partition->Init(), c.result) << c.what;
        // A refused boot sector must leave the flag at 0, which lets a later Init try again.
        EXPECT_EQ(v.partition->initialized, c.result == 0 ? 1u : 0u) << c.what;
        if (c.result != 0) {
            EXPECT_TRUE(log.contains(">>> RVFATPartition::Init()")) << c.what;
            continue;
        }
        EXPECT_EQ(v.partition->GetClusterSize(), c.clusterBytes) << c.what;
        EXPECT_EQ(v.partition->dataStart, c.dataStart) << c.what;
        EXPECT_EQ(v.partition->maxCluster, c.maxCluster) << c.what;
        EXPECT_EQ(v.partition->fatType, c.fat32 ? 2u : 1u) << c.what;
        // The entry width sets how many clusters a FAT sector covers: 128 on FAT32, 256 on FAT16.
        EXPECT_EQ(v.partition->fatEntrySize, c.fat32 ? 4u : 2u) << c.what;
        // An all-zero FAT: every cluster is free, in one run.
        EXPECT_EQ(v.partition->freeClusters, c.maxCluster - 1) << c.what;
        ASSERT_EQ(v.partition->freeSpaceMap.size(), 1u) << c.what;
        EXPECT_EQ(v.partition->freeSpaceMap.begin()->first, 2u) << c.what;
        EXPECT_EQ(v.partition->freeSpaceMap.begin()->second, c.maxCluster) << c.what;
    }
}

TEST(FatPartition, NoClustersPastThePartitionEnd)
{
    Bytes image = boot_sector({512, 8, 32, 2, 0, 1000, 0, 1000000}, true);
    image.resize(2 << 20, 0);
    // The boot sector claims 1000000 sectors, about 488 MiB, but the partition has only 100 MiB,
    // and the smaller of the two wins.
    MemoryVolume v(image, UP_FAT32, 100 << 20);
    ASSERT_EQ(v.partition->Init(), 0);
    EXPECT_EQ(v.partition->maxCluster, 25347u); // (100 MiB - 1040384) / 4096 + 1
    EXPECT_EQ(v.partition->freeClusters, 25346u);
}

TEST(FatPartition, InitOnceAndAfterARefusal)
{
    // The small FAT is the limit: 4 sectors of 2-byte entries hold 1024, so the last cluster would
    // be 1023.
    const Geometry g{512, 1, 1, 2, 512, 4, 4000, 0};
    Bytes image = boot_sector(g, false);
    image.resize(1 << 20, 0);
    MemoryVolume v(image, UP_FAT16, image.size());
    ASSERT_EQ(v.partition->Init(), 0);
    // A planted value: if the second Init worked the geometry out again, 77 would turn back into
    // 1023.
    v.partition->maxCluster = 77;
    // Started after the first Init, so the message can only come from the second.
    rvtest::LogCapture log;
    EXPECT_EQ(v.partition->Init(), 0);
    EXPECT_TRUE(log.contains("already initialized"));
    EXPECT_EQ(v.partition->maxCluster, 77u);

    // A copy keeps the geometry and the map, with a record of its own.
    RVFATPartition copy(*v.partition);
    // Separate records, so changing or destroying one partition leaves the other's record alone.
    EXPECT_NE(copy.mpPart, v.partition->mpPart);
    EXPECT_EQ(copy.mpPart->part_size, v.partition->mpPart->part_size);
    EXPECT_EQ(copy.maxCluster, 77u);
    EXPECT_EQ(copy.initialized, 1u);
    EXPECT_EQ(copy.freeSpaceMap, v.partition->freeSpaceMap);
    // With the planted 77 the copy's run becomes 2 to 77, while the original keeps 2 to 1023. The
    // maps differ, which shows that they aren't shared.
    copy.SetAllClustersFree();
    EXPECT_NE(copy.freeSpaceMap, v.partition->freeSpaceMap);

    MemoryVolume blank(Bytes(1 << 16, 0), UP_FAT16, 1 << 16);
    // A failed Init doesn't count as done: the second call is refused again and isn't answered
    // with "already initialized".
    EXPECT_EQ(blank.partition->Init(), -1);
    EXPECT_EQ(blank.partition->Init(), -1);
    MemoryVolume tiny(image, UP_FAT16, 100);
    EXPECT_EQ(tiny.partition->Init(), -1); // shorter than a boot sector: nothing read
}

TEST(FatPartition, FatEntriesAsNextClusters)
{
    // A lookup answers with a cluster number, 0 for a free entry, or 1 for no next cluster. End
    // marks, bad clusters and reserved values all become 1, which can't be a data cluster.
    struct Case {
        const char *what;
        bool fat32;
        uint32_t stored;
        uint32_t next;
    } cases[] = {
        {"FAT16 free", false, 0, 0},
        {"FAT16 next", false, 0x1234, 0x1234},
        {"FAT16 reserved 1", false, 1, 1},
        {"FAT16 bad cluster", false, 0xFFF7, 1},
        {"FAT16 reserved 0xFFF0", false, 0xFFF0, 1},
        {"FAT16 end of chain", false, 0xFFFF, 1},
        {"FAT32 next", true, 0x00012345, 0x12345},
        {"FAT32 top bits ignored", true, 0xF0000005, 5},
        {"FAT32 bad cluster, top bit set", true, 0x1FFFFFF7, 1},
        {"FAT32 end of chain", true, 0x0FFFFFF8, 1},
        {"FAT32 free with top bits", true, 0xF0000000, 0},
    };
    for (const Case &c : cases) {
        // FAT16 needs a root area, and 16 entries fill exactly one sector; FAT32 has none.
        const Geometry g{512, 1, 1, 2, c.fat32 ? 0u : 16u, 64, 0, 20000};
        Bytes image = boot_sector(g, c.fat32);
        image.resize(1 << 20, 0);
        // One reserved sector puts the FAT at byte 512, so entry 9 lies at 548 on FAT32 and at 530
        // on FAT16.
        const uint32_t cluster = 9;
        if (c.fat32)
            put_le32(&image[512 + cluster * 4], c.stored);
        else
            put_le16(&image[512 + cluster * 2], static_cast<uint16_t>(c.stored));
        MemoryVolume v(image, c.fat32 ? UP_FAT32 : UP_FAT16, image.size() * 16);
        ASSERT_EQ(v.partition->Init(), 0) << c.what;
        // The number comes back as stored, even past the last cluster: 0x12345 is 74565, while
        // this FAT ends at 8191. A caller that follows a chain has to check the range.
        EXPECT_EQ(v.partition->GetNextCluster(cluster), c.next) << c.what;
        // Asks the free map, which must agree with the lookup: free only where the entry reads as
        // 0.
        EXPECT_EQ(v.partition->IsClusterFree(cluster), c.next == 0 ? 1 : 0) << c.what;
        // With the FAT marked unusable there are no chains, so every entry, free ones included,
        // reads as having no next cluster.
        v.partition->fatUsable = 0;
        EXPECT_EQ(v.partition->GetNextCluster(cluster), 1u) << c.what;
    }
}

// Free runs of every length starting anywhere, next to entries whose value
// is 0 only below the FAT32 mask: the map is the one entry by entry.
TEST(FatPartition, FreeRunsOfAnyLengthAndPlace)
{
    // One fixed seed for all rounds: they differ from each other but repeat from run to run.
    std::mt19937 rng(20261216);
    for (bool fat32 : {true, false}) {
        const Geometry g{512, 1, 1, 1, fat32 ? 0u : 16u, 40, 0, 60000};
        for (int round = 0; round < 20; round++) {
            Bytes image = boot_sector(g, fat32);
            image.resize(1 << 20, 0);
            // Opened on an empty FAT just to learn the last cluster, so that the filling below
            // ends where the partition's count ends.
            MemoryVolume probe(image, fat32 ? UP_FAT32 : UP_FAT16, 60000 * 512ull);
            ASSERT_EQ(probe.partition->Init(), 0);
            const uint32_t last = probe.partition->maxCluster;
            // On FAT32 only the low 28 bits count, so all three are free.
            const uint32_t freeValues[] = {0, 0x10000000, 0xF0000000};
            // Some used values are 0 in part of their bytes, such as 0x00010000 in its low half,
            // so a test of fewer than 28 bits would take them for free.
            const uint32_t usedValues[] = {1, 0x0FFFFFFF, 0xF0000003, 0x00010000, 0x8000};
            const uint16_t usedValues16[] = {1, 0xFFFF, 0xFFF7, 0x0100, 0x8000};
            std::vector<bool> isFree(last + 1, false);
            // Runs of 1 to 40 entries, each free or used by the toss of a coin. Neighbours may get
            // the same state, so free stretches can grow past 40. The check on c cuts the last run
            // at the end of the FAT.
            for (uint32_t c = 2; c <= last;) {
                const bool free = rng() % 2 == 0;
                for (uint32_t n = 1 + rng() % 40; n > 0 && c <= last; n--, c++) {
                    isFree[c] = free;
                    if (fat32)
                        put_le32(&image[512 + 4 * c], free ? freeValues[rng() % 3] : usedValues[rng() % 5]);
                    else
                        put_le16(&image[512 + 2 * c], free ? 0 : usedValues16[rng() % 5]);
                }
            }
            std::map<uint32_t, uint32_t> want;
            uint32_t freeCount = 0;
            // The plain way to get the map, first cluster to last: a free entry behind a used one
            // opens a run, and a free entry behind a free one moves the end of the newest run.
            for (uint32_t c = 2; c <= last; c++) {
                if (!isFree[c])
                    continue;
                freeCount++;
                if (c == 2 || !isFree[c - 1])
                    want[c] = c;
                else
                    std::prev(want.end())->second = c;
            }
            MemoryVolume v(image, fat32 ? UP_FAT32 : UP_FAT16, 60000 * 512ull);
            ASSERT_EQ(v.partition->Init(), 0);
            EXPECT_EQ(v.partition->freeSpaceMap, want) << fat32 << " round " << round;
            EXPECT_EQ(v.partition->freeClusters, freeCount) << fat32 << " round " << round;
        }
    }
}

// Lookups take the FAT bytes the free map read, where every byte of the
// window a lookup would read came whole: only the window holding entries 0
// and 1, and windows touched by a failed read, are read again, so that a
// failing sector is met at lookup time as before.
TEST(FatPartition, LookupsReuseTheFreeMapReads)
{
    // 400 sectors are 204800 bytes, a little over three windows, and hold 51200 entries.
    const Geometry g{512, 1, 1, 1, 0, 400, 0, 60000}; // four 64 KiB windows of FAT
    Bytes image = boot_sector(g, true);
    image.resize(1 << 20, 0);
    const uint64_t fatStart = 512, window = 65536;
    // Every fifth entry is free, multiples of 7 among the others end a chain, and the rest link to
    // 2 up to 51001. The added 2 keeps links clear of 0 and 1, which mean something else.
    for (uint32_t c = 2; c < 51200; c++)
        put_le32(&image[fatStart + 4 * c], c % 5 == 0 ? 0 : c % 7 == 0 ? 0x0FFFFFFF : (c * 7919u) % 51000u + 2);
    // This comes to sector 140, which holds entries 17792 to 17919.
    const uint64_t badSector = (fatStart + window + 6000) / 512; // in the second window
    for (bool bad : {false, true}) {
        MemoryVolume v(image, UP_FAT32, 60000 * 512ull);
        // Added before Init, so the free map meets the failure; Init has to succeed all the same.
        if (bad)
            v.disk.fake().bad_sectors.insert(badSector);
        ASSERT_EQ(v.partition->Init(), 0) << bad;
        ASSERT_EQ(v.partition->maxCluster, 51199u);
        // Forgets the reads made by Init, leaving only those the lookups cause.
        v.disk.fake().reads.clear();
        for (uint32_t c = 2; c <= v.partition->maxCluster; c++) {
            const uint64_t at = fatStart + 4 * c;
            const uint32_t stored = le32(&image[at]);
            // The volume has one FAT: no copy gives the entries of the bad sector.
            const uint32_t want = at / 512 == badSector && bad ? RVFATPartition::CLUSTER_UNREADABLE
                                  : stored == 0                ? 0
                                  : stored == 0x0FFFFFFF       ? 1
                                                               : stored;
            ASSERT_EQ(v.partition->GetNextCluster(c), want) << c << " " << bad;
        }
        // Reads are reduced to the 64 KiB window they start in, since it matters which windows are
        // read and not how often.
        std::set<uint64_t> windows;
        for (const auto &r : v.disk.fake().reads)
            windows.insert((r.offset - fatStart) / window);
        // The free map's second read (entries 16386 on) failed: the windows it touches are read again.
        const std::set<uint64_t> want = bad ? std::set<uint64_t>{0, 1, 2} : std::set<uint64_t>{0};
        // The failed read starts at entry 16386, 8 bytes into window 1, and a full window's length
        // from there reaches into window 2, so both are read again. Window 0 is read in either
        // case.
        EXPECT_EQ(windows, want) << bad;
    }
}

TEST(FatPartition, FreeRunsAndQueriesOutsideTheVolume)
{
    const Geometry g{512, 1, 1, 1, 0, 8, 0, 2000};
    Bytes image = boot_sector(g, true);
    image.resize(1 << 20, 0);
    // Clusters 2 (root), 5-6 and 9 in use; 1030 is past the FAT's last entry.
    for (uint32_t used : {2u, 5u, 6u, 9u})
        put_le32(&image[512 + used * 4], 0x0FFFFFFF);
    // The boot sector's 2000 sectors and the 1 MiB partition would both allow more clusters, so
    // the FAT is what ends the numbering.
    MemoryVolume v(image, UP_FAT32, image.size());
    ASSERT_EQ(v.partition->Init(), 0);
    const uint32_t last = v.partition->maxCluster;
    EXPECT_EQ(last, 1023u); // 8 sectors of FAT hold 1024 entries
    const std::map<uint32_t, uint32_t> runs{{3, 4}, {7, 8}, {10, last}};
    EXPECT_EQ(v.partition->freeSpaceMap, runs);
    // 1022 clusters less the four in use.
    EXPECT_EQ(v.partition->freeClusters, last - 1 - 4);
    // Asks on both sides of each run's edge and at both ends of the numbering. 0, 1 and last + 1
    // are no clusters of the volume and count as not free.
    struct Query {
        uint32_t cluster;
        int free;
    } queries[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 0}, {8, 1}, {9, 0}, {10, 1}, {last, 1}, {last + 1, 0}};
    for (const Query &q : queries)
        EXPECT_EQ(v.partition->IsClusterFree(q.cluster), q.free) << q.cluster;

    // Starts with one foreign block, to show that the list is added to and not cleared.
    std::list<boost::shared_ptr<RVFileDataBlock>> blocks;
    blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(1, 1, nullptr)));
    ASSERT_EQ(v.partition->GetFreeSpace(blocks), 0);
    ASSERT_EQ(blocks.size(), 4u); // appended behind what was there
    // The offsets count from cluster 2: the run 3-4 starts one cluster in and is 1024 bytes long,
    // and the run from 10 starts eight clusters in and covers last - 9 clusters.
    const uint64_t data = v.partition->dataStart;
    const std::vector<std::pair<int64_t, int64_t>> extents{
        {1, 1}, {int64_t(data + 512), 1024}, {int64_t(data + 5 * 512), 1024}, {int64_t(data + 8 * 512), int64_t(last - 9) * 512}};
    size_t i = 0;
    for (const auto &b : blocks) {
        const auto &e = dynamic_cast<const RVCommonDataBlock &>(*b);
        EXPECT_EQ(std::make_pair(e.mOffset, e.mSize), extents[i]) << i;
        i++;
    }

    EXPECT_EQ(v.partition->SetAllClustersFree(), 0);
    // Clusters marked in use in the FAT are now free as well: the map is replaced, not added to.
    EXPECT_EQ(v.partition->freeSpaceMap, (std::map<uint32_t, uint32_t>{{2, last}}));
}

TEST(FatPartition, DeletedPartitionHasNoFreeMapUntilAllIsFree)
{
    const Geometry g{512, 4, 1, 2, 512, 32, 32768, 0};
    Bytes image = boot_sector(g, false);
    image.resize(1 << 20, 0);
    // Same volume as the third geometry case, with last cluster 8168, but marked as deleted.
    MemoryVolume v(image, UP_FAT16, 32768 * 512ull, PART_STATUS_DELETED);
    ASSERT_EQ(v.partition->Init(), 0);
    EXPECT_TRUE(v.partition->freeSpaceMap.empty());
    // Not a count of the map, which is empty: clusters 2 to 8168 would be 8167.
    EXPECT_EQ(v.partition->freeClusters, 8192u);
    std::list<boost::shared_ptr<RVFileDataBlock>> blocks;
    // An empty map is an error here and not "no free space", and the list stays untouched.
    EXPECT_EQ(v.partition->GetFreeSpace(blocks), -1);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(v.partition->IsClusterFree(100), 0);
    v.partition->SetAllClustersFree();
    EXPECT_EQ(v.partition->IsClusterFree(100), 1);
    EXPECT_EQ(v.partition->GetFreeSpace(blocks), 0);
    ASSERT_EQ(blocks.size(), 1u);
    // One extent over all 8167 clusters of 2048 bytes.
    EXPECT_EQ(blocks.front()->GetSize(), int64_t(8167) * 2048);
}

// Free bytes as mdir counts them.
uint64_t mtools_free_bytes(const fatimg::Image &image)
{
    // The listing groups digits with spaces, so only the digits on the line are gathered: "16 500
    // 736 bytes free" gives 16500736.
    const std::string out = fatimg::mtools_output(image, "mdir", "-a ::/");
    const size_t at = out.rfind("bytes free");
    // The largest value stands for failure, so a listing that can't be read doesn't pass as a
    // volume with 0 bytes free.
    if (at == std::string::npos)
        return UINT64_MAX;
    size_t begin = out.rfind('\n', at);
    std::string digits;
    for (size_t i = begin == std::string::npos ? 0 : begin; i < at; i++)
        if (out[i] >= '0' && out[i] <= '9')
            digits += out[i];
    // Without this check an empty string would make stoull throw.
    return digits.empty() ? UINT64_MAX : std::stoull(digits);
}

TEST(FatPartition, RealVolumesAgreeWithMtools)
{
    REQUIRE_FAT_TOOLS();
    struct Case {
        const char *what;
        unsigned mib;
        int bits;
        const char *args;
        bool table;
    } cases[] = {
        {"16 MiB FAT16, no partition table", 16, 16, "", false},
        {"FAT16 in a partition", 40, 16, "-s 2", true},
        {"FAT32 in a partition", 64, 32, "-s 1", true},
        {"FAT32, no partition table", 48, 32, "", false},
    };
    for (const Case &c : cases) {
        rvtest::TempDir dir;
        const fatimg::Image image = fatimg::make_image(dir.file("v.img"), c.mib, c.bits, c.args, c.table);
        ASSERT_TRUE(image.ok) << c.what;
        // Made before any file, so that its entry is the first in the root, which is read back at
        // the end.
        ASSERT_EQ(fatimg::mmd(image, "/sub"), 0) << c.what;
        const Bytes data = rvtest::pattern_bytes(70000, 7);
        ASSERT_EQ(fatimg::put_file(image, "/sub/data.bin", data), 0) << c.what;
        // Written and deleted again: its clusters have to show up as free in both counts.
        ASSERT_EQ(fatimg::put_file(image, "/gone.bin", Bytes(5000, 1)), 0) << c.what;
        ASSERT_EQ(fatimg::mdel(image, "/gone.bin"), 0) << c.what;
        // Taken after the last tool has written and before the volume is opened; the comparison at
        // the end shows that reading changed nothing.
        const std::string before = rvtest::sha256_of(image.path);

        fatimg::Volume v = fatimg::open_volume(image);
        ASSERT_TRUE(v.partition) << c.what;
        ASSERT_EQ(v.initResult, 0) << c.what;
        RVFATPartition &p = *v.partition;
        EXPECT_EQ(p.fatType, c.bits == 32 ? 2u : 1u) << c.what;
        EXPECT_EQ(p.mpPart->part_offset, image.offset) << c.what;
        EXPECT_EQ(static_cast<uint64_t>(p.freeClusters) * p.clusterBytes, mtools_free_bytes(image)) << c.what;
        std::list<boost::shared_ptr<RVFileDataBlock>> blocks;
        ASSERT_EQ(p.GetFreeSpace(blocks), 0) << c.what;
        // The counter and the extents must tell the same amount of free space.
        EXPECT_EQ(GetBlockListSize(blocks), static_cast<uint64_t>(p.freeClusters) * p.clusterBytes) << c.what;

        // The root folder: FAT16's fixed area, FAT32's cluster chain.
        boost::shared_ptr<RVFileDescriptor> root = FATUtils::GetRootDirectory(p);
        EXPECT_EQ(root->Name, "FAT_ROOT");
        EXPECT_EQ(root->ID, 0);
        EXPECT_TRUE(root->IsDirectory);
        ASSERT_EQ(root->DataBlocks.size(), 1u) << c.what;
        const auto &extent = dynamic_cast<const RVCommonDataBlock &>(*root->DataBlocks.front());
        if (c.bits == 16) {
            // 512 entries of 32 bytes, lying right before the data area, which is why the offset
            // below is taken back from dataStart.
            EXPECT_EQ(extent.mSize, 512 * 32) << c.what;
            EXPECT_EQ(static_cast<uint64_t>(extent.mOffset), image.offset + p.dataStart - 512 * 32) << c.what;
        } else {
            EXPECT_EQ(static_cast<uint32_t>(extent.mSize), p.clusterBytes) << c.what;
            // ClusterOffset counts from the partition start, so the partition's own offset is
            // added to get a place on the disk.
            EXPECT_EQ(static_cast<uint64_t>(extent.mOffset), image.offset + p.ClusterOffset(p.rootCluster)) << c.what;
        }
        // The root's first entry is the folder just made.
        Bytes entry(11);
        // A short name is stored as 8 + 3 characters without the dot, padded with spaces.
        ASSERT_EQ(extent.mpDisk->Read(entry.data(), extent.mOffset, 11), 11);
        EXPECT_EQ(std::string(entry.begin(), entry.end()), "SUB        ") << c.what;
        EXPECT_EQ(before, rvtest::sha256_of(image.path)) << c.what;
    }
}

TEST(FatPartition, RecycleFolder)
{
    // Names match whatever their case, but only for a folder that isn't deleted; RECYCLED is not
    // among the accepted names.
    struct Case {
        const char *name;
        bool directory, deleted, recycle;
    } cases[] = {
        {"Recycler", true, false, true},   {"$RECYCLE.BIN", true, false, true}, {"$recycle.bin", true, false, true},
        {"$RECYCLE.BIN", true, true, false}, {"RECYCLER", false, false, false}, {"RECYCLED", true, false, false},
    };
    for (const Case &c : cases) {
        boost::shared_ptr<RVFileDescriptor> d(
            new RVFileDescriptor(5, 0, c.directory, c.name, 0, 0, 0, 0, false, RVDataBlockList(), c.deleted));
        EXPECT_EQ(FATUtils::IsRecycleBinFolder(d), c.recycle) << c.name << c.deleted;
    }
    EXPECT_FALSE(FATUtils::IsRecycleBinFolder(boost::shared_ptr<RVFileDescriptor>()));

    // Placed after the checks on plain descriptors, so those run even where the tools are absent.
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const fatimg::Image image = fatimg::make_image(dir.file("r.img"), 40, 32, "", false);
    ASSERT_TRUE(image.ok);
    ASSERT_EQ(fatimg::mmd(image, "/$RECYCLE.BIN"), 0);
    ASSERT_EQ(fatimg::mdeltree(image, "/$RECYCLE.BIN"), 0);
    ASSERT_EQ(fatimg::mmd(image, "/docs"), 0);
    {
        // In a block of its own, so this volume is closed before the tools change the image; the
        // second open then reads the new root.
        fatimg::Volume v = fatimg::open_volume(image);
        ASSERT_EQ(v.initResult, 0);
        EXPECT_FALSE(FATUtils::GetRecycleBinFolder(*v.partition));
    }
    ASSERT_EQ(fatimg::mmd(image, "/Recycler"), 0);
    fatimg::Volume v = fatimg::open_volume(image);
    ASSERT_EQ(v.initResult, 0);
    boost::shared_ptr<RVFileDescriptor> bin = FATUtils::GetRecycleBinFolder(*v.partition);
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->Name, "Recycler");
    // The folder comes back on its own, not linked into a tree.
    EXPECT_EQ(bin->Parent, nullptr);
}

TEST(FatPartition, BytesCopiedIntoFiles)
{
    Bytes image = rvtest::pattern_bytes(1 << 16, 3);
    // The partition ends at 40000 although the disk goes on to 65536, so the limits tested below
    // are the partition's. The bytes are no boot sector, and copying works without Init.
    MemoryVolume v(image, UP_FAT16, 40000);
    rvtest::TempDir dir;
    const std::string out = dir.file("dump.bin");
    ASSERT_EQ(v.partition->DumpToFile(100, 3000, out), 0);
    // Ends exactly at the partition end, the last range allowed.
    ASSERT_EQ(v.partition->AppendToFile(39000, 1000, out), 0);
    Bytes want(image.begin() + 100, image.begin() + 3100);
    want.insert(want.end(), image.begin() + 39000, image.begin() + 40000);
    EXPECT_EQ(rvtest::read_file(out), want);
    // Dumping replaces what the file held: 10 bytes remain of the earlier 4000.
    ASSERT_EQ(v.partition->DumpToFile(0, 10, out), 0);
    EXPECT_EQ(rvtest::read_file(out), Bytes(image.begin(), image.begin() + 10));

    // 39999 + 2 goes one byte past the end. INT64_MAX + 2 would overflow if simply added, and must
    // still be refused as out of range.
    struct Refusal {
        int64_t offset, count;
        const char *text;
    } refusals[] = {
        {0, 0, "读取区块大小无效"}, {0, -5, "读取区块大小无效"}, {39999, 2, "超出分区范围"}, {INT64_MAX, 2, "超出"},
    };
    for (const Refusal &r : refusals) {
        rvtest::LogCapture log;
        EXPECT_EQ(v.partition->AppendToFile(r.offset, r.count, out), -1) << r.offset << "+" << r.count;
        EXPECT_TRUE(log.contains(r.text)) << r.offset << "+" << r.count;
    }
    // Refused appends leave the file as it was.
    EXPECT_EQ(rvtest::read_file(out).size(), 10u);
    // Missing folders are not created on the way.
    EXPECT_EQ(v.partition->DumpToFile(0, 10, dir.file("no/such/folder/x")), -1);
}

} // namespace
