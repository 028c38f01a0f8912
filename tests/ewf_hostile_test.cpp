// EWF images whose header lies: an E01 written by ewfacquire of an 8 MiB FAT
// volume holding one JPEG, its volume and data sections then rewritten to
// claim more sectors (chunk count agreeing, checksums mended) or odd bytes
// per sector. What is walked and shown is what the chunks hold, the JPEG
// still comes back, and an odd sector size is refused with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "disklayer/image/disk_ewf.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/ewf_segment.h"
#include "disklayer/image/open_failures.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "tests/support/driver_support.h"
#include "tests/support/test_support.h"

// libewf 20140813 never frees, when it refuses an image (a sector size that
// does not divide its chunks), a chunk-list element it made; keep that
// library leak from failing the sanitizer build.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libmfdata_list_element_initialize\n";
}

namespace {

const uint64_t kVolumeSize = 8 << 20;

uint32_t adler32(const uint8_t *data, size_t size)
{
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < size; i++) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void put32(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get64(const std::vector<uint8_t> &bytes, size_t at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | bytes[at + i];
    return value;
}

const size_t kVolumeChecksumAt = 1048;

const size_t kDescriptor = 76;

// Calls visit(type, at) for each section of the E01's chain (at: the
// section's data), in the order of the chain.
template <class Visit>
void walk_sections(const std::vector<uint8_t> &image, Visit visit)
{
    for (size_t offset = 13; offset + kDescriptor <= image.size();) {
        const char *name = reinterpret_cast<const char *>(&image[offset]);
        const std::string type(name, strnlen(name, 16));
        const uint64_t next = get64(image, offset + 16);
        visit(type, offset + kDescriptor);
        if (type == "done" || type == "next" || next <= offset)
            break;
        offset = static_cast<size_t>(next);
    }
}

// The E01 with edit(image, at) applied to every volume and data section (at:
// the section's data) and the sections' checksums mended. Empty when no such
// section was found.
template <class Edit>
std::vector<uint8_t> rewrite_volumes(std::vector<uint8_t> image, Edit edit)
{
    size_t rewritten = 0;
    walk_sections(image, [&](const std::string &type, size_t v) {
        if ((type == "volume" || type == "data") && v + kVolumeChecksumAt + 4 <= image.size()) {
            edit(image, v);
            put32(image, v + kVolumeChecksumAt, adler32(&image[v], kVolumeChecksumAt));
            rewritten++;
        }
    });
    return rewritten > 0 ? image : std::vector<uint8_t>();
}

// The E01 made to claim media bytes at bytes_per_sector: sector and chunk
// counts agree with the claim.
std::vector<uint8_t> claim(const std::vector<uint8_t> &image, uint64_t media, uint32_t bytes_per_sector)
{
    return rewrite_volumes(image, [&](std::vector<uint8_t> &bytes, size_t v) {
        // Chunks keep their bytes where the sector size divides them.
        uint32_t per_chunk = bytes[v + 8] | bytes[v + 9] << 8 | bytes[v + 10] << 16 | bytes[v + 11] << 24;
        const uint32_t chunk = per_chunk * 512;
        if (chunk % bytes_per_sector == 0)
            per_chunk = chunk / bytes_per_sector;
        put32(bytes, v + 8, per_chunk);
        const uint64_t sectors = media / bytes_per_sector;
        put32(bytes, v + 4, static_cast<uint32_t>((sectors + per_chunk - 1) / per_chunk));
        put32(bytes, v + 12, bytes_per_sector);
        put32(bytes, v + 16, static_cast<uint32_t>(sectors));
        put32(bytes, v + 20, static_cast<uint32_t>(sectors >> 32));
    });
}

// The E01 made to claim sectors_per_chunk, nothing else changed.
std::vector<uint8_t> claim_chunks(const std::vector<uint8_t> &image, uint32_t sectors_per_chunk)
{
    return rewrite_volumes(image,
                           [&](std::vector<uint8_t> &bytes, size_t v) { put32(bytes, v + 8, sectors_per_chunk); });
}

const size_t kTableHeader = 24;
const uint32_t kChunk = 32768; // the whole image's chunks: ewfacquire's 64 sectors of 512 bytes

uint32_t get32(const std::vector<uint8_t> &bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The offset of entry n of the table whose data is at table.
size_t table_entry(size_t table, uint32_t n)
{
    return table + kTableHeader + 4 * n;
}

// The E01 with edit(image, at, type) applied to every "table" and "table2"
// section (at: the section's data) and the checksum behind the entries
// mended, so that libewf takes the table as written. Empty when no table
// was found.
template <class Edit>
std::vector<uint8_t> rewrite_tables(std::vector<uint8_t> image, Edit edit)
{
    size_t rewritten = 0;
    walk_sections(image, [&](const std::string &type, size_t t) {
        if ((type == "table" || type == "table2") && t + kTableHeader <= image.size()) {
            edit(image, t, type);
            const size_t entries = t + kTableHeader, count = get32(image, t);
            if (entries + 4 * count + 4 <= image.size())
                put32(image, entries + 4 * count, adler32(&image[entries], 4 * count));
            rewritten++;
        }
    });
    return rewritten > 0 ? image : std::vector<uint8_t>();
}

class HostileEwfTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char *tool : {"ewfacquire", "mkfs.vfat", "mcopy", "cjpeg"})
            if (!rvtest::have_tool(tool)) {
                sMissing = tool;
                return;
            }
        sDir = new rvtest::TempDir();
        sJpeg = new std::vector<uint8_t>(drivertest::make_jpeg(sDir->path(), 160, 120, 7));
        const std::string volume = sDir->file("fat.img");
        rvtest::write_file(sDir->file("photo.jpg"), *sJpeg);
        rvtest::write_file(volume, std::vector<uint8_t>(kVolumeSize, 0));
        rvtest::run("mkfs.vfat -n HOSTILE '" + volume + "' >/dev/null");
        rvtest::run("mcopy -i '" + volume + "' '" + sDir->file("photo.jpg") + "' ::PHOTO.JPG");
        rvtest::run("ewfacquire -u -q -c none -t '" + sDir->file("whole") + "' '" + volume + "' >/dev/null 2>&1");
        sWhole = new std::vector<uint8_t>(rvtest::read_file(sDir->file("whole.E01")));
    }
    static void TearDownTestSuite()
    {
        delete sDir;
        delete sJpeg;
        delete sWhole;
        sDir = nullptr;
        sJpeg = nullptr;
        sWhole = nullptr;
    }
    void SetUp() override
    {
        if (sMissing != nullptr)
            GTEST_SKIP() << sMissing << " is not installed";
        ASSERT_FALSE(sJpeg->empty()) << "cjpeg made no picture";
        ASSERT_FALSE(sWhole->empty()) << "ewfacquire made no image";
    }

