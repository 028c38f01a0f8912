// Format recovery, lost-partition recovery and undelete over volumes whose
// old files' clusters newer files (deleted or not, or a new file system)
// hold now: such files are marked damaged, every other file reads back
// byte for byte, the copy-out refuses the damaged ones and counts them
// failed, and the image is never written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanPartRecovery.h"
#include "librv_src/librv/fs/ScanRecbin.h"
#include "librv_src/librv/fs/ScanUnformat.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/fat_support.h"
#include "tests/support/ntfs_edit_support.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/platform_support.h"

using namespace drivertest;

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::pair<int64_t, int64_t>> Runs; // first cluster, count
// The key under which truth holds a found file, empty for none.
typedef std::function<std::string(const RVFileDescriptor &, const std::map<std::string, std::vector<uint8_t>> &)>
    KeyOf;

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// FAT files are held under their lower-case names. A deleted short entry has
// lost its first character (the deletion mark took its place): it matches a
// name by the rest.
std::string fat_key(const RVFileDescriptor &file, const std::map<std::string, std::vector<uint8_t>> &truth)
{
    const std::string name = lower(file.Name);
    if (truth.count(name))
        return name;
    if (file.IsDeleted)
        for (const auto &entry : truth)
            if (entry.first.size() > 1 && (name == entry.first.substr(1) ||
                                           (name.size() > 1 && name.substr(1) == entry.first.substr(1))))
                return entry.first;
    return std::string();
}

std::string fat_key_of(const std::string &path)
{
    return lower(path.substr(path.rfind('/') + 1));
}

std::string ntfs_key(const RVFileDescriptor &file, const std::map<std::string, std::vector<uint8_t>> &truth)
{
    return truth.count(file.Name) ? file.Name : std::string();
}

// The files written to a folder, by file name.
std::map<std::string, std::vector<Bytes>> files_below(const std::string &folder)
{
    std::map<std::string, std::vector<Bytes>> out;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out[entry.path().filename().string()].push_back(rvtest::read_file(entry.path().string()));
    return out;
}

// What the check of a result saw.
struct Seen {
    std::set<std::string> found;   // keys of the files met
    std::set<std::string> damaged; // keys of those marked damaged (withheld from the copy)
    std::set<std::string> maybe;   // keys of those marked possibly overwritten
    std::string listing;           // every node, for the messages
};

// Every found file whose key truth knows: those marked damaged or possibly
// overwritten are collected, the others must read back as truth holds
// them. Then all of them are ticked and copied out: every damaged one
// counts as failed and none lands whole, every possibly overwritten one
// lands at its full size, every other lands byte for byte.
Seen check_marks_and_copies(RVDirTreeList &results, const std::map<std::string, Bytes> &truth, const KeyOf &key)
{
    Seen seen;
    std::vector<RVFileDescriptor *> damaged, maybe, sound;
    std::string &listing = seen.listing;
    for (const auto &tree : results)
        for (const auto &node : nodes_by_path(*tree))
            listing += tree->mName + "/" + node.first + (node.second->IsDeleted ? " deleted" : "") +
                       (node.second->IsWithheld() ? " damaged" : "") +
                       (node.second->Corrupted & RV_DAMAGE_MAYBE_OVERWRITTEN ? " maybe" : "") + "\n";
    SCOPED_TRACE(listing);
    for (const auto &tree : results)
        for (const auto &entry : tree->mFilMap) {
            RVFileDescriptor *file = entry.second.get();
            file->Selected = false;
            const std::string k = file->IsDirectory ? std::string() : key(*file, truth);
            if (k.empty())
                continue;
            seen.found.insert(k);
            file->Selected = true;
            if (file->IsWithheld()) {
                seen.damaged.insert(k);
                damaged.push_back(file);
            } else if (file->Corrupted & RV_DAMAGE_MAYBE_OVERWRITTEN) {
                seen.maybe.insert(k);
                maybe.push_back(file);
            } else {
                sound.push_back(file);
                EXPECT_EQ(contents(*file), truth.at(k)) << tree->mName << ": " << file->Name << " not marked damaged";
            }
        }
    rvtest::TempDir target;
    uint64_t failed = 0;
    EngineOutput output;
    CopyTreesTo(results, target.path(), &failed);
    EXPECT_EQ(failed, damaged.size());
    const std::map<std::string, std::vector<Bytes>> copies = files_below(target.path());
    for (const RVFileDescriptor *file : sound) {
        const auto it = copies.find(file->Name);
        bool same = false;
        if (it != copies.end())
            for (const Bytes &copy : it->second)
                same = same || copy == truth.at(key(*file, truth));
        EXPECT_TRUE(same) << file->Name << " not copied, or copied with other bytes";
    }
    for (const RVFileDescriptor *file : maybe) {
        const auto it = copies.find(file->Name);
        EXPECT_TRUE(it != copies.end() && it->second.front().size() == static_cast<size_t>(file->Size))
            << file->Name << " is only possibly overwritten but not copied";
    }
    for (const RVFileDescriptor *file : damaged) {
        const auto it = copies.find(file->Name);
        if (it == copies.end())
            continue;
        for (const Bytes &copy : it->second)
            EXPECT_NE(copy.size(), static_cast<size_t>(file->Size)) << file->Name << " is damaged but copied whole";
    }
    return seen;
}

// ---- FAT volumes changed with mtools ----

// The FSInfo hint that mtools starts its search for free clusters after:
// the cluster given (all bits set: from the start, first fit).
void set_next_free(const fatimg::Image &image, uint32_t last)
{
    const Bytes bytes = {static_cast<uint8_t>(last), static_cast<uint8_t>(last >> 8), static_cast<uint8_t>(last >> 16),
                         static_cast<uint8_t>(last >> 24)};
    patch_file(image.path, image.offset + 512 + 492, bytes);
}

const uint32_t FIRST_FIT = 0xFFFFFFFF;

