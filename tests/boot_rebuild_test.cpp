// NTFS and FAT boot-sector rebuilds and the FAT repair: on image copies the
// test owns, a lost boot sector is rebuilt so that the readers (and the
// file-system tools) read the volume again; on read-only records nothing is
// ever written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/fs/fat_boot_rebuild.h"
#include "disklayer/partition/fat_bpb.h"
#include "disklayer/fs/fat_dir.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/ntfs_boot.h"
#include "disklayer/fs/ntfs_boot_rebuild.h"
#include "disklayer/fs/ntfs_dir.h"
#include "disklayer/partition/ntfs_format.h"
#include "disklayer/partition/volume_serial.h"
#include "tests/support/fat_support.h"
#include "tests/support/ntfs_support.h"
#include "tests/support/test_support.h"

using fattest::Disk;
using fattest::LogCapture;
using rvtest::TempDir;

namespace {

// Rebuilds lost NTFS and FAT boot sectors on small volumes and compares the outcome with the
// intact original. The usual path is to make an image with mkntfs or mkfs.vfat, copy it with the
// first sector zeroed, drive a menu or rebuild function with a command string, then read the copy
// back through the project's readers and, where installed, the file-system tools. Tests that
// expect no write compare hashes or the bytes of a memory disk. Further tests feed single
// functions with made-up records, damage volumes at random and check the field writers against
// their readers. This object stands before the tests so that it exists before any of them runs.
const fattest::FixedImageEnvironment fixed_environment;

// Puts a path in single quotes so that the shell takes it as one word; the path itself must hold
// no single quote.
std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// Opens an image so that a rebuild may write to it; the tests for read-only records use
// fattest::open_image instead. The Disk returned owns the record.
Disk open_read_write(const std::string &path)
{
    return Disk(file_test_availability(path.c_str(), 0, nullptr, DISK_MODE_READ_WRITE));
}

// A copy of image whose first sector is zeros.
std::string zeroed_copy(const TempDir &dir, const std::string &image, const std::string &name)
{
    // The original stays untouched, so it can still be compared with the rebuilt copy afterwards.
    const std::string copy = dir.file(name);
    auto bytes = rvtest::read_file(image);
    std::fill(bytes.begin(), bytes.begin() + 512, 0);
    rvtest::write_file(copy, bytes);
    return copy;
}

// Runs the menu or rebuild with the given commands.
template <typename Call>
void with_commands(const std::string &text, Call call)
{
    // The functions take a char ** and move it along the text as they use up commands, so they get
    // a private copy that lives until the call returns. An empty text is fine: the cursor then
    // stands on the terminator.
    std::string commands = text;
    char *cursor = &commands[0];
    call(&cursor);
}

// ---- NTFS ----

struct NtfsCase {
    const char *what;
    // Whether the copy is opened for writing.
    bool read_write;
    const char *commands;
    // Whether the boot sector must be back afterwards; if not, the copy must be unchanged to the
    // byte.
    bool rebuilt;
};

// A write takes three things together: a writable disk, the rebuildbs and write commands, and
// noconfirm in between. Each of the other cases lacks at least one of them and must leave the
// zeroed sector as it is.
TEST(NtfsRebuild, LostBootSectorIsRebuiltOnlyWhenAskedOnAWritableCopy)
{
    TempDir dir;
    const std::string image = dir.file("ntfs.img");
    const uint64_t fs_bytes = 24u << 20;
    if (!rvtest::make_ntfs_image(image, {fs_bytes, 4096, "Lost", 0, 0, 0}))
        GTEST_SKIP() << "mkntfs unavailable or failed";
    const auto original = rvtest::read_file(image);
    const NtfsCase cases[] = {
        {"writable, confirmed", true, "rebuildbs,noconfirm,write", true},
        {"writable, not confirmed", true, "rebuildbs,write", false},
        {"read-only, confirmed", false, "rebuildbs,noconfirm,write", false},
        {"no commands", true, "", false},
    };
    for (const auto &c : cases) {
        // A fresh copy for each case, since a rebuild in one would hide a failure in the next.
        const std::string copy = zeroed_copy(dir, image, "copy.img");
        const std::string before = rvtest::sha256_of(copy);
        {
            // Lives in an inner block so that the disk is closed before the file is hashed or read
            // back.
            Disk disk = c.read_write ? open_read_write(copy) : fattest::open_image(copy);
            ASSERT_TRUE(disk) << c.what;
            part_record part = fattest::make_record(0, fs_bytes);
            part.upart_type = UP_NTFS;
            // The backup boot sector is the last sector of the volume: 25165824 - 512 = 25165312.
            part.second_superblock_offset = fs_bytes - 512;
            LogCapture log;
            with_commands(c.commands, [&](char **cursor) {
                EXPECT_EQ(ntfs_boot_sector(disk.get(), &part, 0, 0, cursor), 0) << c.what;
            });
            const std::string text = log.text();
            if (*c.commands != '\0') {
                // The search for the $MFT runs even where nothing may be written, so its result is
                // expected for each case with commands. Cluster 4 is where mkntfs put the $MFT.
                EXPECT_NE(text.find("ntfs_find_mft: mft_lcn             4\n"), std::string::npos)
                    << c.what << "\n" << text;
            }
            // A finished rebuild sets the offset back to 0, as the main boot sector is usable
            // again; in the other cases it still names the backup.
            EXPECT_EQ(part.second_superblock_offset == 0, c.rebuilt) << c.what;
            if (!c.read_write) {
                EXPECT_NE(text.find("not open read-write"), std::string::npos) << c.what;
            }
        }
        if (!c.rebuilt) {
            EXPECT_EQ(rvtest::sha256_of(copy), before) << c.what;
            continue;
        }
        const auto bytes = rvtest::read_file(copy);
        // The fields that make the volume, as mkntfs wrote them.
        for (size_t at : {11u, 13u, 40u, 48u, 56u, 64u, 68u})
            EXPECT_EQ(le32(&bytes[at]), le32(&original[at])) << c.what << " field at " << at;
        // The rebuild has to write both copies, the first sector and the last.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 512, bytes.end() - 512))
            << "backup boot sector";
        Disk disk = fattest::open_image(copy);
        // A new record, so that the check and the mount depend on what is on the disk and not on
        // what the rebuild left in memory.
        part_record part = fattest::make_record(0, fs_bytes);
        EXPECT_EQ(check_ntfs_partition(disk.get(), &part, 0, 0), 0);
        EXPECT_STREQ(part.volume_name, "Lost");
        dir_listing listing;
        // Cleared first, so no member holds garbage when the init function fills it in.
        memset(&listing, 0, sizeof listing);
        ASSERT_EQ(ntfs_dir_init(disk.get(), &part, &listing, 0), 0) << "mount after the rebuild";
        listing.close(&listing);
        if (rvtest::have_tool("ntfsinfo")) {
            EXPECT_EQ(rvtest::run("ntfsinfo -m " + q(copy) + " >/dev/null 2>&1"), 0);
        }
    }
}

// Result 0 means a usable record, 1 that the sector could not be read, 2 an impossible record size
// and 3 that no cluster size explains the place of the record. Each row reaches one of these codes
// by patching the record or by moving the sector that is asked for.
TEST(NtfsRebuild, ReadMftInfoRefusesUnusableRecords)
{
    TempDir dir;
    const std::string image = dir.file("ntfs.img");
    const uint64_t fs_bytes = 24u << 20;
    if (!rvtest::make_ntfs_image(image, {fs_bytes, 4096, "", 0, 0, 0}))
        GTEST_SKIP() << "mkntfs unavailable or failed";
    const auto original = rvtest::read_file(image);
    // The boot sector gives the $MFT in clusters, and 4096 / 512 = 8 sectors make one: cluster 4
    // is sector 32.
    const uint64_t mft_sector = le64(&original[48]) * 8; // 4096-byte clusters
    struct Case {
        const char *what;
        // Offset 28 of an MFT record holds its allocated size, which is 1024 in this image.
        size_t patch_at; // inside the $MFT record, 0 = none
        uint32_t value;
        uint64_t sector;
        int result;
        // Sectors per cluster; 0 is expected with every failing row.
        unsigned int spc;
    } cases[] = {
        {"the $MFT record", 0, 0, mft_sector, 0, 8},
        {"record size 0", 28, 0, mft_sector, 2, 0},
        {"record size beyond the read", 28, 4096, mft_sector, 2, 0},
        {"record size not a power of two", 28, 1000, mft_sector, 2, 0},
        {"no cluster size fits", 0, 0, mft_sector + 1, 3, 0},
        {"past the disk", 0, 0, fs_bytes / 512, 1, 0},
    };
    for (const auto &c : cases) {
        auto bytes = original;
        if (c.patch_at != 0)
            put_le32(&bytes[mft_sector * 512 + c.patch_at], c.value);
        if (c.sector == mft_sector + 1)
            std::copy(bytes.begin() + static_cast<long>(mft_sector * 512),
                      bytes.begin() + static_cast<long>(mft_sector * 512 + 4096),
                      bytes.begin() + static_cast<long>(c.sector * 512));
        Disk disk = fattest::memory_disk(bytes);
        part_record part = fattest::make_record(0, fs_bytes);
        // Starts at 99, a value no row expects, so the comparison shows that the function sets it
        // on failure too.
        unsigned int spc = 99, record_size = 0;
        uint64_t mft = 0, mirr = 0;
        LogCapture log;
        EXPECT_EQ(read_mft_info(disk.get(), &part, c.sector, 1, &spc, &mft, &mirr, &record_size),
                  c.result)
            << c.what;
        EXPECT_EQ(spc, c.spc) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(mft, le64(&original[48])) << c.what;
            EXPECT_EQ(mirr, le64(&original[56])) << c.what;
            EXPECT_EQ(record_size, 1024u) << c.what;
        }
    }
}

