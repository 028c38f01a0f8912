// Read-only start and mount of an NTFS volume over the engine's device, with
// the search for a backup boot sector when the first one is broken.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "disklayer/fs/ntfs_device.h"
#include "disklayer/partition/ntfs_format.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSAttrRead.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSLayout.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"

namespace {

// Bounds the search at 10000 single-sector reads, which is 5120000 bytes on a disk with 512-byte
// sectors.
const int kBackupSearchReads = 10000;
// One entry for each possible 16-bit character, so a table of this length can be indexed by any
// ntfschar.
const u32 kUpcaseChars = 65536;
// The largest tables a volume has, with room to spare: $UpCase holds 65536
// characters, $AttrDef some twenty 160-byte entries.
const s64 kMaxUpcaseBytes = 2 * kUpcaseChars;
const s64 kMaxAttrDefBytes = 1 << 20;
// 256 KiB. The length comes from the disk, so it is held against this before a buffer is
// allocated.
const s64 kMaxAttrListBytes = 0x40000;

// Closes an attribute and its inode, either of them possibly NULL.
void close_data(ntfs_attr *na, ntfs_inode *ni, const char *what)
{
    // The attribute goes first because it points to its inode.
    if (na != nullptr)
        ntfs_attr_close(na);
    if (ni != nullptr && ntfs_inode_close(ni) != 0)
        LogAtLevel4(what);
}

// Closes and frees what a start or mount loaded, and closes the device when
// it was opened here; the device itself stays with the caller.
void release_volume(ntfs_volume *vol)
{
    // Attributes are closed before the inodes they point to, and $MFT's inode goes last because
    // the others were read through it. Fields that were never loaded have to be null here, as this
    // also runs after a start that stopped halfway.
    for (ntfs_attr *na : {vol->mftmirr_na, vol->mftbmp_na, vol->mft_na, vol->lcnbmp_na})
        if (na != nullptr)
            ntfs_attr_close(na);
    if (vol->mftmirr_ni != nullptr)
        ntfs_inode_close(vol->mftmirr_ni);
    if (vol->lcnbmp_ni != nullptr)
        ntfs_inode_close(vol->lcnbmp_ni);
    if (vol->vol_ni != nullptr)
        ntfs_inode_close(vol->vol_ni);
    if (vol->mft_ni != nullptr)
        ntfs_inode_close(vol->mft_ni);
    // The device is closed only after the attributes and inodes that were read from it.
    struct ntfs_device *dev = vol->dev;
    if (dev != nullptr && NDevOpen(dev))
        dev->d_ops->close(dev);
    free(vol->vol_name);
    free(vol->upcase);
    free(vol->attrdef);
    free(vol);
}

// The error arrives by value, so a caller can pass errno itself: it is read before the release
// below can change it. Returning null lets callers end with a single return statement.
ntfs_volume *fail_start(ntfs_volume *vol, int error)
{
    release_volume(vol);
    errno = error;
    return nullptr;
}

// The disk byte where the NTFS whose boot sector is b keeps its backup: the
// last sector of a volume that starts at part_offset.
bool is_backup_position(const unsigned char *b, uint64_t part_offset, uint64_t position)
{
    // The sector must have passed NTFSBootSectorIsNTFS, which rules out a sector size of 0 in the
    // division below.
    const uint64_t sectors = ntfs_bs_number_of_sectors(b);
    const uint64_t bps = ntfs_bs_bytes_per_sector(b);
    // Dividing instead of multiplying keeps a huge sector count from wrapping round to a position
    // that happens to match.
    if (sectors > (UINT64_MAX - part_offset) / bps)
        return false;
    // The sector count leaves out the backup itself, so the product points right behind the
    // counted sectors. A 1 MiB partition at 1048576 with 2047 sectors of 512 bytes gives 1048576 +
    // 1048064 = 2096640, the start of its last sector.
    return part_offset + sectors * bps == position;
}

// Looks for the backup boot sector from the partition's last sector onward,
// one disk sector at a time, and copies it to sector. Only a sector at the
// place its own volume size puts the backup counts: a later partition's boot
// sector is no backup of this one.
bool find_backup_boot_sector(struct ntfs_device *dev, unsigned char *sector)
{
    LogAtLevel1("Try to read the ntfs boot sector backup !");
    // The search needs the disk behind the device, since its positions are absolute disk bytes and
    // soon pass the partition's end.
    const ntfs_device_data *data = static_cast<const ntfs_device_data *>(dev->d_private);
    if (data == nullptr || data->disk == nullptr || data->part == nullptr)
        return false;
    disk_record *disk = data->disk;
    const uint64_t step = disk_sector_size(disk);
    const uint64_t start = data->part->part_offset;
    // Keeps the subtraction below from wrapping for a partition smaller than one sector.
    if (data->part->part_size < step)
        return false;
    // Starting at the last sector finds the backup at once when the partition size is right.
    // Moving onward from there also finds it when the partition is recorded as shorter than the
    // volume.
    uint64_t position = start + data->part->part_size - step;
    // The search may read thousands of sectors: a stop ends it.
    for (int i = 0; i < kBackupSearchReads && !stop_requested; i++, position += step) {
        // Any read that does not deliver the whole sector ends the search, a read error as much as
        // the end of the disk. The buffer was overwritten by then, so its content counts only when
        // the function returns true.
        if (disk->pread(disk, sector, NTFS_BOOT_SECTOR_SIZE, position) != NTFS_BOOT_SECTOR_SIZE) {
            LogAtLevel1("Reach the end of the disk?");
            return false;
        }
        if (NTFSBootSectorIsNTFS(sector) && is_backup_position(sector, start, position)) {
            LogAtLevel1("Find a ntfs boot sector");
            LogAtLevel1("Try to mount using this backup!");
            return true;
        }
    }
    LogAtLevel1("No backup boot sector after the partition's last sector.");
    return false;
}

// Reads the boot sector, or the backup when the first is not NTFS.
bool read_boot_sector(struct ntfs_device *dev, unsigned char *sector)
{
    // On failure errno is set in every branch, because NTFSVolumeStartup hands it on to its own
    // caller.
    const s64 got = ntfs_pread(dev, 0, NTFS_BOOT_SECTOR_SIZE, sector);
    if (got != NTFS_BOOT_SECTOR_SIZE) {
        LogAtLevel4(got == 0 ? "Failed to read bootsector (size=0)\n" : "Error reading bootsector");
        // A short read is not an error that sets errno, so one is supplied here; a negative result
        // keeps the errno of the read.
        if (got >= 0)
            errno = EINVAL;
        return false;
    }
    if (NTFSBootSectorIsNTFS(sector))
        return true;
    if (find_backup_boot_sector(dev, sector))
        return true;
    // The signature checks report no errno of their own, and the search may have left an unrelated
    // one.
    errno = EINVAL;
    return false;
}

// errno is set after both log lines so that they cannot change it. The -1 lets loaders return the
// call directly.
int mft_failed(const char *text, int error)
{
    LogAtLevel4(text);
    LogAtLevel4("Failed to load $MFT");
    errno = error;
    return -1;
}

// The attribute list of $MFT, when it has one, into the inode.
int load_mft_attribute_list(ntfs_volume *vol, ntfs_inode *ni)
{
    // Has to run before load_mft_runlist: once the list is attached, lookups on this inode follow
    // it to attribute records outside record 0.
    ntfs_attr_search_ctx *ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    if (ctx == nullptr)
        return mft_failed("Error allocating memory for $MFT", ENOMEM);
    int result = 0;
    if (ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0) {
        NInoSetAttrList(ni);
        const s64 length = ntfs_get_attribute_value_length(ctx->attr);
        // Checked before the allocation, since the length is taken from the disk and sizes the
        // buffer.
        if (length <= 0 || length > kMaxAttrListBytes) {
            result = mft_failed("$MFT/$ATTR_LIST invalid length (%lld).\n", EIO);
        } else {
            ni->attr_list_size = static_cast<u32>(length);
            // The buffer is attached to the inode at once, so the failure branches below leave it
            // there instead of freeing it.
            ni->attr_list = static_cast<u8 *>(malloc(static_cast<size_t>(length)));
            if (ni->attr_list == nullptr) {
                result = mft_failed("Error allocating memory for $MFT", ENOMEM);
            } else {
                // A partial list is refused as well: the extents named in its lost part would
                // never be found.
                const s64 got = ntfs_get_attribute_value(vol, ctx->attr, ni->attr_list);
                if (got <= 0)
                    result = mft_failed("Failed to get value of $MFT/$ATTR_LIST.\n", EIO);
                else if (got != length)
                    result = mft_failed("Partial read of $MFT/$ATTR_LIST (%lld != %u).\n", EIO);
            }
        }
    } else if (errno != ENOENT) {
        result = mft_failed("$MFT has corrupt attribute list.\n", EIO);
    }
    ntfs_attr_put_search_ctx(ctx);
    return result;
}

// Decodes the run lists of every $DATA record of $MFT in VCN order.
int load_mft_runlist(ntfs_volume *vol, ntfs_attr *na)
{
    // Each lookup asks for the extent that holds next_vcn, and the walk ends when none is left.
    // With extents 0..999 and 1000..1499, next_vcn goes from 0 to 1000 to 1500, where the lookup
    // fails with ENOENT.
    ntfs_attr_search_ctx *ctx = ntfs_attr_get_search_ctx(vol->mft_ni, nullptr);
    if (ctx == nullptr)
        return mft_failed("Error allocating memory for $MFT", ENOMEM);
    VCN next_vcn = 0;
    VCN highest_vcn = 0;
    bool found = false;
    int result = 0;
    while (ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, next_vcn, nullptr, 0, ctx) == 0) {
        const unsigned char *a = reinterpret_cast<const unsigned char *>(ctx->attr);
        found = true;
        if (ntfs_attr_is_resident(a)) {
            result = mft_failed("$MFT must be non-resident.\n", EIO);
            break;
        }
        // The runs are used as plain record storage, so any compression bit or the encryption bit
        // rules the attribute out.
        if (le16(a + NTFS_ATTR_FLAGS) & NTFS_ATTR_FLAGS_COMPRESSED_OR_ENCRYPTED) {
            result = mft_failed("$MFT must be uncompressed and unencrypted.\n", EIO);
            break;
        }
        // The runs of this extent are merged with those already in na->rl, and the combined list
        // comes back. It has to replace na->rl at once, because the old list must not be used
        // after a success.
        runlist_element *rl = ntfs_mapping_pairs_decompress(vol, ctx->attr, na->rl);
        if (rl == nullptr) {
            result = mft_failed("ntfs_mapping_pairs_decompress() failed", EIO);
            break;
        }
        na->rl = rl;
        const VCN lowest = ntfs_sle64(a + NTFS_NR_LOWEST_VCN);
        highest_vcn = ntfs_sle64(a + NTFS_NR_HIGHEST_VCN);
        // Each record must take the walk further, or it would never end.
        if (highest_vcn < lowest || highest_vcn < next_vcn) {
            result = mft_failed("$MFT has corrupt attribute list.\n", EIO);
            break;
        }
        next_vcn = highest_vcn + 1;
        if (next_vcn <= 0)
            break;
    }
    // Saved before the context is released, since that call may change errno and the check below
    // needs the reason the lookup loop stopped.
    const int lookup_error = errno;
    ntfs_attr_put_search_ctx(ctx);
    if (result != 0)
        return result;
    if (!found)
        return mft_failed("$MFT/$DATA attribute not found.\n", EIO);
    // Only ENOENT is the normal end of the walk; any other error means that extents may be
    // missing.
    if (next_vcn > 0 && lookup_error != ENOENT)
        return mft_failed("$MFT has corrupt attribute list.\n", EIO);
    // Cross-checks the walk against the allocated size. With 4096-byte clusters, 6144000 bytes are
    // 1500 clusters, so the highest VCN must be 1499; a lower one would mean that a later extent
    // was not found.
    const VCN last_vcn = na->allocated_size >> vol->cluster_size_bits;
    if (highest_vcn != 0 && highest_vcn != last_vcn - 1) {
        LogAtLevel4("Failed to load runlist for $MFT/$DATA.\n");
        return mft_failed("highest_vcn = 0x%llx, last_vcn - 1 = 0x%llx\n", EIO);
    }
    return 0;
}

