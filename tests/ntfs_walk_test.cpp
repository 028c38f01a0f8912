// The MFT walks of an NTFS partition over volumes made by mkntfs and edited
// through libntfs-3g on the test's own image file: deleted files with their
// folders, contents, named streams, reused clusters, selectors, the stop
// request, the records behind $MFT and the recycle bin.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/TaskProgress.h"
#include "disklayer/image/part_record.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "tests/support/driver_support.h"
#include "tests/support/model_support.h"
#include "tests/support/ntfs_edit_support.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/platform_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint64_t MiB = 1024 * 1024;

// Keeps bits 16 to 23 of each generator state, since the low bits of such a generator repeat after
// short cycles. Equal size and seed give equal bytes, so a test can build the expected contents
// again instead of keeping them: old7.txt is later compared with pattern(207, 27).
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
    // The map shares the records with the list. Looking up a missing name with operator[] adds a
    // null pointer, so an entry that may be missing has to be asserted before it is read through.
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

// gtest makes a new fixture for each test, so each one starts from its own empty 16 MiB volume.
// Tests edit it through NtfsEditor objects in blocks of their own and then call open(): the
// closing brace destroys the editor before the next one, or the partition under test, works on the
// same image file.
class NtfsWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rvtest::have_tool("mkntfs"))
            GTEST_SKIP() << "mkntfs is missing";
        image = dir.file("ntfs.img");
        ASSERT_TRUE(ntfstest::make_volume(image, 16 * MiB));
    }
    // ASSERT macros contain a bare return and need a void function. A missing partition is
    // therefore only recorded as a failure here, and the caller goes on.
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
    // Hashed once the editors are done and again at the end: opening, walking and reading contents
    // must leave the image as it was.
    const std::string before = rvtest::sha256_of(image);
    ntfstest::OpenedVolume v = open();
    RVNTFSMFTRecordList list;
    ASSERT_EQ(v.partition->ScanDeletedFileRecords(list), 5);
    std::vector<std::string> names;
    for (const auto &r : list)
        names.push_back(r->name + (r->isDeleted ? "*" : ""));
    // Deleted files come first, in record order, then the folders above them from the inside out:
    // B, then A. Both folders still exist and carry no star, and A is listed once although 照片.jpg
    // lies in it as well. kept.txt is in use and stays out.
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin*", "small.txt*", "照片.jpg*", "B", "A"}));
    auto m = by_name(list);
    EXPECT_EQ(contents_of(m["big.bin"]), big);
    EXPECT_EQ(contents_of(m["small.txt"]), small);
    EXPECT_EQ(contents_of(m["照片.jpg"]), chinese);
    EXPECT_EQ(m["big.bin"]->corrupted, 0);
    EXPECT_EQ(m["big.bin"]->parentInode, m["B"]->inode);
    EXPECT_EQ(m["B"]->parentInode, m["A"]->inode);
    // Record 5 is the root directory of an NTFS volume. The chain ends there, and the root itself
    // is not added to the list.
    EXPECT_EQ(m["A"]->parentInode, 5u);
    EXPECT_EQ(rvtest::sha256_of(image), before);
}

// The walk appends to the list it is handed: the records already there stay
// first, and the folders above them are read too, once.
TEST_F(NtfsWalk, RecordsHandedInKeepTheirPlaceAndGetTheirFolders)
{
    int64_t live = 0;
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_TRUE(ed.ok());
        ASSERT_GT(ed.MakeFolder("/C"), 0);
        ASSERT_GT(ed.MakeFolder("/C/D"), 0);
        live = ed.WriteFile("/C/D/live.txt", pattern(100, 6));
        ASSERT_GT(live, 0);
        ASSERT_GT(ed.MakeFolder("/E"), 0);
        ASSERT_GT(ed.WriteFile("/E/gone.txt", pattern(100, 7)), 0);
    }
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_TRUE(ed.Delete("/E/gone.txt"));
    }
    ntfstest::OpenedVolume v = open();
    // No scan has run on this partition yet, so Init() comes before the single read. live.txt is
    // in use, so the deleted-file walk would not pick it by itself.
    boost::shared_ptr<RVNTFSMFTRecord> handedIn(new RVNTFSMFTRecord());
    ASSERT_EQ(v.partition->Init(), 0);
    ASSERT_EQ(v.partition->ReadMFTRecord(*handedIn, live), 0);
    RVNTFSMFTRecordList list{handedIn};
    // The result is the length of the whole list, the record handed in included.
    ASSERT_EQ(v.partition->ScanDeletedFileRecords(list), 5);
    std::vector<std::string> names;
    for (const auto &r : list)
        names.push_back(r->name + (r->isDeleted ? "*" : ""));
    // One record's folders are followed up to the root before the next record's turn: D and C for
    // live.txt, then E for gone.txt. Going level by level would give D, E, C.
    EXPECT_EQ(names, (std::vector<std::string>{"live.txt", "gone.txt*", "D", "C", "E"}));
    EXPECT_EQ(list.front().get(), handedIn.get());
    EXPECT_EQ(task_progress.done, task_progress.total);
}

