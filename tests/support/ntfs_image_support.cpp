/*
 * Fills a fresh mkntfs image with folders and files, and wraps a disk record as a libntfs device.
 * make_ntfs_tree formats the image and then forks; the child mounts it, writes the entries in
 * order, runs the optional edit and unmounts, and its exit code is the only thing that comes back.
 * EngineDevice is separate from that path and serves reading through the engine's own device
 * operations.
 */
#include "tests/support/ntfs_image_support.h"

#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/ntfs_support.h"
#include "tests/support/test_support.h"

namespace rvtest {

std::vector<uint8_t> ntfs_entry_content(const NtfsTreeEntry &entry)
{
    return pattern_bytes(entry.size, entry.seed);
}

ntfs_inode *ntfs_open_path(ntfs_volume *vol, const std::string &path)
{
    return ntfs_pathname_to_inode(vol, nullptr, path.c_str());
}

namespace {

bool write_entry(ntfs_volume *vol, const NtfsTreeEntry &entry)
{
    const size_t slash = entry.path.rfind('/');
    // An entry path has no leading slash: "a/b" gives the folder "/a" and the name "b", and "a"
    // gives "/" and "a".
    const std::string parent = slash == std::string::npos ? "/" : "/" + entry.path.substr(0, slash);
    const std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    ntfs_inode *dir = ntfs_open_path(vol, parent);
    if (dir == nullptr)
        return false;
    ntfschar *uname = nullptr;
    const int len = ntfs_mbstoucs(name.c_str(), &uname);
    ntfs_inode *ni = len > 0 ? ntfs_create(dir, const_cpu_to_le32(0), uname, static_cast<u8>(len),
                                           entry.folder ? S_IFDIR : S_IFREG)
                             : nullptr;
    free(uname);
    bool ok = ni != nullptr;
    if (ok && !entry.folder && entry.size > 0) {
        const std::vector<uint8_t> data = ntfs_entry_content(entry);
        ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
        ok = na != nullptr && ntfs_attr_pwrite(na, 0, static_cast<s64>(data.size()), data.data()) ==
                                  static_cast<s64>(data.size());
        if (na != nullptr)
            ntfs_attr_close(na);
    }
    // libntfs refuses to close a file while its folder is open.
    ok = ntfs_inode_close(dir) == 0 && ok;
    // The close stands before "&& ok" so that it also runs when an earlier step failed.
    return (ni == nullptr || ntfs_inode_close(ni) == 0) && ok;
}

bool populate(const std::string &path, const std::vector<NtfsTreeEntry> &entries, const NtfsImageEdit &edit)
{
    ntfs_log_set_handler(ntfs_log_handler_null);
    ntfs_volume *vol = ntfs_mount(path.c_str(), 0);
    if (vol == nullptr)
        return false;
    bool ok = true;
    // After the first failure the remaining entries are skipped, but the volume is still unmounted
    // below.
    for (const auto &entry : entries)
        ok = ok && write_entry(vol, entry);
    if (ok && edit)
        ok = edit(vol);
    return ntfs_umount(vol, FALSE) == 0 && ok;
}

} // namespace

bool make_ntfs_tree(const std::string &path, uint64_t fs_bytes, uint32_t cluster, const std::string &label,
                    const std::vector<NtfsTreeEntry> &entries, const NtfsImageEdit &edit)
{
    if (!make_ntfs_image(path, NtfsImageLayout{fs_bytes, cluster, label, 0, 0, 0}))
        return false;
    // Pending stdio output is flushed first, or the child would inherit a copy of it and could
    // print it twice.
    fflush(nullptr);
    const pid_t child = fork();
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // process.
    if (child == 0)
        _exit(populate(path, entries, edit) ? 0 : 1);
    int status = 0;
    // A child that was killed by a signal counts as a failure too.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

EngineDevice::EngineDevice(disk_record *disk, uint64_t part_offset, uint64_t part_size)
{
    memset(&mPart, 0, sizeof mPart);
    mPart.part_offset = part_offset;
    mPart.part_size = part_size;
    // The device points to mData and mData points to mPart, so the object must stay in place while
    // the device is used, even after release().
    mData = ntfs_device_data{disk, &mPart, 0, {}};
    mDevice = ntfs_device_alloc("/", 0, &ntfs_device_scoutell_io_ops, &mData);
}

EngineDevice::~EngineDevice()
{
    if (mDevice != nullptr)
        ntfs_device_free(mDevice);
}

// Clearing mDevice keeps the destructor from freeing a device that the volume now owns.
struct ntfs_device *EngineDevice::release()
{
    struct ntfs_device *device = mDevice;
    mDevice = nullptr;
    return device;
}

} // namespace rvtest
