#include "librv_src/librv/core/RVCopyOut.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/thread/mutex.hpp>

#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVTargetPath.h"
#include "librv_src/librv/services/RVError.h"
#include "librv_src/librv/services/TaskProgress.h"

namespace fs = boost::filesystem;

namespace {

// Alternatives "name (n)" tried for a folder whose name is taken by a file.
const unsigned kMaxNumberedFolders = 10000;

// Maps the folders of one tree to folders below the target, which the copy
// has made. Every component is a sanitised found name, so nothing lands
// outside the target; folders are made only when a file goes into them.
class TargetFolders {
public:
    TargetFolders(const RVDirTree &tree, const std::string &target) : mTree(tree), mBase(target)
    {
        while (mBase.size() > 1 && mBase.back() == '/')
            mBase.pop_back();
    }

    // Folder for the files whose parent node is folder (null: the root).
    // False when it cannot be made inside the target.
    bool FolderFor(const RVFileDescriptor *folder, std::string &dir)
    {
        if (folder != nullptr && !IsRoot(folder)) {
            const auto known = mDirs.find(folder);
            if (known != mDirs.end()) {
                dir = known->second;
                return !dir.empty();
            }
        }
        // Walk up to the root or to a folder already mapped. A node without a
        // parent, or a chain that returns to itself, hangs below the root.
        std::vector<const RVFileDescriptor *> chain;
        std::set<const RVFileDescriptor *> seen;
        const RVFileDescriptor *cur = folder;
        while (cur != nullptr && !IsRoot(cur) && mDirs.count(cur) == 0 && seen.insert(cur).second) {
            chain.push_back(cur);
            cur = cur->Parent;
        }
        std::string at;
        if (cur != nullptr && mDirs.count(cur) != 0)
            at = mDirs[cur];
        else if (!RootFolder(at))
            at.clear();
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            std::string child;
            if (!at.empty() && MakeChild(at, SafePathComponent((*it)->Name), child))
                at = child;
            else
                at.clear();
            mDirs[*it] = at; // empty: this folder could not be made
        }
        dir = at;
        return !dir.empty();
    }

private:
    bool IsRoot(const RVFileDescriptor *node) const
    {
        return node == mTree.mRoot.get() || node->ParentID == -1;
    }

    // The tree's own folder: the root name's slash-separated parts (engine
    // names such as "FAT/丢失的文件" nest on purpose), each sanitised.
    bool RootFolder(std::string &dir)
    {
        if (mRootState == 0) {
            mRootState = -1;
            std::string at = mBase;
            const std::string name = mTree.mRoot ? mTree.mRoot->Name : mTree.mName;
            size_t start = 0;
            while (start <= name.size()) {
                size_t end = name.find('/', start);
                if (end == std::string::npos)
                    end = name.size();
                std::string child;
                if (end > start) {
                    if (!MakeChild(at, SafePathComponent(name.substr(start, end - start)), child))
                        return false;
                    at = child;
                }
                start = end + 1;
            }
            mRootDir = at;
            mRootState = 1;
        }
        dir = mRootDir;
        return mRootState == 1;
    }

    // Makes (or reuses) folder name inside parent. A file or a link leading
    // out of the target under that name is left alone and "name (n)" used.
    bool MakeChild(const std::string &parent, const std::string &name, std::string &dir)
    {
        const std::string prefix = parent == "/" ? parent : parent + "/";
        for (unsigned n = 0; n < kMaxNumberedFolders; n++) {
            const std::string candidate = prefix + NumberedName(name, n);
            boost::system::error_code ec;
            fs::create_directory(fs::path(candidate), ec);
            if (!ec) {
                if (IsInsideFolder(candidate, mBase)) {
                    dir = candidate;
                    return true;
                }
                continue;
            }
            if (ec.value() == EEXIST)
                continue;
            RVError::Warning("无法创建目标文件夹:" + candidate + " " + ec.message(), true, true, RV_REPORT_WARNING);
            return false;
        }
        RVError::Warning("无法创建目标文件夹:" + prefix + name, true, true, RV_REPORT_WARNING);
        return false;
    }

    const RVDirTree &mTree;
    std::string mBase;
    int mRootState = 0; // 0 not made yet, 1 made, -1 failed
    std::string mRootDir;
    std::map<const RVFileDescriptor *, std::string> mDirs;
};

bool IsCopiedFile(const RVFileDescriptor *node)
{
    return node != nullptr && node->Selected && !node->IsDirectory;
}

// Folders the copy writes into, kept open between their files. An entry is
// used only while its path still names the folder that was opened.
class OpenFolders {
public:
    struct Folder {
        std::string path; // as mapped, without the final '/'
        std::string slashed;
        int fd = -1;
        dev_t device = 0;
        ino_t inode = 0;
        uint64_t used = 0;
    };

    ~OpenFolders()
    {
        for (Folder &f : mFolders)
            ::close(f.fd);
    }