TEST_F(NtfsWalk, NamedStreamsLeaveTheFileItsOwnData)
{
    // The two files are opposites. download.zip has its data in clusters and a 14-byte stream that
    // fits into the record; small.txt has two bytes in the record and a 20000-byte stream in
    // clusters. Taking the wrong $DATA attribute would show as a size of 14 or 20000.
    const Bytes data = pattern(5000, 4), zone = {'[', 'Z', 'o', 'n', 'e', 'T', 'r', 'a', 'n', 's', 'f', 'e', 'r', ']'};
    const Bytes bigStream = pattern(20000, 5);
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_GT(ed.WriteFile("/download.zip", data), 0);
        ASSERT_TRUE(ed.WriteStream("/download.zip", "Zone.Identifier", zone));
        ASSERT_GT(ed.WriteFile("/small.txt", {'h', 'i'}), 0);
        ASSERT_TRUE(ed.WriteStream("/small.txt", "big", bigStream));
    }
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_TRUE(ed.Delete("/download.zip"));
        ASSERT_TRUE(ed.Delete("/small.txt"));
    }
    ntfstest::OpenedVolume v = open();
    RVNTFSMFTRecordList list;
    ASSERT_EQ(v.partition->ScanDeletedFileRecords(list), 2);
    auto m = by_name(list);
    ASSERT_TRUE(m["download.zip"]);
    EXPECT_EQ(m["download.zip"]->fileSize, 5000u);
    EXPECT_EQ(contents_of(m["download.zip"]), data);
    ASSERT_TRUE(m["small.txt"]);
    EXPECT_EQ(m["small.txt"]->fileSize, 2u);
    EXPECT_EQ(contents_of(m["small.txt"]), (Bytes{'h', 'i'}));
}

TEST_F(NtfsWalk, DeletedAndReusedFolders)
{
    {
        rvtest::NtfsEditor ed(image);
        // The record numbers are asserted because the rest depends on them: f.txt in 65 names 64
        // as its folder, and 64 has to be the lowest free number when new.txt is made.
        ASSERT_EQ(ed.MakeFolder("/D"), 64);
        ASSERT_EQ(ed.WriteFile("/D/f.txt", pattern(100, 13)), 65);
        ASSERT_EQ(ed.MakeFolder("/E"), 66);
        ASSERT_EQ(ed.WriteFile("/E/g.txt", pattern(100, 14)), 67);
    }
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_TRUE(ed.Delete("/D/f.txt"));
        ASSERT_TRUE(ed.Delete("/E/g.txt"));
    }
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_TRUE(ed.Delete("/D"));
        ASSERT_TRUE(ed.Delete("/E"));
    }
    {
        // The lowest free record, D's, goes to a new file.
        rvtest::NtfsEditor ed(image);
        ASSERT_EQ(ed.WriteFile("/new.txt", pattern(10, 15)), 64);
    }
    ntfstest::OpenedVolume v = open();
    rvtest::LogCapture log;
    RVNTFSMFTRecordList list;
    // Records 65, 66 and 67. E turns up as a deleted record itself and is not added again as
    // g.txt's folder. Record 64 is in use by new.txt, so neither D nor new.txt appears.
    ASSERT_EQ(v.partition->ScanDeletedFileRecords(list), 3);
    std::vector<std::string> names;
    for (const auto &r : list)
        names.push_back(r->name + (r->isDeleted ? "*" : ""));
    // E is a deleted folder of its own; f.txt's folder record now holds a file.
    EXPECT_EQ(names, (std::vector<std::string>{"f.txt*", "E*", "g.txt*"}));
    EXPECT_TRUE(log.contains("父目录不是目录项"));
    EXPECT_TRUE(by_name(list)["E"]->isDirectory);
}

