// A resident attribute whose value length claims more than the attribute
// holds, or a non-resident one claiming more than the volume: the attribute
// is damaged (told in the log), nothing is allocated by the claim, and every
// mode that mounts the volume finds what it finds on the sound volume. The
// test program's own calls of malloc go through a watch (linked with
// --wrap=malloc) that keeps the largest request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "disklayer/image/le.h"
#include "disklayer/partition/ntfs_format.h"
#include "fuzz/fuzz_support.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/fs/RVPartitionClasses.h"
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanPartRecovery.h"
#include "librv_src/librv/fs/ScanRecbin.h"
#include "librv_src/librv/fs/ScanUnformat.h"
#include "tests/support/driver_support.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/platform_support.h"
#include "tests/support/test_support.h"

namespace {

std::atomic<size_t> gLargestMalloc{0};

} // namespace

extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
    size_t seen = gLargestMalloc.load(std::memory_order_relaxed);
    while (size > seen && !gLargestMalloc.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    return __real_malloc(size);
}

namespace {

using Bytes = std::vector<uint8_t>;
using drivertest::EngineOutput;

// The claim of the minimised input and of the patch below: 720 MiB.
const uint32_t kClaimedLength = 754974721u;
// No step of these scans needs a single buffer this large.
const size_t kAllocationBound = 64u << 20;
const char kDamageText[] = "resident attribute 0x10 is damaged";
const char kFuzzInput[] = RV_FUZZ_INPUTS "/part_search/part-search-ntfs-resident-length-720MiB.bin";

// Boot-sector fields (published NTFS layout).
const size_t kBytesPerSector = 11;
const size_t kSectorsPerCluster = 13;
const size_t kMftLcn = 48;

// Where record 0's ($MFT, the record every mount reads first)
// $STANDARD_INFORMATION lies in the image, with the attribute's bytes in
// attr; 0 when the record is not as mkntfs writes it.
uint64_t standard_information_at(const std::string &path, Bytes &attr)
{
    const Bytes image = rvtest::read_file(path);
    if (image.size() < 512)
        return 0;
    const uint64_t cluster = static_cast<uint64_t>(le16(&image[kBytesPerSector])) * image[kSectorsPerCluster];
    const uint64_t record = le64(&image[kMftLcn]) * cluster;
    if (record + 1024 > image.size() || memcmp(&image[record], "FILE", 4) != 0)
        return 0;
    const uint64_t at = record + ntfs_mft_attrs_offset(&image[record]);
    if (le32(&image[at + NTFS_ATTR_TYPE]) != 0x10 || !ntfs_attr_is_resident(&image[at]))
        return 0;
    const uint64_t end = at + ntfs_attr_length(&image[at]);
    if (end > image.size())
        return 0;
    attr.assign(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(end));
    return at;
}

void put_le(Bytes &bytes, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; i++)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Sets the attribute's value length.
bool claim_standard_information_length(const std::string &path, uint32_t length)
{
    Bytes attr;
    const uint64_t at = standard_information_at(path, attr);
    if (at == 0)
        return false;
    put_le(attr, NTFS_ATTR_VALUE_LENGTH, length, 4);
    drivertest::patch_file(path, at, attr);
    return true;
}

// Makes the attribute (96 bytes) a non-resident one whose sizes claim size
// bytes in no run at all.
bool claim_nonresident_standard_information(const std::string &path, uint64_t size)
{
    Bytes attr;
    const uint64_t at = standard_information_at(path, attr);
    if (at == 0 || attr.size() < 72)
        return false;
    std::fill(attr.begin() + 8, attr.end(), 0);
    attr[8] = 1;                 // non-resident
    put_le(attr, 32, 64, 2);     // mapping pairs at 64: an empty list
    for (size_t field : {40, 48, 56}) // allocated, data and initialised sizes
        put_le(attr, field, size, 8);
    drivertest::patch_file(path, at, attr);
    return true;
}

// Every file of the results by tree and path, with its bytes.
std::map<std::string, Bytes> found_files(const RVDirTreeList &results)
{
    std::map<std::string, Bytes> files;
    for (const boost::shared_ptr<RVDirTree> &tree : results)
        for (const auto &node : drivertest::nodes_by_path(*tree))
            if (!node.second->IsDirectory)
                files[tree->mName + ":" + node.first] = drivertest::contents(*node.second);
    return files;
}

struct ModeRun {
    int result;
    std::map<std::string, Bytes> files;
    bool toldDamage;
    size_t largestMalloc;
};

enum class Mode { Undelete, FormatRecovery, RecycleBin };

ModeRun run_mode(Mode mode, const std::string &image, const char *damage = kDamageText)
{
    ModeRun run{SCAN_FAILED, {}, false, 0};
    ntfstest::OpenedVolume volume = ntfstest::open_volume(image);
    if (!volume.partition)
        return run;
    RVDirTreeList results;
    EngineOutput output;
    gLargestMalloc = 0;
    switch (mode) {
    case Mode::Undelete:
        run.result = ScanDeletedFileRecord(results, *volume.partition, volume.disk.get());
        break;
    case Mode::FormatRecovery:
        run.result = ScanUnformat(results, volume.partition.get(), volume.disk.get());
        break;
    case Mode::RecycleBin:
        run.result = ScanRecbin(results, {volume.partition});
        break;
    }
    run.largestMalloc = gLargestMalloc;
    run.files = found_files(results);
    run.toldDamage = output.logged(damage);
    return run;
}

} // namespace

