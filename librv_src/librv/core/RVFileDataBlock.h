// The pieces a found file's contents are made of: disk extents and bytes kept
// in memory, plus the functions that work on lists of them.
#ifndef RV_RVFILEDATABLOCK_H
#define RV_RVFILEDATABLOCK_H

#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDisk.h"

// Blocks are always created straight into a boost::shared_ptr of their
// concrete class, whose deleter runs the concrete destructor; the protected
// destructor keeps anyone from deleting through the interface.
class RVFileDataBlock {
public:
    virtual void SetSize(int64_t size) = 0;
    virtual int64_t GetSize() const = 0;
    // Bytes read from the block at offset; refusals: 0 on disk, -1 in memory.
    virtual int Read(void *buffer, uint64_t offset, int size) = 0;
    virtual int Write(const void *buffer, uint64_t offset, int size) = 0;
    virtual std::string ToString() const = 0;
    virtual bool IsNonResident() const = 0;

protected:
    RVFileDataBlock() = default;
    RVFileDataBlock(const RVFileDataBlock &) = default;
    RVFileDataBlock &operator=(const RVFileDataBlock &) = default;
    ~RVFileDataBlock() = default;
};

typedef std::list<boost::shared_ptr<RVFileDataBlock>> RVDataBlockList;

// One extent of the scanned disk, read through RVDisk::Read. A block made
// over a shared disk keeps it open for as long as the block lives.
class RVCommonDataBlock final : public RVFileDataBlock {
public:
    RVCommonDataBlock() : mOffset(0), mSize(0), mFlagA(false), mFlagB(false), mpDisk(nullptr) {}
    RVCommonDataBlock(int64_t offset, int64_t size, RVDisk *disk, bool flagA = false, bool flagB = false)
        : mOffset(offset), mSize(size), mFlagA(flagA), mFlagB(flagB), mpDisk(disk), mDiskOwner(DiskOwner(disk))
    {
    }
    RVCommonDataBlock(const RVCommonDataBlock &) = default;
    RVCommonDataBlock &operator=(const RVCommonDataBlock &) = default;
    ~RVCommonDataBlock() = default;

    void SetSize(int64_t size) override { mSize = size; }
    int64_t GetSize() const override { return mSize; }
    // Bytes read (clamped to the extent); 0 when refused; -1 on a device error.
    int Read(void *buffer, uint64_t offset, int size) override;
    int Write(const void *buffer, uint64_t offset, int size) override;
    std::string ToString() const override;
    bool IsNonResident() const override { return true; }

    int64_t mOffset; // absolute byte offset on the disk
    int64_t mSize;
    bool mFlagA; // hole: an NTFS run without clusters, read as zeros
    bool mFlagB;
    RVDisk *mpDisk;

private:
    boost::shared_ptr<RVDisk> mDiskOwner; // null for a disk no shared pointer owns
};

// Bytes of a small NTFS file kept inside its MFT record. The bytes held are
// fixed when they are handed over (constructor or Assign); mSize may later be
// changed by the list functions, but reads and writes never pass the bytes
// held.
class RVNTFSResidentDataBlock final : public RVFileDataBlock {
public:
    RVNTFSResidentDataBlock() : mSize(0), mpData(nullptr), mHeld(0) {}
    // Takes ownership of data (size bytes), which must come from malloc.
    RVNTFSResidentDataBlock(unsigned char *data, int64_t size)
        : mSize(size), mpData(data), mHeld(data != nullptr && size > 0 ? static_cast<uint64_t>(size) : 0)
    {
    }
    RVNTFSResidentDataBlock(const RVNTFSResidentDataBlock &) = delete;
    RVNTFSResidentDataBlock &operator=(const RVNTFSResidentDataBlock &) = delete;
    ~RVNTFSResidentDataBlock();

    void SetSize(int64_t size) override { mSize = size; }
    int64_t GetSize() const override { return mSize; }
    // Bytes copied (clamped to the held bytes); -1 when refused.
    int Read(void *buffer, uint64_t offset, int size) override;
    int Write(const void *buffer, uint64_t offset, int size) override;
    std::string ToString() const override;
    bool IsNonResident() const override { return false; }

    // Releases the bytes held and takes ownership of data (size bytes).
    void Assign(unsigned char *data, int64_t size);

    int64_t mSize;
    unsigned char *mpData; // owned, released with free

private:
    uint64_t mHeld; // bytes allocated behind mpData
};

// Sum of the block sizes; null entries are skipped.
uint64_t GetBlockListSize(const RVDataBlockList &blocks);
// Joins runs of adjacent disk extents while a joined block stays at most
// 2147483645 bytes; the run collapses into its last block.
void MergeAdjacentBlocks(RVDataBlockList &blocks);
// Cuts the list to length bytes; 0 for an empty list, else 1.
int TruncateBlockList(RVDataBlockList &blocks, uint64_t length);
// Adds amount (possibly negative) to the size of the last block.
void ExtendLastBlock(RVDataBlockList &blocks, int64_t amount);
std::ostream &PrintDataBlock(std::ostream &out, const RVCommonDataBlock &block);

#endif
