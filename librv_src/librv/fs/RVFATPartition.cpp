#include "librv_src/librv/fs/RVFATPartition.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "disklayer/partition/fat_bpb.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/fs/FATUtils.h"

namespace {

const unsigned int kBootSectorSize = 512;
// Where FAT32 keeps the copy of its boot sector, in sectors.
const unsigned int kBackupBootSector = 6;
// FAT entries read at a time while the free-cluster map is built.
const uint32_t kEntriesPerRead = 16384;
// FAT bytes GetNextCluster keeps at a time.
const uint64_t kFATWindowBytes = 64 * 1024;
// The most FAT bytes kept from the free-cluster map's reads for lookups.
const uint64_t kKnownFATBytes = 64ull << 20;
// Bytes copied at a time by DumpToFile and AppendToFile.
const int kCopyPiece = 1 << 20;

const char *const kBadSize = "读取区块大小无效";
const char *const kOverflow = "超出整型范围";
const char *const kPastPartition = "超出分区范围";

void report(const char *text)
{
    RVError::Error(text, true, true, RV_REPORT_ERROR);
}

// 0 when [offset, offset + count) lies in a partition of size bytes, else
// -1, reported with the texts RVPartition::Read uses.
int check_range(uint64_t offset, uint64_t count, uint64_t size)
{
    if (count == 0) {
        report(kBadSize);
        return -1;
    }
    if (offset + count < offset) {
        report(kOverflow);
        return -1;
    }
    if (offset + count > size) {
        report(kPastPartition);
        return -1;
    }
    return 0;
}

// The first of the entries i..count-1 of EntryBytes (2 or 4) bytes at data
// whose state is not free (an entry is free when its value is 0), or count.
// Free runs are passed 32 bytes at a time, runs in use 8.
template <unsigned EntryBytes>
uint32_t run_end(const uint8_t *data, uint32_t i, uint32_t count, bool free)
{
    const uint32_t perWord = 8 / EntryBytes;
    const uint64_t mask = EntryBytes == 4 ? 0x0FFFFFFF0FFFFFFFull : ~0ull;
    const uint64_t lows = EntryBytes == 4 ? 0x0000000100000001ull : 0x0001000100010001ull;
    const uint64_t highs = lows << (8 * EntryBytes - 1);
    const auto word = [data](uint32_t at) { return le64(data + static_cast<size_t>(at) * EntryBytes); };
    if (free) {
        while (i + 4 * perWord <= count &&
               ((word(i) | word(i + perWord) | word(i + 2 * perWord) | word(i + 3 * perWord)) & mask) == 0)
            i += 4 * perWord;
    } else {
        for (; i + perWord <= count; i += perWord) {
            const uint64_t x = word(i) & mask;
            if (((x - lows) & ~x & highs) != 0) // an entry of the word is 0
                break;
        }
    }
    const auto isFree = [data](uint32_t at) {
        return EntryBytes == 4 ? (le32(data + static_cast<size_t>(at) * 4) & FAT32_ENTRY_MASK) == 0
                               : (le16(data + static_cast<size_t>(at) * 2) & FAT16_ENTRY_MASK) == 0;
    };
    while (i < count && isFree(i) == free)
        i++;
    return i;
}

// Whether any of the size flags at unread is set (fat_tables_read).
bool any_unread(const uint8_t *unread, size_t size)
{
    return std::memchr(unread, 1, size) != nullptr;
}

} // namespace

RVFATPartition::RVFATPartition(part_record *part, RVDisk *disk)
    : RVPartition(part, disk), freeClusters(0), fatUsable(1), initialized(0), fatType(FAT_TYPE_NONE)
{
    ClearBootParameters();
}

RVFATPartition::RVFATPartition(const RVPartition &other)
    : RVPartition(other), freeClusters(0), fatUsable(1), initialized(0), fatType(FAT_TYPE_NONE)
{
    ClearBootParameters();
}

RVFATPartition::~RVFATPartition()
{
    freeSpaceMap.clear();
}

