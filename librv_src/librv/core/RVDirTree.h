// The found files and folders of one scan result, filed by ID and linked
// into a folder tree, with folders made up for nodes whose parent is gone.
#ifndef RV_RVDIRTREE_H
#define RV_RVDIRTREE_H

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVItemBlocks.h"

// IDs of nodes the engine invents: take the value, then decrement. Starts at
// 8223372036854775807 and is never reset.
extern int64_t next_synthetic_id;

// Key text of an ID: plain decimal, "-" for negative values.
std::string IDText(int64_t id);
std::string IDText(const RVFileDescriptor &file);

// Orders IDs as their key texts compare, so that the map walks its nodes in
// the order of the texts without building them.
struct IDTextLess {
    bool operator()(int64_t a, int64_t b) const;
};

// One node per found file, cut from the blocks its file mostly comes from:
// a tree's nodes lie together in the order they were filed.
typedef std::map<int64_t, boost::shared_ptr<RVFileDescriptor>, IDTextLess,
                 RVItems::ItemAllocator<std::pair<const int64_t, boost::shared_ptr<RVFileDescriptor>>>>
    RVFileMap;

class RVDirTree {
public:
    RVDirTree();

    // Files one node; refuses ID <= 0 or ParentID < 0. Of two different nodes
    // with one ID the older one (by CreateTime) gives way.
    void Insert(const boost::shared_ptr<RVFileDescriptor> &file);
    // The same, trying hint (a position of mFilMap) before a search: right
    // when the node's ID belongs just before it, as in a run of falling IDs.
    // Returns the position of the node's ID (end() when refused), the hint
    // for the next one.
    RVFileMap::iterator Insert(const boost::shared_ptr<RVFileDescriptor> &file, RVFileMap::iterator hint);
    // The same for a node nobody else holds yet: the map takes the caller's
    // reference instead of a copy. file is left as it was unless filed under
    // a new ID.
    RVFileMap::iterator InsertTaken(boost::shared_ptr<RVFileDescriptor> &&file, RVFileMap::iterator hint);
    // Links parents and children and writes every TreePath; call once after
    // the last Insert. 0, or -1 for an empty map or a key mismatch.
    int BuildDirTree();
    // Moves file into the current missing folder (opening a new one every
    // 30001 files) and returns that folder; null when none can be made.
    boost::shared_ptr<RVFileDescriptor> AddMissingFolder(RVFileDescriptor &file);
    void RestoreRecycleBinNames();

    uint64_t GetSelectedSize() const;
    uint64_t GetSelectedFileCount() const;
    void SetAllSelected(bool selected);

    // Copies the ticked files below target + TreePath; returns the number of
    // entries visited. When failed is given it receives the number of ticked
    // files that could not be copied.
    uint64_t CopyTo(const std::string &target, uint64_t *failed = nullptr);

    RVFileMap mFilMap;
    boost::shared_ptr<RVFileDescriptor> mRoot;
    std::string mName;
    uint32_t mMissFolderFileCount;
    int64_t mMissFolderID;
    int32_t mMissFolderCount;

private:
    template <typename Node> RVFileMap::iterator File(Node &&file, RVFileMap::iterator hint);
};

typedef std::list<boost::shared_ptr<RVDirTree>> RVDirTreeList;

#endif
