// FAT volumes whose first FAT has unreadable sectors: every reader of the
// table takes such an entry from the next FAT copy, and where no copy gives
// it the cluster is neither free nor a chain's end. Byte-built tables for the
// table reader and the partition, then disks made with mkfs.vfat, sfdisk,
// mtools and ImageMagick, scanned in the lost-partition search and in deep
// recovery with reads of chosen sectors failing, every file copied out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "carver/search_space.h"
#include "carver/used_space.h"
#include "disklayer/image/disk_cache.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/fat_tables.h"
#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/fat_support.h"
#include "tests/support/model_support.h"
#include "tests/support/test_support.h"
#include "ui/RVScanModes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the table reader ----

// A disk of 64 sectors with three table copies of 8 sectors from sector 4
// on; byte j of sector s of copy k holds k * 64 + s, so that each byte tells
// the copy it came from.
const uint64_t kTableSector = 4;
const unsigned kTableSectors = 8;

Bytes three_copies()
{
    Bytes disk(64 * 512, 0xEE);
    for (unsigned k = 0; k < 3; k++)
        for (unsigned s = 0; s < kTableSectors; s++)
            std::fill_n(disk.begin() + static_cast<long>((kTableSector + k * kTableSectors + s) * 512), 512,
                        static_cast<uint8_t>(k * 64 + s));
    return disk;
}

TEST(FatTables, EachSectorComesFromTheFirstCopyThatGivesIt)
{
    const uint64_t table = kTableSectors * 512;
    struct Case {
        const char *what;
        std::set<uint64_t> bad; // disk sectors
        unsigned copies;
        uint64_t partSize; // of a volume at sector 0
        uint64_t at;
        uint32_t size;
        // Per table sector from the one holding at on: the copy that gives
        // it, '-' for none (read as 0, flagged) or past the table.
        const char *from;
    } cases[] = {
        {"all from the first copy", {}, 3, 1 << 20, 0, 8 * 512, "00000000"},
        {"a bad sector of the first copy", {4 + 3}, 3, 1 << 20, 0, 8 * 512, "00010000"},
        {"bad in the first two copies", {4 + 3, 12 + 3}, 3, 1 << 20, 0, 8 * 512, "00020000"},
        {"bad in every copy", {4 + 3, 12 + 3, 20 + 3}, 3, 1 << 20, 0, 8 * 512, "000-0000"},
        {"bad neighbours take turns", {4 + 1, 4 + 2, 12 + 2}, 3, 1 << 20, 0, 8 * 512, "01200000"},
        {"the first and last sector", {4, 4 + 7}, 3, 1 << 20, 0, 8 * 512, "10000001"},
        {"one copy only", {4 + 3}, 1, 1 << 20, 0, 8 * 512, "000-0000"},
        {"part of one sector", {4 + 3}, 3, 1 << 20, 3 * 512 + 100, 50, "1"},
        {"across two sectors", {4 + 3}, 3, 1 << 20, 3 * 512 + 500, 20, "10"},
        {"past the table's end", {}, 3, 1 << 20, 7 * 512, 1024, "0-"},
        {"a copy past the volume's end is not read", {4 + 3, 12 + 3}, 3, (4 + 2 * 8) * 512 + 100, 0, 8 * 512,
         "000-0000"},
    };
    for (const Case &c : cases) {
        for (bool shortReads : {false, true}) {
            for (bool cached : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (shortReads ? ", short reads" : ", reads fail whole") +
                             (cached ? ", cached" : ""));
                disk_record *fake = rvtest::make_fake_disk(three_copies());
                rvtest::FakeDisk *state = rvtest::fake_of(fake);
                state->bad_sectors = c.bad;
                state->short_reads = shortReads;
                disk_record *disk = cached ? new_disk_cache(fake, DISK_MODE_READ_AHEAD_32K) : fake;
                fat_tables tables;
                fat_tables_init(&tables, disk, 0, c.partSize, kTableSector * 512, table, c.copies);
                Bytes buffer(c.size, 0xAA);
                std::vector<uint8_t> unread(c.size, 7);
                const uint64_t missing = fat_tables_read(&tables, c.at, c.size, buffer.data(), unread.data());
                uint64_t wantMissing = 0;
                for (uint32_t i = 0; i < c.size; i++) {
                    const uint64_t sector = (c.at + i) / 512;
                    const char from = c.from[sector - c.at / 512];
                    const bool none = from == '-';
                    wantMissing += none ? 1 : 0;
                    const uint8_t want = none ? 0 : static_cast<uint8_t>((from - '0') * 64 + sector);
                    ASSERT_EQ(buffer[i], want) << "byte " << i;
                    ASSERT_EQ(unread[i], none ? 1 : 0) << "byte " << i;
                }
                EXPECT_EQ(missing, wantMissing);
                // The cache may read ahead of what is asked; the record alone may not.
                if (!cached && c.copies == 3 && c.partSize < (4 + 3 * 8) * 512) {
                    for (const rvtest::FakeDisk::Read &r : state->reads)
                        EXPECT_LE(r.offset + r.count, (4 + 2 * 8) * 512u) << "read at " << r.offset;
                }
                disk_record_free(disk);
            }
        }
    }
}

