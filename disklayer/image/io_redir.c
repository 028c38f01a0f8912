/* Sector redirection.
 *
 * The record keeps its own backend_data, because its description and pwrite
 * stay in place and read it; the redirection state of each redirected record
 * lives in a small registry keyed by the record's address. */
#include "disklayer/image/io_redir.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"

/* Covers the bytes from source_offset up to, but not including, source_offset + length, so two
   redirections may touch without overlapping. */
typedef struct redirection {
  uint64_t source_offset;
  uint32_t length;
  uint64_t new_offset;
  const unsigned char *memory; /* null: read from new_offset instead */
  struct redirection *next;    /* ordered by source_offset, ranges disjoint */
} redirection;

typedef struct redirected_disk {
  disk_record *disk;
  disk_record *inner; /* the record as it was before the first redirection */
  redirection *redirections;
  struct redirected_disk *next;
} redirected_disk;

/* Head of the list of redirected records, newest first. registry_lock guards the links of this
   list; the redirections hanging off an entry are walked without it. */
static redirected_disk *registry = NULL;
static pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;

/* Matches by address, so a redirected record has to stay where it is in memory until it is cleaned
   or its last redirection is deleted. NULL means the record has no redirection installed. */
static redirected_disk *find_redirected(const disk_record *disk)
{
  redirected_disk *entry;
  pthread_mutex_lock(&registry_lock);
  for (entry = registry; entry != NULL && entry->disk != disk; entry = entry->next)
    ;
  pthread_mutex_unlock(&registry_lock);
  return entry;
}

static void register_redirected(redirected_disk *entry)
{
  pthread_mutex_lock(&registry_lock);
  entry->next = registry;
  registry = entry;
  pthread_mutex_unlock(&registry_lock);
}

/* Only unlinks the entry; freeing it is left to the caller. An entry that is not in the list
   changes nothing. */
static void unregister_redirected(redirected_disk *entry)
{
  redirected_disk **link;
  pthread_mutex_lock(&registry_lock);
  for (link = &registry; *link != NULL && *link != entry; link = &(*link)->next)
    ;
  if (*link != NULL)
    *link = entry->next;
  pthread_mutex_unlock(&registry_lock);
}

/* Serves a read in pieces, each lying wholly inside or wholly outside one redirection. With 512
   bytes redirected at 1024, a read of 2048 bytes from 512 takes 512 bytes from the inner record,
   512 from the redirection and the last 1024 from the inner record at 1536. */
static int redir_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
  redirected_disk *entry = find_redirected(disk);
  unsigned char *out = (unsigned char *)buffer;
  uint32_t done = 0;
  if (entry == NULL) {
    memset(buffer, 0, count);
    return -1;
  }
  while (done < count) {
    const uint64_t position = offset + done;
    const uint32_t remaining = count - done;
    const redirection *r;
    uint32_t piece;
    int got;
    /* Skips the ranges that end at or before position. As the list is ordered, r is then the range
       holding position or the next one ahead of it. */
    for (r = entry->redirections; r != NULL && r->source_offset + r->length <= position;
         r = r->next)
      ;
    if (r != NULL && r->source_offset <= position) {
      /* Fits in 32 bits because position lies inside a range whose length is a uint32_t. */
      const uint32_t distance = (uint32_t)(position - r->source_offset);
      piece = r->length - distance < remaining ? r->length - distance : remaining;
      if (r->memory != NULL) {
        memcpy(out + done, r->memory + distance, piece);
        got = (int)piece;
      } else {
        /* Goes through the inner record, since disk->pread is this very function. The target range
           is therefore read as stored, even where it is redirected itself. */
        got = entry->inner->pread(entry->inner, out + done, piece, r->new_offset + distance);
      }
    } else {
      piece = remaining;
      /* Stops the plain piece where the next redirection begins, which the following round then
         serves. */
      if (r != NULL && r->source_offset - position < piece)
        piece = (uint32_t)(r->source_offset - position);
      got = entry->inner->pread(entry->inner, out + done, piece, position);
    }
    /* A failed or short piece ends the read. The rest of the buffer is zeroed, so the caller never
       sees stale bytes, and the result is built from the bytes delivered so far. */
    if (got < 0 || (uint32_t)got < piece) {
      const uint32_t read = done + (got > 0 ? (uint32_t)got : 0);
      memset(out + read, 0, count - read);
      return bytes_or_failure(read);
    }
    done += piece;
  }
  return (int)count;
}

static void free_redirections(redirection *list)
{
  while (list != NULL) {
    redirection *next = list->next;
    free(list);
    list = next;
  }
}

