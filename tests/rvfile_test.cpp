// In-memory carved files: naming, extents, reads, seeks, truncation, renames
// and the hand-over of descriptors, all without touching a real file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "carver/rvfile.h"
#include "librv_src/librv/carving/CarvedFileModel.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::string> dir_entries(const std::string &path)
{
    // readdir reports "." and ".." even for an empty folder, so both are left out. Otherwise the
    // emptiness check in TearDown would fail after each test.
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

// Every test runs inside an empty scratch folder made the working directory,
// and checks at its end that nothing appeared there.
class RvFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 65536 bytes cover the farthest extent the tests ask for, and the same bytes are the
        // reference that reads are compared with.
        data = rvtest::pattern_bytes(65536, 7);
        record = rvtest::make_fake_disk(data);
        disk.reset(new RVDisk(record));
        // Extents added later take their disk from here, so this must come before the first
        // rvfadd_extent.
        rvfile_set_disk(disk.get());
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
        oldCwd = buf;
        ASSERT_EQ(chdir(scratch.path().c_str()), 0);
        // The file table outlives a single fixture, so a test can count from zero because the
        // previous TearDown emptied it.
        ASSERT_EQ(rvfile_count(), 0u);
    }
    void TearDown() override
    {
        // This has to run while the disk still exists, since the descriptors' blocks point to it.
        rvflist(); // drops whatever a test left behind
        EXPECT_TRUE(dir_entries(scratch.path()).empty()) << "a real file was written";
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
        // Teardown runs opposite to SetUp: the carving code lets go of the disk, then the RVDisk
        // goes, and last the record it was built on.
        rvfile_set_disk(nullptr);
        disk.reset();
        disk_record_free(record);
    }

    // A file of the given extents (disk offset, size).
    rvfile_t *make(const char *name, const std::vector<std::pair<uint64_t, uint64_t>> &extents)
    {
        // Extents are appended in the order given, so the list order is the file order, whatever
        // the disk offsets are.
        rvfile_t *file = rvfopen(name, "w+b");
        for (const auto &e : extents)
            EXPECT_EQ(rvfadd_extent(e.first, e.second, file), 0);
        return file;
    }

    rvtest::TempDir scratch;
    std::string oldCwd;
    std::vector<uint8_t> data;
    // Owned by the fixture and freed by hand with disk_record_free, after the disk that uses it.
    disk_record *record = nullptr;
    // Reset explicitly in TearDown. Left to the destructor, it would outlive the record, which is
    // already freed by then.
    std::unique_ptr<RVDisk> disk;
};