// $MFT: its record 0 read straight from the boot sector's cluster, then its
// attributes; everything is kept in the volume.
int load_mft(ntfs_volume *vol)
{
    ntfs_inode *ni = ntfs_inode_allocate(vol);
    if (ni == nullptr)
        return mft_failed("Error allocating memory for $MFT", ENOMEM);
    // Handed to the volume at once, so that release_volume closes it on every failure below.
    vol->mft_ni = ni;
    ni->mft_no = FILE_MFT;
    ni->mrec = static_cast<MFT_RECORD *>(malloc(vol->mft_record_size));
    if (ni->mrec == nullptr)
        return mft_failed("Error allocating memory for $MFT", ENOMEM);
    // A short read need not set errno. Clearing it lets the next check tell a reported error from
    // none and fall back to EIO.
    errno = 0;
    // The boot sector's LCN is turned into a byte offset: LCN 786432 with 4096-byte clusters is
    // byte 3221225472. The result counts records, so anything but 1 is a failure.
    if (ntfs_mst_pread(vol->dev, vol->mft_lcn << vol->cluster_size_bits, 1, vol->mft_record_size, ni->mrec) != 1)
        return mft_failed("Error reading $MFT", errno != 0 ? errno : EIO);
    // The header must be checked before any attribute lookup, since those walk the record from the
    // offsets in it.
    if (NTFSMftRecordCheck(vol, 0, ni->mrec) != 0)
        return mft_failed("$MFT record is corrupt", EIO);
    if (load_mft_attribute_list(vol, ni) != 0)
        return -1;

    s64 size = 0;
    u8 *info = NTFSAttrReadAll(ni, AT_STANDARD_INFORMATION, AT_UNNAMED, 0, &size);
    // The flags take 4 bytes at offset 32, so the value must have at least 36. A missing or
    // shorter value is tolerated and leaves the inode's flags as they were.
    if (info != nullptr && size >= NTFS_STD_INFO_FILE_ATTRIBUTES + 4)
        NTFSSetInodeFlags(ni, le32(info + NTFS_STD_INFO_FILE_ATTRIBUTES));
    free(info);

    // The attribute must exist before its run list can be built, as load_mft_runlist collects the
    // runs in it and uses its allocated size.
    vol->mft_na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (vol->mft_na == nullptr)
        return mft_failed("Failed to open ntfs attribute", EIO);
    if (load_mft_runlist(vol, vol->mft_na) != 0)
        return -1;
    // Opened after the run list is complete, because $BITMAP may lie in an extension record that
    // is itself found through $MFT.
    vol->mftbmp_na = ntfs_attr_open(ni, AT_BITMAP, AT_UNNAMED, 0);
    if (vol->mftbmp_na == nullptr)
        return mft_failed("Failed to open $MFT/$BITMAP", EIO);
    return 0;
}

