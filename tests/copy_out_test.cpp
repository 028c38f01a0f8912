// Copy-out of found files: names from the disk stay inside the target, copies
// are byte-exact or absent, nothing is overwritten, the scanned device is
// never a target, and a stop request ends the copy between files.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <climits>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "disklayer/image/disk_cache.h"
#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVTargetPath.h"
#include "platform/rv_platform.h"
#include "tests/support/platform_support.h"
#include "tests/support/test_support.h"

namespace sfs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using rvtest::TempDir;

namespace {

// ---- log capture ----

std::vector<std::string> g_log;
// The hook is a plain function with no context argument, so captured lines go to the file-wide
// g_log and whoever looks at them reads that vector. The second argument is dropped, so tests
// match on text alone.
void capture_log(const std::string &text, int) { g_log.push_back(text); }

// Captures log lines for the lifetime of the object: the constructor swaps the hook in and empties
// g_log, and the destructor puts the former hook and level back even when an ASSERT leaves the
// test early. All instances share g_log, so a second capture made while one is alive would wipe
// the lines of the first. Tests that loop over cases therefore make one inside the loop body, or
// clear g_log themselves, so that a count covers one case.
class LogCapture {
public:
    // The former hook and level are saved in the initialiser list, before the body changes the
    // level. Reading log_level after the assignment would save 0 and leave that level behind for
    // the tests that follow.
    LogCapture() : mOldHook(SetDebugLogHook(capture_log)), mOldLevel(log_level)
    {
        g_log.clear();
        log_level = 0;
    }
    ~LogCapture()
    {
        SetDebugLogHook(mOldHook);
        log_level = mOldLevel;
    }
    // Counts lines, not occurrences: a line that holds the text twice adds one. The match is a
    // substring, so a test can give the fixed start of a message and leave out the part that
    // varies, such as the target path or an error text.
    int Count(const std::string &text) const
    {
        int n = 0;
        for (const std::string &line : g_log)
            if (line.find(text) != std::string::npos)
                n++;
        return n;
    }

private:
    DebugLogHook mOldHook;
    int mOldLevel;
};

// ---- trees ----

struct Extent {
    // A byte range of a test image, starting at offset and running for size bytes. Neither value
    // needs to be a multiple of 512, and some tests let the range run past the end of the disk on
    // purpose.
    int64_t offset;
    int64_t size;
};

// One row of a tree under test. The tables fill it by position, so a new field has to go at the
// end, with a default, or the existing rows change meaning. A parent of 0 puts the node directly
// under the tree's root.
struct NodeDef {
    int64_t id;
    int64_t parent;
    bool dir;
    std::string name;
    std::vector<Extent> extents;
    // An unticked node stays in the tree but is not to be written, and its bytes are left out of
    // the progress total.
    bool selected = true;
    // Stored unchanged in the descriptor's Corrupted field. Tests give a plain 1 or a combination
    // of the RV_DAMAGE_ values, where one bit means the file is kept but listed and another means
    // it is withheld.
    int32_t corrupted = 0;
};

// Builds a linked tree from the table. The size of a file is the sum of its extents, so a test
// that needs a recorded size other than the bytes on the disk changes Size through mFilMap
// afterwards. The disk goes into the blocks as a bare pointer, so callers declare the disk before
// the tree and let it live longer.
boost::shared_ptr<RVDirTree> make_tree(const std::string &name, const std::vector<NodeDef> &nodes,
                                       RVDisk *disk)
{
    boost::shared_ptr<RVDirTree> tree(new RVDirTree());
    tree->mName = name;
    // The name is held twice, in the tree and in its root node. A test that renames a tree after
    // this has to set both, as TheCurrentItemNamesTheFolderWrittenTo does.
    tree->mRoot->Name = name;
    for (const NodeDef &n : nodes) {
        RVDataBlockList blocks;
        int64_t size = 0;
        for (const Extent &e : n.extents) {
            blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(e.offset, e.size, disk)));
            size += e.size;
        }
        boost::shared_ptr<RVFileDescriptor> file(
            new RVFileDescriptor(n.id, n.parent, n.dir, n.name, size, 0, 0, 0, n.selected, blocks, false));
        file->Corrupted = n.corrupted;
        tree->Insert(file);
    }
    // Linking comes after the last Insert, when all parents named in the table are present. This
    // is an EXPECT because ASSERT needs a function returning void, so the tree is handed back even
    // after a failed link.
    EXPECT_EQ(0, tree->BuildDirTree());
    return tree;
}

// Gives the bytes a correct copy must hold, with the extents joined in the given order. There is
// no range check: an extent past the end of the image would form iterators outside the vector, so
// tests of files beyond the disk slice the part that exists and pad the rest with resize.
Bytes slice(const Bytes &image, const std::vector<Extent> &extents)
{
    Bytes out;
    for (const Extent &e : extents)
        out.insert(out.end(), image.begin() + e.offset, image.begin() + e.offset + e.size);
    return out;
}

// Every regular file below folder, by path relative to it.
std::map<std::string, Bytes> files_below(const std::string &folder)
{
    std::map<std::string, Bytes> out;
    std::error_code ec;
    // A folder that was never made gives an empty map, the same result as an empty folder. Tests
    // that care about the difference also ask sfs::exists.
    if (!sfs::exists(folder, ec))
        return out;
    // The walk does not enter linked folders, which is the default of this iterator, and linked
    // files are skipped below, so a file reached through a link never counts as lying in the
    // folder. The error_code forms keep a folder that vanishes from throwing: the walk ends and
    // what was gathered so far is returned.
    for (sfs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && !it->is_symlink())
            out[sfs::relative(it->path(), folder).string()] = rvtest::read_file(it->path().string());
    return out;
}

// The field holds a malloc-family string, which is why the old one goes to free and the new one
// comes from strdup. A pointer to a literal or into a std::string here would break the next free.
void set_device_name(disk_record *disk, const std::string &name)
{
    free(disk->device_name);
    disk->device_name = strdup(name.c_str());
}

// A fake disk over a pattern image, wrapped as an RVDisk.
struct PatternDisk {
    explicit PatternDisk(size_t size, uint32_t seed = 7)
        : image(rvtest::pattern_bytes(size, seed)), disk(rvtest::make_fake_disk(image))
    {
    }
    // The record is released by hand, before the members are destroyed. A test that replaced the
    // pread of the record must not use the disk after this point, and trees that refer to the disk
    // should be gone or idle by then.
    ~PatternDisk() { disk_record_free(disk.mpDiskRecord); }
    rvtest::FakeDisk *fake() { return rvtest::fake_of(disk.mpDiskRecord); }
    // Has to stay above disk: members are initialised in the order they are declared, and the fake
    // disk is made from this image. With the two swapped, make_fake_disk would read a vector that
    // is not constructed yet.
    Bytes image;
    RVDisk disk;
};

// Makes a block node with any device number, whether or not such a device exists. Creating one
// normally needs privileges, so tests probe with it first and skip themselves when it returns
// false.
bool make_block_node(const std::string &path, dev_t rdev)
{
    return mknod(path.c_str(), S_IFBLK | 0600, rdev) == 0;
}

// Gives the "major:minor" form, for example "8:224". The fake sysfs trees use it both as the
// content of a dev file and as the name of a dev/block entry, and the fake mount table uses it as
// the device field.
std::string dev_text(dev_t d)
{
    return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

} // namespace

// ---- names ----

TEST(CopyOutNames, FoundNamesBecomeOneSafeComponent)
{
    // 100 characters of 3 bytes and the 4 bytes of ".txt" make 304 bytes, well past the 255 a file
    // name may have.
    const std::string longName = [] {
        std::string s;
        for (int i = 0; i < 100; i++)
            s += "中"; // 3 bytes each
        return s + ".txt";
    }();
    // The extension is kept and the stem gives way: 255 - 4 leaves 251 bytes, which hold 83 whole
    // characters of 3 bytes (249). Taking all 251 would split a character, so the result is 253
    // bytes long.
    const std::string longCut = [] {
        std::string s;
        for (int i = 0; i < 83; i++) // 249 bytes + ".txt" fits 255
            s += "中";
        return s + ".txt";
    }();
    // Replacement goes character by character, not byte by byte: the three invisible characters
    // between b and c give three underscores, though each is several bytes long. A leading dot
    // gets an underscore in front, so "../x" turns into ".._x" and then "_.._x". The names "." and
    // ".." have their dots replaced instead. Windows device names get an underscore before their
    // first dot, so "nul.tar.gz" becomes "nul_.tar.gz", while "com10" and "console" are ordinary
    // names and stay.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"report.txt", "report.txt"},
        {"../x", "_.._x"},
        {"a/b", "a_b"},
        {"a\\b", "a_b"},
        {"", "_"},
        {".", "_"},
        {"..", "__"},
        {"...", "_..."},
        {".jpg", "_.jpg"},
        {".bashrc", "_.bashrc"},
        {"\u202E.txt", "_.txt"},
        {std::string("ctl\x01\x1f\x7fname", 10), "ctl___name"},
        {"evil\u202Egpj.exe", "evil_gpj.exe"},
        {"a\u200Bb\u200C\u200D\u2060c.txt", "a_b___c.txt"},
        {"\uFEFF\u061C\u2066x\u2069", "___x_"},
        {"two\nlines\r.txt", "two_lines_.txt"},
        {"c1\u0085\u009F", "c1__"},
        {"con", "con_"},
        {"CON.txt", "CON_.txt"},
        {"nul.tar.gz", "nul_.tar.gz"},
        {"com1", "com1_"},
        {"lpt9.log", "lpt9_.log"},
        {"com10", "com10"},
        {"console", "console"},
        {"丢失的文件", "丢失的文件"},
        {longName, longCut},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.out, SafePathComponent(c.in)) << "name [" << c.in << "]";

    // What the user is told of: a name cut, or one that would be hidden.
    struct Told {
        // A name can be altered and still count as kept: "a/b" comes out as "a_b" with
        // RV_NAME_KEPT. The two flags are separate bits, and a long name with a leading dot sets
        // both.
        std::string in;
        unsigned changes;
    } told[] = {
        {"report.txt", RV_NAME_KEPT},   {"a/b", RV_NAME_KEPT},   {"", RV_NAME_KEPT},
        {"..", RV_NAME_KEPT},           {".jpg", RV_NAME_UNHIDDEN}, {longName, RV_NAME_CUT},
        {"." + longName, RV_NAME_UNHIDDEN | RV_NAME_CUT},
    };
    for (const Told &c : told) {
        // Starts at a value no case expects, so a function that left the output alone for an
        // unchanged name would be caught.
        unsigned changes = 99;
        const std::string safe = SafePathComponent(c.in, &changes);
        EXPECT_EQ(c.changes, changes) << "name [" << c.in << "]";
        EXPECT_NE('.', safe[0]) << "name [" << c.in << "]";
    }

    // The number goes in front of the last extension, so "a.tar.gz" becomes "a.tar (2).gz". A
    // leading dot does not start an extension, hence ".bashrc (1)". The number 0 leaves the name
    // as it is, which lets a caller try 0, 1, 2 and so on in a single loop.
    struct Numbered {
        std::string in;
        unsigned n;
        std::string out;
    } numbered[] = {
        {"dup.txt", 0, "dup.txt"},
        {"dup.txt", 1, "dup (1).txt"},
        {"a.tar.gz", 2, "a.tar (2).gz"},
        {"noext", 3, "noext (3)"},
        {".bashrc", 1, ".bashrc (1)"},
        {longCut, 1, longCut.substr(0, 246) + " (1).txt"}, // 247 would split a character
        {longCut, 12, longCut.substr(0, 246) + " (12).txt"},
    };
    // The 253-byte name has no room for a number, so its stem is cut again. For " (1)" the room is
    // 255 - 4 - 4 = 247 bytes, which falls inside a character and drops to 246, or 82 characters.
    // For " (12)" the room is 255 - 4 - 5 = 246, which fits exactly, so both share one stem.
    for (const Numbered &c : numbered) {
        EXPECT_EQ(c.out, NumberedName(c.in, c.n)) << c.in << " #" << c.n;
        EXPECT_LE(NumberedName(c.in, c.n).size(), 255u) << c.in;
    }
}

