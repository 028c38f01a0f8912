// Audio and video formats: Matroska, QuickTime/MP4, MP3, MPEG, RIFF,
// RealMedia and Flash. Real files made by ffmpeg are carved from a disk of
// random bytes; byte-built headers show each rule; mutated files check that
// no check reads outside its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "carver/file_mkv.h"
#include "carver/file_mov.h"
#include "carver/file_mp3.h"
#include "carver/file_mpg.h"
#include "carver/file_riff.h"
#include "carver/file_rm.h"
#include "carver/file_swf.h"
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
using formattest::lit;
using formattest::text_bytes;

// ffmpeg generates both inputs itself, so the tests need no sample media. A later "-t 0.2" in a
// case's arguments stands after the input, so it shortens the output from the one second given
// here.
const char *kVideo = "-f lavfi -i testsrc=size=160x128:rate=25:duration=1";
const char *kAudio = "-f lavfi -i sine=frequency=440:duration=1";

// Base for the tests that need real encoder output. Where ffmpeg is missing they count as skipped
// and not as failed, while the byte-built tests, which are plain TESTs, still run.
class ToolFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, but it still
        // calls TearDown, so rvflist runs either way.
        if (!rvtest::have_tool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
    }
    void TearDown() override { rvflist(); }
};

// ---- Real files: carved byte-exact where the format gives its end ---------

struct ToolCase {
    // Label for failure messages only.
    const char *what;
    std::string args; // ffmpeg's, before the output
    // Output name. ffmpeg picks the container from its suffix unless the arguments name one with
    // -f.
    const char *out;
    // Format name handed to the carver. It can differ from the suffix: "mov" also covers .mp4, and
    // "riff" covers .avi and .wav.
    const char *format;
    const char *name; // after the sector number
};

// Each file goes through the whole carver and must come back with its exact length and bytes. The
// QuickTime case also fixes the renaming, as its expected name carries the type of the first atom,
// "_ftyp".
TEST_F(ToolFixture, FilesWithAKnownEndAreCarvedByteExact)
{
    const ToolCase cases[] = {
        {"Matroska", std::string(kVideo) + " -c:v mpeg4", "a.mkv", "mkv", ".mkv"},
        {"QuickTime, renamed after its first atom", std::string(kVideo) + " -c:v mpeg4", "a.mov", "mov",
         "_ftyp.mov"},
        {"MP4", std::string(kVideo) + " -c:v mpeg4", "a.mp4", "mov", ".mp4"},
        {"MP3 with an ID3v2 tag", std::string(kAudio) + " -c:a libmp3lame", "a.mp3", "mp3", ".mp3"},
        {"MP3 frames only", std::string(kAudio) + " -c:a libmp3lame -id3v2_version 0 -write_xing 0", "b.mp3",
         "mp3", ".mp3"},
        {"AVI", std::string(kVideo) + " -c:v mjpeg", "a.avi", "riff", ".avi"},
        {"WAVE", kAudio, "a.wav", "riff", ".wav"},
        {"Flash", std::string(kVideo) + " -f swf", "a.swf", "swf", ".swf"},
    };
    for (const auto &c : cases) {
        const Bytes file = formattest::ffmpeg_file(c.args, c.out);
        // A missing or tiny output would make the comparisons below say little, so it ends the
        // test here.
        ASSERT_GT(file.size(), 1000u) << c.what << ": ffmpeg made no file";
        // The end of a file falls at a different place within blocks of 512 and of 4096 bytes, so
        // each size takes the checks through other block borders.
        for (uint32_t block : {512u, 4096u}) {
            const auto carved = carve_one(file, c.format, c.name, block);
            // The recorded size and the bytes are compared separately, so a failure shows whether
            // the end or the content is wrong.
            EXPECT_EQ(carved.size, static_cast<int64_t>(file.size())) << c.what << ", blocks of " << block;
            EXPECT_TRUE(carved.bytes == file) << c.what << ", blocks of " << block;
        }
    }
}

// Files back to back: each ends where its check says, also when the next
// file starts in the block right after its end.
TEST_F(ToolFixture, FilesBackToBackEndExactly)
{
    // Shorter clips than in the test above, because two copies and the space around them have to
    // fit in an image of 1 MiB.
    const ToolCase cases[] = {
        {"WAVE", std::string(kAudio) + " -t 0.1", "a.wav", "riff", ".wav"},
        {"Matroska", std::string(kVideo) + " -t 0.2 -c:v mpeg4", "a.mkv", "mkv", ".mkv"},
        {"Flash", std::string(kVideo) + " -t 0.2 -f swf", "a.swf", "swf", ".swf"},
        {"MP4", std::string(kVideo) + " -t 0.2 -c:v mpeg4", "a.mp4", "mov", ".mp4"},
        {"MP3", std::string(kAudio) + " -t 0.3 -c:a libmp3lame", "a.mp3", "mp3", ".mp3"},
    };
    for (const auto &c : cases) {
        const Bytes file = formattest::ffmpeg_file(c.args, c.out);
        ASSERT_GT(file.size(), 100u) << c.what;
        // With a length that is a multiple of 512, an end merely rounded up to the block would
        // pass as exact. The ASSERT keeps the test from losing its meaning if ffmpeg's output
        // length changes.
        ASSERT_NE(file.size() % 512, 0u) << c.what << ": the end must fall inside a block";
        // Blocks that one copy takes, rounded up. A file of 1000 bytes takes (1000 + 511) / 512 =
        // 2 blocks, so the first copy lies at byte 512 (sector 1) and the second at byte 1536
        // (sector 3), with no free block between them.
        const uint64_t blocks = (file.size() + 511) / 512;
        const Bytes image = formattest::disk_image(1 << 20, {{512, &file}, {(1 + blocks) * 512, &file}});
        const auto files = carve_disk(image, {c.format});
        for (uint64_t sector : {uint64_t(1), 1 + blocks}) {
            char stem[32];
            // Carved files are looked up by "f", the start sector in seven digits and the case's
            // name, so sector 1 of the WAVE case is "f0000001.wav". Finding the name therefore
            // also proves the start sector.
            snprintf(stem, sizeof(stem), "f%07llu", static_cast<unsigned long long>(sector));
            const auto found = files.find(stem + std::string(c.name));
            ASSERT_NE(found, files.end()) << c.what << " at " << sector;
            EXPECT_EQ(found->second.size, static_cast<int64_t>(file.size())) << c.what << " at " << sector;
            EXPECT_TRUE(found->second.bytes == file) << c.what << " at " << sector;
        }
    }
}

