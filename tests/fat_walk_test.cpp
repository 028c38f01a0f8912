// The FAT directory walk: deleted files and folders found through the
// directory tree, their marks, the repairs of deleted FAT32 folders and of
// shared first clusters, and the copies of what it finds.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "disklayer/image/le.h"
#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/model_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fatimg::long_entries;
using fatimg::short_entry;

using fatimg::concat;
using fatimg::deleted;
using fatimg::dir_head;

// Path of every item from the root ("a/b/c"), by ParentID; "?" marks a
// parent that is not in the list.
std::map<std::string, boost::shared_ptr<RVFileDescriptor>> by_path(const RVFoundFileList &items)
{
    // Keyed by ID, so of two items with one ID the later one takes the slot. The paths are right
    // only when each folder has an ID of its own, which is what the duplicate pass has to give.
    std::map<int64_t, boost::shared_ptr<RVFileDescriptor>> ids;
    for (const auto &i : items)
        ids[i->ID] = i;
    std::map<std::string, boost::shared_ptr<RVFileDescriptor>> out;
    for (const auto &i : items) {
        std::string path = i->Name;
        int64_t parent = i->ParentID;
        // A ParentID of 0 is the root and ends the climb. The limit of 64 steps ends it as well
        // when folders name each other as parents; such a path comes out very long, and the
        // comparison with the expected set fails rather than the test hanging.
        for (int depth = 0; parent != 0 && depth < 64; depth++) {
            auto p = ids.find(parent);
            if (p == ids.end()) {
                path = "?/" + path;
                break;
            }
            path = p->second->Name + "/" + path;
            parent = p->second->ParentID;
        }
        // Two items on one path fail the test here but do not stop it; the later item then
        // replaces the earlier in the map.
        EXPECT_EQ(out.count(path), 0u) << "two items at " << path;
        out[path] = i;
    }
    return out;
}

// Goes through by_path, so a path that occurs twice is reported there even though a set would hide
// it.
std::set<std::string> paths_of(const RVFoundFileList &items)
{
    std::set<std::string> out;
    for (const auto &entry : by_path(items))
        out.insert(entry.first);
    return out;
}

// Copies items (those that keep returns true for) as one tree "found" below
// target, everything ticked; the number of files that failed.
uint64_t copy_out(const RVFoundFileList &items, const std::string &target,
                  bool (*keep)(const RVFileDescriptor &) = nullptr)
{
    boost::shared_ptr<RVDirTree> tree(new RVDirTree());
    tree->mName = tree->mRoot->Name = "found";
    for (const auto &i : items)
        if (keep == nullptr || keep(*i))
            tree->Insert(i);
    // The folders are linked only after every item is inserted, so the list may name a child
    // before its parent. The ticks come last because they have to reach the finished tree.
    EXPECT_EQ(tree->BuildDirTree(), 0);
    tree->SetAllSelected(true);
    RVDirTreeList trees{tree};
    // Starts at a value that no caller expects, so a copy that returned without setting the count
    // could not pass for one with 0 failures.
    uint64_t failed = 99;
    CopyTreesTo(trees, target, &failed);
    return failed;
}

// What one walk gave: the return code, 0 for success and -1 for failure, and the list. The list
// pointer stays null when the walk fails before it makes one, so callers assert on result before
// they dereference items.
struct Walked {
    int result;
    FATUtils::FileList items;
};

// Runs the undelete walk with a list pointer that starts out null. Despite the callee's name it is
// used on FAT16 volumes too, in DeletedItemsOnReusedClusters.
Walked walk(RVFATPartition &partition)
{
    Walked w;
    w.result = FATUtils::FindFAT32DeletedFiles(partition, w.items);
    return w;
}

// Checks the two marks of each item. IsDeleted passes down from a deleted folder to everything
// below it, and Selected is set on live folders that have a deleted item somewhere below.
TEST(FatWalk, TreeMarksAndDeletedFolders)
{
    // root: docs/ (live, with a deleted file two levels down), music/ (live,
    // nothing deleted), old/ (deleted folder whose entries are live), gone.txt
    // (deleted).
    fatimg::VolumeBuilder b(true, 200);
    // Only these clusters are in use in the FAT. The ones that deleted entries name, such as 30,
    // 40 and 50, get no chain, as on a volume where the files were really deleted.
    for (uint32_t c : {10u, 11u, 12u, 13u, 14u, 20u, 21u})
        b.chain({c});
    // The arguments are the 11-character 8.3 name, the attribute byte (0x08 volume label, 0x10
    // folder, 0x20 file), the first cluster and the size. Deleting an entry overwrites the first
    // character of its name, so the names carry an X to lose: "XGONE   TXT" is read back as
    // gone.txt. Cluster 0 stands for the root directory here.
    b.put(0, concat({short_entry("VOLUME     ", 0x08, 0, 0), short_entry("DOCS       ", 0x10, 10, 0),
                     short_entry("MUSIC      ", 0x10, 11, 0), deleted(short_entry("XOLD       ", 0x10, 30, 0)),
                     deleted(short_entry("XGONE   TXT", 0x20, 40, 100))}));
    // Slot 5, right behind the five entries above, is all zeros; a first byte of 0 marks the end
    // of a FAT directory.
    b.put(0, Bytes(32, 0), 5 * 32);
    // dir_head makes the "." and ".." entries that open each folder below the root. They name the
    // folder's own cluster and its parent's, with 0 for a parent that is the root.
    b.put(10, concat({dir_head(10, 0), short_entry("INNER      ", 0x10, 12, 0)}));
    b.put(12, concat({dir_head(12, 10), short_entry("KEEP    TXT", 0x20, 13, 10),
                      deleted(short_entry("XLOST   TXT", 0x20, 50, 10))}));
    b.put(11, concat({dir_head(11, 0), short_entry("SONG    MP3", 0x20, 14, 10)}));
    // The entries inside old/ carry no deleted mark of their own, so the walk has to hand the mark
    // down from the folder, over two levels as far as deep.txt.
    b.put(30, concat({dir_head(30, 0), short_entry("OLDFILE TXT", 0x20, 31, 10),
                      short_entry("OLDSUB     ", 0x10, 32, 0)}));
    b.put(32, concat({dir_head(32, 30), short_entry("DEEP    TXT", 0x20, 33, 10)}));
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);

    Walked w = walk(*v.partition);
    ASSERT_EQ(w.result, 0);
    const auto items = by_path(*w.items);
    // The volume label in the root gives no item, so it is missing from this set.
    const std::set<std::string> want{"docs",    "docs/inner",     "docs/inner/keep.txt", "docs/inner/lost.txt",
                                     "music",   "music/song.mp3", "old",                 "old/oldfile.txt",
                                     "old/oldsub", "old/oldsub/deep.txt", "gone.txt"};
    EXPECT_EQ(paths_of(*w.items), want);
    // docs and docs/inner are selected because lost.txt lies below them; music has nothing deleted
    // below and stays unselected. Deleted items are not selected themselves, which is why the copy
    // in MtoolsVolumesComeBack asks for either mark.
    struct Mark {
        const char *path;
        bool deleted, selected;
    } marks[] = {
        {"docs", false, true},        {"docs/inner", false, true},      {"docs/inner/keep.txt", false, false},
        {"docs/inner/lost.txt", true, false}, {"music", false, false}, {"music/song.mp3", false, false},
        {"old", true, false},         {"old/oldfile.txt", true, false}, {"old/oldsub", true, false},
        {"old/oldsub/deep.txt", true, false}, {"gone.txt", true, false},
    };
    for (const Mark &m : marks) {
        auto it = items.find(m.path);
        ASSERT_NE(it, items.end()) << m.path;
        EXPECT_EQ(it->second->IsDeleted, m.deleted) << m.path;
        EXPECT_EQ(it->second->Selected, m.selected) << m.path;
        // Parent is a plain pointer and is cleared in the result; the tree is carried by ParentID
        // alone.
        EXPECT_EQ(it->second->Parent, nullptr) << m.path;
    }
    // An item's ID is its first cluster, so the parent of keep.txt is 12, the cluster of
    // docs/inner, while items of the root have parent 0.
    EXPECT_EQ(items.at("docs/inner/keep.txt")->ParentID, 12);
    EXPECT_EQ(items.at("docs")->ParentID, 0);

    // Only the recycle folder's deleted content, and the folders to it.
    EXPECT_FALSE(FATUtils::ReadRecycleBin(*v.partition));
}