// Runs the naming rules through a whole copy. Names a disk could hold to climb out of the target
// or to clash with each other are copied, then the target is compared both ways with the expected
// list, and finally the surroundings of the scratch folder are searched for stray copies by
// content.
TEST(CopyOutNames, HostileNamesLandInsideTheTargetOnly)
{
    TempDir tmp;
    const std::string target = tmp.path() + "/box/数据恢复结果";
    PatternDisk pd(64 * 1024);
    // Each number gives its own offset and its own length: ext(1) is 113 bytes from 1000 and
    // ext(13) is 269 bytes from 13000. No two files can be taken for each other, and the search at
    // the end can use the length as a quick filter.
    auto ext = [](int i) { return std::vector<Extent>{{1000 * i, 100 + 13 * i}}; };
    boost::shared_ptr<RVDirTree> lost = make_tree(
        "丢失的文件",
        {
            {20, 0, true, "../x", {}},
            {21, 20, false, "a/b", ext(1)},
            {22, 0, false, "con", ext(2)},
            {23, 0, false, "", ext(3)},
            {24, 0, false, ".", ext(4)},
            {25, 0, true, "..", {}},
            {26, 25, true, "..", {}},
            {27, 26, true, "..", {}},
            {28, 27, false, "escape.txt", ext(5)},
            {29, 0, false, "../../../../evil", ext(6)},
            {30, 0, true, "docs", {}},
            {31, 30, false, "dup.txt", ext(7)},
            {32, 30, false, "dup.txt", ext(8)},
            {33, 0, false, std::string("ctl\x01\x1f\x7fname", 10), ext(9)},
            {34, 0, false, "evil\u202Egpj.exe", ext(12)},
            {35, 0, true, "new\nline", {}},
            {36, 35, false, "z\u200B\uFEFF.txt", ext(13)},
        },
        &pd.disk);
    // A tree's name, unlike a file's, may hold slashes that stand for folder levels. It is split
    // first and each part made safe by itself, so "FAT/文件碎片" gives two folders and "../../up"
    // gives "__/__/up", not one flattened name.
    boost::shared_ptr<RVDirTree> fat = make_tree("FAT/文件碎片", {{40, 0, false, "f.bin", ext(10)}}, &pd.disk);
    boost::shared_ptr<RVDirTree> odd = make_tree("../../up", {{50, 0, false, "u.bin", ext(11)}}, &pd.disk);
    RVDirTreeList trees{lost, fat, odd};

    // Set to a value the copy cannot produce with this many files, so the check for 0 also proves
    // that the call wrote the result.
    uint64_t failed = 99;
    CopyTreesTo(trees, target, &failed);
    EXPECT_EQ(0u, failed);

    // The empty name and "." both turn into "_", so the later of the two is numbered "_ (1)". The
    // same happens to the two files named "dup.txt": clashes are settled after the names are made
    // safe, not before.
    const std::map<std::string, Bytes> expected = {
        {"丢失的文件/_.._x/a_b", slice(pd.image, ext(1))},
        {"丢失的文件/con_", slice(pd.image, ext(2))},
        {"丢失的文件/_", slice(pd.image, ext(3))},
        {"丢失的文件/_ (1)", slice(pd.image, ext(4))},
        {"丢失的文件/__/__/__/escape.txt", slice(pd.image, ext(5))},
        {"丢失的文件/_.._.._.._.._evil", slice(pd.image, ext(6))},
        {"丢失的文件/docs/dup.txt", slice(pd.image, ext(7))},
        {"丢失的文件/docs/dup (1).txt", slice(pd.image, ext(8))},
        {"丢失的文件/ctl___name", slice(pd.image, ext(9))},
        {"丢失的文件/evil_gpj.exe", slice(pd.image, ext(12))},
        {"丢失的文件/new_line/z__.txt", slice(pd.image, ext(13))},
        {"FAT/文件碎片/f.bin", slice(pd.image, ext(10))},
        {"__/__/up/u.bin", slice(pd.image, ext(11))},
    };
    // The two maps are compared in both directions by hand rather than with one EXPECT_EQ, so a
    // failure names the missing or unexpected path instead of printing all contents.
    const std::map<std::string, Bytes> got = files_below(target);
    for (const auto &e : expected) {
        auto it = got.find(e.first);
        ASSERT_NE(got.end(), it) << "missing " << e.first;
        EXPECT_EQ(e.second, it->second) << "content of " << e.first;
    }
    for (const auto &g : got)
        EXPECT_EQ(1u, expected.count(g.first)) << "unexpected " << g.first;

    // Nothing with the content of a found file exists outside the target,
    // anywhere below the scratch folder's parent.
    std::set<size_t> sizes;
    // A file outside the target is opened and compared only when its length equals that of an
    // expected copy, which keeps the search through a shared temporary folder short.
    for (const auto &e : expected)
        sizes.insert(e.second.size());
    const sfs::path outerRoot = sfs::path(tmp.path()).parent_path();
    const sfs::path targetPath = sfs::canonical(target);
    std::error_code ec;
    for (sfs::recursive_directory_iterator it(outerRoot, sfs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // A second error_code for the checks on a single entry. Other processes may remove files
        // in the outer folder at any moment. Had the loop's own ec been used, one vanished file
        // would end the search early and the test would pass without having looked at the rest.
        std::error_code fec;
        if (!it->is_regular_file(fec) || it->is_symlink(fec) || sizes.count(it->file_size(fec)) == 0)
            continue;
        const sfs::path p = sfs::canonical(it->path(), fec);
        // Compares paths component by component: when all components of the target were matched, p
        // lies inside it and is a proper copy. A comparison as text would also accept a sibling
        // whose name merely begins like the target's.
        if (fec || std::mismatch(targetPath.begin(), targetPath.end(), p.begin(), p.end()).first == targetPath.end())
            continue;
        const Bytes content = rvtest::read_file(p.string());
        for (const auto &e : expected)
            EXPECT_NE(e.second, content) << "copy of " << e.first << " outside the target at " << p;
    }
}

// ---- one file ----

TEST(CopyOutFile, CopiesAreByteExactInRunsOfAtMostOneMebibytePerBlock)
{
    const int64_t kMiB = 1 << 20;
    TempDir tmp;
    PatternDisk pd(3 * kMiB);
    // Allocated with malloc because the buffer is handed over to a resident data block further
    // down. From that moment the block owns it and this pointer must not be freed here.
    unsigned char *resident = static_cast<unsigned char *>(malloc(5));
    memcpy(resident, "hello", 5);
    // Each case lists the exact reads the disk should see. For the large file the 2 MiB + 7 bytes
    // from offset 100 split into 1048576, 1048576 and 7, the second starting at 100 + 1048576. The
    // resident block adds five bytes to the file and no read at all.
    struct Case {
        const char *name;
        std::vector<Extent> extents;
        bool withResident;
        std::vector<rvtest::FakeDisk::Read> reads;
    } cases[] = {
        {"empty.bin", {}, false, {}},
        {"one.bin", {{100, 10000}}, false, {{100, 10000}}},
        // Runs never join blocks, not even blocks that follow on the disk.
        {"two.bin", {{0, 5000}, {16384, 8192}}, false, {{0, 5000}, {16384, 8192}}},
        {"adjacent.bin", {{0, 600000}, {600000, 600000}}, false, {{0, 600000}, {600000, 600000}}},
        {"mixed.bin", {{40000, 3}, {50000, 4097}}, true, {{40000, 3}, {50000, 4097}}},
        {"large.bin", {{100, 2 * kMiB + 7}}, false, {{100, 1048576}, {100 + kMiB, 1048576}, {100 + 2 * kMiB, 7}}},
    };
    for (Case &c : cases) {
        RVFileDescriptor file;
        file.Name = c.name;
        // Blocks as given: AddDataBlock would join the adjacent ones.
        for (const Extent &e : c.extents) {
            file.DataBlocks.push_back(
                boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(e.offset, e.size, &pd.disk)));
            file.Size += e.size;
        }
        Bytes expected = slice(pd.image, c.extents);
        if (c.withResident) {
            file.DataBlocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVNTFSResidentDataBlock(resident, 5)));
            // Cleared once the block has the buffer, so the free at the end of the test becomes a
            // no-op. If the case with the resident block were taken out of the table, the same
            // free would release the buffer.
            resident = nullptr;
            expected.insert(expected.end(), {'h', 'e', 'l', 'l', 'o'});
        }
        // The fake disk records reads over its whole life, so the list is emptied for every case
        // before it is compared.
        pd.fake()->reads.clear();
        // A variable of its own because copy takes the folder by reference and changes it: the
        // text comes back with a slash at its end.
        std::string folder = tmp.path() + "/out";
        ASSERT_EQ(0, file.copy(folder)) << c.name;
        EXPECT_EQ(tmp.path() + "/out/", folder) << "the caller's text gains the slash";
        EXPECT_EQ(expected, rvtest::read_file(tmp.file("out/") + c.name)) << c.name;
        ASSERT_EQ(c.reads.size(), pd.fake()->reads.size()) << c.name;
        for (size_t i = 0; i < c.reads.size(); i++) {
            EXPECT_EQ(c.reads[i].offset, pd.fake()->reads[i].offset) << c.name << " read " << i;
            EXPECT_EQ(c.reads[i].count, pd.fake()->reads[i].count) << c.name << " read " << i;
        }
    }
    free(resident);
}

// One unreadable sector costs that sector only: it is written as zeros and
// the copy is kept under the file's own name, counted as incomplete. A file
// of which nothing could be read, and a failed write, leave nothing.
TEST(CopyOutFile, UnreadableSectorsAreZerosAndTheCopyIsKeptIncomplete)
{
    PatternDisk pd(64 * 1024);
    pd.fake()->bad_sectors.insert(20); // bytes 10240..10751
    // Builds the expected copy with holes set to zero. A hole is a half-open range counted in the
    // file, not on the disk. In the first case the second extent starts at disk byte 8192 and file
    // byte 4096, so the bad byte 10240 lies 2048 into it and the hole is 6144 to 6656.
    auto zeroed = [&pd](const std::vector<Extent> &extents, std::vector<std::pair<size_t, size_t>> holes) {
        Bytes b = slice(pd.image, extents);
        for (const auto &h : holes)
            std::fill(b.begin() + h.first, b.begin() + h.second, 0);
        return b;
    };
    // The holes and counts follow from the disk's 65536 bytes and from the bad sector at 10240. A
    // file at 10000 meets that sector 240 bytes in. One of 8192 bytes at 60000 has 5536 bytes on
    // the disk and lacks 2656. One whose second block is 1000 bytes at 65000 gets 536 of them and
    // lacks 464.
    struct Case {
        const char *name;
        std::vector<Extent> extents;
        rlim_t sizeLimit; // 0: none
        int result;
        Bytes content; // empty with RVCopyFailed: no file at all
        const char *log;
    } cases[] = {
        {"bad-sector.bin", {{0, 4096}, {8192, 4096}}, 0, RVCopyIncomplete,
         zeroed({{0, 4096}, {8192, 4096}}, {{4096 + 2048, 4096 + 2560}}), "文件bad-sector.bin不完整：512字节无法读取"},
        {"unaligned.bin", {{10000, 1000}}, 0, RVCopyIncomplete, zeroed({{10000, 1000}}, {{240, 752}}),
         "文件unaligned.bin不完整：512字节无法读取"},
        // Past the disk's end: the part on the disk is kept.
        {"beyond-end.bin", {{60000, 8192}}, 0, RVCopyIncomplete,
         [&pd] {
             Bytes b = slice(pd.image, {{60000, 5536}});
             b.resize(8192, 0);
             return b;
         }(),
         "文件beyond-end.bin不完整：2656字节无法读取"},
        {"second-block-beyond.bin", {{0, 100}, {65000, 1000}}, 0, RVCopyIncomplete,
         [&pd] {
             Bytes b = slice(pd.image, {{0, 100}, {65000, 536}});
             b.resize(1100, 0);
             return b;
         }(),
         "文件second-block-beyond.bin不完整：464字节无法读取"},
        {"all-bad.bin", {{10240, 512}}, 0, RVCopyFailed, {}, "CopyFileTo失败!无法复制文件all-bad.bin"},
        {"target-full.bin", {{0, 10000}}, 6000, RVCopyFailed, {}, "CopyFileTo失败!无法写入文件"},
    };
    // A write past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Once the signal
    // is ignored, write returns an error instead, and the copy can be seen to handle it as it
    // would a full target.
    signal(SIGXFSZ, SIG_IGN);
    for (const Case &c : cases) {
        TempDir tmp;
        LogCapture log;
        RVFileDescriptor file;
        file.Name = c.name;
        for (const Extent &e : c.extents)
            file.AddDataBlock(e.offset, e.size, &pd.disk);
        std::string folder = tmp.path();
        struct rlimit old;
        getrlimit(RLIMIT_FSIZE, &old);
        if (c.sizeLimit) {
            // The soft limit alone is lowered and the hard one stays as it was, so the old value
            // can be put back without privileges.
            struct rlimit lim = {c.sizeLimit, old.rlim_max};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        const int r = file.copy(folder);
        // Put back before the first check, since the limit holds for the whole process and would
        // also hit files the test itself writes.
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_EQ(c.result, r) << c.name;
        std::map<std::string, Bytes> expected;
        // For a failed copy the expected map stays empty, so a temporary file left in the folder
        // fails the comparison just as a wrong result would.
        if (c.result != RVCopyFailed)
            expected[c.name] = c.content;
        EXPECT_EQ(expected, files_below(tmp.path())) << c.name << ": no other file, no temporary one";
        EXPECT_EQ(1, log.Count(c.log)) << c.name;
    }
    signal(SIGXFSZ, SIG_DFL);

    // Within a tree: counted as incomplete, not as copied or failed.
    TempDir tmp;
    LogCapture log;
    // The same three outcomes through a tree: bad.bin has the bad sector in its middle, good.bin
    // does not touch it, and none.bin consists of nothing else.
    boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件",
                                                  {{10, 0, false, "bad.bin", {{8192, 4096}}},
                                                   {11, 0, false, "good.bin", {{0, 300}}},
                                                   {12, 0, false, "none.bin", {{10240, 512}}}},
                                                  &pd.disk);
    RVDirTreeList trees{tree};
    RVCopyCounts counts;
    CopyTreesTo(trees, tmp.path(), counts);
    EXPECT_EQ(1u, counts.whole);
    EXPECT_EQ(1u, counts.incomplete);
    EXPECT_EQ(1u, counts.failed);
    EXPECT_EQ(1, log.Count("复制文件:none.bin失败！"));
    EXPECT_EQ(0, log.Count("复制文件:bad.bin失败！"));
    const std::map<std::string, Bytes> expected = {
        {"丢失的文件/bad.bin", zeroed({{8192, 4096}}, {{2048, 2560}})},
        {"丢失的文件/good.bin", slice(pd.image, {{0, 300}})},
    };
    EXPECT_EQ(expected, files_below(tmp.path()));
    uint64_t notWhole = 0;
    TempDir tmp2;
    CopyTreesTo(trees, tmp2.path(), &notWhole);
    EXPECT_EQ(2u, notWhole) << "the plain count is of files not copied whole";
}