// ---- the partition's entries and free map ----

// A FAT32 volume of 512-byte clusters with FATs of 40 sectors from sector 1
// on. FAT sector 1 holds the entries of clusters 128 to 255: 130 is free,
// 140 -> 141 is a chain, and a file's chain 100 -> 255 -> 300 passes the
// sector's last entry; 256 is free.
struct TwoFatVolume {
    static const uint32_t kFatSectors = 40;
    explicit TwoFatVolume(unsigned fats) : fats(fats)
    {
        image = fatimg::boot_sector({512, 1, 1, fats, 0, kFatSectors, 0, 60000}, true);
        image.resize(1 << 20, 0);
        const std::map<uint32_t, uint32_t> entries = {{2, 0x0FFFFFFF}, {100, 255}, {140, 141}, {141, 0x0FFFFFFF},
                                                      {255, 300},      {300, 0x0FFFFFFF}};
        for (unsigned k = 0; k < fats; k++)
            for (const auto &e : entries)
                put_le32(&image[(1 + k * kFatSectors) * 512 + 4 * e.first], e.second);
        for (uint32_t c : {100u, 255u, 256u, 300u})
            std::fill_n(image.begin() + static_cast<long>(clusterOffset(c)), 512, static_cast<uint8_t>(c));
    }
    uint64_t clusterOffset(uint32_t cluster) const { return (1 + fats * kFatSectors + cluster - 2) * 512ull; }
    // Disk sector of FAT sector s of copy k.
    static uint64_t fatSector(unsigned k, uint64_t s) { return 1 + k * kFatSectors + s; }
    unsigned fats;
    Bytes image;
};

TEST(FatCopies, PartitionEntriesAndFreeMapFromTheNextCopy)
{
    const uint32_t unreadable = RVFATPartition::CLUSTER_UNREADABLE;
    struct Case {
        const char *what;
        unsigned fats;
        std::set<uint64_t> bad;
        bool known; // the entries of FAT sector 1 are known
    } cases[] = {
        {"healthy", 2, {}, true},
        {"first FAT's sector unreadable", 2, {TwoFatVolume::fatSector(0, 1)}, true},
        {"second FAT's sector unreadable", 2, {TwoFatVolume::fatSector(1, 1)}, true},
        {"both copies unreadable", 2, {TwoFatVolume::fatSector(0, 1), TwoFatVolume::fatSector(1, 1)}, false},
        {"the only FAT unreadable", 1, {TwoFatVolume::fatSector(0, 1)}, false},
    };
    for (const Case &c : cases) {
        for (bool deleted : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (deleted ? ", a found partition" : ""));
            TwoFatVolume volume(c.fats);
            fatimg::MemoryVolume v(volume.image, UP_FAT32, volume.image.size(),
                                   deleted ? PART_STATUS_DELETED : PART_STATUS_PRIMARY);
            v.disk.fake().bad_sectors = c.bad;
            rvtest::LogCapture log;
            ASSERT_EQ(v.partition->Init(), 0);
            if (deleted)
                v.partition->freeClusters = v.partition->BuildFreeSpaceMap(v.partition->freeSpaceMap);
            RVFATPartition &p = *v.partition;
            EXPECT_EQ(p.GetNextCluster(140), c.known ? 141u : unreadable);
            EXPECT_EQ(p.GetNextCluster(141), c.known ? RVFATPartition::CLUSTER_END : unreadable);
            EXPECT_EQ(p.GetNextCluster(130), c.known ? RVFATPartition::CLUSTER_FREE : unreadable);
            EXPECT_EQ(p.GetNextCluster(300), RVFATPartition::CLUSTER_END) << "the next FAT sector reads";
            EXPECT_EQ(p.IsClusterFree(130), c.known ? 1 : 0) << "a cluster of no known entry is not free";
            EXPECT_EQ(p.IsClusterFree(200), c.known ? 1 : 0);
            EXPECT_EQ(p.IsClusterFree(140), 0);
            EXPECT_EQ(p.IsClusterFree(256), 1);
            EXPECT_EQ(p.IsClusterFree(127), 1);
            EXPECT_EQ(p.GetNextCluster(100), 255u);

            // A live file of three clusters from 100: its chain is cut where
            // no copy gives the entry, and the rest is not guessed from the
            // free clusters behind (256 holds other bytes).
            const Bytes entry = fatimg::short_entry("FILE    BIN", 0x20, 100, 3 * 512);
            boost::shared_ptr<RVFileDescriptor> file = FATUtils::DescribeEntryGroup(entry.data(), 1, p, 0);
            ASSERT_TRUE(file);
            const Bytes bytes = drivertest::contents(*file);
            ASSERT_GE(bytes.size(), 2u * 512);
            EXPECT_EQ(bytes[0], 100);
            EXPECT_EQ(bytes[512], 255);
            if (c.known) {
                ASSERT_EQ(bytes.size(), 3u * 512);
                EXPECT_EQ(bytes[1024], 300 & 0xFF);
            } else {
                ASSERT_EQ(bytes.size(), 2u * 512) << "cut after cluster 255, told by its size";
                EXPECT_LT(file->GetSize(), static_cast<uint64_t>(file->Size));
            }
        }
    }
}

