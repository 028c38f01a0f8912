// Walk of a folder's $I30 index: the entries of the index root, then those of
// every index block the allocation holds, whatever the index bitmap says.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "disklayer/partition/ntfs_format.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSLayout.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"

namespace {

const u64 kRootFolder = FILE_root;
const u32 kMaxIndexBlockSize = NTFS_MAX_RECORD_SIZE;
const s64 kBitmapWindow = 4096;

enum EntriesResult { ENTRIES_DONE, ENTRIES_STOPPED, ENTRIES_CORRUPT };

// What a walk holds open; everything is released when it ends.
struct DirWalk {
    ntfs_inode *ni;
    s64 *pos;
    void *dirent;
    NTFSFillDir fill;
    ntfs_attr *allocation = nullptr;
    ntfs_attr *bitmap = nullptr;
    ntfs_attr_search_ctx *ctx = nullptr;
    u8 *block = nullptr;

    ~DirWalk()
    {
        if (ctx != nullptr)
            ntfs_attr_put_search_ctx(ctx);
        if (allocation != nullptr)
            ntfs_attr_close(allocation);
        if (bitmap != nullptr)
            ntfs_attr_close(bitmap);
        free(block);
    }
};

int walk_failed(int error)
{
    ntfs_log_debug("failed.\n");
    errno = error;
    return -1;
}

// Entries from first to index_end (both offsets into base); base_position +
// offset is an entry's position. Only entries at or past *pos reach fill.
EntriesResult walk_entries(DirWalk &w, const u8 *base, u32 first, u32 index_end, s64 base_position)
{
    u32 offset = first;
    for (;;) {
        if (index_end < NTFS_IE_HEADER_SIZE || offset > index_end - NTFS_IE_HEADER_SIZE)
            return ENTRIES_CORRUPT;
        const u8 *ie = base + offset;
        const u32 length = le16(ie + NTFS_IE_LENGTH);
        const u32 key_length = le16(ie + NTFS_IE_KEY_LENGTH);
        if (le16(ie + NTFS_IE_FLAGS) & NTFS_IE_FLAG_END)
            return ENTRIES_DONE;
        // The key is a $FILE_NAME whose name must lie inside it.
        if (length < NTFS_IE_HEADER_SIZE || length > index_end - offset ||
            key_length > index_end - offset - NTFS_IE_HEADER_SIZE || key_length < NTFS_FN_NAME ||
            NTFS_FN_NAME + 2u * ie[NTFS_IE_KEY + NTFS_FN_NAME_LENGTH] > key_length)
            return ENTRIES_CORRUPT;
        const s64 position = base_position + offset;
        if (position >= *w.pos) {
            *w.pos = position;
            const MFT_REF mref = le64(ie + NTFS_IE_MREF);
            if (MREF(mref) != kRootFolder) {
                const u8 *key = ie + NTFS_IE_KEY;
                const unsigned type =
                    le32(key + NTFS_FN_FILE_ATTRIBUTES) & NTFS_FN_FLAG_HAS_INDEX ? NTFS_DT_DIR : NTFS_DT_REG;
                if (w.fill(w.dirent, reinterpret_cast<const ntfschar *>(key + NTFS_FN_NAME),
                           key[NTFS_FN_NAME_LENGTH], key[NTFS_FN_NAME_TYPE], position, mref, type) != 0)
                    return ENTRIES_STOPPED;
            }
        }
        offset += length;
    }
}

// Entries of the index header at header (bytes up to limit readable), whose
// entries are positioned from base_position. A header that leaves the bytes
// is corrupt.
EntriesResult walk_header(DirWalk &w, const u8 *base, u32 header, u32 limit, s64 base_position)
{
    if (header > limit || limit - header < NTFS_IH_SIZE)
        return ENTRIES_CORRUPT;
    const u32 first = le32(base + header + NTFS_IH_ENTRIES_OFFSET);
    const u32 length = le32(base + header + NTFS_IH_INDEX_LENGTH);
    if (length > limit - header || first > length)
        return ENTRIES_CORRUPT;
    return walk_entries(w, base, header + first, header + length, base_position);
}

// The bitmap must cover the position the walk goes on from and be readable.
int check_bitmap(DirWalk &w, u32 block_bits, u32 mft_record_size)
{
    w.bitmap = ntfs_attr_open(w.ni, AT_BITMAP, NTFS_INDEX_I30, 4);
    if (w.bitmap == nullptr) {
        ntfs_log_perror("Failed to open index bitmap attribute");
        return walk_failed(errno);
    }
    const s64 byte = ((*w.pos - mft_record_size) >> block_bits) / 8;
    if (byte >= w.bitmap->data_size) {
        ntfs_log_error("Current index position exceeds index bitmap size.\n");
        return walk_failed(EIO);
    }
    const s64 count = std::min(kBitmapWindow, w.bitmap->data_size - byte);
    u8 window[kBitmapWindow];
    errno = 0;
    if (ntfs_attr_pread(w.bitmap, byte, count, window) != count) {
        ntfs_log_perror("Failed to read from index bitmap attribute");
        return walk_failed(errno != 0 ? errno : EIO);
    }
    return 0;
}

// Walks the index blocks from the one holding *pos to the end of the
// allocation; blocks that do not check out are skipped.
int walk_blocks(DirWalk &w, u32 block_size, u32 vcn_bits)
{
    ntfs_volume *vol = w.ni->vol;
    const u32 block_bits = static_cast<u32>(__builtin_ctz(block_size));
    const s64 volume_bytes = vol->nr_clusters > (INT64_MAX >> vol->cluster_size_bits)
                                 ? INT64_MAX
                                 : vol->nr_clusters << vol->cluster_size_bits;
    // Blocks the allocation, its bitmap and the volume can all hold.
    const s64 blocks = std::min({w.allocation->data_size, volume_bytes}) >> block_bits;
    const s64 bitmap_blocks = w.bitmap->data_size > (INT64_MAX >> 3) ? INT64_MAX : w.bitmap->data_size * 8 + 8;
    const s64 last = std::min(blocks, bitmap_blocks);
    for (s64 b = (*w.pos - vol->mft_record_size) >> block_bits; b < last; b++) {
        ntfs_log_debug("Handling index block 0x%llx.\n", static_cast<long long>(b));
        const s64 at = b << block_bits;
        if (ntfs_attr_mst_pread(w.allocation, at, 1, block_size, w.block) != 1) {
            ntfs_log_debug("Failed to read index block");
            continue;
        }
        // A block whose update sequence failed comes back marked "BAAD".
        if (memcmp(w.block, "INDX", 4) != 0)
            continue;
        const s64 vcn = ntfs_sle64(w.block + NTFS_IB_VCN);
        if (vcn != (at >> vcn_bits)) {
            ntfs_log_debug("Actual VCN (0x%llx) of index buffer is different from expected VCN (0x%llx).\n",
                           static_cast<long long>(vcn), static_cast<long long>(at >> vcn_bits));
            continue;
        }
        if (static_cast<u64>(le32(w.block + NTFS_IB_HEADER + NTFS_IH_ALLOCATED_SIZE)) + NTFS_IB_HEADER !=
            block_size) {
            ntfs_log_debug("Index buffer (VCN 0x%llx) has a size differing from the directory specified size.\n",
                           static_cast<long long>(vcn));
            continue;
        }
        if (static_cast<u64>(le32(w.block + NTFS_IB_HEADER + NTFS_IH_INDEX_LENGTH)) + NTFS_IB_HEADER > block_size) {
            ntfs_log_debug("Size of index buffer (VCN 0x%llx) exceeds maximum size.\n", static_cast<long long>(vcn));
            continue;
        }
        ntfs_log_debug("In index allocation, offset 0x%llx.\n", static_cast<long long>(at));
        const EntriesResult r =
            walk_header(w, w.block, NTFS_IB_HEADER, block_size, (vcn << vcn_bits) + vol->mft_record_size);
        if (r == ENTRIES_STOPPED)
            return 0;
        if (r == ENTRIES_CORRUPT) {
            ntfs_log_error("Index entry out of bounds in directory inode 0x%llx.\n",
                           static_cast<unsigned long long>(w.ni->mft_no));
            return walk_failed(EIO);
        }
    }
    *w.pos = vol->mft_record_size + w.allocation->data_size;
    return 0;
}

} // namespace

