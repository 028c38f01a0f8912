// JPEG carving: the header check, the marker and scan data checks that find
// the end of a picture, the TIFF readers behind the EXIF date, and the
// robustness of all of them on damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "carver/carve_loop.h"
#include "carver/file_formats.h"
#include "carver/file_jpg.h"
#include "carver/filegen.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Callers pass plain ints so that hex literals, char constants and variables such as marker mix in
// one list without narrowing errors; each value is cut to its low byte here.
void append(Bytes &out, std::initializer_list<int> bytes)
{
    for (int b : bytes)
        out.push_back(static_cast<unsigned char>(b));
}

void append(Bytes &out, const Bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

// JPEG stores its lengths and picture dimensions high byte first: 600 is 0x0258 and goes out as 02
// 58. Bits above the low 16 are dropped, so a segment body may hold at most 65533 bytes before its
// length field wraps.
void append_be16(Bytes &out, uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// A marker segment FF m with body; the length field counts itself.
Bytes segment(int marker, const Bytes &body)
{
    Bytes out;
    append(out, {0xFF, marker});
    // The length covers its own two bytes and the body, but not the FF and the marker byte. A body
    // of 14 bytes is stored as 16 and takes 18 bytes in the file.
    append_be16(out, static_cast<uint32_t>(body.size() + 2));
    append(out, body);
    return out;
}

// The segment is 18 bytes long, so after the two bytes of the start of image the next marker
// stands at offset 20. The offsets worked out in the tests below count on that.
Bytes app0()
{
    return segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
}

Bytes sof0(uint32_t height, uint32_t width)
{
    // The body is the sample precision, then height before width, then one component with id 1,
    // sampling 1x1 and quantization table 0. That makes 9 bytes, or 13 for the whole segment.
    Bytes body = {8};
    append_be16(body, height);
    append_be16(body, width);
    append(body, {1, 1, 0x11, 0});
    return segment(0xC0, body);
}

// A DHT segment of one table: class/id byte, 16 counts, then the symbols.
Bytes dht(int id, const std::vector<int> &counts)
{
    Bytes body = {static_cast<unsigned char>(id)};
    int sum = 0;
    for (int i = 0; i < 16; i++) {
        // Callers may give just the leading counts; the code lengths they leave out get a count of
        // 0, so 16 count bytes are written in every case.
        const int c = i < static_cast<int>(counts.size()) ? counts[i] : 0;
        body.push_back(static_cast<unsigned char>(c));
        sum += c;
    }
    // One symbol per promised code keeps the segment consistent. Its full length is 21 bytes plus
    // the sum of the counts: {0, 1, 5, 1, 1, 1, 1, 1, 1} adds up to 12 and gives 33 bytes. Tests
    // that need a bad table damage the result or pass counts that are too large.
    for (int i = 0; i < sum; i++)
        body.push_back(static_cast<unsigned char>(i));
    return segment(0xC4, body);
}

const file_type_stats_t *stats_of(const char *extension)
{
    // The objects are static because records keep a pointer to them after this function returns.
    // The result is const, while the stats field of a record is not, hence the const_cast at the
    // callers. An extension outside the four gives a null pointer.
    static file_type_stats_t jpg = {0, 0, &format_jpg};
    static file_type_stats_t riff = {0, 0, &format_riff};
    static file_type_stats_t indd = {0, 0, &format_indd};
    static file_type_stats_t doc = {0, 0, &format_doc};
    const std::string e = extension;
    if (e == "jpg")
        return &jpg;
    if (e == "riff")
        return &riff;
    if (e == "indd")
        return &indd;
    if (e == "doc")
        return &doc;
    return nullptr;
}

// Runs the header check on a block holding head, zero-padded to the
// carving loop's smallest header window.
int header_check(const Bytes &head, const carve_record_t &current, carve_record_t *candidate)
{
    Bytes block(head);
    // The block grows to the minimum but is never cut, so a head longer than the window is passed
    // whole. The zeros behind a short head are not markers, which matters to a walk that gets that
    // far.
    block.resize(std::max<size_t>(block.size(), CARVE_MIN_HEADER_WINDOW), 0);
    return jpg_header_check(block.data(), static_cast<uint32_t>(block.size()), 0, &current, candidate);
}

// ---- Header check -------------------------------------------------------

TEST(JpgHeader, RegistersFourSignaturesAtOffsetZero)
{
    file_type_stats_t stats = {0, 0, &format_jpg};
    jpg_register(&stats);
    std::vector<std::string> sigs;
    // The list is circular and file_check_plist is its bare head, so the walk starts at the node
    // after it and ends on coming back to it.
    for (rv_list_t *m = file_check_plist.next; m != &file_check_plist; m = m->next) {
        const file_check_t *c = rv_list_entry(m, file_check_t, list);
        EXPECT_EQ(c->offset, 0u);
        EXPECT_EQ(c->length, 4u);
        EXPECT_EQ(c->header_check, jpg_header_check);
        EXPECT_EQ(c->stats, &stats);
        // The signature is raw bytes without a promised terminator, so the length of 4 is given
        // explicitly.
        sigs.push_back(std::string(reinterpret_cast<const char *>(c->signature), 4));
    }
    // The entries point at the local stats object and the list is global, so it has to be emptied
    // before this test returns. The checks above are EXPECT, not ASSERT, so that a failure cannot
    // skip this call.
    free_file_check_plist();
    EXPECT_EQ(sigs, std::vector<std::string>({"\xFF\xD8\xFF\xE0", "\xFF\xD8\xFF\xE1", "\xFF\xD8\xFF\xEC",
                                              "\xFF\xD8\xFF\xFE"}));
}

TEST(JpgHeader, MinimumSizeFromTheHeaderWalk)
{
    // The frame header is reached at 20, and the expected minimum is the floor of 288 rather than
    // the offset of the marker.
    Bytes withSof = {0xFF, 0xD8};
    append(withSof, app0());
    append(withSof, sof0(600, 800)); // SOF0 at offset 20

    // The four tables start at 20, 1024, 2028 and 3032. The last one still begins below 3072, so
    // the walk steps over it to 4036 and stops there without looking at the frame header.
    Bytes longHead = {0xFF, 0xD8};
    append(longHead, app0());
    for (int i = 0; i < 4; i++)
        append(longHead, segment(0xDB, Bytes(1000, 1))); // 20 + 4 * 1004 = 4036
    append(longHead, sof0(10, 10));

    Bytes pastSof = {0xFF, 0xD8};
    append(pastSof, app0());
    // The comment takes 4 + 400 bytes from offset 20, which puts the frame header at 424. That is
    // above 288, so the offset itself becomes the minimum size.
    append(pastSof, segment(0xFE, Bytes(400, 'c'))); // comment up to 424
    append(pastSof, sof0(10, 10));

    Bytes at3072 = {0xFF, 0xD8};
    append(at3072, app0());
    // 20 + 4 + 3048 is exactly 3072. This row pins the limit as inclusive: one more step over the
    // table that follows would give 3176.
    append(at3072, segment(0xFE, Bytes(3048, 'c'))); // ends at 3072
    append(at3072, segment(0xDB, Bytes(100, 1)));
    append(at3072, sof0(10, 10));

    Bytes comment = {0xFF, 0xD8};
    // The comment ends at 2 + 4 + 3500 = 3506, already beyond 3072, so the walk is over before the
    // zero padding behind it could be taken for a missing marker.
    append(comment, segment(0xFE, Bytes(3500, 'c')));

    Bytes notMarker = {0xFF, 0xD8};
    append(notMarker, app0());
    // These two bytes stand at offset 20, where the walk expects FF, and the whole head is refused
    // for it.
    append(notMarker, {0x12, 0x34});

    Bytes notSoi = {0xFF, 0xD9, 0xFF, 0xE0, 0, 16};

    const struct {
        const char *what;
        Bytes head;
        int result;
        uint64_t min_size;
    } cases[] = {
        {"SOF0 at 20 gives 288", withSof, 1, 288},
        {"segments past 3072 stop the walk there", longHead, 1, 4036 /* after the fourth DQT */},
        {"a walk reaching 3072 exactly stops there", at3072, 1, 3072},
        {"another marker past 288 keeps its offset", pastSof, 1, 424},
        {"a comment starting a file", comment, 1, 3506},
        {"a byte that is no marker", notMarker, 0, 0},
        {"no start of image", notSoi, 0, 0},
    };
    for (const auto &c : cases) {
        carve_record_t current, candidate;
        reset_carve_record(&current);
        reset_carve_record(&candidate);
        // An arbitrary value that no accepted row expects. If it is still there after a rejection,
        // the header check did not touch the minimum size of the candidate.
        candidate.min_size = 77;
        EXPECT_EQ(header_check(c.head, current, &candidate), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(candidate.min_size, 77u) << c.what << ": candidate changed on rejection";
            continue;
        }
        EXPECT_EQ(candidate.min_size, c.min_size) << c.what;
        EXPECT_STREQ(candidate.extension, "jpg") << c.what;
        // The data check starts its marker walk at the calculated size, and 2 is the first byte
        // after the start of image.
        EXPECT_EQ(candidate.calculated_size, 2u) << c.what;
        EXPECT_EQ(candidate.data_check_fn, jpg_marker_data_check) << c.what;
        EXPECT_EQ(candidate.file_check_fn, jpg_file_check) << c.what;
        EXPECT_EQ(candidate.file_time, 0) << c.what;
    }
}

TEST(JpgHeader, StartsInsideTheFileBeingCarvedAreRefused)
{
    // Height comes first, as in the segment itself, so picture(120, 160) is 160 wide. The rows
    // below turn on the width.
    auto picture = [](uint32_t h, uint32_t w) {
        Bytes b = {0xFF, 0xD8};
        append(b, app0());
        append(b, sof0(h, w));
        return b;
    };
    Bytes ec = {0xFF, 0xD8, 0xFF, 0xEC, 0x00, 0x10};
    // The length 0x0010 counts its own two bytes, so 14 bytes of body follow and the frame header
    // lands at offset 20, as in the other heads.
    append(ec, Bytes(14, 0));
    append(ec, sof0(10, 10));
    Bytes xmp = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x30};
    const char *ns = "http://ns.adobe.com/xap/1.0/";
    xmp.insert(xmp.end(), ns, ns + strlen(ns));
    // The length field says 0x30 = 48 bytes, counted from offset 4. The identifier ends at 34, so
    // the zeros up to 52 complete the segment and the next marker falls where the walk looks for
    // it.
    xmp.resize(4 + 0x30, 0);
    append(xmp, sof0(10, 10));
    // The same lengths as a JFIF head; only the text AVI1 in the APP0 body tells a motion-JPEG
    // frame from an ordinary picture.
    Bytes avi = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    append(avi, sof0(120, 160));

    // Neighbouring rows change one condition at a time. The 160 wide picture is refused at a size
    // of 4096 but accepted at 5000, and at 4096 a width of 200 is enough to pass. The EC start
    // flips between 1024 and 1025. The document row shows that a small size alone is no reason to
    // refuse when the open file is not a JPEG.
    const struct {
        const char *what;
        const char *format; // of the file being carved, "" = none
        uint64_t size;
        bool aviCheck;
        Bytes head;
        int result;
    } cases[] = {
        {"thumbnail near the head of a picture", "jpg", 4096, false, picture(120, 160), 0},
        {"same picture further into the file", "jpg", 5000, false, picture(120, 160), 1},
        {"a thumbnail 200 wide is a picture", "jpg", 4096, false, picture(120, 200), 1},
        {"no file open", "", 0, false, picture(120, 160), 1},
        {"EC start right after a picture began", "jpg", 1024, false, ec, 0},
        {"EC start later", "jpg", 1025, false, ec, 1},
        {"XMP packet inside a picture", "jpg", 1000000, false, xmp, 0},
        {"XMP block with no file open", "", 0, false, xmp, 1},
        {"anything inside InDesign", "indd", 100000, false, picture(600, 800), 0},
        {"motion-JPEG frame head in AVI", "riff", 100000, false, avi, 0},
        {"any JPEG while AVI streams are followed", "riff", 100000, true, picture(600, 800), 0},
        {"JPEG after a RIFF file", "riff", 100000, false, picture(600, 800), 1},
        {"JPEG after a document", "doc", 1000, false, picture(120, 160), 1},
    };
    for (const auto &c : cases) {
        carve_record_t current, candidate;
        reset_carve_record(&current);
        reset_carve_record(&candidate);
        // An empty format leaves the stats as the reset set them, which is how the header check
        // sees that no file is being carved.
        if (*c.format != '\0')
            current.stats = const_cast<file_type_stats_t *>(stats_of(c.format));
        current.size = c.size;
        // The installed data check is what tells an AVI whose streams are being followed from a
        // RIFF file that is merely open. With it set, the 600x800 picture is refused; without it,
        // the same picture passes.
        if (c.aviCheck)
            current.data_check_fn = avi_stream_data_check;
        EXPECT_EQ(header_check(c.head, current, &candidate), c.result) << c.what;
    }
}

// A TIFF block: IFD0 with DateTime and an EXIF pointer, the EXIF IFD with
// DateTimeOriginal, the two date texts after them.
Bytes exif_tiff(bool bigEndian, bool withOriginal)
{
    // Layout of the 200 bytes: header at 0, IFD0 at 8 with its entries at 10 and 22 and its next
    // link at 34, the EXIF IFD at 40 with one entry at 42, then the texts at 120 and 150. The gaps
    // stay zero, which also gives the EXIF IFD an empty next link. Tests below poke single bytes
    // by these offsets.
    Bytes t(200, 0);
    auto p16 = [&](size_t at, uint32_t v) {
        if (bigEndian) {
            t[at] = static_cast<unsigned char>(v >> 8);
            t[at + 1] = static_cast<unsigned char>(v);
        } else {
            t[at] = static_cast<unsigned char>(v);
            t[at + 1] = static_cast<unsigned char>(v >> 8);
        }
    };
    // Built from two p16 calls with the halves in the order of the file, so the value 120 is 00 00
    // 00 78 in big-endian and 78 00 00 00 in little-endian.
    auto p32 = [&](size_t at, uint32_t v) {
        if (bigEndian) {
            p16(at, v >> 16);
            p16(at + 2, v & 0xFFFF);
        } else {
            p16(at, v & 0xFFFF);
            p16(at + 2, v >> 16);
        }
    };
    t[0] = t[1] = bigEndian ? 'M' : 'I';
    p16(2, 42);
    p32(4, 8);
    p16(8, 2); // IFD0: two entries
    // An entry is 12 bytes: tag, field type, count and value. Tag 306 is DateTime, type 2 is text,
    // and the count of 20 is 19 characters plus the terminator. Text longer than 4 bytes does not
    // fit the value field, so that field holds the offset 120.
    p16(10, 306);
    p16(12, 2);
    p32(14, 20);
    p32(18, 120);
    // Tag 34665 is the EXIF pointer: type 4, a 32-bit number, whose value 40 is the offset of the
    // second directory.
    p16(22, 34665);
    p16(24, 4);
    p32(26, 1);
    p32(30, 40);
    p32(34, 0); // no IFD1
    p16(40, 1); // EXIF IFD
    // Without the original date the entry stays well formed and just carries a tag that is no
    // date, so the reader goes through the same structure and has to fall back to DateTime.
    p16(42, withOriginal ? 36867 : 1);
    p16(44, 2);
    p32(46, 20);
    p32(50, 150);
    // 20 bytes take in the terminating zero of the literal, matching the count in the entry.
    memcpy(t.data() + 120, "2011:02:03 04:05:06", 20);
    memcpy(t.data() + 150, "2010:05:06 07:08:09", 20);
    return t;
}

time_t local_time(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 leaves it to mktime to decide whether daylight saving time applies on that day. With 0,
    // the expected time would be an hour off in zones where it does.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST(JpgExif, DateFromTheTiffHeader)
{
    const time_t original = local_time(2010, 5, 6, 7, 8, 9);
    const time_t changed = local_time(2011, 2, 3, 4, 5, 6);
    // The sizes cut the block at chosen places. The original date ends at 170 and DateTime at 140,
    // so 168 loses the first and keeps the second, while 138 loses both. At 19 not even the first
    // entry, which ends at 22, is complete, and 7 is shorter than the 8-byte header. The buffers
    // really hold 200 bytes, so a reader that ignored the size would show up as a wrong date.
    const struct {
        const char *what;
        Bytes tiff;
        uint32_t size;
        time_t expected;
    } cases[] = {
        {"little-endian, original date first", exif_tiff(false, true), 200, original},
        {"big-endian", exif_tiff(true, true), 200, original},
        {"only DateTime", exif_tiff(false, false), 200, changed},
        {"original date runs past the buffer", exif_tiff(false, true), 168, changed},
        {"no date inside the buffer", exif_tiff(false, true), 138, 0},
        {"IFD0 does not fit", exif_tiff(false, true), 19, 0},
        {"too short", exif_tiff(false, true), 7, 0},
        {"no byte order", Bytes(200, 0), 200, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tiff_exif_date(c.tiff.data(), c.size), c.expected) << c.what;

    // The date reaches the candidate through an APP1 "Exif" segment.
    Bytes body = {'E', 'x', 'i', 'f', 0, 0};
    // Offsets in the block count from its own first byte, not from the start of the file, so it
    // can be placed behind the six identifier bytes unchanged.
    append(body, exif_tiff(false, true));
    Bytes head = {0xFF, 0xD8};
    append(head, segment(0xE1, body));
    append(head, sof0(10, 10));
    carve_record_t current, candidate;
    reset_carve_record(&current);
    ASSERT_EQ(header_check(head, current, &candidate), 1);
    EXPECT_EQ(candidate.file_time, static_cast<int32_t>(original));
    // The APP1 segment is 4 + 6 + 200 bytes and ends at 212. The frame header there is below 288,
    // so the floor applies again.
    EXPECT_EQ(candidate.min_size, 288u);
}

TEST(JpgExif, TagLookupAndBadEntries)
{
    Bytes t = exif_tiff(false, true);
    const unsigned char *bad = nullptr;
    // The result points at the value inside the buffer: for a text entry that is the text itself,
    // not the directory entry. The second lookup succeeds only by following the EXIF pointer out
    // of IFD0.
    EXPECT_EQ(tiff_find_tag(t.data(), 200, 306, &bad), t.data() + 120);
    EXPECT_EQ(tiff_find_tag(t.data(), 200, 36867, &bad), t.data() + 150);
    EXPECT_EQ(tiff_find_tag(t.data(), 200, 513, &bad), nullptr);
    // A tag that is merely absent is not a bad entry, so the pointer keeps its null.
    EXPECT_EQ(bad, nullptr);

    // A field type above 18 is reported; the lookup goes on.
    t[24] = 19;
    EXPECT_EQ(tiff_find_tag(t.data(), 200, 36867, &bad), t.data() + 150);
    EXPECT_EQ(bad, t.data() + 22);

    // IFD1 through the next-IFD link.
    Bytes u = exif_tiff(false, true);
    // The block is little-endian and the bytes around are zero, so writing the low byte is enough
    // to set each number. The link at 34 leads to a directory at 60 with one entry at 62, whose
    // tag bytes 01 02 read as 0x0201 = 513.
    u[34] = 60;
    u[60] = 1;
    u[62] = 0x01; // tag 513
    u[63] = 0x02;
    u[64] = 4;
    u[66] = 1;
    u[70] = 100; // value 100
    // The value 100 is taken as an offset into the block, so the result is the place it points to.
    // A caller that does not care about bad entries may pass null for the last argument.
    EXPECT_EQ(tiff_find_tag(u.data(), 200, 513, nullptr), u.data() + 100);
}

// ---- Data checks on built pictures --------------------------------------

// Feeds file bytes to the data check the way the carving loop does: blocks
// of B bytes, the window being the previous block and the new one, size
// growing by B after each call. Returns the number of blocks fed.
uint64_t feed(const Bytes &file, uint32_t B, carve_record_t *r, uint64_t maxBlocks = 100000)
{
    Bytes padded(file);
    // Rounds up to whole blocks and adds two blocks of zeros, so a check that missed the end would
    // run on past it. With B = 512, a file of 500 bytes becomes 1 + 2 blocks, 1536 bytes.
    padded.resize(((padded.size() + B - 1) / B + 2) * B, 0);
    Bytes window(2 * B, 0);
    uint64_t blocks = 0;
    for (uint64_t off = 0; off + B <= padded.size() && blocks < maxBlocks; off += B) {
        std::fill(window.begin(), window.end(), 0);
        // The first block has no predecessor, so the front half of its window stays zero.
        if (off >= B)
            std::copy(padded.begin() + off - B, padded.begin() + off, window.begin());
        std::copy(padded.begin() + off, padded.begin() + off + B, window.begin() + B);
        // The function is read from the record on every round because the marker walk hands over
        // to the scan check by replacing it there.
        const int result = r->data_check_fn(window.data(), 2 * B, r);
        EXPECT_TRUE(result == 1 || result == 2) << result;
        // During the call, size is the file offset of the new block, the middle of the window.
        // Growing it before the call would shift every offset the check works out by B.
        r->size += B;
        blocks++;
        if (result == 2)
            break;
    }
    return blocks;
}

Bytes small_picture(const Bytes &tables, const Bytes &scan)
{
    // With no scan data and the 33-byte table of the next test, this is 2 + 18 + 69 + 13 + 33 + 10
    // = 145 bytes. The expected damage offsets are counted from there.
    Bytes b = {0xFF, 0xD8};
    append(b, app0());
    append(b, segment(0xDB, Bytes(65, 1)));
    append(b, sof0(8, 8));
    append(b, tables);
    append(b, segment(0xDA, {1, 1, 0, 0, 63, 0}));
    append(b, scan);
    return b;
}

TEST(JpgData, MarkerWalkAndScanFindTheEndOrTheDamage)
{
    const Bytes goodDht = dht(0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1});
    Bytes scanClean(300, 0x55);
    // A stuffed FF 00, a restart marker in mid-data, and another restart marker directly before
    // the end of image. None of the first three may stop the search.
    append(scanClean, {0xFF, 0x00, 0x12, 0xFF, 0xD3, 0x34, 0xFF, 0xD0, 0xFF, 0xD9});
    Bytes scanBadMarker(50, 0x55);
    append(scanBadMarker, {0xFF, 0xC0, 0, 0}); // a frame header cannot follow a scan
    Bytes fill = {0xFF};
    append(fill, goodDht); // FF FF C4 ...: a fill byte before the marker

    const Bytes clean = small_picture(goodDht, scanClean);
    const Bytes damaged = small_picture(goodDht, scanBadMarker);
    // Building the picture with an empty scan gives the offset of the first scan byte, 145. With
    // 50 data bytes and an FF in front, the bad marker byte is at 145 + 51 = 196.
    const size_t scanStart = small_picture(goodDht, {}).size();

    // Progressive pictures: after a scan's data come the tables of the next
    // scan (DHT, DQT, DRI, COM, APPn) and its SOS.
    Bytes between(50, 0x55);
    // Each kind of segment allowed between two scans comes once. The second scan is long enough
    // that the file grows to 1235 bytes and crosses block boundaries at B = 512.
    append(between, goodDht);
    append(between, segment(0xDB, Bytes(65, 2)));
    append(between, segment(0xDD, {0, 4}));
    append(between, segment(0xFE, {'c'}));
    append(between, segment(0xE5, {1, 2, 3}));
    append(between, segment(0xDA, {1, 1, 0, 1, 5, 0}));
    append(between, Bytes(600, 0x66));
    append(between, scanClean);
    const Bytes twoScans = small_picture(goodDht, between);
    Bytes soiScan(50, 0x55);
    append(soiScan, {0xFF, 0xD8, 0xFF, 0xE0, 0, 16});
    const Bytes soiAfterScan = small_picture(goodDht, soiScan);
    Bytes eoiScan(50, 0x55);
    // After this comment the walk is among the segments again, so the end of image has to be
    // recognized there as well as inside scan data.
    append(eoiScan, segment(0xFE, {'x', 'y'}));
    append(eoiScan, {0xFF, 0xD9});
    const Bytes eoiAfterTables = small_picture(goodDht, eoiScan);

    // Three outcomes are told apart: an end found gives a calculated size, damage in a scan gives
    // an error offset, and a bad table gives neither. Each end is the full length of the built
    // file. In the row with 128 + 128 codes the sum is 256, the first value over the limit.
    const struct {
        const char *what;
        Bytes file;
        uint64_t calculated; // 0 = do not check
        uint64_t error;
    } cases[] = {
        {"FF 00 and restart markers pass, EOI ends", clean, clean.size(), 0},
        {"a marker inside the scan is damage", damaged, 0, scanStart + 51},
        {"fill byte before a marker", small_picture(fill, scanClean), small_picture(fill, scanClean).size(), 0},
        {"DHT of 17 bytes", small_picture(segment(0xC4, Bytes(13, 0)), scanClean), 0, 0},
        {"DHT table id 4", small_picture(dht(0x04, {0, 1, 5, 1, 1, 1, 1, 1, 1}), scanClean), 0, 0},
        {"DHT of AC class 1 id 3 passes", small_picture(dht(0x13, {0, 2}), scanClean),
         small_picture(dht(0x13, {0, 2}), scanClean).size(), 0},
        {"DHT with more than 255 codes", small_picture(dht(0x00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 128}), scanClean), 0, 0},
        {"tables and a second scan after the first", twoScans, twoScans.size(), 0},
        {"start of image after a scan is damage", soiAfterScan, 0, scanStart + 51},
        {"EOI right after a table segment", eoiAfterTables, eoiAfterTables.size(), 0},
    };
    // A DHT whose counts promise more symbols than the segment holds.
    Bytes shortDht = dht(0x00, {0, 4});
    // Byte 3 is the low byte of the segment length, lowered from 23 to 21 to match the two symbols
    // cut off below. The counts still promise 4 symbols while 2 are left, and the next segment
    // begins where the length says.
    shortDht[3] -= 2;
    shortDht.resize(shortDht.size() - 2);

    // At 512 the longer files are spread over several calls and the state has to survive in the
    // record; at 4096 each file fits in one block. The results must not depend on the block size.
    for (uint32_t B : {512u, 4096u}) {
        for (const auto &c : cases) {
            carve_record_t r;
            reset_carve_record(&r);
            // The record filled here goes straight on to the data check, so the two are tested
            // together. A null current record is accepted and stands for no file being carved.
            ASSERT_EQ(jpg_header_check(c.file.data(), static_cast<uint32_t>(c.file.size()), 0, nullptr, &r), 1)
                << c.what;
            ASSERT_EQ(r.data_check_fn, jpg_marker_data_check) << c.what;
            Bytes file = c.file;
            feed(file, B, &r);
            if (c.calculated != 0) {
                EXPECT_EQ(r.calculated_size, c.calculated) << c.what << " B=" << B;
            }
            EXPECT_EQ(r.error_offset, c.error) << c.what << " B=" << B;
            // The rows with an end are those that end at EOI: only they are
            // no longer waiting for it.
            EXPECT_EQ((r.flags & CARVE_FLAG_AWAITS_END_MARK) != 0, c.calculated == 0) << c.what << " B=" << B;
            if (c.calculated == 0 && c.error == 0) {
                // Stopped in the marker walk, short of the scan.
                EXPECT_EQ(r.data_check_fn, jpg_marker_data_check) << c.what << " B=" << B;
                EXPECT_LT(r.calculated_size, scanStart + 300) << c.what << " B=" << B;
            }
        }
        carve_record_t r;
        reset_carve_record(&r);
        // The header check is left out here: what counts is that the marker walk, on meeting the
        // short table, does not hand over to the scan check.
        r.data_check_fn = jpg_marker_data_check;
        feed(small_picture(shortDht, scanClean), B, &r);
        EXPECT_EQ(r.data_check_fn, jpg_marker_data_check) << "short DHT B=" << B;
    }
}

TEST(JpgData, SegmentLengthLeadingOffTheMarkersStopsWithoutDamageMark)
{
    Bytes b = {0xFF, 0xD8};
    append(b, app0());
    Bytes bad = segment(0xDB, Bytes(65, 1));
    // The stored length was 65 + 2 = 67. With 60 the segment seems to end at 20 + 2 + 60 = 82,
    // where the byte is table data and not FF.
    bad[3] = 60; // the length now ends inside the table
    append(b, bad);
    append(b, sof0(8, 8));
    append(b, Bytes(2000, 0x55));
    carve_record_t r;
    reset_carve_record(&r);
    r.data_check_fn = jpg_marker_data_check;
    // One block fed means the check asked to stop at once. The position stays at 82 and no error
    // offset is set: a wrong length tells that the walk is lost, not where the damage is.
    EXPECT_EQ(feed(b, 512, &r), 1u);
    EXPECT_EQ(r.error_offset, 0u);
    EXPECT_EQ(r.calculated_size, 20u + 62u);
}

TEST(JpgData, ScanCheckAcrossBlockBoundaries)
{
    // The window is file bytes 512..1535 (size 1024 before this block, B 512).
    const struct {
        const char *what;
        uint64_t start;       // calculated_size when called
        std::vector<std::pair<uint64_t, int>> bytes;
        int result;
        uint64_t calculated, error;
    } cases[] = {
        {"EOI inside the window", 600, {{700, 0xFF}, {701, 0xD9}}, 2, 702, 0},
        {"EOI split over the blocks", 600, {{1023, 0xFF}, {1024, 0xD9}}, 2, 1025, 0},
        {"FF 00 and FF D7 pass", 600, {{700, 0xFF}, {701, 0x00}, {800, 0xFF}, {801, 0xD7}}, 1, 1536, 0},
        {"FF C0 is damage at the C0", 600, {{900, 0xFF}, {901, 0xC0}}, 2, 901, 901},
        {"FF D8 is damage at the D8", 600, {{900, 0xFF}, {901, 0xD8}}, 2, 901, 901},
        {"FF DA: the next scan goes on to the window's end", 600, {{900, 0xFF}, {901, 0xDA}, {902, 0}, {903, 8}}, 1, 1536, 0},
        {"FF C4 at the window's end waits for the next block", 600, {{1534, 0xFF}, {1535, 0xC4}}, 1, 1534, 0},
        {"FF FF is damage", 600, {{900, 0xFF}, {901, 0xFF}}, 2, 901, 901},
        {"position at the window's start", 512, {{700, 0xFF}, {701, 0xD9}}, 1, 512, 0},
        {"position before the window", 400, {{700, 0xFF}, {701, 0xD9}}, 1, 400, 0},
        {"position past the window", 1536, {{700, 0xFF}, {701, 0xD9}}, 1, 1536, 0},
        {"start marker 1 goes back to the marker walk", 1, {}, 1, 1, 0},
    };
    for (const auto &c : cases) {
        Bytes window(1024, 0x11);
        // The table gives file offsets; the window begins at 512, so offset 700 is index 188.
        for (const auto &b : c.bytes)
            window[b.first - 512] = static_cast<unsigned char>(b.second);
        carve_record_t r;
        reset_carve_record(&r);
        r.size = 1024;
        r.calculated_size = c.start;
        r.data_check_fn = jpg_scan_data_check;
        // The flag is set by hand because the scan check is called directly, without the header
        // check in front of it.
        r.flags = CARVE_FLAG_AWAITS_END_MARK;
        EXPECT_EQ(jpg_scan_data_check(window.data(), 1024, &r), c.result) << c.what;
        EXPECT_EQ(r.calculated_size, c.calculated) << c.what;
        EXPECT_EQ(r.error_offset, c.error) << c.what;
        // Damage and the end of image both return 2. Only an end without an error offset may clear
        // the flag; after damage the picture is still waiting for its end.
        const bool eoi = c.result == 2 && c.error == 0;
        EXPECT_EQ((r.flags & CARVE_FLAG_AWAITS_END_MARK) == 0, eoi) << c.what;
    }
}

// The end mark at every place of the window, behind stuffed and restart
// marks: the search goes 32 bytes a round where it can, the rest byte by byte.
TEST(JpgData, ScanEndFoundWhereverItLies)
{
    // 513 is the lowest position the scan check works from, one past the start of the window. The
    // other two begin the search at different distances from the window's end.
    for (uint64_t start : {513u, 600u, 631u}) {
        // The mark may begin one byte before the position, because the byte there can be the
        // second half of a pair whose FF was the last one already passed. The largest mark has its
        // D9 in the last byte of the window.
        for (uint64_t mark = start - 1; mark + 1 < 1536; mark++) {
            Bytes window(1024, 0x11);
            // Harmless pairs every 5 bytes, alternating between stuffing and a restart marker,
            // fall at changing places within a round of 32. The bound keeps a pair from
            // overlapping the end mark.
            for (uint64_t at = start - 1; at + 1 < mark; at += 5) {
                window[at - 512] = 0xFF;
                window[at + 1 - 512] = (at / 5) % 2 ? 0x00 : 0xD3;
            }
            window[mark - 512] = 0xFF;
            window[mark + 1 - 512] = 0xD9;
            carve_record_t r;
            reset_carve_record(&r);
            r.size = 1024;
            r.calculated_size = start;
            r.data_check_fn = jpg_scan_data_check;
            // ASSERT stops at the first failure; the loops make thousands of cases, and a broken
            // search would fail most of them.
            ASSERT_EQ(jpg_scan_data_check(window.data(), 1024, &r), 2) << start << " " << mark;
            ASSERT_EQ(r.calculated_size, mark + 2) << start << " " << mark;
        }
    }
}

TEST(JpgData, DhtTest)
{
    // A result of 2 means a bad table and 0 one that passes or cannot be judged yet. An n or
    // segLen of 0 stands for the real size, which includes FF C4. With {0, 3} the segment needs 24
    // bytes, so 23 is one too few. With n = 13 the buffer ends after the count for length 8, just
    // before the 200, so the excess is not seen.
    const struct {
        const char *what;
        Bytes seg;
        uint32_t n;
        uint32_t segLen;
        int result;
    } cases[] = {
        {"valid", dht(0x01, {0, 1, 5, 1}), 0, 0, 0},
        {"table id 4", dht(0x04, {0, 1}), 0, 0, 2},
        {"class bits ignored", dht(0x13, {0, 1}), 0, 0, 0},
        {"symbols past the segment", dht(0x00, {0, 3}), 0, 23, 2},
        {"too many codes", dht(0x00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 100}), 0, 0, 2},
        {"id outside the buffer passes", dht(0x07, {0}), 4, 0, 0},
        {"counts cut by the buffer", dht(0x00, {0, 0, 0, 0, 0, 0, 0, 0, 200, 100}), 13, 300, 0},
    };
    for (const auto &c : cases) {
        const uint32_t n = c.n != 0 ? c.n : static_cast<uint32_t>(c.seg.size());
        const uint32_t len = c.segLen != 0 ? c.segLen : static_cast<uint32_t>(c.seg.size());
        EXPECT_EQ(jpg_dht_test(c.seg.data(), n, 0, len), c.result) << c.what;
    }
}