// Keeps $MFTMirr open in the volume when it lies where the boot sector says;
// a mirror that does not check out is only written to the log.
void load_mft_mirror(ntfs_volume *vol)
{
    // Returns nothing because a missing or misplaced mirror does not stop the mount; the volume's
    // mirror fields are then left unset.
    ntfs_inode *ni = ntfs_inode_open(vol, FILE_MFTMirr);
    if (ni == nullptr) {
        LogAtLevel4("Failed to open inode $MFTMirr");
        LogAtLevel4("Failed to load $MFTMirr");
        return;
    }
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    bool sound = false;
    if (na == nullptr) {
        LogAtLevel4("Failed to open $MFTMirr/$DATA");
    } else if (ntfs_attr_map_runlist(na, 0) != 0) {
        LogAtLevel4("Failed to map runlist of $MFTMirr/$DATA");
    } else {
        const s64 bytes = static_cast<s64>(vol->mftmirr_size) * vol->mft_record_size;
        // Rounded up to whole clusters: 4 records of 1024 bytes fill 1 cluster of 4096 bytes, or 8
        // of 512.
        const s64 clusters = (bytes + vol->cluster_size - 1) >> vol->cluster_size_bits;
        const runlist_element *rl = na->rl;
        // The mirror must be a single run from VCN 0 at the boot sector's LCN, followed directly
        // by the zero-length element that ends a run list. The second element is read only after
        // the first has matched a nonzero length, so the first cannot be that end.
        sound = rl != nullptr && rl[0].vcn == 0 && rl[0].lcn == vol->mftmirr_lcn && rl[0].length == clusters &&
                rl[1].vcn == clusters && rl[1].length == 0;
        if (!sound) {
            LogAtLevel4("Error: $MFTMirr location mismatch! Run chkdsk.");
            errno = EIO;
        }
    }
    if (sound) {
        // From here the volume owns both, and release_volume closes them; on the path below they
        // are closed here instead.
        vol->mftmirr_ni = ni;
        vol->mftmirr_na = na;
        return;
    }
    close_data(na, ni, "Failed to close $MFTMirr");
    LogAtLevel4("Failed to load $MFTMirr");
}

