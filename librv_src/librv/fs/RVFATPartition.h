// A FAT12/16/32 partition: boot-sector geometry, the first FAT's chains and
// a map of its free clusters. FAT16 and FAT32 get cluster access; a FAT12
// partition keeps fatType 0 and reads no FAT entry.
#ifndef RV_RVFATPARTITION_H
#define RV_RVFATPARTITION_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disklayer/partition/fat_tables.h"
#include "librv_src/librv/core/RVPartition.h"

class RVFATPartition : public RVPartition {
public:
    enum FATType { FAT_TYPE_NONE = 0, FAT_TYPE_16 = 1, FAT_TYPE_32 = 2 };
    // GetNextCluster answers.
    static constexpr uint32_t CLUSTER_FREE = 0;
    static constexpr uint32_t CLUSTER_END = 1;
    // No copy of the FAT could be read there: neither free nor an end.
    static constexpr uint32_t CLUSTER_UNREADABLE = 0xFFFFFFFFu;

    RVFATPartition(part_record *part, RVDisk *disk);
    explicit RVFATPartition(const RVPartition &other);
    // A copy with its own partition record and every parameter and free run.
    RVFATPartition(const RVFATPartition &other) = default;
    ~RVFATPartition() override;

    // Reads the boot sector (on FAT32 its backup at sector 6 when the first
    // cannot be read or is refused) and builds the free-cluster map (not for
    // a deleted partition). 0 on success or when initialised before; -1 when
    // the boot sector is refused (the refused values stay).
    int Init() override;
    // One extent per free run, in cluster order, appended to blocks; -1 when
    // the map is empty.
    int GetFreeSpace(std::list<boost::shared_ptr<RVFileDataBlock>> &blocks) override;
    uint32_t GetClusterSize() const override { return clusterBytes; }

    // The FAT's entry of cluster: CLUSTER_FREE, CLUSTER_END (end of chain,
    // bad, reserved, or any lookup while fatUsable is 0), CLUSTER_UNREADABLE,
    // else the next cluster. An entry the first FAT cannot give is taken
    // from the next FAT copy.
    uint32_t GetNextCluster(uint32_t cluster);
    // 1 when cluster lies in a free run, else 0 (also outside 2..maxCluster).
    int IsClusterFree(uint32_t cluster) const;

    // IsClusterFree for queries that stay close to each other: the free run
    // or the gap between runs that held the last answer is kept, so that
    // queries inside it cost no lookup. Valid while freeSpaceMap and
    // maxCluster stay as they are.
    class FreeClusterCursor {
    public:
        explicit FreeClusterCursor(const RVFATPartition &partition) : mPartition(partition) {}
        int IsFree(uint32_t cluster);

    private:
        const RVFATPartition &mPartition;
        uint32_t mFirst = 1; // the span kept: none yet
        uint32_t mLast = 0;
        int mAnswer = 0;
        // The first run behind the last query, where the next one's search
        // starts when it lies further on.
        std::map<uint32_t, uint32_t>::const_iterator mRun;
        bool mHasRun = false;
    };
    // Fills map with the free runs (first -> last cluster) of clusters
    // 2..maxCluster; the number of free clusters. A cluster whose entry no
    // FAT copy gives is not free. Once the job is stopped no further entries
    // are read: the map is then partial.
    uint32_t BuildFreeSpaceMap(std::map<uint32_t, uint32_t> &map);
    // Every cluster free: the one run 2..maxCluster. 0.
    int SetAllClustersFree();
    // Copies count bytes at the partition offset into path: the first
    // replaces the file, the second appends. 0, or -1 (nothing written).
    int DumpToFile(int64_t offset, int64_t count, const std::string &path);
    int AppendToFile(int64_t offset, int64_t count, const std::string &path);

    // Partition offset of cluster n (n >= 2).
    uint64_t ClusterOffset(uint32_t cluster) const;