// The cluster runs of a file as mshowfat lists them ("<3-8> <12>").
Runs cluster_runs(const fatimg::Image &image, const std::string &path)
{
    const std::string text = fatimg::mtools_output(image, "mshowfat", "'::" + path + "'");
    Runs runs;
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        const size_t end = text.find('>', at);
        const std::string run = text.substr(at + 1, end - at - 1);
        const size_t dash = run.find('-');
        const int64_t first = std::atoll(run.c_str());
        const int64_t last = dash == std::string::npos ? first : std::atoll(run.c_str() + dash + 1);
        runs.push_back(std::make_pair(first, last - first + 1));
    }
    return runs;
}

// Files written to a FAT volume, each with first-fit allocation unless a
// hint is given, remembered by key. Each file or folder is stamped two
// seconds after the one before (the step of FAT times), as one written
// after another: the order of the entries is known whatever the machine's
// speed.
struct FatWriter {
    explicit FatWriter(const fatimg::Image &volume) : image(volume) {}

    const fatimg::Image &image;
    std::map<std::string, Bytes> truth;
    bool ok = true;
    long long clock = 1704103200; // 2024-01-01 10:00:00 UTC
    long long step = 2;           // 0: every entry of one time, as cameras and copying tools write them

    void put(const std::string &path, size_t size, uint32_t seed, uint32_t after = FIRST_FIT)
    {
        put_bytes(path, rvtest::pattern_bytes(size, seed), after);
    }
    void put_bytes(const std::string &path, const Bytes &bytes, uint32_t after = FIRST_FIT)
    {
        set_next_free(image, after);
        ok = stamped([&] { return fatimg::put_file(image, path, bytes); }) == 0 && ok;
        truth[fat_key_of(path)] = bytes;
    }
    void folder(const std::string &path)
    {
        set_next_free(image, FIRST_FIT);
        ok = stamped([&] { return fatimg::mmd(image, path); }) == 0 && ok;
    }

private:
    int stamped(const std::function<int()> &write)
    {
        setenv("SOURCE_DATE_EPOCH", std::to_string(clock).c_str(), 1);
        const int rc = write();
        unsetenv("SOURCE_DATE_EPOCH");
        clock += step;
        return rc;
    }
};

// A disk whose table was zeroed holds a FAT32 volume on which files were
// deleted and newer files then written: a picture laid into three freed
// holes (its guessed run meets a live file after the first hole), a file
// whose first cluster, one whose middle and one whose tail a newer file
// holds. Those four are marked damaged; the deleted files nobody wrote over
// and every live file read back whole.
TEST(LostPartitionOverwritten, Fat32DeletedFilesUnderNewerOnes)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const std::string image = dir.file("disk.img");
    ASSERT_TRUE(make_mbr_disk(image, 64, "start=2048, size=100000, type=c"));
    const fatimg::Image volume = format_fat_volume(image, 32, 2048, 50000, "-s 1");
    ASSERT_TRUE(volume.ok);
    FatWriter w(volume);
    w.folder("/DIR");
    w.folder("/OLD");
    w.folder("/TMP");
    w.put("/DIR/KEEP1.BIN", 10000, 1);
    // The holes' files live in /TMP, whose entries go with its cluster.
    w.put("/TMP/H1.BIN", 8192, 2);
    w.put("/S1.BIN", 4096, 3);
    w.put("/TMP/H2.BIN", 8192, 4);
    w.put("/S2.BIN", 4096, 5);
    w.put("/TMP/H3.BIN", 8192, 6);
    w.put("/S3.BIN", 4096, 7);
    // A deleted file whose first cluster is a newer file's first is dropped
    // with the duplicate cluster: PAD takes that place, GONE1's first
    // cluster lies inside the newer file.
    w.put("/OLD/PAD.BIN", 1024, 16);
    w.put("/OLD/GONE1.BIN", 12000, 8);
    w.put("/OLD/GONE2.BIN", 9000, 9);
    w.put("/OLD/GONE3.BIN", 7000, 10);
    w.put("/DIR/KEEP2.BIN", 6000, 11);
    w.put("/OLD/GONE4.BIN", 5000, 12);
    w.put("/OLD/INTACT.BIN", 3000, 13);
    ASSERT_EQ(fatimg::mdeltree(volume, "/TMP"), 0);
    // Takes /TMP's cluster and its slot in the root.
    w.put("/FILL.BIN", 512, 14);
    w.put("/OLD/PIC.JPG", 24576, 15);
    ASSERT_TRUE(w.ok);
    const Runs pic = cluster_runs(volume, "/OLD/PIC.JPG");
    ASSERT_EQ(pic.size(), 3u) << "the picture fills the three holes";
    const Runs pad = cluster_runs(volume, "/OLD/PAD.BIN");
    const Runs gone1 = cluster_runs(volume, "/OLD/GONE1.BIN"), gone2 = cluster_runs(volume, "/OLD/GONE2.BIN"),
               gone4 = cluster_runs(volume, "/OLD/GONE4.BIN");
    ASSERT_TRUE(gone1.size() == 1 && gone2.size() == 1 && gone4.size() == 1);
    ASSERT_EQ(pad.size(), 1u);
    ASSERT_EQ(pad[0].first + pad[0].second, gone1[0].first);
    w.truth.erase(fat_key_of("PAD.BIN"));
    for (const char *path : {"/OLD/PAD.BIN", "/OLD/PIC.JPG", "/OLD/GONE1.BIN", "/OLD/GONE2.BIN", "/OLD/GONE3.BIN", "/OLD/GONE4.BIN",
                             "/OLD/INTACT.BIN"})
        ASSERT_EQ(fatimg::mdel(volume, path), 0) << path;
    // Newer files on the first cluster, the middle and the tail.
    w.put("/DIR/NEWER1.BIN", 2048, 20, static_cast<uint32_t>(pad[0].first - 1));
    w.put("/DIR/NEWER2.BIN", 1024, 21, static_cast<uint32_t>(gone2[0].first + 5));
    w.put("/DIR/NEWER3.BIN", 1024, 22, static_cast<uint32_t>(gone4[0].first + gone4[0].second - 3));
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(cluster_runs(volume, "/DIR/NEWER1.BIN"), (Runs{{pad[0].first, 4}}));
    set_next_free(volume, FIRST_FIT);
    patch_file(image, 446, Bytes(64, 0));

    const std::string before = rvtest::sha256_of(image);
    boost::shared_ptr<RVDisk> disk = open_disk(image);
    ASSERT_TRUE(disk);
    RVDirTreeList results;
    {
        EngineOutput output;
        ASSERT_EQ(ScanPartRecovery(results, disk.get()), SCAN_DONE);
    }
    ASSERT_EQ(tree_names(results), (std::vector<std::string>{"FAT32_0.0476837GB_文件", "FAT32_0.0476837GB_碎片"}));
    const Seen seen = check_marks_and_copies(results, w.truth, fat_key);
    EXPECT_EQ(seen.damaged, (std::set<std::string>{fat_key_of("PIC.JPG"), fat_key_of("GONE1.BIN"),
                                                   fat_key_of("GONE2.BIN"), fat_key_of("GONE4.BIN")}))
        << seen.listing;
    for (const char *name : {"KEEP1.BIN", "KEEP2.BIN", "S1.BIN", "S2.BIN", "S3.BIN", "FILL.BIN", "GONE3.BIN",
                             "INTACT.BIN", "NEWER1.BIN", "NEWER2.BIN", "NEWER3.BIN"})
        EXPECT_EQ(seen.found.count(fat_key_of(name)), 1u) << name;
    EXPECT_EQ(rvtest::sha256_of(image), before);
}