// ---- disks made with the real tools ----

// Fails the reads, below the read cache, of a disk's record that touch one
// of the bad sectors, as a device with unreadable sectors does; counts the
// reads that reach the record and those of them that meet a bad sector.
struct BadSectors {
    static std::set<uint64_t> sectors;
    static std::atomic<uint64_t> reads;
    static std::atomic<uint64_t> badReads;
    static int (*inner)(disk_record *, void *, uint32_t, uint64_t);

    static void hook(RVDisk &disk, const std::set<uint64_t> &bad)
    {
        sectors = bad;
        reads = 0;
        badReads = 0;
        disk_record *record = static_cast<disk_cache *>(disk.mpDiskRecord->backend_data)->inner;
        inner = record->pread;
        record->pread = &pread;
    }
    static int pread(disk_record *record, void *buffer, uint32_t count, uint64_t offset)
    {
        reads++;
        const auto met = sectors.lower_bound(offset / 512);
        if (count != 0 && met != sectors.end() && *met <= (offset + count - 1) / 512) {
            badReads++;
            memset(buffer, 0, count);
            return -1;
        }
        return inner(record, buffer, count, offset);
    }
};
std::set<uint64_t> BadSectors::sectors;
std::atomic<uint64_t> BadSectors::reads(0);
std::atomic<uint64_t> BadSectors::badReads(0);
int (*BadSectors::inner)(disk_record *, void *, uint32_t, uint64_t) = nullptr;

// Where a tool disk's volume keeps its FATs and clusters, in disk sectors.
struct VolumePlaces {
    uint64_t fat1;
    uint64_t fatSectors;
    uint64_t data;
    uint64_t clusterSectors;
    unsigned entryBytes;

    // The sectors of cluster.
    std::vector<uint64_t> cluster_sectors(uint64_t cluster) const
    {
        std::vector<uint64_t> sectors;
        for (uint64_t s = 0; s < clusterSectors; s++)
            sectors.push_back(data + (cluster - 2) * clusterSectors + s);
        return sectors;
    }
    // Disk sector of the entry of cluster in FAT copy k (0 or 1).
    uint64_t entry_sector(uint64_t cluster, unsigned k) const
    {
        return fat1 + k * fatSectors + cluster * entryBytes / 512;
    }
};

// The mode tests' disk: 100 MiB, an MBR with one FAT32 partition of 64 MiB at
// sector 2048: 512-byte clusters, 32 reserved sectors, two FATs of 1009
// sectors, so cluster c starts at disk sector 4098 + c - 2.
const uint64_t kPartition = 2048;
const uint64_t kFat1 = kPartition + 32;
const uint64_t kFatSectors = 1009;
const VolumePlaces kFat32Places = {kFat1, kFatSectors, kFat1 + 2 * kFatSectors, 1, 4};

