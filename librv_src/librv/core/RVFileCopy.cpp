// Writing one found node below a target folder.
#include "librv_src/librv/core/RVFileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVTargetPath.h"
#include "librv_src/librv/services/RVError.h"

// Alternatives "name (n).ext" tried before giving up on a crowded folder.
static const unsigned kMaxNumberedNames = 1000000;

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

static int OpenNew(const std::string &path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Creates a new file for name in folder, never opening an existing one:
// taken names get a number. The path used is left in path; -1 when none
// could be created.
static int CreateNewFile(const std::string &folder, const std::string &name, std::string &path)
{
    path = folder + name;
    int fd = OpenNew(path);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    std::lock_guard<std::mutex> lock(next_number_mutex);
    unsigned &next = next_number[path];
    for (unsigned n = std::max(next, 1u); n <= kMaxNumberedNames; n++) {
        path = folder + NumberedName(name, n);
        fd = OpenNew(path);
        if (fd >= 0) {
            next = n + 1;
            LogAtLevel3("Existing file kept, writing to: " + path + ".");
            return fd;
        }
        if (errno != EEXIST)
            break;
    }
    return -1;
}

int RVFileDescriptor::copy(std::string &target)
{
    if (Corrupted != 0) {
        LogAtLevel3("RVFileDesriptor::copy:" + Name + " is corrupted.");
        return -1;
    }
    if (target.empty() || target.back() != '/')
        target += "/";
    if (!CreateDirectories(target))
        LogAtLevel1("创建路径" + target + "失败");

    // The name comes from the scanned disk: it must stay one component.
    const std::string name = SafePathComponent(Name);
    if (IsDirectory) {
        const std::string path = target + name;
        if (CreateDirectories(path))
            return 0;
        LogAtLevel3("恢复目录：无法创建路径 " + path + ".");
        return -1;
    }

    std::string path;
    const int fd = CreateNewFile(target, name, path);
    if (fd < 0) {
        const int err = errno;
        RVError::Warning("CopyFileTo失败!无法创建文件" + path + ": " + strerror(err), true, true, RV_REPORT_WARNING);
        return -1;
    }

    // Nothing short counts as copied: a block that delivers less than asked,
    // a failed write or close removes the file instead of leaving it looking
    // complete.
    char buffer[4096];
    bool ok = true;
    int64_t copied = 0;
    for (const boost::shared_ptr<RVFileDataBlock> &block : DataBlocks) {
        if (!block)
            continue;
        const int64_t size = block->GetSize();
        copied += size;
        for (int64_t pos = 0; ok && pos < size; pos += static_cast<int64_t>(sizeof(buffer))) {
            const int piece = static_cast<int>(std::min<int64_t>(sizeof(buffer), size - pos));
            if (block->Read(buffer, static_cast<uint64_t>(pos), piece) != piece) {
                RVError::Warning("CopyFileTo失败!无法复制文件" + Name, true, true, RV_REPORT_WARNING);
                ok = false;
            } else if (!WriteAll(fd, buffer, static_cast<size_t>(piece))) {
                const int err = errno;
                RVError::Warning("CopyFileTo失败!无法写入文件" + path + ": " + strerror(err), true, true, RV_REPORT_WARNING);
                ok = false;
            }
        }
        if (!ok)
            break;
    }
    if (::close(fd) != 0 && ok) {
        const int err = errno;
        RVError::Warning("CopyFileTo失败!无法写入文件" + path + ": " + strerror(err), true, true, RV_REPORT_WARNING);
        ok = false;
    }
    if (!ok) {
        ::unlink(path.c_str());
        return -1;
    }
    // Blocks that end before the file's size leave the part that is there,
    // but the copy does not count as whole.
    if (copied < Size) {
        RVError::Warning("文件" + Name + "不完整：只恢复了" + std::to_string(copied) + "字节，共" + std::to_string(Size) +
                             "字节",
                         true, true, RV_REPORT_WARNING);
        return -1;
    }
    return 0;
}
