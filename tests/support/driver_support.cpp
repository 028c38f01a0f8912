/*
 * Builds the inputs of the recovery tests and reads back what the engine makes of them. The
 * builders write pictures, raw images, FAT and NTFS volumes and MBR disks as files, partly through
 * shell commands. A volume or file goes into an image that already exists, so the image is made
 * first, then filled, then opened with open_disk. The readers turn descriptor trees into names,
 * paths and bytes that a test can compare. EngineOutput redirects process-wide logging and console
 * state for its lifetime, and its log texts sit in one vector shared by its instances.
 */
#include "tests/support/driver_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <iostream>

#include <set>

#include "librv_src/librv/fs/RVPartitionClasses.h"
#include "tests/support/ntfs_edit_support.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/test_support.h"

namespace drivertest {

std::vector<uint8_t> make_jpeg(const std::string &work, uint32_t width, uint32_t height, uint32_t seed,
                               int quality)
{
    // The scratch name holds size and seed but not quality, so a call that differs in quality
    // alone overwrites the files of the one before.
    const std::string stem = work + "/pic_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
                             std::to_string(seed);
    // P6 is the binary PPM form; a maximum of 255 means one byte per channel, which the three
    // push_back calls below rely on.
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> ppm(header.begin(), header.end());
    // Smooth gradients with some noise: compresses like a photograph, not
    // like a flat colour, so the sizes differ from picture to picture.
    const std::vector<uint8_t> noise = rvtest::pattern_bytes(static_cast<size_t>(width) * height, seed);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            // Keeps the low five bits, a value from 0 to 31, and adds the same value to the three
            // channels of the pixel.
            const uint8_t n = noise[static_cast<size_t>(y) * width + x] & 0x1F;
            // Sums past 255 wrap round. With width 256, x 128, seed 1 and n 0 this gives 127 + 37
            // = 164.
            ppm.push_back(static_cast<uint8_t>((x * 255 / (width ? width : 1) + seed * 37 + n) & 0xFF));
            ppm.push_back(static_cast<uint8_t>((y * 255 / (height ? height : 1) + seed * 11 + n) & 0xFF));
            ppm.push_back(static_cast<uint8_t>(((x + y) * 3 + seed + n) & 0xFF));
        }
    }
    rvtest::write_file(stem + ".ppm", ppm);
    if (rvtest::run("cjpeg -quality " + std::to_string(quality) + " -outfile '" + stem + ".jpg' '" + stem +
                    ".ppm'") != 0)
        return {};
    return rvtest::read_file(stem + ".jpg");
}

void write_image(const std::string &path, uint64_t size, uint32_t seed, const std::vector<Placed> &files)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const size_t piece = 1 << 20;
    // One buffer serves the whole image, so memory use stays at a megabyte however large size is.
    std::vector<uint8_t> noise = rvtest::pattern_bytes(piece, seed);
    for (uint64_t at = 0; at < size; at += piece) {
        // The last piece may be short: a size of 2.5 MiB is written as two full pieces and one of
        // 512 KiB.
        const size_t count = static_cast<size_t>(std::min<uint64_t>(piece, size - at));
        // Vary each piece cheaply so that no two megabytes repeat.
        for (size_t i = 0; i < count; i += 4096)
            noise[i] = static_cast<uint8_t>(noise[i] + (at >> 20));
        out.write(reinterpret_cast<const char *>(noise.data()), static_cast<std::streamsize>(count));
    }
    // Closing flushes the stream before patch_file opens the same path again; otherwise late
    // buffered noise could land on top of a placed file.
    out.close();
    // Files are placed in list order, so where two overlap the later one wins.
    for (const Placed &file : files)
        patch_file(path, file.offset, file.bytes);
}