// ---- Real pictures made with cjpeg ----------------------------------------

Bytes make_image(bool grey, uint32_t w, uint32_t h, uint32_t seed)
{
    // A binary PNM header: P5 has one byte per pixel, P6 has three, and 255 is the largest sample
    // value.
    const std::string head = std::string(grey ? "P5" : "P6") + "\n" + std::to_string(w) + " " +
                             std::to_string(h) + "\n255\n";
    Bytes out(head.begin(), head.end());
    // The noise is derived from the seed, so a picture is the same on every run. It gives the
    // scans enough detail to fill several blocks.
    const auto noise = rvtest::pattern_bytes(w * h * 3, seed);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const size_t i = (y * w + x) * 3;
            // The gradient stays below 255 and XOR changes only its low 5 bits, so the sample
            // remains within a byte. The blue channel is a checkerboard of 8-pixel squares and
            // reaches at most 200 + 7.
            const int r = static_cast<int>((x * 255) / w) ^ (noise[i] & 0x1F);
            const int g = static_cast<int>((y * 255) / h) ^ (noise[i + 1] & 0x0F);
            const int b = ((x / 8 + y / 8) % 2 ? 200 : 30) + (noise[i + 2] & 0x07);
            if (grey)
                out.push_back(static_cast<unsigned char>((r + g + b) / 3));
            else
                append(out, {r, g, b});
        }
    return out;
}