// Here the carved file may run on into the random bytes behind the original, so only its beginning
// is compared with the source.
TEST_F(ToolFixture, OpenEndedFilesBeginWithTheOriginal)
{
    const ToolCase cases[] = {
        {"MPEG program stream", std::string(kVideo) + " -c:v mpeg1video", "a.mpg", "mpg", ".mpg"},
        {"RealMedia", std::string(kVideo) + " -f rm", "a.rm", "rm", ".rm"},
    };
    for (const auto &c : cases) {
        const Bytes file = formattest::ffmpeg_file(c.args, c.out);
        ASSERT_GT(file.size(), 1000u) << c.what << ": ffmpeg made no file";
        const auto carved = carve_one(file, c.format, c.name);
        // This must come before std::equal, which reads file.size() bytes from the carved data and
        // would run past a shorter result.
        ASSERT_GE(carved.bytes.size(), file.size()) << c.what;
        EXPECT_TRUE(std::equal(file.begin(), file.end(), carved.bytes.begin())) << c.what;
        // Whatever the length turned out to be, the recorded size has to match the bytes written.
        EXPECT_EQ(carved.size, static_cast<int64_t>(carved.bytes.size())) << c.what;
    }
}

// ---- Matroska ------------------------------------------------------------

// EBML header with the DocType (none when empty) and a Segment whose size
// field is given as bytes.
Bytes ebml(const std::string &doctype, const Bytes &segment_size)
{
    Bytes body = {0x42, 0x86, 0x81, 0x01};
    if (!doctype.empty()) {
        // A one-byte EBML size has its top bit set and the value in the other seven, so "webm"
        // gives 0x84. This form serves only for short strings.
        append(body, {0x42, 0x82, static_cast<unsigned char>(0x80 | doctype.size())});
        append(body, text_bytes(doctype));
    }
    Bytes out = {0x1A, 0x45, 0xDF, 0xA3, static_cast<unsigned char>(0x80 | body.size())};
    append(out, body);
    append(out, {0x18, 0x53, 0x80, 0x67});
    append(out, segment_size);
    return out;
}

