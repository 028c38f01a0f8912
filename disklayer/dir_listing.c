/* Directory listing records, the listing dispatcher and its log output, and
 * the creation and time stamping of files copied out of a listing. */
#include "disklayer/dir_listing.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "disklayer/engine_log.h"
#include "disklayer/fat_boot.h"
#include "disklayer/fat_dir.h"
#include "disklayer/ntfs_boot.h"
#include "disklayer/ntfs_dir.h"

/* ---- files created by open_local_file ----
 * set_file_date must never touch a file it did not create itself: carved
 * files only live in memory, and their names may well exist in the working
 * directory. So every created file is remembered (path and identity) until
 * it is stamped. */

typedef struct created_file {
  /* Newest first, since remember_created inserts at the head; take_created therefore finds the
     latest entry when a path was created twice. */
  struct created_file *next;
  char *path;
  /* Device and inode together identify the file itself, so set_file_date can tell when another
     file has taken over the path. */
  dev_t device;
  ino_t inode;
} created_file;

/* Head of the list. Read or change it only while holding created_lock, as remember_created and
   take_created do. */
static created_file *created_files;
static pthread_mutex_t created_lock = PTHREAD_MUTEX_INITIALIZER;

/* Records the identity of the file just opened as fd. Failure is silent: without an entry the file
   stays usable, but set_file_date will later refuse to stamp it. */
static void remember_created(const char *path, int fd)
{
  struct stat st;
  created_file *entry;
  /* Asking the descriptor instead of the path gives the identity of the file really opened, even
     if the path has been replaced meanwhile. */
  if (fstat(fd, &st) != 0)
    return;
  entry = (created_file *)alloc_zeroed_or_exit(sizeof(*entry));
  entry->path = strdup(path);
  if (entry->path == NULL) {
    free(entry);
    return;
  }
  entry->device = st.st_dev;
  entry->inode = st.st_ino;
  /* The entry is complete before the lock is taken, so the lock covers nothing but the two pointer
     changes. */
  pthread_mutex_lock(&created_lock);
  entry->next = created_files;
  created_files = entry;
  pthread_mutex_unlock(&created_lock);
}

/* Unlinks and returns the entry of path, or NULL. */
static created_file *take_created(const char *path)
{
  /* Points at the pointer that leads to the current entry, so removing the head and removing a
     later entry are the same assignment. */
  created_file **link;
  created_file *found = NULL;
  pthread_mutex_lock(&created_lock);
  for (link = &created_files; *link != NULL; link = &(*link)->next) {
    if (strcmp((*link)->path, path) == 0) {
      found = *link;
      *link = found->next;
      break;
    }
  }
  pthread_mutex_unlock(&created_lock);
  return found;
}

/* Stamps a file made by open_local_file, once: its entry is taken off the list and freed whether
   or not stamping works, so a second call for the same path returns 0. Returns 1 on success. The
   path must be spelled as it was at creation, because take_created compares text. */
int set_file_date(const char *path, time_t access_time, time_t modification_time)
{
  created_file *entry;
  struct stat st;
  int ok = 0;
  if (path == NULL)
    return 0;
  entry = take_created(path);
  if (entry != NULL) {
    /* The file must still be the one created, not something put there since. */
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == entry->device &&
        st.st_ino == entry->inode) {
      struct timespec times[2];
      /* utimensat expects the access time first and the modification time second. */
      times[0].tv_sec = access_time;
      times[0].tv_nsec = 0;
      times[1].tv_sec = modification_time;
      times[1].tv_nsec = 0;
      ok = utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
    }
    free(entry->path);
    free(entry);
  }
  if (!ok) {
    write_log(LOG_LEVEL_ERROR, "ERROR: Couldn't set the file's date and time for %s\n", path);
    return 0;
  }
  return 1;
}

unsigned int free_file_list(listed_file *first)
{
  unsigned int count = 0;
  while (first != NULL) {
    /* The link has to be read before the node is freed. */
    listed_file *next = first->next;
    free(first);
    first = next;
    count++;
  }
  return count;
}

/* ---- log output ---- */

void mode_text(unsigned int mode, char *out)
{
  static const char rwx[] = "rwx";
  int i;
  switch (mode & 0xF000) {
  case 0x1000: out[0] = 'p'; break;
  case 0x2000: out[0] = 'c'; break;
  case 0x4000: out[0] = 'd'; break;
  case 0x6000: out[0] = 'b'; break;
  case 0x8000: out[0] = '-'; break;
  case 0xA000: out[0] = 'l'; break;
  case 0xC000: out[0] = 's'; break;
  default: out[0] = '?'; break;
  }
  /* Walks the nine permission bits from owner read (0400) down to others execute (0001). With mode
     0640, i = 0, 1 and 3 hit and give "rw-r-----". */
  for (i = 0; i < 9; i++)
    out[1 + i] = (mode & (0400u >> i)) ? rwx[i % 3] : '-';
  /* The set-id and sticky marks replace the execute letter: lower case when the execute bit is set
     too, upper case when it is not. Mode 04755 gives "rws", 04644 gives "rwS". */
  if (mode & 04000)
    out[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000)
    out[6] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000)
    out[9] = (mode & 0001) ? 't' : 'T';
  out[10] = '\0';
}

