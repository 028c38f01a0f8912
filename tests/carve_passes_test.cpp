// The carving loop and passes on byte-built images with real JPEG files,
// file finishing and naming, progress and the stop request.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "carver/carve_loop.h"
#include "carver/file_finish.h"
#include "carver/file_formats.h"
#include "carver/filegen.h"
#include "carver/rvfile.h"
#include "librv_src/librv/carving/CarvedFileModel.h"
#include "carver/search_space.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/part_record.h"
#include "librv_src/librv/carving/CarvingPasses.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPartition.h"
#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "tests/support/carved_file_support.h"
#include "tests/support/core_support.h"
#include "tests/support/fat_support.h"
#include "tests/support/test_support.h"

namespace {

using coretest::EnabledFormats;

// Every carved file of list by name.
std::map<std::string, std::vector<uint8_t>> collect_files(const RVCarvedFileList &list)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto &file : list)
        files[file->Name] = coretest::descriptor_bytes(*file);
    return files;
}

// Every in-memory file by name, taken out of the table.
std::map<std::string, std::vector<uint8_t>> collect_files()
{
    return collect_files(*rvflist());
}

std::string sector_name(uint64_t sector, const char *extension = "jpg")
{
    char name[64];
    snprintf(name, sizeof(name), "f%07llu.%s", static_cast<unsigned long long>(sector), extension);
    return name;
}

std::vector<uint8_t> prefix(const std::vector<uint8_t> &bytes, size_t size)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(std::min(size, bytes.size())));
}

// Texts that reach the debug log while an instance lives.
class DebugLogCapture {
public:
    DebugLogCapture()
    {
        sInstance = this;
        mOld = SetDebugLogHook(&DebugLogCapture::hook);
    }
    ~DebugLogCapture()
    {
        SetDebugLogHook(mOld);
        sInstance = nullptr;
    }
    int count(const std::string &text) const
    {
        int n = 0;
        for (const std::string &t : mTexts)
            n += t == text ? 1 : 0;
        return n;
    }
    // Sets stop_requested when text arrives for the nth time.
    void stop_at(const std::string &text, int nth)
    {
        mStopText = text;
        mStopAt = nth;
    }

private:
    static void hook(const std::string &text, int)
    {
        DebugLogCapture *self = sInstance;
        if (self == nullptr)
            return;
        self->mTexts.push_back(text);
        if (!self->mStopText.empty() && text == self->mStopText && self->count(text) == self->mStopAt)
            stop_requested = true;
    }
    static DebugLogCapture *sInstance;
    DebugLogHook mOld;
    std::vector<std::string> mTexts;
    std::string mStopText;
    int mStopAt = 0;
};
DebugLogCapture *DebugLogCapture::sInstance = nullptr;

struct Jpegs {
    std::vector<uint8_t> small;  // below the thumbnail size
    std::vector<uint8_t> medium;
    std::vector<uint8_t> large;
    bool ok() const { return !small.empty() && !medium.empty() && !large.empty(); }
};

const Jpegs &jpegs()
{
    static const Jpegs made = {coretest::make_jpeg(64, 48, 1), coretest::make_jpeg(320, 240, 2),
                               coretest::make_jpeg(640, 400, 3)};
    return made;
}

// Random bytes with pictures at the given sectors.
std::vector<uint8_t> build_image(size_t size, const std::map<uint64_t, const std::vector<uint8_t> *> &at)
{
    std::vector<uint8_t> image = rvtest::pattern_bytes(size, 99);
    for (const auto &p : at)
        std::copy(p.second->begin(), p.second->end(), image.begin() + static_cast<long>(p.first * 512));
    return image;
}

class CarvePassTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!jpegs().ok())
            GTEST_SKIP() << "cjpeg not available";
        rvflist(); // nothing left from an earlier test
        stop_requested = false;
    }
    void TearDown() override
    {
        rvflist();
        stop_requested = false;
    }
};

TEST_F(CarvePassTest, WholeDiskFindsEachJpegByteExact)
{
    const Jpegs &j = jpegs();
    const size_t size = 6 << 20;
    const uint64_t last_sector = size / 512 - (j.medium.size() + 511) / 512;
    struct Case {
        const char *name;
        std::map<uint64_t, const std::vector<uint8_t> *> pictures;
    } cases[] = {
        {"spread out", {{100, &j.small}, {2000, &j.medium}, {5001, &j.large}}},
        {"first block and back to back",
         {{0, &j.medium}, {(j.medium.size() + 511) / 512, &j.large}}},
        {"ending in the last block", {{300, &j.small}, {last_sector, &j.medium}}},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> image = build_image(size, c.pictures);
        disk_record *record = rvtest::make_fake_disk(image);
        RVDisk disk(record);
        EnabledFormats formats({"jpg"});
        DebugLogCapture log;
        const auto carved = CarveDiskPass(&disk, 0, 512);
        ASSERT_TRUE(carved) << c.name;
        const auto files = collect_files(*carved);
        ASSERT_EQ(files.size(), c.pictures.size()) << c.name;
        for (const auto &p : c.pictures) {
            const auto found = files.find(sector_name(p.first));
            ASSERT_NE(found, files.end()) << c.name << ": " << sector_name(p.first);
            EXPECT_EQ(found->second, *p.second) << c.name << ": " << found->first;
        }
        EXPECT_EQ(log.count("EOF found\n"), static_cast<int>(c.pictures.size())) << c.name;
        EXPECT_EQ(task_progress.done, task_progress.total) << c.name;
        EXPECT_EQ(task_progress.total, static_cast<uint64_t>((size - 1) * 1.02)) << c.name;
        EXPECT_EQ(task_progress.stage_text, "按文件类型深度搜索文件") << c.name;
        EXPECT_EQ(task_progress.current_item, "找到一个jpg文件!") << c.name;
        disk_record_free(record);
    }
}

// Headers whose window runs past what was read, and pictures across the
// border of two reads: the bytes read from the cursor on are carried along,
// so every picture comes back whole and no byte of the disk is read twice.
// A picture whose header test walks a comment into the next block lies in
// the last block of a read.
TEST_F(CarvePassTest, PicturesAcrossReadBordersWithEachByteReadOnce)
{
    const Jpegs &j = jpegs();
    const uint64_t area = CARVE_READ_SIZE / 512; // sectors of one read
    const uint64_t window = CARVE_MIN_HEADER_WINDOW / 512;
    std::vector<uint8_t> commented = {0xFF, 0xD8, 0xFF, 0xFE, 0x03, 0xEA};
    commented.resize(commented.size() + 1000, 'c');
    commented.insert(commented.end(), j.small.begin() + 2, j.small.end());
    const std::map<uint64_t, const std::vector<uint8_t> *> at = {
        {area - window + 1, &j.small},  // its window reaches past the first read
        {area - 3, &j.large},           // across the first border
        {3 * area - window / 2, &j.medium},
        {5 * area - 1, &j.small},
        {7 * area - 1, &commented},
    };
    const std::vector<uint8_t> image = build_image(8 * CARVE_READ_SIZE, at);
    disk_record *record = rvtest::make_fake_disk(image);
    RVDisk disk(record);
    EnabledFormats formats({"jpg"});
    const auto carved = CarveDiskPass(&disk, 0, 512);
    std::vector<rvtest::FakeDisk::Read> reads = rvtest::fake_of(record)->reads;
    const std::vector<size_t> page_offsets = rvtest::fake_of(record)->read_page_offsets;
    const auto files = collect_files(*carved);
    ASSERT_EQ(files.size(), at.size());
    for (const auto &p : at)
        EXPECT_EQ(files.at(sector_name(p.first)), *p.second) << sector_name(p.first);
    // Each read lands at the page offset of its disk offset, where the kernel
    // copies fastest.
    ASSERT_EQ(page_offsets.size(), reads.size());
    for (size_t i = 0; i < reads.size(); i++)
        EXPECT_EQ(page_offsets[i], reads[i].offset % 4096) << "read at " << reads[i].offset;
    std::sort(reads.begin(), reads.end(),
              [](const rvtest::FakeDisk::Read &a, const rvtest::FakeDisk::Read &b) { return a.offset < b.offset; });
    ASSERT_FALSE(reads.empty());
    for (size_t i = 1; i < reads.size(); i++)
        EXPECT_GE(reads[i].offset, reads[i - 1].offset + reads[i - 1].count) << "read " << i;
    disk_record_free(record);
}

