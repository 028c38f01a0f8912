// Reading attribute values: by position, whole, and as protected records.
#include "librv_src/librv/develop/lowlevel/RVNTFSAttrRead.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "base/RVError.h"
#include "disklayer/partition/ntfs_format.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSLayout.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"

bool ntfs_is_unnamed_data(const ntfs_attr *na)
{
    return na->type == AT_DATA && na->name_len == 0;
}

// Bytes of length clusters, saturated at INT64_MAX.
static s64 clusters_to_bytes(s64 clusters, unsigned bits)
{
    // Compares before shifting, so that the shift cannot overflow. With 12 bits, 2^51 - 1 clusters
    // still convert and 2^51 give INT64_MAX.
    if (clusters > (INT64_MAX >> bits))
        return INT64_MAX;
    return clusters << bits;
}

// The element holding vcn, mapped on demand; NULL with errno (ENOENT
// reported as EIO) and the message when there is none.
static runlist_element *find_run(ntfs_attr *na, VCN vcn, const char *what)
{
    runlist_element *rl = ntfs_attr_find_vcn(na, vcn);
    if (rl == nullptr) {
        // ENOENT here means the runs do not cover a position inside the value's size, which to the
        // reader is damage rather than an absent attribute.
        if (errno == ENOENT)
            errno = EIO;
        ntfs_log_perror("%s: %s", "NTFSAttrPRead", what);
    }
    return rl;
}

bool ntfs_clamp_to_data(const ntfs_attr *na, s64 pos, s64 &count)
{
    // Subtracting only once pos < data_size is known keeps the difference positive, and pos +
    // count is then at most data_size, so later sums cannot overflow. For pos 900, count 200 and
    // data_size 1000, count becomes 100.
    if (count == 0 || pos >= na->data_size)
        return false;
    count = std::min(count, na->data_size - pos);
    return true;
}

s64 ntfs_zero_uninitialised(void *b, s64 pos, s64 &count, s64 init_size)
{
    // Past the initialised size the value is zeros, whatever the clusters hold.
    if (pos + count <= init_size)
        return 0;
    // The tail begins at init_size or at pos, whichever is later. For pos 1000, count 500 and
    // init_size 1200 it is 300 bytes: b[200] to b[499] are cleared and count drops to 200. For pos
    // 1300 it is the full 500 and count becomes 0.
    const s64 tail = pos + count - std::max(pos, init_size);
    memset(static_cast<u8 *>(b) + (count - tail), 0, static_cast<size_t>(tail));
    count -= tail;
    return tail;
}

s64 ntfs_read_plain(ntfs_attr *na, s64 pos, s64 count, void *b)
{
    if (!ntfs_clamp_to_data(na, pos, count))
        return 0;
    if (!NAttrNonResident(na))
        return ntfs_read_resident(na, pos, count, b);
    return ntfs_read_nonresident(na, pos, count, b, na->data_size, na->initialized_size);
}

const u8 *ntfs_resident_value(const u8 *record, u32 bound, const u8 *attr, u32 *length)
{
    const uint64_t attr_offset = static_cast<uint64_t>(attr - record);
    const uint64_t attr_length = ntfs_attr_length(attr);
    const uint64_t value_offset = ntfs_attr_value_offset(attr);
    *length = ntfs_attr_value_length(attr);
    // The additions are done in 64 bits, so 32-bit lengths cannot wrap round the test. An
    // attribute of 96 bytes with its value at 24 may hold 72 value bytes; 73 would fail. *length
    // is set even when NULL is returned, and lookup_resident_value prints it.
    if (attr < record || attr_offset + attr_length > bound || value_offset + *length > attr_length)
        return nullptr;
    return attr + value_offset;
}

// Looks na's attribute up with ctx: its value when it lies inside the
// attribute and the inode's record, else NULL with errno (EIO when it lies
// elsewhere, with the damage logged).
static const u8 *lookup_resident_value(ntfs_attr *na, ntfs_attr_search_ctx *ctx, u32 *length)
{
    if (ntfs_attr_lookup(na->type, na->name, na->name_len, CASE_SENSITIVE, 0, nullptr, 0, ctx) != 0)
        return nullptr;
    const u8 *record = reinterpret_cast<const u8 *>(ctx->mrec);
    const u8 *attr = reinterpret_cast<const u8 *>(ctx->attr);
    const u8 *value = ntfs_resident_value(record, na->ni->vol->mft_record_size, attr, length);
    if (value == nullptr) {
        char text[160];
        snprintf(text, sizeof text,
                 "NTFS record %llu: resident attribute 0x%x is damaged, its value of %u bytes at %u leaves its "
                 "%u bytes or the record",
                 static_cast<unsigned long long>(na->ni->mft_no), static_cast<unsigned>(le32_to_cpu(na->type)),
                 static_cast<unsigned>(*length), static_cast<unsigned>(ntfs_attr_value_offset(attr)),
                 static_cast<unsigned>(ntfs_attr_length(attr)));
        LogAtLevel4(text);
        errno = EIO;
        ntfs_log_perror("%s: Sanity check failed", "NTFSAttrPRead");
    }
    return value;
}

