// The NTFS boot sector: its check, its geometry, and the header check of
// FILE records.
#include <errno.h>
#include <string.h>

#include "base/RVError.h"
#include "disklayer/partition/ntfs_format.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"

namespace {

// Clusters per record: 1 to 64 clusters, or 2^-c bytes for c in -31..-9.
bool record_size_code_valid(int8_t c)
{
    if (c < 0)
        return c >= -31 && c <= -9;
    return c >= 1 && c <= 64 && is_power_of_two(static_cast<uint64_t>(c));
}

uint64_t record_size(int8_t c, uint32_t cluster_size)
{
    // The code has to have passed record_size_code_valid, because the shift by -c is only defined
    // below 64. The result is 64 bits wide so that the caller can judge a large size before
    // narrowing it. A code of -10 gives 1024 bytes, and a code of 2 with 4096-byte clusters gives
    // 8192.
    return c < 0 ? uint64_t(1) << -c : static_cast<uint64_t>(c) * cluster_size;
}

// Counts trailing zero bits, which equals the logarithm only for a power of two and is undefined
// for 0. Callers test the value with is_power_of_two, or derive it from powers of two, first.
unsigned log2_of(uint64_t v)
{
    return static_cast<unsigned>(__builtin_ctzll(v));
}

// Sets errno after logging, so that the log call cannot overwrite it, and returns -1 so that a
// check can end the parse in a single return statement.
int parse_failed(const char *text)
{
    LogAtLevel4(text);
    errno = EINVAL;
    return -1;
}

} // namespace

// Returns 1 for a plausible NTFS boot sector and 0 otherwise, leaving errno to the caller. Both
// the first sector and each candidate of the backup search pass through here, and
// NTFSBootSectorParse relies on the record size codes having been checked.
int NTFSBootSectorIsNTFS(const unsigned char *b)
{
    LogAtLevel1("Beginning bootsector check.\n");
    LogAtLevel1("Checking OEMid, NTFS signature.\n");
    if (memcmp(b + NTFS_BS_OEM_ID, "NTFS    ", 8) != 0) {
        LogAtLevel4("NTFS signature is missing.\n");
        return 0;
    }
    LogAtLevel1("Checking bytes per sector.\n");
    const uint32_t bps = ntfs_bs_bytes_per_sector(b);
    if (bps < NTFS_MIN_SECTOR_SIZE || bps > NTFS_MAX_SECTOR_SIZE) {
        LogAtLevel4("Unexpected bytes per sector value (%d).\n");
        return 0;
    }
    LogAtLevel1("Checking sectors per cluster.\n");
    const uint32_t spc = ntfs_bs_sectors_per_cluster(b);
    if (!is_power_of_two(spc)) {
        LogAtLevel4("Unexpected sectors per cluster value (%d).\n");
        return 0;
    }
    LogAtLevel1("Checking cluster size.\n");
    // The limit is 64 KiB per cluster: 8 sectors of 512 bytes give 4096 and pass, 128 sectors of
    // 1024 bytes give 131072 and fail.
    if (spc * bps > 65536) {
        LogAtLevel4("Unexpected cluster size (%d).\n");
        return 0;
    }
    LogAtLevel1("Checking reserved fields are zero.\n");
    // FAT fills these fields of the BIOS parameter block while NTFS keeps them zero, so a nonzero
    // value points to another file system.
    if (ntfs_bs_reserved_sectors(b) != 0 || ntfs_bs_root_entries(b) != 0 || ntfs_bs_sectors16(b) != 0 ||
        ntfs_bs_sectors_per_fat(b) != 0 || ntfs_bs_sectors32(b) != 0 || ntfs_bs_fat_count(b) != 0) {
        LogAtLevel4("Reserved fields aren't zero (%d, %d, %d, %d, %d, %d).\n");
        return 0;
    }
    LogAtLevel1("Checking clusters per mft record.\n");
    if (!record_size_code_valid(ntfs_bs_clusters_per_mft_record(b))) {
        LogAtLevel4("Unexpected clusters per mft record (%d).\n");
        return 0;
    }
    LogAtLevel1("Checking clusters per index block.\n");
    if (!record_size_code_valid(ntfs_bs_clusters_per_index_record(b))) {
        LogAtLevel4("Unexpected clusters per index record (%d).\n");
        return 0;
    }
    // A missing end marker is only logged; the sector still counts as NTFS when the fields above
    // are in order.
    if (!ntfs_bs_signed(b))
        LogAtLevel1("Warning: Bootsector has invalid end of sector marker.\n");
    LogAtLevel1("Bootsector check completed successfully.\n");
    return 1;
}

