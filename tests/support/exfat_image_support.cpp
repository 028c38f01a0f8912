/*
 * Edits an exFAT image held in memory, writing bitmap bits, FAT links, cluster data and directory
 * entries straight into its bytes. The constructor takes the geometry from the boot sector and
 * finds the root's first free entry. For known folders, two maps hold the cluster chain and the
 * next free slot; add_folder registers new ones, so a folder has to come from there or be the root
 * before entries go into it. For a file, the caller picks clusters first, usually with allocate or
 * allocate_run, and hands them to add_file.
 */
#include "tests/support/exfat_image_support.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "disklayer/image/le.h"

namespace exfatimg {

namespace {

using Entry = std::vector<uint8_t>; // 32 bytes

} // namespace

// The date packs year, month and day into 7, 4 and 5 bits, the time packs hour, minute and half
// seconds into 5, 6 and 5. 2020-05-17 12:30:10 gives 0x50B1 and 0x63C5, so 0x50B163C5; an odd
// second is rounded down.
uint32_t stamp(int year, int month, int day, int hour, int minute, int second)
{
    const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | (month << 5) | day);
    const uint32_t time = static_cast<uint32_t>((hour << 11) | (minute << 5) | (second / 2));
    return (date << 16) | time;
}

Added file_entry(const std::u16string &name, std::vector<uint8_t> content, uint32_t modified, bool contiguous,
                 bool deleted)
{
    Added a;
    a.name = name;
    a.contiguous = contiguous;
    a.deleted = deleted;
    a.content = std::move(content);
    a.modified = modified;
    return a;
}

ExfatVolume::ExfatVolume(std::vector<uint8_t> bytes) : mBytes(std::move(bytes))
{
    const uint8_t *bs = mBytes.data();
    mFatOffset = le32(bs + 80);
    mHeapOffset = le32(bs + 88);
    mClusterCount = le32(bs + 92);
    mRoot = le32(bs + 96);
    mSectorShift = bs[108];
    // Both bytes are exponents: 9 and 3 mean 512-byte sectors, eight to a cluster, so 1 << 12 =
    // 4096 bytes.
    mClusterSize = 1u << (bs[108] + bs[109]);
    // Type 0x81 is the allocation bitmap's entry, with its first cluster at byte 20. The search
    // covers the root's first cluster, so the entry must lie there.
    for (uint32_t i = 0; i < mClusterSize / 32; i++) {
        const uint8_t *e = cluster(mRoot) + 32 * i;
        if (e[0] == 0x81)
            mBitmap = le32(e + 20);
    }
    mDirs[mRoot] = {mRoot};
    mNextEntry[mRoot] = 0;
    // A type byte of 0 marks the end of a directory; new entries start at that slot, right behind
    // those mkfs wrote.
    while (cluster(mRoot)[32 * mNextEntry[mRoot]] != 0)
        mNextEntry[mRoot]++;
}

uint64_t ExfatVolume::cluster_offset(uint32_t c) const
{
    // Cluster numbers start at 2, so c must be at least 2. The widening casts keep offsets beyond
    // 4 GiB from wrapping.
    return (static_cast<uint64_t>(mHeapOffset) << mSectorShift) + static_cast<uint64_t>(c - 2) * mClusterSize;
}

void ExfatVolume::set_fat(uint32_t c, uint32_t value)
{
    // The FAT is indexed by the cluster number itself, without subtracting 2, because its first
    // two entries are reserved.
    put_le32(mBytes.data() + (static_cast<uint64_t>(mFatOffset) << mSectorShift) + 4ull * c, value);
}

uint32_t ExfatVolume::fat(uint32_t c) const
{
    return le32(mBytes.data() + (static_cast<uint64_t>(mFatOffset) << mSectorShift) + 4ull * c);
}

std::vector<uint32_t> ExfatVolume::allocate(uint32_t n, uint32_t from, uint32_t step)
{
    std::vector<uint32_t> out;
    // The highest cluster number is mClusterCount + 1. A step above 1 leaves gaps and so gives
    // fragmented chains. When the volume runs out, the result is shorter than n and the clusters
    // found stay marked.
    for (uint32_t c = from; out.size() < n && c < mClusterCount + 2; c += step) {
        if (used(c))
            continue;
        mark(c);
        out.push_back(c);
    }
    return out;
}

std::vector<uint32_t> ExfatVolume::allocate_run(uint32_t n)
{
    // Takes the first run that fits. Marking waits until the whole run has proved free, so a
    // failed search changes nothing.
    for (uint32_t start = 2; start + n <= mClusterCount + 2; start++) {
        bool free_run = true;
        for (uint32_t c = start; c < start + n && free_run; c++)
            free_run = !used(c);
        if (free_run) {
            std::vector<uint32_t> out;
            for (uint32_t c = start; c < start + n; c++) {
                mark(c);
                out.push_back(c);
            }
            return out;
        }
    }
    return {};
}