    // The image claiming media bytes at bytes_per_sector, written as name.E01.
    static std::string variant(const std::string &name, uint64_t media, uint32_t bytes_per_sector)
    {
        const std::vector<uint8_t> bytes = claim(*sWhole, media, bytes_per_sector);
        EXPECT_FALSE(bytes.empty()) << "no volume section in the image";
        const std::string path = sDir->file(name + ".E01");
        rvtest::write_file(path, bytes);
        return path;
    }

    static const char *sMissing;
    static rvtest::TempDir *sDir;
    static std::vector<uint8_t> *sJpeg;
    static std::vector<uint8_t> *sWhole;
};

const char *HostileEwfTest::sMissing = nullptr;
rvtest::TempDir *HostileEwfTest::sDir = nullptr;
std::vector<uint8_t> *HostileEwfTest::sJpeg = nullptr;
std::vector<uint8_t> *HostileEwfTest::sWhole = nullptr;

// The image opened, no failure was noted, and it reads back as volume.
void expect_reads_whole(disk_record *record, const std::vector<uint8_t> &volume)
{
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(open_failure_count(), 0u);
    std::vector<uint8_t> read(volume.size());
    EXPECT_EQ(record->pread(record, read.data(), static_cast<uint32_t>(read.size()), 0), static_cast<int>(read.size()));
    EXPECT_TRUE(read == volume);
    disk_record_free(record);
}

// The image gave no record, and its path is noted with reason for the
// device page.
void expect_refused(disk_record *record, const std::string &path, const std::string &reason)
{
    EXPECT_EQ(record, nullptr);
    if (record != nullptr)
        disk_record_free(record);
    char noted_path[4096] = "", noted_reason[256] = "";
    ASSERT_EQ(open_failure_count(), 1u);
    ASSERT_EQ(open_failure_get(0, noted_path, sizeof noted_path, noted_reason, sizeof noted_reason), 0);
    EXPECT_EQ(std::string(noted_path), path);
    EXPECT_EQ(std::string(noted_reason), reason);
}

// Whether deep recovery of the whole disk finds a file holding the JPEG.
bool deep_recovery_finds(RVDisk *disk, const std::vector<uint8_t> &jpeg)
{
    RVDirTreeList results;
    RVPartition none;
    ScanDeepRecovery(results, none, disk, true);
    if (results.empty())
        return false;
    for (const auto &entry : drivertest::nodes_by_path(*results.back()))
        if (!entry.second->IsDirectory && drivertest::contents(*entry.second) == jpeg)
            return true;
    return false;
}

