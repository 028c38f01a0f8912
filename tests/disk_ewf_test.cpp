// EWF image back end: images made with ewfacquire from a raw pattern file
// must read back byte for byte, refuse writes and describe themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/disk_ewf.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/engine_log.h"
#include "tests/support/test_support.h"

using rvtest::TempDir;

namespace {

// Divisible by 4096, and not by the 32 KiB / 256 KiB chunk sizes, so the
// last chunk of every image is a partial one.
const size_t kRawSize = 3 * 1024 * 1024 + 3 * 4096;

std::vector<uint8_t> make_raw()
{
    std::vector<uint8_t> raw = rvtest::pattern_bytes(kRawSize, 107);
    const char marker[] = "RV-EWF-TEST first sector";
    memcpy(raw.data(), marker, sizeof marker);
    raw[510] = 0x55;
    raw[511] = 0xAA;
    return raw;
}

// Collects what the engine log receives while it lives.
using LogCapture = rvtest::CapturedLog;

struct DiskCloser {
    void operator()(disk_record *disk) const { disk_record_free(disk); }
};
using DiskPtr = std::unique_ptr<disk_record, DiskCloser>;

struct ImageKind {
    const char *name;
    const char *options; // extra ewfacquire options
    uint32_t sector_size;
    const char *extension = ".E01"; // of the first segment file
};

// Chunk sizes, compressions, segmentings and file formats that ewfacquire
// writes; the chunk tables of each must pass the back end's check.
const ImageKind kImages[] = {
    {"plain", "-c none", 512},
    {"deflate", "-c deflate:best", 512},
    {"sector4k", "-c none -P 4096", 4096},
    // Segment files of 1 MiB: the image is spread over .E01 to .E04.
    {"segments", "-c none -S 1048576", 512},
    {"chunk16-fast", "-c deflate:fast -b 16", 512},
    {"chunk128-best", "-c deflate:best -b 128", 512},
    {"chunk1024", "-c none -b 1024", 512},
    {"chunk32768-fast", "-c deflate:fast -b 32768", 512},
    {"segments-chunk256-best", "-c deflate:best -b 256 -S 1048576", 512},
    {"encase2", "-f encase2 -c deflate:fast", 512},
    {"linen5", "-f linen5 -c none -b 128", 512},
    {"ftk", "-f ftk -c deflate:best", 512},
    {"ewfx", "-f ewfx -c deflate:fast", 512, ".e01"},
    // Chunks inside the table sections, each one compressed, so that a chunk
    // of the pattern stores more than it holds.
    {"smart", "-f smart -c none", 512, ".s01"},
};

class EwfImageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rvtest::have_tool("ewfacquire"))
            return;
        sDir = new TempDir();
        sRaw = new std::vector<uint8_t>(make_raw());
        rvtest::write_file(sDir->file("source.raw"), *sRaw);
        for (const ImageKind &kind : kImages)
            rvtest::run(std::string("ewfacquire -u -q ") + kind.options + " -t '" +
                        sDir->file(kind.name) + "' '" + sDir->file("source.raw") + "'");
    }
    static void TearDownTestSuite()
    {
        delete sDir;
        delete sRaw;
        sDir = nullptr;
        sRaw = nullptr;
    }
    void SetUp() override
    {
        if (sDir == nullptr)
            GTEST_SKIP() << "ewfacquire (ewf-tools) is not installed";
    }

    static std::string image(const char *name)
    {
        for (const ImageKind &kind : kImages)
            if (std::string(kind.name) == name)
                return sDir->file(name + std::string(kind.extension));
        return sDir->file(std::string(name) + ".E01");
    }
    static const std::vector<uint8_t> &raw() { return *sRaw; }

    // The image's first segment, or a failure when ewfacquire made none.
    static std::string require_image(const char *name)
    {
        std::string path = image(name);
        EXPECT_FALSE(rvtest::read_file(path).empty()) << "ewfacquire made no " << path;
        return path;
    }

    static TempDir *sDir;
    static std::vector<uint8_t> *sRaw;
};

