// Free space of an NTFS partition: the runs of clusters $Bitmap marks free,
// as disk extents, compared with the bitmap as libntfs-3g reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "tests/support/model_support.h"
#include "tests/support/ntfs_image_support.h"
#include "tests/support/ntfs_mount_support.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Blocks = std::list<boost::shared_ptr<RVFileDataBlock>>;

// Offset and size are in bytes counted from the start of the disk, not in clusters. The equality
// lets whole lists be compared in one expectation, so a missing, extra or split run fails as much
// as a wrong offset.
struct Extent {
    uint64_t offset, size;
    bool operator==(const Extent &o) const { return offset == o.offset && size == o.size; }
};

// Found by GoogleTest when a comparison of extents fails. A run of one cluster at 1 MiB prints as
// [1048576+4096].
std::ostream &operator<<(std::ostream &out, const Extent &e)
{
    return out << "[" << e.offset << "+" << e.size << "]";
}

// The free runs of the image's bitmap over its first clusters clusters,
// placed at part_offset.
std::vector<Extent> bitmap_free_runs(const std::string &image, uint64_t part_offset, uint64_t clusters)
{
    std::vector<Extent> runs;
    // The image file is opened by libntfs-3g itself, not through RVNTFSPartition, so the expected
    // runs do not depend on the code under test.
    ntfs_volume *vol = ntfs_mount(image.c_str(), NTFS_MNT_RDONLY);
    // A failed mount gives an empty list, the same as a volume with no free cluster. A test that
    // needs free runs has to check for that itself.
    if (vol == nullptr)
        return runs;
    Bytes bitmap(static_cast<size_t>(vol->lcnbmp_na->data_size));
    ntfs_attr_pread(vol->lcnbmp_na, 0, vol->lcnbmp_na->data_size, bitmap.data());
    const uint64_t cs = vol->cluster_size;
    for (uint64_t i = 0; i < clusters; i++) {
        // Bits are counted from the lowest of each byte: cluster 10 is bit 2 of byte 1. A cluster
        // past the end of the bitmap counts as free.
        const bool used = i / 8 < bitmap.size() && (bitmap[i / 8] >> (i % 8)) & 1;
        if (used)
            continue;
        // A free cluster that touches the last run lengthens it. With part_offset 0 and clusters 5
        // and 6 free, the run 20480+4096 ends at 24576, where cluster 6 starts, and becomes
        // 20480+8192. Runs are therefore as long as they can be, and GetFreeSpace must join them
        // in the same way to match.
        if (!runs.empty() && runs.back().offset + runs.back().size == part_offset + i * cs)
            runs.back().size += cs;
        else
            runs.push_back({part_offset + i * cs, cs});
    }
    ntfs_umount(vol, FALSE);
    return runs;
}

// Turns the blocks into extents and checks on the way that they lie on the given disk and carry
// neither flag. The order of the list is kept, as the comparison depends on it.
std::vector<Extent> extents_of(const Blocks &blocks, RVDisk *disk)
{
    std::vector<Extent> out;
    for (const auto &b : blocks) {
        const auto *c = dynamic_cast<const RVCommonDataBlock *>(b.get());
        EXPECT_NE(c, nullptr);
        // The expectation above records the failure but does not leave the function, because the
        // ASSERT forms need a void return. This test keeps the null pointer from being used.
        if (c == nullptr)
            continue;
        EXPECT_FALSE(c->mFlagA);
        EXPECT_FALSE(c->mFlagB);
        EXPECT_EQ(c->mpDisk, disk);
        out.push_back({static_cast<uint64_t>(c->mOffset), static_cast<uint64_t>(c->GetSize())});
    }
    return out;
}

const uint64_t kFsBytes = 64u << 20;

// A 64 MiB volume (16384 clusters, four bitmap windows) with files spread
// over it, so that free and used runs cross window boundaries.
const std::string &fixture_image()
{
    // Both statics last for the whole test program, so the volume is made once and shared by the
    // tests. They read it into their own buffers and damage only those copies.
    static rvtest::TempDir dir;
    static std::string path;
    if (path.empty() && rvtest::have_tool("mkntfs")) {
        std::vector<rvtest::NtfsTreeEntry> entries;
        // Sizes grow from 300000 to 3050000 bytes, about 20 MB in total, which leaves most of the
        // volume free.
        for (uint32_t i = 0; i < 12; i++)
            entries.push_back({"f" + std::to_string(i), false, static_cast<size_t>(300000 + i * 250000), i + 1});
        const std::string made = dir.file("fs.img");
        // The path is set only after success, so an empty path means that there is no volume;
        // NEED_FIXTURE relies on this.
        if (rvtest::make_ntfs_tree(made, kFsBytes, 4096, "", entries))
            path = made;
    }
    return path;
}