TEST_F(RvFileTest, OpenKeepsOneFilePerNameAndResetsPosition)
{
    // The counter is global and other tests move it too, so IDs are compared with its value at the
    // start and not with fixed numbers.
    const int64_t idBefore = next_synthetic_id;
    rvfile_t *a = make("f0000001.jpg", {{0, 1000}});
    rvfile_t *b = rvfopen("f0000002.jpg", "w+b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Moves away from 0 so that the position check after reopening can tell a reset from a
    // position that never changed.
    ASSERT_EQ(rvfseek(a, 500, SEEK_SET), 0);

    // Reopening, also for reading, returns the same handle at position 0.
    EXPECT_EQ(rvfopen("f0000001.jpg", "rb"), a);
    EXPECT_EQ(rvftell(a), 0);
    EXPECT_EQ(rvfile_size(a), 1000u);
    EXPECT_EQ(rvfile_count(), 2u);

    // A null name is the empty name, and is one file too.
    rvfile_t *unnamed = rvfopen(nullptr, "r");
    EXPECT_EQ(rvfopen("", "r"), unnamed);
    EXPECT_EQ(rvfile_count(), 3u);

    // Each new file took the next synthetic ID, counting down.
    EXPECT_EQ(rvfile_descriptor(a)->ID, idBefore);
    EXPECT_EQ(rvfile_descriptor(b)->ID, idBefore - 1);
    EXPECT_EQ(rvfile_descriptor(unnamed)->ID, idBefore - 2);
    // Three files took three IDs. The two reopenings above, by name and by empty name, took none.
    EXPECT_EQ(next_synthetic_id, idBefore - 3);
    EXPECT_EQ(rvfile_descriptor(a)->ParentID, 0);
    EXPECT_FALSE(rvfile_descriptor(a)->IsDirectory);
    EXPECT_EQ(std::string(rvfile_name(a)), "f0000001.jpg");

    // Closing does not forget a file; removing does.
    EXPECT_EQ(rvfclose(a), 0);
    // The handle is still usable after rvfclose, so the flush on it succeeds.
    EXPECT_EQ(rvfflush(a), 0);
    EXPECT_EQ(rvfile_count(), 3u);
    rvremove("f0000001.jpg");
    // Removing an unknown name has no effect: the count drops from 3 to 2, for the one real
    // removal.
    rvremove("not-there");
    EXPECT_EQ(rvfile_count(), 2u);
    rvfile_t *again = rvfopen("f0000001.jpg", "r");
    // The old file had 1000 bytes; size 0 shows that the name now opens a new file without the old
    // extents.
    EXPECT_EQ(rvfile_size(again), 0u);
}

TEST_F(RvFileTest, NamesInAnyOrderAreFiledOnce)
{
    // Names after the last one filed, before it, and between two: each is
    // one file, found again under its name, listed in name order.
    const char *const names[] = {"f0000010.jpg", "f0000020.jpg", "f0000005.jpg", "f0000015.jpg", "f0000030.jpg"};
    std::map<std::string, rvfile_t *> opened;
    for (const char *name : names) {
        // Has to be asked before rvfopen, because opening an unknown name files it.
        EXPECT_FALSE(rvfile_exists(name)) << name;
        opened[name] = rvfopen(name, "w+b");
        EXPECT_TRUE(rvfile_exists(name)) << name;
    }
    // One name falls between two filed names and the other after the last. A lookup that finds the
    // place where a name would go must still compare the name itself.
    EXPECT_FALSE(rvfile_exists("f0000012.jpg"));
    EXPECT_FALSE(rvfile_exists("f0000031.jpg"));
    for (const auto &entry : opened)
        EXPECT_EQ(rvfopen(entry.first.c_str(), "rb"), entry.second) << entry.first;
    EXPECT_EQ(rvfile_count(), 5u);
    std::vector<std::string> listed;
    // Comes after the other checks because rvflist empties the table.
    const auto files = rvflist();
    for (const auto &file : *files)
        listed.push_back(file->Name);
    EXPECT_EQ(listed, std::vector<std::string>({"f0000005.jpg", "f0000010.jpg", "f0000015.jpg", "f0000020.jpg",
                                                "f0000030.jpg"}));
}

TEST_F(RvFileTest, ExtentsMergeWhenAdjacentAndReadBackFromDisk)
{
    // The first extent ends at 0 + 512 = 512, where the second starts, so the two become one of
    // 1024 bytes. The next starts at 4096, not 1024, and stays separate, so four calls leave three
    // blocks with 1024 + 512 + 100 = 1636 bytes.
    rvfile_t *f = make("f.bin", {{0, 512}, {512, 512}, {4096, 512}, {8192, 100}});
    const RVFileDescriptor *d = rvfile_descriptor(f);
    ASSERT_EQ(d->DataBlocks.size(), 3u);
    const uint64_t expected[3][2] = {{0, 1024}, {4096, 512}, {8192, 100}};
    size_t i = 0;
    for (const auto &block : d->DataBlocks) {
        // The list holds blocks through a base type. The cast gives null for another kind of
        // block, which the assertion catches before the fields are read.
        const auto *common = dynamic_cast<const RVCommonDataBlock *>(block.get());
        ASSERT_NE(common, nullptr);
        EXPECT_EQ(static_cast<uint64_t>(common->mOffset), expected[i][0]) << "block " << i;
        EXPECT_EQ(static_cast<uint64_t>(common->mSize), expected[i][1]) << "block " << i;
        EXPECT_EQ(common->mpDisk, disk.get());
        i++;
    }
    EXPECT_EQ(rvfile_size(f), 1636u);

    // A read across all three extents gives the disk's bytes in file order.
    std::vector<uint8_t> want(data.begin(), data.begin() + 1024);
    want.insert(want.end(), data.begin() + 4096, data.begin() + 4608);
    want.insert(want.end(), data.begin() + 8192, data.begin() + 8292);
    std::vector<uint8_t> got(1636);
    ASSERT_EQ(rvfread(got.data(), 1, 1636, f), 1636u);
    EXPECT_EQ(got, want);
    EXPECT_EQ(rvftell(f), 1636);

    // Reading from the middle, in items.
    ASSERT_EQ(rvfseek(f, 1000, SEEK_SET), 0);
    std::vector<uint8_t> part(48);
    // Position 1000 is 24 bytes before the end of the first extent, so these 48 bytes take 24 from
    // there and 24 from disk offset 4096. The result counts items (3), while the position moves by
    // bytes (48).
    ASSERT_EQ(rvfread(part.data(), 16, 3, f), 3u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + 1000));
    EXPECT_EQ(rvftell(f), 1048);
}

