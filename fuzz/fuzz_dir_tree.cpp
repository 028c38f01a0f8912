// BuildDirTree over nodes with hostile IDs and parent IDs: self-parents,
// cycles, parents that are files or missing, IDs filed twice, the edges of
// the ID range, and recycle folders whose "$I" records are read from a
// small disk. Then the tree must hold its invariant: every node but the root
// has the node of its ParentID as its parent, is listed once among that
// parent's children, and reaches the root.
//
// Input: a count of nodes (16 bits), 8 bytes per node (ID and parent ID,
// 16 bits each, the top 16 values of each naming an edge value; a flag byte:
// folder, deleted, and a name from a table; a creation time; a byte placing
// the node's one data block on the disk, none for 0; a byte that sizes that
// block and, when odd, appends a digit to the name), then the disk's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <boost/shared_ptr.hpp>

#include "base/task_progress_c.h"
#include "fuzz/fuzz_support.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVFileDescriptor.h"

namespace {

const size_t kMaxNodes = 2048;
const size_t kNodeBytes = 8;
const size_t kMaxDiskBytes = 65536;

int64_t id_of(uint16_t value)
{
    static const int64_t edges[16] = {0,
                                      -1,
                                      std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max(),
                                      std::numeric_limits<int64_t>::max() - 1,
                                      8223372036854775807LL,
                                      8223372036854775806LL,
                                      8223372036854775808LL,
                                      next_synthetic_id,
                                      next_synthetic_id + 1,
                                      1LL << 32,
                                      (1LL << 32) - 1,
                                      1LL << 31,
                                      10,
                                      100,
                                      1000000};
    return value >= 0xFFF0 ? edges[value - 0xFFF0] : value;
}

const char *const kNames[32] = {
    "$RECYCLE.BIN", "RECYCLER", "$Recycle.Bin", "S-1-5-21-1004", "$RABCDEF.txt", "$IABCDEF.txt", "$R", "$I",
    "$RABCDEF", "$IABCDEF", "INFO2", "Dc1.txt", ".", "..", "", "a/b", "..\\..\\x", "docs", "photo.jpg", "回收站",
    "$RECYCLE.BIN/x", "C:", "/", "\\", "con", "a\x01b", "long name with blanks  ", "$R123456.doc", "$I123456.doc",
    "Dc2", "丢失的文件", "x."};

uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void fail(const char *what, const RVFileDescriptor &node)
{
    fprintf(stderr, "fuzz: after BuildDirTree node %lld (parent %lld) %s\n", static_cast<long long>(node.ID),
            static_cast<long long>(node.ParentID), what);
    abort();
}

void check_tree(const RVDirTree &tree)
{
    const RVFileDescriptor *root = tree.mRoot.get();
    for (const auto &entry : tree.mFilMap) {
        const RVFileDescriptor *node = entry.second.get();
        if (node == nullptr)
            continue;
        if (entry.first != node->ID)
            fail("is filed under another ID", *node);
        if (node == root)
            continue;
        const auto parent = tree.mFilMap.find(node->ParentID);
        if (parent == tree.mFilMap.end())
            fail("has a parent ID that is not in the tree", *node);
        if (node->Parent != parent->second.get())
            fail("is not linked to the node of its parent ID", *node);
        size_t listed = 0;
        for (const RVFileDescriptor *child : node->Parent->Children)
            listed += child == node;
        if (listed != 1)
            fail("is not listed once among its parent's children", *node);
        // The root is reached in at most as many steps as there are nodes.
        const RVFileDescriptor *up = node;
        for (size_t steps = 0; up != root; steps++) {
            if (up == nullptr || steps > tree.mFilMap.size())
                fail("does not reach the root", *node);
            up = up->Parent;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rvfuzz::quiet_engine();
    if (size < 2)
        return 0;
    const size_t count = le16(data);
    if (count > kMaxNodes || 2 + count * kNodeBytes > size)
        return 0;
    const uint8_t *nodes = data + 2;
    const size_t diskBytes = size - 2 - count * kNodeBytes;
    if (diskBytes > kMaxDiskBytes)
        return 0;
    const uint8_t *diskStart = nodes + count * kNodeBytes;
    rvfuzz::NoWriteDisk disk(rvfuzz::Bytes(diskStart, diskStart + diskBytes));

    RVDirTree tree;
    tree.mName = "fuzz";
    tree.mRoot->Name = tree.mName;
    for (size_t i = 0; i < count; i++) {
        const uint8_t *n = nodes + i * kNodeBytes;
        const uint8_t flags = n[4];
        std::string name = kNames[flags >> 3];
        if (n[7] & 1)
            name += static_cast<char>('0' + (n[7] >> 1) % 10);
        RVDataBlockList blocks;
        int64_t fileSize = 0;
        if (n[6] != 0 && diskBytes > 0) {
            const int64_t at = static_cast<int64_t>((n[6] * 64ULL) % diskBytes);
            fileSize = std::min<int64_t>(static_cast<int64_t>(diskBytes) - at, 16 + n[7] * 4);
            blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(at, fileSize, disk.disk())));
        }
        tree.Insert(boost::shared_ptr<RVFileDescriptor>(new RVFileDescriptor(
            id_of(le16(n)), id_of(le16(n + 2)), (flags & 1) != 0, name, fileSize, 0, n[5], 0, false, blocks,
            (flags & 2) != 0)));
    }
    tree.BuildDirTree();
    check_tree(tree);
    task_set_stop(0);
    return 0;
}
