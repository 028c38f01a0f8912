/*
 * Changes an NTFS image through one libntfs-3g mount that the constructor opens and the destructor
 * closes. Calls that take a path look its inode up anew and have it closed before they return, so
 * no inode is carried from one call to the next. New files and folders go through Create, which
 * leaves the open inode to its caller, and data goes through Write. After a failed mount mVolume
 * stays null, and each call then gives its failure value.
 */
#include "tests/support/ntfs_edit_support.h"

#include <cstdlib>
#include <sys/stat.h>
// gcc says it builds with AddressSanitizer by __SANITIZE_ADDRESS__, clang
// by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define RV_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RV_LEAK_CHECK 1
#endif
#endif
#ifdef RV_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include "disklayer/fs/ntfs3g.h"

namespace rvtest {

namespace {

// libntfs-3g's read-write mount keeps some inodes that a deletion opened past
// the unmount. Only the tests write a volume: what the editor allocates is
// left out of the leak check, the engine's own allocations are not.
class NoLeakCheck {
public:
#ifdef RV_LEAK_CHECK
    // LeakSanitizer lets these pairs nest, which WriteFile relies on: it holds one guard while
    // WriteSparseFile takes another, and checking resumes only when the outer one ends.
    NoLeakCheck() { __lsan_disable(); }
    ~NoLeakCheck() { __lsan_enable(); }
#else
    // The deleted copy constructor below suppresses the implicit default one, so without this line
    // a plain "NoLeakCheck quiet;" would not compile.
    NoLeakCheck() {}
#endif
    NoLeakCheck(const NoLeakCheck &) = delete;
    NoLeakCheck &operator=(const NoLeakCheck &) = delete;
};

// The name as NTFS characters; empty on failure.
std::vector<ntfschar> ToNtfs(const std::string &name)
{
    // With a null pointer ntfs_mbstoucs allocates the result itself, so it is copied into the
    // vector and freed here.
    ntfschar *out = nullptr;
    const int n = ntfs_mbstoucs(name.c_str(), &out);
    std::vector<ntfschar> result;
    if (n > 0)
        result.assign(out, out + n);
    free(out);
    return result;
}

// Cuts at the last slash: "/a/b" gives "/a" and "b", while "/a" and "a" both give "/" and "a". A
// path ending in a slash gives an empty leaf, which Create and Delete reject because ToNtfs
// returns nothing for it.
void Split(const std::string &path, std::string &parent, std::string &leaf)
{
    const size_t slash = path.rfind('/');
    parent = slash == std::string::npos ? "/" : path.substr(0, slash);
    if (parent.empty())
        parent = "/";
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

// True only when all of bytes went in, so a short write is a failure. The stream must exist, as
// ntfs_attr_open does not create it. Empty bytes succeed without a write once the stream has
// opened.
bool Write(ntfs_inode *ni, ntfschar *stream, int streamLength, uint64_t offset, const std::vector<uint8_t> &bytes)
{
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, stream, static_cast<u32>(streamLength));
    if (na == nullptr)
        return false;
    const s64 n = bytes.empty() ? 0
                                : ntfs_attr_pwrite(na, static_cast<s64>(offset), static_cast<s64>(bytes.size()),
                                                   bytes.data());
    ntfs_attr_close(na);
    return n == static_cast<s64>(bytes.size());
}

} // namespace

NtfsEditor::NtfsEditor(const std::string &image)
{
    NoLeakCheck quiet;
    mVolume = ntfs_mount(image.c_str(), NTFS_MNT_NONE);
}

NtfsEditor::~NtfsEditor()
{
    NoLeakCheck quiet;
    if (mVolume != nullptr)
        ntfs_umount(mVolume, FALSE);
}

uint32_t NtfsEditor::ClusterSize() const
{
    NoLeakCheck quiet;
    return mVolume != nullptr ? mVolume->cluster_size : 0;
}

int64_t NtfsEditor::RecordOf(const std::string &path)
{
    NoLeakCheck quiet;
    if (mVolume == nullptr)
        return -1;
    ntfs_inode *ni = ntfs_pathname_to_inode(mVolume, nullptr, path.c_str());
    if (ni == nullptr)
        return -1;
    const int64_t n = static_cast<int64_t>(ni->mft_no);
    ntfs_inode_close(ni);
    return n;
}

// On success *made is an open inode that the caller must close; on failure it is null and the
// result is -1.
static int64_t Create(ntfs_volume *vol, const std::string &path, mode_t type, ntfs_inode **made)
{
    *made = nullptr;
    if (vol == nullptr)
        return -1;
    std::string parent, leaf;
    Split(path, parent, leaf);
    std::vector<ntfschar> name = ToNtfs(leaf);
    ntfs_inode *dir = ntfs_pathname_to_inode(vol, nullptr, parent.c_str());
    if (dir == nullptr || name.empty()) {
        if (dir != nullptr)
            ntfs_inode_close(dir);
        return -1;
    }
    ntfs_inode *ni = ntfs_create(dir, const_cpu_to_le32(0), name.data(), static_cast<u8>(name.size()), type);
    // The folder is closed here because libntfs wants it closed before the file that the caller
    // closes later.
    ntfs_inode_close(dir);
    if (ni == nullptr)
        return -1;
    *made = ni;
    return static_cast<int64_t>(ni->mft_no);
}

int64_t NtfsEditor::MakeFolder(const std::string &path)
{
    NoLeakCheck quiet;
    ntfs_inode *ni;
    const int64_t n = Create(mVolume, path, S_IFDIR, &ni);
    if (ni != nullptr)
        ntfs_inode_close(ni);
    return n;
}

// The bytes go in first and the size is raised afterwards. With size 1048576 and 4096 bytes at
// offset 65536, the write ends at 69632 and the truncate call then extends the file to 1048576. A
// size at or below the end of the bytes changes nothing, which is the case WriteFile uses. A
// failure after Create returns -1 but leaves the new file in the volume.
int64_t NtfsEditor::WriteSparseFile(const std::string &path, uint64_t size, uint64_t offset,
                                    const std::vector<uint8_t> &bytes)
{
    NoLeakCheck quiet;
    ntfs_inode *ni;
    int64_t n = Create(mVolume, path, S_IFREG, &ni);
    if (ni == nullptr)
        return -1;
    if (!Write(ni, AT_UNNAMED, 0, offset, bytes))
        n = -1;
    if (n >= 0 && size > offset + bytes.size()) {
        ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
        if (na == nullptr || ntfs_attr_truncate(na, static_cast<s64>(size)) != 0)
            n = -1;
        if (na != nullptr)
            ntfs_attr_close(na);
    }
    ntfs_inode_close(ni);
    return n;
}

int64_t NtfsEditor::WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    NoLeakCheck quiet;
    return WriteSparseFile(path, bytes.size(), 0, bytes);
}

