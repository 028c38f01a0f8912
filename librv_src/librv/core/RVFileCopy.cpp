// Writing one found node below a target folder.
#include "librv_src/librv/core/RVFileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVTargetPath.h"

// Alternatives "name (n).ext" tried before giving up on a crowded folder.
static const unsigned kMaxNumberedNames = 1000000;
// Temporary names tried; more are only taken by leftovers of killed copies.
static const unsigned kMaxTemporaryNames = 1000;
static const size_t kPiece = 4096;
// A block is read and written in runs of up to this many bytes.
static const size_t kRun = 1 << 20;
// Sector size assumed where a block does not tell its disk's.
static const uint32_t kDefaultSector = 512;

// Where the search for a free "name (n).ext" resumes, per folder and name, so
// that a folder of many equal names is not probed from 1 for every file.
static std::map<std::string, unsigned> next_number;
static std::mutex next_number_mutex;

static bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

static int OpenNewAt(int dirfd, const std::string &name)
{
    int fd;
    do
        fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The file is written under a hidden name in the target folder itself, so
// that the final rename stays on one file system and a killed copy leaves
// nothing under the file's own name.
static int CreateTemporary(int dirfd, const std::string &name, std::string &temporary)
{
    for (unsigned n = 0; n < kMaxTemporaryNames; n++) {
        temporary = TemporaryName(name, n);
        const int fd = OpenNewAt(dirfd, temporary);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

static bool RenameUnsupported(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

static bool LinkUnsupported(int err)
{
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

// Moves from to to inside one folder without ever replacing a file: EEXIST
// when to is taken.
static int RenameNoReplace(int dirfd, const std::string &from, const std::string &to)
{
    if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (!RenameUnsupported(errno))
        return -1;
    // A file system without the flag: a hard link cannot replace either.
    if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) == 0) {
        ::unlinkat(dirfd, from.c_str(), 0);
        return 0;
    }
    if (!LinkUnsupported(errno))
        return -1;
    // Neither (FAT, some FUSE file systems): the name is claimed first, so
    // that the rename can replace only the empty file made here.
    const int fd = OpenNewAt(dirfd, to);
    if (fd < 0)
        return -1;
    ::close(fd);
    if (::renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0)
        return 0;
    const int err = errno;
    ::unlinkat(dirfd, to.c_str(), 0);
    errno = err;
    return -1;
}

// Gives the finished file its name, or "name (n)" when that is taken. The
// name used is left in placed.
static bool PlaceFile(int dirfd, const std::string &folder, const std::string &temporary, const std::string &name,
                      std::string &placed)
{
    placed = name;
    if (RenameNoReplace(dirfd, temporary, name) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    std::lock_guard<std::mutex> lock(next_number_mutex);
    unsigned &next = next_number[folder + name];
    for (unsigned n = std::max(next, 1u); n <= kMaxNumberedNames; n++) {
        placed = NumberedName(name, n);
        if (RenameNoReplace(dirfd, temporary, placed) == 0) {
            next = n + 1;
            LogAtLevel3("Existing file kept, writing to: " + folder + placed + ".");
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    return false;
}

// Where pos of block lies on its disk, and the disk's sector size.
static uint64_t DiskPlace(const RVFileDataBlock &block, int64_t pos, uint32_t &sector)
{
    uint64_t onDisk = static_cast<uint64_t>(pos);
    sector = kDefaultSector;
    if (block.IsNonResident()) {
        const RVCommonDataBlock &common = static_cast<const RVCommonDataBlock &>(block);
        onDisk += static_cast<uint64_t>(common.mOffset);
        if (common.mpDisk != nullptr && common.mpDisk->mpDiskRecord != nullptr)
            sector = disk_sector_size(common.mpDisk->mpDiskRecord);
        if (sector == 0 || sector > kPiece)
            sector = kDefaultSector;
    }
    return onDisk;
}

// Reads piece bytes at pos of block. Where the read fails the piece is read
// again sector by sector, so that only the sectors that cannot be read are
// lost; they are left as zeros. The bytes that came from the block. Once a
// stop is asked no further sector is read: stopped is set and the file is
// to be dropped.
static int64_t ReadPiece(RVFileDataBlock &block, char *buffer, int64_t pos, int piece, bool &stopped)
{
    if (block.Read(buffer, static_cast<uint64_t>(pos), piece) == piece)
        return piece;
    uint32_t sector;
    const uint64_t onDisk = DiskPlace(block, pos, sector);
    int64_t good = 0;
    for (int done = 0; done < piece;) {
        if (stop_requested) {
            stopped = true;
            return good;
        }
        const int len = static_cast<int>(std::min<uint64_t>(sector - (onDisk + done) % sector, piece - done));
        if (block.Read(buffer + done, static_cast<uint64_t>(pos + done), len) == len)
            good += len;
        else
            std::memset(buffer + done, 0, static_cast<size_t>(len));
        done += len;
    }
    return good;
}

// Reads run bytes at pos of block in one read. A read that fails is taken
// again from the sector that stopped it, in pieces (ReadPiece): the bytes
// before that sector came back whole, and behind it only the sectors that
// cannot be read are lost. The bytes that came from the block. A failing
// disk can take seconds a read: a stop ends the retries at the next read
// (stopped set).
static int64_t ReadRun(RVFileDataBlock &block, char *buffer, int64_t pos, int run, bool &stopped)
{
    const int got = block.Read(buffer, static_cast<uint64_t>(pos), run);
    if (got == run)
        return run;
    int64_t good = 0;
    if (got > 0 && got < run) {
        uint32_t sector;
        const uint64_t onDisk = DiskPlace(block, pos, sector);
        const uint64_t end = onDisk + static_cast<uint64_t>(got);
        good = static_cast<int64_t>(end - end % sector) - static_cast<int64_t>(onDisk);
        if (good < 0)
            good = 0;
    }
    for (int64_t done = good; done < run && !stopped;) {
        if (stop_requested) {
            stopped = true;
            break;
        }
        const int piece = static_cast<int>(std::min<int64_t>(kPiece, run - done));
        good += ReadPiece(block, buffer + done, pos + done, piece, stopped);
        done += piece;
    }
    return good;
}

// Tells a file's problem on the console (line) and adds reason to the
// caller's account of the file.
static void Tell(std::string *why, const std::string &reason, const std::string &line)
{
    RVError::Warning(line, true, true, RV_REPORT_WARNING);
    if (why == nullptr)
        return;
    if (!why->empty())
        why->append("；");
    why->append(reason);
}

// A target file that could not be made or written (what, e.g. "无法写入文件").
static void TellFailedWrite(std::string *why, const std::string &what, const std::string &path, int err)
{
    const std::string text = strerror(err);
    Tell(why, what + "：" + text, "CopyFileTo失败!" + what + path + ": " + text);
}

// The buffer runs are read into: one per thread, kept for its next files.
static char *RunBuffer()
{
    static thread_local std::unique_ptr<char[]> buffer;
    if (!buffer)
        buffer.reset(new char[kRun]);
    return buffer.get();
}

int RVFileDescriptor::copy(std::string &target)
{
    if (IsWithheld()) {
        LogAtLevel3("RVFileDesriptor::copy:" + Name + " is corrupted.");
        return RVCopyFailed;
    }
    if (target.empty() || target.back() != '/')
        target += "/";
    if (!CreateDirectories(target))
        LogAtLevel1("创建路径" + target + "失败");
    return CopyIntoFolder(target);
}

int RVFileDescriptor::CopyIntoFolder(const std::string &target)
{
    if (IsWithheld()) {
        LogAtLevel3("RVFileDesriptor::copy:" + Name + " is corrupted.");
        return RVCopyFailed;
    }
    std::string folder = target;
    if (folder.empty() || folder.back() != '/')
        folder += "/";

    if (IsDirectory) {
        // The name comes from the scanned disk: it must stay one component.
        const std::string path = folder + SafePathComponent(Name);
        if (CreateDirectories(path))
            return RVCopyWhole;
        LogAtLevel3("恢复目录：无法创建路径 " + path + ".");
        return RVCopyFailed;
    }

    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        const int err = errno;
        RVError::Warning("CopyFileTo失败!无法打开目标文件夹" + folder + ": " + strerror(err), true, true,
                         RV_REPORT_WARNING);
        return RVCopyFailed;
    }
    const int result = CopyFileIntoFolderAt(*this, dirfd, folder);
    ::close(dirfd);
    return result;
}

int CopyFileIntoFolderAt(RVFileDescriptor &file, int dirfd, const std::string &folder, std::string *why,
                         RVCopyProblem *renamed)
{
    if (file.IsWithheld()) {
        LogAtLevel3("RVFileDesriptor::copy:" + file.Name + " is corrupted.");
        return RVCopyFailed;
    }
    // The name comes from the scanned disk: it must stay one component.
    unsigned changes = RV_NAME_KEPT;
    const std::string name = SafePathComponent(file.Name, &changes);
    std::string temporary;
    const int fd = CreateTemporary(dirfd, name, temporary);
    if (fd < 0) {
        TellFailedWrite(why, "无法创建文件", folder + name, errno);
        return RVCopyFailed;
    }

    // Unreadable sectors cost only themselves; a failed write, or a file of
    // which not one byte could be read, leaves no file at all.
    // A run never crosses the end of a block: each is one read of one extent.
    // A stop is honoured after the read in progress, also inside the retries
    // of a failed run: the file is then dropped, so that no part of it
    // passes for the whole file.
    char *buffer = RunBuffer();
    bool ok = true;
    bool stopped = false;
    int64_t copied = 0;
    int64_t readable = 0;
    // The file's share of the progress is its Size, reached run by run.
    uint64_t progressLeft = file.Size > 0 ? static_cast<uint64_t>(file.Size) : 0;
    for (const boost::shared_ptr<RVFileDataBlock> &block : file.DataBlocks) {
        if (!block)
            continue;
        const int64_t size = block->GetSize();
        copied += size;
        for (int64_t pos = 0; ok && pos < size; pos += static_cast<int64_t>(kRun)) {
            if (stop_requested) {
                stopped = true;
                break;
            }
            const int run = static_cast<int>(std::min<int64_t>(kRun, size - pos));
            readable += ReadRun(*block, buffer, pos, run, stopped);
            if (stopped)
                break;
            if (!WriteAll(fd, buffer, static_cast<size_t>(run))) {
                TellFailedWrite(why, "无法写入文件", folder + name, errno);
                ok = false;
            }
            const uint64_t step = std::min<uint64_t>(progressLeft, static_cast<uint64_t>(run));
            task_progress.AddDone(step);
            progressLeft -= step;
        }
        if (!ok || stopped)
            break;
    }
    if (stopped) {
        ::close(fd);
        ::unlinkat(dirfd, temporary.c_str(), 0);
        LogAtLevel3("复制文件:" + file.Name + "已中断，未保留。");
        return RVCopyStopped;
    }
    if (::close(fd) != 0 && ok) {
        TellFailedWrite(why, "无法写入文件", folder + name, errno);
        ok = false;
    }
    if (ok && copied > 0 && readable == 0) {
        Tell(why, "数据全部无法读取", "CopyFileTo失败!无法复制文件" + file.Name);
        ok = false;
    }
    std::string placed;
    if (ok && !PlaceFile(dirfd, folder, temporary, name, placed)) {
        TellFailedWrite(why, "无法写入文件", folder + placed, errno);
        ok = false;
    }
    if (!ok) {
        ::unlinkat(dirfd, temporary.c_str(), 0);
        return RVCopyFailed;
    }
    // The part-file an earlier copy of this name left when it was ended goes
    // now that the file is written: only that name, in this folder, and a
    // link of that name is removed itself, never followed.
    const std::string leftover = TemporaryName(name, 0);
    if (temporary != leftover)
        ::unlinkat(dirfd, leftover.c_str(), 0);
    if (changes != RV_NAME_KEPT && renamed != nullptr) {
        renamed->writtenAs = placed;
        renamed->nameChanges = changes;
    }

    int result = RVCopyWhole;
    if (readable < copied) {
        const std::string detail = std::to_string(copied - readable) + "字节无法读取，已写为零";
        Tell(why, detail, "文件" + file.Name + "不完整：" + detail);
        result = RVCopyIncomplete;
    }
    // Blocks that end before the file's size leave the part that is there.
    if (copied < file.Size) {
        const std::string detail = "只恢复了" + std::to_string(copied) + "字节，共" + std::to_string(file.Size) + "字节";
        Tell(why, detail, "文件" + file.Name + "不完整：" + detail);
        result = RVCopyIncomplete;
    }
    // A carved file that ran into sectors that cannot be read, or whose data
    // broke off before its end marker, holds only what lies in front.
    for (const RVStartOnlyMark &mark : RV_START_ONLY_MARKS)
        if ((file.Corrupted & mark.mark) != 0) {
            const std::string detail = "只恢复了" + std::to_string(copied) + "字节，" + mark.lacks;
            Tell(why, detail, "文件" + file.Name + "不完整：" + detail);
            result = RVCopyIncomplete;
        }
    return result;
}
