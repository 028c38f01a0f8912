/*
 * Provides FAT volumes to tests in two ways. One runs mkfs.vfat, sfdisk and mtools on an image
 * file, which open_volume then opens as a disk and searches for its FAT partition. The other
 * composes boot sector, FAT and directory entries in memory, for cases the tools would not
 * produce, and MemoryVolume puts a partition over those bytes. The entry builders return plain
 * byte vectors, so they can be joined with concat and placed with VolumeBuilder::put or written
 * into an image file.
 */
#include "tests/support/fat_image_support.h"

#include <cstring>

#include "disklayer/partition/fat_dirent.h"
#include "disklayer/image/part_record.h"
#include "disklayer/partition/part_table_types.h"
#include "disklayer/image/le.h"
#include "tests/support/driver_support.h"
#include "tests/support/test_support.h"

namespace fatimg {

namespace {

// Inside single quotes the shell treats just the quote itself as special, so that one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// mtools in a UTF-8 locale, so that long names keep their characters.
std::string mtools(const Image &image, const std::string &command)
{
    // The @@ suffix gives mtools the byte offset at which the volume starts inside the image. It
    // is quoted together with the path as one argument.
    return "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + command + " -i " +
           quoted(image.path + (image.offset != 0 ? "@@" + std::to_string(image.offset) : ""));
}

} // namespace

std::string missing_tool()
{
    // Gives the first tool that cannot be found; an empty string means the listed ones are there,
    // so a test can skip itself with a name to report.
    for (const char *tool : {"mkfs.vfat", "sfdisk", "mmd", "mcopy", "mdel", "mdeltree", "mdir"})
        if (!rvtest::have_tool(tool))
            return tool;
    return "";
}

Image make_image(const std::string &path, unsigned sizeMiB, int fatBits, const std::string &mkfsArgs, bool withTable)
{
    Image image;
    image.path = path;
    const std::string fat = "-F " + std::to_string(fatBits) + " " + mkfsArgs;
    // The old file is removed first so that no bytes of an earlier image survive; truncate then
    // makes a sparse file of zeros.
    int rc = rvtest::run("rm -f " + quoted(path) + " && truncate -s " + std::to_string(sizeMiB) + "M " + quoted(path));
    if (rc == 0 && withTable) {
        // Partition type c is FAT32 with LBA and e is FAT16 with LBA; a 12-bit volume gets e as
        // well.
        const char *type = fatBits == 32 ? "c" : "e";
        // The same place as start=2048 below: 2048 sectors of 512 bytes are 1 MiB.
        image.offset = 1 << 20;
        rc = rvtest::run("echo 'start=2048, type=" + std::string(type) + "' | sfdisk -q " + quoted(path));
        // mkfs.vfat counts in KiB, and the first MiB belongs to the table: an image of 64 MiB
        // leaves 63 * 1024 = 64512 blocks. With a table, sizeMiB must be above 1.
        const unsigned blocks = (sizeMiB - 1) * 1024;
        if (rc == 0)
            rc = rvtest::run("mkfs.vfat " + fat + " --offset=2048 " + quoted(path) + " " + std::to_string(blocks));
    } else if (rc == 0) {
        // mbr=n keeps mkfs.vfat from adding a partition table to the boot sector, so the volume
        // starts at byte 0 with no table at all.
        rc = rvtest::run("mkfs.vfat --mbr=n " + fat + " " + quoted(path));
    }
    image.ok = rc == 0;
    return image;
}

int mmd(const Image &image, const std::string &folder)
{
    // The double colon names the image given with -i as the drive; without it mtools would look
    // for a configured one.
    return rvtest::run(mtools(image, "mmd") + " " + quoted("::" + folder));
}

int put_file(const Image &image, const std::string &target, const std::vector<uint8_t> &bytes)
{
    // mcopy copies from a host file, so the bytes go through a scratch file beside the image,
    // which is removed whether or not the copy worked.
    const std::string scratch = image.path + ".put";
    rvtest::write_file(scratch, bytes);
    const int rc = rvtest::run(mtools(image, "mcopy") + " " + quoted(scratch) + " " + quoted("::" + target));
    std::remove(scratch.c_str());
    return rc;
}

int mdel(const Image &image, const std::string &target)
{
    return rvtest::run(mtools(image, "mdel") + " " + quoted("::" + target));
}

int mdeltree(const Image &image, const std::string &target)
{
    return rvtest::run(mtools(image, "mdeltree") + " " + quoted("::" + target));
}

std::string mtools_output(const Image &image, const std::string &command, const std::string &args)
{
    // args reaches the shell unquoted, so the caller quotes names in it. Error text is dropped,
    // and a failed command shows as missing output.
    return rvtest::capture(mtools(image, command) + " " + args + " 2>/dev/null");
}

Volume open_volume(const Image &image)
{
    Volume volume;
    volume.disk = drivertest::open_disk(image.path);
    if (!volume.disk)
        return volume;
    for (const boost::shared_ptr<RVPartition> &p : volume.disk->GetPartitions()) {
        // The cast gives null for other partition kinds, so the loop stops at the first FAT one.
        // Callers check disk, then partition, then initResult, which is set here when a partition
        // was found.
        volume.partition = boost::dynamic_pointer_cast<RVFATPartition>(p);
        if (volume.partition)
            break;
    }
    if (volume.partition)
        volume.initResult = volume.partition->Init();
    return volume;
}

uint16_t fat_date(unsigned year, unsigned month, unsigned day)
{
    // Year, month and day share 16 bits, which covers 1980 to 2107: 1999-12-31 is 19 * 512 + 12 *
    // 32 + 31 = 10143.
    return static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day);
}

