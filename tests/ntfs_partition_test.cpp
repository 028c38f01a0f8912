// The NTFS partition object over mkntfs volumes held in memory: mounting on
// first use, the direct start when the full mount fails, the failure when no
// boot sector is usable, a dirty volume, cluster sizes and the unmount, with
// nothing ever written to the disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disklayer/image/le.h"
#include "disklayer/image/part_record.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "tests/support/model_support.h"
#include "tests/support/ntfs_edit_support.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/platform_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint64_t MiB = 1024 * 1024;

// An mkntfs volume's bytes, edited by edit when given.
Bytes volume_bytes(uint32_t cluster, void (*edit)(rvtest::NtfsEditor &) = nullptr)
{
    rvtest::TempDir dir;
    const std::string image = dir.file("v.img");
    if (!ntfstest::make_volume(image, 8 * MiB, cluster))
        return Bytes();
    if (edit != nullptr) {
        rvtest::NtfsEditor ed(image);
        edit(ed);
    }
    return rvtest::read_file(image);
}

// The partition over the whole of a memory disk.
struct MemoryVolume {
    explicit MemoryVolume(const Bytes &bytes) : memory(bytes)
    {
        part_record *part = new_part_record(nullptr);
        part->part_offset = 0;
        part->part_size = bytes.size();
        part->upart_type = UP_NTFS;
        partition.reset(new RVNTFSPartition(part, memory.disk()));
    }
    rvtest::MemoryDisk memory;
    std::unique_ptr<RVNTFSPartition> partition;
};

uint64_t mft_record_offset(const Bytes &v, uint64_t record)
{
    const uint64_t cluster = static_cast<uint64_t>(le16(&v[11])) * v[13];
    return le64(&v[48]) * cluster + record * 1024;
}

class NtfsPartition : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rvtest::have_tool("mkntfs"))
            GTEST_SKIP() << "mkntfs is missing";
    }
};

TEST_F(NtfsPartition, MountsOnceAndReportsItsClusters)
{
    struct Case {
        uint32_t cluster;
        long double kb;
    };
    for (const Case c : {Case{4096, 4.0L}, Case{1024, 1.0L}, Case{16384, 16.0L}}) {
        const Bytes bytes = volume_bytes(c.cluster);
        ASSERT_FALSE(bytes.empty());
        MemoryVolume v(bytes);
        EXPECT_TRUE(v.partition->IsNTFSVolume());
        EXPECT_EQ(v.partition->mpVolume, nullptr);
        rvtest::LogCapture log;
        ASSERT_EQ(v.partition->Init(), 0) << c.cluster;
        EXPECT_TRUE(log.contains("成功挂载NTFS分区！"));
        EXPECT_FALSE(log.contains("挂载失败"));
        EXPECT_EQ(v.partition->GetClusterSize(), c.cluster);
        EXPECT_EQ(v.partition->GetClusterSizeKB(), c.kb);
        EXPECT_EQ(v.partition->GetNTFSClusterSizeKB(), c.kb);

        // A second Init does nothing, and reads nothing.
        const size_t reads = v.memory.fake().reads.size();
        EXPECT_EQ(v.partition->Init(), 0);
        EXPECT_EQ(v.memory.fake().reads.size(), reads);
        EXPECT_TRUE(v.memory.fake().written_log.empty());
        EXPECT_EQ(v.memory.fake().data, bytes);
    }
    RVPartition plain;
    EXPECT_FALSE(plain.IsNTFSVolume());
}

// A volume whose $Bitmap record is unreadable but whose boot sector and $MFT
// are sound comes up by the direct start, and the walks work on it.
TEST_F(NtfsPartition, DirectStartWhenTheFullMountFails)
{
    Bytes bytes = volume_bytes(4096, [](rvtest::NtfsEditor &ed) {
        ed.WriteFile("/kept.txt", Bytes(3000, 'k'));
    });
    ASSERT_FALSE(bytes.empty());
    std::memset(&bytes[mft_record_offset(bytes, 6)], 0, 1024);
    MemoryVolume v(bytes);
    rvtest::LogCapture log;
    ASSERT_EQ(v.partition->Init(), 0);
    EXPECT_TRUE(log.contains("挂载失败！\n尝试直接启动NTFS分区！"));
    EXPECT_TRUE(log.contains("启动成功！"));
    EXPECT_TRUE(log.contains("成功挂载NTFS分区！"));
    RVNTFSMFTRecordList list;
    ASSERT_EQ(v.partition->ScanFileRecords(list, RV_MFT_IN_USE), 1);
    EXPECT_EQ(list.front()->name, "kept.txt");
    EXPECT_EQ(list.front()->fileSize, 3000u);
    EXPECT_TRUE(v.memory.fake().written_log.empty());
}