// A PDF is carved until the next header, then ends at its last "%EOF": the
// blocks between go back to the search and are tested again, without being
// read again from the disk. Blocks among them whose first bytes a signature
// allows are tested as before, and a picture after them is found whole.
TEST_F(CarvePassTest, BlocksAKeptFileGivesBackAreNotReadAgain)
{
    const Jpegs &j = jpegs();
    const std::string text = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n" + std::string(3000, ' ') +
                             "\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    const std::vector<uint8_t> pdf(text.begin(), text.end());
    // Blocks that begin like a PCX header (a signature byte and a version it
    // takes) but are none.
    const std::vector<uint8_t> near = {0x0A, 0x02, 0x07, 0x00};
    const uint64_t picture = 12000; // sectors; the PDF's data reaches it
    std::map<uint64_t, const std::vector<uint8_t> *> at = {{8, &pdf}, {picture, &j.medium}};
    for (uint64_t sector : {100ull, 2049ull, 5000ull, 11999ull})
        at[sector] = &near;
    const std::vector<uint8_t> image = build_image(8 << 20, at);
    disk_record *record = rvtest::make_fake_disk(image);
    RVDisk disk(record);
    EnabledFormats formats({"jpg", "pdf", "pcx"});
    const auto carved = CarveDiskPass(&disk, 0, 512);
    const auto files = collect_files(*carved);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at(sector_name(8, "pdf")), pdf);
    EXPECT_EQ(files.at(sector_name(picture)), j.medium);
    // Each block that may begin a file is read again with its header window,
    // and where the blocks given back end, at the picture, the search reads
    // on as before; the 5.9 MiB between the PDF and the picture are not read
    // again.
    uint64_t read = 0;
    const rvtest::FakeDisk *fake = rvtest::fake_of(record);
    ASSERT_EQ(fake->read_page_offsets.size(), fake->reads.size());
    for (size_t i = 0; i < fake->reads.size(); i++) {
        const rvtest::FakeDisk::Read &r = fake->reads[i];
        read += r.count;
        // The search's own reads (the file checks read little bits).
        if (r.count >= CARVE_MIN_HEADER_WINDOW) {
            EXPECT_EQ(fake->read_page_offsets[i], r.offset % 4096) << "read of " << r.count << " at " << r.offset;
        }
    }
    EXPECT_LE(read, image.size() + 5 * (512 + CARVE_MIN_HEADER_WINDOW) + CARVE_READ_SIZE);
    disk_record_free(record);
}

// While a PDF is open, the blocks no signature can begin at are added in runs
// with one end search over each run. Its last "%EOF" and line end come back
// exact wherever they cross a block border, whether the border lies inside a
// run or between a run and the block after it: the final mark is moved over
// 64 blocks, a run's longest reach.
TEST_F(CarvePassTest, PdfEndsAtItsLastMarkAcrossTheBordersOfRuns)
{
    const Jpegs &j = jpegs();
    const uint64_t pdf_sector = 8, picture = 1000;
    for (uint64_t block = 100; block < 164; block++) {
        for (const size_t back : {size_t(2), size_t(5)}) { // the mark across, or CR | LF across
            std::string text = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n%%EOF\n";
            text += std::string(block * 512 - back - text.size(), ' ');
            text += "%EOF\r\n";
            const std::vector<uint8_t> pdf(text.begin(), text.end());
            const std::vector<uint8_t> image = build_image(1 << 20, {{pdf_sector, &pdf}, {picture, &j.medium}});
            disk_record *record = rvtest::make_fake_disk(image);
            RVDisk disk(record);
            EnabledFormats formats({"jpg", "pdf"});
            const auto files = collect_files(*CarveDiskPass(&disk, 0, 512));
            ASSERT_EQ(files.size(), 2u) << block << " " << back;
            EXPECT_EQ(files.at(sector_name(pdf_sector, "pdf")), pdf) << block << " " << back;
            EXPECT_EQ(files.at(sector_name(picture)), j.medium) << block << " " << back;
            disk_record_free(record);
            rvflist();
        }
    }
}

// A PDF open over more than 2 GiB stops below the file system's limit at
// the same block whether it was added in a run or by the loop.
TEST_F(CarvePassTest, PdfOverTwoGibibytesStopsAtTheFileSystemLimit)
{
    const Jpegs &j = jpegs();
    std::map<uint64_t, std::vector<uint8_t>> pieces;
    const std::string text = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    pieces[4096] = std::vector<uint8_t>(text.begin(), text.end());
    const uint64_t picture = (2048ull + 64) << 20;
    pieces[picture] = j.medium;
    disk_record *record = coretest::make_sparse_disk((2048ull + 128) << 20, pieces);
    RVDisk disk(record);
    EnabledFormats formats({"jpg", "pdf"});
    const auto carved = CarveDiskPass(&disk, 0, 512);
    ASSERT_EQ(carved->size(), 2u);
    EXPECT_EQ(carved->front()->Name, sector_name(8, "pdf"));
    // Without a mark it keeps what it was given: 4194303 blocks, one more
    // would pass 2147483646 bytes.
    EXPECT_EQ(carved->front()->Size, 4194303ll * 512);
    EXPECT_EQ(carved->back()->Name, sector_name(picture / 512));
    EXPECT_EQ(coretest::descriptor_bytes(*carved->back()), j.medium);
    disk_record_free(record);
}

// Progressive pictures hold many scans with tables between them: each comes
// back whole, its descriptor ending at its EOI, whatever the block size.
TEST_F(CarvePassTest, ProgressivePicturesComeBackWhole)
{
    const std::vector<uint8_t> first = coretest::make_jpeg(400, 300, 7, "-progressive");
    const std::vector<uint8_t> second = coretest::make_jpeg(123, 77, 8, "-progressive -restart 1");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    for (uint32_t block_size : {512u, 4096u}) {
        const std::map<uint64_t, const std::vector<uint8_t> *> at = {{8, &first}, {8 * 300, &second}};
        const std::vector<uint8_t> image = build_image(4 << 20, at);
        disk_record *record = rvtest::make_fake_disk(image);
        RVDisk disk(record);
        EnabledFormats formats({"jpg"});
        const auto carved = CarveDiskPass(&disk, 0, block_size);
        const auto &list = carved;
        std::map<std::string, boost::shared_ptr<RVFileDescriptor>> files;
        for (const auto &file : *list)
            files[file->Name] = file;
        ASSERT_EQ(files.size(), 2u) << block_size;
        for (const auto &p : at) {
            const auto found = files.find(sector_name(p.first));
            ASSERT_NE(found, files.end()) << block_size;
            EXPECT_EQ(found->second->Size, static_cast<int64_t>(p.second->size())) << block_size;
            EXPECT_EQ(found->second->GetSize(), p.second->size()) << block_size;
            EXPECT_TRUE(coretest::descriptor_bytes(*found->second) == *p.second) << block_size;
        }
        disk_record_free(record);
    }
}