uint16_t fat_time(unsigned hour, unsigned minute, unsigned second)
{
    // Seconds are stored halved, so odd ones are rounded down: 23:59:58 is 47104 + 1888 + 29 =
    // 49021.
    return static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2);
}

std::vector<uint8_t> short_entry(const std::string &name11, uint8_t attr, uint32_t cluster, uint32_t size)
{
    std::vector<uint8_t> e(FAT_DIRENT_SIZE, 0);
    // name11 is the on-disk form, eight name and three extension characters without a dot, as in
    // "README  TXT". Shorter names are padded with spaces, longer ones cut.
    for (size_t i = 0; i < FAT_DIRENT_NAME11_SIZE; i++)
        e[i] = i < name11.size() ? static_cast<uint8_t>(name11[i]) : ' ';
    e[11] = attr;
    // Fixed times make the entries identical from run to run, so tests can compare them.
    const uint16_t date = fat_date(2020, 5, 17);
    const uint16_t time = fat_time(12, 30, 10);
    put_le16(&e[14], time);
    put_le16(&e[16], date);
    put_le16(&e[18], date);
    // The cluster number is split, high half at 20 and low half at 26: 0x12345 is stored as 1 and
    // 0x2345.
    put_le16(&e[20], static_cast<uint16_t>(cluster >> 16));
    put_le16(&e[22], time);
    put_le16(&e[24], date);
    put_le16(&e[26], static_cast<uint16_t>(cluster));
    put_le32(&e[28], size);
    return e;
}

std::vector<uint8_t> deleted(std::vector<uint8_t> entry)
{
    // The mark replaces the first character of the name, which is lost. Just the first entry in
    // the vector changes, and the caller's copy stays intact.
    entry[0] = FAT_DIRENT_DELETED;
    return entry;
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> dir_head(uint32_t self, uint32_t parent)
{
    // By FAT convention the parent is given as 0 when it is the root, even on FAT32, where the
    // root has a cluster of its own.
    return concat({short_entry(".          ", FAT_ATTR_DIRECTORY, self, 0),
                   short_entry("..         ", FAT_ATTR_DIRECTORY, parent, 0)});
}

uint8_t short_name_checksum(const std::string &name11)
{
    uint8_t sum = 0;
    // Rotates the sum right by one bit, then adds the next character, modulo 256: a sum of 1
    // becomes 0x80 before the addition. Missing characters count as spaces, matching the padding
    // in short_entry.
    for (size_t i = 0; i < FAT_DIRENT_NAME11_SIZE; i++)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(i < name11.size() ? name11[i] : ' '));
    return sum;
}