TempDir *EwfImageTest::sDir = nullptr;
std::vector<uint8_t> *EwfImageTest::sRaw = nullptr;

// Checks one read against the raw source, through both read operations.
void expect_reads_like_raw(disk_record *disk, const std::vector<uint8_t> &raw, uint64_t offset,
                           uint32_t count, const std::string &label)
{
    std::vector<uint8_t> buf(count, 0xCC);
    EXPECT_EQ(disk->pread(disk, buf.data(), count, offset), static_cast<int>(count)) << label;
    EXPECT_TRUE(memcmp(buf.data(), raw.data() + offset, count) == 0) << label;

    std::vector<uint8_t> buf2(count, 0xCC);
    const void *p = disk->pread_buffer(disk, buf2.data(), count, offset);
    EXPECT_EQ(p, buf2.data()) << label;
    EXPECT_TRUE(memcmp(buf2.data(), raw.data() + offset, count) == 0) << label;
}

TEST_F(EwfImageTest, OpenedRecordCarriesImageGeometryAndSize)
{
    // Any non-null table type must be kept as given; the back end never
    // looks into it.
    const part_table_type *table = reinterpret_cast<const part_table_type *>(&kImages[0]);
    for (const ImageKind &kind : kImages) {
        std::string path = require_image(kind.name);
        DiskPtr disk(open_ewf_image(path.c_str(), table, 0));
        ASSERT_NE(disk, nullptr) << kind.name;
        EXPECT_EQ(disk->sector_size, kind.sector_size) << kind.name;
        EXPECT_EQ(disk->geometry.bytes_per_sector, kind.sector_size) << kind.name;
        EXPECT_EQ(disk->real_size, kRawSize) << kind.name;
        EXPECT_EQ(disk->shown_size, kRawSize) << kind.name;
        EXPECT_EQ(disk->geometry.cylinders, kRawSize / kind.sector_size) << kind.name;
        EXPECT_EQ(disk->geometry.heads_per_cylinder, 1u) << kind.name;
        EXPECT_EQ(disk->geometry.sectors_per_head, 1u) << kind.name;
        EXPECT_EQ(disk->access_mode, 0) << kind.name;
        EXPECT_EQ(disk->display_unit, 2) << kind.name;
        EXPECT_EQ(disk->start_offset, 0u) << kind.name;
        EXPECT_EQ(disk->table_type, table) << kind.name;
        ASSERT_NE(disk->device_name, nullptr) << kind.name;
        EXPECT_STREQ(disk->device_name, path.c_str()) << kind.name;
        EXPECT_NE(disk->device_name, path.c_str()) << kind.name << ": must be a copy";
        EXPECT_EQ(disk->model_text, nullptr) << kind.name;
    }
}

TEST_F(EwfImageTest, ReadsEqualTheRawSource)
{
    struct Range {
        uint64_t offset;
        uint32_t count;
    };
    const Range ranges[] = {
        {0, 512},                      // the recognisable first sector
        {0, 4096},
        {1, 511},                      // unaligned start and length
        {510, 4},                      // straddles the first sector boundary
        {511, 1},
        {32767, 2},                    // 32 KiB chunk boundary
        {3 * 32768 - 100, 70000},      // several chunks, unaligned
        {262143, 3},                   // 256 KiB chunk boundary (4096-byte sectors)
        {1048576 - 7, 4096},           // around the first segment's size
        {2 * 1048576 + 12345, 100000}, // into the partial last chunks
        {kRawSize - 512, 512},         // last sector
        {kRawSize - 1, 1},             // last byte
        {0, static_cast<uint32_t>(kRawSize)},
    };
    for (const ImageKind &kind : kImages) {
        std::string path = require_image(kind.name);
        DiskPtr disk(open_ewf_image(path.c_str(), nullptr, 0));
        ASSERT_NE(disk, nullptr) << kind.name;
        for (const Range &r : ranges)
            expect_reads_like_raw(disk.get(), raw(), r.offset, r.count,
                                  std::string(kind.name) + " at " + std::to_string(r.offset) +
                                      " count " + std::to_string(r.count));
    }
    // The marker of the first sector comes through as written.
    DiskPtr disk(open_ewf_image(image("plain").c_str(), nullptr, 0));
    ASSERT_NE(disk, nullptr);
    char sector[512];
    ASSERT_EQ(disk->pread(disk.get(), sector, 512, 0), 512);
    EXPECT_STREQ(sector, "RV-EWF-TEST first sector");
    EXPECT_EQ(static_cast<uint8_t>(sector[510]), 0x55);
    EXPECT_EQ(static_cast<uint8_t>(sector[511]), 0xAA);
}