// Deleted files whose clusters $Bitmap gives to others again are marked and
// not copied; those whose clusters are all free are not marked.
TEST_F(NtfsWalk, ReusedClustersMarkTheDeletedFile)
{
    const Bytes first = pattern(40000, 6), second = pattern(40000, 7), third = pattern(12000, 8);
    std::vector<std::pair<int64_t, int64_t>> firstRuns, newRuns;
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_GT(ed.WriteFile("/first.bin", first), 0);
        ASSERT_GT(ed.WriteFile("/second.bin", second), 0);
        ASSERT_GT(ed.WriteFile("/third.bin", third), 0);
        firstRuns = ed.Runs("/first.bin");
    }
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_TRUE(ed.Delete("/first.bin"));
    }
    {
        // Another file grows into the first one's clusters (a new file would
        // take its record as well).
        rvtest::NtfsEditor ed(image);
        ASSERT_TRUE(ed.Append("/second.bin", pattern(40000, 9)));
        newRuns = ed.Runs("/second.bin");
        bool overlap = false;
        // Two half-open ranges share a cluster when each starts before the other ends. (100, 10)
        // and (105, 4) overlap since 100 < 109 and 105 < 110; (100, 10) and (110, 4) do not, since
        // 110 < 110 is false.
        for (const auto &a : firstRuns)
            for (const auto &b : newRuns)
                overlap = overlap || (a.first < b.first + b.second && b.first < a.first + a.second);
        // Where the appended data goes is the library's choice. If it missed the old clusters, one
        // of them is marked used directly, so the test has a reused cluster either way.
        if (!overlap) {
            ASSERT_TRUE(ed.MarkClustersUsed(firstRuns.front().first, 1));
        }
        // Deleted after the append, so its clusters were still taken while second.bin grew and are
        // free when the walk looks.
        ASSERT_TRUE(ed.Delete("/third.bin"));
    }
    ntfstest::OpenedVolume v = open();
    RVNTFSMFTRecordList list;
    ASSERT_EQ(v.partition->ScanDeletedFileRecords(list), 2);
    auto m = by_name(list);
    ASSERT_TRUE(m["first.bin"] && m["third.bin"]);
    EXPECT_NE(m["first.bin"]->corrupted & RV_NTFS_DATA_OVERWRITTEN, 0);
    EXPECT_EQ(m["third.bin"]->corrupted, 0);
    EXPECT_EQ(contents_of(m["third.bin"]), third);

    // The mark has to reach the descriptor as well: copy() returns -1 and leaves no first.bin
    // under the target folder.
    RVFileDescriptor file(m["first.bin"], 0, nullptr);
    EXPECT_NE(file.Corrupted, 0);
    std::string target = dir.file("out");
    EXPECT_EQ(file.copy(target), -1);
    EXPECT_NE(access(dir.file("out/first.bin").c_str(), F_OK), 0);
}

TEST_F(NtfsWalk, SparseFilesReadZerosInTheirHoles)
{
    const Bytes tail = pattern(6000, 10);
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_GT(ed.WriteSparseFile("/sparse.bin", 3 * MiB, 2 * MiB, tail), 0);
    }
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_TRUE(ed.Delete("/sparse.bin"));
    }
    ntfstest::OpenedVolume v = open();
    RVNTFSMFTRecordList list;
    ASSERT_EQ(v.partition->ScanDeletedFileRecords(list), 1);
    const auto &r = list.front();
    EXPECT_EQ(r->fileSize, 3 * MiB);
    EXPECT_EQ(r->corrupted, 0);
    bool hole = false;
    // Blocks with mFlagA set are the holes. At least one has to turn up, or the zeros compared
    // below could have come from clusters that happen to hold zeros.
    for (const auto &b : r->dataBlocks) {
        const auto *c = dynamic_cast<const RVCommonDataBlock *>(b.get());
        ASSERT_NE(c, nullptr);
        if (c->mFlagA) {
            hole = true;
            EXPECT_EQ(c->mOffset, 0);
        }
    }
    EXPECT_TRUE(hole);
    Bytes expected(3 * MiB, 0);
    std::copy(tail.begin(), tail.end(), expected.begin() + 2 * MiB);
    EXPECT_EQ(contents_of(r), expected);
}