static int redir_clean(disk_record *disk)
{
  redirected_disk *entry = find_redirected(disk);
  if (entry == NULL)
    return 0;
  unregister_redirected(entry);
  /* Runs on the inner copy, which still has the original operations and backend_data. */
  if (entry->inner->clean != NULL)
    entry->inner->clean(entry->inner);
  /* The record's own write bounce buffer, grown by its pwrite since the
   * redirection was installed; the inner copy never held it. */
  free(disk->write_bounce);
  disk->write_bounce = NULL;
  disk->write_bounce_size = 0;
  disk->backend_data = NULL;
  free_redirections(entry->redirections);
  free(entry->inner); /* its texts are the record's, freed by the caller */
  free(entry);
  return 0;
}

static redirected_disk *install(disk_record *disk)
{
  redirected_disk *entry = (redirected_disk *)alloc_zeroed_or_exit(sizeof(*entry));
  entry->disk = disk;
  entry->inner = (disk_record *)alloc_zeroed_or_exit(sizeof(*entry->inner));
  /* A shallow copy: both records now share their pointers, backend_data among them. This has to
     come before the operations are replaced, or the inner pread would be redir_pread. */
  memcpy(entry->inner, disk, sizeof(*disk));
  /* Each bounce buffer gets one owner: reads go through the copy, writes
   * through the record. */
  disk->read_bounce = NULL;
  disk->read_bounce_size = 0;
  entry->inner->write_bounce = NULL;
  entry->inner->write_bounce_size = 0;
  /* Counts writes from here on; the earlier value stays in the inner copy, and io_redir_del_redir
     joins the two. */
  disk->written = 0;
  disk->pread = redir_pread;
  disk->pread_buffer = disk_pread_whole_buffer;
  disk->clean = redir_clean;
  register_redirected(entry);
  return entry;
}

int io_redir_add_redir(disk_record *disk, uint64_t source_offset, uint32_t length,
                       uint64_t new_offset, const void *memory)
{
  redirected_disk *entry = find_redirected(disk);
  redirection **link;
  redirection *added;
  if (entry != NULL) {
    /* Stops at the first range that ends behind source_offset. It is both the first that could
       overlap and the place in front of which the new one belongs. */
    for (link = &entry->redirections;
         *link != NULL && (*link)->source_offset + (*link)->length <= source_offset;
         link = &(*link)->next)
      ;
    /* With a range starting at 1024, a new one at 512 may be 512 bytes long, as 1024 > 1024 is
       false, but 513 bytes are refused. */
    if (*link != NULL && source_offset + length > (*link)->source_offset) {
      write_log(LOG_LEVEL_CRITICAL, "io_redir_add_redir failed: already redirected\n");
      return 1;
    }
  } else {
    entry = install(disk);
    link = &entry->redirections;
  }
  added = (redirection *)alloc_zeroed_or_exit(sizeof(*added));
  added->source_offset = source_offset;
  added->length = length;
  added->new_offset = new_offset;
  added->memory = (const unsigned char *)memory;
  added->next = *link;
  *link = added;
  return 0;
}

int io_redir_del_redir(disk_record *disk, uint64_t source_offset)
{
  redirected_disk *entry = find_redirected(disk);
  redirection **link;
  redirection *removed;
  if (entry == NULL) {
    write_log(LOG_LEVEL_CRITICAL, "io_redir_del_redir: BUG, no redirection present.\n");
    return 1;
  }
  /* Only an exact start matches; an offset in the middle of a range is not found. */
  for (link = &entry->redirections; *link != NULL && (*link)->source_offset != source_offset;
       link = &(*link)->next)
    ;
  if (*link == NULL) {
    write_log(LOG_LEVEL_CRITICAL, "io_redir_del_redir: redirection not found\n");
    return 1;
  }
  removed = *link;
  *link = removed->next;
  free(removed);
  if (entry->redirections == NULL) {
    /* Back to the saved record, keeping what writes did to this one. */
    void *write_bounce = disk->write_bounce;
    const uint32_t write_bounce_size = disk->write_bounce_size;
    const int written = disk->written || entry->inner->written;
    unregister_redirected(entry);
    /* Brings back the original pread, pread_buffer and clean along with the read bounce buffer.
       The write fields were saved above because this overwrites them. */
    memcpy(disk, entry->inner, sizeof(*disk));
    disk->write_bounce = write_bounce;
    disk->write_bounce_size = write_bounce_size;
    disk->written = written;
    /* Frees only the structure, as what it points to belongs to the record again. */
    free(entry->inner);
    free(entry);
  }
  return 0;
}