// ---- FAT ----

struct FatImage {
    std::string path;
    // The FAT type as a number: 12, 16 or 32.
    unsigned bits;
    uint64_t size;
};

// All three tools are needed, one to format and two to fill the volume, so a single missing one
// makes the tests skip.
bool have_fat_tools()
{
    for (const char *tool : {"mkfs.vfat", "mcopy", "mmd"})
        if (!rvtest::have_tool(tool))
            return false;
    return true;
}

// An mkfs.vfat volume with two folders and a few files of several clusters;
// FAT12/16 unaligned, with the one reserved sector of the classic layout.
bool make_fat(const TempDir &dir, unsigned bits, FatImage &img)
{
    img.bits = bits;
    // The type of a FAT follows from its cluster count. With one sector per cluster, 40 MiB give
    // close to 81920 clusters, well above the 65525 where FAT32 begins; a smaller image could fall
    // below that.
    img.size = bits == 12 ? (4u << 20) : bits == 16 ? (24u << 20) : (40u << 20);
    img.path = dir.file("fat" + std::to_string(bits) + ".img");
    if (rvtest::run("truncate -s " + std::to_string(img.size) + " " + q(img.path) +
                    " && mkfs.vfat -F " + std::to_string(bits) + (bits == 32 ? " -s 1" : " -a") +
                    " " + q(img.path) + " >/dev/null") != 0 ||
        rvtest::run("mmd -i " + q(img.path) + " ::/Folder ::/Folder/Inner") != 0)
        return false;
    // The sizes are 3000, 8000, 13000 and 18000 bytes, and the seed i + bits gives the files
    // different contents. Even numbers go to the root and odd ones to Folder, so the root ends up
    // with three entries.
    for (int i = 0; i < 4; i++) {
        const std::string local = dir.file("src.bin");
        rvtest::write_file(local, rvtest::pattern_bytes(3000 + 5000 * i, i + bits));
        const std::string where = i % 2 ? "::/Folder/file" : "::/file";
        if (rvtest::run("mcopy -i " + q(img.path) + " " + q(local) + " " + q(where + std::to_string(i) + ".bin")) != 0)
            return false;
    }
    return true;
}

