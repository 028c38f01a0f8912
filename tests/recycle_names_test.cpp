/*
 * Checks how index records are read and how a tree gives recycled files their old names back,
 * without any file system image. Records packs the index records into one byte array, a memory
 * disk is made from it, and index_node ties a tree node to one record by its position. The nodes
 * go into an RVDirTree, which restores the names either as part of BuildDirTree or through a
 * direct call of RestoreRecycleBinNames. The tests keep their own pointers to the nodes and read
 * the changed names and parents from them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVRecycleNames.h"
#include "tests/support/driver_support.h"
#include "tests/support/model_support.h"

namespace {

// Shared ownership lets a test go on looking at a node after inserting it, even if the tree has
// dropped it.
typedef boost::shared_ptr<RVFileDescriptor> Node;

// The fixed layout: 24 bytes of header, then room for 260 two-byte characters, 544 bytes in all.
// Zeros after the path end it.
std::vector<uint8_t> v1_record(const std::string &path)
{
    std::vector<uint8_t> r(544, 0);
    r[0] = 1;
    for (size_t i = 0; i < path.size(); i++)
        r[24 + 2 * i] = static_cast<uint8_t>(path[i]);
    return r;
}

// Version 2: the count includes the terminator; extra bytes may follow.
std::vector<uint8_t> v2_record(const std::string &path, uint32_t count, size_t extra = 0)
{
    // The size follows from the real path and not from count, so a test can pass a count that
    // contradicts the record.
    std::vector<uint8_t> r(28 + 2 * (path.size() + 1) + extra, 0);
    r[0] = 2;
    r[24] = static_cast<uint8_t>(count), r[25] = static_cast<uint8_t>(count >> 8);
    r[26] = static_cast<uint8_t>(count >> 16), r[27] = static_cast<uint8_t>(count >> 24);
    for (size_t i = 0; i < path.size(); i++)
        r[28 + 2 * i] = static_cast<uint8_t>(path[i]);
    return r;
}

// Records laid out one per 4 KiB on a memory disk.
struct Records {
    std::vector<uint8_t> bytes;
    // Offset and unpadded length of each record, in the order added; add returns the index into
    // this list.
    std::vector<std::pair<uint64_t, size_t>> at;
    // Offsets are multiples of 4096, and a record may not be longer than that, or the copy would
    // run past the end of the array.
    size_t add(const std::vector<uint8_t> &record)
    {
        const uint64_t offset = bytes.size();
        bytes.resize(offset + 4096, 0);
        std::copy(record.begin(), record.end(), bytes.begin() + static_cast<long>(offset));
        at.push_back(std::make_pair(offset, record.size()));
        return at.size() - 1;
    }
};

// Parent 0 puts the node at the top level of the tree.
Node node(int64_t id, int64_t parent, bool folder, const std::string &name)
{
    Node n(new RVFileDescriptor());
    n->ID = id, n->ParentID = parent, n->IsDirectory = folder, n->Name = name;
    return n;
}

// The node's size becomes the record's own length, without the padding, so a count reaching past
// the record can be noticed.
Node index_node(int64_t id, int64_t parent, const std::string &name, const Records &records, size_t which,
                RVDisk *disk)
{
    Node n = node(id, parent, false, name);
    n->AddDataBlock(static_cast<int64_t>(records.at[which].first), static_cast<int64_t>(records.at[which].second), disk);
    return n;
}

TEST(RecycleNames, IndexRecordLayouts)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> record;
        bool ok;
        std::string path;
    };
    // "E:\a.txt" has 8 characters, so the right count is 9 and the record has 28 + 18 = 46 bytes.
    // A count of 10 would need 48 and is refused, while 40 extra bytes do no harm. The huge count
    // guards against overflow: doubled in 32 bits and added to 28 it would wrap round to 26 and
    // seem to fit.
    const Case cases[] = {
        {"version 1", v1_record("C:\\docs\\report.txt"), true, "C:\\docs\\report.txt"},
        {"version 2", v2_record("D:\\Users\\me\\Budget 2024.xlsx", 29), true, "D:\\Users\\me\\Budget 2024.xlsx"},
        {"version 2, bytes after the name", v2_record("E:\\a.txt", 9, 40), true, "E:\\a.txt"},
        {"version 2, count past the record", v2_record("E:\\a.txt", 10), false, ""},
        {"version 2, count of zero", v2_record("E:\\a.txt", 0), false, ""},
        {"version 2, huge count", v2_record("E:\\a.txt", 0xFFFFFFFFu), false, ""},
        {"too short for any layout", std::vector<uint8_t>(20, 0), false, ""},
    };
    Records records;
    for (const Case &c : cases)
        records.add(c.record);
    // The disk is made after the last record was added, because add enlarges the array and may
    // move it.
    rvtest::MemoryDisk disk(records.bytes);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        Node n = index_node(5, 1, "$IX.txt", records, i, disk.disk());
        std::string path;
        EXPECT_EQ(ReadRecycledPath(*n, path), cases[i].ok) << cases[i].what;
        // A refused record must leave the path empty as well as return false.
        EXPECT_EQ(path, cases[i].path) << cases[i].what;
    }
}

// A tree as the drivers give it: a recycle folder with two user folders
// (SIDs), and an ordinary folder of the user's own.
TEST(RecycleNames, PairsOnlyWithinOneRecycleFolder)
{
    Records records;
    const size_t report = records.add(v1_record("C:\\docs\\report.txt"));
    const size_t budget = records.add(v2_record("C:\\x\\budget.xlsx", 17));
    const size_t other = records.add(v2_record("C:\\y\\other.txt", 15));
    const size_t again = records.add(v2_record("C:\\old\\report.txt", 18));
    const size_t inventory = records.add(v2_record("C:\\z\\wrong.txt", 15));
    rvtest::MemoryDisk disk(records.bytes);

    RVDirTree tree;
    tree.mName = "T";
    tree.mRoot->Name = "T";
    // The folder's name is written in mixed case here and in capitals in the later tests; both
    // count as a recycle folder.
    Node bin = node(10, 0, true, "$Recycle.Bin");
    Node sidA = node(11, 10, true, "S-1-5-21-A");
    Node sidB = node(12, 10, true, "S-1-5-21-B");
    Node docs = node(20, 0, true, "docs");
    Node rReport = node(30, 11, false, "$RAB12.txt");
    Node iReport = index_node(31, 11, "$IAB12.txt", records, report, disk.disk());
    Node rBudget = node(32, 12, false, "$RCD34.xlsx");
    Node iBudget = index_node(33, 12, "$ICD34.xlsx", records, budget, disk.disk());
    // "$I" of one user folder and "$R" of the other do not pair.
    Node rLonely = node(34, 11, false, "$REF56.txt");
    Node iLonely = index_node(35, 12, "$IEF56.txt", records, other, disk.disk());
    // Restores to a name the recycle folder holds already.
    Node rAgain = node(36, 12, false, "$RGH78.txt");
    Node iAgain = index_node(37, 12, "$IGH78.txt", records, again, disk.disk());
    // The user's own files outside the recycle folder.
    Node userIndex = index_node(40, 20, "$Inventory.xlsx", records, inventory, disk.disk());
    Node userR = node(41, 20, false, "$Inventory.xlsx");
    // Together with "$Inventory.xlsx" this would be a perfect pair, with "nventory.xlsx" in common
    // and a readable record naming "wrong.txt". Only its place outside the bin keeps the two as
    // they are.
    userR->Name = "$Rnventory.xlsx";
    for (const Node &n : {bin, sidA, sidB, docs, rReport, iReport, rBudget, iBudget, rLonely, iLonely, rAgain, iAgain,
                          userIndex, userR})
        tree.Insert(n);
    // Building the tree also restores the names, so no separate call is made here.
    ASSERT_EQ(tree.BuildDirTree(), 0);

    EXPECT_EQ(bin->Name, "回收站");
    // Both complete pairs moved up from their user folders into the bin and their index nodes are
    // gone. "$RGH78.txt" would become a second "report.txt" there, so it keeps its name and its
    // index stays listed.
    EXPECT_EQ(drivertest::paths_of(tree),
              (std::vector<std::string>{"docs", "docs/$Inventory.xlsx", "docs/$Rnventory.xlsx", "回收站",
                                        "回收站/S-1-5-21-A", "回收站/S-1-5-21-A/$REF56.txt", "回收站/S-1-5-21-B",
                                        "回收站/S-1-5-21-B/$IEF56.txt", "回收站/S-1-5-21-B/$IGH78.txt",
                                        "回收站/S-1-5-21-B/$RGH78.txt", "回收站/budget.xlsx", "回收站/report.txt"}));
    EXPECT_EQ(rReport->TreePath, "/T/回收站/");
}

// Deleted short entries standing alone come without their first byte, the
// "$", and lower-cased: only such names, and only inside a recycle folder,
// pair as "$R" and "$I".
TEST(RecycleNames, ShortEntriesThatLostTheirFirstByte)
{
    struct Case {
        const char *what;
        int64_t folder; // 11: a user folder of the bin, 20: the user's own
        const char *item;
        bool itemDeleted;
        const char *index;
        bool restored;
    };
    // With the lost byte put back, "rab12cd" has eight characters and fits a short name.
    // "rab12cde" would have nine and "jpeg" is longer than three, so neither can come from a short
    // entry.
    const Case cases[] = {
        {"a file", 11, "rab12cd.jpg", true, "iab12cd.jpg", true},
        {"no extension, as a recycled folder has", 11, "rqw34er", true, "iqw34er", true},
        {"a live item keeps its name", 11, "rab12cd.jpg", false, "iab12cd.jpg", false},
        {"eight characters", 11, "rab12cde.jpg", true, "iab12cde.jpg", false},
        {"a long extension", 11, "rab12cd.jpeg", true, "iab12cd.jpeg", false},
        {"upper case is no short entry's", 11, "RAB12CD.JPG", true, "IAB12CD.JPG", false},
        {"outside the bin", 20, "rab12cd.jpg", true, "iab12cd.jpg", false},
    };
    Records records;
    const size_t photo = records.add(v1_record("C:\\photos\\photo.jpg"));
    rvtest::MemoryDisk disk(records.bytes);
    for (const Case &c : cases) {
        // The nodes are changed by a restore, so each case builds a new tree; the records are only
        // read and can be shared.
        RVDirTree tree;
        Node item = node(30, c.folder, false, c.item);
        item->IsDeleted = c.itemDeleted;
        Node index = index_node(31, c.folder, c.index, records, photo, disk.disk());
        index->IsDeleted = true;
        for (const Node &n : {node(10, 0, true, "$RECYCLE.BIN"), node(11, 10, true, "S-1-5-21-A"),
                              node(20, 0, true, "docs"), item, index})
            tree.Insert(n);
        tree.RestoreRecycleBinNames();
        EXPECT_EQ(item->Name, c.restored ? "photo.jpg" : c.item) << c.what;
        // A restored file moves from its user folder, 11, to the bin itself, 10, and its index
        // node leaves the map.
        EXPECT_EQ(item->ParentID, c.restored ? 10 : c.folder) << c.what;
        EXPECT_EQ(tree.mFilMap.count(31), c.restored ? 0u : 1u) << c.what;
    }
}

// A recycle folder under a chain of folders whose keys put every folder
// before its parent, and a loop of folders: the pair at the bottom of the
// chain gets its name back, the pair inside the loop stays as it is.
TEST(RecycleNames, LongAndLoopingParentChains)
{
    Records records;
    const size_t deep = records.add(v1_record("C:\\docs\\report.txt"));
    const size_t looped = records.add(v1_record("C:\\docs\\lost.txt"));
    rvtest::MemoryDisk disk(records.bytes);

    RVDirTree tree;
    const int64_t kBin = 10;
    // At this depth, walking up to the bin anew from each folder would take about 200 million
    // steps.
    const int64_t kChain = 20000;
    const int64_t kFirst = 1000000; // same digit count: key order is numeric order
    tree.Insert(node(kBin, 0, true, "$RECYCLE.BIN"));
    // Each folder's parent is the next higher ID and the last one, 1019999, lies in the bin. A
    // single pass in key order therefore meets each folder before it knows anything about its
    // parent.
    for (int64_t i = 0; i < kChain; i++)
        tree.Insert(node(kFirst + i, i + 1 < kChain ? kFirst + i + 1 : kBin, true, "D" + std::to_string(i)));
    // The pair lies in the folder farthest from the bin, 20000 steps below it.
    Node rDeep = node(500, kFirst, false, "$RAB12.txt");
    Node iDeep = index_node(501, kFirst, "$IAB12.txt", records, deep, disk.disk());
    // 600 and 601 are each other's parent.
    Node loopA = node(600, 601, true, "A");
    Node loopB = node(601, 600, true, "B");
    Node rLoop = node(602, 600, false, "$RCD34.txt");
    Node iLoop = index_node(603, 600, "$ICD34.txt", records, looped, disk.disk());
    for (const Node &n : {rDeep, iDeep, loopA, loopB, rLoop, iLoop})
        tree.Insert(n);

    // Following the parents from 600 leads to 601 and back again without reaching a root, so the
    // call has to notice the loop in order to return at all.
    tree.RestoreRecycleBinNames();

    EXPECT_EQ(rDeep->Name, "report.txt");
    // However deep it was found, the restored file is placed directly in the bin.
    EXPECT_EQ(rDeep->ParentID, kBin);
    EXPECT_EQ(tree.mFilMap.count(501), 0u);
    EXPECT_EQ(rLoop->Name, "$RCD34.txt");
    EXPECT_EQ(rLoop->ParentID, 600);
    EXPECT_EQ(tree.mFilMap.count(603), 1u);
}

} // namespace