TEST_F(EwfImageTest, ReadsPastTheEndGiveWhatExistsAndZerosBehind)
{
    struct Case {
        const char *name;
        uint64_t offset;
        uint32_t count;
        int expected; // result of pread
        const char *log;
    };
    const uint64_t end = kRawSize;
    // Sector numbers in the log: the geometry is 1 head, 1 sector per head,
    // so the cylinder is the sector number, the head 0 and the sector 1.
    const std::string last = std::to_string((end - 100) / 512);
    const std::string at_end = std::to_string(end / 512);
    const std::string far = std::to_string((end + 1048576) / 512);
    const std::string partial_log =
        "fewf_pread(xxx,8,buffer," + last + "(" + last + "/0/1)) read err: Partial read\n";
    const std::string end_log =
        "fewf_pread(xxx,1,buffer," + at_end + "(" + at_end + "/0/1)) read err: read after end of file\n";
    const std::string far_log =
        "fewf_pread(xxx,8,buffer," + far + "(" + far + "/0/1)) read err: read after end of file\n";
    const Case cases[] = {
        {"straddling the end", end - 100, 4096, 100, partial_log.c_str()},
        {"exactly at the end", end, 512, -1, end_log.c_str()},
        {"far beyond the end", end + 1048576, 4096, -1, far_log.c_str()},
    };
    DiskPtr disk(open_ewf_image(require_image("plain").c_str(), nullptr, 0));
    ASSERT_NE(disk, nullptr);
    for (const Case &c : cases) {
        std::vector<uint8_t> buf(c.count, 0xCC);
        LogCapture log;
        int got = disk->pread(disk.get(), buf.data(), c.count, c.offset);
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
        size_t valid = got > 0 ? static_cast<size_t>(got) : 0;
        if (valid > 0) {
            EXPECT_TRUE(memcmp(buf.data(), raw().data() + c.offset, valid) == 0) << c.name;
        }
        for (size_t i = valid; i < buf.size(); i++) {
            if (buf[i] != 0) {
                ADD_FAILURE() << c.name << ": stale byte at " << i << " behind " << valid
                              << " bytes read";
                break;
            }
        }
        std::vector<uint8_t> buf2(c.count, 0xCC);
        EXPECT_EQ(disk->pread_buffer(disk.get(), buf2.data(), c.count, c.offset), nullptr)
            << c.name;
    }
}