s64 ntfs_read_resident(ntfs_attr *na, s64 pos, s64 count, void *b)
{
    ntfs_attr_search_ctx *ctx = ntfs_attr_get_search_ctx(na->ni, nullptr);
    if (ctx == nullptr)
        return -1;
    s64 result = -1;
    u32 length = 0;
    if (const u8 *value = lookup_resident_value(na, ctx, &length)) {
        // The record's own length bounds the copy whatever the sizes say.
        const s64 available = pos < static_cast<s64>(length) ? static_cast<s64>(length) - pos : 0;
        result = std::min(count, available);
        if (result > 0)
            memcpy(b, value + pos, static_cast<size_t>(result));
    }
    // Released only after the copy, because value points into the record the context refers to.
    ntfs_attr_put_search_ctx(ctx);
    return result;
}

s64 ntfs_read_nonresident(ntfs_attr *na, s64 pos, s64 count, void *b, s64 data_size, s64 init_size)
{
    if (pos >= data_size)
        return 0;
    count = std::min(count, data_size - pos);
    const s64 tail = ntfs_zero_uninitialised(b, pos, count, init_size);
    if (count == 0)
        return tail;

    ntfs_volume *vol = na->ni->vol;
    const unsigned bits = vol->cluster_size_bits;
    runlist_element *rl = find_run(na, pos >> bits, "Failed to find VCN #1");
    if (rl == nullptr)
        return -1;
    u8 *out = static_cast<u8 *>(b);
    s64 total = 0;
    while (count > 0) {
        // This part of the runlist is not loaded yet. find_run maps it and returns the element for
        // pos, which then goes through all the checks again.
        if (rl->lcn == LCN_RL_NOT_MAPPED) {
            rl = find_run(na, pos >> bits, "Failed to find VCN #2");
            if (rl == nullptr)
                break;
            continue;
        }
        // A zero length marks the runlist's end. Without this stop, rl++ below would walk past the
        // array.
        if (rl->length == 0) {
            errno = EIO;
            ntfs_log_perror("%s: Zero run length", "NTFSAttrPRead");
            break;
        }
        const s64 start = clusters_to_bytes(rl->vcn, bits);
        const s64 bytes = clusters_to_bytes(rl->length, bits);
        const s64 ofs = pos - start;
        // A start saturated at INT64_MAX is caught here too, since pos lies below data_size and
        // ofs is then negative.
        if (rl->vcn < 0 || rl->length < 0 || ofs < 0) {
            errno = EIO;
            ntfs_log_perror("%s: Bad run (%lld)", "NTFSAttrPRead", static_cast<long long>(rl->lcn));
            break;
        }
        if (ofs >= bytes) {
            rl++;
            continue;
        }
        const s64 piece = std::min(count, bytes - ofs);
        s64 got;
        if (rl->lcn == LCN_HOLE) {
            memset(out, 0, static_cast<size_t>(piece));
            got = piece;
        } else if (rl->lcn < 0 || rl->lcn > (INT64_MAX >> bits) || (rl->lcn << bits) > INT64_MAX - ofs) {
            // The tests are ordered so that the shift is known to fit before it is made, and the
            // sum before ofs is added. Negative LCNs other than a hole are markers, not places on
            // the volume.
            errno = EIO;
            ntfs_log_perror("%s: Bad run (%lld)", "NTFSAttrPRead", static_cast<long long>(rl->lcn));
            break;
        } else {
            ntfs_log_trace("Reading 0x%llx bytes from vcn 0x%llx, lcn 0x%llx, ofs 0x%llx.\n",
                           static_cast<long long>(piece), static_cast<long long>(rl->vcn),
                           static_cast<long long>(rl->lcn), static_cast<long long>(ofs));
            // Only an interrupted read is repeated. A short one is accepted, and the loop carries
            // on from the new pos in the same run.
            do {
                got = ntfs_pread(vol->dev, (rl->lcn << bits) + ofs, piece, out);
            } while (got == -1 && errno == EINTR);
            if (got <= 0) {
                if (got == 0)
                    errno = EIO;
                ntfs_log_perror("%s: ntfs_pread failed", "NTFSAttrPRead");
                break;
            }
        }
        out += got;
        pos += got;
        total += got;
        count -= got;
    }
    if (count == 0)
        return total + tail;
    // After a break the zeroed tail is not counted, since unread bytes lie between it and the part
    // read. For 300 bytes wanted, 100 of them tail, a failure after 50 gives 50.
    if (total > 0)
        return total;
    errno = EIO;
    return -1;
}