// A paranoid pass decodes every finished picture: sound ones stay whole,
// one with damaged scan data is dropped instead of kept cut short.
TEST_F(CarvePassTest, ParanoidPassDecodesThePictures)
{
    const Jpegs &j = jpegs();
    std::vector<uint8_t> damaged = j.large;
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; i++)
        damaged[i] = static_cast<uint8_t>(0xFF - (i & 0x3F));
    const std::map<uint64_t, const std::vector<uint8_t> *> at = {{16, &j.medium}, {400, &damaged}, {900, &j.small}};
    const std::vector<uint8_t> image = build_image(2 << 20, at);
    for (int paranoid : {0, 1}) {
        disk_record *record = rvtest::make_fake_disk(image);
        RVDisk disk(record);
        EnabledFormats formats({"jpg"});
        const auto carved = CarveDiskPass(&disk, paranoid, 512);
        const auto files = collect_files(*carved);
        EXPECT_EQ(files.at(sector_name(16)), j.medium) << paranoid;
        EXPECT_EQ(files.at(sector_name(900)), j.small) << paranoid;
        EXPECT_EQ(files.count(sector_name(400)), paranoid ? 0u : 1u) << paranoid;
        disk_record_free(record);
    }
}

// Blocks above 64 KiB widen every read to one block, so that a header test
// always has its whole window in the buffer.
TEST_F(CarvePassTest, LargeBlocksReadOneWholeBlockAtATime)
{
    const Jpegs &j = jpegs();
    struct Case {
        uint32_t block_size;
        uint32_t read_size;
    } cases[] = {{131072, CARVE_READ_SIZE}, {1 << 20, 1 << 20}, {4 << 20, 4 << 20}};
    for (const Case &c : cases) {
        EXPECT_EQ(carve_read_area(c.block_size), c.read_size) << c.block_size;
        const std::map<uint64_t, const std::vector<uint8_t> *> at = {
            {0, &j.large}, {2ull * c.block_size / 512, &j.medium}, {3ull * c.block_size / 512, &j.small}};
        const std::vector<uint8_t> image = build_image(4 * c.block_size, at);
        disk_record *record = rvtest::make_fake_disk(image);
        RVDisk disk(record);
        EnabledFormats formats({"jpg"});
        const auto carved = CarveDiskPass(&disk, 0, c.block_size);
        for (const auto &r : rvtest::fake_of(record)->reads)
            EXPECT_EQ(r.count, c.read_size) << c.block_size << ": read at " << r.offset;
        const auto files = collect_files(*carved);
        ASSERT_EQ(files.size(), at.size()) << c.block_size;
        for (const auto &p : at)
            EXPECT_EQ(files.at(sector_name(p.first)), *p.second) << c.block_size << ": " << sector_name(p.first);
        disk_record_free(record);
    }
}

TEST_F(CarvePassTest, HeaderInTheNextBlockEndsTheOpenFile)
{
    const Jpegs &j = jpegs();
    std::vector<uint8_t> image = rvtest::pattern_bytes(1 << 20, 5);
    std::copy(j.large.begin(), j.large.begin() + 512, image.begin() + 40 * 512);
    std::copy(j.medium.begin(), j.medium.end(), image.begin() + 41 * 512);
    disk_record *record = rvtest::make_fake_disk(image);
    RVDisk disk(record);
    EnabledFormats formats({"jpg"});
    const auto carved = CarveDiskPass(&disk, 0, 512);
    const auto files = collect_files(*carved);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at(sector_name(40)), prefix(j.large, 512));
    EXPECT_EQ(files.at(sector_name(41)), j.medium);
    disk_record_free(record);
}

// The file still open where the search space ends is finished like any other
// file, not dropped.
TEST_F(CarvePassTest, FileOpenAtTheEndOfTheSpaceIsKept)
{
    const Jpegs &j = jpegs();
    const size_t size = 1 << 20;
    struct Case {
        const char *name;
        size_t kept; // bytes of the picture on the disk, which ends there
    } cases[] = {
        {"cut inside its data", 3072},
        {"cut before its end marker", (j.large.size() - 2) / 512 * 512},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> image = rvtest::pattern_bytes(size, 6);
        const size_t start = size - c.kept;
        std::copy(j.large.begin(), j.large.begin() + static_cast<long>(c.kept), image.begin() + static_cast<long>(start));
        disk_record *record = rvtest::make_fake_disk(image);
        RVDisk disk(record);
        EnabledFormats formats({"jpg"});
        const auto carved = CarveDiskPass(&disk, 0, 512);
        const auto files = collect_files(*carved);
        ASSERT_EQ(files.size(), 1u) << c.name;
        EXPECT_EQ(files.begin()->first, sector_name(start / 512)) << c.name;
        EXPECT_EQ(files.begin()->second, prefix(j.large, c.kept)) << c.name;
        disk_record_free(record);
    }
}

// With the debug log, whose limit line is checked, and without it.
TEST_F(CarvePassTest, JpegWithoutEndStopsAtItsSizeLimit)
{
    const Jpegs &j = jpegs();
    std::map<uint64_t, std::vector<uint8_t>> pieces;
    pieces[4096] = prefix(j.large, j.large.size() - 2); // no end marker; zeros follow
    pieces[60ull << 20] = j.medium;
    for (bool logged : {true, false}) {
        disk_record *record = coretest::make_sparse_disk(64ull << 20, pieces);
        RVDisk disk(record);
        EnabledFormats formats({"jpg"});
        std::unique_ptr<DebugLogCapture> log(logged ? new DebugLogCapture : nullptr);
        const auto carved = CarveDiskPass(&disk, 0, 512);
        const auto &list = carved;
        ASSERT_EQ(list->size(), 2u) << logged;
        EXPECT_EQ(list->front()->Name, sector_name(8)) << logged;
        EXPECT_EQ(list->front()->Size, 52428800) << logged;
        EXPECT_EQ(list->back()->Name, sector_name((60ull << 20) / 512)) << logged;
        EXPECT_EQ(coretest::descriptor_bytes(*list->back()), j.medium) << logged;
        if (logged) {
            EXPECT_EQ(log->count("File should not be bigger than 52428800(reaching file type limit), stop adding data\n"), 1);
        }
        rvflist();
        disk_record_free(record);
    }
}

