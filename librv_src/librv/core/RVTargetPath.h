// Folder operations for the copy target, and the checks that keep names read
// from a scanned disk inside the target and off the scanned device.
#ifndef RV_RVTARGETPATH_H
#define RV_RVTARGETPATH_H

#include <string>

#include "disklayer/disk_record.h"

// Paths are texts in the local 8-bit code page. File-system errors are
// reported through RVError, never thrown.

// True when anything exists at path.
bool PathExists(std::string path);
// Creates the missing folders of path; true when path is a folder afterwards.
bool CreateDirectories(std::string path);
// Removes path with everything below it.
bool RemoveAll(std::string path);

// One found name made safe as a single path component: separators, hidden
// characters (IsHiddenNameChar: control and format characters, line
// separators), "." and "..", empty names and Windows device names are
// replaced, and the result fits NAME_MAX (cut at a UTF-8 character).
std::string SafePathComponent(const std::string &name);
// The n-th alternative of a safe name: "stem (n).ext"; the name itself for 0.
std::string NumberedName(const std::string &name, unsigned n);
// True when the existing path resolves (symbolic links followed) to folder
// or to something below it.
bool IsInsideFolder(const std::string &path, const std::string &folder);

// True when writing below folder (or below its nearest existing ancestor)
// would write to the device or image that disk reads: the device chain of
// the folder's file system (rv_platform_device_chain) holds the disk's
// device or image file. Also true when that chain cannot be walked whole.
bool IsOnScannedDevice(const std::string &folder, const disk_record *disk);

#endif
