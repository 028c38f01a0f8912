// In-memory carved files: names mapped to files of the data model.
#include "carver/rvfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/RVError.h"
#include "disklayer/image/engine_log.h"

struct rvfile {
  uint64_t position;        /* read position */
  carved_model_file *model; /* owned until rvfile_hand_over gives it away */
};

namespace {

// Fixed-size slots for the entries of the name table. A pass files one
// entry per carved file and rvfile_hand_over empties the table at once: entries come
// from large chunks, freed slots are reused, and the chunks go back when the
// last entry does.
class SlotPool {
public:
  explicit SlotPool(size_t size) : mSize(round_up(size)) {}
  void *take()
  {
    mLive++;
    if (mFree != nullptr) {
      FreeSlot *slot = mFree;
      mFree = slot->next;
      return slot;
    }
    if (mChunks.empty() || mUsed == kSlotsPerChunk) {
      void *chunk = malloc(mSize * kSlotsPerChunk);
      if (chunk == nullptr)
        chunk = alloc_zeroed_or_exit(mSize * kSlotsPerChunk);
      mChunks.push_back(static_cast<char *>(chunk));
      mUsed = 0;
    }
    return mChunks.back() + mSize * mUsed++;
  }
  void give(void *pointer)
  {
    FreeSlot *slot = static_cast<FreeSlot *>(pointer);
    slot->next = mFree;
    mFree = slot;
    if (--mLive == 0) {
      for (char *chunk : mChunks)
        free(chunk);
      mChunks.clear();
      mFree = nullptr;
      mUsed = 0;
    }
  }

private:
  struct FreeSlot {
    FreeSlot *next;
  };
  static const size_t kSlotsPerChunk = 1024;
  static size_t round_up(size_t size)
  {
    const size_t align = alignof(std::max_align_t);
    size = size < sizeof(FreeSlot) ? sizeof(FreeSlot) : size;
    return (size + align - 1) / align * align;
  }
  size_t mSize;
  std::vector<char *> mChunks;
  size_t mUsed = 0; // slots handed out of the last chunk
  size_t mLive = 0;
  FreeSlot *mFree = nullptr;
};

// Single objects of T from a pool of their own, which outlives every table
// (it is never destroyed); arrays from the heap.
template <class T> struct SlotAllocator {
  typedef T value_type;
  SlotAllocator() = default;
  template <class U> SlotAllocator(const SlotAllocator<U> &) {}
  static SlotPool &pool()
  {
    static SlotPool *instance = new SlotPool(sizeof(T));
    return *instance;
  }
  T *allocate(size_t n)
  {
    if (n != 1)
      return std::allocator<T>().allocate(n);
    return static_cast<T *>(pool().take());
  }
  void deallocate(T *pointer, size_t n)
  {
    if (n != 1)
      std::allocator<T>().deallocate(pointer, n);
    else
      pool().give(pointer);
  }
};
template <class T, class U> bool operator==(const SlotAllocator<T> &, const SlotAllocator<U> &)
{
  return true;
}
template <class T, class U> bool operator!=(const SlotAllocator<T> &, const SlotAllocator<U> &)
{
  return false;
}

typedef std::map<std::string, rvfile, std::less<std::string>,
                 SlotAllocator<std::pair<const std::string, rvfile>>>
    NameTable;

// Name -> handle of every in-memory file, in byte order of the names; the
// handles live in the entries.
NameTable rvfile_table;

// The model files are made by; none until a pass attaches one.
const carved_model_ops *model_ops = nullptr;
void *model_context = nullptr;

} // namespace

void rvfile_attach_model(const carved_model_ops *ops, void *model)
{
  model_ops = ops;
  model_context = model;
}

carved_model_file *rvfile_model(const rvfile_t *file)
{
  return file != nullptr ? file->model : nullptr;
}

// Gives file a new model file named name; false when no model is attached.
static bool start_file(rvfile_t *file, const std::string &name)
{
  file->position = 0;
  file->model = model_ops != nullptr ? model_ops->open(model_context, name.c_str()) : nullptr;
  return file->model != nullptr;
}

// A pass names its files by their first sector, so a new name mostly sorts
// after every name filed: such a name is answered and filed at the end
// without a search of the table.
static bool after_last_name(const char *name)
{
  return rvfile_table.empty() || rvfile_table.rbegin()->first.compare(name) < 0;
}

int rvfile_exists(const char *name)
{
  const char *key = name != nullptr ? name : "";
  return !after_last_name(key) && rvfile_table.count(key) != 0;
}

rvfile_t *rvfopen(const char *name, const char * /*mode*/)
{
  if (model_ops == nullptr)
    return nullptr;
  const std::string key = name != nullptr ? name : "";
  rvfile_t *slot;
  if (after_last_name(key.c_str())) {
    slot = &rvfile_table.emplace_hint(rvfile_table.end(), std::piecewise_construct,
                                      std::forward_as_tuple(key), std::forward_as_tuple())
                ->second;
    start_file(slot, key);
  } else {
    slot = &rvfile_table[key];
    if (slot->model == nullptr)
      start_file(slot, key);
  }
  if (slot->model == nullptr) {
    rvfile_table.erase(key);
    return nullptr;
  }
  slot->position = 0;
  return slot;
}

static int64_t file_size_of(const rvfile_t *file)
{
  return model_ops->size(file->model);
}