// Sector numbers past 2^32 keep names apart: with 32-bit numbers the second
// picture would reopen the first one's name and merge into it.
TEST_F(CarvePassTest, NamesStayUniquePastTwoTebibytes)
{
    const Jpegs &j = jpegs();
    const uint64_t first_sector = 1234;
    const uint64_t second_sector = first_sector + (1ull << 32);
    std::map<uint64_t, std::vector<uint8_t>> pieces;
    pieces[first_sector * 512] = j.medium;
    pieces[second_sector * 512] = j.large;
    disk_record *record = coretest::make_sparse_disk(3ull << 40, pieces);
    RVDisk disk(record);
    EnabledFormats formats({"jpg"});
    part_record whole = fattest::make_record(0, record->shown_size);
    carve_options options;
    carve_pass_params params;
    coretest::start_carve_pass(&options, &params, record, &whole, 512, file_type_enable_table);
    params.progress_offset = UINT64_MAX;
    // Only the neighbourhood of the two pictures: the disk is 3 TiB.
    search_extent_t list;
    init_search_space(&list);
    for (uint64_t sector : {first_sector, second_sector}) {
        search_extent_t *e = static_cast<search_extent_t *>(alloc_zeroed_or_exit(sizeof(search_extent_t)));
        e->first = sector * 512 - 4096;
        e->last = sector * 512 + (1 << 20) - 1;
        link_extent_after(e, list.prev);
    }
    rvfile_set_disk(&disk);
    carved_file_node_t *finished = new_finished_files();
    EXPECT_EQ(CarveSearchSpace(&params, &options, &list, finished), 0);
    free_finished_files(finished);
    free_search_space(&list);
    free(params.stats);
    free_file_check_index();
    const auto files = collect_files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("f0001234.jpg"), j.medium);
    EXPECT_EQ(files.at("f4294968530.jpg"), j.large);
    disk_record_free(record);
}

TEST_F(CarvePassTest, StopRequestEndsTheLoopKeepsFilesAndStaysSet)
{
    const Jpegs &j = jpegs();
    const std::vector<uint8_t> image =
        build_image(2 << 20, {{0, &j.medium}, {200, &j.large}, {2000, &j.medium}, {3000, &j.small}});
    struct Case {
        const char *name;
        int stop_at_header; // 0: set before the pass starts
        std::map<std::string, std::vector<uint8_t>> expected;
    } cases[] = {
        {"before the pass", 0, {{sector_name(0), prefix(j.medium, 512)}}},
        {"at the third header", 3,
         {{sector_name(0), j.medium}, {sector_name(200), j.large}, {sector_name(2000), prefix(j.medium, 512)}}},
    };
    for (const Case &c : cases) {
        disk_record *record = rvtest::make_fake_disk(image);
        RVDisk disk(record);
        EnabledFormats formats({"jpg"});
        DebugLogCapture log;
        if (c.stop_at_header == 0)
            stop_requested = true;
        else
            log.stop_at("A known header has been found recovery of the previous file is finished\n",
                        c.stop_at_header);
        const auto carved = CarveDiskPass(&disk, 0, 512);
        EXPECT_TRUE(stop_requested) << c.name << ": the stop lasts for the rest of the job";
        stop_requested = false;
        EXPECT_EQ(task_progress.done, task_progress.total) << c.name;
        EXPECT_EQ(collect_files(*carved), c.expected) << c.name;
        disk_record_free(record);
    }
}

TEST_F(CarvePassTest, EmptySearchSpaceEndsAtOnce)
{
    disk_record *record = rvtest::make_fake_disk(std::vector<uint8_t>(4096, 0));
    RVDisk disk(record);
    EnabledFormats formats({"jpg"});
    part_record whole = fattest::make_record(0, 4096);
    carve_options options;
    carve_pass_params params;
    coretest::start_carve_pass(&options, &params, record, &whole, 512, file_type_enable_table);
    search_extent_t list;
    init_search_space(&list);
    rvfile_set_disk(&disk);
    task_progress.SetDone(7);
    carved_file_node_t *finished = new_finished_files();
    EXPECT_EQ(CarveSearchSpace(&params, &options, &list, finished), 0);
    EXPECT_EQ(task_progress.total, 0u);
    EXPECT_EQ(task_progress.done, task_progress.total);
    EXPECT_TRUE(rv_list_empty(&finished->list));
    free_finished_files(finished);
    free(params.stats);
    free_file_check_index();
    EXPECT_TRUE(collect_files().empty());
    disk_record_free(record);
}

// Deep recovery of a partition's free space: deleted pictures come back,
// live ones are not searched, also when the data area does not start on a
// cluster multiple from the partition start.
TEST_F(CarvePassTest, FreeSpaceOfFatPartitionsGivesTheDeletedPictures)
{
    if (!rvtest::have_tool("mkfs.vfat") || !rvtest::have_tool("mcopy"))
        GTEST_SKIP() << "mkfs.vfat or mtools not available";
    const Jpegs &j = jpegs();
    struct Case {
        const char *name;
        const char *mkfs;
        uint64_t size;
        uint32_t type;
    } cases[] = {
        {"FAT16", "-F 16 -s 4", 32 << 20, UP_FAT16},
        {"FAT32, data area off the cluster grid", "-F 32 -s 8 -a", 300 << 20, UP_FAT32},
    };
    for (const Case &c : cases) {
        rvtest::TempDir dir;
        const std::string image = dir.file("fat.img");
        ASSERT_EQ(rvtest::run("truncate -s " + std::to_string(c.size) + " '" + image + "' && mkfs.vfat " + c.mkfs +
                              " '" + image + "'"),
                  0)
            << c.name;
        const std::vector<const std::vector<uint8_t> *> pictures = {&j.medium, &j.small, &j.large, &j.medium};
        for (size_t i = 0; i < pictures.size(); i++) {
            const std::string file = dir.file("p" + std::to_string(i) + ".jpg");
            rvtest::write_file(file, *pictures[i]);
            ASSERT_EQ(rvtest::run("mcopy -i '" + image + "' '" + file + "' ::/p" + std::to_string(i) + ".jpg"), 0);
        }
        ASSERT_EQ(rvtest::run("mdel -i '" + image + "' ::/p0.jpg ::/p2.jpg"), 0) << c.name;
        const std::string before = rvtest::sha256_of(image);

        fattest::Disk opened = fattest::open_image(image);
        ASSERT_TRUE(opened) << c.name;
        RVDisk disk(opened.get());
        part_record *part = new_part_record(nullptr);
        part->part_offset = 0;
        part->part_size = c.size;
        part->upart_type = c.type;
        RVPartition partition(part, &disk);
        EnabledFormats formats({"jpg"});
        const auto carved = CarvePartitionPass(&disk, &partition, 1, 0, 512);
        ASSERT_TRUE(carved) << c.name;
        std::vector<std::vector<uint8_t>> found;
        for (const auto &f : collect_files(*carved))
            found.push_back(f.second);
        std::sort(found.begin(), found.end());
        std::vector<std::vector<uint8_t>> expected = {j.medium, j.large};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << c.name << ": " << found.size() << " files";
        EXPECT_EQ(rvtest::sha256_of(image), before) << c.name << ": the image was written";
    }
}

// A partition record of a file system the passes do not know.
part_record *unknown_part(uint64_t offset, uint64_t size)
{
    part_record *part = new_part_record(nullptr);
    part->part_offset = offset;
    part->part_size = size;
    part->upart_type = UP_UNK;
    return part;
}