uint64_t cluster_sector(uint64_t cluster)
{
    return kFat32Places.cluster_sectors(cluster).front();
}
uint64_t entry_sector(uint64_t cluster, unsigned k)
{
    return kFat32Places.entry_sector(cluster, k);
}

struct ToolDisk {
    std::string path;
    fatimg::Image image;
    std::map<int, Bytes> files; // by number
    // The clusters of each live file as mshowfat gives them, in chain order.
    std::map<int, std::vector<uint32_t>> chains;
    // The root folder's clusters, from the image's first FAT (FAT32).
    std::vector<uint32_t> rootChain;
    VolumePlaces places;
};

// The clusters mshowfat lists for a file: "<a-b> <c>" runs in chain order.
std::vector<uint32_t> mshowfat_clusters(const fatimg::Image &image, const std::string &name)
{
    const std::string text = fatimg::mtools_output(image, "mshowfat", "'::" + name + "'");
    std::vector<uint32_t> clusters;
    static const std::regex run("<([0-9]+)(-([0-9]+))?>");
    for (std::sregex_iterator it(text.begin(), text.end(), run), end; it != end; ++it) {
        const uint32_t first = static_cast<uint32_t>(std::stoul((*it)[1]));
        const uint32_t last = (*it)[3].matched ? static_cast<uint32_t>(std::stoul((*it)[3])) : first;
        for (uint32_t c = first; c <= last; c++)
            clusters.push_back(c);
    }
    return clusters;
}

// Volumes made by mkfs.vfat and mtools, one FAT sector (the one holding the
// entry of a file's first cluster) unreadable in the first copy, the second
// or both: the clusters left to carve are those whose entry is 0 in a copy
// that gives it, none of those whose entry no copy gives.
TEST(FatCopies, UsedSpaceRemovalTakesEntriesFromTheNextCopy)
{
    REQUIRE_FAT_TOOLS();
    if (!rvtest::have_tool("mshowfat"))
        GTEST_SKIP() << "mshowfat not available";
    const struct {
        const char *what;
        int bits;
        const char *mkfs;
        uint64_t kib;
        uint32_t type;
        size_t unit; // file i has i units of bytes
    } kinds[] = {
        {"FAT12", 12, "-s 1", 1440, UP_FAT12, 12000},
        {"FAT16", 16, "-s 1", 16384, UP_FAT16, 40000},
        {"FAT32", 32, "-s 1", 40960, UP_FAT32, 40000},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.what);
        rvtest::TempDir dir;
        const std::string path = dir.file("fs.img");
        ASSERT_EQ(rvtest::run("truncate -s " + std::to_string(k.kib * 1024) + " '" + path + "'"), 0);
        const fatimg::Image image = drivertest::format_fat_volume(path, k.bits, 0, k.kib, k.mkfs);
        ASSERT_TRUE(image.ok);
        // Files in a row, every other one deleted: free and used runs mix.
        for (int i = 1; i <= 12; i++)
            ASSERT_EQ(0, fatimg::put_file(image, "/f" + std::to_string(i), rvtest::pattern_bytes(k.unit * i, i)));
        const std::vector<uint32_t> seventh = mshowfat_clusters(image, "/f7");
        ASSERT_FALSE(seventh.empty());
        for (int i = 2; i <= 12; i += 2)
            ASSERT_EQ(0, fatimg::mdel(image, "/f" + std::to_string(i)));
        const Bytes bytes = rvtest::read_file(path);
        fat_layout l;
        ASSERT_EQ(fat_decode_layout(bytes.data(), &l), 0u);
        ASSERT_EQ(l.fats, 2u);
        const uint64_t fatByte = fat_entry_offset(k.bits, seventh.front());
        const uint64_t badInFat = fatByte / 512;
        const uint64_t origin = l.data_start * 512;
        const struct {
            const char *what;
            std::set<uint64_t> bad;
        } cases[] = {
            {"first FAT", {l.fat1_start + badInFat}},
            {"second FAT", {l.fat2_start + badInFat}},
            {"both FATs", {l.fat1_start + badInFat, l.fat2_start + badInFat}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            fattest::Disk disk(new_disk_cache(rvtest::make_fake_disk(bytes), DISK_MODE_READ_AHEAD_32K));
            rvtest::fake_of(static_cast<disk_cache *>(disk.get()->backend_data)->inner)->bad_sectors = c.bad;
            part_record part = fattest::make_record(0, bytes.size());
            part.upart_type = k.type;
            search_extent_t space;
            init_search_space(&space);
            new_search_space_part(&space, disk.get(), &part);
            rvtest::LogCapture log;
            EXPECT_EQ(remove_used_space(disk.get(), &part, &space), 512u);
            std::set<uint32_t> left;
            for (search_extent_t *e = space.next; e != &space; e = e->next)
                for (uint64_t at = e->first; at + 511 <= e->last; at += 512)
                    if (at >= origin)
                        left.insert(static_cast<uint32_t>((at - origin) / 512 + 2));
            free_search_space(&space);
            std::set<uint32_t> want;
            const bool known = c.bad.size() == 1;
            for (uint32_t i = 2; i <= l.cluster_count + 1; i++) {
                const uint64_t at = fat_entry_offset(k.bits, i);
                const bool inBad = at / 512 == badInFat || (at + 1) / 512 == badInFat;
                if ((known || !inBad) && fat_entry_value(&bytes[l.fat1_start * 512 + at], k.bits, i) == 0)
                    want.insert(i);
            }
            EXPECT_EQ(left.count(seventh.front()), 0u) << "a live file's cluster";
            EXPECT_EQ(left, want);
        }
    }
}