TEST_F(NtfsPartition, NoUsableBootSectorFailsAndMayBeRetried)
{
    const Bytes good = volume_bytes(4096);
    ASSERT_FALSE(good.empty());
    Bytes broken = good;
    std::memset(&broken[0], 0, 512);
    std::memset(&broken[broken.size() - 512], 0, 512);
    MemoryVolume v(broken);
    rvtest::LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(v.partition->Init(), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("NTFS分区打开失败!"), std::string::npos);
    EXPECT_FALSE(log.contains("启动成功！"));
    EXPECT_FALSE(log.contains("成功挂载NTFS分区！"));
    EXPECT_EQ(v.partition->mpDevice, nullptr);
    EXPECT_EQ(v.partition->mpVolume, nullptr);

    // Walks fail the same way and leave the caller's list alone.
    RVNTFSMFTRecordList list;
    list.push_back(boost::shared_ptr<RVNTFSMFTRecord>(new RVNTFSMFTRecord()));
    EXPECT_EQ(v.partition->ScanDeletedFileRecords(list), -1);
    EXPECT_EQ(v.partition->ScanRecordsBeyondMFT(list), -1);
    EXPECT_EQ(v.partition->ReadRecycleBin(list), -1);
    EXPECT_EQ(list.size(), 1u);
    RVNTFSMFTRecord record;
    EXPECT_EQ(v.partition->ReadMFTRecord(record, 0), -1);

    // Once the boot sector is back, Init starts over and mounts.
    std::memcpy(v.memory.fake().data.data(), good.data(), 512);
    EXPECT_EQ(v.partition->Init(), 0);
    EXPECT_EQ(v.partition->ReadMFTRecord(record, 5), 0);
    EXPECT_EQ(record.name, ".");
    EXPECT_TRUE(record.isDirectory);
    EXPECT_TRUE(v.memory.fake().written_log.empty());
}