// A bad sector inside a run of 1 MiB costs that sector only, whether the
// disk fails the whole read, returns the bytes before the sector, or is read
// through the cache (which splits a failed read itself); the runs after it
// are read whole again.
TEST(CopyOutFile, ABadSectorInALargeRunCostsOnlyItsOwnSector)
{
    const uint64_t kMiB = 1 << 20;
    const uint64_t kBad = (kMiB + 2560) / 512; // in the second run, not at its start
    struct Case {
        const char *name;
        bool shortReads;
        bool cached;
    } cases[] = {
        {"failed reads", false, false},
        {"short reads", true, false},
        {"through the cache", false, true},
        {"short reads through the cache", true, true},
    };
    for (const Case &c : cases) {
        const Bytes image = rvtest::pattern_bytes(3 * kMiB, 11);
        disk_record *fake = rvtest::make_fake_disk(image);
        rvtest::fake_of(fake)->bad_sectors.insert(kBad);
        rvtest::fake_of(fake)->short_reads = c.shortReads;
        // The fake is kept in its own variable because with the cache in between disk.mpDiskRecord
        // is the cache's record, while the bad sectors and the list of reads belong to the fake
        // below it.
        RVDisk disk(c.cached ? new_disk_cache(fake, 0) : fake);
        TempDir tmp;
        LogCapture log;
        RVFileDescriptor file;
        file.Name = "big.bin";
        const uint64_t start = 4096, size = 2 * kMiB + 5000;
        file.AddDataBlock(start, size, &disk);
        std::string folder = tmp.path();
        EXPECT_EQ(RVCopyIncomplete, file.copy(folder)) << c.name;
        Bytes expected(image.begin() + start, image.begin() + start + size);
        // Sector 2053 starts at disk byte 1051136. The file starts at 4096, so the zeros run from
        // file byte 1047040 up to 1047552, and everything around them has to match the image.
        std::fill(expected.begin() + (kBad * 512 - start), expected.begin() + (kBad * 512 - start + 512), 0);
        EXPECT_EQ(expected, rvtest::read_file(tmp.file("big.bin"))) << c.name;
        EXPECT_EQ(1, log.Count("文件big.bin不完整：512字节无法读取")) << c.name;
        const auto &reads = rvtest::fake_of(fake)->reads;
        // The file is 2 MiB + 5000 bytes long, so its last run starts at disk byte 2101248 and is
        // 5000 bytes. Finding it as one read shows that the small retry reads end with the run
        // that needed them.
        const uint64_t lastRun = start + 2 * kMiB;
        EXPECT_TRUE(std::any_of(reads.begin(), reads.end(),
                                [&](const rvtest::FakeDisk::Read &r) { return r.offset == lastRun && r.count == 5000; }))
            << c.name << ": the run after the bad one is read whole";
        size_t touchingBad = 0;
        // Counts the reads whose range takes in the first byte of the bad sector. A limit is used
        // rather than an exact number because the plain disk, the short reads and the cache take
        // different ways down to the single sector.
        for (const rvtest::FakeDisk::Read &r : reads)
            if (r.offset <= kBad * 512 && kBad * 512 < r.offset + r.count)
                touchingBad++;
        EXPECT_LE(touchingBad, 5u) << c.name << ": the bad sector is tried a few times, not once per piece";
        disk_record_free(disk.mpDiskRecord);
    }
}

// ---- temporary names ----

namespace {
// pread is a bare function pointer, so the state of the hook has to be file-wide. A single
// ReadHook can therefore be active at a time: a second one would overwrite the inner function and
// the action of the first.
int (*g_hook_inner)(disk_record *, void *, uint32_t, uint64_t) = nullptr;
int g_hook_reads = 0;
std::function<void()> g_hook_action;
// Runs the action once, on the given read.
int acting_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    // The action runs before the data is read. With a count of 3, two reads are complete and their
    // data handed on when it fires. The counter then goes on below zero, so the action does not
    // repeat, and a hook started with 0 never fires at all.
    if (--g_hook_reads == 0 && g_hook_action)
        g_hook_action();
    return g_hook_inner(disk, buffer, count, offset);
}
// Puts acting_pread in front of the disk's own read for the length of a scope, so a test can
// change the world in the middle of a copy without threads or timing.
struct ReadHook {
    ReadHook(disk_record *disk, int reads, std::function<void()> action) : mDisk(disk)
    {
        g_hook_inner = mDisk->pread;
        g_hook_reads = reads;
        g_hook_action = std::move(action);
        mDisk->pread = acting_pread;
    }
    ~ReadHook()
    {
        mDisk->pread = g_hook_inner;
        // Drops the action along with its captures. Many actions hold references to locals of the
        // test, which are about to go out of scope.
        g_hook_action = nullptr;
    }
    disk_record *mDisk;
};
} // namespace

// Three scenes of one rule: a copy grows under a hidden temporary name and gets its real name once
// it is complete. A killed copy leaves the hidden file alone, a rival file that appears under the
// real name survives, and the hidden name itself is cut to stay within the length limit.
TEST(CopyOutFile, FilesAreWrittenUnderAHiddenNameAndPlacedWithoutReplacing)
{
    PatternDisk pd(64 * 1024);
    // Three blocks, one read each: the copies below are stopped between them.
    const std::vector<Extent> extents = {{0, 4096}, {8192, 4096}, {16384, 11808}};

    // A copy killed in the middle of a file leaves nothing under its name.
    {
        TempDir tmp;
        // The copy runs in a child process because it is to be killed outright, with no chance to
        // clean up after itself.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The third read never happens, so the first two blocks of 4096 bytes have been
            // written. That is where the 8192 bytes checked in the parent come from.
            ReadHook hook(pd.disk.mpDiskRecord, 3, [] { raise(SIGKILL); });
            RVFileDescriptor file;
            file.Name = "report.doc";
            for (const Extent &e : extents)
                file.AddDataBlock(e.offset, e.size, &pd.disk);
            std::string folder = tmp.path();
            file.copy(folder);
            // Reached only if the kill did not happen. It leaves without running the destructors
            // or the rest of the test a second time in the child, and the parent then sees a
            // normal exit and reports it.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the copy was to be killed";
        const std::map<std::string, Bytes> left = files_below(tmp.path());
        ASSERT_EQ(1u, left.size());
        EXPECT_EQ(".report.doc.rvpart", left.begin()->first) << "only the hidden partial file";
        EXPECT_EQ(8192u, left.begin()->second.size());

        // The next copy writes the whole file and removes the leftover.
        RVFileDescriptor file;
        file.Name = "report.doc";
        for (const Extent &e : extents)
            file.AddDataBlock(e.offset, e.size, &pd.disk);
        std::string folder = tmp.path();
        ASSERT_EQ(RVCopyWhole, file.copy(folder));
        const std::map<std::string, Bytes> expected = {{"report.doc", slice(pd.image, extents)}};
        EXPECT_EQ(expected, files_below(tmp.path()));
    }

    // A file that takes the name while the copy is written is not replaced.
    {
        TempDir tmp;
        const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
        // The rival file is written during the second read, after the copy has begun. A check for
        // a free name at the start alone would miss it. The result is still RVCopyWhole, with the
        // copy placed under the next free number.
        ReadHook hook(pd.disk.mpDiskRecord, 2, [&tmp, &theirs] { rvtest::write_file(tmp.file("race.txt"), theirs); });
        RVFileDescriptor file;
        file.Name = "race.txt";
        for (const Extent &e : extents)
            file.AddDataBlock(e.offset, e.size, &pd.disk);
        std::string folder = tmp.path();
        ASSERT_EQ(RVCopyWhole, file.copy(folder));
        const std::map<std::string, Bytes> expected = {{"race.txt", theirs},
                                                       {"race (1).txt", slice(pd.image, extents)}};
        EXPECT_EQ(expected, files_below(tmp.path()));
    }

    // A name that cannot hold the hidden prefix and suffix is cut to fit.
    const std::string longName(255, 'n');
    // The dot and ".rvpart" take 8 bytes, which leaves 247 of the 255 for the name. With the
    // number 1 the suffix is a byte longer and one more character of the name goes.
    EXPECT_EQ("." + std::string(247, 'n') + ".rvpart", TemporaryName(longName, 0));
    EXPECT_EQ("." + std::string(246, 'n') + ".rvpart1", TemporaryName(longName, 1));
    EXPECT_EQ(".a.txt.rvpart", TemporaryName("a.txt", 0));
}

// What an ended copy left is removed by a later copy of the same name only
// when the file is written, and only under its own hidden name in the
// target folder: a link of that name goes itself, what it points at stays.
TEST(CopyOutFile, ALaterCopyRemovesThePartFileOfItsNameOnly)
{
    PatternDisk pd(64 * 1024);
    pd.fake()->bad_sectors.insert(20); // bytes 10240..10751
    // The unreadable extent is exactly the bad sector, so a copy of it gets no data at all and
    // fails. This is the case in which an earlier part-file, perhaps the best that is left of the
    // file, has to stay.
    const std::vector<Extent> extents = {{0, 4096}, {12288, 4096}}, unreadable = {{10240, 512}};
    const Bytes part = {'p', 'a', 'r', 't'};
    enum Leftover { File, Link, Folder };
    const struct Case {
        const char *what;
        Leftover kind;
        std::string leftName; // in the target folder
        bool readable;         // whether the copy can read the file
        bool removed;
    } cases[] = {
        {"its own part-file", File, ".a.txt.rvpart", true, true},
        {"a link of that name", Link, ".a.txt.rvpart", true, true},
        {"a folder of that name", Folder, ".a.txt.rvpart", true, false},
        {"a later temporary name", File, ".a.txt.rvpart1", true, false},
        {"another file's part-file", File, ".b.txt.rvpart", true, false},
        {"a copy that writes nothing", File, ".a.txt.rvpart", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The second scratch folder holds the file that the planted link points at. It is compared
        // after each case to show that removing the link did not reach through it.
        TempDir tmp, outside;
        const std::string target = tmp.file("target");
        ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
        const std::string left = target + "/" + c.leftName;
        rvtest::write_file(outside.file("kept"), part);
        if (c.kind == File)
            rvtest::write_file(left, part);
        else if (c.kind == Link)
            ASSERT_EQ(0, ::symlink(outside.file("kept").c_str(), left.c_str()));
        else
            ASSERT_EQ(0, ::mkdir(left.c_str(), 0755));

        RVFileDescriptor file;
        file.Name = "a.txt";
        for (const Extent &e : c.readable ? extents : unreadable)
            file.AddDataBlock(e.offset, e.size, &pd.disk);
        std::string folder = target;
        ASSERT_EQ(c.readable ? RVCopyWhole : RVCopyFailed, file.copy(folder));

        struct stat st;
        // lstat looks at the name itself. With stat, a link whose destination had been removed
        // would look the same as a link that was removed.
        EXPECT_EQ(!c.removed, ::lstat(left.c_str(), &st) == 0);
        EXPECT_EQ(part, rvtest::read_file(outside.file("kept"))) << "nothing outside the target is touched";
        std::map<std::string, Bytes> expected;
        if (c.readable)
            expected["a.txt"] = slice(pd.image, extents);
        // files_below lists regular files, so a leftover folder does not show up in the map and is
        // covered by the lstat check above alone.
        if (c.kind == File && !c.removed)
            expected[c.leftName] = part;
        EXPECT_EQ(expected, files_below(target));
    }
}

// Puts three obstacles into the tree's folder: a file with the name of a found file, a file where
// a folder is needed, and a link leading out of the target. All found files must still be written,
// under numbered names, with the obstacles as they were.
TEST(CopyOutFile, ExistingFilesAreNeverReplaced)
{
    TempDir tmp;
    PatternDisk pd(16 * 1024);
    const std::string target = tmp.path() + "/t";
    const std::string lost = target + "/丢失的文件";
    sfs::create_directories(lost);
    sfs::create_directories(tmp.path() + "/outside");
    const Bytes old = {'o', 'l', 'd'};
    rvtest::write_file(lost + "/keep.txt", old);
    rvtest::write_file(lost + "/docs", old);                     // a file where a folder goes
    // Going into the linked folder would write through.txt outside the target. The link counts as
    // a taken name, so the folder becomes "link (1)" beside it.
    sfs::create_directory_symlink(tmp.path() + "/outside", lost + "/link"); // a way out of the target

    boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件",
                                                  {
                                                      {10, 0, false, "keep.txt", {{0, 200}}},
                                                      {11, 0, true, "docs", {}},
                                                      {12, 11, false, "inner.txt", {{200, 300}}},
                                                      {13, 0, true, "link", {}},
                                                      {14, 13, false, "through.txt", {{500, 400}}},
                                                  },
                                                  &pd.disk);
    uint64_t failed = 99;
    tree->CopyTo(target, &failed);
    EXPECT_EQ(0u, failed);
    const std::map<std::string, Bytes> expected = {
        {"keep.txt", old},
        {"keep (1).txt", slice(pd.image, {{0, 200}})},
        {"docs", old},
        {"docs (1)/inner.txt", slice(pd.image, {{200, 300}})},
        {"link (1)/through.txt", slice(pd.image, {{500, 400}})},
    };
    EXPECT_EQ(expected, files_below(lost));
    EXPECT_TRUE(files_below(tmp.path() + "/outside").empty());

    // Copying the same node again gives a third name, not an overwrite.
    std::string folder = lost;
    // Copies one node directly, not through its tree. The names keep.txt and "keep (1).txt" are
    // both taken by now, so the search for a free name goes on to 2.
    ASSERT_EQ(0, tree->mFilMap.at(10)->copy(folder));
    EXPECT_EQ(slice(pd.image, {{0, 200}}), rvtest::read_file(lost + "/keep (2).txt"));
    EXPECT_EQ(old, rvtest::read_file(lost + "/keep.txt"));
}

// A damaged file is refused before it is written, yet it must not upset the rest: the next file is
// copied, the refusal is logged by the descriptor and again by the tree, and the progress still
// reaches the end.
TEST(CopyOutFile, CorruptedNodesAreNotCopied)
{
    TempDir tmp;
    LogCapture log;
    PatternDisk pd(16 * 1024);
    boost::shared_ptr<RVDirTree> tree = make_tree(
        "丢失的文件",
        {{10, 0, false, "broken.bin", {{0, 5000}}, true, 1}, {11, 0, false, "fine.bin", {{5000, 10}}}}, &pd.disk);
    uint64_t failed = 0;
    tree->CopyTo(tmp.path(), &failed);
    EXPECT_EQ(1u, failed);
    EXPECT_EQ(1, log.Count("RVFileDesriptor::copy:broken.bin is corrupted."));
    EXPECT_EQ(1, log.Count("复制文件:broken.bin失败！"));
    const std::map<std::string, Bytes> expected = {{"丢失的文件/fine.bin", slice(pd.image, {{5000, 10}})}};
    EXPECT_EQ(expected, files_below(tmp.path()));
    // The refused file adds its 5000 bytes and the copied one its 10. Without the former the
    // display would stop short of its total.
    EXPECT_EQ(5010u, task_progress.done) << "a refused file still counts as done";
}

// Blocks that end before the file's size (clusters since reused, a chain cut
// short): the bytes that are there are kept, and the copy counts as
// incomplete.
TEST(CopyOutFile, FilesCutShortAreKeptAndCountedAsIncomplete)
{
    TempDir tmp;
    LogCapture log;
    PatternDisk pd(16 * 1024);
    boost::shared_ptr<RVDirTree> tree =
        make_tree("丢失的文件", {{10, 0, false, "short.bin", {{0, 5000}}}, {11, 0, false, "whole.bin", {{5000, 10}}}},
                  &pd.disk);
    // Raises the recorded size above the 5000 bytes make_tree derived from the extent, which is
    // how a file with lost clusters looks.
    tree->mFilMap.at(10)->Size = 12288;
    RVDirTreeList trees{tree};
    RVCopyCounts counts;
    CopyTreesTo(trees, tmp.path(), counts);
    EXPECT_EQ(1u, counts.whole);
    EXPECT_EQ(1u, counts.incomplete);
    EXPECT_EQ(0u, counts.failed);
    EXPECT_EQ(1, log.Count("文件short.bin不完整：只恢复了5000字节，共12288字节"));
    const std::map<std::string, Bytes> expected = {{"丢失的文件/short.bin", slice(pd.image, {{0, 5000}})},
                                                   {"丢失的文件/whole.bin", slice(pd.image, {{5000, 10}})}};
    EXPECT_EQ(expected, files_below(tmp.path()));
}

