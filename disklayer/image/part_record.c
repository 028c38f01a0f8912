/*
 * Creates partition records, keeps them in doubly linked lists sorted by offset and then size, and
 * derives facts from those lists. Nodes only point at records, so several lists can share them,
 * and how a list is freed depends on whether it owns its records. The overlap test relies on the
 * sorted order. The geometry functions score how well partition boundaries fit a head count and
 * pick the best-fitting one.
 */
#include "disklayer/image/part_record.h"

#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"

part_record *new_part_record(const part_table_type *table_type)
{
  part_record *part = (part_record *)alloc_zeroed_or_exit(sizeof(part_record));
  return reset_part_record(part, table_type);
}

/* Leaves part_offset as it is, so a reused record keeps its place; new_part_record gets 0 there
   from the zeroed allocation. */
part_record *reset_part_record(part_record *part, const part_table_type *table_type)
{
  part->volume_name[0] = '\0';
  part->partition_name[0] = '\0';
  part->description_text[0] = '\0';
  part->part_size = 0;
  part->fs_size = 0;
  part->first_superblock_offset = 0;
  part->second_superblock_offset = 0;
  part->superblock_size = 0;
  part->block_size = 0;
  memset(part->partition_guid, 0, sizeof(part->partition_guid));
  memset(part->gpt_type_guid, 0, sizeof(part->gpt_type_guid));
  part->mbr_type_id = 0;
  part->upart_type = UP_UNK;
  part->status = PART_STATUS_DELETED;
  part->order = PART_ORDER_NONE;
  part->error_code = 0;
  part->table_type = table_type;
  return part;
}

void copy_part_record(part_record *dest, const part_record *src)
{
  memcpy(dest, src, sizeof(part_record));
}

static part_list_node *new_node(part_record *part)
{
  part_list_node *node = (part_list_node *)alloc_zeroed_or_exit(sizeof(part_list_node));
  node->part = part;
  return node;
}

/* Links node before pos (or after tail when pos is NULL); returns the head. */
static part_list_node *link_before(part_list_node *head, part_list_node *tail,
                                   part_list_node *pos, part_list_node *node)
{
  /* Needs a non-null tail, which insert_part_sorted ensures by handling the empty list itself. */
  if (pos == NULL) {
    node->prev = tail;
    tail->next = node;
    return head;
  }
  node->next = pos;
  node->prev = pos->prev;
  if (pos->prev != NULL)
    pos->prev->next = node;
  pos->prev = node;
  return pos == head ? node : head;
}

/* Returns the head, which may have changed. When merged is set to 1 the part was not linked, so it
   still belongs to the caller; otherwise the list points at the part itself, not at a copy. */
part_list_node *insert_part_sorted(part_list_node *list, part_record *part, int force,
                                   int *merged)
{
  part_list_node *pos;
  part_list_node *tail = NULL;
  if (merged != NULL)
    *merged = 0;
  if (list == NULL)
    return new_node(part);
  for (pos = list; pos != NULL; tail = pos, pos = pos->next) {
    const part_record *p = pos->part;
    /* With force, the walk passes equal records and the new one lands behind them. Without it, the
       walk stops at the first record of equal offset and equal or larger size, where a duplicate
       would be. */
    if (force) {
      if (p->part_offset > part->part_offset ||
          (p->part_offset == part->part_offset && p->part_size > part->part_size) ||
          (p->part_offset == part->part_offset && p->part_size == part->part_size &&
           p->second_superblock_offset > part->second_superblock_offset))
        break;
    } else if (p->part_offset > part->part_offset ||
               (p->part_offset == part->part_offset && p->part_size >= part->part_size)) {
      break;
    }
  }
  if (!force && pos != NULL) {
    part_record *p = pos->part;
    /* A duplicate has the same place, size and type; a new part of type UP_UNK also matches a
       record whose type is known. */
    if (p->part_offset == part->part_offset && p->part_size == part->part_size &&
        p->mbr_type_id == part->mbr_type_id &&
        (p->upart_type == part->upart_type || part->upart_type == UP_UNK)) {
      /* Only a deleted record takes over the new status; one already in use keeps its own. */
      if (p->status == PART_STATUS_DELETED)
        p->status = part->status;
      if (merged != NULL)
        *merged = 1;
      return list;
    }
  }
  return link_before(list, tail, pos, new_node(part));
}