// Describes the volume as starting at byte 0 with the type already known, as a partition search
// would hand it over.
part_record fat_record(const FatImage &img)
{
    part_record p = fattest::make_record(0, img.size);
    p.upart_type = img.bits == 12 ? UP_FAT12 : img.bits == 16 ? UP_FAT16 : UP_FAT32;
    return p;
}

// Root entries the FAT reader lists, by name.
std::vector<std::string> root_names(disk_record *disk, part_record *part)
{
    std::vector<std::string> names;
    dir_listing listing;
    memset(&listing, 0, sizeof listing);
    // An empty list stands for a volume that cannot be mounted, so a comparison with expected
    // names fails clearly. There is nothing to close in that case.
    if (fat_dir_init(disk, part, &listing, 0) != 0)
        return names;
    listed_file *list = listing.get_dir(disk, part, &listing, 0);
    for (const listed_file *n = list; n != nullptr; n = n->next)
        names.push_back(n->name);
    // The list goes first and the listing that produced it last.
    free_file_list(list);
    listing.close(&listing);
    return names;
}

// Every test starts from its own volume of the type in the parameter.
class FatRebuild : public ::testing::TestWithParam<unsigned> {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the bodies may rely
    // on a complete image.
    void SetUp() override
    {
        if (!have_fat_tools())
            GTEST_SKIP() << "mkfs.vfat or mtools unavailable";
        ASSERT_TRUE(make_fat(dir, GetParam(), img));
    }
    TempDir dir;
    FatImage img;
};