// A partition without a file system the pass knows: the block size comes
// from where the first headers lie, and names count from the partition.
TEST_F(CarvePassTest, PartitionPassGuessesBlockSizeFromTheFirstHeaders)
{
    const Jpegs &j = jpegs();
    const uint64_t part_offset = 1 << 20;
    const uint64_t part_size = 4 << 20;
    // Pictures at 8 KiB steps from 4 KiB into the partition, random bytes
    // between them; the 512-byte blocks in between hold no header.
    std::map<uint64_t, const std::vector<uint8_t> *> at;
    const std::vector<uint64_t> starts = {4096, 4096 + 8192 * 20, 4096 + 8192 * 45};
    for (uint64_t s : starts)
        at[(part_offset + s) / 512] = &j.medium;
    const std::vector<uint8_t> image = build_image(part_offset + part_size + (1 << 20), at);
    disk_record *record = rvtest::make_fake_disk(image);
    RVDisk disk(record);
    RVPartition partition(unknown_part(part_offset, part_size), &disk);
    EnabledFormats formats({"jpg"});
    DebugLogCapture log;
    const auto carved = CarvePartitionPass(&disk, &partition, 1, 0, 512);
    ASSERT_TRUE(carved);
    const auto files = collect_files(*carved);
    ASSERT_EQ(files.size(), starts.size());
    for (uint64_t s : starts)
        EXPECT_EQ(files.at(sector_name(s / 512)), j.medium) << s;
    EXPECT_EQ(log.count(" blocksize: 512"), 1) << "banner shows the sector size before the guess";
    EXPECT_EQ(log.count("\tpreset blocksize: 0\n"), 1);
    // Free space of an unknown file system is unknown: the whole partition.
    EXPECT_EQ(log.count("Free space unknown, carving the whole partition\n"), 1);
    EXPECT_EQ(log.count("\tcarve_free_space_only: 0\n"), 1);
    disk_record_free(record);
}

// Reads of a disk recorded with the progress seen at each; a stop is asked
// in the stop_at-th read.
struct ReadWatch {
    struct Read {
        uint64_t offset, done, total;
    };
    static int (*sRead)(disk_record *, void *, uint32_t, uint64_t);
    static int sStopAt;
    static std::vector<Read> sReads;
    static int read(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
    {
        sReads.push_back({offset, task_progress.done, task_progress.total});
        if (static_cast<int>(sReads.size()) == sStopAt)
            stop_requested = true;
        return sRead(disk, buffer, count, offset);
    }
    ReadWatch(disk_record *disk, int stop_at)
    {
        sRead = disk->pread;
        sStopAt = stop_at;
        sReads.clear();
        disk->pread = read;
    }
};
int (*ReadWatch::sRead)(disk_record *, void *, uint32_t, uint64_t) = nullptr;
int ReadWatch::sStopAt = 0;
std::vector<ReadWatch::Read> ReadWatch::sReads;

// A wiped partition of no known file system is surveyed for headers before
// its carve: the survey's progress moves over the partition, and a stop asked
// during one of its reads ends it there; the carve after it reads once and
// ends too. Without a stop the survey walks the whole partition.
TEST_F(CarvePassTest, SurveyOfAWipedPartitionShowsProgressAndHonoursAStop)
{
    const uint64_t part_offset = 1 << 20;
    const uint64_t part_size = 64 << 20;
    for (int stop_at : {0, 1, 5}) {
        disk_record *record = coretest::make_sparse_disk(part_offset + part_size + (1 << 20), {});
        RVDisk disk(record);
        RVPartition partition(unknown_part(part_offset, part_size), &disk);
        EnabledFormats formats({"jpg"});
        ReadWatch watch(record, stop_at);
        const auto carved = CarvePartitionPass(&disk, &partition, 1, 0, 512);
        ASSERT_TRUE(carved) << stop_at;
        EXPECT_TRUE(carved->empty()) << stop_at;
        // The survey's reads come first, with the partition as the progress
        // total and the bytes surveyed before each read as done.
        const std::vector<ReadWatch::Read> &reads = ReadWatch::sReads;
        size_t survey = 0;
        while (survey < reads.size() && reads[survey].total == part_size) {
            EXPECT_EQ(reads[survey].done, reads[survey].offset - part_offset) << stop_at << ": read " << survey;
            survey++;
        }
        ASSERT_GE(survey, stop_at == 0 ? 100u : 1u) << stop_at;
        if (stop_at == 0) {
            EXPECT_GE(reads[survey - 1].offset + CARVE_READ_SIZE, part_offset + part_size);
        } else {
            EXPECT_EQ(survey, static_cast<size_t>(stop_at)) << "reads after the stop";
            EXPECT_EQ(reads.size(), survey + 1) << stop_at << ": the carve's reads after the stop";
        }
        // The stop stays asked for the rest of the job; this thread runs no
        // job, so the test withdraws it.
        EXPECT_EQ(static_cast<bool>(stop_requested), stop_at != 0) << stop_at;
        stop_requested = false;
        disk_record_free(record);
    }
}

// Header search rules shared by the loop and the header survey.
TEST(CarveLoop, HeaderSearchSkipsQuietHeadsAndTarMemberData)
{
    static const file_format_t quiet = {"qt", "quiet head", 4096, 0, 1, 1, nullptr};
    file_type_stats_t tar = {0, 0, &format_tar}, jpg = {0, 0, &format_jpg}, quiet_stats = {0, 0, &quiet};
    struct Case {
        const char *name;
        file_type_stats_t *open; // null: no file open
        uint64_t size;
        const char *magic;       // 8 bytes at 257 of the block before
        uint32_t block_size;
        bool allowed;
    } cases[] = {
        {"no file open", nullptr, 0, "ustar\0" "00", 512, true},
        {"inside the quiet head", &quiet_stats, 4096, "", 512, false},
        {"past the quiet head", &quiet_stats, 4097, "", 512, true},
        {"after a POSIX tar header", &tar, 4096, "ustar\0" "00", 512, false},
        {"after a GNU tar header", &tar, 4096, "ustar  \0", 4096, false},
        {"tar magic without its zero", &tar, 4096, "ustarxx0", 512, true},
        {"blocks below a tar header", &tar, 4096, "ustar\0" "00", 256, true},
        {"tar magic in another format", &jpg, 512, "ustar\0" "00", 512, true},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> buffer(2 * 4096, 0);
        unsigned char *block = buffer.data() + 4096;
        memcpy(block - 512 + 257, c.magic, strlen(c.magic) == 0 ? 0 : 8);
        carve_record_t file;
        reset_carve_record(&file);
        file.stats = c.open;
        file.size = c.size;
        EXPECT_EQ(carve_header_search_allowed(&file, block, c.block_size) != 0, c.allowed) << c.name;
    }
}

// The read window's check catches each broken rule in the builds that run
// it, and passes a window that a read and moves leave in order.
TEST(CarveLoop, ReadWindowCheckCatchesPositionsOutOfOrder)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the check is built in without NDEBUG only";
#else
    const std::vector<uint8_t> image = rvtest::pattern_bytes(4 << 20, 3);
    disk_record *record = rvtest::make_fake_disk(image);
    struct Case {
        const char *name;
        void (*breaks)(read_window_t *w);
        const char *message;
    } cases[] = {
        {"previous block before the front", [](read_window_t *w) { w->buffer = w->block; },
         "previous block lies before"},
        {"offsets out of order", [](read_window_t *w) { w->true_from = w->block_offset + 512; },
         "disk offsets out of order"},
        {"block and offset apart", [](read_window_t *w) { w->block_offset += 512; }, "disagree"},
        {"too few bytes after the block", [](read_window_t *w) { w->need = w->read_area + 1; },
         "lacks the bytes"},
    };
    read_window_t w;
    read_window_init(&w, record, 512, 4096, 0);
    read_window_read(&w, 1 << 20, nullptr);
    ASSERT_EQ(w.block_offset, 1u << 20);
    EXPECT_EQ(0, memcmp(w.block, image.data() + (1 << 20), CARVE_READ_SIZE));
    read_window_step(&w, 3);
    ASSERT_TRUE(read_window_move(&w, (1 << 20) + 100 * 512, 1));
    EXPECT_EQ(0, memcmp(w.block, image.data() + (1 << 20) + 100 * 512, 4096));
    read_window_check(&w, (1 << 20) + 100 * 512);
    EXPECT_DEATH(read_window_check(&w, 1 << 20), "not the cursor's");
    for (const Case &c : cases) {
        read_window_t broken = w;
        c.breaks(&broken);
        EXPECT_DEATH(read_window_check(&broken, UINT64_MAX), c.message) << c.name;
    }
    read_window_free(&w);
    disk_record_free(record);
#endif
}