void RVFATPartition::ClearBootParameters()
{
    knownFAT.reset();
    fatWindow.clear();
    fatWindowStart = 0;
    fatWindowFirst = 0;
    fatWindowEntries = 0;
    fatWindowUnread.clear();
    bytesPerSector = 0;
    sectorsPerCluster = 0;
    reservedSectors = 0;
    numFATs = 0;
    rootEntries = 0;
    sectorsPerFAT = 0;
    rootCluster = 0;
    fsInfoSector = 0;
    backupBootSector = 0;
    clusterBytes = 0;
    totalSectors = 0;
    maxCluster = 0;
    dataStart = 0;
    fatEntrySize = 0;
}

namespace {

// Whether a sector is a FAT32 boot sector by its layout alone: the signature,
// no 16-bit FAT length and a 32-bit one.
bool looks_like_fat32_boot(const uint8_t *boot)
{
    return fat_signature(boot) == 0xAA55 && fat_fat_length16(boot) == 0 && fat32_fat_length(boot) != 0;
}

std::string sector_range_text(uint64_t offset, uint64_t count, uint32_t sectorSize)
{
    const uint64_t first = offset / sectorSize;
    const uint64_t last = (offset + count - 1) / sectorSize;
    return first == last ? "扇区" + std::to_string(first)
                         : "扇区" + std::to_string(first) + "-" + std::to_string(last);
}

} // namespace

uint64_t RVFATPartition::BytesOnDisk() const
{
    uint64_t size = mpPart->part_size;
    const disk_record *record = mpDisk->mpDiskRecord;
    if (record != nullptr) {
        const uint64_t diskSize = record->real_size;
        size = mpPart->part_offset >= diskSize ? 0 : std::min(size, diskSize - mpPart->part_offset);
    }
    return size;
}

bool RVFATPartition::ReadBootSector(uint64_t at, uint8_t *boot)
{
    std::memset(boot, 0, kBootSectorSize);
    if (at + kBootSectorSize > mpPart->part_size) {
        report(kPastPartition);
        return false;
    }
    return mpDisk->Read(boot, static_cast<int64_t>(mpPart->part_offset + at), kBootSectorSize) ==
           static_cast<int>(kBootSectorSize);
}

int RVFATPartition::Init()
{
    if (initialized) {
        LogAtLevel2(">>> RVFATPartition::Init: partition already initialized.");
        return 0;
    }
    ClearBootParameters();
    if (mpPart == nullptr || mpDisk == nullptr) {
        LogAtLevel4(">>> RVFATPartition::Init(): no partition record or disk.");
        return -1;
    }
    const std::string name = GetFileSystemName();
    uint8_t boot[kBootSectorSize];
    const bool primaryRead = ReadBootSector(0, boot);
    int result = primaryRead ? TakeBootSector(boot, name) : -1;
    // FAT32 keeps a copy of its boot sector at sector 6: where the first
    // cannot be read or is refused, the volume is read by the copy. A job
    // stopped meanwhile reads no more (the partition stays uninitialised).
    if (stop_requested)
        return 0;
    const uint32_t sectorSize = disk_sector_size(mpDisk->mpDiskRecord);
    const std::string primaryText = sector_range_text(mpPart->part_offset, kBootSectorSize, sectorSize);
    if (result < 0 && name != "FAT16") {
        const uint64_t backupAt = static_cast<uint64_t>(kBackupBootSector) * sectorSize;
        uint8_t backup[kBootSectorSize];
        if (backupAt + kBootSectorSize <= mpPart->part_size && ReadBootSector(backupAt, backup) &&
            looks_like_fat32_boot(backup)) {
            ClearBootParameters();
            result = TakeBootSector(backup, "FAT32");
            if (result == 0)
                RVError::Warning((primaryRead ? "FAT引导扇区(" + primaryText + ")无效"
                                              : "无法读取FAT引导扇区(" + primaryText + ")") +
                                     "，已改用备份引导扇区(" +
                                     sector_range_text(mpPart->part_offset + backupAt, kBootSectorSize, sectorSize) +
                                     ")\n",
                                 true, true, RV_REPORT_WARNING);
        }
    }
    if (result < 0) {
        if (!primaryRead)
            RVError::Error("无法读取FAT引导扇区(" + primaryText + ")，也没有可用的备份引导扇区\n", true, true,
                           RV_REPORT_ERROR);
        return -1;
    }

    if (IsDeleted()) {
        freeClusters = totalSectors / sectorsPerCluster;
    } else {
        freeClusters = BuildFreeSpaceMap(freeSpaceMap);
        // A map cut short by a stop would mislead a later job: the partition
        // stays uninitialised, and the next job reads the FAT again.
        if (stop_requested) {
            freeSpaceMap.clear();
            knownFAT.reset();
            freeClusters = 0;
            return 0;
        }
    }
    initialized = 1;
    return 0;
}

