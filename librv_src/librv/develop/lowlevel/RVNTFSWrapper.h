// The engine's own NTFS routines over libntfs-3g's records: attribute reads
// (compressed data decompressed), mapping-pairs decoding, a read-only mount
// that finds a backup boot sector when the first one is broken, and a walk of
// a folder's file-name index. C conventions: a pointer or a count, or NULL /
// -1 with errno set. Nothing is ever written to the volume.
#ifndef RV_RVNTFSWRAPPER_H
#define RV_RVNTFSWRAPPER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "disklayer/fs/ntfs3g.h"

// Bit 0 of the mount flags: mount read-only (the only kind supported).
enum { NTFS_WRAPPER_MOUNT_RDONLY = 1 };

// An inode's file attribute flags as the 32-bit value they are on disk.
// libntfs-3g keeps them as an enum whose values end at bit 29: a value with
// bit 30 or 31 set is never loaded or stored as that enum here.
static_assert(sizeof(FILE_ATTR_FLAGS) == sizeof(u32), "file attribute flags are 32 bits");
inline u32 NTFSInodeFlags(const ntfs_inode *ni)
{
    u32 flags;
    memcpy(&flags, &ni->flags, sizeof flags);
    return le32_to_cpu(flags);
}
inline void NTFSSetInodeFlags(ntfs_inode *ni, u32 flags)
{
    const u32 value = cpu_to_le32(flags);
    memcpy(&ni->flags, &value, sizeof value);
}

// Greatest attribute value NTFSAttrReadAll hands back whole.
constexpr s64 NTFS_READ_ALL_MAX = (s64)1 << 30;

// Bytes of the attribute read at pos into b (holes, the part past the
// initialised size and sparse compression blocks as zeros); 0 at or past
// the data size; -1 with errno when nothing could be read. The unnamed $DATA
// of a compressed file goes to NTFSCompressedAttrPRead, of an encrypted one
// fails with EACCES.
s64 NTFSAttrPRead(ntfs_attr *na, s64 pos, s64 count, void *b);

// The same contract for the unnamed $DATA of a compressed file: compression
// blocks are read and decompressed one at a time. Kept apart from
// libntfs-3g's ntfs_compressed_attr_pread.
s64 NTFSCompressedAttrPRead(ntfs_attr *na, s64 pos, s64 count, void *b);

// Decompresses one LZNT1 compression block of cb_size bytes into dest
// (dest_size bytes, at most one block); chunks that stop short are padded
// with zeros to 4096 bytes, and what the chunks leave of dest is zeroed.
// 0, or -1 with errno EOVERFLOW.
int NTFSDecompress(u8 *dest, u32 dest_size, const u8 *cb, u32 cb_size);

// The whole value of the attribute in a malloc'ed buffer (freed by the
// caller), or NULL when it is missing, unreadable or above
// NTFS_READ_ALL_MAX bytes. A resident value is sized by what its record
// holds, a non-resident one must fit the volume: one that leaves its
// attribute or record, or claims more than the volume, is damaged (logged,
// EIO) and nothing is allocated for it. *data_size, when given, receives its
// size.
u8 *NTFSAttrReadAll(ntfs_inode *ni, ATTR_TYPES type, ntfschar *name, u32 name_len,
                    s64 *data_size);

// Run list of a non-resident attribute record (malloc'ed, ended by an
// element of length 0), merged into old_rl when given (old_rl then belongs
// to the result); NULL with errno on a corrupt record.
runlist_element *NTFSMappingPairsDecompress(const ntfs_volume *vol, const ATTR_RECORD *attr,
                                            runlist_element *old_rl);

// Reads bk_cnt multi-sector-protected records of bk_size bytes at pos and
// applies their update sequences: the number of whole records read, or -1
// with errno.
s64 NTFSAttrMSTPRead(ntfs_attr *na, s64 pos, s64 bk_cnt, u32 bk_size, void *dst);

// 1 when the 512 bytes at sector are a sound NTFS boot sector, else 0.
int NTFSBootSectorIsNTFS(const unsigned char *sector);

// Fills the volume's geometry from a boot sector: 0, or -1 with EINVAL.
int NTFSBootSectorParse(ntfs_volume *vol, const unsigned char *sector);

// 0 when the header of the FILE record m is sound for this volume, else -1
// with EIO.
int NTFSMftRecordCheck(const ntfs_volume *vol, MFT_REF mref, const MFT_RECORD *m);

// Direct start: boot sector (a backup one searched for from the partition's
// last sector when the first is broken), $MFTMirr check and $MFT. From the
// boot sector on, $MFT's first four records are read whole from $MFTMirr
// where they cannot be read (ntfs_device_use_mft_mirror), for this start and
// for every later read through the device. The volume belongs to the caller
// (ntfs_umount); on failure the device is closed again.
ntfs_volume *NTFSVolumeStartup(struct ntfs_device *dev, unsigned long flags);

// Full mount: the direct start, then $Bitmap, $UpCase, $Volume and $AttrDef.
// Only read-only mounts are given back; without NTFS_WRAPPER_MOUNT_RDONLY the
// result is NULL.
ntfs_volume *NTFSDeviceMount(struct ntfs_device *dev, unsigned long flags);

// Called for each entry of a folder's index (the type of libntfs-3g's
// ntfs_filldir_t); the name is not terminated. dt_type is NTFS_DT_DIR for a
// folder, NTFS_DT_REG otherwise. Nonzero stops the walk.
typedef int (*NTFSFillDir)(void *dirent, const ntfschar *name, int name_len, int name_type,
                           s64 pos, MFT_REF mref, unsigned dt_type);

// Walks the $I30 index of the folder dir_ni from *pos: the index root, then
// every index block up to the end of the index bitmap (blocks marked free
// too; unreadable ones skipped). No "." and ".."; the root folder's entry
// for itself is left out. 0 at the end or when fill stopped it, -1 with errno.
int NTFSReadDir(ntfs_inode *dir_ni, s64 *pos, void *dirent, NTFSFillDir fill);

#endif