// A disk of one MBR partition at kPartition and the FAT volume on it.
struct ToolDiskKind {
    uint64_t mib;
    const char *partition; // sfdisk's line
    int bits;
    uint64_t kib;
    const char *mkfs;
};
const ToolDiskKind kFat32Disk = {100, "start=2048, size=131072, type=c", 32, 65536, "-s 1"};

// Makes the disk and puts the files (name pattern with one %d, numbers 1 to
// count) on it, then deletes the first deletedCount of them.
bool make_tool_disk(ToolDisk &disk, const std::string &pattern, const std::vector<Bytes> &bytes, int deletedCount,
                    const ToolDiskKind &kind = kFat32Disk)
{
    if (!drivertest::make_mbr_disk(disk.path, kind.mib, kind.partition))
        return false;
    disk.image = drivertest::format_fat_volume(disk.path, kind.bits, kPartition, kind.kib, kind.mkfs);
    if (!disk.image.ok)
        return false;
    auto name = [&pattern](int i) {
        char text[32];
        snprintf(text, sizeof text, pattern.c_str(), i);
        return "/" + std::string(text);
    };
    for (size_t n = 0; n < bytes.size(); n++) {
        const int i = static_cast<int>(n) + 1;
        if (fatimg::put_file(disk.image, name(i), bytes[n]) != 0)
            return false;
        disk.files[i] = bytes[n];
    }
    const Bytes image = rvtest::read_file(disk.path);
    fat_layout l;
    if (fat_decode_layout(&image[kPartition * 512], &l) != 0 || l.fats != 2)
        return false;
    disk.places = {kPartition + l.fat1_start, l.fat_length, kPartition + l.data_start, l.sectors_per_cluster,
                   static_cast<unsigned>(kind.bits / 8)};
    for (int i = 1; i <= static_cast<int>(bytes.size()); i++) {
        if (i <= deletedCount)
            continue;
        disk.chains[i] = mshowfat_clusters(disk.image, name(i));
        if (disk.chains[i].size() != (bytes[static_cast<size_t>(i) - 1].size() + l.cluster_size - 1) / l.cluster_size)
            return false;
    }
    for (int i = 1; i <= deletedCount; i++) {
        if (fatimg::mdel(disk.image, name(i)) != 0)
            return false;
    }
    if (kind.bits != 32)
        return true;
    for (uint32_t c = 2; c >= 2 && c < 0x0FFFFFF8 && disk.rootChain.size() < 1000;
         c = le32(&image[kFat1 * 512 + 4 * c]) & 0x0FFFFFFF)
        disk.rootChain.push_back(c);
    return true;
}

// How the files of a disk came out of a scan and a copy of everything found.
struct Outcome {
    int result = 0;
    std::set<int> exact;      // a copy byte for byte
    std::set<int> told;       // told incomplete or failed
    std::set<int> wrong;      // a copy told whole that differs
    std::vector<std::string> strangers; // copies told whole that match no file
    uint64_t reads = 0;
    uint64_t badReads = 0;
    std::string errors;
};