// Inserts a comment after APP0 so that the file length becomes
// target modulo B.
Bytes with_length_mod(const Bytes &jpeg, uint32_t B, uint32_t target)
{
    // The 4 bytes are the marker and length of the inserted comment. For a file of 1000 bytes with
    // B = 512 and target 1, base is 1004, the pad is (1 + 512 - 492) % 512 = 21, and the new
    // length 1025 leaves 1.
    const size_t base = jpeg.size() + 4;
    const size_t pad = (target + B - base % B) % B;
    // The first 20 bytes are the start of image and the 18-byte APP0 that cjpeg writes. Cutting
    // elsewhere could put the comment inside a segment.
    Bytes out(jpeg.begin(), jpeg.begin() + 20);
    append(out, segment(0xFE, Bytes(pad, 'x')));
    out.insert(out.end(), jpeg.begin() + 20, jpeg.end());
    return out;
}

class CjpegTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the body of the test from running, so a machine without the tool
        // reports skipped tests and not failures.
        if (!rvtest::have_tool("cjpeg"))
            GTEST_SKIP() << "cjpeg is not installed";
    }
    Bytes cjpeg(const Bytes &image, const std::string &options)
    {
        const std::string in = dir.file("in.pnm"), out = dir.file("out.jpg");
        rvtest::write_file(in, image);
        // A failed run gives an empty result and not the out.jpg that an earlier call may have
        // left under the same name. Callers check the size before they use the picture.
        if (rvtest::run("cjpeg " + options + " -outfile '" + out + "' '" + in + "'") != 0)
            return {};
        return rvtest::read_file(out);
    }
    rvtest::TempDir dir;
};