static const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* Logs one line per entry. The result is 1 when at least one entry has a local modification year
   from 2000 to 2014, else 0. With a null listing the directory heading and the path prefix are
   left out. */
int log_file_list(const dir_listing *listing, const listed_file *first)
{
  const listed_file *node;
  int recent = 0;
  if (listing != NULL)
    write_log(LOG_LEVEL_INFO, "Directory %s\n", listing->current_directory);
  for (node = first; node != NULL; node = node->next) {
    char mode[11];
    char date[32];
    mode_text(node->mode, mode);
    /* Blanks keep the column filled when the entry has no positive time or localtime_r fails. */
    strcpy(date, "                 ");
    if (node->modification_time > 0) {
      const time_t t = (time_t)node->modification_time;
      struct tm tm_value;
      if (localtime_r(&t, &tm_value) != NULL) {
        snprintf(date, sizeof(date), "%2d-%s-%4d %02d:%02d", tm_value.tm_mday,
                 month_names[tm_value.tm_mon % 12], tm_value.tm_year + 1900, tm_value.tm_hour,
                 tm_value.tm_min);
        /* tm_year counts from 1900, so 100 to 114 means 2000 to 2014. */
        if (tm_value.tm_year >= 100 && tm_value.tm_year <= 114)
          recent = 1;
      }
    }
    write_log(LOG_LEVEL_INFO, "%s", (node->status & LISTED_FILE_DELETED) ? "X" : " ");
    write_log(LOG_LEVEL_INFO, "%7lu %s %5u  %5u %9" PRIu64 " %s ", (unsigned long)node->inode,
              mode, (unsigned int)(uint16_t)node->owner, (unsigned int)(uint16_t)node->group,
              (uint64_t)(uint32_t)node->size, date);
    if (listing != NULL && (listing->flags & DIR_FLAG_FULL_PATH)) {
      /* The root already ends in a slash; adding another would print "//name". */
      if (strcmp(listing->current_directory, "/") == 0)
        write_log(LOG_LEVEL_INFO, "/");
      else
        write_log(LOG_LEVEL_INFO, "%s/", listing->current_directory);
    }
    write_log(LOG_LEVEL_INFO, "%s\n", node->name);
  }
  return recent;
}

#define DIR_TREE_DEPTH 256

/* Directories being visited by the recursive listing (one at a time). */
static uint32_t visited_inodes[DIR_TREE_DEPTH];
/* Both the fill level of visited_inodes and the current depth of log_directory_tree. It is static,
   so two recursive listings must not run at the same time. */
static unsigned int visited_count;

static int is_visited(uint32_t inode)
{
  unsigned int i;
  for (i = 0; i < visited_count; i++)
    if (visited_inodes[i] == inode)
      return 1;
  return 0;
}

/* Lists one directory, then calls itself for each subdirectory, extending
   listing->current_directory on the way down and restoring it on the way back. Returns 1 when the
   depth limit cut off some branch, which does not stop the remaining branches. */
int log_directory_tree(disk_record *disk, part_record *partition, dir_listing *listing,
                       uint32_t inode)
{
  listed_file *list;
  listed_file *node;
  int limit = 0;
  if (visited_count >= DIR_TREE_DEPTH)
    return 1;
  if (listing->verbose > 0)
    write_log(LOG_LEVEL_INFO, "\ndir_partition inode=%lu\n", (unsigned long)inode);
  list = listing->get_dir(disk, partition, listing, inode);
  log_file_list(listing, list);
  /* Pushed before the entries are walked, so a "." entry, which carries this same inode, is
     skipped by is_visited. */
  visited_inodes[visited_count++] = inode;
  for (node = list; node != NULL; node = node->next) {
    const size_t path_len = strlen(listing->current_directory);
    const size_t name_len = strlen(node->name);
    /* Goes down only into directories (type 0x4000) with an inode of at least 2 that are not
       already open above this one. This is what ends a loop in a damaged directory tree. */
    if ((node->mode & 0xF000) != 0x4000 || node->inode < 2 || is_visited(node->inode) ||
        strcmp(node->name, "..") == 0)
      continue;
    /* Tested before the two strcat calls; the 1 counts the slash. A subdirectory whose path would
       be too long is skipped without setting limit. */
    if (path_len + name_len + 1 > DIR_LISTING_PATH_SIZE - 2)
      continue;
    if (strcmp(listing->current_directory, "/") != 0)
      strcat(listing->current_directory, "/");
    strcat(listing->current_directory, node->name);
    if (log_directory_tree(disk, partition, listing, node->inode) != 0)
      limit = 1;
    /* Cuts the path back to this directory, so the next sibling is appended to the right parent. */
    listing->current_directory[path_len] = '\0';
  }
  free_file_list(list);
  /* Popping leaves just the chain of open ancestors in the array, so a directory reached through
     two separate parents is listed under both. */
  visited_count--;
  return limit;
}