// How the format-recovery driver is handed the partition: as the program's
// partition list makes it with the file-system classes, or as a plain
// partition of the record.
enum class Handed { FileSystemClass, PlainPartition };

RVDirTreeList scan_unformat(RVPartition &partition, RVDisk *disk, Handed handed)
{
    RVDirTreeList results;
    EngineOutput output;
    if (handed == Handed::FileSystemClass) {
        EXPECT_EQ(ScanUnformat(results, &partition, disk), SCAN_DONE);
    } else {
        RVPartition plain(partition.mpPart, disk);
        EXPECT_EQ(ScanUnformat(results, &plain, disk), SCAN_DONE);
        plain.mpPart = nullptr; // borrowed
    }
    return results;
}

// A FAT32 volume formatted again with the same geometry, then given new
// files: one over the first old files' clusters, one over the middle of
// another. The old folders come back from their directory clusters; the
// three old files under new data are marked damaged, the others read back
// whole.
TEST(UnformatOverwritten, Fat32ReformattedThenWritten)
{
    REQUIRE_FAT_TOOLS();
    for (const Handed handed : {Handed::FileSystemClass, Handed::PlainPartition}) {
        SCOPED_TRACE(handed == Handed::FileSystemClass ? "FAT partition" : "plain partition");
        rvtest::TempDir dir;
        fatimg::Image image = fatimg::make_image(dir.file("fat.img"), 64, 32, "-s 1");
        ASSERT_TRUE(image.ok);
        FatWriter w(image);
        // Written in the root first and moved after, so that their clusters
        // lie before the folders'.
        w.put("/ZA0.BIN", 3000, 1);
        w.put("/ZA1.BIN", 4000, 2);
        w.put("/ZA2.BIN", 5000, 3);
        w.folder("/DOCS");
        w.folder("/PICS");
        w.folder("/DOCS/SUB");
        w.put("/DOCS/ZB0.BIN", 6000, 4);
        w.put("/PICS/ZB1.BIN", 7000, 5);
        w.put("/DOCS/SUB/ZB2.BIN", 8000, 6);
        w.put("/PICS/ZB3.BIN", 9000, 7);
        ASSERT_TRUE(w.ok);
        fatimg::mtools_output(image, "mmove", "::/ZA0.BIN ::/DOCS/ZA0.BIN");
        fatimg::mtools_output(image, "mmove", "::/ZA1.BIN ::/PICS/ZA1.BIN");
        fatimg::mtools_output(image, "mmove", "::/ZA2.BIN ::/DOCS/SUB/ZA2.BIN");
        const Runs a0 = cluster_runs(image, "/DOCS/ZA0.BIN"), a1 = cluster_runs(image, "/PICS/ZA1.BIN"),
                   b1 = cluster_runs(image, "/PICS/ZB1.BIN");
        ASSERT_TRUE(a0.size() == 1 && a1.size() == 1 && b1.size() == 1);
        ASSERT_EQ(rvtest::run("mkfs.vfat -F 32 -s 1 '" + image.path + "'"), 0);
        // From the first data cluster on: all of A0 and the start of A1.
        w.put("/NEW1.BIN", static_cast<size_t>(a0[0].second + 2) * 512, 20);
        w.put("/NEW2.BIN", 1024, 21, static_cast<uint32_t>(b1[0].first + 4));
        ASSERT_TRUE(w.ok);
        ASSERT_EQ(cluster_runs(image, "/NEW1.BIN").front().first, a0[0].first);

        const std::string before = rvtest::sha256_of(image.path);
        fatimg::Volume volume = fatimg::open_volume(image);
        ASSERT_TRUE(volume.partition);
        RVDirTreeList results = scan_unformat(*volume.partition, volume.disk.get(), handed);
        ASSERT_EQ(tree_names(results), (std::vector<std::string>{"扫描到的文件", "NTFS扫描到的文件", "1# FAT/丢失的文件",
                                                                 "1# FAT/文件碎片"}));
        std::map<std::string, Bytes> old = w.truth;
        old.erase(fat_key_of("NEW1.BIN"));
        old.erase(fat_key_of("NEW2.BIN"));
        const Seen seen = check_marks_and_copies(results, old, fat_key);
        EXPECT_EQ(seen.damaged, (std::set<std::string>{fat_key_of("ZA0.BIN"), fat_key_of("ZA1.BIN"), fat_key_of("ZB1.BIN")}))
            << seen.listing;
        std::set<std::string> all;
        for (const auto &file : old)
            all.insert(file.first);
        EXPECT_EQ(seen.found, all) << seen.listing;
        EXPECT_EQ(rvtest::sha256_of(image.path), before);
    }
}

