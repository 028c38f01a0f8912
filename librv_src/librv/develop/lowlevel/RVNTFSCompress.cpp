// Reading compressed $DATA: compression blocks found through the run list,
// each sparse, stored plain or LZNT1-compressed.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "disklayer/image/le.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSAttrRead.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSLayout.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"

namespace {

const u32 kChunkSize = 4096;
// Compression blocks are 16 clusters of at most 4 KiB; anything far larger
// is a damaged record, not a block to allocate.
const u32 kMaxBlockSize = 1u << 20;

int decompress_failed()
{
    errno = EOVERFLOW;
    ntfs_log_perror("Failed to decompress file");
    return -1;
}

// One compressed chunk of input [cb, chunk_end) into exactly kChunkSize bytes
// at dest. False when a token does not fit.
bool decompress_chunk(u8 *dest, const u8 *cb, const u8 *chunk_end)
{
    u8 *const start = dest;
    u8 *const limit = dest + kChunkSize;
    while (cb < chunk_end && dest < limit) {
        const u8 tag = *cb++;
        for (int token = 0; token < 8 && cb < chunk_end && dest < limit; token++) {
            if (!(tag & (1u << token))) {
                *dest++ = *cb++;
                continue;
            }
            if (chunk_end - cb < 2 || dest == start)
                return false;
            const u32 t = le16(cb);
            cb += 2;
            unsigned n = 0;
            for (size_t p = static_cast<size_t>(dest - start) - 1; p >= 0x10; p >>= 1)
                n++;
            const size_t offset = (t >> (12 - n)) + 1;
            const size_t length = (t & (0x0FFFu >> n)) + 3;
            if (offset > static_cast<size_t>(dest - start) || length > static_cast<size_t>(limit - dest))
                return false;
            // Overlapping references repeat bytes as they are produced.
            for (size_t i = 0; i < length; i++, dest++)
                *dest = *(dest - offset);
        }
    }
    ntfs_log_debug("Filling incomplete sub-block with zeroes.\n");
    memset(dest, 0, static_cast<size_t>(limit - dest));
    return true;
}

} // namespace

int NTFSDecompress(u8 *dest, u32 dest_size, const u8 *cb, u32 cb_size)
{
    if (dest == nullptr || (cb == nullptr && cb_size != 0)) {
        errno = EINVAL;
        return -1;
    }
    u8 *out = dest;
    u8 *const out_end = dest + dest_size;
    const u8 *const in_end = cb + cb_size;
    while (out < out_end && in_end - cb >= 2) {
        const u32 h = le16(cb);
        if (h == 0)
            break;
        const size_t chunk = (h & 0x0FFF) + 3;
        if (static_cast<size_t>(in_end - cb) < std::max<size_t>(chunk, 6) ||
            static_cast<size_t>(out_end - out) < kChunkSize)
            return decompress_failed();
        const u8 *const chunk_end = cb + chunk;
        if (!(h & 0x8000)) {
            ntfs_log_debug("Found uncompressed sub-block.\n");
            if ((h & 0x0FFF) + 1 != kChunkSize)
                return decompress_failed();
            memcpy(out, cb + 2, kChunkSize);
        } else {
            ntfs_log_debug("Found compressed sub-block.\n");
            if (!decompress_chunk(out, cb + 2, chunk_end))
                return decompress_failed();
        }
        out += kChunkSize;
        cb = chunk_end;
    }
    // What the chunks leave of the block holds no data.
    memset(out, 0, static_cast<size_t>(out_end - out));
    ntfs_log_debug("Completed. Returning success (0).\n");
    return 0;
}

namespace {

// Sizes of the compressed read and its two block buffers.
struct CompressedRead {
    ntfs_attr *na;
    unsigned bits;
    u32 block_size;
    VCN block_clusters;
    u8 *packed = nullptr;
    u8 *unpacked = nullptr;

