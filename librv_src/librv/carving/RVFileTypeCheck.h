// Index of the checkers of every registered RVFileType by signature offset
// and by the byte found there, so that one block is tested against all the
// types at once.
#ifndef RV_RVFILETYPECHECK_H
#define RV_RVFILETYPECHECK_H

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/carving/RVFileType.h"

typedef std::list<boost::shared_ptr<RVTypeChecker>> RVTypeCheckerList;

// The checkers whose signature covers one block offset, bucketed by the
// block's byte there (exactly 256 buckets).
struct RVTypeCheckerNode {
    int offset;
    std::vector<RVTypeCheckerList> buckets;
};

class RVFileTypeCheck {
public:
    // Files the checker in the first node inside its signature, else in a new
    // node of its own offset. False for a null checker, or an empty signature
    // no node takes.
    static bool AddChecker(const boost::shared_ptr<RVTypeChecker> &checker);
    // Drops every checker of the extension, then every node left empty.
    static void RemoveCheckers(const std::string &extension);
    // Whether a checker of the extension with this signature offset sits in
    // the bucket of byte.
    static bool QueryChecker(uint32_t offset, unsigned char byte, const std::string &extension);

    // Nodes in rising offset order.
    static std::list<RVTypeCheckerNode> &Index();
};

// Header test of the block against every indexed checker (the block's byte
// at each node's offset picks the bucket; no further signature bytes are
// compared); true at the first checker that accepts it. Offsets at or past
// size select nothing.
bool TestBlockTypes(const unsigned char *block, uint32_t size, uint32_t safe_header_only);

#endif