// ---- progress and results ----

TEST(CopyOutProgress, ResultsProgressAndOrder)
{
    TempDir tmp;
    LogCapture log;
    PatternDisk pd(16 * 1024);
    // The disk ends at 16384, so big.bin, 5000 bytes from 15000, has 1384 bytes there, and
    // none.bin at 20000 has none. The one file is kept in part and the other fails, which gives
    // the two files reported as not whole.
    boost::shared_ptr<RVDirTree> first = make_tree("丢失的文件",
                                                   {
                                                       {30, 0, true, "docs", {}},
                                                       {9, 30, false, "nine.bin", {{100, 10}}},
                                                       {10, 30, false, "ten.bin", {{200, 20}}},
                                                       {11, 0, false, "big.bin", {{15000, 5000}}}, // past the end
                                                       {13, 0, false, "none.bin", {{20000, 100}}}, // nothing on the disk
                                                       {12, 0, false, "unticked.bin", {{0, 10}}, false},
                                                   },
                                                   &pd.disk);
    boost::shared_ptr<RVDirTree> second = make_tree("扫描到的文件", {{5, 0, false, "a.bin", {{0, 1}}, false}}, &pd.disk);

    uint64_t failed = 0;
    const uint64_t visited = first->CopyTo(tmp.path(), &failed);
    // The return value follows the size of mFilMap, so it also counts the unticked file and cannot
    // be read as the number of files written.
    EXPECT_EQ(first->mFilMap.size(), visited);
    EXPECT_EQ(2u, failed) << "big.bin incomplete, none.bin failed";
    EXPECT_EQ(1, log.Count("复制文件:none.bin失败！"));
    // 10 + 20 + 5000 + 100, the recorded sizes of the ticked files. The missing bytes of big.bin
    // and the failure of none.bin do not lower the total or what is done.
    EXPECT_EQ(5130u, task_progress.total);
    EXPECT_EQ(5130u, task_progress.done);
    EXPECT_EQ("恢复文件到目标文件夹", task_progress.stage_text);
    std::vector<uint64_t> order;
    // The two offsets belong to one file each, so the sequence of reads shows the order of the
    // files. ID 10 comes before ID 9, as it would when compared as text. Tests that rely on the
    // copy order use IDs with equal numbers of digits for this reason.
    for (const rvtest::FakeDisk::Read &r : pd.fake()->reads)
        if (r.offset == 100 || r.offset == 200)
            order.push_back(r.offset);
    EXPECT_EQ((std::vector<uint64_t>{200, 100}), order) << "ID 10 sorts before ID 9";

    // A list of trees: the sum of the visits; the last tree, with nothing
    // ticked, leaves total and done at 0 and writes nothing.
    TempDir tmp2;
    RVDirTreeList trees{first, second};
    // The failure count is that of the whole list, while the progress starts afresh with every
    // tree. That is why done and total show the empty second tree at the end.
    const uint64_t sum = CopyTreesTo(trees, tmp2.path(), &failed);
    EXPECT_EQ(first->mFilMap.size() + second->mFilMap.size(), sum);
    EXPECT_EQ(2u, failed);
    EXPECT_EQ(0u, task_progress.total);
    EXPECT_EQ(0u, task_progress.done);
    EXPECT_FALSE(sfs::exists(tmp2.path() + "/扫描到的文件"));
    EXPECT_EQ(3u, files_below(tmp2.path()).size()) << "nine, ten and the part of big.bin";
}

namespace {
// A hook of its own next to ReadHook, since it has to act on every read and not on a chosen one.
int (*g_progress_inner)(disk_record *, void *, uint32_t, uint64_t) = nullptr;
std::vector<uint64_t> g_done_at_reads;
// Notes the progress as each read starts.
int progress_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    {
        // The lock guards task_progress.done while it is noted. It is released before the read
        // goes on, so the mutex is not held while the disk works.
        boost::mutex::scoped_lock lock(task_progress.done_mutex);
        g_done_at_reads.push_back(task_progress.done);
    }
    return g_progress_inner(disk, buffer, count, offset);
}
} // namespace

// The progress moves run by run inside a large file, up to the file's Size
// however many bytes its blocks hold, and every file ends at its Size.
TEST(CopyOutProgress, ALargeFileAddsItsBytesRunByRun)
{
    const int64_t kMiB = 1 << 20;
    // The numbers are the progress at the start of each read. In the second case the recorded size
    // is 1.5 MiB but the block is longer: after two runs the progress stops at 1.5 MiB although a
    // third read follows. In the third case the block ends after 1 MiB + 5 bytes, and the rest up
    // to 3 MiB is added in one step before small.bin begins.
    struct Case {
        const char *name;
        int64_t blocks; // bytes of big.bin's one block
        int64_t size;   // its recorded Size
        std::vector<uint64_t> doneAtReads; // the last read is small.bin's
    } cases[] = {
        {"blocks as large as the file", 2 * kMiB + 7, 2 * kMiB + 7, {0, kMiB, 2 * kMiB, 2 * kMiB + 7}},
        {"blocks larger than the file", 2 * kMiB + 7, kMiB + kMiB / 2, {0, kMiB, kMiB + kMiB / 2, kMiB + kMiB / 2}},
        {"blocks shorter than the file", kMiB + 5, 3 * kMiB, {0, kMiB, 3 * kMiB}},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        PatternDisk pd(3 * kMiB);
        boost::shared_ptr<RVDirTree> tree = make_tree(
            "丢失的文件", {{10, 0, false, "big.bin", {{0, c.blocks}}}, {11, 0, false, "small.bin", {{100, 10}}}},
            &pd.disk);
        tree->mFilMap.at(10)->Size = c.size;
        g_progress_inner = pd.disk.mpDiskRecord->pread;
        pd.disk.mpDiskRecord->pread = progress_pread;
        g_done_at_reads.clear();
        RVDirTreeList trees{tree};
        RVCopyCounts counts;
        CopyTreesTo(trees, tmp.path(), counts);
        // The original read is put back before the disk leaves the scope of this case, and the
        // next round saves the pointer of a new disk.
        pd.disk.mpDiskRecord->pread = g_progress_inner;
        EXPECT_EQ(c.doneAtReads, g_done_at_reads) << c.name;
        EXPECT_EQ(static_cast<uint64_t>(c.size + 10), task_progress.total) << c.name;
        EXPECT_EQ(task_progress.total, task_progress.done) << c.name;
    }
}

// Each file that did not come out whole is listed with its folder in the
// result tree and the reason, in copy order; a whole one is not.
TEST(CopyOutProblems, EachFileNotCopiedWholeIsListedWithItsFolderAndReason)
{
    PatternDisk pd(64 * 1024);
    pd.fake()->bad_sectors.insert(20); // bytes 10240..10751
    boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件",
                                                  {
                                                      {30, 0, true, "docs", {}},
                                                      {31, 30, true, "old", {}},
                                                      {10, 30, false, "bad.bin", {{8192, 4096}}},
                                                      {11, 31, false, "short.bin", {{0, 5000}}},
                                                      {12, 0, false, "none.bin", {{10240, 512}}},
                                                      {13, 0, false, "broken.bin", {{0, 100}}, true, 1},
                                                      {14, 0, false, "good.bin", {{0, 300}}},
                                                      {15, 31, false, "both.bin", {{10000, 1000}}},
                                                      {16, 0, false, "large.bin", {{0, 10000}}},
                                                  },
                                                  &pd.disk);
    // short.bin and both.bin get a size larger than their blocks. both.bin also covers the bad
    // sector, so it has two reasons at once, and the list must give them joined in one text.
    tree->mFilMap.at(11)->Size = 12288;
    tree->mFilMap.at(15)->Size = 2000;
    const std::vector<RVCopyProblem> expected = {
        {"bad.bin", "/丢失的文件/docs/", "512字节无法读取，已写为零", true, false, false, ""},
        {"short.bin", "/丢失的文件/docs/old/", "只恢复了5000字节，共12288字节", true, false, false, ""},
        {"none.bin", "/丢失的文件/", "数据全部无法读取", false, true, false, ""},
        {"broken.bin", "/丢失的文件/", "已损坏，未恢复", false, true, false, ""},
        {"both.bin", "/丢失的文件/docs/old/", "512字节无法读取，已写为零；只恢复了1000字节，共2000字节", true, false,
         false, ""},
        {"large.bin", "/丢失的文件/", "无法写入文件：File too large", false, true, false, ""},
    };
    TempDir tmp;
    RVDirTreeList trees{tree};
    RVCopyCounts counts;
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // The limit is chosen so that large.bin, with 10000 bytes, is the one file it stops: bad.bin
    // writes 4096 bytes and short.bin 5000.
    const struct rlimit lim = {6000, old.rlim_max};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &lim);
    CopyTreesTo(trees, tmp.path(), counts);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(1u, counts.whole);
    EXPECT_EQ(3u, counts.incomplete);
    EXPECT_EQ(3u, counts.failed);
    // An ASSERT, because the loop below indexes the list and would run past its end if entries
    // were missing.
    ASSERT_EQ(expected.size(), counts.problems.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(expected[i].name, counts.problems[i].name) << i;
        EXPECT_EQ(expected[i].folder, counts.problems[i].folder) << expected[i].name;
        EXPECT_EQ(expected[i].reason, counts.problems[i].reason) << expected[i].name;
        EXPECT_EQ(expected[i].incomplete, counts.problems[i].incomplete) << expected[i].name;
        EXPECT_EQ(expected[i].failed, counts.problems[i].failed) << expected[i].name;
    }

    // Once the target is gone every further file fails for that reason.
    TempDir tmp2;
    const std::string target = tmp2.path() + "/t";
    // Fires on the first read of the second copy. The file size limit has been lifted by now, so
    // large.bin would fit, and the reason found for it can come from nothing but the missing
    // target.
    ReadHook hook(pd.disk.mpDiskRecord, 1, [&target] { sfs::remove_all(target); });
    CopyTreesTo(trees, target, counts);
    ASSERT_EQ(counts.failed + counts.incomplete, counts.problems.size());
    const RVCopyProblem &last = counts.problems.back();
    EXPECT_EQ("large.bin", last.name);
    EXPECT_EQ("恢复目标文件夹已不存在或已被替换，其余文件恢复失败。目标:" + target, last.reason);
}

// A file that another deleted file may have been written over is kept,
// counted apart and listed; one that is withheld as well is not written. A
// file whose 258-byte name is cut to 253 bytes (the 255-byte limit, cut at a
// character) is kept whole and listed with the name it was kept under.
TEST(CopyOutProblems, PossiblyOverwrittenAndCutNamesAreKeptAndListed)
{
    PatternDisk pd(64 * 1024);
    std::string longName;
    // 84 characters of 3 bytes and the 6 bytes of "xy.txt" make 258. Keeping ".txt" leaves 251
    // bytes for the stem, so "xy" and the last of the characters go, and 249 + 4 = 253 remain.
    for (int i = 0; i < 84; i++)
        longName += "文";
    longName += "xy.txt";
    ASSERT_EQ(longName.size(), 258u);
    std::string kept;
    for (int i = 0; i < 83; i++)
        kept += "文";
    kept += ".txt";
    ASSERT_EQ(kept.size(), 253u);
    boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件",
                                                  {
                                                      {10, 0, false, "maybe.bin", {{0, 300}}, true, RV_DAMAGE_MAYBE_OVERWRITTEN},
                                                      {11, 0, false, "taken.bin", {{300, 300}}, true,
                                                       RV_DAMAGE_MAYBE_OVERWRITTEN | RV_DAMAGE_OVERWRITTEN},
                                                      {12, 0, false, longName, {{600, 300}}},
                                                      {13, 0, false, "good.bin", {{900, 300}}},
                                                  },
                                                  &pd.disk);
    TempDir tmp;
    RVDirTreeList trees{tree};
    RVCopyCounts counts;
    CopyTreesTo(trees, tmp.path(), counts);
    // The two whole files are the one with the cut name and good.bin. maybe.bin is complete as
    // well but is counted under maybeOverwritten, so the four counters never count one file twice
    // here.
    EXPECT_EQ(2u, counts.whole);
    EXPECT_EQ(1u, counts.maybeOverwritten);
    EXPECT_EQ(0u, counts.incomplete);
    EXPECT_EQ(1u, counts.failed);
    ASSERT_EQ(3u, counts.problems.size());
    const RVCopyProblem &maybe = counts.problems[0], &taken = counts.problems[1], &cut = counts.problems[2];
    EXPECT_EQ("maybe.bin", maybe.name);
    EXPECT_TRUE(maybe.maybeOverwritten && !maybe.incomplete && !maybe.failed);
    // No reason text is given because nothing went wrong in the copy itself: the flag alone tells
    // that the content may belong to another file.
    EXPECT_EQ("", maybe.reason);
    EXPECT_EQ("taken.bin", taken.name);
    EXPECT_TRUE(taken.failed && !taken.maybeOverwritten);
    EXPECT_EQ(longName, cut.name);
    EXPECT_EQ(kept, cut.writtenAs);
    EXPECT_TRUE(!cut.failed && !cut.incomplete && !cut.maybeOverwritten);
    const std::map<std::string, Bytes> written = files_below(tmp.path());
    const std::map<std::string, Bytes> expected = {{"丢失的文件/maybe.bin", slice(pd.image, {{0, 300}})},
                                                   {"丢失的文件/" + kept, slice(pd.image, {{600, 300}})},
                                                   {"丢失的文件/good.bin", slice(pd.image, {{900, 300}})}};
    EXPECT_EQ(expected, written);
}