TEST_F(EwfImageTest, WritesAreRefusedAndTheImageStaysUnchanged)
{
    for (const ImageKind &kind : kImages) {
        std::string path = require_image(kind.name);
        const std::string before = rvtest::sha256_of(path);
        // Asking for read-write does not make the image writable.
        for (int mode : {0, static_cast<int>(DISK_MODE_READ_WRITE)}) {
            const std::string label = std::string(kind.name) + " mode " + std::to_string(mode);
            DiskPtr disk(open_ewf_image(path.c_str(), nullptr, mode));
            ASSERT_NE(disk, nullptr) << label;
            EXPECT_EQ(disk->access_mode, 0) << label;
            std::vector<uint8_t> zeros(2 * kind.sector_size, 0);
            LogCapture log;
            EXPECT_EQ(disk->pwrite(disk.get(), zeros.data(), zeros.size(), 2 * kind.sector_size),
                      -1)
                << label;
            EXPECT_EQ(log.text(), "fewf_nopwrite(xx,2,buffer,2(2/0/1)) write refused\n") << label;
            EXPECT_EQ(disk->pwrite(disk.get(), zeros.data(), 1, 0), -1) << label;
            errno = 0;
            EXPECT_EQ(disk->sync(disk.get()), -1) << label;
            EXPECT_EQ(errno, EINVAL) << label;
            expect_reads_like_raw(disk.get(), raw(), 0, 3 * kind.sector_size, label);
        }
        EXPECT_EQ(rvtest::sha256_of(path), before) << kind.name;
    }
}

TEST_F(EwfImageTest, DescriptionsNameTheImageSizeAndReadOnlyMark)
{
    struct Case {
        const char *image;
        int mode;
        const char *long_tail;  // after "Image <path> - "
        const char *short_tail; // after "Image <path> - "
    };
    // 3158016 bytes: 3158 KB / 3084 KiB; 6168 sectors of 512, 771 of 4096.
    const Case cases[] = {
        {"plain", 0, "3158 KB / 3084 KiB - CHS 6168 1 1 (RO)", "3158 KB / 3084 KiB (RO)"},
        {"sector4k", 0, "3158 KB / 3084 KiB - CHS 771 1 1 (RO)", "3158 KB / 3084 KiB (RO)"},
        // The record is read-only whatever the caller asked for, and says so.
        {"plain", DISK_MODE_READ_WRITE, "3158 KB / 3084 KiB - CHS 6168 1 1 (RO)",
         "3158 KB / 3084 KiB (RO)"},
    };
    for (const Case &c : cases) {
        const std::string label = std::string(c.image) + " mode " + std::to_string(c.mode);
        std::string path = require_image(c.image);
        DiskPtr disk(open_ewf_image(path.c_str(), nullptr, c.mode));
        ASSERT_NE(disk, nullptr) << label;
        const char *text = disk->description(disk.get());
        EXPECT_EQ(text, disk->long_text) << label;
        EXPECT_EQ(std::string(text), rvtest::field_holds("Image " + path + " - " + c.long_tail, sizeof disk->long_text))
            << label;
        const char *short_text = disk->description_short(disk.get());
        EXPECT_EQ(short_text, disk->short_text) << label;
        EXPECT_EQ(std::string(short_text),
                  rvtest::field_holds("Image " + path + " - " + c.short_tail, sizeof disk->short_text))
            << label;
    }
}

TEST_F(EwfImageTest, LongPathsAreCutToTheTextFields)
{
    // A folder name long enough to push both texts past their 128 bytes.
    const std::string folder = sDir->file(std::string(150, 'd'));
    ASSERT_EQ(rvtest::run("mkdir -p '" + folder + "'"), 0);
    const std::string path = folder + "/long.E01";
    ASSERT_EQ(rvtest::run("cp '" + require_image("plain") + "' '" + path + "'"), 0);
    DiskPtr disk(open_ewf_image(path.c_str(), nullptr, 0));
    ASSERT_NE(disk, nullptr);
    const std::string full = "Image " + path + " - 3158 KB / 3084 KiB - CHS 6168 1 1 (RO)";
    EXPECT_EQ(std::string(disk->description(disk.get())), full.substr(0, 127));
    const std::string full_short = "Image " + path + " - 3158 KB / 3084 KiB (RO)";
    EXPECT_EQ(std::string(disk->description_short(disk.get())), full_short.substr(0, 127));
    expect_reads_like_raw(disk.get(), raw(), 1000, 5000, "long path");
}

