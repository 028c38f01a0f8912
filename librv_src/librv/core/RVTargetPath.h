// Folder operations for the copy target, and the checks that keep names read
// from a scanned disk inside the target and off the scanned device.
#ifndef RV_RVTARGETPATH_H
#define RV_RVTARGETPATH_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "disklayer/image/disk_record.h"
#include "platform/rv_platform.h"

// Paths are texts in the local 8-bit code page. File-system errors are
// reported through RVError, never thrown.

// True when anything exists at path.
bool PathExists(std::string path);
// Creates the missing folders of path; true when path is a folder afterwards.
bool CreateDirectories(std::string path);
// Removes path with everything below it.
bool RemoveAll(std::string path);

// The changes of a found name that the user is told of: cut to fit, or
// given a "_" in front where it would begin with "." and be hidden.
enum RVNameChange : unsigned { RV_NAME_KEPT = 0, RV_NAME_CUT = 1, RV_NAME_UNHIDDEN = 2 };

// One found name made safe as a single path component: separators, hidden
// characters (IsHiddenNameChar: control and format characters, line
// separators), "." and "..", empty names and Windows device names are
// replaced, a leading "." gets a "_" in front (a deleted short name such as
// "B.JPG" has lost its first letter and reads ".jpg"), and the result fits
// NAME_MAX (cut at a UTF-8 character). changes, when given, receives the
// RVNameChange bits of what was done.
std::string SafePathComponent(const std::string &name, unsigned *changes = nullptr);
// The n-th alternative of a safe name: "stem (n).ext"; the name itself for 0.
std::string NumberedName(const std::string &name, unsigned n);
// The n-th hidden name a file being written as name is held under until it
// is whole: "." + name + ".rvpart" (+ n after the first), cut to fit.
std::string TemporaryName(const std::string &name, unsigned n);

// What the file system of folder (or of its nearest existing ancestor) lives
// on (rv_platform_path_chain); false when that cannot be told whole.
bool TargetStorage(const std::string &folder, rv_device_chain &chain);

// What a copy must not write to on one scanned disk: the whole disk, or only
// the byte ranges given to Guard (the parts a partition scan reads). A file
// behind the disk (an image, the backing file of a loop device) always
// counts whole, and so does every file system mounted from it, through a
// loop device or straight from the file.
class RVScannedDisk {
public:
    explicit RVScannedDisk(const disk_record *disk);
    // False when the disk's name leads to no local device or file: no
    // target can lie on it.
    bool IsLocal() const { return mKind != Kind::None; }
    // Narrows what is kept off from the whole disk to the ranges given so
    // far (bytes from the disk's start).
    void Guard(uint64_t start, uint64_t length);
    // True when writing to a file system on target could write to what is
    // kept off, or when the scanned disk could not be told.
    bool Holds(const rv_device_chain &target) const;
    // The same for a folder (TargetStorage); also true when the folder's
    // storage cannot be told whole.
    bool HoldsFolder(const std::string &folder) const;

private:
    bool Overlaps(uint64_t start, uint64_t end) const;

    enum class Kind { None, Unknown, File, Device } mKind = Kind::None;
    std::vector<rv_file_id> mFiles;
    dev_t mDevice = 0;
    // For a scanned partition device: its disk and its place on it.
    bool mIsPartition = false;
    dev_t mParent = 0;
    uint64_t mStart = 0;
    uint64_t mLength = 0;
    // Sorted, merged; empty: the whole disk.
    mutable std::vector<std::pair<uint64_t, uint64_t>> mRanges;
    mutable bool mSorted = true;
};

// True when writing below folder would write to the device or image that
// disk reads (RVScannedDisk, guarding all of it).
bool IsOnScannedDevice(const std::string &folder, const disk_record *disk);
// The same for the part [start, start + length) of disk only: a target on
// another partition of the same disk is not on it.
bool IsOnScannedPart(const std::string &folder, const disk_record *disk, uint64_t start, uint64_t length);

#endif