// Deleted short names that lost their first letter (".jpg" of "B.JPG" and
// of "C.JPG"), beside a found "_.jpg" and below a folder ".cfg": each is
// written visible, none over another, and each renamed file is listed
// with the name it was kept under.
TEST(CopyOutProblems, NamesThatWouldBeHiddenAreWrittenVisibleAndListed)
{
    PatternDisk pd(64 * 1024);
    boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件",
                                                  {
                                                      {10, 0, false, ".jpg", {{0, 300}}},
                                                      {11, 0, false, ".jpg", {{300, 300}}},
                                                      {12, 0, false, "_.jpg", {{600, 300}}},
                                                      {13, 0, true, ".cfg", {}},
                                                      {14, 13, false, ".txt", {{900, 300}}},
                                                  },
                                                  &pd.disk);
    TempDir tmp;
    RVDirTreeList trees{tree};
    RVCopyCounts counts;
    CopyTreesTo(trees, tmp.path(), counts);
    EXPECT_EQ(4u, counts.whole);
    EXPECT_EQ(0u, counts.failed);
    // Files are placed in the order of their IDs. The first ".jpg" takes "_.jpg", the second gets
    // "_ (1).jpg", and the file whose real name is "_.jpg" comes last and ends up as "_ (2).jpg".
    const std::map<std::string, Bytes> expected = {{"丢失的文件/_.jpg", slice(pd.image, {{0, 300}})},
                                                   {"丢失的文件/_ (1).jpg", slice(pd.image, {{300, 300}})},
                                                   {"丢失的文件/_ (2).jpg", slice(pd.image, {{600, 300}})},
                                                   {"丢失的文件/_.cfg/_.txt", slice(pd.image, {{900, 300}})}};
    EXPECT_EQ(expected, files_below(tmp.path()));
    // Goes over folders as well as files, so it would also catch a ".cfg" folder that files_below
    // shows merely as part of a path.
    for (sfs::recursive_directory_iterator it(tmp.path()), end; it != end; ++it)
        EXPECT_NE('.', it->path().filename().string()[0]) << it->path();
    // Three of the four files are listed. The found "_.jpg" was given a number but was neither cut
    // nor unhidden, and a number alone puts no entry in the list.
    ASSERT_EQ(3u, counts.problems.size());
    // The folder is shown with the name found on the disk, "/.cfg/", while writtenAs gives the
    // name in the target. A reader of the list can match the entry with the result tree and still
    // find the file.
    const std::pair<std::string, std::string> listed[] = {
        {"/丢失的文件/", "_.jpg"}, {"/丢失的文件/", "_ (1).jpg"}, {"/丢失的文件/.cfg/", "_.txt"}};
    for (size_t i = 0; i < 3; i++) {
        const RVCopyProblem &p = counts.problems[i];
        EXPECT_EQ(listed[i].first, p.folder) << i;
        EXPECT_EQ(i == 2 ? ".txt" : ".jpg", p.name) << i;
        EXPECT_EQ(listed[i].second, p.writtenAs) << i;
        EXPECT_EQ(unsigned(RV_NAME_UNHIDDEN), p.nameChanges) << i;
        EXPECT_TRUE(!p.failed && !p.incomplete && !p.maybeOverwritten) << i;
    }
}

// The current item names the folder each file is written to, as made: the
// tree renamed after it was linked (as format recovery numbers the trees of
// its guesses), a folder's name made safe, a folder numbered where a file
// has its name.
TEST(CopyOutProgress, TheCurrentItemNamesTheFolderWrittenTo)
{
    PatternDisk pd(16 * 1024);
    boost::shared_ptr<RVDirTree> tree = make_tree("FAT/丢失的文件",
                                                  {
                                                      {10, 0, true, "DIRHEAD_0", {}},
                                                      {11, 10, false, "a.bin", {{0, 100}}},
                                                      {12, 10, true, "x/y", {}},
                                                      {13, 12, false, "b.bin", {{1000, 100}}},
                                                      {14, 0, true, "taken", {}},
                                                      {15, 14, false, "c.bin", {{2000, 100}}},
                                                  },
                                                  &pd.disk);
    tree->mName = "1# " + tree->mName;
    tree->mRoot->Name = tree->mName;
    TempDir tmp;
    const std::string target = tmp.path() + "/数据恢复结果";
    // The tree's folder exists already and holds a file called "taken", so the folder of that name
    // in the tree has to become "taken (1)". The progress text must show this number, which cannot
    // be known before the folder is made.
    sfs::create_directories(target + "/1# FAT/丢失的文件");
    rvtest::write_file(target + "/1# FAT/丢失的文件/taken", {'t'});

    // Static so that the lambda below needs no capture: without captures it converts to the plain
    // function pointer that pread requires. The map is emptied first because a static outlives one
    // run of the test.
    static std::map<uint64_t, std::string> shown; // by the offset read
    static int (*inner)(disk_record *, void *, uint32_t, uint64_t);
    shown.clear();
    inner = pd.disk.mpDiskRecord->pread;
    pd.disk.mpDiskRecord->pread = [](disk_record *disk, void *buffer, uint32_t count, uint64_t offset) {
        shown[offset] = task_progress.current_item;
        return inner(disk, buffer, count, offset);
    };
    RVDirTreeList trees{tree};
    RVCopyCounts counts;
    CopyTreesTo(trees, target, counts);
    pd.disk.mpDiskRecord->pread = inner;

    EXPECT_EQ(3u, counts.whole);
    const std::pair<uint64_t, std::string> files[] = {{0, "1# FAT/丢失的文件/DIRHEAD_0/a.bin"},
                                                      {1000, "1# FAT/丢失的文件/DIRHEAD_0/x_y/b.bin"},
                                                      {2000, "1# FAT/丢失的文件/taken (1)/c.bin"}};
    const std::map<std::string, Bytes> written = files_below(target);
    for (const auto &f : files) {
        EXPECT_EQ(1u, written.count(f.second)) << f.second;
        const std::string folder = f.second.substr(0, f.second.rfind('/') + 1);
        EXPECT_EQ("正在拷贝" + target + "/" + folder, shown[f.first]) << f.second;
    }
}

// ---- stop request ----

namespace {
// Raises the stop after a chosen number of reads. Unlike acting_pread it reads first and then
// acts, so the read that brings the stop still delivers its data.
int (*g_inner_pread)(disk_record *, void *, uint32_t, uint64_t) = nullptr;
int g_reads_before_stop = 0;
int stopping_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    const int r = g_inner_pread(disk, buffer, count, offset);
    if (--g_reads_before_stop == 0)
        stop_requested = true;
    return r;
}
} // namespace

// The files have one read each, so the number of reads before the stop is also the number of the
// file in progress. That file is completed, as its data had all arrived, and neither the next file
// nor the next tree is begun.
TEST(CopyOutStop, StopEndsTheCopyBeforeTheNextFile)
{
    PatternDisk pd(16 * 1024);
    g_inner_pread = pd.disk.mpDiskRecord->pread;
    pd.disk.mpDiskRecord->pread = stopping_pread;
    boost::shared_ptr<RVDirTree> first = make_tree("丢失的文件",
                                                   {{10, 0, false, "a.bin", {{0, 100}}},
                                                    {11, 0, false, "b.bin", {{100, 100}}},
                                                    {12, 0, false, "c.bin", {{200, 100}}}},
                                                   &pd.disk);
    boost::shared_ptr<RVDirTree> second = make_tree("扫描到的文件", {{10, 0, false, "d.bin", {{300, 100}}}}, &pd.disk);
    struct Case {
        const char *name;
        int readsBeforeStop; // 0: set before the call
        bool wholeList;
        std::set<std::string> written;
    } cases[] = {
        {"before the call", 0, true, {}},
        {"during the first file", 1, true, {"丢失的文件/a.bin"}},
        {"during the second file", 2, true, {"丢失的文件/a.bin", "丢失的文件/b.bin"}},
        {"one tree, during the first file", 1, false, {"丢失的文件/a.bin"}},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        // Each case is a job of its own, with its own stop.
        const RVStopScope job(std::make_shared<RVStopToken>());
        g_reads_before_stop = c.readsBeforeStop;
        if (c.readsBeforeStop == 0)
            stop_requested = true;
        if (c.wholeList) {
            RVDirTreeList trees{first, second};
            CopyTreesTo(trees, tmp.path());
        } else {
            // The same stop through a single tree, since CopyTo can be called without the loop
            // over the list.
            first->CopyTo(tmp.path());
        }
        std::set<std::string> written;
        for (const auto &f : files_below(tmp.path()))
            written.insert(f.first);
        EXPECT_EQ(c.written, written) << c.name;
        EXPECT_TRUE(stop_requested) << c.name << ": the later stages of the job see the stop too";
    }
    pd.disk.mpDiskRecord->pread = g_inner_pread;
}

// A disk that fails every read of a region, as a pulled or dying disk does,
// can take seconds a read: a stop is answered after the read in progress,
// also when that read is one of the retries of a failed run. The file is
// dropped and no further file is started.
TEST(CopyOutStop, AStopInsideTheRetriesOfAFailedRunEndsThemAtOnce)
{
    const uint64_t kMiB = 1 << 20;
    struct Case {
        const char *name;
        bool shortReads;
        int stopOnRead; // the read during which the stop is asked
    } cases[] = {
        // Read 1 is the first run, whole; read 2 the second, which fails;
        // then its pieces of 4096 bytes: the first (read 3) whole, each
        // later one failing and followed by its eight sectors.
        {"during the failing run", false, 2},
        {"during a piece read whole", false, 3},
        {"during a failing piece", false, 4},
        {"during a sector of that piece", false, 6},
        {"during a sector of a later piece", false, 4 + 9 * 10 + 3},
        // The second run comes back with its first 4096 bytes; read 3 is
        // the piece behind them, which fails.
        {"during a sector of a short run's retry", true, 5},
    };
    for (const Case &c : cases) {
        PatternDisk pd(3 * kMiB);
        // The bad sectors start 4096 bytes into the second megabyte and run to the end of the
        // disk. The first run of big.bin is therefore readable, and of the second run just its
        // first piece.
        for (uint64_t s = kMiB / 512 + 8; s < 3 * kMiB / 512; s++)
            pd.fake()->bad_sectors.insert(s);
        pd.fake()->short_reads = c.shortReads;
        boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件",
                                                      {{10, 0, false, "big.bin", {{0, static_cast<int64_t>(2 * kMiB)}}},
                                                       {11, 0, false, "next.bin", {{0, 100}}}},
                                                      &pd.disk);
        const RVStopScope job(std::make_shared<RVStopToken>());
        g_inner_pread = pd.disk.mpDiskRecord->pread;
        // A failing piece costs nine reads: itself and its eight sectors. The first failing piece
        // is read 4, so the eleventh is read 4 + 9 * 10 = 94, and three more lead to read 97, the
        // third sector of that piece.
        g_reads_before_stop = c.stopOnRead;
        pd.disk.mpDiskRecord->pread = stopping_pread;
        TempDir tmp;
        RVDirTreeList trees{tree};
        RVCopyCounts counts;
        CopyTreesTo(trees, tmp.path(), counts);
        pd.disk.mpDiskRecord->pread = g_inner_pread;
        // The fake records each read it is asked for, so the count equals the number of the
        // stopping read exactly when the copy asks for nothing more.
        EXPECT_EQ(static_cast<size_t>(c.stopOnRead), pd.fake()->reads.size())
            << c.name << ": no read after the one in progress";
        EXPECT_TRUE(files_below(tmp.path()).empty()) << c.name << ": the file is dropped, the next one not started";
        EXPECT_EQ(0u, counts.whole + counts.incomplete + counts.failed) << c.name;
        EXPECT_TRUE(counts.problems.empty()) << c.name << ": a stopped file is no failure";
    }
}

// ---- the target folder during the copy ----

// The target is checked before every file: once it has gone, or another
// folder has taken its place, that file and all the rest fail, and nothing
// makes it again.
TEST(CopyOutTarget, TargetFolderGoneMidCopyFailsThatFileAndTheRest)
{
    // Both trees together hold four files, and those not written whole must all be counted as
    // failed, also the one in the second tree. A file finished before the change stays counted as
    // whole, even though the removal took it along.
    struct Case {
        const char *name;
        int readsBeforeChange;
        bool replaced; // a new empty folder under the same name
        uint64_t whole;
    } cases[] = {
        {"removed while the first file is written", 1, false, 0},
        {"removed while the second file is written", 2, false, 1},
        {"replaced while the first file is written", 1, true, 0},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        LogCapture log;
        PatternDisk pd(16 * 1024);
        const std::string target = tmp.path() + "/数据恢复结果";
        boost::shared_ptr<RVDirTree> first = make_tree("丢失的文件",
                                                       {{10, 0, false, "a.bin", {{0, 100}}},
                                                        {11, 0, true, "docs", {}},
                                                        {12, 11, false, "b.bin", {{100, 100}}},
                                                        {13, 0, false, "c.bin", {{200, 100}}}},
                                                       &pd.disk);
        boost::shared_ptr<RVDirTree> second = make_tree("扫描到的文件", {{10, 0, false, "d.bin", {{300, 100}}}}, &pd.disk);
        RVDirTreeList trees{first, second};
        // The folder vanishes while a file is being read, after its target folder was checked and
        // opened. The loss therefore has to be noticed at the end of that file as well, not just
        // before the next one.
        ReadHook hook(pd.disk.mpDiskRecord, c.readsBeforeChange, [&target, &c] {
            sfs::remove_all(target);
            if (c.replaced)
                sfs::create_directory(target);
        });
        RVCopyCounts counts;
        CopyTreesTo(trees, target, counts);
        EXPECT_EQ(c.whole, counts.whole) << c.name;
        EXPECT_EQ(0u, counts.incomplete) << c.name;
        EXPECT_EQ(4u - c.whole, counts.failed) << c.name;
        EXPECT_EQ(c.replaced, sfs::exists(target)) << c.name << ": the target is not made again";
        EXPECT_TRUE(files_below(tmp.path()).empty()) << c.name;
        // One message for the whole list: the failures that follow are counted without repeating
        // it.
        EXPECT_EQ(1, log.Count("恢复目标文件夹已不存在或已被替换")) << c.name;
    }
}

