// Helpers of the FAT recovery tests: FAT images made with mkfs.vfat and
// changed with mtools, their partition opened as the program opens it, and
// directory entries built byte by byte.
#ifndef RV_FAT_IMAGE_SUPPORT_H
#define RV_FAT_IMAGE_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "disklayer/image/part_record.h"
#include "librv_src/librv/carving/RVFileType.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "tests/support/model_support.h"

// Skips the test when a tool of missing_tool is not installed.
#define REQUIRE_FAT_TOOLS()                                                                                            \
    do {                                                                                                               \
        const std::string missing_ = fatimg::missing_tool();                                                           \
        if (!missing_.empty())                                                                                         \
            GTEST_SKIP() << missing_ << " not available";                                                              \
    } while (0)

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
// The entry with its first byte set to the deletion mark.
std::vector<uint8_t> deleted(std::vector<uint8_t> entry);
// A "." entry naming self followed by a ".." entry naming parent.
std::vector<uint8_t> dir_head(uint32_t self, uint32_t parent);
std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &parts);

// Boot-sector fields of a byte-built volume.
struct BootGeometry {
    unsigned bytesPerSector, sectorsPerCluster, reserved, fats, rootEntries;
    uint32_t fatSectors, sectors16, sectors32;
};
// A boot sector of the geometry; FAT32 keeps the FAT length at 36 and root
// cluster 2, the others the FAT length at 22.
std::vector<uint8_t> boot_sector(const BootGeometry &geometry, bool fat32);

// A FAT16 or FAT32 volume built in memory: 512-byte sectors, one FAT, and
// clusters 2 .. clusters + 1. FAT16 has a root area of 512 entries; FAT32's
// root is cluster 2 (end of chain). The image is the whole volume.
class VolumeBuilder {
public:
    VolumeBuilder(bool fat32, uint32_t clusters, unsigned sectorsPerCluster = 1);
    void set_fat(uint32_t cluster, uint32_t value);
    // Links the clusters in order; the last ends the chain.
    void chain(const std::vector<uint32_t> &clusters);
    // Bytes into cluster n (or the FAT16 root area for cluster 0) at offset at.
    void put(uint32_t cluster, const std::vector<uint8_t> &bytes, size_t at = 0);
    // Byte offset of cluster n in the image (0: the root area or root cluster).
    uint64_t offset_of(uint32_t cluster) const;
    uint32_t cluster_bytes() const { return mClusterBytes; }
    const std::vector<uint8_t> &image() const { return mImage; }

private:
    bool mFat32;
    uint32_t mClusterBytes;
    uint64_t mFatStart, mRootStart, mDataStart;
    std::vector<uint8_t> mImage;
};

// A partition of kind (UP_FAT16, UP_FAT32) over a memory disk holding image,
// starting at byte 0 and size bytes long (the image's size when 0); a larger
// size makes the disk that large, unreadable past the image.
struct MemoryVolume {
    MemoryVolume(const std::vector<uint8_t> &image, uint32_t kind, uint64_t size = 0,
                 uint32_t status = PART_STATUS_PRIMARY);
    rvtest::MemoryDisk disk;
    boost::shared_ptr<RVFATPartition> partition;
};

// The first item of list with this name, or null.
boost::shared_ptr<RVFileDescriptor> find_named(const RVFoundFileList &list, const std::string &name);

} // namespace fatimg

#endif
