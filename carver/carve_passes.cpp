// Carving passes and the block-by-block carving loop.
#include "carver/carve_passes.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "carver/file_formats.h"
#include "carver/filegen.h"
#include "carver/rvfile.h"
#include "carver/used_space.h"
#include "disklayer/engine_log.h"
#include "disklayer/fat_dir.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/services/RVError.h"
#include "librv_src/librv/services/TaskProgress.h"

namespace {

// Compared with the size plus one more block, so a file closes before it would pass the limit.
// With 4096-byte blocks it closes at 2147479552 bytes, since the next block would make 2147483648.
const uint64_t kFileSystemLimit = 2147483646;
// The done count is published every so many blocks (and at the end); the UI
// polls far less often than blocks pass.
const uint64_t kProgressEvery = 64;

// Bytes a header test may look at from the start of a block: at least 64 KiB, or the whole block
// when blocks are larger. The loop keeps this many bytes loaded past the current block.
uint32_t read_size_for(uint32_t block_size)
{
  return block_size > 65536 ? block_size : 65536;
}

// Room after the previous block: a header test reads RS bytes from the
// block, so a block size past the usual read size widens the read.
uint32_t read_area_for(uint32_t block_size)
{
  const uint32_t read_size = read_size_for(block_size);
  return read_size > CARVE_READ_SIZE ? read_size : CARVE_READ_SIZE;
}

// Looks back into the previous block, so the caller must keep at least 512 readable bytes in front
// of block; CarveSearchSpace reserves one whole block there. With blocks under 512 bytes that room
// is too small and the answer is false.
bool tar_header_before(const unsigned char *block, uint32_t block_size)
{
  if (block_size < 512)
    return false;
  const unsigned char *header = block - 512;
  // The compared lengths take in the terminating zero: "ustar" plus zero is the POSIX magic at
  // offset 257, and "ustar" with two spaces plus zero is the old GNU form.
  return memcmp(header + 257, "ustar", 6) == 0 || memcmp(header + 257, "ustar  ", 8) == 0;
}

// Header search is skipped inside the quiet head of a file and on the data
// block that follows a tar member's header.
bool header_search_allowed(const carve_record_t *file, const unsigned char *block,
                           uint32_t block_size)
{
  // With no file open there is nothing to protect, so the block is tested.
  if (file->stats == nullptr)
    return true;
  const file_format_t *format = file->stats->format;
  // file->size does not yet count the current block. With a quiet size of 4096 and 1024-byte
  // blocks, the block reached at size 4096 is still skipped and the one at 5120 is the first
  // tested.
  if (format->header_quiet_size > 0 && file->size <= format->header_quiet_size)
    return false;
  if (format == &format_tar && tar_header_before(block, block_size))
    return false;
  return true;
}

// Adds one block to the end of the file's extent list, widening the last extent when the block
// follows it directly. The first extent is embedded in the record and doubles as the list head, so
// a list without further nodes means that one is the last.
void append_file_extent(carve_record_t *file, uint64_t offset, uint32_t block_size)
{
  rv_list_t *head = &file->extents.list;
  file_extent_t *last =
      head->prev == head ? &file->extents : rv_list_entry(head->prev, file_extent_t, list);
  // With 4096-byte blocks, an extent ending at 8191 grows to 12287 when the block at 8192 arrives.
  // A block at 16384 would get a node of its own, because the file skipped space in between.
  if (last->data == 1 && last->last == offset - 1) {
    last->last = offset + block_size - 1;
    return;
  }
  file_extent_t *extent = static_cast<file_extent_t *>(alloc_zeroed_or_exit(sizeof(*extent)));
  extent->first = offset;
  extent->last = offset + block_size - 1;
  extent->data = 1;
  rv_list_add_tail(&extent->list, head);
}

// Records in the search space that the block at offset holds file data.
void mark_file_data(search_extent_t **current, uint64_t offset)
{
  search_extent_t *extent = *current;
  if (offset < extent->first || offset > extent->last) {
    LogAtLevel1("file_add_data: bug\n");
    return;
  }
  // The flag covers the whole extent, so data starting at its first byte needs no split.
  if (offset == extent->first) {
    extent->data = 1;
    return;
  }
  // Splits the extent so that only the part from offset on is flagged. An unflagged extent
  // 0..99999 with offset 8192 becomes 0..8191 and a flagged 8192..99999, and the caller's current
  // moves to the second, which holds offset. An extent already flagged is left whole.
  if (extent->data != 1) {
    search_extent_t *tail =
        static_cast<search_extent_t *>(alloc_zeroed_or_exit(sizeof(search_extent_t)));
    tail->first = offset;
    tail->last = extent->last;
    tail->data = 1;
    tail->prev = extent;
    tail->next = extent->next;
    extent->next->prev = tail;
    extent->next = tail;
    extent->last = offset - 1;
    *current = tail;
  }
}

// The disk layer leaves zeros wherever nothing could be read, so whatever a
// failed or short read did bring is kept.
void read_at(disk_record *disk, unsigned char *buffer, uint32_t size, uint64_t offset)
{
  disk->pread(disk, buffer, size, offset);
}

// Tries three times, waiting one second and then two between attempts, so a lasting failure holds
// the calling thread for about three seconds before null comes back.
rvfile_t *create_carved_file(const char *name)
{
  rvfile_t *file = rvfopen(name, "w+b");
  if (file == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    file = rvfopen(name, "w+b");
  }
  if (file == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    file = rvfopen(name, "w+b");
  }
  return file;
}

} // namespace

