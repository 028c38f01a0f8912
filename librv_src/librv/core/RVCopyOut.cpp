#include "librv_src/librv/core/RVCopyOut.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "disklayer/image/disk_cache.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVTargetPath.h"

namespace {

// Alternatives "name (n)" tried for a folder whose name is taken by a file.
const unsigned kMaxNumberedFolders = 10000;
// Folders of the target kept open at once; the least used one is closed.
const size_t kMaxOpenFolders = 32;

bool IsCopiedFile(const RVFileDescriptor *node)
{
    return node != nullptr && node->Selected && !node->IsDirectory;
}

int OpenFolderAt(int dirfd, const std::string &name, int flags)
{
    int fd;
    do
        fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A folder of the target, made and opened relative to the folder above it:
// no link on the way is ever followed, and no path is ever passed whole, so
// that depth is no limit.
struct TargetFolder {
    TargetFolder *parent = nullptr; // null: the target itself
    std::string name;               // the safe name wanted
    std::string made;               // the name it has: name, or "name (n)" where that is taken
    std::string path;               // as made, without the final '/', for the messages
    std::string slashed;
    int fd = -1; // -1 while closed to keep the folders open few
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t used = 0;
};

// The folders made for one tree, by the found folder they stand for.
struct TreeFolders {
    explicit TreeFolders(const RVDirTree &tree) : tree(tree) {}
    bool IsRoot(const RVFileDescriptor *node) const { return node == tree.mRoot.get() || node->ParentID == -1; }

    const RVDirTree &tree;
    std::deque<TargetFolder> made;
    TargetFolder *root = nullptr;
    bool rootFailed = false;
    // Null: this folder could not be made.
    std::map<const RVFileDescriptor *, TargetFolder *> dirs;
};

// One copy of one or more trees into one target folder.
class CopyRun {
public:
    CopyRun(const std::string &target, RVTargetRule rule, RVCopyCounts &counts)
        : mTarget(target), mRule(rule), mCounts(counts)
    {
        rv_platform_mount_watch_init(mMounts.get());
    }
    ~CopyRun()
    {
        for (TargetFolder *f : mOpen)
            ::close(f->fd);
        if (mTargetFolder.fd >= 0)
            ::close(mTargetFolder.fd);
        if (mTargetParent >= 0)
            ::close(mTargetParent);
        rv_platform_mount_watch_close(mMounts.get());
        for (const std::pair<disk_record *, uint64_t> &job : mJobs)
            disk_cache_end_job(job.first, job.second);
    }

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
                if (!scanned) {
                    scanned.reset(new RVScannedDisk(common->mpDisk->mpDiskRecord));
                    // The copy is a job of its own: a disk gone in the scan
                    // is asked afresh.
                    mJobs.emplace_back(common->mpDisk->mpDiskRecord,
                                       disk_cache_start_job(common->mpDisk->mpDiskRecord));
                }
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
        TreeFolders folders(tree);
        // Files of one folder share their current-item text: it is set when
        // the folder changes.
        std::string shown;
        for (const auto &entry : tree.mFilMap) {
            if (stop_requested) {
                stopped = true;
                break;
            }
            count++;
            RVFileDescriptor *node = entry.second.get();
            if (node == nullptr || !node->Selected || node->IsDirectory)
                continue;
            CopyFile(*node, folders, shown);
            // The runs added what they read; a file that failed or was cut
            // short still counts its whole Size.
            done += static_cast<uint64_t>(node->Size);
            task_progress.SetDone(done);
        }
        task_progress.SetDone(total);
        for (TargetFolder &f : folders.made)
            Close(f);
        return count;
    }

private:
    // The folder a file goes to, as the current item: the one made, whose
    // names may differ from the tree's (a numbered target or folder, a name
    // made safe, a tree renamed after it was linked).
    void ShowFolder(const RVFileDescriptor &node, const TargetFolder *dir, std::string &shown)
    {
        if (dir != nullptr ? dir->slashed == shown : shown == mTarget + node.TreePath)
            return;
        shown = dir != nullptr ? dir->slashed : mTarget + node.TreePath;
        task_progress.SetCurrentItem("正在拷贝" + shown);
    }

    void CopyFile(RVFileDescriptor &node, TreeFolders &folders, std::string &shown)
    {
        RVCopyProblem problem;
        problem.name = node.Name;
        problem.folder = node.TreePath.str();
        std::string &why = problem.reason;
        int r = RVCopyFailed;
        TargetFolder *dir = mLost ? nullptr : FolderFor(folders, node.Parent);
        ShowFolder(node, dir, shown);
        const int dirfd = dir == nullptr ? -1 : Open(*dir);
        if (dirfd >= 0) {
            r = CopyFileIntoFolderAt(node, dirfd, dir->slashed, &why, &problem);
            // A failed file is the one sign that a folder went; its folder
            // taken away (a link put in its place) is made again, under a
            // free name where the old one is taken, and the file copied there.
            if (r == RVCopyFailed && !node.IsWithheld() && TargetIsThere() && Moved(*dir)) {
                Forget(folders);
                dir = FolderFor(folders, node.Parent);
                ShowFolder(node, dir, shown);
                const int again = dir == nullptr ? -1 : Open(*dir);
                if (again >= 0) {
                    why.clear();
                    r = CopyFileIntoFolderAt(node, again, dir->slashed, &why, &problem);
                }
            }
        }
        problem.maybeOverwritten = (node.Corrupted & RV_DAMAGE_MAYBE_OVERWRITTEN) != 0;
        if (r == RVCopyWhole) {
            if (problem.maybeOverwritten)
                mCounts.maybeOverwritten++;
            else
                mCounts.whole++;
            if (problem.maybeOverwritten || !problem.writtenAs.empty())
                mCounts.problems.push_back(problem);
        } else if (r == RVCopyIncomplete) {
            mCounts.incomplete++;
            problem.incomplete = true;
            mCounts.problems.push_back(problem);
        } else if (r == RVCopyStopped) {
            // Stopped inside the file: the run ends with it.
        } else {
            if (!mLost)
                RVError::Warning("复制文件:" + node.Name + "失败！", true, true, RV_REPORT_WARNING);
            mCounts.failed++;
            if (why.empty())
                why = FailureReason(node, dir != nullptr);
            problem.failed = true;
            problem.maybeOverwritten = false;
            problem.writtenAs.clear();
            problem.nameChanges = 0;
            mCounts.problems.push_back(problem);
        }
        if (r == RVCopyIncomplete || (r == RVCopyFailed && !node.IsWithheld()))
            NoteMissingImageFiles(node);
    }

    // The files an image misses that held part of a file not copied whole.
    void NoteMissingImageFiles(const RVFileDescriptor &node)
    {
        std::string missing;
        if (node.GetBytesNotInImage(&missing) == 0 || missing.empty())
            return;
        std::vector<std::string> &named = mCounts.missingImageFiles;
        if (std::find(named.begin(), named.end(), missing) == named.end())
            named.push_back(missing);
    }

    // Why a file that told no reason of its own was not written.
    std::string FailureReason(const RVFileDescriptor &node, bool folderMade) const
    {
        if (mLost)
            return mLostReason;
        if (node.IsWithheld())
            return "已损坏，未恢复";
        if (!folderMade)
            return "无法创建目标文件夹";
        return "无法打开目标文件夹";
    }

    // ---- folders ----

    // The folder for the files whose parent node is folder (null: the
    // tree's root); null when it cannot be made inside the target.
    TargetFolder *FolderFor(TreeFolders &folders, const RVFileDescriptor *folder)
    {
        if (folder != nullptr && !folders.IsRoot(folder)) {
            const auto known = folders.dirs.find(folder);
            if (known != folders.dirs.end())
                return known->second;
        }
        // Walk up to the root or to a folder already mapped. A node without a
        // parent, or a chain that returns to itself, hangs below the root.
        std::vector<const RVFileDescriptor *> chain;
        std::set<const RVFileDescriptor *> seen;
        const RVFileDescriptor *cur = folder;
        while (cur != nullptr && !folders.IsRoot(cur) && folders.dirs.count(cur) == 0 && seen.insert(cur).second) {
            chain.push_back(cur);
            cur = cur->Parent;
        }
        TargetFolder *at = nullptr;
        if (cur != nullptr && folders.dirs.count(cur) != 0)
            at = folders.dirs[cur];
        else
            at = RootFolder(folders);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (at != nullptr)
                at = Child(folders, *at, SafePathComponent((*it)->Name));
            folders.dirs[*it] = at;
        }
        return at;
    }

