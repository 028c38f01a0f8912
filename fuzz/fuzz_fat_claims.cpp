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
// past the first cluster of that entry's run byte 1 / 16 names; or that
// entry listed again in the other tree), bit 2 a folder, bit 3 a JPEG,
// bit 4 tree 1, bit 5 the later write time, bit 6 the later creation time,
// bit 7 a byte of a further run follows the entry. Byte 2: clusters - 1
// of its first run (bits 0-2) and the size against all its runs (bits
// 3-4: up to a cluster less, a few bytes more, whole clusters more), by
// the amount in bytes 3-4. A further run's byte: clusters - 1 (bits 0-2),
// clusters between it and the run before - 1 (bits 3-5), bit 6 it lies
// before that run, bit 7 another run's byte follows; up to 4 runs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/claims_model_support.h"

namespace {

const size_t kMaxEntries = 16;
const size_t kMaxRuns = 4;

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
    while (at + 5 <= size && c.entries.size() < kMaxEntries) {
        const uint8_t *entry = data + at;
        at += 5;
        const uint8_t flags = entry[0];
        const unsigned where = c.entries.empty() ? 0 : flags & 3;
        if (where == 3) {
            rvtest::ClaimsEntry again = c.entries[entry[1] % c.entries.size()];
            again.tree = 1 - again.tree;
            c.entries.push_back(again);
            continue;
        }
        rvtest::ClaimsEntry e{};
        uint32_t first;
        if (where == 0) {
            first = 2 + entry[1] % c.clusters;
        } else {
            const rvtest::ClaimsEntry &near = c.entries[entry[1] % c.entries.size()];
            const rvtest::ClaimsRun &in = near.runs[(entry[1] / 16) % near.runs.size()];
            first = where == 1 ? near.first() : std::min(last, in.first + 1 + entry[3] % (in.clusters + 1));
        }
        e.runs = {{first, std::min<uint32_t>(1 + (entry[2] & 7), last - first + 1)}};
        for (bool more = (flags & 0x80) != 0; more && at < size; at++) {
            const uint8_t run = data[at];
            if (e.runs.size() < kMaxRuns)
                rvtest::append_run(e, 1 + ((run >> 3) & 7), 1 + (run & 7), (run & 0x40) != 0, last);
            more = (run & 0x80) != 0;
        }
        e.folder = (flags & 4) != 0;
        e.jpeg = !e.folder && (flags & 8) != 0;
        e.tree = (flags & 16) != 0 ? 1 : 0;
        e.written = (flags & 32) != 0 ? 200 : 100;
        e.created = (flags & 64) != 0 ? 50 : 0;
        const int64_t held = static_cast<int64_t>(e.clusters()) * 512;
        const unsigned amount = entry[3] | (entry[4] << 8);
        switch (e.folder ? 0 : (entry[2] >> 3) & 3) {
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