// A file written by mcopy with the given write (and creation) time.
bool put_dated(const fatimg::Image &image, const std::string &path, const Bytes &bytes, const std::string &when)
{
    const std::string scratch = image.path + ".dated";
    rvtest::write_file(scratch, bytes);
    const bool ok = rvtest::run("touch -d '" + when + "' '" + scratch + "'") == 0 &&
                    fatimg::mtools_output(image, "mcopy", "-m '" + scratch + "' '::" + path + "' && echo ok") == "ok";
    std::remove(scratch.c_str());
    return ok;
}

// The found file whose key is key, or null.
RVFileDescriptor *found_file(const RVDirTreeList &results, const std::map<std::string, Bytes> &truth,
                             const std::string &key)
{
    for (const auto &tree : results)
        for (const auto &entry : tree->mFilMap)
            if (entry.second && !entry.second->IsDirectory && fat_key(*entry.second, truth) == key)
                return entry.second.get();
    return nullptr;
}

// The ways a FAT volume is scanned for deleted files.
enum class FatMode { Undelete, Recbin, LostPartition, Unformat };

const char *mode_name(FatMode mode)
{
    return mode == FatMode::Undelete        ? "undelete"
           : mode == FatMode::Recbin        ? "recycle bin"
           : mode == FatMode::LostPartition ? "lost partition"
                                            : "format recovery";
}

// A FAT16 volume with its table: three 16 KiB files, each followed by a
// small one, were deleted (all in the recycle folder); a picture then took
// their three holes (and what lies after the last small file when it is
// larger than the holes) and was deleted in turn. Beside it, a copy with
// the table zeroed and one formatted again.
struct HolesVolume {
    fatimg::Image image;
    std::string lost, formatted;
    std::map<std::string, Bytes> old; // the three old files
    Bytes picture;
    Runs pictureRuns;
};

// The old files and their neighbours are written at oldWhen, the picture at
// pictureWhen (mcopy -m gives an entry the same write and creation time).
void make_holes_volume(const rvtest::TempDir &dir, size_t pictureBytes, const std::string &oldWhen,
                       const std::string &pictureWhen, HolesVolume &v)
{
    v.image = fatimg::make_image(dir.file("fat16.img"), 17, 16, "-s 4", true);
    ASSERT_TRUE(v.image.ok);
    ASSERT_EQ(fatimg::mmd(v.image, "/RECYCLER"), 0);
    ASSERT_EQ(fatimg::mmd(v.image, "/RECYCLER/OLD"), 0);
    ASSERT_EQ(fatimg::mmd(v.image, "/RECYCLER/NEW"), 0);
    for (const char *name : {"OLDA", "OLDB", "OLDC"}) {
        const Bytes bytes = rvtest::pattern_bytes(16384, static_cast<uint32_t>(name[3]));
        v.old[fat_key_of(std::string(name) + ".BIN")] = bytes;
        ASSERT_TRUE(put_dated(v.image, "/RECYCLER/OLD/" + std::string(name) + ".BIN", bytes, oldWhen));
        ASSERT_TRUE(put_dated(v.image, "/RECYCLER/OLD/SEP" + std::string(1, name[3]) + ".BIN",
                              rvtest::pattern_bytes(2048, 7), oldWhen));
    }
    for (const char *name : {"/RECYCLER/OLD/OLDA.BIN", "/RECYCLER/OLD/OLDB.BIN", "/RECYCLER/OLD/OLDC.BIN"})
        ASSERT_EQ(fatimg::mdel(v.image, name), 0);
    v.picture = rvtest::pattern_bytes(pictureBytes, 99);
    v.picture[0] = 0xFF, v.picture[1] = 0xD8, v.picture[2] = 0xFF, v.picture[3] = 0xE0;
    v.picture[v.picture.size() - 2] = 0xFF, v.picture[v.picture.size() - 1] = 0xD9;
    ASSERT_TRUE(put_dated(v.image, "/RECYCLER/NEW/PICTURE.JPG", v.picture, pictureWhen));
    v.pictureRuns = cluster_runs(v.image, "/RECYCLER/NEW/PICTURE.JPG");
    ASSERT_GE(v.pictureRuns.size(), 3u) << "the picture fills the three holes";
    ASSERT_EQ(fatimg::mdel(v.image, "/RECYCLER/NEW/PICTURE.JPG"), 0);

    v.lost = dir.file("lost.img");
    v.formatted = dir.file("formatted.img");
    ASSERT_EQ(rvtest::run("cp '" + v.image.path + "' '" + v.lost + "' && cp '" + v.image.path + "' '" + v.formatted + "'"), 0);
    patch_file(v.lost, 446, Bytes(64, 0));
    ASSERT_EQ(rvtest::run("mkfs.vfat -F 16 -s 4 --offset=2048 '" + v.formatted + "' 16384 >/dev/null"), 0);
}

// A scan of v's image (or its lost or formatted copy) in one mode, with
// what its results read through kept open.
struct HolesScan {
    std::string path, before; // the image scanned and its hash
    boost::shared_ptr<RVDisk> disk;
    fatimg::Volume volume;
    RVDirTreeList results;
};

void scan_holes_volume(const HolesVolume &v, FatMode mode, HolesScan &scan)
{
    scan.path = mode == FatMode::LostPartition ? v.lost : mode == FatMode::Unformat ? v.formatted : v.image.path;
    scan.before = rvtest::sha256_of(scan.path);
    EngineOutput output;
    if (mode == FatMode::LostPartition) {
        scan.disk = open_disk(scan.path);
        ASSERT_TRUE(scan.disk);
        ASSERT_EQ(ScanPartRecovery(scan.results, scan.disk.get()), SCAN_DONE);
        return;
    }
    fatimg::Image copy = v.image;
    copy.path = scan.path;
    scan.volume = fatimg::open_volume(copy);
    ASSERT_TRUE(scan.volume.partition);
    RVFATPartition &partition = *scan.volume.partition;
    const int done = mode == FatMode::Undelete ? ScanDeletedFileRecord(scan.results, partition, scan.volume.disk.get())
                     : mode == FatMode::Recbin ? ScanRecbin(scan.results, {scan.volume.partition})
                                               : ScanUnformat(scan.results, &partition, scan.volume.disk.get());
    ASSERT_EQ(done, SCAN_DONE);
}

