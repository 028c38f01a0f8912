/* In-memory files of the carver: a name, a read position and a file of the
 * data model whose data blocks are extents of the scanned disk. Carving
 * appends extents, reads them back, cuts and renames, and never writes a
 * real file.
 *
 * The carver reaches the model only through carved_model_ops: the layer
 * above attaches a model (rvfile_attach_model) before a pass and takes the
 * files back in name order when it ends (rvfile_hand_over). One name table,
 * used by the scan thread only. */
#ifndef RV_RVFILE_H
#define RV_RVFILE_H

#include <stdint.h>
#include <stdio.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A file of the data model, opaque to the carver. */
typedef struct carved_model_file carved_model_file;

/* What the carver asks of the data model. */
typedef struct carved_model_ops {
  /* A new file named name: a fresh synthetic ID, no blocks. */
  carved_model_file *(*open)(void *model, const char *name);
  /* Appends size bytes at disk_offset; joins adjacent extents. 0. */
  int (*add_extent)(carved_model_file *file, uint64_t disk_offset, uint64_t size);
  /* Cuts the file to size bytes; negative when the cut fails. */
  int (*cut)(carved_model_file *file, uint64_t size);
  /* size bytes at offset into buffer: the model's read result. peek 0 reads
   * only inside the file; peek 1 reads as far as the extents go. */
  int (*read)(carved_model_file *file, void *buffer, uint64_t offset, uint64_t size, int peek);
  void (*rename)(carved_model_file *file, const char *name);
  const char *(*name)(const carved_model_file *file);
  int64_t (*size)(const carved_model_file *file);
  int (*is_directory)(const carved_model_file *file);
  void (*set_modify_time)(carved_model_file *file, int32_t unix_time);
  /* Destroys a file the carver gives up. */
  void (*drop)(carved_model_file *file);
  /* Marks a file that ends where the disk stopped giving its bytes: the
   * rest of it lies in sectors that cannot be read. */
  void (*mark_rest_unreadable)(carved_model_file *file);
  /* Marks a file that breaks off before the end marker of its format: what
   * it holds is the file's start only. */
  void (*mark_end_missing)(carved_model_file *file);
} carved_model_ops;

/* Files opened from now on are made by ops over model (both must outlive
 * their use). Files already filed keep the model they were made by. */
void rvfile_attach_model(const carved_model_ops *ops, void *model);
/* Gives every file of the name table, in name order, to take (which owns it
 * from then on), then empties the table. */
void rvfile_hand_over(void (*take)(void *context, carved_model_file *file), void *context);
/* The model file of a handle (null for null). */
carved_model_file *rvfile_model(const rvfile_t *file);

/* Returns the file filed under name (null = ""), making an empty one when
 * there is none; the position is reset to 0. The mode is not looked at.
 * Null while no model is attached. */
rvfile_t *rvfopen(const char *name, const char *mode);
/* Whether a file is filed under name (null = ""). */
int rvfile_exists(const char *name);
/* origin SEEK_SET, SEEK_CUR or SEEK_END (the size). -1 (position kept) for a target
 * below 0 or past the size, or for a directory. */
int rvfseek(rvfile_t *file, int32_t offset, int origin);
/* All or nothing: size * count bytes at the position, or 0 read. Returns
 * the items read; moves the position only when all were read. */
uint32_t rvfread(void *buffer, uint32_t size, uint32_t count, rvfile_t *file);
/* Like rvfread but keeps the position; returns the model's read result. */
int rvfpeek(void *buffer, uint32_t size, uint32_t count, rvfile_t *file);
/* Appends size bytes at disk offset; joins adjacent extents. Always 0. */
int rvfadd_extent(uint64_t disk_offset, uint64_t size, rvfile_t *file);
/* Negative when the cut reaches past the last extent. */
int rvftruncate(rvfile_t *file, uint64_t size);
int32_t rvftell(rvfile_t *file);
/* 1 when the position is at or past the last byte (size - 1). */
int rvfeof(rvfile_t *file);
int rvfflush(rvfile_t *file);
/* Does nothing; the file stays in the table and can be opened again. */
int rvfclose(rvfile_t *file);
/* Drops the file filed under name and removes its entry. */
void rvremove(const char *name);
/* Renames the file (the table key stays): stem [+ "_" + suffix bytes
 * offset..min(first zero, size)] + "." + (new_extension or the old one). */
void rvrename(const char *name, const char *suffix, uint32_t size, uint32_t offset,
              const char *new_extension);

/* Sets the file's modification time (Unix seconds); null does nothing. */
void rvfile_set_modify_time(rvfile_t *file, int32_t unix_time);
/* Marks the file as ending where the disk stopped giving its bytes; null
 * does nothing. */
void rvfile_mark_rest_unreadable(rvfile_t *file);
/* Marks the file as breaking off before its format's end marker; null does
 * nothing. */
void rvfile_mark_end_missing(rvfile_t *file);

/* Read-only views for the carver and tests. */
uint64_t rvfile_size(const rvfile_t *file);
const char *rvfile_name(const rvfile_t *file);
/* Number of entries of the name table. */
uint32_t rvfile_count(void);

#ifdef __cplusplus
}
#endif

#endif
