// Helpers of the deep-recovery tests and benchmark: real JPEG files made with
// cjpeg, raw images with files at chosen sectors, disks opened the way the
// program opens them, and walks over result trees.
#ifndef RV_DRIVER_SUPPORT_H
#define RV_DRIVER_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"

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

} // namespace drivertest

#endif