// Scans v in each mode and hands each scan to check; the image is never
// written.
void each_scan(const HolesVolume &v, std::initializer_list<FatMode> modes, const std::function<void(HolesScan &)> &check)
{
    for (const FatMode mode : modes) {
        SCOPED_TRACE(mode_name(mode));
        HolesScan scan;
        scan_holes_volume(v, mode, scan);
        if (testing::Test::HasFatalFailure())
            return;
        check(scan);
        EXPECT_EQ(rvtest::sha256_of(scan.path), scan.before);
    }
}

std::set<std::string> keys_of(const std::map<std::string, Bytes> &files)
{
    std::set<std::string> keys;
    for (const auto &file : files)
        keys.insert(file.first);
    return keys;
}

// The picture, written later than the three old files, filled their holes:
// every mode lists the three old files marked damaged, none copied; the
// picture is not marked for the old files' sake, and its first run, the
// first hole, reads back as it was written.
TEST(DeletedOverDeleted, Fat16PictureInTheHolesOfThreeFiles)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    HolesVolume v;
    make_holes_volume(dir, 3 * 16384, "2024-01-01 10:00:00", "2024-03-01 10:00:00", v);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(v.pictureRuns.size(), 3u) << "the picture fills the three holes";
    std::map<std::string, Bytes> all = v.old;
    all[fat_key_of("PICTURE.JPG")] = v.picture;
    const std::set<std::string> oldKeys = keys_of(v.old);

    each_scan(v, {FatMode::Undelete, FatMode::Recbin, FatMode::LostPartition, FatMode::Unformat}, [&](HolesScan &scan) {
        RVFileDescriptor *found = found_file(scan.results, all, fat_key_of("PICTURE.JPG"));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->Corrupted & RV_DAMAGE_OVERWRITTEN, 0);
        const Bytes head = contents(*found);
        ASSERT_GE(head.size(), 16384u);
        EXPECT_TRUE(std::equal(v.picture.begin(), v.picture.begin() + 16384, head.begin()));

        const Seen seen = check_marks_and_copies(scan.results, v.old, fat_key);
        EXPECT_EQ(seen.found, oldKeys) << seen.listing;
        EXPECT_EQ(seen.damaged, oldKeys) << seen.listing;
    });
}

// One copy of everything within the same two seconds: a 64 KiB picture took
// the three holes and the space after the last small file. Nothing tells
// whether the picture or an old file was written last: the old file under
// the picture's first run and the picture itself are marked damaged, none
// copied; the two under its guessed rest (the picture's bytes are no JPEG
// its check could follow) are only possibly overwritten: copied, and marked
// so.
TEST(DeletedOverDeleted, Fat16EntriesOfOneTimeOverOneAnother)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const std::string when = "2024-01-01 10:00:00";
    HolesVolume v;
    make_holes_volume(dir, 4 * 16384, when, when, v);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(v.pictureRuns.size(), 4u) << "the picture goes on after the three holes";
    std::map<std::string, Bytes> all = v.old;
    all[fat_key_of("PICTURE.JPG")] = v.picture;

    each_scan(v, {FatMode::Undelete, FatMode::LostPartition}, [&](HolesScan &scan) {
        const Seen seen = check_marks_and_copies(scan.results, all, fat_key);
        EXPECT_EQ(seen.found, keys_of(all)) << seen.listing;
        EXPECT_EQ(seen.damaged, (std::set<std::string>{fat_key_of("OLDA.BIN"), fat_key_of("PICTURE.JPG")}))
            << seen.listing;
        EXPECT_EQ(seen.maybe, (std::set<std::string>{fat_key_of("OLDB.BIN"), fat_key_of("OLDC.BIN")})) << seen.listing;
    });
}