bool NtfsEditor::Append(const std::string &path, const std::vector<uint8_t> &bytes)
{
    NoLeakCheck quiet;
    if (mVolume == nullptr)
        return false;
    ntfs_inode *ni = ntfs_pathname_to_inode(mVolume, nullptr, path.c_str());
    if (ni == nullptr)
        return false;
    // data_size is the length of the unnamed stream, so a file of 5000 bytes gets its first new
    // byte at offset 5000.
    const bool done = Write(ni, AT_UNNAMED, 0, static_cast<uint64_t>(ni->data_size), bytes);
    ntfs_inode_close(ni);
    return done;
}

bool NtfsEditor::WriteStream(const std::string &path, const std::string &stream, const std::vector<uint8_t> &bytes)
{
    NoLeakCheck quiet;
    if (mVolume == nullptr)
        return false;
    ntfs_inode *ni = ntfs_pathname_to_inode(mVolume, nullptr, path.c_str());
    if (ni == nullptr)
        return false;
    std::vector<ntfschar> name = ToNtfs(stream);
    // The stream is added empty and then filled, since Write needs one that exists. If Write is
    // the step that fails, the added stream stays.
    bool done = !name.empty() &&
                ntfs_attr_add(ni, AT_DATA, name.data(), static_cast<u8>(name.size()), nullptr, 0) == 0 &&
                Write(ni, name.data(), static_cast<int>(name.size()), 0, bytes);
    ntfs_inode_close(ni);
    return done;
}

bool NtfsEditor::Delete(const std::string &path)
{
    NoLeakCheck quiet;
    if (mVolume == nullptr)
        return false;
    std::string parent, leaf;
    Split(path, parent, leaf);
    std::vector<ntfschar> name = ToNtfs(leaf);
    ntfs_inode *dir = ntfs_pathname_to_inode(mVolume, nullptr, parent.c_str());
    ntfs_inode *ni = ntfs_pathname_to_inode(mVolume, nullptr, path.c_str());
    // ntfs_delete takes over the inodes only when it is called, so on this early exit whichever
    // one did open is closed here.
    if (dir == nullptr || ni == nullptr || name.empty()) {
        if (dir != nullptr)
            ntfs_inode_close(dir);
        if (ni != nullptr)
            ntfs_inode_close(ni);
        return false;
    }
    // ntfs_delete closes both inodes.
    return ntfs_delete(mVolume, path.c_str(), ni, dir, name.data(), static_cast<u8>(name.size())) == 0;
}

bool NtfsEditor::MarkClustersUsed(uint64_t first, uint64_t count)
{
    NoLeakCheck quiet;
    // The bitmap holds one bit per cluster, so first and count are in clusters, not bytes.
    return mVolume != nullptr && mVolume->lcnbmp_na != nullptr &&
           ntfs_bitmap_set_run(mVolume->lcnbmp_na, static_cast<s64>(first), static_cast<s64>(count)) == 0;
}

bool NtfsEditor::SetDirty()
{
    NoLeakCheck quiet;
    // The flag is ORed into the current ones, which keeps the other volume flags as they are.
    return mVolume != nullptr && ntfs_volume_write_flags(mVolume, mVolume->flags | VOLUME_IS_DIRTY) == 0;
}

std::vector<std::pair<int64_t, int64_t>> NtfsEditor::Runs(const std::string &path)
{
    NoLeakCheck quiet;
    std::vector<std::pair<int64_t, int64_t>> runs;
    if (mVolume == nullptr)
        return runs;
    ntfs_inode *ni = ntfs_pathname_to_inode(mVolume, nullptr, path.c_str());
    if (ni == nullptr)
        return runs;
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    // Resident data lies inside the MFT record and has no clusters, so a small file gives an empty
    // list, just as a failure does. The whole runlist is mapped before the walk, which ends at the
    // element of length 0.
    if (na != nullptr && NAttrNonResident(na) && ntfs_attr_map_whole_runlist(na) == 0)
        for (runlist_element *rl = na->rl; rl != nullptr && rl->length > 0; rl++)
            runs.emplace_back(rl->lcn, rl->length);
    if (na != nullptr)
        ntfs_attr_close(na);
    ntfs_inode_close(ni);
    return runs;
}

} // namespace rvtest
