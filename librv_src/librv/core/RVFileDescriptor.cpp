/*
 * Serves a found file's contents from its list of data blocks, adjusts that list, and turns the
 * recorded fields into text for display. Reads go through read_blocks, which walks the blocks in
 * file order and lets each one fetch its own part. Two sizes exist side by side: the field Size is
 * the recorded one and feeds the size text, while GetSize() adds up the blocks and bounds the
 * guarded read. Code that changes the blocks has to keep Size in step, as AddDataBlock and
 * TruncateTo do here.
 */
#include "librv_src/librv/core/RVFileDescriptor.h"

#include <algorithm>
#include <climits>
#include <set>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "base/RVError.h"

uint32_t GetTimeZoneOffset()
{
    return 28800;
}

RVFileDescriptor::RVFileDescriptor()
    : ID(0), ParentID(0), Parent(nullptr), IsDirectory(false), Size(0), ModifyTime(0), CreateTime(0),
      Selected(false), IsDeleted(false), Corrupted(0)
{
}

// The list is copied but its shared pointers lead to the same block objects, so a later join or
// truncation through this descriptor also resizes the blocks seen by the list passed in. Parent,
// Children and the paths are left for the caller to fill in.
RVFileDescriptor::RVFileDescriptor(int64_t id, int64_t parentId, bool isDirectory, const std::string &name,
                                   int64_t size, int32_t modifyTime, int32_t createTime, int32_t /*accessTime*/,
                                   bool selected, const RVDataBlockList &blocks, bool isDeleted)
    : ID(id), ParentID(parentId), Parent(nullptr), DataBlocks(blocks), IsDirectory(isDirectory), Name(name),
      Size(size), ModifyTime(modifyTime), CreateTime(createTime), Selected(selected), IsDeleted(isDeleted),
      Corrupted(0)
{
}

// Reads size bytes at offset from the blocks in file order. Returns the bytes
// delivered before a block fell short, or size.
static int read_blocks(const RVDataBlockList &blocks, unsigned char *buffer, uint64_t offset, uint64_t size)
{
    // o is the offset still to be skipped, counted from the start of the current block. With
    // blocks of 100 and 200 bytes and offset 150, the first block is skipped, o becomes 50, and
    // reading starts at byte 50 of the second.
    uint64_t o = offset;
    uint64_t wanted = size;
    for (const auto &block : blocks) {
        if (wanted == 0)
            break;
        if (!block)
            continue;
        const int64_t signedSize = block->GetSize();
        // A negative size counts as empty; cast directly to unsigned it would look like a huge
        // block and swallow the whole request.
        const uint64_t blockSize = signedSize > 0 ? static_cast<uint64_t>(signedSize) : 0;
        if (blockSize <= o) {
            o -= blockSize;
            continue;
        }
        const uint64_t piece = std::min(wanted, blockSize - o);
        const int got = block->Read(buffer, o, static_cast<int>(piece));
        // Bytes the block did deliver before falling short are not counted: the result covers only
        // the blocks read in full before it.
        if (got < 0 || static_cast<uint64_t>(got) != piece) {
            LogAtLevel4("RVFileDescriptor::ReadData, 无法再DataBlock中读取指定数据.curOffset:" + std::to_string(o) +
                        "rSize" + std::to_string(piece) + block->ToString());
            return static_cast<int>(size - wanted);
        }
        buffer += piece;
        wanted -= piece;
        // Only the first block read can start in its middle; the following ones are read from
        // their beginning.
        o = 0;
    }
    return static_cast<int>(size);
}

// Both forms refuse what no caller may ask: no buffer, a negative offset or a
// size that the int result cannot carry.
static bool plain_request(const void *buffer, int64_t offset, int64_t size)
{
    return buffer != nullptr && offset >= 0 && size >= 0 && size <= INT_MAX;
}

int RVFileDescriptor::ReadData(char *buffer, int64_t offset, int64_t size)
{
    if (!plain_request(buffer, offset, size))
        return -1;
    // Both values are known to be non-negative and size fits an int, so this unsigned sum cannot
    // wrap.
    const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(size);
    if (end > GetSize())
        return -1;
    return read_blocks(DataBlocks, reinterpret_cast<unsigned char *>(buffer), static_cast<uint64_t>(offset),
                       static_cast<uint64_t>(size));
}