// A FAT16 volume as a camera leaves it: two earlier files (ALPHA, BRAVO)
// were deleted and a fragmented JPEG (made by cjpeg) took their holes and
// went on after the live files; then the JPEG, a folder of two pictures
// and a text file were deleted. The JPEG's chain is gone: its first run is
// known, its rest is guessed through the free clusters after it: BRAVO's
// hole, then the folder, its pictures and the text file. Its JPEG check
// fails where the first picture's SOI stands in its scan: the three intact
// files are copied byte for byte, with one time for every entry as with
// times apart. ALPHA (under the JPEG's first run) and, with times apart,
// BRAVO are withheld; with one time BRAVO is only possibly overwritten:
// copied, and marked so. The JPEG is never copied as whole.
TEST(DeletedOverDeleted, Fat16JpegGuessStopsWhereItsCheckFails)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const Bytes jpeg = make_jpeg(dir.path(), 416, 320, 5);
    const Bytes xray = make_jpeg(dir.path(), 96, 64, 6), yankee = make_jpeg(dir.path(), 96, 64, 7);
    if (jpeg.empty() || xray.empty() || yankee.empty())
        GTEST_SKIP() << "cjpeg not available";
    ASSERT_LT(jpeg.size(), 64u * 1024);
    std::string text;
    while (text.size() < 5000)
        text += "Day " + std::to_string(text.size() / 40) + ": walked along the river, then back.\n";
    const std::set<std::string> intact = {fat_key_of("XRAY.JPG"), fat_key_of("YANKEE.JPG"), fat_key_of("NOTES.TXT")};

    for (const long long step : {0LL, 2LL}) {
        SCOPED_TRACE(step == 0 ? "entries of one time" : "entries two seconds apart");
        rvtest::TempDir work;
        HolesVolume v;
        v.image = fatimg::make_image(work.file("fat16.img"), 17, 16, "-s 4", true);
        ASSERT_TRUE(v.image.ok);
        FatWriter w(v.image);
        w.step = step;
        w.folder("/OLD");
        w.folder("/DCIM");
        w.put("/OLD/ALPHA.BIN", 16384, 1);
        w.put("/SEPA.BIN", 2048, 2);
        w.put("/OLD/BRAVO.BIN", 16384, 3);
        w.put("/SEPB.BIN", 2048, 4);
        w.folder("/TRIP");
        w.put_bytes("/TRIP/XRAY.JPG", xray);
        w.put_bytes("/TRIP/YANKEE.JPG", yankee);
        w.put_bytes("/NOTES.TXT", Bytes(text.begin(), text.end()));
        w.put("/SEPC.BIN", 2048, 7);
        ASSERT_EQ(fatimg::mdel(v.image, "/OLD/ALPHA.BIN"), 0);
        ASSERT_EQ(fatimg::mdel(v.image, "/OLD/BRAVO.BIN"), 0);
        w.put_bytes("/DCIM/PHOTO.JPG", jpeg);
        ASSERT_TRUE(w.ok);
        const Runs photo = cluster_runs(v.image, "/DCIM/PHOTO.JPG");
        ASSERT_EQ(photo.size(), 3u) << "the JPEG fills the two holes and goes on after SEPC";
        const Runs notes = cluster_runs(v.image, "/NOTES.TXT");
        ASSERT_EQ(notes.size(), 1u);
        // Free once all is deleted: BRAVO's hole, the folder, its pictures
        // and the text file, SEPB passed over.
        const int64_t upToNotes = notes[0].first + notes[0].second - photo[1].first - 1;
        const int64_t guessed = (static_cast<int64_t>(jpeg.size()) - 16384 + 2047) / 2048;
        ASSERT_GE(guessed, upToNotes) << "the JPEG's guessed rest reaches past the text file";
        ASSERT_LT(notes[0].first, photo[2].first);
        ASSERT_EQ(fatimg::mdel(v.image, "/DCIM/PHOTO.JPG"), 0);
        ASSERT_EQ(fatimg::mdel(v.image, "/NOTES.TXT"), 0);
        ASSERT_EQ(fatimg::mdeltree(v.image, "/TRIP"), 0);
        v.lost = work.file("lost.img");
        ASSERT_EQ(rvtest::run("cp '" + v.image.path + "' '" + v.lost + "'"), 0);
        patch_file(v.lost, 446, Bytes(64, 0));
        std::map<std::string, Bytes> truth = w.truth;
        for (const char *other : {"SEPA.BIN", "SEPB.BIN", "SEPC.BIN", "PHOTO.JPG"})
            truth.erase(fat_key_of(other));
        each_scan(v, {FatMode::Undelete, FatMode::LostPartition}, [&](HolesScan &scan) {
            const Seen seen = check_marks_and_copies(scan.results, truth, fat_key);
            EXPECT_EQ(seen.found, keys_of(truth)) << seen.listing;
            std::set<std::string> sound;
            for (const std::string &key : seen.found)
                if (seen.damaged.count(key) == 0 && seen.maybe.count(key) == 0)
                    sound.insert(key);
            EXPECT_EQ(sound, intact) << seen.listing;
            if (step == 0) {
                EXPECT_EQ(seen.damaged, std::set<std::string>{fat_key_of("ALPHA.BIN")}) << seen.listing;
                EXPECT_EQ(seen.maybe, std::set<std::string>{fat_key_of("BRAVO.BIN")}) << seen.listing;
            } else {
                EXPECT_EQ(seen.damaged, (std::set<std::string>{fat_key_of("ALPHA.BIN"), fat_key_of("BRAVO.BIN")}))
                    << seen.listing;
                EXPECT_TRUE(seen.maybe.empty()) << seen.listing;
            }

            // The JPEG alone: withheld, or kept as the part that is there
            // and told incomplete.
            std::map<std::string, Bytes> photoOnly = {{fat_key_of("PHOTO.JPG"), jpeg}};
            RVFileDescriptor *found = found_file(scan.results, photoOnly, fat_key_of("PHOTO.JPG"));
            ASSERT_NE(found, nullptr) << seen.listing;
            for (const auto &tree : scan.results)
                tree->SetAllSelected(false);
            found->Selected = true;
            rvtest::TempDir target;
            RVCopyCounts counts;
            {
                EngineOutput output;
                CopyTreesTo(scan.results, target.path(), counts);
            }
            EXPECT_EQ(counts.whole, 0u);
            ASSERT_EQ(counts.problems.size(), 1u);
            EXPECT_EQ(counts.problems[0].incomplete, !found->IsWithheld());
        });
    }
}