// ReadRecycleBin has three outcomes: a null list when the volume has no recycle folder (checked at
// the end of the test before), an empty list when the folder holds nothing deleted, and otherwise
// the items below the folder.
TEST(FatWalk, RecycleFolderContent)
{
    fatimg::VolumeBuilder b(true, 100);
    for (uint32_t c : {10u, 11u, 12u, 13u, 14u})
        b.chain({c});
    // 0x16 is folder, hidden and system together (0x10 + 0x04 + 0x02).
    b.put(0, concat({short_entry("RECYCLER   ", 0x16, 10, 0), short_entry("OTHER      ", 0x10, 14, 0)}));
    // A deleted file outside the recycle folder. It must not turn up in either list below.
    b.put(14, concat({dir_head(14, 0), deleted(short_entry("XNOTBIN TXT", 0x20, 40, 5))}));
    b.put(10, concat({dir_head(10, 0), short_entry("S-1-5      ", 0x10, 11, 0), short_entry("LIVE    TXT", 0x20, 13, 5)}));
    b.put(11, concat({dir_head(11, 10), short_entry("DC1     TXT", 0x20, 12, 5)}));
    {
        // This volume is made from the image as it stands now, before dc2.txt is added, so it
        // shows a recycle folder with live content only.
        fatimg::MemoryVolume v(b.image(), UP_FAT32);
        ASSERT_EQ(v.partition->Init(), 0);
        FATUtils::FileList bin = FATUtils::ReadRecycleBin(*v.partition);
        ASSERT_TRUE(bin);
        EXPECT_TRUE(bin->empty());
    }
    // Slot 3 of the folder is the first free one: "." and ".." take slots 0 and 1, and DC1 takes
    // slot 2.
    b.put(11, deleted(short_entry("XDC2    TXT", 0x20, 41, 5)), 3 * 32);
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    FATUtils::FileList bin = FATUtils::ReadRecycleBin(*v.partition);
    ASSERT_TRUE(bin);
    // The recycle folder itself is not among its items, and neither are other/ and the deleted
    // notbin.txt in it.
    std::set<std::string> names;
    for (const auto &i : *bin) {
        names.insert(i->Name);
        EXPECT_EQ(i->Parent, nullptr);
    }
    // A folder that leads to a deleted item keeps all its items.
    EXPECT_EQ(names, (std::set<std::string>{"s-1-5", "live.txt", "dc1.txt", "dc2.txt"}));
}

// Runs the same root on FAT16 and FAT32, since the two differ in one point: what becomes of a
// deleted entry whose cluster lies outside the volume.
TEST(FatWalk, DeletedItemsOnReusedClusters)
{
    for (bool fat32 : {false, true}) {
        fatimg::VolumeBuilder b(fat32, 100);
        b.chain({20}); // now a live file's cluster
        // Three entries share cluster 20, one of them live. Cluster 30 is free, and 900 is far
        // beyond a volume built with 100 clusters.
        b.put(0, concat({short_entry("LIVE    TXT", 0x20, 20, 5), deleted(short_entry("XOLD    TXT", 0x20, 20, 7)),
                         deleted(short_entry("XREUSED TXT", 0x20, 20, 9)), deleted(short_entry("XFREE   TXT", 0x20, 30, 9)),
                         deleted(short_entry("XOUTSIDETXT", 0x20, 900, 9))}));
        fatimg::MemoryVolume v(b.image(), fat32 ? UP_FAT32 : UP_FAT16);
        ASSERT_EQ(v.partition->Init(), 0);
        Walked w = walk(*v.partition);
        ASSERT_EQ(w.result, 0);
        const auto items = by_path(*w.items);
        // The live file wins the cluster it shares with deleted ones.
        ASSERT_EQ(items.count("live.txt"), 1u) << fat32;
        EXPECT_EQ(items.count("old.txt"), 0u) << fat32;
        EXPECT_EQ(items.count("reused.txt"), 0u) << fat32;
        ASSERT_EQ(items.count("free.txt"), 1u) << fat32;
        EXPECT_EQ(items.at("free.txt")->Corrupted, 0) << fat32;
        // The length comes from the entry's size field, 9 bytes, and not from the 512-byte
        // cluster.
        EXPECT_EQ(drivertest::contents(*items.at("free.txt")).size(), 9u);
        // FAT32 keeps the item, marked corrupted and without extents, so the user still sees the
        // name. FAT16 drops it.
        if (fat32) {
            ASSERT_EQ(items.count("outside.txt"), 1u);
            EXPECT_EQ(items.at("outside.txt")->Corrupted, 1);
            EXPECT_TRUE(items.at("outside.txt")->DataBlocks.empty());
        } else {
            EXPECT_EQ(items.count("outside.txt"), 0u);
        }
    }
}