/* ---- the dispatcher ---- */

/* No exFAT directory reader is built into this engine: an exFAT opening
 * fails like one of a damaged file system. */
static int open_exfat(disk_record *disk, part_record *partition, dir_listing *listing,
                      int verbose)
{
  return -1;
}

/* Moves the cursor past word if the text starts with it. It is a prefix test: what follows the
   word is left for the next call. */
static int skip_word(char **cursor, const char *word)
{
  const size_t n = strlen(word);
  if (strncmp(*cursor, word, n) != 0)
    return 0;
  *cursor += n;
  return 1;
}

/* Opens the file system, reads option words from *command, and logs the directory listing. Returns
   0 when the opening worked, otherwise the reader's code, or -3 when neither the partition table
   type nor upart_type selects a reader. *command is left at the first text that is not a known
   option. */
int dir_partition(disk_record *disk, part_record *partition, int verbose, char **command)
{
  dir_listing listing;
  int result = -3;
  int recursive = 0;
  fflush(stderr);
  memset(&listing, 0, sizeof(listing));
  listing.local_dir = NULL;
  if (is_part_fat(partition))
    result = fat_dir_init(disk, partition, &listing, verbose);
  else if (is_part_ntfs(partition)) {
    result = ntfs_dir_init(disk, partition, &listing, verbose);
    if (result != 0)
      result = open_exfat(disk, partition, &listing, verbose);
  }
  /* The type in the partition table is tried first. If that gave no working reader, the detected
     upart_type gets its turn, which serves partitions whose table entry is wrong or absent. */
  if (result != 0) {
    switch (partition->upart_type) {
    case UP_EXFAT:
      result = open_exfat(disk, partition, &listing, verbose);
      break;
    case UP_FAT12:
    case UP_FAT16:
    case UP_FAT32:
      result = fat_dir_init(disk, partition, &listing, verbose);
      break;
    case UP_NTFS:
      result = ntfs_dir_init(disk, partition, &listing, verbose);
      break;
    default:
      return result;
    }
  }
  write_log(LOG_LEVEL_INFO, "\n");
  if (result == -1 || result == -2) {
    fflush(stderr);
    free(listing.local_dir);
    return result;
  }
  if (command != NULL && *command != NULL) {
    for (;;) {
      /* Commas are skipped before each word, so "recursive,fullpathname" sets both options and
         leaves the cursor at the end. */
      while (**command == ',')
        (*command)++;
      if (skip_word(command, "recursive"))
        recursive = 1;
      else if (skip_word(command, "fullpathname"))
        listing.flags |= DIR_FLAG_FULL_PATH;
      else
        break;
    }
  }
  if (result == 0) {
    if (recursive)
      log_directory_tree(disk, partition, &listing, listing.current_inode);
    else {
      listed_file *list = listing.get_dir(disk, partition, &listing, listing.current_inode);
      log_file_list(&listing, list);
      free_file_list(list);
    }
    /* Reached only after a successful opening, so the reader's state exists when close is called. */
    listing.close(&listing);
  }
  fflush(stderr);
  free(listing.local_dir);
  return result;
}

/* ---- local files ---- */

static int is_unsafe_byte(unsigned char c)
{
  return c <= 0x1F || c == 0x22 || (c >= 0x2A && c <= 0x2C) || (c >= 0x3A && c <= 0x3F) ||
         (c >= 0x5B && c <= 0x5D) || c == 0x7C;
}

/* Writes the safe form of at most length bytes of text and returns its length. out needs length +
   1 bytes and at least 2, because an empty result becomes "_". For example "a:b. " gives "a_b",
   and ".." is trimmed to nothing and gives "_". */
unsigned int make_safe_file_name(char *out, const char *text, unsigned int length)
{
  unsigned int n = 0;
  unsigned int i;
  int only_dots = 1;
  while (n < length && text[n] != '\0') {
    const unsigned char c = (unsigned char)text[n];
    out[n] = is_unsafe_byte(c) ? '_' : (char)c;
    n++;
  }
  while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '.'))
    n--;
  for (i = 0; i < n; i++)
    if (out[i] != '.' && out[i] != ' ')
      only_dots = 0;
  if (n == 0 || only_dots) {
    out[0] = '_';
    n = 1;
  }
  out[n] = '\0';
  return n;
}