std::vector<uint8_t> long_entries(const std::u16string &name, const std::string &name11)
{
    // The 13 characters of a slot lie in three groups, around the attribute, checksum and cluster
    // fields.
    static const unsigned char offsets[FAT_LFN_CHARS_PER_SLOT] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const size_t slots = (name.size() + FAT_LFN_CHARS_PER_SLOT - 1) / FAT_LFN_CHARS_PER_SLOT;
    std::vector<uint8_t> out;
    // Slots are stored last part first, directly before the short entry. A name of 20 characters
    // gives slot 2 with the last flag, then slot 1.
    for (size_t s = slots; s-- > 0;) {
        std::vector<uint8_t> e(FAT_DIRENT_SIZE, 0);
        e[0] = static_cast<uint8_t>((s + 1) | (s + 1 == slots ? FAT_LFN_LAST : 0));
        e[11] = FAT_ATTR_LONG_NAME;
        // Ties the slots to their short entry; with a different name11 there, a reader would treat
        // them as orphans.
        e[13] = short_name_checksum(name11);
        for (size_t i = 0; i < FAT_LFN_CHARS_PER_SLOT; i++) {
            const size_t at = s * FAT_LFN_CHARS_PER_SLOT + i;
            // A zero ends the name and 0xFFFF fills the rest. A name of exactly 13 characters
            // fills its slot and gets no zero.
            const uint16_t c = at < name.size() ? name[at] : at == name.size() ? 0 : 0xFFFF;
            put_le16(&e[offsets[i]], c);
        }
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

std::vector<uint8_t> boot_sector(const BootGeometry &g, bool fat32)
{
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[2] = 0x90;
    put_le16(&b[11], static_cast<uint16_t>(g.bytesPerSector));
    b[13] = static_cast<uint8_t>(g.sectorsPerCluster);
    put_le16(&b[14], static_cast<uint16_t>(g.reserved));
    b[16] = static_cast<uint8_t>(g.fats);
    put_le16(&b[17], static_cast<uint16_t>(g.rootEntries));
    put_le16(&b[19], static_cast<uint16_t>(g.sectors16));
    b[21] = 0xF8;
    put_le32(&b[32], g.sectors32);
    // FAT32 keeps its FAT size in the 32-bit field and leaves the one at 22 zero, by which readers
    // tell the layouts apart. The other values are root cluster 2, information sector 1 and backup
    // boot sector 6.
    if (fat32) {
        put_le32(&b[36], g.fatSectors);
        put_le32(&b[44], 2);
        put_le16(&b[48], 1);
        put_le16(&b[50], 6);
    } else {
        put_le16(&b[22], static_cast<uint16_t>(g.fatSectors));
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

VolumeBuilder::VolumeBuilder(bool fat32, uint32_t clusters, unsigned sectorsPerCluster)
    : mFat32(fat32), mClusterBytes(512 * sectorsPerCluster)
{
    const unsigned entry = fat32 ? 4 : 2;
    // Two reserved entries come before the clusters, and the size is rounded up to sectors: 5000
    // clusters of FAT16 need 10004 bytes, so 20 sectors.
    const uint32_t fatSectors = ((clusters + 2) * entry + 511) / 512;
    const unsigned rootEntries = fat32 ? 0 : 512;
    const uint32_t reserved = 32;
    const uint64_t sectors = reserved + fatSectors + rootEntries * 32 / 512 + uint64_t(clusters) * sectorsPerCluster;
    // There is a single FAT, so set_fat has no copy to keep in step. The 16-bit sector count stays
    // 0, which sends readers to the 32-bit one.
    const BootGeometry g{512, sectorsPerCluster, reserved, 1, rootEntries, fatSectors, 0, uint32_t(sectors)};
    mImage = boot_sector(g, fat32);
    mImage.resize(static_cast<size_t>(sectors * 512), 0);
    mFatStart = reserved * 512;
    mRootStart = mFatStart + uint64_t(fatSectors) * 512;
    mDataStart = mRootStart + rootEntries * 32;
    // The first two entries stand for no cluster: entry 0 repeats the media byte 0xF8 and entry 1
    // holds an end mark.
    set_fat(0, fat32 ? 0x0FFFFFF8 : 0xFFF8);
    set_fat(1, fat32 ? 0x0FFFFFFF : 0xFFFF);
    // The FAT32 root starts as a chain of one cluster, number 2, so files must use 3 and up; chain
    // can lengthen it.
    if (fat32)
        set_fat(2, 0x0FFFFFFF);
}

void VolumeBuilder::set_fat(uint32_t cluster, uint32_t value)
{
    if (mFat32)
        put_le32(&mImage[mFatStart + cluster * 4ull], value);
    else
        put_le16(&mImage[mFatStart + cluster * 2ull], static_cast<uint16_t>(value));
}

void VolumeBuilder::chain(const std::vector<uint32_t> &clusters)
{
    // The list {5, 9, 7} links 5 to 9 and 9 to 7, then ends at 7. An empty list changes nothing.
    for (size_t i = 0; i < clusters.size(); i++)
        set_fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : (mFat32 ? 0x0FFFFFFF : 0xFFFF));
}

uint64_t VolumeBuilder::offset_of(uint32_t cluster) const
{
    // Cluster 0 stands for the root directory: a fixed area before the data on FAT16, and the
    // start of cluster 2 on FAT32.
    if (cluster == 0)
        return mFat32 ? mDataStart : mRootStart;
    return mDataStart + uint64_t(cluster - 2) * mClusterBytes;
}

void VolumeBuilder::put(uint32_t cluster, const std::vector<uint8_t> &bytes, size_t at)
{
    // Bytes longer than a cluster run on into the next one on disk, whatever the FAT says. They
    // must end inside the image, as copy does not grow it.
    std::copy(bytes.begin(), bytes.end(), mImage.begin() + static_cast<std::ptrdiff_t>(offset_of(cluster) + at));
}

MemoryVolume::MemoryVolume(const std::vector<uint8_t> &image, uint32_t kind, uint64_t size, uint32_t status)
    : disk(image)
{
    part_record *p = rvtest::new_part_record(kind, 0, &part_table_none, status);
    p->part_offset = 0;
    // A size of 0 takes the length of the image; a smaller size ends the partition before the
    // image does.
    p->part_size = size != 0 ? size : image.size();
    // A partition larger than the bytes given lies on a disk of its size
    // whose sectors past those bytes cannot be read.
    disk_record *record = disk.disk()->mpDiskRecord;
    if (p->part_size > record->real_size)
        record->real_size = p->part_size;
    partition.reset(new RVFATPartition(p, disk.disk()));
}

boost::shared_ptr<RVFileDescriptor> find_named(const RVFoundFileList &list, const std::string &name)
{
    // Null items are skipped, and of several with the same name the first in list order is
    // returned.
    for (const auto &item : list)
        if (item && item->Name == name)
            return item;
    return boost::shared_ptr<RVFileDescriptor>();
}

} // namespace fatimg