int RVFATPartition::TakeBootSector(const uint8_t *boot, const std::string &name)
{
    if (name == "FAT16")
        fatType = FAT_TYPE_16;
    else if (name == "FAT32")
        fatType = FAT_TYPE_32;
    bytesPerSector = static_cast<uint16_t>(fat_bytes_per_sector(boot));
    sectorsPerCluster = static_cast<uint8_t>(fat_sectors_per_cluster(boot));
    reservedSectors = static_cast<uint16_t>(fat_reserved_sectors(boot));
    numFATs = static_cast<uint8_t>(fat_fat_count(boot));
    // Volumes under 65536 sectors keep their count in the 16-bit field.
    totalSectors = fat_total_sectors(boot);
    if (fatType == FAT_TYPE_32) {
        fatEntrySize = 4;
        sectorsPerFAT = fat32_fat_length(boot);
        rootCluster = fat32_root_cluster(boot);
        fsInfoSector = static_cast<uint16_t>(fat32_info_sector(boot));
        backupBootSector = static_cast<uint16_t>(fat32_backup_boot(boot));
    } else {
        fatEntrySize = fatType == FAT_TYPE_16 ? 2 : 0;
        sectorsPerFAT = fat_fat_length16(boot);
        if (fatType == FAT_TYPE_16)
            rootEntries = static_cast<uint16_t>(fat_root_entries(boot));
    }

    if (bytesPerSector == 0 || reservedSectors == 0 || numFATs == 0 || sectorsPerFAT == 0 || totalSectors == 0) {
        LogAtLevel4(">>> RVFATPartition::Init(): invalid 0 parameter in FAT boot sector.");
        return -1;
    }
    if (sectorsPerCluster == 0 || sectorsPerCluster > 128 || !is_power_of_two(sectorsPerCluster)) {
        LogAtLevel4(">>> RVFATPartition::Init(): invalid sectors per cluster " + std::to_string(sectorsPerCluster) +
                    " in FAT boot sector.");
        return -1;
    }
    clusterBytes = static_cast<uint32_t>(bytesPerSector) * sectorsPerCluster;
    // The root area fills whole sectors.
    const uint64_t rootSectors = (32ull * rootEntries + bytesPerSector - 1) / bytesPerSector;
    const uint64_t overhead = reservedSectors + static_cast<uint64_t>(numFATs) * sectorsPerFAT + rootSectors;
    if (overhead >= totalSectors) {
        LogAtLevel4(">>> RVFATPartition::Init(): FATs and root area fill the whole FAT volume.");
        return -1;
    }
    uint64_t highest = (totalSectors - overhead) / sectorsPerCluster + 1;
    // Clusters beyond what the FAT has entries for have no chains.
    if (fatEntrySize != 0) {
        const uint64_t entries = static_cast<uint64_t>(sectorsPerFAT) * bytesPerSector / fatEntrySize;
        highest = std::min(highest, entries - 1);
    }
    dataStart = overhead * bytesPerSector;
    // Nor are there clusters past the end of the partition or of the disk
    // (the FATs lie before the data area, so they are inside it too): a
    // data area that starts past the end holds none at all.
    const uint64_t size = BytesOnDisk();
    if (size > dataStart) {
        highest = std::min<uint64_t>(highest, (size - dataStart) / clusterBytes + 1);
    } else {
        LogAtLevel4(">>> RVFATPartition::Init(): the data area starts past the partition's end, no clusters.");
        highest = FAT_FIRST_CLUSTER - 1;
    }
    maxCluster = static_cast<uint32_t>(highest);
    return 0;
}

uint64_t RVFATPartition::ClusterOffset(uint32_t cluster) const
{
    return dataStart + static_cast<uint64_t>(cluster - FAT_FIRST_CLUSTER) * clusterBytes;
}