TEST_F(NtfsWalk, SelectorsAndStopRequest)
{
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_GT(ed.MakeFolder("/live"), 0);
        ASSERT_GT(ed.WriteFile("/live/a.txt", pattern(100, 11)), 0);
        ASSERT_GT(ed.WriteFile("/gone.txt", pattern(100, 12)), 0);
        ASSERT_GT(ed.WriteFile("/empty", {}), 0);
    }
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_TRUE(ed.Delete("/gone.txt"));
    }
    ntfstest::OpenedVolume v = open();
    struct Case {
        int selector;
        std::vector<std::string> names;
    };
    // The files were made in the order live, a.txt, gone.txt, empty, and the walk keeps it. The
    // last case is a selector value that must pick no record.
    const Case cases[] = {
        {RV_MFT_IN_USE, {"live", "a.txt", "empty"}},
        {RV_MFT_NOT_IN_USE, {"gone.txt*"}},
        {RV_MFT_ALL, {"live", "a.txt", "gone.txt*", "empty"}},
        {2, {}},
    };
    for (const Case &c : cases) {
        RVNTFSMFTRecordList list;
        // A blank record goes in first to show that the walk appends. It counts in the returned
        // number, and the loop below starts behind it.
        list.push_back(boost::shared_ptr<RVNTFSMFTRecord>(new RVNTFSMFTRecord()));
        const int n = v.partition->ScanFileRecords(list, c.selector);
        std::vector<std::string> names;
        for (auto it = std::next(list.begin()); it != list.end(); ++it) {
            // Records 0 to 16, the file system's own, never come.
            EXPECT_GT(static_cast<int64_t>((*it)->inode), 16) << c.selector;
            // Numbers 17 to 23 are passed over, so whether the walk gives any of them does not
            // change the names compared.
            if ((*it)->inode >= 24)
                names.push_back((*it)->name + ((*it)->isDeleted ? "*" : ""));
        }
        EXPECT_EQ(n, static_cast<int>(list.size())) << c.selector;
        EXPECT_EQ(names, c.names) << c.selector;
        EXPECT_EQ(task_progress.done, task_progress.total) << c.selector;
    }

    // The flag is global and the walk leaves it set, so it has to be cleared by hand or later
    // walks in the same process would stop too. The checks are EXPECT and not ASSERT, which lets
    // the last line run after a failure.
    stop_requested = true;
    RVNTFSMFTRecordList stopped;
    EXPECT_EQ(v.partition->ScanDeletedFileRecords(stopped), 0);
    EXPECT_TRUE(stop_requested) << "the stop lasts for the rest of the job";
    stop_requested = false;
}

// After a quick format the old user records stand behind the new, short
// $MFT; zeroed records between them do not end the walk.
TEST_F(NtfsWalk, RecordsBeyondMFTAfterAQuickFormat)
{
    {
        // Files of 200 to 239 bytes fit into their records, so their contents outlive the format
        // together with the records and need no clusters of the old volume.
        rvtest::NtfsEditor ed(image);
        for (int i = 0; i < 40; i++)
            ASSERT_GT(ed.WriteFile("/old" + std::to_string(i) + ".txt", pattern(200 + i, 20 + i)), 0);
    }
    // -Q leaves out zeroing the volume, which lets the old records survive, and -F is needed
    // because the target is a regular file and not a block device.
    ASSERT_EQ(rvtest::run("LC_ALL=C.UTF-8 mkntfs -F -Q -q -H 255 -S 63 '" + image + "'"), 0);
    ntfstest::OpenedVolume v = open();
    RVNTFSMFTRecordList list;
    const int n = v.partition->ScanRecordsBeyondMFT(list);
    std::vector<std::string> names;
    for (const auto &r : list)
        names.push_back(r->name);
    std::vector<std::string> expected;
    for (int i = 0; i < 40; i++)
        expected.push_back("old" + std::to_string(i) + ".txt");
    EXPECT_EQ(n, 40);
    EXPECT_EQ(names, expected);
    auto m = by_name(list);
    EXPECT_EQ(contents_of(m["old7.txt"]), pattern(207, 27));
}