void carve_default_options(carve_options *options, int paranoid)
{
  memset(options, 0, sizeof(*options));
  options->paranoid = paranoid;
  // These values also steer the loop: trim_searched_space at 0 keeps it from calling
  // forget_searched_space, and verbosity 3 turns on its end-of-file messages and the parsing of
  // "fatdir" blocks. The format table is shared by pointer, not copied.
  options->keep_invalid_files = 1;
  options->trim_searched_space = 0;
  options->verbosity = 3;
  options->format_table = file_type_enable_table;
}

// Each turn tests one block for a header, adds it to the open file if there is one, closes that
// file when an end is found, then picks the next block. The local status steers the move: 0 steps
// to the next block, 1 goes back through back_to_header, and any other value keeps the position
// FinishCarvedFile left in current and offset. The list head is a sentinel, so current == list
// means the space is used up.
int CarveSearchSpace(carve_pass_params *params, const carve_options *options,
                     search_extent_t *list, carved_file_node_t *finished)
{
  const uint32_t block_size = params->block_size;
  const uint32_t read_size = read_size_for(block_size);
  const uint32_t read_area = read_area_for(block_size);
  disk_record *disk = params->disk;

  uint64_t space = 0;
  for (const search_extent_t *extent = list->next; extent != list; extent = extent->next)
    space += extent->last - extent->first;
  const uint64_t total = static_cast<uint64_t>(static_cast<double>(space) * 1.02);
  task_progress.SetStageText("按文件类型深度搜索文件");
  task_progress.SetTotal(total);
  task_progress.SetDone(0);
  fputs("开始扫描文件...\n", stdout);
  fflush(stdout);

  // A zero block size must leave here, before the division by it below. Progress is still set to
  // the total so the stage shows as complete.
  if (block_size == 0 || list->next == list) {
    task_progress.SetDone(total);
    return CARVE_STATUS_DONE;
  }

  // Two records are needed because a new header is recognised while the previous file is still
  // open: file is the one being collected, candidate the one just found.
  carve_record_t *file =
      static_cast<carve_record_t *>(alloc_zeroed_or_exit(sizeof(carve_record_t)));
  carve_record_t *candidate =
      static_cast<carve_record_t *>(alloc_zeroed_or_exit(sizeof(carve_record_t)));
  reset_carve_record(file);
  reset_carve_record(candidate);
  // Layout is one block of history followed by the read area. The history lets data checks and the
  // tar test look back across a block boundary; it starts as zeros because nothing precedes the
  // first block.
  unsigned char *buffer = static_cast<unsigned char *>(
      alloc_zeroed_or_exit(static_cast<size_t>(block_size) + read_area));
  const unsigned char *buffer_end = buffer + block_size + read_area;
  time_t noted = time(nullptr);
  int stop_status = CARVE_STATUS_DONE;

  search_extent_t *current = list->next;
  uint64_t offset = find_search_start(params, &current, list);
  unsigned char *block = buffer + block_size;
  read_at(disk, block, read_area, offset);
  const uint64_t blocks_in_space = space / block_size;
  uint64_t count = 0;

  for (;;) {
    const uint64_t old_offset = offset;
    int status = 0;
    bool add = false;
    candidate->block_size = block_size;

    // Header search.
    bool header = false;
    if (header_search_allowed(file, block, block_size)) {
      // Cleared before each lookup so that a match from an earlier block cannot pass for a new
      // one.
      candidate->stats = nullptr;
      if (file_check_lookup(block, read_size, 0, file, candidate) != nullptr) {
        header = true;
        if (candidate->extension != nullptr)
          task_progress.SetCurrentItem(std::string("找到一个") + candidate->extension +
                                       "文件!");
      }
    }

    // A match that brings no format is not a new file; the block then falls to the branch below
    // and is treated as data of the open file, if there is one.
    if (header && candidate->stats != nullptr && candidate->stats->format != nullptr) {
      current = split_at_header(current, offset, candidate->stats);
      candidate->extents.first = offset;
      // An empty extent, ending one byte before it starts. For a header at 8192 it is 8192..8191,
      // and append_file_extent then widens it to 8192..12287 with the first 4096-byte block
      // instead of allocating a node.
      candidate->extents.last = offset - 1;
      candidate->extents.data = 1;
      candidate->start_space_extent = current;
      LogAtLevel1("A known header has been found recovery of the previous file is finished\n");
      // Runs even when no file is open, with the record in its reset state. It may move current
      // and offset, which is why both go by address.
      status = FinishCarvedFile(file, params, options, list, &current, &offset, finished);
      reset_carve_record(file);
      if (options->trim_searched_space)
        forget_searched_space(list, current);
      // The candidate is taken over only if closing the previous file leaves the walk at this
      // block. Otherwise the position changes first and the candidate is dropped.
      if (status == 0) {
        copy_carve_record(file, candidate);
        const char *extension = file->stats->format->extension;
        if (options->verbosity > 0 && extension != nullptr && strcmp(extension, "fatdir") == 0)
          free_file_list(parse_fat_dir_entries(block, read_size, 0, 0));
        add = true;
      }
    } else if (file->stats != nullptr) {
      add = true;
    }

    if (add) {
      // Naming happens once, at the file's first block. A format whose recover is not 1 gets a
      // name but no rvfile; the name then keeps later blocks out of here, while their extents and
      // size are still tracked.
      if (file->rvfile == nullptr && file->name[0] == '\0') {
        name_carved_file(file, params);
        if (file->stats->format->recover == 1) {
          file->rvfile = create_carved_file(file->name);
          if (file->rvfile == nullptr) {
            LogAtLevel5(std::string("Cannot create file ") + file->name + ": " + strerror(errno));
            params->progress_offset = offset;
            stop_status = CARVE_STATUS_CREATE_FAILED;
          }
        }
      }
      if (stop_status == CARVE_STATUS_DONE) {
        bool finish = false;
        // Only the block's position and length are handed over, not its bytes. EFBIG closes the
        // file normally without this block; any other error ends the loop.
        if (file->rvfile != nullptr && rvfadd_extent(offset, block_size, file->rvfile) != 0) {
          const int error = errno;
          LogAtLevel5(std::string("Cannot write to file ") + file->name + ":" + strerror(error));
          if (error == EFBIG) {
            finish = true;
          } else {
            // Points at the start of the file rather than at the failing block, because the whole
            // file is dropped below.
            params->progress_offset = file->extents.first;
            stop_status = CARVE_STATUS_WRITE_FAILED;
          }
        }
        if (stop_status == CARVE_STATUS_DONE && !finish) {
          append_file_extent(file, offset, block_size);
          mark_file_data(&current, offset);
          int result = DC_CONTINUE;
          // The check sees the previous block and the current one together, so a marker crossing
          // the boundary is found. It runs before size grows, so file->size is the file position
          // of the current block, in the middle of the window.
          if (file->data_check_fn != nullptr)
            result = file->data_check_fn(block - block_size, 2 * block_size, file);
          file->size += block_size;
          file->bytes_added += block_size;
          // With 4096-byte blocks, an end found in the third block with a calculated size of 9000
          // cuts the size from 12288 to 9000. The extents still cover the whole last block.
          if (result == DC_STOP) {
            if (options->verbosity > 1)
              LogAtLevel2("EOF found\n");
            // The check found the end: the file ends where it says, not at
            // the block boundary it was seen in.
            if (file->calculated_size > 0 && file->calculated_size < file->size)
              file->size = file->calculated_size;
            finish = true;
          } else if (file->stats->format->max_size > 0 &&
                     file->size >= file->stats->format->max_size) {
            // Tested after the block was added, so a file can pass its type's limit by less than
            // one block: a limit of 10000 with 4096-byte blocks stops at 12288.
            LogAtLevel1("File should not be bigger than " +
                        std::to_string(file->stats->format->max_size) +
                        "(reaching file type limit), stop adding data\n");
            finish = true;
          } else if (file->size + block_size > kFileSystemLimit) {
            LogAtLevel1("File should not be bigger than " + std::to_string(kFileSystemLimit) +
                        "(reaching file system limit), stop adding data.\n");
            finish = true;
          }
        }
        if (finish) {
          status = FinishCarvedFile(file, params, options, list, &current, &offset, finished);
          reset_carve_record(file);
          if (options->trim_searched_space)
            forget_searched_space(list, current);
        }
      }
    }

    if (stop_requested) {
      stop_requested = false;
      break;
    }
    if (stop_status != CARVE_STATUS_DONE) {
      LogAtLevel1("Gleanrix has been stopped\n");
      // A file that could not be kept in memory is incomplete: drop it.
      if (file->stats != nullptr) {
        // Copied before the record is handed to FinishCarvedFile, as the removal afterwards still
        // needs the name.
        const std::string name = file->name;
        FinishCarvedFile(file, params, options, list, &current, &offset, finished);
        rvremove(name.c_str());
      }
      free_carve_record_extents(file);
      reset_carve_record(file);
      break;
    }

    if (status == 0) {
      offset += block_size;
      // Leaves the extent once offset passes its last byte; the second test catches an offset that
      // wrapped round. After extent 0..8191, the step from 4096 to 8192 continues at the next
      // extent's first byte, which may lie far off.
      if (offset > current->last || offset < old_offset) {
        current = current->next;
        if (current != list)
          offset = current->first;
      }
    } else if (status == 1) {
      back_to_header(list, &current, &offset);
    }

    if (current == list && file->stats != nullptr) {
      // The search space ends with a file open: it is finished like any
      // other file, and what it gives back is searched further.
      LogAtLevel4("扫描区域的末尾，最后一个文件按已有的数据结束。");
      status = FinishCarvedFile(file, params, options, list, &current, &offset, finished);
      reset_carve_record(file);
      // Going back makes current a real extent again, so the loop carries on instead of ending.
      if (status == 1)
        back_to_header(list, &current, &offset);
    }

    if (current != list) {
      // After a step back, the block in the buffer is not the one before the new position. The
      // history is zeroed so that checks do not join unrelated data.
      if (status == 1) {
        memset(buffer, 0, block_size);
        block = buffer + block_size;
        read_at(disk, block, read_area, offset);
      } else if (offset == old_offset + block_size &&
                 block + block_size + read_size <= buffer_end) {
        // The next block and its full header window are already loaded, so moving the pointer is
        // enough and no read is made. When the read area equals read_size this never applies and
        // each step reads.
        block += block_size;
      } else {
        // The block just handled becomes the history before the area is refilled. This holds
        // across gaps between extents too, so an open file's checks see its own last block in
        // front of the new one.
        memmove(buffer, block, block_size);
        block = buffer + block_size;
        read_at(disk, block, read_area, offset);
      }
      // True just after a refill, which spares a clock call for every block. The position is then
      // noted at most once a second, as the open file's start if there is one, since its blocks
      // are not settled yet.
      if (block == buffer + block_size) {
        const time_t now = time(nullptr);
        if (now > noted) {
          noted = now;
          params->progress_offset = file->stats != nullptr ? file->extents.first : offset;
        }
      }
    }

    // Counts turns of the loop, not distinct blocks: blocks walked again after a step back count
    // again.
    count++;
    if (count % kProgressEvery == 0 || current == list)
      task_progress.SetDone(count * block_size);
    if (log_level <= 1 && space > 0) {
      const double fraction = static_cast<double>(count) * block_size / static_cast<double>(space);
      // Logs only where the fraction, cut to four decimals, is a whole percent: 0.0500 gives 500
      // and is logged, 0.0512 gives 512 and is not.
      if (static_cast<long long>(fraction * 10000) % 100 == 0) {
        std::ostringstream text;
        text << "\r扫描进度:" << count << "/" << blocks_in_space << "(" << fraction << ")\n";
        LogAtLevel1(text.str());
      }
    }
    if (current == list)
      break;
  }

  // Matters after a stop request, the one way out that leaves a file open; the other exits have
  // already reset the record.
  free_carve_record_extents(file);
  free(file);
  free(candidate);
  free(buffer);
  task_progress.SetDone(total);
  return stop_status;
}

