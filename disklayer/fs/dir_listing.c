/* Directory listing records, the listing dispatcher and its log output, and
 * the creation and time stamping of files copied out of a listing. */
#include "disklayer/fs/dir_listing.h"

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

#include "disklayer/image/engine_log.h"
#include "disklayer/fs/exfat_dir.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/fs/fat_dir.h"
#include "disklayer/partition/ntfs_boot.h"
#include "disklayer/fs/ntfs_dir.h"

/* ---- files created by open_local_file ----
 * set_file_date must never touch a file it did not create itself: carved
 * files only live in memory, and their names may well exist in the working
 * directory. So every created file is remembered (path and identity) until
 * it is stamped. */

typedef struct created_file {
  /* Newest entry first, since remember_created pushes at the head. */
  struct created_file *next;
  /* The entry's own copy of the path, released with the entry by set_file_date, so the caller may
     free its string at any time. */
  char *path;
  /* Device and inode together identify the file; the path alone could by now lead to another one. */
  dev_t device;
  ino_t inode;
} created_file;

/* Head of the remembered files. The list is read and changed only while created_lock is held; an
   entry that take_created has unlinked belongs to its taker and needs no lock. */
static created_file *created_files;
static pthread_mutex_t created_lock = PTHREAD_MUTEX_INITIALIZER;

/* Takes the identity from the open descriptor, not from the path, so it is that of the file really
   created. When fstat or strdup fails the file just goes unremembered, and set_file_date will
   later refuse to stamp it. */
static void remember_created(const char *path, int fd)
{
  struct stat st;
  created_file *entry;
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
  /* The entry is complete before the lock is taken, so the lock covers only the two pointer
     changes and no other thread sees a half-filled entry. */
  pthread_mutex_lock(&created_lock);
  entry->next = created_files;
  created_files = entry;
  pthread_mutex_unlock(&created_lock);
}