TEST_F(NtfsWalk, RecycleBinListsEverythingBelowIt)
{
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_GT(ed.MakeFolder("/$RECYCLE.BIN"), 0);
        ASSERT_GT(ed.MakeFolder("/$RECYCLE.BIN/S-1-5-21"), 0);
        ASSERT_GT(ed.WriteFile("/$RECYCLE.BIN/S-1-5-21/$IABC123.txt", pattern(544, 40)), 0);
        ASSERT_GT(ed.WriteFile("/$RECYCLE.BIN/S-1-5-21/$RABC123.txt", pattern(3000, 41)), 0);
        ASSERT_GT(ed.MakeFolder("/$RECYCLE.BIN/S-1-5-21/$RDEF456"), 0);
        ASSERT_GT(ed.WriteFile("/$RECYCLE.BIN/S-1-5-21/$RDEF456/内部.doc", pattern(5000, 42)), 0);
        ASSERT_GT(ed.WriteFile("/outside.txt", pattern(10, 43)), 0);
    }
    ntfstest::OpenedVolume v = open();
    RVNTFSMFTRecordList list;
    // The bin itself, the S-1-5-21 folder, its three entries and 内部.doc one level further down.
    // None of them was deleted: recycled files are records in use, so the deleted-file walk would
    // not list them.
    ASSERT_EQ(v.partition->ReadRecycleBin(list), 6);
    std::vector<std::string> names;
    for (const auto &r : list)
        names.push_back(r->name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"$IABC123.txt", "$RABC123.txt", "$RDEF456", "$RECYCLE.BIN",
                                               "S-1-5-21", "内部.doc"}));
    EXPECT_EQ(contents_of(by_name(list)["内部.doc"]), pattern(5000, 42));
    EXPECT_GT(v.partition->mRecycleRecordNo, 16);
    EXPECT_TRUE(v.partition->mRecordList.empty());

    rvtest::TempDir other;
    const std::string plain = other.file("plain.img");
    ASSERT_TRUE(ntfstest::make_volume(plain, 16 * MiB));
    ntfstest::OpenedVolume w = ntfstest::open_volume(plain);
    RVNTFSMFTRecordList untouched;
    // Without a bin the result is 0, not the list's length as after a walk, and the record handed
    // in stays alone in the list.
    untouched.push_back(boost::shared_ptr<RVNTFSMFTRecord>(new RVNTFSMFTRecord()));
    EXPECT_EQ(w.partition->ReadRecycleBin(untouched), 0);
    EXPECT_EQ(untouched.size(), 1u);

    // A fresh volume has no deleted records at all.
    RVNTFSMFTRecordList none;
    EXPECT_EQ(w.partition->ScanDeletedFileRecords(none), 0);
    EXPECT_EQ(task_progress.GetFraction(), 1.0);
}

} // namespace

// More records than one read of the walk: every record it keeps parses as
// the same record read on its own through the library.
TEST_F(NtfsWalk, WalkReadsRecordsAsTheLibraryDoes)
{
    {
        rvtest::NtfsEditor ed(image);
        ASSERT_GT(ed.MakeFolder("/many"), 0);
        // Numbers divisible by 3 get 5000 bytes and so clusters; the others keep their 100 bytes
        // inside the record.
        for (int i = 0; i < 1300; i++)
            ASSERT_GT(ed.WriteFile("/many/f" + std::to_string(i), pattern(i % 3 == 0 ? 5000 : 100, i)), 0);
    }
    {
        rvtest::NtfsEditor ed(image);
        for (int i = 0; i < 1300; i += 5)
            ASSERT_TRUE(ed.Delete("/many/f" + std::to_string(i)));
    }
    ntfstest::OpenedVolume v = open();
    RVNTFSMFTRecordList list;
    ASSERT_GT(v.partition->ScanFileRecords(list, RV_MFT_ALL), 1300);
    size_t deleted = 0;
    for (const auto &r : list) {
        RVNTFSMFTRecord one;
        ASSERT_EQ(v.partition->ReadMFTRecord(one, static_cast<int64_t>(r->inode)), 0) << r->inode;
        EXPECT_EQ(one.name, r->name);
        EXPECT_EQ(one.parentInode, r->parentInode);
        EXPECT_EQ(one.fileSize, r->fileSize);
        EXPECT_EQ(one.isDirectory, r->isDirectory);
        // A single read is not expected to carry the overwritten mark, so it is masked out of the
        // walk's value before the comparison.
        EXPECT_EQ(one.corrupted, r->corrupted & ~RV_NTFS_DATA_OVERWRITTEN);
        EXPECT_EQ(GetBlockListSize(one.dataBlocks), GetBlockListSize(r->dataBlocks));
        deleted += r->isDeleted;
    }
    EXPECT_EQ(deleted, 260u);
}