// Carves the picture placed at a block boundary of a disk filled with
// random bytes before and after it, as the loop would see it.
struct Carved {
    int header;
    carve_record_t record;
    // Number of data check calls made; it stays 0 when the header was refused.
    uint64_t blocks;
};

Carved carve_on_disk(const Bytes &jpeg, uint32_t B, uint32_t seed)
{
    // The loop reads one block before the picture for its first window, so something has to
    // precede it. Unlike in feed, that block is random, and the check must not be misled by it.
    Bytes disk = rvtest::pattern_bytes(4 * B, seed);
    const size_t start = disk.size();
    append(disk, jpeg);
    // The tail leaves the header check a full window even for a tiny picture, and gives the data
    // check random bytes to run into if it passes the true end.
    append(disk, rvtest::pattern_bytes(CARVE_MIN_HEADER_WINDOW + 8 * B, seed + 1));
    Carved c{};
    carve_record_t current;
    reset_carve_record(&current);
    reset_carve_record(&c.record);
    c.header = jpg_header_check(disk.data() + start, carve_header_window(B), 0, &current, &c.record);
    if (c.header == 0)
        return c;
    Bytes window(2 * B);
    for (size_t off = start; off + B <= disk.size(); off += B) {
        // Copies two blocks at once: the one before off and the one at off. The new block is the
        // back half, as the data check expects.
        std::copy(disk.begin() + off - B, disk.begin() + off + B, window.begin());
        const int result = c.record.data_check_fn(window.data(), 2 * B, &c.record);
        c.record.size += B;
        c.blocks++;
        if (result == 2)
            break;
    }
    return c;
}