    // The open folder at path, or null when it cannot be opened (errno set).
    const Folder *Open(const std::string &path)
    {
        mClock++;
        for (size_t i = 0; i < mFolders.size(); i++) {
            Folder &f = mFolders[i];
            if (f.path != path)
                continue;
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode) {
                f.used = mClock;
                return &f;
            }
            // Removed or replaced: the name is opened again.
            ::close(f.fd);
            mFolders.erase(mFolders.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return nullptr;
        }
        if (mFolders.size() >= kMaxOpen) {
            auto oldest = std::min_element(mFolders.begin(), mFolders.end(),
                                           [](const Folder &a, const Folder &b) { return a.used < b.used; });
            ::close(oldest->fd);
            mFolders.erase(oldest);
        }
        Folder f;
        f.path = path;
        f.slashed = path == "/" ? path : path + "/";
        f.fd = fd;
        f.device = st.st_dev;
        f.inode = st.st_ino;
        f.used = mClock;
        mFolders.push_back(std::move(f));
        return &mFolders.back();
    }

private:
    static const size_t kMaxOpen = 32;
    std::vector<Folder> mFolders;
    uint64_t mClock = 0;
};

// One copy of one or more trees into one target folder.
class CopyRun {
public:
    CopyRun(const std::string &target, RVTargetRule rule, RVCopyCounts &counts)
        : mTarget(target), mRule(rule), mCounts(counts)
    {
        rv_platform_mount_watch_init(mMounts.get());
    }
    ~CopyRun() { rv_platform_mount_watch_close(mMounts.get()); }

    // The disks the ticked files of trees are read from, and for the
    // extent rule what is read of each.
    void KeepOffDisksOf(const RVDirTree &tree)
    {
        for (const auto &entry : tree.mFilMap) {
            if (!IsCopiedFile(entry.second.get()))
                continue;
            for (const boost::shared_ptr<RVFileDataBlock> &block : entry.second->DataBlocks) {
                if (!block || !block->IsNonResident())
                    continue;
                const RVCommonDataBlock *common = static_cast<const RVCommonDataBlock *>(block.get());
                if (common->mpDisk == nullptr || common->mpDisk->mpDiskRecord == nullptr)
                    continue;
                std::unique_ptr<RVScannedDisk> &scanned = mScanned[common->mpDisk->mpDiskRecord];
                if (!scanned)
                    scanned.reset(new RVScannedDisk(common->mpDisk->mpDiskRecord));
                if (mRule == RVTargetRule::ReadExtents && !common->mFlagA && common->mOffset >= 0 &&
                    common->mSize > 0)
                    scanned->Guard(static_cast<uint64_t>(common->mOffset), static_cast<uint64_t>(common->mSize));
            }
        }
    }

    uint64_t CopyTree(RVDirTree &tree, bool &stopped)
    {
        task_progress.SetStageText("恢复文件到目标文件夹");
        const uint64_t total = tree.GetSelectedSize();
        task_progress.SetTotal(total);
        task_progress.SetDone(0);

        uint64_t count = 0;
        uint64_t done = 0;
        TargetFolders folders(tree, mTarget);
        for (const auto &entry : tree.mFilMap) {
            if (stop_requested) {
                stopped = true;
                break;
            }
            count++;
            RVFileDescriptor *node = entry.second.get();
            if (node == nullptr || !node->Selected)
                continue;
            task_progress.SetCurrentItem("正在拷贝" + mTarget + node->TreePath);
            if (node->IsDirectory)
                continue;
            CopyFile(*node, folders);
            // The runs added what they read; a file that failed or was cut
            // short still counts its whole Size.
            done += static_cast<uint64_t>(node->Size);
            task_progress.SetDone(done);
        }
        task_progress.SetDone(total);
        return count;
    }

private:
    void CopyFile(RVFileDescriptor &node, TargetFolders &folders)
    {
        std::string dir;
        std::string why;
        int r = RVCopyFailed;
        if (TargetIsThere() && folders.FolderFor(node.Parent, dir)) {
            const OpenFolders::Folder *open = mOpen.Open(dir);
            if (open == nullptr) {
                // Told as before: the storage check, then the folder that
                // cannot be opened.
                if (!OnScannedDisk(dir))
                    r = node.CopyIntoFolder(dir);
            } else if (!OnScannedDevice(*open)) {
                r = CopyFileIntoFolderAt(node, open->fd, open->slashed, &why);
            }
        }
        if (r == RVCopyWhole) {
            mCounts.whole++;
        } else if (r == RVCopyIncomplete) {
            mCounts.incomplete++;
            mCounts.problems.push_back({node.Name, node.TreePath.str(), why, true});
        } else if (r == RVCopyStopped) {
            // Stopped inside the file: the run ends with it.
        } else {
            if (!mLost)
                RVError::Warning("复制文件:" + node.Name + "失败！", true, true, RV_REPORT_WARNING);
            mCounts.failed++;
            if (why.empty())
                why = FailureReason(node, dir);
            mCounts.problems.push_back({node.Name, node.TreePath.str(), why, false});
        }
    }

