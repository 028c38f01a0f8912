/* The cluster bitmap ($Bitmap) of an NTFS partition, read through a
 * read-only libntfs mount over the disk layer's own device. */
#ifndef RV_NTFS_BITMAP_H
#define RV_NTFS_BITMAP_H

#include <stdint.h>

#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A run of count clusters from first_cluster, counted from the volume's
 * cluster 0 at part_offset. */
typedef void (*ntfs_cluster_run_fn)(void *opaque, uint64_t first_cluster, uint64_t count);

typedef struct ntfs_cluster_map {
  disk_record *disk;
  part_record *partition;
  dir_listing listing; /* the read-only mount */
} ntfs_cluster_map;

/* Mounts the partition read-only through ntfs_dir_init; 0, or -1 when it
 * cannot be mounted (nothing to close then). */
int ntfs_cluster_map_open(ntfs_cluster_map *map, disk_record *disk, part_record *partition);

/* Calls fn once for each run of clusters that $Bitmap marks in use, in
 * ascending order, over the clusters that the boot sector counts and the
 * disk holds of the partition. *cluster_size receives the cluster size in
 * bytes once the boot sector is read (0 before). 0 when the walk ended;
 * -1 when the boot sector cannot be read or its sizes are not a volume's, or
 * $Bitmap cannot be opened or read: the runs met before a failed read have
 * been reported. */
int ntfs_cluster_map_walk_used(ntfs_cluster_map *map, ntfs_cluster_run_fn fn, void *opaque,
                               uint32_t *cluster_size);

/* Unmounts. */
void ntfs_cluster_map_close(ntfs_cluster_map *map);

#ifdef __cplusplus
}
#endif

#endif
