// NTFS volumes with chosen folders and files, written through libntfs-3g
// on the image file, and the engine's libntfs device over a disk record.
#ifndef RV_NTFS_IMAGE_SUPPORT_H
#define RV_NTFS_IMAGE_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disklayer/fs/ntfs_device.h"
#include "disklayer/image/part_record.h"

namespace rvtest {

// One item of a fixture volume; path is "/"-separated below the root, and a
// folder's parents come before it.
struct NtfsTreeEntry {
    std::string path;
    bool folder;
    size_t size; // bytes of a file: pattern_bytes(size, seed)
    uint32_t seed;
};

std::vector<uint8_t> ntfs_entry_content(const NtfsTreeEntry &entry);

// Runs after the entries are written, on the read-write mount of the image.
typedef std::function<bool(ntfs_volume *vol)> NtfsImageEdit;

// Writes an mkntfs file system of fs_bytes at path holding entries (in a
// child process, so that libntfs's read-write state stays out of the test);
// false when mkntfs is missing or anything fails.
bool make_ntfs_tree(const std::string &path, uint64_t fs_bytes, uint32_t cluster, const std::string &label,
                    const std::vector<NtfsTreeEntry> &entries, const NtfsImageEdit &edit = NtfsImageEdit());

// The inode of path on a mounted volume (NULL when it is missing).
ntfs_inode *ntfs_open_path(ntfs_volume *vol, const std::string &path);

// A libntfs device named "/" over ntfs_device_scoutell_io_ops for part of
// disk. The device is freed here unless release() handed it to a volume
// (ntfs_umount frees it then); the private record lives as long as this.
class EngineDevice {
public:
    EngineDevice(disk_record *disk, uint64_t part_offset, uint64_t part_size);
    ~EngineDevice();
    EngineDevice(const EngineDevice &) = delete;
    EngineDevice &operator=(const EngineDevice &) = delete;
    struct ntfs_device *get() const { return mDevice; }
    struct ntfs_device *release();

private:
    part_record mPart;
    ntfs_device_data mData;
    struct ntfs_device *mDevice;
};

} // namespace rvtest

#endif
