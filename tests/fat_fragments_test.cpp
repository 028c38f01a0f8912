/*
 * Exercises the recovery of deleted FAT32 folders from clusters that no folder names any more. A
 * fixture makes a real volume with the FAT tools, works out its layout from the boot sector by
 * itself, and overwrites free clusters with hand-built directory entries while leaving the FAT
 * alone, so they still count as free. A test writes its clusters first and opens the partition
 * afterwards, then scans, turns hits into files and folders, folds sector hits into clusters, or
 * guesses the geometry from folder heads. Results come back as descriptor lists, compared as tree
 * paths, extents and logged messages. The merge and head tests set up bare partition objects or a
 * memory disk instead, and a last test feeds randomly damaged entries through the same calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/fat_support.h"

using namespace drivertest;

namespace {

// Little-endian read; the caller must leave four bytes from at. The top byte is cast first because
// a promoted int would shift a value of 0x80 or more into its sign bit.
uint32_t le32_at(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Joins entries in the order given, which matters for directories: long-name entries must stand
// right before their short entry, and "." and ".." come first in a folder.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t> &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A bare FAT32 volume of 40 MiB with 512-byte clusters, optionally holding
// LIVE.TXT; directory clusters are then written by hand into its free space.
class Volume {
public:
    // Call it once on a fresh Volume: the search below runs only while first_free is still 0. It
    // returns false when the image can't be made, no free cluster turns up, or LIVE.TXT has no
    // cluster.
    bool make(bool with_live_file, unsigned mib = 40, int sectors_per_cluster = 1)
    {
        image = dir.file("vol.img");
        volume = fatimg::make_image(image, mib, 32, "-s " + std::to_string(sectors_per_cluster));
        if (!volume.ok || (with_live_file && fatimg::put_file(volume, "/LIVE.TXT", rvtest::pattern_bytes(300, 9)) != 0))
            return false;
        const std::vector<uint8_t> boot = fattest::read_range(image, 0, 512);
        // FAT32 boot-sector fields: reserved sectors at 14, number of FATs at 16, sectors per FAT
        // at 36, sectors per cluster at 13. Reading them here gives the tests a layout that
        // doesn't come from the code under test.
        const uint32_t reserved = boot[14] | boot[15] << 8;
        const uint32_t fat_sectors = le32_at(boot, 36);
        cluster = 512u * boot[13];
        // FAT32 has no fixed root area, so cluster 2 follows the last FAT directly. The cast keeps
        // the product in 64 bits.
        data_start = (reserved + boot[16] * static_cast<uint64_t>(fat_sectors)) * 512;
        // The first 64 KiB of the FAT hold 16384 entries, plenty for a volume that is nearly
        // empty.
        const std::vector<uint8_t> fat = fattest::read_range(image, reserved * 512ull, 65536);
        // Only the low 28 bits of a FAT32 entry count, hence the mask. Numbering starts at 2, so 0
        // can stand for "none found".
        for (uint32_t c = 2; c < fat.size() / 4 && first_free == 0; c++)
            if ((le32_at(fat, c * 4) & 0x0FFFFFFF) == 0)
                first_free = c;
        if (with_live_file) {
            // Only the root's first cluster is searched: with 512-byte clusters that is 16
            // entries, enough for the one file put there.
            const std::vector<uint8_t> root = fattest::read_range(image, offset_of(le32_at(boot, 44)), cluster);
            // An entry splits its first cluster in two: the high half is at bytes 20 and 21, the
            // low half at 26 and 27.
            for (size_t at = 0; at + 32 <= root.size(); at += 32)
                if (memcmp(&root[at], "LIVE    TXT", 11) == 0)
                    live_cluster = (root[at + 20] | root[at + 21] << 8) << 16 | root[at + 26] | root[at + 27] << 8;
        }
        return first_free != 0 && (!with_live_file || live_cluster != 0);
    }
    // The first data cluster is number 2, so c must be at least 2 or the subtraction wraps. With
    // 512-byte clusters, cluster 5 lies 1536 bytes past data_start. The volume starts at byte 0 of
    // the image, so this is a disk offset as well.
    uint64_t offset_of(uint32_t c) const { return data_start + static_cast<uint64_t>(c - 2) * cluster; }
    // The FAT entry stays as it was, so a free cluster remains free with the new bytes in it.
    // Bytes longer than a cluster run on into the next one.
    void put(uint32_t c, const std::vector<uint8_t> &bytes) const { patch_file(image, offset_of(c), bytes); }
    // The volume's partition, opened after the last put.
    boost::shared_ptr<RVFATPartition> open()
    {
        // Kept in a member because a partition is built on a plain disk pointer: the Volume has to
        // outlive the partition it hands out.
        disk = open_disk(image);
        if (!disk)
            return boost::shared_ptr<RVFATPartition>();
        std::list<boost::shared_ptr<RVPartition>> parts = disk->GetPartitions();
        if (parts.empty())
            return boost::shared_ptr<RVFATPartition>();
        // Null when the first partition isn't a FAT one, so callers assert the result before using
        // it.
        return boost::dynamic_pointer_cast<RVFATPartition>(parts.front());
    }

    // Declared first, so destroyed last: the disk lets go of the image before the folder is
    // removed.
    rvtest::TempDir dir;
    std::string image;
    fatimg::Image volume;
    uint64_t data_start = 0;
    // Zero in first_free or live_cluster means not found; neither can be a real data cluster.
    uint32_t cluster = 0, first_free = 0, live_cluster = 0;
    boost::shared_ptr<RVDisk> disk;
};

// A macro rather than a function, because the skip and the assertion must return from the test
// body itself. The extra arguments go to make unchanged.
#define MAKE_VOLUME(volume, ...)                                                                  \
    do {                                                                                          \
        const std::string missing = fatimg::missing_tool();                                      \
        if (!missing.empty())                                                                     \
            GTEST_SKIP() << missing << " is not installed";                                       \
        ASSERT_TRUE((volume).make(__VA_ARGS__)) << "fixture volume not made";                     \
    } while (0)

// Bytes of the files a fragment names, by cluster.
struct FileAt {
    uint32_t cluster;
    std::vector<uint8_t> bytes;
};

// The fragment of a deleted folder at cluster at: a long-named file of two
// clusters, a short-named one, one whose cluster is in use by live, and a
// subfolder holding one more file. The files' bytes are returned.
std::vector<FileAt> put_deleted_folder_fragment(const Volume &v, uint32_t at)
{
    // The order matters: callers match files[i] with their own list of names. The 700 bytes fill
    // clusters at + 20 and at + 21; the other clusters are spaced so that nothing overlaps, the
    // whole layout ending at at + 50.
    const std::vector<FileAt> files = {{at + 20, rvtest::pattern_bytes(700, 1)},
                                       {at + 30, rvtest::pattern_bytes(100, 2)},
                                       {at + 50, rvtest::pattern_bytes(30, 3)}};
    // The 18-character long name takes two entries of 13 characters each, so six entries or 192
    // bytes are written, well inside a 512-byte cluster. The in-use entry needs a volume made with
    // its live file, otherwise live_cluster is 0.
    v.put(at, cat({deleted_entries(fatimg::long_entries(u"Deleted report.txt", "DELETE~1TXT")),
                   deleted_entries(fatimg::short_entry("DELETE~1TXT", 0x20, at + 20, 700)),
                   deleted_entries(fatimg::short_entry("NOTES   TXT", 0x20, at + 30, 100)),
                   deleted_entries(fatimg::short_entry("INUSE   TXT", 0x20, v.live_cluster, 50)),
                   deleted_entries(fatimg::short_entry("SUB        ", 0x10, at + 40, 0))}));
    // The subfolder's own "." and ".." are left undeleted, so this cluster begins as a folder head
    // and not as a loose fragment. A ".." cluster of 0 means the root.
    v.put(at + 40, cat({fatimg::short_entry(".          ", 0x10, at + 40, 0),
                        fatimg::short_entry("..         ", 0x10, 0, 0),
                        deleted_entries(fatimg::short_entry("INNER   TXT", 0x20, at + 50, 30))}));
    // The FAT entries of these clusters are still 0, so there is no chain to follow: the
    // two-cluster file can only come back whole if its clusters are taken as consecutive.
    for (const FileAt &p : files)
        v.put(p.cluster, p.bytes);
    return files;
}

// What put_deleted_folder_fragment gives as a tree; deleted 8.3 names lose
// their first byte.
const std::vector<std::string> kFragmentPaths = {"SEGDIR_0", "SEGDIR_0/Deleted report.txt", "SEGDIR_0/otes.txt",
                                                 "SEGDIR_0/ub", "SEGDIR_0/ub/nner.txt"};

// A null list gives a tree without inserted files.
boost::shared_ptr<RVDirTree> tree_of(const FATUtils::FileList &list)
{
    boost::shared_ptr<RVDirTree> tree(new RVDirTree());
    if (list)
        for (const boost::shared_ptr<RVFileDescriptor> &file : *list)
            tree->Insert(file);
    // Built only after all inserts, since a folder may come later in the list than its files:
    // SegsToFiles puts SEGDIR_0 behind them.
    tree->BuildDirTree();
    return tree;
}


} // namespace

// A free cluster holding entries of a deleted folder becomes the folder
// "SEGDIR_0" with those files below it, read byte for byte from their
// clusters; its subfolder is read from the cluster it names. A file whose
// first cluster is in use is dropped, and a fragment that yields nothing
// takes no number.
TEST(UndeleteFAT32Dirs, FragmentBecomesSegmentFolder)
{
    Volume v;
    MAKE_VOLUME(v, true);
    // Ten clusters in, which leaves room for the empty fragment at f - 5. That one is met first,
    // so the real fragment being number 0 shows that the empty one took no number.
    const uint32_t f = v.first_free + 10;
    // A fragment before it that names a file without a cluster: no items.
    v.put(f - 5, deleted_entries(fatimg::short_entry("EMPTY   TXT", 0x20, 0, 10)));
    const std::vector<FileAt> files = put_deleted_folder_fragment(v, f);
    boost::shared_ptr<RVFATPartition> part = v.open();
    ASSERT_TRUE(part);
    // Init reads the FAT and fills the free map, so it has to follow the last put.
    ASSERT_EQ(part->Init(), 0);

    // Catches messages from here on, so it stands before the call whose output is checked.
    EngineOutput output;
    FATUtils::FileList out;
    EXPECT_EQ(FATUtils::UndeleteFAT32Dirs(*part, out), 0);
    ASSERT_TRUE(out);
    boost::shared_ptr<RVDirTree> tree = tree_of(out);
    EXPECT_EQ(paths_of(*tree), kFragmentPaths);
    std::map<std::string, RVFileDescriptor *> nodes = nodes_by_path(*tree);
    // Same order as the list put_deleted_folder_fragment returns.
    const char *names[] = {"SEGDIR_0/Deleted report.txt", "SEGDIR_0/otes.txt", "SEGDIR_0/ub/nner.txt"};
    for (size_t i = 0; i < 3; i++) {
        // Indexing the map adds a null for a missing path, so this stops the test before the
        // pointer is used.
        ASSERT_TRUE(nodes[names[i]]) << names[i];
        EXPECT_EQ(contents(*nodes[names[i]]), files[i].bytes) << names[i];
        EXPECT_TRUE(nodes[names[i]]->IsDeleted) << names[i];
    }
    EXPECT_EQ(nodes["SEGDIR_0"]->ParentID, 0);
    // A subfolder's ID is the first cluster its entry names, here f + 40.
    EXPECT_EQ(nodes["SEGDIR_0/ub"]->ID, f + 40);
    // The message gives the fragment's byte offset on the disk in hex, not its cluster number.
    EXPECT_TRUE(output.logged("Directory Segment @ 0x" + [&] {
        char hex[24];
        snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(v.offset_of(f - 5)));
        return std::string(hex);
    }() + " is empty."));
    // One valid fragment is reported out of two written. The subfolder's cluster at f + 40 is free
    // too, but it isn't counted.
    EXPECT_TRUE(output.printed("====== 一共有1个有效的目录碎片. ======"));
}

// A stop request ends the free-space scan after the chunk it is seen at and
// stays set; the fragment found up to there still becomes a folder with its
// entries, but its sub-folder is not read.
TEST(UndeleteFAT32Dirs, StopRequestKeepsWhatWasFound)
{
    Volume v;
    MAKE_VOLUME(v, true);
    put_deleted_folder_fragment(v, v.first_free);
    // A hundred clusters on, clear of the first layout, which ends 50 clusters in. It must not
    // show up in the result.
    put_deleted_folder_fragment(v, v.first_free + 100);
    boost::shared_ptr<RVFATPartition> part = v.open();
    ASSERT_TRUE(part);
    ASSERT_EQ(part->Init(), 0);

    // Set before the call, so the very first chunk already sees it. The first fragment starts at
    // first_free to lie in that chunk.
    stop_requested = true;
    FATUtils::FileList out;
    EXPECT_EQ(FATUtils::UndeleteFAT32Dirs(*part, out), 0);
    EXPECT_TRUE(stop_requested) << "the stop lasts for the rest of the job";
    // The flag is shared with the other tests and nothing above clears it, so it is reset by hand.
    stop_requested = false;
    EXPECT_EQ(paths_of(*tree_of(out)),
              (std::vector<std::string>{"SEGDIR_0", "SEGDIR_0/Deleted report.txt", "SEGDIR_0/otes.txt", "SEGDIR_0/ub"}));
}

// Only whole chunks are tested; each hit becomes a descriptor of its chunk,
// named by the checker and the partition offset. A head takes its cluster
// from "." and its parent from ".." (0 when ".." is no valid entry); the
// head limit ends the scan.
TEST(ScanDataSegments, ChunksAndDescriptors)
{
    Volume v;
    MAKE_VOLUME(v, true);
    // A chunk of 4096 bytes is 8 of these 512-byte clusters, hence the steps of 8 below. The 48
    // clusters between the two places keep the three segments clear of the heads.
    const uint32_t seg = v.first_free + 16, head = v.first_free + 64;
    const std::vector<uint8_t> segment = deleted_entries(fatimg::short_entry("GONE    TXT", 0x20, 1234, 99));
    for (uint32_t k = 0; k < 3; k++)
        v.put(seg + 8 * k, segment); // chunk starts 0, 4096 and 8192 of the extent
    std::vector<uint8_t> bad_dotdot = fatimg::short_entry("..         ", 0x10, 5, 0);
    bad_dotdot[24] = bad_dotdot[25] = 0; // write date 0: month 0
    // The numbers 77 and 78 are not the clusters these heads lie in, so an ID of 77 can only have
    // come from the "." entry.
    v.put(head, cat({fatimg::short_entry(".          ", 0x10, 77, 0), bad_dotdot}));
    v.put(head + 8, cat({fatimg::short_entry(".          ", 0x10, 78, 0),
                         fatimg::short_entry("..         ", 0x10, 5, 0)}));
    boost::shared_ptr<RVFATPartition> part = v.open();
    ASSERT_TRUE(part);
    ASSERT_EQ(part->Init(), 0);

    // Extents carry disk offsets, and the scan is given them directly in place of the partition's
    // own free space.
    auto extent = [&](uint32_t c, int64_t size) {
        return boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(static_cast<int64_t>(v.offset_of(c)), size, part->mpDisk));
    };
    struct Case {
        const char *name;
        int limit;
        size_t heads, segments;
        uint64_t done;
    };
    // The head limit returns at the hit, before the chunk counts as done.
    const Case cases[] = {{"no limit", 0, 2, 2, 4096 * 2 + 4096 * 2}, {"one head", 1, 1, 0, 0}};
    for (const Case &c : cases) {
        // New types for each case, because hits gather in found_files_ and would carry over.
        boost::shared_ptr<RVFileType> fatdir(new RVFileType("fatdir")), fatseg(new RVFileType("fatseg"));
        ASSERT_TRUE(fatdir->Init() && fatseg->Init());
        // The heads come first, so with a limit of one the scan ends before it reaches a segment.
        // The second extent holds 10000 bytes: two whole chunks and 1808 bytes over, so the third
        // segment at 8192 is not reported.
        const RVDataBlockList space = {extent(head, 8192), extent(seg, 10000)};
        ASSERT_EQ(FATUtils::ScanDataSegments(*part, space, 4096, {fatdir, fatseg}, c.limit), 0) << c.name;
        ASSERT_EQ(fatdir->found_files_->size(), c.heads) << c.name;
        ASSERT_EQ(fatseg->found_files_->size(), c.segments) << c.name;
        // The total counts the extents in full, 18192 bytes. Without a limit, done stops at 16384
        // because the 1808 bytes left over are not tested.
        EXPECT_EQ(task_progress.total, 8192u + 10000u) << c.name;
        EXPECT_EQ(task_progress.done, c.done) << c.name;
        // The first head names parent 5 in a ".." with an invalid date, so its parent falls back
        // to 0; the second head's ".." is valid and gives 5.
        const int64_t head_ids[][2] = {{77, 0}, {78, 5}};
        size_t i = 0;
        for (const boost::shared_ptr<RVFileDescriptor> &h : *fatdir->found_files_) {
            char name[32];
            snprintf(name, sizeof name, "fatdir%llx", static_cast<unsigned long long>(v.offset_of(head + 8 * i)));
            EXPECT_EQ(h->Name, name) << c.name;
            EXPECT_EQ(h->ID, head_ids[i][0]) << c.name;
            EXPECT_EQ(h->ParentID, head_ids[i][1]) << c.name;
            EXPECT_TRUE(h->IsDirectory) << c.name;
            // The size is that of the chunk, not one read from an entry.
            EXPECT_EQ(h->Size, 4096) << c.name;
            i++;
        }
        i = 0;
        for (const boost::shared_ptr<RVFileDescriptor> &s : *fatseg->found_files_) {
            char name[32];
            snprintf(name, sizeof name, "fatseg%llx", static_cast<unsigned long long>(v.offset_of(seg + 8 * i)));
            EXPECT_EQ(s->Name, name) << c.name;
            // A segment has no "." to take a cluster from, so its ID stays 0, and the cluster 1234
            // of its entry is not used.
            EXPECT_EQ(s->ID, 0) << c.name;
            EXPECT_FALSE(s->IsDirectory) << c.name;
            EXPECT_EQ(s->GetFirstBlockOffsetOnDiks(), v.offset_of(seg + 8 * i)) << c.name;
            EXPECT_EQ(s->GetSize(), 4096u) << c.name;
            i++;
        }
    }
}

TEST(ScanDataSegments, RefusesBadArguments)
{
    // There is no disk behind this partition or the extent below, so arguments have to be refused
    // before anything is read.
    RVFATPartition part(new_part_record(nullptr), nullptr);
    boost::shared_ptr<RVFileType> fatdir(new RVFileType("fatdir")), jpg(new RVFileType("jpg"));
    ASSERT_TRUE(fatdir->Init() && jpg->Init());
    const RVDataBlockList space = {
        boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(0, 4096, nullptr))};
    struct Case {
        const char *name;
        int chunk, limit;
        FATUtils::FileTypeList types;
    };
    // Each case breaks one argument and keeps the others usable, so the -1 can be traced to that
    // argument.
    const Case cases[] = {
        {"negative limit", 512, -1, {fatdir}},     {"no type", 512, 0, {}},
        {"three types", 512, 0, {fatdir, fatdir, fatdir}}, {"not a directory type", 512, 0, {jpg}},
        {"chunk size 0", 0, 0, {fatdir}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(FATUtils::ScanDataSegments(part, space, c.chunk, c.types, c.limit), -1) << c.name;
        EXPECT_TRUE(fatdir->found_files_->empty()) << c.name;
    }
}

// A fragment longer than a cluster is refused; a directory head handed over
// as a fragment gives its files but never its "." and ".." entries.
TEST(SegsToFiles, RefusesLongFragmentsAndDropsDotEntries)
{
    Volume v;
    MAKE_VOLUME(v, false);
    // Cluster h holds the folder and h + 1 the file's data, both in free space.
    const uint32_t h = v.first_free + 8;
    const std::vector<uint8_t> data = rvtest::pattern_bytes(200, 4);
    v.put(h, cat({fatimg::short_entry(".          ", 0x10, h, 0),
                  fatimg::short_entry("..         ", 0x10, 0, 0),
                  deleted_entries(fatimg::short_entry("KEPT    BIN", 0x20, h + 1, 200))}));
    v.put(h + 1, data);
    boost::shared_ptr<RVFATPartition> part = v.open();
    ASSERT_TRUE(part);
    ASSERT_EQ(part->Init(), 0);
    auto fragment = [&](uint32_t c, int64_t size) {
        RVDataBlockList blocks = {boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(static_cast<int64_t>(v.offset_of(c)), size, part->mpDisk))};
        return boost::shared_ptr<RVFileDescriptor>(
            new RVFileDescriptor(0, 0, false, "fragment", size, 0, 0, 0, false, blocks, false));
    };

    EngineOutput output;
    // Both start at the same cluster. The first is 1024 bytes against a cluster of 512 and is
    // refused; the second is exactly one cluster and passes, so a fragment may be as long as a
    // cluster but not longer.
    const RVFoundFileList fragments = {fragment(h, v.cluster + 512), fragment(h, v.cluster)};
    FATUtils::FileList out(new RVFoundFileList());
    ASSERT_EQ(FATUtils::SegsToFiles(*part, fragments, 7, out, false), 0);
    EXPECT_TRUE(output.logged(">>> FATUtils::SegsToFiles: directory segments > clustersize"));
    EXPECT_TRUE(output.logged(std::to_string(v.cluster + 512) + " > " + std::to_string(v.cluster)));
    // One file and its folder: the refused fragment adds neither an item nor a number, as the
    // folder is still SEGDIR_0. Files come before the folder that holds them.
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(out->front()->Name, "ept.bin"); // a deleted 8.3 name loses its first byte
    EXPECT_EQ(contents(*out->front()), data);
    EXPECT_EQ(out->back()->Name, "SEGDIR_0");
    // The third argument becomes the parent of each segment folder; the file hangs below the
    // folder by its ID.
    EXPECT_EQ(out->back()->ParentID, 7);
    EXPECT_EQ(out->front()->ParentID, out->back()->ID);

    // An empty fragment list and a null output list are errors, not empty results.
    EXPECT_EQ(FATUtils::SegsToFiles(*part, RVFoundFileList(), 0, out, false), -1);
    EXPECT_EQ(FATUtils::SegsToFiles(*part, fragments, 0, FATUtils::FileList(), false), -1);
}

// Sector-sized hits inside a head's cluster go; a fragment at a cluster
// start grows to the cluster and takes the hits inside it; one that starts
// no cluster stays as it is.
TEST(MergeDirSectors, FoldsSectorsIntoClusters)
{
    const uint64_t part_offset = 1 << 20;
    part_record *record = new_part_record(nullptr);
    record->part_offset = part_offset;
    record->part_size = 64 << 20;
    RVFATPartition part(record, nullptr);
    // Set by hand in place of Init, as there is no boot sector. Clusters begin at 8192 plus
    // multiples of 4096, counted from the partition start and not from the disk.
    part.clusterBytes = 4096;
    part.dataStart = 8192;
    // Each hit is named by its offset in the partition, so the names show which ones survive.
    auto hit = [&](uint64_t relative, int64_t size) {
        RVDataBlockList blocks = {boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(static_cast<int64_t>(part_offset + relative), size, nullptr))};
        return boost::shared_ptr<RVFileDescriptor>(
            new RVFileDescriptor(0, 0, false, std::to_string(relative), size, 0, 0, 0, false, blocks, false));
    };
    // (262144 - 8192) / 4096 is 62 exactly, so this hit starts a cluster that ends before 266240.
    RVFoundFileList heads = {hit(262144, 512)};
    RVFoundFileList segments;
    // The seven other sectors of the head's cluster, which all have to go.
    for (uint64_t at = 262656; at <= 265728; at += 512)
        segments.push_back(hit(at, 512));
    // 266240 starts the next cluster and takes in 266752 and 267264. 270848 lies 512 bytes into
    // its cluster, which begins at 270336, so it can't grow.
    for (uint64_t at : {266240u, 266752u, 267264u, 270848u})
        segments.push_back(hit(at, 512));

    EngineOutput output;
    ASSERT_EQ(FATUtils::MergeDirSectors(part, heads, segments), 0);
    EXPECT_EQ(heads.front()->GetSize(), 4096u);
    EXPECT_EQ(heads.front()->GetFirstBlockOffsetOnDiks(), part_offset + 262144);
    std::vector<std::pair<std::string, uint64_t>> left;
    for (const boost::shared_ptr<RVFileDescriptor> &s : segments)
        left.push_back(std::make_pair(s->Name, s->GetSize()));
    EXPECT_EQ(left, (std::vector<std::pair<std::string, uint64_t>>{{"266240", 4096}, {"270848", 512}}));
    EXPECT_TRUE(output.printed("合并文件碎片后, 还剩下2 文件碎片."));

    // With neither heads nor segments the merge reports an error.
    RVFoundFileList none_h, none_s;
    EXPECT_EQ(FATUtils::MergeDirSectors(part, none_h, none_s), -1);
}

// Cluster size and data area from directory heads over a memory disk.
TEST(CalcClusterFromDirs, SizesAndRefusals)
{
    const uint64_t P = 1 << 20; // partition offset
    std::vector<uint8_t> bytes(P + (6 << 20), 0);
    // The same bytes serve every head although their "." names cluster 2. The cluster numbers used
    // for the arithmetic are those in the descriptors.
    const std::vector<uint8_t> dots = cat({fatimg::short_entry(".          ", 0x10, 2, 0),
                                           fatimg::short_entry("..         ", 0x10, 0, 0)});
    fattest::Disk memory = fattest::memory_disk(bytes);
    RVDisk disk(memory.get());
    rvtest::FakeDisk *fake = rvtest::fake_of(memory.get());
    // Writes a real head into the disk unless is_head is false. The whole table below is built
    // before the first case runs, so all heads are on the disk together, and the offset meant to
    // hold none must not be used by another case.
    auto head = [&](uint64_t relative, uint32_t cluster, int64_t size, bool is_head = true) {
        if (is_head)
            std::copy(dots.begin(), dots.end(), fake->data.begin() + static_cast<long>(P + relative));
        RVDataBlockList blocks = {boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(static_cast<int64_t>(P + relative), size, &disk))};
        return boost::shared_ptr<RVFileDescriptor>(
            new RVFileDescriptor(cluster, 0, true, "head", size, 0, 0, 0, false, blocks, false));
    };
    struct Case {
        const char *name;
        RVFoundFileList heads;
        int size;
        const char *message;
        bool faked = true; // FakeFATPart sets the partition up when size > 0
    };
    // The size is the byte distance over the cluster distance: 262144 / (66 - 2) = 4096. 3000 is
    // no power of two and 131072 is above 64 KiB, so both are illegal. Two heads naming one
    // cluster have distance 0 and can't be divided. For the missing head, -3 is expected although
    // 5 MiB over two clusters would be no legal size either. In the last case cluster 100 would
    // put the data area 98 * 4096 bytes before the partition.
    const Case cases[] = {
        {"clusters 2 and 66, 256 KiB apart", {head(4194304, 2, 4096), head(4194304 + 262144, 66, 4096)}, 4096,
         nullptr},
        {"3000 bytes per cluster", {head(4194304, 2, 4096), head(4194304 + 3000, 3, 4096)}, -1,
         "Illegal cluster size."},
        {"131072 bytes per cluster", {head(0, 2, 4096), head(131072, 3, 4096)}, -1, "Illegal cluster size."},
        {"sizes differ", {head(0, 2, 4096), head(8192, 4, 512), head(16384, 6, 4096)}, -2, nullptr},
        {"size 0", {head(0, 2, 0), head(8192, 4, 0)}, -2, nullptr},
        {"one head", {head(0, 2, 4096)}, -1, "not enough dir heads"},
        {"one cluster named twice", {head(0, 9, 4096), head(8192, 9, 4096)}, -1, nullptr},
        {"not a directory head", {head(0, 2, 4096), head(5 << 20, 4, 4096, false)}, -3, nullptr},
        // Cluster 100 at the partition start: the data area would begin before
        // the partition, so no geometry is set up.
        {"head before its data area", {head(0, 100, 4096), head(262144, 164, 4096)}, 4096, nullptr, false},
    };
    for (const Case &c : cases) {
        EngineOutput output;
        EXPECT_EQ(FATUtils::CalcClusterFromDirs(c.heads), c.size) << c.name;
        if (c.message) {
            EXPECT_TRUE(output.logged(c.message)) << c.name;
        }

        part_record *record = new_part_record(nullptr);
        record->part_offset = P;
        record->part_size = 6 << 20;
        RVFATPartition part(record, &disk);
        // The caller chooses the FAT type; the geometry guess leaves it alone, as checked below.
        part.fatType = RVFATPartition::FAT_TYPE_32;
        const int faked = FATUtils::FakeFATPart(c.heads, part);
        if (c.size < 0 || !c.faked) {
            EXPECT_EQ(faked, -1) << c.name;
            // A refused guess must leave the partition marked as not initialized.
            EXPECT_EQ(part.initialized, 0u) << c.name;
            continue;
        }
        ASSERT_EQ(faked, 0) << c.name;
        EXPECT_EQ(part.clusterBytes, 4096u) << c.name;
        // Relative to the partition: the head of cluster 2 is itself the start of the data area.
        EXPECT_EQ(part.dataStart, 4194304u) << c.name;
        EXPECT_EQ(part.fatUsable, 0u) << c.name;
        EXPECT_EQ(part.initialized, 1u) << c.name;
        EXPECT_EQ(part.fatType, static_cast<uint32_t>(RVFATPartition::FAT_TYPE_32)) << c.name;
        // 2 MiB of data area hold 512 clusters, numbered 2 to 513. With no usable FAT to tell what
        // is taken, all of them count as free.
        const uint32_t max = ((6u << 20) - 4194304u) / 4096 + 1;
        EXPECT_EQ(part.maxCluster, max) << c.name;
        EXPECT_EQ(part.freeSpaceMap, (std::map<uint32_t, uint32_t>{{2, max}})) << c.name;
    }
}

// The searching form finds the first two folder heads of a real volume and
// gives the geometry its boot sector holds.
TEST(FakeFATPart, SearchedHeadsGiveTheBootSectorGeometry)
{
    Volume v;
    // Clusters of 4096 bytes need a larger volume: 300 MiB give about 76800 of them, above the
    // 65525 that FAT32 calls for.
    MAKE_VOLUME(v, false, 300, 8);
    // Each new folder gets a cluster starting with "." and "..", and the two of them are the least
    // the guess needs.
    ASSERT_EQ(fatimg::mmd(v.volume, "/A"), 0);
    ASSERT_EQ(fatimg::mmd(v.volume, "/B"), 0);
    boost::shared_ptr<RVFATPartition> found = v.open();
    ASSERT_TRUE(found);
    // The guess is made on a copy, without Init on either, so the geometry can only come from the
    // heads found.
    RVFATPartition faked(*found);
    ASSERT_EQ(FATUtils::FakeFATPart(faked), 0);
    EXPECT_EQ(faked.clusterBytes, 4096u);
    EXPECT_EQ(faked.dataStart, v.data_start);
    EXPECT_EQ(faked.fatUsable, 0u);

    Volume bare; // a fresh volume has no folder heads
    ASSERT_TRUE(bare.make(false));
    boost::shared_ptr<RVFATPartition> none = bare.open();
    ASSERT_TRUE(none);
    EngineOutput output;
    EXPECT_EQ(FATUtils::FakeFATPart(*none), -1);
    EXPECT_TRUE(output.logged("unable to find more than 2 directory heads."));
}

// Damaged directory clusters: fixed-seed mutations of a fragment, its
// subfolder and a folder head, with disk-sized numbers in the size and
// cluster fields, fed to the scan, the fragment reader, the sector merge and
// the geometry guess. No crash, nothing written, and every extent handed
// back lies inside the partition.
TEST(FragmentRobustness, MutatedDirectoryClusters)
{
    Volume v;
    MAKE_VOLUME(v, true);
    const uint32_t f = v.first_free + 8;
    put_deleted_folder_fragment(v, f);
    // Two heads 16 clusters apart give the geometry guess a pair to work with before the damage is
    // done.
    v.put(f + 80, cat({fatimg::short_entry(".          ", 0x10, f + 80, 0), fatimg::short_entry("..         ", 0x10, 0, 0),
                       deleted_entries(fatimg::short_entry("HEADFILETXT", 0x20, f + 81, 900))}));
    v.put(f + 96, cat({fatimg::short_entry(".          ", 0x10, f + 96, 0), fatimg::short_entry("..         ", 0x10, 0, 0)}));
    const std::vector<uint8_t> pristine = rvtest::read_file(v.image);
    fattest::Disk memory = fattest::memory_disk(pristine);
    rvtest::FakeDisk *fake = rvtest::fake_of(memory.get());
    RVDisk disk(memory.get());
    // 112 clusters from f take in the fragment, its subfolder and both heads. The boot sector and
    // the FAT lie before them and stay intact.
    const uint64_t first = v.offset_of(f), span = 112ull * v.cluster;
    const uint64_t part_size = pristine.size();

    // Negative values are ruled out first, as a cast would turn them into huge ones. Two
    // non-negative 64-bit signed numbers can't overflow an unsigned sum. Blocks of other kinds
    // have no extent to check and are passed over.
    auto inside = [&](const RVFileDescriptor &file) {
        for (const boost::shared_ptr<RVFileDataBlock> &block : file.DataBlocks) {
            const RVCommonDataBlock *e = dynamic_cast<const RVCommonDataBlock *>(block.get());
            if (e && (e->mOffset < 0 || e->mSize < 0 || static_cast<uint64_t>(e->mOffset) + e->mSize > part_size))
                return false;
        }
        return true;
    };
    // The generator's output is fixed by the standard, so the seed printed with a failure is
    // enough to replay it.
    for (uint32_t seed = 1; seed <= 120; seed++) {
        std::mt19937 rng(seed);
        const int changes = 1 + static_cast<int>(rng() % 24);
        for (int k = 0; k < changes; k++) {
            // Kept to 32-byte steps, so that the field offsets below hit the same field in every
            // entry.
            const uint64_t entry = first + (rng() % (span / 32)) * 32;
            // These include the first name byte, the attributes at 11, the two halves of the
            // cluster number at 20 and 26, and the size at 28 to 31.
            static const uint8_t fields[] = {0, 11, 12, 20, 21, 26, 27, 28, 29, 30, 31};
            const uint8_t field = fields[rng() % sizeof fields];
            static const uint8_t edgy[] = {0x00, 0x01, 0x0F, 0x10, 0x20, 0x2E, 0x7F, 0x80, 0xE5, 0xFF};
            fake->data[entry + field] = rng() % 2 ? edgy[rng() % sizeof edgy] : static_cast<uint8_t>(rng());
        }
        part_record *record = new_part_record(nullptr);
        record->part_size = part_size;
        record->upart_type = UP_FAT32;
        RVFATPartition part(record, &disk);
        // Has to succeed for each seed, since the damage stays inside the data clusters.
        ASSERT_EQ(part.Init(), 0) << seed;

        boost::shared_ptr<RVFileType> fatdir(new RVFileType("fatdir")), fatseg(new RVFileType("fatseg"));
        ASSERT_TRUE(fatdir->Init() && fatseg->Init());
        const RVDataBlockList space = {boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(static_cast<int64_t>(first), static_cast<int64_t>(span), &disk))};
        ASSERT_EQ(FATUtils::ScanDataSegments(part, space, 512, {fatdir, fatseg}, 0), 0) << seed;
        FATUtils::FileList out(new RVFoundFileList());
        // An empty list would be refused anyway. The result isn't checked, because damaged entries
        // may fairly yield nothing.
        if (!fatseg->found_files_->empty())
            FATUtils::SegsToFiles(part, *fatseg->found_files_, 0, out, true);
        for (const boost::shared_ptr<RVFileDescriptor> &file : *out)
            EXPECT_TRUE(inside(*file)) << seed << " " << file->Name;
        FATUtils::CalcClusterFromDirs(*fatdir->found_files_);
        // A copy again, so that a guessed geometry doesn't replace the real one the merge needs
        // next.
        RVFATPartition guessed(part);
        FATUtils::FakeFATPart(*fatdir->found_files_, guessed);
        // Comes last because it changes both lists: the geometry calls need the hits as scanned,
        // and the loop below also has to cover extents that grew.
        FATUtils::MergeDirSectors(part, *fatdir->found_files_, *fatseg->found_files_);
        for (const RVFoundFileList *list : {fatdir->found_files_.get(), fatseg->found_files_.get()})
            for (const boost::shared_ptr<RVFileDescriptor> &hit : *list)
                EXPECT_TRUE(inside(*hit)) << seed << " " << hit->Name;
        // Undoes this seed's damage, so seeds don't add up and each can be run alone.
        std::copy(pristine.begin() + static_cast<long>(first), pristine.begin() + static_cast<long>(first + span),
                  fake->data.begin() + static_cast<long>(first));
    }
    // The changes made above go straight into the data and not through a disk write, so an entry
    // here would come from the code under test.
    EXPECT_TRUE(fake->written_log.empty());
}