// FAT32 goes through its menu, where rebuildbs starts the rebuild, while FAT12 and FAT16 call
// rebuild_FAT_BS directly and so need no such command. Afterwards the copy must agree with the
// original field by field and list the same root.
TEST_P(FatRebuild, LostBootSectorIsRebuilt)
{
    const auto original = rvtest::read_file(img.path);
    Disk intact = fattest::open_image(img.path);
    part_record intact_part = fat_record(img);
    const auto expected_names = root_names(intact.get(), &intact_part);
    // Guards the comparison further down: two empty lists would also be equal.
    ASSERT_EQ(expected_names.size(), 3u); // Folder, FILE0.BIN, FILE2.BIN

    const std::string copy = zeroed_copy(dir, img.path, "copy.img");
    {
        Disk disk = open_read_write(copy);
        ASSERT_TRUE(disk);
        part_record part = fat_record(img);
        // Sector 6 is the usual place of the FAT32 backup boot sector. The value is set for the
        // other types as well, so that the change to 0 can be seen with each of them.
        part.second_superblock_offset = 6 * 512;
        LogCapture log;
        with_commands(GetParam() == 32 ? "rebuildbs,noconfirm,write" : "noconfirm,write",
                      [&](char **cursor) {
                          if (GetParam() == 32)
                              EXPECT_EQ(fat32_boot_sector(disk.get(), &part, 0, 0, 0, cursor), 0);
                          else
                              EXPECT_EQ(rebuild_FAT_BS(disk.get(), &part, 1, 0, 1, 0, cursor), 0);
                      });
        EXPECT_EQ(part.second_superblock_offset, 0u) << log.text();
        EXPECT_NE(log.text().find("Write new boot!\n"), std::string::npos) << log.text();
    }
    const auto bytes = rvtest::read_file(copy);
    // The parameters the volume was made with.
    struct Field {
        const char *name;
        size_t at;
        size_t width;
    } fields[] = {{"bytes per sector", 11, 2}, {"sectors per cluster", 13, 1},
                  {"reserved", 14, 2},         {"FATs", 16, 1},
                  {"root entries", 17, 2},     {"sectors16", 19, 2},
                  {"FAT length16", 22, 2},     {"sectors32", 32, 4}};
    // Single fields are compared and not the whole sector, because parts such as the boot code or
    // the maker's name may differ from what mkfs.vfat wrote.
    for (const auto &f : fields)
        EXPECT_EQ(memcmp(&bytes[f.at], &original[f.at], f.width), 0) << f.name;
    // These fields exist only in FAT32; at the same offsets FAT12 and FAT16 keep other data.
    if (GetParam() == 32) {
        EXPECT_EQ(le32(&bytes[36]), le32(&original[36])) << "FAT32 length";
        EXPECT_EQ(le32(&bytes[44]), le32(&original[44])) << "root cluster";
        EXPECT_EQ(memcmp(&bytes[0], &bytes[6 * 512], 512), 0) << "backup boot sector";
    }
    part_record check = fat_record(img);
    Disk disk = fattest::open_image(copy);
    // Comes before the listing, which uses the same record after the reader has checked it against
    // the rebuilt sector.
    EXPECT_EQ(test_FAT(disk.get(), &check, 0), 0);
    EXPECT_EQ(root_names(disk.get(), &check), expected_names);
    if (rvtest::have_tool("fsck.vfat")) {
        // The -n makes fsck.vfat look without changing anything; a second run supplies its output
        // if the check fails.
        EXPECT_EQ(rvtest::run("fsck.vfat -n " + q(copy) + " >/dev/null 2>&1"), 0)
            << rvtest::capture("fsck.vfat -n " + q(copy) + " 2>&1");
    }
}

// Runs both rebuild paths on each FAT type, even the FAT32 menu on FAT12 and FAT16, with commands
// that would write on a writable disk. The return value is 0 all the same, so the log line and the
// hashes are the real evidence.
TEST_P(FatRebuild, ReadOnlyRecordsAreNeverWritten)
{
    const std::string copy = zeroed_copy(dir, img.path, "copy.img");
    const std::string before = rvtest::sha256_of(copy);
    Disk disk = fattest::open_image(copy);
    part_record part = fat_record(img);
    LogCapture log;
    with_commands("rebuildbs,noconfirm,write", [&](char **cursor) {
        EXPECT_EQ(fat32_boot_sector(disk.get(), &part, 0, 0, 0, cursor), 0);
    });
    with_commands("noconfirm,write", [&](char **cursor) {
        EXPECT_EQ(rebuild_FAT_BS(disk.get(), &part, 0, 0, 1, 0, cursor), 0);
    });
    // The table repair gets the intact image, because the other copy has no boot sector to tell
    // where the FATs are.
    part_record intact = fat_record(img);
    Disk original = fattest::open_image(img.path);
    const std::string original_hash = rvtest::sha256_of(img.path);
    EXPECT_EQ(repair_FAT_table(original.get(), &intact, 0), 0);
    EXPECT_NE(log.text().find("rebuild_FAT_BS: disk not open read-write, nothing written\n"),
              std::string::npos);
    EXPECT_EQ(rvtest::sha256_of(copy), before);
    EXPECT_EQ(rvtest::sha256_of(img.path), original_hash);
}