TEST_F(EwfImageTest, PathsThatAreNoImageGiveNull)
{
    rvtest::write_file(sDir->file("raw-named.E01"), raw());
    rvtest::write_file(sDir->file("empty.E01"), {});
    rvtest::write_file(sDir->file("plain.raw"), raw());
    // A real image under a name libewf does not take as a first segment.
    ASSERT_EQ(rvtest::run("cp '" + require_image("plain") + "' '" + sDir->file("image.img") + "'"),
              0);
    struct Case {
        const char *name;
        std::string path;
        std::string log;
    };
    const Case cases[] = {
        {"missing file", sDir->file("missing.E01"),
         "libewf_handle_open(" + sDir->file("missing.E01") + ") failed\n"},
        {"raw bytes named .E01", sDir->file("raw-named.E01"),
         "libewf_handle_open(" + sDir->file("raw-named.E01") + ") failed\n"},
        {"empty .E01", sDir->file("empty.E01"),
         "libewf_handle_open(" + sDir->file("empty.E01") + ") failed\n"},
        {"raw file", sDir->file("plain.raw"), "libewf_glob failed\n"},
        {"image under .img", sDir->file("image.img"), "libewf_glob failed\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        disk_record *disk = open_ewf_image(c.path.c_str(), nullptr, 0);
        EXPECT_EQ(disk, nullptr) << c.name;
        if (disk)
            disk_record_free(disk);
        EXPECT_EQ(log.text(), c.log) << c.name;
    }
}

TEST_F(EwfImageTest, DamagedImagesNeverLeaveStaleBytes)
{
    const std::vector<uint8_t> whole = rvtest::read_file(require_image("deflate"));
    ASSERT_GT(whole.size(), 200000u);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> flipped = whole;
    for (size_t i = 100000; i < 100000 + 4096; i++)
        flipped[i] ^= 0x5A;
    const Case cases[] = {
        {"cut after 4 KiB", std::vector<uint8_t>(whole.begin(), whole.begin() + 4096)},
        {"cut in the middle", std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2)},
        {"chunk data flipped", flipped},
    };
    const uint64_t offsets[] = {0, 32768, 1000000, 2000000, kRawSize - 512};
    for (const Case &c : cases) {
        const std::string path = sDir->file(std::string("damaged-") + c.name + ".E01");
        rvtest::write_file(path, c.bytes);
        DiskPtr disk(open_ewf_image(path.c_str(), nullptr, 0));
        if (!disk)
            continue; // refusing a damaged image is as good as reading it
        for (uint64_t offset : offsets) {
            std::vector<uint8_t> buf(8192, 0xCC);
            int got = disk->pread(disk.get(), buf.data(), buf.size(), offset);
            EXPECT_GE(got, -1) << c.name << " at " << offset;
            EXPECT_LE(got, static_cast<int>(buf.size())) << c.name << " at " << offset;
            for (size_t i = got > 0 ? static_cast<size_t>(got) : 0; i < buf.size(); i++) {
                if (buf[i] != 0) {
                    ADD_FAILURE() << c.name << " at " << offset << ": stale byte at " << i;
                    break;
                }
            }
        }
    }
}

// The file offset of the first section descriptor of type in a segment
// file, found by its type field; npos when there is none.
size_t section_at(const std::vector<uint8_t> &segment, const std::string &type)
{
    const std::string bytes(segment.begin(), segment.end());
    return bytes.find(type + std::string(16 - type.size(), '\0'));
}

// The entries the "table" sections of a segment file list, their "table2"
// copies left out.
uint64_t listed_chunks(const std::vector<uint8_t> &segment)
{
    const std::string bytes(segment.begin(), segment.end());
    const std::string table("table" + std::string(11, '\0'));
    uint64_t chunks = 0;
    for (size_t at = 0; (at = bytes.find(table, at)) != std::string::npos; at++)
        if (at + 76 + 4 <= segment.size())
            chunks += segment[at + 76] | segment[at + 77] << 8 | segment[at + 78] << 16 |
                      static_cast<uint32_t>(segment[at + 79]) << 24;
    return chunks;
}