static void log_banner(uint32_t block_size, bool with_pass, uint32_t pass_number)
{
  LogAtLevel1("========================================\n");
  if (with_pass)
    LogAtLevel1("Pass: " + std::to_string(pass_number));
  LogAtLevel1(" blocksize: " + std::to_string(block_size));
  LogAtLevel1("\n");
  LogAtLevel1("======================================\n");
}

// Steps shared by both passes once the search space is made: registry,
// block size, alignment, the loop, and cleaning up.
static void run_pass(RVDisk *disk, carve_pass_params *params, const carve_options *options,
                     search_extent_t *list, bool have_origin, uint64_t origin, bool whole_disk)
{
  const uint32_t sector_size = disk_sector_size(params->disk);
  carved_file_node_t *finished = new_finished_files();
  params->start_time = time(nullptr);
  // Built for this pass from the format table and released at its end. It has to exist before the
  // header survey and the loop, which both work from params.
  params->stats = build_file_type_stats(options->format_table);
  params->progress_offset = UINT64_MAX;

  // Remembered before the sector size is filled in, because the choice below depends on whether
  // the caller gave a size.
  const uint32_t preset = params->block_size;
  if (params->block_size == 0)
    params->block_size = sector_size;
  log_banner(params->block_size, whole_disk, params->pass_number);

  // Offset of the block grid within the disk. An origin of 1049088 with 4096-byte blocks gives
  // 512, so blocks start at 512, 4608 and so on; without an origin the first extent's start sets
  // the grid.
  uint64_t remainder = 0;
  if (preset != 0) {
    if (have_origin)
      remainder = origin % params->block_size;
    else if (list->next != list)
      remainder = list->next->first % params->block_size;
  } else {
    // With no size given, headers are first looked for at sector steps, and the block size and
    // remainder are then guessed from what the survey left in the list.
    survey_first_headers(params, options, list);
    params->block_size = guess_block_size(list, sector_size, &remainder);
  }
  // Must come before the loop, which steps by whole blocks from each extent's start and does no
  // aligning of its own.
  align_search_space(params->block_size, list, remainder);
  rvfile_set_disk(disk);

  CarveSearchSpace(params, options, list, finished);

  // The report reads the list, so it comes before the list is freed.
  report_search_space(list, nullptr, sector_size, options->keep_invalid_files,
                      options->verbosity);
  free_search_space(list);
  free(params->stats);
  params->stats = nullptr;
  free_file_check_index();
  free_finished_files(finished);
}

