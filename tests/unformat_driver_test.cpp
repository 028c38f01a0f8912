/*
 * Checks that a volume formatted over again gives back its old folders and files. The whole path
 * is driven through ScanUnformat on images built with mkfs.vfat, mtools and mkntfs, and its stages
 * are also called alone on sectors written into memory or on chosen MFT records. For the FAT
 * stage, DirSectors lays out directory sectors, search collects their traces in two lists and
 * rebuild hands these to RecoverFromDirList. That stage keeps its guesses, inputs and partition in
 * shared FATUnformat variables, so tests that run ClusterDirs, ClusterDirSegs and
 * ConstructDirTrees themselves clear fat_list_, set the inputs and keep to that order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/fs/FATUtilsFormat.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanUnformat.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/fat_support.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/model_support.h"
#include "disklayer/partition/part_table_types.h"

using namespace drivertest;

namespace {

// Asks the shell through command -v, which exits with 0 only when it can resolve the name. The
// name goes into the command line unquoted, so pass plain tool names.
bool have(const char *tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives the first tree of that name, or null. The pointer is borrowed from the shared pointer in
// results and is good only while that list holds the tree.
RVDirTree *tree_named(const RVDirTreeList &results, const std::string &name)
{
    for (const auto &tree : results)
        if (tree->mName == name)
            return tree.get();
    return nullptr;
}

// A FAT32 volume with folders of files, some deleted, formatted again with
// mkfs.vfat and given a new file: the old folders come back from their
// directory clusters, byte-identical where the new file did not land.
TEST(UnformatDriver, ReformattedFat32GivesItsOldFolders)
{
    const std::string missing = fatimg::missing_tool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    rvtest::TempDir dir;
    // One sector per cluster lets a small volume reach the cluster count that FAT32 needs, and the
    // format further down uses the same cluster size.
    fatimg::Image image = fatimg::make_image(dir.file("fat.img"), 64, 32, "-s 1");
    ASSERT_TRUE(image.ok);
    // The four sizes differ on purpose: 7000 is how the deleted file is recognised below, and a
    // separate seed per file shows up data taken from the wrong one.
    const std::vector<uint8_t> a = rvtest::pattern_bytes(9000, 1), b = rvtest::pattern_bytes(20000, 2),
                               c = rvtest::pattern_bytes(5000, 3), gone = rvtest::pattern_bytes(7000, 4);
    // A.BIN is written first and moved into PHOTOS afterwards: its clusters
    // come before the folders', so that the new file lands on it alone.
    ASSERT_EQ(fatimg::put_file(image, "/A.BIN", a), 0);
    ASSERT_EQ(fatimg::mmd(image, "/PHOTOS"), 0);
    ASSERT_EQ(fatimg::put_file(image, "/PHOTOS/B.BIN", b), 0);
    ASSERT_EQ(fatimg::mmd(image, "/PHOTOS/OLD"), 0);
    ASSERT_EQ(fatimg::put_file(image, "/PHOTOS/OLD/C.BIN", c), 0);
    ASSERT_EQ(fatimg::put_file(image, "/PHOTOS/OLD/GONE.BIN", gone), 0);
    ASSERT_EQ(fatimg::mdel(image, "/PHOTOS/OLD/GONE.BIN"), 0);
    // The move changes directory entries and leaves the data in place. It also takes A.BIN's entry
    // out of the root directory, which the format clears, into a folder cluster that the format
    // leaves alone.
    fatimg::mtools_output(image, "mmove", "::/A.BIN ::/PHOTOS/A.BIN");
    // mkfs.vfat writes new boot sectors, FATs and an empty root directory but does not wipe the
    // data clusters, so PHOTOS and OLD stay on the disk with nothing pointing to them.
    ASSERT_EQ(std::system(("mkfs.vfat -F 32 -s 1 " + image.path + " >/dev/null 2>&1").c_str()), 0);
    // The first file after the format takes the first free clusters: A.BIN's.
    ASSERT_EQ(fatimg::put_file(image, "/NEW.BIN", rvtest::pattern_bytes(a.size(), 9)), 0);

    fatimg::Volume volume = fatimg::open_volume(image);
    ASSERT_TRUE(volume.partition);
    RVDirTreeList results;
    EngineOutput output;
    EXPECT_EQ(ScanUnformat(results, volume.partition.get(), volume.disk.get()), SCAN_DONE);
    std::vector<std::string> names = tree_names(results);
    // Further guesses may append more trees, so only a lower bound is checked. It has to be an
    // ASSERT because the next lines index up to names[3].
    ASSERT_GE(names.size(), 4u) << output.console().substr(0, 3000);
    EXPECT_EQ(names[0], "扫描到的文件");
    EXPECT_EQ(names[1], "NTFS扫描到的文件");
    EXPECT_EQ(names[2], "1# FAT/丢失的文件");
    EXPECT_EQ(names[3], "1# FAT/文件碎片");

    RVDirTree *lost = tree_named(results, "1# FAT/丢失的文件");
    ASSERT_NE(lost, nullptr);
    std::map<std::string, RVFileDescriptor *> nodes = nodes_by_path(*lost);
    RVFileDescriptor *cFile = nullptr, *goneFile = nullptr, *aFile = nullptr;
    for (const auto &entry : nodes) {
        // Short names come back in lower case, so C.BIN is looked up as c.bin.
        if (entry.second->Name == "c.bin")
            cFile = entry.second;
        // Deleting a FAT entry overwrites the first character of its short name, so GONE.BIN
        // cannot be found by name. Its size of 7000 is shared by none of the other files.
        if (entry.second->Size == 7000)
            goneFile = entry.second;
        if (entry.second->Name == "a.bin")
            aFile = entry.second;
    }
    ASSERT_NE(cFile, nullptr) << ::testing::PrintToString(paths_of(*lost));
    EXPECT_EQ(contents(*cFile), c);
    EXPECT_EQ(cFile->Corrupted, 0);
    ASSERT_NE(goneFile, nullptr);
    EXPECT_TRUE(goneFile->IsDeleted);
    // The deleted file must be listed, but its data is compared only when the scan reports it
    // intact; a file flagged as damaged is accepted here.
    if (goneFile->Corrupted == 0) {
        EXPECT_EQ(contents(*goneFile), gone);
    }
    ASSERT_NE(aFile, nullptr);
    EXPECT_NE(aFile->Corrupted, 0) << "NEW.BIN holds A.BIN's clusters now";
    // A.BIN's 9000 bytes take 18 clusters of 512, and NEW.BIN has the same size and takes the same
    // 18. Reading the old entry therefore gives the new pattern, which proves that the overlap is
    // real and not just flagged.
    EXPECT_EQ(contents(*aFile), rvtest::pattern_bytes(a.size(), 9));
    // The name of PHOTOS stood only in the cleared root directory, so the folder gets a generated
    // name. The count comes first because operator[] would insert a null entry for a path that is
    // not there.
    RVFileDescriptor *bFile = nodes.count("DIRHEAD_0/b.bin") ? nodes["DIRHEAD_0/b.bin"] : nullptr;
    ASSERT_NE(bFile, nullptr);
    EXPECT_EQ(contents(*bFile), b);
    EXPECT_EQ(bFile->Corrupted, 0);
}

// A quick-formatted NTFS volume: the old records behind the new MFT give the
// files; the trace scan does not run.
TEST(UnformatDriver, QuickFormattedNtfsGivesItsRecords)
{
    if (!have("mkntfs"))
        GTEST_SKIP() << "mkntfs is not installed";
    rvtest::TempDir dir;
    const std::string path = dir.file("ntfs.img");
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // The number i goes into the name, the size and the seed, so that a recovered file can be
    // checked from its name alone. At 6000 bytes and more the data cannot fit inside a 1024-byte
    // MFT record and has to be read from clusters.
    for (int i = 0; i < 80; i++)
        files.push_back(std::make_pair("/docs/f" + std::to_string(i) + ".bin", rvtest::pattern_bytes(6000 + i, 100 + i)));
    ASSERT_TRUE(make_ntfs_volume(path, 64ull << 20, files, {}));
    // -Q skips zeroing the volume, which is what leaves old records to find, and -F is needed
    // because the target is a regular file.
    ASSERT_EQ(std::system(("mkntfs -Q -F -c 4096 " + path + " >/dev/null 2>&1").c_str()), 0);
    ntfstest::OpenedVolume volume = ntfstest::open_volume(path);
    ASSERT_TRUE(volume.partition);
    RVDirTreeList results;
    EngineOutput output;
    EXPECT_EQ(ScanUnformat(results, volume.partition.get(), volume.disk.get()), SCAN_DONE);
    // This exact list is also the proof that the trace scan stayed out: it would have added the
    // tree \"NTFS扫描到的文件\".
    ASSERT_EQ(tree_names(results), std::vector<std::string>{"扫描到的文件"});
    size_t same = 0;
    for (const auto &entry : results.front()->mFilMap) {
        RVFileDescriptor *file = entry.second.get();
        // Leaves the files whose content can be checked: folders, names that do not begin with f
        // and files flagged as damaged are passed over.
        if (file->IsDirectory || file->Name.compare(0, 1, "f") != 0 || file->Corrupted != 0)
            continue;
        // atoi stops at the dot: \"f37.bin\" gives 37, so the file is compared with 6037 bytes of
        // the pattern with seed 137.
        const int i = std::atoi(file->Name.c_str() + 1);
        if (contents(*file) == rvtest::pattern_bytes(6000 + i, 100 + i))
            same++;
    }
    // The new file system's own metadata may land on old records or data, so the test asks for
    // more than 10 of the 80 files instead of all of them.
    EXPECT_GT(same, 10u);
}

// An NTFS volume formatted FAT16 with the same cluster size: the old file
// records lie in the new volume's free space, its MFT start under the new
// FAT. The quick pass cannot mount the old volume, with or without its
// backup boot sector; the trace scan finds the records.
TEST(UnformatDriver, NtfsFormattedAsFat)
{
    const std::string missing = fatimg::missing_tool();
    if (!have("mkntfs") || !missing.empty())
        GTEST_SKIP() << "mkntfs or " << missing << " is not installed";
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // Sizes run from 5000 to 8500 bytes, two or three clusters of 4096. The 300-byte small.txt
    // added afterwards is small enough to be held in its MFT record, so both ways of storing data
    // are covered.
    for (int i = 0; i < 6; i++)
        files.push_back(std::make_pair("/data/r" + std::to_string(i) + ".bin", rvtest::pattern_bytes(5000 + 700 * i, 40 + i)));
    files.push_back(std::make_pair("/data/small.txt", rvtest::pattern_bytes(300, 50)));
    struct Case {
        const char *what;
        bool wipeBackup;
        const char *tree;
    };
    for (const Case &c : {Case{"backup boot sector kept, its MFT start overwritten", false, "NTFS扫描到的文件"},
                          Case{"backup boot sector gone", true, "NTFS扫描到的文件"}}) {
        SCOPED_TRACE(c.what);
        rvtest::TempDir dir;
        const std::string path = dir.file("disk.img");
        const uint64_t size = 32ull << 20;
        ASSERT_TRUE(make_ntfs_volume(path, size, files, {}));
        // -s 8 makes clusters of 8 * 512 = 4096 bytes and -r 112 a root directory of 112 * 32 =
        // 3584 bytes. The format writes the FAT structures at the front and leaves the rest of the
        // old volume as it was.
        ASSERT_EQ(std::system(("mkfs.vfat -F 16 -s 8 -r 112 " + path + " >/dev/null 2>&1").c_str()), 0);
        // NTFS keeps its backup boot sector in the last sector of the volume. It has to be wiped
        // before the image is opened, since the scan looks at what is there then.
        if (c.wipeBackup)
            patch_file(path, size - 512, std::vector<uint8_t>(512, 0));
        // No make_image call built this file, so the fields open_volume is given are filled in by
        // hand.
        fatimg::Image image;
        image.path = path;
        image.ok = true;
        fatimg::Volume volume = fatimg::open_volume(image);
        ASSERT_TRUE(volume.partition);
        // Makes sure that the volume is taken for its new file system; otherwise the test would
        // not exercise the case of old NTFS records under a FAT volume.
        ASSERT_TRUE(volume.partition->IsFAT());
        RVDirTreeList results;
        EngineOutput output;
        EXPECT_EQ(ScanUnformat(results, volume.partition.get(), volume.disk.get()), SCAN_DONE);
        RVDirTree *tree = tree_named(results, c.tree);
        ASSERT_NE(tree, nullptr) << ::testing::PrintToString(tree_names(results));
        std::map<std::string, RVFileDescriptor *> nodes = nodes_by_path(*tree);
        size_t same = 0;
        for (const auto &file : files) {
            // Only the part after the last slash is compared, \"r0.bin\" for \"/data/r0.bin\", so
            // the match does not depend on the folder the file was put under.
            const std::string name = file.first.substr(file.first.rfind('/') + 1);
            for (const auto &node : nodes)
                if (node.second->Name == name && node.second->Corrupted == 0 && contents(*node.second) == file.second)
                    same++;
        }
        // The count is of matching nodes, not of files, so with 7 files a duplicate would give 8
        // and fail as a missing one would.
        EXPECT_EQ(same, files.size()) << ::testing::PrintToString(paths_of(*tree));
    }
}

// Directory sectors built byte by byte on a memory volume, searched with the
// trace scan and rebuilt by the FAT stage.
struct DirSectors {
    // 4 MiB of zeros, so that the searches have nothing to find but what head and fragment write.
    // The writers do not check offsets; callers must keep them inside.
    std::vector<uint8_t> image = std::vector<uint8_t>(4 << 20, 0);
    // Writes the start of a directory: \".\" with its own cluster, \"..\" with the parent's, and
    // one file named after the cluster. For self 10 that file is \"F10     TXT\", which the trees
    // show as f10.txt. The name is padded to 8 characters, so self may have at most 7 digits; a
    // longer one would make the padding length wrap around.
    void head(uint64_t at, uint32_t self, uint32_t parent)
    {
        put(at, fatimg::short_entry(".          ", 0x10, self, 0));
        put(at + 32, fatimg::short_entry("..         ", 0x10, parent, 0));
        const std::string name = "F" + std::to_string(self);
        put(at + 64, fatimg::short_entry(name + std::string(8 - name.size(), ' ') + "TXT", 0x20, self + 100, 10));
    }
    // Writes an entry with no \".\" and \"..\" before it, as in a later cluster of a directory
    // whose start is elsewhere. Cluster 300 becomes seg300.txt in the trees; at most 5 digits fit
    // behind SEG.
    void fragment(uint64_t at, uint32_t cluster)
    {
        const std::string name = "SEG" + std::to_string(cluster);
        put(at, fatimg::short_entry(name + std::string(8 - name.size(), ' ') + "TXT", 0x20, cluster, 10));
    }
    void put(uint64_t at, const std::vector<uint8_t> &bytes)
    {
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(at));
    }
    // The "fatdir" and "fatseg" traces of the image.
    RVFileTypeList search()
    {
        disk.reset(new rvtest::MemoryDisk(image));
        partition.reset(new RVPartition(rvtest::new_part_record(UP_FAT32, 0x0c, &part_table_none), disk->disk()));
        // The partition starts at byte 0 and covers the whole image, so an offset in image, on the
        // disk and in the partition is the same number.
        partition->mpPart->part_offset = 0;
        partition->mpPart->part_size = image.size();
        RVDataBlockList space;
        // The whole image is offered as one block to search, in place of a free-space map.
        space.push_back(boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(0, static_cast<int64_t>(image.size()), disk->disk())));
        RVFileTypeList types;
        // The order matters: callers take the heads from front() and the fragments from back().
        for (const char *extension : {"fatdir", "fatseg"}) {
            boost::shared_ptr<RVFileType> type(new RVFileType(extension));
            type->Init();
            types.push_back(type);
        }
        SearchFileTraces(partition.get(), disk->disk(), space, types);
        return types;
    }
    RVDirTreeList rebuild()
    {
        const RVFileTypeList types = search();
        RVDirTreeList results;
        // Besides filling results, this leaves the guesses in FATUnformat::fat_list_, where the
        // tests read them afterwards.
        FATUnformat::RecoverFromDirList(types.front()->found_files_, types.back()->found_files_, partition.get(),
                                        results);
        return results;
    }
    // Declared before partition, so it is destroyed after it: the partition is built on a pointer
    // into this disk.
    std::unique_ptr<rvtest::MemoryDisk> disk;
    std::unique_ptr<RVPartition> partition;
};

std::vector<std::string> names_of(const RVFoundFileList &list)
{
    std::vector<std::string> out;
    for (const auto &file : list)
        out.push_back(file->Name);
    return out;
}

// 1 MiB, or 0x100000, which leaves room for a fragment in front of the heads and makes the
// hexadecimal offsets in names and log lines easy to read.
const uint64_t kHeadsAt = 1 << 20;

// Heads whose pair sizes are 4096, 4096, 8192, 8192 from kHeadsAt on, a
// fragment before them, one between the two runs, one after them.
void two_guesses(DirSectors &sectors)
{
    const uint64_t base = kHeadsAt;
    // Parent 0 is how \"..\" names the root directory. Heads 10 and 13 are thus top folders, 11
    // and 12 lie in 10, and 14 lies in 13.
    sectors.head(base, 10, 0);
    sectors.head(base + 4096, 11, 10);
    sectors.head(base + 8192, 12, 10);
    // Cluster numbers rise by one from head to head, so the distance in bytes is the cluster size.
    // From 12 to 13 it jumps from 4096 to 8192, and head 13 opens the second guess.
    sectors.head(base + 16384, 13, 0);
    sectors.head(base + 24576, 14, 13);
    sectors.fragment(base - 4096, 300);
    sectors.fragment(base + 12288, 301);
    sectors.fragment(base + 32768, 302);
}

// Heads whose pair sizes are 4096, 4096, 8192, 8192: two guesses, numbered
// trees for each; fragments go to the guess whose range holds them.
TEST(UnformatDriver, HeadsSplitIntoGuessesByClusterSize)
{
    const uint64_t base = kHeadsAt;
    DirSectors sectors;
    two_guesses(sectors);
    EngineOutput output;
    const RVDirTreeList results = sectors.rebuild();
    EXPECT_EQ(tree_names(results), (std::vector<std::string>{"1# FAT/丢失的文件", "1# FAT/文件碎片",
                                                             "2# FAT/丢失的文件", "2# FAT/文件碎片"}));
    ASSERT_EQ(FATUnformat::fat_list_.size(), 2u);
    const FATUnformat::GuessFAT &first = *FATUnformat::fat_list_.front();
    const FATUnformat::GuessFAT &second = *FATUnformat::fat_list_.back();
    EXPECT_EQ(first.clusterSize, 4096);
    EXPECT_EQ(second.clusterSize, 8192);
    EXPECT_EQ(names_of(first.heads), (std::vector<std::string>{"DIRHEAD_0", "DIRHEAD_1", "DIRHEAD_2"}));
    EXPECT_EQ(second.heads.size(), 2u);
    // The first range reaches back to the start of the partition and the last one on to its end,
    // while the inner bounds are the outermost heads of the two runs. The fragment at kHeadsAt +
    // 12288 falls into the gap between 8192 and 16384.
    EXPECT_EQ(first.rangeStart, 0u);
    EXPECT_EQ(first.rangeEnd, base + 8192);
    EXPECT_EQ(second.rangeStart, base + 16384);
    EXPECT_EQ(second.rangeEnd, sectors.image.size());
    // Traces are named by their hexadecimal offset: 0x100000 - 4096 is ff000 and 0x100000 + 32768
    // is 108000. The fragment in the gap, at 103000, is only logged.
    EXPECT_EQ(names_of(first.segments), std::vector<std::string>{"fatsegff000"});
    EXPECT_EQ(names_of(second.segments), std::vector<std::string>{"fatseg108000"});
    EXPECT_TRUE(output.logged("directory segment @ 103000"));
    std::vector<std::string> files;
    for (const auto &entry : nodes_by_path(*results.front()))
        files.push_back(entry.first);
    // Heads 11 and 12 name head 10 as their parent.
    EXPECT_EQ(files, (std::vector<std::string>{"DIRHEAD_0", "DIRHEAD_0/DIRHEAD_1", "DIRHEAD_0/DIRHEAD_1/f11.txt",
                                               "DIRHEAD_0/DIRHEAD_2", "DIRHEAD_0/DIRHEAD_2/f12.txt",
                                               "DIRHEAD_0/f10.txt"}));
    EXPECT_EQ(paths_of(**std::next(results.begin())), (std::vector<std::string>{"SEGDIR_0", "SEGDIR_0/seg300.txt"}));
    EXPECT_EQ(paths_of(*results.back()), (std::vector<std::string>{"SEGDIR_0", "SEGDIR_0/seg302.txt"}));
}

// The per-guess variant: each guess's two trees land in its own list, with
// its own number.
TEST(UnformatDriver, PerGuessTreesStayWithTheirGuess)
{
    DirSectors sectors;
    two_guesses(sectors);
    EngineOutput output;
    const RVFileTypeList types = sectors.search();
    // The guesses of an earlier test would still be in this shared list. The lines from here to
    // inited_ do by hand the setup that precedes the three stages.
    FATUnformat::fat_list_.clear();
    FATUnformat::dir_list_ = types.front()->found_files_;
    FATUnformat::seg_list_ = types.back()->found_files_;
    FATUnformat::partition_ = sectors.partition.get();
    FATUnformat::inited_ = 1;
    // ClusterDirs makes the guesses and their ranges, ClusterDirSegs then sorts the fragments into
    // those ranges, and ConstructDirTrees builds trees from both, so the order is fixed.
    ASSERT_EQ(FATUnformat::ClusterDirs(), 0);
    ASSERT_EQ(FATUnformat::ClusterDirSegs(), 0);
    EXPECT_EQ(FATUnformat::ConstructDirTrees(), 0);
    ASSERT_EQ(FATUnformat::fat_list_.size(), 2u);
    const FATUnformat::GuessFAT &first = *FATUnformat::fat_list_.front();
    const FATUnformat::GuessFAT &second = *FATUnformat::fat_list_.back();
    EXPECT_EQ(tree_names(first.trees), (std::vector<std::string>{"1# FAT/丢失的文件", "1# FAT/文件碎片"}));
    EXPECT_EQ(tree_names(second.trees), (std::vector<std::string>{"2# FAT/丢失的文件", "2# FAT/文件碎片"}));
    EXPECT_EQ(first.trees.front()->mRoot->Name, "1# FAT/丢失的文件");
    EXPECT_EQ(paths_of(*first.trees.front()),
              (std::vector<std::string>{"DIRHEAD_0", "DIRHEAD_0/DIRHEAD_1", "DIRHEAD_0/DIRHEAD_1/f11.txt",
                                        "DIRHEAD_0/DIRHEAD_2", "DIRHEAD_0/DIRHEAD_2/f12.txt", "DIRHEAD_0/f10.txt"}));
    // Numbering starts again in each guess: heads 13 and 14 are DIRHEAD_0 and DIRHEAD_1 here,
    // although they are the fourth and fifth heads on the disk.
    EXPECT_EQ(paths_of(*second.trees.front()),
              (std::vector<std::string>{"DIRHEAD_0", "DIRHEAD_0/DIRHEAD_1", "DIRHEAD_0/DIRHEAD_1/f14.txt",
                                        "DIRHEAD_0/f13.txt"}));
    EXPECT_EQ(paths_of(*first.trees.back()), (std::vector<std::string>{"SEGDIR_0", "SEGDIR_0/seg300.txt"}));
    EXPECT_EQ(paths_of(*second.trees.back()), (std::vector<std::string>{"SEGDIR_0", "SEGDIR_0/seg302.txt"}));
}

// A cluster size comes from the distance between two heads, so a single head gives none. The three
// stages then decline with a log line each, and no tree is appended even though a head was found.
TEST(UnformatDriver, OneHeadGivesNoGuess)
{
    DirSectors sectors;
    sectors.head(1 << 20, 10, 0);
    EngineOutput output;
    EXPECT_TRUE(sectors.rebuild().empty());
    EXPECT_TRUE(FATUnformat::fat_list_.empty());
    EXPECT_TRUE(output.logged("FATUnformat::ClusterDirs: class not properly inited."));
    EXPECT_TRUE(output.logged("FATUnformat::ClusterDirSegs: class not properly inited."));
    EXPECT_TRUE(output.logged("FATUnformat::ConstructDirTrees: class not properly inited."));
}

// Offset in the image of the MFT record whose bytes hold name (UTF-16LE),
// searched in the first records behind the MFT start at 16 KiB; 0 if none.
uint64_t record_named(const std::string &image, const std::string &name)
{
    // In UTF-16LE an ASCII character is its own byte followed by a zero byte, so \"a\" becomes 61
    // 00.
    std::vector<uint8_t> wide;
    for (char c : name)
        wide.push_back(static_cast<uint8_t>(c)), wide.push_back(0);
    const uint64_t mft = 16384;
    const std::vector<uint8_t> bytes = fattest::read_range(image, mft, 256 * 1024);
    // Goes through 256 records of 1024 bytes and takes the first that holds the name anywhere. A
    // hit is at 16384 or above, which leaves 0 free to mean none.
    for (size_t at = 0; at + 1024 <= bytes.size(); at += 1024)
        if (std::search(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 1024, wide.begin(),
                        wide.end()) != bytes.begin() + static_cast<long>(at) + 1024)
            return mft + at;
    return 0;
}

// Builds a found trace by hand: one descriptor with a single block of size bytes at offset. The
// block refers to disk, which has to outlive the descriptor.
boost::shared_ptr<RVFileDescriptor> trace_at(uint64_t offset, int64_t size, RVDisk *disk)
{
    RVDataBlockList blocks;
    blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(static_cast<int64_t>(offset), size, disk)));
    return boost::shared_ptr<RVFileDescriptor>(new RVFileDescriptor(0, 0, false, "mft", size, 0, 0, 0, false, blocks, false));
}

// Records parsed on their own with the partition's cluster size: metadata
// files dropped, a longer chunk read record by record, a record met twice
// parsed twice.
TEST(UnformatDriver, MftTracesParsedOnTheirOwn)
{
    if (!have("mkntfs"))
        GTEST_SKIP() << "mkntfs is not installed";
    rvtest::TempDir dir;
    const std::string path = dir.file("ntfs.img");
    const std::vector<uint8_t> small = rvtest::pattern_bytes(300, 60), large = rvtest::pattern_bytes(9000, 61);
    ASSERT_TRUE(make_ntfs_volume(path, 16ull << 20, {{"/small.txt", small}, {"/large.bin", large}}, {}));
    const uint64_t smallAt = record_named(path, "small.txt"), largeAt = record_named(path, "large.bin");
    ASSERT_NE(smallAt, 0u);
    ASSERT_NE(largeAt, 0u);
    boost::shared_ptr<RVDisk> disk = open_disk(path);
    ASSERT_TRUE(disk);
    // The record says FAT32 although the image is NTFS, as for a volume that has been formatted
    // over; the records must be parsed without help from the partition type.
    RVPartition partition(rvtest::new_part_record(UP_FAT32, 0x0c, &part_table_none), disk.get());
    partition.mpPart->part_offset = 0;
    partition.mpPart->part_size = 16ull << 20;

    RVFoundFileList parsed;
    // The first record at 16 KiB describes $MFT itself, so it is read but not listed. That parsed
    // stays empty also matters for the count below.
    EXPECT_EQ(ParseFileRecordsInMFTFiles(*trace_at(16384, 1024, disk.get()), parsed, &partition, disk.get()), 0);
    EXPECT_TRUE(parsed.empty()) << "$MFT is a metadata file";
    const uint64_t low = std::min(smallAt, largeAt);
    ParseFileRecordsInMFTFiles(*trace_at(low, static_cast<int64_t>(std::max(smallAt, largeAt) - low + 1024), disk.get()),
                               parsed, &partition, disk.get());
    // The chunk runs from the lower record to the end of the higher one, which is the distance /
    // 1024 + 1 records. Adjacent records give 2 + 1 - 1 = 2, and each record in between adds one.
    EXPECT_EQ(parsed.size(), 2u + (std::max(smallAt, largeAt) - low) / 1024 - 1);

    // small.txt is handed in twice on purpose. The second copy has an index that is already in the
    // tree, so it is logged and left out, and the tree keeps one small.txt.
    boost::shared_ptr<RVFoundFileList> traces(new RVFoundFileList{trace_at(smallAt, 1024, disk.get()),
                                                                  trace_at(largeAt, 1024, disk.get()),
                                                                  trace_at(smallAt, 1024, disk.get())});
    RVDirTreeList results;
    EngineOutput output;
    RecoverFoundMFTRecords(results, traces, &partition, disk.get());
    ASSERT_EQ(tree_names(results), std::vector<std::string>{"NTFS扫描到的文件"});
    std::map<std::string, RVFileDescriptor *> nodes = nodes_by_path(*results.front());
    ASSERT_EQ(nodes.count("small.txt"), 1u) << ::testing::PrintToString(paths_of(*results.front()));
    EXPECT_EQ(contents(*nodes["small.txt"]), small);
    ASSERT_EQ(nodes.count("large.bin"), 1u);
    EXPECT_EQ(contents(*nodes["large.bin"]), large);
    EXPECT_TRUE(output.logged("要插入到DirTree的文件索引已经存在!"));
}

// The carving variant: every "mft" block of the whole partition, the MFT in
// use included, parsed into the list; the metadata files left out.
TEST(UnformatDriver, MftRecordsFoundByCarving)
{
    if (!have("mkntfs"))
        GTEST_SKIP() << "mkntfs is not installed";
    rvtest::TempDir dir;
    const std::string path = dir.file("ntfs.img");
    const std::vector<uint8_t> small = rvtest::pattern_bytes(300, 70), large = rvtest::pattern_bytes(9000, 71);
    ASSERT_TRUE(make_ntfs_volume(path, 16ull << 20, {{"/docs/small.txt", small}, {"/large.bin", large}}, {}));
    boost::shared_ptr<RVDisk> disk = open_disk(path);
    ASSERT_TRUE(disk);
    RVPartition partition(rvtest::new_part_record(UP_NTFS, 0x07, &part_table_none), disk.get());
    partition.mpPart->part_offset = 0;
    partition.mpPart->part_size = 16ull << 20;
    RVFoundFileList found;
    EngineOutput output;
    EXPECT_EQ(CarveMFTRecords(found, &partition, disk.get()), 0);
    // Keeps every hit under its name, so that the size checks below catch a record that was listed
    // twice.
    std::map<std::string, std::vector<RVFileDescriptor *>> byName;
    for (const auto &file : found)
        byName[file->Name].push_back(file.get());
    // count is used because operator[] would add the name to the map.
    EXPECT_EQ(byName.count("$MFT"), 0u);
    EXPECT_EQ(byName.count("$Bitmap"), 0u);
    ASSERT_EQ(byName["small.txt"].size(), 1u) << ::testing::PrintToString(names_of(found));
    EXPECT_EQ(contents(*byName["small.txt"][0]), small);
    ASSERT_EQ(byName["large.bin"].size(), 1u);
    EXPECT_EQ(contents(*byName["large.bin"][0]), large);
    ASSERT_EQ(byName["docs"].size(), 1u);
    EXPECT_TRUE(byName["docs"][0]->IsDirectory);
    // The result is a flat list, but ParentID still leads to the folder's ID, so a tree could be
    // built from it.
    EXPECT_EQ(byName["small.txt"][0]->ParentID, byName["docs"][0]->ID);
}

// A partition without a free-space map: an empty quick pass and an empty
// trace scan, both trees appended, and no failure.
TEST(UnformatDriver, NothingFoundStillGivesTheEmptyTrees)
{
    std::vector<uint8_t> image(1 << 20, 0);
    rvtest::MemoryDisk disk(image);
    RVPartition partition(rvtest::new_part_record(UP_EXFAT, 0x07, &part_table_none), disk.disk());
    partition.mpPart->part_offset = 0;
    partition.mpPart->part_size = image.size();
    RVDirTreeList results;
    EngineOutput output;
    EXPECT_EQ(ScanUnformat(results, &partition, disk.disk()), SCAN_DONE);
    // Getting the second tree shows that the trace scan ran after the quick pass found nothing. No
    // numbered FAT trees follow, since without directory heads there is no guess.
    EXPECT_EQ(tree_names(results), (std::vector<std::string>{"扫描到的文件", "NTFS扫描到的文件"}));
}

// Random and mutated directory and record sectors through the trace scan
// and both rebuild stages: no crash, no hang, nothing read outside.
TEST(UnformatDriver, MutatedTracesStayInside)
{
    std::vector<uint8_t> image(4 << 20, 0);
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so the same build gets the same sectors
    // on each run. The low 8 bits are dropped because in such a generator they repeat after short
    // periods.
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const std::vector<uint8_t> dot = fatimg::short_entry(".          ", 0x10, 0, 0);
    const std::vector<uint8_t> dotdot = fatimg::short_entry("..         ", 0x10, 0, 0);
    for (size_t at = 0; at < image.size(); at += 512) {
        // Kind 0 is random bytes, 1 a well-formed directory start, 2 the same with damaged
        // entries, and 3 an MFT record when the sector begins on a 1024-byte boundary; otherwise
        // the sector stays zero.
        const unsigned kind = next() % 4;
        for (size_t i = 0; i < 512; i++)
            image[at + i] = static_cast<uint8_t>(kind == 0 ? next() : 0);
        if (kind == 1 || kind == 2) {
            std::copy(dot.begin(), dot.end(), image.begin() + static_cast<long>(at));
            std::copy(dotdot.begin(), dotdot.end(), image.begin() + static_cast<long>(at) + 32);
            // Bytes 26 and 27 are the low half of the first cluster number and byte 20 belongs to
            // the high half, so \".\" names a cluster up to 3 * 65536 + 65535 = 262143, far more
            // than a 4 MiB image has.
            image[at + 26] = static_cast<uint8_t>(next()), image[at + 27] = static_cast<uint8_t>(next());
            image[at + 20] = static_cast<uint8_t>(next() % 4);
            for (size_t e = 64; e < 512; e += 32) {
                const std::vector<uint8_t> entry =
                    fatimg::short_entry("F" + std::to_string(e) + std::string(10, ' '), next() % 2 ? 0x10 : 0x20,
                                        next() % 100000, next());
                std::copy(entry.begin(), entry.begin() + 11, image.begin() + static_cast<long>(at + e));
                std::copy(entry.begin() + 11, entry.end(), image.begin() + static_cast<long>(at + e + 11));
                // Overwrites one random byte of the 32 in each entry, which may hit the name, the
                // attributes, the cluster or the size.
                if (kind == 2)
                    image[at + e + next() % 32] = static_cast<uint8_t>(next());
            }
        } else if (kind == 3 && at % 1024 == 0) {
            const char magic[] = "FILE";
            std::copy(magic, magic + 4, image.begin() + static_cast<long>(at));
            for (size_t i = 4; i < 1024 && at + i < image.size(); i++)
                image[at + i] = static_cast<uint8_t>(next() % 3 == 0 ? next() : 0);
            // Byte 20 is the low byte of the offset of the first attribute, and bytes 24 and 25
            // make the low half of the used size 256 to 511. The start looks plausible enough to
            // be parsed, while the higher bytes stay as drawn and can point far past the record.
            image[at + 20] = 56, image[at + 24] = static_cast<uint8_t>(next()), image[at + 25] = 1;
        }
    }
    rvtest::MemoryDisk disk(image);
    RVPartition partition(rvtest::new_part_record(UP_FAT32, 0x0c, &part_table_none), disk.disk());
    partition.mpPart->part_offset = 0;
    partition.mpPart->part_size = image.size();
    RVDataBlockList space;
    space.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(0, static_cast<int64_t>(image.size()),
                                                                             disk.disk())));
    RVFileTypeList types;
    for (const char *extension : {"fatdir", "fatseg", "mft"}) {
        boost::shared_ptr<RVFileType> type(new RVFileType(extension));
        type->Init();
        types.push_back(type);
    }
    EngineOutput output;
    SearchFileTraces(&partition, disk.disk(), space, types);
    // Guards against an empty run: if the search found no heads, the rebuild below would have
    // nothing to stumble over.
    EXPECT_FALSE(types.front()->found_files_->empty());
    RVDirTreeList results;
    RecoverFoundMFTRecords(results, types.back()->found_files_, &partition, disk.disk());
    // Takes the lists by position: fatdir is first, fatseg second and mft last.
    FATUnformat::RecoverFromDirList(types.front()->found_files_, (*std::next(types.begin()))->found_files_, &partition,
                                    results);
    ASSERT_FALSE(results.empty());
    for (const auto &tree : results)
        for (const auto &entry : tree->mFilMap)
            for (const auto &block : entry.second->DataBlocks) {
                const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
                // Blocks of another type come out of the cast as null and are passed over, as are
                // those with mFlagA set and those of files flagged as damaged. What remains must
                // not start before the disk does.
                if (extent != nullptr && !extent->mFlagA && entry.second->Corrupted == 0) {
                    EXPECT_GE(extent->mOffset, 0) << entry.second->Name;
                }
            }
}

// Copies of a partition record fail while failing is above 0, one per copy.
int failing = 0;

// Returns null while failing is above 0 and counts it down, then behaves like malloc. With failing
// at 1 the first copy fails and later ones succeed; a test that finds failing back at 0 knows that
// the failure was really used.
void *failing_allocator(size_t size)
{
    if (failing > 0) {
        failing--;
        return nullptr;
    }
    return std::malloc(size);
}

// The first guess's copy of the partition record cannot be had: it says so
// and appends no trees, without a crash, and the second guess keeps its
// number.
TEST(UnformatDriver, GuessWhoseRecordCannotBeCopiedAppendsNoTrees)
{
    DirSectors sectors;
    two_guesses(sectors);
    EngineOutput output;
    const RVFileTypeList types = sectors.search();
    RVDirTreeList results;
    // Set only after the search, so that no copy made during the setup can use up the one failure.
    failing = 1;
    RVPartition::SetRecordAllocator(failing_allocator);
    FATUnformat::RecoverFromDirList(types.front()->found_files_, types.back()->found_files_, sectors.partition.get(),
                                    results);
    // The allocator is set for the class, not for one partition, so it is taken out before the
    // checks and cannot affect later tests.
    RVPartition::SetRecordAllocator(nullptr);
    EXPECT_EQ(failing, 0);
    EXPECT_EQ(tree_names(results), (std::vector<std::string>{"2# FAT/丢失的文件", "2# FAT/文件碎片"}));
    EXPECT_TRUE(output.printed(">>> RVPartition::copy constructor: unable to malloc memory for mpPart."));
    // The parameters were guessed and only the copy failed, so the message about a failed guess
    // must not appear.
    EXPECT_FALSE(output.logged(">>> Unformat FAT32: fail to guess FAT parameters from direcotry heads."));

    // Called on its own, the guess gives -2.
    ASSERT_EQ(FATUnformat::fat_list_.size(), 2u);
    FATUnformat::GuessFAT &first = *FATUnformat::fat_list_.front();
    RVDirTreeList alone;
    // The first failure was used up above, so it is armed again for this direct call.
    failing = 1;
    RVPartition::SetRecordAllocator(failing_allocator);
    const int entries = UnformatFAT32(alone, first.heads, first.segments, sectors.partition.get());
    RVPartition::SetRecordAllocator(nullptr);
    EXPECT_EQ(entries, -2);
    EXPECT_TRUE(alone.empty());
}

// Fragments at the offsets of the heads of two guesses (heads at 0, 4096 and
// 8192 past kHeadsAt, then at 16384 and 24576): a range holds its fragments
// strictly, so one at the head that ends the first range or starts the
// second lies in neither, as one at the partition's start does.
TEST(UnformatDriver, FragmentAtTheHeadThatBoundsARangeIsOutsideIt)
{
    const uint64_t base = kHeadsAt;
    struct Case {
        uint64_t at;
        int guess; // 1 or 2, 0 for none
    };
    // With the first range from 0 to base + 8192 and the second from base + 16384 to the end of
    // the image, offsets equal to a bound belong to no guess, and those one sector inside do.
    // Heads that bound no range, such as base, base + 4096 and base + 24576, are ordinary
    // positions inside.
    const Case cases[] = {
        {0, 0},           {base, 1},         {base + 4096, 1}, {base + 8192 - 512, 1},   {base + 8192, 0},
        {base + 16384, 0}, {base + 16384 + 512, 2}, {base + 24576, 2},
    };
    DirSectors sectors;
    two_guesses(sectors);
    EngineOutput output;
    const RVFileTypeList types = sectors.search();
    boost::shared_ptr<RVFoundFileList> fragments(new RVFoundFileList());
    for (const Case &c : cases)
        fragments->push_back(trace_at(c.at, 512, sectors.disk->disk()));
    FATUnformat::fat_list_.clear();
    FATUnformat::dir_list_ = types.front()->found_files_;
    // Replaces the fragments that the search found with the hand-placed ones, while the heads
    // remain the real ones and so the ranges stay as in two_guesses.
    FATUnformat::seg_list_ = fragments;
    FATUnformat::partition_ = sectors.partition.get();
    FATUnformat::inited_ = 1;
    ASSERT_EQ(FATUnformat::ClusterDirs(), 0);
    ASSERT_EQ(FATUnformat::ClusterDirSegs(), 0);
    ASSERT_EQ(FATUnformat::fat_list_.size(), 2u);
    const FATUnformat::GuessFAT *guesses[] = {FATUnformat::fat_list_.front().get(), FATUnformat::fat_list_.back().get()};
    // The expected guesses in the table hold only for these two bounds, so they are checked before
    // the cases.
    ASSERT_EQ(guesses[0]->rangeEnd, base + 8192);
    ASSERT_EQ(guesses[1]->rangeStart, base + 16384);
    for (const Case &c : cases) {
        std::ostringstream hex;
        hex << std::hex << c.at;
        SCOPED_TRACE(hex.str());
        // Ends as 0 when no guess has the fragment, as 1 or 2 for the guess that has it, and as -1
        // when it turns up more than once, which matches no expected value.
        int in = 0;
        for (int g = 0; g < 2; g++)
            for (const auto &segment : guesses[g]->segments)
                if (segment->GetFirstBlockOffsetOnDiks() == c.at)
                    in = in == 0 ? g + 1 : -1;
        EXPECT_EQ(in, c.guess);
        // The log line uses bare hexadecimal, for example 102000 for base + 8192, and must appear
        // for the fragments that no guess took and for no others.
        EXPECT_EQ(output.logged("directory segment @ " + hex.str()), c.guess == 0);
    }
}

} // namespace
