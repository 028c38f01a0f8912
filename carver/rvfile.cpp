// In-memory carved files: names mapped to descriptors of disk extents.
#include "carver/rvfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "disklayer/engine_log.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/services/RVError.h"

namespace {

// Fixed-size slots for the entries of the name table. A pass files one
// entry per carved file and rvflist empties the table at once: entries come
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

} // namespace

static RVDisk *rvfile_disk = nullptr;

void rvfile_set_disk(RVDisk *disk)
{
  rvfile_disk = disk;
}

RVDisk *rvfile_get_disk(void)
{
  return rvfile_disk;
}

// Gives file a new descriptor with a fresh synthetic ID, named name.
static void start_file(rvfile_t *file, const std::string &name)
{
  // Descriptor and count in one allocation, handed over by rvflist as is.
  file->owner = boost::make_shared<RVFileDescriptor>();
  RVFileDescriptor *descriptor = file->owner.get();
  descriptor->ID = next_synthetic_id--;
  descriptor->ParentID = 0;
  descriptor->Name = name;
  file->position = 0;
  file->descriptor = descriptor;
  file->tail = nullptr;
}

rvfile_t *rvfnew(const std::string &name)
{
  rvfile_t *file = new rvfile_t();
  start_file(file, name);
  return file;
}

// A pass names its files by their first sector, so a new name mostly sorts
// after every name filed: such a name is answered and filed at the end
// without a search of the table.
static bool after_last_name(const char *name)
{
  return rvfile_table.empty() || rvfile_table.rbegin()->first.compare(name) < 0;
}

bool rvfile_exists(const char *name)
{
  const char *key = name != nullptr ? name : "";
  return !after_last_name(key) && rvfile_table.count(key) != 0;
}

rvfile_t *rvfopen(const char *name, const char * /*mode*/)
{
  const std::string key = name != nullptr ? name : "";
  rvfile_t *slot;
  if (after_last_name(key.c_str())) {
    slot = &rvfile_table.emplace_hint(rvfile_table.end(), std::piecewise_construct,
                                      std::forward_as_tuple(key), std::forward_as_tuple())
                ->second;
    start_file(slot, key);
  } else {
    slot = &rvfile_table[key];
    if (slot->descriptor == nullptr)
      start_file(slot, key);
  }
  slot->position = 0;
  return slot;
}

static int64_t file_size_of(const rvfile_t *file)
{
  return file->descriptor->Size;
}

int rvfseek(rvfile_t *file, int32_t offset, int origin)
{
  if (file == nullptr || file->descriptor->IsDirectory)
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
  if (file == nullptr || size == 0 || count == 0 || file->descriptor->IsDirectory)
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
  const int got = file->descriptor->ReadData(static_cast<char *>(buffer),
                                             static_cast<int64_t>(file->position),
                                             static_cast<int64_t>(wanted));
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
  return file->descriptor->ReadData(static_cast<unsigned char *>(buffer),
                                    static_cast<int64_t>(file->position),
                                    static_cast<int64_t>(wanted));
}

int rvfadd_extent(uint64_t disk_offset, uint64_t size, rvfile_t *file)
{
  if (file == nullptr)
    return 0;
  // Carving adds a file block by block: an extent that continues the last
  // block grows it in place, as the descriptor would, without looking the
  // block up again.
  RVFileDescriptor *descriptor = file->descriptor;
  RVCommonDataBlock *tail = file->tail;
  if (tail != nullptr && !descriptor->DataBlocks.empty() &&
      descriptor->DataBlocks.back().get() == tail && tail->mSize >= 0 &&
      static_cast<uint64_t>(tail->mOffset) + static_cast<uint64_t>(tail->mSize) == disk_offset) {
    tail->mSize = static_cast<int64_t>(static_cast<uint64_t>(tail->mSize) + size);
    descriptor->Size = static_cast<int64_t>(static_cast<uint64_t>(descriptor->Size) + size);
    return 0;
  }
  if (descriptor->DataBlocks.empty()) {
    // A new file's first block, made in place and remembered as the tail.
    boost::shared_ptr<RVCommonDataBlock> block = boost::make_shared<RVCommonDataBlock>(
        static_cast<int64_t>(disk_offset), static_cast<int64_t>(size), rvfile_disk);
    file->tail = block.get();
    descriptor->Size = static_cast<int64_t>(static_cast<uint64_t>(descriptor->Size) + size);
    descriptor->DataBlocks.push_back(std::move(block));
    return 0;
  }
  descriptor->AddDataBlock(static_cast<int64_t>(disk_offset), static_cast<int64_t>(size),
                           rvfile_disk);
  file->tail = descriptor->DataBlocks.empty()
                   ? nullptr
                   : dynamic_cast<RVCommonDataBlock *>(descriptor->DataBlocks.back().get());
  return 0;
}

int rvftruncate(rvfile_t *file, uint64_t size)
{
  if (file == nullptr)
    return -1;
  // The descriptor cuts only inside its last block; a carved file whose end
  // lies in an earlier extent first gives up the whole extents behind it,
  // or it would keep bytes of whatever follows on the disk.
  RVFileDescriptor *descriptor = file->descriptor;
  RVDataBlockList &blocks = descriptor->DataBlocks;
  uint64_t total = GetBlockListSize(blocks);
  while (blocks.size() > 1 && total > size) {
    const int64_t last = blocks.back() ? blocks.back()->GetSize() : 0;
    if (last < 0 || total - static_cast<uint64_t>(last) < size)
      break;
    total -= static_cast<uint64_t>(last);
    blocks.pop_back();
  }
  if (descriptor->Size > static_cast<int64_t>(size))
    descriptor->Size = static_cast<int64_t>(size);
  // Nothing to cut: the descriptor would only log that.
  if (total <= size && !DebugLogWanted(3))
    return 0;
  return descriptor->TruncateTo(static_cast<int64_t>(size));
}

int32_t rvftell(rvfile_t *file)
{
  if (file == nullptr)
    return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(file->position));
}

int rvfeof(rvfile_t *file)
{
  if (file == nullptr || file->descriptor->IsDirectory)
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

void rvffree(rvfile_t *file)
{
  delete file;
}

void rvremove(const char *name)
{
  const auto it = rvfile_table.find(name != nullptr ? name : "");
  if (it == rvfile_table.end())
    return;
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
  RVFileDescriptor *descriptor = file->descriptor;
  const std::string working = name != nullptr ? name : descriptor->Name;
  if (working != descriptor->Name)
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
  descriptor->Name = stem + "." + extension;
}

boost::shared_ptr<std::list<boost::shared_ptr<RVFileDescriptor>>> rvflist()
{
  boost::shared_ptr<std::list<boost::shared_ptr<RVFileDescriptor>>> files(
      new std::list<boost::shared_ptr<RVFileDescriptor>>());
  for (auto &entry : rvfile_table)
    if (entry.second.owner)
      files->push_back(std::move(entry.second.owner));
  rvfile_table.clear();
  return files;
}

uint64_t rvfile_size(const rvfile_t *file)
{
  if (file == nullptr || file->descriptor->Size < 0)
    return 0;
  return static_cast<uint64_t>(file->descriptor->Size);
}

void rvfile_set_modify_time(rvfile_t *file, int32_t unix_time)
{
  if (file != nullptr && file->descriptor != nullptr)
    file->descriptor->ModifyTime = unix_time;
}

const char *rvfile_name(const rvfile_t *file)
{
  return file != nullptr ? file->descriptor->Name.c_str() : nullptr;
}

uint32_t rvfile_count(void)
{
  return static_cast<uint32_t>(rvfile_table.size());
}