// Opens an inode and its unnamed $DATA.
ntfs_attr *open_data(ntfs_volume *vol, u64 record, ntfs_inode **ni, const char *what)
{
    *ni = ntfs_inode_open(vol, record);
    if (*ni == nullptr) {
        LogAtLevel4(what);
        return nullptr;
    }
    // When this fails the inode stays open in *ni, so the caller has to close it even though it
    // gets null.
    ntfs_attr *na = ntfs_attr_open(*ni, AT_DATA, AT_UNNAMED, 0);
    if (na == nullptr)
        LogAtLevel4("Failed to open ntfs attribute");
    return na;
}

// Reads a whole metadata table of size bytes into a new buffer.
void *read_table(ntfs_attr *na, s64 size, const char *what)
{
    // Callers bound the size first, because it comes from the disk. The buffer passes to the
    // caller, who releases it with free.
    void *table = malloc(static_cast<size_t>(size));
    if (table == nullptr)
        return nullptr;
    // A short read counts as a failure, so a caller never gets a table whose end is uninitialised.
    if (NTFSAttrPRead(na, 0, size, table) != size) {
        LogAtLevel4(what);
        free(table);
        return nullptr;
    }
    return table;
}

int load_bitmap(ntfs_volume *vol)
{
    LogAtLevel1("Loading $Bitmap...\n");
    // Both go straight into the volume and stay open; the bitmap's content is not read here. A
    // failure needs no cleanup, because the caller's fail_start releases the volume.
    vol->lcnbmp_na = open_data(vol, FILE_Bitmap, &vol->lcnbmp_ni, "Failed to open inode FILE_Bitmap");
    if (vol->lcnbmp_na == nullptr)
        return -1;
    if (vol->lcnbmp_na->data_size > vol->lcnbmp_na->allocated_size) {
        LogAtLevel4("Corrupt cluster map size (%lld > %lld)\n");
        return -1;
    }
    return 0;
}