namespace {

// Each record a walk gave: number, name, folder, size, marks and blocks.
std::vector<std::string> summary(const RVNTFSMFTRecordList &list)
{
    // Each line starts with the record number and a space, which the last test uses to pick a
    // record out. The two flags stand together: 10 is a deleted file, 01 a folder in use. A block
    // prints as offset+size, with -2 for the offset if it is not an RVCommonDataBlock.
    std::vector<std::string> out;
    for (const auto &r : list) {
        std::ostringstream s;
        s << r->inode << " " << r->name << " " << r->parentInode << " " << r->fileSize << " " << r->isDeleted
          << r->isDirectory << " " << r->corrupted;
        for (const auto &b : r->dataBlocks) {
            const auto *c = dynamic_cast<const RVCommonDataBlock *>(b.get());
            s << " " << (c != nullptr ? c->mOffset : -2) << "+" << b->GetSize();
        }
        out.push_back(s.str());
    }
    return out;
}

struct MemoryWalk {
    std::vector<std::string> records;
    std::vector<rvtest::FakeDisk::Read> reads;
};

// The walk of the image's volume over a copy in memory whose listed sectors
// cannot be read.
MemoryWalk walk_in_memory(const std::string &image, const std::set<uint64_t> &bad, int selector)
{
    disk_record *record = rvtest::make_fake_disk(rvtest::read_file(image));
    rvtest::fake_of(record)->bad_sectors = bad;
    MemoryWalk walk;
    {
        // The block destroys the partition and then the disk before disk_record_free() releases
        // the record they work on. The summary and the reads are copied out first.
        RVDisk disk(record);
        part_record *part = new_part_record(record->table_type);
        part->part_offset = 0;
        part->part_size = record->shown_size;
        part->upart_type = UP_NTFS;
        RVNTFSPartition partition(part, &disk);
        RVNTFSMFTRecordList list;
        EXPECT_GE(partition.ScanFileRecords(list, selector), 0);
        walk.records = summary(list);
        walk.reads = rvtest::fake_of(record)->reads;
    }
    disk_record_free(record);
    return walk;
}

// Whether the walk read count bytes at an offset in [from, to).
bool read_made(const MemoryWalk &walk, uint64_t from, uint64_t to, uint32_t count)
{
    // The exact count tells the two ways of reading apart: 1024 bytes is one record read on its
    // own, a batch is larger.
    for (const auto &r : walk.reads)
        if (r.offset >= from && r.offset < to && r.count == count)
            return true;
    return false;
}

} // namespace

