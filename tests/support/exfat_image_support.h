// An exFAT volume made by mkfs.exfat, held in memory, to which folders and
// files are added byte by byte the way a driver writes them (bitmap, FAT,
// entry sets): for the directory reader's tests and the fuzz seeds.
#ifndef RV_EXFAT_IMAGE_SUPPORT_H
#define RV_EXFAT_IMAGE_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace exfatimg {

// A date and time as exFAT stores them: the date in the high 16 bits, the
// time (two-second steps) in the low ones.
uint32_t stamp(int year, int month, int day, int hour, int minute, int second);

// A file or folder added to the volume.
struct Added {
    std::u16string name;
    bool directory = false;
    bool deleted = false;
    bool contiguous = false; // the no-FAT-chain flag
    uint32_t first_cluster = 0;
    std::vector<uint8_t> content;
    uint32_t modified = 0;
};

// A file named name holding content, modified at modified (a stamp).
Added file_entry(const std::u16string &name, std::vector<uint8_t> content, uint32_t modified, bool contiguous,
                 bool deleted);

class ExfatVolume {
public:
    explicit ExfatVolume(std::vector<uint8_t> bytes);

    uint32_t cluster_size() const { return mClusterSize; }
    uint32_t root() const { return mRoot; }
    uint32_t cluster_count() const { return mClusterCount; }
    uint64_t cluster_offset(uint32_t c) const;
    uint8_t *cluster(uint32_t c) { return mBytes.data() + cluster_offset(c); }
    void set_fat(uint32_t c, uint32_t value);
    uint32_t fat(uint32_t c) const;

    // n free clusters from the first free one at or after from, marked used.
    std::vector<uint32_t> allocate(uint32_t n, uint32_t from = 2, uint32_t step = 1);
    // n free clusters in a row, marked used; none when there is no such run.
    std::vector<uint32_t> allocate_run(uint32_t n);
    bool used(uint32_t c) const;
    void mark(uint32_t c);

    // Chains clusters in the FAT (when chain is set) and writes data into them.
    void put_data(const std::vector<uint32_t> &clusters, const std::vector<uint8_t> &data, bool chain);
    // Appends the entry set of what into folder dir, growing the folder's
    // chain when it is full.
    void add_entries(uint32_t dir, const Added &what, uint64_t length);
    // A folder of n clusters (chained unless contiguous) inside parent; its
    // first cluster.
    uint32_t add_folder(uint32_t parent, Added what, uint32_t clusters);
    // A file into clusters (chained unless contiguous or deleted); a
    // contiguous folder's entries go into its own clusters, never grown.
    void add_file(uint32_t dir, Added &what, const std::vector<uint32_t> &clusters);

    const std::vector<uint8_t> &bytes() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
    uint32_t mFatOffset = 0, mHeapOffset = 0, mClusterCount = 0, mRoot = 0, mBitmap = 0;
    uint32_t mSectorShift = 9, mClusterSize = 512;
    std::map<uint32_t, std::vector<uint32_t>> mDirs;
    std::map<uint32_t, uint32_t> mNextEntry;
};

} // namespace exfatimg

#endif