static bool is_directory(const rvfile_t *file)
{
  return model_ops->is_directory(file->model) != 0;
}

int rvfseek(rvfile_t *file, int32_t offset, int origin)
{
  if (file == nullptr || is_directory(file))
    return -1;
  int64_t base;
  switch (origin) {
  case SEEK_SET:
    base = 0;
    break;
  case SEEK_CUR:
    base = static_cast<int64_t>(file->position);
    break;
  case SEEK_END:
    base = file_size_of(file);
    break;
  default:
    return -1;
  }
  const int64_t target = base + offset;
  if (target < 0 || target > file_size_of(file))
    return -1;
  file->position = static_cast<uint64_t>(target);
  return 0;
}

// The shared refusals of read and peek: nothing asked, a directory, or a
// range that passes the end.
static bool read_allowed(const rvfile_t *file, uint32_t size, uint32_t count)
{
  if (file == nullptr || size == 0 || count == 0 || is_directory(file))
    return false;
  const int64_t length = file_size_of(file);
  const uint64_t wanted = static_cast<uint64_t>(size) * count;
  const uint64_t end = file->position + wanted;
  return length >= 0 && end >= file->position && end <= static_cast<uint64_t>(length);
}

uint32_t rvfread(void *buffer, uint32_t size, uint32_t count, rvfile_t *file)
{
  if (!read_allowed(file, size, count))
    return 0;
  const uint64_t wanted = static_cast<uint64_t>(size) * count;
  const int got = model_ops->read(file->model, buffer, file->position, wanted, 0);
  if (got <= 0)
    return 0;
  const uint32_t items = static_cast<uint32_t>(got) / size;
  if (items == count)
    file->position += wanted;
  return items;
}

int rvfpeek(void *buffer, uint32_t size, uint32_t count, rvfile_t *file)
{
  if (!read_allowed(file, size, count))
    return 0;
  const uint64_t wanted = static_cast<uint64_t>(size) * count;
  return model_ops->read(file->model, buffer, file->position, wanted, 1);
}

int rvfadd_extent(uint64_t disk_offset, uint64_t size, rvfile_t *file)
{
  if (file == nullptr)
    return 0;
  return model_ops->add_extent(file->model, disk_offset, size);
}

int rvftruncate(rvfile_t *file, uint64_t size)
{
  if (file == nullptr)
    return -1;
  return model_ops->cut(file->model, size);
}

int32_t rvftell(rvfile_t *file)
{
  if (file == nullptr)
    return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(file->position));
}

int rvfeof(rvfile_t *file)
{
  if (file == nullptr || is_directory(file))
    return 0;
  return static_cast<int64_t>(file->position) >= file_size_of(file) - 1 ? 1 : 0;
}

int rvfflush(rvfile_t * /*file*/)
{
  return 0;
}

int rvfclose(rvfile_t * /*file*/)
{
  return 0;
}

void rvremove(const char *name)
{
  const auto it = rvfile_table.find(name != nullptr ? name : "");
  if (it == rvfile_table.end())
    return;
  if (it->second.model != nullptr)
    model_ops->drop(it->second.model);
  rvfile_table.erase(it);
}

void rvrename(const char *name, const char *suffix, uint32_t size, uint32_t offset,
              const char *new_extension)
{
  rvfile_t *file = rvfopen(name, "r");
  if (file == nullptr) {
    RVError::Error("rvrename无法打开指定文件", true, true, RV_REPORT_ERROR);
    return;
  }
  const std::string current = model_ops->name(file->model);
  const std::string working = name != nullptr ? name : current;
  if (working != current)
    RVError::Error("rvrename中文件名检查错误", true, true, RV_REPORT_ERROR);

  std::string stem = working;
  std::string extension;
  const std::string::size_type dot = working.rfind('.');
  if (dot != std::string::npos) {
    stem = working.substr(0, dot);
    extension = working.substr(dot + 1);
  }
  if (suffix != nullptr) {
    stem += "_";
    for (uint32_t i = offset; i < size && suffix[i] != '\0'; i++)
      stem += suffix[i];
  }
  if (new_extension != nullptr)
    extension = new_extension;
  model_ops->rename(file->model, (stem + "." + extension).c_str());
}

void rvfile_hand_over(void (*take)(void *context, carved_model_file *file), void *context)
{
  for (auto &entry : rvfile_table)
    if (entry.second.model != nullptr) {
      take(context, entry.second.model);
      entry.second.model = nullptr;
    }
  rvfile_table.clear();
}

uint64_t rvfile_size(const rvfile_t *file)
{
  if (file == nullptr)
    return 0;
  const int64_t size = file_size_of(file);
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

void rvfile_set_modify_time(rvfile_t *file, int32_t unix_time)
{
  if (file != nullptr && file->model != nullptr)
    model_ops->set_modify_time(file->model, unix_time);
}

void rvfile_mark_rest_unreadable(rvfile_t *file)
{
  if (file != nullptr && file->model != nullptr)
    model_ops->mark_rest_unreadable(file->model);
}

void rvfile_mark_end_missing(rvfile_t *file)
{
  if (file != nullptr && file->model != nullptr)
    model_ops->mark_end_missing(file->model);
}

const char *rvfile_name(const rvfile_t *file)
{
  return file != nullptr ? model_ops->name(file->model) : nullptr;
}

uint32_t rvfile_count(void)
{
  return static_cast<uint32_t>(rvfile_table.size());
}