TEST_F(CjpegTest, CalculatedEndIsTheTrueEndOfThePicture)
{
    const Bytes colour = make_image(false, 320, 240, 1);
    const Bytes grey = make_image(true, 200, 150, 2);
    const Bytes small = make_image(false, 64, 48, 3);
    const Bytes big = make_image(false, 800, 600, 4);
    // A length of 1 modulo B puts D9 alone into the last block, with its FF ending the block
    // before. A length of 0 makes D9 the last byte of a block. Rows with -1 take the file as the
    // tool made it.
    const struct {
        const char *what;
        const Bytes *image;
        std::string options;
        uint32_t B;
        int lengthMod; // -1: as made; otherwise the file length modulo B
    } cases[] = {
        {"colour 320x240", &colour, "-quality 90", 512, -1},
        {"colour 320x240, 4096-byte blocks", &colour, "-quality 90", 4096, -1},
        {"grey 200x150", &grey, "-grayscale", 512, -1},
        {"tiny 64x48", &small, "-quality 50", 512, -1},
        {"restart markers every row", &colour, "-restart 1", 512, -1},
        {"restart markers every block", &small, "-restart 1B", 1024, -1},
        {"optimized tables", &colour, "-optimize -sample 1x1", 512, -1},
        {"arithmetic coding", &colour, "-arithmetic", 512, -1},
        {"800x600 over many blocks", &big, "-quality 95", 512, -1},
        {"EOI split over two blocks", &colour, "-quality 80", 512, 1},
        {"EOI ends a block", &colour, "-quality 80", 512, 0},
        {"EOI split, 4096-byte blocks", &grey, "-grayscale", 4096, 1},
    };
    for (const auto &c : cases) {
        Bytes jpeg = cjpeg(*c.image, c.options);
        ASSERT_GT(jpeg.size(), 100u) << c.what << ": cjpeg failed";
        if (c.lengthMod >= 0) {
            jpeg = with_length_mod(jpeg, c.B, static_cast<uint32_t>(c.lengthMod));
            ASSERT_EQ(jpeg.size() % c.B, static_cast<size_t>(c.lengthMod)) << c.what;
        }
        const Carved carved = carve_on_disk(jpeg, c.B, 11);
        ASSERT_EQ(carved.header, 1) << c.what;
        // The inserted comment moves the frame header back by an amount that depends on the file
        // length, so the minimum size is known in advance just for the untouched files.
        if (c.lengthMod < 0) {
            EXPECT_EQ(carved.record.min_size, 288u) << c.what; // SOF before offset 288
        }
        EXPECT_EQ(carved.record.calculated_size, jpeg.size()) << c.what;
        EXPECT_EQ(carved.record.error_offset, 0u) << c.what;
        EXPECT_EQ(carved.record.flags & CARVE_FLAG_AWAITS_END_MARK, 0u) << c.what << ": its EOI was met";
        // The length rounded up to blocks: the check has to stop on the block that holds D9,
        // neither earlier nor one call later.
        EXPECT_EQ(carved.blocks, (jpeg.size() + c.B - 1) / c.B) << c.what;
        EXPECT_EQ(carved.record.data_check_fn, jpg_scan_data_check) << c.what;
    }
}