void patch_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes)
{
    // Opening for reading and writing keeps the present contents, where writing alone would empty
    // the file. This mode does not create a file, so path must exist.
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

boost::shared_ptr<RVDisk> open_disk(const std::string &path)
{
    RegisterPartitionClasses();
    const char *old = getenv("RV_DISKS");
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string saved = old != nullptr ? old : "";
    setenv("RV_DISKS", path.c_str(), 1);
    std::list<boost::shared_ptr<RVDisk>> disks = RVDisk::EnumerateDisks();
    // A variable that was unset is removed again rather than left empty, so later code sees the
    // environment as it was.
    if (old != nullptr)
        setenv("RV_DISKS", saved.c_str(), 1);
    else
        unsetenv("RV_DISKS");
    // The listing has ended, as after the device page's.
    if (disks.empty())
        return boost::shared_ptr<RVDisk>();
    return disks.front();
}

RVFileDescriptor *child_named(const RVFileDescriptor &folder, const std::string &name)
{
    for (RVFileDescriptor *child : folder.GetChildren())
        if (child->Name == name)
            return child;
    return nullptr;
}

std::vector<std::string> child_names(const RVFileDescriptor &folder)
{
    std::vector<std::string> names;
    for (RVFileDescriptor *child : folder.GetChildren())
        names.push_back(child->Name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> contents(RVFileDescriptor &file)
{
    const uint64_t size = file.GetSize();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (size == 0)
        return bytes;
    const int got = file.ReadData(reinterpret_cast<char *>(bytes.data()), 0, static_cast<int64_t>(size));
    // A short read shrinks the result to the bytes delivered and a negative one empties it: of
    // 1000 bytes with 600 read, 600 are returned. A test comparing contents then sees the
    // difference instead of trailing zeros.
    if (got < 0 || static_cast<uint64_t>(got) != size)
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

// Kept at file level because the hook function receives no object to store into.
static std::vector<std::string> g_debug_texts;

static void keep_debug_text(const std::string &text, int)
{
    g_debug_texts.push_back(text);
}

// The old level is saved in the initializer, before the body sets 0. Clearing the shared texts
// gives a new instance an empty log, and would also drop those of an instance still alive.
EngineOutput::EngineOutput() : mOldLevel(log_level)
{
    g_debug_texts.clear();
    log_level = 0;
    mOldHook = SetDebugLogHook(keep_debug_text);
    mOldCout = std::cout.rdbuf(mCout.rdbuf());
}

// The stream buffer has to go back before mCout is destroyed, which happens after this body;
// std::cout would otherwise write into a dead buffer. Nested instances must end in reverse order
// to restore the right values.
EngineOutput::~EngineOutput()
{
    std::cout.rdbuf(mOldCout);
    SetDebugLogHook(mOldHook);
    log_level = mOldLevel;
}

// Searches text by text, so a phrase spread over two log calls is not found.
bool EngineOutput::logged(const std::string &text) const
{
    for (const std::string &t : g_debug_texts)
        if (t.find(text) != std::string::npos)
            return true;
    return false;
}

// Searches the output as one string, so a phrase printed in several pieces does match, unlike in
// logged.
bool EngineOutput::printed(const std::string &text) const
{
    return mCout.str().find(text) != std::string::npos;
}

std::string EngineOutput::console() const
{
    return mCout.str();
}

fatimg::Image format_fat_volume(const std::string &path, int bits, uint64_t start_sector, uint64_t kib,
                                const std::string &options)
{
    fatimg::Image image;
    image.path = path;
    // The helpers want the offset in bytes while mkfs.vfat takes --offset in sectors: sector 2048
    // is byte 1048576.
    image.offset = start_sector * 512;
    image.ok = rvtest::run("mkfs.vfat -F " + std::to_string(bits) + " " + options + " --offset " +
                           std::to_string(start_sector) + " '" + path + "' " + std::to_string(kib)) == 0;
    return image;
}

std::vector<uint8_t> deleted_entries(std::vector<uint8_t> entries)
{
    // Long-name slots are marked too, as they have the same 32-byte size: 96 bytes are changed at
    // 0, 32 and 64.
    for (size_t at = 0; at < entries.size(); at += 32)
        entries[at] = 0xE5;
    return entries;
}

bool make_ntfs_volume(const std::string &path, uint64_t size,
                      const std::vector<std::pair<std::string, std::vector<uint8_t>>> &files,
                      const std::vector<std::string> &deleted)
{
    if (!ntfstest::make_volume(path, size))
        return false;
    {
        // The enclosing block ends this editor, and with it its hold on the volume, before the
        // second one opens the same path.
        rvtest::NtfsEditor editor(path);
        if (!editor.ok())
            return false;
        std::set<std::string> folders;
        for (const auto &file : files) {
            // Walks the slashes from left to right so that parents are made before their children:
            // "docs/x/a.txt" yields "docs", then "docs/x". Starting at 1 skips a leading slash,
            // which would give an empty folder name.
            for (size_t slash = file.first.find('/', 1); slash != std::string::npos;
                 slash = file.first.find('/', slash + 1)) {
                const std::string folder = file.first.substr(0, slash);
                // insert reports true on the first sight of a folder, so one shared by several
                // files is made once.
                if (folders.insert(folder).second && editor.MakeFolder(folder) < 0)
                    return false;
            }
            if (editor.WriteFile(file.first, file.second) < 0)
                return false;
        }
    }
    // A second mount, as a user deletes later.
    rvtest::NtfsEditor editor(path);
    for (const std::string &name : deleted)
        if (!editor.ok() || !editor.Delete(name))
            return false;
    return true;
}

static void collect_nodes(RVFileDescriptor &folder, const std::string &prefix,
                          std::map<std::string, RVFileDescriptor *> &out)
{
    for (RVFileDescriptor *child : folder.GetChildren()) {
        const std::string path = prefix + child->Name;
        // Siblings of the same name share a key, but the children of both are still walked and
        // entered under that path.
        out[path] = child;
        collect_nodes(*child, path + "/", out);
    }
}

std::map<std::string, RVFileDescriptor *> nodes_by_path(const RVDirTree &tree)
{
    std::map<std::string, RVFileDescriptor *> out;
    // A tree without a root gives an empty map. The empty prefix makes paths start at the root's
    // children, without its own name.
    if (tree.mRoot)
        collect_nodes(*tree.mRoot, "", out);
    return out;
}

bool make_mbr_disk(const std::string &path, uint64_t size_mib, const std::string &lines)
{
    // Removing the old file first makes truncate produce nothing but zeros. lines becomes part of
    // printf's format string, so a percent sign in it would have to be doubled.
    return rvtest::run("rm -f '" + path + "' && truncate -s " + std::to_string(size_mib) + "M '" + path +
                       "' && printf 'label: dos\\n" + lines + "\\n' | sfdisk -q '" + path + "'") == 0;
}

bool copy_into(const std::string &from, const std::string &image, uint64_t sector)
{
    // seek counts in blocks of bs, here sectors, and notrunc keeps the image bytes behind the
    // copied ones.
    return rvtest::run("dd if='" + from + "' of='" + image + "' bs=512 seek=" + std::to_string(sector) +
                       " conv=notrunc status=none") == 0;
}

std::vector<std::string> tree_names(const RVDirTreeList &results)
{
    std::vector<std::string> names;
    // A root whose name differs from its tree's is spelled out, as in "A (root B)", so a
    // comparison with plain names fails and shows why. The trees must have a root.
    for (const boost::shared_ptr<RVDirTree> &tree : results)
        names.push_back(tree->mRoot->Name == tree->mName ? tree->mName : tree->mName + " (root " + tree->mRoot->Name + ")");
    return names;
}

std::vector<std::string> paths_of(const RVDirTree &tree)
{
    std::vector<std::string> paths;
    // The map is ordered by byte value, so "a.txt" comes between "a" and "a/b".
    for (const auto &node : nodes_by_path(tree))
        paths.push_back(node.first);
    return paths;
}

} // namespace drivertest