// Folders stay open between their files: a folder moved away during the copy
// keeps getting its files, and the folder now under its name gets none. More
// folders than are kept open at once all get their files, and no folder is
// left open after the copy.
TEST(CopyOutTarget, OpenFoldersStayWithTheFolderMadeAndAreClosed)
{
    // Counts the open descriptors of this process. The iterator's own descriptor is counted too,
    // but it is there both before and after the copy, so the comparison is not affected.
    auto open_fds = [] {
        size_t n = 0;
        for (const auto &e : sfs::directory_iterator("/proc/self/fd")) {
            (void)e;
            n++;
        }
        return n;
    };
    {
        TempDir tmp;
        PatternDisk pd(16 * 1024);
        const std::string target = tmp.path() + "/out";
        boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件",
                                                      {{10, 0, true, "docs", {}},
                                                       {11, 10, false, "a.bin", {{0, 100}}},
                                                       {12, 10, false, "b.bin", {{100, 100}}}},
                                                      &pd.disk);
        RVDirTreeList trees{tree};
        const std::string docs = target + "/丢失的文件/docs", away = tmp.path() + "/away";
        // docs is moved while a.bin is read and an empty folder put under its old name. b.bin
        // belongs to the same folder and follows afterwards. Both must land in the moved folder,
        // which shows that files are created through the open folder and not by path.
        ReadHook hook(pd.disk.mpDiskRecord, 1, [&docs, &away] {
            sfs::rename(docs, away);
            sfs::create_directory(docs);
        });
        RVCopyCounts counts;
        CopyTreesTo(trees, target, counts);
        EXPECT_EQ(2u, counts.whole);
        EXPECT_EQ((std::map<std::string, Bytes>{{"a.bin", slice(pd.image, {{0, 100}})},
                                                {"b.bin", slice(pd.image, {{100, 100}})}}),
                  files_below(away));
        EXPECT_TRUE(sfs::is_directory(docs));
        EXPECT_TRUE(files_below(target).empty());
    }
    {
        TempDir tmp;
        PatternDisk pd(16 * 1024);
        // Files ordered by ID visit every folder once, then every one again.
        std::vector<NodeDef> nodes;
        std::map<std::string, Bytes> expected;
        const int kFolders = 40;
        for (int i = 0; i < kFolders; i++)
            nodes.push_back({1000 + i, 0, true, "d" + std::to_string(i), {}});
        for (int round = 0; round < 2; round++)
            for (int i = 0; i < kFolders; i++) {
                // Each file has its own range: round 1 and folder 3 give (40 + 3) * 100 = 4300.
                // The last range starts at 7900 and stays within the 16384 bytes of the disk.
                const int64_t at = (round * kFolders + i) * 100;
                const std::string name = "f" + std::to_string(round) + ".bin";
                nodes.push_back({2000 + round * 100 + i, 1000 + i, false, name, {{at, 50}}});
                expected["丢失的文件/d" + std::to_string(i) + "/" + name] = slice(pd.image, {{at, 50}});
            }
        boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件", nodes, &pd.disk);
        RVDirTreeList trees{tree};
        const size_t before = open_fds();
        RVCopyCounts counts;
        CopyTreesTo(trees, tmp.path(), counts);
        EXPECT_EQ(open_fds(), before);
        EXPECT_EQ(80u, counts.whole);
        EXPECT_EQ(expected, files_below(tmp.path()));
    }
}

// ---- the target confined by descriptors ----

namespace {

// The descriptor of the folder reached from base through parts, each opened
// relative to the one above, as no whole path past PATH_MAX could be.
int open_below(const std::string &base, const std::vector<std::string> &parts)
{
    // The caller closes the result, which is -1 if any step failed: after a failure the loop runs
    // on without opening anything. O_NOFOLLOW on the parts makes a link count as a failure, so a
    // test cannot mistake a file behind a link for one in the target.
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string &part : parts) {
        const int next = fd < 0 ? -1 : openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        fd = next;
    }
    return fd;
}

Bytes read_below(const std::string &base, const std::vector<std::string> &parts, const std::string &name)
{
    // An absent file and an empty one both give an empty result. Tests use this to expect Bytes()
    // where nothing may have been written.
    Bytes out;
    const int dir = open_below(base, parts);
    const int fd = dir < 0 ? -1 : openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    if (fd >= 0)
        close(fd);
    if (dir >= 0)
        close(dir);
    return out;
}

// Removes name in dirfd with everything below it, however deep.
void remove_at(int dirfd, const std::string &name)
{
    // Opening fails for a file and, because of O_NOFOLLOW, for a link, and both are then unlinked
    // by name. A link is thus removed itself and its destination is left alone.
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(dirfd, name.c_str(), 0);
        return;
    }
    // The names are gathered first and removed later, since removing entries from a folder while
    // it is being read may make readdir skip some. The descriptor is duplicated because closedir
    // closes the one it was given, and fd is still needed to reach the children.
    std::vector<std::string> entries;
    if (DIR *d = fdopendir(dup(fd))) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                entries.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string &e : entries)
        remove_at(fd, e);
    close(fd);
    unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

} // namespace

// A target name taken by anything but a folder (a link planted in a shared
// folder, a file) is left alone: the copy goes to the next free "name (n)".
TEST(CopyOutTarget, ATargetNameThatIsNoFolderIsLeftAlone)
{
    using Plant = std::function<void(const std::string &target, const std::string &outside)>;
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    struct Case {
        const char *name;
        Plant plant;
        const char *used; // the folder written to, beside the target
    } cases[] = {
        {"nothing there", [](const std::string &, const std::string &) {}, "数据恢复结果"},
        {"a folder", [](const std::string &t, const std::string &) { sfs::create_directory(t); }, "数据恢复结果"},
        {"a link to a folder outside",
         [](const std::string &t, const std::string &o) { sfs::create_directory_symlink(o, t); }, "数据恢复结果 (1)"},
        {"a link to a folder not there yet",
         [](const std::string &t, const std::string &o) { sfs::create_directory_symlink(o + "/later", t); },
         "数据恢复结果 (1)"},
        {"a file", [&theirs](const std::string &t, const std::string &) { rvtest::write_file(t, theirs); },
         "数据恢复结果 (1)"},
        {"a link, and a file under the first free name",
         [&theirs](const std::string &t, const std::string &o) {
             sfs::create_directory_symlink(o, t);
             rvtest::write_file(t + " (1)", theirs);
         },
         "数据恢复结果 (2)"},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        PatternDisk pd(16 * 1024);
        const std::string target = tmp.path() + "/数据恢复结果", outside = tmp.path() + "/outside";
        sfs::create_directory(outside);
        c.plant(target, outside);
        // Notes what kind of thing the name is, without following a link, to compare it after the
        // copy. A link to a folder would otherwise look like a folder.
        const auto planted = sfs::symlink_status(target).type();
        boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件",
                                                      {{10, 0, false, "a.bin", {{0, 100}}},
                                                       {11, 0, true, "docs", {}},
                                                       {12, 11, false, "b.bin", {{100, 200}}}},
                                                      &pd.disk);
        RVDirTreeList trees{tree};
        RVCopyCounts counts;
        std::string shown; // while the first file is read
        {
            ReadHook hook(pd.disk.mpDiskRecord, 1, [&shown] { shown = task_progress.current_item; });
            CopyTreesTo(trees, target, counts);
        }
        EXPECT_EQ("正在拷贝" + tmp.path() + "/" + c.used + "/丢失的文件/", shown) << c.name;
        EXPECT_EQ(2u, counts.whole) << c.name;
        EXPECT_EQ(0u, counts.failed) << c.name;
        const std::map<std::string, Bytes> expected = {{"丢失的文件/a.bin", slice(pd.image, {{0, 100}})},
                                                       {"丢失的文件/docs/b.bin", slice(pd.image, {{100, 200}})}};
        EXPECT_EQ(expected, files_below(tmp.path() + "/" + c.used)) << c.name;
        EXPECT_EQ(tmp.path() + "/" + c.used, counts.folder) << c.name;
        // Also covers the link to a folder that does not exist yet: creating the target by path
        // could make "later" inside the outside folder, and the folder would no longer be empty.
        EXPECT_TRUE(sfs::is_empty(outside)) << c.name << ": nothing outside the chosen folder";
        // Left out when nothing was planted, because the copy then makes the target itself and the
        // type rightly changes.
        if (planted != sfs::file_type::not_found) {
            EXPECT_EQ(planted, sfs::symlink_status(target).type()) << c.name << ": what was there is left as it was";
        }
        if (planted == sfs::file_type::regular) {
            EXPECT_EQ(theirs, rvtest::read_file(target)) << c.name;
        }
    }
}

// A folder of the target swapped for a link while the copy writes into it:
// a folder moved away keeps its files, one removed is made again under a
// free name (the file being written when it went copied again there), and
// a target removed fails the rest. Nothing ever goes through the link.
TEST(CopyOutTarget, AFolderSwappedForALinkDuringTheCopyNeverLeadsOutside)
{
    const int kFiles = 20, kSwapAt = 8; // the swap comes while the 8th file is read
    // The files have one read each, so seven are finished when the eighth read brings the swap. A
    // folder that is removed takes those seven along, yet they stay counted as whole, which is why
    // whole is 20 while the holder has 13 files. With the target itself gone, the seven remain the
    // only ones and 13 fail.
    struct Case {
        const char *name;
        const char *swapped; // below the scratch folder
        bool moved;          // moved away, else removed
        uint64_t whole;
        const char *holder; // where the files from the swap on are, below the scratch folder
        bool allHeld;       // the holder has the files before the swap too
    } cases[] = {
        {"the file's folder moved away", "t/丢失的文件/docs", true, 20, "away", true},
        {"the file's folder removed", "t/丢失的文件/docs", false, 20, "t/丢失的文件/docs (1)", false},
        {"the tree's folder removed", "t/丢失的文件", false, 20, "t/丢失的文件 (1)/docs", false},
        {"the target removed", "t", false, 7, nullptr, false},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        LogCapture log;
        PatternDisk pd(16 * 1024);
        const std::string target = tmp.path() + "/t", outside = tmp.path() + "/outside";
        sfs::create_directory(outside);
        std::vector<NodeDef> nodes = {{1, 0, true, "docs", {}}};
        for (int i = 0; i < kFiles; i++)
            nodes.push_back({100 + i, 1, false, "f" + std::to_string(i) + ".bin", {{i * 100, 100}}});
        boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件", nodes, &pd.disk);
        RVDirTreeList trees{tree};
        const std::string swapped = tmp.path() + "/" + c.swapped;
        ReadHook hook(pd.disk.mpDiskRecord, kSwapAt, [&] {
            if (c.moved)
                sfs::rename(swapped, tmp.path() + "/away");
            else
                sfs::remove_all(swapped);
            sfs::create_directory_symlink(outside, swapped);
        });
        RVCopyCounts counts;
        CopyTreesTo(trees, target, counts);
        EXPECT_EQ(c.whole, counts.whole) << c.name;
        EXPECT_EQ(kFiles - c.whole, counts.failed) << c.name;
        EXPECT_TRUE(sfs::is_empty(outside)) << c.name << ": nothing through the link";
        EXPECT_TRUE(sfs::is_symlink(swapped)) << c.name;
        if (c.holder != nullptr) {
            std::map<std::string, Bytes> expected;
            // Starts at f7.bin, the file being read at the swap, unless the folder was moved with
            // its content. f7.bin must be among the files although its first copy went with the
            // removed folder.
            for (int i = c.allHeld ? 0 : kSwapAt - 1; i < kFiles; i++)
                expected["f" + std::to_string(i) + ".bin"] = slice(pd.image, {{i * 100, 100}});
            EXPECT_EQ(expected, files_below(tmp.path() + "/" + c.holder)) << c.name;
        } else {
            EXPECT_EQ(1, log.Count("恢复目标文件夹已不存在或已被替换")) << c.name;
        }
    }
}

// A deep tree of long names: each folder is made and opened relative to the
// one above, so a path past PATH_MAX is no limit.
TEST(CopyOutTarget, FoldersDeeperThanPathMaxAreMadeAndWritten)
{
    TempDir tmp;
    PatternDisk pd(16 * 1024);
    // 24 names of 200 bytes, each with a slash, make 4824 bytes, which is past the 4096 of
    // PATH_MAX on Linux before the scratch folder's own path is added.
    const int kDepth = 24;
    std::vector<NodeDef> nodes;
    std::vector<std::string> parts = {"丢失的文件"};
    for (int i = 0; i < kDepth; i++) {
        parts.push_back(std::string(200, static_cast<char>('a' + i)));
        nodes.push_back({100 + i, i == 0 ? 0 : 100 + i - 1, true, parts.back(), {}});
    }
    // Node 109 is the tenth folder, so this file lies at a depth that a plain path could still
    // reach. Its parts are the tree's folder and ten more, hence the 11 taken from the list when
    // it is read back.
    nodes.push_back({10, 109, false, "mid.bin", {{0, 100}}});
    nodes.push_back({11, 100 + kDepth - 1, false, "deep.bin", {{100, 300}}});
    boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件", nodes, &pd.disk);
    RVDirTreeList trees{tree};
    RVCopyCounts counts;
    CopyTreesTo(trees, tmp.path() + "/t", counts);
    EXPECT_EQ(2u, counts.whole);
    EXPECT_EQ(0u, counts.failed);
    ASSERT_GT(tmp.path().size() + kDepth * 201, static_cast<size_t>(PATH_MAX));
    EXPECT_EQ(slice(pd.image, {{0, 100}}),
              read_below(tmp.path() + "/t", std::vector<std::string>(parts.begin(), parts.begin() + 11), "mid.bin"));
    EXPECT_EQ(slice(pd.image, {{100, 300}}), read_below(tmp.path() + "/t", parts, "deep.bin"));
    const int fd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    // Taken apart from the inside by descriptors, since no single path can name the deepest
    // folders.
    remove_at(fd, "t");
    close(fd);
}