TEST_F(HostileEwfTest, WhatIsWalkedAndShownIsWhatTheChunksHold)
{
    struct Case {
        const char *name;
        uint64_t claimed;
    };
    const Case cases[] = {
        {"whole", kVolumeSize},
        {"claims-256MiB", 256ull << 20},
        {"claims-1GiB", 1ull << 30},
        {"claims-2TiB", 2ull << 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = variant(c.name, c.claimed, 512);
        // Checked before any walk: a claim taken as it stands would walk
        // (and, through libewf's made-up chunks, allocate) the claimed size.
        disk_record *record = open_ewf_image(path.c_str(), nullptr, 0);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->real_size, kVolumeSize);
        EXPECT_EQ(record->shown_size, kVolumeSize);
        std::vector<uint8_t> buffer(4096, 0xCC);
        EXPECT_EQ(record->pread(record, buffer.data(), 4096, kVolumeSize - 2048), 2048);
        EXPECT_EQ(record->pread(record, buffer.data(), 4096, std::max(c.claimed / 2, kVolumeSize)), -1);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), std::vector<uint8_t>(4096, 0));
        disk_record_free(record);

        boost::shared_ptr<RVDisk> disk = drivertest::open_disk(path);
        ASSERT_TRUE(disk);
        ASSERT_EQ(disk->mpDiskRecord->real_size, kVolumeSize);
        EXPECT_TRUE(deep_recovery_finds(disk.get(), *sJpeg));
        const std::list<boost::shared_ptr<RVPartition>> found = disk->SearchPartitions();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.front()->mpPart->part_offset, 0u);
        EXPECT_TRUE(found.front()->IsFAT());
    }
}

// Split into 1 MiB segment files, the volume section of the first and the
// data copy of every segment claiming 2 TiB: the claim is corrected in each
// and every byte of the volume reads back.
TEST_F(HostileEwfTest, SegmentedImageReadsWhatItsSegmentsHold)
{
    const std::string base = sDir->file("split");
    ASSERT_EQ(rvtest::run("ewfacquire -u -q -c none -S 1048576 -t '" + base + "' '" + sDir->file("fat.img") +
                          "' >/dev/null 2>&1"),
              0);
    int segments = 0, rewritten = 0;
    for (int n = 1; n < 100; n++, segments++) {
        char name[16];
        snprintf(name, sizeof name, ".E%02d", n);
        const std::vector<uint8_t> bytes = rvtest::read_file(base + name);
        if (bytes.empty())
            break;
        const std::vector<uint8_t> claimed = claim(bytes, 2ull << 40, 512);
        if (!claimed.empty()) {
            rvtest::write_file(base + name, claimed);
            rewritten++;
        }
    }
    ASSERT_GT(segments, 2);
    ASSERT_EQ(rewritten, segments) << "each segment holds a volume or data section";
    disk_record *record = open_ewf_image((base + ".E01").c_str(), nullptr, 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->real_size, kVolumeSize);
    const std::vector<uint8_t> volume = rvtest::read_file(sDir->file("fat.img"));
    std::vector<uint8_t> read(kVolumeSize, 0xCC);
    EXPECT_EQ(record->pread(record, read.data(), static_cast<uint32_t>(kVolumeSize), 0),
              static_cast<int>(kVolumeSize));
    EXPECT_TRUE(read == volume);
    disk_record_free(record);
}

TEST_F(HostileEwfTest, OddSectorSizesAreRefusedWithTheirReason)
{
    // libewf itself refuses some sizes; the reason is then that the image
    // does not open.
    enum Outcome { TAKEN, REFUSED, LIBEWF_REFUSES };
    struct Case {
        uint32_t bytes_per_sector;
        Outcome outcome;
    };
    const Case cases[] = {{1, REFUSED},     {7, REFUSED},  {256, REFUSED}, {8192, REFUSED}, {1536, LIBEWF_REFUSES},
                          {1024, TAKEN}, {2048, TAKEN}, {4096, TAKEN}};
    for (const Case &c : cases) {
        const std::string name = "bps" + std::to_string(c.bytes_per_sector);
        SCOPED_TRACE(name);
        const std::string path = variant(name, kVolumeSize, c.bytes_per_sector);
        open_failures_clear();
        rvtest::CapturedLog log;
        disk_record *record = open_ewf_image(path.c_str(), nullptr, 0);
        char noted_path[4096] = "";
        char reason[256] = "";
        if (c.outcome == TAKEN) {
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->sector_size, c.bytes_per_sector);
            EXPECT_EQ(record->real_size, kVolumeSize);
            EXPECT_EQ(open_failure_count(), 0u);
            disk_record_free(record);
            continue;
        }
        EXPECT_EQ(record, nullptr);
        if (record != nullptr)
            disk_record_free(record);
        const std::string size = std::to_string(c.bytes_per_sector);
        const std::string logged = c.outcome == REFUSED
                                       ? path + ": " + size + " bytes per sector, not a power of two from 512 to 4096"
                                       : "libewf_handle_open(" + path + ") failed";
        EXPECT_NE(log.text().find(logged), std::string::npos) << log.text();
        ASSERT_EQ(open_failure_count(), 1u);
        ASSERT_EQ(open_failure_get(0, noted_path, sizeof noted_path, reason, sizeof reason), 0);
        EXPECT_EQ(std::string(noted_path), path);
        EXPECT_EQ(std::string(reason), c.outcome == REFUSED ? "每扇区" + size + "字节，只支持512至4096之间2的幂"
                                                            : std::string("EWF映像已损坏或不完整，无法打开"));
    }
    // Through the device list: the image is no disk, and its reason is kept
    // for the device page.
    const std::string path = sDir->file("bps7.E01");
    EXPECT_FALSE(drivertest::open_disk(path));
    char noted_path[4096] = "";
    ASSERT_EQ(open_failure_count(), 1u);
    ASSERT_EQ(open_failure_get(0, noted_path, sizeof noted_path, nullptr, 0), 0);
    EXPECT_EQ(std::string(noted_path), path);
    // The next enumeration starts afresh.
    EXPECT_TRUE(drivertest::open_disk(sDir->file("whole.E01")));
    EXPECT_EQ(open_failure_count(), 0u);
}