int RVFileDescriptor::ReadData(unsigned char *buffer, int64_t offset, int64_t size)
{
    if (!plain_request(buffer, offset, size))
        return -1;
    return read_blocks(DataBlocks, buffer, static_cast<uint64_t>(offset), static_cast<uint64_t>(size));
}

int RVFileDescriptor::AddDataBlock(const RVCommonDataBlock &block)
{
    // Size grows whether the extent is joined to the last block or appended, so it comes before
    // the two paths part.
    Size = static_cast<int64_t>(static_cast<uint64_t>(Size) + static_cast<uint64_t>(block.GetSize()));
    RVCommonDataBlock *last =
        DataBlocks.empty() ? nullptr : dynamic_cast<RVCommonDataBlock *>(DataBlocks.back().get());
    // A last block at 1000 with 500 bytes takes in an extent that begins at 1500. A resident or
    // null last entry gives a null pointer from the cast, and the extent is appended instead.
    if (last != nullptr && last->IsNonResident() &&
        static_cast<uint64_t>(last->mOffset) + static_cast<uint64_t>(last->GetSize()) ==
            static_cast<uint64_t>(block.mOffset)) {
        last->SetSize(static_cast<int64_t>(static_cast<uint64_t>(last->GetSize()) +
                                           static_cast<uint64_t>(block.GetSize())));
        return 0;
    }
    // The list gets its own copy, so the caller's block may go out of scope; the copy also shares
    // ownership of the disk where the original had it.
    DataBlocks.push_back(boost::make_shared<RVCommonDataBlock>(block));
    return 0;
}

int RVFileDescriptor::AddDataBlock(int64_t diskOffset, int64_t size, RVDisk *disk)
{
    return AddDataBlock(RVCommonDataBlock(diskOffset, size, disk));
}

int RVFileDescriptor::TruncateTo(int64_t newSize)
{
    const uint64_t total = GetBlockListSize(DataBlocks);
    const uint64_t wanted = static_cast<uint64_t>(newSize);
    // The comparison is unsigned, so a negative newSize appears as a very large value and ends
    // here with nothing cut.
    if (DataBlocks.empty() || wanted >= total) {
        LogAtLevel3("TruncateTo要求截断为" + std::to_string(wanted) + "，文件实际大小为" + std::to_string(total) +
                    "，无须截断！");
        return 0;
    }
    const uint64_t cut = total - wanted;
    const boost::shared_ptr<RVFileDataBlock> &last = DataBlocks.back();
    const uint64_t lastSize = last ? static_cast<uint64_t>(last->GetSize()) : 0;
    // With blocks of 100 and 50 bytes, a cut to 120 removes 30 and leaves the last block 20. A cut
    // to 90 would need 60 from it, so it is refused before anything has changed. A cut of exactly
    // the last block's size leaves an empty block in the list.
    if (last && last->GetSize() >= 0 && lastSize >= cut) {
        last->SetSize(static_cast<int64_t>(lastSize - cut));
        // The recorded size follows, so that shown sizes, totals and range
        // checks against Size never promise bytes the blocks no longer hold.
        if (Size > newSize)
            Size = newSize;
        return 0;
    }
    LogAtLevel4("TruncateTo要求截断为" + std::to_string(wanted) + "，文件实际大小为" + std::to_string(total) +
                "，最后一个DataBlock的大小为" + std::to_string(lastSize) + "，超过一个DataBlock的截断是不被允许的！");
    return -1;
}

uint64_t RVFileDescriptor::GetSize() const
{
    return GetBlockListSize(DataBlocks);
}

static const char *const kEmptyBlockList = ">>> RVFileDescriptor::GetFirstBlockOffsetOnDiks: empty block list";

uint64_t RVFileDescriptor::GetBytesNotInImage(std::string *missing) const
{
    uint64_t bytes = 0;
    for (const boost::shared_ptr<RVFileDataBlock> &block : DataBlocks) {
        const auto *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
        // A hole reads as zeros from no disk at all.
        if (extent == nullptr || extent->mpDisk == nullptr || extent->mFlagA || extent->mOffset < 0 ||
            extent->mSize <= 0)
            continue;
        const uint64_t notHeld = extent->mpDisk->BytesNotHeld(static_cast<uint64_t>(extent->mOffset),
                                                              static_cast<uint64_t>(extent->mSize));
        // bytes is still 0 only until the first extent with a gap has been counted, so the names
        // come from that extent's disk and later ones do not replace them.
        if (notHeld != 0 && bytes == 0 && missing != nullptr)
            *missing = extent->mpDisk->MissingImageFiles();
        bytes += notHeld;
    }
    return bytes;
}

