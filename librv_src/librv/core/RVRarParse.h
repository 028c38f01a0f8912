// Walking the block headers of a RAR archive (format 1.5 to 4) for the names
// of its files.
//
// Block header (7 bytes, then fields of the block's type):
//   0  2  header CRC (not checked)
//   2  1  type: 0x72 marker, 0x73 archive, 0x74 file, 0x7B end of archive
//   3  2  flags
//   5  2  header size
//   7  4  added size, present with flag 0x8000 (a file's packed size, low half)
// File header:
//   26 2  name size
//   32 4  packed size, high half, present with flag 0x0100
//   32    name; at 40 with flag 0x0100
#ifndef RV_RVRARPARSE_H
#define RV_RVRARPARSE_H

#include <cstdint>
#include <list>
#include <string>

class RVFileDescriptor;

enum RarBlockKind : int {
    RAR_BLOCK_MARKER = 0,
    RAR_BLOCK_ARCHIVE = 1,
    RAR_BLOCK_FILE = 2,
    RAR_BLOCK_END = 3,
    RAR_BLOCK_OTHER = 4
};

enum RarBlockFlag : uint16_t {
    RAR_FLAG_LARGE = 0x0100,      // file header: packed and unpacked sizes have high halves
    RAR_FLAG_UNICODE = 0x0200,    // file header: name holds an encoded Unicode part after a zero
    RAR_FLAG_ADDED_SIZE = 0x8000, // the added-size field is present
};

struct RarBlockInfo {
    int Kind; // a RarBlockKind
    uint16_t Flags;
    uint64_t BlockSize; // header size plus added data; saturates at UINT64_MAX
    uint64_t NameOffset;
    uint16_t NameLength;
    std::string Name;
};

namespace RVRarParse {

// The common block header at offset; -1 for a short file or a type other
// than the four known ones (Kind is then RAR_BLOCK_OTHER).
int ParseHeadStart(RVFileDescriptor &file, uint64_t offset, RarBlockInfo *block);
// A file block at offset with its name; with readName false the name is only
// checked to lie within the file.
int ParseFileHead(RVFileDescriptor &file, uint64_t offset, RarBlockInfo *block, bool readName = true);
// Appends the names of the archive's files in block order; 0 only when the
// walk reaches the end block. Only names until their lengths sum to keepChars
// are kept; the rest of the walk still runs.
int ExtractRarNames(RVFileDescriptor &file, std::list<std::string> &names, uint64_t keepChars = UINT64_MAX);

} // namespace RVRarParse

#endif