// With the FATs lost as well, the geometry comes from the places of the
// folders' "." and ".." entries.
TEST_P(FatRebuild, FatsLostTooGeometryFromTheFolders)
{
    const auto original = rvtest::read_file(img.path);
    const uint64_t reserved = le16(&original[14]);
    // FAT32 leaves the 16-bit length at offset 22 zero and keeps a 32-bit one at offset 36.
    const uint64_t fat_length = GetParam() == 32 ? le32(&original[36]) : le16(&original[22]);
    auto bytes = original;
    // Clears everything ahead of the data: the reserved sectors and both FATs. For FAT32 this
    // takes the backup boot sector too, so nothing is left to copy from.
    std::fill(bytes.begin(), bytes.begin() + static_cast<long>((reserved + 2 * fat_length) * 512), 0);
    const std::string copy = dir.file("copy.img");
    rvtest::write_file(copy, bytes);
    {
        Disk disk = open_read_write(copy);
        part_record part = fat_record(img);
        LogCapture log;
        with_commands("noconfirm,write", [&](char **cursor) {
            EXPECT_EQ(rebuild_FAT_BS(disk.get(), &part, 1, 0, 1, 0, cursor), 0);
        });
        // Shows that the geometry was worked out by the search, not taken from a surviving
        // structure.
        EXPECT_NE(log.text().find("Selected: sectors_per_cluster="), std::string::npos) << log.text();
    }
    const auto rebuilt = rvtest::read_file(copy);
    // A wrong cluster size would shift each cluster after the first, so this value decides whether
    // files can be found again.
    EXPECT_EQ(rebuilt[13], original[13]) << "sectors per cluster";
    EXPECT_EQ(le16(&rebuilt[14]), reserved);
    // FAT12 and FAT16 have a root of fixed size between the FATs and the data; for FAT32 the field
    // is 0 in both images.
    EXPECT_EQ(le16(&rebuilt[17]), le16(&original[17])) << "root entries";
    if (GetParam() == 32) {
        EXPECT_EQ(le32(&rebuilt[36]), fat_length);
        EXPECT_EQ(le32(&rebuilt[44]), le32(&original[44])) << "root cluster";
    } else {
        EXPECT_EQ(le16(&rebuilt[22]), fat_length);
    }
}

// The names become FAT12, FAT16 and FAT32, so a failing type can be read from the test's name.
INSTANTIATE_TEST_SUITE_P(FatKinds, FatRebuild, ::testing::Values(12u, 16u, 32u),
                         [](const ::testing::TestParamInfo<unsigned> &info) {
                             return "FAT" + std::to_string(info.param);
                         });

