#include "librv_src/librv/core/RVDirTree.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <set>
#include <unordered_map>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"

int64_t next_synthetic_id = 8223372036854775807LL;

// Nodes between two progress updates while the tree is built.
static const uint64_t kProgressStep = 4096;
// Walks longer than this look up the nodes they passed in a set.
static const size_t kShortWalk = 32;

std::string IDText(int64_t id)
{
    return std::to_string(id);
}

// The key text of id in text; its length.
static size_t id_text(char (&text)[24], int64_t id)
{
    return static_cast<size_t>(std::to_chars(text, text + sizeof(text), id).ptr - text);
}

std::string IDText(const RVFileDescriptor &file)
{
    return IDText(file.ID);
}

static const uint64_t kPowersOfTen[20] = {1ULL,
                                          10ULL,
                                          100ULL,
                                          1000ULL,
                                          10000ULL,
                                          100000ULL,
                                          1000000ULL,
                                          10000000ULL,
                                          100000000ULL,
                                          1000000000ULL,
                                          10000000000ULL,
                                          100000000000ULL,
                                          1000000000000ULL,
                                          10000000000000ULL,
                                          100000000000000ULL,
                                          1000000000000000ULL,
                                          10000000000000000ULL,
                                          100000000000000000ULL,
                                          1000000000000000000ULL,
                                          10000000000000000000ULL};

static uint32_t decimal_digits(uint64_t value)
{
    // log10(2) ~ 1233 / 4096 estimates the count from the bit length; the
    // estimate is one short at most.
    if (value == 0)
        return 1;
    const uint32_t bits = 64 - static_cast<uint32_t>(__builtin_clzll(value));
    const uint32_t estimate = (bits * 1233) >> 12;
    return estimate + (value >= kPowersOfTen[estimate] ? 1 : 0);
}

// Compares the decimal texts of x and y byte by byte.
static bool decimal_text_less(uint64_t x, uint64_t y)
{
    // Both of 19 or 20 digits (the engine's own IDs among them): the texts
    // differ in length only when one of them has 20.
    const uint64_t kNineteenDigits = kPowersOfTen[18];
    if (x >= kNineteenDigits && y >= kNineteenDigits && (x >= kPowersOfTen[19]) == (y >= kPowersOfTen[19]))
        return x < y;
    const uint32_t dx = decimal_digits(x);
    const uint32_t dy = decimal_digits(y);
    if (dx == dy)
        return x < y;
    // The shorter text against the head of the longer one: less when its
    // value is below the head or equal to it (a prefix sorts first). Below
    // 20 digits the shorter value scaled up compares without a division.
    if (dx < dy) {
        if (dy < 20)
            return x * kPowersOfTen[dy - dx] <= y;
        const uint64_t head = y / kPowersOfTen[dy - dx];
        return x != head ? x < head : true;
    }
    if (dx < 20)
        return x < y * kPowersOfTen[dx - dy];
    const uint64_t head = x / kPowersOfTen[dx - dy];
    return head != y ? head < y : false;
}