uint32_t RVFATPartition::DecodeEntry(uint32_t raw) const
{
    if (fatType == FAT_TYPE_16) {
        const uint32_t v = raw & FAT16_ENTRY_MASK;
        return v == 0 ? CLUSTER_FREE : (v == 1 || v >= 0xFFF0u) ? CLUSTER_END : v;
    }
    if (fatType == FAT_TYPE_32) {
        const uint32_t v = raw & FAT32_ENTRY_MASK;
        return v == 0 ? CLUSTER_FREE : (v == 1 || v >= 0x0FFFFFF0u) ? CLUSTER_END : v;
    }
    return raw;
}

fat_tables RVFATPartition::Tables() const
{
    fat_tables tables;
    fat_tables_init(&tables, mpDisk->mpDiskRecord, mpPart->part_offset, mpPart->part_size,
                    static_cast<uint64_t>(bytesPerSector) * reservedSectors,
                    static_cast<uint64_t>(sectorsPerFAT) * bytesPerSector, numFATs);
    return tables;
}

int64_t RVFATPartition::ReadFATBytes(uint32_t first, uint32_t count, uint8_t *bytes, uint8_t *unread)
{
    if (fatEntrySize == 0) {
        report(kBadSize);
        return -1;
    }
    const uint64_t at = static_cast<uint64_t>(first) * fatEntrySize;
    const uint64_t start = static_cast<uint64_t>(bytesPerSector) * reservedSectors + at;
    const uint64_t size = static_cast<uint64_t>(count) * fatEntrySize;
    if (check_range(start, size, mpPart->part_size) != 0 || mpDisk->mpDiskRecord == nullptr || size > INT32_MAX)
        return -1;
    const fat_tables tables = Tables();
    return static_cast<int64_t>(fat_tables_read(&tables, at, static_cast<uint32_t>(size), bytes, unread));
}

void RVFATPartition::FATRange(uint64_t &start, uint64_t &end) const
{
    start = static_cast<uint64_t>(bytesPerSector) * reservedSectors;
    end = std::min<uint64_t>(start + static_cast<uint64_t>(sectorsPerFAT) * bytesPerSector, mpPart->part_size);
}

const uint8_t *RVFATPartition::KnownFATEntry(uint32_t cluster) const
{
    const KnownFAT *known = knownFAT.get();
    if (known == nullptr || known->entrySize != fatEntrySize || mpPart == nullptr)
        return nullptr;
    uint64_t fatStart, fatEnd;
    FATRange(fatStart, fatEnd);
    if (known->start != fatStart || known->end != fatEnd)
        return nullptr;
    const uint64_t at = static_cast<uint64_t>(cluster) * fatEntrySize;
    const uint64_t window = at / kFATWindowBytes;
    if (at + fatEntrySize > known->size || window >= known->wholeWindows.size() ||
        !known->wholeWindows[static_cast<size_t>(window)])
        return nullptr;
    return &known->bytes[static_cast<size_t>(at)];
}

bool RVFATPartition::LoadFATWindow(uint32_t cluster)
{
    if (fatEntrySize == 0 || mpPart == nullptr || mpDisk == nullptr || mpDisk->mpDiskRecord == nullptr)
        return false;
    uint64_t fatStart, fatEnd;
    FATRange(fatStart, fatEnd);
    const uint64_t at = static_cast<uint64_t>(cluster) * fatEntrySize;
    if (fatStart + at + fatEntrySize > fatEnd)
        return false;
    const uint64_t from = at / kFATWindowBytes * kFATWindowBytes;
    const uint64_t size = std::min(kFATWindowBytes, fatEnd - fatStart - from);
    fatWindow.assign(static_cast<size_t>(size), 0);
    fatWindowUnread.assign(static_cast<size_t>(size), 0);
    fatWindowStart = fatStart + from;
    fatWindowFirst = from / fatEntrySize;
    const fat_tables tables = Tables();
    if (fat_tables_read(&tables, from, static_cast<uint32_t>(size), fatWindow.data(), fatWindowUnread.data()) == 0)
        fatWindowUnread.clear();
    fatWindowEntries = size / fatEntrySize;
    return true;
}

uint32_t RVFATPartition::WindowEntry(uint32_t cluster) const
{
    const size_t at = static_cast<size_t>((cluster - fatWindowFirst) * fatEntrySize);
    if (!fatWindowUnread.empty() && any_unread(&fatWindowUnread[at], fatEntrySize))
        return CLUSTER_UNREADABLE;
    return DecodeEntry(fat_entry_value(&fatWindow[at], fatEntrySize * 8, cluster));
}

