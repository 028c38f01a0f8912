// JPEG validation by decoding: sound pictures keep their size, damage gives
// size 0 and the offset where it begins, and no damaged or hostile file can
// crash or end the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "carver/file_jpg.h"
#include "carver/file_jpg_check.h"
#include "carver/filegen.h"
#include "carver/rvfile.h"
#include "librv_src/librv/carving/CarvedFileModel.h"
#include "librv_src/librv/core/RVDisk.h"
#include "tests/support/core_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// JPEG stores segment lengths and picture dimensions high byte first. A value above 65535 silently
// loses its upper bits, and the caller must make sure that at + 1 lies inside the vector.
void put_be16(Bytes &b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// Offset of the first FF m at or after from; 0 when none.
size_t find_marker(const Bytes &b, int m, size_t from = 2)
{
    for (size_t i = from; i + 1 < b.size(); i++)
        if (b[i] == 0xFF && b[i + 1] == m)
            return i;
    return 0;
}

// An Exif APP1 segment whose IFD1 points at the thumbnail it carries;
// thumb_at receives the thumbnail's offset inside the segment.
Bytes exif_segment(const Bytes &thumbnail, size_t *thumb_at)
{
    // Little-endian TIFF header with IFD0 at offset 8. IFD0 has zero entries and links to the next
    // directory at offset 14, whose entry count of 2 ends these 16 bytes.
    Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 14, 0, 0, 0, 2, 0};
    // Each entry takes 12 bytes: tag, type 4 (a 32-bit integer), count 1 and the value. Only the
    // low 24 bits of the value are written.
    auto entry = [&](uint32_t tag, uint32_t value) {
        const uint8_t e[12] = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), 4, 0, 1, 0, 0, 0,
                               static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value >> 16), 0};
        tiff.insert(tiff.end(), e, e + 12);
    };
    // Tags 513 and 514 give the thumbnail's offset and length. Offsets count from the TIFF header:
    // 16 bytes so far, two entries of 12 and a 4-byte end-of-chain link make 44, so changing the
    // layout above means changing this number too.
    entry(513, 44);
    entry(514, static_cast<uint32_t>(thumbnail.size()));
    tiff.insert(tiff.end(), {0, 0, 0, 0});
    tiff.insert(tiff.end(), thumbnail.begin(), thumbnail.end());
    Bytes seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    seg.insert(seg.end(), tiff.begin(), tiff.end());
    // The length field counts itself but not the two marker bytes, hence the minus 2. It can only
    // be filled in once the thumbnail is in place, and it limits the segment to 65535 bytes after
    // the marker.
    put_be16(seg, 2, static_cast<uint32_t>(seg.size() - 2));
    *thumb_at = 10 + 44;
    return seg;
}

// Puts the segment straight after the two SOI bytes, ahead of the picture's other segments. The
// thumbnail therefore starts at 2 + 54 = 56 in the result.
Bytes with_exif(const Bytes &jpeg, const Bytes &thumbnail, size_t *thumb_offset)
{
    size_t at = 0;
    const Bytes seg = exif_segment(thumbnail, &at);
    // Sized once: growing a vector from a fixed size trips a false
    // -Warray-bounds of the optimiser in Release builds.
    Bytes out(jpeg.size() + seg.size());
    std::copy(jpeg.begin(), jpeg.begin() + 2, out.begin());
    std::copy(seg.begin(), seg.end(), out.begin() + 2);
    std::copy(jpeg.begin() + 2, jpeg.end(), out.begin() + 2 + static_cast<long>(seg.size()));
    *thumb_offset = 2 + at;
    return out;
}

