// The block-by-block carving loop, one named step per part of a block's work.
#include "carver/carve_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "carver/data_walk.h"
#include "carver/file_formats.h"
#include "carver/file_pdf.h"
#include "carver/filegen.h"
#include "carver/read_window.h"
#include "carver/rvfile.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/fs/fat_dir.h"
#include "base/RVError.h"
#include "base/TaskProgress.h"

namespace {

const uint64_t kFileSystemLimit = 2147483646;
// The done count is published every so many blocks (and at the end); the UI
// polls far less often than blocks pass.
const uint64_t kProgressEvery = 64;
// The progress total is the space to search with this much to spare.
const double kProgressTotalFactor = 1.02;
// Logged progress lines: one per hundredth of the space.
const long long kProgressTextSteps = 10000;
const long long kProgressTextEvery = 100;
// Blocks whose first bytes are tested at once in the block-by-block loop.
const uint64_t kTestedAhead = 64;
// A run of tested blocks starts anew after this many allowed blocks.
const size_t kSeenHitsMax = 4096;
// Waits before the second and the third try to create a carved file.
const int kCreateRetryMs[] = {1000, 2000};

// Everything the loop carries from one block to the next.
struct LoopState {
  carve_pass_params *params;
  const carve_options *options;
  search_extent_t *list;
  carved_file_node_t *finished;
  uint32_t block_size;
  uint32_t read_size; // header window
  uint64_t space; // sum of last - first over the extents
  uint64_t total; // progress total
  carve_record_t *file;      // the file being carved; no stats = none open
  carve_record_t *candidate; // filled by a header check
  // The block under test with the block before it and what was read; its
  // header window is read when a header test needs it.
  read_window_t w;
  // The run of blocks tested one after another, block_size apart from
  // seen_from up to seen_to, and the blocks in it whose first bytes some
  // signature allows: a return into the run after a kept file passes the
  // others without reading them again.
  uint64_t seen_from;
  uint64_t seen_to;
  std::vector<uint64_t> seen_hits;
  search_extent_t *current;
  uint64_t offset;
  uint64_t old_offset; // offset when the block's work began
  uint64_t count;      // blocks examined
  time_t noted;        // time of the last progress_offset update
  const char *shown_extension; // of the last "found" text set
  bool log_progress;   // progress lines wanted, looked at on every read
  bool plain;          // every block on its own: no shortcut runs
  bool passed;         // blocks were passed or added in a run since the last stop test
  int status;          // the block's last FinishCarvedFile result
  int stop_status;
};

// Records in the search space that the block at offset holds file data.
void mark_file_data(search_extent_t **current, uint64_t offset)
{
  search_extent_t *extent = *current;
  if (offset < extent->first || offset > extent->last) {
    LogAtLevel1("file_add_data: bug\n");
    return;
  }
  if (offset == extent->first) {
    extent->data = EXTENT_DATA;
    return;
  }
  if (extent->data != EXTENT_DATA)
    *current = split_extent(extent, offset, nullptr, EXTENT_DATA);
}

rvfile_t *create_carved_file(const char *name)
{
  rvfile_t *file = rvfopen(name, "w+b");
  for (int wait_ms : kCreateRetryMs) {
    if (file != nullptr)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    file = rvfopen(name, "w+b");
  }
  return file;
}

void finish_file(LoopState &s)
{
  s.status = FinishCarvedFile(s.file, s.params, s.options, s.list, &s.current, &s.offset,
                              s.finished);
  reset_carve_record(s.file);
  if (s.options->trim_searched_space)
    forget_searched_space(s.list, s.current);
}

// Whether the block under test starts bytes a signature allows and holds
// some signature in full, so that a header check may see it. The blocks
// ahead of it are tested with it by their first bytes, while they lie in the
// cursor's extent and their windows in what was read.
bool block_may_match(LoopState &s)
{
  if (s.plain)
    return true;
  if (s.w.clear_to != nullptr && s.w.block < s.w.clear_to)
    return false;
  const size_t ahead = static_cast<size_t>(s.w.end - s.w.block) - s.w.need;
  uint64_t blocks = std::min<uint64_t>(kTestedAhead, ahead / s.block_size + 1);
  if (s.offset <= s.current->last)
    blocks = std::min<uint64_t>(blocks, (s.current->last - s.offset) / s.block_size + 1);
  const uint64_t clear = file_check_blocks_without_match(s.w.block, s.block_size, blocks, s.read_size);
  s.w.clear_to = s.w.block + clear * s.block_size;
  if (clear != 0)
    return false;
  const size_t readable = std::min<size_t>(static_cast<size_t>(s.w.end - s.w.block), s.read_size);
  return file_check_signatures_match(s.w.block, s.read_size, static_cast<uint32_t>(readable)) != 0;
}

// Header test, looked up only where may_match says the block's first bytes
// allow a signature. A header found ends the open file and, when that
// consumed nothing, opens the candidate in its place. Whether the block goes
// to a file.
bool test_header(LoopState &s, bool may_match)
{
  bool header = false;
  if (carve_header_search_allowed(s.file, s.w.block, s.block_size)) {
    s.candidate->stats = nullptr;
    if (may_match && file_check_lookup(s.w.block, s.read_size, 0, s.file, s.candidate) != nullptr) {
      header = true;
      // The text changes only with the format found.
      const char *extension = s.candidate->extension;
      if (extension != nullptr &&
          (s.shown_extension == nullptr || strcmp(extension, s.shown_extension) != 0)) {
        task_progress.SetCurrentItem(std::string("找到一个") + extension + "文件!");
        s.shown_extension = extension;
      }
    }
  }
  if (!header || s.candidate->stats == nullptr || s.candidate->stats->format == nullptr)
    return s.file->stats != nullptr;

  s.current = split_at_header(s.current, s.offset, s.candidate->stats);
  s.candidate->extents.first = s.offset;
  s.candidate->extents.last = s.offset - 1;
  s.candidate->extents.data = EXTENT_DATA;
  s.candidate->start_space_extent = s.current;
  if (DebugLogWanted(1))
    LogAtLevel1("A known header has been found recovery of the previous file is finished\n");
  finish_file(s);
  if (s.status != FINISH_NOTHING_CONSUMED)
    return false;
  copy_carve_record(s.file, s.candidate);
  const char *extension = s.file->stats->format->extension;
  if (s.options->verbosity > 0 && extension != nullptr && strcmp(extension, "fatdir") == 0)
    free_file_list(parse_fat_dir_entries(s.w.block, s.read_size, 0, 0));
  return true;
}

// Joins bytes at offset at, which lie in what was read, to the open file's
// extents, noting how far from the file's start the disk gave them.
void join_extent(LoopState &s, uint64_t at, uint64_t bytes)
{
  carve_record_t *file = s.file;
  const uint64_t given = read_window_given(&s.w, at, bytes);
  append_carve_extent(file, at, bytes);
  if (given > 0)
    file->readable = file->joined + given;
  file->joined += bytes;
}

// Joins the block at offset at to the open file's extents and the search
// space's data.
void join_block(LoopState &s, uint64_t at)
{
  join_extent(s, at, s.block_size);
  mark_file_data(&s.current, at);
}

// The walk of the open file's data check: its format's and the file
// system's size limits.
data_walk_t file_walk(const LoopState &s)
{
  return data_walk_t{s.block_size, s.file->stats->format->max_size, kFileSystemLimit, nullptr, nullptr};
}

// Whether the walk ended the open file, with the line that says why.
bool walk_ended(const LoopState &s, data_walk_end_t end)
{
  switch (end) {
  case DATA_WALK_END_FOUND:
    if (s.options->verbosity > 1 && DebugLogWanted(2))
      LogAtLevel2("EOF found\n");
    return true;
  case DATA_WALK_TYPE_LIMIT:
    LogAtLevel1("File should not be bigger than " + std::to_string(s.file->stats->format->max_size) +
                "(reaching file type limit), stop adding data\n");
    return true;
  case DATA_WALK_SIZE_LIMIT:
    LogAtLevel1("File should not be bigger than " + std::to_string(kFileSystemLimit) +
                "(reaching file system limit), stop adding data.\n");
    return true;
  default:
    return false;
  }
}

// Adds the block to the open file (creating its in-memory file first) and
// lets the format judge it. Whether the file ends with this block; a failure
// sets the stop status instead.
bool add_block(LoopState &s)
{
  carve_record_t *file = s.file;
  if (file->rvfile == nullptr && file->name[0] == '\0') {
    name_carved_file(file, s.params);
    if (file->stats->format->recover == FORMAT_KEEPS_FILES) {
      file->rvfile = create_carved_file(file->name);
      if (file->rvfile == nullptr) {
        LogAtLevel5(std::string("Cannot create file ") + file->name + ": " + strerror(errno));
        s.params->progress_offset = s.offset;
        s.stop_status = CARVE_STATUS_CREATE_FAILED;
        return false;
      }
    }
  }
  if (file->rvfile != nullptr && rvfadd_extent(s.offset, s.block_size, file->rvfile) != 0) {
    const int error = errno;
    LogAtLevel5(std::string("Cannot write to file ") + file->name + ":" + strerror(error));
    if (error == EFBIG)
      return true;
    s.params->progress_offset = file->extents.first;
    s.stop_status = CARVE_STATUS_WRITE_FAILED;
    return false;
  }

  join_block(s, s.offset);
  const data_walk_t walk = file_walk(s);
  data_walk_end_t end;
  walk_data_checks(&walk, file, s.w.block, 1, &end);
  return walk_ended(s, end);
}

// The stop path after a failure: a file that could not be kept in memory is
// incomplete, so it is dropped.
void drop_open_file(LoopState &s)
{
  LogAtLevel1("Gleanrix has been stopped\n");
  if (s.file->stats != nullptr) {
    const std::string name = s.file->name;
    FinishCarvedFile(s.file, s.params, s.options, s.list, &s.current, &s.offset, s.finished);
    rvremove(name.c_str());
  }
  free_carve_record_extents(s.file);
  reset_carve_record(s.file);
}

// Moves the cursor by the block's outcome: one block on, or back to an
// earlier header after a kept file. Where the search space ends with a file
// open, that file is finished like any other and what it gives back is
// searched further.
void advance(LoopState &s)
{
  if (s.status == FINISH_NOTHING_CONSUMED) {
    s.offset += s.block_size;
    if (s.offset > s.current->last || s.offset < s.old_offset) {
      s.current = s.current->next;
      if (s.current != s.list)
        s.offset = s.current->first;
    }
  } else if (s.status == FINISH_KEPT) {
    back_to_header(s.list, &s.current, &s.offset);
  }

  if (s.current == s.list && s.file->stats != nullptr) {
    LogAtLevel4("扫描区域的末尾，最后一个文件按已有的数据结束。");
    s.status = FinishCarvedFile(s.file, s.params, s.options, s.list, &s.current, &s.offset,
                                s.finished);
    reset_carve_record(s.file);
    if (s.status == FINISH_KEPT)
      back_to_header(s.list, &s.current, &s.offset);
  }
}

// Once a second, where the scan is: the open file's start, else the cursor.
void note_progress_offset(LoopState &s)
{
  s.log_progress = s.space > 0 && DebugLogWanted(1);
  const time_t now = time(nullptr);
  if (now > s.noted) {
    s.noted = now;
    s.params->progress_offset = s.file->stats != nullptr ? s.file->extents.first : s.offset;
  }
}

// Before a header test: the block's header window, when it runs past what
// was read, is read behind it, the block and the slot before it going to
// the front.
void read_header_window(LoopState &s)
{
  if (read_window_ahead(&s.w) >= s.read_size)
    return;
  read_window_carry(&s.w, s.offset, s.w.block - s.block_size);
  note_progress_offset(s);
}

// Brings the block at the cursor under test: a step inside the buffer when it
// follows the last one and the bytes a block needs still fit, a move inside
// what was read after a jump or a kept file, the bytes read from the cursor
// on carried to the front when its window runs past them, else a read.
void refill(LoopState &s)
{
  read_window_t &w = s.w;
  const bool kept = s.status == FINISH_KEPT;
  bool placed = false;
  if (!kept && s.offset == s.old_offset + s.block_size && w.block + s.block_size + w.need <= w.end)
    read_window_step(&w, 1);
  else if (read_window_move(&w, s.offset, kept) || read_window_carry(&w, s.offset, kept ? nullptr : w.block))
    placed = true;
  else
    read_window_read(&w, s.offset, kept ? nullptr : w.block);
  if (placed || w.block == w.buffer + s.block_size)
    note_progress_offset(s);
}

// The progress line of the block counted last, when it is due.
__attribute__((noinline)) void log_progress_line(const LoopState &s)
{
  const double fraction = static_cast<double>(s.count) * s.block_size / static_cast<double>(s.space);
  if (static_cast<long long>(fraction * kProgressTextSteps) % kProgressTextEvery == 0) {
    std::ostringstream text;
    text << "\r扫描进度:" << s.count << "/" << s.space / s.block_size << "(" << fraction << ")\n";
    LogAtLevel1(text.str());
  }
}

inline void report_progress(LoopState &s)
{
  s.count++;
  if (s.count % kProgressEvery == 0 || s.current == s.list)
    task_progress.SetDone(s.count * s.block_size);
  if (s.log_progress)
    log_progress_line(s);
}

// Counts blocks passed without the block-by-block loop as it counts tested
// ones; where progress lines are wanted they are counted one by one, so the
// lines are those of the block-by-block loop.
void count_passed(LoopState &s, uint64_t blocks)
{
  s.passed = s.passed || blocks > 0;
  if (s.log_progress) {
    for (uint64_t i = 0; i < blocks; i++)
      report_progress(s);
    return;
  }
  const uint64_t before = s.count / kProgressEvery;
  s.count += blocks;
  if (s.count / kProgressEvery != before)
    task_progress.SetDone(s.count / kProgressEvery * kProgressEvery * s.block_size);
}

// Adds blocks tested from `from` on, all but the last one turned away by
// the signatures' first bytes and the last one too unless hit is set, to
// the run of tested blocks, or starts a new run there. Blocks the run holds
// already are known.
inline void note_seen(LoopState &s, uint64_t from, uint64_t blocks, bool hit)
{
  if (s.plain)
    return;
  const uint64_t to = from + blocks * s.block_size;
  if (from == s.seen_to && !hit) {
    s.seen_to = to; // the common step
    return;
  }
  const bool on_run =
      from >= s.seen_from && from <= s.seen_to && (from - s.seen_from) % s.block_size == 0;
  if (on_run && to <= s.seen_to)
    return;
  if (!on_run || (hit && s.seen_hits.size() >= kSeenHitsMax)) {
    s.seen_from = from;
    s.seen_hits.clear();
  }
  s.seen_to = to;
  if (hit)
    s.seen_hits.push_back(to - s.block_size);
}

// Puts the block at the cursor under test after blocks were passed
// unread: the slot before it gets the disk's block there, the last one
// passed, as a step from it would leave.
void place_after_passed(LoopState &s)
{
  read_window_place(&s.w, s.offset);
  note_progress_offset(s);
}

// With no file open and the cursor back inside the run of tested blocks,
// as after a kept file that gave blocks back, the blocks of the run no
// signature allows are passed without reading them again, up to the next
// allowed one and before the extent's last block, and counted as tested.
// Whether the cursor moved.
bool pass_seen_blocks(LoopState &s)
{
  const uint64_t at = s.offset;
  if (s.plain || s.file->stats != nullptr || at < s.seen_from || at >= s.seen_to ||
      (at - s.seen_from) % s.block_size != 0 || at > s.current->last)
    return false;
  const auto hit = std::lower_bound(s.seen_hits.begin(), s.seen_hits.end(), at);
  uint64_t until = hit == s.seen_hits.end() ? s.seen_to : *hit;
  until = std::min(until, at + (s.current->last - at) / s.block_size * s.block_size);
  if (until <= at)
    return false;
  count_passed(s, (until - at) / s.block_size);
  s.offset = until;
  place_after_passed(s);
  return true;
}

// While no file is open and no stop is asked for, the blocks from the cursor
// on at which no signature can begin are passed in one go and counted as
// tested ones are. The steps stay inside the cursor's extent and inside
// what was read, the bytes each block needs included, so the block left
// under test is the one the block-by-block loop would test next.
void skim(LoopState &s)
{
  if (s.plain || s.file->stats != nullptr || s.offset > s.current->last || stop_requested)
    return;
  const size_t ahead = static_cast<size_t>(s.w.end - s.w.block);
  if (ahead < static_cast<size_t>(s.block_size) + s.w.need)
    return;
  const uint64_t steps = std::min<uint64_t>((s.current->last - s.offset) / s.block_size,
                                            (ahead - s.w.need) / s.block_size);
  const uint64_t passed = file_check_blocks_without_match(s.w.block, s.block_size, steps, s.read_size);
  if (passed == 0)
    return;
  note_seen(s, s.offset, passed, false);
  count_passed(s, passed);
  s.offset += passed * s.block_size;
  read_window_step(&s.w, passed);
  s.w.clear_to = nullptr;
}

// An open PDF's run added at once, with one end search over it all: one
// extent joins what the blocks' own would, and only the first of them can
// split the search space. A run the in-memory file refuses is left to the
// loop, which asks again block by block and handles the refusal.
void add_pdf_run(LoopState &s, uint64_t blocks)
{
  carve_record_t *file = s.file;
  const uint64_t bytes = blocks * s.block_size;
  if (rvfadd_extent(s.offset, bytes, file->rvfile) != 0)
    return;
  join_extent(s, s.offset, bytes);
  mark_file_data(&s.current, s.offset);
  pdf_eof_data_check_run(s.w.block - s.block_size, s.block_size, blocks, file);
  file->size += bytes;
  file->bytes_added += bytes;
  note_seen(s, s.offset, blocks, false);
  count_passed(s, blocks);
  s.offset += bytes;
  read_window_step(&s.w, blocks);
}

// Before the check of the run's block index: the block before it counted
// where progress lines are wanted (so that a line falls between the checks'
// log lines as in the loop), then the block joined to the in-memory file,
// where the checks read it; the file may refuse it.
int join_run_block(void *context, uint64_t index)
{
  LoopState &s = *static_cast<LoopState *>(context);
  if (index > 0 && s.log_progress)
    count_passed(s, 1);
  return s.file->rvfile != nullptr &&
         rvfadd_extent(s.offset + index * s.block_size, s.block_size, s.file->rvfile) != 0;
}

// The blocks of an open file that no signature can begin at, up to the last
// one known clear, added and checked as add_block does, without the loop's
// other work for each; they count as tested. Where a block's check ends the
// file, the run stops with that block at the cursor, added, and returns
// true: the file is to be finished there. A block the in-memory file
// refuses stops the run before it. Left to the loop: a file's first block,
// blocks a size limit would end the file at, and runs while a stop is asked
// for.
bool add_clear_run(LoopState &s)
{
  carve_record_t *file = s.file;
  if (s.plain || file->stats == nullptr || file->name[0] == '\0' || s.w.clear_to == nullptr ||
      s.w.block >= s.w.clear_to || stop_requested)
    return false;
  uint64_t blocks = static_cast<uint64_t>(s.w.clear_to - s.w.block) / s.block_size - 1;
  // The walk ends the file once its size reaches the format's limit, or
  // once one more block would pass the file system's.
  const uint64_t max_size = file->stats->format->max_size;
  if (max_size > 0)
    blocks = std::min<uint64_t>(
        blocks, max_size > file->size ? (max_size - file->size - 1) / s.block_size : 0);
  const uint64_t room = kFileSystemLimit > file->size ? (kFileSystemLimit - file->size) / s.block_size : 0;
  blocks = std::min<uint64_t>(blocks, room > 0 ? room - 1 : 0);
  if (blocks == 0)
    return false;
  if (file->data_check_fn == pdf_eof_data_check && file->rvfile != nullptr) {
    add_pdf_run(s, blocks);
    return false;
  }
  data_walk_t walk = file_walk(s);
  walk.join = join_run_block;
  walk.context = &s;
  data_walk_end_t end;
  const uint64_t walked = walk_data_checks(&walk, file, s.w.block, blocks, &end);
  // The checks read no extents: the blocks walked join the file's extents,
  // and the search space's data, at once. They lie in the cursor's extent,
  // so only the first can split it.
  if (walked > 0) {
    join_extent(s, s.offset, walked * s.block_size);
    mark_file_data(&s.current, s.offset);
  }
  const bool ended = end != DATA_WALK_ON && end != DATA_WALK_REFUSED;
  // The block that ended the file stays at the cursor.
  const uint64_t added = ended ? walked - 1 : walked;
  if (s.log_progress && end == DATA_WALK_ON)
    count_passed(s, 1);
  if (added > 0) {
    note_seen(s, s.offset, added, false);
    if (!s.log_progress)
      count_passed(s, added);
    s.offset += added * s.block_size;
    read_window_step(&s.w, added);
  }
  return walk_ended(s, end);
}

void free_loop_state(LoopState &s)
{
  free_carve_record_extents(s.file);
  free(s.file);
  free(s.candidate);
  read_window_free(&s.w);
}

} // namespace