// Scans the disk in the mode (the disk selected, or its first partition),
// ticks everything, copies it out and sorts each copy by its number (the
// digits before the extension) as the disk's files are numbered. A copy
// without a number counts as a stranger unless it is byte for byte one of
// the disk's files.
Outcome scan_and_copy(const ToolDisk &disk, int mode, const std::set<uint64_t> &bad, const std::string &extension)
{
    Outcome out;
    const boost::shared_ptr<RVDisk> opened = drivertest::open_disk(disk.path);
    if (!opened) {
        ADD_FAILURE() << "no disk " << disk.path;
        return out;
    }
    RVScanSelection selection;
    if (mode == RecoveryModeLostPartitions)
        selection.disk = opened;
    else if (!opened->GetPartitions().empty())
        selection.partition = opened->GetPartitions().front();
    BadSectors::hook(*opened, bad);
    RVDirTreeList found;
    RVCopyCounts counts;
    rvtest::TempDir target;
    {
        rvtest::LogCapture log;
        RVError::TakeThreadErrors();
        out.result = RecoveryModeRow(mode).scan(DefaultScanDrivers(), selection, found);
        for (const std::string &error : RVError::TakeThreadErrors())
            out.errors += error + "|";
        for (const boost::shared_ptr<RVDirTree> &tree : found)
            tree->SetAllSelected(true);
        CopyTreesTo(found, target.path(), counts);
    }
    out.reads = BadSectors::reads;
    out.badReads = BadSectors::badReads;
    BadSectors::sectors.clear();
    std::set<std::string> toldNames;
    for (const RVCopyProblem &p : counts.problems)
        if (p.incomplete || p.failed)
            toldNames.insert(p.name);
    const std::regex numbered("([0-9]+)\\." + extension + "$", std::regex::icase);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(target.path())) {
        if (!entry.is_regular_file())
            continue;
        const std::string name = entry.path().filename().string();
        const Bytes bytes = rvtest::read_file(entry.path().string());
        std::smatch m;
        int number = 0;
        if (std::regex_search(name, m, numbered))
            number = std::stoi(m[1]);
        if (number == 0 || disk.files.count(number) == 0) {
            // A carved file is named by its place: it is one of the files or
            // it must be told.
            for (const auto &f : disk.files)
                if (f.second == bytes)
                    number = f.first;
            if (number == 0 || disk.files.count(number) == 0) {
                if (toldNames.count(name) == 0)
                    out.strangers.push_back(name + " (" + std::to_string(bytes.size()) + " bytes)");
                continue;
            }
        }
        if (bytes == disk.files.at(number))
            out.exact.insert(number);
        else if (toldNames.count(name) != 0)
            out.told.insert(number);
        else
            out.wrong.insert(number);
    }
    // A file copied twice (a tree of files and one of fragments) counts at
    // its best.
    for (int i : out.exact) {
        out.told.erase(i);
        out.wrong.erase(i);
    }
    return out;
}

void print_figures(const char *what, const Outcome &out)
{
    std::printf("[ figures  ] %s: %zu byte-exact, %zu told, %zu wrong, %zu unknown; %llu reads, %llu failed\n",
                what, out.exact.size(), out.told.size(), out.wrong.size(), out.strangers.size(),
                static_cast<unsigned long long>(out.reads), static_cast<unsigned long long>(out.badReads));
}

std::string numbers_text(const std::set<int> &numbers)
{
    std::string text;
    for (int i : numbers)
        text += std::to_string(i) + " ";
    return text;
}

// f1.bin to f40.bin of i * unit pseudo-random bytes, f1 to f20 deleted.
bool make_bin_disk(ToolDisk &disk, size_t unit = 37000, const ToolDiskKind &kind = kFat32Disk)
{
    std::vector<Bytes> bytes;
    for (int i = 1; i <= 40; i++)
        bytes.push_back(rvtest::pattern_bytes(static_cast<size_t>(i) * unit, static_cast<uint32_t>(7000 + i)));
    return make_tool_disk(disk, "f%d.bin", bytes, 20, kind);
}

