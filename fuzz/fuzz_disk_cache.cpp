// The read cache against its sector-exact model (cache_model_support.h): a
// disk with bad sectors and a list of reads, plain and fast, from one or two
// threads, all decoded from the input; any difference in bytes, results or
// the unreadable sectors counted aborts, as does a bad sector read more often
// than the rule allows.
//
// Byte 0: bits 0-1 the read-ahead (none, 8 KiB, 32 KiB, 32 KiB), bit 2 reads
// that stop at a bad sector (else they fail whole), bit 3 4096-byte sectors,
// bit 4 two threads, bit 5 dead areas (each bad run DISK_CACHE_DEAD_RUN
// sectors or more long; one thread then). Bytes 1-2 the size in sectors, byte 3 how much of the
// last sector is missing (in 256ths), byte 4 the number of bad runs (up to
// 15), each 3 bytes: first sector (16 bits) and length - 1 (3 bits). Then
// reads of 7 bytes each: flags (bit 0 fast, bit 1 the second thread, bits
// 2-3 the kind: short, up to 64 KiB, past the slots' limit, or short and
// near a bad run), offset (32 bits), length (16 bits).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/disk_record.h"
#include "tests/support/cache_model_support.h"
#include "tests/support/platform_support.h"

namespace {

// Kept small so that an input takes milliseconds: a long read over bad
// sectors is retried a sector at a time.
const uint64_t kMaxBytes = 128 << 10;
const size_t kMaxReads = 32;

uint32_t le16_at(const uint8_t *p)
{
    return p[0] | (p[1] << 8);
}

uint32_t le32_at(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    static const int modes[] = {0, DISK_MODE_READ_AHEAD_8K, DISK_MODE_READ_AHEAD_32K, DISK_MODE_READ_AHEAD_32K};
    rvtest::CacheModelCase c;
    c.mode = modes[data[0] & 3];
    c.shortReads = (data[0] & 4) != 0;
    c.sectorSize = (data[0] & 8) != 0 ? 4096 : 512;
    const bool deadAreas = (data[0] & 32) != 0;
    const bool twoThreads = (data[0] & 16) != 0 && !deadAreas;
    const uint32_t s = c.sectorSize;
    const uint64_t sectors = le16_at(data + 1) % (kMaxBytes / s) + 1;
    const uint64_t bytes = sectors * s - data[3] * s / 256;
    c.data = rvtest::pattern_bytes(bytes, data[3]);
    size_t at = 5;
    for (unsigned runs = data[4] % 16; runs > 0 && at + 3 <= size; runs--, at += 3) {
        const uint64_t first = le16_at(data + at) % sectors;
        const uint64_t length =
            deadAreas ? DISK_CACHE_DEAD_RUN + (data[at + 2] & 7u) * 32 : (data[at + 2] & 7u) + 1;
        for (uint64_t k = 0; k < length && (!deadAreas || first + k < sectors); k++)
            c.bad.insert(first + k);
    }
    for (; at + 7 <= size && c.reads.size() < kMaxReads; at += 7) {
        const uint8_t flags = data[at];
        uint64_t offset = le32_at(data + at + 1) % (bytes + 2 * s);
        const uint32_t length = le16_at(data + at + 5);
        uint32_t count;
        switch ((flags >> 2) & 3) {
        case 0:
            count = length % (3 * s) + 1;
            break;
        case 1:
            count = length + 1;
            break;
        case 2:
            count = DISK_CACHE_DIRECT_BYTES + length % 16384;
            break;
        default:
            count = length % (3 * s) + 1;
            if (!c.bad.empty()) {
                auto it = c.bad.begin();
                std::advance(it, offset % c.bad.size());
                const uint64_t near = *it * s + offset % (4 * s);
                offset = near > 2 * s ? near - 2 * s : 0;
            }
            break;
        }
        c.reads.push_back({offset, count, (flags & 1) != 0, twoThreads ? (flags >> 1) & 1u : 0});
    }
    const std::string finding = rvtest::run_cache_model(c);
    if (!finding.empty()) {
        fprintf(stderr, "fuzz: the read cache differs from the model: %s\n", finding.c_str());
        abort();
    }
    return 0;
}
