// Deep recovery of a photo whose rest lies in sectors that cannot be read:
// an EWF image whose last segment files are missing, or whose only segment
// file was cut, and a disk with unreadable sectors. The carved file ends
// where the readable bytes end and its copy is told incomplete; a photo
// with bad sectors inside, in its last read window too, still comes back
// to its end, those sectors zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/shared_ptr.hpp>

#include "disklayer/image/disk_cache.h"
#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "tests/support/driver_support.h"
#include "tests/support/test_support.h"

namespace {

// The disk: zeros, the photo at kPhotoAt. Not a multiple of the 32 KiB
// chunks, so the last chunk of its images is a partial one.
const uint64_t kDiskSize = 3 * 1024 * 1024 + 3 * 4096;
const uint64_t kPhotoAt = 1536 * 1024;
const uint32_t kSector = 512;

class CarveUnreadableRestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char *tool : {"ewfacquire", "cjpeg"})
            if (!rvtest::have_tool(tool)) {
                sMissing = tool;
                return;
            }
        sDir = new rvtest::TempDir();
        // A photo of about 700 KiB, which runs past the 2 MiB the first two
        // of four 1 MiB segment files hold.
        sPhoto = new std::vector<uint8_t>(drivertest::make_jpeg(sDir->path(), 1024, 768, 5, 98));
        sRaw = new std::vector<uint8_t>(kDiskSize, 0);
        if (!sPhoto->empty() && kPhotoAt + sPhoto->size() <= kDiskSize)
            std::copy(sPhoto->begin(), sPhoto->end(), sRaw->begin() + static_cast<long>(kPhotoAt));
        rvtest::write_file(sDir->file("disk.raw"), *sRaw);
    }
    static void TearDownTestSuite()
    {
        delete sDir;
        delete sPhoto;
        delete sRaw;
        sDir = nullptr;
        sPhoto = nullptr;
        sRaw = nullptr;
    }
    void SetUp() override
    {
        if (sMissing != nullptr)
            GTEST_SKIP() << sMissing << " is not installed";
        ASSERT_FALSE(sPhoto->empty()) << "cjpeg made no picture";
        ASSERT_LE(kPhotoAt + sPhoto->size(), kDiskSize);
        ASSERT_GT(kPhotoAt + sPhoto->size(), 2u << 20) << "the photo ends in front of the missing segments";
        ASSERT_GT(kPhotoAt + sPhoto->size(), (2u << 20) + 96 * 1024) << "the photo's last read window is short";
    }

    static const char *sMissing;
    static rvtest::TempDir *sDir;
    static std::vector<uint8_t> *sPhoto;
    static std::vector<uint8_t> *sRaw;
};

const char *CarveUnreadableRestTest::sMissing = nullptr;
rvtest::TempDir *CarveUnreadableRestTest::sDir = nullptr;
std::vector<uint8_t> *CarveUnreadableRestTest::sPhoto = nullptr;
std::vector<uint8_t> *CarveUnreadableRestTest::sRaw = nullptr;

// The EWF image of the disk acquired with options into folder, of which
// only the segment files up to keep (all when 0) are kept, the last kept
// one cut to cut_to bytes when that is set; its first segment file.
std::string acquire(const std::string &folder, const std::string &options, int keep, size_t cut_to)
{
    rvtest::run("mkdir -p '" + folder + "'");
    rvtest::run("ewfacquire -u -q -c none " + options + " -t '" + folder + "/image' '" + folder +
                "/../disk.raw' >/dev/null 2>&1");
    for (int n = keep + 1; keep > 0 && n < 100; n++) {
        char name[16];
        snprintf(name, sizeof name, "/image.E%02d", n);
        unlink((folder + name).c_str());
    }
    if (cut_to > 0) {
        char name[16];
        snprintf(name, sizeof name, "/image.E%02d", keep > 0 ? keep : 1);
        std::vector<uint8_t> bytes = rvtest::read_file(folder + name);
        bytes.resize(std::min(bytes.size(), cut_to));
        rvtest::write_file(folder + name, bytes);
    }
    return folder + "/image.E01";
}

// A disk over the raw bytes whose listed sectors cannot be read, behind the
// read cache as every disk of the device page.
boost::shared_ptr<RVDisk> faulty_disk(const std::vector<uint8_t> &raw, const std::set<uint64_t> &bad)
{
    disk_record *record = rvtest::make_fake_disk(raw);
    rvtest::fake_of(record)->bad_sectors = bad;
    disk_record *cache = new_disk_cache(record, DISK_MODE_READ_AHEAD_32K);
    // The disk object does not own its record: the record goes with it.
    return boost::shared_ptr<RVDisk>(new RVDisk(cache), [cache](RVDisk *disk) {
        delete disk;
        disk_record_free(cache);
    });
}

// The found file that starts where the photo does.
RVFileDescriptor *carved_photo(const RVDirTree &tree)
{
    for (const auto &entry : drivertest::nodes_by_path(tree))
        if (!entry.second->IsDirectory && entry.second->GetFirstBlockOffsetOnDiks() == kPhotoAt)
            return entry.second;
    return nullptr;
}