int tar_like_header_check(const unsigned char *buffer, uint32_t, uint32_t, const carve_record_t *current,
                          carve_record_t *candidate)
{
    if (memcmp(buffer + 257, "ustar", 5) != 0)
        return 0;
    if (current->stats != nullptr && current->stats->format == &format_tar)
        return 0; // a later member of the archive being carved
    reset_carve_record(candidate);
    candidate->extension = "tar";
    return 1;
}

// The data block right after a tar member's header starts no file of its
// own, whatever signature it begins with. The second member is the test:
// the first one's data lies inside the tar's quiet head anyway.
TEST_F(CarvePassTest, BlockAfterATarHeaderIsNotSearched)
{
    const Jpegs &j = jpegs();
    static const unsigned char ustar[] = {'u', 's', 't', 'a', 'r'};
    struct Case {
        const char *name;
        const char *magic; // 8 bytes at 257
        uint64_t jpeg_sector;
        std::vector<std::string> names;
    } cases[] = {
        {"POSIX member", "ustar\0" "00", 3, {"f0000000.tar"}},
        {"GNU member", "ustar  \0", 3, {"f0000000.tar"}},
        {"one block later", "ustar\0" "00", 4, {"f0000000.tar", sector_name(4)}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> image(256 * 1024, 0);
        for (uint64_t header : {0, 2}) {
            memcpy(&image[header * 512], header == 0 ? "a.txt" : "b.jpg", 5);
            memcpy(&image[header * 512 + 257], c.magic, 8);
        }
        memset(&image[512], 'x', 512);
        std::copy(j.medium.begin(), j.medium.end(), image.begin() + static_cast<long>(c.jpeg_sector * 512));
        disk_record *record = rvtest::make_fake_disk(image);
        RVDisk disk(record);
        file_type_enable_t table[] = {{&format_tar, 1}, {&format_jpg, 1}, {nullptr, 0}};
        part_record whole = fattest::make_record(0, image.size());
        carve_options options;
        carve_pass_params params;
        coretest::start_carve_pass(&options, &params, record, &whole, 512, table);
        // The tar row registers nothing yet: file a tar-like signature for it.
        add_file_check(257, ustar, sizeof(ustar), tar_like_header_check, &params.stats[0]);
        file_check_t *check = rv_list_entry(file_check_plist.next, file_check_t, list);
        rv_list_del(&check->list);
        new_file_check_index(check, &file_check_index);
        search_extent_t list;
        init_search_space(&list);
        new_search_space_disk(&list, record);
        rvfile_set_disk(&disk);
        carved_file_node_t *finished = new_finished_files();
        CarveSearchSpace(&params, &options, &list, finished);
        free_finished_files(finished);
        free_search_space(&list);
        free(params.stats);
        free_file_check_index();
        const auto files = collect_files();
        std::vector<std::string> names;
        for (const auto &f : files)
            names.push_back(f.first);
        EXPECT_EQ(names, c.names) << c.name;
        if (c.names.size() == 2) {
            EXPECT_EQ(files.at(c.names[0]).size(), 2048u) << c.name << ": the tar ends at the picture";
            EXPECT_EQ(files.at(c.names[1]), j.medium) << c.name;
        } else {
            EXPECT_EQ(files.at(c.names[0]), image) << c.name << ": the picture stays inside the tar";
        }
        disk_record_free(record);
    }
}

// The outcome text without its log lines.
std::string without_log(const std::string &outcome)
{
    std::string kept;
    size_t at = 0;
    while (at < outcome.size()) {
        size_t end = outcome.find('\n', at);
        end = end == std::string::npos ? outcome.size() : end + 1;
        if (outcome.compare(at, 4, "log ") != 0)
            kept.append(outcome, at, end - at);
        at = end;
    }
    return kept;
}

// The plain block-by-block walk and the loop with its shortcuts give the
// same files, blocks, counts, search space and log lines over the carving
// fixtures, with the debug log on or off: the log chooses no path.
TEST_F(CarvePassTest, PlainWalkAndShortcutsGiveTheSameOutcome)
{
    const Jpegs &j = jpegs();
    const std::vector<uint8_t> progressive = coretest::make_jpeg(400, 300, 7, "-progressive");
    ASSERT_FALSE(progressive.empty());
    const uint64_t area = CARVE_READ_SIZE / 512;
    const uint64_t window = CARVE_MIN_HEADER_WINDOW / 512;
    std::vector<uint8_t> commented = {0xFF, 0xD8, 0xFF, 0xFE, 0x03, 0xEA};
    commented.resize(commented.size() + 1000, 'c');
    commented.insert(commented.end(), j.small.begin() + 2, j.small.end());
    std::vector<uint8_t> damaged = j.large;
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; i++)
        damaged[i] = static_cast<uint8_t>(0xFF - (i & 0x3F));
    std::string text = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n%%EOF\n";
    text += std::string(130 * 512 - 5 - text.size(), ' ') + "%EOF\r\n";
    const std::vector<uint8_t> pdf(text.begin(), text.end());
    const std::vector<uint8_t> near = {0x0A, 0x02, 0x07, 0x00}; // begins like a PCX header
    const std::vector<uint8_t> cut(j.large.begin(), j.large.begin() + 3072);
    const std::vector<uint8_t> endless(j.large.begin(), j.large.end() - 2);
    const uint64_t mib = 1 << 20;
    struct Case {
        const char *name;
        size_t size;
        std::map<uint64_t, const std::vector<uint8_t> *> at; // by sector
        std::vector<std::string> formats;                     // empty: every format
        uint32_t block_size;
        carvetest::SpaceRanges space;                         // empty: the whole image
        bool zeros = false;                                   // zeros around the files, not random bytes
    } cases[] = {
        {"pictures spread out and back to back", 4 * mib,
         {{0, &j.medium}, {(j.medium.size() + 511) / 512, &j.large}, {3000, &j.small}, {7000, &damaged}},
         {"jpg"}, 512, {}},
        {"headers and pictures across read borders", 8 * CARVE_READ_SIZE,
         {{area - window + 1, &j.small}, {area - 3, &j.large}, {3 * area - window / 2, &j.medium},
          {5 * area - 1, &j.small}, {7 * area - 1, &commented}},
         {"jpg"}, 512, {}},
        {"a PDF given back past blocks that begin like headers", 4 * mib,
         {{8, &pdf}, {150, &near}, {2049, &near}, {5000, &near}, {5999, &near}, {6000, &j.medium}},
         {"jpg", "pdf", "pcx"}, 512, {}},
        {"a space of several extents", 4 * mib,
         {{16, &j.medium}, {2048, &j.large}, {4100, &pdf}, {6000, &j.small}},
         {"jpg", "pdf"}, 512,
         {{0, mib - 1}, {mib + 4096, 2 * mib + 511}, {2 * mib + 8192, 2 * mib + 8192 + 20 * 512 - 1},
          {3 * mib, 4 * mib - 1}}},
        {"a picture open at the end of the space", mib, {{mib / 512 - 6, &cut}}, {"jpg"}, 512, {}},
        {"progressive pictures in 4 KiB blocks", 4 * mib, {{8, &progressive}, {8 * 300, &j.medium}},
         {"jpg"}, 4096, {}},
        {"large blocks", 4 * 131072, {{0, &j.large}, {512, &j.medium}, {768, &j.small}}, {"jpg"}, 131072, {}},
        {"every format over random bytes", 6 * mib,
         {{64, &j.medium}, {3000, &pdf}, {3333, &near}, {9000, &j.large}}, {}, 512, {}},
        {"a picture without its end cut at its size limit", 53 * mib,
         {{8, &endless}, {52 * mib / 512 + 64, &j.medium}}, {"jpg"}, 512, {}, true},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> image = build_image(c.size, c.at);
        if (c.zeros) {
            std::fill(image.begin(), image.end(), 0);
            for (const auto &p : c.at)
                std::copy(p.second->begin(), p.second->end(), image.begin() + static_cast<long>(p.first * 512));
        }
        disk_record *record = rvtest::make_fake_disk(image);
        RVDisk disk(record);
        std::unique_ptr<EnabledFormats> formats(new EnabledFormats(c.formats));
        if (c.formats.empty())
            enable_all_file_types();
        const carvetest::SpaceRanges space = c.space.empty() ? carvetest::SpaceRanges{{0, c.size - 1}} : c.space;
        const std::string fast = carvetest::carve_outcome(&disk, c.block_size, space, false, false);
        const std::string plain = carvetest::carve_outcome(&disk, c.block_size, space, true, false);
        const std::string fast_logged = carvetest::carve_outcome(&disk, c.block_size, space, false, true);
        const std::string plain_logged = carvetest::carve_outcome(&disk, c.block_size, space, true, true);
        EXPECT_NE(fast.find("file "), std::string::npos) << c.name << ": nothing carved";
        EXPECT_EQ(plain, fast) << c.name;
        EXPECT_EQ(plain_logged, fast_logged) << c.name;
        EXPECT_EQ(without_log(fast_logged), fast) << c.name;
        EXPECT_NE(fast_logged.find("扫描进度:"), std::string::npos) << c.name << ": no progress lines";
        disk_record_free(record);
    }
}