// An image of kRawSize bytes whose first held bytes are there: it keeps its
// size; read whole several times, straight from the image, the held bytes
// are as written, zeros behind them, and the count stops at the cut, with
// nothing kept of the reads past what the first kept (libewf keeps each
// zero chunk it makes up: the heap would grow with every read). Through the
// read cache, as every scan reads, the missing sectors are named like any
// unreadable ones.
void expect_held_then_unreadable(DiskPtr disk, const std::vector<uint8_t> &raw, uint64_t held)
{
    const uint32_t sector = 512, kSectors = kRawSize / sector;
    const uint64_t first_missing = held / sector;
    EXPECT_EQ(disk->real_size, kRawSize);
    EXPECT_EQ(std::min<uint64_t>(ewf_image_held_bytes(disk.get()), disk->real_size), held);
    // What reaches libewf ends where the held chunks do.
    static uint64_t asked_to;
    asked_to = 0;
    ewf_set_read_watch([](const disk_record *, uint64_t offset, uint32_t count) {
        asked_to = std::max(asked_to, offset + count);
    });
    const uint32_t piece = 65536;
    std::vector<uint8_t> buf(piece);
    size_t heap_after_first = 0;
    for (int round = 0; round < 4; round++) {
        for (uint64_t at = 0; at < kRawSize; at += piece) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, kRawSize - at));
            std::fill(buf.begin(), buf.end(), 0xCC);
            const int got = disk->pread(disk.get(), buf.data(), n, at);
            const uint64_t good = at >= held ? 0 : std::min<uint64_t>(n, held - at);
            ASSERT_EQ(got, good == 0 ? -1 : static_cast<int>(good)) << "at " << at;
            ASSERT_TRUE(memcmp(buf.data(), raw.data() + at, good) == 0) << "at " << at;
            ASSERT_TRUE(std::all_of(buf.begin() + good, buf.begin() + n, [](uint8_t b) { return b == 0; }))
                << "at " << at;
        }
        if (round == 0)
            heap_after_first = rvtest::heap_in_use();
    }
    EXPECT_LE(rvtest::heap_in_use(), heap_after_first + 64 * 1024);
    ewf_set_read_watch(nullptr);
    EXPECT_EQ(asked_to, held);

    disk_record *cache = new_disk_cache(disk.release(), DISK_MODE_READ_AHEAD_32K);
    for (uint64_t at = 0; at < kRawSize; at += piece)
        cache->pread(cache, buf.data(), static_cast<uint32_t>(std::min<uint64_t>(piece, kRawSize - at)), at);
    char text[256];
    EXPECT_EQ(disk_cache_unreadable_text(cache, text, sizeof text), kSectors - first_missing);
    EXPECT_EQ(std::string(text), held == kRawSize ? std::string()
                                                  : "扇区" + std::to_string(first_missing) + "-" +
                                                        std::to_string(kSectors - 1));
    disk_record_free(cache);
}

