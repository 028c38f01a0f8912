// Finishing carved files: final size, acceptance, naming, counting and the
// removal of their blocks from the search space.
#include "carver/file_finish.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "base/RVError.h"
#include "carver/filegen.h"
#include "carver/rvfile.h"
#include "disklayer/image/engine_log.h"

// Writes "f" + sector (at least 7 digits) [+ "_" + n] [+ "." + extension]
// into out (size bytes, cut to fit like snprintf).
static void format_carved_name(char *out, size_t size, unsigned long long sector, unsigned int n,
                               const char *extension)
{
  char text[64];
  char digits[24];
  size_t length = 0;
  text[length++] = 'f';
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + sector % 10);
    sector /= 10;
  } while (sector != 0);
  for (size_t pad = count; pad < 7; pad++)
    text[length++] = '0';
  while (count > 0)
    text[length++] = digits[--count];
  if (n != 0) {
    text[length++] = '_';
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count > 0)
      text[length++] = digits[--count];
  }
  const size_t extension_length = extension != nullptr ? strlen(extension) : 0;
  size_t total = length + (extension_length > 0 ? 1 + extension_length : 0);
  if (size == 0)
    return;
  if (total > size - 1)
    total = size - 1;
  const size_t head = length < total ? length : total;
  memcpy(out, text, head);
  if (total > head) {
    out[head] = '.';
    memcpy(out + head + 1, extension, total - head - 1);
  }
  out[total] = '\0';
}

void name_carved_file(carve_record_t *record, const carve_pass_params *params)
{
  const uint32_t sector_size = disk_sector_size(params->disk);
  const uint64_t first = record->extents.first;
  const uint64_t start = params->partition != nullptr ? params->partition->part_offset : 0;
  // 64 bits: past 2^32 sectors a 32-bit number would repeat, and a repeated
  // name reopens (and merges into) the earlier file.
  const unsigned long long sector =
      static_cast<unsigned long long>((first >= start ? first - start : 0) / sector_size);
  format_carved_name(record->name, sizeof(record->name), sector, 0, record->extension);
  // Blocks smaller than the sector (512-byte blocks on a 4096-byte-sector
  // disk) can start two files in one sector: a taken name gets a suffix.
  for (unsigned int n = 1; rvfile_exists(record->name); n++)
    format_carved_name(record->name, sizeof(record->name), sector, n, record->extension);
}

carved_file_node_t *new_finished_files(void)
{
  carved_file_node_t *head =
      static_cast<carved_file_node_t *>(alloc_zeroed_or_exit(sizeof(carved_file_node_t)));
  rv_list_init(&head->list);
  return head;
}

carved_file_node_t *new_unformat_file(const carve_record_t *record)
{
  carved_file_node_t *node = static_cast<carved_file_node_t *>(malloc(sizeof(*node)));
  if (node == nullptr) {
    LogAtLevel1("new_unformat_file:Out of Mem.\n");
    exit(1);
  }
  node->kept.extents.first = record->extents.first;
  node->kept.extents.last = record->extents.last;
  node->kept.extents.data = record->extents.data;
  rv_list_init(&node->kept.extents.list);
  node->kept.size = record->size;
  node->file = &node->kept;
  rv_list_init(&node->list);
  return node;
}

void free_finished_files(carved_file_node_t *head)
{
  if (head == nullptr)
    return;
  rv_list_t *link = head->list.next;
  while (link != &head->list) {
    carved_file_node_t *node = rv_list_entry(link, carved_file_node_t, list);
    link = link->next;
    free(node);
  }
  free(head);
}

static void log_sectors(uint64_t first, uint64_t last, uint32_t sector_size)
{
  if (!DebugLogWanted(1))
    return;
  LogAtLevel1(std::to_string(first / sector_size) + "-" + std::to_string(last / sector_size));
}