// The FAT32 menu on a volume whose first boot sector is lost: the backup is
// the valid copy, listing reads through it, and "backupfat" takes it.
TEST(Fat32Menu, BackupCopyServesTheListing)
{
    TempDir dir;
    FatImage img;
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat or mtools unavailable";
    ASSERT_TRUE(make_fat(dir, 32, img));
    const std::string copy = zeroed_copy(dir, img.path, "copy.img");
    const std::string before = rvtest::sha256_of(copy);
    Disk disk = fattest::open_image(copy);
    part_record part = fat_record(img);
    LogCapture log;
    // The three commands run in one call and share the record. The empty rest checked below shows
    // that the menu used them all up.
    with_commands("list,dump,backupfat", [&](char **cursor) {
        EXPECT_EQ(fat32_boot_sector(disk.get(), &part, 0, 0, 0, cursor), 0);
        EXPECT_STREQ(*cursor, "");
    });
    const std::string text = log.text();
    EXPECT_NE(text.find("Directory /\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" FILE0.BIN\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Boot sector                        Backup boot sector\n"), std::string::npos);
    // Taking the backup with backupfat resets the offset, although the read-only disk keeps the
    // sector itself from being written.
    EXPECT_EQ(part.second_superblock_offset, 0u) << "backupfat";
    // Without the letter C (the copies differ) "repairfat" ends the menu.
    with_commands("repairfat,list", [&](char **cursor) {
        EXPECT_EQ(fat32_boot_sector(disk.get(), &part, 0, 0, 0, cursor), 0);
        // The cursor has not moved: the menu stopped at the command it did not accept and left it
        // and the rest unread.
        EXPECT_STREQ(*cursor, "repairfat,list");
    });
    // The menu looks at both copies again on entry, so the offset that backupfat had cleared is
    // back at sector 6, byte 3072.
    EXPECT_EQ(part.second_superblock_offset, 6u * 512) << "only the backup is valid";
    EXPECT_EQ(rvtest::sha256_of(copy), before);
}

// A FAT entry pointing nowhere is corrected from the intact second FAT.
TEST(FatRepair, BadEntriesAreCorrectedFromTheOtherCopy)
{
    TempDir dir;
    FatImage img;
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat or mtools unavailable";
    ASSERT_TRUE(make_fat(dir, 16, img));
    const auto original = rvtest::read_file(img.path);
    const uint32_t reserved = le16(&original[14]);
    const uint32_t fat_length = le16(&original[22]);
    // The second FAT follows directly on the first, which follows on the reserved sectors. With
    // one reserved sector the first begins at byte 512.
    const size_t fat1 = reserved * 512ull, fat2 = (reserved + fat_length) * 512ull;
    // The repair takes one copy as the model for the other, so they have to agree before the
    // damage.
    ASSERT_EQ(memcmp(&original[fat1], &original[fat2], fat_length * 512ull), 0);
    // Entry 3 (a chain of the first file) becomes 1 in FAT 1; entry 300, in
    // the next sector and free, points beyond the volume in FAT 2.
    auto damaged = original;
    // A FAT16 entry takes 2 bytes, so entry 3 is at byte 6 and entry 300 at byte 600, one sector
    // further. Each damaged sector thus still has an intact twin in the other FAT.
    put_le16(&damaged[fat1 + 2 * 3], 1);
    // 0xFFEF is 65519, more than the 49152 sectors in 24 MiB, so no cluster of that number can
    // exist.
    put_le16(&damaged[fat2 + 2 * 300], 0xFFEF);
    const std::string copy = dir.file("copy.img");
    rvtest::write_file(copy, damaged);
    {
        Disk disk = open_read_write(copy);
        part_record part = fat_record(img);
        LogCapture log;
        EXPECT_EQ(repair_FAT_table(disk.get(), &part, 0), 0);
        EXPECT_NE(log.text().find("repair_FAT_table: correcting FAT1 (sector "),
                  std::string::npos)
            << log.text();
    }
    const auto repaired = rvtest::read_file(copy);
    EXPECT_EQ(le16(&repaired[fat1 + 2 * 3]), le16(&original[fat1 + 2 * 3]));
    // The entry was free, and free is written as 0.
    EXPECT_EQ(le16(&repaired[fat2 + 2 * 300]), 0u);
    EXPECT_EQ(repaired, original);
}

TEST(FatRebuildValues, CreateRefusesAnImpossibleType)
{
    std::vector<uint8_t> zeros(1 << 20, 0);
    Disk disk = fattest::memory_disk(zeros);
    part_record part = fattest::make_record(0, zeros.size());
    fat_rebuild_geometry g;
    memset(&g, 0, sizeof g);
    g.fat_type = 0;
    // The output starts as 0xAB throughout, so the expected values can only come from the call.
    std::vector<uint8_t> current(3 * 512, 0), out(3 * 512, 0xAB);
    LogCapture log;
    EXPECT_EQ(create_fat_boot_sector(disk.get(), &part, &g, current.data(), out.data()), -1);
    EXPECT_NE(log.text().find("create_fat_boot_sector: severe error\n"), std::string::npos);
    // A type that exists builds a sector check_FAT takes.
    g.fat_type = FAT_TYPE_16;
    g.reserved = 1;
    g.fat_length = 8;
    g.root_entries = 512;
    g.sectors_per_cluster = 1;
    EXPECT_EQ(create_fat_boot_sector(disk.get(), &part, &g, current.data(), out.data()), 0);
    EXPECT_EQ(le16(&out[510]), 0xAA55);
    EXPECT_EQ(memcmp(&out[3], "MSWIN4.1", 8), 0);
    EXPECT_EQ(memcmp(&out[54], "FAT16   ", 8), 0);
    // The sector count comes from the size of the partition: 1048576 / 512 = 2048, small enough
    // for the 16-bit field.
    EXPECT_EQ(le16(&out[19]), 2048u);
}

// The first table derives the smallest cluster size whose clusters fit the FAT. For FAT12, 12
// sectors hold 12 * 512 * 2 / 3 = 4096 entries; 8000 sectors are too many for clusters of one
// sector, so 2 is expected. A FAT length of 0 or an unknown type gives 0.
TEST(FatRebuildValues, SectorsPerClusterAndEntryKinds)
{
    struct Spc {
        int type;
        uint64_t data, fat_length;
        unsigned int expected;
    } spcs[] = {
        {FAT_TYPE_16, 40000, 160, 1},   // 40959 entries for 40000 sectors
        {FAT_TYPE_16, 80000, 160, 2},
        {FAT_TYPE_32, 80000, 630, 1},
        {FAT_TYPE_12, 8000, 12, 2},     // 4096 entries
        {FAT_TYPE_16, 80000, 0, 0},
        {0, 80000, 160, 0},
    };
    for (const auto &c : spcs)
        EXPECT_EQ(calcul_sectors_per_cluster(c.type, c.data, c.fat_length, 512), c.expected)
            << c.type << " " << c.data << " " << c.fat_length;

    // Builds a 32-byte directory entry from the 11-byte name and the attribute byte; the remaining
    // fields stay 0.
    auto entry = [](const char *name11, uint8_t attr) {
        std::vector<uint8_t> e(32, 0);
        // Copies a fixed 11 bytes, since the long-name case has zero bytes inside the name where a
        // string copy would stop.
        memcpy(e.data(), name11, 11);
        e[11] = attr;
        return e;
    };
    // Expected is 0 for an empty entry, 1 for one that looks real and 2 for one that cannot be.
    // The index matters for the label rows: the same bytes are accepted at entry 2 and refused at
    // entry 12.
    struct Kind {
        const char *what;
        std::vector<uint8_t> e;
        unsigned int index;
        int expected;
    } kinds[] = {
        {"empty", std::vector<uint8_t>(32, 0), 0, 0},
        {"zero first byte, rest not", [] { std::vector<uint8_t> e(32, 0); e[5] = 1; return e; }(), 0, 2},
        {"plain file", entry("FILE    TXT", 0x20), 3, 1},
        {"long-name slot", entry("A\0B\0C\0D\0E\0F", 0x0F), 3, 1},
        {"blank first", entry(" ILE    TXT", 0x20), 3, 2},
        {"deleted", entry("\xE5ILE    TXT", 0x20), 3, 1},
        {"lower case", entry("file    txt", 0x20), 3, 2},
        {"label early", entry("my label   ", 0x08), 2, 1},
        {"label late", entry("my label   ", 0x08), 12, 2},
        {"question mark", entry("FI?E    TXT", 0x20), 3, 2},
    };
    for (const auto &k : kinds)
        EXPECT_EQ(classify_fat_dir_entry(k.e.data(), k.index), k.expected) << k.what;
}

// Fixed-seed mutations of a damaged FAT volume and an NTFS volume on
// read-only records: the rebuilds neither crash nor write.
TEST(BootRebuildRobustness, SurvivesMutatedVolumesWithoutWriting)
{
    TempDir dir;
    FatImage img;
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat or mtools unavailable";
    ASSERT_TRUE(make_fat(dir, 12, img));
    auto base = rvtest::read_file(img.path);
    // Without the boot sector the functions have to search the damaged area instead of trusting a
    // valid header.
    std::fill(base.begin(), base.begin() + 512, 0);
    // Limits the damage to the first 32 KiB, where the reserved sector and the start of the FATs
    // lie; spread over 4 MiB, 40 bytes would mostly hit plain data.
    const uint32_t fat_area = 64 * 512;
    std::mt19937 rng(1216);
    for (int round = 0; round < 12; round++) {
        auto bytes = base;
        for (int k = 0; k < 40; k++)
            bytes[rng() % fat_area] = static_cast<uint8_t>(rng());
        Disk disk = fattest::memory_disk(bytes);
        // The four calls share one record, so each starts from whatever state the one before left
        // in it.
        part_record part = fat_record(img);
        LogCapture log;
        with_commands("rebuildbs,list,dump,noconfirm,write,repairfat", [&](char **cursor) {
            fat32_boot_sector(disk.get(), &part, 1, 0, 0, cursor);
        });
        with_commands("list,dump,noconfirm,write", [&](char **cursor) {
            rebuild_FAT_BS(disk.get(), &part, 2, 0, 1, 1, cursor);
        });
        with_commands("rebuildbs,noconfirm,write", [&](char **cursor) {
            ntfs_boot_sector(disk.get(), &part, 1, 0, cursor);
        });
        repair_FAT_table(disk.get(), &part, 2);
        // Compared with the mutated bytes of this round, not with base, because the mutations are
        // part of the input.
        EXPECT_EQ(rvtest::fake_of(disk.get())->data, bytes) << "round " << round;
    }

    // NTFS: damaged $MFT and $MFTMirr records.
    const std::string ntfs = dir.file("ntfs.img");
    const uint64_t fs_bytes = 8u << 20;
    if (!rvtest::make_ntfs_image(ntfs, {fs_bytes, 4096, "", 0, 0, 0}))
        GTEST_SKIP() << "mkntfs unavailable or failed";
    auto volume = rvtest::read_file(ntfs);
    // Both places are read as cluster numbers from the boot sector, so this has to come before
    // that sector is cleared.
    const uint64_t records[2] = {le64(&volume[48]) * 4096, le64(&volume[56]) * 4096};
    std::fill(volume.begin(), volume.begin() + 512, 0);
    for (int round = 0; round < 8; round++) {
        auto bytes = volume;
        for (int k = 0; k < 60; k++)
            bytes[records[rng() % 2] + rng() % 8192] = static_cast<uint8_t>(rng());
        Disk disk = fattest::memory_disk(bytes);
        part_record part = fattest::make_record(0, fs_bytes);
        LogCapture log;
        with_commands("rebuildbs,dump,list,noconfirm,write,dump,list", [&](char **cursor) {
            // The fourth argument alternates between 0 and 1, so both settings meet damaged
            // records.
            ntfs_boot_sector(disk.get(), &part, 1, round % 2, cursor);
        });
        EXPECT_EQ(rvtest::fake_of(disk.get())->data, bytes) << "NTFS round " << round;
    }
}

} // namespace

// Every field a rebuild writes is read back by its reader at the same place,
// and the writer touches no other byte.
TEST(BootSectorFields, WritersAndReadersAgree)
{
    struct Field {
        const char *name;
        // Plain function pointers, which lambdas without captures convert to; they bring setters
        // and getters of different widths to one signature.
        void (*write)(unsigned char *bs, uint32_t value);
        uint32_t (*read)(const unsigned char *bs);
        // Several values have bytes that all differ, such as 0x01020304, so a writer and a reader
        // using different byte orders would be noticed.
        uint32_t value;
        // The bytes the writer may touch. The free count of the FSInfo sector lies at 488 of the
        // second sector, hence 512 + 488 = 1000 and a buffer of 1024 bytes.
        unsigned int offset, size;
    } const fields[] = {
        {"bytes per sector", [](unsigned char *b, uint32_t v) { fat_set_bytes_per_sector(b, v); },
         [](const unsigned char *b) { return uint32_t(fat_bytes_per_sector(b)); }, 4096, 11, 2},
        {"sectors per cluster", [](unsigned char *b, uint32_t v) { fat_set_sectors_per_cluster(b, v); },
         [](const unsigned char *b) { return uint32_t(fat_sectors_per_cluster(b)); }, 64, 13, 1},
        {"reserved", [](unsigned char *b, uint32_t v) { fat_set_reserved_sectors(b, v); },
         [](const unsigned char *b) { return uint32_t(fat_reserved_sectors(b)); }, 0x1234, 14, 2},
        {"root entries", [](unsigned char *b, uint32_t v) { fat_set_root_entries(b, v); },
         [](const unsigned char *b) { return uint32_t(fat_root_entries(b)); }, 512, 17, 2},
        {"sectors16", [](unsigned char *b, uint32_t v) { fat_set_sectors16(b, v); },
         [](const unsigned char *b) { return uint32_t(fat_sectors16(b)); }, 0xBEEF, 19, 2},
        {"media", [](unsigned char *b, uint32_t v) { fat_set_media(b, v); },
         [](const unsigned char *b) { return uint32_t(fat_media(b)); }, 0xF8, 21, 1},
        {"fat length16", [](unsigned char *b, uint32_t v) { fat_set_fat_length16(b, v); },
         [](const unsigned char *b) { return uint32_t(fat_fat_length16(b)); }, 0x0203, 22, 2},
        {"hidden", [](unsigned char *b, uint32_t v) { fat_set_hidden_sectors(b, v); },
         [](const unsigned char *b) { return fat_hidden_sectors(b); }, 0x01020304, 28, 4},
        {"sectors32", [](unsigned char *b, uint32_t v) { fat_set_sectors32(b, v); },
         [](const unsigned char *b) { return fat_sectors32(b); }, 0xA1B2C3D4, 32, 4},
        {"fat32 length", [](unsigned char *b, uint32_t v) { fat32_set_fat_length(b, v); },
         [](const unsigned char *b) { return fat32_fat_length(b); }, 0x00ABCDEF, 36, 4},
        {"fat32 root", [](unsigned char *b, uint32_t v) { fat32_set_root_cluster(b, v); },
         [](const unsigned char *b) { return fat32_root_cluster(b); }, 0x0FFFFFF0, 44, 4},
        {"fat32 backup", [](unsigned char *b, uint32_t v) { fat32_set_backup_boot(b, v); },
         [](const unsigned char *b) { return uint32_t(fat32_backup_boot(b)); }, 6, 50, 2},
        {"fsinfo free", [](unsigned char *b, uint32_t v) { fsinfo_set_free_count(b + 512, v); },
         [](const unsigned char *b) { return fsinfo_free_count(b, 512); }, 0x11223344, 512 + 488, 4},
        {"ntfs sectors", [](unsigned char *b, uint32_t v) { ntfs_bs_set_number_of_sectors(b, v); },
         [](const unsigned char *b) { return uint32_t(ntfs_bs_number_of_sectors(b)); }, 0x7FFFFFFF, 40, 8},
    };
    for (const Field &f : fields) {
        // A fill of 0xA5 makes a stray write visible, even one of zeros.
        std::vector<unsigned char> sector(1024, 0xA5);
        f.write(sector.data(), f.value);
        EXPECT_EQ(f.read(sector.data()), f.value) << f.name;
        for (unsigned int i = 0; i < sector.size(); i++) {
            // Takes the bytes outside the field: for a 2-byte field at 11 these are 0 to 10 and 13
            // to 1023.
            if (i < f.offset || i >= f.offset + f.size) {
                EXPECT_EQ(sector[i], 0xA5) << f.name << ": byte " << i;
            }
        }
    }
}

// The volume serial of each file system, where its boot sector keeps it.
TEST(BootSectorFields, VolumeSerialPlaces)
{
    // Left unset, because the test compares addresses and does not look at the contents.
    unsigned char sector[512];
    struct { unsigned int type; int offset; } const cases[] = {
        {UP_NTFS, 72}, {UP_FAT32, 67}, {UP_FAT16, 39}, {UP_EXFAT, 100}, {UP_FAT12, -1}, {UP_UNK, -1},
    };
    for (const auto &c : cases) {
        const unsigned char *at = volume_serial_in(sector, c.type);
        // The offset -1 stands for a null result, which is expected for FAT12 and for an unknown
        // type.
        const unsigned char *expected = c.offset < 0 ? nullptr : sector + c.offset;
        EXPECT_EQ(at, expected) << c.type;
    }
}