/* 1 when name, put below a folder, stays inside it: no ".." component, no
 * backslash (a separator elsewhere) and no control character. */
static int name_stays_inside(const char *name)
{
  const char *p = name;
  while (*p != '\0') {
    const char *end = strchr(p, '/');
    const size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
    size_t i;
    /* Only a component of exactly two dots is refused; names such as "..." or "a..b" pass. */
    if (len == 2 && p[0] == '.' && p[1] == '.')
      return 0;
    for (i = 0; i < len; i++) {
      const unsigned char c = (unsigned char)p[i];
      if (c < 0x20 || c == 0x7F || c == '\\')
        return 0;
    }
    if (end == NULL)
      break;
    p = end + 1;
  }
  return 1;
}

/* Opens path for writing, emptying an existing file. O_NOFOLLOW makes the open fail when the last
   component is a symbolic link, so the data cannot land in the link's target. */
static FILE *create_file(const char *path)
{
  FILE *file;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return NULL;
  file = fdopen(fd, "wb");
  if (file == NULL) {
    /* When fdopen fails the descriptor still belongs to this function. */
    close(fd);
    return NULL;
  }
  remember_created(path, fd);
  return file;
}

/* Replaces the component of path that starts at start and ends before end
 * (or at the end of the text) by its safe form, in place; safe forms are
 * never longer. */
static void make_component_safe(char *path, size_t start, size_t end)
{
  char safe[LISTED_NAME_SIZE + 2];
  size_t len = end - start;
  size_t safe_len;
  if (len > LISTED_NAME_SIZE)
    len = LISTED_NAME_SIZE;
  safe_len = make_safe_file_name(safe, path + start, (unsigned int)len);
  /* Happens for an empty component, whose safe form "_" needs a byte that the path has no room
     for. */
  if (safe_len > end - start)
    return;
  memcpy(path + start, safe, safe_len);
  /* The source and target overlap, hence memmove; the extra 1 carries the terminator along. */
  memmove(path + start + safe_len, path + end, strlen(path + end) + 1);
}

/* Joins local_dir and name and opens the result, with up to three attempts: as given, after making
   the folders, and with the last component made safe. On success *out_path receives the path
   actually used, which the caller frees; on failure it is NULL and errno tells why. */
FILE *open_local_file(char **out_path, const char *local_dir, const char *name)
{
  size_t dir_len;
  size_t name_len;
  size_t i;
  char *path;
  FILE *file;
  int need_slash;
  if (out_path != NULL)
    *out_path = NULL;
  if (local_dir == NULL || local_dir[0] == '\0' || name == NULL || name[0] == '\0' ||
      !name_stays_inside(name)) {
    errno = EINVAL;
    return NULL;
  }
  dir_len = strlen(local_dir);
  name_len = strlen(name);
  need_slash = local_dir[dir_len - 1] != '/' && name[0] != '/';
  path = (char *)alloc_zeroed_or_exit(dir_len + name_len + 2);
  memcpy(path, local_dir, dir_len);
  /* From here dir_len marks where name begins: "/tmp/out" with "a/b" gives 9. The later steps use
     it to leave the components of local_dir unchanged. */
  if (need_slash)
    path[dir_len++] = '/';
  memcpy(path + dir_len, name, name_len + 1);

  file = create_file(path);
  if (file == NULL) {
    /* Make the folders along the path, below and including local_dir. */
    for (i = 1; path[i] != '\0'; i++) {
      if (path[i] != '/')
        continue;
      /* Ends the path at this slash for a moment, so mkdir sees just the leading folders. A folder
         that already exists makes mkdir fail harmlessly. */
      path[i] = '\0';
      if (mkdir(path, 0755) != 0 && errno == EINVAL && i > dir_len) {
        size_t start = i;
        size_t old_len;
        while (start > 0 && path[start - 1] != '/')
          start--;
        path[i] = '/';
        old_len = strlen(path);
        make_component_safe(path, start, i);
        /* Steps back by the bytes removed, so i is again at the slash: if "ab. " became "ab", the
           path is 2 shorter and i drops by 2. */
        i -= old_len - strlen(path);
        path[i] = '\0';
        mkdir(path, 0755);
      }
      path[i] = '/';
    }
    file = create_file(path);
  }
  if (file == NULL) {
    size_t start = strlen(path);
    while (start > 0 && path[start - 1] != '/')
      start--;
    /* Only a component that comes from name may be rewritten. */
    if (start >= dir_len) {
      make_component_safe(path, start, strlen(path));
      file = create_file(path);
    }
  }
  if (file == NULL) {
    /* Saved because free may change errno before the caller reads it. */
    const int saved = errno;
    free(path);
    errno = saved;
    return NULL;
  }
  if (out_path != NULL)
    *out_path = path;
  else
    free(path);
  return file;
}
