#include "librv_src/librv/core/RVTargetPath.h"

#include "disklayer/image/disk_device.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include "base/RVError.h"
#include "librv_src/librv/core/RVNameCodec.h"
#include "platform/rv_platform.h"

namespace fs = boost::filesystem;

static void ReportFilesystemError(const fs::filesystem_error &e, const std::string &path)
{
    RVError::Error(std::string(e.what()) + "  名称:" + path, true, true, RV_REPORT_ERROR);
}

bool PathExists(std::string path)
{
    try {
        const fs::file_type type = fs::status(fs::path(path)).type();
        return type != fs::status_error && type != fs::file_not_found;
    } catch (const fs::filesystem_error &e) {
        ReportFilesystemError(e, path);
        return false;
    }
}

bool CreateDirectories(std::string path)
{
    try {
        fs::create_directories(fs::path(path));
        return true;
    } catch (const fs::filesystem_error &e) {
        ReportFilesystemError(e, path);
        // A file in the way must not pass for the folder.
        boost::system::error_code ec;
        return fs::is_directory(fs::path(path), ec);
    }
}

bool RemoveAll(std::string path)
{
    try {
        fs::remove_all(fs::path(path));
        return true;
    } catch (const fs::filesystem_error &e) {
        ReportFilesystemError(e, path);
        return false;
    }
}

// ---- names ----

static const size_t kNameMax = 255;
// Longer tails after the last dot are not treated as an extension, so that a
// numbered suffix always fits.
static const size_t kExtensionMax = 32;

// Cuts s to at most max bytes without splitting a UTF-8 sequence.
static std::string CutUtf8(const std::string &s, size_t max)
{
    if (s.size() <= max)
        return s;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        n--;
    return s.substr(0, n);
}

static void SplitExtension(const std::string &name, std::string &stem, std::string &ext)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > kExtensionMax) {
        stem = name;
        ext.clear();
    } else {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
}

static std::string FitName(const std::string &stem, const std::string &tail)
{
    return CutUtf8(stem, kNameMax - tail.size()) + tail;
}

// Names Windows maps to devices whatever their extension; writing "con.txt"
// there would write to the console.
static bool IsWindowsDeviceName(const std::string &name)
{
    std::string base = name.substr(0, name.find('.'));
    for (char &c : base)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

std::string SafePathComponent(const std::string &name, unsigned *changes)
{
    unsigned done = RV_NAME_KEPT;
    // Hidden characters become '_' just as the result page shows them.
    std::string safe = ReplaceHiddenNameChars(name);
    for (char &c : safe)
        if (c == '/' || c == '\\')
            c = '_';
    if (safe.empty() || safe == ".") {
        safe = "_";
    } else if (safe == "..") {
        safe = "__";
    } else if (safe[0] == '.') {
        // Written as it is, the file would not show in the target folder.
        safe.insert(0, "_");
        done |= RV_NAME_UNHIDDEN;
    } else if (IsWindowsDeviceName(safe)) {
        safe.insert(safe.find('.') == std::string::npos ? safe.size() : safe.find('.'), "_");
    }
    std::string stem, ext;
    SplitExtension(safe, stem, ext);
    std::string fitted = FitName(stem, ext);
    if (fitted.size() < safe.size())
        done |= RV_NAME_CUT;
    if (changes != nullptr)
        *changes = done;
    return fitted;
}

std::string NumberedName(const std::string &name, unsigned n)
{
    if (n == 0)
        return name;
    std::string stem, ext;
    SplitExtension(name, stem, ext);
    return FitName(stem, " (" + std::to_string(n) + ")" + ext);
}

std::string TemporaryName(const std::string &name, unsigned n)
{
    const std::string tail = n == 0 ? ".rvpart" : ".rvpart" + std::to_string(n);
    return "." + CutUtf8(name, kNameMax - 1 - tail.size()) + tail;
}

// ---- devices ----

static bool ChainHoldsFile(const rv_device_chain &chain, const rv_file_id &file)
{
    for (size_t i = 0; i < chain.file_count; i++)
        if (chain.files[i].device == file.device && chain.files[i].inode == file.inode)
            return true;
    return false;
}

// -1: not in the chain; else whether the chain uses it whole.
static int ChainUse(const rv_device_chain &chain, dev_t device)
{
    for (size_t i = 0; i < chain.device_count; i++)
        if (chain.devices[i] == device)
            return chain.whole[i] != 0 ? 1 : 0;
    return -1;
}

static bool RangesMeet(uint64_t a, uint64_t alength, uint64_t b, uint64_t blength)
{
    return alength != 0 && blength != 0 && a < b + blength && b < a + alength;
}

bool TargetStorage(const std::string &folder, rv_device_chain &chain)
{
    fs::path p = fs::absolute(fs::path(folder));
    struct stat st;
    while (stat(p.string().c_str(), &st) != 0) {
        if (!p.has_parent_path() || p.parent_path() == p)
            return false;
        p = p.parent_path();
    }
    return rv_platform_path_chain(p.string().c_str(), &chain) == 0;
}

RVScannedDisk::RVScannedDisk(const disk_record *disk)
{
    struct stat scanned;
    char local[RV_PLATFORM_PATH_MAX];
    if (disk == nullptr || disk->device_name == nullptr ||
        disk_local_path(disk->device_name, local, sizeof(local)) != 0 || stat(local, &scanned) != 0)
        return;
    if (S_ISREG(scanned.st_mode)) {
        mKind = Kind::File;
        mFiles.push_back(rv_file_id{scanned.st_dev, scanned.st_ino});
        return;
    }
    if (!S_ISBLK(scanned.st_mode))
        return;
    // Whatever lies behind the device (a loop device's image) is written by
    // any file system over that file, through another loop device or FUSE.
    mDevice = scanned.st_rdev;
    std::unique_ptr<rv_device_chain> below(new rv_device_chain());
    if (rv_platform_device_chain(mDevice, below.get()) != 0) {
        mKind = Kind::Unknown;
        return;
    }
    mKind = Kind::Device;
    for (size_t i = 0; i < below->file_count; i++)
        mFiles.push_back(below->files[i]);
    dev_t parent;
    uint64_t start;
    if (rv_platform_volume_identity(mDevice, &parent, &start) == 0 && parent != mDevice) {
        mIsPartition = true;
        mParent = parent;
        mStart = start;
        mLength = UINT64_MAX - start; // to the disk's end unless its size is known
        for (size_t i = 0; i < below->range_count; i++)
            if (below->ranges[i].disk == parent && below->ranges[i].start == start)
                mLength = below->ranges[i].length;
    }
}

void RVScannedDisk::Guard(uint64_t start, uint64_t length)
{
    if (length == 0)
        length = 1; // an empty range still narrows the guard to this place
    if (start > UINT64_MAX - length)
        length = UINT64_MAX - start;
    mRanges.emplace_back(start, start + length);
    mSorted = false;
}

// Whether the bytes [start, end) of the scanned device meet what is kept off.
bool RVScannedDisk::Overlaps(uint64_t start, uint64_t end) const
{
    if (start >= end)
        return false;
    if (mRanges.empty())
        return true;
    if (!mSorted) {
        std::sort(mRanges.begin(), mRanges.end());
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto &r : mRanges) {
            if (!merged.empty() && r.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, r.second);
            else
                merged.push_back(r);
        }
        mRanges.swap(merged);
        mSorted = true;
    }
    // The first kept range that ends after start.
    auto it = std::upper_bound(mRanges.begin(), mRanges.end(), start,
                               [](uint64_t value, const std::pair<uint64_t, uint64_t> &r) { return value < r.second; });
    return it != mRanges.end() && it->first < end;
}