// A carved file over a disk holding the picture, padded with zeros to whole
// blocks, as the finishing step hands it to the file check.
class Carved {
public:
    Carved(const Bytes &file, uint32_t block_size, uint64_t calculated)
    {
        Bytes disk_bytes = file;
        // Rounds up to whole blocks and adds one block of zeros: 1000 bytes with 512-byte blocks
        // give 1024 + 512 = 1536.
        disk_bytes.resize((file.size() + block_size - 1) / block_size * block_size + block_size, 0);
        mRecord = rvtest::make_fake_disk(disk_bytes);
        mDisk.reset(new RVDisk(mRecord));
        rvfile_set_disk(mDisk.get());
        reset_carve_record(&record);
        snprintf(record.name, sizeof(record.name), "%s", "f0000000.jpg");
        record.rvfile = rvfopen(record.name, "w+b");
        // One extent per block, in order from disk offset 0, so an offset in the carved file
        // equals the offset in the source bytes.
        for (uint64_t at = 0; at < file.size(); at += block_size)
            rvfadd_extent(at, block_size, record.rvfile);
        record.block_size = block_size;
        // The size starts rounded up to whole blocks, so a sound picture passes only if the check
        // trims it to its true end, for example from 1024 back to 1000.
        record.size = (file.size() + block_size - 1) / block_size * block_size;
        record.calculated_size = calculated;
    }
    // The extents go first, then the RVDisk built on the disk record, and the record itself last,
    // so nothing outlives what it was built on.
    ~Carved()
    {
        rvflist();
        mDisk.reset();
        disk_record_free(mRecord);
    }
    carve_record_t record;

private:
    disk_record *mRecord;
    std::unique_ptr<RVDisk> mDisk;
};

class JpgCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        mBaseline = coretest::make_jpeg(320, 240, 1);
        mProgressive = coretest::make_jpeg(320, 240, 2, "-progressive");
        mThumb = coretest::make_jpeg(80, 64, 3, "-quality 60");
        // An empty vector means that no picture could be made; the tests are then skipped instead
        // of failing.
        if (mBaseline.empty() || mProgressive.empty() || mThumb.empty())
            GTEST_SKIP() << "cjpeg is not installed";
    }
    Bytes mBaseline, mProgressive, mThumb;
};

TEST_F(JpgCheck, SoundPicturesKeepTheirSize)
{
    size_t thumb = 0;
    const Bytes withThumb = with_exif(mBaseline, mThumb, &thumb);
    const struct {
        const char *what;
        const Bytes *file;
    } cases[] = {{"baseline", &mBaseline}, {"progressive", &mProgressive}, {"Exif thumbnail", &withThumb}};
    for (const auto &c : cases) {
        for (uint32_t B : {512u, 4096u}) {
            // With a calculated size of 0 the check has to find the end of the picture without
            // that hint; both ways must give the same result.
            for (bool calculated : {true, false}) {
                Carved carved(*c.file, B, calculated ? c.file->size() : 0);
                jpg_file_check(&carved.record);
                EXPECT_EQ(carved.record.size, c.file->size()) << c.what << " B=" << B << " calculated=" << calculated;
                EXPECT_EQ(carved.record.error_offset, 0u) << c.what << " B=" << B;
                EXPECT_EQ(carved.record.flags, 1u) << c.what;
            }
        }
    }
}