void carve_default_options(carve_options *options, int paranoid)
{
  memset(options, 0, sizeof(*options));
  options->paranoid = paranoid;
  options->keep_invalid_files = 1;
  options->trim_searched_space = 0;
  options->verbosity = 3;
  options->format_table = file_type_enable_table;
}

int CarveSearchSpace(carve_pass_params *params, const carve_options *options,
                     search_extent_t *list, carved_file_node_t *finished)
{
  LoopState s = {};
  s.params = params;
  s.options = options;
  s.list = list;
  s.finished = finished;
  s.block_size = params->block_size;
  s.read_size = carve_header_window(s.block_size);
  s.plain = options->plain_loop != 0;
  // The plain walk steps on only while the next block's header window is
  // in the buffer, so that it never needs to carry bytes to the front.
  const uint32_t need = s.plain ? s.read_size
                                : static_cast<uint32_t>(std::max<uint64_t>(
                                      s.block_size,
                                      std::min<uint64_t>(file_check_first_bytes_size(), s.read_size)));

  for (const search_extent_t *extent = list->next; extent != list; extent = extent->next)
    s.space += extent->last - extent->first;
  s.total = static_cast<uint64_t>(static_cast<double>(s.space) * kProgressTotalFactor);
  task_progress.SetStageText("按文件类型深度搜索文件");
  task_progress.SetTotal(s.total);
  task_progress.SetDone(0);
  fputs("开始扫描文件...\n", stdout);
  fflush(stdout);

  if (s.block_size == 0 || list->next == list) {
    task_progress.SetDone(s.total);
    return CARVE_STATUS_DONE;
  }

  s.file = static_cast<carve_record_t *>(alloc_zeroed_or_exit(sizeof(carve_record_t)));
  s.candidate = static_cast<carve_record_t *>(alloc_zeroed_or_exit(sizeof(carve_record_t)));
  reset_carve_record(s.file);
  reset_carve_record(s.candidate);
  read_window_init(&s.w, params->disk, s.block_size, need, s.plain);
  s.noted = time(nullptr);
  s.log_progress = s.space > 0 && DebugLogWanted(1);
  s.stop_status = CARVE_STATUS_DONE;

  s.current = list->next;
  s.offset = find_search_start(params, &s.current, list);
  read_window_read(&s.w, s.offset, nullptr);

  for (;;) {
#ifndef NDEBUG
    read_window_check(&s.w, s.offset);
#endif
    skim(s);
    const bool run_ended = add_clear_run(s);
    // Blocks passed count as tested: a stop asked meanwhile ends the loop
    // before the next block, as it would after a tested one.
    const bool stopped_in_run = s.passed && stop_requested && !run_ended;
    s.passed = false;
    s.old_offset = s.offset;
    s.status = FINISH_NOTHING_CONSUMED;
    s.candidate->block_size = s.block_size;
    if (run_ended) {
      note_seen(s, s.offset, 1, false);
      finish_file(s);
    } else if (!stopped_in_run) {
      const bool may_match = block_may_match(s);
      if (may_match)
        read_header_window(s);
      note_seen(s, s.offset, 1, may_match);
      if (test_header(s, may_match) && add_block(s))
        finish_file(s);
    }
    if (stop_requested) {
      break;
    }
    if (s.stop_status != CARVE_STATUS_DONE) {
      drop_open_file(s);
      break;
    }
    advance(s);
    if (s.current != list && !pass_seen_blocks(s))
      refill(s);
    report_progress(s);
    if (s.current == list)
      break;
  }

  free_loop_state(s);
  task_progress.SetDone(s.total);
  return s.stop_status;
}
