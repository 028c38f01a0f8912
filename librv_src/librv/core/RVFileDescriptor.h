// One found file or folder: identity, name, size, times, marks and the data
// blocks that hold its contents on the scanned disk.
#ifndef RV_RVFILEDESCRIPTOR_H
#define RV_RVFILEDESCRIPTOR_H

#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVSharedPath.h"

class RVDisk;
class RVNTFSMFTRecord;

// Why a found file cannot be copied out whole: the bits of Corrupted. The FAT
// readers mark every fault they find with RV_DAMAGE_CLUSTERS_TAKEN, but a
// deleted file whose clusters a later deleted file took with
// RV_DAMAGE_OVERWRITTEN. RV_DAMAGE_MAYBE_OVERWRITTEN alone does not keep a
// file from the copy: only a guess says another file was written there; nor
// does RV_DAMAGE_REST_UNREADABLE or RV_DAMAGE_END_MISSING: what was found is
// the file's start.
enum RVDamageMark : int32_t {
    RV_DAMAGE_CLUSTERS_TAKEN = 1, // FAT: its clusters hold another file, or its entry points at none
    RV_DAMAGE_ENCRYPTED = 2,      // encrypted data
    RV_DAMAGE_ELSEWHERE = 4,      // runs kept in other MFT records
    RV_DAMAGE_CUT_SHORT = 8,      // the runs found cover less than the data
    RV_DAMAGE_OUTSIDE = 16,       // a run lies outside the volume
    RV_DAMAGE_OVERWRITTEN = 32,   // deleted, and its clusters were used again
    RV_DAMAGE_COMPRESSED = 64,    // compressed clusters, not expanded here
    RV_DAMAGE_MAYBE_OVERWRITTEN = 128, // deleted, and another deleted file may have been written over it
    RV_DAMAGE_REST_UNREADABLE = 256,   // carved: it ends where the disk stopped giving its bytes
    RV_DAMAGE_END_MISSING = 512        // carved: its data breaks off before its format's end marker
};

// The marks that leave a file to the copy, which tells what they mean.
const int32_t RV_DAMAGE_COPIED_ANYWAY =
    RV_DAMAGE_MAYBE_OVERWRITTEN | RV_DAMAGE_REST_UNREADABLE | RV_DAMAGE_END_MISSING;

// A mark of a carved file that holds only its start, and what it lacks.
struct RVStartOnlyMark {
    int32_t mark;
    const char *lacks;
};
const RVStartOnlyMark RV_START_ONLY_MARKS[] = {
    {RV_DAMAGE_REST_UNREADABLE, "其余数据所在的扇区无法读取"},
    {RV_DAMAGE_END_MISSING, "数据在此中断，缺少文件的结尾"},
};

// Fixed offset added to file times for display: eight hours.
uint32_t GetTimeZoneOffset();

// What a copy of one file gives. A copy stopped inside the file keeps
// nothing of it.
enum RVCopyResult { RVCopyFailed = -1, RVCopyWhole = 0, RVCopyIncomplete = 1, RVCopyStopped = 2 };

class RVFileDescriptor {
public:
    RVFileDescriptor();
    // From a parsed MFT record; partition offset and disk are not needed since
    // the record's blocks carry both. Defined together with RVNTFSMFTRecord.
    RVFileDescriptor(const boost::shared_ptr<RVNTFSMFTRecord> &record, int64_t partitionOffset,
                     RVDisk *disk);
    // Field by field; the last-access time is not kept, the blocks are shared.
    RVFileDescriptor(int64_t id, int64_t parentId, bool isDirectory, const std::string &name,
                     int64_t size, int32_t modifyTime, int32_t createTime, int32_t accessTime,
                     bool selected, const RVDataBlockList &blocks, bool isDeleted);

    // Guarded read of size bytes at offset in the file: -1 for a null buffer
    // or a range outside the blocks; otherwise the bytes delivered before a
    // block fell short (size when none did).
    int ReadData(char *buffer, int64_t offset, int64_t size);
    // Unguarded read for callers that checked the range against Size: a range
    // past the blocks leaves the rest of the buffer untouched.
    int ReadData(unsigned char *buffer, int64_t offset, int64_t size);

    // Adds an extent; joins it to the last block when that one ends where it
    // begins. Size grows by the extent's size. Always 0.
    int AddDataBlock(const RVCommonDataBlock &block);
    int AddDataBlock(int64_t diskOffset, int64_t size, RVDisk *disk);
    // Shortens the last block; 0, or -1 when the cut reaches past it.
    int TruncateTo(int64_t newSize);

    uint64_t GetSize() const; // sum of the blocks
    // Bytes of the blocks that lie where the disk's image holds nothing
    // (RVDisk::BytesNotHeld): they cannot be read. missing, when given,
    // receives the files the first such image misses (RVDisk::
    // MissingImageFiles), when it names them.
    uint64_t GetBytesNotInImage(std::string *missing = nullptr) const;
    // Disk offset of the first block; all bits set for an empty list.
    uint64_t GetFirstBlockOffsetOnDiks() const;
    // Disk offset of the given byte of the file, -1 when it has none.
    int64_t GetFirstBlockOffsetOnDiks(const int64_t &offset) const;

    std::string GetSizeText() const;
    std::string GetExtension() const;
    std::string GetTimeText() const;
    std::string GetPreviewText(int unused) const;
    void RemoveDuplicateChildren();
    std::list<RVFileDescriptor *> GetChildren() const;

    // Writes the node below the target folder, which is made when missing (a
    // "/" is appended to the caller's text when missing). An RVCopyResult.
    int copy(std::string &target);
    // Writes the file into the existing folder, which is never made: under a
    // hidden temporary name first, then renamed to its own name (or
    // "name (n)"), never replacing a file. Sectors that cannot be read are
    // written as zeros and the copy counts as incomplete, as does a file
    // whose blocks end before its size; a file of which nothing could be
    // read, a corrupt node and a failed write leave nothing behind. A copy
    // that writes the file removes the hidden name an ended copy of it left.
    int CopyIntoFolder(const std::string &folder);

    static std::ostream &Print(std::ostream &out, const RVFileDescriptor &file);

    // Whether a damage mark keeps the file from the copy: any but those of
    // RV_DAMAGE_COPIED_ANYWAY.
    bool IsWithheld() const { return (Corrupted & ~RV_DAMAGE_COPIED_ANYWAY) != 0; }

    int64_t ID;
    int64_t ParentID;
    RVFileDescriptor *Parent; // not owned
    std::list<RVFileDescriptor *> Children; // not owned
    RVDataBlockList DataBlocks;
    bool IsDirectory;
    std::string Name;
    int64_t Size;
    int32_t ModifyTime;
    int32_t CreateTime;
    bool Selected;
    RVSharedPath TreePath; // shared by the children of one folder
    bool IsDeleted;
    RVIDPath IDPath;       // the folder's text, shared, and the node's ID
    int32_t Corrupted; // RVDamageMark bits; 0 when whole
};

#endif
