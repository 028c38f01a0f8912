/* Directory listings of the C file-system readers: the listed entry, the
 * opened file system with its reader operations, the listing dispatcher,
 * and the helpers that create and time-stamp files copied out of a listing.
 *
 * Copies are written only below a caller-chosen target folder (the
 * listing's local_dir); nothing here writes to the disk being read. */
#ifndef RV_DIR_LISTING_H
#define RV_DIR_LISTING_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LISTED_NAME_SIZE 1024
#define DIR_LISTING_PATH_SIZE 1024

/* status bits of a listed_file */
enum { LISTED_FILE_DELETED = 1 };

/* listing flags of a dir_listing (and of parse_fat_dir_entries) */
enum {
  DIR_FLAG_DELETED = 1,   /* list deleted entries */
  DIR_FLAG_FAT12 = 2,     /* FAT12 cluster numbers */
  DIR_FLAG_FAT16 = 4,     /* FAT16 cluster numbers; neither: FAT32 */
  DIR_FLAG_FULL_PATH = 8  /* log full path names */
};

/* file types in the mode of a listed_file */
enum { LISTED_MODE_TYPE = 0xF000, LISTED_MODE_DIRECTORY = 0x4000, LISTED_MODE_FILE = 0x8000 };

/* capabilities of a dir_listing */
enum { DIR_CAN_LIST_DELETED = 1 };

/* One directory entry; a node of a doubly linked list in directory order. */
typedef struct listed_file listed_file;
struct listed_file {
  listed_file *prev;
  listed_file *next;
  char name[LISTED_NAME_SIZE]; /* zero-terminated, multibyte */
  uint32_t inode;              /* first cluster (FAT, exFAT) or MFT record */
  uint16_t mode;               /* LISTED_MODE_DIRECTORY or LISTED_MODE_FILE | permissions */
  int16_t link_count;
  int16_t owner;
  int16_t group;
  int32_t size;
  int32_t access_time; /* seconds since 1970-01-01 */
  int32_t modification_time;
  int32_t change_time;
  uint32_t status; /* LISTED_FILE_DELETED */
};

typedef struct dir_listing dir_listing;
struct dir_listing {
  /* "/" after opening; the copy operation takes the copied file's path from here */
  char current_directory[DIR_LISTING_PATH_SIZE];
  uint32_t current_inode; /* directory listed first: 0 = FAT/exFAT root, 5 = NTFS root */
  int verbose;
  uint32_t flags;        /* DIR_FLAG_* */
  uint32_t capabilities; /* DIR_CAN_LIST_DELETED */
  listed_file *(*get_dir)(disk_record *disk, part_record *partition, dir_listing *listing,
                          uint32_t inode);
  /* 0 on success, negative on failure */
  int (*copy_file)(disk_record *disk, part_record *partition, dir_listing *listing,
                   const listed_file *file);
  /* frees everything the opening allocated */
  void (*close)(dir_listing *listing);
  char *local_dir; /* target folder for copies; NULL: copies are refused */
  void *private_data;
};

/* Sets the access and modification times of a file that open_local_file
 * created (and that nothing has replaced since); 1 when set. Any other path,
 * such as a carved file's name that only lives in memory, is left untouched:
 * 0 with "ERROR: Couldn't set the file's date and time for %s\n" logged.
 * A NULL path gives 0 silently. */
int set_file_date(const char *path, time_t access_time, time_t modification_time);

/* Ends a copier's file: removed when the copy failed (a copy cut short must
 * not look complete), else given the listed file's dates; frees path. */
void finish_listed_copy(char *path, const listed_file *file, int failed);

/* Frees the list from first on; the number of nodes freed. */
unsigned int free_file_list(listed_file *first);

/* Opens the partition with the fitting reader and logs its current
 * directory (or, with "recursive" among the options at *command, the whole
 * tree). *command (may be NULL) is left behind the options read.
 * The opening's result: 0, or the negative value of a failed opening
 * (-3 when no reader fits). */
int dir_partition(disk_record *disk, part_record *partition, int verbose, char **command);

/* Logs a listing; 1 when a modification time falls in the years 2000-2014. */
int log_file_list(const dir_listing *listing, const listed_file *first);
/* Logs the tree below inode, each folder once however many entries lead to
 * it; 1 when the nesting limit (256) was reached. */
int log_directory_tree(disk_record *disk, part_record *partition, dir_listing *listing,
                       uint32_t inode);

/* "drwxr-xr-x" style text; out holds 11 bytes. */
void mode_text(unsigned int mode, char *out);

/* Copies up to length bytes of text, replacing bytes no file system accepts
 * by '_' and cutting trailing blanks and dots; an empty result becomes "_".
 * out holds length + 2 bytes. The length of the result. */
unsigned int make_safe_file_name(char *out, const char *text, unsigned int length);

/* Creates local_dir + name as a new file for writing and remembers it for
 * set_file_date; *out_path receives the path used (the caller frees it;
 * NULL on failure). local_dir and the folders above it are made when
 * missing; the folders of name inside it are made too, and none of them,
 * nor the file, is reached through a symbolic link. An existing file is
 * never opened: a taken name becomes "name (1).ext", "name (2).ext", ...
 * A name the target refuses is retried as make_safe_file_name makes it.
 * Refuses (NULL, errno EINVAL) an empty or NULL local_dir and any name that
 * could leave it: a ".." component, a backslash or a control character. */
FILE *open_local_file(char **out_path, const char *local_dir, const char *name);

/* A found name as one path component, into out (LISTED_NAME_SIZE bytes):
 * "/", "\" and control characters become "_", an empty name and "." become
 * "_", ".." becomes "__". */
void safe_path_component(char *out, const char *name);
/* The same into out_size bytes (at least 3; the name is cut to fit). */
void safe_name_component(char *out, size_t out_size, const char *name);

/* open_local_file for a copy of file: the listing's current directory below
 * its local_dir, where a last component equal to the file's name is that
 * name as one safe component (safe_path_component). */
FILE *open_listed_file(char **out_path, const dir_listing *listing, const listed_file *file);

#ifdef __cplusplus
}
#endif

#endif
