// Edits of an NTFS image file that a test owns, through libntfs-3g mounted
// read-write on that file (never a device): folders, files, named streams,
// sparse files, deletion and the cluster runs of a file's data.
#ifndef RV_NTFS_EDIT_SUPPORT_H
#define RV_NTFS_EDIT_SUPPORT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct _ntfs_volume;

namespace rvtest {

// One mount of the image; paths are "/"-separated from the root, names in
// UTF-8. Every call returns false / -1 on failure; the unmount at the end
// writes everything out.
class NtfsEditor {
public:
    // image holds the file system from byte 0.
    explicit NtfsEditor(const std::string &image);
    ~NtfsEditor();
    NtfsEditor(const NtfsEditor &) = delete;
    NtfsEditor &operator=(const NtfsEditor &) = delete;
    bool ok() const { return mVolume != nullptr; }

    // Record number of the new folder or file, -1 on failure. The parent
    // folder must exist.
    int64_t MakeFolder(const std::string &path);
    int64_t WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);
    // A file of size bytes that holds bytes at offset and a hole elsewhere.
    int64_t WriteSparseFile(const std::string &path, uint64_t size, uint64_t offset,
                            const std::vector<uint8_t> &bytes);
    // Writes bytes at the end of an existing file's data.
    bool Append(const std::string &path, const std::vector<uint8_t> &bytes);
    // Adds the named $DATA stream to an existing file.
    bool WriteStream(const std::string &path, const std::string &stream, const std::vector<uint8_t> &bytes);
    // Deletes a file or an empty folder: its record is marked free, its
    // clusters are freed in $Bitmap, its entry leaves the folder's index.
    bool Delete(const std::string &path);
    // Marks clusters [first, first + count) in use in $Bitmap, as a new file
    // that took them would.
    bool MarkClustersUsed(uint64_t first, uint64_t count);
    // Sets the dirty flag of $Volume, as an unclean shutdown leaves it.
    bool SetDirty();
    // (LCN, length) of each run of the file's unnamed $DATA; LCN -1 a hole.
    std::vector<std::pair<int64_t, int64_t>> Runs(const std::string &path);
    int64_t RecordOf(const std::string &path);
    uint32_t ClusterSize() const;

private:
    _ntfs_volume *mVolume = nullptr;
};

} // namespace rvtest

#endif