// A FAT32 volume of one time, as a camera writes it: three files deleted
// from between live ones left their holes, a dozen pictures (made by
// cjpeg) were then written first fit into the holes and deleted in turn.
// A picture whose first cluster lies inside a deleted file's extent, and is
// no other entry's first cluster, was written after that file was deleted:
// it is offered, whole where it lies in one run, else up to the live file
// its run meets, and that copy is told incomplete. The picture on a hole's
// first cluster and the deleted files are withheld.
TEST(DeletedOverDeleted, Fat32PicturesOfOneTimeInTheHolesOfDeletedFiles)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    std::vector<Bytes> pictures;
    for (uint32_t i = 0; i < 12; i++) {
        pictures.push_back(make_jpeg(dir.path(), 48 + 16 * (i % 4), 40 + 8 * (i % 3), 30 + i));
        if (pictures.back().empty())
            GTEST_SKIP() << "cjpeg not available";
    }
    HolesVolume v;
    v.image = fatimg::make_image(dir.file("fat32.img"), 40, 32, "-s 1");
    ASSERT_TRUE(v.image.ok);
    FatWriter w(v.image);
    w.step = 0;
    w.folder("/OLD");
    w.folder("/DCIM");
    std::set<int64_t> holeFirsts;
    std::set<std::string> gone;
    for (int i = 1; i <= 3; i++) {
        const std::string n = std::to_string(i);
        w.put("/OLD/GONE" + n + ".BIN", 9216 + 1024 * static_cast<size_t>(i), 40 + i);
        w.put("/LIVE" + n + ".BIN", 1024, 50 + i);
        const Runs runs = cluster_runs(v.image, "/OLD/GONE" + n + ".BIN");
        ASSERT_EQ(runs.size(), 1u);
        holeFirsts.insert(runs[0].first);
        gone.insert(fat_key_of("GONE" + n + ".BIN"));
    }
    for (int i = 1; i <= 3; i++)
        ASSERT_EQ(fatimg::mdel(v.image, "/OLD/GONE" + std::to_string(i) + ".BIN"), 0);
    // Each picture: withheld, or the clusters of its first run offered.
    std::map<std::string, Bytes> truth;
    std::map<std::string, size_t> offered;
    std::set<std::string> withheld;
    for (size_t i = 0; i < pictures.size(); i++) {
        const std::string name = "PIC" + std::to_string(10 + i) + ".JPG";
        w.put_bytes("/DCIM/" + name, pictures[i]);
        const Runs runs = cluster_runs(v.image, "/DCIM/" + name);
        ASSERT_FALSE(runs.empty()) << name;
        const std::string key = fat_key_of(name);
        truth[key] = pictures[i];
        if (holeFirsts.count(runs[0].first))
            withheld.insert(key);
        else
            offered[key] = std::min<size_t>(pictures[i].size(), static_cast<size_t>(runs[0].second) * 512);
    }
    ASSERT_TRUE(w.ok);
    size_t cut = 0;
    for (const auto &o : offered)
        cut += o.second < truth[o.first].size() ? 1 : 0;
    ASSERT_GE(withheld.size(), 1u) << "a picture on a hole's first cluster";
    ASSERT_GE(cut, 1u) << "a picture runs from one hole into the next";
    ASSERT_GE(offered.size() - cut, 3u);
    for (size_t i = 0; i < pictures.size(); i++)
        ASSERT_EQ(fatimg::mdel(v.image, "/DCIM/PIC" + std::to_string(10 + i) + ".JPG"), 0);

    each_scan(v, {FatMode::Undelete}, [&](HolesScan &scan) {
        for (const auto &tree : scan.results)
            tree->SetAllSelected(false);
        std::map<std::string, Bytes> all = truth;
        for (const std::string &key : gone)
            all[key] = Bytes();
        for (const std::string &key : gone) {
            RVFileDescriptor *found = found_file(scan.results, all, key);
            ASSERT_NE(found, nullptr) << key;
            EXPECT_TRUE(found->Corrupted & RV_DAMAGE_OVERWRITTEN) << key;
        }
        for (const std::string &key : withheld) {
            RVFileDescriptor *found = found_file(scan.results, all, key);
            ASSERT_NE(found, nullptr) << key;
            EXPECT_TRUE(found->IsWithheld()) << key;
            found->Selected = true;
        }
        for (const auto &o : offered) {
            RVFileDescriptor *found = found_file(scan.results, all, o.first);
            ASSERT_NE(found, nullptr) << o.first;
            EXPECT_EQ(found->Corrupted, 0) << o.first;
            EXPECT_EQ(contents(*found), Bytes(truth[o.first].begin(), truth[o.first].begin() + o.second)) << o.first;
            found->Selected = true;
        }
        rvtest::TempDir target;
        RVCopyCounts counts;
        {
            EngineOutput output;
            CopyTreesTo(scan.results, target.path(), counts);
        }
        EXPECT_EQ(counts.whole, offered.size() - cut);
        EXPECT_EQ(counts.incomplete, cut);
        EXPECT_EQ(counts.failed, withheld.size());
        const std::map<std::string, std::vector<Bytes>> copies = files_below(target.path());
        size_t same = 0;
        for (const auto &copy : copies)
            for (const auto &o : offered)
                same += copy.second.front() == Bytes(truth[o.first].begin(), truth[o.first].begin() + o.second) ? 1 : 0;
        EXPECT_EQ(same, offered.size());
    });
}

// ---- NTFS volumes changed through libntfs-3g ----

bool runs_meet(const Runs &a, const Runs &b)
{
    for (const auto &x : a)
        for (const auto &y : b)
            if (x.first >= 0 && y.first >= 0 && x.first < y.first + y.second && y.first < x.first + x.second)
                return true;
    return false;
}

// An NTFS volume with 26 files, quick-formatted again with mkntfs and given
// new files that take clusters of old ones. The records behind the new MFT
// give the old files: exactly those whose bytes the new volume has written
// over are marked damaged, the others read back whole.
TEST(UnformatOverwritten, NtfsQuickFormattedThenWritten)
{
    if (!rvtest::have_tool("mkntfs"))
        GTEST_SKIP() << "mkntfs is not installed";
    for (const Handed handed : {Handed::FileSystemClass, Handed::PlainPartition}) {
        SCOPED_TRACE(handed == Handed::FileSystemClass ? "NTFS partition" : "plain partition");
        rvtest::TempDir dir;
        const std::string path = dir.file("ntfs.img");
        std::vector<std::pair<std::string, Bytes>> files;
        std::map<std::string, Bytes> truth;
        for (int i = 0; i < 26; i++) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            files.push_back(std::make_pair((i % 2 ? "/docs/" : "/pics/") + name, rvtest::pattern_bytes(9000 + 1500 * i, 100 + i)));
            truth[name] = files.back().second;
        }
        ASSERT_TRUE(make_ntfs_volume(path, 64ull << 20, files, {}));
        std::map<std::string, Runs> old;
        {
            rvtest::NtfsEditor editor(path);
            ASSERT_TRUE(editor.ok());
            for (const auto &file : files)
                old[file.first.substr(file.first.rfind('/') + 1)] = editor.Runs(file.first);
        }
        ASSERT_EQ(rvtest::run("mkntfs -Q -F -c 4096 '" + path + "'"), 0);
        {
            rvtest::NtfsEditor editor(path);
            ASSERT_TRUE(editor.ok());
            ASSERT_GE(editor.WriteFile("/new1.bin", rvtest::pattern_bytes(60000, 7)), 0);
            ASSERT_GE(editor.WriteFile("/new2.bin", rvtest::pattern_bytes(90000, 8)), 0);
            ASSERT_GE(editor.MakeFolder("/nd"), 0);
            ASSERT_GE(editor.WriteFile("/nd/new3.bin", rvtest::pattern_bytes(30000, 9)), 0);
        }
        // Overwritten: the bytes at an old file's clusters are no longer its own.
        std::set<std::string> overwritten;
        for (const auto &file : old) {
            Bytes now;
            for (const auto &run : file.second) {
                const Bytes piece = fattest::read_range(path, static_cast<uint64_t>(run.first) * 4096,
                                                        static_cast<size_t>(run.second) * 4096);
                now.insert(now.end(), piece.begin(), piece.end());
            }
            now.resize(std::min(now.size(), truth[file.first].size()));
            if (now != truth[file.first])
                overwritten.insert(file.first);
        }
        ASSERT_GE(overwritten.size(), 3u);

        const std::string before = rvtest::sha256_of(path);
        ntfstest::OpenedVolume volume = ntfstest::open_volume(path);
        ASSERT_TRUE(volume.partition);
        RVDirTreeList results = scan_unformat(*volume.partition, volume.disk.get(), handed);
        ASSERT_EQ(tree_names(results), std::vector<std::string>{"扫描到的文件"});
        const Seen seen = check_marks_and_copies(results, truth, ntfs_key);
        std::set<std::string> expected;
        for (const std::string &name : overwritten)
            if (seen.found.count(name))
                expected.insert(name);
        EXPECT_EQ(seen.damaged, expected) << seen.listing;
        EXPECT_GE(seen.found.size(), 20u);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(rvtest::sha256_of(path), before);
    }
}