/* For lists that own their records; lists sharing them are freed with free_part_list_nodes. */
void free_part_list(part_list_node *list)
{
  while (list != NULL) {
    part_list_node *next = list->next;
    free(list->part);
    free(list);
    list = next;
  }
}

void free_part_list_nodes(part_list_node *list)
{
  while (list != NULL) {
    part_list_node *next = list->next;
    free(list);
    list = next;
  }
}

/* Builds new nodes around the same records, so the result must go to free_part_list_nodes.
   Inserting with force keeps every used record, as nothing is merged. */
part_list_node *list_used_partitions(const part_list_node *list)
{
  part_list_node *used = NULL;
  for (; list != NULL; list = list->next)
    if (list->part->status != PART_STATUS_DELETED)
      used = insert_part_sorted(used, list->part, 1, NULL);
  return used;
}

/* Comparing neighbours is enough because the list is sorted by offset. */
int test_part_list_overlap(const part_list_node *list)
{
  for (; list != NULL && list->next != NULL; list = list->next) {
    const part_record *a = list->part;
    const part_record *b = list->next->part;
    const uint64_t a_end = a->part_offset + a->part_size;
    /* With a ending at 1500, b at 1499 overlaps and b at 1500 does not. */
    if (b->part_offset + 1 <= a_end)
      return 1;
    /* A logical partition needs room in front of it for its extended boot record, so starting
       right at the previous end counts as an overlap. */
    if ((a->status == PART_STATUS_PRIMARY || a->status == PART_STATUS_PRIMARY_BOOT ||
         a->status == PART_STATUS_LOGICAL) &&
        b->status == PART_STATUS_LOGICAL && b->part_offset == a_end)
      return 1;
  }
  return 0;
}

uint32_t get_geometry_from_list_part_aux(const disk_record *disk, const part_list_node *list,
                                         int verbose)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint32_t heads = disk->geometry.heads_per_cylinder;
  const uint32_t sectors = disk->geometry.sectors_per_head;
  uint32_t score = 0;
  /* Both are divisors below. */
  if (heads == 0 || sectors == 0)
    return 0;
  for (; list != NULL; list = list->next) {
    const part_record *p = list->part;
    const uint64_t s = p->part_offset / ss;
    uint64_t last;
    /* Counts only partitions starting on the first sector of head 0 or 1. With 63 sectors per
       head, sector 63 is the start of head 1 and qualifies. */
    if (s % sectors != 0 || (s / sectors) % heads > 1)
      continue;
    last = (p->part_offset + p->part_size - 1) / ss;
    /* Ending on a cylinder's last head earns 2. With 255 heads and 63 sectors, a last sector of
       16064 gives head 254, so it scores 2. */
    score += ((last / sectors) % heads == heads - 1) ? 2 : 1;
  }
  if (score != 0)
    write_log(LOG_LEVEL_INFO, "get_geometry_from_list_part_aux head=%u nbr=%u\n", heads, score);
  return score;
}

uint32_t get_geometry_from_list_part(const disk_record *disk, const part_list_node *list,
                                     int verbose)
{
  static const uint32_t candidates[] = {8, 16, 32, 64, 128, 240, 255};
  /* Candidates are tried on a copy, leaving the disk's geometry untouched. */
  disk_record copy = *disk;
  uint32_t best = get_geometry_from_list_part_aux(&copy, list, verbose);
  uint32_t answer = disk->geometry.heads_per_cylinder;
  size_t i;
  for (i = 0; i < sizeof(candidates) / sizeof(candidates[0]); i++) {
    uint32_t score;
    copy.geometry.heads_per_cylinder = candidates[i];
    score = get_geometry_from_list_part_aux(&copy, list, verbose);
    /* A tie goes to the later, larger candidate, even against the current geometry; a list that
       scores 0 throughout gives 255. */
    if (score >= best) {
      answer = candidates[i];
      best = score;
    }
  }
  return answer;
}

/* The format must take the cylinder, head and sector, in that order. */
void log_start_chs(const disk_record *disk, const part_record *partition,
                          const char *format)
{
  write_log(LOG_LEVEL_INFO, format, offset_to_cylinder(disk, partition->part_offset),
            offset_to_head(disk, partition->part_offset),
            offset_to_sector(disk, partition->part_offset));
}
