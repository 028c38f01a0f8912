// Mapping pairs of a non-resident attribute record decoded into a run list.
#include <errno.h>
#include <stdlib.h>

#include "base/RVError.h"
#include "disklayer/partition/ntfs_format.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSLayout.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"

namespace {

// Elements a run list starts with: most files have a run or two, and a
// small first block comes from malloc's quick lists where a page-sized one
// would make it sort its free chunks first.
const size_t kFirstElements = 8;

// A growing run list; its bytes come from malloc so that the library can
// merge, reallocate and free it.
struct RunList {
    runlist_element *rl = nullptr;
    size_t used = 0;
    size_t bytes = 0;

    bool append(VCN vcn, LCN lcn, s64 length)
    {
        if ((used + 3) * sizeof(runlist_element) > bytes) {
            const size_t grownBytes = bytes == 0 ? kFirstElements * sizeof(runlist_element) : 2 * bytes;
            void *grown = realloc(rl, grownBytes);
            if (grown == nullptr)
                return false;
            rl = static_cast<runlist_element *>(grown);
            bytes = grownBytes;
        }
        rl[used].vcn = vcn;
        rl[used].lcn = lcn;
        rl[used].length = length;
        used++;
        return true;
    }
};

// n little-endian bytes as a signed number, the sign from the top bit of the
// last byte; n is 1 to 8.
s64 signed_bytes(const unsigned char *p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = n; i-- > 0;)
        v = (v << 8) | p[i];
    if (n < 8 && (p[n - 1] & 0x80))
        v |= ~uint64_t(0) << (8 * n);
    return static_cast<s64>(v);
}

runlist_element *fail(RunList &list, const char *text)
{
    LogAtLevel4(text);
    free(list.rl);
    errno = EIO;
    return nullptr;
}

} // namespace

runlist_element *NTFSMappingPairsDecompress(const ntfs_volume *vol, const ATTR_RECORD *attr,
                                            runlist_element *old_rl)
{
    if (vol == nullptr || attr == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const unsigned char *a = reinterpret_cast<const unsigned char *>(attr);
    ntfs_log_trace("Entering for attr 0x%x.\n", static_cast<unsigned>(ntfs_attr_type(a)));
    const VCN lowest = ntfs_sle64(a + NTFS_NR_LOWEST_VCN);
    if (ntfs_attr_is_resident(a) || lowest < 0) {
        errno = EINVAL;
        return nullptr;
    }
    RunList list;
    const uint32_t length = ntfs_attr_length(a);
    const uint32_t pairs = ntfs_attr_mapping_pairs_offset(a);
    if (length < NTFS_ATTR_NON_RESIDENT_HEADER_MIN || pairs >= length)
        return fail(list, "Corrupt attribute.\n");
    const unsigned char *p = a + pairs;
    const unsigned char *end = a + length;

    VCN vcn = lowest;
    LCN lcn = 0;
    if (vcn != 0 && !list.append(0, LCN_RL_NOT_MAPPED, vcn)) {
        free(list.rl);
        return nullptr;
    }
    while (p < end && *p != 0) {
        const unsigned l = ntfs_run_length_size(*p);
        const unsigned f = ntfs_run_offset_size(*p);
        if (l == 0) {
            LogAtLevel4("Missing length entry in mapping pairs array.\n");
            return fail(list, "Invalid length in mapping pairs array.\n");
        }
        if (l > 8 || f > 8)
            return fail(list, "Invalid length in mapping pairs array.\n");
        if (static_cast<size_t>(end - p) < 1u + l + f)
            return fail(list, "Corrupt attribute.\n");
        const s64 run = signed_bytes(p + 1, l);
        if (run < 0)
            return fail(list, "Invalid length in mapping pairs array.\n");
        LCN element_lcn = LCN_HOLE;
        if (f != 0) {
            if (__builtin_add_overflow(lcn, signed_bytes(p + 1 + l, f), &lcn))
                return fail(list, "Invalid LCN < -1 in mapping pairs array.\n");
            if (lcn < -1)
                return fail(list, "Invalid LCN < -1 in mapping pairs array.\n");
            element_lcn = lcn;
        }
        // A run of no clusters would end the list early; its delta still
        // moves the LCN the next runs count from.
        if (run > 0 && !list.append(vcn, element_lcn, run)) {
            free(list.rl);
            return nullptr;
        }
        if (__builtin_add_overflow(vcn, run, &vcn))
            return fail(list, "Invalid length in mapping pairs array.\n");
        p += 1 + l + f;
    }
    if (p >= end)
        return fail(list, "Corrupt attribute.\n");

    const VCN highest = ntfs_sle64(a + NTFS_NR_HIGHEST_VCN);
    if (highest != 0 && highest != vcn - 1)
        return fail(list, "Corrupt mapping pairs array in non-resident attribute.\n");

    LCN end_lcn = LCN_RL_NOT_MAPPED;
    if (lowest == 0) {
        const s64 allocated = ntfs_sle64(a + NTFS_NR_ALLOCATED_SIZE);
        if (allocated < 0)
            return fail(list, "Corrupt attribute.\n");
        const unsigned bits = vol->cluster_size_bits;
        const VCN last = (allocated >> bits) + ((allocated & ((s64(1) << bits) - 1)) != 0) - 1;
        if (highest != 0 && highest < last) {
            LogAtLevel4("More extents to follow; deltaxcn = 0x%llx, max_cluster = 0x%llx\n");
            if (!list.append(vcn, LCN_RL_NOT_MAPPED, last - highest)) {
                free(list.rl);
                return nullptr;
            }
            vcn += last - highest;
        } else if (highest > last) {
            LogAtLevel4("Corrupt attribute. deltaxcn = 0x%llx, max_cluster = 0x%llx\n");
            return fail(list, "Corrupt mapping pairs array in non-resident attribute.\n");
        }
        end_lcn = LCN_ENOENT;
    }
    if (!list.append(vcn, end_lcn, 0)) {
        free(list.rl);
        return nullptr;
    }
    if (old_rl == nullptr)
        return list.rl;
    runlist_element *merged = ntfs_runlists_merge(old_rl, list.rl);
    if (merged == nullptr) {
        const int error = errno;
        LogAtLevel4("Failed to merge runlists.\n");
        free(list.rl);
        errno = error;
    }
    return merged;
}
