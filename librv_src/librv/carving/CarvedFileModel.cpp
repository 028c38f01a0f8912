#include "librv_src/librv/carving/CarvedFileModel.h"

#include "base/RVError.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVItemBlocks.h"

// A pass makes a file and a block or more per carved file: they are cut from
// the scan thread's item blocks, as the file-system walks' found files are.
// A file has no count until it is handed over, since most that are dropped
// are dropped while the pass still owns them alone.
struct carved_model_file {
    RVFileDescriptor descriptor;
    RVCommonDataBlock *tail = nullptr; // the last block as add_extent left it
};

namespace {

RVDisk *carved_disk = nullptr;

carved_model_file *open_file(void * /*model*/, const char *name)
{
    carved_model_file *file = RVItems::new_item<carved_model_file>();
    RVFileDescriptor &descriptor = file->descriptor;
    descriptor.ID = next_synthetic_id--;
    descriptor.ParentID = 0;
    descriptor.Name = name;
    return file;
}

int add_extent_to(carved_model_file *file, uint64_t disk_offset, uint64_t size)
{
    // Carving adds a file block by block: an extent that continues the last
    // block grows it in place, as the descriptor would, without looking the
    // block up again.
    RVFileDescriptor *descriptor = &file->descriptor;
    RVCommonDataBlock *tail = file->tail;
    if (tail != nullptr && !descriptor->DataBlocks.empty() &&
        descriptor->DataBlocks.back().get() == tail && tail->mSize >= 0 &&
        static_cast<uint64_t>(tail->mOffset) + static_cast<uint64_t>(tail->mSize) == disk_offset) {
        tail->mSize = static_cast<int64_t>(static_cast<uint64_t>(tail->mSize) + size);
        descriptor->Size = static_cast<int64_t>(static_cast<uint64_t>(descriptor->Size) + size);
        return 0;
    }
    // As RVFileDescriptor::AddDataBlock: joined to a last block it continues,
    // else a block of its own.
    RVDataBlockList &blocks = descriptor->DataBlocks;
    RVCommonDataBlock *last = blocks.empty() ? nullptr : dynamic_cast<RVCommonDataBlock *>(blocks.back().get());
    descriptor->Size = static_cast<int64_t>(static_cast<uint64_t>(descriptor->Size) + size);
    if (last != nullptr && last->IsNonResident() &&
        static_cast<uint64_t>(last->mOffset) + static_cast<uint64_t>(last->GetSize()) == disk_offset) {
        last->SetSize(static_cast<int64_t>(static_cast<uint64_t>(last->GetSize()) + size));
    } else {
        boost::shared_ptr<RVCommonDataBlock> block = RVItems::make_item<RVCommonDataBlock>(
            static_cast<int64_t>(disk_offset), static_cast<int64_t>(size), carved_disk);
        last = block.get();
        blocks.push_back(std::move(block));
    }
    file->tail = last;
    return 0;
}

int cut(carved_model_file *file, uint64_t size)
{
    // The descriptor cuts only inside its last block; a carved file whose end
    // lies in an earlier extent first gives up the whole extents behind it,
    // or it would keep bytes of whatever follows on the disk.
    RVFileDescriptor *descriptor = &file->descriptor;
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

int read_file(carved_model_file *file, void *buffer, uint64_t offset, uint64_t size, int peek)
{
    if (peek)
        return file->descriptor.ReadData(static_cast<unsigned char *>(buffer),
                                         static_cast<int64_t>(offset), static_cast<int64_t>(size));
    return file->descriptor.ReadData(static_cast<char *>(buffer), static_cast<int64_t>(offset),
                                     static_cast<int64_t>(size));
}

void rename_file(carved_model_file *file, const char *name)
{
    file->descriptor.Name = name;
}

const char *name_of(const carved_model_file *file)
{
    return file->descriptor.Name.c_str();
}

int64_t size_of(const carved_model_file *file)
{
    return file->descriptor.Size;
}

int is_directory(const carved_model_file *file)
{
    return file->descriptor.IsDirectory ? 1 : 0;
}

void set_modify_time(carved_model_file *file, int32_t unix_time)
{
    file->descriptor.ModifyTime = unix_time;
}

void mark_rest_unreadable(carved_model_file *file)
{
    file->descriptor.Corrupted |= RV_DAMAGE_REST_UNREADABLE;
}

void mark_end_missing(carved_model_file *file)
{
    file->descriptor.Corrupted |= RV_DAMAGE_END_MISSING;
}

void drop(carved_model_file *file)
{
    RVItems::ItemDeleter<carved_model_file>()(file);
}

void take_into_list(void *context, carved_model_file *file)
{
    RVFileDescriptor *descriptor = &file->descriptor;
    static_cast<RVCarvedFileList *>(context)->push_back(
        boost::shared_ptr<RVFileDescriptor>(RVItems::adopt_item(file), descriptor));
}

const carved_model_ops descriptor_ops = {
    open_file, add_extent_to, cut, read_file, rename_file, name_of, size_of, is_directory, set_modify_time, drop,
    mark_rest_unreadable, mark_end_missing,
};

} // namespace

void rvfile_set_disk(RVDisk *disk)
{
    carved_disk = disk;
    rvfile_attach_model(&descriptor_ops, nullptr);
}

boost::shared_ptr<RVCarvedFileList> rvflist()
{
    boost::shared_ptr<RVCarvedFileList> files(new RVCarvedFileList());
    files->reserve(rvfile_count());
    rvfile_hand_over(take_into_list, files.get());
    return files;
}

RVFileDescriptor *rvfile_descriptor(const rvfile_t *file)
{
    carved_model_file *model = rvfile_model(file);
    return model != nullptr ? &model->descriptor : nullptr;
}
