/*
 * Checks how image files become disk records and how those records size, describe, read and write
 * themselves. The file tests build an image in a temporary directory, open it through a back end's
 * entry function, then work through the function pointers in the returned record and release it
 * with disk_record_free. A replacement pread sits under the reads and can be armed through one
 * shared variable to fail at a chosen byte. The geometry tests need no file: they fill a zeroed
 * record by hand and call the conversion functions on it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "disklayer/image/disk_device.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"
#include "disklayer/image/part_table.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"

using rvtest::TempDir;

// The file reads of this program go through this pread: reads of the armed
// file fail with EIO from a chosen offset on, after the bytes in front of it,
// as a disk's do at a bad sector.
namespace {
// An inode of 0 means disarmed, so the zero-initialised state lets reads through untouched. The
// file is picked by inode because the test has no view of the descriptor that the opened record
// uses.
struct ReadFault {
    ino_t inode = 0;
    uint64_t fail_from = 0;
} read_fault;
} // namespace

extern "C" ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    struct stat st;
    // The range test uses the end of the request: a read of 512 bytes at 1024 ends at 1536 and
    // passes untouched when the fault starts at 3072.
    if (read_fault.inode != 0 && fstat(fd, &st) == 0 && st.st_ino == read_fault.inode &&
        static_cast<uint64_t>(offset) + count > read_fault.fail_from) {
        if (static_cast<uint64_t>(offset) >= read_fault.fail_from) {
            errno = EIO;
            return -1;
        }
        // Shortens a request that straddles the fault so it stops just in front of it: 8192 bytes
        // at 0 with the fault at 3072 becomes a read of 3072. The caller sees a short read, and a
        // follow-up at 3072 gets the EIO above.
        count = read_fault.fail_from - static_cast<uint64_t>(offset);
    }
    // Goes to the kernel directly, since calling pread by name here would re-enter this function
    // without end.
    return syscall(SYS_pread64, fd, buffer, count, offset);
}

namespace {

TEST(SizeToText, Boundaries)
{
    // A unit is left only once the size reaches 10240 of it in binary terms, so 10239 stays in
    // bytes and 10240 moves to KB. Both figures are cut, not rounded: 10485759 / 1000 gives 10485
    // and / 1024 gives 10239. The decimal and the binary figure share the one switching point.
    struct Case {
        uint64_t size;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {10239, "10239 B"},
        {10240, "10 KB / 10 KiB"},
        {10485759, "10485 KB / 10239 KiB"},
        {10485760, "10 MB / 10 MiB"},
        {2000398934016ULL, "2000 GB / 1863 GiB"},
        {(10ULL << 40) - 1, "10995 GB / 10239 GiB"},
        {10ULL << 40, "10 TB / 10 TiB"},
    };
    for (const Case &c : cases) {
        char text[64];
        size_to_text(c.size, text);
        EXPECT_STREQ(text, c.text) << c.size;
    }
}

// Keeps the written bytes in memory as well, so a test can compare what the disk returns, or what
// the file holds afterwards, against data at the same offset.
struct Image {
    TempDir dir;
    std::string path;
    std::vector<uint8_t> data;
    explicit Image(size_t size, uint32_t seed = 1)
    {
        path = dir.file("disk.img");
        data = rvtest::pattern_bytes(size, seed);
        rvtest::write_file(path, data);
    }
};

TEST(PlainFile, SmallImageGeometryAndTexts)
{
    Image img(1000);
    disk_record *disk = file_test_availability(img.path.c_str(), 0, nullptr, 0);
    ASSERT_NE(disk, nullptr);
    // The size is rounded up to whole sectors: 1000 bytes need two of 512, hence 1024.
    EXPECT_EQ(disk->real_size, 1024u);
    EXPECT_EQ(disk->shown_size, 1024u);
    EXPECT_EQ(disk->sector_size, 512u);
    EXPECT_EQ(disk->geometry.heads_per_cylinder, 255u);
    EXPECT_EQ(disk->geometry.sectors_per_head, 63u);
    // One cylinder of 255 * 63 * 512 bytes is 8225280, far more than 1024, so the division gives 0
    // and the count is raised to 1.
    EXPECT_EQ(disk->geometry.cylinders, 1u);
    EXPECT_EQ(disk->access_mode, 0);
    EXPECT_EQ(std::string(disk->description(disk)),
              rvtest::field_holds("Disk " + img.path + " - 1024 B - CHS 1 255 63 (RO)", sizeof disk->long_text));
    EXPECT_EQ(std::string(disk->description_short(disk)),
              rvtest::field_holds("Disk " + img.path + " - 1024 B (RO)", sizeof disk->short_text));
    disk_record_free(disk);
}

TEST(PlainFile, LongImagePathIsCutWhereTheTextFieldEnds)
{
    TempDir dir;
    const std::string folder = dir.file(std::string(150, 'p'));
    ASSERT_EQ(rvtest::run("mkdir '" + folder + "'"), 0);
    const std::string path = folder + "/long.img";
    rvtest::write_file(path, rvtest::pattern_bytes(1024, 4));
    // Both back ends must cut the texts alike, but their default geometry differs: the device one
    // counts one head and one sector, so 1024 bytes make 2 cylinders, where the plain file uses
    // 255 heads and 63 sectors.
    struct Case {
        const char *back_end;
        disk_record *(*open)(const char *, int, const part_table_type *, int);
        const char *geometry;
    } cases[] = {
        {"plain file", file_test_availability, "1 255 63"},
        {"device", file_test_availability_win32, "2 1 1"},
    };
    for (const Case &c : cases) {
        disk_record *disk = c.open(path.c_str(), 0, nullptr, 0);
        ASSERT_NE(disk, nullptr) << c.back_end;
        const std::string full = "Disk " + path + " - 1024 B - CHS " + c.geometry + " (RO)";
        const std::string full_short = "Disk " + path + " - 1024 B (RO)";
        // Guards the test itself: with a shorter path nothing would be cut and the checks below
        // would prove nothing about the field's end.
        ASSERT_GT(full_short.size(), sizeof disk->short_text) << "the path must overflow both fields";
        EXPECT_EQ(disk->description(disk), disk->long_text) << c.back_end;
        // The last byte of the field is kept for the terminator, so at most sizeof - 1 characters
        // of the text survive. The path comes early in the text, so the size, geometry and (RO) at
        // its end are what gets lost.
        EXPECT_EQ(std::string(disk->long_text), full.substr(0, sizeof disk->long_text - 1)) << c.back_end;
        EXPECT_EQ(disk->long_text[sizeof disk->long_text - 1], '\0') << c.back_end;
        EXPECT_EQ(disk->description_short(disk), disk->short_text) << c.back_end;
        EXPECT_EQ(std::string(disk->short_text), full_short.substr(0, sizeof disk->short_text - 1))
            << c.back_end;
        EXPECT_EQ(disk->short_text[sizeof disk->short_text - 1], '\0') << c.back_end;
        disk_record_free(disk);
    }
}

TEST(PlainFile, CylindersFromSize)
{
    // Three full cylinders plus 700 bytes: the started fourth one is not counted.
    Image img(255 * 63 * 512 * 3 + 700);
    disk_record *disk = file_test_availability(img.path.c_str(), 0, nullptr, 0);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->geometry.cylinders, 3u);
    disk_record_free(disk);
}

TEST(PlainFile, AlignedAndUnalignedReads)
{
    Image img(64 * 1024 + 1000);
    disk_record *disk = file_test_availability(img.path.c_str(), 0, nullptr, 0);
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> buf(8192, 0xEE);

    // Whole aligned sectors go straight to the file.
    ASSERT_EQ(disk->pread(disk, buf.data(), 512, 1024), 512);
    // The bounce buffer is created by the first read that needs it. This check therefore has to
    // come before the unaligned reads below, which leave it in place until the record is freed.
    EXPECT_EQ(disk->read_bounce, nullptr);
    EXPECT_EQ(0, memcmp(buf.data(), img.data.data() + 1024, 512));

    // The pairs cover a short read from an aligned start, an unaligned start ending on a sector
    // boundary (511 + 513 = 1024), spans over many sectors, and a read ending on the file's very
    // last byte: 65536 + 489 + 511 = 66536. Counts must stay below the 8192 bytes of buf, as the
    // byte behind the request is checked too.
    struct Case {
        uint32_t count;
        uint64_t offset;
    } cases[] = {{100, 500}, {1, 0}, {513, 511}, {4096, 3}, {6000, 60000}, {511, 65536 + 489}};
    for (const Case &c : cases) {
        std::fill(buf.begin(), buf.end(), 0xEE);
        ASSERT_EQ(disk->pread(disk, buf.data(), c.count, c.offset), static_cast<int>(c.count))
            << c.count << "@" << c.offset;
        EXPECT_EQ(0, memcmp(buf.data(), img.data.data() + c.offset, c.count))
            << c.count << "@" << c.offset;
        EXPECT_EQ(buf[c.count], 0xEE) << "wrote past the request";
        const void *p = disk->pread_buffer(disk, buf.data(), c.count, c.offset);
        EXPECT_EQ(p, buf.data());
    }
    EXPECT_NE(disk->read_bounce, nullptr);
    disk_record_free(disk);
}

TEST(PlainFile, ReadsAtTheEndCountOnlyExistingBytes)
{
    Image img(1000);
    disk_record *disk = file_test_availability(img.path.c_str(), 0, nullptr, 0);
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> buf(1024, 0xEE);

    // Unaligned, through the bounce buffer.
    EXPECT_EQ(disk->pread(disk, buf.data(), 100, 950), 50);
    EXPECT_EQ(0, memcmp(buf.data(), img.data.data() + 950, 50));
    for (int i = 50; i < 100; i++)
        ASSERT_EQ(buf[i], 0) << i;
    // pread_buffer is all or nothing: the same request that gave pread 50 of 100 bytes yields null
    // here, while a complete read returns the caller's buffer.
    EXPECT_EQ(disk->pread_buffer(disk, buf.data(), 100, 950), nullptr);

    // Aligned, straight.
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(disk->pread(disk, buf.data(), 1024, 0), 1000);
    EXPECT_EQ(0, memcmp(buf.data(), img.data.data(), 1000));
    for (int i = 1000; i < 1024; i++)
        ASSERT_EQ(buf[i], 0) << i;

    // Nothing there: -1 and a zeroed buffer, both paths.
    for (uint64_t offset : {2048ull, 2100ull, 1000ull}) {
        // Offset 2048 takes the direct path and 2100 the bounce path, both past the end. Offset
        // 1000 is still inside the disk size of 1024 but has no file byte behind it, so the
        // rounding must not pass as data.
        std::fill(buf.begin(), buf.end(), 0xEE);
        EXPECT_EQ(disk->pread(disk, buf.data(), 512, offset), -1) << offset;
        for (int i = 0; i < 512; i++)
            ASSERT_EQ(buf[i], 0) << offset << " byte " << i;
    }
    disk_record_free(disk);
}

// An I/O error part-way keeps the bytes read in front of it; an error at
// the first byte reads nothing.
TEST(PlainFile, ReadErrorKeepsTheBytesReadBeforeIt)
{
    Image img(64 * 1024);
    struct stat st;
    ASSERT_EQ(stat(img.path.c_str(), &st), 0);
    disk_record *disk = file_test_availability(img.path.c_str(), 0, nullptr, 0);
    ASSERT_NE(disk, nullptr);
    struct Case {
        uint64_t offset;
        uint32_t count;
        uint64_t fail_from;
        int result;
    } cases[] = {
        {0, 8192, 3072, 3072},      // aligned, straight to the file
        {1000, 4000, 3072, 2072},   // unaligned, through the bounce buffer
        {4096, 4096, 4096, -1},     // the first byte fails
        {4096, 4096, 4097, 1},      // one byte before the error
        {1024, 512, 3072, 512},     // in front of the error
    };
    for (const Case &c : cases) {
        rvtable::LogCapture log;
        std::vector<uint8_t> buf(c.count, 0xEE);
        // Armed for this one read and disarmed before any assertion, because a failing ASSERT
        // leaves the test at once and would carry the fault into later ones.
        read_fault = {st.st_ino, c.fail_from};
        const int got = disk->pread(disk, buf.data(), c.count, c.offset);
        read_fault = {};
        const std::string where = std::to_string(c.count) + "@" + std::to_string(c.offset);
        ASSERT_EQ(got, c.result) << where;
        // A result of -1 counts as zero good bytes, so the whole buffer must then be zeroed. With
        // 4000 bytes at 1000 and the fault at 3072, 2072 bytes match the image and the other 1928
        // are zero.
        const uint32_t good = got > 0 ? static_cast<uint32_t>(got) : 0;
        EXPECT_EQ(0, memcmp(buf.data(), img.data.data() + c.offset, good)) << where;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + good, buf.end()),
                  std::vector<uint8_t>(c.count - good, 0))
            << where;
        // The error has to reach the log even when the call itself reports a partial success. The
        // last case ends in front of the fault, so no message is expected from it.
        if (c.fail_from < c.offset + c.count) {
            EXPECT_NE(log.text().find("Input/output error"), std::string::npos) << where;
        }
    }
    disk_record_free(disk);
}

TEST(PlainFile, ReadOnlyRefusesWrites)
{
    Image img(4096);
    const std::string before = rvtest::sha256_of(img.path);
    disk_record *disk = file_test_availability(img.path.c_str(), 0, nullptr, 0);
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> buf(512, 0x55);
    EXPECT_EQ(disk->pwrite(disk, buf.data(), 512, 0), -1);
    // An unaligned write would have to read and rewrite a whole sector, a different path from the
    // aligned one above, so it is refused separately.
    EXPECT_EQ(disk->pwrite(disk, buf.data(), 10, 3), -1);
    EXPECT_EQ(disk->sync(disk), -1);
    EXPECT_EQ(errno, EINVAL);
    disk_record_free(disk);
    // Hashed after the record is freed, so that a write made while closing would show as well.
    EXPECT_EQ(rvtest::sha256_of(img.path), before);
}

TEST(PlainFile, ReadWriteModeWritesUnalignedBytesInPlace)
{
    Image img(4096);
    disk_record *disk = file_test_availability(img.path.c_str(), 0, nullptr, DISK_MODE_READ_WRITE);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->access_mode, DISK_MODE_READ_WRITE);
    EXPECT_EQ(std::string(disk->description(disk)).find("(RO)"), std::string::npos);
    const uint8_t patch[] = {1, 2, 3, 4, 5};
    // Bytes 510 to 514 cross the boundary at 512, so two sectors are touched and their other bytes
    // have to survive. The comparison of the whole file below checks that.
    EXPECT_EQ(disk->pwrite(disk, patch, 5, 510), 5);
    EXPECT_EQ(disk->written, 1);
    disk_record_free(disk);
    std::vector<uint8_t> expected = img.data;
    memcpy(expected.data() + 510, patch, 5);
    EXPECT_EQ(rvtest::read_file(img.path), expected);
}

TEST(PlainFile, UnopenablePathsGiveNullSilently)
{
    TempDir dir;
    {
        rvtest::CapturedLog log;
        EXPECT_EQ(file_test_availability(dir.file("none").c_str(), 0, nullptr, 0), nullptr);
        EXPECT_EQ(file_test_availability(dir.file("none").c_str(), 0, nullptr, DISK_MODE_READ_WRITE),
                  nullptr);
        EXPECT_EQ(log.text(), "");
    }

    // An empty file has no size.
    rvtest::write_file(dir.file("empty"), {});
    EXPECT_EQ(file_test_availability(dir.file("empty").c_str(), 0, nullptr, 0), nullptr);
}

TEST(PlainFile, DosemuImage)
{
    TempDir dir;
    std::vector<uint8_t> data(128 + 2 * 4 * 512, 0);
    memcpy(data.data(), "DOSEMU", 6);
    // The header fields are little-endian and start at odd offsets, so they are stored bytewise
    // instead of through a uint32_t pointer.
    put_le32(&data[7], 4);    // heads
    put_le32(&data[11], 1);   // sectors
    put_le32(&data[15], 2);   // cylinders
    put_le32(&data[19], 128); // data start
    for (size_t i = 128; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    rvtest::write_file(dir.file("dosemu.img"), data);
    disk_record *disk = file_test_availability(dir.file("dosemu.img").c_str(), 0, nullptr, 0);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->real_size, 2u * 4 * 512);
    EXPECT_EQ(disk->start_offset, 128u);
    EXPECT_EQ(disk->geometry.heads_per_cylinder, 4u);
    std::vector<uint8_t> buf(700);
    // Disk offsets count from the data start, so offset 10 is file byte 128 + 10 = 138.
    ASSERT_EQ(disk->pread(disk, buf.data(), 700, 10), 700);
    EXPECT_EQ(0, memcmp(buf.data(), data.data() + 138, 700));
    disk_record_free(disk);
}

// A DOSEMU header's geometry is a claim: the disk ends with the file.
TEST(PlainFile, DosemuGeometryIsCutToTheFile)
{
    // The size is the smaller of the claim and the bytes behind the header, rounded up to a
    // sector; cylinders follow from it, at least 1. For 16 MiB, 32768 sectors / (16 * 63) gives
    // 32, yet the size keeps the full 16 MiB. With all fields at their largest the product exceeds
    // 64 bits and must still not beat the file's 4096 bytes.
    struct Case {
        const char *name;
        uint32_t heads, sectors, cylinders, data_offset;
        uint64_t file_size;
        uint64_t real_size; // 0: no disk
        uint32_t cylinders_after;
    } cases[] = {
        {"16 MiB claiming 32 GiB", 16, 63, 66576, 128, (16u << 20) + 128, 16u << 20, 32},
        {"16 MiB claiming 256 GiB", 255, 63, 33418, 128, (16u << 20) + 128, 16u << 20, 2},
        {"every field at its largest", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 512, 4096 + 512,
         4096, 1},
        {"a partial last sector counts", 4, 1, 100, 128, 128 + 1000, 1024, 1},
        {"claim smaller than the file", 4, 1, 2, 128, 128 + (1u << 20), 4096, 2},
        {"nothing behind the header", 16, 63, 100, 4096, 1024, 0, 0},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::vector<uint8_t> header(512, 0);
        memcpy(header.data(), "DOSEMU", 6);
        put_le32(&header[7], c.heads);
        put_le32(&header[11], c.sectors);
        put_le32(&header[15], c.cylinders);
        put_le32(&header[19], c.data_offset);
        const std::string path = dir.file("dosemu.img");
        rvtest::write_file(path, header);
        // Extends the 512-byte header to the wanted length without writing the data, which keeps
        // the 16 MiB cases cheap.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.file_size)), 0) << c.name;
        disk_record *disk = file_test_availability(path.c_str(), 0, nullptr, 0);
        if (c.real_size == 0) {
            EXPECT_EQ(disk, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(disk, nullptr) << c.name;
        EXPECT_EQ(disk->real_size, c.real_size) << c.name;
        EXPECT_EQ(disk->shown_size, c.real_size) << c.name;
        EXPECT_EQ(disk->geometry.cylinders, c.cylinders_after) << c.name;
        EXPECT_EQ(disk->geometry.heads_per_cylinder, c.heads) << c.name;
        EXPECT_EQ(disk->geometry.sectors_per_head, c.sectors) << c.name;
        disk_record_free(disk);
    }
}

// Stands in for a partition table's geometry reader: the test puts heads, sectors and the 16-bit
// sector size into the first four bytes. Cylinders are left alone, since the caller works them out
// from the disk size.
int table_geometry(const unsigned char *sector, int, chs_geometry *g)
{
    g->heads_per_cylinder = sector[0];
    g->sectors_per_head = sector[1];
    g->bytes_per_sector = le16(sector + 2);
    return 0;
}

TEST(Geometry, FromFirstSector)
{
    part_table_type type = {};
    type.name = "test";
    type.get_geometry_from_table = table_geometry;
    // Heads and sectors are accepted only as a pair: if either is zero, 255/63 is used and the
    // table's sector size is dropped too. A bad sector size alone falls back to 512 but keeps the
    // pair, so 2 MiB / (2 * 8 * 512) gives 256 cylinders.
    struct Case {
        uint8_t heads, sectors;
        uint16_t bytes;
        uint32_t want_heads, want_sectors, want_sector_size, want_cylinders;
    } cases[] = {
        {16, 32, 0, 16, 32, 512, 8},    // 2 MiB / (16*32*512) = 8 cylinders
        {0, 0, 0, 255, 63, 512, 1},     // no answer: 255/63
        {16, 0, 4096, 255, 63, 512, 1}, // a zero sector count is no answer
        {2, 8, 4096, 2, 8, 4096, 32},   // 2 MiB / (2*8*4096)
        {0, 8, 0, 255, 63, 512, 1},     // zero heads would divide by zero
        // Sector sizes no media have are not taken from a table.
        {2, 8, 1536, 2, 8, 512, 256},
        {2, 8, 7, 2, 8, 512, 256},
        {2, 8, 8192, 2, 8, 512, 256},
        {2, 8, 1024, 2, 8, 1024, 128},
    };
    for (const Case &c : cases) {
        disk_record disk = {};
        disk.table_type = &type;
        disk.sector_size = 512;
        disk.shown_size = 2 << 20;
        unsigned char sector[512] = {c.heads, c.sectors};
        put_le16(sector + 2, c.bytes);
        geometry_from_first_sector(&disk, sector, 0);
        // Set even when the answer was rejected and the fallback geometry applied.
        EXPECT_EQ(disk.geometry_from_table, 1);
        EXPECT_EQ(disk.geometry.heads_per_cylinder, c.want_heads) << int(c.heads);
        EXPECT_EQ(disk.geometry.sectors_per_head, c.want_sectors) << int(c.heads);
        EXPECT_EQ(disk.sector_size, c.want_sector_size) << int(c.heads);
        EXPECT_EQ(disk.geometry.cylinders, c.want_cylinders) << int(c.heads);
    }
}

TEST(Geometry, OffsetsAndChs)
{
    disk_record disk = {};
    disk.sector_size = 512;
    disk.geometry = {100, 16, 63, 512};
    // Cylinder 5, head 3, tenth sector counting from 0, plus 17 bytes into it. Sectors are
    // numbered from 1 in CHS, so the expected sector is 11.
    const uint64_t offset = ((5ULL * 16 + 3) * 63 + 10) * 512 + 17;
    EXPECT_EQ(offset_to_cylinder(&disk, offset), 5u);
    EXPECT_EQ(offset_to_head(&disk, offset), 3u);
    EXPECT_EQ(offset_to_sector(&disk, offset), 11u);
    chs_geometry chs;
    offset_to_chs(&disk, offset, &chs);
    // CHS names whole sectors, so the way back loses the 17 bytes.
    EXPECT_EQ(chs_to_offset(&disk, &chs), offset - 17);
    EXPECT_EQ(chs_to_sector_number(&disk, 0, 0, 1), 0u);
    EXPECT_EQ(chs_to_sector_number(&disk, 1, 0, 1), 16u * 63);
}

TEST(Geometry, FixDiskSizeFromChs)
{
    disk_record disk = {};
    disk.sector_size = 512;
    disk.geometry = {7, 255, 63, 512};
    // A known size wins over the stated geometry: the 7 cylinders are replaced by the 3 that fit.
    disk.real_size = 255ULL * 63 * 512 * 3;
    fix_disk_size_from_chs(&disk);
    EXPECT_EQ(disk.geometry.cylinders, 3u);
    EXPECT_EQ(disk.shown_size, disk.real_size);

    // With neither a size nor cylinders, the count still becomes 1 to keep it usable, but the
    // shown size stays 0 because no size is made up from it.
    disk_record none = {};
    none.sector_size = 512;
    none.geometry = {0, 255, 63, 512};
    fix_disk_size_from_chs(&none);
    EXPECT_EQ(none.geometry.cylinders, 1u);
    EXPECT_EQ(none.shown_size, 0u);

    // Without a size the geometry supplies it: 10 * 4 * 8 * 512 = 163840 bytes, for the real and
    // the shown size alike.
    disk_record chs_only = {};
    chs_only.sector_size = 512;
    chs_only.geometry = {10, 4, 8, 512};
    fix_disk_size_from_chs(&chs_only);
    EXPECT_EQ(chs_only.real_size, 10u * 4 * 8 * 512);
    EXPECT_EQ(chs_only.shown_size, chs_only.real_size);
}

} // namespace
