/* In-memory files of the carver: a name and a descriptor whose data blocks
 * are extents of the scanned disk. Carving appends extents, reads them back
 * through the disk, truncates and renames, and never writes a real file.
 *
 * The functions have C linkage so the C carver can call them; rvfnew and
 * rvflist, which deal in C++ types, are C++ only. One global name table,
 * used by the scan thread only. */
#ifndef RV_RVFILE_H
#define RV_RVFILE_H

#include <stdint.h>
#include <stdio.h>

#include "carver/filegen.h"

#ifdef __cplusplus
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

class RVDisk;
class RVFileDescriptor;
class RVCommonDataBlock;

struct rvfile {
  uint64_t position;             /* read position */
  RVFileDescriptor *descriptor;  /* owned (through owner) until rvflist hands it over */
  RVCommonDataBlock *tail;       /* the descriptor's last block as rvfadd_extent left it */
  boost::shared_ptr<RVFileDescriptor> owner; /* the pointer rvflist hands over */
};

/* A new file with a fresh synthetic ID, no blocks, named name. Not filed in
 * the table. */
rvfile_t *rvfnew(const std::string &name);

/* Whether a file is filed under name (null = ""). */
bool rvfile_exists(const char *name);

/* Every descriptor of the name table (name -> handle of every in-memory
 * file) in name order, each in its own shared pointer; the table is emptied
 * and its handles freed. */
boost::shared_ptr<std::list<boost::shared_ptr<RVFileDescriptor>>> rvflist();

extern "C" {
#else
typedef struct RVDisk RVDisk;
#endif

/* The disk every added extent refers to. */
void rvfile_set_disk(RVDisk *disk);
RVDisk *rvfile_get_disk(void);

/* Returns the file filed under name (null = ""), making an empty one when
 * there is none; the position is reset to 0. The mode is not looked at. */
rvfile_t *rvfopen(const char *name, const char *mode);
/* origin SEEK_SET, SEEK_CUR or SEEK_END (the size). -1 (position kept) for a target
 * below 0 or past the size, or for a directory. */
int rvfseek(rvfile_t *file, int32_t offset, int origin);
/* All or nothing: size * count bytes at the position, or 0 read. Returns
 * the items read; moves the position only when all were read. */
uint32_t rvfread(void *buffer, uint32_t size, uint32_t count, rvfile_t *file);
/* Like rvfread but keeps the position; returns the descriptor's read result. */
int rvfpeek(void *buffer, uint32_t size, uint32_t count, rvfile_t *file);
/* Appends size bytes at disk offset of the current disk; joins adjacent
 * extents. Always 0. */
int rvfadd_extent(uint64_t disk_offset, uint64_t size, rvfile_t *file);
/* Negative when the cut reaches past the last extent. */
int rvftruncate(rvfile_t *file, uint64_t size);
int32_t rvftell(rvfile_t *file);
/* 1 when the position is at or past the last byte (size - 1). */
int rvfeof(rvfile_t *file);
int rvfflush(rvfile_t *file);
/* Does nothing; the file stays in the table and can be opened again. */
int rvfclose(rvfile_t *file);
/* Destroys the descriptor and frees the handle; null does nothing. Does not
 * touch the table. */
void rvffree(rvfile_t *file);
/* Frees the file filed under name and removes its entry. */
void rvremove(const char *name);
/* Renames the descriptor (the table key stays): stem [+ "_" + suffix bytes
 * offset..min(first zero, size)] + "." + (new_extension or the old one). */
void rvrename(const char *name, const char *suffix, uint32_t size, uint32_t offset,
              const char *new_extension);

/* Sets the file's modification time (Unix seconds); null does nothing. */
void rvfile_set_modify_time(rvfile_t *file, int32_t unix_time);

/* Read-only views for the carver and tests. */
uint64_t rvfile_size(const rvfile_t *file);
const char *rvfile_name(const rvfile_t *file);
/* Number of entries of the name table. */
uint32_t rvfile_count(void);

#ifdef __cplusplus
}
#endif

#endif