    // The tree's own folder: the root name's slash-separated parts (engine
    // names such as "FAT/丢失的文件" nest on purpose), each sanitised.
    TargetFolder *RootFolder(TreeFolders &folders)
    {
        if (folders.root != nullptr || folders.rootFailed)
            return folders.root;
        TargetFolder *at = Target();
        const std::string name = folders.tree.mRoot ? folders.tree.mRoot->Name : folders.tree.mName;
        for (size_t start = 0; at != nullptr && start <= name.size();) {
            size_t end = name.find('/', start);
            if (end == std::string::npos)
                end = name.size();
            if (end > start)
                at = Child(folders, *at, SafePathComponent(name.substr(start, end - start)));
            start = end + 1;
        }
        folders.root = at;
        folders.rootFailed = at == nullptr;
        return at;
    }

    // Makes (or reuses) the folder name inside parent.
    TargetFolder *Child(TreeFolders &folders, TargetFolder &parent, const std::string &name)
    {
        folders.made.emplace_back();
        TargetFolder &child = folders.made.back();
        child.parent = &parent;
        child.name = name;
        return Open(child) >= 0 ? &child : nullptr;
    }

    // The descriptor of folder, made or opened again (with the folders above
    // it) when it is closed; -1 when that fails. Every folder opened is
    // checked: the target still there, and not on what the copy reads.
    int Open(TargetFolder &folder)
    {
        mClock++;
        std::vector<TargetFolder *> closed;
        for (TargetFolder *f = &folder; f != nullptr && f->fd < 0; f = f->parent)
            closed.push_back(f);
        for (TargetFolder *f = &folder; f != nullptr; f = f->parent)
            f->used = mClock; // not closed to make room for the ones below
        for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
            TargetFolder &f = **it;
            if (f.parent == nullptr || f.parent->fd < 0 || !MakeFolderAt(f) || !TargetIsThere() ||
                OnScannedDevice(f))
                return -1;
        }
        return folder.fd;
    }

    // Makes f below its open parent: its name, or "name (n)" where that is
    // taken by a file, a link or anything else that does not open as a
    // folder without following a link.
    bool MakeFolderAt(TargetFolder &f)
    {
        const TargetFolder &parent = *f.parent;
        const std::string prefix = parent.slashed;
        for (unsigned n = 0; n < kMaxNumberedFolders; n++) {
            const std::string candidate = NumberedName(f.name, n);
            if (::mkdirat(parent.fd, candidate.c_str(), 0777) != 0 && errno != EEXIST) {
                RVError::Warning("无法创建目标文件夹:" + prefix + candidate + " " + strerror(errno), true, true,
                                 RV_REPORT_WARNING);
                return false;
            }
            const int fd = OpenFolderAt(parent.fd, candidate, O_NOFOLLOW);
            if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
                continue;
            if (fd < 0 || !Keep(f, fd)) {
                RVError::Warning("无法打开目标文件夹:" + prefix + candidate + " " + strerror(errno), true, true,
                                 RV_REPORT_WARNING);
                return false;
            }
            f.made = candidate;
            f.path = prefix + candidate;
            f.slashed = f.path + "/";
            return true;
        }
        RVError::Warning("无法创建目标文件夹:" + prefix + f.name, true, true, RV_REPORT_WARNING);
        return false;
    }

    // Takes fd as f's descriptor, closing the least used folder when too
    // many are open.
    bool Keep(TargetFolder &f, int fd)
    {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
        if (mOpen.size() >= kMaxOpenFolders) {
            auto oldest = std::min_element(mOpen.begin(), mOpen.end(),
                                           [](const TargetFolder *a, const TargetFolder *b) { return a->used < b->used; });
            if ((*oldest)->used < mClock)
                Close(**oldest);
        }
        f.fd = fd;
        f.device = st.st_dev;
        f.inode = st.st_ino;
        f.used = mClock;
        if (&f != &mTargetFolder)
            mOpen.push_back(&f);
        return true;
    }

    void Close(TargetFolder &f)
    {
        if (f.fd < 0 || &f == &mTargetFolder)
            return;
        ::close(f.fd);
        f.fd = -1;
        mOpen.erase(std::find(mOpen.begin(), mOpen.end(), &f));
    }

    // True when folder no longer is what its parent holds under its name.
    bool Moved(const TargetFolder &folder)
    {
        if (folder.parent == nullptr || folder.fd < 0)
            return false;
        struct stat st;
        return ::fstatat(folder.parent->fd, folder.made.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
               st.st_dev != folder.device || st.st_ino != folder.inode;
    }

    // Drops every folder made for the tree: the next file makes them anew.
    void Forget(TreeFolders &folders)
    {
        for (TargetFolder &f : folders.made)
            Close(f);
        folders.made.clear();
        folders.dirs.clear();
        folders.root = nullptr;
        folders.rootFailed = false;
    }

    // ---- the target ----

    // The target folder, made and opened for the first file. Its parent is
    // the folder the user chose, followed as it stands; the target itself
    // is made below it as a folder of its own: a link, a file or anything
    // else under its name is left alone and "name (n)" used instead.
    TargetFolder *Target()
    {
        if (mLost)
            return nullptr;
        if (mTargetFolder.fd >= 0)
            return &mTargetFolder;
        if (mTarget.empty()) {
            Lose("恢复目标文件夹为空，拒绝恢复。");
            return nullptr;
        }
        if (OnScannedDisk(mTarget, nullptr))
            return nullptr;
        std::string parent = mTarget, name;
        while (parent.size() > 1 && parent.back() == '/')
            parent.pop_back();
        const size_t slash = parent.rfind('/');
        if (slash == std::string::npos) {
            name = parent;
            parent = ".";
        } else {
            name = parent.substr(slash + 1);
            parent.erase(slash == 0 ? 1 : slash);
        }
        mTargetParent = OpenChosen(parent);
        if (mTargetParent >= 0 && (name.empty() || name == "." || name == "..")) {
            // No name of its own to make: the folder is used as given.
            mTargetName = name.empty() ? "." : name;
            mTargetFolder.slashed = parent == "/" ? parent : parent + "/";
            const int fd = OpenFolderAt(mTargetParent, mTargetName, 0);
            if (fd >= 0 && Keep(mTargetFolder, fd)) {
                mTargetFolder.path = mTargetFolder.slashed + mTargetName;
                mTargetFolder.slashed = mTargetFolder.path + "/";
            }
        } else if (mTargetParent >= 0) {
            TargetFolder chosen;
            chosen.fd = mTargetParent;
            chosen.slashed = parent == "/" ? parent : parent + "/";
            mTargetFolder.parent = &chosen;
            mTargetFolder.name = name;
            if (MakeFolderAt(mTargetFolder)) {
                mTargetName = mTargetFolder.made;
                if (mTargetName != name)
                    LogAtLevel3("Existing " + name + " kept, writing to: " + mTargetFolder.path + ".");
            }
            mTargetFolder.parent = nullptr;
        }
        if (mTargetFolder.fd < 0) {
            Lose("无法创建恢复目标文件夹，拒绝恢复。目标:" + mTarget);
            return nullptr;
        }
        mTarget = mTargetFolder.path;
        mCounts.folder = mTarget;
        if (OnScannedDevice(mTargetFolder))
            return nullptr;
        return &mTargetFolder;
    }

    // Opens the chosen folder path, making what is missing of it; the
    // folders made here are opened without following a link.
    static int OpenChosen(const std::string &path)
    {
        int fd = OpenFolderAt(AT_FDCWD, path.empty() || path[0] != '/' ? "." : "/", 0);
        for (size_t start = 0; fd >= 0 && start < path.size();) {
            size_t end = path.find('/', start);
            if (end == std::string::npos)
                end = path.size();
            const std::string part = path.substr(start, end - start);
            start = end + 1;
            if (part.empty())
                continue;
            int next = OpenFolderAt(fd, part, 0);
            if (next < 0 && errno == ENOENT && (::mkdirat(fd, part.c_str(), 0777) == 0 || errno == EEXIST))
                next = OpenFolderAt(fd, part, O_NOFOLLOW);
            const int err = errno;
            ::close(fd);
            errno = err;
            fd = next;
        }
        return fd;
    }

    // The target must stay the folder that was made: one removed or
    // replaced during the copy is not made again. Checked for every folder
    // opened and after a failed file, not for every file: the folders
    // written to are held open.
    bool TargetIsThere()
    {
        if (mLost)
            return false;
        struct stat st;
        if (::fstatat(mTargetParent, mTargetName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_dev != mTargetFolder.device || st.st_ino != mTargetFolder.inode)
            return Lose("恢复目标文件夹已不存在或已被替换，其余文件恢复失败。目标:" + mTarget);
        return true;
    }

    // The copy must never write to what it reads. opened, when given, is
    // the open folder at path, whose storage is looked up by its
    // descriptor: the path may be past PATH_MAX or lead elsewhere by now.
    bool OnScannedDisk(const std::string &path, const TargetFolder *opened)
    {
        if (mLost)
            return true;
        bool any = false;
        for (const auto &scanned : mScanned)
            any = any || scanned.second->IsLocal();
        if (!any)
            return false;
        std::unique_ptr<rv_device_chain> chain(new rv_device_chain());
        const bool known = opened == nullptr ? TargetStorage(path, *chain)
                                             : rv_platform_fd_chain(opened->fd, chain.get()) == 0;
        for (const auto &scanned : mScanned) {
            if (!scanned.second->IsLocal())
                continue;
            if (!known || scanned.second->Holds(*chain)) {
                Lose("恢复目标文件夹位于被扫描的设备上，拒绝恢复。目标:" + path + " 设备:" + scanned.first->device_name);
                return true;
            }
        }
        return false;
    }

    // OnScannedDisk for an open folder. The storage of a device stays what
    // it was found to be while the mount table stays as it was, so that it
    // is looked up once per device, not once per folder; a device found on
    // a scanned disk ends the copy anyway.
    bool OnScannedDevice(const TargetFolder &folder)
    {
        if (mLost)
            return true;
        if (rv_platform_mount_watch_changed(mMounts.get()))
            mSafeDevices.clear();
        if (mSafeDevices.count(folder.device) != 0)
            return false;
        if (OnScannedDisk(folder.path, &folder))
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
    // The disks of mScanned and the read-cache jobs the copy runs on them.
    std::vector<std::pair<disk_record *, uint64_t>> mJobs;
    // The folder the target was made in, and the target's name there.
    int mTargetParent = -1;
    std::string mTargetName;
    TargetFolder mTargetFolder;
    bool mLost = false;
    std::string mLostReason;
    std::vector<TargetFolder *> mOpen; // every open folder but the target
    uint64_t mClock = 0;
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