TEST(CarvingStatistics, ReportSortsByRecoveredCount)
{
    file_type_stats_t stats[] = {
        {0, 1, &format_doc}, {2, 3, &format_jpg}, {0, 0, &format_zip}, {4, 0, &format_png}, {0, 0, nullptr}};
    struct Case {
        const char *name;
        file_type_stats_t *stats;
        std::string expected;
    } cases[] = {
        {"several", stats, "jpg: 3/5 recovered\ndoc: 1/1 recovered\npng: 0/4 recovered\nTotal: 4 files found\n\n"},
        {"none", stats + 4, "Total: 0 file found\n\n"},
        {"one", stats, ""},
    };
    file_type_stats_t one[] = {{0, 1, &format_gif}, {0, 0, nullptr}};
    cases[2].stats = one;
    cases[2].expected = "gif: 1/1 recovered\nTotal: 1 file found\n\n";
    for (const Case &c : cases) {
        fattest::LogCapture log;
        report_carving_statistics(c.stats);
        EXPECT_EQ(log.text(), c.expected) << c.name;
    }
}

// ---- Finishing single files ----

const file_format_t test_format = {"tst", "test format", 0, 0, 1, 1, nullptr};
const file_format_t no_keep_format = {"nk", "not kept", 0, 0, 0, 1, nullptr};

class FinishTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rvflist();
        mRecord = rvtest::make_fake_disk(std::vector<uint8_t>(1 << 20, 0x5A));
        mDisk = new RVDisk(mRecord);
        rvfile_set_disk(mDisk);
        mPart = fattest::make_record(0, 1 << 20);
        memset(&mParams, 0, sizeof(mParams));
        mParams.disk = mRecord;
        mParams.partition = &mPart;
        mParams.block_size = 512;
        carve_default_options(&mOptions, 0);
        init_search_space(&mList);
        mFinished = new_finished_files();
        mRecordState = static_cast<carve_record_t *>(calloc(1, sizeof(carve_record_t)));
        reset_carve_record(mRecordState);
    }
    void TearDown() override
    {
        free_carve_record_extents(mRecordState);
        free(mRecordState);
        free_finished_files(mFinished);
        free_search_space(&mList);
        rvflist();
        delete mDisk;
        disk_record_free(mRecord);
    }
    search_extent_t *add_extent(uint64_t first, uint64_t last, file_type_stats_t *stats, uint32_t data)
    {
        search_extent_t *e = static_cast<search_extent_t *>(alloc_zeroed_or_exit(sizeof(search_extent_t)));
        e->first = first;
        e->last = last;
        e->stats = stats;
        e->data = data;
        link_extent_after(e, mList.prev);
        return e;
    }
    // A record of the given format started at offset with blocks added.
    carve_record_t *start_file(file_type_stats_t *stats, uint64_t offset, unsigned blocks, search_extent_t *start)
    {
        carve_record_t *r = mRecordState;
        reset_carve_record(r);
        r->stats = stats;
        r->extension = stats->format->extension;
        r->extents.first = offset;
        r->extents.last = offset + blocks * 512ull - 1;
        r->extents.data = 1;
        r->start_space_extent = start;
        r->size = blocks * 512ull;
        r->block_size = 512;
        name_carved_file(r, &mParams);
        if (stats->format->recover == FORMAT_KEEPS_FILES) {
            r->rvfile = rvfopen(r->name, "w+b");
            for (unsigned i = 0; i < blocks; i++)
                rvfadd_extent(offset + i * 512ull, 512, r->rvfile);
        }
        return r;
    }

    disk_record *mRecord = nullptr;
    RVDisk *mDisk = nullptr;
    part_record mPart;
    carve_pass_params mParams;
    carve_options mOptions;
    search_extent_t mList;
    carved_file_node_t *mFinished = nullptr;
    carve_record_t *mRecordState = nullptr;
};