    // Why a file that told no reason of its own was not written.
    std::string FailureReason(const RVFileDescriptor &node, const std::string &dir) const
    {
        if (mLost)
            return mLostReason;
        if (node.Corrupted != 0)
            return "已损坏，未恢复";
        if (dir.empty())
            return "无法创建目标文件夹";
        return "无法打开目标文件夹";
    }

    // The target folder is made once, for the first file, and must then
    // stay the same folder: one removed during the copy is not made again.
    bool TargetIsThere()
    {
        if (mLost)
            return false;
        if (mTarget.empty())
            return Lose("恢复目标文件夹为空，拒绝恢复。");
        struct stat st;
        if (!mMade) {
            if (OnScannedDisk(mTarget))
                return false;
            if (!CreateDirectories(mTarget) || stat(mTarget.c_str(), &st) != 0)
                return Lose("无法创建恢复目标文件夹，拒绝恢复。目标:" + mTarget);
            mMade = true;
            mDevice = st.st_dev;
            mInode = st.st_ino;
            return true;
        }
        if (stat(mTarget.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != mDevice || st.st_ino != mInode)
            return Lose("恢复目标文件夹已不存在或已被替换，其余文件恢复失败。目标:" + mTarget);
        return true;
    }

    // The copy must never write to what it reads.
    bool OnScannedDisk(const std::string &folder)
    {
        if (mLost)
            return true;
        bool any = false;
        for (const auto &scanned : mScanned)
            any = any || scanned.second->IsLocal();
        if (!any)
            return false;
        std::unique_ptr<rv_device_chain> chain(new rv_device_chain());
        const bool known = TargetStorage(folder, *chain);
        for (const auto &scanned : mScanned) {
            if (!scanned.second->IsLocal())
                continue;
            if (!known || scanned.second->Holds(*chain)) {
                Lose("恢复目标文件夹位于被扫描的设备上，拒绝恢复。目标:" + folder + " 设备:" + scanned.first->device_name);
                return true;
            }
        }
        return false;
    }

    // OnScannedDisk for an open folder. The storage of a device stays what
    // it was found to be while the mount table stays as it was, so that it
    // is looked up once per device, not once per file; a device found on a
    // scanned disk ends the copy anyway.
    bool OnScannedDevice(const OpenFolders::Folder &folder)
    {
        if (mLost)
            return true;
        if (rv_platform_mount_watch_changed(mMounts.get()))
            mSafeDevices.clear();
        if (mSafeDevices.count(folder.device) != 0)
            return false;
        if (OnScannedDisk(folder.path))
            return true;
        mSafeDevices.insert(folder.device);
        return false;
    }

    // Every further file fails; the reason is told once.
    bool Lose(const std::string &reason)
    {
        RVError::Error(reason, true, true, RV_REPORT_ERROR);
        mLost = true;
        mLostReason = reason;
        return false;
    }

    std::string mTarget;
    RVTargetRule mRule;
    RVCopyCounts &mCounts;
    std::map<const disk_record *, std::unique_ptr<RVScannedDisk>> mScanned;
    bool mMade = false;
    dev_t mDevice = 0;
    ino_t mInode = 0;
    bool mLost = false;
    std::string mLostReason;
    OpenFolders mOpen;
    std::unique_ptr<rv_mount_watch> mMounts{new rv_mount_watch()};
    std::set<dev_t> mSafeDevices;
};

} // namespace

uint64_t RVDirTree::CopyTo(const std::string &target, uint64_t *failed)
{
    RVCopyCounts counts;
    CopyRun run(target, RVTargetRule::WholeDisk, counts);
    run.KeepOffDisksOf(*this);
    bool stopped = false;
    const uint64_t count = run.CopyTree(*this, stopped);
    if (failed != nullptr)
        *failed = counts.incomplete + counts.failed;
    return count;
}

uint64_t CopyTreesTo(RVDirTreeList &trees, const std::string &target, RVCopyCounts &counts, RVTargetRule rule)
{
    counts = RVCopyCounts();
    CopyRun run(target, rule, counts);
    for (const boost::shared_ptr<RVDirTree> &tree : trees)
        if (tree)
            run.KeepOffDisksOf(*tree);
    uint64_t count = 0;
    for (const boost::shared_ptr<RVDirTree> &tree : trees) {
        bool stopped = stop_requested;
        if (!stopped && tree)
            count += run.CopyTree(*tree, stopped);
        if (stopped)
            break;
    }
    return count;
}

uint64_t CopyTreesTo(RVDirTreeList &trees, const std::string &target, uint64_t *failed)
{
    RVCopyCounts counts;
    const uint64_t count = CopyTreesTo(trees, target, counts);
    if (failed != nullptr)
        *failed = counts.incomplete + counts.failed;
    return count;
}
