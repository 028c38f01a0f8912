// Copy-out of found files from page-cached FAT32 images, beside `cp -r` of the
// same files laid out as real files on the target's file system, in one run:
//  - small: 30,000 files of 1-5 KiB in 300 folders (RV_BENCH_SMALL_FILES to
//    change the count);
//  - large: four files of 96 MiB each (RV_BENCH_LARGE_MIB for their size).
// The images (320 MiB at least: FAT32 needs 65,525 clusters) are written byte
// by byte over a fresh mkfs.vfat volume (4 KiB
// clusters, 8.3 names). Each timed run scans the image with the undelete scan
// (not timed for the copy figures), ticks every found file and copies them
// with CopyTreesTo to a fresh folder beside a fresh `cp -r` target; outputs
// are removed between runs, untimed, and the order of the two alternates.
// The time column is our copy's (the whole job's for BM_SmallWholeJob).
// Counters: ours/cp (seconds, lower is better), files/s and MB/s of both.
// BM_SmallFilesBesideSafeLoop times the copy of the small files beside a
// loop that does only what a safe copy must: each folder made and opened
// once relative to the one above, and per file its bytes read through the
// same disk, a temporary name opened with O_EXCL | O_NOFOLLOW, the bytes
// written, the name renamed without replace, one check of the folder
// (counters ours_vs_loop, loop_s, ...). ours_vs_<other>_median is the
// median of the iterations' own ratios.
// BM_SmallWholeJob times the scan and the copy beside a plain read of the
// files' bytes through the same disk followed by cp. BM_SmallMemory tells the
// peak memory (maxrss) the undelete and the copy add, per found file; it runs
// first, before anything else could raise the peak.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/RVError.h"
#include "bench/bench_support.h"
#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVTargetPath.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"
#include "tests/support/driver_support.h"

namespace {

using rvbench::Ranges;

const uint64_t kMiB = 1 << 20;
const uint32_t kCluster = 4096;

std::string g_dir;

uint64_t env_count(const char *name, uint64_t fallback)
{
    const char *v = getenv(name);
    return v != nullptr && atoll(v) > 0 ? static_cast<uint64_t>(atoll(v)) : fallback;
}

double seconds_of(const std::chrono::steady_clock::time_point &start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void put16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v), p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char *p, uint32_t v)
{
    put16(p, v), put16(p + 2, v >> 16);
}

uint32_t get16(const unsigned char *p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}

uint32_t get32(const unsigned char *p)
{
    return get16(p) | get16(p + 2) << 16;
}

// One 8.3 directory entry; name11 is the padded 11-byte name.
void dir_entry(unsigned char *p, const char *name11, uint8_t attr, uint32_t cluster, uint32_t size)
{
    memcpy(p, name11, 11);
    p[11] = attr;
    memset(p + 12, 0, 20);
    const uint32_t time = 10 << 11 | 20 << 5 | 15, date = 41 << 9 | 3 << 5 | 4;
    put16(p + 14, time), put16(p + 16, date), put16(p + 18, date), put16(p + 22, time), put16(p + 24, date);
    put16(p + 20, cluster >> 16);
    put16(p + 26, cluster);
    put32(p + 28, size);
}

std::string padded(const std::string &stem, const std::string &ext)
{
    std::string s = stem;
    s.resize(8, ' ');
    std::string e = ext;
    e.resize(3, ' ');
    return s + e;
}

// A file of the volume: where it goes below the volume's root, its bytes.
struct SourceFile {
    std::string folder; // "D000", or "" for the root
    std::string stem, ext;
    uint64_t size;
    uint64_t seed;
};

void fill(std::vector<unsigned char> &bytes, uint64_t seed)
{
    uint64_t s = seed * 2654435761u + 88172645463325252ull;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        memcpy(&bytes[i], &s, 8);
    }
    for (size_t i = bytes.size() & ~size_t(7); i < bytes.size(); i++)
        bytes[i] = static_cast<unsigned char>(seed + i);
}