TEST_F(RvFileTest, SeekTargetsAndRefusals)
{
    rvfile_t *f = make("seek.bin", {{0, 1000}});
    // Each case first seeks to start, then applies offset and origin. Targets from 0 up to and
    // including the size are accepted: 10 - 3 gives 7, and 1000 - 1000 gives 0. With 5 - 6 = -1 or
    // 1000 + 1 = 1001 the seek returns -1 and the position stays at 5.
    struct Case {
        const char *what;
        int64_t start;
        int32_t offset;
        int origin;
        int result;
        int64_t position;
    } cases[] = {
        {"from start", 0, 10, SEEK_SET, 0, 10},
        {"relative back", 10, -3, SEEK_CUR, 0, 7},
        {"relative forward", 7, 100, SEEK_CUR, 0, 107},
        {"end of file", 5, 0, SEEK_END, 0, 1000},
        {"exactly the size from start", 5, 1000, SEEK_SET, 0, 1000},
        {"one past the size", 5, 1001, SEEK_SET, -1, 5},
        {"past the end from the end", 5, 1, SEEK_END, -1, 5},
        {"negative from start", 5, -1, SEEK_SET, -1, 5},
        {"negative relative", 5, -6, SEEK_CUR, -1, 5},
        {"back from the end", 5, -1000, SEEK_END, 0, 0},
        {"unknown origin", 5, 0, 3, -1, 5},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(rvfseek(f, static_cast<int32_t>(c.start), SEEK_SET), 0) << c.what;
        EXPECT_EQ(rvfseek(f, c.offset, c.origin), c.result) << c.what;
        EXPECT_EQ(rvftell(f), c.position) << c.what;
    }

    // At the size a read reads nothing and the position stays.
    ASSERT_EQ(rvfseek(f, 0, SEEK_END), 0);
    uint8_t byte = 0;
    EXPECT_EQ(rvfread(&byte, 1, 1, f), 0u);
    EXPECT_EQ(rvftell(f), 1000);
}

TEST_F(RvFileTest, ReadsAreAllOrNothingAndPeekKeepsPosition)
{
    // The extent starts at 2048, so file positions and disk offsets differ and mixing them up
    // would show in the compared bytes.
    rvfile_t *f = make("read.bin", {{2048, 1000}});
    ASSERT_EQ(rvfseek(f, 900, SEEK_SET), 0);
    // The fill value makes an unwanted write visible. The buffer is as large as the biggest
    // request, 4096 bytes.
    std::vector<uint8_t> buf(4096, 0xAA);
    // From position 900 there are 100 bytes left. Two items of 64 need 128, so the result is 0
    // even though the first item would fit; the standard fread would return 1 there.
    struct Case {
        const char *what;
        uint32_t size;
        uint32_t count;
        uint32_t result;
    } cases[] = {
        {"more than what is left", 1, 4096, 0},
        {"items passing the end", 64, 2, 0},
        {"zero size", 0, 10, 0},
        {"zero count", 10, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rvfread(buf.data(), c.size, c.count, f), c.result) << c.what;
        EXPECT_EQ(rvftell(f), 900) << c.what;
        EXPECT_EQ(rvfpeek(buf.data(), c.size, c.count, f), 0) << c.what;
    }
    EXPECT_EQ(buf[0], 0xAA) << "a refused read wrote into the buffer";

    // Peek delivers the bytes without moving; read then moves.
    EXPECT_EQ(rvfpeek(buf.data(), 1, 100, f), 100);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, data.begin() + 2048 + 900));
    EXPECT_EQ(rvftell(f), 900);
    // 50 * 2 is exactly the 100 bytes left, so the request is granted in full and ends at the
    // size, 1000.
    EXPECT_EQ(rvfread(buf.data(), 50, 2, f), 2u);
    EXPECT_EQ(rvftell(f), 1000);
}

