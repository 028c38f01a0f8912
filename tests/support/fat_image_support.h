// Helpers of the FAT recovery tests: FAT images made with mkfs.vfat and
// changed with mtools, their partition opened as the program opens it, and
// directory entries built byte by byte.
#ifndef RV_FAT_IMAGE_SUPPORT_H
#define RV_FAT_IMAGE_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/carving/RVFileType.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/fs/RVFATPartition.h"

namespace fatimg {

// mkfs.vfat, sfdisk and the mtools the tests use; the missing one's name or
// empty.
std::string missing_tool();

// A FAT volume in an image file; offset is where the volume starts (0 when
// the image has no partition table).
struct Image {
    std::string path;
    uint64_t offset = 0;
    bool ok = false;
};

// An image of sizeMiB MiB formatted with "mkfs.vfat -F fatBits mkfsArgs";
// withTable puts an MBR in front whose one partition starts at 1 MiB.
Image make_image(const std::string &path, unsigned sizeMiB, int fatBits, const std::string &mkfsArgs = "",
                 bool withTable = false);

// mtools on the image's volume (paths like "/a/b.txt"); 0 on success.
int mmd(const Image &image, const std::string &folder);
int put_file(const Image &image, const std::string &target, const std::vector<uint8_t> &bytes);
int mdel(const Image &image, const std::string &target);
int mdeltree(const Image &image, const std::string &target);
// The output of an mtools command with the image's "-i" argument appended
// after the command name.
std::string mtools_output(const Image &image, const std::string &command, const std::string &args);

// The image's only partition, opened as the program opens disks, and Init
// run on it (its result in initResult).
struct Volume {
    boost::shared_ptr<RVDisk> disk;
    boost::shared_ptr<RVFATPartition> partition;
    int initResult = -1;
};
Volume open_volume(const Image &image);

// FAT date and time fields.
uint16_t fat_date(unsigned year, unsigned month, unsigned day);
uint16_t fat_time(unsigned hour, unsigned minute, unsigned second);

// A 32-byte short entry: name11 is the 11 name bytes (blank padded), write
// and creation date 2020-05-17 12:30:10 unless changed afterwards.
std::vector<uint8_t> short_entry(const std::string &name11, uint8_t attr, uint32_t cluster, uint32_t size);
// The long-name entries of name in disk order (last part first), with the
// checksum of name11.
std::vector<uint8_t> long_entries(const std::u16string &name, const std::string &name11);
uint8_t short_name_checksum(const std::string &name11);

// The first item of list with this name, or null.
boost::shared_ptr<RVFileDescriptor> find_named(const RVFoundFileList &list, const std::string &name);

} // namespace fatimg

#endif