// Takes a kept file's blocks out of the search space and leaves the cursor
// right behind them.
static void consume_file_blocks(const carve_record_t *record, const carve_pass_params *params,
                                search_extent_t *list, search_extent_t **current,
                                uint64_t *offset)
{
  const uint64_t block_size = params->block_size != 0 ? params->block_size : 1;
  const uint32_t sector_size = disk_sector_size(params->disk);
  const uint64_t size = record->size;
  const uint64_t rounded = (size + block_size - 1) / block_size * block_size;
  uint64_t added = 0;
  search_extent_t *extent = record->start_space_extent;
  if (extent == nullptr)
    return;
  if (extent == list) {
    *current = list;
    return;
  }
  for (;;) {
    const uint64_t length = extent->last - extent->first + 1;
    search_extent_t *next = extent->next;
    if (extent->data == EXTENT_DATA && added + length > rounded) {
      log_sectors(extent->first, extent->first + rounded - added - 1, sector_size);
      extent->first += rounded - added;
      extent->stats = nullptr;
      *current = extent;
      *offset = extent->first;
      return;
    }
    log_sectors(extent->first, extent->last, sector_size);
    if (extent->data == EXTENT_DATA)
      added += length;
    unlink_extent(extent);
    free(extent);
    if (next == list) {
      *current = list;
      return;
    }
    if (size <= added) {
      *current = next;
      *offset = next->first;
      return;
    }
    extent = next;
  }
}

// A file rejected for bad data: the search reopens at its bad block when that
// lies inside a marked extent of the file. FINISH_REOPENED when it did.
static int reopen_at_bad_block(const carve_record_t *record, const carve_pass_params *params,
                               search_extent_t *list, search_extent_t **current,
                               uint64_t *offset)
{
  const uint64_t block_size = params->block_size != 0 ? params->block_size : 1;
  const uint64_t bad = record->error_offset;
  const uint64_t bad_block = bad - bad % block_size;
  uint64_t added = 0;
  search_extent_t *extent = record->start_space_extent;
  if (extent == nullptr || extent == list)
    return FINISH_NOTHING_CONSUMED;
  for (;;) {
    const uint64_t length = extent->last - extent->first + 1;
    if (extent->data == EXTENT_DATA) {
      if (added + length <= bad_block) {
        added += length;
      } else if (added < bad_block) {
        if (extent->stats == nullptr)
          return FINISH_NOTHING_CONSUMED;
        const uint64_t cut = extent->first + (bad_block - added);
        search_extent_t *next = extent->next;
        if (next != list && next->first == extent->last + 1 && next->stats == nullptr) {
          next->first = cut;
          extent->last = cut - 1;
        } else {
          next = split_extent(extent, cut, nullptr, extent->data);
        }
        *current = next;
        *offset = cut;
        return FINISH_REOPENED;
      }
    }
    if (extent->next == list || added >= bad)
      return FINISH_NOTHING_CONSUMED;
    extent = extent->next;
  }
}

// Cuts the record's own extent list to its calculated size.
static void cut_extents_to(carve_record_t *record, uint64_t wanted)
{
  rv_list_t *head = &record->extents.list;
  file_extent_t *extent = &record->extents;
  uint64_t sum = 0;
  for (;;) {
    const uint64_t length = extent->last >= extent->first ? extent->last - extent->first + 1 : 0;
    if (sum + length >= wanted) {
      extent->last = extent->first + (wanted - sum) - 1;
      rv_list_t *link = extent->list.next;
      while (link != head) {
        rv_list_t *next = link->next;
        rv_list_del(link);
        free(rv_list_entry(link, file_extent_t, list));
        link = next;
      }
      return;
    }
    sum += length;
    if (extent->list.next == head)
      return;
    extent = rv_list_entry(extent->list.next, file_extent_t, list);
  }
}