// An Exif APP1 segment whose IFD1 points at the thumbnail it carries.
Bytes exif_with_thumbnail(const Bytes &thumbnail)
{
    Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // IFD0 begins at 8 and takes a 2-byte count and a 4-byte link, so the next directory starts at
    // 14.
    append(tiff, {0, 0, 14, 0, 0, 0}); // IFD0: no entries, IFD1 at 14
    // Writes one 12-byte little-endian entry with a count of 1. The top byte of the value is fixed
    // at 0, so values must stay below 2^24.
    auto entry = [&](uint32_t tag, uint32_t type, uint32_t value) {
        append(tiff, {static_cast<int>(tag & 0xFF), static_cast<int>(tag >> 8), static_cast<int>(type), 0, 1, 0, 0, 0});
        append(tiff, {static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                      static_cast<int>((value >> 16) & 0xFF), 0});
    };
    append(tiff, {2, 0});
    // The thumbnail follows the directory at 14: 2 bytes of count, two entries of 12 bytes and the
    // 4-byte link put it at offset 44 of the TIFF block. Adding an entry would move it.
    entry(513, 4, 14 + 2 + 24 + 4);
    entry(514, 4, static_cast<uint32_t>(thumbnail.size()));
    append(tiff, {0, 0, 0, 0});
    append(tiff, thumbnail);
    Bytes body = {'E', 'x', 'i', 'f', 0, 0};
    append(body, tiff);
    // Together with the 6 identifier bytes and the 44 before the thumbnail, the body must fit the
    // 16-bit length, so the thumbnail may have at most 65483 bytes.
    return segment(0xE1, body);
}