int load_upcase(ntfs_volume *vol)
{
    LogAtLevel1("Loading $UpCase...\n");
    ntfs_inode *ni = nullptr;
    ntfs_attr *na = open_data(vol, FILE_UpCase, &ni, "Failed to open inode FILE_UpCase");
    int result = -1;
    if (na != nullptr) {
        const s64 size = na->data_size;
        // At least one 2-byte character and at most 65536 of them, which is 131072 bytes.
        if (size < 2 || size > kMaxUpcaseBytes) {
            LogAtLevel4("Error: Upcase table is too big (max 32-bit allowed).\n");
        } else if (void *table = read_table(na, size, "Failed to read $UpCase, unexpected length (%lld != %lld).\n")) {
            // The table built in NTFSVolumeStartup is given up only once the volume's own has been
            // read completely, so upcase never points to a partial table.
            free(vol->upcase);
            vol->upcase = static_cast<ntfschar *>(table);
            // The length counts characters, not bytes: a full table of 131072 bytes gives 65536.
            vol->upcase_len = static_cast<u32>(size / 2);
            result = 0;
        }
    }
    // Reached on success too: the table is a copy, so the file need not stay open. close_data
    // copes with either pointer being null.
    close_data(na, ni, "Failed to close $UpCase");
    return result;
}

// The volume name in UTF-8; units a conversion refuses become "_".
char *volume_name(const unsigned char *value, u32 length)
{
    // A trailing odd byte is dropped: a value of 9 bytes holds 4 units.
    const int units = static_cast<int>(length / 2);
    // The extra unit is zero and ends the name; it also keeps data() usable when the name is
    // empty.
    std::vector<ntfschar> name(static_cast<size_t>(units) + 1);
    memcpy(name.data(), value, static_cast<size_t>(units) * 2);
    char *text = nullptr;
    // With text null on entry the conversion allocates the buffer, which then passes to the
    // caller, who frees it.
    if (ntfs_ucstombs(name.data(), units, &text, 0) >= 0 && text != nullptr)
        return text;
    free(text);
    LogAtLevel4("Volume name could not be converted to current locale");
    LogAtLevel1("Forcing name into ASCII by replacing non-ASCII characters with underscores.\n");
    text = static_cast<char *>(malloc(static_cast<size_t>(units) + 1));
    if (text == nullptr)
        return nullptr;
    // Each unit becomes exactly one byte, so units + 1 bytes suffice with the terminator. Unit
    // 0x0041 becomes "A", while 0x20AC becomes "_".
    for (int i = 0; i < units; i++) {
        const uint16_t unit = le16(value + 2 * i);
        text[i] = unit > 0xFF ? '_' : static_cast<char>(unit);
    }
    text[units] = '\0';
    return text;
}

