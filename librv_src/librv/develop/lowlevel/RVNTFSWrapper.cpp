/*
 * Answers each call with failure without looking at its arguments: all but the yes-or-no boot
 * sector test set errno to ENOSYS and return -1 or a null pointer, so callers take their error
 * path and output buffers stay untouched.
 */
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"

#include <errno.h>

s64 NTFSAttrPRead(ntfs_attr *, s64, s64, void *) { errno = ENOSYS; return -1; }
s64 NTFSCompressedAttrPRead(ntfs_attr *, s64, s64, void *) { errno = ENOSYS; return -1; }
int NTFSDecompress(u8 *, u32, const u8 *, u32) { errno = ENOSYS; return -1; }
// data_size is not written, so the caller's size means nothing after the null result.
u8 *NTFSAttrReadAll(ntfs_inode *, ATTR_TYPES, ntfschar *, u32, s64 *) { errno = ENOSYS; return nullptr; }
runlist_element *NTFSMappingPairsDecompress(const ntfs_volume *, const ATTR_RECORD *, runlist_element *) { errno = ENOSYS; return nullptr; }
s64 NTFSAttrMSTPRead(ntfs_attr *, s64, s64, u32, void *) { errno = ENOSYS; return -1; }
// Here 0 means "not NTFS" rather than an error, and errno keeps its earlier value.
int NTFSBootSectorIsNTFS(const unsigned char *) { return 0; }
int NTFSBootSectorParse(ntfs_volume *, const unsigned char *) { errno = ENOSYS; return -1; }
int NTFSMftRecordCheck(const ntfs_volume *, MFT_REF, const MFT_RECORD *) { errno = ENOSYS; return -1; }
ntfs_volume *NTFSVolumeStartup(struct ntfs_device *, unsigned long) { errno = ENOSYS; return nullptr; }
ntfs_volume *NTFSDeviceMount(struct ntfs_device *, unsigned long) { errno = ENOSYS; return nullptr; }
int NTFSReadDir(ntfs_inode *, s64 *, void *, NTFSFillDir) { errno = ENOSYS; return -1; }
