/*
 * Keeps one process-wide list of nodes, each standing for a block offset and holding 256 buckets
 * of checkers, and tests blocks against it. AddChecker files a checker under the signature byte
 * that falls on a node's offset, and TestBlockTypes reads the block's byte there to choose which
 * header checks to run. The list and the two test records are shared without a lock, so calls must
 * not overlap between threads.
 */
#include "librv_src/librv/carving/RVFileTypeCheck.h"

#include <algorithm>

#include "base/RVError.h"

namespace {

const size_t kBuckets = 256;

bool by_offset(const RVTypeCheckerNode &a, const RVTypeCheckerNode &b)
{
    return a.offset < b.offset;
}

// Orders by shared ownership, not by extension or time of adding, so the order within a bucket
// carries no meaning.
bool by_owner(const boost::shared_ptr<RVTypeChecker> &a, const boost::shared_ptr<RVTypeChecker> &b)
{
    return a.owner_before(b);
}

// Records of the block test, zero at start and never reset.
carve_record_t test_current;
carve_record_t test_candidate;

} // namespace

std::list<RVTypeCheckerNode> &RVFileTypeCheck::Index()
{
    static std::list<RVTypeCheckerNode> index;
    return index;
}

bool RVFileTypeCheck::AddChecker(const boost::shared_ptr<RVTypeChecker> &checker)
{
    if (!checker) {
        LogAtLevel3("RVFileTypeCheck::AddChecker: empty checker");
        return false;
    }
    std::list<RVTypeCheckerNode> &index = Index();
    const uint64_t first = checker->offset_;
    const uint64_t end = first + checker->length_;
    // Sharing a node saves a lookup per block. With nodes at 0 and 4, a 4-byte signature at offset
    // 2 goes to node 4, under its byte 2. Added before node 4 existed, it would have got a node of
    // its own at 2.
    for (RVTypeCheckerNode &node : index) {
        const uint64_t at = static_cast<uint64_t>(node.offset);
        // The size of signature_ is tested besides length_, since a checker built from a null
        // signature has no bytes to index.
        if (node.offset < 0 || at < first || at >= end || at - first >= checker->signature_.size())
            continue;
        RVTypeCheckerList &bucket = node.buckets[checker->signature_[at - first]];
        bucket.push_back(checker);
        bucket.sort(by_owner);
        index.sort(by_offset);
        return true;
    }
    if (checker->length_ == 0 || checker->signature_.empty()) {
        LogAtLevel4(">>> RVFileTypeCheck:AddChecker: empty signature");
        LogAtLevel4(checker->extension_);
        return false;
    }
    RVTypeCheckerNode node;
    node.offset = static_cast<int>(checker->offset_);
    node.buckets.resize(kBuckets);
    node.buckets[checker->signature_[0]].push_back(checker);
    index.push_back(node);
    index.sort(by_offset);
    return true;
}

void RVFileTypeCheck::RemoveCheckers(const std::string &extension)
{
    std::list<RVTypeCheckerNode> &index = Index();
    for (std::list<RVTypeCheckerNode>::iterator node = index.begin(); node != index.end();) {
        // A node goes only when all its buckets are empty; one still holding another extension's
        // checkers stays, even if the checker it was made for is gone.
        bool empty = true;
        for (RVTypeCheckerList &bucket : node->buckets) {
            bucket.remove_if([&](const boost::shared_ptr<RVTypeChecker> &c) { return c->extension_ == extension; });
            empty = empty && bucket.empty();
        }
        node = empty ? index.erase(node) : std::next(node);
    }
}

bool RVFileTypeCheck::QueryChecker(uint32_t offset, unsigned char byte, const std::string &extension)
{
    // All nodes are searched because a checker may sit in a node of another offset than its own;
    // byte is compared with the signature byte at the node's offset.
    for (const RVTypeCheckerNode &node : Index()) {
        if (node.buckets.size() != kBuckets) {
            LogAtLevel3(">>> RVFileTypeCheck::QueryChecker: illegal size for vector(checkerlist)");
            LogAtLevel3("Actual: " + std::to_string(node.buckets.size()) + ". Should be 256.");
            continue;
        }
        const RVTypeCheckerList bucket = node.buckets[byte];
        for (const boost::shared_ptr<RVTypeChecker> &checker : bucket) {
            if (checker->offset_ != offset)
                break;
            if (checker->extension_ == extension)
                return true;
        }
    }
    return false;
}

bool TestBlockTypes(const unsigned char *block, uint32_t size, uint32_t safe_header_only)
{
    if (block == nullptr)
        return false;
    // Nodes come in rising offset order, so checkers filed at low offsets are asked first.
    for (const RVTypeCheckerNode &node : RVFileTypeCheck::Index()) {
        if (node.offset < 0 || static_cast<uint64_t>(node.offset) >= size || node.buckets.size() != kBuckets)
            continue;
        for (const boost::shared_ptr<RVTypeChecker> &checker : node.buckets[block[node.offset]]) {
            if (checker->header_check_ != nullptr &&
                checker->header_check_(block, size, safe_header_only, &test_current, &test_candidate) != 0)
                return true;
        }
    }
    return false;
}