/* Unlinks and returns the entry of path, or NULL. */
static created_file *take_created(const char *path)
{
  created_file **link;
  created_file *found = NULL;
  pthread_mutex_lock(&created_lock);
  /* Walking the links instead of the entries lets the head be removed like any other entry: *link
     is either created_files or the next field of the entry before. */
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

/* Returns 1 when the times were set, 0 otherwise. The remembered entry is used up whatever the
   outcome, so a second call for the same path fails unless the file was created anew through
   open_local_file. */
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
      /* utimensat expects the access time in element 0 and the modification time in element 1. */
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

/* Frees the whole chain and returns how many records it held, 0 for NULL. The next pointer has to
   be read before its record is freed. */
unsigned int free_file_list(listed_file *first)
{
  unsigned int count = 0;
  while (first != NULL) {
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
  /* out needs 11 bytes: one type letter, nine permission letters and the terminator. Example:
     0x81A4 is type 0x8000 with permissions 0644, which gives "-rw-r--r--". */
  static const char rwx[] = "rwx";
  int i;
  switch (mode & LISTED_MODE_TYPE) {
  case 0x1000: out[0] = 'p'; break;
  case 0x2000: out[0] = 'c'; break;
  case 0x4000: out[0] = 'd'; break;
  case 0x6000: out[0] = 'b'; break;
  case 0x8000: out[0] = '-'; break;
  case 0xA000: out[0] = 'l'; break;
  case 0xC000: out[0] = 's'; break;
  default: out[0] = '?'; break;
  }
  /* Bit 0400 >> i belongs to letter i: i = 0 is the owner's read bit, i = 8 (0001) the execute bit
     of others. i % 3 picks r, w or x within each group of three. */
  for (i = 0; i < 9; i++)
    out[1 + i] = (mode & (0400u >> i)) ? rwx[i % 3] : '-';
  /* The set-user, set-group and sticky bits have no column of their own and replace the execute
     letter of their group. Lower case means the execute bit is set too: 04755 gives "rwsr-xr-x",
     04644 gives "rwSr--r--". This must follow the loop, which would overwrite it. */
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

/* Returns 1 when at least one record has a local modification year from 2000 to 2014 (tm_year 100
   to 114), else 0. listing may be NULL; then neither the directory heading nor the full paths are
   written. */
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
    /* 17 blanks, the width of "%2d-%s-%4d %02d:%02d" with a four-digit year, keep the name column
       aligned for records without a usable time. */
    strcpy(date, "                 ");
    if (node->modification_time > 0) {
      const time_t t = (time_t)node->modification_time;
      struct tm tm_value;
      if (localtime_r(&t, &tm_value) != NULL) {
        snprintf(date, sizeof(date), "%2d-%s-%4d %02d:%02d", tm_value.tm_mday,
                 month_names[tm_value.tm_mon % 12], tm_value.tm_year + 1900, tm_value.tm_hour,
                 tm_value.tm_min);
        if (tm_value.tm_year >= 100 && tm_value.tm_year <= 114)
          recent = 1;
      }
    }
    write_log(LOG_LEVEL_INFO, "%s", (node->status & LISTED_FILE_DELETED) ? "X" : " ");
    write_log(LOG_LEVEL_INFO, "%7lu %s %5u  %5u %9" PRIu64 " %s ", (unsigned long)node->inode,
              mode, (unsigned int)(uint16_t)node->owner, (unsigned int)(uint16_t)node->group,
              (uint64_t)(uint32_t)node->size, date);
    if (listing != NULL && (listing->flags & DIR_FLAG_FULL_PATH)) {
      /* The root already ends in a slash, so it is written alone; "%s/" would give "//name". */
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
/* Must be a power of two: inode_slot masks with capacity - 1, and grow_walk only doubles. */
#define DIR_TREE_FIRST_SLOTS 64

/* The folders of one recursive listing: every inode visited (an open-
 * addressing set, so that folders reached along several paths are walked
 * once) and the nesting depth. */
typedef struct tree_walk {
  uint32_t *slots;
  /* One flag per slot, 1 when taken. It is separate from slots so that inode 0 can be stored like
     any other number. */
  uint8_t *used;
  size_t capacity; /* a power of two */
  size_t count;
  /* Folders currently open on the recursion path, not the number visited. */
  unsigned int depth;
} tree_walk;

/* Returns the slot holding inode, or the free slot where it belongs. With 64 slots inode 5 hashes
   to 53; inode 69 does as well and moves on to 54 when 53 is taken. The capacity must not be 0 and
   at least one slot must be free, or the probe would never end; mark_visited sees to both by
   keeping the table at most half full. */
static size_t inode_slot(const tree_walk *walk, uint32_t inode)
{
  size_t i = (size_t)((inode * 2654435761u) & (walk->capacity - 1));
  while (walk->used[i] && walk->slots[i] != inode)
    i = (i + 1) & (walk->capacity - 1);
  return i;
}

/* Doubles the table, or creates it on first use. Each inode has to be placed anew because its slot
   depends on the capacity; count and depth carry over with the struct copy. */
static void grow_walk(tree_walk *walk)
{
  tree_walk bigger = *walk;
  size_t i;
  bigger.capacity = walk->capacity != 0 ? walk->capacity * 2 : DIR_TREE_FIRST_SLOTS;
  bigger.slots = (uint32_t *)alloc_zeroed_or_exit(bigger.capacity * sizeof(uint32_t));
  bigger.used = (uint8_t *)alloc_zeroed_or_exit(bigger.capacity);
  for (i = 0; i < walk->capacity; i++) {
    if (walk->used[i]) {
      const size_t j = inode_slot(&bigger, walk->slots[i]);
      bigger.slots[j] = walk->slots[i];
      bigger.used[j] = 1;
    }
  }
  free(walk->slots);
  free(walk->used);
  *walk = bigger;
}

/* The capacity test comes first because an empty set has no arrays to probe yet. */
static int was_visited(const tree_walk *walk, uint32_t inode)
{
  return walk->capacity != 0 && walk->used[inode_slot(walk, inode)];
}

static void mark_visited(tree_walk *walk, uint32_t inode)
{
  size_t i;
  /* Grows before the load would pass one half: with 64 slots the 32nd inode still fits, and the
     33rd (2 * 33 = 66) moves the set to 128. */
  if (2 * (walk->count + 1) > walk->capacity)
    grow_walk(walk);
  i = inode_slot(walk, inode);
  if (!walk->used[i]) {
    walk->slots[i] = inode;
    walk->used[i] = 1;
    walk->count++;
  }
}

/* Lists one folder, then each subfolder depth first. listing->current_directory must name the
   folder of inode on entry and does so again on return. The result is 1 when DIR_TREE_DEPTH
   stopped the walk here or anywhere below, else 0. */
static int walk_tree(disk_record *disk, part_record *partition, dir_listing *listing,
                     uint32_t inode, tree_walk *walk)
{
  listed_file *list;
  listed_file *node;
  int limit = 0;
  if (walk->depth >= DIR_TREE_DEPTH)
    return 1;
  if (listing->verbose > 0)
    write_log(LOG_LEVEL_INFO, "\ndir_partition inode=%lu\n", (unsigned long)inode);
  list = listing->get_dir(disk, partition, listing, inode);
  log_file_list(listing, list);
  /* Marked before descending, so that an entry leading back to this folder, such as "." or a loop
     in damaged data, is skipped instead of followed. */
  mark_visited(walk, inode);
  walk->depth++;
  for (node = list; node != NULL; node = node->next) {
    const size_t path_len = strlen(listing->current_directory);
    const size_t name_len = strlen(node->name);
    if ((node->mode & LISTED_MODE_TYPE) != LISTED_MODE_DIRECTORY || node->inode < 2 || was_visited(walk, node->inode) ||
        strcmp(node->name, "..") == 0)
      continue;
    /* Leaves out folders whose path would not fit in current_directory, which the strcat calls
       below do not check. They are not marked, so a shorter path to the same folder can still list
       them. */
    if (path_len + name_len + 1 > DIR_LISTING_PATH_SIZE - 2)
      continue;
    if (strcmp(listing->current_directory, "/") != 0)
      strcat(listing->current_directory, "/");
    strcat(listing->current_directory, node->name);
    if (walk_tree(disk, partition, listing, node->inode, walk) != 0)
      limit = 1;
    /* Cuts the child's name off again. Each level restores the length it found, so one shared
       buffer serves the whole recursion. */
    listing->current_directory[path_len] = '\0';
  }
  free_file_list(list);
  walk->depth--;
  return limit;
}

/* The zeroed tree_walk is a valid empty set; its arrays appear with the first mark and are freed
   here once the walk has ended. */
int log_directory_tree(disk_record *disk, part_record *partition, dir_listing *listing,
                       uint32_t inode)
{
  tree_walk walk;
  int limit;
  memset(&walk, 0, sizeof(walk));
  limit = walk_tree(disk, partition, listing, inode, &walk);
  free(walk.slots);
  free(walk.used);
  return limit;
}

/* ---- the dispatcher ---- */

static int skip_word(char **cursor, const char *word)
{
  /* Compares only the beginning of the remaining text and moves the cursor only on a match, so the
     caller can try one word after another. */
  const size_t n = strlen(word);
  if (strncmp(*cursor, word, n) != 0)
    return 0;
  *cursor += n;
  return 1;
}

/* Opens the file system in two steps: first by the partition type, then, when that fails, by the
   detected upart_type. A result of 0 means the folder or tree was logged; other values come from
   the init calls, or are -3 when neither step found a reader to try. */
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
    /* NTFS and exFAT share one MBR partition type, so a partition that does not open as NTFS is
       tried as exFAT. */
    result = ntfs_dir_init(disk, partition, &listing, verbose);
    if (result != 0)
      result = dir_partition_exfat_init(disk, partition, &listing, verbose);
  }
  if (result != 0) {
    switch (partition->upart_type) {
    case UP_EXFAT:
      result = dir_partition_exfat_init(disk, partition, &listing, verbose);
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
    /* Takes option words in any order and leaves the cursor at the first unknown one for the
       caller: "recursive,fullpathname,x" sets both options and stops at "x". */
    for (;;) {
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
  /* get_dir and close are used only after an init call returned 0. */
  if (result == 0) {
    if (recursive)
      log_directory_tree(disk, partition, &listing, listing.current_inode);
    else {
      listed_file *list = listing.get_dir(disk, partition, &listing, listing.current_inode);
      log_file_list(&listing, list);
      free_file_list(list);
    }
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

/* Replaces refused bytes by "_" and drops trailing blanks and dots, so "a:b. " becomes "a_b".
   Names with nothing left, such as "..", become "_". out needs length + 1 bytes, and at least 2;
   the length of the result is returned. */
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

/* A control character, or a backslash (a separator elsewhere). */
static int is_control_or_backslash(unsigned char c)
{
  return c < 0x20 || c == 0x7F || c == '\\';
}

/* 1 when name, put below a folder, stays inside it: no ".." component, no
 * backslash and no control character. */
static int name_stays_inside(const char *name)
{
  /* Checks one slash-separated component per round. "a/../b" is refused while "a/..b" passes, as
     only a component of exactly two dots climbs up. */
  const char *p = name;
  while (*p != '\0') {
    const char *end = strchr(p, '/');
    const size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
    size_t i;
    if (len == 2 && p[0] == '.' && p[1] == '.')
      return 0;
    for (i = 0; i < len; i++)
      if (is_control_or_backslash((unsigned char)p[i]))
        return 0;
    if (end == NULL)
      break;
    p = end + 1;
  }
  return 1;
}

/* Longest name of one folder entry on the targets the copies go to. */
#define LOCAL_NAME_MAX 255
/* Tails after the last dot longer than this are no extension, so that a
 * number always fits before the extension. */
#define LOCAL_EXTENSION_MAX 32
/* "name (n).ext" alternatives tried before a crowded folder is given up. */
#define LOCAL_NUMBERED_MAX 10000

/* Turns any bytes into one folder entry: "a/b" becomes "a_b", an empty name or "." becomes "_",
   and ".." becomes "__". Longer names are cut to out_size - 1 bytes. */
void safe_name_component(char *out, size_t out_size, const char *name)
{
  size_t n = 0;
  /* "__" with its terminator needs three bytes; a smaller buffer gets an empty string. */
  if (out_size < 3) {
    if (out_size > 0)
      out[0] = '\0';
    return;
  }
  for (; name[n] != '\0' && n < out_size - 1; n++) {
    const unsigned char c = (unsigned char)name[n];
    out[n] = (c == '/' || is_control_or_backslash(c)) ? '_' : (char)c;
  }
  out[n] = '\0';
  if (n == 0 || strcmp(out, ".") == 0)
    strcpy(out, "_");
  else if (strcmp(out, "..") == 0)
    strcpy(out, "__");
}

/* out must hold LISTED_NAME_SIZE bytes. */
void safe_path_component(char *out, const char *name)
{
  safe_name_component(out, LISTED_NAME_SIZE, name);
}

/* name with " (number)" before its extension, at most LOCAL_NAME_MAX bytes
 * (the stem is cut, never inside a UTF-8 sequence). */
static void numbered_name(char *out, const char *name, unsigned int number)
{
  const size_t length = strlen(name);
  const char *dot = strrchr(name, '.');
  size_t stem;
  size_t room;
  char tail[LOCAL_EXTENSION_MAX + 16];
  /* A dot at the very start marks a hidden file, not an extension, so ".profile" becomes ".profile
     (1)" while "a.txt" becomes "a (1).txt". */
  if (dot == NULL || dot == name || (size_t)(name + length - dot) > LOCAL_EXTENSION_MAX)
    dot = name + length;
  snprintf(tail, sizeof(tail), " (%u)%s", number, dot);
  stem = (size_t)(dot - name);
  room = LOCAL_NAME_MAX - strlen(tail);
  if (stem > room) {
    stem = room;
    /* name[stem] is the first byte cut off. While it is a UTF-8 continuation byte (10xxxxxx), the
       cut lies inside a character and moves back to its lead byte. */
    while (stem > 0 && ((unsigned char)name[stem] & 0xC0) == 0x80)
      stem--;
  }
  memcpy(out, name, stem);
  strcpy(out + stem, tail);
}

/* O_EXCL makes the existence check and the creation one step, so a file or link that appears in
   between is never opened. */
static int create_at(int folder, const char *name)
{
  int fd;
  do
    fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  return fd;
}

/* Creates a new file for name in folder, never opening an existing one: a
 * taken name gets a number. The name used is left in used (LISTED_NAME_SIZE
 * bytes); -1 with errno when none could be created. */
static int create_new_at(int folder, const char *name, char *used)
{
  unsigned int n;
  int fd;
  snprintf(used, LISTED_NAME_SIZE, "%s", name);
  fd = create_at(folder, used);
  /* Only a taken name leads to a number; other errors end the loop at once, with errno kept for
     the caller. After a numbered success n is at least 2, which is what the log test below relies
     on. */
  for (n = 1; fd < 0 && errno == EEXIST && n <= LOCAL_NUMBERED_MAX; n++) {
    numbered_name(used, name, n);
    fd = create_at(folder, used);
  }
  if (fd >= 0 && n > 1)
    write_log(LOG_LEVEL_INFO, "Existing file kept, writing to %s\n", used);
  return fd;
}

/* The folder name inside folder, made when missing; never through a
 * symbolic link. A name the target refuses is made safe (in place). The
 * folder's descriptor, or -1. */
static int enter_folder(int folder, char *name)
{
  int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT)
    return fd;
  /* EEXIST is accepted because another process may have made the folder since the first openat. If
     the name is now a link or a plain file, the last openat refuses it. */
  if (mkdirat(folder, name, 0755) != 0 && errno != EEXIST) {
    char safe[LISTED_NAME_SIZE + 2];
    if (errno != EINVAL)
      return -1;
    make_safe_file_name(safe, name, LISTED_NAME_SIZE);
    /* The changed name goes back to the caller, which appends it to the reported path; name
       therefore needs room for LISTED_NAME_SIZE + 1 bytes. */
    strcpy(name, safe);
    if (mkdirat(folder, name, 0755) != 0 && errno != EEXIST)
      return -1;
  }
  return openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/* Makes local_dir and the folders above it, as a user's chosen target may
 * lie through links; only what lies below it is kept off links. */
static int open_target_folder(const char *local_dir)
{
  char *path = strdup(local_dir);
  size_t i;
  int fd;
  if (path == NULL)
    return -1;
  /* Starts at 1 so that a leading slash is not cut to an empty path. For "/tmp/a/b" this makes
     "/tmp" and "/tmp/a", and the mkdir behind the loop makes the last folder. Failures are
     ignored, since existing folders are normal and the final open decides. */
  for (i = 1; path[i] != '\0'; i++) {
    if (path[i] != '/')
      continue;
    path[i] = '\0';
    mkdir(path, 0755);
    path[i] = '/';
  }
  mkdir(path, 0755);
  free(path);
  fd = open(local_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

/* Appends "/" and component to the path being built. */
static void append_component(char *path, const char *component)
{
  const size_t length = strlen(path);
  if (length == 0 || path[length - 1] != '/')
    strcat(path, "/");
  strcat(path, component);
}

/* Creates name below local_dir, going down one folder descriptor at a time so that no link below
   local_dir is followed. On success *out_path is the path really used, which may differ from name,
   and the caller frees it. On failure the result is NULL with errno set and *out_path is NULL. */
FILE *open_local_file(char **out_path, const char *local_dir, const char *name)
{
  char component[LISTED_NAME_SIZE + 2];
  char used[LISTED_NAME_SIZE];
  const char *p = name;
  char *path;
  FILE *file;
  int folder;
  int fd = -1;
  if (out_path != NULL)
    *out_path = NULL;
  if (local_dir == NULL || local_dir[0] == '\0' || name == NULL || name[0] == '\0' ||
      !name_stays_inside(name)) {
    errno = EINVAL;
    return NULL;
  }
  folder = open_target_folder(local_dir);
  if (folder < 0)
    return NULL;
  /* Twice the name's length covers the added slashes even for one-letter folders; LISTED_NAME_SIZE
     leaves room for a last component made longer by a number. */
  path = (char *)alloc_zeroed_or_exit(strlen(local_dir) + 2 * strlen(name) + LISTED_NAME_SIZE);
  strcpy(path, local_dir);
  for (;;) {
    const char *end;
    size_t length;
    while (*p == '/')
      p++;
    end = strchr(p, '/');
    length = end != NULL ? (size_t)(end - p) : strlen(p);
    if (length == 0 || length >= sizeof(component)) {
      errno = length == 0 ? EINVAL : ENAMETOOLONG;
      break;
    }
    memcpy(component, p, length);
    component[length] = '\0';
    p += length;
    /* Skipping the slashes here shows whether this was the last component, so "a//b/" makes folder
       "a" and file "b". */
    while (*p == '/')
      p++;
    if (*p == '\0') {
      /* the file itself */
      fd = create_new_at(folder, component, used);
      /* EEXIST means the numbers ran out, which another spelling would not cure. Any other error
         may be the target refusing the name, so the cleaned name is tried if it differs. */
      if (fd < 0 && errno != EEXIST) {
        char safe[LISTED_NAME_SIZE + 2];
        make_safe_file_name(safe, component, LISTED_NAME_SIZE);
        if (strcmp(safe, component) != 0)
          fd = create_new_at(folder, safe, used);
      }
      if (fd >= 0)
        append_component(path, used);
      break;
    } else {
      const int inner = enter_folder(folder, component);
      if (inner < 0)
        break;
      close(folder);
      /* From here the inner descriptor is the one to close; only one folder is held open at a
         time. */
      folder = inner;
      append_component(path, component);
    }
  }
  {
    /* close may change errno, which still has to tell the caller why the creation failed. */
    const int saved = errno;
    close(folder);
    errno = saved;
  }
  file = fd >= 0 ? fdopen(fd, "wb") : NULL;
  if (file == NULL) {
    const int saved = errno;
    if (fd >= 0) {
      close(fd);
      unlink(path);
    }
    free(path);
    errno = saved;
    return NULL;
  }
  /* Must happen while fd is open, as the identity is read from it; without this call set_file_date
     would refuse the file. */
  remember_created(path, fd);
  if (out_path != NULL)
    *out_path = path;
  else
    free(path);
  return file;
}

/* When current_directory ends in "/" plus the listed name, that last part is cleaned as one
   component: "/docs/" with the entry "a\b" becomes "/docs/a_b". Passed on as it is, the backslash
   would make open_local_file refuse it, and a slash in the name would be taken for a folder. Other
   paths go through unchanged. */
FILE *open_listed_file(char **out_path, const dir_listing *listing, const listed_file *file)
{
  const char *current = listing->current_directory;
  const size_t current_len = strlen(current);
  const size_t name_len = strlen(file->name);
  char *relative;
  FILE *out;
  /* The listed name is one entry of its folder, whatever bytes it holds. */
  if (name_len == 0 || current_len <= name_len || current[current_len - name_len - 1] != '/' ||
      strcmp(current + current_len - name_len, file->name) != 0)
    return open_local_file(out_path, listing->local_dir, current);
  relative = (char *)alloc_zeroed_or_exit(current_len + LISTED_NAME_SIZE + 4);
  memcpy(relative, current, current_len - name_len);
  safe_path_component(relative + current_len - name_len, file->name);
  out = open_local_file(out_path, listing->local_dir, relative);
  {
    const int saved = errno;
    free(relative);
    errno = saved;
  }
  return out;
}

/* Takes over path from open_listed_file and frees it. A failed copy is removed rather than left
   incomplete. The stream must be closed before this call, because data flushed later would give
   the file a new modification time. */
void finish_listed_copy(char *path, const listed_file *file, int failed)
{
  if (failed)
    unlink(path);
  else
    set_file_date(path, file->access_time, file->modification_time);
  free(path);
}