// The resident value of the context's attribute, bounded by the record's
// bytes in use; NULL when it leaves them.
const unsigned char *resident_value(const ntfs_attr_search_ctx *ctx, u32 *length)
{
    // The bound is the record's used size, not its allocated one, so stale bytes behind the last
    // attribute cannot pass as a value.
    const unsigned char *record = reinterpret_cast<const unsigned char *>(ctx->mrec);
    return ntfs_resident_value(record, ntfs_mft_bytes_in_use(record),
                               reinterpret_cast<const unsigned char *>(ctx->attr), length);
}

int load_volume_information(ntfs_volume *vol)
{
    LogAtLevel1("Loading $Volume...\n");
    vol->vol_ni = ntfs_inode_open(vol, FILE_Volume);
    if (vol->vol_ni == nullptr) {
        LogAtLevel4("Failed to open inode FILE_Volume");
        return -1;
    }
    ntfs_attr_search_ctx *ctx = ntfs_attr_get_search_ctx(vol->vol_ni, nullptr);
    if (ctx == nullptr)
        return -1;
    // Stays -1 until the name is settled, so every branch that only logs ends as a failure.
    int result = -1;
    u32 length = 0;
    const unsigned char *value = nullptr;
    if (ntfs_attr_lookup(AT_VOLUME_INFORMATION, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) != 0) {
        LogAtLevel4("$VOLUME_INFORMATION attribute not found in $Volume");
    } else if (!ntfs_attr_is_resident(reinterpret_cast<const unsigned char *>(ctx->attr))) {
        LogAtLevel4("Attribute $VOLUME_INFORMATION must be resident but it isn't.\n");
    } else if ((value = resident_value(ctx, &length)) == nullptr || length < NTFS_VOL_INFO_MIN_SIZE) {
        LogAtLevel4("$VOLUME_INFORMATION in $Volume is corrupt.\n");
    } else {
        vol->major_ver = value[NTFS_VOL_INFO_MAJOR];
        vol->minor_ver = value[NTFS_VOL_INFO_MINOR];
        // Read into host order and turned back, so the field keeps the little-endian form of the
        // disk on any host.
        vol->flags = cpu_to_le16(le16(value + NTFS_VOL_INFO_FLAGS));
        // A lookup goes on from where the last one stopped. Attributes are sorted by type and
        // $VOLUME_NAME comes before $VOLUME_INFORMATION, so without the restart the name would be
        // missed.
        ntfs_attr_reinit_search_ctx(ctx);
        if (ntfs_attr_lookup(AT_VOLUME_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) != 0) {
            if (errno == ENOENT) {
                // A volume without a name is valid and gets an empty string, so vol_name is
                // non-null after every success.
                vol->vol_name = static_cast<char *>(calloc(1, 1));
                result = vol->vol_name != nullptr ? 0 : -1;
            } else {
                LogAtLevel4("Failed to lookup of $VOLUME_NAME in $Volume failed");
            }
        } else if (!ntfs_attr_is_resident(reinterpret_cast<const unsigned char *>(ctx->attr))) {
            LogAtLevel4("$VOLUME_NAME must be resident.\n");
        } else if ((value = resident_value(ctx, &length)) == nullptr) {
            LogAtLevel4("$VOLUME_NAME in $Volume is corrupt.\n");
        } else {
            vol->vol_name = volume_name(value, length);
            result = vol->vol_name != nullptr ? 0 : -1;
        }
    }
    ntfs_attr_put_search_ctx(ctx);
    return result;
}

int load_attrdef(ntfs_volume *vol)
{
    LogAtLevel1("Loading $AttrDef...\n");
    ntfs_inode *ni = nullptr;
    ntfs_attr *na = open_data(vol, FILE_AttrDef, &ni, "Failed to open $AttrDef");
    int result = -1;
    // Covers the open and read failures; only a size out of range changes it to EINVAL.
    int error = EIO;
    if (na != nullptr) {
        const s64 size = na->data_size;
        if (size <= 0 || size > kMaxAttrDefBytes) {
            LogAtLevel4("Attribute definition table is too big (max 32-bit allowed).\n");
            error = EINVAL;
        } else if (void *table = read_table(na, size, "Failed to read $AttrDef, unexpected length (%lld != %lld).\n")) {
            vol->attrdef = static_cast<ATTR_DEF *>(table);
            // Counts bytes, unlike upcase_len, which counts characters.
            vol->attrdef_len = static_cast<s32>(size);
            result = 0;
        }
    }
    close_data(na, ni, "Failed to close $AttrDef");
    // Set after close_data, which may change errno, because NTFSDeviceMount passes it on. It is
    // set after a success too, so only the result tells the two apart.
    errno = error;
    return result;
}

} // namespace