// A disk whose table was zeroed holds an NTFS volume whose deleted files
// newer files partly took: exactly the deleted files whose clusters live
// files hold are marked damaged; the others, deleted or live, read back.
TEST(LostPartitionOverwritten, NtfsDeletedFilesUnderNewerOnes)
{
    if (!rvtest::have_tool("mkntfs") || !rvtest::have_tool("sfdisk"))
        GTEST_SKIP() << "mkntfs or sfdisk is not installed";
    rvtest::TempDir dir;
    const std::string volumePath = dir.file("ntfs.img"), image = dir.file("disk.img");
    ASSERT_TRUE(ntfstest::make_volume(volumePath, 24ull << 20));
    std::map<std::string, Bytes> truth;
    auto write = [&truth](rvtest::NtfsEditor &editor, const std::string &path, size_t size, uint32_t seed) {
        truth[path.substr(path.rfind('/') + 1)] = rvtest::pattern_bytes(size, seed);
        return editor.WriteFile(path, truth[path.substr(path.rfind('/') + 1)]) >= 0;
    };
    const std::vector<std::string> deleted = {"/OLD/GONE1.BIN", "/OLD/GONE2.BIN", "/OLD/PIC.JPG", "/OLD/GONE3.BIN"};
    const std::vector<std::string> live = {"/DIR/KEEP1.BIN", "/S1.BIN", "/DIR/KEEP2.BIN", "/DIR/NEWER1.BIN",
                                           "/DIR/NEWER2.BIN"};
    std::map<std::string, Runs> runs;
    std::map<std::string, int64_t> records;
    {
        rvtest::NtfsEditor editor(volumePath);
        ASSERT_TRUE(editor.ok());
        ASSERT_GE(editor.MakeFolder("/DIR"), 0);
        ASSERT_GE(editor.MakeFolder("/OLD"), 0);
        ASSERT_TRUE(write(editor, "/DIR/KEEP1.BIN", 20000, 1));
        ASSERT_TRUE(write(editor, "/OLD/GONE1.BIN", 40000, 2));
        ASSERT_TRUE(write(editor, "/S1.BIN", 8192, 3));
        ASSERT_TRUE(write(editor, "/OLD/GONE2.BIN", 30000, 4));
        ASSERT_TRUE(write(editor, "/DIR/KEEP2.BIN", 10000, 5));
        ASSERT_TRUE(write(editor, "/OLD/PIC.JPG", 49152, 6));
        ASSERT_TRUE(write(editor, "/OLD/GONE3.BIN", 20000, 7));
    }
    {
        rvtest::NtfsEditor editor(volumePath);
        for (const std::string &path : deleted) {
            runs[path] = editor.Runs(path);
            records[path] = editor.RecordOf(path);
            ASSERT_TRUE(editor.Delete(path)) << path;
        }
    }
    {
        rvtest::NtfsEditor editor(volumePath);
        ASSERT_TRUE(write(editor, "/DIR/NEWER1.BIN", 8192, 8));
        ASSERT_TRUE(write(editor, "/DIR/NEWER2.BIN", 30000, 9));
        for (const std::string &path : live) {
            runs[path] = editor.Runs(path);
            records[path] = editor.RecordOf(path);
        }
    }
    // A deleted file whose record a newer file took is gone for good.
    std::set<std::string> offered;
    for (const auto &file : truth)
        offered.insert(file.first);
    for (const std::string &path : deleted)
        for (const std::string &other : live)
            if (records[path] == records[other])
                offered.erase(path.substr(path.rfind('/') + 1));
    std::set<std::string> expected;
    for (const std::string &path : deleted)
        for (const std::string &other : live)
            if (offered.count(path.substr(path.rfind('/') + 1)) && runs_meet(runs[path], runs[other]))
                expected.insert(path.substr(path.rfind('/') + 1));
    ASSERT_FALSE(expected.empty()) << "the newer files took no deleted file's clusters";
    ASSERT_LT(expected.size(), deleted.size());

    ASSERT_TRUE(make_mbr_disk(image, 40, "start=2048, size=49152, type=7"));
    ASSERT_TRUE(copy_into(volumePath, image, 2048));
    patch_file(image, 446, Bytes(64, 0));
    const std::string before = rvtest::sha256_of(image);
    boost::shared_ptr<RVDisk> disk = open_disk(image);
    ASSERT_TRUE(disk);
    RVDirTreeList results;
    {
        EngineOutput output;
        ASSERT_EQ(ScanPartRecovery(results, disk.get()), SCAN_DONE);
    }
    ASSERT_EQ(tree_names(results), std::vector<std::string>{"NTFS_0.0234375GB_文件"});
    const Seen seen = check_marks_and_copies(results, truth, ntfs_key);
    EXPECT_EQ(seen.damaged, expected) << seen.listing;
    EXPECT_EQ(seen.found, offered) << seen.listing;
    EXPECT_EQ(rvtest::sha256_of(image), before);
}

} // namespace