// Feeds hand-made lists to the pass in its one-folder mode, with no volume behind them. The items
// of each case share ID 40 and parent 0, so they compete for one cluster in one folder.
TEST(FatWalk, DuplicatesInOneFolder)
{
    struct Item {
        const char *name;
        bool deleted, directory;
    };
    // A live item beats a deleted one, and a .tmp file loses to a deleted file with another
    // ending. If only .tmp files compete, one item is left, named after the ID. Deleted files that
    // cannot be ranked become one item whose name joins the distinct names in sorted order: b, a,
    // a gives "a.txtb.txt". Live files all stay, and a deleted file and folder on one cluster both
    // go.
    struct Case {
        const char *what;
        std::vector<Item> items;
        std::vector<std::string> left;
    } cases[] = {
        {"live and deleted file", {{"a.txt", false, false}, {"b.txt", true, false}}, {"a.txt"}},
        {"two deleted, one .tmp", {{"x.tmp", true, false}, {"report.doc", true, false}}, {"report.doc"}},
        {"two deleted, both .tmp", {{"x.tmp", true, false}, {"y.tmp", true, false}}, {"UNKNOWN_40"}},
        {"two deleted, same name", {{"b.txt", true, false}, {"a.txt", true, false}, {"a.txt", true, false}}, {"a.txtb.txt"}},
        {"two live files", {{"a.txt", false, false}, {"b.txt", false, false}}, {"a.txt", "b.txt"}},
        {"deleted file and folder", {{"a.txt", true, false}, {"d", true, true}}, {}},
    };
    for (const Case &c : cases) {
        RVFoundFileList list;
        // Goes in first although its ID, 90, is higher than 40, so that finding it last shows that
        // the pass sorted the list. As it shares its ID with nobody, it must also survive each
        // case.
        list.push_back(boost::shared_ptr<RVFileDescriptor>(
            new RVFileDescriptor(90, 0, false, "other", 1, 0, 0, 0, false, RVDataBlockList(), false)));
        for (const Item &i : c.items)
            list.push_back(boost::shared_ptr<RVFileDescriptor>(new RVFileDescriptor(
                40, 0, i.directory, i.name, 1, 0, 0, 0, false, RVDataBlockList(), i.deleted)));
        FATUtils::RemoveDuplicates(list, FATUtils::DUPLICATES_IN_FOLDER);
        std::vector<std::string> left;
        std::set<int64_t> ids;
        for (const auto &i : list)
            if (i->Name != "other") {
                left.push_back(i->Name);
                ids.insert(i->ID);
            }
        // Sorted before comparing, because the order among the survivors of one ID is not what
        // this test is about.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left) << c.what;
        EXPECT_EQ(ids.size(), left.size()) << c.what; // no ID shared any more
        EXPECT_EQ(list.back()->Name, "other") << c.what; // sorted by ID
    }
}

// The pass orders by ID and keeps the list order among equal IDs, whatever
// the IDs; null items go and every Parent link is cleared. The items are
// deleted folders, which are all kept when they share an ID across folders,
// so that their order shows.
TEST(FatWalk, DuplicatePassOrdersAnyIDs)
{
    // A fixed seed, so a failing order can be repeated.
    std::mt19937 rng(20261216);
    std::vector<int64_t> runs; // ascending runs, one per folder, as a walk lists them
    for (int r = 0; r < 30; r++) {
        // Each run starts between 2 and 500001 and climbs by 1 to 50 per step. The 30 runs of 40
        // give 1200 IDs, ascending inside a run but not from one run to the next.
        int64_t id = 2 + rng() % 500000;
        for (int k = 0; k < 40; k++)
            runs.push_back(id += 1 + rng() % 50);
    }
    // The ends of the 64-bit range sit next to each other and one occurs twice, so a comparison by
    // subtraction, or a sort that takes IDs to be small or positive, would show up as a wrong
    // order.
    std::vector<int64_t> wide{INT64_MIN, INT64_MAX, -1, 0, INT64_MIN, 1};
    for (int i = 0; i < 300; i++)
        wide.push_back(static_cast<int64_t>((static_cast<uint64_t>(rng()) << 32) | rng()));
    // Every third item has ID 77, 67 of the 200, spread among IDs that fall from 999 to 801. The
    // 67 must come out first and in list order.
    std::vector<int64_t> shared;
    for (int i = 0; i < 200; i++)
        shared.push_back(i % 3 == 0 ? 77 : 1000 - i);
    struct Case {
        const char *what;
        std::vector<int64_t> ids;
    } cases[] = {
        {"none", {}},
        {"one", {5}},
        {"few", {9, 3, 7, 3, -4, 1}},
        {"in order", std::vector<int64_t>(100, 4)},
        {"runs", runs},
        {"wide", wide},
        {"shared", shared},
    };
    // The pass takes new IDs from this global counter when items share one. It is saved here and
    // put back at the end, so the test leaves no trace in the numbering that later tests see.
    const int64_t synthetic = next_synthetic_id;
    for (const Case &c : cases) {
        // Declared before the list, so it outlives the items whose Parent points to it.
        RVFileDescriptor folder;
        RVFoundFileList list;
        std::vector<std::pair<int64_t, std::string>> want;
        for (size_t i = 0; i < c.ids.size(); i++) {
            // A null item goes in front of items 0, 50, 100 and so on, so every case but the empty
            // one has at least one to drop.
            if (i % 50 == 0)
                list.push_back(boost::shared_ptr<RVFileDescriptor>());
            // The name records the place in the list. The results are compared by name because
            // items that shared an ID may come back with a new one.
            const std::string name = "n" + std::to_string(i);
            list.push_back(boost::shared_ptr<RVFileDescriptor>(
                new RVFileDescriptor(c.ids[i], 1, true, name, 0, 0, 0, 0, false, RVDataBlockList(), true)));
            // Set to something other than null, so that the check for a cleared link below means
            // something.
            list.back()->Parent = &folder;
            want.emplace_back(c.ids[i], name);
        }
        // The expected order comes from a stable sort on the ID alone, which keeps list order
        // among equal IDs.
        std::stable_sort(want.begin(), want.end(),
                         [](const std::pair<int64_t, std::string> &a, const std::pair<int64_t, std::string> &b) {
                             return a.first < b.first;
                         });
        FATUtils::RemoveDuplicates(list, FATUtils::DUPLICATES_ACROSS_FOLDERS);
        std::vector<std::string> names, wantNames;
        for (const auto &w : want)
            wantNames.push_back(w.second);
        for (const auto &i : list) {
            // An assertion and not an expectation, since the next lines dereference the item.
            ASSERT_TRUE(i) << c.what;
            names.push_back(i->Name);
            EXPECT_EQ(i->Parent, nullptr) << c.what;
        }
        EXPECT_EQ(names, wantNames) << c.what;
    }
    next_synthetic_id = synthetic;
}