int CarvePartitionPass(RVDisk *disk, RVPartition *partition, int carve_free_space_only,
                       int paranoid, uint32_t block_size)
{
  if (disk == nullptr || disk->mpDiskRecord == nullptr || partition == nullptr ||
      partition->mpPart == nullptr)
    return 0;
  carve_options options;
  carve_default_options(&options, paranoid);
  carve_pass_params params;
  memset(&params, 0, sizeof(params));
  params.disk = disk->mpDiskRecord;
  params.partition = partition->mpPart;
  params.block_size = block_size;

  search_extent_t list;
  // The list head lives on this stack frame and serves as the sentinel; run_pass frees the search
  // space before returning.
  init_search_space(&list);
  new_search_space_part(&list, params.disk, params.partition);

  bool have_origin = false;
  uint64_t origin = 0;
  // In free-space mode the block size found while removing used space replaces the caller's. A
  // result of 0 leaves have_origin false and makes run_pass guess the size.
  if (carve_free_space_only > 0) {
    params.block_size = remove_used_space_aligned(params.disk, params.partition, &list, &origin);
    have_origin = params.block_size != 0;
  }
  LogAtLevel1("Scan settings:\n");
  LogAtLevel1("\tparanoid: " + std::to_string(paranoid) + "\n");
  LogAtLevel1("\tcarve_free_space_only: " + std::to_string(carve_free_space_only) + "\n");
  LogAtLevel1("\tpreset blocksize: " + std::to_string(params.block_size) + "\n");
  LogAtLevel1("\tfile types enabled: " + std::to_string(count_enabled_file_types()) + "\n");

  run_pass(disk, &params, &options, &list, have_origin, origin, false);
  return 0;
}

int CarveDiskPass(RVDisk *disk, int paranoid, uint32_t block_size)
{
  if (disk == nullptr || disk->mpDiskRecord == nullptr)
    return 0;
  carve_options options;
  carve_default_options(&options, paranoid);
  carve_pass_params params;
  memset(&params, 0, sizeof(params));
  params.disk = disk->mpDiskRecord;
  params.block_size = block_size;
  // The passes need a partition record, so one spanning the disk from offset 0 to its shown size
  // stands in. params points to it throughout run_pass, so it is freed only afterwards.
  part_record *whole = new_part_record(params.disk->table_type);
  whole->part_offset = 0;
  whole->part_size = params.disk->shown_size;
  snprintf(whole->partition_name, sizeof(whole->partition_name), "%s", "Whole disk");
  params.partition = whole;

  search_extent_t list;
  init_search_space(&list);
  new_search_space_disk(&list, params.disk);
  run_pass(disk, &params, &options, &list, false, 0, true);
  free(whole);
  return 0;
}