// Fills vol step by step as the checks pass, so after -1 it may be half filled and has to be
// discarded. vol->dev must already be open, because the volume's size is tested by a seek on it.
int NTFSBootSectorParse(ntfs_volume *vol, const unsigned char *b)
{
    if (vol == nullptr || b == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const uint32_t bps = ntfs_bs_bytes_per_sector(b);
    if (!is_power_of_two(bps) || bps < NTFS_MIN_SECTOR_SIZE || bps > NTFS_MAX_SECTOR_SIZE)
        return parse_failed("bytes per sector is not a sector size.\n");
    vol->sector_size = static_cast<u16>(bps);
    vol->sector_size_bits = static_cast<u8>(log2_of(bps));

    const uint32_t spc = ntfs_bs_sectors_per_cluster(b);
    LogAtLevel1("SectorsPerCluster = 0x%x\n");
    if (!is_power_of_two(spc))
        return parse_failed("sectors_per_cluster (%d) is not a power of 2.\n");

    const uint64_t sectors = ntfs_bs_number_of_sectors(b);
    LogAtLevel1("NumberOfSectors = %lld\n");
    if (sectors == 0)
        return parse_failed("Volume size is set to zero.\n");
    // Keeps the product on the next line within a signed 64-bit offset; the division makes the
    // test itself free of overflow.
    if (sectors - 1 > static_cast<uint64_t>(INT64_MAX) / bps)
        return parse_failed("Failed to read last sector (%lld)");
    const s64 last = static_cast<s64>((sectors - 1) * bps);
    // The seek must land exactly on the start of the last sector. For 1000 sectors of 512 bytes
    // that is 999 * 512 = 511488.
    if (vol->dev->d_ops->seek(vol->dev, last, SEEK_SET) != last)
        return parse_failed("Failed to read last sector (%lld)");

    // A shift can replace the division because spc is a power of two. Sectors that do not fill a
    // cluster are dropped: 1001 sectors at 8 per cluster give 125 clusters.
    vol->nr_clusters = static_cast<s64>(sectors >> log2_of(spc));
    const uint64_t mft_lcn = ntfs_bs_mft_lcn(b);
    const uint64_t mirror_lcn = ntfs_bs_mftmirr_lcn(b);
    LogAtLevel1("MFT LCN = 0x%llx\n");
    LogAtLevel1("MFTMirr LCN = 0x%llx\n");
    // Compared as unsigned numbers, so an LCN with its top bit set counts as too large instead of
    // turning negative.
    if (mft_lcn > static_cast<uint64_t>(vol->nr_clusters) || mirror_lcn > static_cast<uint64_t>(vol->nr_clusters))
        return parse_failed("$MFT LCN (%lld) or $MFTMirr LCN (%lld) is greater than the number of clusters (%lld).\n");
    vol->mft_lcn = static_cast<LCN>(mft_lcn);
    vol->mftmirr_lcn = static_cast<LCN>(mirror_lcn);

    const uint32_t cluster_size = spc * bps;
    if (!is_power_of_two(cluster_size) || cluster_size > 65536)
        return parse_failed("cluster_size (%d) is not a power of 2.\n");
    vol->cluster_size = cluster_size;
    vol->cluster_size_bits = static_cast<u8>(log2_of(cluster_size));

    // Record sizes size every record buffer: only those of real volumes.
    const uint64_t mft_record = record_size(ntfs_bs_clusters_per_mft_record(b), cluster_size);
    if (!is_power_of_two(mft_record))
        return parse_failed("mft_record_size (%d) is not a power of 2.\n");
    if (mft_record < NTFS_MIN_RECORD_SIZE || mft_record > NTFS_MAX_RECORD_SIZE)
        return parse_failed("mft_record_size is not a record size.\n");
    vol->mft_record_size = static_cast<u32>(mft_record);
    vol->mft_record_size_bits = static_cast<u8>(log2_of(mft_record));

    const uint64_t index_record = record_size(ntfs_bs_clusters_per_index_record(b), cluster_size);
    // No power-of-two test is needed for a code that record_size_code_valid accepted: a negative
    // code is a power of two by itself, and a positive one multiplies two of them.
    if (index_record > NTFS_MAX_RECORD_SIZE)
        return parse_failed("indx_record_size is not a record size.\n");
    vol->indx_record_size = static_cast<u32>(index_record);
    vol->indx_record_size_bits = static_cast<u8>(log2_of(index_record));
    // The mirror holds four records, or as many as fill one cluster when a cluster is larger than
    // that. With 1024-byte records, 4096-byte clusters give 4 and 65536-byte clusters give 64.
    // load_mft_mirror derives the expected run length from this.
    vol->mftmirr_size = 4 * vol->mft_record_size < cluster_size
                            ? static_cast<int>(cluster_size / vol->mft_record_size)
                            : 4;
    return 0;
}

// Checks the header only, not the attributes behind it. The tests form a chain so that the null
// checks come before any read of the record; the first failure decides the logged text, and errno
// is EIO for each of them.
int NTFSMftRecordCheck(const ntfs_volume *vol, MFT_REF mref, const MFT_RECORD *m)
{
    const unsigned char *record = reinterpret_cast<const unsigned char *>(m);
    const char *failure = nullptr;
    if (vol == nullptr || m == nullptr || !ntfs_mft_is_file_record(record))
        failure = "Record %llu has no FILE magic (0x%x)\n";
    else if (ntfs_mft_bytes_allocated(record) != vol->mft_record_size)
        failure = "Record %llu has corrupt allocation size (%u <> %u)\n";
    else if (ntfs_mft_attrs_offset(record) >= vol->mft_record_size)
        failure = "Record %llu is corrupt\n";
    if (failure == nullptr)
        return 0;
    LogAtLevel4(failure);
    errno = EIO;
    return -1;
}