// The walk resolves its duplicates without walking its list again: the
// result is what the pass over the tree read by ReadDirectory gives.
TEST(FatWalk, WalkGivesTheDuplicatePassOfItsTree)
{
    fatimg::VolumeBuilder b(true, 100);
    for (uint32_t c : {10u, 11u, 12u, 21u, 22u, 25u, 26u, 30u})
        b.chain({c});
    // Two clusters are shared across folders: 21 by the live files F in A and H in C, and 20 by
    // two deleted folders, one in A and one in B. Folder 20 has a subfolder of its own, so
    // renumbering it has to reach its children as well.
    b.put(0, concat({short_entry("A          ", 0x10, 10, 0), deleted(short_entry("B          ", 0x10, 11, 0)),
                     short_entry("C          ", 0x10, 12, 0), short_entry("TOP     TXT", 0x20, 30, 3)}));
    b.put(10, concat({dir_head(10, 0), short_entry("F       TXT", 0x20, 21, 3), deleted(short_entry("X          ", 0x10, 20, 0))}));
    b.put(11, concat({dir_head(11, 0), deleted(short_entry("X          ", 0x10, 20, 0)), short_entry("G       TXT", 0x20, 22, 3)}));
    b.put(12, concat({dir_head(12, 0), short_entry("H       TXT", 0x20, 21, 3), deleted(short_entry("K       TXT", 0x20, 23, 3))}));
    b.put(20, concat({dir_head(20, 10), short_entry("SUB        ", 0x10, 24, 0), short_entry("I       TXT", 0x20, 25, 3)}));
    b.put(24, concat({dir_head(24, 20), short_entry("J       TXT", 0x20, 26, 3)}));
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    // The fields that the duplicate pass can change or that show which item was kept. Both IDs are
    // included, so the new numbers must agree too.
    typedef std::tuple<int64_t, int64_t, std::string, bool, bool, int32_t> Row;
    const auto rows = [](const RVFoundFileList &items) {
        std::vector<Row> out;
        for (const auto &i : items) {
            out.emplace_back(i->ID, i->ParentID, i->Name, i->IsDeleted, i->Selected, i->Corrupted);
            EXPECT_EQ(i->Parent, nullptr) << i->Name;
        }
        return out;
    };
    // Both ways have to start from the same counter value, or the new IDs would differ though the
    // results are otherwise equal. It is therefore saved here and put back between the two runs.
    const int64_t synthetic = next_synthetic_id;
    Walked w = walk(*v.partition);
    ASSERT_EQ(w.result, 0);
    const std::vector<Row> walked = rows(*w.items);
    next_synthetic_id = synthetic;
    // The long way round: read the whole tree from the root, then run the pass over the finished
    // list.
    FATUtils::FileList tree = FATUtils::ReadDirectory(FATUtils::GetRootDirectory(*v.partition), *v.partition, true,
                                                      false, FATUtils::FileList());
    FATUtils::RemoveDuplicates(*tree, FATUtils::DUPLICATES_ACROSS_FOLDERS);
    EXPECT_EQ(walked, rows(*tree));
    // Rules out two lists that agree only because both are nearly empty. The root has four entries
    // and A, B and C have two each, ten before anything in folder 20 is counted.
    EXPECT_GE(walked.size(), 10u);
    // New IDs are taken downwards from the counter, so a lower value shows that at least one was
    // used.
    EXPECT_LT(next_synthetic_id, synthetic); // the shared IDs were renumbered
}

// When two deleted folders name one cluster, neither may lose its content: the folder is listed
// under both, and each copy gets an ID of its own.
TEST(FatWalk, SharedClustersInDifferentFoldersKeepTheirChildren)
{
    // a/x and b/x: two deleted folders naming cluster 20, which holds f.txt.
    fatimg::VolumeBuilder b(true, 100);
    b.chain({10});
    b.chain({11});
    b.put(0, concat({short_entry("A          ", 0x10, 10, 0), short_entry("B          ", 0x10, 11, 0)}));
    b.put(10, concat({dir_head(10, 0), deleted(short_entry("XX         ", 0x10, 20, 0))}));
    b.put(11, concat({dir_head(11, 0), deleted(short_entry("XX         ", 0x10, 20, 0))}));
    // The ".." entry names cluster 10, so by its own record the folder belongs to a/. The copy
    // under b/ must be whole all the same.
    b.put(20, concat({dir_head(20, 10), short_entry("F       TXT", 0x20, 21, 3), short_entry("SUB        ", 0x10, 22, 0)}));
    b.put(22, concat({dir_head(22, 20), short_entry("G       TXT", 0x20, 23, 3)}));
    b.put(21, {'f', 'f', 'f'});
    b.put(23, {'g', 'g', 'g'});
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    Walked w = walk(*v.partition);
    ASSERT_EQ(w.result, 0);
    const std::set<std::string> want{"a", "b", "a/x", "b/x", "a/x/f.txt", "b/x/f.txt", "a/x/sub", "b/x/sub",
                                     "a/x/sub/g.txt", "b/x/sub/g.txt"};
    EXPECT_EQ(paths_of(*w.items), want);
    const auto items = by_path(*w.items);
    // One ID for both would let a single folder collect the children of the two. The children's
    // ParentID has to follow the new numbers, or the paths above would begin with "?".
    EXPECT_NE(items.at("a/x")->ID, items.at("b/x")->ID);
    EXPECT_NE(items.at("a/x")->ID, 20);

    // The result tree and its copy keep both folders whole.
    rvtest::TempDir target;
    // The same property seen through the tree and the copy: each of the four files must be written
    // with its bytes, once under each parent.
    EXPECT_EQ(copy_out(*w.items, target.path()), 0u);
    for (const char *path : {"a/x/f.txt", "b/x/f.txt"})
        EXPECT_EQ(rvtest::read_file(target.file(std::string("found/") + path)), (Bytes{'f', 'f', 'f'})) << path;
    for (const char *path : {"a/x/sub/g.txt", "b/x/sub/g.txt"})
        EXPECT_EQ(rvtest::read_file(target.file(std::string("found/") + path)), (Bytes{'g', 'g', 'g'})) << path;
}

// Loops in the directory tree: the walk must list a folder entry that leads back to a folder
// already open, but not go into it again.
TEST(FatWalk, FoldersThatLeadBackAndEmptyFolders)
{
    fatimg::VolumeBuilder b(true, 100);
    b.chain({10});
    b.chain({11});
    b.chain({12});
    // Cluster 12 is in use but never written, so empty/ has no "." and ".." entries to show that
    // it is a folder.
    b.put(0, concat({short_entry("A          ", 0x10, 10, 0), short_entry("EMPTY      ", 0x10, 12, 0)}));
    // a/b/back names a again, a/self names a itself.
    b.put(10, concat({dir_head(10, 0), short_entry("B          ", 0x10, 11, 0), short_entry("SELF       ", 0x10, 10, 0)}));
    b.put(11, concat({dir_head(11, 10), short_entry("BACK       ", 0x10, 10, 0), short_entry("F       TXT", 0x20, 13, 1)}));
    b.chain({13});
    // empty/ names cluster 12, which holds zeros.
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    Walked w = walk(*v.partition);
    ASSERT_EQ(w.result, 0);
    // Each folder read once: nothing below self/ or back/.
    std::multiset<std::string> names;
    for (const auto &i : *w.items)
        names.insert(i->Name);
    // A multiset, so that a second reading of a/ would show as a repeated b, self or f.txt.
    EXPECT_EQ(names, (std::multiset<std::string>{"a", "empty", "b", "self", "back", "f.txt"}));
    // Only the folder without a proper head counts as corrupted. The entries that lead back name a
    // valid folder and keep 0.
    for (const auto &i : *w.items)
        EXPECT_EQ(i->Corrupted, i->Name == "empty" ? 1 : 0) << i->Name;
}