TEST_F(FinishTest, KeptFileIsCutCountedAndItsBlocksConsumed)
{
    file_type_stats_t stats = {0, 0, &test_format};
    search_extent_t *start = add_extent(8192, 8192 + 8191, &stats, 1);
    carve_record_t *r = start_file(&stats, 8192, 5, start);
    r->size = 2300;
    r->calculated_size = 2300;
    r->file_time = 1600000000;
    const std::string name = r->name;
    search_extent_t *current = start;
    uint64_t offset = 8192 + 5 * 512;
    EXPECT_EQ(FinishCarvedFile(r, &mParams, &mOptions, &mList, &current, &offset, mFinished), FINISH_KEPT);
    EXPECT_EQ(current, start);
    EXPECT_EQ(start->first, 8192u + 2560);
    EXPECT_EQ(start->stats, nullptr);
    EXPECT_EQ(offset, 8192u + 2560);
    EXPECT_EQ(stats.recovered, 1u);
    EXPECT_EQ(r->stats, nullptr) << "record reset";
    ASSERT_EQ(mFinished->list.next->next, &mFinished->list) << "one finished file";
    const carved_file_node_t *kept = rv_list_entry(mFinished->list.next, carved_file_node_t, list);
    EXPECT_EQ(kept->file->extents.first, 8192u);
    EXPECT_EQ(kept->file->extents.last, 8192u + 2299);
    auto list = rvflist();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front()->Name, name);
    EXPECT_EQ(list->front()->Size, 2300);
    EXPECT_EQ(list->front()->ModifyTime, 1600000000) << "date kept on the carved file";
}

TEST_F(FinishTest, RejectionsAndFilesThatAreNotKept)
{
    file_type_stats_t stats = {0, 0, &test_format};
    file_type_stats_t not_kept = {0, 0, &no_keep_format};
    struct Case {
        const char *name;
        file_type_stats_t *stats;
        uint64_t size;
        uint64_t min_size;
        uint64_t error_offset;
        int result;
        uint64_t offset_after;    // cursor offset afterwards
        std::vector<std::pair<uint64_t, uint64_t>> space; // extents left
        bool start_marked;
        size_t files;
    } cases[] = {
        {"too small", &stats, 1000, 2048, 0, FINISH_NOTHING_CONSUMED, 77, {{4096, 6143}}, true, 0},
        {"bad block inside the file", &stats, 1000, 2048, 1000, FINISH_REOPENED, 4608, {{4096, 4607}, {4608, 6143}}, true, 0},
        {"bad block at a later extent start", &stats, 1000, 2048, 2048, FINISH_NOTHING_CONSUMED, 77, {{4096, 6143}}, true, 0},
        {"not kept but consumed", &not_kept, 1024, 0, 0, FINISH_KEPT, 4096 + 1024, {{4096 + 1024, 6143}}, false, 0},
    };
    for (const Case &c : cases) {
        free_search_space(&mList);
        search_extent_t *start = add_extent(4096, 6143, c.stats, 1);
        carve_record_t *r = start_file(c.stats, 4096, 2, start);
        r->size = c.size;
        r->min_size = c.min_size;
        r->error_offset = c.error_offset;
        search_extent_t *current = start;
        uint64_t offset = 77;
        EXPECT_EQ(FinishCarvedFile(r, &mParams, &mOptions, &mList, &current, &offset, mFinished), c.result)
            << c.name;
        EXPECT_EQ(offset, c.offset_after) << c.name;
        std::vector<std::pair<uint64_t, uint64_t>> space;
        for (search_extent_t *e = mList.next; e != &mList; e = e->next)
            space.push_back({e->first, e->last});
        EXPECT_EQ(space, c.space) << c.name;
        EXPECT_EQ(mList.next->stats != nullptr, c.start_marked) << c.name;
        EXPECT_EQ(rvfile_count(), c.files) << c.name;
        EXPECT_EQ(c.stats->recovered, 0u) << c.name;
        if (c.result == FINISH_REOPENED) {
            EXPECT_EQ(current, mList.next->next) << c.name;
            EXPECT_EQ(r->error_offset, c.error_offset) << c.name << ": left for the caller";
        }
    }
}

TEST_F(FinishTest, NamesUseTheSectorFromThePartitionStart)
{
    struct Case {
        const char *name;
        uint64_t part_offset;
        uint64_t first;
        const char *extension;
        const char *expected;
    } cases[] = {
        {"seven digits", 512 * 1000, 512 * (1000 + 1234), "jpg", "f0001234.jpg"},
        {"no extension", 0, 512 * 99, nullptr, "f0000099"},
        {"empty extension", 0, 512 * 99, "", "f0000099"},
        {"more digits", 0, 512ull * 123456789, "doc", "f123456789.doc"},
        {"past 2^32 sectors", 0, 512ull * ((1ull << 32) + 5), "jpg", "f4294967301.jpg"},
    };
    for (const Case &c : cases) {
        carve_record_t *r = mRecordState;
        reset_carve_record(r);
        mPart.part_offset = c.part_offset;
        r->extents.first = c.first;
        r->extension = c.extension;
        name_carved_file(r, &mParams);
        EXPECT_STREQ(r->name, c.expected) << c.name;
    }
}

// Two files starting in one sector (blocks smaller than the sector) must not
// share a name: a shared name would reopen and merge into the first file.
TEST_F(FinishTest, FilesStartingInOneSectorGetDistinctNames)
{
    const uint32_t old_sector_size = mParams.disk->sector_size;
    mParams.disk->sector_size = 4096;
    mPart.part_offset = 0;
    std::vector<std::string> names;
    for (uint64_t first : {8192ull, 8192ull + 512, 8192ull + 1024}) {
        carve_record_t *r = mRecordState;
        reset_carve_record(r);
        r->extents.first = first;
        r->extension = "jpg";
        name_carved_file(r, &mParams);
        names.push_back(r->name);
        ASSERT_NE(rvfopen(r->name, "w+b"), nullptr);
    }
    mParams.disk->sector_size = old_sector_size;
    EXPECT_EQ(names, (std::vector<std::string>{"f0000002.jpg", "f0000002_1.jpg", "f0000002_2.jpg"}));
    for (const std::string &n : names)
        rvremove(n.c_str());
}

// A carved name that matches a real file in the working folder leaves that
// file alone: the date stays on the carved file.
TEST_F(FinishTest, FinishingNeverTouchesARealFileOfTheSameName)
{
    rvtest::TempDir dir;
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    file_type_stats_t stats = {0, 0, &test_format};
    search_extent_t *start = add_extent(4096, 8191, &stats, 1);
    carve_record_t *r = start_file(&stats, 4096, 4, start);
    r->file_time = 1500000000;
    r->calculated_size = 2048;
    rvtest::write_file(r->name, {1, 2, 3});
    struct utimbuf times = {1000000000, 1000000000};
    ASSERT_EQ(utime(r->name, &times), 0);
    const std::string name = r->name;
    search_extent_t *current = start;
    uint64_t offset = 0;
    EXPECT_EQ(FinishCarvedFile(r, &mParams, &mOptions, &mList, &current, &offset, mFinished), FINISH_KEPT);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(rvtest::read_file(name), (std::vector<uint8_t>{1, 2, 3}));
    auto list = rvflist();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front()->ModifyTime, 1500000000);
    ASSERT_EQ(chdir(old_cwd), 0);
}

} // namespace
