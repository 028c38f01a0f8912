/*
 * Steps through a RAR file from block to block, using each header's sizes to find the next one,
 * and gathers file names without unpacking anything. ExtractRarNames drives the walk;
 * ParseHeadStart supplies kind, flags and total size, and ParseFileHead adds the name for file
 * blocks. All three share one RarBlockInfo, refilled at each block. Names found before a failure
 * stay in the caller's list, so the return code must be checked.
 */
#include "librv_src/librv/core/RVRarParse.h"

#include "base/RVError.h"
#include "disklayer/image/le.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPreviewSupport.h"

namespace {

enum RarType : uint8_t { RAR_TYPE_MARKER = 0x72, RAR_TYPE_ARCHIVE = 0x73, RAR_TYPE_FILE = 0x74, RAR_TYPE_END = 0x7B };

// Byte offsets from the start of a block. Two fields share 32 because the large flag puts the high
// size halves there and moves the name to 40.
enum HeaderField : size_t {
    HEAD_TYPE = 2,
    HEAD_FLAGS = 3,
    HEAD_SIZE = 5,
    HEAD_ADDED_SIZE = 7,
    FILE_NAME_SIZE = 26,
    FILE_HIGH_PACKED_SIZE = 32,
    FILE_NAME = 32,
    FILE_NAME_LARGE = 40
};

// Bytes needed from the block's start to cover each group of fields, such as 7 + 4 = 11 for the
// added size and 32 + 4 = 36 for the high packed size.
const uint64_t kBaseHeaderSize = 7;
const uint64_t kAddedSizeEnd = 11;
const uint64_t kHighPackedSizeEnd = 36;
const uint64_t kFileHeaderSize = 32;

int KindOfType(uint8_t type)
{
    switch (type) {
    case RAR_TYPE_MARKER:
        return RAR_BLOCK_MARKER;
    case RAR_TYPE_ARCHIVE:
        return RAR_BLOCK_ARCHIVE;
    case RAR_TYPE_FILE:
        return RAR_BLOCK_FILE;
    case RAR_TYPE_END:
        return RAR_BLOCK_END;
    default:
        return RAR_BLOCK_OTHER;
    }
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace

int RVRarParse::ParseHeadStart(RVFileDescriptor &file, uint64_t offset, RarBlockInfo *block)
{
    const uint64_t size = file.GetSize();
    // Sized for the longest of the three reads; each one starts again at offset, so the field
    // offsets stay valid.
    uint8_t head[kHighPackedSizeEnd];
    if (block == nullptr || !RangeInFile(offset, kBaseHeaderSize, size) ||
        !ReadExact(file, offset, head, kBaseHeaderSize)) {
        LogAtLevel4(">>> RVRarParse::ParseHeadStart: invalid input.");
        return -1;
    }
    block->Kind = KindOfType(head[HEAD_TYPE]);
    if (block->Kind == RAR_BLOCK_OTHER)
        return -1;
    block->Flags = le16(head + HEAD_FLAGS);
    block->BlockSize = le16(head + HEAD_SIZE);
    if (block->Flags & RAR_FLAG_ADDED_SIZE) {
        if (!RangeInFile(offset, kAddedSizeEnd, size) || !ReadExact(file, offset, head, kAddedSizeEnd)) {
            LogAtLevel4(">>> RVRarParse::ParseHeadStart: file currupted.");
            return -1;
        }
        // A 16-bit and a 32-bit value cannot overflow the 64-bit sum.
        block->BlockSize += le32(head + HEAD_ADDED_SIZE);
    }
    if (block->Kind == RAR_BLOCK_FILE && (block->Flags & RAR_FLAG_LARGE)) {
        if (!RangeInFile(offset, kHighPackedSizeEnd, size) || !ReadExact(file, offset, head, kHighPackedSizeEnd)) {
            LogAtLevel4(">>> RVRarParse::ParseHeadStart: file currupted.");
            return -1;
        }
        // The high half counts units of 4 GiB: header size 50, low half 100 and high half 1 give
        // 4294967446. This sum can overflow, hence the saturation.
        block->BlockSize =
            SaturatingAdd(block->BlockSize, static_cast<uint64_t>(le32(head + FILE_HIGH_PACKED_SIZE)) << 32);
    }
    return 0;
}

int RVRarParse::ParseFileHead(RVFileDescriptor &file, uint64_t offset, RarBlockInfo *block, bool readName)
{
    const uint64_t size = file.GetSize();
    uint8_t head[kFileHeaderSize];
    if (block == nullptr || !RangeInFile(offset, kFileHeaderSize, size) ||
        !ReadExact(file, offset, head, kFileHeaderSize)) {
        LogAtLevel4(">>> RVRarParse::ParseFileHead: invalid input.");
        return -1;
    }
    // This must come before the name fields are used, because it fills the flags that decide where
    // the name starts.
    if (ParseHeadStart(file, offset, block) != 0 || block->Kind != RAR_BLOCK_FILE) {
        LogAtLevel4(">>> RVRarParse::ParseFileHead: not a valid file head.");
        return -1;
    }
    block->NameLength = le16(head + FILE_NAME_SIZE);
    // For a block at 20, the name starts at 52, or at 60 with the large flag.
    block->NameOffset = offset + ((block->Flags & RAR_FLAG_LARGE) ? FILE_NAME_LARGE : FILE_NAME);
    block->Name.clear();
    if (!RangeInFile(block->NameOffset, block->NameLength, size)) {
        LogAtLevel4(">>> RVRarParse::ParseFileHead: file corrupted.");
        return -1;
    }
    if (!readName)
        return 0;
    // The length comes from a 16-bit field, so at most 65535 bytes are allocated.
    block->Name.assign(block->NameLength, '\0');
    if (!ReadExact(file, block->NameOffset, &block->Name[0], block->NameLength)) {
        LogAtLevel4(">>> RVRarParse::ParseFileHead: file corrupted.");
        block->Name.clear();
        return -1;
    }
    // The local code-page name comes first; the encoded Unicode part is dropped.
    if (block->Flags & RAR_FLAG_UNICODE) {
        const std::string::size_type zero = block->Name.find('\0');
        if (zero != std::string::npos)
            block->Name.resize(zero);
    }
    return 0;
}

int RVRarParse::ExtractRarNames(RVFileDescriptor &file, std::list<std::string> &names, uint64_t keepChars)
{
    if (UpperCaseExtension(file) != "RAR") {
        LogAtLevel4(">>> RVRarParse::ExtractRarNames: invalid output.");
        return -1;
    }
    uint64_t pos = 0;
    uint64_t kept = 0;
    RarBlockInfo block = {};
    for (;;) {
        if (ParseHeadStart(file, pos, &block) != 0) {
            LogAtLevel4(">>> RVRarParse::ExtractRarNames: parse head start failed.");
            return -1;
        }
        // The marker is required only at position 0, which rejects files that merely carry the
        // extension.
        if (pos == 0 && block.Kind != RAR_BLOCK_MARKER) {
            LogAtLevel4(">>> RVRarParse::ExtractRarNames: first block should be mark block.");
            return -1;
        }
        if (block.Kind == RAR_BLOCK_FILE) {
            // A bad file header costs only its own name: BlockSize is already set from the common
            // header, so the walk can still step over the block.
            if (ParseFileHead(file, pos, &block, kept < keepChars) != 0) {
                LogAtLevel4(">>> RVRarParse::ExtractRarNames: parse file head failed, skip.");
            } else if (kept < keepChars) {
                // With keepChars 10 and names of 6, 7 and 3 bytes, the first two are kept whole
                // and the third is only range-checked.
                kept += block.Name.size();
                names.push_back(block.Name);
            }
        }
        if (block.Kind == RAR_BLOCK_END)
            return 0;
        // A block that does not move the walk forward would be read again
        // and again.
        if (block.BlockSize == 0 || block.BlockSize > UINT64_MAX - pos) {
            LogAtLevel4(">>> RVRarParse::ExtractRarNames: block does not advance, walk stopped.");
            return -1;
        }
        // The new position may lie past the end of the file; the next ParseHeadStart then fails,
        // so an archive without an end block returns -1.
        pos += block.BlockSize;
    }
}