TEST(MkvHeader, DocTypeAndSegmentSize)
{
    // The leading bits 01 of 0x42 mark a two-byte size, and what remains is 0x0200.
    const Bytes known = ebml("matroska", {0x42, 0x00}); // 2-byte size 0x200
    const size_t known_head = known.size();
    Bytes no_segment = ebml("matroska", {0x81});
    // The last byte is the size field, so the one before it is the final byte of the Segment id,
    // which no longer matches.
    no_segment[no_segment.size() - 2] = 0x00;
    // A first size byte of 0 has no length marker bit in it.
    Bytes bad_size = ebml("webm", {0x00});
    Bytes long_header = ebml("matroska", {0x81});
    long_header[4] = 0x7F; // 1-byte size 127: the Segment id is no longer there
    const struct {
        const char *what;
        Bytes head;
        int result;
        const char *extension;
        // Expected end of the file: everything up to and including the Segment's size field, plus
        // the declared size. The first case has 5 + 15 + 4 + 2 = 26 bytes of head and 512 of
        // Segment, so 538. A value of 0 means that the end is unknown.
        uint64_t calculated;
    } cases[] = {
        {"matroska with a 2-byte segment size", known, 1, "mkv", known_head + 0x200},
        {"webm", ebml("webm", {0x81}), 1, "webm", ebml("webm", {0x81}).size() + 1},
        {"another DocType", ebml("foo", {0x81}), 1, "ebml", ebml("foo", {0x81}).size() + 1},
        {"no DocType", ebml("", {0x81}), 1, "ebml", ebml("", {0x81}).size() + 1},
        {"segment size all ones is open-ended", ebml("matroska", {0xFF}), 1, "mkv", 0},
        {"8-byte all ones", ebml("matroska", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1, "mkv", 0},
        {"segment size 0", ebml("matroska", {0x80}), 1, "mkv", 0},
        {"no Segment after the header", no_segment, 0, nullptr, 0},
        {"invalid segment size", bad_size, 0, nullptr, 0},
        {"header size past the Segment", long_header, 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        carve_record_t candidate;
        const int r = header(mkv_header_check, c.head, current_file(), &candidate);
        ASSERT_EQ(r, c.result) << c.what;
        // Where the check refuses the header, the fields of the candidate are not compared.
        if (r == 0)
            continue;
        EXPECT_STREQ(candidate.extension, c.extension) << c.what;
        EXPECT_EQ(candidate.calculated_size, c.calculated) << c.what;
        // With no known end there is nothing to stop at or to cut to, so neither check may be set.
        // A leftover function would compare the file with a size of 0.
        if (c.calculated == 0) {
            EXPECT_EQ(candidate.data_check_fn, nullptr) << c.what;
            EXPECT_EQ(candidate.file_check_fn, nullptr) << c.what;
        } else {
            EXPECT_EQ(candidate.data_check_fn, stop_at_calculated_size) << c.what;
            EXPECT_EQ(candidate.file_check_fn, fix_size_to_calculated) << c.what;
        }
    }
    // The header at the very end of the buffer: no byte after the Segment id.
    Bytes tight = ebml("matroska", {});
    // The check is called directly with the vector's exact length, 5 + 15 + 4 = 24 bytes. Reading
    // the absent size field would leave the buffer.
    carve_record_t candidate;
    reset_carve_record(&candidate);
    const carve_record_t none = current_file();
    EXPECT_EQ(mkv_header_check(tight.data(), static_cast<uint32_t>(tight.size()), 0, &none, &candidate), 0);
}

// ---- QuickTime -----------------------------------------------------------

Bytes atom(const char *type, uint32_t size, const Bytes &body = {})
{
    Bytes out(8, 0);
    put_be32(out, 0, size);
    memcpy(out.data() + 4, type, 4);
    append(out, body);
    return out;
}

TEST(MovHeader, AtomWalkAndBrands)
{
    Bytes first_zero = atom("free", 0);
    // An ftyp body is a major brand, four version bytes and the compatible brands, here 8 + 16 =
    // 24 bytes in all. Although "qt  " is the major brand, the isom entry makes this an mp4
    // without a rename.
    Bytes brands_mp4_qt = atom("ftyp", 24, lit("qt  \0\0\0\0isomqt  "));
    Bytes brand_m4a = atom("ftyp", 20, lit("M4A \0\0\0\0M4A "));
    Bytes brand_3gp = atom("ftyp", 20, lit("3gp4\0\0\0\0"));
    Bytes brand_jp2 = atom("ftyp", 20, lit("jp2 \0\0\0\0jp2 "));
    Bytes brand_qt = atom("ftyp", 20, lit("qt  \0\0\0\0qt  "));
    // The brand is not a known one, so the walk goes on to the mdat behind it, and the expected
    // end is 16 + 1000 = 1016.
    Bytes no_brand = atom("ftyp", 16, lit("abcd\0\0\0\0"));
    append(no_brand, atom("mdat", 1000));
    // A skip atom does not settle the type by itself. The moov behind it does and also brings the
    // rename, with an end at 32 + 500 = 532.
    Bytes skip_then_moov = atom("skip", 32, Bytes(24, 0));
    append(skip_then_moov, atom("moov", 500));
    // An atom size of 1 means that the real size follows the type as a 64-bit big-endian number.
    Bytes large_mdat = atom("mdat", 1);
    append(large_mdat, {0, 0, 0, 1, 0, 0, 0, 0}); // 2^32 bytes
    Bytes large_small = atom("mdat", 1);
    // The header with a 64-bit size takes 16 bytes itself, so a total of 15 is impossible.
    append(large_small, {0, 0, 0, 0, 0, 0, 0, 15});
    // The cases come in pairs around the limits: a moov may declare up to 16 MiB and not one byte
    // more, and the small atoms wide and pnot are tried at 256 and 257. Sizes below the 8-byte
    // atom header are refused.
    const struct {
        const char *what;
        Bytes head;
        int result;
        const char *extension;
        uint64_t calculated;
        bool rename;
    } cases[] = {
        {"first atom of size 0", first_zero, 0, nullptr, 0, false},
        {"first atom of size 7", atom("free", 7), 0, nullptr, 0, false},
        {"moov of 16777216 bytes", atom("moov", 16777216), 1, "mov", 16777216, true},
        {"moov of 16777217 bytes", atom("moov", 16777217), 0, nullptr, 0, false},
        {"wide of 256 bytes", atom("wide", 256), 1, "mov", 256, false},
        {"pnot of 257 bytes", atom("pnot", 257), 0, nullptr, 0, false},
        {"isom before qt", brands_mp4_qt, 1, "mp4", 24, false},
        {"M4A gives acc", brand_m4a, 1, "acc", 20, false},
        {"3gp", brand_3gp, 1, "3gp", 20, false},
        {"jp2", brand_jp2, 1, "jp2", 20, false},
        {"qt gives mov and the rename", brand_qt, 1, "mov", 20, true},
        {"unknown brand: the next atom decides", no_brand, 1, "mov", 1016, false},
        {"skip, then moov", skip_then_moov, 1, "mov", 532, true},
        {"64-bit size", large_mdat, 1, "mov", 1ull << 32, false},
        {"64-bit size below 16", large_small, 0, nullptr, 0, false},
    };
    for (const auto &c : cases) {
        carve_record_t candidate;
        const int r = header(mov_header_check, c.head, current_file(), &candidate);
        ASSERT_EQ(r, c.result) << c.what;
        if (r == 0)
            continue;
        EXPECT_STREQ(candidate.extension, c.extension) << c.what;
        EXPECT_EQ(candidate.calculated_size, c.calculated) << c.what;
        EXPECT_EQ(candidate.data_check_fn, mov_atom_data_check) << c.what;
        EXPECT_EQ(candidate.file_check_fn, fix_size_to_calculated) << c.what;
        // The rename is set where a moov or the qt brand identified the file, and must be null for
        // the others, such as an mdat or an mp4 brand.
        EXPECT_EQ(candidate.rename_fn, c.rename ? mov_rename : nullptr) << c.what;
    }

    // A mov whose atoms ended exactly at its size only gives way to an ftyp.
    carve_record_t ended = current_file("mov", 4096);
    // Size and calculated size are equal, which is the state of a file whose last atom ended
    // exactly here.
    ended.calculated_size = 4096;
    carve_record_t candidate;
    EXPECT_EQ(header(mov_header_check, atom("mdat", 100), ended, &candidate), 0);
    EXPECT_EQ(header(mov_header_check, brand_qt, ended, &candidate), 1);
    // The atoms now reach to 5000 while 4096 bytes are taken, so the two no longer match and the
    // same mdat is accepted.
    ended.calculated_size = 5000;
    EXPECT_EQ(header(mov_header_check, atom("mdat", 100), ended, &candidate), 1);
}

TEST(MovData, AtomsAreFollowedToTheFirstUnknownOne)
{
    // The atoms end at 20, 3020, 3044 and 3644. With 512-byte blocks the headers at 3020 and 3044
    // lie in the same block, so one call has to follow more than one atom. With 4096-byte blocks
    // the whole file is in the first block.
    Bytes file = atom("ftyp", 20, lit("qt  \0\0\0\0qt  "));
    append(file, atom("mdat", 3000, Bytes(2992, 0x11)));
    append(file, atom("uuid", 24, Bytes(16, 0x22)));
    append(file, atom("moov", 600, Bytes(592, 0x33)));
    const struct {
        const char *what;
        Bytes tail;
    } cases[] = {
        {"unknown atom after the file", atom("zzzz", 100)},
        {"zero bytes after the file", Bytes(64, 0)},
        {"atom size 0 after the file", atom("moov", 0)},
    };
    for (const auto &c : cases)
        for (uint32_t B : {512u, 4096u}) {
            carve_record_t r;
            ASSERT_EQ(header(mov_header_check, file, current_file(), &r), 1);
            // The record is used here without the carver around it, so the test sets up its extent
            // list by hand before feeding data.
            rv_list_init(&r.extents.list);
            feed(file, B, &r, c.tail);
            // The end must be 3644 for each tail: neither the unknown atom, nor zeros, nor a known
            // type with size 0 may be counted as part of the file.
            EXPECT_EQ(r.calculated_size, file.size()) << c.what << " " << B;
            EXPECT_EQ(r.size, file.size()) << c.what << " " << B;
        }
}

TEST(MovCarve, MovieHeaderFirstGivesTheRenameAndTheExactEnd)
{
    // Three complete atoms of 700, 100 and 1500 bytes, so the carved file must end at 2300, inside
    // a block.
    Bytes file = atom("moov", 700, Bytes(692, 0x33));
    append(file, atom("free", 100, Bytes(92, 0)));
    append(file, atom("mdat", 1500, Bytes(1492, 0x44)));
    const auto carved = carve_one(file, "mov", "_moov.mov");
    EXPECT_EQ(carved.size, static_cast<int64_t>(file.size()));
    EXPECT_TRUE(carved.bytes == file);
    // This test has no fixture whose TearDown would make the call.
    rvflist();
}

// ---- MP3 -----------------------------------------------------------------

// An MPEG-1 Layer III frame of 128 kbit/s at 44100 Hz (417 bytes + padding).
Bytes mp3_frame(int layer_bits = 0xFB, bool padding = false)
{
    Bytes f(417 + (padding ? 1 : 0), 0x55);
    f[0] = 0xFF;
    f[1] = static_cast<unsigned char>(layer_bits);
    f[2] = padding ? 0x92 : 0x90;
    f[3] = 0x64;
    return f;
}

// Every second frame is padded, so a reader that ignored the padding flag would lose the chain at
// the third frame. Six frames are 3 * 417 + 3 * 418 = 2505 bytes.
Bytes frames(int n)
{
    Bytes out;
    for (int i = 0; i < n; i++)
        append(out, mp3_frame(0xFB, i % 2 == 1));
    return out;
}

TEST(Mp3Header, FrameChainsAndTags)
{
    // The expected lengths are worked out by hand: Layer II is 144 * 160000 / 44100 = 522, MPEG-2
    // Layer III is 72 * 80000 / 22050 = 261 and MPEG-2.5 is 72 * 64000 / 11025 = 417, each rounded
    // down.
    EXPECT_EQ(mp3_frame_length(mp3_frame().data()), 417u);
    EXPECT_EQ(mp3_frame_length(mp3_frame(0xFB, true).data()), 418u);
    const Bytes layer2 = {0xFF, 0xFD, 0x90, 0}; // MPEG-1 Layer II, 160 kbit/s at 44100
    EXPECT_EQ(mp3_frame_length(layer2.data()), 522u);
    const Bytes mpeg2 = {0xFF, 0xF3, 0x90, 0}; // MPEG-2 Layer III, 80 kbit/s at 22050
    EXPECT_EQ(mp3_frame_length(mpeg2.data()), 261u);
    const Bytes mpeg25 = {0xFF, 0xE3, 0x80, 0}; // MPEG-2.5 Layer III, 64 kbit/s at 11025
    EXPECT_EQ(mp3_frame_length(mpeg25.data()), 417u);
    const Bytes layer1 = {0xFF, 0xFF, 0x90, 0};
    EXPECT_EQ(mp3_frame_length(layer1.data()), 0u);

    // The sync bytes recur at a regular distance of 417, so only the layer bits speak against this
    // chain.
    Bytes layer1_chain;
    for (int i = 0; i < 6; i++) {
        Bytes f(417, 0);
        f[0] = 0xFF;
        f[1] = 0xFF;
        f[2] = 0x90;
        append(layer1_chain, f);
    }
    Bytes broken = frames(2);
    // The first frame is not padded, so offset 417 is the first byte of the second one.
    broken[417] = 0x00;
    // The explicit length 10 keeps the NUL bytes, at which a plain C string would end. The last
    // four bytes carry seven bits each: 2 * 128 + 1 = 257. Flag 0x10 announces a footer of 10 more
    // bytes.
    Bytes id3v4 = text_bytes(std::string("ID3\x04\x00\x10\x00\x00\x02\x01", 10));
    const struct {
        const char *what;
        header_check_t check;
        Bytes head;
        // Extension of the file being carved when the header turns up. A bare frame has a weak
        // signature, so it may not interrupt an mkv or an mp3, yet it may follow a jpg.
        const char *current;
        int result;
        // For six frames the chain visits offsets 0, 417, 835, 1252, 1670 and 2087. The last lies
        // beyond 2047, so the walk ends there after five frames, two of them padded: 5 * 417 + 2.
        uint64_t calculated;
    } cases[] = {
        {"a chain of frames", mp3_frame_header_check, frames(6), "", 1, 5 * 417 + 2 /* the chain is followed up to offset 2047 */},
        {"one frame only", mp3_frame_header_check, mp3_frame(), "", 0, 0},
        {"Layer I never starts a file", mp3_frame_header_check, layer1_chain, "", 0, 0},
        {"a frame while an mkv is carved", mp3_frame_header_check, frames(6), "mkv", 0, 0},
        {"a frame while an mp3 is carved", mp3_frame_header_check, frames(6), "mp3", 0, 0},
        {"a frame after a jpg", mp3_frame_header_check, frames(6), "jpg", 1, 5 * 417 + 2 /* the chain is followed up to offset 2047 */},
        {"the second frame is not there", mp3_frame_header_check, broken, "", 0, 0},
        {"ID3v2.3", mp3_id3_header_check, text_bytes(std::string("ID3\x03\x00\x00\x00\x00\x02\x01", 10)), "", 1,
         10 + 257},
        {"ID3v2.4 with a footer", mp3_id3_header_check, id3v4, "", 1, 10 + 257 + 10},
        {"ID3v2.5", mp3_id3_header_check, text_bytes(std::string("ID3\x05\x00\x00\x00\x00\x02\x01", 10)), "", 0, 0},
        {"ID3 revision 1", mp3_id3_header_check, text_bytes(std::string("ID3\x03\x01\x00\x00\x00\x02\x01", 10)), "",
         0, 0},
    };
    for (const auto &c : cases) {
        carve_record_t candidate;
        const int r = header(c.check, c.head, current_file(c.current, 100000), &candidate);
        ASSERT_EQ(r, c.result) << c.what;
        if (r == 0)
            continue;
        EXPECT_STREQ(candidate.extension, "mp3") << c.what;
        EXPECT_EQ(candidate.calculated_size, c.calculated) << c.what;
        // Both kinds of start, a frame chain and a tag, set the same minimum size.
        EXPECT_EQ(candidate.min_size, 287u) << c.what;
    }
}

// The lookup tests only frames whose second byte the header check can take,
// and finds every chain the check takes, whatever that byte.
TEST(Mp3Header, LookupFindsExactlyTheFramesTheCheckTakes)
{
    int taken = 0;
    for (int second = 0; second < 256; second++) {
        // Frames of the length this second byte gives, where it gives one,
        // past the length of chain the check follows.
        Bytes frame = mp3_frame();
        frame[1] = static_cast<unsigned char>(second);
        // The length is 0 for second bytes that give no usable frame. The frame then shrinks to
        // its bare 4-byte header, so that the loop still builds a chain for it.
        const uint32_t length = mp3_frame_length(frame.data());
        frame.resize(length > 4 ? length : 4, 0x55);
        Bytes chain;
        // Twelve frames leave room beyond offset 2047 for the lengths that count: even 261-byte
        // frames give 3132 bytes.
        for (int i = 0; i < 12; i++)
            append(chain, frame);
        carve_record_t candidate;
        const bool takes = header(mp3_frame_header_check, chain, current_file(), &candidate) == 1;
        bool turned_away = false;
        // The lookup and the header check must agree in both directions: a missed chain would lose
        // files, and an extra one would mean that the two rules have drifted apart.
        EXPECT_EQ(lookup_finds("mp3", chain, &turned_away), takes) << second;
        if (takes) {
            EXPECT_FALSE(turned_away) << second;
        }
        taken += takes ? 1 : 0;
    }
    // MPEG-1 Layer III with and without CRC, MPEG-2 and 2.5 Layer III.
    EXPECT_EQ(taken, 6);
    bool turned_away = false;
    Bytes chain = frames(6);
    // 0xF0 still has the sync bits but the reserved layer value 00. Only the flag is examined
    // here, as proof that the lookup drops such a frame before the header check.
    chain[1] = 0xF0;
    lookup_finds("mp3", chain, &turned_away);
    EXPECT_TRUE(turned_away);
}

TEST(Mp3Data, FramesAndTrailingTagsEndTheFile)
{
    // The tag declares 0x20 = 32 bytes after its 10-byte header, so it is filled up to 42.
    Bytes tag = text_bytes(std::string("ID3\x03\x00\x00\x00\x00\x00\x20", 10));
    tag.resize(10 + 32, 0);
    Bytes with_tag = tag;
    append(with_tag, Bytes(100, 0)); // zero padding after the tag
    append(with_tag, frames(20));

    Bytes ape = text_bytes("APETAGEX");
    ape.resize(32 + 40, 0x41);
    // The size at offset 12 does not count the 32-byte APE header, so the whole tag is 32 + 40 =
    // 72 bytes.
    put_le32(ape, 12, 40);
    // An ID3v1 tag has a fixed length of 128 bytes and no size field.
    Bytes id3v1 = text_bytes("TAG");
    id3v1.resize(128, 'x');
    Bytes trailing = frames(20);
    append(trailing, ape);
    append(trailing, id3v1);

    Bytes lyrics = frames(20);
    append(lyrics, text_bytes("LYRICSBEGIN some words 000033LYRICS200"));
    append(lyrics, id3v1);

    const struct {
        const char *what;
        Bytes file;
    } cases[] = {
        {"ID3v2 tag, zero padding, frames", with_tag},
        {"frames, APE tag and ID3v1", trailing},
        {"frames, Lyrics3 and ID3v1", lyrics},
    };
    for (const auto &c : cases)
        for (uint32_t B : {512u, 4096u}) {
            carve_record_t r;
            // Only the case that starts with an ID3v2 tag begins with 'I'. The others begin with
            // the 0xFF of a frame and need the other header check, which also selects the matching
            // data check.
            const header_check_t check = c.file[0] == 'I' ? mp3_id3_header_check : mp3_frame_header_check;
            ASSERT_EQ(header(check, c.file, current_file(), &r), 1) << c.what;
            rv_list_init(&r.extents.list);
            feed(c.file, B, &r, rvtest::pattern_bytes(6000, 3));
            // Twenty frames are 8350 bytes, so the APE case must end at 8350 + 72 + 128 = 8550.
            // Stopping at the last frame would cut off the tags, and going further would take in
            // the pattern bytes.
            EXPECT_EQ(r.size, c.file.size()) << c.what << " " << B;
            EXPECT_EQ(r.calculated_size, c.file.size()) << c.what << " " << B;
        }
}

// ---- MPEG ----------------------------------------------------------------

TEST(MpgHeader, StartCodes)
{
    const struct {
        const char *what;
        // In a sequence header the three bytes after the start code hold width and height, 12 bits
        // each: 0A 00 80 is 0x0A0 = 160 by 0x080 = 128.
        Bytes head;
        const char *current;
        int result;
    } cases[] = {
        {"MPEG-1 pack of the usual muxers", {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1}, "mpg", 1},
        {"MPEG-2 pack of the usual muxers", {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 6}, "mpg", 1},
        {"other MPEG-1 pack", {0, 0, 1, 0xBA, 0x21, 0, 3, 0, 3}, "", 1},
        {"other MPEG-1 pack inside an mpg", {0, 0, 1, 0xBA, 0x21, 0, 3, 0, 3}, "mpg", 0},
        {"MPEG-1 pack without marker bits", {0, 0, 1, 0xBA, 0x21, 0, 2, 0, 3}, "", 0},
        {"MPEG-2 pack", {0, 0, 1, 0xBA, 0x44, 0, 0x0C, 0, 0x0C}, "", 1},
        {"system header", {0, 0, 1, 0xBB, 0, 0, 0x80, 0, 1}, "", 1},
        {"system header without the marker", {0, 0, 1, 0xBB, 0, 0, 0x7F, 0, 1}, "", 0},
        {"sequence header 160x128", {0, 0, 1, 0xB3, 0x0A, 0x00, 0x80, 0x13, 0}, "", 1},
        {"sequence header of width 0", {0, 0, 1, 0xB3, 0x00, 0x00, 0x80, 0x13, 0}, "", 0},
        {"sequence header, byte 7 F0", {0, 0, 1, 0xB3, 0x0A, 0x00, 0x80, 0xF0, 0}, "", 0},
        {"extension 8x", {0, 0, 1, 0xB5, 0x84, 0, 0, 0, 0}, "", 1},
        {"extension 9x", {0, 0, 1, 0xB5, 0x94, 0, 0, 0, 0}, "", 0},
        {"picture start", {0, 0, 1, 0x00, 0, 0, 0, 0, 0}, "", 0},
    };
    for (const auto &c : cases) {
        carve_record_t candidate;
        const int r = header(mpg_header_check, c.head, current_file(c.current, 4096), &candidate);
        EXPECT_EQ(r, c.result) << c.what;
        if (r == 1) {
            EXPECT_STREQ(candidate.extension, "mpg") << c.what;
            EXPECT_EQ(candidate.data_check_fn, mpg_end_data_check) << c.what;
        }
    }
}

TEST(MpgData, EndCodesGiveTheExactEnd)
{
    const Bytes start = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1};
    // A sequence end code directly followed by a program end code. The file ends after the second
    // one, so stopping at B7 would lose four bytes.
    const Bytes sequence_end = {0, 0, 1, 0xB7, 0, 0, 1, 0xB9};
    // A filler of B9 bytes puts a false end candidate everywhere.
    for (uint8_t filler : {0x42, 0xB9})
    for (uint32_t B : {512u, 4096u})
        for (size_t length : {size_t(3000), size_t(4096 * 3 - 4), size_t(4096 * 3 + 3), size_t(1024 + 5)}) {
            // The lengths place the end codes differently: 12284 ends four bytes before a block
            // border, at 12291 the program end code crosses the border at 12288, and at 1029 the
            // sequence end code crosses the one at 1024 for 512-byte blocks.
            Bytes file = start;
            file.resize(length - sequence_end.size(), filler);
            append(file, sequence_end);
            carve_record_t r;
            ASSERT_EQ(header(mpg_header_check, file, current_file(), &r), 1);
            rv_list_init(&r.extents.list);
            feed(file, B, &r, rvtest::pattern_bytes(3 * B, 5));
            EXPECT_EQ(r.size, file.size()) << "B " << B << " length " << length << " filler " << int(filler);
        }
    // Padding up to a block end, then the program end in the next block.
    Bytes padded = start;
    padded.resize(1024, 0xFF);
    append(padded, {0, 0, 1, 0xB9});
    carve_record_t r;
    ASSERT_EQ(header(mpg_header_check, padded, current_file(), &r), 1);
    rv_list_init(&r.extents.list);
    feed(padded, 512, &r, rvtest::pattern_bytes(2048, 6));
    // The 1024 bytes of start and padding plus the 4-byte code. The check must not give up at a
    // block that holds nothing but padding.
    EXPECT_EQ(r.size, 1028u);
}

// ---- RIFF ----------------------------------------------------------------

Bytes riff(const char *form, uint32_t declared, size_t length)
{
    Bytes out(std::max<size_t>(length, 12), 0x30);
    memcpy(out.data(), "RIFF", 4);
    put_le32(out, 4, declared);
    memcpy(out.data() + 8, form, strlen(form) > 4 ? 4 : strlen(form));
    if (strlen(form) > 4)
        memcpy(out.data() + 8, form, strlen(form));
    return out;
}

TEST(RiffHeader, FormsAndSizes)
{
    Bytes cpr = riff("NUND", 0, 64);
    // This form stores its size big-endian, so the little-endian value from riff() is overwritten.
    // Its end is also counted differently: 1000 + 12, where the other forms add 8.
    put_be32(cpr, 4, 1000);
    const struct {
        const char *what;
        Bytes head;
        const char *extension;
        uint64_t calculated;
    } cases[] = {
        {"WAVE", riff("WAVE", 1000, 64), "wav", 1008},
        {"RMP3", riff("RMP3", 1000, 64), "wav", 1008},
        {"CD audio", riff("CDDA", 36, 64), "cda", 44},
        {"CorelDRAW CDR", riff("CDRA", 100, 64), "cdr", 108},
        {"CorelDRAW cdr6", riff("cdr6", 100, 64), "cdr", 108},
        {"MIDI", riff("RMID", 100, 64), "mid", 108},
        {"IDF", riff("IDF LIST", 100, 64), "idf", 108},
        {"animated cursor", riff("ACON", 100, 64), "ani", 108},
        {"Corel Presentations, big-endian size", cpr, "cpr", 1012},
        {"any other form", riff("XXXX", 100, 64), "avi", 108},
        {"AVI", riff("AVI ", 5000, 64), "avi", 5008},
    };
    for (const auto &c : cases) {
        carve_record_t candidate;
        ASSERT_EQ(header(riff_header_check, c.head, current_file(), &candidate), 1) << c.what;
        EXPECT_STREQ(candidate.extension, c.extension) << c.what;
        EXPECT_EQ(candidate.calculated_size, c.calculated) << c.what;
        // The label decides here and not the extension, because an unknown form is also named
        // "avi" but gets the plain stop at its declared size.
        const bool avi = std::string(c.what) == "AVI";
        EXPECT_EQ(candidate.data_check_fn, avi ? avix_data_check : stop_at_calculated_size) << c.what;
        EXPECT_EQ(candidate.file_check_fn, avi ? riff_file_check : fix_size_to_calculated) << c.what;
    }
}

// An AVI whose RIFF chunk holds only its header and an empty "movi" list;
// n stream chunks of "00db" follow it.
Bytes avi_header_only(int n)
{
    Bytes out = riff("AVI ", 4 + 100 + 12, 8 + 4 + 100);
    append(out, text_bytes("LIST"));
    append(out, {4, 0, 0, 0});
    append(out, text_bytes("movi"));
    for (int i = 0; i < n; i++) {
        Bytes chunk = text_bytes("00db");
        // Each chunk differs in length, from 708 bytes upwards, so the headers fall at changing
        // offsets within the blocks and a fixed step would not find them.
        chunk.resize(8 + 700 + i, static_cast<unsigned char>(i));
        put_le32(chunk, 4, 700 + i);
        append(out, chunk);
    }
    return out;
}

TEST(RiffData, StreamsAfterAHeaderOnlyAviAndAvixChunks)
{
    const Bytes streams = avi_header_only(12);
    carve_record_t r;
    ASSERT_EQ(header(riff_header_check, streams, current_file(), &r), 1);
    // The header check has noticed that the RIFF chunk stops at the empty list and chose the check
    // that follows loose stream chunks, not the one for AVIX.
    EXPECT_EQ(r.data_check_fn, avi_stream_data_check);
    rv_list_init(&r.extents.list);
    feed(streams, 512, &r, rvtest::pattern_bytes(4096, 8));
    EXPECT_EQ(r.size, streams.size());

    // Each declared size leaves out the 8 bytes of id and size. One AVI chunk of 2000 bytes and
    // two AVIX chunks of 3000 give an expected end of 8000.
    Bytes avix = riff("AVI ", 2000 - 8, 2000);
    Bytes extension = riff("AVIX", 3000 - 8, 3000);
    append(avix, extension);
    append(avix, extension);
    for (uint32_t B : {512u, 4096u}) {
        carve_record_t x;
        ASSERT_EQ(header(riff_header_check, avix, current_file(), &x), 1);
        rv_list_init(&x.extents.list);
        feed(avix, B, &x, rvtest::pattern_bytes(4096, 9));
        EXPECT_EQ(x.size, avix.size()) << B;
    }
}

// A WAVE file of fmt, a LIST of one chunk and data.
Bytes wave(size_t data_bytes)
{
    Bytes body = text_bytes("WAVEfmt ");
    append(body, {16, 0, 0, 0});
    body.resize(body.size() + 16, 1);
    append(body, text_bytes("LIST"));
    append(body, {12, 0, 0, 0});
    append(body, text_bytes("INFOISFT"));
    append(body, {1, 0, 0, 0, 'x', 0}); // odd length, padded
    append(body, text_bytes("data"));
    Bytes size(4, 0);
    put_le32(size, 0, static_cast<uint32_t>(data_bytes));
    append(body, size);
    body.resize(body.size() + data_bytes, 0x10);
    Bytes out = text_bytes("RIFF");
    Bytes total(4, 0);
    // The RIFF size counts everything after the size field, including the form "WAVE", so it
    // equals the length of the body.
    put_le32(total, 0, static_cast<uint32_t>(body.size()));
    append(out, total);
    append(out, body);
    return out;
}

// The file check runs alone on finished data, with no header or data check before it. It has to
// find the end by reading the chunks.
TEST(RiffFile, CompleteChunksAreKept)
{
    const Bytes file = wave(1000);
    Bytes with_junk = file;
    append(with_junk, rvtest::pattern_bytes(700, 2));
    Bytes two = file;
    append(two, file);
    Bytes damaged = file;
    // The RIFF header takes 12 bytes and the fmt chunk 8 + 16 = 24, so the LIST starts at 36 and
    // its size field is at 40.
    put_le32(damaged, 12 + 24 + 4, 5000); // the LIST reaches past the file
    Bytes tail_short = file;
    append(tail_short, Bytes(7, 0));
    const struct {
        const char *what;
        Bytes data;
        // Size expected after the check, where 0 means that the file is rejected. Surplus bytes
        // are cut off, but a damaged chunk costs the whole file.
        uint64_t size;
    } cases[] = {
        // A file that ends with its last chunk is complete, not damaged.
        {"exactly one RIFF chunk", file, file.size()},
        {"followed by other data", with_junk, file.size()},
        {"two RIFF chunks", two, two.size()},
        {"fewer bytes than a chunk header after it", tail_short, file.size()},
        {"a chunk past the end", damaged, 0},
        {"no RIFF chunk", rvtest::pattern_bytes(100, 4), 0},
    };
    for (const auto &c : cases) {
        formattest::FileCheckRun run(c.data);
        carve_record_t r;
        reset_carve_record(&r);
        r.extension = "wav";
        // Set by hand, since no header check fills this record.
        r.file_check_fn = riff_file_check;
        EXPECT_EQ(run.run(&r), c.size) << c.what;
    }
}

// ---- RealMedia and Flash --------------------------------------------------

TEST(RmSwfHeader, SignaturesVersionsAndLengths)
{
    carve_record_t candidate;
    const Bytes rm = {0x2E, 0x52, 0x4D, 0x46, 0, 0, 0, 0x12, 0};
    ASSERT_EQ(header(rm_header_check, rm, current_file(), &candidate), 1);
    EXPECT_STREQ(candidate.extension, "rm");
    // RealMedia gets neither a calculated size nor a data check, so its end is left open.
    EXPECT_EQ(candidate.calculated_size, 0u);
    EXPECT_EQ(candidate.data_check_fn, nullptr);

    const struct {
        const char *what;
        // Bytes 4 to 7 are the little-endian length: 10 27 00 00 is 0x2710 = 10000, the value
        // expected for each accepted case. Uncompressed movies are taken from version 1 to 20,
        // compressed ones from version 6 and only if 0x78, a zlib header byte, follows.
        Bytes head;
        int result;
        const char *extension;
    } cases[] = {
        {"FWS version 1", {'F', 'W', 'S', 1, 0x10, 0x27, 0, 0, 0x78}, 1, "swf"},
        {"FWS version 20", {'F', 'W', 'S', 20, 0x10, 0x27, 0, 0, 0}, 1, "swf"},
        {"FWS version 0", {'F', 'W', 'S', 0, 0x10, 0x27, 0, 0, 0}, 0, nullptr},
        {"FWS version 21", {'F', 'W', 'S', 21, 0x10, 0x27, 0, 0, 0}, 0, nullptr},
        // The declared length of a compressed movie is its uncompressed length.
        {"CWS version 6, deflate", {'C', 'W', 'S', 6, 0x10, 0x27, 0, 0, 0x78}, 1, "swc"},
        {"CWS version 5", {'C', 'W', 'S', 5, 0x10, 0x27, 0, 0, 0x78}, 0, nullptr},
        {"CWS not deflate", {'C', 'W', 'S', 9, 0x10, 0x27, 0, 0, 0x77}, 0, nullptr},
    };
    for (const auto &c : cases) {
        const int r = header(swf_header_check, c.head, current_file(), &candidate);
        ASSERT_EQ(r, c.result) << c.what;
        if (r == 0)
            continue;
        EXPECT_STREQ(candidate.extension, c.extension) << c.what;
        EXPECT_EQ(candidate.calculated_size, 10000u) << c.what;
        EXPECT_EQ(candidate.data_check_fn, stop_at_calculated_size) << c.what;
    }
}

// ---- Mutations -------------------------------------------------------------

TEST_F(ToolFixture, MutatedFilesStayInsideTheirBuffers)
{
    const struct {
        const char *what;
        std::string args;
        const char *out;
        header_check_t check;
    } cases[] = {
        {"mkv", std::string(kVideo) + " -t 0.2 -c:v mpeg4", "m.mkv", mkv_header_check},
        {"mov", std::string(kVideo) + " -t 0.2 -c:v mpeg4", "m.mov", mov_header_check},
        {"mp4", std::string(kVideo) + " -t 0.2 -c:v mpeg4", "m.mp4", mov_header_check},
        {"mp3 tag", std::string(kAudio) + " -t 0.3 -c:a libmp3lame", "m.mp3", mp3_id3_header_check},
        {"mp3 frames", std::string(kAudio) + " -t 0.3 -c:a libmp3lame -id3v2_version 0 -write_xing 0", "n.mp3",
         mp3_frame_header_check},
        {"mpg", std::string(kVideo) + " -t 0.2 -c:v mpeg1video", "m.mpg", mpg_header_check},
        {"avi", std::string(kVideo) + " -t 0.2 -c:v mjpeg", "m.avi", riff_header_check},
        {"wav", std::string(kAudio) + " -t 0.1", "m.wav", riff_header_check},
        {"rm", std::string(kVideo) + " -t 0.2 -f rm", "m.rm", rm_header_check},
        {"swf", std::string(kVideo) + " -t 0.2 -f swf", "m.swf", swf_header_check},
    };
    // The ten cases use seeds 100 to 109 and the built streams 200 to 202, so each has its own
    // sequence and a failure can be repeated.
    uint32_t seed = 100;
    for (const auto &c : cases) {
        const Bytes file = formattest::ffmpeg_file(c.args, c.out);
        ASSERT_GT(file.size(), 100u) << c.what;
        SCOPED_TRACE(c.what);
        // The extensions stand for the file already being carved. Header checks branch on it, as
        // the MP3 and MPEG cases above show, so the empty name alone would leave those branches
        // out.
        formattest::mutation_rounds(file, c.check, seed++, 2000, {"", "mov", "mp3", "mkv", "mpg", "riff"});
    }
    // Byte-built streams reach the checks the real files do not.
    SCOPED_TRACE("built");
    formattest::mutation_rounds(avi_header_only(8), riff_header_check, 200, 3000);
    Bytes mp3 = frames(10);
    append(mp3, text_bytes("LYRICSBEGIN 000020LYRICS200TAG"));
    // More than the 128 bytes of an ID3v1 tag follow, so data is left over behind it.
    mp3.resize(mp3.size() + 200, 'x');
    formattest::mutation_rounds(mp3, mp3_frame_header_check, 201, 3000);
    formattest::mutation_rounds(ebml("matroska", {0x42, 0x00}), mkv_header_check, 202, 3000);
}

// The data checks are called directly with records that no header check prepared. They must keep
// to their return values and never report a stop for an end that they have not yet reached.
TEST(MediaFuzz, DataChecksOnRandomWindows)
{
    const data_check_t checks[] = {mov_atom_data_check, mp3_frame_data_check, mp3_after_tag_data_check,
                                   mpg_end_data_check,  avi_stream_data_check, avix_data_check};
    // The fixed seed makes each run use the same rounds, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 rng(31337);
    for (int round = 0; round < 6000; round++) {
        const uint32_t B = 1u << (rng() % 6 + 4); // 16 .. 512
        carve_record_t r;
        reset_carve_record(&r);
        r.data_check_fn = checks[rng() % (sizeof(checks) / sizeof(checks[0]))];
        r.size = (rng() % 64) * B;
        // The expected end lies between one block before the current size and just under two
        // blocks after it. The block is subtracted only where the size allows it, as an unsigned
        // size of 0 would wrap around.
        r.calculated_size = r.size + (rng() % (3 * B)) - (r.size >= B ? B : 0);
        // A window is two blocks: the previous one, then the new one. This lets a check see a
        // header that crosses the border between them.
        Bytes window(2 * B);
        // The same record goes through up to 30 windows, so the end that one call calculates is
        // the starting point of the next.
        for (int step = 0; step < 30; step++) {
            for (auto &b : window) {
                // 0xFF, 0 and 'A' are each chosen about one time in eight on top of the random
                // values, which makes frame syncs, zero sizes and letters of tag names far more
                // frequent.
                const uint32_t k = rng() % 8;
                b = static_cast<unsigned char>(k == 0 ? 0xFF : k == 1 ? 0 : k == 2 ? 'A' : rng());
            }
            // File offset just behind the window. With B = 16 and 32 bytes taken before, the
            // window covers offsets 16 to 47 and the end is 48.
            const uint64_t end = r.size + B;
            const int result = r.data_check_fn(window.data(), 2 * B, &r);
            // 1 asks for more data and 2 stops the file; no other result is allowed.
            ASSERT_TRUE(result == 1 || result == 2) << "round " << round;
            r.size += B;
            if (result == 2) {
                ASSERT_LE(r.calculated_size, end) << "round " << round << ": stopped before its end was seen";
                break;
            }
        }
    }
}

} // namespace
