// The marks of deleted FAT entries that claim the same clusters against the
// per-cluster model (claims_model_support.h): a small FAT16 volume, its
// live clusters and JPEG heads, and the entries, all decoded from the
// input; any difference in an entry's marks or the extents it keeps aborts.
//
// Byte 0: the clusters (16 + byte % 112). Byte 1: how many live clusters
// (bits 0-4), one byte each after it; then how many JPEG heads (byte % 4),
// one byte each. Then entries of 5 bytes each, up to 16. Byte 0: bits 0-1
// where it begins (at the cluster of byte 1; on the first cluster of the
// earlier entry byte 1 names; 1 + byte 3 % (its clusters + 1) clusters
// past that first cluster; or that entry listed again in the other tree),
// bit 2 a folder, bit 3 a JPEG, bit 4 tree 1, bit 5 the later write
// time, bit 6 the later creation time. Byte 2: clusters - 1 (bits 0-2)
// and the size against them (bits 3-4: up to a cluster less, a few bytes
// more, whole clusters more), by the amount in bytes 3-4.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/claims_model_support.h"

namespace {

const size_t kMaxEntries = 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    rvtest::ClaimsCase c;
    c.clusters = 16 + data[0] % 112;
    const uint32_t last = c.clusters + 1;
    size_t at = 1;
    for (unsigned live = data[at++] & 31; live > 0 && at < size; live--)
        c.live.insert(2 + data[at++] % c.clusters);
    for (unsigned heads = at < size ? data[at++] % 4 : 0; heads > 0 && at < size; heads--)
        c.heads.insert(2 + data[at++] % c.clusters);
    for (; at + 5 <= size && c.entries.size() < kMaxEntries; at += 5) {
        const uint8_t flags = data[at];
        const unsigned where = c.entries.empty() ? 0 : flags & 3;
        if (where == 3) {
            rvtest::ClaimsEntry again = c.entries[data[at + 1] % c.entries.size()];
            again.tree = 1 - again.tree;
            c.entries.push_back(again);
            continue;
        }
        rvtest::ClaimsEntry e{};
        const rvtest::ClaimsEntry &near = c.entries.empty() ? e : c.entries[data[at + 1] % c.entries.size()];
        if (where == 0)
            e.first = 2 + data[at + 1] % c.clusters;
        else if (where == 1)
            e.first = near.first;
        else
            e.first = std::min(last, near.first + 1 + data[at + 3] % (near.clusters + 1));
        e.clusters = std::min<uint32_t>(1 + (data[at + 2] & 7), last - e.first + 1);
        e.folder = (flags & 4) != 0;
        e.jpeg = !e.folder && (flags & 8) != 0;
        e.tree = (flags & 16) != 0 ? 1 : 0;
        e.written = (flags & 32) != 0 ? 200 : 100;
        e.created = (flags & 64) != 0 ? 50 : 0;
        const int64_t held = static_cast<int64_t>(e.clusters) * 512;
        const unsigned amount = data[at + 3] | (data[at + 4] << 8);
        switch (e.folder ? 0 : (data[at + 2] >> 3) & 3) {
        case 0:
            e.size = e.folder ? 0 : held - amount % 512;
            break;
        case 1:
            e.size = held + 1 + amount % 4096;
            break;
        default:
            e.size = held + 512 * static_cast<int64_t>(1 + amount % 16);
            break;
        }
        c.entries.push_back(e);
    }
    if (c.entries.empty())
        return 0;
    const std::string finding = rvtest::run_claims_model(c);
    if (!finding.empty()) {
        fprintf(stderr, "fuzz: the claims sweep differs from the model: %s\n", finding.c_str());
        abort();
    }
    return 0;
}
