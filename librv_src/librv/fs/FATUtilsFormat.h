// Format recovery's stages below the driver: the search of free space for
// traces of an old file system, the NTFS file records among those traces,
// and the FAT32 rebuild from directory heads and fragments.
#ifndef RV_FATUTILSFORMAT_H
#define RV_FATUTILSFORMAT_H

#include <cstdint>
#include <list>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/carving/RVFileType.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVFileDescriptor.h"

class RVDisk;
class RVPartition;

typedef std::list<boost::shared_ptr<RVFileType>> RVFileTypeList;

// Size of one piece of the search and of its two halves.
constexpr int TRACE_PIECE_BYTES = 1024;
constexpr int TRACE_HALF_BYTES = 512;
// Bytes read from the free space at a time.
constexpr int TRACE_READ_BYTES = 524288;

// ---- cluster trace scan (FATUtilsTrace.cpp) ----

// Reads the free space as one stream and tests every 1024-byte piece with
// the types of the list ("mft" the piece, "fatdir" and "fatseg" each half),
// appending a trace per hit to the type's found list. Unreadable sectors are
// skipped (read as zeros) and reported once at the end; a stop request is
// cleared and ends the search. Always 0.
int SearchFileTraces(RVPartition *partition, RVDisk *disk, std::list<boost::shared_ptr<RVFileDataBlock>> &freeSpace,
                     RVFileTypeList &types);
// Tests one block of size bytes with the type's first checker and files a
// trace for a hit: named extension + partition offset in hex, one extent at
// diskOffset; "fatdir" traces carry the clusters of their "." and ".."
// entries as ID and ParentID. Always 0.
int CheckFileTrace(RVDisk *disk, int size, const unsigned char *block, int64_t partitionOffset, int64_t diskOffset,
                   const boost::shared_ptr<RVFileType> &type);

// ---- NTFS file records among the traces (RVNTFSTraceRecords.cpp) ----

// Parses every "mft" trace as a record of the old volume (no mount; the
// partition's cluster size turns runs into extents) and appends the tree
// "NTFS扫描到的文件", also when empty. The number of entries in it.
int RecoverFoundMFTRecords(RVDirTreeList &results, const boost::shared_ptr<RVFoundFileList> &traces,
                           RVPartition *partition, RVDisk *disk);
// Appends one descriptor per sound, non-metadata file record in the trace's
// 1024-byte pieces. Always 0.
int ParseFileRecordsInMFTFiles(const RVFileDescriptor &trace, RVFoundFileList &out, RVPartition *partition,
                               RVDisk *disk);
// The same records found by carving instead: the whole partition (used space
// too) carved for "mft" alone in 1024-byte blocks, each carved file parsed
// into out. Every carved format is disabled afterwards. Always 0.
int CarveMFTRecords(RVFoundFileList &out, RVPartition *partition, RVDisk *disk);

// ---- FAT32 unformat (FATUtilsUnformat.cpp) ----

namespace FATUnformat {

// One guess of an old FAT volume's layout: a run of directory heads that
// agree on a cluster size, the fragments that lie in its range.
struct GuessFAT {
    RVFoundFileList heads;
    RVFoundFileList segments;
    int clusterSize = -1;
    uint64_t rangeStart = 0; // disk offsets
    uint64_t rangeEnd = 0;
    RVDirTreeList trees; // filled by ConstructDirTrees() only
};

// Resets the module state, stores the lists (at least two heads and a
// fragment list), then groups the heads into guesses, assigns the fragments
// and appends two trees per guess that rebuilds, prefixed "n# ". Always 0.
int RecoverFromDirList(const boost::shared_ptr<RVFoundFileList> &heads,
                       const boost::shared_ptr<RVFoundFileList> &segments, RVPartition *partition,
                       RVDirTreeList &results);
// The steps of RecoverFromDirList on the module state: 0, or -1 refused.
int ClusterDirs();
int ClusterDirSegs();
int ConstructDirTrees(RVDirTreeList &results);
// ConstructDirTrees into each guess's own tree list instead of one result
// list. 0, or -1 refused.
int ConstructDirTrees();

// The module state, kept until the next RecoverFromDirList.
extern int inited_;
extern std::list<boost::shared_ptr<GuessFAT>> fat_list_;
extern boost::shared_ptr<RVFoundFileList> dir_list_;
extern boost::shared_ptr<RVFoundFileList> seg_list_;
extern RVPartition *partition_;

} // namespace FATUnformat

// Rebuilds one guess through a FAT partition faked from its heads and
// appends "FAT/丢失的文件" and "FAT/文件碎片". The entries of both trees, -1
// for fewer than two heads, -2 when no layout can be derived or the
// partition's record cannot be copied (nothing appended); 0 with nothing
// appended once the job is stopped.
int UnformatFAT32(RVDirTreeList &results, RVFoundFileList &heads, RVFoundFileList &segments,
                  RVPartition *partition);

// ---- rebuilt files over a reused disk ----

// Marks (corrupted |= mark) every file of the tree with an extent that is not
// wholly inside the free space: the current file system uses those bytes.
// Holes and bytes kept in memory are not on the disk and pass.
void MarkFilesOutsideFreeSpace(RVDirTree &tree, const RVDataBlockList &freeSpace, int32_t mark);

#endif