uint32_t RVFATPartition::GetNextCluster(uint32_t cluster)
{
    if (!fatUsable)
        return CLUSTER_END;
    // Most chains stay in the window: their entries are decoded in place.
    if (cluster >= fatWindowFirst && cluster - fatWindowFirst < fatWindowEntries)
        return WindowEntry(cluster);
    if (const uint8_t *known = KnownFATEntry(cluster))
        return DecodeEntry(fat_entry_value(known, fatEntrySize * 8, cluster));
    if (LoadFATWindow(cluster))
        return WindowEntry(cluster);
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint8_t unread[4] = {0, 0, 0, 0};
    const int64_t missing = ReadFATBytes(cluster, 1, bytes, unread);
    if (missing < 0)
        return DecodeEntry(0);
    if (missing > 0)
        return CLUSTER_UNREADABLE;
    return DecodeEntry(fat_entry_value(bytes, fatEntrySize * 8, cluster));
}

void RVFATPartition::MarkUnreadEntries(uint8_t *data, const uint8_t *unread, uint32_t count) const
{
    for (uint32_t i = 0; i < count; i++) {
        const size_t at = static_cast<size_t>(i) * fatEntrySize;
        if (!any_unread(unread + at, fatEntrySize))
            continue;
        if (fatEntrySize == 4)
            put_le32(data + at, FAT32_BAD_CLUSTER);
        else if (fatEntrySize == 2)
            put_le16(data + at, FAT16_BAD_CLUSTER);
    }
}

uint32_t RVFATPartition::BuildFreeSpaceMap(std::map<uint32_t, uint32_t> &map)
{
    if (maxCluster < FAT_FIRST_CLUSTER)
        return 0;
    // The entries are read straight into the copy kept for the lookups.
    std::shared_ptr<KnownFAT> known;
    if (fatUsable && fatEntrySize != 0 && mpPart != nullptr) {
        uint64_t fatStart, fatEnd;
        FATRange(fatStart, fatEnd);
        if (fatEnd > fatStart && fatEnd - fatStart <= kKnownFATBytes) {
            known = std::make_shared<KnownFAT>();
            known->start = fatStart;
            known->end = fatEnd;
            known->entrySize = fatEntrySize;
            // Set read by read, as the reads come.
            known->size = std::min<uint64_t>(fatEnd - fatStart, (static_cast<uint64_t>(maxCluster) + 1) * fatEntrySize);
            known->bytes.reset(new uint8_t[static_cast<size_t>(known->size)]);
        }
    }
    std::vector<bool> wholeReads; // per read, when known
    uint32_t free = 0;
    bool open = false;
    uint32_t runStart = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> unread;
    for (uint64_t first = FAT_FIRST_CLUSTER; first <= maxCluster && !stop_requested; first += kEntriesPerRead) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kEntriesPerRead, maxCluster - first + 1));
        uint8_t *data;
        const bool kept = known && (first + count) * fatEntrySize <= known->size;
        if (kept) {
            data = &known->bytes[static_cast<size_t>(first * fatEntrySize)];
            std::memset(data, 0, static_cast<size_t>(count) * fatEntrySize);
        } else {
            bytes.assign(static_cast<size_t>(count) * 4, 0);
            data = bytes.data();
        }
        bool whole = false;
        // Without a FAT to read every entry reads free; that is reported once.
        if (fatUsable && (fatEntrySize != 0 || first == FAT_FIRST_CLUSTER)) {
            unread.assign(static_cast<size_t>(count) * 4, 0);
            const int64_t missing = ReadFATBytes(static_cast<uint32_t>(first), count, data, unread.data());
            whole = missing == 0;
            if (missing > 0)
                MarkUnreadEntries(data, unread.data(), count);
        }
        if (known)
            wholeReads.push_back(whole && kept);
        // The entry a cluster has in DecodeEntry terms is free when its value
        // is 0; no FAT entries read as 0.
        const auto isFree = [this, data](uint32_t i) {
            if (!fatUsable)
                return false;
            if (fatEntrySize == 4)
                return (le32(data + static_cast<size_t>(i) * 4) & FAT32_ENTRY_MASK) == 0;
            if (fatEntrySize == 2)
                return (le16(data + static_cast<size_t>(i) * 2) & FAT16_ENTRY_MASK) == 0;
            return fatEntrySize == 0;
        };
        const auto passRun = [this, data, count, &isFree](uint32_t i, bool free) {
            if (fatUsable && fatEntrySize == 4)
                return run_end<4>(data, i, count, free);
            if (fatUsable && fatEntrySize == 2)
                return run_end<2>(data, i, count, free);
            while (i < count && isFree(i) == free)
                i++;
            return i;
        };
        for (uint32_t i = 0; i < count;) {
            const uint32_t from = i;
            if (open) {
                i = passRun(i, true);
                free += i - from;
                if (i < count) {
                    map.insert_or_assign(map.end(), runStart, static_cast<uint32_t>(first) + i - 1);
                    open = false;
                }
            } else {
                i = passRun(i, false);
                if (i < count) {
                    open = true;
                    runStart = static_cast<uint32_t>(first) + i;
                }
            }
        }
    }
    if (open)
        map.insert_or_assign(map.end(), runStart, maxCluster);
    if (known) {
        // A window is whole when each of its bytes came from a whole read:
        // entries 0 and 1 and those past maxCluster are never read.
        const uint64_t size = known->end - known->start;
        known->wholeWindows.assign(static_cast<size_t>((size + kFATWindowBytes - 1) / kFATWindowBytes), false);
        for (size_t w = 0; w < known->wholeWindows.size(); w++) {
            const uint64_t from = w * kFATWindowBytes;
            const uint64_t to = std::min(from + kFATWindowBytes, size);
            if (from < FAT_FIRST_CLUSTER * fatEntrySize || to > known->size)
                continue;
            const size_t firstRead = static_cast<size_t>((from / fatEntrySize - FAT_FIRST_CLUSTER) / kEntriesPerRead);
            const size_t lastRead = static_cast<size_t>(((to - 1) / fatEntrySize - FAT_FIRST_CLUSTER) / kEntriesPerRead);
            bool whole = lastRead < wholeReads.size();
            for (size_t r = firstRead; whole && r <= lastRead; r++)
                whole = wholeReads[r];
            known->wholeWindows[w] = whole;
        }
        knownFAT = known;
    }
    return free;
}

