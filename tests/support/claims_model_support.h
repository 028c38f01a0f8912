// The marks FATUtils::MarkFilesTakenByLaterOnes gives deleted entries that
// claim the same clusters, against a plain model that lists every claimant
// of each cluster and applies the rules one cluster after another, and a
// runner that builds a FAT16 volume of 512-byte clusters in memory, lays the
// entries on it, runs the sweep and compares each file's marks and extents
// with the model's. Shared by the claims' property test and fuzz target.
#ifndef RV_CLAIMS_MODEL_SUPPORT_H
#define RV_CLAIMS_MODEL_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace rvtest {

// clusters first .. first + clusters - 1.
struct ClaimsRun {
    uint32_t first;
    uint32_t clusters;
};

// A deleted entry: its extents, in the order of the file's data (as a
// chain or the free clusters after its first one give them), never
// overlapping and none starting right after the one before it.
struct ClaimsEntry {
    std::vector<ClaimsRun> runs; // at least one
    int64_t size;
    int32_t written, created;
    bool folder;
    bool jpeg; // named ".jpg" (its type has a data check), else ".bin"
    int tree;  // 0 or 1

    uint32_t first() const { return runs.front().first; }
    uint32_t clusters() const; // of all its runs
};

// Appends to e a run of up to clusters clusters, gap clusters (at least 1)
// after the end of its last run, or before its start when before is set,
// cut at cluster last; false, leaving e as it was, where no cluster of it
// fits or it would overlap a run of e.
bool append_run(ClaimsEntry &e, uint32_t gap, uint32_t clusters, bool before, uint32_t last);

struct ClaimsCase {
    uint32_t clusters = 64;  // clusters 2 .. clusters + 1
    std::set<uint32_t> live; // clusters a live file holds
    // Clusters that begin with a JPEG head, besides the first cluster of
    // each JPEG entry; every other byte of the data area is JPEG scan data.
    std::set<uint32_t> heads;
    std::vector<ClaimsEntry> entries;
};

// What becomes of an entry's file.
struct ClaimsVerdict {
    bool overwritten = false;
    bool maybe = false;
    uint32_t kept = 0; // clusters of its runs it keeps, from the first on
    bool operator==(const ClaimsVerdict &o) const
    {
        return overwritten == o.overwritten && maybe == o.maybe && kept == o.kept;
    }
};

// A JPEG head (SOI, JFIF, a quantisation table, a 16x16 frame, a Huffman
// table, the start of the scan) of 145 bytes, then scan data (0x55) up to
// bytes.
std::vector<uint8_t> jpeg_head_then_scan(size_t bytes);

// The model's verdict for each entry of c, in order.
std::vector<ClaimsVerdict> claims_model(const ClaimsCase &c);

// The case's entries as a text, one a line, for a failure's message.
std::string claims_case_text(const ClaimsCase &c);

// Lays c on a volume, runs the sweep on the entries (trees 0 and 1) and
// compares each file's marks and extents with the model's, and that the
// disk was not written. The first difference as a text, or "".
std::string run_claims_model(const ClaimsCase &c);

} // namespace rvtest

#endif