uint64_t RVFileDescriptor::GetFirstBlockOffsetOnDiks() const
{
    if (DataBlocks.empty()) {
        LogAtLevel3(kEmptyBlockList);
        return UINT64_MAX;
    }
    const auto *first = dynamic_cast<const RVCommonDataBlock *>(DataBlocks.front().get());
    // A first block held in memory has no disk position and gives the same value as an empty list.
    if (first == nullptr)
        return UINT64_MAX;
    return static_cast<uint64_t>(first->mOffset);
}

int64_t RVFileDescriptor::GetFirstBlockOffsetOnDiks(const int64_t &offset) const
{
    if (DataBlocks.empty()) {
        LogAtLevel3(kEmptyBlockList);
        return -1;
    }
    if (offset < 0)
        return -1;
    // For byte 150 of extents at 1000 (100 bytes) and 5000 (200 bytes), the first extent leaves 50
    // remaining and the answer is 5050.
    int64_t remaining = offset;
    for (const auto &block : DataBlocks) {
        const auto *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
        // A resident or null entry met before the byte is found ends the search, even if disk
        // extents follow it.
        if (extent == nullptr)
            return -1;
        if (extent->GetSize() > remaining)
            return static_cast<int64_t>(static_cast<uint64_t>(extent->mOffset) + static_cast<uint64_t>(remaining));
        if (extent->GetSize() > 0)
            remaining -= extent->GetSize();
    }
    return -1;
}

std::string RVFileDescriptor::GetSizeText() const
{
    if (IsDirectory)
        return std::string();
    static const char *const units[] = {"B", "KB", "MB", "GB"};
    double v = static_cast<double>(static_cast<uint64_t>(Size));
    size_t unit = 0;
    // The unit list ends with GB: anything larger is shown in GB.
    while (v > 1024.0 && unit + 1 < sizeof(units) / sizeof(units[0])) {
        v /= 1024.0;
        ++unit;
    }
    // The cast and the integer division both round down, so no decimals are shown: 1536 bytes are
    // 1.5 KB, give 15 tenths and print as "1KB". Since the loop needs more than 1024 to go on,
    // exactly 1024 bytes print as "1024B".
    const uint64_t tenths = static_cast<uint64_t>(v * 10.0);
    return std::to_string(tenths / 10) + units[unit];
}

std::string RVFileDescriptor::GetExtension() const
{
    const std::string::size_type dot = Name.rfind('.');
    // A name ending in a dot has no extension. Otherwise the text after the last dot counts, so
    // "a.tar.gz" gives "gz" and ".profile" gives "profile".
    if (dot == std::string::npos || dot + 1 == Name.size())
        return std::string();
    return Name.substr(dot + 1);
}

std::string RVFileDescriptor::GetTimeText() const
{
    if (IsDirectory)
        return std::string();
    // Added as unsigned because a signed overflow would be undefined. A ModifyTime of 0 shows as
    // "1970-01-01 08:00:00".
    const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(ModifyTime) + GetTimeZoneOffset());
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    std::string text = boost::posix_time::to_iso_extended_string(epoch + boost::posix_time::seconds(t));
    // The ISO form puts a "T" between date and time; the display text has a space there.
    const std::string::size_type tee = text.find('T');
    if (tee != std::string::npos)
        text[tee] = ' ';
    return text;
}

std::string RVFileDescriptor::GetPreviewText(int) const
{
    return "无法生成预览";
}

void RVFileDescriptor::RemoveDuplicateChildren()
{
    std::set<RVFileDescriptor *> seen;
    for (auto it = Children.begin(); it != Children.end();) {
        // Duplicates are told by pointer, not by ID or name: the first occurrence keeps its place,
        // and erase returns the next element so the walk can go on. The nodes themselves are not
        // deleted.
        if (seen.insert(*it).second)
            ++it;
        else
            it = Children.erase(it);
    }
}

std::list<RVFileDescriptor *> RVFileDescriptor::GetChildren() const
{
    // The caller gets a copy of the list and can change it without affecting this node, but its
    // pointers lead to the same children.
    return Children;
}

std::ostream &RVFileDescriptor::Print(std::ostream &out, const RVFileDescriptor &file)
{
    out << std::string(40, '-') << "\nID: " << file.ID << "\nParentID: " << file.ParentID << "\nName: " << file.Name
        << std::endl;
    return out;
}
