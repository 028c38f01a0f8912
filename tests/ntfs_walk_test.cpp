// The MFT walks of an NTFS partition over volumes made by mkntfs and edited
// through libntfs-3g on the test's own image file: deleted files with their
// folders, contents, named streams, reused clusters, selectors, the stop
// request, the records behind $MFT and the recycle bin.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/services/TaskProgress.h"
#include "tests/support/driver_support.h"
#include "tests/support/ntfs_edit_support.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/platform_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint64_t MiB = 1024 * 1024;

Bytes pattern(size_t size, uint32_t seed)
{
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// The records by name (the last one of a name wins).
std::map<std::string, boost::shared_ptr<RVNTFSMFTRecord>> by_name(const RVNTFSMFTRecordList &list)
{
    std::map<std::string, boost::shared_ptr<RVNTFSMFTRecord>> m;
    for (const auto &r : list)
        m[r->name] = r;
    return m;
}

Bytes contents_of(const boost::shared_ptr<RVNTFSMFTRecord> &record)
{
    RVFileDescriptor file(record, 0, nullptr);
    return drivertest::contents(file);
}

class NtfsWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rvtest::have_tool("mkntfs"))
            GTEST_SKIP() << "mkntfs is missing";
        image = dir.file("ntfs.img");
        ASSERT_TRUE(ntfstest::make_volume(image, 16 * MiB));
    }
    ntfstest::OpenedVolume open()
    {
        ntfstest::OpenedVolume v = ntfstest::open_volume(image);
        EXPECT_TRUE(v.partition);
        return v;
    }
    rvtest::TempDir dir;
    std::string image;
};

TEST_F(NtfsWalk, DeletedFilesComeBackWithTheirFolders)
{
    const Bytes big = pattern(70000, 1), small = pattern(300, 2), chinese = pattern(9000, 3);
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_TRUE(ed.ok());
        ASSERT_GT(ed.MakeFolder("/A"), 0);
        ASSERT_GT(ed.MakeFolder("/A/B"), 0);
        ASSERT_GT(ed.WriteFile("/A/B/big.bin", big), 0);
        ASSERT_GT(ed.WriteFile("/A/B/small.txt", small), 0);
        ASSERT_GT(ed.WriteFile("/A/照片.jpg", chinese), 0);
        ASSERT_GT(ed.WriteFile("/kept.txt", small), 0);
    }
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_TRUE(ed.Delete("/A/B/big.bin"));
        ASSERT_TRUE(ed.Delete("/A/B/small.txt"));
        ASSERT_TRUE(ed.Delete("/A/照片.jpg"));
    }
    const std::string before = rvtest::sha256_of(image);
    ntfstest::OpenedVolume v = open();
    RVNTFSMFTRecordList list;
    ASSERT_EQ(v.partition->ScanDeletedFileRecords(list), 5);
    std::vector<std::string> names;
    for (const auto &r : list)
        names.push_back(r->name + (r->isDeleted ? "*" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin*", "small.txt*", "照片.jpg*", "B", "A"}));
    auto m = by_name(list);
    EXPECT_EQ(contents_of(m["big.bin"]), big);
    EXPECT_EQ(contents_of(m["small.txt"]), small);
    EXPECT_EQ(contents_of(m["照片.jpg"]), chinese);
    EXPECT_EQ(m["big.bin"]->corrupted, 0);
    EXPECT_EQ(m["big.bin"]->parentInode, m["B"]->inode);
    EXPECT_EQ(m["B"]->parentInode, m["A"]->inode);
    EXPECT_EQ(m["A"]->parentInode, 5u);
    EXPECT_EQ(rvtest::sha256_of(image), before);
}

} // namespace