TEST_F(CarveUnreadableRestTest, APhotoRunningIntoUnreadableSectorsEndsThereAndIsToldIncomplete)
{
    struct Case {
        const char *name;
        std::function<boost::shared_ptr<RVDisk>(const std::string &work)> disk;
        uint64_t readable_to; // disk offset where the readable bytes the photo runs into end
        std::set<uint64_t> zeroed; // unreadable sectors inside the photo, its end readable
        int result;
    };
    const std::vector<uint8_t> &raw = *sRaw;
    const uint64_t photo_end = kPhotoAt + sPhoto->size();
    const uint64_t middle = (kPhotoAt + photo_end) / 2 / kSector * kSector;
    // Two sectors 66 KiB apart in the last read window, 16 KiB and more of
    // the photo readable behind them: the window's bytes behind each are
    // the photo's.
    const uint64_t late = (photo_end - 16384) / kSector;
    const uint64_t earlier = late - 66 * 1024 / kSector;
    // Chunks of 32 KiB, 31 of them in each 1 MiB segment file.
    const uint64_t two_segments = 62 * 32768;
    const Case cases[] = {
        {"whole image", [](const std::string &w) { return drivertest::open_disk(acquire(w, "-S 1048576", 0, 0)); },
         0, {}, RVCopyWhole},
        {"last two of four segment files missing",
         [](const std::string &w) { return drivertest::open_disk(acquire(w, "-S 1048576", 2, 0)); }, two_segments,
         {}, RVCopyIncomplete},
        // Its table, behind its chunks, is lost with the cut: the chunks of
        // the two files in front are held.
        {"third of four segment files cut in half",
         [](const std::string &w) { return drivertest::open_disk(acquire(w, "-S 1048576", 3, 1048576 / 2)); },
         two_segments, {}, RVCopyIncomplete},
        {"disk unreadable from inside the photo on",
         [&](const std::string &) {
             std::set<uint64_t> rest;
             for (uint64_t sector = middle / kSector; sector < kDiskSize / kSector; sector++)
                 rest.insert(sector);
             return faulty_disk(raw, rest);
         },
         middle, {}, RVCopyIncomplete},
        {"one bad sector inside the photo", [&](const std::string &) { return faulty_disk(raw, {middle / kSector}); },
         0, {middle / kSector}, RVCopyIncomplete},
        {"one bad sector in the last read window",
         [&](const std::string &) { return faulty_disk(raw, {late}); }, 0, {late}, RVCopyIncomplete},
        {"two bad sectors in the last read window",
         [&](const std::string &) { return faulty_disk(raw, {earlier, late}); }, 0, {earlier, late},
         RVCopyIncomplete},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = sDir->file(std::string("case-") + std::to_string(&c - cases));
        boost::shared_ptr<RVDisk> disk = c.disk(work);
        ASSERT_TRUE(disk);
        EXPECT_EQ(disk->mpDiskRecord->real_size, kDiskSize) << "the disk keeps its size";
        RVDirTreeList results;
        RVPartition none;
        ScanDeepRecovery(results, none, disk.get(), true);
        ASSERT_FALSE(results.empty());
        if (!c.zeroed.empty()) {
            // The scan reads the sectors behind a bad one twice at most: its
            // read window, the split of that read. The window asks the cache
            // what the disk gave instead of reading them again.
            const rvtest::FakeDisk *fake =
                rvtest::fake_of(static_cast<disk_cache *>(disk->mpDiskRecord->backend_data)->inner);
            for (const uint64_t sector : c.zeroed) {
                const uint64_t behind = (sector + 1) * kSector;
                const long reads = std::count_if(fake->reads.begin(), fake->reads.end(), [&](const auto &r) {
                    return r.offset <= behind && behind < r.offset + r.count;
                });
                EXPECT_LE(reads, 2) << "sector " << sector + 1;
            }
        }
        RVFileDescriptor *photo = carved_photo(*results.back());
        ASSERT_NE(photo, nullptr) << "no file carved at the photo's start";

        std::vector<uint8_t> expected(sPhoto->begin(), sPhoto->end());
        if (c.readable_to != 0)
            expected.resize(c.readable_to - kPhotoAt);
        for (const uint64_t sector : c.zeroed)
            std::fill_n(expected.begin() + static_cast<long>(sector * kSector - kPhotoAt), kSector, 0);
        EXPECT_EQ(photo->GetSize(), expected.size());

        const std::string target = work + "/out/";
        ASSERT_EQ(rvtest::run("mkdir -p '" + target + "'"), 0);
        EXPECT_EQ(photo->CopyIntoFolder(target), c.result);
        const std::vector<uint8_t> copied = rvtest::read_file(target + photo->Name);
        EXPECT_EQ(copied.size(), expected.size());
        EXPECT_TRUE(copied == expected) << "the copy is not the photo's readable bytes";
    }
}

} // namespace