bool ExfatVolume::used(uint32_t c) const
{
    const uint8_t *bitmap = mBytes.data() + cluster_offset(mBitmap);
    // Bit 0 of the first byte stands for cluster 2: cluster 12 is bit 10, that is byte 1, bit 2.
    // The bitmap is read as one unbroken run from its first cluster.
    return (bitmap[(c - 2) / 8] >> ((c - 2) % 8)) & 1;
}

void ExfatVolume::mark(uint32_t c)
{
    uint8_t *bitmap = cluster(mBitmap);
    bitmap[(c - 2) / 8] |= static_cast<uint8_t>(1u << ((c - 2) % 8));
}

void ExfatVolume::put_data(const std::vector<uint32_t> &clusters, const std::vector<uint8_t> &data, bool chain)
{
    for (size_t i = 0; i < clusters.size(); i++) {
        // The last cluster gets the end-of-chain value. Without chain, the FAT entries keep what
        // they held.
        if (chain)
            set_fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFFu);
        const size_t at = i * mClusterSize;
        // Clusters past the end of data are linked but not written, and the last one written keeps
        // its old tail. Empty data therefore sets up a chain alone, which add_folder uses.
        if (at < data.size())
            memcpy(cluster(clusters[i]), data.data() + at, std::min<size_t>(mClusterSize, data.size() - at));
    }
}

void ExfatVolume::add_entries(uint32_t dir, const Added &what, uint64_t length)
{
    // Rounds up to 15 characters per name entry: 15 need one, 16 need two.
    const size_t name_entries = (what.name.size() + 14) / 15;
    std::vector<Entry> set;
    Entry file(32, 0), stream(32, 0);
    file[0] = 0x85;
    // Counts the entries that follow this one: the stream entry and the name entries.
    file[1] = static_cast<uint8_t>(1 + name_entries);
    put_le16(&file[4], what.directory ? 0x10 : 0x20);
    put_le32(&file[8], what.modified);
    put_le32(&file[12], what.modified);
    put_le32(&file[16], what.modified);
    stream[0] = 0xC0;
    stream[1] = static_cast<uint8_t>(0x01 | (what.contiguous ? 0x02 : 0));
    stream[3] = static_cast<uint8_t>(what.name.size());
    put_le64(&stream[8], length);
    put_le32(&stream[20], what.first_cluster);
    put_le64(&stream[24], length);
    set.push_back(file);
    set.push_back(stream);
    for (size_t k = 0; k < name_entries; k++) {
        Entry n(32, 0);
        n[0] = 0xC1;
        for (size_t i = 0; i < 15 && k * 15 + i < what.name.size(); i++)
            put_le16(&n[2 + 2 * i], what.name[k * 15 + i]);
        set.push_back(n);
    }
    for (Entry &e : set) {
        // Deleting clears the in-use bit of the type and leaves the rest readable: 0x85 becomes
        // 0x05, 0xC0 becomes 0x40, 0xC1 becomes 0x41.
        if (what.deleted)
            e[0] &= 0x7F;
        std::vector<uint32_t> &chain = mDirs[dir];
        const uint32_t per_cluster = mClusterSize / 32;
        // Checked entry by entry, so a set may straddle two clusters. Searching from two past the
        // last cluster skips its neighbour, which makes the grown folder fragmented.
        if (mNextEntry[dir] == per_cluster * chain.size()) {
            const uint32_t more = allocate(1, chain.back() + 2)[0];
            set_fat(chain.back(), more);
            set_fat(more, 0xFFFFFFFFu);
            memset(cluster(more), 0, mClusterSize);
            chain.push_back(more);
        }
        const uint32_t slot = mNextEntry[dir]++;
        // With 128 entries per cluster, slot 130 is entry 2 of the chain's second cluster.
        memcpy(cluster(chain[slot / per_cluster]) + 32 * (slot % per_cluster), e.data(), 32);
    }
}

uint32_t ExfatVolume::add_folder(uint32_t parent, Added what, uint32_t clusters)
{
    // A chained folder tries clusters 2, 5, 8 and so on, so no two of its clusters are adjacent.
    // At least one cluster must be found, as got[0] is used below.
    const std::vector<uint32_t> got = what.contiguous ? allocate_run(clusters) : allocate(clusters, 2, 3);
    // Old bytes would read as entries; zeros make the unused slots read as the end of the
    // directory.
    for (uint32_t c : got)
        memset(cluster(c), 0, mClusterSize);
    put_data(got, {}, !what.contiguous);
    what.directory = true;
    what.first_cluster = got[0];
    add_entries(parent, what, static_cast<uint64_t>(clusters) * mClusterSize);
    mDirs[got[0]] = got;
    mNextEntry[got[0]] = 0;
    return got[0];
}

void ExfatVolume::add_file(uint32_t dir, Added &what, const std::vector<uint32_t> &clusters)
{
    if (!clusters.empty())
        what.first_cluster = clusters[0];
    // A deleted file's clusters get no links, as after a driver has freed them. The content
    // clusters are not marked used here: that depends on how the caller obtained them.
    put_data(clusters, what.content, !what.contiguous && !what.deleted);
    add_entries(dir, what, what.content.size());
}

} // namespace exfatimg