// Puts offset zero bytes before the volume and 8192 after it, so the end of the volume is not the
// end of the disk.
Bytes on_disk(const Bytes &fs, uint64_t offset)
{
    Bytes disk(offset, 0);
    disk.insert(disk.end(), fs.begin(), fs.end());
    disk.resize(disk.size() + 8192, 0);
    return disk;
}

// A partition of size bytes at offset of a disk over bytes.
struct Partition {
    // The disk is declared before the partition because the partition's constructor takes its
    // pointer. Members are also destroyed in reverse order, so the disk outlives the partition.
    rvtest::MemoryDisk disk;
    RVNTFSPartition partition;
    ntfs_device_data data = {nullptr, nullptr, 0, {}};
    Partition(const Bytes &bytes, uint64_t offset, uint64_t size)
        : disk(bytes), partition(rvtest::new_part_record(UP_NTFS, 0x07, &part_table_none), disk.disk())
    {
        // The position is filled in after construction, so it has to be set before Init or
        // GetFreeSpace is called; size may be less than the volume in bytes.
        partition.mpPart->part_offset = offset;
        partition.mpPart->part_size = size;
    }
};

// A macro and not a function, because GTEST_SKIP and ASSERT_FALSE return from the function they
// stand in, which must be the test body. A missing mkntfs skips the test, while a failed mkntfs
// fails it.
#define NEED_FIXTURE()                            \
    if (!rvtest::have_tool("mkntfs"))             \
        GTEST_SKIP() << "mkntfs unavailable";     \
    ASSERT_FALSE(fixture_image().empty()) << "fixture volume could not be made"

TEST(NtfsFreeSpace, ExtentsAgreeWithTheBitmap)
{
    NEED_FIXTURE();
    const Bytes fs = rvtest::read_file(fixture_image());
    struct Case {
        const char *what;
        uint64_t offset, size;
    };
    const Case cases[] = {
        {"whole volume at the disk start", 0, kFsBytes},
        {"at sector 2048", 2048 * 512, kFsBytes},
        {"entry shorter than the volume", 2048 * 512, kFsBytes - 3 * 4096 - 512},
    };
    for (const Case &c : cases) {
        const Bytes disk = on_disk(fs, c.offset);
        Partition p(disk, c.offset, c.size);
        Blocks blocks;
        ASSERT_EQ(p.partition.GetFreeSpace(blocks), 0) << c.what;
        // The volume counts one sector less than it occupies, since the last one holds the backup
        // boot sector: 131071 / 8 gives 16383 clusters. The short entry has 131047 sectors, and so
        // 16380 clusters. The smaller of the two limits the result.
        const uint64_t clusters = std::min<uint64_t>(kFsBytes / 512 - 1, c.size / 512) / 8;
        const std::vector<Extent> expected = bitmap_free_runs(fixture_image(), c.offset, clusters);
        // Guards against a comparison of two empty lists, which would pass if the reference mount
        // had failed.
        ASSERT_GT(expected.size(), 2u) << c.what;
        EXPECT_EQ(extents_of(blocks, p.disk.disk()), expected) << c.what;
        // Asking for the free space must not change a byte of the disk.
        EXPECT_EQ(p.disk.fake().data, disk) << c.what;
    }
}

TEST(NtfsFreeSpace, ZeroedFirstBootSectorMountsFromTheBackup)
{
    NEED_FIXTURE();
    Bytes fs = rvtest::read_file(fixture_image());
    // Only the first sector of the copy is cleared. The backup in the last sector stays, and the
    // image file used for the expected runs is untouched.
    std::fill(fs.begin(), fs.begin() + 512, 0);
    // 32256 is not a multiple of 4096, so the extents are aligned to clusters within the partition
    // but not on the disk.
    const uint64_t offset = 63 * 512;
    Partition p(on_disk(fs, offset), offset, kFsBytes);
    ASSERT_TRUE(ntfstest::mount_with_wrapper(p.partition, p.data, true));
    Blocks blocks;
    ASSERT_EQ(p.partition.GetFreeSpace(blocks), 0);
    EXPECT_EQ(extents_of(blocks, p.disk.disk()), bitmap_free_runs(fixture_image(), offset, kFsBytes / 4096 - 1));
}