int NTFSReadDir(ntfs_inode *dir_ni, s64 *pos, void *dirent, NTFSFillDir fill)
{
    if (dir_ni == nullptr || dir_ni->mrec == nullptr || dir_ni->vol == nullptr || pos == nullptr ||
        fill == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!(le16_to_cpu(dir_ni->mrec->flags) & NTFS_MFT_FLAG_DIRECTORY)) {
        errno = ENOTDIR;
        return -1;
    }
    ntfs_log_trace("Entering for inode 0x%llx, *pos 0x%llx.\n", static_cast<unsigned long long>(dir_ni->mft_no),
                   static_cast<long long>(*pos));
    const u32 record_size = dir_ni->vol->mft_record_size;
    DirWalk w{dir_ni, pos, dirent, fill};
    w.allocation = ntfs_attr_open(dir_ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
    if (w.allocation == nullptr && errno != ENOENT) {
        ntfs_log_perror("Failed to open index allocation attribute. Directory inode 0x%llx is corrupt or bug",
                        static_cast<unsigned long long>(dir_ni->mft_no));
        return -1;
    }
    const s64 end = record_size + (w.allocation != nullptr ? std::max<s64>(w.allocation->data_size, 0) : 0);
    if (*pos >= end)
        return 0;
    if (*pos < 2)
        *pos = 2;

    w.ctx = ntfs_attr_get_search_ctx(dir_ni, nullptr);
    if (w.ctx == nullptr)
        return walk_failed(errno);
    if (ntfs_attr_lookup(AT_INDEX_ROOT, NTFS_INDEX_I30, 4, CASE_SENSITIVE, 0, nullptr, 0, w.ctx) != 0) {
        ntfs_log_error("Index root attribute missing in directory inode 0x%llx.\n",
                       static_cast<unsigned long long>(dir_ni->mft_no));
        return walk_failed(EIO);
    }
    const u8 *record = reinterpret_cast<const u8 *>(w.ctx->mrec);
    const u8 *attr = reinterpret_cast<const u8 *>(w.ctx->attr);
    const u64 attr_offset = static_cast<u64>(attr - record);
    const u64 value_offset = ntfs_attr_value_offset(attr);
    const u64 value_length = ntfs_attr_value_length(attr);
    if (!ntfs_attr_is_resident(attr) || attr_offset + ntfs_attr_length(attr) > record_size ||
        value_offset + value_length > ntfs_attr_length(attr) || value_length < NTFS_IR_HEADER + NTFS_IH_SIZE) {
        ntfs_log_error("Index root attribute corrupt in directory inode 0x%llx.\n",
                       static_cast<unsigned long long>(dir_ni->mft_no));
        return walk_failed(EIO);
    }
    const u8 *root = attr + value_offset;
    const u32 block_size = le32(root + NTFS_IR_BLOCK_SIZE);
    if (block_size < 512 || !is_power_of_two(block_size) || block_size > kMaxIndexBlockSize) {
        ntfs_log_error("Index block size %u is invalid.\n", block_size);
        return walk_failed(EIO);
    }
    const u32 vcn_bits = block_size < dir_ni->vol->cluster_size ? dir_ni->vol->sector_size_bits
                                                                 : dir_ni->vol->cluster_size_bits;

    if (*pos < record_size) {
        ntfs_log_debug("In index root, offset 0x%x.\n", static_cast<unsigned>(*pos));
        const EntriesResult r = walk_header(w, root, NTFS_IR_HEADER, static_cast<u32>(value_length), 0);
        if (r == ENTRIES_STOPPED)
            return 0;
        if (r == ENTRIES_CORRUPT) {
            ntfs_log_error("Index entry out of bounds in directory inode 0x%llx.\n",
                           static_cast<unsigned long long>(dir_ni->mft_no));
            return walk_failed(EIO);
        }
        *pos = record_size;
    }
    ntfs_attr_put_search_ctx(w.ctx);
    w.ctx = nullptr;
    if (w.allocation == nullptr)
        return 0;

    w.block = static_cast<u8 *>(malloc(block_size));
    if (w.block == nullptr) {
        ntfs_log_perror("Failed to allocate buffer for index block");
        return walk_failed(ENOMEM);
    }
    if (check_bitmap(w, static_cast<u32>(__builtin_ctz(block_size)), record_size) != 0)
        return -1;
    return walk_blocks(w, block_size, vcn_bits);
}