// The walk reads batches of records straight from the disk along $MFT's
// runs, each batch cut at the end of its run; a batch the disk does not
// deliver whole (an unreadable sector in it) is read through the library,
// record by record where the library's read stops short. Over one run and
// over a $MFT in many runs (grown after a large file took the clusters
// behind it) this gives the records of the direct read, less the one on the
// unreadable sector, for the undelete walk and the whole one alike.
TEST_F(NtfsWalk, LibraryReadsAfterAShortBatchGiveTheDirectRecords)
{
    struct Case {
        const char *what;
        size_t largeFile; // written first, 0 for none
        size_t everyThird; // size of every third small file
    };
    // In the second case 11000000 of the volume's 16777216 bytes are taken before the small files
    // are made. At 100 bytes each these stay inside their records, which leaves the remaining
    // clusters to $MFT's growth.
    const Case cases[] = {{"one run", 0, 5000}, {"many runs", 11000000, 100}};
    rvtest::LogCapture log;
    for (const Case &c : cases) {
        const std::string volume = dir.file(std::string(c.what) + ".img");
        ASSERT_TRUE(ntfstest::make_volume(volume, 16 * MiB));
        int64_t broken = -1;
        std::vector<std::pair<int64_t, int64_t>> mftRuns;
        {
            rvtest::NtfsEditor ed(volume);
            if (c.largeFile != 0) {
                ASSERT_GT(ed.WriteFile("/large.bin", Bytes(c.largeFile, 'L')), 0) << c.what;
            }
            ASSERT_GT(ed.MakeFolder("/many"), 0);
            for (int i = 0; i < 1300; i++) {
                const Bytes bytes = pattern(i % 3 == 0 ? c.everyThird : 100, i);
                const int64_t n = ed.WriteFile("/many/f" + std::to_string(i), bytes);
                ASSERT_GT(n, 0) << c.what << " " << i;
                // 700 is a multiple of 5, so this file is deleted below. It then belongs to the
                // result of both selectors, and its loss shows in each.
                if (i == 700)
                    broken = n;
            }
            mftRuns = ed.Runs("/$MFT");
        }
        {
            rvtest::NtfsEditor ed(volume);
            for (int i = 0; i < 1300; i += 5)
                ASSERT_TRUE(ed.Delete("/many/f" + std::to_string(i)));
        }
        if (c.largeFile != 0) {
            EXPECT_GT(mftRuns.size(), 10u) << c.what;
        }
        // Where a record lies on the disk.
        const uint64_t cluster = 4096, recordSize = 1024;
        // Turns a record number into a byte position by walking the runs with the cluster number
        // left over. With runs (4, 16) and (900, 8), record 70 is at byte 71680, which is cluster
        // 17 plus 2048; 17 - 16 = 1 falls into the second run, giving 901 * 4096 + 2048 = 3692544.
        // A record behind the last run gives UINT64_MAX.
        auto position = [&](int64_t n) {
            const uint64_t byte = static_cast<uint64_t>(n) * recordSize;
            uint64_t vcn = byte / cluster;
            for (const auto &run : mftRuns) {
                if (vcn < static_cast<uint64_t>(run.second))
                    return (static_cast<uint64_t>(run.first) + vcn) * cluster + byte % cluster;
                vcn -= static_cast<uint64_t>(run.second);
            }
            return UINT64_MAX;
        };
        ASSERT_NE(position(broken + 64), UINT64_MAX) << c.what;

        for (int selector : {RV_MFT_NOT_IN_USE, RV_MFT_ALL}) {
            const std::string what = std::string(c.what) + " " + std::to_string(selector);
            ntfstest::OpenedVolume v = ntfstest::open_volume(volume);
            RVNTFSMFTRecordList list;
            ASSERT_GT(v.partition->ScanFileRecords(list, selector), 200) << what;
            const std::vector<std::string> direct = summary(list);
            for (const auto &r : list) {
                RVNTFSMFTRecordList one;
                one.push_back(boost::shared_ptr<RVNTFSMFTRecord>(new RVNTFSMFTRecord()));
                ASSERT_EQ(v.partition->ReadMFTRecord(*one.front(), static_cast<int64_t>(r->inode)), 0) << what;
                // The deleted flag and the overwritten mark are taken over from the walk and so
                // are not tested here; the number, name, folder, size, blocks and other marks are.
                one.front()->isDeleted = r->isDeleted;
                one.front()->corrupted |= r->corrupted & RV_NTFS_DATA_OVERWRITTEN;
                EXPECT_EQ(summary(one).front(), summary({r}).front()) << what;
            }
            const MemoryWalk whole = walk_in_memory(volume, {}, selector);
            EXPECT_EQ(whole.records, direct) << what;
            EXPECT_FALSE(read_made(whole, position(broken), position(broken) + 64 * recordSize, recordSize)) << what;

            std::vector<std::string> expected;
            // The space after the number keeps record 764 from matching a line that begins with
            // 7640.
            for (const std::string &r : direct)
                if (r.compare(0, std::to_string(broken).size() + 1, std::to_string(broken) + " ") != 0)
                    expected.push_back(r);
            ASSERT_EQ(expected.size() + 1, direct.size()) << what;
            // A single bad sector of 512 bytes spoils the 1024-byte record it lies in and cuts the
            // batch around it short.
            const MemoryWalk cut = walk_in_memory(volume, {position(broken) / 512}, selector);
            EXPECT_EQ(cut.records, expected) << what;
            // Records after the unreadable one came through the library one by one.
            EXPECT_TRUE(read_made(cut, position(broken) + recordSize, position(broken) + 64 * recordSize, recordSize))
                << what;
        }
    }
}