// What the storage check of a device found is kept only while the mount
// table stays the same: the watch sees another table file, a table file
// rewritten, and a new mount in the kernel's table.
TEST(CopyOutDevice, MountTableWatchSeesChanges)
{
    TempDir tmp;
    rvtest::write_file(tmp.file("one"), {'a'});
    rvtest::write_file(tmp.file("two"), {'b'});
    rv_mount_watch watch;
    rv_platform_mount_watch_init(&watch);
    {
        // While this object lives, the file "one" stands in for the mount table. At the end of the
        // block the kernel's own table applies again, and the next call has to report that as a
        // change.
        rvtest::ScopedPlatformRoots roots("", "", tmp.file("one"));
        // Each change is reported once and the following call is quiet again, so a caller that
        // drops its stored result on a nonzero answer does no needless work. The first call counts
        // as a change because there is nothing to compare with yet.
        EXPECT_NE(0, rv_platform_mount_watch_changed(&watch)) << "the first call";
        EXPECT_EQ(0, rv_platform_mount_watch_changed(&watch));
        rv_platform_set_mountinfo_file(tmp.file("two").c_str());
        EXPECT_NE(0, rv_platform_mount_watch_changed(&watch)) << "another table";
        EXPECT_EQ(0, rv_platform_mount_watch_changed(&watch));
        rvtest::write_file(tmp.file("two"), {'b', 'c'});
        EXPECT_NE(0, rv_platform_mount_watch_changed(&watch)) << "the table rewritten";
        EXPECT_EQ(0, rv_platform_mount_watch_changed(&watch));
        rv_platform_set_mountinfo_file(tmp.file("missing").c_str());
        EXPECT_NE(0, rv_platform_mount_watch_changed(&watch));
        EXPECT_NE(0, rv_platform_mount_watch_changed(&watch)) << "a table that cannot be read is never the same";
    }
    // The kernel's own table: unchanged between calls unless something is
    // mounted (a private tmpfs in a new mount namespace, where allowed).
    EXPECT_NE(0, rv_platform_mount_watch_changed(&watch));
    EXPECT_EQ(0, rv_platform_mount_watch_changed(&watch));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The mount is made in a child process, so the new namespace and the tmpfs vanish with it. Its
    // exit code tells what happened: 0 the mount was seen, 1 it was missed, 2 the machine does not
    // allow it, 3 a change was reported where none had been made.
    if (child == 0) {
        rv_platform_mount_watch_close(&watch);
        // The child starts a watch of its own instead of going on with the one copied from the
        // parent at the fork.
        rv_platform_mount_watch_init(&watch);
        // Marking all mounts private keeps the tmpfs from spreading back into the parent's
        // namespace, which a shared mount would allow even after unshare.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(2);
        rv_platform_mount_watch_changed(&watch);
        if (rv_platform_mount_watch_changed(&watch) != 0)
            _exit(3);
        if (mount("none", tmp.path().c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(2);
        _exit(rv_platform_mount_watch_changed(&watch) != 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no mount namespace here to mount in";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "a new mount is seen";
    rv_platform_mount_watch_close(&watch);
}

// ---- the scanned device ----

TEST(CopyOutDevice, TargetsOnTheScannedDeviceAreRecognised)
{
    TempDir tmp;
    struct stat tst;
    ASSERT_EQ(0, stat(tmp.path().c_str(), &tst));
    const std::string image = tmp.file("scan.img");
    rvtest::write_file(image, Bytes(4096, 1));
    // Tried out once at the start, so a machine without the privilege skips the test instead of
    // failing at the first case that needs a node.
    if (!make_block_node(tmp.file("probe"), makedev(8, 224)))
        GTEST_SKIP() << "mknod of block nodes not permitted: " << strerror(errno);

    // Two fake sysfs views of the scratch folder's file system: a partition
    // of disk 8:224, and a loop device over the image.
    const std::string asPartition = tmp.path() + "/sys-part";
    const std::string asLoop = tmp.path() + "/sys-loop";
    auto put = [](const std::string &path, const std::string &text) {
        sfs::create_directories(sfs::path(path).parent_path());
        rvtest::write_file(path, Bytes(text.begin(), text.end()));
    };
    put(asPartition + "/devices/sdy/dev", "8:224\n");
    // The fake partition carries the real device number of the scratch folder. A lookup that
    // starts with the number stat gives for the target thus lands in the fake tree, and from there
    // finds 8:224 as the disk above it.
    put(asPartition + "/devices/sdy/sdy2/dev", dev_text(tst.st_dev) + "\n");
    put(asPartition + "/devices/sdy/sdy2/partition", "2\n");
    sfs::create_directories(asPartition + "/dev/block");
    sfs::create_directory_symlink("../../devices/sdy/sdy2", asPartition + "/dev/block/" + dev_text(tst.st_dev));
    put(asLoop + "/devices/loop3/dev", dev_text(tst.st_dev) + "\n");
    put(asLoop + "/devices/loop3/loop/backing_file", image + "\n");
    sfs::create_directories(asLoop + "/dev/block");
    sfs::create_directory_symlink("../../devices/loop3", asLoop + "/dev/block/" + dev_text(tst.st_dev));
    // A mapping over more members than the platform layer can list.
    const std::string asHuge = tmp.path() + "/sys-huge";
    put(asHuge + "/devices/dm-7/dev", dev_text(tst.st_dev) + "\n");
    sfs::create_directories(asHuge + "/dev/block");
    sfs::create_directory_symlink("../../devices/dm-7", asHuge + "/dev/block/" + dev_text(tst.st_dev));
    // Runs up to and including RV_DEVICE_CHAIN_MAX, which makes one member more than the limit.
    // The scanned image is not among them, yet the case expects a refusal: where the devices
    // cannot all be listed, the target counts as lying on the scanned one.
    for (unsigned int m = 0; m <= RV_DEVICE_CHAIN_MAX; m++) {
        const std::string member = "m" + std::to_string(m);
        put(asHuge + "/devices/" + member + "/dev", "65:" + std::to_string(m) + "\n");
        sfs::create_directories(asHuge + "/devices/dm-7/slaves");
        sfs::create_directory_symlink("../../" + member, asHuge + "/devices/dm-7/slaves/" + member);
    }

    struct Case {
        const char *name;
        std::string device; // a path; block nodes are made for "blk:" entries
        dev_t rdev;
        std::string sysfs; // empty: the real one
        bool onDevice;
    } cases[] = {
        {"the target's own device", "blk", tst.st_dev, "", true},
        {"the disk of the target's partition", "blk", makedev(8, 224), asPartition, true},
        {"another partition of that disk", "blk", makedev(8, 225), asPartition, false},
        {"an unrelated device", "blk", makedev(1, 250), "", false},
        {"an image next to the target", image, 0, "", false},
        {"the image behind the target's loop device", image, 0, asLoop, true},
        {"a device name that is no path", "fake", 0, "", false},
        {"an image next to a target whose devices cannot all be listed", image, 0, asHuge, true},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string device = c.device;
        if (device == "blk") {
            device = tmp.file("node" + std::to_string(i++));
            ASSERT_TRUE(make_block_node(device, c.rdev)) << c.name;
        }
        disk_record *disk = rvtest::make_fake_disk(Bytes(512, 0));
        set_device_name(disk, device);
        rvtest::ScopedPlatformRoots roots(c.sysfs, "");
        // The folder does not exist, as is normal before a copy. The answer has to come from the
        // part of the path that does, here the scratch folder and its file system.
        EXPECT_EQ(c.onDevice, IsOnScannedDevice(tmp.path() + "/not/yet/made", disk)) << c.name;
        disk_record_free(disk);
    }

    // A physical-drive name stands for the device or image behind it.
    const std::string loopNode = tmp.file("node-mapped");
    ASSERT_TRUE(make_block_node(loopNode, tst.st_dev));
    struct Mapped {
        std::string behind;
        std::string sysfs;
        bool onDevice;
    } mapped[] = {{loopNode, "", true}, {image, asLoop, true}, {image, "", false}};
    for (const Mapped &m : mapped) {
        // The variable lists images or devices separated by colons, and PhysicalDrive1 stands for
        // the second of them because the numbers start at 0. The first entry is there to show that
        // the number is really used.
        rvtest::ScopedEnv disks("RV_DISKS", (tmp.file("other.img") + ":" + m.behind).c_str());
        disk_record *disk = rvtest::make_fake_disk(Bytes(512, 0));
        set_device_name(disk, "\\\\.\\PhysicalDrive1");
        rvtest::ScopedPlatformRoots roots(m.sysfs, "");
        EXPECT_EQ(m.onDevice, IsOnScannedDevice(tmp.path() + "/not/yet/made", disk))
            << m.behind << " with " << m.sysfs;
        disk_record_free(disk);
    }
}

namespace {

void put_text(const std::string &path, const std::string &text)
{
    sfs::create_directories(sfs::path(path).parent_path());
    rvtest::write_file(path, Bytes(text.begin(), text.end()));
}

// A fake sysfs in which the scratch folder's own file system lies on a
// device of the test's choosing.
struct FakeStorage {
    explicit FakeStorage(const std::string &root) : root(root) { sfs::create_directories(root + "/dev/block"); }
    // Writes the device's folder and a dev/block link to it, so it can be found by number. A
    // nested name such as "sdy/sdy1" puts a partition below its disk, which is how the tree tells
    // which disk it belongs to.
    void device(const std::string &dir, const std::string &number)
    {
        put_text(root + "/devices/" + dir + "/dev", number + "\n");
        sfs::create_directory_symlink(root + "/devices/" + dir, root + "/dev/block/" + number);
    }
    // Takes start and size in bytes and writes them in units of 512, as sysfs gives them. The
    // partition from 1 MiB with 2 MiB becomes start 2048 and size 4096.
    void partition(const std::string &dir, const std::string &number, uint64_t start, uint64_t size)
    {
        device(dir, number);
        put_text(root + "/devices/" + dir + "/partition", "1\n");
        put_text(root + "/devices/" + dir + "/start", std::to_string(start / 512) + "\n");
        put_text(root + "/devices/" + dir + "/size", std::to_string(size / 512) + "\n");
    }
    void loop(const std::string &dir, const std::string &number, const std::string &image)
    {
        device(dir, number);
        put_text(root + "/devices/" + dir + "/loop/backing_file", image + "\n");
    }
    std::string root;
};

} // namespace

// The partition modes keep the target off the scanned partition only, the
// whole-disk modes off the whole disk; an image, and whatever lies behind a
// loop device, counts whole for every file system over it.
TEST(CopyOutDevice, PartitionAndWholeDiskRulesLookThroughLoopDevices)
{
    TempDir tmp;
    struct stat tst;
    ASSERT_EQ(0, stat(tmp.path().c_str(), &tst));
    const std::string image = tmp.file("scan.img");
    rvtest::write_file(image, Bytes(4096, 1));
    if (!make_block_node(tmp.file("probe"), makedev(8, 224)))
        GTEST_SKIP() << "mknod of block nodes not permitted: " << strerror(errno);
    const uint64_t MiB = 1 << 20;
    // An empty mount table, so that the mounts of the machine running the test have no say in the
    // result.
    rvtest::write_file(tmp.file("mountinfo"), {});

    // The scratch folder's file system on partition 2 (1..3 MiB) of 8:224.
    FakeStorage onPart2(tmp.path() + "/sys-part2");
    onPart2.device("sdy", "8:224");
    onPart2.partition("sdy/sdy1", "8:225", MiB / 2, MiB / 2);
    onPart2.partition("sdy/sdy2", dev_text(tst.st_dev), MiB, 2 * MiB);
    // ... on a second loop device over the scanned image, while the scanned
    // disk is a first one over it.
    FakeStorage onLoop(tmp.path() + "/sys-loop");
    onLoop.loop("loop50", "7:50", image);
    onLoop.loop("loop51", dev_text(tst.st_dev), image);
    onLoop.device("loop52", "7:52");

    // Ranges are half-open. Partition 2 starts at 1 MiB, so a scanned range of exactly 1 MiB from
    // 0 stops just before it and is allowed, while one byte more overlaps and is refused. With an
    // image the range makes no difference: the first 512 bytes are enough to refuse a target on
    // any loop device over it.
    struct Case {
        const char *what;
        std::string sysfs;
        dev_t scanned; // 0: the image file
        std::vector<Extent> part; // empty: the whole disk
        bool refused;
    } cases[] = {
        {"whole disk: another partition of it", onPart2.root, makedev(8, 224), {}, true},
        {"partition 1 scanned, target on partition 2", onPart2.root, makedev(8, 224), {{MiB / 2, MiB / 2}}, false},
        {"partition 2 scanned", onPart2.root, makedev(8, 224), {{MiB, 2 * MiB}}, true},
        {"a range ending where partition 2 starts", onPart2.root, makedev(8, 224), {{0, MiB}}, false},
        {"a range reaching into partition 2", onPart2.root, makedev(8, 224), {{0, MiB + 1}}, true},
        {"the partition device 1 scanned whole", onPart2.root, makedev(8, 225), {}, false},
        {"the partition device 2 scanned whole", onPart2.root, tst.st_dev, {}, true},
        {"a part of the partition device 2", onPart2.root, tst.st_dev, {{4096, 512}}, true},
        {"the disk of a partition before it", onPart2.root, makedev(8, 225), {{0, MiB}}, false},
        {"a first loop device over the image", onLoop.root, makedev(7, 50), {{0, 512}}, true},
        {"the image itself, a part", onLoop.root, 0, {{0, 512}}, true},
        {"an unrelated loop device", onLoop.root, makedev(7, 52), {}, false},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string device = image;
        if (c.scanned != 0) {
            device = tmp.file("node" + std::to_string(i++));
            ASSERT_TRUE(make_block_node(device, c.scanned)) << c.what;
        }
        disk_record *disk = rvtest::make_fake_disk(Bytes(512, 0));
        set_device_name(disk, device);
        rvtest::ScopedPlatformRoots roots(c.sysfs, "", tmp.file("mountinfo"));
        const std::string folder = tmp.path() + "/not/yet/made";
        // An empty list of extents chooses the whole-disk question and a filled one the question
        // about a part, so both rules go through the same table.
        if (c.part.empty())
            EXPECT_EQ(c.refused, IsOnScannedDevice(folder, disk)) << c.what;
        else
            EXPECT_EQ(c.refused, IsOnScannedPart(folder, disk, c.part[0].offset, c.part[0].size)) << c.what;
        disk_record_free(disk);
    }

    // The copy-out's own guard: files of partition 1 may go to partition 2
    // with the extent rule, not with the whole-disk one; a file of partition
    // 2 may not, and nothing at all is written once one is refused.
    const std::string node = tmp.file("disk-node");
    ASSERT_TRUE(make_block_node(node, makedev(8, 224)));
    rvtest::ScopedPlatformRoots roots(onPart2.root, "", tmp.file("mountinfo"));
    // The first two rows copy the same files and differ in the rule alone. In the third a.bin
    // could be written by itself, but b.bin is read from partition 2, where the target lies, and
    // that refuses both before anything is made.
    struct Copy {
        const char *what;
        RVTargetRule rule;
        std::vector<Extent> second; // the second file's extent
        uint64_t whole, failed;
    } copies[] = {
        {"partition 1, extent rule", RVTargetRule::ReadExtents, {{MiB / 2 + 4096, 100}}, 2, 0},
        {"partition 1, whole-disk rule", RVTargetRule::WholeDisk, {{MiB / 2 + 4096, 100}}, 0, 2},
        {"one file on partition 2", RVTargetRule::ReadExtents, {{MiB + 4096, 100}}, 0, 2},
    };
    for (const Copy &c : copies) {
        LogCapture log;
        PatternDisk pd(4 * MiB);
        set_device_name(pd.disk.mpDiskRecord, node);
        boost::shared_ptr<RVDirTree> tree = make_tree(
            "丢失的文件", {{10, 0, false, "a.bin", {{MiB / 2, 100}}}, {11, 0, false, "b.bin", c.second}}, &pd.disk);
        RVDirTreeList trees{tree};
        RVCopyCounts counts;
        // The position of the row gives each copy a folder of its own, so files of an earlier row
        // are not counted for a later one.
        const std::string target = tmp.path() + "/out-" + std::to_string(&c - copies);
        CopyTreesTo(trees, target, counts, c.rule);
        EXPECT_EQ(c.whole, counts.whole) << c.what;
        EXPECT_EQ(c.failed, counts.failed) << c.what;
        EXPECT_EQ(c.whole == 0 ? 0u : 2u, files_below(target).size()) << c.what;
        EXPECT_EQ(c.failed == 0 ? 0 : 1, log.Count("恢复目标文件夹位于被扫描的设备上")) << c.what;
    }
}

// An image mounted straight from its file (ntfs-3g, FUSE) has no sysfs
// entry: the mount table's source names the image. The check runs for every
// folder the copy opens, so a mount that appears during the copy stops it at
// the next folder.
TEST(CopyOutDevice, FileSystemsMountedFromTheScannedImageAreRefusedBeforeEveryFolder)
{
    TempDir tmp;
    struct stat tst;
    ASSERT_EQ(0, stat(tmp.path().c_str(), &tst));
    const std::string image = tmp.file("scan.img");
    const Bytes bytes = rvtest::pattern_bytes(64 * 1024, 5);
    rvtest::write_file(image, bytes);
    const std::string before = rvtest::sha256_of(image);
    // One line in the format of mountinfo: the third field is the scratch folder's real device
    // number, and the source after the file system type is the image. This links the target with
    // the image where sysfs knows nothing.
    const std::string fuse = "40 27 " + dev_text(tst.st_dev) + " / /media/scan rw,nosuid - fuse " + image +
                             " rw,user_id=0\n";
    rvtest::write_file(tmp.file("mountinfo-fuse"), Bytes(fuse.begin(), fuse.end()));
    rvtest::write_file(tmp.file("mountinfo-none"), {});
    // A sysfs without a single device, so the mount table is all the check can go by.
    const std::string emptySys = tmp.path() + "/sys";
    sfs::create_directories(emptySys + "/dev/block");

    disk_record *record = file_test_availability(image.c_str(), 0, &part_table_none, 0);
    ASSERT_NE(nullptr, record);
    {
        // The disk lives in a block of its own so that it is gone before its record is freed
        // further down.
        RVDisk disk(record);
        EXPECT_FALSE(IsOnScannedPart(tmp.path(), record, 0, 512)) << "nothing mounted from the image yet";
        {
            rvtest::ScopedPlatformRoots roots(emptySys, "", tmp.file("mountinfo-fuse"));
            EXPECT_TRUE(IsOnScannedPart(tmp.path(), record, 0, 512));
            EXPECT_TRUE(IsOnScannedDevice(tmp.path(), record));
        }

        // Every file has its own folder and one read, so the number of the read is the number of
        // the file. The table changes during a read, when the folder of that file has already
        // passed its check: that file is completed, and the opening of the next folder is refused.
        struct Case {
            const char *what;
            int mountAtRead; // 0: mounted from the start
            uint64_t whole, failed;
        } cases[] = {
            {"mounted from the start", 0, 0, 3},
            // Each folder was checked before its file began; the next one sees
            // the mount.
            {"mounted while the first file is written", 1, 1, 2},
            {"mounted while the second file is written", 2, 2, 1},
        };
        for (const Case &c : cases) {
            LogCapture log;
            const std::string target = tmp.path() + "/out" + std::to_string(&c - cases);
            // Set up anew in each round, because the action of the hook switches the mount table
            // and the next case needs its own starting point.
            rvtest::ScopedPlatformRoots roots(emptySys, "",
                                              tmp.file(c.mountAtRead == 0 ? "mountinfo-fuse" : "mountinfo-none"));
            boost::shared_ptr<RVDirTree> tree = make_tree("扫描到的文件",
                                                          {{1, 0, true, "a", {}},
                                                           {2, 0, true, "b", {}},
                                                           {3, 0, true, "c", {}},
                                                           {10, 1, false, "a.bin", {{0, 100}}},
                                                           {11, 2, false, "b.bin", {{512, 100}}},
                                                           {12, 3, false, "c.bin", {{1024, 100}}}},
                                                          &disk);
            RVDirTreeList trees{tree};
            const std::string fuseTable = tmp.file("mountinfo-fuse");
            RVCopyCounts counts;
            {
                ReadHook hook(record, c.mountAtRead, [&fuseTable] { rv_platform_set_mountinfo_file(fuseTable.c_str()); });
                CopyTreesTo(trees, target, counts, RVTargetRule::ReadExtents);
            }
            EXPECT_EQ(c.whole, counts.whole) << c.what;
            EXPECT_EQ(c.failed, counts.failed) << c.what;
            EXPECT_EQ(c.whole, files_below(target).size()) << c.what;
            EXPECT_EQ(1, log.Count("恢复目标文件夹位于被扫描的设备上")) << c.what;
        }
    }
    disk_record_free(record);
    EXPECT_EQ(before, rvtest::sha256_of(image));
}

// A real second loop device over the scanned image, where the machine lets
// the test make one.
TEST(CopyOutDevice, ASecondRealLoopDeviceOverTheScannedImageIsSeen)
{
    TempDir tmp;
    const std::string image = tmp.file("scan.img");
    rvtest::write_file(image, Bytes(1 << 20, 0));
    rvtest::LoopDevice first(image), second(image);
    if (!first.ok() || !second.ok())
        GTEST_SKIP() << "no loop devices: " << first.reason() << second.reason();
    disk_record *disk = rvtest::make_fake_disk(Bytes(512, 0));
    set_device_name(disk, first.path());
    // Only a chain walk from the second device's number is possible without
    // mounting it: its backing file is the scanned disk's.
    rv_device_chain chain;
    ASSERT_EQ(0, rv_platform_device_chain(makedev(second.dev_major(), second.dev_minor()), &chain));
    EXPECT_TRUE(RVScannedDisk(disk).Holds(chain));
    RVScannedDisk part(disk);
    // Narrows the question to 512 bytes. Before this call the object stands for the whole disk, as
    // the check above uses it.
    part.Guard(0, 512);
    EXPECT_TRUE(part.Holds(chain)) << "an image counts whole";
    disk_record_free(disk);
}

// The node carries the number of the device under the scratch folder, so the target lies on what
// is being scanned. The refusal has to come before the first folder is made and before the first
// read, since every write there could destroy data not yet recovered.
TEST(CopyOutDevice, CopyToTheScannedDeviceIsRefused)
{
    TempDir tmp;
    struct stat tst;
    ASSERT_EQ(0, stat(tmp.path().c_str(), &tst));
    const std::string node = tmp.file("scanned");
    if (!make_block_node(node, tst.st_dev))
        GTEST_SKIP() << "mknod of block nodes not permitted: " << strerror(errno);
    LogCapture log;
    PatternDisk pd(16 * 1024);
    set_device_name(pd.disk.mpDiskRecord, node);
    boost::shared_ptr<RVDirTree> tree = make_tree(
        "丢失的文件", {{10, 0, false, "a.bin", {{0, 100}}}, {11, 0, false, "b.bin", {{100, 100}}}}, &pd.disk);
    RVDirTreeList trees{tree};
    uint64_t failed = 0;
    const std::string target = tmp.path() + "/数据恢复结果";
    CopyTreesTo(trees, target, &failed);
    EXPECT_EQ(2u, failed);
    EXPECT_FALSE(sfs::exists(target)) << "nothing is made on the scanned device";
    EXPECT_TRUE(pd.fake()->reads.empty());
    EXPECT_EQ(1, log.Count("恢复目标文件夹位于被扫描的设备上"));
}

// Goes through a real image file and the cache with read-ahead instead of a fake disk, and
// compares the hash of the image before and after. The target lies next to the image on the same
// file system, which is allowed as long as that file system is not itself inside the image.
TEST(CopyOutDevice, ScannedImageIsUnchangedByReadingAndCopying)
{
    TempDir tmp;
    const std::string image = tmp.file("scan.img");
    const Bytes bytes = rvtest::pattern_bytes(256 * 1024, 3);
    rvtest::write_file(image, bytes);
    const std::string before = rvtest::sha256_of(image);
    ASSERT_FALSE(before.empty());
    disk_record *record = file_test_availability(image.c_str(), 0, &part_table_none, 0);
    ASSERT_NE(nullptr, record);
    record = new_disk_cache(record, DISK_MODE_READ_AHEAD_32K);
    {
        RVDisk disk(record);
        const std::vector<Extent> a = {{512, 70000}, {100000, 4096}};
        const std::vector<Extent> b = {{200000, 33333}};
        boost::shared_ptr<RVDirTree> tree = make_tree(
            "扫描到的文件", {{10, 0, true, "jpg", {}}, {11, 10, false, "f1.jpg", a}, {12, 10, false, "f2.jpg", b}},
            &disk);
        RVDirTreeList trees{tree};
        uint64_t failed = 99;
        CopyTreesTo(trees, tmp.path() + "/out", &failed); // next to the image: allowed
        EXPECT_EQ(0u, failed);
        EXPECT_EQ(slice(bytes, a), rvtest::read_file(tmp.path() + "/out/扫描到的文件/jpg/f1.jpg"));
        EXPECT_EQ(slice(bytes, b), rvtest::read_file(tmp.path() + "/out/扫描到的文件/jpg/f2.jpg"));
    }
    disk_record_free(record);
    // Taken after the record is freed, so a write held back until closing would show as well.
    EXPECT_EQ(before, rvtest::sha256_of(image));
}

// A target folder past PATH_MAX: its storage is told by the descriptor the
// copy holds, so a scanned image beside it does not stop the copy, and the
// scanned device under it still does.
TEST(CopyOutDevice, ATargetPastPathMaxIsCheckedByItsDescriptor)
{
    TempDir tmp;
    struct stat tst;
    ASSERT_EQ(0, stat(tmp.path().c_str(), &tst));
    const std::string image = tmp.file("scan.img");
    rvtest::write_file(image, rvtest::pattern_bytes(4096, 5));
    const std::string node = tmp.file("scanned");
    const bool haveNode = make_block_node(node, tst.st_dev);
    std::vector<std::string> parts;
    std::string target = tmp.path();
    int fd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each step adds 251 bytes to the path. The folders are made and opened one below the other,
    // because the complete path soon becomes too long for any call that takes it in one piece.
    for (int i = 0; target.size() <= PATH_MAX + 100; i++) {
        parts.push_back(std::string(250, static_cast<char>('a' + i)));
        target += "/" + parts.back();
        ASSERT_EQ(0, mkdirat(fd, parts.back().c_str(), 0700));
        const int next = openat(fd, parts.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Closed before the check, so a failed openat does not leave the descriptor of the folder
        // above open.
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);

    struct Case {
        const char *what;
        std::string scanned;
        uint64_t failed;
    };
    // The same deep target with two scanned disks. Refusing both would be easy for a check that
    // cannot resolve the path, so the first case proves that a harmless image is still told apart.
    const Case cases[] = {
        {"an image beside the target", image, 0},
        {"the target's own device", haveNode ? node : "", 1},
    };
    for (const Case &c : cases) {
        // The one case that needs a block node is passed over where none can be made, and the case
        // with the image still runs.
        if (c.scanned.empty())
            continue; // mknod of block nodes not permitted
        const std::string out = c.failed == 0 ? "beside" : "on";
        LogCapture log;
        PatternDisk pd(16 * 1024);
        set_device_name(pd.disk.mpDiskRecord, c.scanned);
        boost::shared_ptr<RVDirTree> tree = make_tree("丢失的文件", {{10, 0, false, "a.bin", {{0, 100}}}}, &pd.disk);
        RVDirTreeList trees{tree};
        uint64_t failed = 99;
        CopyTreesTo(trees, target + "/" + out, &failed);
        EXPECT_EQ(c.failed, failed) << c.what;
        EXPECT_EQ(static_cast<int>(c.failed), log.Count("恢复目标文件夹位于被扫描的设备上")) << c.what;
        std::vector<std::string> below = parts;
        // The reading helper starts at the scratch folder, so the list needs all the long parts,
        // then the folder of this case, then the tree's folder.
        below.insert(below.end(), {out, "丢失的文件"});
        EXPECT_EQ(c.failed == 0 ? slice(pd.image, {{0, 100}}) : Bytes(), read_below(tmp.path(), below, "a.bin"))
            << c.what;
    }
    fd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_at(fd, parts.front());
    close(fd);
}

// ---- folder helpers ----

TEST(CopyOutPaths, FolderHelpersReportInsteadOfThrowing)
{
    TempDir tmp;
    LogCapture log;
    rvtest::write_file(tmp.file("plain"), Bytes{'x'});
    // A file in the way shows that the two helpers answer different questions: PathExists is true
    // for it, while CreateDirectories is false because no folder can be there. The errors are
    // those of both calls together, and each failing path has to be logged once, not once per
    // helper.
    struct Case {
        std::string path;
        bool exists, created;
        int errors;
    } cases[] = {
        {tmp.path(), true, true, 0},
        {tmp.file("plain"), true, false, 1},        // a file in the way of a folder
        {tmp.file("new/deep/er/"), false, true, 0}, // made, trailing slash accepted
        {tmp.file("plain/below"), false, false, 1}, // below a file
    };
    for (const Case &c : cases) {
        // Emptied for each case because one capture spans the loop. "plain" is also the start of
        // "plain/below", so lines left from one case could be counted for another.
        g_log.clear();
        EXPECT_EQ(c.exists, PathExists(c.path)) << c.path;
        EXPECT_EQ(c.created, CreateDirectories(c.path)) << c.path;
        EXPECT_EQ(c.errors, log.Count("  名称:" + c.path)) << c.path;
    }
    EXPECT_TRUE(sfs::is_directory(tmp.file("new/deep/er")));
    EXPECT_TRUE(RemoveAll(tmp.file("new")));
    EXPECT_FALSE(PathExists(tmp.file("new")));
}