TEST_F(JpgCheck, DamageRejectsThePictureAndTellsWhere)
{
    const size_t sos = find_marker(mBaseline, 0xDA);
    ASSERT_NE(sos, 0u);
    // Halfway between the scan header and the end of the file, so the damage hits entropy-coded
    // data and leaves the tables intact.
    const size_t middle = (sos + mBaseline.size()) / 2;

    Bytes embedded = mBaseline;
    // The first four bytes of an Exif JPEG, written at offset 1536, which is the start of block 3
    // with 512-byte blocks.
    const uint8_t app1[4] = {0xFF, 0xD8, 0xFF, 0xE1};
    ASSERT_GT(embedded.size(), 3 * 512u + 4);
    std::copy(app1, app1 + 4, embedded.begin() + 3 * 512);

    Bytes garbage = mBaseline;
    for (size_t i = middle; i < middle + 200; i++)
        garbage[i] = static_cast<uint8_t>(i * 37);

    Bytes cut(mBaseline.begin(), mBaseline.begin() + static_cast<long>(middle));

    Bytes unknown = mBaseline;
    unknown[3] = 0x01; // APP0 becomes marker 01

    size_t thumb = 0;
    Bytes badThumb = with_exif(mBaseline, mThumb, &thumb);
    // A scan header takes at most 16 bytes with its marker, so 20 bytes past it is inside the
    // thumbnail's compressed data. The main picture stays sound, yet the whole file must be
    // rejected.
    const size_t thumbScan = thumb + find_marker(mThumb, 0xDA) + 20;
    for (size_t i = thumbScan; i < thumbScan + 100; i++)
        badThumb[i] = 0xFF;

    const struct {
        const char *what;
        const Bytes *file;
        uint64_t low, high; // where the error offset must lie
    } cases[] = {
        {"a picture starts at block 3", &embedded, 3 * 512, 3 * 512},
        {"garbage in the scan", &garbage, sos, mBaseline.size()},
        // Zeros after the cut decode as data up to the end of the last block.
        {"cut in the middle", &cut, sos, cut.size() + 4096},
        {"unknown marker after SOI", &unknown, 3, 3},
        {"damaged thumbnail", &badThumb, thumb, thumb + mThumb.size()},
    };
    for (const auto &c : cases) {
        for (uint32_t B : {512u, 4096u}) {
            // Offset 1536 is a block boundary for 512-byte blocks but not for 4096-byte ones, so
            // this case only applies to the former.
            if (c.file == &embedded && B != 512)
                continue;
            Carved carved(*c.file, B, 0);
            jpg_file_check(&carved.record);
            EXPECT_EQ(carved.record.size, 0u) << c.what << " B=" << B;
            EXPECT_GE(carved.record.error_offset, c.low) << c.what << " B=" << B;
            EXPECT_LE(carved.record.error_offset, c.high) << c.what << " B=" << B;
        }
    }

    // A scan-data error found while carving stands; the check only rejects.
    Carved carved(mBaseline, 512, mBaseline.size());
    // The picture itself is sound: an error offset set beforehand is enough to bring the size to
    // 0, and the offset must come through unchanged.
    carved.record.error_offset = 777;
    jpg_file_check(&carved.record);
    EXPECT_EQ(carved.record.size, 0u);
    EXPECT_EQ(carved.record.error_offset, 777u);
}

TEST_F(JpgCheck, StructureWalkMarks)
{
    const size_t dht = find_marker(mBaseline, 0xC4);
    ASSERT_NE(dht, 0u);
    Bytes shortDht = mBaseline;
    // A length of 10 plus the two marker bytes makes the 12-byte segment of the case below. The
    // error is expected at the length field, two bytes after the marker.
    put_be16(shortDht, dht + 2, 10);
    Bytes notMarker = mBaseline;
    // SOI, the APP0 marker and the APP0 length lead to the next marker: a length of 16 gives 2 + 2
    // + 16 = 20. Clearing that FF breaks the chain of segments.
    const size_t second = 2 + 2 + ((mBaseline[4] << 8) | mBaseline[5]);
    notMarker[second] = 0x00;
    const struct {
        const char *what;
        const Bytes *file;
        uint64_t error;
    } cases[] = {
        {"DHT of 12 bytes", &shortDht, dht + 2},
        {"no marker where the APP0 segment ends", &notMarker, second},
        {"sound", &mBaseline, 0},
    };
    for (const auto &c : cases) {
        Carved carved(*c.file, 512, 0);
        // The walk returns the thumbnail's offset, so 0 is right for all three files, damaged or
        // not; the damage shows only in error_offset.
        EXPECT_EQ(jpg_structure_walk(&carved.record), 0u) << c.what;
        EXPECT_EQ(carved.record.error_offset, c.error) << c.what;
    }
    size_t thumb = 0;
    const Bytes withThumb = with_exif(mBaseline, mThumb, &thumb);
    Carved carved(withThumb, 512, 0);
    EXPECT_EQ(jpg_structure_walk(&carved.record), thumb);
    EXPECT_EQ(carved.record.error_offset, 0u);
    EXPECT_EQ(jpg_thumbnail_decode_test(carved.record.rvfile, thumb, 512, 1), 0u);
}