// An acquisition that stopped: the last segment file cut short, those
// behind it never written. The image keeps its size; the chunks whose
// table is whole in the files read back, and every sector behind them is
// told unreadable, never made up as zeros by libewf (which keeps each zero
// chunk it makes: the heap would grow with every read of the image).
TEST_F(EwfImageTest, ImagesCutShortTellTheirMissingSectorsAndCostNoMemoryPerRead)
{
    struct Case {
        const char *name;
        const char *image;
        int whole;          // segment files kept whole, from .E01
        const char *cut_in; // the next one cut inside its first section of this type; nullptr: in half
        bool table_kept;    // the cut one's table is whole
    };
    const Case cases[] = {
        {"one segment cut in half", "plain", 0, nullptr, false},
        {"one segment cut in its table", "deflate", 0, "table", false},
        {"one segment cut in its table's copy", "deflate", 0, "table2", true},
        {"third segment cut in half", "segments", 2, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = sDir->file(std::string("cut-") + c.image + (c.cut_in ? c.cut_in : ""));
        ASSERT_EQ(rvtest::run("mkdir -p '" + folder + "'"), 0);
        const std::string source = require_image(c.image);
        const std::string stem = source.substr(0, source.size() - 2);
        uint64_t held_chunks = 0;
        for (int n = 1; n <= c.whole + 1; n++) {
            const std::string name = "image.E0" + std::to_string(n);
            std::vector<uint8_t> bytes = rvtest::read_file(stem + "0" + std::to_string(n));
            ASSERT_FALSE(bytes.empty()) << name;
            if (n <= c.whole || c.table_kept)
                held_chunks += listed_chunks(bytes);
            if (n > c.whole) {
                const size_t section = c.cut_in ? section_at(bytes, c.cut_in) : 0;
                ASSERT_NE(section, std::string::npos) << name << " holds no " << c.cut_in;
                const size_t at = c.cut_in ? section + 76 + 40 : bytes.size() / 2;
                ASSERT_LT(at, bytes.size());
                bytes.resize(at);
            }
            rvtest::write_file(folder + "/" + name, bytes);
        }
        const uint64_t held = std::min<uint64_t>(held_chunks * 32768, kRawSize);

        DiskPtr disk(open_ewf_image((folder + "/image.E01").c_str(), nullptr, 0));
        ASSERT_NE(disk, nullptr);
        expect_held_then_unreadable(std::move(disk), raw(), held);
    }
}

TEST_F(EwfImageTest, PlainFileBackEndHandsImagesOver)
{
    for (const char *name : {"plain", "segments", "sector4k"}) {
        std::string path = require_image(name);
        for (int mode : {0, static_cast<int>(DISK_MODE_READ_WRITE)}) {
            const std::string label = std::string(name) + " mode " + std::to_string(mode);
            DiskPtr disk(file_test_availability(path.c_str(), 0, nullptr, mode));
            ASSERT_NE(disk, nullptr) << label;
            EXPECT_EQ(disk->real_size, kRawSize) << label;
            EXPECT_EQ(disk->access_mode, 0) << label;
            EXPECT_EQ(std::string(disk->description(disk.get())).rfind("Image " + path + " - ", 0),
                      0u)
                << label << ": " << disk->long_text;
            expect_reads_like_raw(disk.get(), raw(), 0, 512, label);
            expect_reads_like_raw(disk.get(), raw(), 777, 65536, label);
            expect_reads_like_raw(disk.get(), raw(), 0, static_cast<uint32_t>(kRawSize), label);
            std::vector<uint8_t> zeros(512, 0);
            EXPECT_EQ(disk->pwrite(disk.get(), zeros.data(), 512, 0), -1) << label;
        }
    }
}

// EnCase 2 segments hold at most 16375 chunks in a table, and a segment file
// of more chunks holds several "sectors" and "table" sections: 8 KiB chunks
// of 136 MiB, mostly holes, make two. Each table's chunks are checked
// against its own sectors section, and every byte reads back.
TEST_F(EwfImageTest, SegmentsOfSeveralTablesReadBackWhole)
{
    const uint64_t size = 136ull << 20, group = 16375ull * 8192;
    const std::string source = sDir->file("tables.raw");
    rvtest::write_file(source, {});
    ASSERT_EQ(truncate(source.c_str(), static_cast<off_t>(size)), 0);
    FILE *file = fopen(source.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    // A pattern at the start, across the first table's end and at the end.
    for (uint64_t at : {uint64_t(0), group - 70000, size - 100000}) {
        const std::vector<uint8_t> bytes = rvtest::pattern_bytes(100000, static_cast<unsigned>(at));
        ASSERT_EQ(fseeko(file, static_cast<off_t>(at), SEEK_SET), 0);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    }
    ASSERT_EQ(fclose(file), 0);
    ASSERT_EQ(rvtest::run("ewfacquire -u -q -f encase2 -c deflate:fast -b 16 -t '" + sDir->file("tables") + "' '" +
                          source + "' >/dev/null 2>&1"),
              0);
    const std::vector<uint8_t> bytes = rvtest::read_file(sDir->file("tables.E01"));
    const std::string image(bytes.begin(), bytes.end());
    size_t tables = 0;
    for (size_t at = 0; (at = image.find(std::string("table\0", 6), at)) != std::string::npos; at++)
        tables++;
    EXPECT_GE(tables, 2u) << "ewfacquire wrote fewer tables than its limit makes";
    DiskPtr disk(open_ewf_image(sDir->file("tables.E01").c_str(), nullptr, 0));
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->real_size, size);
    FILE *raw = fopen(source.c_str(), "rb");
    ASSERT_NE(raw, nullptr);
    std::vector<uint8_t> expected(1 << 20), got(1 << 20);
    for (uint64_t at = 0; at < size; at += expected.size()) {
        ASSERT_EQ(fread(expected.data(), 1, expected.size(), raw), expected.size());
        ASSERT_EQ(disk->pread(disk.get(), got.data(), static_cast<uint32_t>(got.size()), at),
                  static_cast<int>(got.size()));
        ASSERT_TRUE(got == expected) << "at " << at;
    }
    fclose(raw);
}

// An acquisition whose last segment files went astray: the files found end
// in a "next" section. The image keeps the size its header records; the
// chunks of the files found read back, every sector behind them is told
// unreadable, and the log and the record name the files missing.
TEST_F(EwfImageTest, ImagesMissingTheirLastSegmentFilesKeepTheirSizeAndNameTheFiles)
{
    // Of the four, the ones found from .E01; the log names the rest.
    const int kept_counts[] = {3, 2, 1};
    const std::string source = require_image("segments");
    const std::string stem = source.substr(0, source.size() - 2);
    ASSERT_FALSE(rvtest::read_file(stem + "04").empty()) << "ewfacquire made fewer than four segment files";
    ASSERT_TRUE(rvtest::read_file(stem + "05").empty()) << "ewfacquire made more than four segment files";
    {
        DiskPtr whole(open_ewf_image(source.c_str(), nullptr, 0));
        ASSERT_NE(whole, nullptr);
        EXPECT_EQ(ewf_image_missing_segments(whole.get()), nullptr) << "all four found";
    }
    for (const int kept : kept_counts) {
        SCOPED_TRACE(std::to_string(kept) + " of 4 segment files found");
        const std::string folder = sDir->file("missing-" + std::to_string(kept));
        ASSERT_EQ(rvtest::run("mkdir -p '" + folder + "'"), 0);
        uint64_t held_chunks = 0;
        for (int n = 1; n <= kept; n++) {
            const std::vector<uint8_t> bytes = rvtest::read_file(stem + "0" + std::to_string(n));
            held_chunks += listed_chunks(bytes);
            rvtest::write_file(folder + "/image.E0" + std::to_string(n), bytes);
        }
        LogCapture log;
        DiskPtr disk(open_ewf_image((folder + "/image.E01").c_str(), nullptr, 0));
        ASSERT_NE(disk, nullptr);
        const std::string first = folder + "/image.E0" + std::to_string(kept + 1);
        const std::string missing = kept == 3 ? "segment file " + first + " missing\n"
                                              : "segment files " + first + " to " + folder + "/image.E04 missing\n";
        EXPECT_NE(log.text().find(folder + "/image.E01: " + missing), std::string::npos) << log.text();
        // The record names them too, for the user.
        const char *named = ewf_image_missing_segments(disk.get());
        EXPECT_EQ(std::string(named != nullptr ? named : "(none)"),
                  kept == 3 ? "image.E04" : "image.E0" + std::to_string(kept + 1) + "-image.E04");
        expect_held_then_unreadable(std::move(disk), raw(), held_chunks * 32768);
    }
}

} // namespace