TEST_F(RvFileTest, EndOfFileIsAtTheLastByte)
{
    // For 10 bytes the end is reported from position 9 on, with the last byte still unread. This
    // differs from the standard feof, which turns true after a read has hit the end.
    rvfile_t *f = make("eof.bin", {{0, 10}});
    const struct {
        int32_t position;
        int eof;
    } cases[] = {{0, 0}, {8, 0}, {9, 1}, {10, 1}};
    for (const auto &c : cases) {
        ASSERT_EQ(rvfseek(f, c.position, SEEK_SET), 0);
        EXPECT_EQ(rvfeof(f), c.eof) << "position " << c.position;
    }
    // Size 0 is an edge of its own: a comparison with size - 1 in unsigned arithmetic would wrap
    // to a huge number and answer 0.
    rvfile_t *empty = rvfopen("empty.bin", "w+b");
    EXPECT_EQ(rvfeof(empty), 1);
}

TEST_F(RvFileTest, DirectoriesRefuseSeekAndRead)
{
    rvfile_t *f = make("dir", {{0, 100}});
    // The flag is set after the extent was added, so 100 readable bytes are there and the refusals
    // come from the flag, not from an empty file.
    rvfile_descriptor(f)->IsDirectory = true;
    uint8_t buf[10];
    EXPECT_EQ(rvfseek(f, 0, SEEK_SET), -1);
    EXPECT_EQ(rvfread(buf, 1, 10, f), 0u);
    EXPECT_EQ(rvfpeek(buf, 1, 10, f), 0);
    EXPECT_EQ(rvfeof(f), 0);
}

TEST_F(RvFileTest, TruncateDropsWholeExtentsBehindTheNewEnd)
{
    // Each file has extents of 1024 and 512 bytes, 1536 in all. lastBlock is the size of the
    // extent that ends the list after the cut: 1200 leaves 1200 - 1024 = 176 of the second, 1024
    // drops the second entirely, and 500 drops it and shortens the first. A size of 2000 changes
    // nothing and still succeeds.
    struct Case {
        const char *what;
        uint64_t size;
        int ok; // 1 = result 0
        uint64_t lastBlock;
        uint64_t fileSize;
    } cases[] = {
        {"inside the last extent", 1200, 1, 176, 1200},
        {"at the last extent's start", 1024, 1, 1024, 1024},
        {"reaching into an earlier extent", 500, 1, 500, 500},
        {"longer than the file", 2000, 1, 512, 1536},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A fresh name per case, because an already filed name would return the earlier, cut file.
        const std::string name = "t" + std::to_string(n++);
        rvfile_t *f = make(name.c_str(), {{0, 1024}, {4096, 512}});
        const int result = rvftruncate(f, c.size);
        EXPECT_EQ(result == 0, c.ok == 1) << c.what << ": " << result;
        EXPECT_EQ(static_cast<uint64_t>(rvfile_descriptor(f)->DataBlocks.back()->GetSize()), c.lastBlock)
            << c.what;
        EXPECT_EQ(rvfile_size(f), c.fileSize) << c.what;
        // Reads follow the cut.
        std::vector<uint8_t> buf(c.fileSize);
        EXPECT_EQ(rvfread(buf.data(), 1, static_cast<uint32_t>(c.fileSize), f), c.fileSize) << c.what;
        EXPECT_EQ(rvfread(buf.data(), 1, 1, f), 0u) << c.what;
    }
}