int RVFATPartition::LookUpCluster(uint32_t cluster, uint32_t &first, uint32_t &last) const
{
    return LookUpCluster(cluster, freeSpaceMap.upper_bound(cluster), first, last);
}

int RVFATPartition::LookUpCluster(uint32_t cluster, std::map<uint32_t, uint32_t>::const_iterator run,
                                  uint32_t &first, uint32_t &last) const
{
    last = run == freeSpaceMap.end() ? maxCluster : std::min(maxCluster, run->first - 1);
    first = FAT_FIRST_CLUSTER;
    if (run != freeSpaceMap.begin()) {
        --run;
        if (cluster <= run->second) {
            first = std::max<uint32_t>(FAT_FIRST_CLUSTER, run->first);
            last = std::min(maxCluster, run->second);
            return 1;
        }
        first = run->second + 1;
    }
    return 0;
}

int RVFATPartition::IsClusterFree(uint32_t cluster) const
{
    if (cluster < FAT_FIRST_CLUSTER || cluster > maxCluster) {
        LogAtLevel1("Invalid query for free cluster number " + std::to_string(cluster) + " for FAT32.");
        return 0;
    }
    uint32_t first = 0, last = 0;
    return LookUpCluster(cluster, first, last);
}

int RVFATPartition::FreeClusterCursor::IsFree(uint32_t cluster)
{
    if (cluster >= mFirst && cluster <= mLast)
        return mAnswer;
    if (cluster < FAT_FIRST_CLUSTER || cluster > mPartition.maxCluster)
        return mPartition.IsClusterFree(cluster);
    // Queries mostly go up a few runs at a time: the runs behind the last
    // one are tried before a search.
    const std::map<uint32_t, uint32_t> &map = mPartition.freeSpaceMap;
    auto run = map.end();
    if (mHasRun && (mRun == map.begin() || std::prev(mRun)->first <= cluster)) {
        run = mRun;
        for (int step = 0; run != map.end() && run->first <= cluster; step++, ++run)
            if (step == 4) {
                run = map.upper_bound(cluster);
                break;
            }
    } else {
        run = map.upper_bound(cluster);
    }
    mRun = run;
    mHasRun = true;
    mAnswer = mPartition.LookUpCluster(cluster, run, mFirst, mLast);
    return mAnswer;
}