int FinishCarvedFile(carve_record_t *record, const carve_pass_params *params,
                     const carve_options *options, search_extent_t *list,
                     search_extent_t **current, uint64_t *offset, carved_file_node_t *finished)
{
  int result = FINISH_NOTHING_CONSUMED;
  if (record->rvfile != nullptr) {
    rvfile_t *file = record->rvfile;
    if (record->stats != nullptr && record->file_check_fn != nullptr && options->paranoid > 0)
      record->file_check_fn(record);
    // A file closed before its data check saw the end it computed (the next
    // header came first, or the space ended) still ends there, and so does
    // one whose data check keeps the latest end seen.
    const bool ends_at_calculated = record->file_check_fn == fix_size_to_calculated ||
                                    (record->flags & CARVE_FLAG_ENDS_AT_CALCULATED) != 0;
    if (ends_at_calculated && record->calculated_size > 0 && record->calculated_size < record->size)
      record->size = record->calculated_size;
    if (record->size > params->disk->shown_size)
      record->size = params->disk->shown_size;
    if (record->size > params->disk->real_size)
      record->size = params->disk->real_size;
    // Behind the last byte the disk gave, the reads left zeros: the file
    // ends in front of them, its rest unreadable.
    const bool rest_unreadable = record->readable < std::min(record->size, record->joined);
    if (rest_unreadable) {
      LogAtLevel1((boost::format("File data unreadable from %1% of %2% bytes on, cut there\n") %
                   record->readable % record->size)
                      .str());
      record->size = record->readable;
      if (record->calculated_size > record->size)
        record->calculated_size = record->size;
    }
    if (record->stats != nullptr && record->size > 0 && record->size < record->min_size) {
      LogAtLevel1((boost::format("File too small ( %1% < %2%), reject it\n") % record->size %
                   record->min_size)
                      .str());
      record->size = 0;
      record->bytes_added = 0;
    }
    rvfflush(file);
    if (rvftruncate(file, record->size) < 0)
      LogAtLevel1("ftruncate failed.\n");
    rvfclose(file);
    record->rvfile = nullptr;
    if (record->size != 0) {
      // The date stays with the carved file itself; no real file is touched.
      if (record->file_time != 0 && record->file_time != -1)
        rvfile_set_modify_time(file, record->file_time);
      if (rest_unreadable)
        rvfile_mark_rest_unreadable(file);
      // Short of its end marker where the disk gave every byte: the data
      // broke off (a damaged byte, another file), the file holds its start.
      else if ((record->flags & CARVE_FLAG_AWAITS_END_MARK) != 0)
        rvfile_mark_end_missing(file);
      if (record->rename_fn != nullptr)
        record->rename_fn(record);
      if (record->stats != nullptr)
        record->stats->recovered++;
      if (record->calculated_size == 0)
        LogAtLevel1("Invalid size to truncate.\n");
      else
        cut_extents_to(record, record->calculated_size);
      if (finished != nullptr)
        rv_list_add_tail(&new_unformat_file(record)->list, &finished->list);
    } else {
      rvremove(record->name);
    }
  }
  if (record->stats != nullptr) {
    if (record->size != 0) {
      consume_file_blocks(record, params, list, current, offset);
      result = FINISH_KEPT;
    } else if (record->error_offset != 0) {
      result = reopen_at_bad_block(record, params, list, current, offset);
    }
  }
  const bool rejected_with_error = record->stats != nullptr && record->size == 0 &&
                                   record->error_offset != 0;
  free_carve_record_extents(record);
  if (!rejected_with_error)
    reset_carve_record(record);
  return result;
}

void report_carving_statistics(const file_type_stats_t *stats)
{
  std::vector<file_type_stats_t> sorted;
  for (const file_type_stats_t *s = stats; s != nullptr && s->format != nullptr; s++)
    sorted.push_back(*s);
  // Stable, so that equal counts keep table order.
  for (size_t i = 1; i < sorted.size(); i++) {
    file_type_stats_t item = sorted[i];
    size_t j = i;
    while (j > 0 && sorted[j - 1].recovered < item.recovered) {
      sorted[j] = sorted[j - 1];
      j--;
    }
    sorted[j] = item;
  }
  unsigned int total = 0;
  for (const file_type_stats_t &s : sorted) {
    if (s.recovered + s.rejected > 0) {
      write_log(LOG_LEVEL_INFO, "%s: %u/%u recovered\n",
                s.format->extension != nullptr ? s.format->extension : "", s.recovered,
                s.recovered + s.rejected);
      total += s.recovered;
    }
  }
  if (total < 2)
    write_log(LOG_LEVEL_INFO, "Total: %u file found\n\n", total);
  else
    write_log(LOG_LEVEL_INFO, "Total: %u files found\n\n", total);
}
