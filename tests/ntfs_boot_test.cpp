// NTFS boot-sector test, recognition, volume name, raw attribute lookup and
// the read-only libntfs device operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/ntfs_boot.h"
#include "disklayer/fs/ntfs_device.h"
#include "disklayer/image/part_record.h"
#include "disklayer/image/part_table.h"
#include "tests/support/ntfs_support.h"
#include "tests/support/test_support.h"

using rvtest::CapturedLog;
using rvtest::NtfsImageLayout;

namespace {

// Compared byte for byte with gpt_type_guid after recognition, so the bytes stand in the order in
// which the partition record stores them.
const uint8_t kBasicDataGuid[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// Gives a table type with nothing but its name filled in; the rest is zero. Records refer to the
// table by pointer, so the returned object has to outlive each part_record whose table_type points
// at it.
part_table_type table_named(const char *name)
{
    part_table_type t;
    memset(&t, 0, sizeof t);
    t.name = name;
    return t;
}

// The record is zeroed before reset_part_record, so a field the reset leaves alone still has a
// known value. Offset and size go in last, where the reset can't overwrite them. A size of 0
// stands for a size not yet known, which the boot-sector test accepts without a fit check.
part_record fresh_part(uint64_t offset, uint64_t size)
{
    part_record p;
    memset(&p, 0, sizeof p);
    reset_part_record(&p, nullptr);
    p.part_offset = offset;
    p.part_size = size;
    return p;
}

// A boot sector that passes the test: sectors+1 sectors of bps bytes.
std::vector<uint8_t> boot_sector(uint64_t sectors, uint16_t bps = 512, uint8_t spc = 8,
                                 int8_t mft_record = -10, uint64_t mft_lcn = 4)
{
    // The defaults describe a volume that passes: 512-byte sectors, 8 sectors to a cluster (4096
    // bytes), and the MFT at cluster 4, which is byte 4 * 4096 = 16384. Tests change one field at
    // a time from here.
    std::vector<uint8_t> s(512, 0);
    s[0] = 0xEB;
    s[1] = 0x52;
    s[2] = 0x90;
    memcpy(&s[3], "NTFS    ", 8);
    put_le16(&s[11], bps);
    s[13] = spc;
    s[21] = 0xF8;
    // 63 sectors per track and 255 heads equal the geometry of the fake disk. Other values would
    // add mismatch lines to the log and break the tests that compare the whole log text.
    put_le16(&s[24], 63);
    put_le16(&s[26], 255);
    // The field holds one sector less than the volume has, because the backup boot sector at the
    // end isn't counted. A value of 2047 therefore means 2048 sectors, or 1 MiB at 512 bytes each.
    put_le64(&s[40], sectors);
    put_le64(&s[48], mft_lcn);
    put_le64(&s[56], 2);
    // A signed byte: a negative value -n means a record of 2^n bytes, a positive one counts
    // clusters. The default -10 is stored as 0xF6 and gives 1024 bytes.
    s[64] = static_cast<uint8_t>(mft_record);
    s[68] = 1;
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// Uses EXPECT because a function that returns a value can't use the fatal ASSERT macros. A short
// read marks the test as failed, but the caller still gets a buffer of count bytes, zero where
// nothing was read.
std::vector<uint8_t> read_at(disk_record *disk, uint64_t offset, uint32_t count)
{
    std::vector<uint8_t> out(count);
    EXPECT_EQ(disk->pread(disk, out.data(), count, offset), static_cast<int>(count));
    return out;
}

// conv=notrunc keeps the image behind the zeroed sector; without it dd would cut the file off
// there. The sector number counts 512-byte units, and the path is put in single quotes, so it must
// not contain one itself.
std::string dd_zero(const std::string &path, uint64_t sector)
{
    return "dd if=/dev/zero of='" + path + "' bs=512 seek=" + std::to_string(sector) +
           " count=1 conv=notrunc";
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave just the helper and the test would run on without the tool.
#define REQUIRE_MKNTFS()                                                                 \
    do {                                                                                 \
        if (!rvtest::have_tool("mkntfs"))                                                \
            GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";                          \
    } while (0)

// expected_name is kept apart from the label in the layout, since the name read back can be
// shorter: it is cut at 79 characters and stops before a character that doesn't fit in one byte.
struct VolumeCase {
    const char *what;
    NtfsImageLayout layout;
    const char *expected_name;
};

// Both strings live as long as the program, so a pointer taken with c_str() in a case table stays
// valid while the table is walked.
const std::string kLongLabel(100, 'L');
const std::string kName79(79, 'x');

// The numbers in a layout are, in order, volume bytes, cluster bytes, label, start in 512-byte
// sectors, sector size (0 means 512) and the bytes of the tail. Two tests share the rows, and one
// of them overrides the start sector.
std::vector<VolumeCase> volume_cases()
{
    // In the row with the non-Latin character the literal is split before "cd". A \x escape takes
    // all hex digits that follow, so an unsplit literal would pull c and d into the last byte.
    return {
        {"4 KiB clusters at sector 0", {16u << 20, 4096, "MyLabel", 0, 0, 0}, "MyLabel"},
        {"512-byte clusters (MFT record as 2 clusters) at sector 2048",
         {16u << 20, 512, "Small", 2048, 0, 0},
         "Small"},
        {"64 KiB clusters (128 sectors each) at sector 63 with a tail",
         {32u << 20, 65536, "Big", 63, 0, 1u << 20},
         "Big"},
        {"label longer than 79 characters is cut", {8u << 20, 4096, kLongLabel, 0, 0, 0},
         "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL"},
        {"name ends before a character above U+00FF", {8u << 20, 4096, "ab\xe4\xb8\xad" "cd", 0, 0, 0},
         "ab"},
        {"4096-byte sectors", {16u << 20, 4096, "Wide", 2048, 4096, 0}, "Wide"},
    };
}

} // namespace

TEST(NtfsBoot, MkntfsVolumesAreRecognisedWithSizesAndLabel)
{
    REQUIRE_MKNTFS();
    rvtest::TempDir dir;
    // The same image name is used again for each case, so the disk has to be released at the end
    // of the loop body before the next image is made in its place.
    for (const VolumeCase &c : volume_cases()) {
        SCOPED_TRACE(c.what);
        const std::string img = dir.file("v.img");
        ASSERT_TRUE(rvtest::make_ntfs_image(img, c.layout));
        disk_record *disk = file_test_availability(img.c_str(), 0, nullptr, 0);
        ASSERT_NE(disk, nullptr);
        // start_sector counts 512-byte units even when the volume has 4096-byte sectors: 2048
        // gives byte 1,048,576 in both cases.
        const uint64_t start = c.layout.start_sector * 512;
        const uint32_t bps = c.layout.sector_size != 0 ? c.layout.sector_size : 512;

        part_record listed = fresh_part(start, c.layout.fs_bytes);
        // check_ntfs_partition isn't given a sector; it reads the one at part_offset itself. Like
        // the other recognisers here it returns 0 for NTFS and 1 for a refusal.
        EXPECT_EQ(check_ntfs_partition(disk, &listed, 0, 0), 0);
        EXPECT_EQ(listed.upart_type, static_cast<uint32_t>(UP_NTFS));
        EXPECT_STREQ(listed.volume_name, c.expected_name);
        EXPECT_STREQ(listed.description_text, "NTFS");

        const std::vector<uint8_t> sector = read_at(disk, start, 512);
        EXPECT_EQ(ntfs_bytes_per_sector(sector.data()), bps);
        // Byte 13 holds sectors per cluster, so the product has to give the cluster size asked
        // for: 128 * 512 = 65536 in the 64 KiB case, 1 * 4096 in the case with wide sectors.
        EXPECT_EQ(static_cast<uint32_t>(sector[13]) * bps, c.layout.cluster);

        // Starts with size 0, so the size checked below can only come from the boot sector. For 16
        // MiB with 512-byte sectors the field holds 32767, and (32767 + 1) * 512 = 16,777,216.
        part_record found = fresh_part(start, 0);
        EXPECT_EQ(ntfs_recognise(disk, sector.data(), &found, 0, 0, 0), 0);
        EXPECT_EQ(found.part_offset, start);
        EXPECT_EQ(found.part_size, c.layout.fs_bytes);
        EXPECT_EQ(found.upart_type, static_cast<uint32_t>(UP_NTFS));
        EXPECT_EQ(found.mbr_type_id, 0x07u);
        EXPECT_EQ(memcmp(found.gpt_type_guid, kBasicDataGuid, 16), 0);
        // Both offsets stay 0 because the sector was handed over as the first one of the volume.
        // The backup test shows the other case, where the second offset is filled in.
        EXPECT_EQ(found.first_superblock_offset, 0u);
        EXPECT_EQ(found.second_superblock_offset, 0u);
        EXPECT_EQ(found.superblock_size, 512u);
        EXPECT_STREQ(found.volume_name, c.expected_name);
        EXPECT_STREQ(found.description_text, "NTFS");

        // The partition must hold the whole volume.
        part_record small = fresh_part(start, c.layout.fs_bytes - 512);
        // 512 bytes short is enough for a refusal, since the size counts the backup sector at the
        // very end of the volume.
        EXPECT_EQ(check_ntfs_partition(disk, &small, 0, 0), 1);
        disk_record_free(disk);
    }
}

// The layout decoder agrees with what ntfsinfo reports of the same volume.
TEST(NtfsBoot, LayoutMatchesNtfsinfo)
{
    REQUIRE_MKNTFS();
    if (!rvtest::have_tool("ntfsinfo"))
        GTEST_SKIP() << "ntfsinfo is not installed";
    rvtest::TempDir dir;
    for (const VolumeCase &c : volume_cases()) {
        SCOPED_TRACE(c.what);
        rvtest::NtfsImageLayout layout = c.layout;
        // ntfsinfo opens the image as a bare volume, so the volume has to begin at byte 0 of the
        // file. The decoder below also reads its boot sector from there.
        layout.start_sector = 0;
        const std::string img = dir.file("v.img");
        ASSERT_TRUE(rvtest::make_ntfs_image(img, layout));
        const std::string report_file = dir.file("info.txt");
        // Output and errors both go to the file. Only the exit status is asserted here; the
        // figures are picked out of the text afterwards.
        ASSERT_EQ(rvtest::run("ntfsinfo -m '" + img + "' > '" + report_file + "' 2>&1"), 0);
        const std::vector<uint8_t> bytes = rvtest::read_file(report_file);
        const std::string report(bytes.begin(), bytes.end());
        // Finds the first "key: " in the report and reads the decimal number behind it; stoull
        // stops at the first character that isn't a digit. A missing key gives UINT64_MAX, which
        // shows up as a failed comparison and not as an exception from substr.
        const auto value = [&](const std::string &key) -> uint64_t {
            const size_t at = report.find(key + ": ");
            return at == std::string::npos ? UINT64_MAX : std::stoull(report.substr(at + key.size() + 2));
        };
        // This loads the entire image; the decoder gets a pointer to its start, where the boot
        // sector lies.
        const std::vector<uint8_t> sector = rvtest::read_file(img);
        ntfs_layout l;
        ASSERT_EQ(ntfs_decode_layout(sector.data(), &l), 0);
        EXPECT_EQ(l.bytes_per_sector, value("Sector Size"));
        EXPECT_EQ(l.cluster_size, value("Cluster Size"));
        EXPECT_EQ(l.mft_record_size, value("MFT Record Size"));
        EXPECT_EQ(l.mft_lcn, value("LCN of Data Attribute for FILE_MFT"));
        // sectors leaves the backup sector out while volume_size includes it. For 16 MiB and 4 KiB
        // clusters that is 32767 / 8 = 4095 whole clusters, with the division rounding down, and
        // yet 32768 * 512 bytes of volume.
        EXPECT_EQ(l.sectors / l.sectors_per_cluster, value("Volume Size in Clusters"));
        EXPECT_EQ(l.volume_size, layout.fs_bytes);
    }
}

TEST(NtfsBoot, RecognisedFromBackupSectorWhenFirstIsZeroed)
{
    REQUIRE_MKNTFS();
    rvtest::TempDir dir;
    // The second layout has both a start offset and a tail, so the backup sector is neither at the
    // end of the image nor at an offset equal to its place in the volume.
    const struct {
        const char *what;
        NtfsImageLayout layout;
    } cases[] = {
        {"volume at sector 0", {16u << 20, 4096, "Backup0", 0, 0, 0}},
        {"volume at sector 2048 with a tail", {16u << 20, 1024, "Backup2048", 2048, 0, 4u << 20}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = dir.file("b.img");
        ASSERT_TRUE(rvtest::make_ntfs_image(img, c.layout));
        // Wipes only the first boot sector. The copy at the end and the MFT stay intact, which the
        // recovery below depends on.
        ASSERT_EQ(rvtest::run(dd_zero(img, c.layout.start_sector)), 0);
        disk_record *disk = file_test_availability(img.c_str(), 0, nullptr, 0);
        ASSERT_NE(disk, nullptr);
        const uint64_t start = c.layout.start_sector * 512;

        part_record first = fresh_part(start, c.layout.fs_bytes);
        EXPECT_EQ(check_ntfs_partition(disk, &first, 0, 0), 1);
        // A refused sector must leave the type at 0, so that a caller doesn't take the record for
        // NTFS.
        EXPECT_EQ(first.upart_type, 0u);

        // The backup is the last 512 bytes of the volume. For the second layout that is 1,048,576
        // + 16,777,216 - 512 = 17,825,280.
        const uint64_t backup_at = start + c.layout.fs_bytes - 512;
        const std::vector<uint8_t> sector = read_at(disk, backup_at, 512);
        part_record p = fresh_part(backup_at, 0);
        // The last argument says that the sector is a backup. part_offset goes in as the position
        // of that sector and comes out as the start of the volume: 17,825,280 - (16,777,216 - 512)
        // = 1,048,576.
        EXPECT_EQ(ntfs_recognise(disk, sector.data(), &p, 0, 0, 1), 0);
        EXPECT_EQ(p.part_offset, start);
        EXPECT_EQ(p.part_size, c.layout.fs_bytes);
        EXPECT_EQ(p.second_superblock_offset, c.layout.fs_bytes - 512);
        EXPECT_EQ(p.upart_type, static_cast<uint32_t>(UP_NTFS));
        EXPECT_STREQ(p.description_text, "NTFS found using backup sector!");
        // The label is stored in the MFT, whose place is counted from the start of the volume.
        // Reading it correctly shows that the name lookup works from the corrected offset and not
        // from the backup's.
        EXPECT_STREQ(p.volume_name, c.layout.label.c_str());
        disk_record_free(disk);
    }
}

TEST(NtfsBoot, BackupPositionDecidesTheVolumeStart)
{
    // 1 GiB volume: 2,097,151 sectors + 1.
    const std::vector<uint8_t> s = boot_sector(2097151);
    // The disk holds 4096 bytes, while the MFT would begin at 16384. No name can be read from it,
    // and recognition has to succeed all the same.
    disk_record *disk = rvtest::make_fake_disk(std::vector<uint8_t>(4096, 0));
    {
        // 1,073,741,312 is 2,097,151 * 512, the last sector of a volume that begins at byte 0. It
        // is the lowest offset at which this sector can be a backup.
        part_record p = fresh_part(1073741312ULL, 0);
        EXPECT_EQ(ntfs_recognise(disk, s.data(), &p, 0, 0, 1), 0);
        EXPECT_EQ(p.part_offset, 0u);
        EXPECT_EQ(p.second_superblock_offset, 1073741312ULL);
        EXPECT_EQ(p.part_size, 1073741824ULL);
        EXPECT_STREQ(p.description_text, "NTFS found using backup sector!");
    }
    {
        // At byte 512 the start would come out below 0, since the volume needs 1,073,741,312 bytes
        // ahead of its backup. The call must refuse before it changes the record: the offset stays
        // 512 and the second offset stays 0.
        CapturedLog log;
        part_record p = fresh_part(512, 0);
        EXPECT_EQ(ntfs_recognise(disk, s.data(), &p, 0, 0, 1), 1);
        EXPECT_EQ(p.part_offset, 512u);
        EXPECT_EQ(p.second_superblock_offset, 0u);
        EXPECT_EQ(log.text(), "NTFS part_offset=512, part_size=1073741824, sector_size=512\n"
                              "NTFS partition cannot be added (part_offset<part_size).\n");
    }
    {
        // The same sector read as a first sector keeps its own offset.
        part_record p = fresh_part(512, 0);
        EXPECT_EQ(ntfs_recognise(disk, s.data(), &p, 0, 0, 0), 0);
        EXPECT_EQ(p.part_offset, 512u);
        EXPECT_EQ(p.second_superblock_offset, 0u);
    }
    disk_record_free(disk);
}

// Each row changes one thing in a sector that passes, so a refusal can be traced to that field.
// The first row proves that the unchanged sector is accepted.
TEST(NtfsBoot, BootSectorFieldTable)
{
    using Mutate = std::function<void(std::vector<uint8_t> &)>;
    struct Case {
        const char *what;
        Mutate mutate;
        int expected;
    };
    // Some rows turn on arithmetic. ~0 / 512 is 2^55 - 1, and (2^55 - 1 + 1) * 512 = 2^64 wraps to
    // 0. In byte 64, 0xF9 is -7 (128 bytes, too small), 0xF8 is -8 (256, the least allowed), 0xF0
    // is -16 (65536, the most) and 0xEF is -17 (131072). Three clusters of 4 KiB give 12288, which
    // isn't a power of two.
    const Case cases[] = {
        {"valid sector", [](std::vector<uint8_t> &) {}, 0},
        {"no 55AA signature", [](std::vector<uint8_t> &s) { s[511] = 0; }, 1},
        {"reserved sectors 1", [](std::vector<uint8_t> &s) { put_le16(&s[14], 1); }, 1},
        {"FAT count byte 16 set", [](std::vector<uint8_t> &s) { s[16] = 2; }, 1},
        {"byte 17 set", [](std::vector<uint8_t> &s) { s[17] = 1; }, 1},
        {"byte 18 set", [](std::vector<uint8_t> &s) { s[18] = 1; }, 1},
        {"byte 19 set", [](std::vector<uint8_t> &s) { s[19] = 1; }, 1},
        {"byte 20 set", [](std::vector<uint8_t> &s) { s[20] = 1; }, 1},
        {"u16 at 22 set", [](std::vector<uint8_t> &s) { put_le16(&s[22], 9); }, 1},
        {"u32 at 32 set", [](std::vector<uint8_t> &s) { put_le32(&s[32], 1); }, 1},
        {"OEM text not NTFS", [](std::vector<uint8_t> &s) { memcpy(&s[3], "MSWIN", 5); }, 1},
        {"no sectors", [](std::vector<uint8_t> &s) { put_le64(&s[40], 0); }, 1},
        {"sector count wraps at +1", [](std::vector<uint8_t> &s) { put_le64(&s[40], ~0ULL); }, 1},
        {"volume bytes overflow 64 bits",
         [](std::vector<uint8_t> &s) { put_le64(&s[40], ~0ULL / 512); }, 1},
        {"3 sectors per cluster", [](std::vector<uint8_t> &s) { s[13] = 3; }, 1},
        {"0 sectors per cluster", [](std::vector<uint8_t> &s) { s[13] = 0; }, 1},
        {"255 sectors per cluster", [](std::vector<uint8_t> &s) { s[13] = 255; }, 1},
        {"128 sectors per cluster",
         [](std::vector<uint8_t> &s) { s[13] = 128; }, 0},
        {"0 bytes per sector", [](std::vector<uint8_t> &s) { put_le16(&s[11], 0); }, 1},
        {"513 bytes per sector", [](std::vector<uint8_t> &s) { put_le16(&s[11], 513); }, 1},
        {"128 bytes per sector", [](std::vector<uint8_t> &s) { put_le16(&s[11], 128); }, 1},
        {"8192 bytes per sector", [](std::vector<uint8_t> &s) { put_le16(&s[11], 8192); }, 1},
        {"256 bytes per sector", [](std::vector<uint8_t> &s) { put_le16(&s[11], 256); }, 0},
        {"4096 bytes per sector", [](std::vector<uint8_t> &s) { put_le16(&s[11], 4096); }, 0},
        {"MFT record byte 0", [](std::vector<uint8_t> &s) { s[64] = 0; }, 1},
        {"MFT record 2^7 bytes", [](std::vector<uint8_t> &s) { s[64] = 0xF9; }, 1},
        {"MFT record 2^17 bytes", [](std::vector<uint8_t> &s) { s[64] = 0xEF; }, 1},
        {"MFT record byte -128", [](std::vector<uint8_t> &s) { s[64] = 0x80; }, 1},
        {"MFT record 2^8 bytes", [](std::vector<uint8_t> &s) { s[64] = 0xF8; }, 0},
        {"MFT record 2^16 bytes", [](std::vector<uint8_t> &s) { s[64] = 0xF0; }, 0},
        {"MFT record 3 clusters", [](std::vector<uint8_t> &s) { s[64] = 3; }, 1},
        {"MFT record 32 clusters of 4 KiB", [](std::vector<uint8_t> &s) { s[64] = 32; }, 1},
        {"MFT record 127 clusters", [](std::vector<uint8_t> &s) { s[64] = 127; }, 1},
        {"MFT record 2 clusters of 512 bytes",
         [](std::vector<uint8_t> &s) {
             // One sector per cluster makes 512-byte clusters, so a record of 2 clusters is 1024
             // bytes. With the default of 8 sectors the same 2 would mean 8192.
             s[13] = 1;
             s[64] = 2;
         },
         0},
        {"MFT record 16 clusters of 4 KiB (64 KiB)", [](std::vector<uint8_t> &s) { s[64] = 16; },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // 2047 gives a volume of 2048 sectors, exactly the 1 MiB of the fake disk when sectors
        // have 512 bytes. The mutation works on a new copy, so rows don't affect one another.
        std::vector<uint8_t> s = boot_sector(2047);
        c.mutate(s);
        disk_record *disk = rvtest::make_fake_disk(std::vector<uint8_t>(1u << 20, 0));
        // With no partition size there is no fit check, so rows that enlarge the volume, such as
        // the one with 4096-byte sectors, are judged by the field alone.
        part_record p = fresh_part(0, 0);
        EXPECT_EQ(ntfs_boot_sector_test(disk, s.data(), &p, 0, 0), c.expected);
        EXPECT_EQ(p.upart_type, c.expected == 0 ? static_cast<uint32_t>(UP_NTFS) : 0u);
        part_record r = fresh_part(0, 0);
        // Recognition must agree with the plain boot-sector test and, when it refuses, leave size
        // and type id unset.
        EXPECT_EQ(ntfs_recognise(disk, s.data(), &r, 0, 0, 0), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(r.part_size, 0u);
            EXPECT_EQ(r.mbr_type_id, 0u);
        }
        // A size the test refuses never sizes a read of the MFT.
        if (ntfs_mft_record_size(s.data()) == 0) {
            CapturedLog log;
            // ntfs_recognise above may have read from the disk; clearing the list makes the check
            // below cover this one call.
            rvtest::fake_of(disk)->reads.clear();
            part_record v = fresh_part(0, 0);
            // The name reader is called here without a passed boot-sector test, so it has to check
            // the sizes itself before it reads. It returns 1, but still sets the description.
            EXPECT_EQ(ntfs_read_volume_name(disk, s.data(), &v, 0), 1);
            EXPECT_TRUE(rvtest::fake_of(disk)->reads.empty());
            EXPECT_EQ(log.text(), "Invalid MFT record size or NTFS sector size\n");
            EXPECT_STREQ(v.description_text, "NTFS");
        }
        disk_record_free(disk);
    }
}

TEST(NtfsBoot, VolumeMustFitThePartition)
{
    // The field says 2,000,000, so the volume has 2,000,001 sectors or 1,024,000,512 bytes. The
    // messages count the extra sector too.
    const std::vector<uint8_t> s = boot_sector(2000000);
    const uint64_t v = 2000001ULL * 512;
    // The boundary lies at exactly the volume size: equal passes, one sector less is refused. An
    // empty log string means that nothing at all may be logged.
    const struct {
        const char *what;
        uint64_t part_size;
        int expected;
        const char *log;
    } cases[] = {
        {"1,000,000-sector partition", 1000000ULL * 512, 1,
         "Error: size boot_sector 2000001 > partition 1000000\n"},
        {"no partition size", 0, 0, ""},
        {"exactly the volume", v, 0, ""},
        {"one sector short", v - 512, 1, "Error: size boot_sector 2000001 > partition 2000000\n"},
        {"larger partition, silent without verbose", v + 4096, 0, ""},
    };
    disk_record *disk = rvtest::make_fake_disk(std::vector<uint8_t>(4096, 0));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        part_record p = fresh_part(0, c.part_size);
        EXPECT_EQ(ntfs_boot_sector_test(disk, s.data(), &p, 0, 0), c.expected);
        EXPECT_EQ(log.text(), c.log);
    }
    {
        CapturedLog log;
        // 4096 bytes more are 8 sectors, hence 2,000,009 in the message. The argument 1 turns on
        // verbose output; the same partition is silent in the table above. Sector numbers in a
        // cylinder/head/sector address begin at 1, so offset 0 is shown as 0/0/1.
        part_record p = fresh_part(0, v + 4096);
        EXPECT_EQ(ntfs_boot_sector_test(disk, s.data(), &p, 1, 0), 0);
        EXPECT_EQ(log.text(), "NTFS at 0/0/1\nInfo: size boot_sector 2000001, partition 2000009\n");
    }
    disk_record_free(disk);
}

TEST(NtfsBoot, DiskMismatchesAreLoggedButAccepted)
{
    // Sector size, heads and sectors per track all differ from the disk here, while each is valid
    // in itself. An image moved to another kind of disk can look like this, so a difference must
    // not lead to a refusal.
    std::vector<uint8_t> s = boot_sector(2047, 4096, 1, -10);
    put_le16(&s[24], 32);
    put_le16(&s[26], 64);
    disk_record *disk = rvtest::make_fake_disk(std::vector<uint8_t>(4096, 0));
    CapturedLog log;
    part_record p = fresh_part(0, 0);
    EXPECT_EQ(ntfs_boot_sector_test(disk, s.data(), &p, 0, 0), 0);
    // The full text is compared, so the order heads, sectors per track, sector size is part of
    // what is tested.
    EXPECT_EQ(log.text(), "heads/cylinder 64 (NTFS) != 255 (HD)\n"
                          "sect/track 32 (NTFS) != 63 (HD)\n"
                          "Warning: Incorrect number of bytes per sector 4096 (NTFS) != 512 (HD)\n");
    disk_record_free(disk);
}

TEST(NtfsBoot, IsPartNtfsByTableAndTypeId)
{
    // The two tables differ only in their names, so it is the name that has to tell an Intel table
    // from a GPT one.
    const part_table_type intel = table_named("Intel");
    const part_table_type gpt = table_named("EFI GPT");
    // Both the table and the id must fit. 0x17 counts as well as 0x07, but 0x27 doesn't, although
    // its low four bits are also 7, so a mask on those bits would be wrong. A null table gives 0
    // and must not be followed.
    const struct {
        const char *what;
        const part_table_type *table;
        uint32_t id;
        int expected;
    } cases[] = {
        {"Intel 0x07", &intel, 0x07, 1}, {"Intel 0x17", &intel, 0x17, 1},
        {"Intel 0x0B", &intel, 0x0B, 0}, {"Intel 0x27", &intel, 0x27, 0},
        {"GPT 0x07", &gpt, 0x07, 0},     {"no table 0x07", nullptr, 0x07, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        part_record p = fresh_part(0, 0);
        p.table_type = c.table;
        p.mbr_type_id = c.id;
        EXPECT_EQ(is_part_ntfs(&p), c.expected);
    }
}

namespace {

// A raw MFT FILE record assembled attribute by attribute.
struct RecordBuilder {
    // Never grows after construction: the attributes and the 8 bytes added by finish() have to fit
    // in the size given to the constructor.
    std::vector<uint8_t> bytes;
    // Where the next attribute will begin. The add methods move it on, and finish() puts the end
    // marker there.
    size_t pos;
    // The update sequence array lies at 48 with 3 entries of 2 bytes: a check value and one entry
    // for each 512-byte stride of a 1024-byte record. It ends at 54, and rounding up to 8 gives 56
    // as the first attribute. Tests pass another value to misplace that attribute.
    explicit RecordBuilder(size_t size = 1024, uint16_t first = 56) : bytes(size, 0), pos(first)
    {
        memcpy(bytes.data(), "FILE", 4);
        put_le16(&bytes[4], 48);
        put_le16(&bytes[6], 3);
        put_le16(&bytes[20], first);
        put_le32(&bytes[28], static_cast<uint32_t>(size));
    }
    // Returns the offset of the attribute in the record, so that a test can damage its header
    // after finish(). Byte 8 of the header stays 0, which marks the value as stored inside the
    // record.
    size_t resident(uint32_t type, const std::vector<uint8_t> &value, uint16_t value_off = 24)
    {
        const size_t at = pos;
        // Rounds the length up to a multiple of 8. "DATA" takes 24 + 8 = 32 bytes, the 72 bytes of
        // std_info() take 96, and a value of 8 bytes at offset 26 takes 34, rounded up to 40.
        const uint32_t len = static_cast<uint32_t>((value_off + value.size() + 7) / 8 * 8);
        put_le32(&bytes[at], type);
        put_le32(&bytes[at + 4], len);
        put_le32(&bytes[at + 16], static_cast<uint32_t>(value.size()));
        put_le16(&bytes[at + 20], value_off);
        memcpy(&bytes[at + value_off], value.data(), value.size());
        pos += len;
        return at;
    }
    // Adds a $DATA attribute whose contents lie in clusters: byte 8 is 1, and the offset at 32
    // points to the mapping pairs at 64. Pairs of 5 bytes give (64 + 5 + 7) / 8 * 8 = 72. The
    // caller supplies the closing 0 byte; padding to the next multiple of 8 is also 0.
    size_t data_runs(const std::vector<uint8_t> &pairs)
    {
        const size_t at = pos;
        const uint32_t len = static_cast<uint32_t>((64 + pairs.size() + 7) / 8 * 8);
        put_le32(&bytes[at], 0x80);
        put_le32(&bytes[at + 4], len);
        bytes[at + 8] = 1;
        put_le16(&bytes[at + 32], 64);
        memcpy(&bytes[at + 64], pairs.data(), pairs.size());
        pos += len;
        return at;
    }
    // Writes the end marker and sets the bytes in use to pos + 8: 4 bytes of marker and 4 of
    // padding. Call it after the last attribute, since adding one later would overwrite the
    // marker.
    std::vector<uint8_t> finish()
    {
        put_le32(&bytes[pos], 0xFFFFFFFFu);
        put_le32(&bytes[24], static_cast<uint32_t>(pos + 8));
        return bytes;
    }
};

// Writes the low byte first whatever the host's byte order: 'D' becomes 44 00. The size in bytes
// is twice the number of code units.
std::vector<uint8_t> utf16(const std::u16string &s)
{
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// The name begins at byte 66, and byte 64 holds its length in characters, not bytes. "hello.txt"
// gives a 9 there and a value of 66 + 18 = 84 bytes.
std::vector<uint8_t> file_name_value(const std::u16string &name)
{
    std::vector<uint8_t> v(66, 0);
    v[64] = static_cast<uint8_t>(name.size());
    const std::vector<uint8_t> n = utf16(name);
    v.insert(v.end(), n.begin(), n.end());
    return v;
}

// The content doesn't matter, but the size does: with its 24-byte header this attribute takes 96
// bytes, so the one after it begins at 56 + 96 = 152. Several cases below count on that.
std::vector<uint8_t> std_info()
{
    return std::vector<uint8_t>(72, 0x11);
}

} // namespace

TEST(NtfsBoot, AttributeLookupOnCraftedRecords)
{
    struct Case {
        const char *what;
        std::function<std::vector<uint8_t>()> make;
        uint32_t type;
        const char *file_name;
        // The meaning depends on the type. For names 1 is a match, and for 0x90 and 0x80 the
        // result is the index record size or the first cluster. 0 means that the walk reached the
        // end marker without a usable attribute, and 2 that the record is damaged or the file name
        // differs.
        int expected;
        const char *volume_name; // checked when not null
        const char *log;         // expected substring when not null
        size_t cut;              // buffer end, 0 = whole record
    };
    const Case cases[] = {
        {"volume name",
         [] {
             RecordBuilder r;
             r.resident(0x10, std_info());
             r.resident(0x60, utf16(u"DATA"));
             return r.finish();
         },
         0x60, nullptr, 1, "DATA", nullptr, 0},
        {"volume name of 100 characters is cut to 79",
         [] {
             // 100 characters take 200 bytes and fit the record, so the cut comes from the size of
             // volume_name and not from damage.
             RecordBuilder r;
             r.resident(0x60, utf16(std::u16string(100, u'x')));
             return r.finish();
         },
         0x60, nullptr, 1, kName79.c_str(), nullptr, 0},
        {"volume name ends before U+4E2D",
         [] {
             RecordBuilder r;
             r.resident(0x60, utf16(u"ab\u4e2dcd"));
             return r.finish();
         },
         0x60, nullptr, 1, "ab", nullptr, 0},
        {"no volume name: end of list",
         [] {
             RecordBuilder r;
             r.resident(0x10, std_info());
             return r.finish();
         },
         0x60, nullptr, 0, "", nullptr, 0},
        {"not a FILE record",
         [] {
             RecordBuilder r;
             r.resident(0x60, utf16(u"DATA"));
             std::vector<uint8_t> b = r.finish();
             memcpy(b.data(), "BAAD", 4);
             return b;
         },
         0x60, nullptr, 2, "", nullptr, 0},
        {"first attribute at 40",
         [] {
             // 40 is a multiple of 8, so only a lower bound on the first offset can refuse it.
             RecordBuilder r(1024, 40);
             r.resident(0x60, utf16(u"DATA"));
             return r.finish();
         },
         0x60, nullptr, 2, "", nullptr, 0},
        {"first attribute not on 8 bytes",
         [] {
             // 60 lies past the header but isn't a multiple of 8, which is what gets refused here.
             RecordBuilder r(1024, 60);
             r.resident(0x60, utf16(u"DATA"));
             return r.finish();
         },
         0x60, nullptr, 2, "", nullptr, 0},
        {"attribute length 0 cannot loop",
         [] {
             RecordBuilder r;
             const size_t at = r.resident(0x10, std_info());
             std::vector<uint8_t> b = r.finish();
             // With length 0 the next attribute would be this one again, and the walk would never
             // end.
             put_le32(&b[at + 4], 0);
             return b;
         },
         0x60, nullptr, 2, "", nullptr, 0},
        {"attribute length not a multiple of 8",
         [] {
             RecordBuilder r;
             const size_t at = r.resident(0x10, std_info());
             std::vector<uint8_t> b = r.finish();
             // 98 stays well inside the record, so only the check for multiples of 8 can catch it.
             put_le32(&b[at + 4], 98);
             return b;
         },
         0x60, nullptr, 2, "", nullptr, 0},
        {"attribute length read in all 32 bits",
         [] {
             RecordBuilder r;
             const size_t at = r.resident(0x10, std_info());
             r.resident(0x60, utf16(u"DATA"));
             std::vector<uint8_t> b = r.finish();
             // Byte 6 is the third byte of the length, which becomes 96 + 65536. A reader that
             // took just 16 bits would still see 96, go on and find "DATA".
             b[at + 6] = 1; // 65,536 more than its low half says
             return b;
         },
         0x60, nullptr, 2, "", nullptr, 0},
        {"value length read in all 32 bits",
         [] {
             RecordBuilder r;
             const size_t at = r.resident(0x60, utf16(u"DATA"));
             std::vector<uint8_t> b = r.finish();
             // The same for the value length: 8 + 65536 looks like a valid 8 in its low half, and
             // a 16-bit read would return the name.
             b[at + 18] = 1;
             return b;
         },
         0x60, nullptr, 2, "", nullptr, 0},
        {"attribute runs past the bytes in use",
         [] {
             RecordBuilder r;
             r.resident(0x10, std_info());
             r.resident(0x60, utf16(u"DATA"));
             std::vector<uint8_t> b = r.finish();
             // The bytes in use now end at 168. The second attribute runs from 152 to 184, so it
             // begins inside them and ends outside.
             put_le32(&b[24], 56 + 96 + 16);
             return b;
         },
         0x60, nullptr, 2, "", nullptr, 0},
        {"no end marker inside the bytes in use",
         [] {
             RecordBuilder r;
             r.resident(0x10, std_info());
             std::vector<uint8_t> b = r.finish();
             // The bytes in use end at 152, right where the marker begins. A list without its
             // marker is damage and gives 2, unlike the 0 of a list that ends properly.
             put_le32(&b[24], 56 + 96);
             return b;
         },
         0x60, nullptr, 2, "", nullptr, 0},
        {"buffer ends inside the attributes",
         [] {
             // The cut at 100 falls inside the first attribute, which runs from 56 to 152. The
             // record's own header still claims 192 bytes in use, so the end of the buffer has to
             // be respected over that figure.
             RecordBuilder r;
             r.resident(0x10, std_info());
             r.resident(0x60, utf16(u"DATA"));
             return r.finish();
         },
         0x60, nullptr, 2, "", nullptr, 100},
        {"value beyond the attribute",
         [] {
             RecordBuilder r;
             const size_t at = r.resident(0x60, utf16(u"DATA"));
             std::vector<uint8_t> b = r.finish();
             // 24 + 200 is beyond the 32 bytes of the attribute but still inside the record, so
             // the value has to be held against its attribute and not just the buffer.
             put_le32(&b[at + 16], 200);
             return b;
         },
         0x60, nullptr, 2, "", nullptr, 0},
        {"value offset not on 8 bytes",
         [] {
             RecordBuilder r;
             // Lengths and bounds are all consistent here; only the offset 26 is out of step.
             r.resident(0x60, utf16(u"DATA"), 26);
             return r.finish();
         },
         0x60, nullptr, 2, "", nullptr, 0},
        {"index root record size",
         [] {
             RecordBuilder r;
             std::vector<uint8_t> v(32, 0);
             // The index record size is at byte 8 of the value and is returned as it stands. The
             // lookup has to step over the file name attribute first.
             put_le32(&v[8], 4096);
             r.resident(0x30, file_name_value(u"dir"));
             r.resident(0x90, v);
             return r.finish();
         },
         0x90, nullptr, 4096, nullptr, nullptr, 0},
        {"file name equal",
         [] {
             RecordBuilder r;
             r.resident(0x30, file_name_value(u"hello.txt"));
             return r.finish();
         },
         0x30, "hello.txt", 1, nullptr, nullptr, 0},
        {"file name different",
         [] {
             RecordBuilder r;
             r.resident(0x30, file_name_value(u"hello.txt"));
             return r.finish();
         },
         0x30, "other.txt", 2, nullptr, nullptr, 0},
        {"file name longer than its attribute",
         [] {
             RecordBuilder r;
             const size_t at = r.resident(0x30, file_name_value(u"hello.txt"));
             std::vector<uint8_t> b = r.finish();
             // Sets the character count in the file name value. 200 characters need 400 bytes,
             // while the attribute holds 18 bytes of name.
             b[at + 24 + 64] = 200;
             return b;
         },
         0x30, "hello.txt", 2, nullptr, nullptr, 0},
        {"file name without a name to match walks on",
         [] {
             RecordBuilder r;
             // Without a name to compare, a file name attribute is no match: the walk carries on
             // to the end marker and gives 0.
             r.resident(0x30, file_name_value(u"hello.txt"));
             return r.finish();
         },
         0x30, nullptr, 0, nullptr, nullptr, 0},
        {"data run cluster",
         [] {
             RecordBuilder r;
             r.resident(0x30, file_name_value(u"f"));
             // The first byte gives field widths: the low digit 1 is one length byte (0x10), the
             // high digit 2 is two cluster bytes. 0x34, 0x12 read low byte first make 0x1234.
             r.data_runs({0x21, 0x10, 0x34, 0x12, 0x00});
             return r.finish();
         },
         0x80, nullptr, 0x1234, nullptr, nullptr, 0},
        {"data run cluster -1",
         [] {
             RecordBuilder r;
             // Cluster numbers are signed, so the single byte 0xFF is widened to -1. That value is
             // returned as it is, while the next case shows -2 being refused with a message.
             r.data_runs({0x11, 0x10, 0xFF, 0x00});
             return r.finish();
         },
         0x80, nullptr, -1, nullptr, nullptr, 0},
        {"data run cluster below -1",
         [] {
             RecordBuilder r;
             r.data_runs({0x11, 0x10, 0xFE, 0x00});
             return r.finish();
         },
         0x80, nullptr, 0, nullptr, "Invalid LCN < -1 in mapping pairs array.", 0},
        {"missing length moves to the next data attribute",
         [] {
             RecordBuilder r;
             // 0x20 has no length bytes. The run is unusable but the record isn't, so the lookup
             // goes on to the second $DATA attribute and returns its cluster 0x40.
             r.data_runs({0x20, 0x34, 0x12, 0x00});
             r.data_runs({0x11, 0x08, 0x40, 0x00});
             return r.finish();
         },
         0x80, nullptr, 0x40, nullptr, "Missing length entry in mapping pairs array.\n", 0},
        {"negative length moves on",
         [] {
             RecordBuilder r;
             // Lengths are signed too: 0xF0 is -16. No other $DATA attribute follows, so the walk
             // ends with 0.
             r.data_runs({0x11, 0xF0, 0x40, 0x00});
             return r.finish();
         },
         0x80, nullptr, 0, nullptr, "Invalid length in mapping pairs array.\n", 0},
        {"hole moves on",
         [] {
             RecordBuilder r;
             // A pair with a length but no cluster bytes describes a hole, which has no place on
             // the disk to return.
             r.data_runs({0x01, 0x08, 0x00});
             return r.finish();
         },
         0x80, nullptr, 0, nullptr, "LCN_HOLE\n", 0},
        {"pair past the attribute",
         [] {
             RecordBuilder r;
             // This attribute is 72 bytes long, so 71 is its last byte. The 0x44 put there
             // announces 4 + 4 more bytes, all of them outside.
             const size_t at = r.data_runs({0x00});
             std::vector<uint8_t> b = r.finish();
             put_le16(&b[at + 32], 71);
             b[at + 71] = 0x44;
             return b;
         },
         0x80, nullptr, 0, nullptr, "Attribut AT_DATA: bad size\n", 0},
        {"pair fields wider than 64 bits",
         [] {
             RecordBuilder r;
             // 0x19 asks for 9 length bytes, more than a 64-bit number can take. The pairs do fit
             // the attribute (64 + 11 rounds up to 80), so it is the width and not the bounds that
             // gets refused.
             r.data_runs({0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5});
             return r.finish();
         },
         0x80, nullptr, 0, nullptr, "Attribut AT_DATA: bad size\n", 0},
        {"mapping pairs offset outside the attribute",
         [] {
             RecordBuilder r;
             const size_t at = r.data_runs({0x11, 1, 1});
             std::vector<uint8_t> b = r.finish();
             // 65520 lies outside both the attribute and the 1024-byte record, so the offset must
             // be checked before the first pair byte is read.
             put_le16(&b[at + 32], 0xFFF0);
             return b;
         },
         0x80, nullptr, 0, nullptr, "Attribut AT_DATA: bad size\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> full = c.make();
        const size_t size = c.cut != 0 ? c.cut : full.size();
        // The copy has exactly the size that is passed as the end pointer, so a memory checker can
        // notice a read beyond it.
        std::vector<uint8_t> buf(full.begin(), full.begin() + size);
        part_record p = fresh_part(0, 0);
        CapturedLog log;
        EXPECT_EQ(ntfs_get_attr(buf.data(), c.type, &p, buf.data() + buf.size(), 0, c.file_name),
                  c.expected);
        // The empty string is a real expectation: a refused record must leave no name behind.
        if (c.volume_name != nullptr) {
            EXPECT_STREQ(p.volume_name, c.volume_name);
        }
        if (c.log != nullptr) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
    }
}

TEST(NtfsBoot, VolumeNameWalksRecordsAndReportsShortRead)
{
    // Four 1 KiB records at cluster 4 of 4 KiB; the name sits in the fourth.
    std::vector<uint8_t> image(64 * 1024, 0);
    // 127 + 1 sectors are 64 KiB, the size of the image. The MFT begins at 16384 with records of
    // 1024 bytes, which puts the fourth at 19456.
    const std::vector<uint8_t> s = boot_sector(127);
    memcpy(image.data(), s.data(), 512);
    for (int i = 0; i < 4; i++) {
        RecordBuilder r;
        r.resident(0x10, std_info());
        // The first three records are valid but have no name, so each lookup gives 0 and the walk
        // must go on to the next one.
        if (i == 3)
            r.resident(0x60, utf16(u"Walked"));
        const std::vector<uint8_t> rec = r.finish();
        memcpy(&image[4 * 4096 + i * 1024], rec.data(), rec.size());
    }
    {
        disk_record *disk = rvtest::make_fake_disk(image);
        part_record p = fresh_part(0, 0);
        // 1 comes back here for a name that was found, and further down for an MFT that can't be
        // read, so volume_name has to be checked as well. 0 means that the walk stopped without a
        // name.
        EXPECT_EQ(ntfs_read_volume_name(disk, s.data(), &p, 0), 1);
        EXPECT_STREQ(p.volume_name, "Walked");
        EXPECT_STREQ(p.description_text, "NTFS");
        disk_record_free(disk);
    }
    {
        // A name across a stride end reads whole once the update sequence is
        // put back.
        std::vector<uint8_t> fixed = image;
        RecordBuilder r;
        r.resident(0x10, std_info());
        // The filler takes 24 + 280 = 304 bytes and moves the name attribute to 152 + 304 = 456.
        // Its value then runs from 480 to 516 and crosses the stride end at 512; the 16th
        // character sits in bytes 510 and 511.
        r.resident(0x40, std::vector<uint8_t>(280, 0x22));
        const size_t at = r.resident(0x60, utf16(u"AcrossTheStrideEnd"));
        std::vector<uint8_t> rec = r.finish();
        // Guards on the sizes above: if they changed so that the name no longer crossed the stride
        // end, the test would pass without testing anything.
        ASSERT_LT(at + 24, 510u);
        ASSERT_GT(at + 24 + 36, 512u);
        put_le16(&rec[48], 0x0707);
        // The real bytes at 510 must be saved in the array before the check value 0x0707 replaces
        // them; the reader swaps them back. The second stride isn't prepared this way: its last
        // bytes stay 0, with 0x4141 in its array entry. They lie beyond the bytes in use, and the
        // name must still be read.
        memcpy(&rec[50], &rec[510], 2);
        put_le16(&rec[510], 0x0707);
        put_le16(&rec[52], 0x4141);
        memcpy(&fixed[4 * 4096 + 3 * 1024], rec.data(), rec.size());
        disk_record *disk = rvtest::make_fake_disk(fixed);
        part_record p = fresh_part(0, 0);
        EXPECT_EQ(ntfs_read_volume_name(disk, s.data(), &p, 0), 1);
        EXPECT_STREQ(p.volume_name, "AcrossTheStrideEnd");
        disk_record_free(disk);
    }
    {
        // An allocated size below 48 stops the walk with the last result.
        std::vector<uint8_t> broken = image;
        put_le32(&broken[4 * 4096 + 28], 40);
        disk_record *disk = rvtest::make_fake_disk(broken);
        part_record p = fresh_part(0, 0);
        // The damaged record is the first, so the name in the fourth is not reached, and the
        // record ends up without one.
        EXPECT_EQ(ntfs_read_volume_name(disk, s.data(), &p, 0), 0);
        EXPECT_STREQ(p.volume_name, "");
        disk_record_free(disk);
    }
    {
        // Only the first 1024 bytes of the MFT exist, so reading the group of records comes up
        // short.
        disk_record *disk = rvtest::make_fake_disk(std::vector<uint8_t>(4 * 4096 + 1024, 0));
        CapturedLog log;
        part_record p = fresh_part(0, 0);
        // An offset other than 0 here is what selects the backup wording of the description.
        p.second_superblock_offset = 512;
        // An old name must be cleared even when the read fails, or it would be shown for the wrong
        // volume.
        strcpy(p.volume_name, "stale");
        EXPECT_EQ(ntfs_read_volume_name(disk, s.data(), &p, 0), 1);
        EXPECT_EQ(log.text(), "NTFS: Can't read MFT\n");
        EXPECT_STREQ(p.volume_name, "");
        EXPECT_STREQ(p.description_text, "NTFS found using backup sector!");
        disk_record_free(disk);
    }
    {
        // An MFT cluster whose byte offset wraps 64 bits is never read.
        const std::vector<uint8_t> far = boot_sector(127, 512, 8, -10, ~0ULL / 1024);
        disk_record *disk = rvtest::make_fake_disk(image);
        // The cluster is ~0 / 1024 = 2^54 - 1; times 4096 that is 2^66 - 4096, too large for 64
        // bits. The wrapped product would be a wrong offset, so the call has to give up before it
        // reads.
        rvtest::fake_of(disk)->reads.clear();
        part_record p = fresh_part(0, 0);
        EXPECT_EQ(ntfs_read_volume_name(disk, far.data(), &p, 0), 1);
        EXPECT_TRUE(rvtest::fake_of(disk)->reads.empty());
        disk_record_free(disk);
    }
}

TEST(NtfsBoot, FindAttributeInRecord)
{
    // The attributes lie at 56, 152 and 248, and the bytes in use come to 328. The damage below
    // relies on these positions.
    RecordBuilder r;
    r.resident(0x10, std_info());
    const size_t name_at = r.resident(0x30, file_name_value(u"a"));
    const size_t data_at = r.data_runs({0x11, 1, 9, 0});
    const std::vector<uint8_t> good = r.finish();
    {
        std::vector<uint8_t> b = good;
        MFT_RECORD *rec = reinterpret_cast<MFT_RECORD *>(b.data());
        EXPECT_EQ(reinterpret_cast<uint8_t *>(find_attribute_in_record(AT_FILE_NAME, rec)),
                  b.data() + name_at);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(find_attribute_in_record(AT_DATA, rec)),
                  b.data() + data_at);
        EXPECT_EQ(find_attribute_in_record(AT_INDEX_ROOT, rec), nullptr);
    }
    // errno is cleared before each call, so the value checked was set by that call. A null
    // argument gives EINVAL, a damaged record EIO.
    errno = 0;
    EXPECT_EQ(find_attribute_in_record(AT_DATA, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(find_attribute_in_ctx(AT_DATA, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);

    using Mutate = std::function<void(std::vector<uint8_t> &)>;
    // The lookup is for the third attribute, so damage to the first one at 56 has to be noticed on
    // the way. 200 bytes in use end inside the second attribute; 1000 isn't a power of two; 128
    // KiB exceeds the limit of 65536; 60 name characters need 120 bytes in an attribute of 96.
    const struct {
        const char *what;
        Mutate mutate;
    } damaged[] = {
        {"not FILE", [](std::vector<uint8_t> &b) { b[0] = 'X'; }},
        {"attribute length 0", [](std::vector<uint8_t> &b) { put_le32(&b[56 + 4], 0); }},
        {"attribute length odd", [](std::vector<uint8_t> &b) { put_le32(&b[56 + 4], 100); }},
        {"attributes past the bytes in use", [](std::vector<uint8_t> &b) { put_le32(&b[24], 200); }},
        {"bytes in use past the allocation",
         [](std::vector<uint8_t> &b) { put_le32(&b[24], 2048); }},
        {"allocation of 1000 bytes", [](std::vector<uint8_t> &b) { put_le32(&b[28], 1000); }},
        {"allocation of 128 KiB", [](std::vector<uint8_t> &b) { put_le32(&b[28], 1u << 17); }},
        {"first attribute at 24", [](std::vector<uint8_t> &b) { put_le16(&b[20], 24); }},
        {"name beyond its attribute", [](std::vector<uint8_t> &b) { b[56 + 9] = 60; }},
        {"value beyond its attribute",
         [](std::vector<uint8_t> &b) { put_le32(&b[56 + 16], 4000); }},
    };
    for (const auto &c : damaged) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        c.mutate(b);
        errno = 0;
        EXPECT_EQ(find_attribute_in_record(AT_DATA, reinterpret_cast<MFT_RECORD *>(b.data())),
                  nullptr);
        EXPECT_EQ(errno, EIO);
    }
}

namespace {

// A device over a fake disk, with all it depends on. data points at part, and the device works
// through a pointer to data, so an object must stay where it was built and not be copied.
struct Device {
    disk_record *disk;
    part_record part;
    ntfs_device_data data;
    struct ntfs_device *dev;
    // Leaves the device allocated but closed; each test opens it with the flags it needs. The 0 in
    // data is the starting position, counted from the start of the partition.
    Device(const std::vector<uint8_t> &bytes, uint64_t offset, uint64_t size)
    {
        disk = rvtest::make_fake_disk(bytes);
        part = fresh_part(offset, size);
        data = {disk, &part, 0, {}};
        dev = ntfs_device_alloc("/", 0, &ntfs_device_scoutell_io_ops, &data);
    }
    // The order matters: an open device is closed before it is freed, and the disk goes last
    // because the device reads through it.
    ~Device()
    {
        if (NDevOpen(dev))
            dev->d_ops->close(dev);
        ntfs_device_free(dev);
        disk_record_free(disk);
    }
    rvtest::FakeDisk *fake() { return rvtest::fake_of(disk); }
};

} // namespace

TEST(NtfsDevice, OpenAndCloseTrackState)
{
    const std::vector<uint8_t> bytes = rvtest::pattern_bytes(65536, 3);
    {
        Device d(bytes, 4096, 32768);
        EXPECT_EQ(d.dev->d_ops->open(d.dev, O_RDONLY), 0);
        // 1 is the open bit and 2 the read-only bit, so 3 is a device opened with O_RDONLY.
        // Opening with O_RDWR below leaves just the 1.
        EXPECT_EQ(d.dev->d_state, 3ul);
        errno = 0;
        // A second open must fail and not reset the state; in the same way a second close gives
        // EBADF.
        EXPECT_EQ(d.dev->d_ops->open(d.dev, O_RDONLY), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(d.dev->d_ops->close(d.dev), 0);
        EXPECT_EQ(d.dev->d_state & 1ul, 0ul);
        errno = 0;
        EXPECT_EQ(d.dev->d_ops->close(d.dev), -1);
        EXPECT_EQ(errno, EBADF);
    }
    {
        Device d(bytes, 4096, 32768);
        EXPECT_EQ(d.dev->d_ops->open(d.dev, O_RDWR), 0);
        EXPECT_EQ(d.dev->d_state, 1ul);
    }
}

TEST(NtfsDevice, SeekReadAndPread)
{
    const std::vector<uint8_t> bytes = rvtest::pattern_bytes(65536, 7);
    // The partition claims more than the disk holds, so its last bytes are short.
    Device d(bytes, 4096, 65536);
    ASSERT_EQ(d.dev->d_ops->open(d.dev, O_RDONLY), 0);
    // The rows build on each other and must keep their order: 100, then 100 + 50 = 150, then the
    // end of the partition, then 512 before it. An unknown whence changes nothing and returns the
    // current position. The last row goes back to 0, where the reads below begin.
    const struct {
        const char *what;
        s64 offset;
        int whence;
        s64 expected;
    } seeks[] = {
        {"set", 100, SEEK_SET, 100},        {"current", 50, SEEK_CUR, 150},
        {"end", 0, SEEK_END, 65536},        {"before end", -512, SEEK_END, 65024},
        {"unknown whence", 9, 7, 65024},    {"back to start", 0, SEEK_SET, 0},
    };
    for (const auto &c : seeks) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(d.dev->d_ops->seek(d.dev, c.offset, c.whence), c.expected);
        EXPECT_EQ(d.data.position, static_cast<uint64_t>(c.expected));
    }

    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(d.dev->d_ops->read(d.dev, buf.data(), 4096), 4096);
    EXPECT_EQ(d.data.position, 4096u);
    // Positions count from the start of the partition, so position 0 is byte 4096 of the disk and
    // the next read, at 4096, comes from byte 8192.
    EXPECT_EQ(memcmp(buf.data(), &bytes[4096], 4096), 0);
    EXPECT_EQ(d.dev->d_ops->read(d.dev, buf.data(), 512), 512);
    EXPECT_EQ(memcmp(buf.data(), &bytes[8192], 512), 0);
    EXPECT_EQ(d.data.position, 4608u);

    // 2048 bytes exist behind partition offset 59392: read refuses, pread tells.
    d.dev->d_ops->seek(d.dev, 59392, SEEK_SET);
    // The range begins at disk byte 4096 + 59392 = 63488, which leaves 2048 of 65536. read gives 0
    // for such a partial range and keeps the position where it was.
    EXPECT_EQ(d.dev->d_ops->read(d.dev, buf.data(), 4096), 0);
    EXPECT_EQ(d.data.position, 59392u);
    // pread returns the 2048 bytes it got and neither uses nor moves the position.
    EXPECT_EQ(d.dev->d_ops->pread(d.dev, buf.data(), 4096, 59392), 2048);
    EXPECT_EQ(memcmp(buf.data(), &bytes[4096 + 59392], 2048), 0);
    EXPECT_EQ(d.data.position, 59392u);
    EXPECT_EQ(d.dev->d_ops->pread(d.dev, buf.data(), 512, 70000), -1);

    errno = 0;
    // A negative offset is refused with EINVAL before it can turn into a huge unsigned one.
    EXPECT_EQ(d.dev->d_ops->pread(d.dev, buf.data(), 512, -512), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(NtfsDevice, LargeTransfersArriveWhole)
{
    // 20 MiB is more than twice the 8 MiB allowed for one disk read, so the transfer has to be
    // split into at least three, with the parts placed one behind the other.
    const size_t size = 20u << 20;
    const std::vector<uint8_t> bytes = rvtest::pattern_bytes(size + 4096, 11);
    Device d(bytes, 4096, size);
    ASSERT_EQ(d.dev->d_ops->open(d.dev, O_RDONLY), 0);
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(d.dev->d_ops->pread(d.dev, buf.data(), static_cast<s64>(size), 0),
              static_cast<s64>(size));
    EXPECT_EQ(memcmp(buf.data(), &bytes[4096], size), 0);
    for (const auto &r : d.fake()->reads)
        EXPECT_LE(r.count, 8u << 20);
}

TEST(NtfsDevice, NothingIsEverWritten)
{
    const std::vector<uint8_t> bytes = rvtest::pattern_bytes(65536, 5);
    // Runs with the disk closed to writing and open to it. The refusal must come from the device
    // operations, not from the access mode of the disk.
    for (int mode : {0, static_cast<int>(DISK_MODE_READ_WRITE)}) {
        SCOPED_TRACE(mode);
        Device d(bytes, 4096, 32768);
        d.disk->access_mode = mode;
        // Opened with O_RDWR, so the read-only bit isn't set and can't be the reason for the
        // refusals below.
        ASSERT_EQ(d.dev->d_ops->open(d.dev, O_RDWR), 0);
        std::vector<uint8_t> junk(4096, 0xEE);
        const struct {
            const char *what;
            std::function<long long()> call;
        } writes[] = {
            {"write", [&] { return static_cast<long long>(d.dev->d_ops->write(d.dev, junk.data(), 4096)); }},
            {"pwrite", [&] { return static_cast<long long>(d.dev->d_ops->pwrite(d.dev, junk.data(), 4096, 0)); }},
        };
        for (const auto &w : writes) {
            SCOPED_TRACE(w.what);
            errno = 0;
            EXPECT_EQ(w.call(), -1);
            EXPECT_EQ(errno, EROFS);
        }
        // Sync has nothing to flush and leaves the disk's sync alone.
        d.disk->sync = [](disk_record *disk) {
            // The replaced sync leaves a mark, so written still being 0 further down proves that
            // the device never called it.
            disk->written = 1;
            return 0;
        };
        EXPECT_EQ(d.dev->d_ops->sync(d.dev), 0);
        // The failed write must not have moved the position either.
        EXPECT_EQ(d.data.position, 0u);
        EXPECT_EQ(d.disk->written, 0);
        EXPECT_EQ(d.fake()->data, bytes);

        // Capturing starts here, so the text holds the lines of the stat and ioctl calls alone.
        CapturedLog log;
        struct stat st;
        errno = 0;
        EXPECT_EQ(d.dev->d_ops->stat(d.dev, &st), -1);
        EXPECT_EQ(errno, ENOTSUP);
        errno = 0;
        EXPECT_EQ(d.dev->d_ops->ioctl(d.dev, 0x1234, nullptr), -1);
        EXPECT_EQ(errno, ENOTSUP);
        EXPECT_EQ(log.text(), "ntfs_device_scoutell_io_stat() unimplemented\n"
                              "ntfs_device_scoutell_io_ioctl() unimplemented\n");
    }
}

TEST(NtfsDevice, LibntfsMountsThroughTheDeviceAndLeavesTheImageAlone)
{
    REQUIRE_MKNTFS();
    rvtest::TempDir dir;
    const struct {
        const char *what;
        NtfsImageLayout layout;
    } cases[] = {
        {"4 KiB clusters at sector 2048", {16u << 20, 4096, "Mounted", 2048, 0, 1u << 20}},
        {"1 KiB clusters at sector 63", {12u << 20, 1024, "Mount63", 63, 0, 0}},
    };
    // Silences libntfs. The handler belongs to the process and isn't put back, so tests that run
    // later in the same process are silenced as well.
    ntfs_log_set_handler(ntfs_log_handler_null);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = dir.file("m.img");
        ASSERT_TRUE(rvtest::make_ntfs_image(img, c.layout));
        // The hash covers the entire image, including the space around the volume, and is compared
        // after both mounts.
        const std::string before = rvtest::sha256_of(img);
        ASSERT_FALSE(before.empty());

        disk_record *disk = file_test_availability(img.c_str(), 0, nullptr, 0);
        ASSERT_NE(disk, nullptr);
        part_record part = fresh_part(c.layout.start_sector * 512, c.layout.fs_bytes);
        ntfs_device_data data = {disk, &part, 0, {}};
        struct ntfs_device *dev = ntfs_device_alloc("/", 0, &ntfs_device_scoutell_io_ops, &data);
        ASSERT_NE(dev, nullptr);
        // Once mounted, the volume holds the device, so nothing here frees it after ntfs_umount.
        // The disk, part and data have to stay alive until then.
        ntfs_volume *vol = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
        ASSERT_NE(vol, nullptr) << strerror(errno);
        EXPECT_EQ(vol->cluster_size, c.layout.cluster);
        ASSERT_NE(vol->vol_name, nullptr);
        EXPECT_STREQ(vol->vol_name, c.layout.label.c_str());
        // The backup sector doesn't belong to a cluster: 16 MiB with 4 KiB clusters gives (32768 -
        // 1) / 8 = 4095, and 12 MiB with 1 KiB clusters gives 24575 / 2 = 12287.
        EXPECT_EQ(static_cast<uint64_t>(vol->nr_clusters),
                  (c.layout.fs_bytes / 512 - 1) / (c.layout.cluster / 512));
        ASSERT_NE(vol->lcnbmp_na, nullptr);
        // The bitmap has one bit per cluster, rounded up to 8 bytes: (4095 + 63) / 64 * 8 = 512
        // bytes.
        EXPECT_EQ(static_cast<uint64_t>(vol->lcnbmp_na->data_size),
                  (static_cast<uint64_t>(vol->nr_clusters) + 63) / 64 * 8);

        ntfs_inode *root = ntfs_inode_open(vol, FILE_root);
        ASSERT_NE(root, nullptr);
        // The root is a directory, so it has an index root and no data attribute. One record thus
        // checks both a hit and a miss.
        EXPECT_NE(find_attribute_in_record(AT_INDEX_ROOT, root->mrec), nullptr);
        EXPECT_EQ(find_attribute_in_record(AT_DATA, root->mrec), nullptr);
        ntfs_attr_search_ctx *ctx = ntfs_attr_get_search_ctx(root, nullptr);
        ASSERT_NE(ctx, nullptr);
        ATTR_RECORD *fn = find_attribute_in_ctx(AT_FILE_NAME, ctx);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn->type, AT_FILE_NAME);
        // The search context refers to the inode, and the inode to the volume, so they are
        // released in that order.
        ntfs_attr_put_search_ctx(ctx);
        ntfs_inode_close(root);
        EXPECT_EQ(ntfs_umount(vol, FALSE), 0);
        disk_record_free(disk);
        EXPECT_EQ(rvtest::sha256_of(img), before);

        // A read-write disk and a read-write mount still leave every byte.
        disk = file_test_availability(img.c_str(), 0, nullptr, DISK_MODE_READ_WRITE);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(disk->access_mode, static_cast<int>(DISK_MODE_READ_WRITE));
        // Fills the same struct again, with the new disk and the position back at 0. The old disk
        // has been freed, so the old pointer must not be used.
        data = {disk, &part, 0, {}};
        dev = ntfs_device_alloc("/", 0, &ntfs_device_scoutell_io_ops, &data);
        ASSERT_NE(dev, nullptr);
        // Flag 0 asks for a read-write mount. It may work or fail over a device that refuses
        // writes; both are accepted, and only the unchanged hash counts. After a failure the
        // device is still the caller's to free.
        vol = ntfs_device_mount(dev, 0);
        if (vol != nullptr)
            ntfs_umount(vol, FALSE);
        else
            ntfs_device_free(dev);
        disk_record_free(disk);
        EXPECT_EQ(rvtest::sha256_of(img), before);
    }
}

TEST(NtfsBootFuzz, BootSectorTestSurvivesMutatedSectors)
{
    REQUIRE_MKNTFS();
    rvtest::TempDir dir;
    const std::string img = dir.file("f.img");
    ASSERT_TRUE(rvtest::make_ntfs_image(img, {4u << 20, 4096, "Fuzz", 0, 0, 0}));
    const std::vector<uint8_t> image = rvtest::read_file(img);
    ASSERT_EQ(image.size(), 4u << 20);
    const std::vector<uint8_t> good(image.begin(), image.begin() + 512);
    disk_record *disk = rvtest::make_fake_disk(image);
    // Thousands of refusals would flood the log. The old mask is kept and put back at the end.
    const unsigned silenced = log_set_mask(0);

    // A fixed seed gives the same sequence from the generator in each run, so a failing iteration
    // can be repeated.
    std::mt19937 rng(20240611);
    // Byte offsets in the boot sector whose change is likely to matter. The list has 21 entries,
    // and the rng() % 21 below must follow when it grows or shrinks.
    const int header_fields[] = {11, 12, 13, 14, 16, 22, 24, 26, 32, 40, 41, 46, 47,
                                 48, 49, 54, 55, 64, 68, 510, 511};
    int accepted = 0;
    for (int i = 0; i < 4000; i++) {
        std::vector<uint8_t> s = good;
        // One sector in ten is random throughout. The OEM text and the signature are put back, as
        // otherwise nearly all of these would be refused before the number fields are looked at.
        if (i % 10 == 0) {
            for (auto &b : s)
                b = static_cast<uint8_t>(rng());
            memcpy(&s[3], "NTFS", 4);
            s[510] = 0x55;
            s[511] = 0xAA;
        } else {
            // Changes 1 to 6 bytes, about half of them in the listed fields and the rest anywhere,
            // so many sectors stay close enough to valid to be accepted.
            const int n = 1 + static_cast<int>(rng() % 6);
            for (int k = 0; k < n; k++) {
                const int at = (rng() % 2) ? header_fields[rng() % 21] : static_cast<int>(rng() % 512);
                s[at] = static_cast<uint8_t>(rng());
            }
        }
        rvtest::fake_of(disk)->reads.clear();
        // The size is 0 half of the time and otherwise below 8 MiB, so the 4 MiB volume fits in
        // some cases and is too large in others.
        part_record p = fresh_part((rng() % 4) * 512, (rng() % 2) ? 0 : (rng() % (8u << 20)));
        const int backup = static_cast<int>(rng() % 2);
        const int r = ntfs_recognise(disk, s.data(), &p, static_cast<int>(rng() % 3), 0, backup);
        ASSERT_TRUE(r == 0 || r == 1);
        // strnlen stops at the size of the array, so a smaller result proves that there is a
        // terminator inside it.
        ASSERT_LT(strnlen(p.volume_name, sizeof p.volume_name), sizeof p.volume_name);
        ASSERT_LT(strnlen(p.description_text, sizeof p.description_text),
                  sizeof p.description_text);
        // Four records of the largest accepted size, 65536 bytes, are the most that one read may
        // ask for, whatever the sector claims.
        for (const auto &rd : rvtest::fake_of(disk)->reads)
            ASSERT_LE(rd.count, 4u * 65536u) << "iteration " << i;
        if (r == 0) {
            accepted++;
            // What an accepted sector guarantees to later code: x & (x - 1) is 0 only for powers
            // of two, for example 4096 & 4095, while 3 & 2 leaves 2.
            const uint32_t bps = le16(&s[11]);
            ASSERT_TRUE(bps >= 256 && bps <= 4096 && (bps & (bps - 1)) == 0);
            ASSERT_TRUE(s[13] != 0 && (s[13] & (s[13] - 1)) == 0);
            const uint32_t rs = ntfs_mft_record_size(s.data());
            ASSERT_TRUE(rs >= 256 && rs <= 65536 && (rs & (rs - 1)) == 0);
            ASSERT_EQ(p.part_size, (le64(&s[40]) + 1) * bps);
        }
        // The same sector as the disk's first, read by the partition check.
        memcpy(rvtest::fake_of(disk)->data.data(), s.data(), 512);
        part_record q = fresh_part(0, 0);
        // The check finds the sector on the disk by itself and must come to the same verdict as
        // the direct test. The sector stays in the disk's buffer until the next iteration replaces
        // it.
        const int checked = check_ntfs_partition(disk, &q, 0, 0);
        ASSERT_TRUE(checked == 0 || checked == 1);
        ASSERT_EQ(checked, ntfs_boot_sector_test(disk, s.data(), &q, 0, 0));
    }
    // Makes sure that the checks on accepted sectors ran often enough to mean something.
    EXPECT_GT(accepted, 100);
    log_set_mask(silenced);
    disk_record_free(disk);
}

TEST(NtfsBootFuzz, AttributeLookupSurvivesDamagedRecords)
{
    REQUIRE_MKNTFS();
    rvtest::TempDir dir;
    const std::string img = dir.file("r.img");
    ASSERT_TRUE(rvtest::make_ntfs_image(img, {4u << 20, 4096, "Records", 0, 0, 0}));
    const std::vector<uint8_t> image = rvtest::read_file(img);
    ASSERT_EQ(image.size(), 4u << 20);
    // Byte 48 holds the MFT's cluster number. The image was made with 4 KiB clusters, hence the
    // factor 4096.
    const uint64_t mft = le64(&image[48]) * 4096;
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 16; i++)
        records.emplace_back(image.begin() + mft + i * 1024, image.begin() + mft + (i + 1) * 1024);
    const unsigned silenced = log_set_mask(0);

    std::mt19937 rng(777);
    const uint32_t types[] = {0x10, 0x30, 0x60, 0x80, 0x90, 0xB0};
    // Offsets in the record header, among them the first attribute offset at 20, the bytes in use
    // at 24 and the allocated size at 28. The rng() % 10 below has to match the number of entries.
    const int header_fields[] = {4, 6, 20, 21, 24, 25, 26, 28, 29, 30};
    for (int i = 0; i < 6000; i++) {
        std::vector<uint8_t> rec = records[rng() % records.size()];
        // 0 to 7 changes, so roughly one record in eight stays undamaged and follows the normal
        // path.
        const int n = static_cast<int>(rng() % 8);
        for (int k = 0; k < n; k++) {
            const size_t at = (rng() % 3 == 0) ? header_fields[rng() % 10] : rng() % rec.size();
            rec[at] = static_cast<uint8_t>(rng());
        }
        // Truncated copy: ASan flags any byte read past its end.
        const size_t len = (rng() % 4 == 0) ? rng() % (rec.size() + 1) : rec.size();
        // An empty vector may hand out a null pointer, so length 0 is left out.
        if (len > 0) {
            std::vector<uint8_t> cut(rec.begin(), rec.begin() + len);
            part_record p = fresh_part(0, 0);
            const uint32_t type = types[rng() % 6];
            const char *name = (rng() % 2) ? "$MFT" : nullptr;
            ntfs_get_attr(cut.data(), type, &p, cut.data() + cut.size(), static_cast<int>(rng() % 3),
                          name);
            ASSERT_LT(strnlen(p.volume_name, sizeof p.volume_name), sizeof p.volume_name);
        }
        // The libntfs lookup gets a buffer of the record's declared size.
        const uint32_t allocated = le32(&rec[28]);
        // find_attribute_in_record gets no buffer end, only the size written in the record. These
        // are the sizes it may go on with; for others it has to refuse, and the record's own 1024
        // bytes are enough.
        const bool sane = allocated >= 256 && allocated <= 65536 && (allocated & (allocated - 1)) == 0;
        std::vector<uint8_t> whole(sane ? allocated : rec.size(), 0);
        // Copies no more than both sides hold: with a declared 256 only that many bytes are taken,
        // and with 65536 the rest stays zero.
        memcpy(whole.data(), rec.data(), std::min(whole.size(), rec.size()));
        ATTR_RECORD *a = find_attribute_in_record(static_cast<ATTR_TYPES>(types[rng() % 6]),
                                                  reinterpret_cast<MFT_RECORD *>(whole.data()));
        if (a != nullptr) {
            const uint8_t *at = reinterpret_cast<uint8_t *>(a);
            // An attribute that is found must begin behind the first 42 bytes of the record header
            // and end, by its own length, within the bytes in use at 24.
            ASSERT_GE(at, whole.data() + 42);
            ASSERT_LE(at + le32(at + 4), whole.data() + le32(&whole[24]));
        }
    }
    log_set_mask(silenced);
}