// A header claiming chunks bigger than EWF writers make (libewf would
// allocate a whole chunk, up to gigabytes, on the first read) is refused
// with its reason when the image is opened, before any read; images that
// ewfacquire writes with its largest chunks open and read back whole.
TEST_F(HostileEwfTest, HugeChunksAreRefusedWithTheirReason)
{
    struct Case {
        uint32_t bytes_per_sector, sectors_per_chunk;
        bool acquired; // written so by ewfacquire, else 512-byte sectors and a header rewritten to claim it
    };
    const Case cases[] = {
        {512, 64, true},     {512, 32768, true},     {4096, 32768, true},   {512, 32769, false},
        {512, 65536, false}, {512, 4194304, false} /* 2 GiB chunks */,
    };
    const std::vector<uint8_t> volume = rvtest::read_file(sDir->file("fat.img"));
    for (const Case &c : cases) {
        const std::string name = "chunk" + std::to_string(c.bytes_per_sector) + "x" + std::to_string(c.sectors_per_chunk);
        SCOPED_TRACE(name);
        const std::string path = sDir->file(name + ".E01");
        if (c.acquired)
            ASSERT_EQ(rvtest::run("ewfacquire -u -q -c none -b " + std::to_string(c.sectors_per_chunk) + " -P " +
                                  std::to_string(c.bytes_per_sector) + " -t '" + sDir->file(name) + "' '" +
                                  sDir->file("fat.img") + "' >/dev/null 2>&1"),
                      0);
        else
            rvtest::write_file(path, claim_chunks(*sWhole, c.sectors_per_chunk));
        open_failures_clear();
        rvtest::CapturedLog log;
        disk_record *record = open_ewf_image(path.c_str(), nullptr, 0);
        if (c.acquired) {
            expect_reads_whole(record, volume);
            continue;
        }
        const std::string bytes = std::to_string(static_cast<uint64_t>(c.sectors_per_chunk) * 512);
        EXPECT_NE(log.text().find(path + ": chunks of " + std::to_string(c.sectors_per_chunk) + " sectors (" + bytes +
                                  " bytes), more than the 32768 sectors EWF writers make"),
                  std::string::npos)
            << log.text();
        expect_refused(record, path,
                       "每块" + std::to_string(c.sectors_per_chunk) + "扇区（" + bytes + "字节），超过EWF格式的上限32768扇区");
    }
}

