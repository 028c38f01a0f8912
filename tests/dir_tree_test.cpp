/*
 * Checks RVDirTree on small trees made by hand: nodes are filed with Insert, linked by
 * BuildDirTree, and then the map, links, paths and log are compared. Insert keys nodes by ID and
 * gives the loser of an ID conflict a synthetic one. BuildDirTree checks the keys, moves orphans
 * and loops into missing folders, fills in the paths and restores recycled names. The synthetic
 * counter and task_progress are shared by all trees in the process, so tests read the counter just
 * before they depend on it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "tests/support/model_support.h"

using rvtest::LogCapture;
using rvtest::MemoryDisk;

namespace {

// The test and the tree share one object, so a pointer kept here shows the ID, parent or name the
// tree later gives the node.
typedef boost::shared_ptr<RVFileDescriptor> Node;

// Makes a node that belongs to no tree yet. It names its parent only by ID; the Parent and
// Children links are left to BuildDirTree.
Node make_node(int64_t id, int64_t parent, bool folder, const std::string &name, int64_t size = 0,
               int32_t createTime = 0)
{
    Node node(new RVFileDescriptor());
    node->ID = id;
    node->ParentID = parent;
    node->IsDirectory = folder;
    node->Name = name;
    node->Size = size;
    node->CreateTime = createTime;
    return node;
}

// Keeps the tree's name and its root's name equal. With the name T, nodes directly under the root
// get the path "/T/", while the root's own path stays "/".
void name_tree(RVDirTree &tree, const std::string &name)
{
    tree.mName = name;
    tree.mRoot->Name = name;
}

// Uses find because indexing the map would add a null node for a missing ID, and BuildDirTree
// treats such an entry as a hole.
Node at(const RVDirTree &tree, int64_t id)
{
    auto found = tree.mFilMap.find(id);
    return found == tree.mFilMap.end() ? Node() : found->second;
}

// Keeps the order of the list and any repeats, since tests compare both.
std::vector<int64_t> child_ids(const RVFileDescriptor &node)
{
    std::vector<int64_t> ids;
    for (const RVFileDescriptor *child : node.GetChildren())
        ids.push_back(child->ID);
    return ids;
}

// The links after building: every node but the root hangs once under the
// node its ParentID names, and following parents ends at the root.
void expect_sound_links(const RVDirTree &tree)
{
    for (const auto &entry : tree.mFilMap) {
        const RVFileDescriptor *node = entry.second.get();
        // An ASSERT in a helper ends only the helper, so the calling test goes on with its own
        // checks.
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(entry.first, node->ID);
        for (const RVFileDescriptor *child : node->Children)
            EXPECT_NE(child, node) << node->ID << " is its own child";
        if (node == tree.mRoot.get())
            continue;
        // ParentID is read after the build, so for a node that was moved this is its missing
        // folder and not the parent it was filed with.
        const Node parent = at(tree, node->ParentID);
        ASSERT_TRUE(parent) << node->ID;
        EXPECT_EQ(node->Parent, parent.get()) << node->ID;
        // Counts how often the parent lists the node. The count must be exactly one, so this
        // helper does not fit a tree that was built twice, where children repeat.
        size_t listed = 0;
        for (const RVFileDescriptor *child : parent->Children)
            listed += child == node;
        EXPECT_EQ(listed, 1u) << node->ID;
        const RVFileDescriptor *cur = node;
        size_t steps = 0;
        // No path to the root can take more steps than there are nodes. The bound therefore ends
        // the walk when the links form a loop, and the check after it reports the node.
        while (cur != nullptr && cur != tree.mRoot.get() && steps <= tree.mFilMap.size()) {
            cur = cur->Parent;
            ++steps;
        }
        EXPECT_EQ(cur, tree.mRoot.get()) << node->ID << " does not reach the root";
    }
}

// Runs first in its process so that nothing has used the counter yet.
TEST(SyntheticIDs, CounterStartsTenToTheEighteenBelowTheTop)
{
    // This is INT64_MAX - 10^18. Missing folders count down from INT64_MAX itself, so the gap
    // keeps the two kinds of made-up IDs apart.
    EXPECT_EQ(next_synthetic_id, 8223372036854775807LL);
}

// The map sorts IDs as if they were written out, so 10 comes before 9 and 100 before 2. IDTextLess
// must give exactly the order of the texts, as the walk order and the order of children rest on
// it.
TEST(DirTree, IDsOrderAsTheirKeyTexts)
{
    // The fixed values cover texts that begin with one another (12, 120, 123, 1234), neighbours
    // around powers of ten, and INT64_MIN, whose positive counterpart does not fit in the type.
    std::vector<int64_t> ids = {0, 1, 2, 9, 10, 19, 20, 99, 100, 101, 199, 1000, 123, 1234, 12, 120,
                                -1, -2, -10, -19, -100, -9, INT64_MAX, INT64_MIN, INT64_MIN + 1,
                                8223372036854775807LL, 922337203685477580LL, 9223372036854775LL,
                                1000000000000000000LL, 999999999999999999LL};
    uint64_t seed = 12345;
    for (int i = 0; i < 200; i++) {
        // Unsigned overflow wraps by definition, and the fixed seed gives the same values on every
        // run, so a failure can be repeated.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const int64_t value = static_cast<int64_t>(seed);
        ids.push_back(value);
        // Shifting by 0 to 60 bits yields numbers of many lengths; unshifted values would nearly
        // all have 18 or 19 digits.
        ids.push_back(value >> (seed % 61));
    }
    const IDTextLess less;
    // Every pair is tried in both orders, and each ID against itself, where the answer must be
    // false for the map to work.
    for (const int64_t a : ids)
        for (const int64_t b : ids)
            ASSERT_EQ(less(a, b), IDText(a) < IDText(b)) << a << " " << b;
}

TEST(DirTree, FreshTreeHoldsOnlyItsRoot)
{
    RVDirTree tree;
    ASSERT_EQ(tree.mFilMap.size(), 1u);
    const Node root = at(tree, 0);
    ASSERT_EQ(root, tree.mRoot);
    EXPECT_EQ(root->ParentID, -1);
    EXPECT_TRUE(root->IsDirectory);
    EXPECT_TRUE(root->IsDeleted);
    EXPECT_EQ(root->Name, "");
    EXPECT_EQ(tree.mMissFolderFileCount, UINT32_MAX);
    // The first missing folder takes this ID unless a node already holds it.
    EXPECT_EQ(tree.mMissFolderID, INT64_MAX);
    EXPECT_EQ(tree.mMissFolderCount, 0);

    EXPECT_EQ(tree.BuildDirTree(), 0);
    EXPECT_EQ(root->TreePath, "/");
    // The root's ID path has two parts, and every other ID path continues it: node 20 under the
    // root is 0.0.20.
    EXPECT_EQ(root->IDPath, "0.0");
    EXPECT_EQ(tree.mFilMap.size(), 1u);
    // The root counts as one step of the progress, so even a tree without files ends at 1 of 1.
    EXPECT_EQ(task_progress.done, 1u);
    EXPECT_EQ(task_progress.total, 1u);
    EXPECT_EQ(task_progress.stage_text, "正在检查文件目录结构！");
}

TEST(DirTree, BuildRefusesAnEmptyMapAndAKeyMismatch)
{
    RVDirTree empty;
    // Removes even the root, which is the only way to an empty map, as a new tree already holds
    // one node.
    empty.mFilMap.clear();
    LogCapture log;
    EXPECT_EQ(empty.BuildDirTree(), -1);
    EXPECT_TRUE(log.contains("DirTree不包含任何文件！"));

    RVDirTree tree;
    const Node moved = make_node(5, 0, false, "x");
    tree.Insert(moved);
    // The map key stays 5 while the node now says 6. The report names the key first and then the
    // ID.
    moved->ID = 6;
    log.clear();
    EXPECT_EQ(tree.BuildDirTree(), -1);
    EXPECT_TRUE(log.contains("RVDirTree构造异常，Key检测未通过,软件逻辑错误，请联系软件开发者！(5,6)"));
}

TEST(DirTree, InsertRefusesInvalidNodes)
{
    struct Case {
        int64_t id, parent;
        const char *report;
    };
    // A node needs an ID above 0 and a ParentID of at least 0. ID 0 belongs to the root, so
    // accepting the first case would put the root at risk.
    const Case cases[] = {
        {0, 0, "一个不合法的文件被插入到文件树。 ID：0, ParentID:0"},
        {-3, 0, "一个不合法的文件被插入到文件树。 ID：-3, ParentID:0"},
        {5, -1, "一个不合法的文件被插入到文件树。 ID：5, ParentID:-1"},
        {INT64_MIN, -2, "一个不合法的文件被插入到文件树。 ID：-9223372036854775808, ParentID:-2"},
    };
    for (const Case &c : cases) {
        RVDirTree tree;
        LogCapture log;
        tree.Insert(make_node(c.id, c.parent, false, "bad"));
        EXPECT_EQ(tree.mFilMap.size(), 1u) << c.id;
        EXPECT_EQ(at(tree, 0), tree.mRoot) << c.id << ": the root stays";
        EXPECT_TRUE(log.contains(c.report)) << c.id;
    }
}

// When two nodes claim one ID, the one created later keeps it, and on equal times the newcomer
// does. The loser is not dropped: it takes the next synthetic ID and becomes a child of the
// winner.
TEST(DirTree, InsertResolvesIDConflictsByCreationTime)
{
    struct Case {
        const char *name;
        int32_t filedTime, newTime;
        bool newKeeps;
    };
    // In the last case, -5 read as unsigned would be the larger number and the filed node would
    // wrongly win.
    const Case cases[] = {
        {"new one is later", 100, 200, true},
        {"filed one is later", 200, 100, false},
        {"equal times: the filed one gives way", 150, 150, true},
        {"signed comparison", -5, 3, true},
    };
    for (const Case &c : cases) {
        RVDirTree tree;
        const Node filed = make_node(41, 0, false, "old", 10, c.filedTime);
        const Node added = make_node(41, 0, true, "new", 20, c.newTime);
        tree.Insert(filed);
        // Read before the conflict, because resolving it hands out this value and lowers the
        // counter by one.
        const int64_t synthetic = next_synthetic_id;
        LogCapture log;
        tree.Insert(added);
        const Node keeper = c.newKeeps ? added : filed;
        const Node loser = c.newKeeps ? filed : added;
        EXPECT_EQ(at(tree, 41), keeper) << c.name;
        EXPECT_EQ(keeper->ID, 41) << c.name;
        EXPECT_EQ(loser->ID, synthetic) << c.name;
        // Although it was filed under the root, the loser now names 41 as its parent.
        EXPECT_EQ(loser->ParentID, 41) << c.name;
        EXPECT_EQ(at(tree, synthetic), loser) << c.name;
        EXPECT_EQ(next_synthetic_id, synthetic - 1) << c.name;
        EXPECT_TRUE(log.contains("要插入到DirTree的文件索引已经存在!")) << c.name;
        EXPECT_TRUE(log.contains("文件记录项分配的ID不唯一，冲突的ID：41\n已有文件：old ParentID: 0 IsDeleted: 0 "
                                 "非目录\n新的文件：new ParentID: 0 IsDeleted: 0 目录\n"))
            << c.name;
    }

    // The same object twice changes nothing.
    RVDirTree tree;
    // Sameness is judged by the object, not the ID. Filing one object again must not count as a
    // conflict, or the node would lose its own ID to itself.
    const Node once = make_node(41, 0, false, "same");
    tree.Insert(once);
    const int64_t synthetic = next_synthetic_id;
    LogCapture log;
    tree.Insert(once);
    EXPECT_EQ(tree.mFilMap.size(), 2u);
    EXPECT_EQ(once->ID, 41);
    EXPECT_EQ(next_synthetic_id, synthetic);
    EXPECT_TRUE(log.contains("同一个文件记录项被多次添加到DirTree! 文件名为same ID:41"));

    // A synthetic ID that a scanned node already holds is skipped, so no
    // node is filed over another.
    RVDirTree crowded;
    // This node sits on the very ID the counter would hand out next.
    const Node squatter = make_node(next_synthetic_id, 0, false, "squatter");
    crowded.Insert(squatter);
    crowded.Insert(make_node(7, 0, false, "a", 0, 1));
    const Node second = make_node(7, 0, false, "b", 0, 2);
    // No conflict has happened since the squatter was made, so this is still its ID. Node b is
    // newer than a, so a loses 7, finds this ID taken and gets the one below.
    const int64_t taken = next_synthetic_id;
    crowded.Insert(second);
    EXPECT_EQ(at(crowded, taken), squatter);
    const Node loser = at(crowded, taken - 1);
    ASSERT_TRUE(loser);
    EXPECT_EQ(loser->Name, "a");
    // The root, the squatter, b under 7 and a under its synthetic ID.
    EXPECT_EQ(crowded.mFilMap.size(), 4u);
}

// Insert with a hint files exactly what Insert files, whatever the hint:
// the returned position, the usual next hint, only saves the search.
TEST(DirTree, HintedInsertFilesWhatInsertFiles)
{
    // The kinds cover the position returned last, both ends of the map, and the first filed node,
    // which grows more and more wrong as nodes are added.
    enum HintKind { RETURNED, END, BEGIN, FIRST_FILED };
    struct Case {
        const char *name;
        std::vector<int64_t> ids; // a repeated ID is a second node with it
        HintKind hint;
    };
    const std::vector<Case> cases = {
        {"falling, returned hint", {9000, 8999, 8998, 120, 12, 1}, RETURNED},
        {"rising, returned hint", {1, 12, 120, 8998, 8999, 9000}, RETURNED},
        {"text order differs from numbers", {100, 99, 1000, 9, 10, 2}, RETURNED},
        {"falling, end hint", {9000, 8999, 8998}, END},
        {"falling, begin hint", {9000, 8999, 8998}, BEGIN},
        {"stale hint", {50, 40, 60, 30, 70}, FIRST_FILED},
        {"repeated ID", {30, 20, 20, 10}, RETURNED},
        {"refused ID in between", {30, -4, 20}, RETURNED},
    };
    for (const Case &c : cases) {
        RVDirTree plain;
        RVDirTree hinted;
        const int64_t synthetic = next_synthetic_id;
        std::vector<Node> plainNodes;
        std::vector<Node> hintedNodes;
        for (size_t i = 0; i < c.ids.size(); i++) {
            // Each tree gets its own objects because Insert may change a node's ID and parent.
            // Creation times rise with the index, so the later of two nodes with one ID wins in
            // both trees.
            plainNodes.push_back(make_node(c.ids[i], 0, false, "n" + std::to_string(i), 0, static_cast<int32_t>(i)));
            hintedNodes.push_back(make_node(c.ids[i], 0, false, "n" + std::to_string(i), 0, static_cast<int32_t>(i)));
        }
        for (const Node &node : plainNodes)
            plain.Insert(node);
        // Turns the counter back so that a loser in the hinted tree gets the same synthetic ID as
        // its twin in the plain one. The trees are separate, so the reuse does no harm.
        next_synthetic_id = synthetic;
        RVFileMap::iterator hint = hinted.mFilMap.end();
        // The end position means that no node has been filed yet.
        RVFileMap::iterator first = hinted.mFilMap.end();
        for (const Node &node : hintedNodes) {
            if (c.hint == END)
                hint = hinted.mFilMap.end();
            else if (c.hint == BEGIN)
                hint = hinted.mFilMap.begin();
            else if (c.hint == FIRST_FILED && first != hinted.mFilMap.end())
                hint = first;
            const RVFileMap::iterator filed = hinted.Insert(node, hint);
            // A refused node keeps its negative ID, and Insert returns the end position for it,
            // which then serves as the next hint.
            if (node->ID > 0) {
                ASSERT_NE(filed, hinted.mFilMap.end()) << c.name;
                // All nodes start under the root, so a ParentID other than 0 marks one that lost a
                // conflict. The returned position is then that of the winner, whose ID is the
                // loser's new parent.
                EXPECT_EQ(filed->first, node->ParentID == 0 ? node->ID : node->ParentID) << c.name;
            } else {
                EXPECT_EQ(filed, hinted.mFilMap.end()) << c.name;
            }
            if (first == hinted.mFilMap.end())
                first = filed;
            hint = filed;
        }
        ASSERT_EQ(hinted.mFilMap.size(), plain.mFilMap.size()) << c.name;
        // The maps are walked in step, which relies on the equal sizes asserted just above.
        for (auto p = plain.mFilMap.begin(), h = hinted.mFilMap.begin(); p != plain.mFilMap.end(); ++p, ++h) {
            EXPECT_EQ(h->first, p->first) << c.name;
            EXPECT_EQ(h->second->Name, p->second->Name) << c.name << ": " << p->first;
            EXPECT_EQ(h->second->ParentID, p->second->ParentID) << c.name << ": " << p->first;
        }
    }
}

// Nodes whose parent is not in the tree are gathered in folders named DIR_0, DIR_1 and so on, each
// holding at most 30001. Folder IDs count down from INT64_MAX and skip IDs in use.
TEST(DirTree, OrphansGoIntoMissingFoldersOf30001)
{
    struct Case {
        const char *name;
        std::vector<int64_t> taken; // IDs already filed as files under the root
        int64_t firstFolder;
    };
    const Case cases[] = {
        {"fresh tree", {}, INT64_MAX},
        {"top ID in use", {INT64_MAX}, INT64_MAX - 1},
        {"two top IDs in use", {INT64_MAX, INT64_MAX - 1}, INT64_MAX - 2},
    };
    for (const Case &c : cases) {
        RVDirTree tree;
        name_tree(tree, "T");
        for (int64_t id : c.taken)
            tree.Insert(make_node(id, 0, false, "taken"));
        // One more orphan than a folder holds. The IDs all have six digits, so text order equals
        // number order: 100000 to 130000 fill DIR_0 and 130001 starts DIR_1.
        for (int64_t id = 100000; id < 100000 + 30002; ++id)
            tree.Insert(make_node(id, 7, false, "f"));
        ASSERT_EQ(tree.BuildDirTree(), 0) << c.name;
        const Node dir0 = at(tree, c.firstFolder);
        ASSERT_TRUE(dir0) << c.name;
        EXPECT_EQ(dir0->Name, "DIR_0") << c.name;
        EXPECT_EQ(dir0->ParentID, 0) << c.name;
        EXPECT_TRUE(dir0->IsDirectory) << c.name;
        // TreePath is the path of the folder a node lies in and leaves out its own name, whereas
        // IDPath ends with the node's own ID.
        EXPECT_EQ(dir0->TreePath, "/T/") << c.name;
        EXPECT_EQ(dir0->Children.size(), 30001u) << c.name;
        const Node dir1 = at(tree, c.firstFolder - 1);
        ASSERT_TRUE(dir1) << c.name;
        EXPECT_EQ(dir1->Name, "DIR_1") << c.name;
        EXPECT_EQ(child_ids(*dir1), std::vector<int64_t>{130001}) << c.name;
        EXPECT_EQ(at(tree, 100000)->TreePath, "/T/DIR_0/") << c.name;
        EXPECT_EQ(at(tree, 130001)->TreePath, "/T/DIR_1/") << c.name;
        EXPECT_EQ(at(tree, 130001)->IDPath, "0.0." + IDText(c.firstFolder - 1) + ".130001") << c.name;
        EXPECT_EQ(tree.mMissFolderCount, 2) << c.name;
        EXPECT_EQ(task_progress.done, task_progress.total) << c.name;
        // The root and 30002 orphans make 30003, plus the IDs taken beforehand. The missing
        // folders made on the way are not counted.
        EXPECT_EQ(task_progress.total, 30003u + c.taken.size()) << c.name;
    }
}

TEST(DirTree, PathsParentsThatAreFilesAndKeyOrder)
{
    RVDirTree tree;
    name_tree(tree, "丢失的文件");
    tree.Insert(make_node(20, 0, true, "docs"));
    tree.Insert(make_node(21, 20, false, "a.txt"));
    tree.Insert(make_node(30, 20, true, "sub"));
    tree.Insert(make_node(31, 30, false, "deep.bin"));
    tree.Insert(make_node(40, 0, false, "plain.dat"));
    // The parent exists but is a file, and a file may not have children, so this node is treated
    // like an orphan.
    tree.Insert(make_node(41, 40, false, "under-a-file"));
    tree.Insert(make_node(2, 0, false, "two"));
    tree.Insert(make_node(100, 0, false, "hundred"));
    ASSERT_EQ(tree.BuildDirTree(), 0);
    expect_sound_links(tree);

    struct Case {
        int64_t id;
        const char *treePath, *idPath;
    };
    const std::string missing = IDText(INT64_MAX);
    // The ID path of 41 is left null here because it contains the ID of the missing folder; it is
    // checked after the loop.
    const Case cases[] = {
        {0, "/", "0.0"},
        {20, "/丢失的文件/", "0.0.20"},
        {21, "/丢失的文件/docs/", "0.0.20.21"},
        {31, "/丢失的文件/docs/sub/", "0.0.20.30.31"},
        {40, "/丢失的文件/", "0.0.40"},
        {41, "/丢失的文件/DIR_0/", nullptr},
    };
    for (const Case &c : cases) {
        const Node node = at(tree, c.id);
        ASSERT_TRUE(node) << c.id;
        EXPECT_EQ(node->TreePath, c.treePath) << c.id;
        if (c.idPath) {
            EXPECT_EQ(node->IDPath, c.idPath) << c.id;
        }
    }
    // The child of a file moves into a missing folder; the file stays.
    EXPECT_EQ(at(tree, 41)->ParentID, INT64_MAX);
    EXPECT_EQ(at(tree, 41)->IDPath, "0.0." + missing + ".41");
    EXPECT_EQ(at(tree, 40)->ParentID, 0);
    EXPECT_TRUE(at(tree, 40)->Children.empty());
    // Walks run in the byte order of the key texts: 100 before 2, 2 before 20.
    EXPECT_EQ(child_ids(*tree.mRoot), (std::vector<int64_t>{100, 2, 20, 40, INT64_MAX}));
    EXPECT_EQ(child_ids(*at(tree, 20)), (std::vector<int64_t>{21, 30}));
}

// Covers loops of one, two and three nodes, with files hanging from two of them. The build must
// end, and each loop must be cut so that all its nodes reach the root again.
TEST(DirTree, ParentCyclesEndAndAreCutIntoMissingFolders)
{
    RVDirTree tree;
    name_tree(tree, "T");
    tree.Insert(make_node(10, 11, true, "ten"));
    tree.Insert(make_node(11, 10, true, "eleven"));
    tree.Insert(make_node(12, 12, true, "self"));
    tree.Insert(make_node(24, 12, false, "under-self", 5));
    tree.Insert(make_node(20, 21, true, "a"));
    tree.Insert(make_node(21, 22, true, "b"));
    tree.Insert(make_node(22, 20, true, "c"));
    tree.Insert(make_node(23, 20, false, "in-a", 7));
    // A node outside every loop must keep its place. The sizes 5, 7 and 11 add up to the 23
    // expected below, so a file lost in a loop would show in the sum.
    tree.Insert(make_node(25, 0, false, "fine", 11));
    ASSERT_EQ(tree.BuildDirTree(), 0);
    expect_sound_links(tree);

    for (const auto &entry : tree.mFilMap) {
        const RVFileDescriptor &node = *entry.second;
        EXPECT_EQ(node.TreePath.compare(0, 1, "/"), 0) << node.ID;
        if (node.ID != 0) {
            // A node the walk missed would have an empty path, and one left in a loop would not
            // start at the tree's name.
            EXPECT_EQ(node.TreePath.compare(0, 3, "/T/"), 0) << node.ID << ": " << node.TreePath;
        }
    }
    EXPECT_EQ(at(tree, 25)->TreePath, "/T/");
    EXPECT_EQ(at(tree, 24)->TreePath, "/T/DIR_0/self/");
    tree.SetAllSelected(true);
    EXPECT_EQ(tree.GetSelectedSize(), 23u);
    EXPECT_EQ(tree.GetSelectedFileCount(), 3u);
}

// Deep chains walked from the bottom first, one of them closing into a loop.
TEST(DirTree, LongChainsAndLongCycles)
{
    RVDirTree tree;
    name_tree(tree, "T");
    std::string chainPath = "/T/";
    std::string chainIDs = "0.0.";
    // Node 2000 hangs under the root and each lower ID under the next higher one. Key order meets
    // 1901 first, so the deepest node is walked before any folder above it.
    for (int64_t id = 2000; id > 1900; id--) {
        tree.Insert(make_node(id, id == 2000 ? 0 : id + 1, true, "d" + std::to_string(id)));
        // The expected strings stop at 1902 because the path of 1901 leaves out its own name, and
        // its ID is appended in the check.
        if (id > 1901) {
            chainPath += "d" + std::to_string(id) + "/";
            chainIDs += std::to_string(id) + ".";
        }
    }
    tree.Insert(make_node(1950999, 1950, false, "mid.bin"));
    // Each node hangs under the next ID, and 3039 points back at 3000, which closes a loop of 40
    // nodes.
    for (int64_t id = 3000; id < 3040; id++)
        tree.Insert(make_node(id, id == 3039 ? 3000 : id + 1, true, "c" + std::to_string(id)));
    tree.Insert(make_node(3020999, 3020, false, "in-cycle.bin"));
    ASSERT_EQ(tree.BuildDirTree(), 0);
    expect_sound_links(tree);

    EXPECT_EQ(at(tree, 1901)->TreePath, chainPath);
    EXPECT_EQ(at(tree, 1901)->IDPath, chainIDs + "1901");
    EXPECT_EQ(at(tree, 1950)->TreePath + "d1950/", at(tree, 1950999)->TreePath);
    // The walk from 3000 closes the loop at 3039, which moves into DIR_0.
    EXPECT_EQ(at(tree, 3039)->ParentID, INT64_MAX);
    // With 3039 cut loose and put into DIR_0, the path to 3000 runs down from c3039 to c3001.
    std::string cyclePath = "/T/DIR_0/";
    for (int64_t id = 3039; id > 3000; id--)
        cyclePath += "c" + std::to_string(id) + "/";
    EXPECT_EQ(at(tree, 3000)->TreePath, cyclePath);
    EXPECT_EQ(at(tree, 3020999)->TreePath, at(tree, 3020)->TreePath + "c3020/");
    EXPECT_EQ(at(tree, 3039)->TreePath, "/T/DIR_0/");
}

// Every node's Children are the nodes whose Parent it is, in key order,
// repeated once for every build.
void expect_children_in_key_order(const RVDirTree &tree, size_t builds = 1)
{
    for (const auto &entry : tree.mFilMap) {
        std::vector<int64_t> expected;
        // A further build appends to the child lists without emptying them, so after two builds
        // the whole ordered list is expected twice in a row.
        for (size_t b = 0; b < builds; b++)
            for (const auto &other : tree.mFilMap)
                if (other.second && other.second->Parent == entry.second.get())
                    expected.push_back(other.first);
        EXPECT_EQ(child_ids(*entry.second), expected) << entry.first;
    }
}

struct Item {
    int64_t id, parent;
    bool folder;
};

// Files the items, named "n" and their ID.
void insert_items(RVDirTree &tree, const std::vector<Item> &items)
{
    for (const Item &i : items)
        tree.Insert(make_node(i.id, i.parent, i.folder, "n" + std::to_string(i.id)));
}

// Missing folders whose keys sort before the walk's position, made after
// the nodes that follow them were linked, still take their place in key
// order; so do the nodes that join them.
TEST(DirTree, MissingFoldersTakeTheirKeyPlaceAmongChildren)
{
    struct Case {
        const char *name;
        std::vector<Item> items;
        std::vector<int64_t> rootChildren;
        std::vector<int64_t> firstFolderChildren;
    };
    const int64_t dir0 = INT64_MAX;
    // The folder's key begins with 922, so as text it sorts after 1, 12 and 3 but before 94, 950
    // and 99. In the first case orphan 99 is walked last, when 950 is already linked to the root,
    // yet the new folder must be listed ahead of 950.
    const std::vector<Case> cases = {
        {"folder made behind the walk", {{1, 0, true}, {950, 0, false}, {99, 5000, false}},
         {1, dir0, 950}, {99}},
        {"folder made ahead, joined from behind", {{12, 5000, false}, {950, 0, false}, {99, 6000, false}},
         {dir0, 950}, {12, 99}},
        {"loop closed behind the folder", {{95, 96, true}, {96, 95, true}, {97, 0, false}, {3, 0, false}},
         {3, dir0, 97}, {96}},
        {"orphan under a file, behind", {{94, 0, false}, {98, 94, false}, {990, 0, true}, {991, 990, false}},
         {dir0, 94, 990}, {98}},
    };
    for (const Case &c : cases) {
        RVDirTree tree;
        name_tree(tree, "T");
        insert_items(tree, c.items);
        ASSERT_EQ(tree.BuildDirTree(), 0) << c.name;
        expect_sound_links(tree);
        expect_children_in_key_order(tree);
        EXPECT_EQ(child_ids(*tree.mRoot), c.rootChildren) << c.name;
        ASSERT_TRUE(at(tree, dir0)) << c.name;
        EXPECT_EQ(child_ids(*at(tree, dir0)), c.firstFolderChildren) << c.name;
        EXPECT_EQ(at(tree, dir0)->Parent, tree.mRoot.get()) << c.name;
        // Only the start of the path is compared, which is enough to place these nodes inside
        // DIR_0.
        for (int64_t id : c.firstFolderChildren)
            EXPECT_EQ(at(tree, id)->TreePath.compare(0, 9, "/T/DIR_0/"), 0) << c.name << " " << id;
    }
}

// Files under one parent, walked before the folders above them: each gets
// the full path, and each orphan of a lost parent is reported on its own.
TEST(DirTree, FilesUnderOneParentGetTheWholeChain)
{
    RVDirTree tree;
    name_tree(tree, "T");
    // Nodes 10 to 16 sort before their folders 50 and 60, so their paths need parents the walk has
    // not reached. Nodes 12 and 13 share the lost parent 700, and 61 hangs under the file 12.
    insert_items(tree, {{10, 50, false}, {11, 50, false}, {12, 700, false}, {13, 700, false}, {14, 50, true},
                        {15, 14, false}, {16, 50, false}, {50, 60, true}, {60, 0, true}, {61, 12, false}});
    LogCapture log;
    ASSERT_EQ(tree.BuildDirTree(), 0);
    expect_sound_links(tree);
    expect_children_in_key_order(tree);
    const std::string dir0 = "0.0." + IDText(INT64_MAX) + ".";
    const std::vector<std::pair<int64_t, std::pair<std::string, std::string>>> paths = {
        {10, {"/T/n60/n50/", "0.0.60.50.10"}}, {11, {"/T/n60/n50/", "0.0.60.50.11"}},
        {16, {"/T/n60/n50/", "0.0.60.50.16"}}, {15, {"/T/n60/n50/n14/", "0.0.60.50.14.15"}},
        {12, {"/T/DIR_0/", dir0 + "12"}},      {13, {"/T/DIR_0/", dir0 + "13"}},
        {61, {"/T/DIR_0/", dir0 + "61"}},
    };
    for (const auto &p : paths) {
        EXPECT_EQ(at(tree, p.first)->TreePath, p.second.first) << p.first;
        EXPECT_EQ(at(tree, p.first)->IDPath, p.second.second) << p.first;
    }
    // Only 12 and 13 lack a parent and count here. Node 61 has one, but it is a file, which is
    // reported with a different text.
    size_t lost = 0;
    for (const std::string &text : log.texts())
        lost += text.find("无法在DirTree中找到其父目录") != std::string::npos;
    EXPECT_EQ(lost, 2u);
    EXPECT_TRUE(log.contains("一个文件包含子目录"));
    EXPECT_EQ(child_ids(*at(tree, 50)), (std::vector<int64_t>{10, 11, 14, 16}));
}

// The files of one folder hold one text of its path, not a copy each; the
// text lives as long as any node holding it.
TEST(DirTree, FilesOfOneFolderShareTheirPathText)
{
    // Declared outside the block so that it outlives the tree and all its nodes.
    RVFileDescriptor kept;
    {
        RVDirTree tree;
        name_tree(tree, "T");
        insert_items(tree, {{10, 50, false}, {11, 50, false}, {14, 50, true}, {15, 14, false}, {16, 50, false},
                            {50, 0, true}});
        ASSERT_EQ(tree.BuildDirTree(), 0);
        const std::string &shared = at(tree, 10)->TreePath.str();
        EXPECT_EQ(shared, "/T/n50/");
        // Addresses are compared because equal texts would not show sharing. Folder 14 belongs
        // here too, since its path is that of the folder it lies in; only node 15 inside it needs
        // a new text.
        for (int64_t id : {11, 14, 16})
            EXPECT_EQ(&at(tree, id)->TreePath.str(), &shared) << id;
        EXPECT_EQ(at(tree, 15)->TreePath, "/T/n50/n14/");
        EXPECT_NE(&at(tree, 15)->TreePath.str(), &shared);
        kept = *at(tree, 11);
        // A path set on one node leaves its siblings' as they were.
        at(tree, 16)->TreePath = "/other/";
        EXPECT_EQ(at(tree, 10)->TreePath, "/T/n50/");
        EXPECT_EQ(at(tree, 16)->TreePath, "/other/");
    }
    EXPECT_EQ(kept.TreePath, "/T/n50/");
    EXPECT_EQ("/x" + kept.TreePath + "y", "/x/T/n50/y");
}

// Builds that fail or meet a hole in the map, and a second build.
TEST(DirTree, LinksAfterFailedRepeatedAndHoledBuilds)
{
    {
        RVDirTree tree;
        insert_items(tree, {{1, 0, true}, {2, 1, false}, {7, 1, false}});
        const Node moved = make_node(5, 1, false, "x");
        tree.Insert(moved);
        moved->ID = 6;
        // Keys 1 and 2 sort before the bad key 5, yet they have no links either. So all keys are
        // checked before the first link is made, and a refused build leaves the nodes unlinked.
        EXPECT_EQ(tree.BuildDirTree(), -1);
        for (const auto &entry : tree.mFilMap) {
            EXPECT_TRUE(entry.second->Children.empty()) << "key mismatch: " << entry.first;
            EXPECT_EQ(entry.second->Parent, nullptr) << "key mismatch: " << entry.first;
        }
    }
    {
        RVDirTree tree;
        name_tree(tree, "T");
        insert_items(tree, {{1, 0, true}, {2, 1, false}, {99, 4000, false}, {950, 0, false}});
        ASSERT_EQ(tree.BuildDirTree(), 0);
        // The first build made DIR_0 and wrote its ID into node 99, so the second finds that
        // parent and makes no new folder. The links are appended once more.
        ASSERT_EQ(tree.BuildDirTree(), 0);
        expect_children_in_key_order(tree, 2);
        EXPECT_EQ(child_ids(*tree.mRoot), (std::vector<int64_t>{1, INT64_MAX, 950, 1, INT64_MAX, 950}));
        EXPECT_EQ(at(tree, 99)->TreePath, "/T/DIR_0/");
    }
    {
        RVDirTree tree;
        name_tree(tree, "T");
        insert_items(tree, {{1, 0, true}, {2, 1, false}, {4, 1, false}, {5, 77, false}});
        // Puts a null node between 2 and 4. The walk stops there, but the build still returns 0.
        tree.mFilMap[3] = Node();
        LogCapture log;
        ASSERT_EQ(tree.BuildDirTree(), 0);
        EXPECT_TRUE(log.contains("FileMap包含不合法的项"));
        // Nodes after the hole are linked by their ParentID, unwalked.
        EXPECT_EQ(child_ids(*at(tree, 1)), (std::vector<int64_t>{2, 4}));
        EXPECT_EQ(at(tree, 4)->Parent, at(tree, 1).get());
        EXPECT_EQ(at(tree, 4)->TreePath, "");
        // Its parent 77 does not exist, and since the walk never came this far, no missing folder
        // was made for it. That is also why the root has only one child.
        EXPECT_EQ(at(tree, 5)->Parent, nullptr);
        EXPECT_EQ(at(tree, 2)->TreePath, "/T/n1/");
        EXPECT_EQ(child_ids(*tree.mRoot), (std::vector<int64_t>{1}));
    }
}

TEST(DirTree, SelectionSumsRecordedSizesOfFilesOnly)
{
    RVDirTree tree;
    // The folder's 999 must not appear in any sum, even while the folder is selected.
    tree.Insert(make_node(1, 0, true, "folder", 999));
    const Node a = make_node(2, 1, false, "a", 5000);
    // The block covers far less than the 5000 recorded in the node, so the expected total shows
    // that sizes come from the node and not from its blocks.
    a->DataBlocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(0, 1, nullptr)));
    tree.Insert(a);
    tree.Insert(make_node(3, 0, false, "b", 3));
    ASSERT_EQ(tree.BuildDirTree(), 0);

    EXPECT_EQ(tree.GetSelectedSize(), 0u);
    // Selects folders and the root as well; the totals then leave them out and give 5000 + 3 with
    // two files.
    tree.SetAllSelected(true);
    for (const auto &entry : tree.mFilMap)
        EXPECT_TRUE(entry.second->Selected) << entry.first;
    EXPECT_EQ(tree.GetSelectedSize(), 5003u);
    EXPECT_EQ(tree.GetSelectedFileCount(), 2u);
    a->Selected = false;
    EXPECT_EQ(tree.GetSelectedSize(), 3u);
    EXPECT_EQ(tree.GetSelectedFileCount(), 1u);
    tree.SetAllSelected(false);
    EXPECT_FALSE(tree.mRoot->Selected);
    EXPECT_EQ(tree.GetSelectedFileCount(), 0u);
}

// A recycle-bin index record: version, size, deletion time, then the path
// in UTF-16LE.
std::vector<uint8_t> index_record(const std::string &path, size_t length)
{
    // The zero fill supplies the upper byte of each character and the end of the path.
    std::vector<uint8_t> record(length, 0);
    record[0] = 1;
    // Character i goes to byte 24 + 2i, so the second starts at 26. The bound stops before a
    // character that would not fit, and the plain byte copy suits ASCII paths only.
    for (size_t i = 0; i < path.size() && 24 + 2 * i + 1 < length; ++i)
        record[24 + 2 * i] = static_cast<uint8_t>(path[i]);
    return record;
}

TEST(DirTree, RecycledFilesGetTheirNamesBack)
{
    struct Case {
        const char *name;
        const char *folderName; // nullptr: no recycle folder in the tree
        int64_t indexSize;
        const char *storedPath;
        bool indexIsFolder;
        bool unreadable;
        bool restored;
        const char *restoredName;
    };
    // Records of 534 to 2047 bytes are accepted, and 533 and 2048 are just outside. The new name
    // is what follows the last backslash, so a path without one is used whole, and a path ending
    // in one leaves no name and restores nothing.
    const Case cases[] = {
        {"usual record", "$RECYCLE.BIN", 544, "C:\\docs\\report.txt", false, false, true, "report.txt"},
        {"smallest record", "$Recycle.Bin", 534, "D:\\a\\b\\c.jpg", false, false, true, "c.jpg"},
        {"largest record", "RECYCLER", 2047, "C:\\x.doc", false, false, true, "x.doc"},
        {"lower-case folder", "recycler", 544, "C:\\x.doc", false, false, true, "x.doc"},
        {"record too small", "$RECYCLE.BIN", 533, "C:\\docs\\report.txt", false, false, false, nullptr},
        {"record too large", "$RECYCLE.BIN", 2048, "C:\\docs\\report.txt", false, false, false, nullptr},
        {"record is a folder", "$RECYCLE.BIN", 544, "C:\\docs\\report.txt", true, false, false, nullptr},
        {"record unreadable", "$RECYCLE.BIN", 544, "C:\\docs\\report.txt", false, true, false, nullptr},
        {"path without a folder", "$RECYCLE.BIN", 544, "report.txt", false, false, true, "report.txt"},
        {"path ending in a backslash", "$RECYCLE.BIN", 544, "C:\\docs\\", false, false, false, nullptr},
        {"no recycle folder: nothing changes", nullptr, 544, "C:\\docs\\report.txt", false, false, false, nullptr},
        {"no recycle folder, nothing restored", nullptr, 533, "C:\\r.txt", false, false, false, nullptr},
    };
    for (const Case &c : cases) {
        // The record starts at 4096 and has at most 2048 bytes, so it fits the image in every
        // case.
        std::vector<uint8_t> bytes(8192, 0);
        const std::vector<uint8_t> record = index_record(c.storedPath, static_cast<size_t>(c.indexSize));
        std::copy(record.begin(), record.end(), bytes.begin() + 4096);
        MemoryDisk disk(bytes);
        // With sectors of 512 bytes, byte 4096 is the start of sector 8, so the record cannot be
        // read.
        if (c.unreadable)
            disk.fake().bad_sectors.insert(8);

        RVDirTree tree;
        name_tree(tree, "T");
        // With a recycle folder the pair lies one level deeper, in the folder 31 inside it.
        // Without one, both files lie directly under the root.
        const int64_t sidParent = c.folderName ? 31 : 0;
        if (c.folderName) {
            tree.Insert(make_node(30, 0, true, c.folderName));
            tree.Insert(make_node(31, 30, true, "S-1-5-21"));
        }
        const Node recycled = make_node(32, sidParent, false, "$RAB12.txt", 100);
        const Node index = make_node(33, sidParent, c.indexIsFolder, "$IAB12.txt", c.indexSize);
        index->AddDataBlock(4096, c.indexSize, disk.disk());
        // Sets the size again after the block is added, so the limits are tested with exactly the
        // size the case names.
        index->Size = c.indexSize;
        tree.Insert(recycled);
        tree.Insert(index);
        // Named like an index record but outside the recycle folder and without a partner, so it
        // has to survive every case.
        const Node other = make_node(34, 0, false, "$Iorphan", 544);
        tree.Insert(other);

        ASSERT_EQ(tree.BuildDirTree(), 0) << c.name;
        expect_sound_links(tree);
        EXPECT_EQ(!at(tree, 33), c.restored) << c.name << ": only a paired index record leaves the tree";
        EXPECT_TRUE(at(tree, 34)) << c.name << ": a record outside the recycle folder stays";
        if (c.folderName) {
            // The folder gets its display name even when no file in it could be restored.
            EXPECT_EQ(at(tree, 30)->Name, "回收站") << c.name;
        }
        if (!c.restored) {
            EXPECT_EQ(recycled->Name, "$RAB12.txt") << c.name;
            EXPECT_EQ(recycled->ParentID, sidParent) << c.name;
            if (!c.folderName) {
                for (const auto &entry : tree.mFilMap)
                    EXPECT_NE(entry.second->Name, "回收站") << c.name << ": no empty recycle folder";
            }
            continue;
        }
        EXPECT_EQ(recycled->Name, c.restoredName) << c.name;
        // The file has moved from folder 31 up to the recycle folder itself, so its path no longer
        // contains the folder between them.
        const Node folder = at(tree, recycled->ParentID);
        ASSERT_TRUE(folder) << c.name;
        EXPECT_EQ(folder->Name, "回收站") << c.name;
        EXPECT_EQ(folder->ParentID, 0) << c.name;
        EXPECT_TRUE(folder->IsDirectory) << c.name;
        if (c.folderName) {
            EXPECT_EQ(folder->ID, 30) << c.name;
        }
        EXPECT_EQ(recycled->TreePath, "/T/回收站/") << c.name;
    }
}

} // namespace