// Cross-linked folders: every entry of each level names the next level's
// one cluster. Read each time it is named, the tree would have 14^8 folders.
TEST(FatWalk, CrossLinkedFoldersAreNotReadWithoutEnd)
{
    // Fourteen entries and the two of dir_head are 16 times 32 bytes, which fills one 512-byte
    // cluster exactly.
    const int levels = 8, fanOut = 14;
    fatimg::VolumeBuilder b(true, 100);
    // Makes the entries of one level, all naming the same cluster. fanOut needs no capture, being
    // a const int with a constant value.
    auto level = [](uint32_t cluster) {
        Bytes entries;
        for (int j = 0; j < fanOut; j++)
            entries = concat({entries, short_entry("D" + std::to_string(j) + "         ", 0x10, cluster, 0)});
        return entries;
    };
    b.put(0, level(10));
    for (int k = 0; k < levels; k++) {
        b.chain({10u + k});
        // Folder 10 + k names 11 + k, down to cluster 17, whose entries name the unwritten cluster
        // 50. The ".." entry points one level up, and to 0 in the first folder.
        b.put(10 + k, concat({dir_head(10 + k, k == 0 ? 0 : 9 + k), level(k + 1 < levels ? 11 + k : 50)}));
    }
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    Walked w = walk(*v.partition);
    ASSERT_EQ(w.result, 0);
    // Each folder's items at most four times over.
    EXPECT_GE(w.items->size(), static_cast<size_t>(fanOut * levels));
    EXPECT_LE(w.items->size(), static_cast<size_t>(fanOut + 4 * fanOut * levels));
}

// Calls ReadDirectory directly with folders it can get nothing from. Each time it answers with an
// empty list and not a null one, so a caller can go through the result without a check.
TEST(FatWalk, AllZeroFolderIsEmpty)
{
    fatimg::VolumeBuilder b(true, 100);
    b.chain({10});
    b.put(0, short_entry("A          ", 0x10, 10, 0));
    b.put(10, dir_head(10, 0));
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    boost::shared_ptr<RVFileDescriptor> folder(new RVFileDescriptor());
    folder->IsDirectory = true;
    folder->Name = "zeros";
    // Nothing was written to cluster 50, so this one extent of 512 bytes reads as zeros.
    folder->AddDataBlock(static_cast<int64_t>(b.offset_of(50)), 512, v.disk.disk());
    // Has to exist before the call, so that the message is caught.
    rvtest::LogCapture log;
    FATUtils::FileList out = FATUtils::ReadDirectory(folder, *v.partition, true, false, FATUtils::FileList());
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(log.contains(">>> FATUtils::ReadDirectory: empty directory"));

    // A folder that is no folder, and one without extents, give nothing.
    folder->IsDirectory = false;
    EXPECT_TRUE(FATUtils::ReadDirectory(folder, *v.partition, true, false, FATUtils::FileList())->empty());
    folder->IsDirectory = true;
    // The folder flag is set again first, so this call shows the effect of the missing extents
    // alone.
    folder->DataBlocks.clear();
    EXPECT_TRUE(FATUtils::ReadDirectory(folder, *v.partition, true, false, FATUtils::FileList())->empty());

    // Without the boot sector's geometry there is no root: a failure.
    fatimg::MemoryVolume blank(Bytes(1 << 16, 0), UP_FAT32);
    EXPECT_EQ(blank.partition->Init(), -1);
    // A walk that fails must leave the caller's list pointer as it was, here null.
    FATUtils::FileList untouched;
    EXPECT_EQ(FATUtils::FindFAT32DeletedFiles(*blank.partition, untouched), -1);
    EXPECT_FALSE(untouched);
}

// Fixed-seed mutations of directory clusters and of the FAT, loops
// included: the walk ends, and every item it gives has readable extents.
TEST(FatWalk, MutatedDirectoriesAndChains)
{
    fatimg::VolumeBuilder b(true, 64);
    // The file on 13, 14 and 15 has 1400 bytes, which needs three clusters of 512.
    b.chain({10, 11});
    b.chain({12});
    b.chain({13, 14, 15});
    b.put(0, concat({short_entry("A          ", 0x10, 10, 0), long_entries(u"长文件名 long.txt", "LONGFI~1TXT"),
                     short_entry("LONGFI~1TXT", 0x20, 13, 1400), deleted(short_entry("DEL        ", 0x10, 20, 0))}));
    b.put(10, concat({dir_head(10, 0), short_entry("B          ", 0x10, 12, 0), short_entry("X       BIN", 0x20, 13, 9)}));
    // Folder 12 names folder 10 again, so the tree has a loop even before a byte is changed.
    b.put(12, concat({dir_head(12, 10), short_entry("A          ", 0x10, 10, 0)}));
    b.put(20, concat({dir_head(20, 0), short_entry("Y       BIN", 0x20, 21, 600)}));
    const Bytes base = b.image();
    // The FAT begins behind 32 reserved sectors of 512 bytes.
    const uint64_t fat = 32 * 512;
    const uint64_t data = b.offset_of(2);
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(20261216);
    for (int round = 0; round < 300; round++) {
        Bytes image = base;
        // Each round starts from the untouched image and changes 1 to 24 bytes, so damage does not
        // add up from round to round.
        const int flips = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < flips; i++) {
            // About one change in four hits the FAT, at the low byte of the entry of a cluster
            // from 2 to 25. That turns a free entry into a link to any number up to 255, inside or
            // outside the 64 clusters. The rest fall anywhere in the data of those 24 clusters,
            // folders included.
            const uint32_t where = rng() % 4;
            uint64_t at;
            if (where == 0) // FAT entries of the clusters in use, so chains loop and leave the volume
                at = fat + 4 * (2 + rng() % 24);
            else
                at = data + rng() % (24 * 512);
            image[static_cast<size_t>(at)] = static_cast<uint8_t>(rng());
        }
        fatimg::MemoryVolume v(image, UP_FAT32);
        ASSERT_EQ(v.partition->Init(), 0);
        Walked w = walk(*v.partition);
        ASSERT_EQ(w.result, 0);
        for (const auto &item : *w.items) {
            // The volume has 64 clusters, so an item with many more extents than that would mean a
            // looping chain was followed more than once round.
            ASSERT_LE(item->DataBlocks.size(), 70u);
            for (const auto &block : item->DataBlocks) {
                // The cast to a reference throws if an extent is of another type, which fails the
                // test as well.
                const auto &e = dynamic_cast<const RVCommonDataBlock &>(*block);
                ASSERT_GE(e.mOffset, 0);
                // The end of the extent counts, not just its start: a block that begins inside the
                // image but runs past it could not be read.
                ASSERT_LE(static_cast<uint64_t>(e.mOffset + e.mSize), image.size()) << item->Name;
            }
        }
    }
}