static uint64_t magnitude(int64_t value)
{
    return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

// "-" sorts before every digit.
bool IDTextLess::operator()(int64_t a, int64_t b) const
{
    if ((a < 0) != (b < 0))
        return a < 0;
    return a != b && decimal_text_less(magnitude(a), magnitude(b));
}

// Takes IDs from next_synthetic_id until one is free in map: a damaged disk
// can carry any number as an ID, and filing over a key would drop a node.
static int64_t take_synthetic_id(const RVFileMap &map)
{
    int64_t id = next_synthetic_id--;
    while (map.count(id) != 0)
        id = next_synthetic_id--;
    return id;
}

RVDirTree::RVDirTree()
    : mRoot(new RVFileDescriptor()), mMissFolderFileCount(UINT32_MAX), mMissFolderID(INT64_MAX),
      mMissFolderCount(0)
{
    mRoot->ID = 0;
    mRoot->ParentID = -1;
    mRoot->IsDirectory = true;
    mRoot->Name = mName;
    mRoot->IsDeleted = true;
    mFilMap[0] = mRoot;
}

static std::string describe_for_conflict(const RVFileDescriptor &file)
{
    return file.Name + " ParentID: " + IDText(file.ParentID) + " IsDeleted: " + (file.IsDeleted ? "1" : "0") +
           (file.IsDirectory ? " " : " 非") + "目录";
}

void RVDirTree::Insert(const boost::shared_ptr<RVFileDescriptor> &file)
{
    Insert(file, mFilMap.end());
}

RVFileMap::iterator RVDirTree::Insert(const boost::shared_ptr<RVFileDescriptor> &file, RVFileMap::iterator hint)
{
    return File(file, hint);
}

RVFileMap::iterator RVDirTree::InsertTaken(boost::shared_ptr<RVFileDescriptor> &&file, RVFileMap::iterator hint)
{
    return File(std::move(file), hint);
}

// file is moved into the map only when its ID is new there (the map makes
// its entry empty first); on every other path it is left as it was.
template <typename Node> RVFileMap::iterator RVDirTree::File(Node &&file, RVFileMap::iterator hint)
{
    if (!file)
        return mFilMap.end();
    if (file->ID < 0 || file->ParentID < 0 || file->ID == 0) {
        RVError::Warning("一个不合法的文件被插入到文件树。 ID：" + IDText(file->ID) + ", ParentID:" +
                             IDText(file->ParentID),
                         true, true, RV_REPORT_WARNING);
        return mFilMap.end();
    }
    // The map tries the hint itself; an ID filed already leaves its size.
    const size_t filedBefore = mFilMap.size();
    constexpr bool taken = std::is_rvalue_reference<Node &&>::value;
    const auto found =
        taken ? mFilMap.emplace_hint(hint, file->ID, nullptr) : mFilMap.emplace_hint(hint, file->ID, file);
    if (mFilMap.size() != filedBefore) {
        if (taken)
            found->second = std::forward<Node>(file);
        return found;
    }
    if (!found->second) {
        found->second = file;
        return found;
    }
    const std::string key = IDText(file->ID);
    LogAtLevel1("要插入到DirTree的文件索引已经存在!");
    const boost::shared_ptr<RVFileDescriptor> filed = found->second;
    if (filed.get() == file.get()) {
        LogAtLevel1("同一个文件记录项被多次添加到DirTree!" + std::string(" 文件名为") + file->Name + " ID:" + key);
        return found;
    }
    LogAtLevel1("文件记录项分配的ID不唯一，冲突的ID：" + key + "\n已有文件：" + describe_for_conflict(*filed) +
                "\n新的文件：" + describe_for_conflict(*file) + "\n");
    // The older node gives way; on equal times the one filed first.
    const bool newKeeps = file->CreateTime >= filed->CreateTime;
    const boost::shared_ptr<RVFileDescriptor> keeper = newKeeps ? file : filed;
    const boost::shared_ptr<RVFileDescriptor> loser = newKeeps ? filed : file;
    loser->ID = take_synthetic_id(mFilMap);
    loser->ParentID = keeper->ID;
    found->second = keeper;
    mFilMap[loser->ID] = loser;
    return found;
}

boost::shared_ptr<RVFileDescriptor> RVDirTree::AddMissingFolder(RVFileDescriptor &file)
{
    if (mMissFolderFileCount > 29999) {
        if (mMissFolderID < 0) {
            RVError::Error(" RVDirTree::AddMissingFolder  id越界!", true, true, RV_REPORT_ERROR);
            return boost::shared_ptr<RVFileDescriptor>();
        }
        mMissFolderFileCount = 0;
        boost::shared_ptr<RVFileDescriptor> folder(new RVFileDescriptor());
        folder->ParentID = 0;
        folder->IsDirectory = true;
        folder->ID = mMissFolderID;
        while (mFilMap.count(folder->ID) != 0) {
            mMissFolderID -= 1;
            folder->ID = mMissFolderID;
            if (mMissFolderID < 0) {
                RVError::Error(" RVDirTree::AddMissingFolder  id越界!", true, true, RV_REPORT_ERROR);
                return boost::shared_ptr<RVFileDescriptor>();
            }
        }
        folder->Name = "DIR_" + std::to_string(mMissFolderCount);
        mMissFolderCount += 1;
        mFilMap[folder->ID] = folder;
        file.ParentID = folder->ID;
        return folder;
    }
    mMissFolderFileCount += 1;
    auto found = mFilMap.find(mMissFolderID);
    if (found == mFilMap.end() || !found->second) {
        RVError::Warning("MissFolderPtr为空，软件逻辑错误", true, true, RV_REPORT_WARNING);
        return boost::shared_ptr<RVFileDescriptor>();
    }
    file.ParentID = mMissFolderID;
    return found->second;
}

static RVFileDescriptor *find_node(const RVFileMap &map, int64_t id)
{
    const auto found = map.find(id);
    return found == map.end() ? nullptr : found->second.get();
}

namespace {

// A walk that linked its node, filed by the ParentID it started from: its
// first step and the paths it gave (IDPath less the node's ID).
struct LinkedWalk {
    RVFileDescriptor *parent;
    RVSharedPath treePath;
    RVSharedPath idPath;
};

// How the walk of one node went.
struct NodeWalk {
    const LinkedWalk *known;       // the walk a file takes the result of, or null
    RVFileDescriptor *parent;      // the walk's first step, the node's parent
    const RVFileDescriptor *above; // the node with written paths it ended at
    bool reachedRoot;
};

// Everything the linking carries from one node of the map to the next.
//
// Each node is linked under its parent at the end of its walk, while it is
// at hand: the parent is the walk's first step, the node's ParentID being
// final by then. Missing folders made at keys the loop has passed are linked
// after it, in their key place. The links are taken back when the loop
// cannot finish, and a hole in the map leaves the linking to a pass over the
// map.
struct TreeBuild {
    explicit TreeBuild(RVDirTree &owner)
        : tree(owner), map(owner.mFilMap), lastParent(owner.mFilMap.end()), top(find_node(map, 0)),
          topChildrenBefore(top != nullptr ? top->Children.size() : 0), entry(map.begin())
    {
    }

    // Whether the current walk passed id.
    bool visited(int64_t id) const
    {
        if (visitedSet.empty())
            return std::find(visitedList.begin(), visitedList.end(), id) != visitedList.end();
        return visitedSet.count(id) != 0;
    }
    void visit(int64_t id)
    {
        visitedList.push_back(id);
        if (!visitedSet.empty())
            visitedSet.insert(id);
        else if (visitedList.size() > kShortWalk)
            visitedSet.insert(visitedList.begin(), visitedList.end());
    }
    // Siblings mostly follow each other in the map: the last parent found is
    // asked first, then the parents found before. Map iterators stay valid
    // while nodes are added; a parent not found is asked of the map again,
    // since a missing folder may have been made for it since.
    RVFileMap::iterator findParent(int64_t id)
    {
        if (lastParent != map.end() && lastParent->first == id)
            return lastParent;
        const auto known = parentsFound.find(id);
        if (known != parentsFound.end()) {
            lastParent = known->second;
        } else {
            lastParent = map.find(id);
            if (lastParent != map.end())
                parentsFound.emplace(id, lastParent);
        }
        return lastParent;
    }
    // Moves file into a missing folder; one made at a key the loop has
    // passed is kept for linking after it.
    RVFileDescriptor *missingFolder(RVFileDescriptor &file)
    {
        const int32_t made = tree.mMissFolderCount;
        RVFileDescriptor *folder = tree.AddMissingFolder(file).get();
        if (folder != nullptr && tree.mMissFolderCount != made && IDTextLess()(folder->ID, entry->first))
            behind.push_back(folder);
        return folder;
    }

    RVDirTree &tree;
    RVFileMap &map;
    // Nodes whose walk could not reach the root are left unlinked, so that
    // the links never form a loop. A walk ends at the first node whose paths
    // are written already: the links above such a node are final.
    std::set<const RVFileDescriptor *> unlinked;
    std::unordered_set<const RVFileDescriptor *> written;
    // The IDs a walk passed: a list while short, a set when long.
    std::vector<int64_t> visitedList;
    std::unordered_set<int64_t> visitedSet;
    // The names and IDs the walk passed above its node, nearest last.
    std::string path;
    std::string idPath;
    // The walks that linked their nodes, by the ParentID they started from.
    std::unordered_map<int64_t, LinkedWalk> walks;
    // The node above the last walk's node when it took no step but to it,
    // and the paths that walk gave.
    const RVFileDescriptor *prefixOwner = nullptr;
    std::string treePrefix;
    std::string idPrefix;
    // treePrefix and idPrefix as the nodes they are written to share them,
    // once made.
    RVSharedPath treeShared;
    RVSharedPath idShared;
    bool treeShareMade = false;
    char idText[24];
    uint64_t unreported = 0;
    RVFileMap::iterator lastParent;
    std::unordered_map<int64_t, RVFileMap::iterator> parentsFound;
    RVFileDescriptor *const top;
    const size_t topChildrenBefore;
    // Nodes that had a Parent before, with it.
    std::vector<std::pair<RVFileDescriptor *, RVFileDescriptor *>> reparented;
    // Missing folders made at keys the loop had passed.
    std::vector<RVFileDescriptor *> behind;
    RVFileMap::iterator entry;
    bool holed = false;
};

// Whether the walk of node links it: it reached the root and has a parent
// that is not itself.
bool links_itself(const RVFileDescriptor &node, const std::set<const RVFileDescriptor *> &unlinked)
{
    return node.ParentID != -1 && node.ParentID != node.ID && unlinked.count(&node) == 0;
}

// Takes back the links the walks of the nodes before the loop's entry made,
// last first: each node leaves the end of its parent's Children and gets its
// Parent back (null, unless listed in reparented).
void unlink_walked(TreeBuild &s)
{
    for (RVFileMap::iterator end = s.entry; end != s.map.begin();) {
        --end;
        RVFileDescriptor *node = end->second.get();
        if (!links_itself(*node, s.unlinked) || std::find(s.behind.begin(), s.behind.end(), node) != s.behind.end())
            continue;
        node->Parent->Children.pop_back();
        node->Parent = nullptr;
    }
    for (const auto &link : s.reparented)
        link.first->Parent = link.second;
}

// Links the missing folders made at keys the walk had passed, each in its
// key place among the children top gained in this build (top's children
// from before stay first). False, with nothing linked, when one of them
// belongs under another node: the caller then links the whole map again.
bool link_behind(TreeBuild &s)
{
    RVFileDescriptor *const top = s.top;
    // The parent the pass over the map would give folder; null for none.
    auto parentOf = [&](const RVFileDescriptor *folder) -> RVFileDescriptor * {
        if (folder->ParentID == -1)
            return nullptr;
        const auto parent = s.findParent(folder->ParentID);
        if (parent == s.map.end() || parent->second.get() == folder)
            return nullptr;
        return parent->second.get();
    };
    for (const RVFileDescriptor *folder : s.behind) {
        const RVFileDescriptor *parent = parentOf(folder);
        if (parent != nullptr && parent != top)
            return false;
    }
    const IDTextLess less;
    for (RVFileDescriptor *folder : s.behind) {
        if (parentOf(folder) == nullptr)
            continue;
        auto place = top->Children.end();
        for (size_t gained = top->Children.size() - s.topChildrenBefore; gained > 0; --gained) {
            const auto before = std::prev(place);
            if (!less(folder->ID, (*before)->ID))
                break;
            place = before;
        }
        top->Children.insert(place, folder);
        folder->Parent = top;
    }
    return true;
}

// Asks for the node after entry ahead of its turn: the walk over the map is
// bound by the fetches of scattered nodes.
void prefetch_next_node(RVFileMap::const_iterator entry, RVFileMap::const_iterator end)
{
    const auto ahead = std::next(entry);
    if (ahead != end && ahead->second) {
        const char *node = reinterpret_cast<const char *>(ahead->second.get());
        for (size_t line = 0; line < sizeof(RVFileDescriptor); line += 64)
            __builtin_prefetch(node + line);
    }
}

// A file's walk only passes folders, along a chain that is final once a walk
// took it to the root: a file under a parent such a walk started from takes
// that walk's result.
const LinkedWalk *known_walk(const TreeBuild &s, const RVFileDescriptor &node)
{
    if (node.IsDirectory || node.ParentID == node.ID)
        return nullptr;
    const auto found = s.walks.find(node.ParentID);
    return found != s.walks.end() ? &found->second : nullptr;
}

// The parent of cur for its walk: the folder its ParentID names, else a
// missing folder (a loop, a parent not in the map or one that is a file).
RVFileDescriptor *step_up(TreeBuild &s, RVFileDescriptor &cur)
{
    if (s.visited(cur.ParentID)) {
        // A node that is its own parent, or a chain that returns to a node
        // already passed: cut the loop here.
        LogAtLevel1("发现一个文件的父目录关系构成循环！该文件的目录关系已被破坏。\n文件名：" + cur.Name +
                    " ID:" + IDText(cur.ID) + " 父目录ID:" + IDText(cur.ParentID) + "。将为此项目创建一个文件夹。");
        return s.missingFolder(cur);
    }
    auto parent = s.findParent(cur.ParentID);
    if (parent == s.map.end()) {
        LogAtLevel1("发现一个文件，无法在DirTree中找到其父目录！该文件的目录关系已被破坏。\n文件名：" + cur.Name +
                    " ID:" + IDText(cur.ID) + " 父目录ID:" + IDText(cur.ParentID) + "。将为此项目创建一个文件夹。");
        return s.missingFolder(cur);
    }
    if (!parent->second) {
        RVError::Warning("mFilMap中包含NULL, 可能存在逻辑错误。出错的ID: " + IDText(cur.ParentID), true, true,
                         RV_REPORT_WARNING);
        return s.missingFolder(cur);
    }
    if (parent->second->IsDirectory)
        return parent->second.get();
    LogAtLevel1("一个文件包含子目录，说明存在丢失的文件夹。子项名称:" + cur.Name + "子项ID:" + IDText(cur.ID) +
                "父项名称:" + parent->second->Name + "父项ID:" + IDText(parent->second->ID));
    return s.missingFolder(cur);
}

// Walks from node towards the root, gathering the names and IDs passed,
// until the root or a node whose paths are written.
void walk_to_root(TreeBuild &s, RVFileDescriptor &node, NodeWalk &walk)
{
    s.path.clear();
    s.idPath.clear();
    s.visitedList.clear();
    if (!s.visitedSet.empty())
        s.visitedSet = std::unordered_set<int64_t>();
    s.visit(node.ID);
    // Each step reaches an unvisited node or a missing folder, whose parent
    // is the root; the bound only guards against a logic error.
    size_t steps = 0;
    const size_t maxSteps = s.map.size() + 2;
    RVFileDescriptor *cur = &node;
    while (cur->ParentID != -1) {
        RVFileDescriptor *next = step_up(s, *cur);
        if (next == nullptr || ++steps > maxSteps) {
            RVError::Warning("ParentFile为空，软件逻辑错误", true, true, RV_REPORT_WARNING);
            walk.reachedRoot = false;
            break;
        }
        if (steps == 1)
            walk.parent = next;
        cur = next;
        if (s.written.count(cur) != 0) {
            walk.above = cur;
            break;
        }
        s.visit(cur->ID);
        s.path.insert(0, "/").insert(0, cur->Name);
        s.idPath.insert(0, ".").insert(0, s.idText, id_text(s.idText, cur->ID));
    }
}

// The paths the walk gives its node (IDPath less the node's ID): those of the
// node it ended at, or the root's, with what it passed. Kept when the walk
// only stepped to the node the last one ended at.
void take_prefix(TreeBuild &s, const RVFileDescriptor *above)
{
    if (above != nullptr && above == s.prefixOwner && s.path.empty())
        return;
    s.prefixOwner = s.path.empty() ? above : nullptr;
    if (above != nullptr) {
        s.treePrefix.assign(above->TreePath.str()).append(above->Name).append("/");
        s.idPrefix.assign(above->IDPath.str()).append(".");
    } else {
        s.treePrefix.assign("/");
        s.idPrefix.assign("0.");
    }
    s.treePrefix.append(s.path);
    s.idPrefix.append(s.idPath);
    s.treeShareMade = false;
}

// The shared texts of treePrefix and idPrefix for node, made once per
// prefix: a folder's are the texts the files beside it hold already, when
// they came first.
void share_prefix(TreeBuild &s, const RVFileDescriptor &node)
{
    if (s.treeShareMade)
        return;
    const auto files = s.walks.find(node.ParentID);
    if (files != s.walks.end() && files->second.treePath == s.treePrefix && files->second.idPath == s.idPrefix) {
        s.treeShared.assign(files->second.treePath);
        s.idShared.assign(files->second.idPath);
    } else {
        s.treeShared.assign(s.treePrefix);
        s.idShared.assign(s.idPrefix);
    }
    s.treeShareMade = true;
}

void write_paths(RVFileDescriptor &node, const RVSharedPath &tree, const RVSharedPath &ids)
{
    node.TreePath.assign(tree);
    node.IDPath.assign(ids, node.ID);
}

// Links node under the parent its walk found, and keeps the walk for the
// files that follow under the same parent.
void link_node(TreeBuild &s, RVFileDescriptor &node, const NodeWalk &walk)
{
    // Only folders are ever reached as a walk's parent.
    if (!walk.reachedRoot)
        s.unlinked.insert(&node);
    else if (node.IsDirectory)
        s.written.insert(&node);
    if (!walk.reachedRoot || walk.parent == nullptr || node.ParentID == node.ID)
        return;
    if (node.Parent != nullptr)
        s.reparented.emplace_back(&node, node.Parent);
    walk.parent->Children.push_back(&node);
    node.Parent = walk.parent;
    if (walk.known == nullptr && s.walks.count(node.ParentID) == 0)
        s.walks.emplace(node.ParentID, LinkedWalk{walk.parent, s.treeShared, s.idShared});
}

// Writes the paths of the node at the loop's entry and links it.
void place_node(TreeBuild &s, RVFileDescriptor &node)
{
    NodeWalk walk = {known_walk(s, node), nullptr, nullptr, true};
    if (walk.known != nullptr) {
        walk.parent = walk.known->parent;
    } else {
        walk_to_root(s, node, walk);
        take_prefix(s, walk.above);
        share_prefix(s, node);
    }
    write_paths(node, walk.known != nullptr ? walk.known->treePath : s.treeShared,
                walk.known != nullptr ? walk.known->idPath : s.idShared);
    link_node(s, node, walk);
}

void report_node(TreeBuild &s, const RVFileDescriptor &node)
{
    if (s.unreported >= kProgressStep) {
        task_progress.AddDone(s.unreported);
        s.unreported = 0;
    }
    if (s.unreported == 1 || std::next(s.entry) == s.map.end())
        task_progress.SetCurrentItem("正在处理文件:" + node.Name);
}

// The pass over the map that links every node its walk did not leave
// unlinked under the node its ParentID names.
void link_by_map(TreeBuild &s)
{
    for (s.entry = s.map.begin(); s.entry != s.map.end(); ++s.entry) {
        prefetch_next_node(s.entry, s.map.end());
        RVFileDescriptor *node = s.entry->second.get();
        if (node == nullptr || node->ParentID == -1 || s.unlinked.count(node) != 0)
            continue;
        auto parent = s.findParent(node->ParentID);
        if (parent == s.map.end() || !parent->second || parent->second.get() == node)
            continue;
        parent->second->Children.push_back(node);
        node->Parent = parent->second.get();
    }
}

} // namespace

int RVDirTree::BuildDirTree()
{
    task_progress.SetStageText("正在整理文件目录结构!");
    const uint64_t total = mFilMap.size();
    if (total == 0) {
        RVError::Warning("DirTree不包含任何文件！", true, true, RV_REPORT_WARNING);
        return -1;
    }
    task_progress.SetTotal(total);
    task_progress.SetDone(0);

    RestoreRecycleBinNames();

    TreeBuild s(*this);
    for (; s.entry != mFilMap.end(); ++s.entry) {
        ++s.unreported;
        prefetch_next_node(s.entry, mFilMap.end());
        RVFileDescriptor *node = s.entry->second.get();
        if (node == nullptr) {
            RVError::Error("如果这一行代码被执行，则说明 RVDirTree::BuildDirTree存在逻辑错误，FileMap包含不合法的项。",
                           true, true, RV_REPORT_ERROR);
            s.holed = true;
            break;
        }
        if (s.entry->first != node->ID) {
            unlink_walked(s);
            task_progress.AddDone(s.unreported);
            RVError::Error("RVDirTree构造异常，Key检测未通过,软件逻辑错误，请联系软件开发者！(" +
                               IDText(s.entry->first) + "," + IDText(node->ID) + ")",
                           true, true, RV_REPORT_ERROR);
            return -1;
        }
        place_node(s, *node);
        report_node(s, *node);
    }
    task_progress.AddDone(s.unreported);

    task_progress.SetStageText("正在检查文件目录结构！");
    task_progress.SetDone(0);
    if (!s.holed && link_behind(s)) {
        task_progress.SetDone(total);
        return 0;
    }
    unlink_walked(s);
    link_by_map(s);
    task_progress.SetDone(total);
    return 0;
}

uint64_t RVDirTree::GetSelectedSize() const
{
    uint64_t total = 0;
    for (const auto &entry : mFilMap)
        if (entry.second && entry.second->Selected && !entry.second->IsDirectory)
            total += static_cast<uint64_t>(entry.second->Size);
    return total;
}

uint64_t RVDirTree::GetSelectedFileCount() const
{
    uint64_t count = 0;
    for (const auto &entry : mFilMap)
        if (entry.second && entry.second->Selected && !entry.second->IsDirectory)
            ++count;
    return count;
}

void RVDirTree::SetAllSelected(bool selected)
{
    for (auto &entry : mFilMap)
        if (entry.second)
            entry.second->Selected = selected;
}