s64 NTFSAttrPRead(ntfs_attr *na, s64 pos, s64 count, void *b)
{
    if (na == nullptr || na->ni == nullptr || na->ni->vol == nullptr || b == nullptr || pos < 0 || count < 0) {
        errno = EINVAL;
        ntfs_log_perror("%s: na=%p  b=%p  pos=%lld  count=%lld", __FUNCTION__, static_cast<void *>(na), b,
                        static_cast<long long>(pos), static_cast<long long>(count));
        return -1;
    }
    // Only unnamed, non-resident data is checked against the inode's flags; resident values and
    // named streams go on to the plain read whatever the flags say.
    if (ntfs_is_unnamed_data(na) && NAttrNonResident(na)) {
        const u32 flags = NTFSInodeFlags(na->ni);
        if (flags & NTFS_FILE_ATTR_COMPRESSED)
            return NTFSCompressedAttrPRead(na, pos, count, b);
        if (flags & NTFS_FILE_ATTR_ENCRYPTED) {
            errno = EACCES;
            return -1;
        }
    }
    return ntfs_read_plain(na, pos, count, b);
}

// Bytes of the volume's clusters, saturated at INT64_MAX.
static s64 volume_bytes(const ntfs_volume *vol)
{
    return vol->nr_clusters < 0 ? 0 : clusters_to_bytes(vol->nr_clusters, vol->cluster_size_bits);
}

// The checked value of a resident attribute in a new buffer (one byte for an
// empty value) and its *size; NULL with errno when it is damaged.
static u8 *read_resident_whole(ntfs_attr *na, s64 *size)
{
    ntfs_attr_search_ctx *ctx = ntfs_attr_get_search_ctx(na->ni, nullptr);
    if (ctx == nullptr)
        return nullptr;
    u8 *data = nullptr;
    u32 length = 0;
    if (const u8 *value = lookup_resident_value(na, ctx, &length)) {
        // malloc(0) may return NULL, which callers would take for failure; one byte keeps an empty
        // value distinct.
        data = static_cast<u8 *>(malloc(length > 0 ? length : 1));
        if (data != nullptr) {
            memcpy(data, value, length);
            *size = length;
        }
    }
    ntfs_attr_put_search_ctx(ctx);
    return data;
}

// The caller releases the returned buffer with free(). On failure NULL is returned and *data_size
// is left as it was.
u8 *NTFSAttrReadAll(ntfs_inode *ni, ATTR_TYPES type, ntfschar *name, u32 name_len, s64 *data_size)
{
    ntfs_log_trace("Entering\n");
    ntfs_attr *na = ntfs_attr_open(ni, type, name, name_len);
    if (na == nullptr) {
        LogAtLevel4("ntfs_attr_open failed");
        return nullptr;
    }
    u8 *data = nullptr;
    s64 size = na->data_size;
    if (!NAttrNonResident(na)) {
        // Sized by the value the record holds, never by the length it claims.
        data = read_resident_whole(na, &size);
    } else if (size < 0 || size > NTFS_READ_ALL_MAX) {
        // The size limits are tested before malloc, so a damaged size cannot cause a huge
        // allocation.
        errno = EFBIG;
        LogAtLevel4("NTFSAttrReadAll: attribute too large to read whole");
    } else if (size > volume_bytes(ni->vol)) {
        // No value read whole is larger than the volume that holds it.
        char text[160];
        snprintf(text, sizeof text, "NTFS record %llu: attribute 0x%x is damaged, its %lld bytes exceed the volume",
                 static_cast<unsigned long long>(ni->mft_no), static_cast<unsigned>(le32_to_cpu(type)),
                 static_cast<long long>(size));
        LogAtLevel4(text);
        errno = EIO;
    } else {
        data = static_cast<u8 *>(malloc(static_cast<size_t>(size > 0 ? size : 1)));
        if (data != nullptr) {
            const s64 got = size > 0 ? NTFSAttrPRead(na, 0, size, data) : 0;
            if (got != size) {
                LogAtLevel4("NTFSAttrPRead failed");
                free(data);
                data = nullptr;
                // A short count is not an error to NTFSAttrPRead, so EIO is set here; with -1 its
                // own errno stands.
                if (got >= 0)
                    errno = EIO;
            }
        }
    }
    if (data != nullptr && data_size != nullptr)
        *data_size = size;
    ntfs_attr_close(na);
    return data;
}

s64 NTFSAttrMSTPRead(ntfs_attr *na, s64 pos, s64 bk_cnt, u32 bk_size, void *dst)
{
    // The division tests that bk_cnt * bk_size fits before the product is formed below.
    if (na == nullptr || dst == nullptr || pos < 0 || bk_cnt < 0 || bk_size == 0 || bk_size % NTFS_USA_STRIDE != 0 ||
        bk_cnt > INT64_MAX / bk_size) {
        errno = EINVAL;
        return -1;
    }
    const s64 got = NTFSAttrPRead(na, pos, bk_cnt * bk_size, dst);
    if (got <= 0)
        return got;
    // With records of 1024 bytes, 2560 bytes read make 2 records; the last 512 bytes stay in dst
    // without fixup and are not counted. Fewer bytes than one record return 0.
    const s64 whole = got / bk_size;
    u8 *record = static_cast<u8 *>(dst);
    // The fixup restores the sector-end bytes in place, so it must run once on each freshly read
    // record. The value returned counts records, not bytes.
    for (s64 i = 0; i < whole; i++, record += bk_size)
        ntfs_mst_post_read_fixup(reinterpret_cast<NTFS_RECORD *>(record), bk_size);
    return whole;
}