bool RVScannedDisk::Holds(const rv_device_chain &target) const
{
    for (const rv_file_id &file : mFiles)
        if (ChainHoldsFile(target, file))
            return true;
    if (mKind == Kind::Unknown)
        return true;
    if (mKind != Kind::Device)
        return false;
    // A file system on the device itself, or on a mapping over all of it.
    const int use = ChainUse(target, mDevice);
    if (use == 1)
        return true;
    for (size_t i = 0; i < target.range_count; i++) {
        const rv_device_range &r = target.ranges[i];
        if (r.disk == mDevice && Overlaps(r.start, r.start + r.length))
            return true;
    }
    if (!mIsPartition)
        return false;
    // The scanned partition lies on a disk the target may use too.
    if (ChainUse(target, mParent) == 1)
        return true;
    for (size_t i = 0; i < target.range_count; i++) {
        const rv_device_range &r = target.ranges[i];
        if (r.disk != mParent || !RangesMeet(r.start, r.length, mStart, mLength))
            continue;
        // The part of the target's range that lies on the scanned partition,
        // in the partition's own bytes.
        const uint64_t from = std::max(r.start, mStart);
        const uint64_t to = std::min(r.start + r.length, mStart + mLength);
        if (Overlaps(from - mStart, to - mStart))
            return true;
    }
    return false;
}

bool RVScannedDisk::HoldsFolder(const std::string &folder) const
{
    if (mKind == Kind::None)
        return false;
    // A chain that could not be walked whole may hide the scanned device.
    std::unique_ptr<rv_device_chain> chain(new rv_device_chain());
    return !TargetStorage(folder, *chain) || Holds(*chain);
}

bool IsOnScannedDevice(const std::string &folder, const disk_record *disk)
{
    return RVScannedDisk(disk).HoldsFolder(folder);
}

bool IsOnScannedPart(const std::string &folder, const disk_record *disk, uint64_t start, uint64_t length)
{
    RVScannedDisk scanned(disk);
    scanned.Guard(start, length);
    return scanned.HoldsFolder(folder);
}