// A chunk table whose offsets fall, or leave a chunk more bytes than a chunk
// can store (with its checksum, or compressed: 32791 bytes for 32 KiB) is
// refused with its reason when the image opens, before any read: libewf
// sizes a chunk's buffer from the offsets, up to 4 GiB on the first read. Each case edits the table and its copy unless it says
// otherwise; the fuzz inputs are images found so.
TEST_F(HostileEwfTest, BrokenChunkTablesAreRefusedWithTheirReason)
{
    struct Case {
        const char *name;
        const char *input; // a fuzz input, else the whole image edited
        void (*edit)(std::vector<uint8_t> &bytes, size_t table, const std::string &type);
        const char *logged; // after "<path>: ", nullptr: the image opens
    };
    const Case cases[] = {
        {"whole", nullptr, [](std::vector<uint8_t> &, size_t, const std::string &) {}, nullptr},
        // Chunk 9 ends where it starts.
        {"falling", nullptr,
         [](std::vector<uint8_t> &b, size_t t, const std::string &) {
             put32(b, table_entry(t, 10), get32(b, table_entry(t, 9)));
         },
         "chunk 9 of the table at * ends before it starts"},
        // Chunk 9 runs into chunk 10's bytes: two chunks long.
        {"chunk-too-long", nullptr,
         [](std::vector<uint8_t> &b, size_t t, const std::string &) {
             put32(b, table_entry(t, 10), get32(b, table_entry(t, 10)) + kChunk + 4);
         },
         "chunk 9 of the table at * stores 65544 bytes, more than the 32791 a chunk of 32768 bytes takes"},
        // The last chunk runs to the table: half a chunk too long.
        {"last-too-long", nullptr,
         [](std::vector<uint8_t> &b, size_t t, const std::string &) {
             put32(b, table_entry(t, 255), get32(b, table_entry(t, 255)) - kChunk / 2);
         },
         "chunk 255 of the table at * stores 49156 bytes, more than the 32791 a chunk of 32768 bytes takes"},
        // Only the copy broken: libewf reads it when the table's checksum fails.
        {"copy-only", nullptr,
         [](std::vector<uint8_t> &b, size_t t, const std::string &type) {
             if (type == "table2")
                 put32(b, table_entry(t, 10), get32(b, table_entry(t, 10)) + kChunk + 4);
         },
         "chunk 9 of the table at * stores 65544 bytes, more than the 32791 a chunk of 32768 bytes takes"},
        {"fuzz-1GiB", "ewf-table-offsets-1GiB.E01", nullptr,
         "chunk 0 of the table at 5391 stores 268435545 bytes, more than the 32791 a chunk of 32768 bytes takes"},
        {"fuzz-2GiB", "ewf-table-offsets-2GiB.E01", nullptr, "chunk 0 of the table at 5395 ends before it starts"},
        {"fuzz-down-4GiB", "ewf-table-offsets-down-4GiB.E01", nullptr,
         "chunk 1 of the table at 5391 ends before it starts"},
    };
    const std::vector<uint8_t> volume = rvtest::read_file(sDir->file("fat.img"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = sDir->file(std::string(c.name) + ".E01");
        if (c.input != nullptr) {
            path = std::string(RV_FUZZ_INPUTS "/image_file/") + c.input;
            ASSERT_FALSE(rvtest::read_file(path).empty()) << path;
        } else {
            const std::vector<uint8_t> edited = rewrite_tables(*sWhole, c.edit);
            ASSERT_FALSE(edited.empty()) << "no table in the image";
            rvtest::write_file(path, edited);
        }
        open_failures_clear();
        rvtest::CapturedLog log;
        disk_record *record = open_ewf_image(path.c_str(), nullptr, 0);
        if (c.logged == nullptr) {
            expect_reads_whole(record, volume);
            continue;
        }
        expect_refused(record, path, "EWF映像的块表已损坏，无法读取");
        // The table's offset stands as "*" where the image is an edited one.
        std::string logged = path + ": " + c.logged + ": image refused";
        const size_t star = logged.find('*');
        const std::string text = log.text();
        if (star == std::string::npos) {
            EXPECT_NE(text.find(logged), std::string::npos) << text;
        } else {
            const size_t head = text.find(logged.substr(0, star));
            EXPECT_TRUE(head != std::string::npos && text.find(logged.substr(star + 1), head) != std::string::npos)
                << text;
        }
    }
    // More entries than the section holds: libewf refuses such an image
    // itself, and the check does not read past the section.
    const std::string path = sDir->file("too-many-entries.E01");
    rvtest::write_file(path, rewrite_tables(*sWhole, [](std::vector<uint8_t> &b, size_t t, const std::string &) {
                           put32(b, t, 258);
                       }));
    ewf_table_fault fault;
    EXPECT_EQ(ewf_check_chunk_tables(path.c_str(), kChunk, &fault), 0);
    EXPECT_EQ(fault.kind, EWF_TABLE_TOO_MANY);
    EXPECT_EQ(fault.entry, 258u);
}

// Sections libewf stops reading at, or whose chunks it loses, though the
// check of the tables cannot walk past them: a chain whose next offset
// turns back, a descriptor whose checksum fails, a table and its copy
// whose entries fail theirs. The image opens at its size; the chunks of
// the tables met whole in front read back, and the rest fails like
// unreadable sectors, never made up by libewf (whose zero chunks are never
// freed: the heap would grow with every read).
TEST_F(HostileEwfTest, ChainsLibewfCannotFollowReadOnlyTheChunksInFront)
{
    struct Case {
        const char *name;
        const char *sections; // edited: these types, each followed by a space
        void (*edit)(std::vector<uint8_t> &bytes, size_t descriptor);
        bool held; // the chunks read back
    };
    auto turn_back = [](std::vector<uint8_t> &b, size_t d) {
        for (int i = 0; i < 8; i++)
            b[d + 16 + i] = i == 0 ? 13 : 0;
        put32(b, d + 72, adler32(&b[d], 72));
    };
    auto entries_sum = [](std::vector<uint8_t> &b, size_t d) { b[table_entry(d + kDescriptor, get32(b, d + kDescriptor))] ^= 0xFF; };
    const Case cases[] = {
        {"sectors turning back", "sectors ", turn_back, false},
        {"table2 turning back", "table2 ", turn_back, true},
        {"table descriptor checksum", "table ", [](std::vector<uint8_t> &b, size_t d) { b[d + 40] ^= 0xFF; }, false},
        // libewf reads the chunks from the copy.
        {"table entries checksum", "table ", entries_sum, true},
        {"table and table2 entries checksums", "table table2 ", entries_sum, false},
    };
    const std::vector<uint8_t> volume = rvtest::read_file(sDir->file("fat.img"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = *sWhole;
        walk_sections(*sWhole, [&](const std::string &type, size_t at) {
            if (std::string(c.sections).find(type + " ") != std::string::npos)
                c.edit(bytes, at - kDescriptor);
        });
        ASSERT_NE(bytes, *sWhole);
        const std::string path = sDir->file(std::string("chain-") + std::to_string(&c - cases) + ".E01");
        rvtest::write_file(path, bytes);
        open_failures_clear();
        disk_record *record = open_ewf_image(path.c_str(), nullptr, 0);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->real_size, kVolumeSize);
        std::vector<uint8_t> read(1 << 20);
        size_t heap = 0;
        for (int round = 0; round < 3; round++) {
            for (uint64_t at = 0; at < kVolumeSize; at += read.size()) {
                std::fill(read.begin(), read.end(), 0xCC);
                const int got = record->pread(record, read.data(), static_cast<uint32_t>(read.size()), at);
                if (c.held) {
                    ASSERT_EQ(got, static_cast<int>(read.size())) << at;
                    ASSERT_TRUE(std::equal(read.begin(), read.end(), volume.begin() + static_cast<long>(at))) << at;
                } else {
                    ASSERT_EQ(got, -1) << at;
                    ASSERT_EQ(read, std::vector<uint8_t>(read.size(), 0)) << at;
                }
            }
            if (round == 0)
                heap = rvtest::heap_in_use();
        }
        EXPECT_LE(rvtest::heap_in_use(), heap + 64 * 1024);
        disk_record_free(record);
    }
}

// A segment file whose chunks pass 2 GiB from their table's base, as EnCase
// 6.7 writes them: from the chunk past 2 GiB on, the entries are whole
// offsets, their top bit no compression flag. Built sparse: 132 chunks of
// 16 MiB (32768 sectors), zeros behind the headers of the whole image, the
// first, those around 2 GiB and the last marked with their number. It
// opens, and the marked chunks read back from their places.
TEST_F(HostileEwfTest, ChunksPastTwoGiBInASegmentReadBack)
{
    const uint32_t chunks = 132, per_chunk = 32768, chunk_bytes = per_chunk * 512, stored = chunk_bytes + 4;
    const size_t kVolume = 1052;
    size_t volume_at = 0; // of its descriptor
    walk_sections(*sWhole, [&](const std::string &type, size_t at) {
        if (type == "volume" && volume_at == 0)
            volume_at = at - kDescriptor;
    });
    ASSERT_NE(volume_at, 0u);
    auto descriptor = [](const char *type, uint64_t at, uint64_t size, bool last) {
        std::vector<uint8_t> d(kDescriptor, 0);
        memcpy(d.data(), type, strlen(type));
        const uint64_t next = last ? at : at + size;
        for (int i = 0; i < 8; i++) {
            d[16 + i] = static_cast<uint8_t>(next >> (8 * i));
            d[24 + i] = static_cast<uint8_t>(size >> (8 * i));
        }
        put32(d, 72, adler32(d.data(), 72));
        return d;
    };
    std::vector<uint8_t> volume(sWhole->begin() + static_cast<long>(volume_at + kDescriptor),
                                sWhole->begin() + static_cast<long>(volume_at + kDescriptor + kVolume));
    put32(volume, 4, chunks);
    put32(volume, 8, per_chunk);
    put32(volume, 16, chunks * per_chunk);
    put32(volume, 20, 0);
    put32(volume, kVolumeChecksumAt, adler32(volume.data(), kVolumeChecksumAt));

    const std::string path = sDir->file("past-2GiB.E01");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    auto put = [&](uint64_t at, const std::vector<uint8_t> &bytes) {
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    };
    put(0, std::vector<uint8_t>(sWhole->begin(), sWhole->begin() + static_cast<long>(volume_at)));
    put(volume_at, descriptor("volume", volume_at, kDescriptor + kVolume, false));
    put(volume_at + kDescriptor, volume);
    const uint64_t sectors_at = volume_at + kDescriptor + kVolume;
    const uint64_t sectors_size = kDescriptor + static_cast<uint64_t>(chunks) * stored;
    put(sectors_at, descriptor("sectors", sectors_at, sectors_size, false));
    // Every chunk its checksum; the marked ones their number too.
    auto marked = [](uint32_t n) { return n == 0 || n >= 126; };
    std::vector<uint8_t> chunk(chunk_bytes, 0);
    std::vector<uint8_t> sum(4);
    put32(sum, 0, adler32(chunk.data(), chunk_bytes));
    std::vector<uint8_t> entries;
    for (uint32_t n = 0; n < chunks; n++) {
        const uint64_t offset = kDescriptor + static_cast<uint64_t>(n) * stored;
        ASSERT_LT(offset, 1ull << 32);
        if (marked(n)) {
            std::vector<uint8_t> own(chunk);
            put32(own, 0, n);
            std::vector<uint8_t> own_sum(4);
            put32(own_sum, 0, adler32(own.data(), chunk_bytes));
            put(sectors_at + offset, std::vector<uint8_t>(own.begin(), own.begin() + 4));
            put(sectors_at + offset + chunk_bytes, own_sum);
        } else {
            put(sectors_at + offset + chunk_bytes, sum);
        }
        entries.resize(entries.size() + 4);
        put32(entries, entries.size() - 4, static_cast<uint32_t>(offset)); // whole: uncompressed past 2 GiB too
    }
    ASSERT_GE(kDescriptor + 128ull * stored, 1ull << 31) << "the last chunks lie past 2 GiB";
    uint64_t at = sectors_at + sectors_size;
    for (const char *type : {"table", "table2"}) {
        std::vector<uint8_t> table(kTableHeader + entries.size() + 4, 0);
        put32(table, 0, chunks);
        for (int i = 0; i < 8; i++)
            table[8 + i] = static_cast<uint8_t>(sectors_at >> (8 * i));
        put32(table, 20, adler32(table.data(), 20));
        std::copy(entries.begin(), entries.end(), table.begin() + kTableHeader);
        put32(table, table.size() - 4, adler32(entries.data(), entries.size()));
        put(at, descriptor(type, at, kDescriptor + table.size(), false));
        put(at + kDescriptor, table);
        at += kDescriptor + table.size();
    }
    put(at, descriptor("data", at, kDescriptor + kVolume, false));
    put(at + kDescriptor, volume);
    at += kDescriptor + kVolume;
    put(at, descriptor("done", at, 0, true));
    ASSERT_EQ(close(fd), 0);

    open_failures_clear();
    rvtest::CapturedLog log;
    disk_record *record = open_ewf_image(path.c_str(), nullptr, 0);
    ASSERT_NE(record, nullptr) << log.text();
    EXPECT_EQ(record->real_size, static_cast<uint64_t>(chunks) * chunk_bytes);
    for (uint32_t n = 0; n < chunks; n++) {
        if (!marked(n))
            continue;
        std::vector<uint8_t> read(chunk_bytes, 0xCC), expected(chunk_bytes, 0);
        put32(expected, 0, n);
        EXPECT_EQ(record->pread(record, read.data(), chunk_bytes, static_cast<uint64_t>(n) * chunk_bytes),
                  static_cast<int>(chunk_bytes))
            << n;
        EXPECT_TRUE(read == expected) << "chunk " << n;
    }
    disk_record_free(record);
    unlink(path.c_str());
}

// One judgement of a table for the layout check and for the survey of what
// libewf holds: each verdict on the E01's "table" and "table2", and the
// bytes the image then holds, which read back whole or fail as unreadable.
TEST_F(HostileEwfTest, TablesAreJudgedOnceForTheCheckAndTheSurvey)
{
    struct Case {
        const char *name;
        const char *sections; // the types edited, each followed by a space
        void (*edit)(std::vector<uint8_t> &bytes, size_t table);
        ewf_table_verdict table, copy;
        int held; // 1: the image's chunks are held, 0: none is, -1: the image is refused
    };
    auto entries_sum = [](std::vector<uint8_t> &b, size_t t) { b[table_entry(t, get32(b, t))] ^= 0xFF; };
    // The section has room for its entries and their checksum.
    auto overfull = [](std::vector<uint8_t> &b, size_t t) { put32(b, t, get32(b, t) + 2); };
    const Case cases[] = {
        {"whole", "", nullptr, EWF_TABLE_HELD, EWF_TABLE_HELD, 1},
        {"table entries checksum", "table ", entries_sum, EWF_TABLE_CHECKSUM_FAILS, EWF_TABLE_HELD, 1},
        {"table and table2 entries checksums", "table table2 ", entries_sum, EWF_TABLE_CHECKSUM_FAILS,
         EWF_TABLE_CHECKSUM_FAILS, 0},
        {"table2 lists one entry more than its section has room for", "table2 ", overfull, EWF_TABLE_HELD,
         EWF_TABLE_OVERFULL, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = *sWhole;
        walk_sections(*sWhole, [&](const std::string &type, size_t at) {
            if (c.edit != nullptr && std::string(c.sections).find(type + " ") != std::string::npos)
                c.edit(bytes, at);
        });
        const std::string path = sDir->file(std::string("judged-") + std::to_string(&c - cases) + ".E01");
        rvtest::write_file(path, bytes);

        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct Seen {
            std::vector<ewf_table_verdict> verdicts;
            int checksummed = 0;
        } seen;
        ewf_walk_sections(fd, bytes.size(), [](int file, const ewf_section *section, void *context) {
            Seen &s = *static_cast<Seen *>(context);
            if (ewf_section_is(section, "sectors"))
                s.checksummed = 1;
            if (ewf_section_is(section, "table") || ewf_section_is(section, "table2")) {
                ewf_table table;
                s.verdicts.push_back(ewf_judge_table(file, section, s.checksummed, &table));
                EXPECT_EQ(table.verdict, s.verdicts.back());
            }
            return 0;
        }, &seen);
        close(fd);
        EXPECT_EQ(seen.verdicts, (std::vector<ewf_table_verdict>{c.table, c.copy}));

        disk_record *record = open_ewf_image(path.c_str(), nullptr, 0);
        if (c.held < 0) {
            EXPECT_EQ(record, nullptr);
            if (record != nullptr)
                disk_record_free(record);
            continue;
        }
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(ewf_image_held_bytes(record), c.held ? kVolumeSize : 0);
        std::vector<uint8_t> read(kVolumeSize, 0xCC);
        EXPECT_EQ(record->pread(record, read.data(), static_cast<uint32_t>(read.size()), 0),
                  c.held ? static_cast<int>(kVolumeSize) : -1);
        EXPECT_TRUE(c.held ? read == rvtest::read_file(sDir->file("fat.img")) : read == std::vector<uint8_t>(kVolumeSize, 0));
        disk_record_free(record);
    }

    // Cut inside its entries, the table runs past the file's end.
    std::vector<uint8_t> cut;
    walk_sections(*sWhole, [&](const std::string &type, size_t at) {
        if (type == "table" && cut.empty())
            cut.assign(sWhole->begin(), sWhole->begin() + static_cast<long>(table_entry(at, 4)));
    });
    ASSERT_FALSE(cut.empty());
    const std::string path = sDir->file("judged-cut.E01");
    rvtest::write_file(path, cut);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ewf_table_verdict verdict = EWF_TABLE_HELD;
    ewf_walk_sections(fd, cut.size(), [](int file, const ewf_section *section, void *context) {
        ewf_table table;
        if (ewf_section_is(section, "table"))
            *static_cast<ewf_table_verdict *>(context) = ewf_judge_table(file, section, 1, &table);
        return 0;
    }, &verdict);
    close(fd);
    EXPECT_EQ(verdict, EWF_TABLE_CUT);
}

// The E01 alone, its chain ending at "next" as though more segment files
// followed, and its header claiming media bytes: a claim the missing files
// could hold is kept, the bytes behind the chunks unreadable; one they
// could not hold (every file name left, each holding what the E01 holds)
// is taken as the chunks' size.
TEST_F(HostileEwfTest, ClaimsOfMissingSegmentFilesAreKeptWhereTheFilesCouldHoldThem)
{
    struct Case {
        uint64_t claimed, shown;
    };
    const Case cases[] = {
        {256ull << 20, 256ull << 20},
        {2ull << 40, kVolumeSize},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.claimed);
        std::vector<uint8_t> bytes = claim(*sWhole, c.claimed, 512);
        size_t done = 0;
        walk_sections(bytes, [&](const std::string &type, size_t at) {
            if (type == "done")
                done = at - kDescriptor;
        });
        ASSERT_NE(done, 0u);
        memcpy(&bytes[done], "next", 4);
        put32(bytes, done + 72, adler32(&bytes[done], 72));
        const std::string path = sDir->file("alone-" + std::to_string(c.claimed) + ".E01");
        rvtest::write_file(path, bytes);

        disk_record *record = open_ewf_image(path.c_str(), nullptr, 0);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->real_size, c.shown);
        std::vector<uint8_t> read(kVolumeSize, 0xCC);
        EXPECT_EQ(record->pread(record, read.data(), static_cast<uint32_t>(read.size()), 0),
                  static_cast<int>(kVolumeSize));
        EXPECT_TRUE(read == rvtest::read_file(sDir->file("fat.img")));
        EXPECT_EQ(record->pread(record, read.data(), 4096, kVolumeSize), -1);
        disk_record_free(record);
    }
}

} // namespace