TEST(JpgEdgeColumn, StrongestVerticalEdge)
{
    const uint32_t width = 32, rows = 8;
    // The frame holds one row more than the count passed to the function, and the bright column
    // runs through that extra row too.
    Bytes frame((rows + 1) * width, 100);
    for (uint32_t y = 0; y <= rows; y++)
        frame[y * width + 15] = 200; // a bright column at x = 15
    // The result counts from the right edge: x = 15 in a width of 32 gives 32 - 1 - 15 = 16. The
    // flat frame's 0 is thus the last column, and 4 for a width of 5 is column 0.
    EXPECT_EQ(jpg_vertical_edge_column(rows, width, 1, frame.data(), 0), static_cast<int>(width - 1 - 15));
    Bytes flat((rows + 1) * width, 100);
    EXPECT_EQ(jpg_vertical_edge_column(rows, width, 1, flat.data(), 0), 0) << "a tie goes to the last column";
    EXPECT_EQ(jpg_vertical_edge_column(rows, 5, 1, flat.data(), 0), 4);
    EXPECT_EQ(jpg_locate_damage(nullptr, 81920, width, 1, flat.data(), nullptr, 0), 0u);
}

TEST_F(JpgCheck, HostileAndMutatedFilesNeverCrash)
{
    // A frame header promising a huge picture, with an Exif thumbnail that
    // does the same.
    Bytes huge = mBaseline;
    const size_t sof = find_marker(huge, 0xC0);
    ASSERT_NE(sof, 0u);
    // In a frame header the height lies 5 bytes and the width 7 bytes after the marker's start.
    // 65500 by 65500 is about 4.29 billion pixels, far more than the small scan behind it can
    // fill.
    put_be16(huge, sof + 5, 65500);
    put_be16(huge, sof + 7, 65500);
    Bytes hugeThumb = mThumb;
    put_be16(hugeThumb, find_marker(hugeThumb, 0xC0) + 5, 65500);
    put_be16(hugeThumb, find_marker(hugeThumb, 0xC0) + 7, 65500);
    size_t thumb = 0;
    const Bytes both = with_exif(huge, hugeThumb, &thumb);
    for (const Bytes *file : std::vector<const Bytes *>{&huge, &both}) {
        Carved carved(*file, 512, 0);
        jpg_file_check(&carved.record);
        EXPECT_EQ(carved.record.size, 0u);
        EXPECT_NE(carved.record.error_offset, 0u);
    }

    // The fixed seed repeats the same sequence of changes on each run, so the round number in a
    // failure message is enough to find the case again, given the same source pictures.
    std::mt19937 rng(31337);
    const Bytes base = with_exif(mBaseline, mThumb, &thumb);
    for (int round = 0; round < 400; round++) {
        Bytes file = round % 2 ? base : mProgressive;
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int f = 0; f < flips; f++) {
            // Two rounds in three change only the first 700 bytes, where headers and tables sit;
            // the others may hit any byte. A quarter of the changes write FF, the byte that starts
            // a marker.
            const size_t at = rng() % std::min<size_t>(file.size(), round % 3 ? 700 : file.size());
            file[at] = static_cast<uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
        }
        // About one file in four is cut to between 1 byte and its full length, so it is never
        // empty.
        if (rng() % 4 == 0)
            file.resize(rng() % file.size() + 1);
        const uint32_t B = rng() % 2 ? 512 : 4096;
        Carved carved(file, B, rng() % 2 ? file.size() : 0);
        jpg_file_check(&carved.record);
        // A change may be harmless, so neither acceptance nor rejection is demanded. Only the
        // bounds are: the size must not exceed the file's whole blocks, and a reported error may
        // lie at most 2 bytes beyond them.
        const uint64_t blocks = (file.size() + B - 1) / B * B;
        ASSERT_LE(carved.record.size, blocks) << "round " << round;
        if (carved.record.size == 0 && carved.record.error_offset != 0) {
            ASSERT_LE(carved.record.error_offset, blocks + 2) << "round " << round;
        }
    }
}

} // namespace