TEST_F(RvFileTest, RenameBuildsStemSuffixAndExtension)
{
    // Holds "abcdefgh", a zero byte, and then 'A' up to the end. Copying past the zero byte would
    // therefore show up as 'A' in the new name.
    char suffix512[512];
    memset(suffix512, 'A', sizeof(suffix512));
    for (int i = 0; i < 8; i++)
        suffix512[i] = static_cast<char>('a' + i);
    suffix512[8] = '\0';
    std::string long300(300, 'z');

    // The name is split at its last dot. A non-null suffix adds an underscore and its characters
    // from offset on, ending at size or at a zero byte; at offset 4, "abcdefgh" gives "efgh". An
    // offset at or past size adds no characters, but the underscore stays, as in "f3_.doc". A null
    // extension keeps the old one, and a name without a dot still gains the dot, as in "name2.".
    struct Case {
        const char *what;
        const char *name;
        const char *suffix;
        uint32_t size;
        uint32_t offset;
        const char *extension;
        const char *expected;
    } cases[] = {
        {"suffix and new extension", "S.E", "T12345", 6, 0, "X", "S_T12345.X"},
        {"nothing to change", "S2.E", nullptr, 0, 0, nullptr, "S2.E"},
        {"no dot, new extension", "name", nullptr, 0, 0, "X", "name.X"},
        {"no dot, nothing else", "name2", nullptr, 0, 0, nullptr, "name2."},
        {"suffix cut at size", "f1.doc", long300.c_str(), 8, 0, nullptr, "f1_zzzzzzzz.doc"},
        {"suffix up to its zero byte", "f2.doc", suffix512, 512, 4, nullptr, "f2_efgh.doc"},
        {"offset past size", "f3.doc", suffix512, 512, 600, nullptr, "f3_.doc"},
        {"offset at size", "f4.doc", "abc", 3, 3, "xls", "f4_.xls"},
        {"last dot splits", "a.b.c", "t", 1, 0, "d", "a.b_t.d"},
    };
    for (const auto &c : cases) {
        rvfile_t *f = rvfopen(c.name, "w+b");
        rvrename(c.name, c.suffix, c.size, c.offset, c.extension);
        EXPECT_EQ(rvfile_descriptor(f)->Name, c.expected) << c.what;
        // The table key stays the old name.
        EXPECT_EQ(rvfopen(c.name, "r"), f) << c.what;
    }

    // A second rename starts again from the name it is given (the key), not
    // from the name the first one made.
    rvrename("S.E", nullptr, 0, 0, "Y");
    // Starting from the first rename's result, "S_T12345.X", would have given "S_T12345.Y".
    EXPECT_EQ(rvfile_descriptor(rvfopen("S.E", "r"))->Name, "S.Y");

    // Renaming a name that is not in the table makes an empty file first.
    const uint32_t before = rvfile_count();
    rvrename("ghost.jpg", nullptr, 0, 0, "png");
    EXPECT_EQ(rvfile_count(), before + 1);
    EXPECT_EQ(rvfile_descriptor(rvfopen("ghost.jpg", "r"))->Name, "ghost.png");

    // The forwarding entry of the format checks does the same.
    rvfile_t *g = rvfopen("f5.jpg", "w+b");
    carved_file_rename("f5.jpg", "s", 1, 0, "tif");
    EXPECT_EQ(rvfile_descriptor(g)->Name, "f5_s.tif");
}