// The lost-partition search over the bin disk with the bad sectors failing,
// everything copied: a live file is delivered byte for byte wherever one FAT
// copy gives each of its entries and its data reads; any other file is
// told, never passed whole with other bytes.
void expect_search_outcome(const ToolDisk &disk, const std::set<uint64_t> &bad, size_t healthyExact,
                           const char *what)
{
    const Outcome out = scan_and_copy(disk, RecoveryModeLostPartitions, bad, "bin");
    std::set<int> mustBeExact;
    for (const auto &chain : disk.chains) {
        bool readable = true;
        for (uint32_t cluster : chain.second) {
            const bool entryRead = bad.count(disk.places.entry_sector(cluster, 0)) == 0 ||
                                   bad.count(disk.places.entry_sector(cluster, 1)) == 0;
            readable = readable && entryRead;
            for (uint64_t s : disk.places.cluster_sectors(cluster))
                readable = readable && bad.count(s) == 0;
        }
        if (readable)
            mustBeExact.insert(chain.first);
    }
    for (int i : mustBeExact)
        EXPECT_EQ(out.exact.count(i), 1u) << "f" << i << ".bin";
    EXPECT_TRUE(out.wrong.empty()) << "told whole with other bytes: " << numbers_text(out.wrong);
    EXPECT_TRUE(out.strangers.empty()) << out.strangers.front();
    for (int i = 1; i <= 40; i++)
        EXPECT_EQ(out.exact.count(i) + out.told.count(i), 1u) << "f" << i << ".bin neither whole nor told";
    if (bad.empty()) {
        EXPECT_EQ(out.result, 0) << out.errors;
        EXPECT_EQ(out.exact.size(), healthyExact);
    } else {
        EXPECT_LT(out.result, 0) << "the scan met unreadable sectors";
    }
    print_figures(what, out);
    std::printf("[ figures  ] live files whose entries one FAT gives and whose data reads: %zu\n",
                mustBeExact.size());
}

// A disk of the tools in a folder of its own; mkfs.vfat, mtools and
// mshowfat are needed.
class FatCopiesOnToolDisks : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_FAT_TOOLS();
        if (!rvtest::have_tool("mshowfat"))
            GTEST_SKIP() << "mshowfat not available";
        disk.path = dir.file("disk.img");
    }
    rvtest::TempDir dir;
    ToolDisk disk;
};

// The lost-partition search, everything copied: a live file is delivered
// byte for byte wherever one FAT copy gives each of its entries and its data
// reads; any other file is told, never passed whole with other bytes.
TEST_F(FatCopiesOnToolDisks, LostPartitionSearchTakesEntriesFromTheSecondFat)
{
    ASSERT_TRUE(make_bin_disk(disk));
    const std::vector<uint32_t> &f39 = disk.chains.at(39);
    ASSERT_EQ(f39.front(), 53573u);
    ASSERT_EQ(f39.back(), 56391u);
    ASSERT_EQ(entry_sector(53632, 0), 2499u);

    // 200 sectors: 100 in the two FATs' first 500 sectors (the entries the
    // files use), 100 in the data of the deleted files and of f21 to f30;
    // none in the root folder or its entries, so that every file is listed.
    std::set<uint64_t> scattered;
    {
        const std::set<uint32_t> root(disk.rootChain.begin(), disk.rootChain.end());
        std::set<uint64_t> rootEntrySectors;
        for (uint32_t c : disk.rootChain)
            for (unsigned k : {0u, 1u})
                rootEntrySectors.insert(entry_sector(c, k));
        std::mt19937 rng(20261218);
        while (scattered.size() < 100) {
            const uint64_t s = kFat1 + (rng() % 2) * kFatSectors + rng() % 500;
            if (rootEntrySectors.count(s) == 0)
                scattered.insert(s);
        }
        const uint32_t last = disk.chains.at(30).back();
        while (scattered.size() < 200) {
            const uint32_t c = 3 + rng() % (last - 2);
            if (root.count(c) == 0)
                scattered.insert(cluster_sector(c));
        }
    }

    const struct {
        const char *what;
        std::set<uint64_t> bad;
    } cases[] = {
        {"healthy", {}},
        {"first FAT sector 2499 unreadable", {2499}},
        {"200 sectors over FAT and data unreadable", scattered},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_search_outcome(disk, c.bad, 40, c.what);
    }
}