// A volume: its image, the same files as real files below src, and the
// extents of the files in the image.
struct Volume {
    std::string image, src;
    uint64_t files = 0, bytes = 0;
    Ranges extents;
    boost::shared_ptr<RVDisk> disk;
    boost::shared_ptr<RVPartition> partition;
    bool ok = false;
};

// Writes files into a fresh FAT32 volume of image_mib MiB and below src.
// Empty when made, else why not.
std::string make_volume(Volume &v, uint64_t image_mib, const std::vector<SourceFile> &files)
{
    const std::string make = "truncate -s " + std::to_string(image_mib) + "M '" + v.image + "' && mkfs.vfat -F 32 -s 8 '" +
                             v.image + "' >/dev/null 2>&1";
    if (system(make.c_str()) != 0)
        return "mkfs.vfat failed or is missing";
    const int fd = open(v.image.c_str(), O_RDWR);
    if (fd < 0)
        return "the image does not open";
    unsigned char boot[512];
    if (pread(fd, boot, sizeof boot, 0) != static_cast<ssize_t>(sizeof boot)) {
        close(fd);
        return "no boot sector";
    }
    const uint32_t sector = get16(boot + 11), per_cluster = boot[13], reserved = get16(boot + 14), fats = boot[16];
    const uint32_t fat_sectors = get32(boot + 36), root = get32(boot + 44), fsinfo = get16(boot + 48);
    const uint32_t total_sectors = get32(boot + 32);
    if (sector * per_cluster != kCluster || root != 2) {
        close(fd);
        return "unexpected geometry";
    }
    const uint64_t data_start = static_cast<uint64_t>(reserved + fats * fat_sectors) * sector;
    const uint32_t clusters = (total_sectors - reserved - fats * fat_sectors) / per_cluster;
    std::vector<uint32_t> fat(clusters + 2, 0);
    fat[0] = 0x0FFFFFF8;
    fat[1] = 0x0FFFFFFF;
    uint32_t next = 3; // the root has cluster 2
    auto offset_of = [&](uint32_t c) { return data_start + static_cast<uint64_t>(c - 2) * kCluster; };
    // n contiguous clusters, chained unless they are a deleted file's.
    auto allocate = [&](uint64_t bytes, bool chained) -> uint32_t {
        const uint32_t n = static_cast<uint32_t>(std::max<uint64_t>(1, (bytes + kCluster - 1) / kCluster));
        const uint32_t start = next;
        next += n;
        if (!chained || next >= clusters + 2)
            return start;
        for (uint32_t i = 0; i + 1 < n; i++)
            fat[start + i] = start + i + 1;
        fat[start + n - 1] = 0x0FFFFFFF;
        return start;
    };
    bool ok = true;
    auto write_at = [&](uint64_t at, const void *data, size_t size) {
        ok = ok && pwrite(fd, data, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
    };

    // Folders in order of first use, their files' entries.
    std::vector<std::string> folders;
    std::vector<std::vector<unsigned char>> entries(1); // [0]: the root
    std::vector<unsigned char> data;
    mkdir(v.src.c_str(), 0755);
    for (const SourceFile &f : files) {
        size_t dir = 0;
        if (!f.folder.empty()) {
            auto it = std::find(folders.begin(), folders.end(), f.folder);
            dir = static_cast<size_t>(it - folders.begin()) + 1;
            if (it == folders.end()) {
                folders.push_back(f.folder);
                entries.emplace_back();
                mkdir((v.src + "/" + f.folder).c_str(), 0755);
            }
        }
        const uint32_t first = allocate(f.size, false);
        if (next >= clusters + 2)
            break;
        unsigned char entry[32];
        dir_entry(entry, padded(f.stem, f.ext).c_str(), 0x20, first, static_cast<uint32_t>(f.size));
        entry[0] = 0xE5; // deleted: its clusters are free, its entry keeps start and size
        entries[dir].insert(entries[dir].end(), entry, entry + 32);
        data.resize(f.size);
        fill(data, f.seed);
        write_at(offset_of(first), data.data(), data.size());
        v.extents.push_back(std::make_pair(offset_of(first), f.size));
        const std::string path = v.src + "/" + (f.folder.empty() ? "" : f.folder + "/") + f.stem + "." + f.ext;
        const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok = ok && out >= 0 && rvbench::write_all(out, data.data(), data.size());
        if (out >= 0)
            close(out);
        v.files++;
        v.bytes += f.size;
    }
    // Folders: dot entries, then their files; the root lists the folders.
    for (size_t d = 0; d < folders.size(); d++) {
        std::vector<unsigned char> &e = entries[d + 1];
        const uint32_t first = allocate(e.size() + 64 + 32, true);
        unsigned char dots[64];
        dir_entry(dots, ".          ", 0x10, first, 0);
        dir_entry(dots + 32, "..         ", 0x10, 0, 0);
        e.insert(e.begin(), dots, dots + 64);
        e.resize((e.size() + 32 + kCluster - 1) / kCluster * kCluster, 0);
        write_at(offset_of(first), e.data(), e.size());
        unsigned char entry[32];
        dir_entry(entry, padded(folders[d], "").c_str(), 0x10, first, 0);
        entries[0].insert(entries[0].end(), entry, entry + 32);
    }
    // The root: cluster 2, then clusters after the rest.
    std::vector<unsigned char> &r = entries[0];
    r.resize((r.size() + 32 + kCluster - 1) / kCluster * kCluster, 0);
    const uint32_t root_clusters = static_cast<uint32_t>(r.size() / kCluster);
    if (next + root_clusters >= clusters + 2) {
        close(fd);
        return "the image is too small";
    }
    std::vector<uint32_t> chain(1, 2);
    for (uint32_t i = 1; i < root_clusters; i++)
        chain.push_back(next++);
    for (size_t i = 0; i < chain.size(); i++) {
        fat[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : 0x0FFFFFFF;
        write_at(offset_of(chain[i]), r.data() + i * kCluster, kCluster);
    }
    for (uint32_t f = 0; f < fats; f++)
        write_at(static_cast<uint64_t>(reserved + f * fat_sectors) * sector, fat.data(), fat.size() * 4);
    // Free count and next free unknown: the volume's own record is stale.
    unsigned char unknown[8];
    memset(unknown, 0xFF, sizeof unknown);
    write_at(static_cast<uint64_t>(fsinfo) * sector + 488, unknown, sizeof unknown);
    close(fd);
    if (!ok)
        return "writing the image or the source tree failed";
    v.disk = drivertest::open_disk(v.image);
    if (!v.disk || v.disk->GetPartitions().empty())
        return "the image does not open as a FAT32 volume";
    v.partition = v.disk->GetPartitions().front();
    v.ok = true;
    return std::string();
}

Volume &small_volume()
{
    static Volume v;
    if (!v.image.empty())
        return v;
    v.image = g_dir + "/small.img";
    v.src = g_dir + "/small_src";
    const uint64_t count = env_count("RV_BENCH_SMALL_FILES", 30000);
    std::vector<SourceFile> files;
    for (uint64_t i = 0; i < count; i++) {
        char folder[16], stem[16];
        snprintf(folder, sizeof folder, "D%03u", static_cast<unsigned>(i / 100));
        snprintf(stem, sizeof stem, "F%05u", static_cast<unsigned>(i));
        files.push_back(SourceFile{folder, stem, "TXT", (i % 5 + 1) * 1024 - i % 700, i});
    }
    const uint64_t mib = (count * 2 * kCluster + 64 * kMiB) / kMiB;
    const std::string why = make_volume(v, std::max<uint64_t>(mib, 320), files);
    if (!why.empty())
        fprintf(stderr, "small image not made: %s\n", why.c_str());
    return v;
}

Volume &large_volume()
{
    static Volume v;
    if (!v.image.empty())
        return v;
    v.image = g_dir + "/large.img";
    v.src = g_dir + "/large_src";
    const uint64_t each = env_count("RV_BENCH_LARGE_MIB", 96);
    std::vector<SourceFile> files;
    for (unsigned i = 0; i < 4; i++)
        files.push_back(SourceFile{"BIG", "LARGE" + std::to_string(i), "BIN", each * kMiB + 12345 * i, 1000 + i});
    const std::string why = make_volume(v, std::max<uint64_t>(4 * each + 64, 320), files);
    if (!why.empty())
        fprintf(stderr, "large image not made: %s\n", why.c_str());
    return v;
}

// The undelete's tree of found files (the volume's files are all deleted,
// their folders not), every one ticked; false when the scan found fewer files
// than the volume holds.
bool scan(Volume &v, RVDirTreeList &ticked)
{
    RVFATPartition partition(*v.partition);
    RVDirTreeList results;
    // The scan's progress lines would bury the table.
    std::ostringstream quiet;
    std::streambuf *old = std::cout.rdbuf(quiet.rdbuf());
    ScanDeletedFileRecord(results, partition, v.disk.get());
    std::cout.rdbuf(old);
    if (results.empty())
        return false;
    ticked.push_back(results.front());
    ticked.front()->SetAllSelected(true);
    return ticked.front()->GetSelectedFileCount() >= v.files;
}

int run_quiet(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str());
}

void remove_tree(const std::string &path)
{
    run_quiet("rm -rf '" + path + "'");
}

// Times cp -r of src to a fresh folder.
double time_cp(const std::string &src, const std::string &to)
{
    const auto start = std::chrono::steady_clock::now();
    if (run_quiet("cp -r '" + src + "' '" + to + "'") != 0)
        return -1;
    return seconds_of(start);
}

// The safe loop's folders below to: made and opened once each, relative to
// the folder above, and kept open.
class LoopFolders {
public:
    LoopFolders(const RVDirTree &tree, const std::string &to) : mTree(tree)
    {
        mkdir(to.c_str(), 0777);
        mTo = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~LoopFolders()
    {
        for (const auto &f : mFolders)
            close(f.second);
        if (mTo >= 0)
            close(mTo);
    }
    // The folder for the children of folder; -1 when it cannot be made.
    int For(const RVFileDescriptor *folder)
    {
        const bool root = folder == nullptr || folder == mTree.mRoot.get() || folder->ParentID == -1;
        const auto known = mFolders.find(root ? nullptr : folder);
        if (known != mFolders.end())
            return known->second;
        const int parent = root ? mTo : For(folder->Parent);
        const std::string name = SafePathComponent(root ? mTree.mRoot->Name : folder->Name);
        int fd = -1;
        if (parent >= 0 && (mkdirat(parent, name.c_str(), 0777) == 0 || errno == EEXIST))
            fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        mFolders[root ? nullptr : folder] = fd;
        return fd;
    }

private:
    const RVDirTree &mTree;
    int mTo = -1;
    std::map<const RVFileDescriptor *, int> mFolders;
};

// One file the way a safe copy must write it; false when that fails.
bool safe_copy(RVFileDescriptor &file, int dirfd, std::vector<char> &buffer)
{
    struct stat st;
    if (fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    const std::string name = SafePathComponent(file.Name), temporary = TemporaryName(name, 0);
    const int fd = openat(dirfd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = true;
    for (const boost::shared_ptr<RVFileDataBlock> &block : file.DataBlocks)
        for (int64_t pos = 0; ok && block && pos < block->GetSize();) {
            const int n = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), block->GetSize() - pos));
            ok = block->Read(buffer.data(), static_cast<uint64_t>(pos), n) == n &&
                 rvbench::write_all(fd, buffer.data(), static_cast<size_t>(n));
            pos += n;
        }
    ok = close(fd) == 0 && ok;
    ok = ok && renameat2(dirfd, temporary.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0;
    if (!ok)
        unlinkat(dirfd, temporary.c_str(), 0);
    return ok;
}

// Times the safe loop over the ticked files of trees; -1 when a file fails.
double time_safe_loop(RVDirTreeList &trees, const std::string &to)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (const boost::shared_ptr<RVDirTree> &tree : trees) {
        LoopFolders folders(*tree, to);
        for (const auto &entry : tree->mFilMap) {
            RVFileDescriptor *node = entry.second.get();
            if (node == nullptr || !node->Selected || node->IsDirectory)
                continue;
            const int dirfd = folders.For(node->Parent);
            ok = dirfd >= 0 && safe_copy(*node, dirfd, buffer) && ok;
        }
    }
    return ok ? seconds_of(start) : -1;
}

// Ours beside another copy (cp, the safe loop) of the same files, which
// times itself into a fresh folder and gives -1 when it fails; the
// iterations alternate which goes first. The counters carry its label.
void copy_beside(benchmark::State &state, Volume &v, const std::string &label,
                 const std::function<double(RVDirTreeList &, const std::string &)> &other)
{
    if (!v.ok) {
        state.SkipWithError("no image");
        return;
    }
    RVDirTreeList trees;
    if (!scan(v, trees)) {
        state.SkipWithError("the scan did not find every file");
        return;
    }
    const std::string ours = g_dir + "/out_ours", theirs = g_dir + "/out_" + label;
    double ours_s = 0, cp_s = 0;
    std::vector<double> ratios; // ours / theirs, per iteration
    uint64_t whole = 0;
    int n = 0;
    for (auto _ : state) {
        remove_tree(ours);
        remove_tree(theirs);
        sync();
        double cp = 0, mine = 0;
        RVCopyCounts counts;
        for (int turn = 0; turn < 2; turn++) {
            if ((turn == 0) == (n % 2 == 0)) {
                cp = other(trees, theirs);
            } else {
                const auto start = std::chrono::steady_clock::now();
                CopyTreesTo(trees, ours, counts);
                mine = seconds_of(start);
            }
        }
        state.SetIterationTime(mine);
        if (cp < 0 || counts.whole != v.files) {
            state.SkipWithError("a copy failed");
            break;
        }
        whole = counts.whole;
        ours_s += mine;
        ratios.push_back(cp > 0 ? mine / cp : 0);
        cp_s += cp;
        n++;
    }
    remove_tree(ours);
    remove_tree(theirs);
    if (n == 0)
        return;
    state.counters["files"] = static_cast<double>(whole);
    state.counters["ours_s"] = ours_s / n;
    state.counters[label + "_s"] = cp_s / n;
    state.counters["ours_vs_" + label] = cp_s > 0 ? ours_s / cp_s : 0;
    // The middle of the iterations' own ratios: one iteration slowed by a
    // neighbour on a shared machine does not move it.
    std::sort(ratios.begin(), ratios.end());
    state.counters["ours_vs_" + label + "_median"] =
        ratios.size() % 2 ? ratios[ratios.size() / 2] : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    state.counters[label + "_vs_ours_throughput"] = ours_s > 0 ? cp_s / ours_s : 0;
    state.counters["ours_files_per_s"] = ours_s > 0 ? n * v.files / ours_s : 0;
    state.counters[label + "_files_per_s"] = cp_s > 0 ? n * v.files / cp_s : 0;
    state.counters["ours_MB_per_s"] = ours_s > 0 ? n * v.bytes / 1e6 / ours_s : 0;
    state.counters[label + "_MB_per_s"] = cp_s > 0 ? n * v.bytes / 1e6 / cp_s : 0;
}

void copy_beside_cp(benchmark::State &state, Volume &v)
{
    copy_beside(state, v, "cp", [&v](RVDirTreeList &, const std::string &to) { return time_cp(v.src, to); });
}

void BM_SmallFilesCopy(benchmark::State &state)
{
    copy_beside_cp(state, small_volume());
}

void BM_LargeFilesCopy(benchmark::State &state)
{
    copy_beside_cp(state, large_volume());
}

void BM_SmallFilesBesideSafeLoop(benchmark::State &state)
{
    copy_beside(state, small_volume(), "loop", time_safe_loop);
}

// Scan + copy beside a plain read of the files' bytes + cp.
void BM_SmallWholeJob(benchmark::State &state)
{
    Volume &v = small_volume();
    if (!v.ok) {
        state.SkipWithError("no image");
        return;
    }
    const std::string ours = g_dir + "/out_ours", theirs = g_dir + "/out_cp";
    double job_s = 0, scan_s = 0, base_s = 0;
    int n = 0;
    for (auto _ : state) {
        remove_tree(ours);
        remove_tree(theirs);
        sync();
        auto start = std::chrono::steady_clock::now();
        rvbench::read_ranges(*v.disk, v.extents);
        const double cp = time_cp(v.src, theirs);
        const double base = seconds_of(start);
        RVDirTreeList trees;
        RVCopyCounts counts;
        start = std::chrono::steady_clock::now();
        const bool found = scan(v, trees);
        const double scanned = seconds_of(start);
        CopyTreesTo(trees, ours, counts);
        const double job = seconds_of(start);
        state.SetIterationTime(job);
        if (!found || cp < 0 || counts.whole != v.files) {
            state.SkipWithError("the scan or a copy failed");
            break;
        }
        job_s += job;
        scan_s += scanned;
        base_s += base;
        n++;
    }
    remove_tree(ours);
    remove_tree(theirs);
    if (n == 0)
        return;
    state.counters["job_s"] = job_s / n;
    state.counters["scan_s"] = scan_s / n;
    state.counters["read_and_cp_s"] = base_s / n;
    state.counters["job_vs_read_and_cp"] = base_s > 0 ? job_s / base_s : 0;
}

long maxrss_kib()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Peak memory the undelete of the small tree adds, and the copy after it,
// per found file.
void BM_SmallMemory(benchmark::State &state)
{
    Volume &v = small_volume();
    if (!v.ok) {
        state.SkipWithError("no image");
        return;
    }
    const std::string ours = g_dir + "/out_ours";
    long before = 0, scanned = 0, copied = 0;
    uint64_t files = 0;
    for (auto _ : state) {
        before = maxrss_kib();
        RVDirTreeList trees;
        RVCopyCounts counts;
        scan(v, trees);
        scanned = maxrss_kib();
        CopyTreesTo(trees, ours, counts);
        copied = maxrss_kib();
        files = trees.empty() ? 0 : trees.front()->mFilMap.size();
        state.PauseTiming();
        remove_tree(ours);
        state.ResumeTiming();
    }
    state.counters["found"] = static_cast<double>(files);
    state.counters["scan_bytes_per_file"] = files > 0 ? (scanned - before) * 1024.0 / files : 0;
    state.counters["scan_and_copy_bytes_per_file"] = files > 0 ? (copied - before) * 1024.0 / files : 0;
}

} // namespace

int main(int argc, char **argv)
{
    log_level = 5;
    const char *base = getenv("RV_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/copy_out_bench_XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        return 1;
    g_dir = pattern;
    benchmark::RegisterBenchmark("BM_SmallMemory", BM_SmallMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_SmallFilesCopy", BM_SmallFilesCopy)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
    benchmark::RegisterBenchmark("BM_SmallFilesBesideSafeLoop", BM_SmallFilesBesideSafeLoop)->Iterations(6)->Unit(benchmark::kMillisecond)->UseManualTime();
    benchmark::RegisterBenchmark("BM_LargeFilesCopy", BM_LargeFilesCopy)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
    benchmark::RegisterBenchmark("BM_SmallWholeJob", BM_SmallWholeJob)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    small_volume().disk.reset();
    large_volume().disk.reset();
    if (getenv("RV_BENCH_KEEP") == nullptr)
        remove_tree(g_dir);
    return 0;
}