TEST_F(NtfsPartition, DirtyVolumeMountsWithAWarning)
{
    const Bytes bytes = volume_bytes(4096, [](rvtest::NtfsEditor &ed) { ed.SetDirty(); });
    ASSERT_FALSE(bytes.empty());
    MemoryVolume v(bytes);
    testing::internal::CaptureStdout();
    EXPECT_EQ(v.partition->Init(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("NTFS分区卷被污染."), std::string::npos);
    EXPECT_EQ(out.find("NTFS分区卷被污染.", out.find("NTFS分区卷被污染.") + 1), std::string::npos);
    EXPECT_EQ(v.memory.fake().data, bytes);
}

// Records read through $MFT and straight from the partition agree; the direct
// read refuses what is not a FILE record.
TEST_F(NtfsPartition, RecordReads)
{
    const Bytes bytes = volume_bytes(4096, [](rvtest::NtfsEditor &ed) {
        ed.MakeFolder("/目录");
        ed.WriteFile("/目录/a.txt", Bytes(100, 'a'));
    });
    ASSERT_FALSE(bytes.empty());
    MemoryVolume v(bytes);
    ASSERT_EQ(v.partition->Init(), 0);
    for (int64_t n : {0, 5, 64, 65}) {
        RVNTFSMFTRecord viaMft, direct;
        EXPECT_EQ(v.partition->ReadMFTRecord(viaMft, n), 0) << n;
        EXPECT_EQ(v.partition->ReadMFTRecordDirect(direct, n), 0) << n;
        EXPECT_EQ(viaMft.name, direct.name) << n;
        EXPECT_EQ(viaMft.parentInode, direct.parentInode) << n;
        EXPECT_EQ(viaMft.fileSize, direct.fileSize) << n;
    }
    RVNTFSMFTRecord folder, file;
    ASSERT_EQ(v.partition->ReadMFTRecord(folder, 64), 0);
    ASSERT_EQ(v.partition->ReadMFTRecord(file, 65), 0);
    EXPECT_EQ(folder.name, "目录");
    EXPECT_EQ(file.parentInode, 64u);
    EXPECT_EQ(file.fileSize, 100u);

    RVNTFSMFTRecord unused;
    EXPECT_EQ(v.partition->ReadMFTRecordDirect(unused, 200), -1);
    EXPECT_EQ(v.partition->ReadMFTRecord(unused, -1), -1);
    EXPECT_EQ(v.partition->ReadMFTRecordDirect(unused, INT64_MAX), -1);
}

// Fixed-seed damage to the records and index blocks of a volume with deleted
// files and a recycle bin: every walk returns, nothing is written, and what
// the walks give holds together.
TEST_F(NtfsPartition, DamagedVolumesNeverBreakTheWalks)
{
    const Bytes clean = volume_bytes(4096, [](rvtest::NtfsEditor &ed) {
        ed.MakeFolder("/$RECYCLE.BIN");
        ed.MakeFolder("/$RECYCLE.BIN/S-1-5");
        for (int i = 0; i < 40; i++)
            ed.WriteFile("/$RECYCLE.BIN/S-1-5/$R" + std::to_string(i) + ".txt", Bytes(100 + 300 * i, 'r'));
        ed.MakeFolder("/keep");
        for (int i = 0; i < 30; i++)
            ed.WriteFile("/keep/f" + std::to_string(i), Bytes(5000 * (i % 3), 'k'));
    });
    ASSERT_FALSE(clean.empty());
    Bytes deleted = clean;
    {
        rvtest::TempDir dir;
        const std::string image = dir.file("d.img");
        FILE *f = fopen(image.c_str(), "wb");
        ASSERT_EQ(fwrite(clean.data(), 1, clean.size(), f), clean.size());
        fclose(f);
        rvtest::NtfsEditor ed(image);
        for (int i = 0; i < 30; i += 2)
            ed.Delete("/keep/f" + std::to_string(i));
        deleted = rvtest::read_file(image);
    }
    // Where the damage goes: the user records and the root's, and every
    // index block of the volume.
    std::vector<std::pair<uint64_t, uint64_t>> targets;
    targets.emplace_back(mft_record_offset(deleted, 5), 1024);
    targets.emplace_back(mft_record_offset(deleted, 24), 100 * 1024);
    for (uint64_t off = 0; off + 4096 <= deleted.size(); off += 4096)
        if (std::memcmp(&deleted[off], "INDX", 4) == 0)
            targets.emplace_back(off, 4096);
    ASSERT_GT(targets.size(), 2u);

    uint32_t x = 20261216;
    auto next = [&x]() { return x = x * 1103515245u + 12345u, x >> 8; };
    int mounted = 0;
    for (int round = 0; round < 60; round++) {
        Bytes damaged = deleted;
        const int edits = 1 + static_cast<int>(next() % 40);
        for (int e = 0; e < edits; e++) {
            const auto &t = targets[next() % targets.size()];
            const uint64_t at = t.first + next() % t.second;
            damaged[at] = static_cast<uint8_t>(next() % 3 == 0 ? 0xFF : next());
        }
        MemoryVolume v(damaged);
        if (v.partition->Init() != 0)
            continue;
        mounted++;
        RVNTFSMFTRecordList all, deletedOnes, beyond, bin;
        v.partition->ScanFileRecords(all, RV_MFT_ALL);
        v.partition->ScanDeletedFileRecords(deletedOnes);
        v.partition->ScanRecordsBeyondMFT(beyond);
        v.partition->ReadRecycleBin(bin);
        for (const RVNTFSMFTRecordList *list : {&all, &deletedOnes, &beyond, &bin})
            for (const auto &r : *list) {
                const uint64_t total = GetBlockListSize(r->dataBlocks);
                EXPECT_TRUE(r->isDirectory || total == r->fileSize || (r->dataBlocks.empty() && r->corrupted))
                    << round << " " << r->name;
            }
        EXPECT_TRUE(v.memory.fake().written_log.empty()) << round;
        EXPECT_EQ(v.memory.fake().data, damaged) << round;
    }
    EXPECT_GT(mounted, 30);
}

} // namespace