// A 52 MiB disk with one FAT16 partition at sector 2048 (2 KiB clusters)
// holding f1.bin to f40.bin, f1 to f20 deleted; its first FAT's sectors
// 2054, 2055 and 2060, and 200 sectors in all over the used part of both
// FATs (most in the first) and the data of the deleted files and of f21 to
// f30, unreadable.
// The search keeps the volume as undelete does: what one FAT copy gives
// comes back byte for byte.
TEST_F(FatCopiesOnToolDisks, LostPartitionSearchKeepsAFat16VolumeWhoseFirstFatFails)
{
    ASSERT_TRUE(make_bin_disk(disk, 12000, {52, "start=2048, type=6", 16, 52224, "-s 4"}));
    const VolumePlaces &at = disk.places;
    ASSERT_EQ(at.clusterSectors, 4u);
    ASSERT_LE(at.fat1, 2054u);
    ASSERT_GT(at.fat1 + at.fatSectors, 2060u);

    std::set<uint64_t> scattered = {2054, 2055, 2060};
    std::mt19937 rng(20261218);
    const uint64_t usedFat = disk.chains.at(40).back() * 2 / 512 + 1;
    ASSERT_GT(usedFat, 12u);
    while (scattered.size() < 10)
        scattered.insert(at.fat1 + rng() % usedFat);
    while (scattered.size() < 13)
        scattered.insert(at.fat1 + at.fatSectors + rng() % usedFat);
    const uint32_t last = disk.chains.at(30).back();
    while (scattered.size() < 200) {
        const std::vector<uint64_t> sectors = disk.places.cluster_sectors(2 + rng() % (last - 1));
        scattered.insert(sectors[rng() % sectors.size()]);
    }
    const struct {
        const char *what;
        std::set<uint64_t> bad;
    } cases[] = {
        {"healthy", {}},
        {"first FAT sectors 2054, 2055, 2060 unreadable", {2054, 2055, 2060}},
        {"200 sectors over FATs and data unreadable", scattered},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_search_outcome(disk, c.bad, 40, c.what);
    }
}

// 40 noise pictures of 70 to 300 KB made by ImageMagick, j1 to j20
// deleted.
bool make_jpeg_disk(ToolDisk &disk, const std::string &work)
{
    std::vector<Bytes> bytes;
    for (int i = 1; i <= 40; i++) {
        const int side = 200 + (i * 37) % 210;
        const std::string out = work + "/noise" + std::to_string(i) + ".jpg";
        if (rvtest::run("convert -seed " + std::to_string(i) + " -size " + std::to_string(side) + "x" +
                        std::to_string(side) + " xc: +noise Random '" + out + "'") != 0)
            return false;
        bytes.push_back(rvtest::read_file(out));
        if (bytes.back().size() < 70000 || bytes.back().size() > 300000)
            return false;
    }
    return make_tool_disk(disk, "j%d.jpg", bytes, 20);
}

// Deep recovery of the partition's free space, everything copied: the
// clusters whose entries the first FAT cannot give are not taken as free
// when the second FAT holds them, nor when no FAT does; the deleted
// pictures come back whole and nothing is passed whole with other bytes.
TEST_F(FatCopiesOnToolDisks, DeepRecoveryOfFreeSpaceTakesEntriesFromTheSecondFat)
{
    if (!rvtest::have_tool("convert"))
        GTEST_SKIP() << "convert not available";
    ASSERT_TRUE(make_jpeg_disk(disk, dir.path()));
    const uint32_t j31 = disk.chains.at(31).front();
    const struct {
        const char *what;
        std::set<uint64_t> bad;
    } cases[] = {
        {"healthy", {}},
        {"j31's first entry unreadable in the first FAT", {entry_sector(j31, 0)}},
        {"j31's first entry unreadable in both FATs", {entry_sector(j31, 0), entry_sector(j31, 1)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome out = scan_and_copy(disk, RecoveryModeDeep, c.bad, "jpg");
        EXPECT_TRUE(out.wrong.empty()) << "told whole with other bytes: " << numbers_text(out.wrong);
        EXPECT_TRUE(out.strangers.empty()) << "told whole and no picture of the disk: " << out.strangers.front();
        for (int i = 1; i <= 20; i++)
            EXPECT_EQ(out.exact.count(i), 1u) << "j" << i << ".jpg";
        EXPECT_EQ(out.exact.size(), 20u) << "live pictures are no free space";
        print_figures(c.what, out);
    }
}

} // namespace