int RVFATPartition::GetFreeSpace(std::list<boost::shared_ptr<RVFileDataBlock>> &blocks)
{
    if (freeSpaceMap.empty()) {
        LogAtLevel4(">>> FAT32::GetFreeSpace: free space map uninitialized.");
        return -1;
    }
    for (const auto &run : freeSpaceMap) {
        const uint64_t offset = mpPart->part_offset + ClusterOffset(run.first);
        const uint64_t size = static_cast<uint64_t>(run.second - run.first + 1) * clusterBytes;
        blocks.push_back(boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(static_cast<int64_t>(offset), static_cast<int64_t>(size), mpDisk)));
    }
    return 0;
}

int RVFATPartition::SetAllClustersFree()
{
    freeSpaceMap.clear();
    if (maxCluster >= FAT_FIRST_CLUSTER)
        freeSpaceMap[FAT_FIRST_CLUSTER] = maxCluster;
    return 0;
}

int RVFATPartition::CopyToFile(int64_t offset, int64_t count, const std::string &path, bool append)
{
    if (count <= 0) {
        report(kBadSize);
        return -1;
    }
    if (offset < 0) {
        report(kPastPartition);
        return -1;
    }
    if (mpPart == nullptr || mpDisk == nullptr ||
        check_range(static_cast<uint64_t>(offset), static_cast<uint64_t>(count), mpPart->part_size) != 0)
        return -1;
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out) {
        report("无法打开文件");
        return -1;
    }
    std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(count, kCopyPiece)));
    for (int64_t done = 0; done < count;) {
        const int piece = static_cast<int>(std::min<int64_t>(count - done, kCopyPiece));
        std::fill(buffer.begin(), buffer.begin() + piece, 0);
        Read(offset + done, piece, buffer.data());
        out.write(buffer.data(), piece);
        done += piece;
    }
    return out ? 0 : -1;
}

int RVFATPartition::DumpToFile(int64_t offset, int64_t count, const std::string &path)
{
    return CopyToFile(offset, count, path, false);
}

int RVFATPartition::AppendToFile(int64_t offset, int64_t count, const std::string &path)
{
    return CopyToFile(offset, count, path, true);
}

namespace FATUtils {

boost::shared_ptr<RVFileDescriptor> GetRootDirectory(RVFATPartition &partition)
{
    boost::shared_ptr<RVFileDescriptor> root(
        new RVFileDescriptor(0, 0, true, "FAT_ROOT", 0, 0, 0, 0, false, RVDataBlockList(), false));
    if (partition.fatType == RVFATPartition::FAT_TYPE_32) {
        GenerateBlockRuns(partition.rootCluster, partition, &root->DataBlocks);
        root->Size = static_cast<int64_t>(GetBlockListSize(root->DataBlocks));
    } else if (partition.fatType == RVFATPartition::FAT_TYPE_16 && partition.mpPart != nullptr) {
        const uint64_t size = 32ull * partition.rootEntries;
        const uint64_t start = static_cast<uint64_t>(partition.reservedSectors +
                                                     static_cast<uint64_t>(partition.numFATs) *
                                                         partition.sectorsPerFAT) *
                               partition.bytesPerSector;
        if (size != 0)
            root->AddDataBlock(static_cast<int64_t>(partition.mpPart->part_offset + start),
                               static_cast<int64_t>(size), partition.mpDisk);
    }
    return root;
}

bool IsRecycleBinFolder(const boost::shared_ptr<RVFileDescriptor> &file)
{
    if (!file || !file->IsDirectory || file->IsDeleted)
        return false;
    std::string upper = file->Name;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == "$RECYCLE.BIN" || upper == "RECYCLER";
}

boost::shared_ptr<RVFileDescriptor> GetRecycleBinFolder(RVFATPartition &partition)
{
    const boost::shared_ptr<RVFileDescriptor> root = GetRootDirectory(partition);
    const FileList items = ReadDirectory(root, partition, false, false, FileList());
    for (const auto &item : *items)
        if (IsRecycleBinFolder(item)) {
            item->Parent = nullptr; // the root dies here
            return item;
        }
    return boost::shared_ptr<RVFileDescriptor>();
}

} // namespace FATUtils