    ~CompressedRead()
    {
        free(packed);
        free(unpacked);
    }
};

enum BlockKind { BLOCK_SPARSE, BLOCK_PLAIN, BLOCK_COMPRESSED, BLOCK_ERROR };

// A block whose first run is a hole is sparse; one whose clusters run into a
// hole is compressed; otherwise it is stored as it is.
BlockKind block_kind(CompressedRead &r, VCN first)
{
    runlist_element *rl = ntfs_attr_find_vcn(r.na, first);
    if (rl == nullptr || rl->lcn < LCN_HOLE)
        return BLOCK_ERROR;
    if (rl->lcn == LCN_HOLE) {
        ntfs_log_debug("Found sparse compression block.\n");
        return BLOCK_SPARSE;
    }
    const VCN end = first + r.block_clusters;
    VCN vcn = first;
    while (vcn < end) {
        if (rl->lcn == LCN_RL_NOT_MAPPED) {
            rl = ntfs_attr_find_vcn(r.na, vcn);
            if (rl == nullptr)
                break;
        }
        if (rl->length <= 0 || rl->lcn < LCN_HOLE)
            break; // the runs end inside the block: what there is reads plainly
        if (rl->lcn == LCN_HOLE) {
            ntfs_log_debug("Found compressed compression block.\n");
            return BLOCK_COMPRESSED;
        }
        vcn = rl->vcn + rl->length;
        rl++;
    }
    ntfs_log_debug("Found uncompressed compression block.\n");
    return BLOCK_PLAIN;
}

// The stored bytes of the block at byte start into r.packed; bytes read
// (holes as zeros), or -1 with errno when none.
s64 read_packed_block(CompressedRead &r, s64 start)
{
    const s64 allocated = r.na->allocated_size;
    s64 got = 0;
    while (got < r.block_size) {
        const s64 n = ntfs_read_nonresident(r.na, start + got, r.block_size - got, r.packed + got, allocated,
                                            allocated);
        if (n <= 0)
            break;
        got += n;
    }
    if (got == 0)
        return -1;
    if (got + 2 <= r.block_size) {
        r.packed[got] = 0;
        r.packed[got + 1] = 0;
    }
    ntfs_log_debug("Successfully read the compression block.\n");
    return got;
}

} // namespace

s64 NTFSCompressedAttrPRead(ntfs_attr *na, s64 pos, s64 count, void *b)
{
    if (na == nullptr || na->ni == nullptr || na->ni->vol == nullptr || b == nullptr || pos < 0 || count < 0 ||
        !ntfs_is_unnamed_data(na) || !(NTFSInodeFlags(na->ni) & NTFS_FILE_ATTR_COMPRESSED)) {
        errno = EINVAL;
        return -1;
    }
    if (NTFSInodeFlags(na->ni) & NTFS_FILE_ATTR_ENCRYPTED) {
        errno = EACCES;
        return -1;
    }
    CompressedRead r;
    r.na = na;
    r.bits = na->ni->vol->cluster_size_bits;
    r.block_size = na->compression_block_size;
    r.block_clusters = na->compression_block_clusters;
    // A resident value, or one without sound compression blocks, is stored
    // as it is.
    if (!NAttrNonResident(na) || r.block_clusters == 0 || r.block_size % kChunkSize != 0 ||
        r.block_size > kMaxBlockSize || static_cast<u64>(r.block_clusters) << r.bits != r.block_size)
        return ntfs_read_plain(na, pos, count, b);
    if (!ntfs_clamp_to_data(na, pos, count))
        return 0;
    const s64 tail = ntfs_zero_uninitialised(b, pos, count, na->initialized_size);
    if (count == 0)
        return tail;
    r.packed = static_cast<u8 *>(malloc(r.block_size));
    r.unpacked = static_cast<u8 *>(malloc(r.block_size));
    if (r.packed == nullptr || r.unpacked == nullptr)
        return -1;

    u8 *out = static_cast<u8 *>(b);
    s64 total = 0;
    while (count > 0) {
        const VCN first = (pos >> r.bits) & ~(r.block_clusters - 1);
        const s64 start = first << r.bits;
        const s64 ofs = pos - start;
        const s64 piece = std::min(count, static_cast<s64>(r.block_size) - ofs);
        s64 got = -1;
        switch (block_kind(r, first)) {
        case BLOCK_ERROR:
            errno = EIO;
            break;
        case BLOCK_SPARSE:
            memset(out, 0, static_cast<size_t>(piece));
            got = piece;
            break;
        case BLOCK_PLAIN:
            got = ntfs_read_nonresident(na, pos, piece, out, na->allocated_size, na->allocated_size);
            break;
        case BLOCK_COMPRESSED: {
            const s64 packed = read_packed_block(r, start);
            if (packed > 0 && NTFSDecompress(r.unpacked, r.block_size, r.packed, static_cast<u32>(packed)) == 0) {
                memcpy(out, r.unpacked + ofs, static_cast<size_t>(piece));
                got = piece;
            }
            break;
        }
        }
        if (got <= 0)
            return total > 0 ? total : -1;
        out += got;
        pos += got;
        total += got;
        count -= got;
        if (got < piece)
            return total;
    }
    return total + tail;
}