ntfs_volume *NTFSVolumeStartup(struct ntfs_device *dev, unsigned long flags)
{
    if (dev == nullptr || dev->d_ops == nullptr || dev->d_name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const bool read_only = (flags & NTFS_WRAPPER_MOUNT_RDONLY) != 0;
    ntfs_volume *vol = ntfs_volume_alloc();
    if (vol == nullptr)
        return nullptr;
    // A built-in table is in place first, since $MFT and its mirror are opened long before the
    // volume's own $UpCase can be read.
    vol->upcase = static_cast<ntfschar *>(malloc(kUpcaseChars * sizeof(ntfschar)));
    if (vol->upcase == nullptr) {
        free(vol);
        errno = ENOMEM;
        return nullptr;
    }
    vol->upcase_len = kUpcaseChars;
    ntfs_upcase_table_build(vol->upcase, kUpcaseChars * sizeof(ntfschar));
    if (read_only)
        NVolSetReadOnly(vol);
    // vol->dev is still unset when this fails, so the two allocations are freed by hand; errno is
    // saved because freeing them may change it.
    if (dev->d_ops->open(dev, read_only ? O_RDONLY : O_RDWR) != 0) {
        const int error = errno;
        free(vol->upcase);
        free(vol);
        errno = error;
        return nullptr;
    }
    // From here on fail_start undoes everything, including the open above.
    vol->dev = dev;

    // Until the boot sector says where $MFT and its mirror lie, reads are
    // taken as they stand.
    ntfs_device_use_mft_mirror(dev, 0, 0, 0);
    unsigned char sector[NTFS_BOOT_SECTOR_SIZE];
    // Leaves either the first boot sector or a matching backup in sector; the parse below treats
    // both alike.
    if (!read_boot_sector(dev, sector))
        return fail_start(vol, errno);
    if (NTFSBootSectorParse(vol, sector) != 0)
        return fail_start(vol, EINVAL);
    // $MFT's first records (its own record 0 too) come from $MFTMirr where
    // they cannot be read.
    ntfs_device_use_mft_mirror(dev, static_cast<uint64_t>(vol->mft_lcn) << vol->cluster_size_bits,
                               static_cast<uint64_t>(vol->mftmirr_lcn) << vol->cluster_size_bits,
                               vol->mft_record_size);
    if (ntfs_device_block_size_set(dev, vol->sector_size) != 0)
        LogAtLevel1("Failed to set the device block size to the sector size.  This may affect performance but "
                    "should be harmless otherwise.  Error: %s\n");
    // $MFT comes first: the mirror's inode is read through it.
    if (load_mft(vol) != 0)
        return fail_start(vol, errno);
    // The outcome is not checked, since the volume can be used without its mirror.
    load_mft_mirror(vol);
    return vol;
}

// Returns a fully loaded volume or null with errno. Each loader stores its result in the volume,
// so one fail_start releases whatever the earlier steps loaded.
ntfs_volume *NTFSDeviceMount(struct ntfs_device *dev, unsigned long flags)
{
    ntfs_volume *vol = NTFSVolumeStartup(dev, flags);
    if (vol == nullptr)
        return nullptr;
    if (load_bitmap(vol) != 0 || load_upcase(vol) != 0 || load_volume_information(vol) != 0)
        return fail_start(vol, EIO);
    // Kept apart from the loaders above because it sets a meaningful errno, which is passed on; a
    // failure of the others is reported as EIO.
    if (load_attrdef(vol) != 0)
        return fail_start(vol, errno);
    // Without the read-only flag the device was opened for reading and writing and everything was
    // loaded, but the mount still ends here with EROFS and is released again.
    if (!(flags & NTFS_WRAPPER_MOUNT_RDONLY)) {
        LogAtLevel4("Only read-only mounts are supported.");
        return fail_start(vol, EROFS);
    }
    return vol;
}
