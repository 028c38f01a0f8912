/* NTFS partitions mounted read-only through libntfs on the disk layer's own
 * device operations, with a directory reader and a copier over the mounted
 * volume. The device never writes to the disk. */
#ifndef RV_NTFS_DIR_H
#define RV_NTFS_DIR_H

#include <iconv.h>
#include <stdint.h>

#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/fs/ntfs3g.h"
#include "disklayer/fs/ntfs_device.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Private record of an opened NTFS partition, owned by its dir_listing. */
typedef struct ntfs_listing {
  listed_file *first; /* list being built; NULL between listings */
  listed_file *last;
  ntfs_volume *volume;
  ntfs_device_data *device_data;
  iconv_t iconv_utf16; /* UTF-16LE to UTF-8, (iconv_t)-1 when unavailable */
} ntfs_listing;

/* Mounts the partition read-only; 0 when mounted (the caller then owns the
 * listing's contents and must call its close operation), -1 otherwise. */
int ntfs_dir_init(disk_record *disk, part_record *partition, dir_listing *listing, int verbose);
/* The mounted volume of a listing that ntfs_dir_init opened. */
ntfs_volume *ntfs_dir_volume(const dir_listing *listing);
/* Unmounts and frees; a list the caller still holds is not touched. */
void ntfs_dir_close(dir_listing *listing);
/* Entries of the directory with that MFT record number, or NULL. */
listed_file *ntfs_dir(disk_record *disk, part_record *partition, dir_listing *listing,
                      uint32_t inode);
/* ntfs_readdir callback; dirent is the ntfs_listing. 0 goes on, -1 stops. */
int ntfs_td_list_entry(void *dirent, const ntfschar *name, const int name_len,
                       const int name_type, const s64 pos, const MFT_REF mref,
                       const unsigned dt_type);
/* Writes the stream named by the listing's current directory ("path" or
 * "path:stream") below its local_dir. 0; -1 when the inode cannot be opened;
 * -3 when the stream cannot be named or found; -4 when the target cannot be
 * created; -5 when a read or write failed part-way (the file is removed). */
int ntfs_copy(disk_record *disk, part_record *partition, dir_listing *listing,
              const listed_file *file);

#ifdef __cplusplus
}
#endif

#endif
