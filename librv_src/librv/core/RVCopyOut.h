// Copy-out of the ticked files of result trees into a target folder.
#ifndef RV_RVCOPYOUT_H
#define RV_RVCOPYOUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "librv_src/librv/core/RVDirTree.h"

// A ticked file that did not come out whole, or not under its own name, as
// the user is told of it.
struct RVCopyProblem {
    std::string name;   // the found name
    std::string folder; // its folder in the result tree ("/root/dir/")
    std::string reason; // why it is not whole; empty when it is
    bool incomplete = false; // kept with gaps or shorter than its size
    bool failed = false;     // not written
    bool maybeOverwritten = false; // kept, but another deleted file may have been written over it
    std::string writtenAs;         // the name kept under where its own was changed (nameChanges)
    unsigned nameChanges = 0;      // RVNameChange bits: cut to fit, or a "_" put before a leading "."
};

// The ticked files of one copy, by how they came out.
struct RVCopyCounts {
    uint64_t whole = 0;
    // Kept at their size, but marked RV_DAMAGE_MAYBE_OVERWRITTEN.
    uint64_t maybeOverwritten = 0;
    // Written with unreadable sectors as zeros, or shorter than their size.
    uint64_t incomplete = 0;
    // Not written: refused (corrupt, target on the scanned disk, target gone)
    // or failed.
    uint64_t failed = 0;
    // One entry per file kept possibly overwritten, incomplete or under a
    // cut name, and per failed file, in copy order.
    std::vector<RVCopyProblem> problems;
    // The files the scanned images miss (RVDisk::MissingImageFiles) that held
    // part of a file not copied whole, each once.
    std::vector<std::string> missingImageFiles;
    // The folder the files went to: the target, or "target (n)" where the
    // target's name was taken by something that is not a folder; empty when
    // none was made.
    std::string folder;
};

// How much of a scanned disk the target is kept off: all of it (the scans of
// whole disks), or the bytes the ticked files are read from (a partition
// scan: another partition of the same disk is a fair target). A disk that
// is an image, or lies in one, is kept off whole either way.
enum class RVTargetRule { WholeDisk, ReadExtents };

// Copies every tree in list order (RVDirTree::CopyTo) below target, one
// sub-folder per tree root, and returns the number of map entries visited.
// The target's last part is made as a folder of its own ("name (n)" where a
// link, a file or anything but a folder has the name), and every folder
// below it is made and opened relative to the one above, never through a
// link. The target is checked again for every folder opened and after
// every failed file: once the target folder has gone (it is never made
// again) or lies on what the rule keeps off, that file and all the rest
// fail. Once stop_requested (the calling job's) is set the file being
// copied is dropped after the read in progress and no further file or tree
// is started. The flag is left as it is: the rest of the job sees the stop
// too.
uint64_t CopyTreesTo(RVDirTreeList &trees, const std::string &target, RVCopyCounts &counts,
                     RVTargetRule rule = RVTargetRule::WholeDisk);
// The same with the whole-disk rule; failed, when given, receives the number
// of ticked files not copied whole (incomplete or failed).
uint64_t CopyTreesTo(RVDirTreeList &trees, const std::string &target, uint64_t *failed = nullptr);

// Writes file (not a folder) into the open folder dirfd as
// RVFileDescriptor::CopyIntoFolder does; folder is its path, ending in '/',
// for the messages. The bytes read are added to task_progress run by run,
// up to the file's Size. A stop is answered after the read in progress,
// also inside the retries of a failed read. why, when given, receives the
// reason of an incomplete or failed copy; renamed the name the file was kept
// under and how its own was changed, when it had to be cut to fit or would
// have been hidden (left as they are otherwise).
int CopyFileIntoFolderAt(RVFileDescriptor &file, int dirfd, const std::string &folder, std::string *why = nullptr,
                         RVCopyProblem *renamed = nullptr);

#endif
