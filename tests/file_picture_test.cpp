// Picture formats: PCX, PNG, PSD, Contax raw, TIFF (and the raw formats on
// TIFF) and X3F. Real pictures made by ImageMagick are carved from a disk of
// random bytes; byte-built headers show each rule; the TIFF readers are
// checked against offsets that wrap in 32 bits; mutated files check that no
// check reads outside its buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "carver/file_pcx.h"
#include "carver/file_png.h"
#include "carver/file_psd.h"
#include "carver/file_raw.h"
#include "carver/file_tiff.h"
#include "carver/file_x3f.h"
#include "tests/support/format_check.h"

namespace {

using formattest::append;
using formattest::Bytes;
using formattest::carve_one;
using formattest::carve_disk;
using formattest::current_file;
using formattest::feed;
using formattest::header;
using formattest::lookup_finds;
using formattest::put_be32;
using formattest::put_le32;
using formattest::text_bytes;

class ConvertFixture : public ::testing::Test {
protected:
    // A small picture is really converted, so the tests are skipped when the tool is present but
    // unable to produce a PNG, as well as when it is absent.
    void SetUp() override
    {
        if (formattest::convert_file("-size 4x4 xc:red", "probe.png").empty())
            GTEST_SKIP() << "ImageMagick (convert) is not installed";
    }
    void TearDown() override { rvflist(); }
};

// The common start of the convert arguments. Rows append their own options to it, and for that it
// has to be turned into a std::string first.
const char *kPicture = "-size 96x64 plasma:fractal -seed 5";

TEST_F(ConvertFixture, PngIsCarvedByteExact)
{
    const Bytes png = formattest::convert_file(std::string(kPicture), "a.png");
    ASSERT_GT(png.size(), 100u);
    for (uint32_t block : {512u, 4096u}) {
        const auto carved = carve_one(png, "png", ".png", block);
        EXPECT_EQ(carved.size, static_cast<int64_t>(png.size())) << block;
        // The bytes are compared inside EXPECT_TRUE, so a failure prints the block size and not
        // the whole contents of both vectors.
        EXPECT_TRUE(carved.bytes == png) << block;
    }
}

TEST_F(ConvertFixture, OpenEndedPicturesRunToTheNextHeader)
{
    // The next file starts 64 blocks after the picture: everything up to it
    // belongs to the picture.
    const struct {
        const char *what;
        std::string args;
        const char *out;
        const char *format;
        const char *name;
    } cases[] = {
        {"PCX", kPicture, "a.pcx", "pcx", ".pcx"},
        {"PSD", kPicture, "a.psd", "psd", ".psd"},
    };
    for (const auto &c : cases) {
        const Bytes file = formattest::convert_file(c.args, c.out);
        ASSERT_GT(file.size(), 100u) << c.what;
        // The picture is placed at block 9. A file of 10000 bytes takes 20 blocks, so the next
        // header is at block 93, and 84 blocks are expected in the carved file.
        const uint64_t next = (9 + (file.size() + 511) / 512 + 64) * 512;
        const auto carved = carve_one(file, c.format, c.name, 512, {{next, &file}});
        // This has to hold before the comparison below, which would read past the end of a carved
        // file shorter than the picture.
        ASSERT_EQ(carved.bytes.size(), next - 9 * 512) << c.what;
        EXPECT_TRUE(std::equal(file.begin(), file.end(), carved.bytes.begin())) << c.what;
        EXPECT_EQ(carved.size, static_cast<int64_t>(carved.bytes.size())) << c.what;
    }
}

// A TIFF ends at the furthest end of its IFDs, strips, tiles and values, in
// either byte order, whatever lies after it: random bytes up to another
// TIFF's header, or up to the end of the disk.
TEST_F(ConvertFixture, TiffIsCarvedByteExact)
{
    // The second picture has its own size, so the two pages have different strips and the file has
    // two linked IFDs.
    const std::string two_pages = std::string(kPicture) + " -size 40x30 plasma:fractal -seed 6";
    const struct {
        const char *what;
        std::string args;
    } cases[] = {
        {"one strip", "-size 24x16 plasma:fractal -seed 5 -define tiff:rows-per-strip=16"},
        {"strips", kPicture},
        {"big-endian strips", std::string(kPicture) + " -endian MSB"},
        {"many strips", std::string(kPicture) + " -define tiff:rows-per-strip=3"},
        {"big-endian, many strips", std::string(kPicture) + " -define tiff:rows-per-strip=3 -endian MSB"},
        {"tiles", std::string(kPicture) + " -define tiff:tile-geometry=32x32"},
        {"big-endian tiles", std::string(kPicture) + " -define tiff:tile-geometry=16x16 -endian MSB"},
        {"LZW strips", std::string(kPicture) + " -compress LZW"},
        {"deflated tiles", std::string(kPicture) + " -compress Zip -define tiff:tile-geometry=32x32"},
        {"two pages", two_pages},
        {"two pages, big-endian", two_pages + " -endian MSB"},
        {"grey with a profile of 16-bit values", std::string(kPicture) + " -colorspace Gray -depth 16"},
    };
    for (const auto &c : cases) {
        const Bytes tif = formattest::convert_file(c.args, "a.tif");
        ASSERT_GT(tif.size(), 100u) << c.what;
        for (uint32_t block : {512u, 4096u}) {
            // The next copy starts on a block border, five whole blocks after the one in which the
            // picture ends. Those blocks are what the carved file must leave out.
            const uint64_t next = 9ull * block + ((tif.size() + block - 1) / block + 5) * block;
            const auto carved = carve_one(tif, "tif", ".tif", block, {{next, &tif}});
            EXPECT_EQ(carved.size, static_cast<int64_t>(tif.size())) << c.what << " " << block;
            EXPECT_TRUE(carved.bytes == tif) << c.what << " " << block;
            // The second copy runs to the end of the disk.
            const auto files = carve_disk(formattest::disk_image(next + tif.size() + 40000, {{next, &tif}}), {"tif"},
                                          block);
            // The name is built from the 512-byte sector number, so the offset is divided by 512
            // even when the blocks are 4096 bytes.
            const auto last = files.find(formattest::sector_name(next / 512, "tif"));
            ASSERT_NE(last, files.end()) << c.what << " " << block;
            EXPECT_TRUE(last->second.bytes == tif) << c.what << " " << block;
        }
    }
}

// ---- PCX -------------------------------------------------------------------

Bytes pcx_header()
{
    // A header the check accepts: version 5, run-length encoding, 8 bits per pixel and a picture
    // of 96 by 64, as the maxima 95 and 63 count from 0. Tests change one byte at a time, so a
    // rejection can be traced to that byte.
    Bytes h(128, 0);
    h[0] = 0x0A;
    h[1] = 5;
    h[2] = 1;
    h[3] = 8;
    h[8] = 95; // xmax
    h[10] = 63; // ymax
    h[65] = 3;  // planes: the word at 64 is 0x0300
    return h;
}

TEST(PcxHeader, FieldRules)
{
    // Each row overwrites the byte at the given offset and leaves the rest as made. A minimum of
    // 100 at offset 4 or 6 exceeds the maxima 95 and 63 and must be refused, while the first row
    // writes back the value already there.
    const struct {
        const char *what;
        size_t at;
        int value;
        int result;
    } cases[] = {
        {"as made", 0, 0x0A, 1},
        {"version 0", 1, 0, 1},
        {"version 1", 1, 1, 0},
        {"version 6", 1, 6, 0},
        {"encoding 2", 2, 2, 0},
        {"4 bits per pixel", 3, 4, 1},
        {"24 bits per pixel", 3, 24, 1},
        {"2 bits per pixel", 3, 2, 0},
        {"byte 62 set", 62, 1, 0},
        {"xmax below xmin", 4, 100, 0},
        {"ymax below ymin", 6, 100, 0},
        {"odd word at 64", 64, 1, 0},
        {"byte 72 set", 72, 1, 0},
        {"byte 127 set", 127, 1, 0},
    };
    for (const auto &c : cases) {
        Bytes h = pcx_header();
        h[c.at] = static_cast<unsigned char>(c.value);
        carve_record_t candidate;
        EXPECT_EQ(header(pcx_header_check, h, current_file(), &candidate), c.result) << c.what;
        // The extension is looked at for accepted headers alone, as a refused one gives the
        // candidate no format.
        if (c.result == 1) {
            EXPECT_STREQ(candidate.extension, "pcx") << c.what;
        }
    }
    Bytes zero_word = pcx_header();
    // With the planes byte cleared, the word at 64 is 0, which the check refuses although its low
    // byte is the 0 it demands.
    zero_word[65] = 0;
    carve_record_t candidate;
    EXPECT_EQ(header(pcx_header_check, zero_word, current_file(), &candidate), 0);
}

// The lookup tests only headers whose version the check can take, and finds
// every header the check takes, whatever the version byte.
TEST(PcxHeader, LookupFindsExactlyTheHeadersTheCheckTakes)
{
    int taken = 0;
    // All 256 values of the version byte are tried, so the lookup and the check are compared over
    // the whole range and not just at its limits.
    for (int version = 0; version < 256; version++) {
        Bytes h = pcx_header();
        h[1] = static_cast<unsigned char>(version);
        carve_record_t candidate;
        const bool takes = header(pcx_header_check, h, current_file(), &candidate) == 1;
        bool turned_away = false;
        // Both answers of the lookup must match the check's: a header it takes is found, and one
        // it refuses is turned away.
        EXPECT_EQ(lookup_finds("pcx", h, &turned_away), takes) << version;
        EXPECT_EQ(turned_away, !takes) << version;
        taken += takes ? 1 : 0;
    }
    // The loop alone would also pass if the check and the lookup refused everything. The count
    // rules that out.
    EXPECT_EQ(taken, 5); // versions 0 and 2 to 5
}

// ---- PNG -------------------------------------------------------------------

Bytes chunk(const char *type, const Bytes &data)
{
    // Sized once: growing a vector from a fixed size trips a false
    // -Warray-bounds of the optimiser in Release builds.
    Bytes out(8 + data.size() + 4, 0);
    // The length counts the data alone. The length field, type and CRC add 12 bytes, so a chunk
    // with 13 bytes of data takes 25.
    put_be32(out, 0, static_cast<uint32_t>(data.size()));
    memcpy(out.data() + 4, type, 4);
    std::copy(data.begin(), data.end(), out.begin() + 8);
    // The CRC is a fixed value that is not worked out from the data. The walk steps over these
    // four bytes without verifying them, and the tests rely on that.
    const uint8_t crc[4] = {0xC0, 0xFF, 0xEE, 0x00};
    std::copy(crc, crc + 4, out.end() - 4);
    return out;
}

// Builds a file from a signature and ready-made chunks. The first byte picks the kind: 0x89 for
// PNG, 0x8A for MNG and 0x8B for JNG, and the letters change with it.
Bytes png_of(const std::vector<Bytes> &chunks, int kind = 0x89)
{
    Bytes out = {static_cast<unsigned char>(kind), 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (kind == 0x8A)
        out = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (kind == 0x8B)
        out = {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const Bytes &c : chunks)
        append(out, c);
    return out;
}

TEST(PngHeader, KindsAndSolidWorksPreviews)
{
    const Bytes png = png_of({chunk("IHDR", Bytes(13, 1))});
    // A PNG is refused while a doc file with the extension sldprt or sld is being carved, so that
    // a preview does not cut that file in two. Another document's extension does not prevent it,
    // nor does the rule apply to MNG.
    const struct {
        const char *what;
        Bytes head;
        const char *current;
        const char *current_extension;
        int result;
        const char *extension;
    } cases[] = {
        {"PNG", png, "", nullptr, 1, "png"},
        {"MNG", png_of({}, 0x8A), "", nullptr, 1, "mng"},
        {"JNG", png_of({}, 0x8B), "", nullptr, 1, "jng"},
        {"PNG inside a SolidWorks part", png, "doc", "sldprt", 0, nullptr},
        {"PNG inside a SolidWorks drawing", png, "doc", "sld", 0, nullptr},
        {"PNG inside another document", png, "doc", "xls", 1, "png"},
        {"MNG inside a SolidWorks part", png_of({}, 0x8A), "doc", "sldprt", 1, "mng"},
    };
    for (const auto &c : cases) {
        carve_record_t current = current_file(c.current, 10000);
        // The extension is set after the record is made, since the rule depends on the extension
        // reached so far and not just on the format.
        current.extension = c.current_extension;
        carve_record_t candidate;
        const int r = header(png_header_check, c.head, current, &candidate);
        ASSERT_EQ(r, c.result) << c.what;
        // Refused rows have a null extension, from which the string below must not be built.
        if (r == 0)
            continue;
        EXPECT_STREQ(candidate.extension, c.extension) << c.what;
        // The signature is eight bytes long, so the chunk walk starts at the first chunk's length
        // field.
        EXPECT_EQ(candidate.calculated_size, 8u) << c.what;
        // JNG shares the PNG walk. MNG has a different one, which takes any chunk type and ends at
        // MEND.
        EXPECT_EQ(candidate.data_check_fn,
                  std::string(c.extension) == "mng" ? mng_chunk_data_check : png_chunk_data_check)
            << c.what;
    }
}

TEST(PngData, ChunkWalkEndsAtIendExactly)
{
    // The IEND chunk ends at every offset around a block boundary, including
    // 1 to 4 bytes past the block in which its type was seen.
    for (uint32_t B : {512u, 4096u})
        for (int shift = -14; shift <= 6; shift++) {
            // The end of the file moves from 14 bytes before a block border to 6 bytes after it.
            // The type of the last chunk ends four bytes before the file does, so with a shift of
            // 1 to 4 it is complete in one block while the CRC reaches into the next.
            const size_t length = 3 * B + shift;
            // The data of the IDAT chunk takes up what is left after the 8-byte signature, the 25
            // bytes of IHDR, IDAT's own 12 and the 12 of IEND. For B = 512 and no shift that is
            // 1536 - 57 = 1479.
            const size_t fill = length - 8 - 25 - 12 - 12;
            const Bytes file = png_of({chunk("IHDR", Bytes(13, 1)), chunk("IDAT", Bytes(fill, 0x5A)), chunk("IEND", {})});
            ASSERT_EQ(file.size(), length);
            carve_record_t r;
            ASSERT_EQ(header(png_header_check, file, current_file(), &r), 1);
            rv_list_init(&r.extents.list);
            // Random bytes follow the file, so the walk has to find the end from the chunks and is
            // not stopped by a lack of data.
            feed(file, B, &r, rvtest::pattern_bytes(2 * B, 12));
            // Both values must be exact: the size the file is cut to, and the end the walk worked
            // out.
            EXPECT_EQ(r.size, length) << "B " << B << " shift " << shift;
            EXPECT_EQ(r.calculated_size, length) << "B " << B << " shift " << shift;
        }
    // A type holding a digit stops the walk with calculated_size past that
    // chunk.
    const Bytes bad = png_of({chunk("IHDR", Bytes(13, 1)), chunk("ID4T", Bytes(100, 0)), chunk("IEND", {})});
    carve_record_t r;
    ASSERT_EQ(header(png_header_check, bad, current_file(), &r), 1);
    rv_list_init(&r.extents.list);
    // The file has 8 + 25 + 112 + 12 = 157 bytes and fits in the first block, so the walk meets
    // the bad type there and one block is all it is fed.
    EXPECT_EQ(feed(bad, 512, &r), 1u);
    EXPECT_EQ(r.calculated_size, 8u + 25 + 112);
    // MNG: any type, up to MEND.
    const Bytes mng = png_of({chunk("MHDR", Bytes(28, 0)), chunk("1234", Bytes(700, 0)), chunk("MEND", {})}, 0x8A);
    carve_record_t m;
    ASSERT_EQ(header(png_header_check, mng, current_file(), &m), 1);
    rv_list_init(&m.extents.list);
    feed(mng, 512, &m, rvtest::pattern_bytes(1024, 13));
    // The file is 8 + 40 + 712 + 12 = 772 bytes long. The chunk with digits as its type crosses
    // the first block border, and the walk must follow its length to MEND in the second block.
    EXPECT_EQ(m.size, mng.size());
}

// ---- PSD -------------------------------------------------------------------

Bytes psd(uint32_t colour, uint32_t resources, uint32_t layers, size_t image)
{
    // Builds the 26-byte header, then three sections that each start with a big-endian length,
    // then the image data. Sections and image are filled with different values, which matter to no
    // check but show where a part begins.
    Bytes h(26, 0);
    // memcpy with a count of 6 is needed because the signature is followed by a zero, the high
    // byte of version 1, at which a string copy would stop.
    memcpy(h.data(), "8BPS\0\1", 6);
    h[13] = 3;           // channels
    put_be32(h, 14, 64); // height
    put_be32(h, 18, 96); // width
    h[23] = 8;           // depth
    for (uint32_t length : {colour, resources, layers}) {
        Bytes s(4, 0);
        put_be32(s, 0, length);
        // Growing the vector keeps the four length bytes and fills what follows, so a section of
        // length 0 is its length field alone.
        s.resize(4 + length, 0x11);
        append(h, s);
    }
    h.resize(h.size() + image, 0x22);
    return h;
}

TEST(PsdData, SectionsAreSkippedThenTheFileRunsOn)
{
    const Bytes file = psd(0, 3000, 700, 20000);
    carve_record_t r;
    ASSERT_EQ(header(psd_header_check, file, current_file(), &r), 1);
    EXPECT_STREQ(r.extension, "psd");
    EXPECT_EQ(r.min_size, 70u);
    // The walk begins right after the header, at the length field of the first section.
    EXPECT_EQ(r.calculated_size, 26u);
    EXPECT_EQ(r.file_check_fn, psd_file_check);
    rv_list_init(&r.extents.list);
    const uint64_t blocks = feed(file, 512, &r);
    // The file has 23738 bytes, or 47 blocks, and 48 calls are expected. A check that asked to
    // stop would give a smaller count.
    EXPECT_EQ(blocks, (file.size() + 511) / 512 + 1) << "the data check never stops a PSD";
    // Once the last section is passed, the walk hands over to the tail check and drops the file
    // check. The size is then no longer bounded by the estimate, and the file runs on to the next
    // header.
    EXPECT_EQ(r.data_check_fn, psd_tail_data_check);
    EXPECT_EQ(r.file_check_fn, nullptr);
    // The header, then a length field for each section plus the 0, 3000 and 700 bytes it
    // announces: 3738 in all, the offset of the image data.
    EXPECT_EQ(r.calculated_size, 26u + 4 + 4 + 3000 + 4 + 700);
    // Channels times height times width at one byte per sample, 18432 bytes: the estimate for an
    // image without compression.
    EXPECT_EQ(r.extra_bytes, 3u * 64 * 96);

    // A section length of FFFFFFFC or more stops, keeping the file check.
    Bytes bad = psd(0, 0, 0, 100);
    // With an empty first section, the length of the second is at 26 + 4 = 30. Values this large
    // would overflow 32 bits once the four bytes of the field itself are added.
    put_be32(bad, 30, 0xFFFFFFFCu);
    carve_record_t b;
    ASSERT_EQ(header(psd_header_check, bad, current_file(), &b), 1);
    rv_list_init(&b.extents.list);
    EXPECT_EQ(feed(bad, 512, &b), 1u);
    EXPECT_EQ(b.file_check_fn, psd_file_check);

    // The walk stays at the field it refused, so what was passed before it still counts.
    EXPECT_EQ(b.calculated_size, 30u);
    // The file check bounds the size by the sections and the estimate.
    carve_record_t f;
    reset_carve_record(&f);
    // The sections end at 1000 and the estimate allows 500 more, so 4096 is cut to 1500. With 900
    // bytes the file ends before its sections do, and a size of 0 rejects it.
    f.calculated_size = 1000;
    f.extra_bytes = 500;
    f.size = 4096;
    psd_file_check(&f);
    EXPECT_EQ(f.size, 1500u);
    f.size = 900;
    psd_file_check(&f);
    EXPECT_EQ(f.size, 0u);
}

// ---- Contax, X3F -------------------------------------------------------------

TEST(RawX3fHeader, SignaturesAndRotation)
{
    Bytes contax(64, 0);
    // The Contax signature is not at the start of the file but at offset 25, and the bytes before
    // it are left at zero.
    memcpy(contax.data() + 25, "ARECOYK", 7);
    carve_record_t candidate;
    ASSERT_EQ(header(contax_header_check, contax, current_file(), &candidate), 1);
    EXPECT_STREQ(candidate.extension, "raw");

    // Four rotations are valid. The last value has 90 in its highest byte, which is how a
    // big-endian 90 would look; it must be refused because the field is little-endian.
    for (uint32_t rotation : {0u, 90u, 180u, 270u, 45u, 360u, 0x5A000000u}) {
        Bytes x3f(64, 0);
        memcpy(x3f.data(), "FOVb", 4);
        put_le32(x3f, 36, rotation);
        const bool valid = rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270;
        EXPECT_EQ(header(x3f_header_check, x3f, current_file(), &candidate), valid ? 1 : 0) << rotation;
        if (valid) {
            EXPECT_STREQ(candidate.extension, "x3f");
        }
    }

    // Both are found by the carving loop: the registered offsets are right.
    Bytes image = rvtest::pattern_bytes(64 * 512, 21);
    Bytes x3f(64, 0);
    memcpy(x3f.data(), "FOVb", 4);
    put_le32(x3f, 36, 90);
    // The two headers are put at sectors 4 and 30 of a 64-sector disk of random bytes, which gives
    // the names and lengths tested below.
    std::copy(contax.begin(), contax.end(), image.begin() + 4 * 512);
    std::copy(x3f.begin(), x3f.end(), image.begin() + 30 * 512);
    const auto files = carve_disk(image, {"raw", "x3f"});
    ASSERT_EQ(files.count("f0000004.raw"), 1u);
    ASSERT_EQ(files.count("f0000030.x3f"), 1u);
    // Neither format tells its length here, so the first file ends at the second one's header, 30
    // - 4 = 26 sectors on, and the second at the end of the disk, 64 - 30 = 34.
    EXPECT_EQ(files.at("f0000004.raw").size, 26 * 512);
    EXPECT_EQ(files.at("f0000030.x3f").size, 34 * 512);
}

// ---- TIFF ------------------------------------------------------------------

// A TIFF in either byte order: IFD0 at 8 with the given entries (tag, type,
// count, value), a next-IFD link of 0, and room for texts from 200 on.
struct Tiff {
    bool big;
    Bytes b;
    // Writes the byte-order mark, the number 42 and an IFD0 offset of 8, in the chosen order. The
    // rest is zero, and the size is the exact length of the file, which the end tests depend on.
    explicit Tiff(bool big_endian, size_t size = 1024) : big(big_endian), b(size, 0)
    {
        b[0] = b[1] = big ? 'M' : 'I';
        p16(2, 42);
        p32(4, 8);
    }
    // The two indexes swap places with the byte order: 0x0102 is stored as 01 02 in a big-endian
    // file and as 02 01 in a little-endian one.
    void p16(size_t at, uint32_t v)
    {
        b[at + (big ? 0 : 1)] = static_cast<unsigned char>(v >> 8);
        b[at + (big ? 1 : 0)] = static_cast<unsigned char>(v);
    }
    // A 32-bit value is two 16-bit halves. The order of the halves must be swapped along with that
    // of the bytes, or big-endian values would come out mixed.
    void p32(size_t at, uint32_t v)
    {
        if (big) {
            p16(at, v >> 16);
            p16(at + 2, v & 0xFFFF);
        } else {
            p16(at, v & 0xFFFF);
            p16(at + 2, v >> 16);
        }
    }
    // IFD at offset with entries; the link after them.
    void ifd(size_t at, const std::vector<std::array<uint32_t, 4>> &entries, uint32_t next = 0)
    {
        // An IFD is a two-byte count, twelve bytes for each entry and a four-byte link, so one
        // with two entries takes 30 bytes. Nothing here prevents overlap, so callers must space
        // their offsets.
        p16(at, static_cast<uint32_t>(entries.size()));
        size_t e = at + 2;
        for (const auto &x : entries) {
            p16(e, x[0]);
            p16(e + 2, x[1]);
            p32(e + 4, x[2]);
            // A single SHORT sits in the first two bytes of the value field. In big-endian order a
            // 32-bit write would put it in the last two, and a reader would find 0. Values of
            // other types or counts are written as 32 bits, be it the value itself or an offset.
            if (x[1] == 3 && x[2] == 1)
                p16(e + 8, x[3]);
            else
                p32(e + 8, x[3]);
            e += 12;
        }
        p32(e, next);
    }
    void text(size_t at, const std::string &s) { std::copy(s.begin(), s.end(), b.begin() + at); }
};

TEST(TiffHeader, RawFormatsByTheirTags)
{
    // Makes a TIFF with one entry, tag 271, whose text is at 200. The count is the length of the
    // string, including any zero byte in it.
    auto make = [](bool big, const std::string &maker) {
        Tiff t(big);
        t.ifd(8, {{{271, 2, static_cast<uint32_t>(maker.size()), 200}}});
        t.text(200, maker);
        return t.b;
    };
    Tiff cr2(false);
    // A CR2 file has its own mark at offset 8, where IFD0 usually begins, so the IFD is moved to
    // 16 and the header is pointed at it.
    cr2.ifd(16, {{{256, 3, 1, 10}}});
    cr2.p32(4, 16);
    cr2.text(8, std::string("CR\x02\0", 4));
    Tiff dng(true);
    // The file names SONY as its maker but also has tag 50706, and the second must win: the row
    // expects dng and not a Sony extension. The four version bytes fit in the entry itself.
    dng.ifd(8, {{{271, 2, 6, 200}}, {{50706, 1, 4, 0x01040000}}});
    dng.text(200, std::string("SONY\0", 5));
    Tiff make_at_end(false, 1024);
    // The text would run from 1010 to 1030 in a file of 1024 bytes. It must not be read, and the
    // file stays a plain tif.
    make_at_end.ifd(8, {{{271, 2, 20, 1010}}});
    // The maker texts are compared strictly: without the blank after "Corporation" a PENTAX file
    // is a plain tif. SONY followed by its zero byte gives sr2, while SONY with more text gives
    // arw. Explicit lengths keep the zero bytes in the strings.
    const struct {
        const char *what;
        Bytes head;
        const char *extension;
    } cases[] = {
        {"plain", make(false, std::string("Canon\0", 6)), "tif"},
        {"Canon CR2", cr2.b, "cr2"},
        {"DNG before the maker", dng.b, "dng"},
        {"PENTAX Corporation", make(false, std::string("PENTAX Corporation \0", 20)), "pef"},
        {"PENTAX and blanks", make(true, std::string("PENTAX             \0", 20)), "pef"},
        {"PENTAX Corporation without the blank", make(false, std::string("PENTAX Corporation\0\0", 20)), "tif"},
        {"NIKON", make(true, std::string("NIKON CORPORATION\0", 18)), "nef"},
        {"Kodak", make(false, std::string("Kodak\0", 6)), "dcr"},
        {"exactly SONY", make(false, std::string("SONY\0", 5)), "sr2"},
        {"SONY and more", make(true, std::string("SONY DSC\0", 9)), "arw"},
        {"the Make text too near the end", make_at_end.b, "tif"},
    };
    for (const auto &c : cases) {
        carve_record_t candidate;
        // Exactly the picture's bytes, so a read past them would show.
        const carve_record_t none = current_file();
        reset_carve_record(&candidate);
        ASSERT_EQ(tiff_header_check(c.head.data(), static_cast<uint32_t>(c.head.size()), 0, &none, &candidate), 1)
            << c.what;
        EXPECT_STREQ(candidate.extension, c.extension) << c.what;
        EXPECT_EQ(candidate.file_check_fn, tiff_file_check) << c.what;
    }
}

TEST(TiffReaders, OffsetsThatWrapIn32BitsAreOutside)
{
    // IFD0 at FFFFFFF8: IFD0 + 12 wraps to 4 in 32 bits.
    Tiff ifd0(false, 64);
    ifd0.p32(4, 0xFFFFFFF8u);
    // An EXIF IFD at FFFFFFFF: its count field would wrap to offset 1.
    Tiff exif(false, 64);
    exif.ifd(8, {{{34665, 4, 1, 0xFFFFFFFFu}}});
    // IFD1 at FFFFFFFE.
    Tiff ifd1(true, 64);
    // The link after the last entry is what leads to IFD1, and this file is big-endian, so both
    // byte orders meet a wrapping offset.
    ifd1.ifd(8, {{{256, 3, 1, 1}}}, 0xFFFFFFFEu);
    // A Make pointer at FFFFFFF0: pointer + 20 wraps in 32 bits.
    Tiff make(false, 64);
    make.ifd(8, {{{271, 2, 20, 0xFFFFFFF0u}}});
    // Each row looks for a tag that could be found just by following the bad offset. A reader that
    // let the offset wrap would read from the start of the buffer.
    const struct {
        const char *what;
        Bytes tiff;
        uint16_t tag;
    } cases[] = {
        {"IFD0 offset", ifd0.b, 271},
        {"EXIF IFD offset", exif.b, 36867},
        {"IFD1 offset", ifd1.b, 513},
    };
    for (const auto &c : cases) {
        uint64_t value = 0;
        // Not found is the expected answer of all three readers: 0, a null pointer and a date of
        // 0. A bad offset is treated like a missing IFD.
        EXPECT_EQ(tiff_find_tag_value(c.tiff.data(), static_cast<uint32_t>(c.tiff.size()), c.tag, nullptr, &value), 0)
            << c.what;
        EXPECT_EQ(tiff_find_tag(c.tiff.data(), static_cast<uint32_t>(c.tiff.size()), c.tag, nullptr), nullptr)
            << c.what;
        EXPECT_EQ(tiff_exif_date(c.tiff.data(), static_cast<uint32_t>(c.tiff.size())), 0) << c.what;
        carve_record_t candidate;
        const carve_record_t none = current_file();
        reset_carve_record(&candidate);
        // The header is still accepted, since the signature is right; the format just cannot be
        // told more closely than tif.
        EXPECT_EQ(tiff_header_check(c.tiff.data(), static_cast<uint32_t>(c.tiff.size()), 0, &none, &candidate), 1);
        EXPECT_STREQ(candidate.extension, "tif") << c.what;
    }
    uint64_t value = 0;
    // The entry itself lies inside the file, so its value is returned although it points outside.
    // Testing it against the buffer is up to whoever uses it as an offset.
    ASSERT_EQ(tiff_find_tag_value(make.b.data(), 64, 271, nullptr, &value), 1);
    EXPECT_EQ(value, 0xFFFFFFF0u) << "the value is a 64-bit offset, compared without wrapping";
    carve_record_t candidate;
    const carve_record_t none = current_file();
    reset_carve_record(&candidate);
    ASSERT_EQ(tiff_header_check(make.b.data(), 64, 0, &none, &candidate), 1);
    // The text would end at FFFFFFF0 + 20, which is 4 in 32 bits and would look as if it were
    // inside the 64 bytes. Compared in 64 bits it is outside, so no maker is read.
    EXPECT_STREQ(candidate.extension, "tif");
}

TEST(TiffFile, IfdWalksGiveTheEnd)
{
    // These sizes turn an entry's count into a length in bytes. Types outside the known range,
    // here 0 and 19, count as one byte.
    EXPECT_EQ(tiff_type_size(1), 1u);
    EXPECT_EQ(tiff_type_size(3), 2u);
    EXPECT_EQ(tiff_type_size(8), 2u);
    EXPECT_EQ(tiff_type_size(4), 4u);
    EXPECT_EQ(tiff_type_size(13), 4u);
    EXPECT_EQ(tiff_type_size(5), 8u);
    EXPECT_EQ(tiff_type_size(18), 8u);
    EXPECT_EQ(tiff_type_size(19), 1u);
    EXPECT_EQ(tiff_type_size(0), 1u);

    // Strips end at 3000; an EXIF IFD's maker text ends at 3500; a thumbnail
    // in IFD1 ends at 4000.
    auto make = [](bool big) {
        Tiff t(big, 6000);
        // IFD0 ends its strip at 1000 + 2000 = 3000, points to an EXIF IFD at 100 and links to
        // IFD1 at 300. The three ends differ, so the result shows whether each part was visited.
        t.ifd(8, {{{273, 4, 1, 1000}}, {{279, 4, 1, 2000}}, {{34665, 4, 1, 100}}}, 300);
        t.ifd(100, {{{37500, 7, 500, 3000}}});
        // The thumbnail runs from 3900 to 4000 and is the furthest of the three. The file goes on
        // to 6000.
        t.ifd(300, {{{513, 4, 1, 3900}}, {{514, 4, 1, 100}}});
        return t.b;
    };
    for (bool big : {false, true}) {
        const Bytes file = make(big);
        formattest::FileCheckRun run(file);
        // For nef and cr2 the file is cut to the end found by the walk. For tif and dng the file
        // check leaves all 6000 bytes.
        const struct {
            const char *extension;
            uint64_t size;
        } cases[] = {{"nef", 4000}, {"cr2", 4000}, {"tif", 6000}, {"dng", 6000}};
        for (const auto &c : cases) {
            carve_record_t r;
            reset_carve_record(&r);
            r.extension = c.extension;
            r.file_check_fn = tiff_file_check;
            EXPECT_EQ(run.run(&r), c.size) << c.extension << (big ? " big-endian" : "");
        }
        carve_record_t none;
        reset_carve_record(&none);
        // An IFD offset of 0 means that there is none, so both walks must return 0 without reading
        // the header as an IFD.
        EXPECT_EQ((big ? tiff_ifd_walk_be : tiff_ifd_walk_le)(&none, 0, 0, 0), 0u) << "IFD offset 0";
    }
    // Shorter than its IFDs say: rejected.
    carve_record_t r;
    {
        Bytes cut = make(false);
        // At 3500 bytes the EXIF text is complete but the thumbnail, which ends at 4000, is not. A
        // file that lacks what its IFDs describe gets a size of 0.
        cut.resize(3500);
        formattest::FileCheckRun run(cut);
        reset_carve_record(&r);
        r.extension = "nef";
        r.file_check_fn = tiff_file_check;
        EXPECT_EQ(run.run(&r), 0u);
    }
    // A small TIFF (under 8 KiB, IFDs near its end) is read as far as it goes.
    Tiff small(false, 300);
    // The strip ends at 20 + 100 = 120, and that is the expected size. The IFD itself runs from
    // 200 to 230, so this walk counts the data and not the IFD's own bytes.
    small.ifd(200, {{{273, 4, 1, 20}}, {{279, 4, 1, 100}}});
    small.p32(4, 200);
    formattest::FileCheckRun small_run(small.b);
    reset_carve_record(&r);
    r.extension = "pef";
    r.file_check_fn = tiff_file_check;
    EXPECT_EQ(small_run.run(&r), 120u);
}

TEST(TiffFile, ChainsAndNestingAreBounded)
{
    // IFDs that point back to themselves through the chain and as EXIF IFDs:
    // the walk ends by its limits.
    Tiff loop(false, 2048);
    // The IFD names itself as its EXIF IFD, 32 times as a sub-IFD and once more as the next in the
    // chain. Without limits on depth and number the walk would branch 34 ways at each level and
    // not end.
    loop.ifd(8, {{{34665, 4, 1, 8}}, {{330, 4, 32, 100}}}, 8);
    for (int k = 0; k < 32; k++)
        loop.p32(100 + 4 * k, 8);
    formattest::FileCheckRun run(loop.b);
    carve_record_t r;
    reset_carve_record(&r);
    r.extension = "tif";
    r.file_check_fn = tiff_file_check;
    // The walk comes back with no end past the file, so a tif keeps its full size.
    EXPECT_EQ(run.run(&r), 2048u);
}

// Byte-built TIFFs carved from random bytes with another TIFF after them:
// each ends at the furthest end of what its IFDs describe, or runs to the
// next header when they tell no end.
TEST(TiffEnd, FurthestEndOfWhatTheIfdsDescribe)
{
    // The file starts at block 9, and the next header is 40 blocks or 20480 bytes further on. That
    // leaves room after the longest file here, which has 6000 bytes.
    const uint64_t start = 9 * 512;
    const uint64_t next = start + 40 * 512;
    // In rows that tell their end, the Tiff is made exactly as long as the end to be found, so its
    // size is also the expected result. Open-ended rows expect everything up to the next header.
    const struct {
        const char *what;
        std::function<Tiff()> make;
        bool open_ended;
    } cases[] = {
        {"a value past the strips",
         [] {
             Tiff t(false, 3500);
             // The strip ends at 3000, and the value of tag 700 takes 500 bytes from there, so the
             // end is 3500. A walk that followed the strips alone would cut the value off.
             t.ifd(8, {{{273, 4, 1, 1000}}, {{279, 4, 1, 2000}}, {{700, 1, 500, 3000}}});
             return t;
         },
         false},
        {"big-endian SHORT offset and count in their entries",
         [] {
             Tiff t(true, 2500);
             // 1000 + 1500 = 2500. Both values are in the first half of their fields; read as 32
             // bits, the 1000 would become 0x03E80000 and point far outside.
             t.ifd(8, {{{273, 3, 1, 1000}}, {{279, 3, 1, 1500}}});
             return t;
         },
         false},
        {"strip tables, the last strip not the furthest",
         [] {
             Tiff t(false, 3500);
             t.ifd(8, {{{273, 4, 3, 200}}, {{279, 3, 3, 220}}});
             // The strips end at 1500, 3100 and 3500. The furthest end belongs to the strip at
             // 2000, not to the one with the highest offset, so all the pairs must be added up.
             // Offsets are 32-bit and counts 16-bit, and the two tables are read with different
             // steps.
             t.p32(200, 1000), t.p32(204, 3000), t.p32(208, 2000);
             t.p16(220, 500), t.p16(222, 100), t.p16(224, 1500);
             return t;
         },
         false},
        {"tile tables, big-endian",
         [] {
             Tiff t(true, 6000);
             t.ifd(8, {{{322, 3, 1, 16}}, {{323, 3, 1, 16}}, {{324, 4, 2, 200}}, {{325, 4, 2, 208}}});
             // The first tile ends at 5000 + 1000 = 6000 and the second at 1256, so tiles need not
             // lie in the order of their table.
             t.p32(200, 5000), t.p32(204, 1000);
             t.p32(208, 1000), t.p32(212, 256);
             return t;
         },
         false},
        {"a chain that loops back",
         [] {
             Tiff t(false, 4000);
             t.ifd(8, {{{273, 4, 1, 1000}}, {{279, 4, 1, 100}}}, 300);
             // The second IFD gives the end, 2000 + 2000 = 4000, and then links back to the first.
             // The walk must keep that end when it breaks off the loop.
             t.ifd(300, {{{273, 4, 1, 2000}}, {{279, 4, 1, 2000}}}, 8);
             return t;
         },
         false},
        {"EXIF and GPS IFDs with values of their own",
         [] {
             Tiff t(false, 4124);
             t.ifd(8, {{{273, 4, 1, 1000}}, {{279, 4, 1, 100}}, {{34665, 4, 1, 100}}, {{34853, 4, 1, 150}}});
             // The EXIF value ends at 3800 + 300 = 4100, where the GPS value begins: three numbers
             // of type 5 at eight bytes each, up to 4124. Leaving out either IFD would give a
             // shorter file.
             t.ifd(100, {{{37500, 7, 300, 3800}}});
             t.ifd(150, {{{2, 5, 3, 4100}}});
             return t;
         },
         false},
        {"sub-IFDs in a table",
         [] {
             Tiff t(true, 5000);
             t.ifd(8, {{{273, 4, 1, 1000}}, {{279, 4, 1, 100}}, {{330, 4, 2, 100}}});
             // Two sub-IFDs do not fit in the entry, so their offsets are in a table at 100. The
             // second one holds the furthest strip, 4000 + 1000 = 5000.
             t.p32(100, 200), t.p32(104, 300);
             t.ifd(200, {{{273, 4, 1, 2000}}, {{279, 4, 1, 100}}});
             t.ifd(300, {{{273, 4, 1, 4000}}, {{279, 4, 1, 1000}}});
             return t;
         },
         false},
        {"a thumbnail's JPEG stream in IFD1",
         [] {
             Tiff t(false, 4000);
             t.ifd(8, {{{273, 4, 1, 1000}}, {{279, 4, 1, 100}}}, 300);
             // Tags 513 and 514 give the offset and length of the stream, which ends at 4000, far
             // past the strip's end at 1100.
             t.ifd(300, {{{513, 4, 1, 3000}}, {{514, 4, 1, 1000}}});
             return t;
         },
         false},
        {"IFD after the strips, at the end",
         [] {
             Tiff t(false, 5000 + 2 + 2 * 12 + 4);
             t.p32(4, 5000);
             // The strip fills the bytes from 8 to 5000 and the IFD follows it: 2 + 24 + 4 = 30
             // bytes, link included. In this walk the IFD's own end counts, or the file would lose
             // its last 30 bytes.
             t.ifd(5000, {{{273, 4, 1, 8}}, {{279, 4, 1, 4992}}});
             return t;
         },
         false},
        {"an entry of an unknown type is skipped",
         [] {
             Tiff t(false, 3000);
             // Type 0 has no size, so the entry's count and value mean nothing. Taken at one byte
             // per item, it would put the end past 0x10000000.
             t.ifd(8, {{{273, 4, 1, 1000}}, {{279, 4, 1, 2000}}, {{40000, 0, 0x10000000, 0x1000}}});
             return t;
         },
         false},
        {"strip offsets without counts", [] {
             Tiff t(false, 3000);
             // An offset without a length tells where the strip starts but not where it ends, so
             // the walk must give no end instead of one that is too early.
             t.ifd(8, {{{273, 4, 1, 1000}}});
             return t;
         },
         true},
        {"strip offsets of a float type", [] {
             Tiff t(false, 3000);
             // Type 11 is a floating-point number and cannot serve as an offset. The walk gives up
             // on the end although the count beside it is valid.
             t.ifd(8, {{{273, 11, 1, 1000}}, {{279, 4, 1, 2000}}});
             return t;
         },
         true},
        {"an IFD with no entries", [] {
             Tiff t(false, 3000);
             t.ifd(8, {});
             return t;
         },
         true},
        {"a value far past the disk's end", [] {
             Tiff t(false, 3000);
             // The value would end near 2 GiB, past the end of the disk. Such an end cannot be
             // right, and the file falls back to running up to the next header.
             t.ifd(8, {{{273, 4, 1, 1000}}, {{279, 4, 1, 2000}}, {{700, 1, 500, 0x7FFFFFF0}}});
             return t;
         },
         true},
    };
    for (const auto &c : cases) {
        const Tiff t = c.make();
        const auto carved = carve_one(t.b, "tif", ".tif", 512, {{next, &t.b}});
        if (c.open_ended) {
            // The length is the full 20480 bytes between the headers. The TIFF must be at its
            // front unchanged, with the bytes after it as filler.
            EXPECT_EQ(carved.bytes.size(), next - start) << c.what;
            EXPECT_TRUE(std::equal(t.b.begin(), t.b.end(), carved.bytes.begin())) << c.what;
        } else {
            EXPECT_EQ(carved.size, static_cast<int64_t>(t.b.size())) << c.what;
            EXPECT_TRUE(carved.bytes == t.b) << c.what;
        }
    }
}

// The raw formats on TIFF keep data their IFDs do not describe: they stay
// open-ended, as before.
TEST(TiffEnd, RawFormatsStayOpenEnded)
{
    Tiff t(false, 3000);
    // The strips end at 3000, so an end could be worked out from this file. The maker text makes
    // it a dcr, and that alone keeps the end check from being set.
    t.ifd(8, {{{271, 2, 6, 200}}, {{273, 4, 1, 1000}}, {{279, 4, 1, 2000}}});
    t.text(200, std::string("Kodak", 6));
    carve_record_t none;
    reset_carve_record(&none);
    carve_record_t candidate;
    ASSERT_EQ(header(tiff_header_check, t.b, none, &candidate), 1);
    EXPECT_STREQ(candidate.extension, "dcr");
    EXPECT_EQ(candidate.data_check_fn, nullptr);
    Tiff plain(false, 3000);
    plain.ifd(8, {{{273, 4, 1, 1000}}, {{279, 4, 1, 2000}}});
    ASSERT_EQ(header(tiff_header_check, plain.b, none, &candidate), 1);
    // The same strips without a maker give a plain tif, and that one gets the check.
    EXPECT_EQ(candidate.data_check_fn, tiff_end_data_check);
}

// Mutated real TIFFs through the end walk, on in-memory files of exactly
// their bytes: the walk reads nothing outside them and ends.
TEST_F(ConvertFixture, MutatedTiffsThroughTheEndWalk)
{
    const Bytes seeds[] = {
        formattest::convert_file("-size 32x16 plasma:fractal -seed 1 -define tiff:rows-per-strip=2", "m.tif"),
        formattest::convert_file("-size 32x32 plasma:fractal -seed 1 -define tiff:tile-geometry=16x16 -endian MSB",
                                 "t.tif"),
    };
    // One generator runs through both seeds, so the edits of the second depend on the rounds of
    // the first; the fixed start makes the whole sequence repeatable.
    std::mt19937 rng(77);
    for (const Bytes &good : seeds) {
        ASSERT_GT(good.size(), 100u);
        for (int round = 0; round < 600; round++) {
            Bytes m(good);
            for (int e = 1 + static_cast<int>(rng() % 6); e > 0; e--) {
                // Most edits land on the IFDs and tables, which lie at the end.
                const size_t at = rng() % 2 ? good.size() - 1 - rng() % std::min<size_t>(good.size() - 8, 400)
                                            : 4 + rng() % (good.size() - 4);
                // Two thirds of the edits write a random byte. The rest flip the top bit, which
                // turns a small offset or count into a large one when it hits a high byte.
                m[at] = rng() % 3 ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>(m[at] ^ 0x80);
            }
            // A fifth of the files are cut, but not below the eight bytes of the header, so that
            // the offset of IFD0 can still be read.
            if (rng() % 5 == 0)
                m.resize(8 + rng() % (m.size() - 8));
            formattest::FileCheckRun run(m);
            carve_record_t r;
            reset_carve_record(&r);
            r.data_check_fn = tiff_end_data_check;
            // The loop is passed as a file check because FileCheckRun calls that with the file's
            // contents behind the record. It then drives the data check as carving would, from a
            // size of 0.
            r.file_check_fn = [](carve_record_t *record) {
                const uint32_t B = 512;
                // The window holds nothing but zeros, so what the walk learns about the IFDs has
                // to come from the file itself.
                const Bytes window(2 * B, 0);
                const uint64_t have = record->size;
                record->size = 0;
                // A check may remove itself from the record, so the pointer is tested before each
                // call. The step limit ends the loop even if the check never stops.
                for (int step = 0; step < 4000 && record->data_check_fn != nullptr; step++) {
                    if (record->data_check_fn(window.data(), 2 * B, record) == DC_STOP)
                        break;
                    record->size += B;
                    // Four blocks past the file's end is far enough to see how the check behaves
                    // when the size has outgrown the data.
                    if (record->size >= have + 4 * B)
                        break;
                }
            };
            run.run(&r);
        }
    }
}

// ---- Mutations -------------------------------------------------------------

TEST_F(ConvertFixture, MutatedFilesStayInsideTheirBuffers)
{
    const struct {
        const char *what;
        std::string args;
        const char *out;
        header_check_t check;
    } cases[] = {
        {"pcx", "-size 32x16 plasma:fractal -seed 1", "m.pcx", pcx_header_check},
        {"png", "-size 32x16 plasma:fractal -seed 1", "m.png", png_header_check},
        {"psd", "-size 32x16 plasma:fractal -seed 1", "m.psd", psd_header_check},
        {"tif", "-size 32x16 plasma:fractal -seed 1", "m.tif", tiff_header_check},
        {"tif big-endian", "-size 32x16 plasma:fractal -seed 1 -endian MSB", "n.tif", tiff_header_check},
    };
    // Each format gets its own seed, so its mutations stay the same when they are run again.
    uint32_t seed = 300;
    for (const auto &c : cases) {
        const Bytes file = formattest::convert_file(c.args, c.out);
        ASSERT_GT(file.size(), 100u) << c.what;
        SCOPED_TRACE(c.what);
        // Each check is also run with a doc or png file as the current one, since some headers are
        // judged by what is being carved, as the PNG rows above show.
        formattest::mutation_rounds(file, c.check, seed++, 2500, {"", "doc", "png"});
    }
}

TEST(PictureFuzz, BuiltHeadersAndRandomWindows)
{
    Bytes x3f(64, 0);
    memcpy(x3f.data(), "FOVb", 4);
    // These formats have no tool-made sample, so headers that the checks accept are built by hand
    // and then mutated.
    formattest::mutation_rounds(x3f, x3f_header_check, 400, 2000);
    Bytes contax(64, 0);
    memcpy(contax.data() + 25, "ARECOYK", 7);
    formattest::mutation_rounds(contax, contax_header_check, 401, 500);
    formattest::mutation_rounds(psd(10, 300, 200, 100), psd_header_check, 402, 3000);
    Tiff t(true, 600);
    // This TIFF uses all the ways to another IFD: the EXIF pointer, a table of sub-IFDs and the
    // link. Mutations can therefore send the walk along each of them.
    t.ifd(8, {{{273, 4, 1, 100}}, {{279, 4, 1, 200}}, {{34665, 4, 1, 100}}, {{330, 4, 3, 300}}}, 200);
    t.ifd(100, {{{37500, 7, 50, 400}}});
    t.ifd(200, {{{513, 4, 1, 390}}, {{514, 4, 1, 10}}});
    formattest::mutation_rounds(t.b, tiff_header_check, 403, 3000);

    // The three PSD checks are started directly, so the later ones also meet a state that no
    // earlier section has prepared.
    const data_check_t checks[] = {png_chunk_data_check, mng_chunk_data_check, psd_section_data_check,
                                   psd_resources_data_check, psd_layers_data_check};
    std::mt19937 rng(4242);
    for (int round = 0; round < 6000; round++) {
        // Blocks have 16 to 512 bytes, in powers of two. In the small ones a length field or chunk
        // type often crosses a border.
        const uint32_t B = 1u << (rng() % 6 + 4);
        carve_record_t r;
        reset_carve_record(&r);
        r.data_check_fn = checks[rng() % (sizeof(checks) / sizeof(checks[0]))];
        r.size = (rng() % 64) * B;
        // The next item to read starts anywhere from one block before the new block to nearly two
        // blocks after its start. That covers the whole window and positions beyond it. For a size
        // of 0 nothing is subtracted, as the unsigned value would wrap.
        r.calculated_size = r.size + (rng() % (3 * B)) - (r.size >= B ? B : 0);
        Bytes window(2 * B);
        for (int step = 0; step < 30; step++) {
            // A third of the bytes are 'I', a sixth are zero and half are random. Zeros make small
            // lengths likely, so the walks go on for several steps instead of jumping out of reach
            // at once.
            for (auto &b : window)
                b = static_cast<unsigned char>(rng() % 3 == 0 ? 'I' : rng() % 4 == 0 ? 0 : rng());
            // The function is taken from the record at every step, because a check may hand over
            // to the next one, as the PSD sections do.
            const int result = r.data_check_fn(window.data(), 2 * B, &r);
            // Any other result would be one the carving loop does not know. A 2 ends the round;
            // after a 1 the next window follows with the size one block larger.
            ASSERT_TRUE(result == 1 || result == 2) << "round " << round;
            r.size += B;
            if (result == 2)
                break;
        }
    }
}

} // namespace
