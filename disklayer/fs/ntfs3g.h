/* The one include of libntfs-3g. Its headers lack C++ guards, expect a few
 * system headers first and define le16/le32/le64 and be16/be32/be64 types
 * that would clash with the readers of le.h, so they are renamed here;
 * min/max are dropped because they break C++ code. Include this, never the library headers directly. */
#ifndef RV_NTFS3G_H
#define RV_NTFS3G_H

#ifndef HAVE_SYS_STAT_H
#define HAVE_SYS_STAT_H 1
#endif

#include <stdarg.h>
#include <stddef.h>
#include <time.h>
#include <sys/types.h>
#include <sys/stat.h>

#define le16 ntfs_le16
#define le32 ntfs_le32
#define le64 ntfs_le64
#define be16 ntfs_be16
#define be32 ntfs_be32
#define be64 ntfs_be64

#ifdef __cplusplus
extern "C" {
#endif

#include <ntfs-3g/types.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/mft.h>
#include <ntfs-3g/mst.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/bitmap.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/logging.h>

#ifdef __cplusplus
}
#endif

#undef le16
#undef le32
#undef le64
#undef be16
#undef be32
#undef be64
#undef min
#undef max

/* These casts named the renamed types. */
#undef const_cpu_to_le16
#undef const_cpu_to_le32
#undef const_cpu_to_le64
#undef const_sle16_to_cpu
#undef const_sle32_to_cpu
#undef const_sle64_to_cpu
#define const_cpu_to_le16(x) ((ntfs_le16)__constant_cpu_to_le16(x))
#define const_cpu_to_le32(x) ((ntfs_le32)__constant_cpu_to_le32(x))
#define const_cpu_to_le64(x) ((ntfs_le64)__constant_cpu_to_le64(x))
#define const_sle16_to_cpu(x) ((s16)__constant_le16_to_cpu((ntfs_le16)x))
#define const_sle32_to_cpu(x) ((s32)__constant_le32_to_cpu((ntfs_le32)x))
#define const_sle64_to_cpu(x) ((s64)__constant_le64_to_cpu((ntfs_le64)x))

#endif