    // Boot-sector parameters, zeroed by the constructor and by every Init.
    uint16_t bytesPerSector;
    uint8_t sectorsPerCluster;
    uint16_t reservedSectors;
    uint8_t numFATs;
    uint16_t rootEntries;      // FAT16; 0 on FAT32
    uint32_t sectorsPerFAT;
    uint32_t rootCluster;      // FAT32
    uint16_t fsInfoSector;     // FAT32, kept
    uint16_t backupBootSector; // FAT32, kept
    uint32_t clusterBytes;
    uint32_t totalSectors;
    uint32_t maxCluster;       // highest cluster number: data clusters + 1
    uint64_t dataStart;        // bytes from the partition start to cluster 2
    uint32_t fatEntrySize;     // 2 (FAT16), 4 (FAT32), 0 otherwise

    std::map<uint32_t, uint32_t> freeSpaceMap; // first -> last free cluster
    uint32_t freeClusters;
    uint32_t fatUsable;   // 0: every chain is its first cluster alone
    uint32_t initialized;
    uint32_t fatType;

private:
    void ClearBootParameters();
    // The boot-sector fields of boot, name the file system's ("FAT16",
    // "FAT32"), with the cluster count bounded by the partition and the
    // disk. 0, or -1 when boot is refused.
    int TakeBootSector(const uint8_t *boot, const std::string &name);
    // 512 bytes at partition offset at; false (boot zeroed) when short.
    bool ReadBootSector(uint64_t at, uint8_t *boot);
    // Bytes of the partition that lie on the disk.
    uint64_t BytesOnDisk() const;
    // The FAT copies as they lie on the disk.
    fat_tables Tables() const;
    // Reads the bytes of count FAT entries from first's on, each from the
    // first FAT copy that gives it (fat_tables_read, unread may be null):
    // the number of bytes no copy gave, or -1 (reported) when they are not
    // in the partition.
    int64_t ReadFATBytes(uint32_t first, uint32_t count, uint8_t *bytes, uint8_t *unread = nullptr);
    uint32_t DecodeEntry(uint32_t raw) const;
    // Gives each of the count entries at data whose bytes unread flags (no
    // FAT copy gave them) the bad-cluster value: in use, as far as the free
    // map goes.
    void MarkUnreadEntries(uint8_t *data, const uint8_t *unread, uint32_t count) const;
    // IsClusterFree of a cluster in 2..maxCluster, with the span around it
    // (a free run or the gap between two) that has the same answer.
    int LookUpCluster(uint32_t cluster, uint32_t &first, uint32_t &last) const;
    // The same with the first run behind cluster given: run is
    // freeSpaceMap.upper_bound(cluster).
    int LookUpCluster(uint32_t cluster, std::map<uint32_t, uint32_t>::const_iterator run, uint32_t &first,
                      uint32_t &last) const;
    // Loads the window of the FAT holding the entry of cluster, read once
    // (every byte from the first copy that gives it); false when the entry
    // lies outside the FAT.
    bool LoadFATWindow(uint32_t cluster);
    // The entry of a cluster inside the window.
    uint32_t WindowEntry(uint32_t cluster) const;
    int CopyToFile(int64_t offset, int64_t count, const std::string &path, bool append);

    // The FAT bytes BuildFreeSpaceMap read, kept for the lookups: a window
    // LoadFATWindow would read is served from them when every one of its
    // bytes was read whole, as reading it again would give the same bytes.
    struct KnownFAT {
        uint64_t start = 0; // partition offset of the FAT, and its end
        uint64_t end = 0;
        uint32_t entrySize = 0;
        std::unique_ptr<uint8_t[]> bytes; // size bytes from start on
        uint64_t size = 0;
        std::vector<bool> wholeWindows;   // per window of the FAT
    };
    std::shared_ptr<const KnownFAT> knownFAT;
    // The FAT's partition offsets LoadFATWindow reads within.
    void FATRange(uint64_t &start, uint64_t &end) const;
    // The entry of cluster in knownFAT, or nullptr.
    const uint8_t *KnownFATEntry(uint32_t cluster) const;

    std::vector<uint8_t> fatWindow; // FAT bytes from fatWindowStart on
    uint64_t fatWindowStart = 0;    // partition offset
    uint64_t fatWindowFirst = 0;    // the cluster of its first entry
    uint64_t fatWindowEntries = 0;  // whole entries it holds
    std::vector<uint8_t> fatWindowUnread; // per byte, 1 where no copy gave it; empty when all came
};

#endif
