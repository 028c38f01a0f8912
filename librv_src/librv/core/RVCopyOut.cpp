#include "librv_src/librv/core/RVCopyOut.h"

#include <cerrno>
#include <map>
#include <set>
#include <vector>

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

// Maps the folders of one tree to folders below the target. Every component
// is a sanitised found name, so nothing lands outside the target; folders are
// made only when a file goes into them.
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
            if (!CreateDirectories(mBase))
                return false;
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

// The copy must never write to what it reads: refuses a target on the device
// or inside the image of any disk the ticked files come from.
bool TargetIsSafe(const RVDirTree &tree, const std::string &target)
{
    std::set<const disk_record *> disks;
    bool anything = false;
    for (const auto &entry : tree.mFilMap) {
        if (!IsCopiedFile(entry.second.get()))
            continue;
        anything = true;
        for (const boost::shared_ptr<RVFileDataBlock> &block : entry.second->DataBlocks) {
            if (!block || !block->IsNonResident())
                continue;
            const RVDisk *disk = static_cast<const RVCommonDataBlock *>(block.get())->mpDisk;
            if (disk != nullptr && disk->mpDiskRecord != nullptr)
                disks.insert(disk->mpDiskRecord);
        }
    }
    if (anything && target.empty()) {
        RVError::Error("恢复目标文件夹为空，拒绝恢复。", true, true, RV_REPORT_ERROR);
        return false;
    }
    for (const disk_record *disk : disks) {
        if (IsOnScannedDevice(target, disk)) {
            RVError::Error("恢复目标文件夹位于被扫描的设备上，拒绝恢复。目标:" + target +
                               " 设备:" + disk->device_name,
                           true, true, RV_REPORT_ERROR);
            return false;
        }
    }
    return true;
}

uint64_t CopyOneTree(RVDirTree &tree, const std::string &target, uint64_t &failed, bool &stopped)
{
    task_progress.SetStageText("恢复文件到目标文件夹");
    const uint64_t total = tree.GetSelectedSize();
    task_progress.SetTotal(total);
    task_progress.SetDone(0);

    uint64_t count = 0;
    if (!TargetIsSafe(tree, target)) {
        failed += tree.GetSelectedFileCount();
    } else {
        TargetFolders folders(tree, target);
        for (const auto &entry : tree.mFilMap) {
            if (stop_requested) {
                stopped = true;
                break;
            }
            count++;
            RVFileDescriptor *node = entry.second.get();
            if (node == nullptr || !node->Selected)
                continue;
            task_progress.SetCurrentItem("正在拷贝" + target + node->TreePath);
            if (node->IsDirectory)
                continue;
            std::string dir;
            const int r = folders.FolderFor(node->Parent, dir) ? node->copy(dir) : -1;
            if (r < 0) {
                RVError::Warning("复制文件:" + node->Name + "失败！", true, true, RV_REPORT_WARNING);
                failed++;
            }
            task_progress.AddDone(static_cast<uint64_t>(node->Size));
        }
    }
    task_progress.SetDone(total);
    return count;
}

} // namespace

uint64_t RVDirTree::CopyTo(const std::string &target, uint64_t *failed)
{
    uint64_t failures = 0;
    bool stopped = false;
    const uint64_t count = CopyOneTree(*this, target, failures, stopped);
    if (stopped)
        stop_requested = false;
    if (failed != nullptr)
        *failed = failures;
    return count;
}

uint64_t CopyTreesTo(RVDirTreeList &trees, const std::string &target, uint64_t *failed)
{
    uint64_t count = 0;
    uint64_t failures = 0;
    for (const boost::shared_ptr<RVDirTree> &tree : trees) {
        bool stopped = stop_requested;
        if (!stopped && tree)
            count += CopyOneTree(*tree, target, failures, stopped);
        if (stopped)
            break;
    }
    stop_requested = false;
    if (failed != nullptr)
        *failed = failures;
    return count;
}