Bytes with_segment_after_soi(const Bytes &jpeg, const Bytes &seg)
{
    // The segment goes in front of the JFIF APP0, directly after the start of image, so the file
    // then opens with FF D8 FF E1.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    append(out, seg);
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

size_t count_scans(const Bytes &jpeg)
{
    size_t scans = 0;
    // In scan data an FF is followed by 00, so a pair FF DA there is a real start of scan. A
    // thumbnail carried in an APP1 segment adds its own scans to the count.
    for (size_t i = 0; i + 1 < jpeg.size(); i++)
        scans += jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA ? 1 : 0;
    return scans;
}

TEST_F(CjpegTest, ProgressivePicturesEndAtTheirEoi)
{
    const bool magick = rvtest::have_tool("convert");
    const Bytes image = make_image(false, 320, 240, 5);
    const Bytes baseline = cjpeg(image, "-quality 85");
    const Bytes thumbnail = cjpeg(make_image(false, 80, 60, 9), "-quality 60");
    ASSERT_GT(baseline.size(), 100u);
    ASSERT_GT(thumbnail.size(), 100u);
    auto imagemagick = [&](const Bytes &in) {
        rvtest::write_file(dir.file("im_in.jpg"), in);
        const std::string out = dir.file("im_out.jpg");
        // The interlace option makes convert write a progressive file from the baseline input. A
        // failed run returns an empty picture, which the size check in the loop reports.
        if (rvtest::run("convert '" + dir.file("im_in.jpg") + "' -interlace JPEG -quality 80 '" + out + "'") != 0)
            return Bytes();
        return rvtest::read_file(out);
    };
    struct Case {
        std::string what;
        Bytes jpeg;
    };
    std::vector<Case> cases = {
        {"cjpeg -progressive", cjpeg(image, "-progressive")},
        {"cjpeg -progressive, grey", cjpeg(make_image(true, 200, 150, 6), "-progressive -grayscale")},
        {"cjpeg -progressive with restart markers", cjpeg(image, "-progressive -restart 2")},
        {"cjpeg -progressive -arithmetic", cjpeg(image, "-progressive -arithmetic")},
    };
    if (magick) {
        cases.push_back({"ImageMagick -interlace JPEG", imagemagick(baseline)});
        // This row has to stay the last one: the search for the thumbnail below takes it by
        // cases.back(). It puts a complete small JPEG, with its own start and end of image, inside
        // a segment that the walk has to step over.
        cases.push_back({"ImageMagick -interlace JPEG with an Exif thumbnail",
                         imagemagick(with_segment_after_soi(baseline, exif_with_thumbnail(thumbnail)))});
    }
    for (const Case &c : cases) {
        ASSERT_GT(c.jpeg.size(), 100u) << c.what << ": the tool failed";
        // A picture with a single scan would pass the checks below without ever going through the
        // tables between scans.
        ASSERT_GT(count_scans(c.jpeg), 1u) << c.what << ": not progressive";
        for (uint32_t B : {512u, 4096u}) {
            const Carved carved = carve_on_disk(c.jpeg, B, 12);
            ASSERT_EQ(carved.header, 1) << c.what;
            EXPECT_EQ(carved.record.calculated_size, c.jpeg.size()) << c.what << " B=" << B;
            EXPECT_EQ(carved.record.error_offset, 0u) << c.what << " B=" << B;
            EXPECT_EQ(carved.record.flags & CARVE_FLAG_AWAITS_END_MARK, 0u) << c.what << " B=" << B;
            EXPECT_EQ(carved.blocks, (c.jpeg.size() + B - 1) / B) << c.what << " B=" << B;
        }
    }
    if (magick) {
        // The thumbnail went through ImageMagick into the picture.
        const Bytes &withThumb = cases.back().jpeg;
        // If the tool had dropped the thumbnail, the row above would have been an ordinary
        // progressive picture and proved nothing about nested ones.
        EXPECT_NE(std::search(withThumb.begin(), withThumb.end(), thumbnail.begin(), thumbnail.end()),
                  withThumb.end());
    } else {
        // By now the cjpeg rows have all been checked; the skip just makes the untried part
        // visible in the report.
        GTEST_SKIP() << "ImageMagick (convert) is not installed: its pictures were not tried";
    }
}

TEST_F(CjpegTest, TruncatedAndDamagedPicturesNeverReadOutsideTheWindow)
{
    const Bytes jpeg = cjpeg(make_image(false, 160, 120, 6), "-quality 85");
    ASSERT_GT(jpeg.size(), 1000u);
    // A fixed seed, so that a failing round can be repeated.
    std::mt19937 rng(20240601);
    for (int round = 0; round < 300; round++) {
        // Keeps from 0 bytes up to one less than the whole picture. An empty buffer is a valid
        // case for the header check, and the loop below then changes nothing.
        Bytes damaged(jpeg.begin(), jpeg.begin() + rng() % jpeg.size());
        const int flips = rng() % 4;
        for (int f = 0; f < flips && !damaged.empty(); f++)
            damaged[rng() % damaged.size()] = static_cast<unsigned char>(rng());
        const uint32_t B = (round % 3 == 0) ? 4096 : 512;
        // Exactly-sized buffers, so that any over-read is caught.
        carve_record_t current, candidate;
        reset_carve_record(&current);
        reset_carve_record(&candidate);
        const int h = jpg_header_check(damaged.data(), static_cast<uint32_t>(damaged.size()), 0, &current,
                                       &candidate);
        ASSERT_TRUE(h == 0 || h == 1);
        carve_record_t r;
        reset_carve_record(&r);
        r.data_check_fn = jpg_marker_data_check;
        // The position the header check would have set. It is set by hand because the data check
        // runs here even on pictures whose header was refused.
        r.calculated_size = 2;
        feed(damaged, B, &r, 1000);
        EXPECT_TRUE(r.data_check_fn == jpg_marker_data_check || r.data_check_fn == jpg_scan_data_check);
        if (r.error_offset != 0) {
            // Damage can only be reported in bytes already fed, and size has grown past the last
            // block by now.
            EXPECT_LT(r.error_offset, r.size) << "round " << round;
        }
    }
}

// ---- Robustness on random data ------------------------------------------

TEST(JpgFuzz, HeaderCheckOnRandomBuffers)
{
    std::mt19937 rng(1234567);
    const char *formats[] = {"", "jpg", "riff", "indd", "doc"};
    for (int round = 0; round < 20000; round++) {
        const uint32_t size = rng() % 5000;
        Bytes buf(size);
        for (auto &b : buf)
            b = static_cast<unsigned char>(rng());
        // Mostly marker-like data so the walks go deep.
        if (size >= 4 && rng() % 4 != 0) {
            buf[0] = 0xFF;
            buf[1] = 0xD8;
            buf[2] = 0xFF;
            const unsigned char kinds[] = {0xE0, 0xE1, 0xEC, 0xFE};
            buf[3] = kinds[rng() % 4];
            // Scatters FF bytes 2 to 301 apart, about a third of them as APP1 markers, so that
            // walks using random lengths have a chance to land on a marker.
            for (uint32_t i = 4; i + 4 < size; i += 2 + (rng() % 300)) {
                buf[i] = 0xFF;
                if (rng() % 3 == 0)
                    buf[i + 1] = 0xE1;
            }
        }
        // Right after the marker go the length 0x0040, the Exif identifier and a little-endian
        // TIFF start, 12 bytes in all. The literal is split because an E directly after \x40 would
        // be read as one more hex digit.
        if (size > 16 && rng() % 8 == 0)
            memcpy(buf.data() + 4, "\x00\x40" "Exif\0\0" "II*\0", std::min<uint32_t>(12, size - 4));
        carve_record_t current, candidate;
        reset_carve_record(&current);
        reset_carve_record(&candidate);
        const char *format = formats[rng() % 5];
        if (*format != '\0')
            current.stats = const_cast<file_type_stats_t *>(stats_of(format));
        current.size = rng() % 10000;
        const int r = jpg_header_check(buf.data(), size, rng() % 2, &current, &candidate);
        ASSERT_TRUE(r == 0 || r == 1) << "round " << round;
        if (r == 1) {
            ASSERT_STREQ(candidate.extension, "jpg");
            // An accepted header lies at least behind the start of image, whatever the random
            // lengths add up to.
            ASSERT_GE(candidate.min_size, 2u);
        }
    }
}

TEST(JpgFuzz, TiffReadersOnRandomBuffers)
{
    std::mt19937 rng(7654321);
    for (int round = 0; round < 20000; round++) {
        const uint32_t size = rng() % 400;
        Bytes buf(size);
        // Three quarters of the bytes are below 24, so counts, types and offsets are often small
        // enough to lead somewhere inside the buffer.
        for (auto &b : buf)
            b = static_cast<unsigned char>(rng() % 4 == 0 ? rng() : rng() % 24);
        if (size >= 8) {
            buf[0] = buf[1] = (rng() % 2) ? 'I' : 'M';
            // The low byte of the IFD0 offset is at 4 in little-endian and at 7 in big-endian
            // order. A value below 64 raises the chance of a directory within the buffer.
            buf[buf[0] == 'I' ? 4 : 7] = static_cast<unsigned char>(rng() % 64);
        }
        const unsigned char *bad = nullptr;
        const uint16_t tags[] = {513, 514, 306, 36867, 34665};
        (void)tiff_find_tag(buf.data(), size, tags[rng() % 5], &bad);
        // A reported entry must lie in the buffer with all its 12 bytes, since a caller may read
        // the whole of it.
        if (bad != nullptr) {
            ASSERT_GE(bad, buf.data());
            ASSERT_LE(bad + 12, buf.data() + size);
        }
        (void)tiff_exif_date(buf.data(), size);
    }
}

TEST(JpgFuzz, DataChecksOnRandomWindows)
{
    std::mt19937 rng(424242);
    for (int round = 0; round < 5000; round++) {
        const uint32_t B = 1u << (rng() % 5 + 5); // 32 .. 512
        carve_record_t r;
        reset_carve_record(&r);
        r.data_check_fn = (rng() % 2) ? jpg_marker_data_check : jpg_scan_data_check;
        r.size = (rng() % 64) * B;
        // For a size of at least B, the position falls between the start of the window and two
        // blocks past the start of the new block, so part of the cases begin beyond the data at
        // hand.
        r.calculated_size = r.size + (rng() % (3 * B)) - (r.size >= B ? B : 0);
        // Positions 0 to 2 are the low values at the very start of a file, which the line above
        // would seldom give.
        if (rng() % 8 == 0)
            r.calculated_size = rng() % 3;
        Bytes window(2 * B);
        for (int step = 0; step < 40; step++) {
            for (auto &b : window)
                b = static_cast<unsigned char>(rng() % 3 == 0 ? 0xFF : rng());
            const uint64_t before = r.size;
            const int result = r.data_check_fn(window.data(), 2 * B, &r);
            ASSERT_TRUE(result == 1 || result == 2) << "round " << round;
            if (r.error_offset != 0) {
                ASSERT_LT(r.error_offset, before + B) << "round " << round;
                // The damage must lie inside the window, which starts at before - B. B is added on
                // the left instead, because before can be 0 and the unsigned subtraction would
                // wrap.
                ASSERT_GT(r.error_offset + B, before) << "round " << round;
            }
            r.size += B;
            if (result == 2)
                break;
        }
    }
}

} // namespace
