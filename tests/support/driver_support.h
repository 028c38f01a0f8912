// Helpers of the deep-recovery tests and benchmark: real JPEG files made with
// cjpeg, raw images with files at chosen sectors, disks opened the way the
// program opens them, and walks over result trees.
#ifndef RV_DRIVER_SUPPORT_H
#define RV_DRIVER_SUPPORT_H

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "base/RVError.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "tests/support/fat_image_support.h"

namespace drivertest {

// A JPEG of width x height made by cjpeg from a PPM written byte by byte;
// seed varies the picture. Empty when cjpeg fails. work is a scratch folder.
std::vector<uint8_t> make_jpeg(const std::string &work, uint32_t width, uint32_t height, uint32_t seed,
                               int quality = 85);

// One file placed into an image at a byte offset.
struct Placed {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

// Writes an image of size bytes: pseudo-random bytes from seed, then every
// file at its offset. Written in pieces, so it may be large.
void write_image(const std::string &path, uint64_t size, uint32_t seed, const std::vector<Placed> &files);
// Writes bytes into an existing file at offset, keeping the rest.
void patch_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes);

// The disk of the image, opened as the program opens disks (partition classes
// registered, RV_DISKS and RVDisk::EnumerateDisks: read-only, cached, table
// type detected). Null when
// it does not open. The record stays open for the rest of the process.
boost::shared_ptr<RVDisk> open_disk(const std::string &path);

// The child of folder named name, or null.
RVFileDescriptor *child_named(const RVFileDescriptor &folder, const std::string &name);
// Names of the children of folder, sorted.
std::vector<std::string> child_names(const RVFileDescriptor &folder);
// Every byte of a found file, read through its data blocks.
std::vector<uint8_t> contents(RVFileDescriptor &file);

// Collects what reaches the debug log (all levels: log_level 0) and what goes
// to standard output while alive.
class EngineOutput {
public:
    EngineOutput();
    ~EngineOutput();
    EngineOutput(const EngineOutput &) = delete;
    EngineOutput &operator=(const EngineOutput &) = delete;
    // Whether a debug-log text or the console output contains text.
    bool logged(const std::string &text) const;
    bool printed(const std::string &text) const;
    std::string console() const;

private:
    int mOldLevel;
    DebugLogHook mOldHook;
    std::streambuf *mOldCout;
    std::ostringstream mCout;
};

// Formats a FAT volume (mkfs.vfat -F bits of kib KiB, options such as "-s 1")
// at start_sector of the existing image file, for the fatimg helpers.
fatimg::Image format_fat_volume(const std::string &path, int bits, uint64_t start_sector, uint64_t kib,
                                const std::string &options);
// Marks every 32-byte entry of entries deleted (0xE5 in its first byte).
std::vector<uint8_t> deleted_entries(std::vector<uint8_t> entries);

// An mkntfs volume of size bytes filling its own image file (4 KiB clusters),
// holding files (path -> bytes, "/" separated; missing folders are made), of
// which those named in deleted are then deleted. False on any failure.
bool make_ntfs_volume(const std::string &path, uint64_t size,
                      const std::vector<std::pair<std::string, std::vector<uint8_t>>> &files,
                      const std::vector<std::string> &deleted);

// A sparse image of size_mib MiB with an MBR laid out by sfdisk from lines
// (its input after "label: dos", one partition per "\n"-separated line).
bool make_mbr_disk(const std::string &path, uint64_t size_mib, const std::string &lines);

// Writes the whole file from into image from sector on, keeping the rest.
bool copy_into(const std::string &from, const std::string &image, uint64_t sector);

// The names of the trees in list order; each tree's root must carry its name.
std::vector<std::string> tree_names(const RVDirTreeList &results);
// The keys of nodes_by_path, sorted.
std::vector<std::string> paths_of(const RVDirTree &tree);

// Every node of a built result tree below its root, keyed by its path of
// names from the root ("docs/a.txt"; a later node of the same path wins).
std::map<std::string, RVFileDescriptor *> nodes_by_path(const RVDirTree &tree);

} // namespace drivertest

#endif