TEST(NtfsFreeSpace, FailuresLeaveWhatTheyFound)
{
    NEED_FIXTURE();
    const Bytes fs = rvtest::read_file(fixture_image());
    const Bytes disk = on_disk(fs, 0);
    // A marker block that belongs to no disk. It tells a list left alone from one that was
    // emptied; the copies share the pointer, so comparing the lists compares pointers.
    Blocks kept;
    kept.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(7, 9, nullptr)));

    // Nothing mounts: -1 and the caller's list as it was.
    {
        Partition p(Bytes(1 << 20, 0), 0, 1 << 20);
        Blocks blocks = kept;
        EXPECT_EQ(p.partition.GetFreeSpace(blocks), -1);
        EXPECT_EQ(blocks, kept);
    }
    // The direct start opens no $Bitmap: an empty list, and a free space
    // the caller knows to be unknown.
    {
        Partition p(disk, 0, kFsBytes);
        ASSERT_TRUE(ntfstest::mount_with_wrapper(p.partition, p.data, false));
        Blocks blocks = kept;
        rvtest::LogCapture log;
        EXPECT_EQ(p.partition.GetFreeSpace(blocks), -2);
        EXPECT_TRUE(blocks.empty());
    }
    // An unreadable sector in the bitmap's second window: the runs of the
    // first window stay, the rest is unknown.
    {
        Partition p(disk, 0, kFsBytes);
        // Mounting comes before the sector is made bad, so the failure can only come from reading
        // the bitmap afterwards.
        ASSERT_EQ(p.partition.Init(), 0);
        runlist_element *rl = ntfs_attr_find_vcn(p.partition.mpVolume->lcnbmp_na, 0);
        ASSERT_NE(rl, nullptr);
        // The partition starts at 0, so the sector within the volume is also the sector on the
        // disk. One bitmap sector describes 512 x 8 = 4096 clusters, hence the sector after the
        // first covers clusters 4096 to 8191, the second window.
        const uint64_t bitmap_sector = static_cast<uint64_t>(rl->lcn) * 4096 / 512;
        p.disk.fake().bad_sectors = {bitmap_sector + 1};
        Blocks blocks;
        EXPECT_EQ(p.partition.GetFreeSpace(blocks), -2);
        const std::vector<Extent> all = bitmap_free_runs(fixture_image(), 0, kFsBytes / 4096 - 1);
        // Runs that end by cluster 4096, at 16 MiB, are expected. A run reaching past that point
        // would be left out whole, not cut there.
        std::vector<Extent> first_window;
        for (const Extent &e : all)
            if (e.offset + e.size <= 4096ull * 4096)
                first_window.push_back(e);
        EXPECT_EQ(extents_of(blocks, p.disk.disk()), first_window);
    }
}

TEST(NtfsFreeSpace, OffsetsPastFourGibibytesDoNotWrap)
{
    if (!rvtest::have_tool("mkntfs"))
        GTEST_SKIP() << "mkntfs unavailable";
    rvtest::TempDir dir;
    const std::string image = dir.file("big.img");
    const uint64_t size = 5ull << 30;
    // mkntfs straight on the sparse file: copying 5 GiB of holes takes long.
    ASSERT_EQ(rvtest::run("truncate -s " + std::to_string(size) + " '" + image +
                          "' && mkntfs -F -Q -c 4096 -p 0 -H 255 -S 63 '" + image + "' >/dev/null 2>&1"),
              0);
    ntfstest::OpenedVolume opened = ntfstest::open_volume(image);
    ASSERT_TRUE(opened.partition);
    Blocks blocks;
    ASSERT_EQ(opened.partition->GetFreeSpace(blocks), 0);
    const std::vector<Extent> got = extents_of(blocks, opened.disk.get());
    EXPECT_EQ(got, bitmap_free_runs(image, 0, (size / 512 - 1) / 8));
    ASSERT_FALSE(got.empty());
    // Shows that the test reaches the range it is about: an end above 4 GiB does not fit in 32
    // bits.
    EXPECT_GT(got.back().offset + got.back().size, 4ull << 30);
}

// Mounts first to learn where the bitmap lies, then overwrites it on the memory disk, so
// GetFreeSpace has to read the new bytes.
TEST(NtfsFreeSpace, AllUsedAndAllFreeBitmaps)
{
    NEED_FIXTURE();
    const Bytes fs = rvtest::read_file(fixture_image());
    const uint64_t offset = 2048 * 512;
    for (const uint8_t fill : {uint8_t(0xFF), uint8_t(0x00)}) {
        Partition p(on_disk(fs, offset), offset, kFsBytes);
        ASSERT_EQ(p.partition.Init(), 0);
        ntfs_attr *bitmap = p.partition.mpVolume->lcnbmp_na;
        runlist_element *rl = ntfs_attr_find_vcn(bitmap, 0);
        ASSERT_NE(rl, nullptr);
        // The fill below writes one contiguous stretch. With a bitmap in several runs it would
        // overwrite clusters that belong to something else.
        ASSERT_GE(rl->length * 4096, bitmap->data_size) << "bitmap in one run";
        Bytes &data = p.disk.fake().data;
        std::fill_n(data.begin() + offset + rl->lcn * 4096, bitmap->data_size, fill);
        Blocks blocks;
        ASSERT_EQ(p.partition.GetFreeSpace(blocks), 0);
        // 16383 clusters. With every bit clear they must come back as a single extent of 67104768
        // bytes, joined across the window borders.
        const uint64_t clusters = (kFsBytes / 512 - 1) / 8;
        if (fill == 0xFF)
            EXPECT_TRUE(blocks.empty());
        else
            EXPECT_EQ(extents_of(blocks, p.disk.disk()), (std::vector<Extent>{{offset, clusters * 4096}}));
    }
}

} // namespace
