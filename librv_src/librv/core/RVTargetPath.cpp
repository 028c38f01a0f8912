#include "librv_src/librv/core/RVTargetPath.h"

#include "disklayer/disk_device.h"

#include <cctype>
#include <memory>

#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include "librv_src/librv/core/RVNameCodec.h"
#include "librv_src/librv/services/RVError.h"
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

std::string SafePathComponent(const std::string &name)
{
    // Hidden characters become '_' just as the result page shows them.
    std::string safe = ReplaceHiddenNameChars(name);
    for (char &c : safe)
        if (c == '/' || c == '\\')
            c = '_';
    if (safe.empty() || safe == ".")
        safe = "_";
    else if (safe == "..")
        safe = "__";
    else if (IsWindowsDeviceName(safe))
        safe.insert(safe.find('.') == std::string::npos ? safe.size() : safe.find('.'), "_");
    std::string stem, ext;
    SplitExtension(safe, stem, ext);
    return FitName(stem, ext);
}

std::string NumberedName(const std::string &name, unsigned n)
{
    if (n == 0)
        return name;
    std::string stem, ext;
    SplitExtension(name, stem, ext);
    return FitName(stem, " (" + std::to_string(n) + ")" + ext);
}

bool IsInsideFolder(const std::string &path, const std::string &folder)
{
    boost::system::error_code ec;
    const fs::path p = fs::canonical(fs::path(path), ec);
    if (ec)
        return false;
    const fs::path f = fs::canonical(fs::path(folder), ec);
    if (ec)
        return false;
    fs::path::iterator pi = p.begin();
    for (fs::path::iterator fi = f.begin(); fi != f.end(); ++fi, ++pi)
        if (pi == p.end() || *pi != *fi)
            return false;
    return true;
}

// ---- devices ----

static bool ChainHoldsDevice(const rv_device_chain &chain, dev_t device)
{
    for (size_t i = 0; i < chain.device_count; i++)
        if (chain.devices[i] == device)
            return true;
    return false;
}

static bool ChainHoldsFile(const rv_device_chain &chain, dev_t device, ino_t inode)
{
    for (size_t i = 0; i < chain.file_count; i++)
        if (chain.files[i].device == device && chain.files[i].inode == inode)
            return true;
    return false;
}

bool IsOnScannedDevice(const std::string &folder, const disk_record *disk)
{
    struct stat scanned;
    char local[4096];
    if (disk == nullptr || disk->device_name == nullptr ||
        disk_local_path(disk->device_name, local, sizeof(local)) != 0 || stat(local, &scanned) != 0)
        return false;
    if (!S_ISBLK(scanned.st_mode) && !S_ISREG(scanned.st_mode))
        return false;
    fs::path p = fs::absolute(fs::path(folder));
    struct stat target;
    while (stat(p.string().c_str(), &target) != 0) {
        if (!p.has_parent_path())
            return false;
        p = p.parent_path();
    }
    // A chain that could not be walked whole may hide the scanned device.
    std::unique_ptr<rv_device_chain> chain(new rv_device_chain());
    if (rv_platform_device_chain(target.st_dev, chain.get()) != 0)
        return true;
    if (S_ISBLK(scanned.st_mode))
        return ChainHoldsDevice(*chain, scanned.st_rdev);
    return ChainHoldsFile(*chain, scanned.st_dev, scanned.st_ino);
}