// mkntfs volumes, one with a deleted file and a recycled one, one
// quick-formatted over old files; then record 0's $STANDARD_INFORMATION
// claims 720 MiB in its 72-byte value. Each mode gives on the patched volume
// exactly what it gives on the sound one, tells the damage, and allocates
// nothing near the claim.
TEST(ResidentLength, EveryModeOverAPatchedMkntfsVolume)
{
    if (!rvtest::have_tool("mkntfs"))
        GTEST_SKIP() << "mkntfs is not installed";
    RegisterPartitionClasses();
    rvtest::TempDir dir;
    const std::string sid = "/$RECYCLE.BIN/S-1-5-21-1004/";
    Bytes index(544, 0);
    index[0] = 1;
    const std::string original = "C:\\Users\\me\\report.docx";
    for (size_t i = 0; i < original.size(); i++)
        index[24 + 2 * i] = static_cast<uint8_t>(original[i]);
    std::vector<std::pair<std::string, Bytes>> files = {
        {"/docs/keep.txt", rvtest::pattern_bytes(5000, 1)},
        {"/docs/gone.bin", rvtest::pattern_bytes(9000, 2)},
        {sid + "$RABCDEF.docx", rvtest::pattern_bytes(3000, 3)},
        {sid + "$IABCDEF.docx", index},
    };
    for (int i = 0; i < 40; i++)
        files.push_back({"/old/f" + std::to_string(i) + ".bin", rvtest::pattern_bytes(6000 + i, 10 + i)});
    const std::string deleted = dir.file("deleted.img"), formatted = dir.file("formatted.img");
    ASSERT_TRUE(drivertest::make_ntfs_volume(deleted, 32ull << 20, files, {"/docs/gone.bin"}));
    ASSERT_TRUE(drivertest::make_ntfs_volume(formatted, 32ull << 20, files, {}));
    ASSERT_EQ(std::system(("mkntfs -Q -F -c 4096 " + formatted + " >/dev/null 2>&1").c_str()), 0);

    struct Case {
        const char *name;
        Mode mode;
        const std::string &image;
        const char *mustFind; // a path of the sound volume's results
    } cases[] = {
        {"undelete", Mode::Undelete, deleted, "丢失的文件:docs/gone.bin"},
        {"recycle bin", Mode::RecycleBin, deleted, "回收站1丢失的文件:回收站/report.docx"},
        {"format recovery", Mode::FormatRecovery, formatted, nullptr},
    };
    for (const Case &c : cases) {
        const ModeRun sound = run_mode(c.mode, c.image);
        ASSERT_EQ(sound.result, SCAN_DONE) << c.name;
        ASSERT_FALSE(sound.files.empty()) << c.name;
        if (c.mustFind != nullptr) {
            EXPECT_EQ(sound.files.count(c.mustFind), 1u) << c.name;
        }
        EXPECT_FALSE(sound.toldDamage) << c.name;

        const std::string patched = dir.file(std::string("patched-") + c.name + ".img");
        rvtest::write_file(patched, rvtest::read_file(c.image));
        ASSERT_TRUE(claim_standard_information_length(patched, kClaimedLength)) << c.name;
        const ModeRun damaged = run_mode(c.mode, patched);
        EXPECT_EQ(damaged.result, SCAN_DONE) << c.name;
        EXPECT_TRUE(damaged.files == sound.files) << c.name;
        EXPECT_TRUE(damaged.toldDamage) << c.name;
        EXPECT_LT(damaged.largestMalloc, kAllocationBound) << c.name;
    }
}

// The input the lost-partition search target failed on under a 512 MiB
// allocation limit, through the same path: the whole lost-partition
// recovery over its disk.
TEST(ResidentLength, KeptPartSearchInput)
{
    RegisterPartitionClasses();
    const Bytes input = rvtest::read_file(kFuzzInput);
    ASSERT_FALSE(input.empty()) << kFuzzInput;
    ASSERT_TRUE((input[0] >> 4) & 1) << "the input asks for the whole lost-partition recovery";
    const std::unique_ptr<rvfuzz::NoWriteDisk> disk = rvfuzz::cached_disk(input.data(), input.size(), 16ull << 20);
    ASSERT_TRUE(disk);
    RVDirTreeList results;
    EngineOutput output;
    gLargestMalloc = 0;
    ScanPartRecovery(results, disk->disk());
    EXPECT_LT(gLargestMalloc.load(), kAllocationBound);
    EXPECT_TRUE(output.logged(kDamageText));
}

// The same attribute made non-resident, its sizes claiming 600 MiB of a
// 32 MiB volume in no run: the mount reads it whole without allocating the
// claim, and undelete still finds the deleted file.
TEST(ResidentLength, NonResidentClaimPastTheVolume)
{
    if (!rvtest::have_tool("mkntfs"))
        GTEST_SKIP() << "mkntfs is not installed";
    RegisterPartitionClasses();
    rvtest::TempDir dir;
    const Bytes gone = rvtest::pattern_bytes(9000, 2);
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(drivertest::make_ntfs_volume(image, 32ull << 20, {{"/keep.txt", rvtest::pattern_bytes(500, 1)},
                                                                   {"/gone.bin", gone}},
                                             {"/gone.bin"}));
    ASSERT_TRUE(claim_nonresident_standard_information(image, 600ull << 20));
    const ModeRun run =
        run_mode(Mode::Undelete, image, "attribute 0x10 is damaged, its 629145600 bytes exceed the volume");
    EXPECT_EQ(run.result, SCAN_DONE);
    EXPECT_TRUE(run.toldDamage);
    ASSERT_EQ(run.files.count("丢失的文件:gone.bin"), 1u);
    EXPECT_TRUE(run.files.at("丢失的文件:gone.bin") == gone);
    EXPECT_LT(run.largestMalloc, kAllocationBound);
}
