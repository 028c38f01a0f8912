/*
 * Reads and writes byte ranges of the pieces a file is made of, and edits lists of such pieces. A
 * request first passes clamp_request, which refuses it or shortens it to the block; a disk extent
 * then turns the offset into a disk position and hands over to RVDisk, while a resident block
 * copies from or to its own memory. The list functions resize blocks in place through shared
 * pointers, so another list holding the same block sees the new size too.
 */
#include "librv_src/librv/core/RVFileDataBlock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/RVError.h"
#include "librv_src/librv/core/RVDisk.h"

static const char *const kOutOfBlock = "读取DataBlock越界";
static const char *const kBadSize = "错误的调用!无法读取指定大小数据块!";

// Checks a request against a block of size bytes (extent) and clamps count
// so that offset + count stays inside it. False when refused (reported).
static bool clamp_request(int64_t blockSize, uint64_t offset, int &count)
{
    // A negative size would turn the unsigned checks below into "anything
    // goes": such a block holds nothing that can be read.
    if (blockSize < 0 || offset > static_cast<uint64_t>(blockSize)) {
        RVError::Error(kOutOfBlock, true, true, RV_REPORT_ERROR);
        return false;
    }
    if (count < 0) {
        RVError::Error(kBadSize, true, true, RV_REPORT_ERROR);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(blockSize);
    // An offset equal to the size is accepted and leaves a count of 0. In a block of 100 bytes, 20
    // bytes asked at offset 90 become 10. The new count is never larger than the old one, so the
    // cast to int loses nothing.
    if (offset + static_cast<uint64_t>(count) >= size)
        count = static_cast<int>(size - offset);
    return true;
}

// Disk position of offset inside the extent; false when the extent starts
// before the disk or the sum leaves the signed range.
static bool disk_position(int64_t extentOffset, uint64_t offset, int64_t &position)
{
    if (extentOffset < 0)
        return false;
    const uint64_t sum = static_cast<uint64_t>(extentOffset) + offset;
    // A sum that wrapped around 64 bits comes out smaller than offset, which the first test
    // detects.
    if (sum < offset || sum > static_cast<uint64_t>(INT64_MAX))
        return false;
    position = static_cast<int64_t>(sum);
    return true;
}

int RVCommonDataBlock::Read(void *buffer, uint64_t offset, int size)
{
    if (!clamp_request(mSize, offset, size))
        return 0;
    // A hole has no clusters on disk: it reads as zeros.
    if (mFlagA) {
        if (buffer == nullptr)
            return 0;
        std::memset(buffer, 0, static_cast<size_t>(size));
        return size;
    }
    int64_t position;
    if (mpDisk == nullptr || !disk_position(mOffset, offset, position)) {
        RVError::Error(kOutOfBlock, true, true, RV_REPORT_ERROR);
        return 0;
    }
    // size is already clamped here, so the disk is never asked for bytes behind the end of the
    // extent.
    return mpDisk->Read(buffer, position, size);
}

int RVCommonDataBlock::Write(const void *buffer, uint64_t offset, int size)
{
    if (!clamp_request(mSize, offset, size))
        return 0;
    int64_t position;
    if (mpDisk == nullptr || !disk_position(mOffset, offset, position)) {
        RVError::Error(kOutOfBlock, true, true, RV_REPORT_ERROR);
        return 0;
    }
    return mpDisk->Write(buffer, position, size);
}

std::string RVCommonDataBlock::ToString() const
{
    return "A NonResident Data Block: Offset = " + std::to_string(static_cast<uint64_t>(mOffset)) +
           " size = " + std::to_string(static_cast<uint64_t>(mSize));
}

RVNTFSResidentDataBlock::~RVNTFSResidentDataBlock()
{
    std::free(mpData);
}

void RVNTFSResidentDataBlock::Assign(unsigned char *data, int64_t size)
{
    // Handing in the pointer already held only updates the sizes; freeing it first would leave
    // mpData pointing at released memory.
    if (data != mpData)
        std::free(mpData);
    mpData = data;
    mSize = size;
    mHeld = data != nullptr && size > 0 ? static_cast<uint64_t>(size) : 0;
}

// The held bytes bound every copy, whatever mSize says.
static int64_t readable_size(int64_t size, uint64_t held)
{
    // With mSize 500 and 300 bytes held the limit is 300. A negative size passes through
    // unchanged, so that clamp_request still refuses it.
    if (size > 0 && static_cast<uint64_t>(size) > held)
        return static_cast<int64_t>(held);
    return size;
}

int RVNTFSResidentDataBlock::Read(void *buffer, uint64_t offset, int size)
{
    if (!clamp_request(readable_size(mSize, mHeld), offset, size))
        return -1;
    // This comes before the copy because a block without data has a limit of 0: its mpData may be
    // null, and the clamped size of 0 ends the call here.
    if (size == 0)
        return 0;
    if (buffer == nullptr)
        return -1;
    std::memcpy(buffer, mpData + offset, static_cast<size_t>(size));
    return size;
}

int RVNTFSResidentDataBlock::Write(const void *buffer, uint64_t offset, int size)
{
    if (!clamp_request(readable_size(mSize, mHeld), offset, size))
        return -1;
    if (size == 0)
        return 0;
    if (buffer == nullptr)
        return -1;
    std::memcpy(mpData + offset, buffer, static_cast<size_t>(size));
    return size;
}

std::string RVNTFSResidentDataBlock::ToString() const
{
    return "A Resident Data Block: size = " + std::to_string(static_cast<uint64_t>(mSize));
}

uint64_t GetBlockListSize(const RVDataBlockList &blocks)
{
    uint64_t total = 0;
    for (const auto &block : blocks)
        if (block)
            total += static_cast<uint64_t>(block->GetSize());
    return total;
}

void MergeAdjacentBlocks(RVDataBlockList &blocks)
{
    // Works from front to back, with b always the element after a. Null entries and resident
    // blocks fail the casts below and so end a run.
    auto a = blocks.begin();
    while (a != blocks.end()) {
        auto b = std::next(a);
        if (b == blocks.end())
            break;
        // Only disk extents can be joined; a resident block keeps its place.
        auto *first = dynamic_cast<RVCommonDataBlock *>(a->get());
        auto *second = dynamic_cast<RVCommonDataBlock *>(b->get());
        // A hole reads as zeros: it never joins an extent of disk bytes.
        if (first != nullptr && second != nullptr && first->mFlagA == second->mFlagA) {
            const uint64_t end = static_cast<uint64_t>(first->mOffset) + static_cast<uint64_t>(first->GetSize());
            const uint64_t sum = static_cast<uint64_t>(first->GetSize()) + static_cast<uint64_t>(second->GetSize());
            if (end == static_cast<uint64_t>(second->mOffset) && sum <= 2147483645u) {
                // The later block takes over the start of the earlier one: 100 bytes at 0 and 50
                // bytes at 100 become 150 bytes at 0.
                second->mOffset = first->mOffset;
                second->SetSize(static_cast<int64_t>(sum));
                // Erasing from a std::list invalidates only the erased iterator, so b stays usable
                // and the joined block can absorb the next one in the following round.
                blocks.erase(a);
            }
        }
        a = b;
    }
}

int TruncateBlockList(RVDataBlockList &blocks, uint64_t length)
{
    if (blocks.empty())
        return 0;
    uint64_t before = 0;
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        if (!*it)
            continue;
        const uint64_t size = static_cast<uint64_t>((*it)->GetSize());
        // With three blocks of 100 bytes and length 150, the second block shrinks to 50 and the
        // third is erased. A length that falls on a block's end leaves that block's size as it is
        // and drops what follows; a list shorter than length is not changed.
        if (before + size >= length) {
            (*it)->SetSize(static_cast<int64_t>(length - before));
            blocks.erase(std::next(it), blocks.end());
            return 1;
        }
        before += size;
    }
    return 1;
}

void ExtendLastBlock(RVDataBlockList &blocks, int64_t amount)
{
    if (blocks.empty() || !blocks.back())
        return;
    RVFileDataBlock &last = *blocks.back();
    // The sum is formed unsigned because signed overflow is undefined; a negative amount still
    // subtracts, so 100 and -30 give 70.
    last.SetSize(static_cast<int64_t>(static_cast<uint64_t>(last.GetSize()) + static_cast<uint64_t>(amount)));
}

std::ostream &PrintDataBlock(std::ostream &out, const RVCommonDataBlock &block)
{
    out << "offset on disk:" << static_cast<uint64_t>(block.mOffset)
        << "\nsize:" << static_cast<uint64_t>(block.GetSize());
    return out;
}