TEST_F(RvFileTest, ListHandsOverDescriptorsInNameOrderAndEmptiesTheTable)
{
    // An empty table still gives a list that can be dereferenced, not null.
    EXPECT_TRUE(rvflist()->empty());

    // Filed out of order; the list follows byte order of the names.
    const char *names[] = {"f0000010.jpg", "f0000002.doc", "F0000003.png", "f0000002.doa"};
    for (const char *name : names)
        make(name, {{0, 512}});
    rvfile_t *renamed = rvfopen("f0000010.jpg", "r");
    rvrename("f0000010.jpg", nullptr, 0, 0, "tif");

    const auto files = rvflist();
    ASSERT_EQ(files->size(), 4u);
    const char *expected[] = {"F0000003.png", "f0000002.doa", "f0000002.doc", "f0000010.tif"};
    size_t i = 0;
    for (const auto &file : *files) {
        EXPECT_EQ(file->Name, expected[i]) << "entry " << i;
        EXPECT_EQ(file->Size, 512) << "entry " << i;
        EXPECT_FALSE(file->IsDirectory);
        i++;
    }
    (void)renamed;
    EXPECT_EQ(rvfile_count(), 0u);
    EXPECT_TRUE(rvflist()->empty());

    // The handed-over descriptors still read their extents.
    std::vector<char> buf(512);
    // The blocks read through the disk, which is still alive here because TearDown destroys it
    // after the test body. All four files share the extent at disk offset 0, so the start of data
    // is the expected content.
    EXPECT_EQ(files->front()->ReadData(buf.data(), 0, 512), 512);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), reinterpret_cast<const char *>(data.data())));
}

// Thousands of files, as one pass over many small pictures makes: every
// handle stays the same file while more are filed and others removed, a
// removed name opens as a new empty file, and the table works again after
// it was handed over.
TEST_F(RvFileTest, HandlesStayValidAcrossThousandsOfFilesAndRemovals)
{
    const size_t kFiles = 3000;
    // Padding to seven digits makes byte order equal to number order, f0000002 before f0000010.
    // The walk over the list below relies on this.
    auto name_of = [](size_t i) {
        char name[32];
        snprintf(name, sizeof(name), "f%07zu.jpg", i);
        return std::string(name);
    };
    // The second round uses the same names on the table that the first round's rvflist emptied.
    for (int round = 0; round < 2; round++) {
        std::vector<rvfile_t *> handles;
        // Offsets repeat after 64 files and reach at most 63 * 512 = 32256, so the extents stay
        // inside the 65536 bytes. Sizes run from 512 to 518, so a handle that ended up on a
        // neighbouring file shows a wrong size.
        for (size_t i = 0; i < kFiles; i++)
            handles.push_back(make(name_of(i).c_str(), {{i % 64 * 512, 512 + i % 7}}));
        for (size_t i = 0; i < kFiles; i += 2)
            rvremove(name_of(i).c_str());
        // Only the odd indices are visited, since the handles of the removed even ones must not be
        // used any more.
        for (size_t i = 1; i < kFiles; i += 2) {
            ASSERT_STREQ(rvfile_name(handles[i]), name_of(i).c_str()) << round << " " << i;
            EXPECT_EQ(rvfile_size(handles[i]), 512 + i % 7) << round << " " << i;
            EXPECT_EQ(rvfopen(name_of(i).c_str(), "rb"), handles[i]) << round << " " << i;
        }
        EXPECT_EQ(rvfile_count(), kFiles / 2);
        // Index 0 was among the removed ones, so this files a new empty entry: 1500 odd names plus
        // this one make 1501.
        rvfile_t *again = rvfopen(name_of(0).c_str(), "w+b");
        EXPECT_EQ(rvfile_size(again), 0u);
        EXPECT_EQ(rvfile_count(), kFiles / 2 + 1);

        const auto files = rvflist();
        ASSERT_EQ(files->size(), kFiles / 2 + 1) << round;
        auto file = files->begin();
        EXPECT_EQ((*file)->Name, name_of(0));
        EXPECT_EQ((*file)->Size, 0);
        // The list holds name 0 first and then the odd names in ascending order, so the iterator
        // moves one entry while i moves by two.
        for (size_t i = 1; i < kFiles; i += 2) {
            ++file;
            ASSERT_EQ((*file)->Name, name_of(i)) << round;
            ASSERT_EQ((*file)->Size, static_cast<int64_t>(512 + i % 7)) << round;
        }
        EXPECT_EQ(rvfile_count(), 0u);
    }
}

} // namespace
