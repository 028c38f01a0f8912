// The FAT recovery routines: cluster chains as extents, directory entries
// as found files and folders, the directory walk with its repairs, the
// parameter guessing of formatted or lost partitions and the search for
// directory clusters in free space. All run on the scan thread and keep no
// state between calls, apart from the synthetic-ID counter of RVDirTree.h.
#ifndef RV_FATUTILS_H
#define RV_FATUTILS_H

#include <cstdint>
#include <list>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/carving/RVFileType.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/fs/RVDirEntry.h"
#include "librv_src/librv/fs/RVFATPartition.h"

namespace FATUtils {

// The lists handed between the routines; null stands for a list not made yet.
typedef boost::shared_ptr<RVFoundFileList> FileList;
typedef std::list<boost::shared_ptr<RVFileType>> FileTypeList;

// Duplicate resolution modes of RemoveDuplicates.
enum DuplicateMode { DUPLICATES_ACROSS_FOLDERS = 0, DUPLICATES_IN_FOLDER = 1 };

// ---- directory entries (RVDirEntry.cpp) ----

// Every entry group of size bytes of directory entries, up to the first
// all-zero entry. table is filled (made when null) and handed back: the
// result takes it over and table is left empty. A null buffer or a size that
// is no multiple of 32 gives table unchanged.
RVDirEntriesTablePtr ReadEntriesTable(const uint8_t *buffer, uint64_t size, RVDirEntriesTablePtr &table);

// ---- the partition's own folders (RVFATPartition.cpp) ----

// The root folder "FAT_ROOT", ID 0: on FAT32 the extents of the root cluster
// chain, on FAT16 the fixed root area, otherwise no extents.
boost::shared_ptr<RVFileDescriptor> GetRootDirectory(RVFATPartition &partition);
// The first live recycle folder among the root's items, or null.
boost::shared_ptr<RVFileDescriptor> GetRecycleBinFolder(RVFATPartition &partition);
// A live folder named "$RECYCLE.BIN" or "RECYCLER" in any letter case.
bool IsRecycleBinFolder(const boost::shared_ptr<RVFileDescriptor> &file);

// ---- cluster chains and descriptors (FATUtilsChain.cpp) ----

// Appends one extent per cluster of the chain from firstCluster. The chain
// ends at an end-of-chain, free, bad or reserved entry, at a cluster number
// outside the partition, and at a cluster it has visited already. First
// clusters 0 and 1 and a null list are refused (level 4).
void GenerateBlockList(uint32_t firstCluster, RVFATPartition &partition, RVDataBlockList *blocks);
// The same chain with consecutive clusters joined into one extent, as
// MergeAdjacentBlocks would join them. It also ends at an entry that no FAT
// copy gives; cut, when given, tells whether it did.
void GenerateBlockRuns(uint32_t firstCluster, RVFATPartition &partition, RVDataBlockList *blocks,
                       bool *cut = nullptr);
// Start of the data area (bytes from the partition start) that puts the
// directory head, whose ID is the cluster its "." entry names, where it was
// found; 0 when bytesPerCluster < 512, the ID is 0 or the head has no extent.
uint64_t CalcDataStart(uint64_t partitionOffset, const boost::shared_ptr<RVFileDescriptor> &head,
                       int bytesPerCluster);
// Whether the first 64 bytes of the folder's first extent are a "." and a
// ".." entry (the "fatdir" check). No extents: false.
bool IsBlockValidDir(const RVFileDescriptor &folder);
// The file or folder of one group (long-name entries, then the short entry),
// or null for a malformed group, a file with no size or cluster, and
// "System Volume Information". Files get their chain cut or extended to
// their size; a folder whose cluster holds no directory loses its extents
// and is marked corrupted.
boost::shared_ptr<RVFileDescriptor> GenerateFileDescriptor(const RVDirEntryGroupPtr &group,
                                                           RVFATPartition &partition, int64_t parentId);
// Appends the descriptors of every group of table to list (made when null)
// and hands the list back; list is left empty. An empty table gives list
// unchanged.
FileList GenerateFileList(const RVDirEntriesTablePtr &table, RVFATPartition &partition, FileList &list,
                          int64_t parentId);
// GenerateFileDescriptor of the group of count entries at raw (long-name
// entries, then the short entry), made from the bytes without entry objects.
boost::shared_ptr<RVFileDescriptor> DescribeEntryGroup(const uint8_t *raw, int count, RVFATPartition &partition,
                                                       int64_t parentId);
// GenerateFileList of the table ReadEntriesTable makes of size bytes at
// buffer, with the same messages, made without the table.
FileList ReadEntryItems(const uint8_t *buffer, uint64_t size, RVFATPartition &partition, FileList &list,
                        int64_t parentId);

// ---- directory walk (FATUtilsWalk.cpp) ----

// Appends the items of folder to out (made when null) and returns it; with
// recursive the subtrees follow, each folder's items before those of its
// subfolders. Every item gets the folder's ID as ParentID and the folder as
// Parent; the folder's Selected mark tells whether a deleted item lies below
// it. With deletedOnly a live folder without deleted items contributes
// nothing. A folder whose ID is already on the path from the start is not
// read again.
FileList ReadDirectory(const boost::shared_ptr<RVFileDescriptor> &folder, RVFATPartition &partition,
                       bool recursive, bool deletedOnly, FileList out);
// A deleted, corrupted folder with an ID of at most 65536 on FAT32: finds
// its data at ID + k * 65536 by its "." creation time and ".." cluster and
// mends ID and extents. 0 when searched (found or not), -1 when it does not
// qualify.
int FixCorruptedDir(RVFATPartition &partition, const boost::shared_ptr<RVFileDescriptor> &file);
// Sorts list by ID (stable) and resolves items that share one. A folder that
// gets a new ID takes the items whose Parent it is along (their ParentID
// follows). Parent links of the list's items are cleared afterwards.
void RemoveDuplicates(RVFoundFileList &list, int mode);
// The whole tree from the root, live and deleted items with their marks,
// duplicates resolved across folders. 0, or -1 without a root (out
// untouched).
int FindFAT32DeletedFiles(RVFATPartition &partition, FileList &out);
// The deleted items below the recycle folder and the folders leading to
// them; null without a recycle folder.
FileList ReadRecycleBin(RVFATPartition &partition);

// ---- parameter guessing and lost partitions ----

// Cluster size from at least two directory heads of equal size: the span of
// their disk offsets over the span of their cluster numbers. -1 too few heads
// or no legal size, -2 a head of size 0 or of another size, -3 a head that is
// no directory head.
int CalcClusterFromDirs(const RVFoundFileList &heads);
// Sets up partition from the heads: cluster size, data start, one cluster
// per chain (fatUsable 0), every cluster free. 0, or -1.
int FakeFATPart(const RVFoundFileList &heads, RVFATPartition &partition);
// The same with the heads searched in the whole partition in 512-byte chunks.
int FakeFATPart(RVFATPartition &partition);
// Reads the found partition's tree (and, on small partitions whose tree is
// empty, its directory fragments) into two trees appended to out. Deleted
// files whose clusters the volume's FAT gives to others are marked
// corrupted, also those whose guessed run is cut short by such a cluster.
// 0, or -1 with nothing appended.
int PartRecoverFAT32(RVFATPartition &partition, RVDirTreeList &out);

// ---- deleted entries over one another (FATUtilsClaims.cpp) ----

// Deleted entries of the trees (one scan of partition) that claim the same
// clusters cannot all be whole: the one written later (write time, then
// creation time) owns them, and the files among the others are marked
// RV_DAMAGE_OVERWRITTEN. An entry claims the free clusters of its extents
// and, when these hold less than its size, as many free clusters after its
// last extent as the rest needs, clusters in use passed over: where FAT puts
// the rest of a file. Where the file's own type check (RVFileType of its
// extension, for files of up to 64 MiB) finds damage inside that guessed
// run, the guess ends at the damaged cluster. With no order known (the same
// times), an extent is evidence only of its first cluster: an entry whose
// first cluster lies in the extents of others of its time, and is the
// first cluster of no other, keeps it, and the others lose it and all they
// claim after it (their files marked overwritten). Such an entry is offered
// up to where it loses a cluster in turn (its extents end there, and the
// copy tells it incomplete), and where its type's check finds damage after
// its first cluster, up to the damaged cluster. Otherwise the files whose
// extents another entry's extents claim are marked overwritten; those that
// only another's guess claims are marked RV_DAMAGE_MAYBE_OVERWRITTEN and
// stay for the copy. A file is not marked for its guessed rest alone. An
// entry listed in two trees is one entry.
void MarkFilesTakenByLaterOnes(const std::vector<RVDirTree *> &trees, RVFATPartition &partition);

// ---- directory fragments ----

// Tests every whole chunk of space with checker 1 of each type ("fatdir",
// "fatseg", at most two) and appends a descriptor per hit to the type's
// found-file list; stops after headLimit "fatdir" hits when headLimit > 0,
// and on a stop request. 0, or -1 on bad arguments.
int ScanDataSegments(RVFATPartition &partition, const RVDataBlockList &space, int chunkSize,
                     const FileTypeList &types, int headLimit);
// The files of each fragment under a "SEGDIR_n" folder with parent ID
// parentId, appended to out; subfolders read when readSubfolders. 0, or -1
// for no fragments or no out list.
int SegsToFiles(RVFATPartition &partition, const RVFoundFileList &segments, int64_t parentId,
                const FileList &out, bool readSubfolders);
// Extends sector-sized heads and fragments to their cluster and drops the
// fragments inside them. 0, or -1 when both lists are empty.
int MergeDirSectors(RVFATPartition &partition, RVFoundFileList &heads, RVFoundFileList &segments);
// The directory fragments in the partition's free space as files under
// "SEGDIR_" folders, appended to out (made when null). 0.
int UndeleteFAT32Dirs(RVFATPartition &partition, FileList &out);

} // namespace FATUtils

// Other spellings of the routines' name.
namespace FATUTils = FATUtils;
namespace RVFATUtils = FATUtils;
namespace RVFAUtils = FATUtils;

#endif