// The deleted FAT32 folder whose entry lost the high half of its cluster.
TEST(FatWalk, DeletedFolderFoundAboveSixteenBits)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    // One sector per cluster gives an 80 MiB volume about 160000 clusters, enough to have numbers
    // above 2 * 65536.
    const fatimg::Image image = fatimg::make_image(dir.file("big.img"), 80, 32, "-s 1", false);
    ASSERT_TRUE(image.ok);
    uint64_t dataStart, fatStart;
    uint32_t rootCluster;
    {
        // Opened only to learn the geometry and closed at the end of this block. The image file is
        // patched afterwards and opened afresh for the walk.
        fatimg::Volume v = fatimg::open_volume(image);
        ASSERT_EQ(v.initResult, 0);
        ASSERT_GT(v.partition->maxCluster, 135732u + 10);
        dataStart = v.partition->dataStart;
        fatStart = 512ull * v.partition->reservedSectors;
        rootCluster = v.partition->rootCluster;
    }
    // Cluster numbers start at 2, so cluster 2 is the first of the data area.
    auto cluster_at = [dataStart](uint32_t c) { return dataStart + (c - 2) * 512ull; };
    // A FAT32 entry stores the cluster in two 16-bit halves. With the high half lost, 135732 reads
    // as 4660, because 135732 = 2 * 65536 + 4660. The candidates are the numbers with the same low
    // half: 70196, the decoy, comes before the right one.
    const uint32_t recorded = 4660, real = 4660 + 2 * 65536, decoy = 4660 + 65536;
    // The folder's entry in the root names 4660, a cluster a live file holds.
    Bytes entry = deleted(short_entry("XPHOTOS    ", 0x10, recorded, 0));
    drivertest::patch_file(image.path, cluster_at(rootCluster), entry);
    // An end-of-chain mark in the FAT makes cluster 4660 a cluster in use, as if a live file had
    // taken it.
    Bytes eoc(4);
    put_le32(eoc.data(), 0x0FFFFFFF);
    drivertest::patch_file(image.path, fatStart + 4 * recorded, eoc);
    // The decoy is a folder of another creation time.
    Bytes decoyHead = dir_head(decoy, 0);
    // Offset 16 of an entry is its creation date, here that of the "." entry. The decoy is a
    // well-formed folder, so only this date tells it from the one the root entry describes.
    put_le16(&decoyHead[16], fatimg::fat_date(2001, 1, 1));
    drivertest::patch_file(image.path, cluster_at(decoy), decoyHead);
    // The right folder keeps the date that dir_head and short_entry give by default, and holds one
    // deleted file in the cluster behind it.
    drivertest::patch_file(image.path, cluster_at(real),
                           concat({dir_head(real, 0), deleted(short_entry("XIMG    JPG", 0x20, real + 1, 5))}));
    drivertest::patch_file(image.path, cluster_at(real + 1), {'h', 'e', 'l', 'l', 'o'});

    fatimg::Volume v = fatimg::open_volume(image);
    ASSERT_EQ(v.initResult, 0);
    testing::internal::CaptureStdout();
    Walked w = walk(*v.partition);
    // The capture ends before the first assertion, since an early return would leave stdout
    // redirected.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(w.result, 0);
    EXPECT_NE(out.find("FATUtils::FixCorruptedDir: correct dirhead found @ cluster 135732"), std::string::npos);
    const auto items = by_path(*w.items);
    ASSERT_EQ(items.count("photos"), 1u);
    // The repair changes the item's ID from 4660 to the cluster it found, so the children read
    // from there hang below it.
    EXPECT_EQ(items.at("photos")->ID, real);
    EXPECT_EQ(items.at("photos")->Corrupted, 0);
    ASSERT_EQ(items.count("photos/img.jpg"), 1u);
    EXPECT_EQ(drivertest::contents(*items.at("photos/img.jpg")), (Bytes{'h', 'e', 'l', 'l', 'o'}));

    // Above 65536 the recorded number is never searched.
    boost::shared_ptr<RVFileDescriptor> high(new RVFileDescriptor(70000, 0, true, "high", 0, 0, 0, 0, false,
                                                                   RVDataBlockList(), true));
    // Marked corrupted, so that the refusal is due to the ID of 70000 and not to a folder that
    // needs no repair.
    high->Corrupted = 1;
    EXPECT_EQ(FATUtils::FixCorruptedDir(*v.partition, high), -1);
    // The reverse case: the ID is one that could be searched, but the folder is not marked
    // corrupted, and the repair refuses it too.
    high->ID = recorded;
    high->Corrupted = 0;
    EXPECT_EQ(FATUtils::FixCorruptedDir(*v.partition, high), -1);
}

// A file to put on the volume, kept with its bytes so that the copy can be compared with them at
// the end.
struct Planted {
    std::string path; // on the volume, from the root
    Bytes bytes;
};

// Deleted files and folders made with mtools come back whole: the walk gives
// the whole tree with the deleted marks, and the copy-out writes the same bytes.
TEST(FatWalk, MtoolsVolumesComeBack)
{
    REQUIRE_FAT_TOOLS();
    struct Case {
        const char *what;
        unsigned mib;
        int bits;
        bool table;
    } cases[] = {
        {"16 MiB FAT16, no partition table", 16, 16, false},
        {"FAT32 in a partition", 64, 32, true},
    };
    for (const Case &c : cases) {
        rvtest::TempDir dir;
        const fatimg::Image image = fatimg::make_image(dir.file("v.img"), c.mib, c.bits, "", c.table);
        ASSERT_TRUE(image.ok) << c.what;
        // Parents stand before their children, because the folders are made one by one in this
        // order.
        const std::vector<std::string> folders{"/Projects", "/Projects/2021 报告", "/照片", "/照片/夏天 旅行",
                                               "/Old Stuff", "/Old Stuff/inner box"};
        for (const std::string &f : folders)
            ASSERT_EQ(fatimg::mmd(image, f), 0) << f;
        // Three groups with different ends: kept stays live, removed is deleted file by file, and
        // inTree goes with its folder when that is deleted as a tree.
        const std::vector<Planted> kept{{"/Projects/plan.txt", rvtest::pattern_bytes(3000, 1)},
                                        {"/照片/夏天 旅行/海边.jpg", rvtest::pattern_bytes(40000, 2)}};
        const std::vector<Planted> removed{
            {"/Projects/2021 报告/年度总结 final version.docx", rvtest::pattern_bytes(25000, 3)},
            {"/照片/夏天 旅行/日落 at the beach, 2021.jpg", rvtest::pattern_bytes(70001, 4)},
            {"/README.TXT", rvtest::pattern_bytes(10, 5)},
        };
        const std::vector<Planted> inTree{{"/Old Stuff/a letter to a friend.txt", rvtest::pattern_bytes(1234, 6)},
                                          {"/Old Stuff/inner box/数据.bin", rvtest::pattern_bytes(9000, 7)}};
        for (const auto *list : {&kept, &removed, &inTree})
            for (const Planted &p : *list)
                ASSERT_EQ(fatimg::put_file(image, p.path, p.bytes), 0) << p.path;
        for (const Planted &p : removed)
            ASSERT_EQ(fatimg::mdel(image, p.path), 0) << p.path;
        ASSERT_EQ(fatimg::mdeltree(image, "/Old Stuff"), 0);
        // Taken after the last change made on purpose. The same sum at the end shows that neither
        // the walk nor the copy wrote to the source.
        const std::string before = rvtest::sha256_of(image.path);

        fatimg::Volume v = fatimg::open_volume(image);
        ASSERT_EQ(v.initResult, 0) << c.what;
        Walked w = walk(*v.partition);
        ASSERT_EQ(w.result, 0) << c.what;
        // A deleted 8.3-only name has lost its first letter.
        std::set<std::string> want{"eadme.txt"};
        for (const std::string &f : folders)
            want.insert(f.substr(1));
        for (const auto *list : {&kept, &removed, &inTree})
            for (const Planted &p : *list)
                if (p.path != "/README.TXT")
                    want.insert(p.path.substr(1));
        EXPECT_EQ(paths_of(*w.items), want) << c.what;
        const auto items = by_path(*w.items);
        EXPECT_TRUE(items.at("Old Stuff")->IsDeleted) << c.what;
        EXPECT_TRUE(items.at("Old Stuff/inner box/数据.bin")->IsDeleted) << c.what;
        EXPECT_FALSE(items.at("Projects/plan.txt")->IsDeleted) << c.what;
        EXPECT_TRUE(items.at("Projects")->Selected) << c.what;
        EXPECT_FALSE(items.at("照片/夏天 旅行/海边.jpg")->Selected) << c.what;

        // The driver's choice: deleted items and the folders that lead to them.
        rvtest::TempDir target;
        // The live files plan.txt and 海边.jpg are neither deleted nor selected, so they stay out.
        // Their folders are selected and come along.
        EXPECT_EQ(copy_out(*w.items, target.path(),
                           [](const RVFileDescriptor &i) { return (i.IsDeleted || i.Selected) && i.Corrupted == 0; }),
                  0u)
            << c.what;
        std::vector<Planted> back = inTree;
        back.insert(back.end(), removed.begin(), removed.end());
        // README.TXT is the last element of removed, so it is also the last one here. An entry
        // added behind it in that list would get the wrong path.
        back.back().path = "/eadme.txt";
        // The exact number of files shows that nothing extra was copied, which the comparison by
        // path below would not notice.
        size_t files = 0;
        for (boost::filesystem::recursive_directory_iterator it(target.path()), end; it != end; ++it)
            files += boost::filesystem::is_regular_file(it->path()) ? 1 : 0;
        EXPECT_EQ(files, back.size()) << c.what;
        for (const Planted &p : back)
            EXPECT_EQ(rvtest::read_file(target.path() + "/found" + p.path), p.bytes) << c.what << " " << p.path;
        EXPECT_EQ(before, rvtest::sha256_of(image.path)) << c.what;
    }
}

