// The fuzz harness's failing disks: the sparse input's mark for sectors
// that fail to read, the disk that fails them with EIO (behind the read
// cache too), and the check that no file the copy calls whole holds bytes
// of such a sector.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "fuzz/fuzz_copy.h"
#include "fuzz/fuzz_support.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVFileDescriptor.h"

namespace {

using rvfuzz::Bytes;

// Appends v low byte first, whatever the host's byte order: 0x80000003 becomes 03 00 00 80.
void put32(Bytes &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The head of a sparse input of the given number of sectors.
Bytes sparse_head(uint32_t sectors)
{
    // Eight bytes of magic and a four-byte count, so the first record starts at byte 12. The count
    // alone sets the size of the decoded volume; sectors without a record come out as zeros.
    Bytes out = {'R', 'V', 'S', 'P', 'A', 'R', 'S', 'E'};
    put32(out, sectors);
    return out;
}

// Writes a four-byte head and 512 bytes for one sector. The head is the sector number with the
// fault bits or-ed in; it has to leave the top bit clear, because that bit tells a run apart.
void data_record(Bytes &out, uint32_t head, uint8_t fill)
{
    put32(out, head);
    out.insert(out.end(), 512, fill);
}

// Nine bytes for count sectors of one fill. A fail or flaky bit in the head goes for the whole
// run: a marked head of 3 with a count of 3 makes sectors 3, 4 and 5 fail.
void run_record(Bytes &out, uint32_t head, uint32_t count, uint8_t fill)
{
    put32(out, head | 0x80000000u);
    put32(out, count);
    out.push_back(fill);
}

rvfuzz::Faults faults_of(std::set<uint64_t> failing, std::set<uint64_t> flaky = {}, uint64_t gone = rvfuzz::kNoSector)
{
    rvfuzz::Faults f;
    f.failing = std::move(failing);
    f.flaky = std::move(flaky);
    f.gone = gone;
    return f;
}

void expect_faults(const rvfuzz::Faults &expected, const rvfuzz::Faults &got)
{
    EXPECT_EQ(expected.failing, got.failing);
    EXPECT_EQ(expected.flaky, got.flaky);
    EXPECT_EQ(expected.gone, got.gone);
}

// Decodes each input with and without a place for the faults. A marked sector must keep its bytes,
// since the readable twin of a failing disk is made from them.
TEST(FuzzSparseMark, MarkedRecordsNameTheFailingSectorsAndKeepTheirBytes)
{
    const uint32_t mark = rvfuzz::kFailBit, flaky = rvfuzz::kFlakyBit, gone = rvfuzz::kGoneBits;
    struct Case {
        const char *what;
        Bytes records;
        rvfuzz::Faults faults;
        // One sector's expected fill.
        uint64_t sector;
        uint8_t fill;
    } cases[] = {
        {"plain data record", {}, {}, 1, 0x21},
        {"marked data record", {}, faults_of({2}), 2, 0x22},
        {"marked run", {}, faults_of({3, 4, 5}), 4, 0x23},
        {"marked run past the end", {}, faults_of({6, 7}), 7, 0x24},
        {"marked record past the end", {}, {}, 7, 0},
        {"marked zero run", {}, faults_of({1, 2}), 1, 0},
        {"flaky run", {}, faults_of({}, {2, 3}), 3, 0x26},
        {"device gone at the first of two", {}, faults_of({}, {}, 3), 3, 0x27},
        {"all three kinds", {}, faults_of({1}, {4}, 6), 4, 0x28},
    };
    // The builders append to an existing buffer, so the records are filled in here; the indexes
    // have to follow the order of the table above.
    data_record(cases[0].records, 1, 0x21);
    data_record(cases[1].records, 2 | mark, 0x22);
    run_record(cases[2].records, 3 | mark, 3, 0x23);
    run_record(cases[3].records, 6 | mark, 100, 0x24);
    // Sector 9 lies outside the eight sectors, so neither its bytes nor its mark may show up.
    data_record(cases[4].records, 9 | mark, 0x25);
    run_record(cases[5].records, 1 | mark, 2, 0);
    run_record(cases[6].records, 2 | flaky, 2, 0x26);
    // The second record names the lower sector: the device must go at 3, not at 5.
    data_record(cases[7].records, 5 | gone, 0x27);
    data_record(cases[7].records, 3 | gone, 0x27);
    data_record(cases[8].records, 1 | mark, 0x28);
    data_record(cases[8].records, 4 | flaky, 0x28);
    run_record(cases[8].records, 6 | gone, 2, 0x28);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes input = sparse_head(8);
        input.insert(input.end(), c.records.begin(), c.records.end());
        Bytes volume;
        // Starts with sectors that no case expects, so a decoder that adds to the faults it is
        // given instead of replacing them fails here.
        rvfuzz::Faults faults = faults_of({99}, {98}, 97);
        ASSERT_TRUE(rvfuzz::decode_sparse(input.data(), input.size(), volume, &faults));
        ASSERT_EQ(8u * 512, volume.size());
        expect_faults(c.faults, faults);
        EXPECT_EQ(Bytes(512, c.fill), Bytes(volume.begin() + c.sector * 512, volume.begin() + (c.sector + 1) * 512));
        // Without a set to fill the marks are plain records.
        Bytes plain;
        ASSERT_TRUE(rvfuzz::decode_sparse(input.data(), input.size(), plain));
        EXPECT_EQ(volume, plain);
    }
}

// What encode_sparse writes must decode to the same bytes and faults. The cases put marks where
// they could get lost: on zero sectors, at the volume's end, and inside a run of equal sectors,
// which has to be split there because a mark covers a whole run.
TEST(FuzzSparseMark, EncodingKeepsBytesAndFailingSectors)
{
    struct Case {
        const char *what;
        std::vector<std::pair<uint64_t, uint8_t>> fills; // sector, fill (0xFF: varied bytes)
        rvfuzz::Faults faults;
    } cases[] = {
        {"no failing sector", {{1, 7}, {2, 7}, {4, 0xFF}}, {}},
        {"failing zero sectors", {{1, 7}}, faults_of({0, 5, 6})},
        {"failing sector inside a run", {{1, 7}, {2, 7}, {3, 7}}, faults_of({2})},
        {"failing sectors of varied bytes", {{2, 0xFF}, {3, 0xFF}}, faults_of({3})},
        {"last sector fails", {{7, 9}}, faults_of({7})},
        {"kinds side by side in a run", {{1, 7}, {2, 7}, {3, 7}, {4, 7}}, faults_of({1}, {2, 3}, 4)},
        {"device gone at a zero sector", {{4, 0xFF}}, faults_of({}, {4}, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes volume(8 * 512, 0);
        // Sectors not listed stay zero. Varied bytes are i * 7 + sector modulo 256, so sector 4
        // starts 4, 11, 18 and cannot be stored as a run of one fill.
        for (const auto &[sector, fill] : c.fills)
            for (size_t i = 0; i < 512; i++)
                volume[sector * 512 + i] = fill != 0xFF ? fill : static_cast<uint8_t>(i * 7 + sector);
        const Bytes encoded = rvfuzz::encode_sparse(volume, c.faults);
        Bytes decoded;
        rvfuzz::Faults faults;
        ASSERT_TRUE(rvfuzz::decode_sparse(encoded.data(), encoded.size(), decoded, &faults));
        EXPECT_EQ(volume, decoded);
        expect_faults(c.faults, faults);
        if (c.faults.empty()) {
            EXPECT_EQ(rvfuzz::encode_sparse(volume), encoded);
        }
    }
}

// A volume of 16 sectors, sector n filled with n + 1, whose sectors 5 and
// 9 fail.
Bytes failing_volume_input()
{
    // The failing sectors hold their fills, 6 and 10, like the others. No fill is zero, so the
    // first byte of a good read tells which sector it came from.
    Bytes input = sparse_head(16);
    for (uint32_t s = 0; s < 16; s++)
        data_record(input, s | (s == 5 || s == 9 ? rvfuzz::kFailBit : 0), static_cast<uint8_t>(s + 1));
    return input;
}

// The same as a whole-disk input of 512-byte sectors (cached_disk).
Bytes cached_disk_input()
{
    Bytes input = {0};
    const Bytes volume = failing_volume_input();
    input.insert(input.end(), volume.begin(), volume.end());
    return input;
}

// lost() is asked first and pread() must then bear it out for the same range.
TEST(FuzzFailingDisk, ReadsTouchingAFailingSectorFailWithEio)
{
    const Bytes input = failing_volume_input();
    struct Case {
        const char *what;
        // With 4096 the second large sector spans 512-byte sectors 8 to 15, so the failing sector
        // 9 also takes down a read at offset 4096.
        uint32_t sectorSize;
        bool cached;
        uint64_t offset;
        uint32_t count;
        bool fails;
    } cases[] = {
        {"sector before", 512, false, 4 * 512, 512, false},
        {"the failing sector", 512, false, 5 * 512, 512, true},
        {"a read over it", 512, false, 3 * 512, 4 * 512, true},
        {"its last byte", 512, false, 6 * 512 - 1, 1, true},
        {"sector after", 512, false, 6 * 512, 512, false},
        {"behind the cache", 512, true, 9 * 512, 512, true},
        {"beside it behind the cache", 512, true, 10 * 512, 512, false},
        // 4096-byte sectors: the one holding 512-byte sector 5 fails whole.
        {"large sector holding it", 4096, false, 0, 512, true},
        {"next large sector", 4096, false, 4096, 512, true},
        {"large sector behind the cache", 4096, true, 100, 8, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<rvfuzz::NoWriteDisk> disk = rvfuzz::sparse_disk(input.data(), input.size(), c.sectorSize);
        ASSERT_TRUE(disk);
        if (c.cached)
            disk->cache();
        EXPECT_EQ(c.fails, disk->lost(c.offset, c.count));
        std::vector<uint8_t> buffer(c.count);
        errno = 0;
        disk_record *record = disk->record();
        const int got = record->pread(record, buffer.data(), c.count, c.offset);
        if (c.fails) {
            // Behind the cache a failure may be a short count as well as a negative one, so
            // anything below count passes; errno is looked at just for a direct read that returned
            // a negative value.
            EXPECT_GT(static_cast<int>(c.count), got);
            if (got < 0 && !c.cached) {
                EXPECT_EQ(EIO, errno);
            }
        } else {
            EXPECT_EQ(static_cast<int>(c.count), got);
            EXPECT_EQ(c.offset / 512 + 1, buffer[0]);
        }
    }
}

// Reads in turn of a volume of 16 sectors, sector n filled with n + 1,
// whose sector 3 always fails, 6 fails its first reads, and whose device
// goes when sector 12 or one behind it is read; then which sectors are lost
// to a copy.
TEST(FuzzFailingDisk, FlakySectorReadsAfterItsFailuresAndAGoneDeviceReadsNothing)
{
    Bytes input = sparse_head(16);
    for (uint32_t s = 0; s < 16; s++)
        data_record(input, s | (s == 3 ? rvfuzz::kFailBit : s == 6 ? rvfuzz::kFlakyBit : s == 12 ? rvfuzz::kGoneBits : 0),
                    static_cast<uint8_t>(s + 1));
    std::unique_ptr<rvfuzz::NoWriteDisk> disk = rvfuzz::sparse_disk(input.data(), input.size());
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->lost(6 * 512, 512)) << "flaky, not read yet";
    EXPECT_FALSE(disk->lost(13 * 512, 512)) << "behind the place the device goes, which it has not";
    // The table counts on two failures of sector 6: its own read and the read of sectors 5 to 7
    // use them up, and the third succeeds. Another value of kFlakyFailures needs other steps.
    static_assert(rvfuzz::kFlakyFailures == 2, "the steps fail the flaky sector twice");
    // The order matters, as the steps share one disk and its state. Once the read of 11 and 12 has
    // reached the place, sector 10, which read well two steps earlier, gives ENODEV too.
    const struct Step {
        const char *what;
        uint64_t sector;
        uint32_t sectors;
        int error; // 0: reads
    } steps[] = {
        {"flaky sector, first read", 6, 1, EIO},
        {"a read over it", 5, 3, EIO},
        {"flaky sector, third read", 6, 1, 0},
        {"and again", 5, 2, 0},
        {"failing sector", 3, 1, EIO},
        {"failing sector again", 2, 2, EIO},
        {"before the place the device goes", 10, 2, 0},
        {"a read that reaches it", 11, 2, ENODEV},
        {"a sector read before", 10, 1, ENODEV},
    };
    disk_record *record = disk->record();
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // Filled with 0xEE first, so the zeros expected after a failure show that the read cleared
        // the whole buffer, including the part for sectors that do not fail.
        std::vector<uint8_t> buffer(step.sectors * 512, 0xEE);
        errno = 0;
        const int got = record->pread(record, buffer.data(), static_cast<uint32_t>(buffer.size()), step.sector * 512);
        if (step.error == 0) {
            EXPECT_EQ(static_cast<int>(buffer.size()), got);
            EXPECT_EQ(step.sector + 1, buffer[0]);
        } else {
            EXPECT_EQ(-1, got);
            EXPECT_EQ(step.error, errno);
            EXPECT_EQ(Bytes(buffer.size(), 0), buffer);
        }
    }
    // A sector that was read at some time is not lost: 6 recovered, and 5, 10 and 11 came through
    // before the device went. Sector 0 was not read in time and can no longer be had.
    const struct {
        uint64_t sector;
        bool lost;
    } lost[] = {{3, true}, {6, false}, {5, false}, {10, false}, {11, false}, {12, true}, {13, true}, {0, true}};
    for (const auto &l : lost)
        EXPECT_EQ(l.lost, disk->lost(l.sector * 512, 512)) << "sector " << l.sector;
}

// The sparse magic starts at byte 1 of this input. After the failed read of sector 5 its neighbour
// 4 must still read, so the failure stays with its own sector.
TEST(FuzzFailingDisk, CachedDiskTakesTheMarksBehindItsFirstByte)
{
    const Bytes input = cached_disk_input();
    std::unique_ptr<rvfuzz::NoWriteDisk> disk = rvfuzz::cached_disk(input.data(), input.size());
    ASSERT_TRUE(disk);
    uint8_t buffer[512];
    EXPECT_GT(512, disk->record()->pread(disk->record(), buffer, 512, 5 * 512));
    EXPECT_EQ(512, disk->record()->pread(disk->record(), buffer, 512, 4 * 512));
    // A volume larger than the limit is refused before it is read.
    EXPECT_FALSE(rvfuzz::cached_disk(input.data(), input.size(), 8 * 512));
}

// Describes one file for tree_of. A size below the blocks' sum leaves the tail of the blocks
// outside the file; hole is passed to each of its blocks.
struct FileDef {
    std::string name;
    std::vector<std::pair<int64_t, int64_t>> blocks; // disk offset, size
    int64_t size;                                    // -1: the blocks' sum
    bool hole = false;
};

// The blocks are given the bare disk pointer, so the disk must outlive the tree; the tests declare
// the disk before the tree, which destroys it last.
boost::shared_ptr<RVDirTree> tree_of(const std::vector<FileDef> &files, RVDisk *disk)
{
    boost::shared_ptr<RVDirTree> tree(new RVDirTree());
    tree->mName = "丢失的文件";
    tree->mRoot->Name = tree->mName;
    int64_t id = 10;
    for (const FileDef &f : files) {
        RVDataBlockList blocks;
        int64_t sum = 0;
        for (const auto &[offset, size] : f.blocks) {
            blocks.push_back(
                boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(offset, size, disk, f.hole)));
            sum += size;
        }
        // A size of -1 becomes the blocks' sum, 1024 for the block {4 * 512, 1024}. The rising ids
        // keep two files of one name apart.
        tree->Insert(boost::shared_ptr<RVFileDescriptor>(new RVFileDescriptor(
            id++, 0, false, f.name, f.size < 0 ? sum : f.size, 0, 0, 0, true, blocks, false)));
    }
    EXPECT_EQ(0, tree->BuildDirTree());
    return tree;
}

TEST(FuzzWholeCopyCheck, FindsAWholeFileOnAFailingSector)
{
    const Bytes input = failing_volume_input();
    std::unique_ptr<rvfuzz::NoWriteDisk> disk = rvfuzz::sparse_disk(input.data(), input.size());
    ASSERT_TRUE(disk);
    // Sectors 5 and 9 fail. A block of 1024 bytes from sector 4 reaches into 5, but with a file
    // size of 512 just sector 4 counts. 1536 bytes from sector 6 end before 9. One report excuses
    // one file, so of two files named a.bin the other is still a finding.
    struct Case {
        const char *what;
        std::vector<FileDef> files;
        std::vector<std::string> reported; // names told incomplete
        bool finding;
    } cases[] = {
        {"whole file on a failing sector", {{"a.bin", {{4 * 512, 1024}}, -1}}, {}, true},
        {"second block on it", {{"a.bin", {{0, 512}, {9 * 512 + 100, 10}}, -1}}, {}, true},
        {"told incomplete", {{"a.bin", {{4 * 512, 1024}}, -1}}, {"a.bin"}, false},
        {"clear of failing sectors", {{"a.bin", {{0, 2048}, {6 * 512, 1536}}, -1}}, {}, false},
        {"failing sector past its size", {{"a.bin", {{4 * 512, 1024}}, 512}}, {}, false},
        {"a hole", {{"a.bin", {{5 * 512, 512}}, -1, true}}, {}, false},
        {"one of two of a name told", {{"a.bin", {{5 * 512, 512}}, -1}, {"a.bin", {{9 * 512, 512}}, -1}}, {"a.bin"}, true},
        {"another file told", {{"a.bin", {{5 * 512, 512}}, -1}, {"b.bin", {{9 * 512, 512}}, -1}}, {"a.bin"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RVDirTreeList trees{tree_of(c.files, disk->disk())};
        RVCopyCounts counts;
        // The report is built by hand, with the folder taken from the tree so that it names the
        // same place as the file.
        for (const std::string &name : c.reported) {
            RVCopyProblem problem;
            problem.name = name;
            for (const auto &entry : trees.front()->mFilMap)
                if (entry.second->Name == name)
                    problem.folder = entry.second->TreePath.str();
            problem.incomplete = true;
            counts.problems.push_back(problem);
        }
        const std::string finding = rvfuzz::whole_file_on_failed_sector(trees, counts, *disk);
        EXPECT_EQ(c.finding, !finding.empty()) << finding;
    }
}

// a.bin covers sectors 3 to 6 with the failing 5 inside, b.bin stays clear in 0 and 1. The verdict
// comes from copy_out_and_check, so there is no expectation here.
TEST(FuzzWholeCopyCheck, CopyOfAFileOnAFailingSectorBehindTheCachePasses)
{
    const Bytes input = cached_disk_input();
    std::unique_ptr<rvfuzz::NoWriteDisk> disk = rvfuzz::cached_disk(input.data(), input.size());
    ASSERT_TRUE(disk);
    RVDirTreeList trees{tree_of({{"a.bin", {{3 * 512, 4 * 512}}, -1}, {"b.bin", {{0, 1024}}, -1}}, disk->disk())};
    rvfuzz::copy_out_and_check(trees, *disk);
}

// A sparse input of a volume of the given sectors, sector n filled with
// n + 1 but for the boot sector, whose bytes are given; the marked sectors
// always fail.
Bytes volume_with_boot(uint32_t sectors, const Bytes &boot, const std::set<uint64_t> &marked)
{
    Bytes volume(sectors * 512, 0);
    // Starts at 1 because sector 0 belongs to the boot bytes copied in below. The fills let a
    // twin's sector name its source: a fill of 4 came from sector 3.
    for (uint32_t s = 1; s < sectors; s++)
        std::fill(volume.begin() + s * 512, volume.begin() + (s + 1) * 512, static_cast<uint8_t>(s + 1));
    std::copy(boot.begin(), boot.end(), volume.begin());
    return rvfuzz::encode_sparse(volume, marked);
}

// Each field is an offset and the bytes from there on, numbers in little-endian order: {11, {0,
// 2}} is 512. The rest stays zero, and a field has to end within the sector.
Bytes boot_of(std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> fields)
{
    Bytes boot(512, 0);
    for (const auto &[at, bytes] : fields)
        std::copy(bytes.begin(), bytes.end(), boot.begin() + static_cast<long>(at));
    return boot;
}

TEST(FuzzReadableTwin, MarkedSectorsOfTheFirstCopyTakeTheNextCopysBytes)
{
    const std::vector<uint8_t> ntfs = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
    // 512-byte sectors, one reserved sector, FATs of two sectors from
    // sector 1.
    const Bytes twoFats = boot_of({{11, {0, 2}}, {14, {1, 0}}, {16, {2}}, {22, {2, 0}}});
    const Bytes oneFat = boot_of({{11, {0, 2}}, {14, {1, 0}}, {16, {1}}, {22, {2, 0}}});
    // The FATs take sectors 1-2, 3-4 and 5-6, so sector 1 has copies at 3 and 5.
    const Bytes threeFats = boot_of({{11, {0, 2}}, {14, {1, 0}}, {16, {3}}, {22, {2, 0}}});
    // Clusters of one sector, $MFT at 4, $MFTMirr at 12, 1024-byte records:
    // the first four records in sectors 4-11, their copies in 12-19.
    const Bytes mirrored = boot_of({{3, ntfs}, {11, {0, 2}}, {13, {1}}, {48, {4}}, {56, {12}}, {64, {0xF6}}});
    // The FAT fields equal those of twoFats, so the name at byte 3 is what must keep this volume
    // from being handled as FAT.
    const Bytes exfat = boot_of({{3, {'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '}}, {11, {0, 2}}, {14, {1, 0}}, {16, {2}},
                                 {22, {2, 0}}});
    // With two FATs the copy of sector 1 is 3, so it shows fill 4, while 6 lies behind both FATs
    // and keeps its own 7. With three FATs and sectors 1 and 3 marked, 1 takes fill 6 from sector
    // 5. In the mirrored volume the distance is eight sectors: 5 takes 14 from sector 13.
    struct Case {
        const char *what;
        Bytes boot;
        std::set<uint64_t> marked;
        std::vector<std::pair<uint64_t, uint8_t>> fills; // sector, its fill in the twin
    } cases[] = {
        {"first FAT's sector from the second", twoFats, {1, 6}, {{1, 4}, {2, 3}, {6, 7}}},
        {"both copies marked: its own bytes", twoFats, {2, 4}, {{2, 3}, {4, 5}}},
        {"second copy marked alone", twoFats, {3}, {{1, 2}, {3, 4}}},
        {"one FAT", oneFat, {1}, {{1, 2}}},
        {"the third copy where the second is marked", threeFats, {1, 3}, {{1, 6}, {3, 4}}},
        {"$MFT's first records from $MFTMirr", mirrored, {5, 11, 20}, {{5, 14}, {11, 20}, {20, 21}}},
        {"$MFTMirr marked too", mirrored, {6, 14}, {{6, 7}, {14, 15}}},
        {"exFAT kept as it is", exfat, {1}, {{1, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes input = volume_with_boot(24, c.boot, c.marked);
        std::unique_ptr<rvfuzz::NoWriteDisk> twin = rvfuzz::readable_twin(input.data(), input.size());
        ASSERT_TRUE(twin);
        disk_record *record = twin->record();
        for (const auto &[sector, fill] : c.fills) {
            Bytes sectorBytes(512);
            ASSERT_EQ(512, record->pread(record, sectorBytes.data(), 512, sector * 512)) << "sector " << sector;
            EXPECT_EQ(Bytes(512, fill), sectorBytes) << "sector " << sector;
        }
    }
    // Without a marked sector there is no second disk to compare with, and the returned pointer is
    // null.
    const Bytes unmarked = volume_with_boot(24, twoFats, {});
    EXPECT_FALSE(rvfuzz::readable_twin(unmarked.data(), unmarked.size()));
}

// Compares the files copied from the failing disk with those from the readable one. The result is
// the name of a file that breaks the rule, or an empty string.
TEST(FuzzTwoWayCheck, AFileCalledWholeMustComeTheSameFromTheReadableDisk)
{
    const Bytes a = {1, 2, 3}, b = {4, 5, 6}, zeroed = {1, 0, 3};
    // The order of the files does not matter. Equal bytes under another name will do when the
    // file's own name is absent from the readable run, but not when that name is there with other
    // bytes. A file not called whole is passed over, and extra files in the readable run are no
    // finding.
    struct Case {
        const char *what;
        rvfuzz::CopiedFiles failing, readable;
        std::string finding;
    } cases[] = {
        {"the same files", {{"a.bin", a, true}, {"b.bin", b, true}}, {{"b.bin", b, true}, {"a.bin", a, true}}, ""},
        {"a sector read as zeros", {{"a.bin", zeroed, true}}, {{"a.bin", a, true}}, "a.bin"},
        {"told, not whole", {{"a.bin", zeroed, false}}, {{"a.bin", a, true}}, ""},
        {"missing from the readable run", {{"a.bin", a, true}}, {{"b.bin", b, true}}, "a.bin"},
        {"found under another name", {{"f0001.bin", a, true}}, {{"f0002.bin", a, true}}, ""},
        {"one of two of its name", {{"a.bin", b, true}}, {{"a.bin", a, true}, {"a.bin", b, true}}, ""},
        {"the bytes of another file of its name only elsewhere", {{"a.bin", b, true}},
         {{"a.bin", a, true}, {"b.bin", b, true}}, "a.bin"},
        {"fewer files when failing", {}, {{"a.bin", a, true}}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.finding, rvfuzz::two_way_difference(c.failing, c.readable));
    }
}

} // namespace