// Long names that are no safe file names land inside the target, and equal
// names do not overwrite each other.
TEST(FatWalk, HostileNamesStayInsideTheTarget)
{
    fatimg::VolumeBuilder b(true, 100);
    // Two names that climb or contain separators, one with control characters, a pair of equal
    // names, and the two that mean the folder itself and its parent.
    const std::vector<std::u16string> names{u"../../escape.txt", u"a/b/c.txt", u"ctl\u0001\u001f.txt", u"same.txt",
                                            u"same.txt", u"..", u"."};
    Bytes root;
    std::vector<Bytes> contents;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string name11 = "F" + std::to_string(i) + "      BIN";
        const uint32_t cluster = 10 + static_cast<uint32_t>(i);
        // Each file has its own length, 300 to 306 bytes, and its own pattern, so its content
        // alone identifies it. All fit in one cluster.
        contents.push_back(rvtest::pattern_bytes(300 + i, static_cast<uint32_t>(i)));
        b.put(cluster, contents.back());
        root = concat({root, deleted(long_entries(names[i], name11)),
                       deleted(short_entry(name11, 0x20, cluster, static_cast<uint32_t>(contents.back().size())))});
    }
    b.put(0, root);
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    Walked w = walk(*v.partition);
    ASSERT_EQ(w.result, 0);
    ASSERT_EQ(w.items->size(), names.size());

    // The target is a folder inside the one that is searched afterwards. A file that followed
    // "../../" up from target/found would land in outer, where the loop below finds it.
    rvtest::TempDir outer;
    const std::string target = outer.file("target");
    EXPECT_EQ(copy_out(*w.items, target), 0u);
    // The names written are left open; only the contents count. If one same.txt had overwritten
    // the other, one content would be missing here.
    std::multiset<Bytes> copied;
    for (boost::filesystem::recursive_directory_iterator it(outer.path()), end; it != end; ++it) {
        if (!boost::filesystem::is_regular_file(it->path()))
            continue;
        // rfind with position 0 tests for a prefix: each file's path must begin with the target
        // folder.
        EXPECT_EQ(it->path().string().rfind(target + "/", 0), 0u) << it->path();
        copied.insert(rvtest::read_file(it->path().string()));
    }
    EXPECT_EQ(copied, std::multiset<Bytes>(contents.begin(), contents.end()));
}

} // namespace

namespace {

// A name of count characters: Chinese and Latin letters, ending ".docx".
std::u16string long_name(size_t count)
{
    std::u16string name = u"季度报告";
    // The letters follow the position, so the first one added, at index 4, is "e". A 13-character
    // piece that is lost or out of place therefore shows in the name. The 5 leaves room for
    // ".docx"; a count below 9 would still give 9 characters.
    while (name.size() + 5 < count)
        name.push_back(static_cast<char16_t>(u'a' + name.size() % 26));
    return name + u".docx";
}

std::string utf8_of(const std::u16string &text)
{
    return LongNameToLocal(text);
}

} // namespace

// The entries of one name may straddle two clusters of a folder that do not
// follow each other on disk (or, in a head that format recovery found, two
// sectors kept as separate extents): the name comes back whole, live or
// deleted, up to 20 entries (255 characters, sequence numbers to 20).
TEST(FatWalk, LongNamesAcrossTheClustersOfAFolder)
{
    // One long-name entry holds 13 characters, so 199 characters need 16 entries and 255 need 20.
    // 208 is 16 * 13 exactly, a name that fills its last entry with no terminator. With 16 of 16
    // or 20 of 20 in the first cluster, only the short entry is left for the second.
    struct Case {
        const char *what;
        size_t characters;
        size_t inFirstCluster; // long-name entries before the cluster's end
        bool deletedName;
    } cases[] = {
        {"199 characters, 16 entries, 9 in the first cluster, deleted", 199, 9, true},
        {"199 characters, 16 entries, 9 in the first cluster, live", 199, 9, false},
        {"255 characters, 20 entries, 1 in the first cluster, live", 255, 1, false},
        {"255 characters, 20 entries, 17 in the first cluster, deleted", 255, 17, true},
        {"255 characters, 20 entries, all in the first cluster, live", 255, 20, false},
        {"208 characters, 16 entries, 16 in the first cluster, deleted", 208, 16, true},
    };
    for (const Case &c : cases) {
        const std::u16string name = long_name(c.characters);
        // 1 KiB clusters (32 entries); the root is clusters 2 and 9.
        fatimg::VolumeBuilder b(true, 64, 2);
        b.chain({2, 9});
        b.chain({30});
        // On disk the long-name entries stand in front of the short entry they belong to, and the
        // short entry carries cluster and size.
        Bytes entries = concat({long_entries(name, "QUARTE~1DOC"), short_entry("QUARTE~1DOC", 0x20, 30, 100)});
        if (c.deletedName)
            entries = drivertest::deleted_entries(entries);
        // Rounds up: (199 + 12) / 13 = 16. One more entry is the short one.
        const size_t slots = (c.characters + 12) / 13;
        ASSERT_EQ(entries.size(), (slots + 1) * 32) << c.what;
        // Fillers take the slots before the name, so that exactly inFirstCluster of its entries
        // fit: with 9 there are 23 fillers and 23 + 9 = 32.
        const size_t start = 32 - c.inFirstCluster;
        Bytes root;
        for (uint32_t i = 0; i < start; i++) {
            root = concat({root, short_entry("F" + std::to_string(100 + i) + "    TXT", 0x20, 32 + i, 10)});
            // Each filler is a live file on a cluster of its own, so none is taken for a duplicate
            // of another.
            b.chain({32 + i});
        }
        b.chain({31});
        const Bytes first(entries.begin(), entries.begin() + static_cast<long>(32 * c.inFirstCluster));
        const Bytes second(entries.begin() + static_cast<long>(32 * c.inFirstCluster), entries.end());
        b.put(2, concat({root, first}));
        // A live file behind the name shows that reading goes on correctly after the pieces are
        // joined.
        b.put(9, concat({second, short_entry("AFTER   TXT", 0x20, 31, 10)}));
        fatimg::MemoryVolume v(b.image(), UP_FAT32);
        ASSERT_EQ(v.partition->Init(), 0) << c.what;

        // The walk of undelete and of a found partition.
        Walked w = walk(*v.partition);
        ASSERT_EQ(w.result, 0) << c.what;
        const auto items = by_path(*w.items);
        ASSERT_EQ(items.count(utf8_of(name)), 1u) << c.what << ": " << ::testing::PrintToString(paths_of(*w.items));
        EXPECT_EQ(items.at(utf8_of(name))->IsDeleted, c.deletedName) << c.what;
        EXPECT_EQ(items.at(utf8_of(name))->ID, 30) << c.what;
        EXPECT_EQ(items.count("after.txt"), 1u) << c.what;
        EXPECT_EQ(items.count("f100.txt"), start > 0 ? 1u : 0u) << c.what;
        // The fillers, the long-named file and after.txt. A piece of the name taken for an item of
        // its own would raise the count.
        EXPECT_EQ(w.items->size(), start + 2) << c.what;

        RVDirTreeList trees;
        // The recovery of a lost partition builds trees instead of a list, and must join the name
        // in the same way.
        ASSERT_EQ(FATUtils::PartRecoverFAT32(*v.partition, trees), 0) << c.what;
        ASSERT_FALSE(trees.empty());
        bool found = false;
        for (const auto &entry : trees.front()->mFilMap)
            found = found || entry.second->Name == utf8_of(name);
        EXPECT_TRUE(found) << c.what << ": lost-partition tree";
    }
}

// A folder known only by its first cluster (a head format recovery found, a
// deleted folder whose chain is gone) whose last name runs on into the cluster
// behind: the name is completed from there when its entries agree (checksum).
TEST(FatWalk, LongNamesRunningPastTheOnlyKnownClusterOfAFolder)
{
    const std::u16string name = long_name(230);
    // 230 characters take 18 long-name entries, and the short entry makes 19.
    const Bytes nameEntries = concat({long_entries(name, "QUARTE~1DOC"), short_entry("QUARTE~1DOC", 0x20, 50, 9)});
    struct Case {
        const char *what;
        bool formatRecovery; // else a deleted folder in undelete
        bool deletedName;
        bool otherNameBehind; // the cluster behind holds another name's entries
    } cases[] = {
        {"format recovery's head, live name", true, false, false},
        {"format recovery's head, deleted name", true, true, false},
        {"deleted folder, deleted name", false, true, false},
        {"format recovery's head, another name behind", true, false, true},
        {"deleted folder, another name behind", false, true, true},
    };
    for (const Case &c : cases) {
        fatimg::VolumeBuilder b(true, 64, 2);
        // The head's two entries and 20 fillers take 22 of the 32 slots in cluster 12. Ten of the
        // long-name entries fit there; the other eight and the short entry fall into cluster 13.
        Bytes entries = dir_head(12, 0);
        for (uint32_t i = 0; i < 20; i++) {
            entries = concat({entries, short_entry("G" + std::to_string(10 + i) + "     TXT", 0x20, 20 + i, 10)});
            b.chain({20 + i});
        }
        Bytes named = nameEntries;
        // Keeps the ten entries in cluster 12, but cluster 13 begins with a full set for the same
        // text under another short name. Long-name entries carry a checksum of their short name,
        // so the two must not be joined.
        if (c.otherNameBehind)
            named = concat({Bytes(nameEntries.begin(), nameEntries.begin() + 32 * 10),
                            long_entries(long_name(230), "OTHERN~1DOC"), short_entry("OTHERN~1DOC", 0x20, 51, 9)});
        if (c.deletedName || !c.formatRecovery)
            named = drivertest::deleted_entries(named);
        entries = concat({entries, named});
        // Makes sure that the entries do run past the first cluster, without which the case would
        // test nothing.
        ASSERT_GT(entries.size(), 1024u);
        // Cluster 12 gets no chain, so nothing in the FAT says that 13 belongs to the folder.
        b.put(12, Bytes(entries.begin(), entries.begin() + 1024));
        b.put(13, Bytes(entries.begin() + 1024, entries.end()));
        if (!c.formatRecovery)
            b.put(0, deleted(short_entry("XOLD       ", 0x10, 12, 0)));
        fatimg::MemoryVolume v(b.image(), UP_FAT32);
        ASSERT_EQ(v.partition->Init(), 0) << c.what;
        FATUtils::FileList items;
        if (c.formatRecovery) {
            // With the FAT marked unusable, as after a format, the folder is known only by the
            // extent given to it below: the 1024 bytes of cluster 12.
            v.partition->fatUsable = 0;
            boost::shared_ptr<RVFileDescriptor> head(
                new RVFileDescriptor(12, 0, true, "fatdir", 1024, 0, 0, 0, false, RVDataBlockList(), false));
            head->AddDataBlock(static_cast<int64_t>(b.offset_of(12)), 1024, v.partition->mpDisk);
            items = FATUtils::ReadDirectory(head, *v.partition, false, false, FATUtils::FileList());
        } else {
            ASSERT_EQ(walk(*v.partition).result, 0) << c.what;
            items = walk(*v.partition).items;
        }
        ASSERT_TRUE(items) << c.what;
        std::set<std::string> names;
        for (const auto &i : *items)
            names.insert(i->Name);
        std::set<std::string> want;
        for (int i = 10; i < 30; i++)
            want.insert("g" + std::to_string(i) + ".txt");
        // In undelete the walk starts at the root, so the deleted folder is an item too.
        // ReadDirectory on a head lists only what is inside.
        if (!c.formatRecovery)
            want.insert("old");
        // When the entries behind do not agree, the name must be missing altogether: neither the
        // ten pieces alone nor a mixture may become an item.
        if (!c.otherNameBehind)
            want.insert(utf8_of(name));
        EXPECT_EQ(names, want) << c.what;
    }
}
