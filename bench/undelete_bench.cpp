// Undelete and the lost-partition search on page-cached images, each beside a
// plain read of what it must read, in the same run:
//  - fat32: a FAT32 volume (2 GiB by default, RV_BENCH_FAT_MIB to change it)
//    of 4 KiB clusters holding 20,000 files in 200 folders, a quarter of the
//    folders deleted whole and three files in ten of the others deleted. The
//    undelete is timed beside a plain read of its FAT and directory clusters
//    (and, since the fragment search reads every free cluster, of FAT,
//    directories and free space); the directory walk alone beside the first.
//  - ntfs: the walk benchmark's NTFS volume, 40,000 files in 97 folders (some
//    40,000 MFT records), a quarter of them deleted; the undelete, mount
//    included, beside a plain read of its $MFT, then its steps timed one by
//    one (mount, MFT walk, filing the records, linking the tree).
//  - search: a 1 GiB disk whose table was wiped, holding a FAT32 and an NTFS
//    volume; the lost-partition search beside a plain read of the sectors it
//    reads (recorded on its first run; each byte read once, in disk order).
// Plain reads go through the same disk object, 1 MiB at a time. "vs_read" is
// the timed operation's duration divided by its plain read's, timed on its
// own just before; "vs_paired_read" divides by a plain read made before each
// timed run. By default everything is read from the page cache, which leaves
// only the work done per byte and per item; each run, plain reads included,
// starts with its bytes flushed out of the processor's caches. With
// RV_BENCH_COLD=1 each run starts with its image dropped from the page cache
// instead, so that it reads from the device as a scan of a real disk does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/RVError.h"
#include "bench/bench_support.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "tests/support/driver_support.h"

namespace {

using rvbench::Ranges;

std::string g_dir;
bool g_cold = false; // RV_BENCH_COLD=1: every timed run starts with the image out of the page cache

// Runs command with bash (the image makers use its arithmetic), quietly.
int shell(const std::string &command)
{
    const std::string script = g_dir + "/step.sh";
    FILE *f = fopen(script.c_str(), "w");
    if (f == nullptr)
        return -1;
    fprintf(f, "%s\n", command.c_str());
    fclose(f);
    return system(("bash -e '" + script + "' >/dev/null 2>&1").c_str());
}

uint64_t env_mib(const char *name, uint64_t fallback)
{
    const char *v = getenv(name);
    return v != nullptr && atoll(v) > 0 ? static_cast<uint64_t>(atoll(v)) : fallback;
}

// Readies the image at path for a run that reads ranges of it. With g_cold,
// drops its page cache, so that the run reads it from the device as a scan
// of a real disk does. Otherwise flushes ranges out of the processor's
// caches, so that the run reads them from memory: the run before read the
// same bytes, and a plain read would find them there, where the work between
// a walk's reads pushes them out. Ranges of more than kCachedAtMost are read
// from memory anyway.
void ready(const std::string &path, const Ranges &ranges)
{
    const uint64_t kCachedAtMost = 512ULL << 20; // above this machine's last-level cache
    if (g_cold) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
        return;
    }
    uint64_t bytes = 0;
    for (const auto &r : ranges)
        bytes += r.second;
    if (bytes <= kCachedAtMost)
        rvbench::evict_from_cpu_caches(path, ranges);
}

// ready, with the benchmark's clock paused.
void prepare(benchmark::State &state, const std::string &path, const Ranges &ranges)
{
    state.PauseTiming();
    ready(path, ranges);
    state.ResumeTiming();
}

double seconds_of(const std::chrono::steady_clock::time_point &start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A plain read of ranges readied as a timed run is, made just before it with
// the benchmark's clock paused: its seconds. Summed over the iterations it
// gives "vs_paired_read", which meets the machine in the state the timed
// runs met it, where a plain read timed on its own may meet another.
double paired_read(benchmark::State &state, const std::string &path, RVDisk &disk, const Ranges &ranges)
{
    state.PauseTiming();
    ready(path, ranges);
    const auto start = std::chrono::steady_clock::now();
    rvbench::read_ranges(disk, ranges);
    const double spent = seconds_of(start);
    state.ResumeTiming();
    return spent;
}

// Times a plain read of ranges (read_ranges) over the benchmark's iterations: the mean
// seconds per read, with the MiB read as a counter.
double time_plain_read(benchmark::State &state, const std::string &image, RVDisk &disk, const Ranges &ranges)
{
    uint64_t bytes = 0;
    double spent = 0;
    // Page-cached runs start cached: an image's holes are cached on first read.
    if (!g_cold)
        rvbench::read_ranges(disk, ranges);
    for (auto _ : state) {
        prepare(state, image, ranges);
        const auto start = std::chrono::steady_clock::now();
        bytes = rvbench::read_ranges(disk, ranges);
        spent += seconds_of(start);
    }
    state.counters["MiB"] = bytes / 1048576.0;
    return spent / state.iterations();
}

void add_extents(const RVFileDescriptor &file, Ranges &out)
{
    for (const boost::shared_ptr<RVFileDataBlock> &block : file.DataBlocks)
        if (const RVCommonDataBlock *e = dynamic_cast<const RVCommonDataBlock *>(block.get()))
            out.push_back(std::make_pair(static_cast<uint64_t>(e->mOffset), static_cast<uint64_t>(e->mSize)));
}

// ---- fat32 ------------------------------------------------------------------

struct FatImage {
    std::string path;
    boost::shared_ptr<RVDisk> disk;
    boost::shared_ptr<RVPartition> partition;
    Ranges metadata;  // first FAT and every directory cluster
    Ranges with_free; // and the free clusters
    bool ok = false;
};

FatImage &fat_image()
{
    static FatImage image;
    if (!image.path.empty())
        return image;
    image.path = g_dir + "/fat32.img";
    const std::string src = g_dir + "/tree";
    std::string make = "truncate -s " + std::to_string(env_mib("RV_BENCH_FAT_MIB", 2048)) + "M '" + image.path +
                       "' && mkfs.vfat -F 32 -s 8 '" + image.path + "' && mkdir -p '" + src + "' && cd '" + src +
                       "' && for d in $(seq -w 0 199); do mkdir D$d; for f in $(seq -w 0 99); do head -c $(( (10#$f % 16 + 1) * 1000 )) /dev/urandom > D$d/F$f.TXT; done; done";
    make += " && MTOOLS_SKIP_CHECK=1 mcopy -s -i '" + image.path + "' D* ::/";
    make += " && for d in $(seq -w 0 199); do if [ $((10#$d % 4)) -eq 0 ]; then MTOOLS_SKIP_CHECK=1 mdeltree -i '" +
            image.path + "' ::/D$d; else MTOOLS_SKIP_CHECK=1 mdel -i '" + image.path +
            "' \"::/D$d/F?0.TXT\" \"::/D$d/F?4.TXT\" \"::/D$d/F?8.TXT\"; fi; done && rm -rf '" + src + "'";
    if (shell(make) != 0) {
        fprintf(stderr, "fat32 image not made (mkfs.vfat, mtools)\n");
        return image;
    }
    image.disk = drivertest::open_disk(image.path);
    if (!image.disk || image.disk->GetPartitions().empty())
        return image;
    image.partition = image.disk->GetPartitions().front();
    RVFATPartition walk(*image.partition);
    if (walk.Init() != 0)
        return image;
    const uint64_t fat_start = static_cast<uint64_t>(walk.reservedSectors) * walk.bytesPerSector;
    image.metadata.push_back(std::make_pair(fat_start, static_cast<uint64_t>(walk.sectorsPerFAT) * walk.bytesPerSector));
    add_extents(*FATUtils::GetRootDirectory(walk), image.metadata);
    FATUtils::FileList items;
    FATUtils::FindFAT32DeletedFiles(walk, items);
    for (const boost::shared_ptr<RVFileDescriptor> &item : *items)
        if (item->IsDirectory)
            add_extents(*item, image.metadata);
    image.with_free = image.metadata;
    RVDataBlockList free_space;
    walk.GetFreeSpace(free_space);
    RVFileDescriptor free_file;
    free_file.DataBlocks = free_space;
    add_extents(free_file, image.with_free);
    image.ok = true;
    return image;
}

double g_fat_metadata_s = 0, g_fat_with_free_s = 0, g_ntfs_mft_s = 0, g_search_read_s = 0;

void BM_FatPlainRead(benchmark::State &state)
{
    FatImage &image = fat_image();
    if (!image.ok) {
        state.SkipWithError("no fat32 image");
        return;
    }
    const Ranges &ranges = state.range(0) == 0 ? image.metadata : image.with_free;
    (state.range(0) == 0 ? g_fat_metadata_s : g_fat_with_free_s) = time_plain_read(state, image.path, *image.disk, ranges);
}

void BM_FatUndelete(benchmark::State &state)
{
    FatImage &image = fat_image();
    if (!image.ok) {
        state.SkipWithError("no fat32 image");
        return;
    }
    const bool walk_only = state.range(0) == 1;
    size_t found = 0, fragments = 0;
    double spent = 0, paired = 0;
    for (auto _ : state) {
        RVFATPartition partition(*image.partition);
        // Results are freed after the clock stops: they outlive a scan.
        RVDirTreeList results;
        FATUtils::FileList items;
        const Ranges &reads = walk_only ? image.metadata : image.with_free;
        paired += paired_read(state, image.path, *image.disk, reads);
        prepare(state, image.path, reads);
        const auto start = std::chrono::steady_clock::now();
        if (walk_only) {
            partition.Init();
            FATUtils::FindFAT32DeletedFiles(partition, items);
            found = items ? items->size() : 0;
        } else {
            ScanDeletedFileRecord(results, partition, image.disk.get());
        }
        spent += seconds_of(start);
        if (!walk_only && results.size() == 2) {
            found = results.front()->mFilMap.size();
            fragments = results.back()->mFilMap.size();
        }
    }
    const double base = walk_only ? g_fat_metadata_s : g_fat_with_free_s;
    state.counters["items"] = static_cast<double>(found);
    if (!walk_only) {
        state.counters["fragment_items"] = static_cast<double>(fragments);
        state.counters["vs_metadata_read"] = g_fat_metadata_s > 0 ? spent / state.iterations() / g_fat_metadata_s : 0;
    }
    state.counters["vs_read"] = base > 0 ? spent / state.iterations() / base : 0;
    state.counters["vs_paired_read"] = paired > 0 ? spent / paired : 0;
}

// ---- ntfs -------------------------------------------------------------------

struct NtfsImage {
    std::string path;
    boost::shared_ptr<RVDisk> disk;
    Ranges mft;
    bool ok = false;
};

// A partition record over the whole image, as the disk layer makes one.
part_record *whole_image_ntfs_record(RVDisk &disk)
{
    part_record *record = new_part_record(disk.mpDiskRecord->table_type);
    record->part_offset = 0;
    record->part_size = disk.mpDiskRecord->shown_size;
    record->upart_type = UP_NTFS;
    return record;
}

NtfsImage &ntfs_image()
{
    static NtfsImage image;
    if (!image.path.empty())
        return image;
    image.path = g_dir + "/ntfs.img";
    const std::string why = rvbench::make_walk_volume(image.path, 40000);
    if (!why.empty()) {
        fprintf(stderr, "ntfs image not made: %s\n", why.c_str());
        return image;
    }
    image.disk = drivertest::open_disk(image.path);
    if (!image.disk)
        return image;
    // $MFT's extents, from the mounted volume.
    RVNTFSPartition ntfs(whole_image_ntfs_record(*image.disk), image.disk.get());
    RVNTFSMFTRecord mft_record;
    if (ntfs.Init() != 0 || ntfs.ReadMFTRecord(mft_record, 0) < 0)
        return image;
    for (const boost::shared_ptr<RVFileDataBlock> &block : mft_record.dataBlocks)
        if (const RVCommonDataBlock *e = dynamic_cast<const RVCommonDataBlock *>(block.get()))
            image.mft.push_back(std::make_pair(static_cast<uint64_t>(e->mOffset), static_cast<uint64_t>(e->mSize)));
    image.ok = !image.mft.empty();
    return image;
}

void BM_NtfsPlainReadMFT(benchmark::State &state)
{
    NtfsImage &image = ntfs_image();
    if (!image.ok) {
        state.SkipWithError("no ntfs image");
        return;
    }
    g_ntfs_mft_s = time_plain_read(state, image.path, *image.disk, image.mft);
}

void BM_NtfsUndelete(benchmark::State &state)
{
    NtfsImage &image = ntfs_image();
    if (!image.ok) {
        state.SkipWithError("no ntfs image");
        return;
    }
    size_t found = 0;
    double spent = 0, paired = 0;
    for (auto _ : state) {
        RVNTFSPartition partition(whole_image_ntfs_record(*image.disk), image.disk.get());
        RVDirTreeList results;
        paired += paired_read(state, image.path, *image.disk, image.mft);
        prepare(state, image.path, image.mft);
        const auto start = std::chrono::steady_clock::now();
        ScanDeletedFileRecord(results, partition, image.disk.get());
        spent += seconds_of(start);
        found = results.empty() ? 0 : results.front()->mFilMap.size();
    }
    state.counters["items"] = static_cast<double>(found);
    state.counters["vs_read"] = g_ntfs_mft_s > 0 ? spent / state.iterations() / g_ntfs_mft_s : 0;
    state.counters["vs_paired_read"] = paired > 0 ? spent / paired : 0;
}

// The undelete's NTFS steps one at a time, in the driver's order: the mount,
// the MFT walk (with the $Bitmap reuse check and the folders above the
// deleted files), filing the records into a result tree, and linking it.
void BM_NtfsUndeleteSteps(benchmark::State &state)
{
    NtfsImage &image = ntfs_image();
    if (!image.ok) {
        state.SkipWithError("no ntfs image");
        return;
    }
    double mount = 0, walk = 0, insert = 0, build = 0;
    for (auto _ : state) {
        RVNTFSPartition partition(whole_image_ntfs_record(*image.disk), image.disk.get());
        RVNTFSMFTRecordList records;
        prepare(state, image.path, image.mft);
        auto start = std::chrono::steady_clock::now();
        if (partition.Init() != 0) {
            state.SkipWithError("no mount");
            return;
        }
        mount += seconds_of(start);
        start = std::chrono::steady_clock::now();
        partition.ScanDeletedFileRecords(records);
        walk += seconds_of(start);
        boost::shared_ptr<RVDirTree> tree = NewResultTree("丢失的文件");
        start = std::chrono::steady_clock::now();
        InsertMFTRecords(*tree, records, partition);
        insert += seconds_of(start);
        start = std::chrono::steady_clock::now();
        tree->BuildDirTree();
        build += seconds_of(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["mount_ms"] = mount * 1e3 / n;
    state.counters["walk_ms"] = walk * 1e3 / n;
    state.counters["insert_ms"] = insert * 1e3 / n;
    state.counters["build_ms"] = build * 1e3 / n;
    state.counters["walk_vs_read"] = g_ntfs_mft_s > 0 ? walk / n / g_ntfs_mft_s : 0;
}

// ---- search -----------------------------------------------------------------

struct SearchImage {
    std::string path;
    boost::shared_ptr<RVDisk> disk;
    Ranges reads;
    bool ok = false;
};

Ranges *g_recording = nullptr;
int (*g_inner_pread)(disk_record *, void *, uint32_t, uint64_t) = nullptr;

int recording_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    if (g_recording != nullptr)
        g_recording->push_back(std::make_pair(offset, static_cast<uint64_t>(count)));
    return g_inner_pread(disk, buffer, count, offset);
}

SearchImage &search_image()
{
    static SearchImage image;
    if (!image.path.empty())
        return image;
    image.path = g_dir + "/search.img";
    const std::string ntfs = g_dir + "/search_ntfs.img";
    const std::string make =
        "truncate -s 1G '" + image.path + "' && printf 'label: dos\\nstart=2048, size=524288, type=c\\nstart=526336, "
        "size=524288, type=7\\n' | sfdisk -q '" + image.path + "' && mkfs.vfat -F 32 -s 4 --offset 2048 '" + image.path +
        "' 262144 && truncate -s 256M '" + ntfs + "' && mkntfs -F -Q -p 526336 '" + ntfs + "' && dd if='" + ntfs +
        "' of='" + image.path + "' bs=512 seek=526336 conv=notrunc status=none && rm -f '" + ntfs +
        "' && dd if=/dev/zero of='" + image.path + "' bs=1 seek=446 count=64 conv=notrunc status=none";
    if (shell(make) != 0) {
        fprintf(stderr, "search image not made (sfdisk, mkfs.vfat, mkntfs)\n");
        return image;
    }
    image.disk = drivertest::open_disk(image.path);
    if (!image.disk)
        return image;
    disk_record *record = image.disk->mpDiskRecord;
    g_inner_pread = record->pread;
    record->pread = recording_pread;
    g_recording = &image.reads;
    const size_t found = image.disk->SearchPartitions().size();
    g_recording = nullptr;
    // The union of what was read, in disk order.
    std::sort(image.reads.begin(), image.reads.end());
    Ranges merged;
    for (const auto &r : image.reads) {
        if (!merged.empty() && r.first <= merged.back().first + merged.back().second)
            merged.back().second = std::max(merged.back().second, r.first + r.second - merged.back().first);
        else
            merged.push_back(r);
    }
    image.reads.swap(merged);
    image.ok = found == 2;
    if (!image.ok)
        fprintf(stderr, "search found %zu partitions, not 2\n", found);
    return image;
}

void BM_SearchPlainRead(benchmark::State &state)
{
    SearchImage &image = search_image();
    if (!image.ok) {
        state.SkipWithError("no search image");
        return;
    }
    g_search_read_s = time_plain_read(state, image.path, *image.disk, image.reads);
    state.counters["reads"] = static_cast<double>(image.reads.size());
}

void BM_SearchPartitions(benchmark::State &state)
{
    SearchImage &image = search_image();
    if (!image.ok) {
        state.SkipWithError("no search image");
        return;
    }
    size_t found = 0;
    double spent = 0, paired = 0;
    for (auto _ : state) {
        paired += paired_read(state, image.path, *image.disk, image.reads);
        prepare(state, image.path, image.reads);
        const auto start = std::chrono::steady_clock::now();
        found = image.disk->SearchPartitions().size();
        spent += seconds_of(start);
    }
    state.counters["found"] = static_cast<double>(found);
    state.counters["vs_read"] = g_search_read_s > 0 ? spent / state.iterations() / g_search_read_s : 0;
    state.counters["vs_paired_read"] = paired > 0 ? spent / paired : 0;
}

} // namespace

int main(int argc, char **argv)
{
    log_level = 5;
    char pattern[] = "/tmp/undelete_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    g_dir = pattern;
    g_cold = getenv("RV_BENCH_COLD") != nullptr && strcmp(getenv("RV_BENCH_COLD"), "1") == 0;
    // Each plain read runs just before what is compared with it.
    benchmark::RegisterBenchmark("BM_FatPlainRead/metadata", BM_FatPlainRead)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_FatDirectoryWalk", BM_FatUndelete)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_FatPlainRead/metadata_and_free", BM_FatPlainRead)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_FatUndelete", BM_FatUndelete)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark("BM_NtfsPlainReadMFT", BM_NtfsPlainReadMFT)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_NtfsUndelete", BM_NtfsUndelete)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark("BM_NtfsUndeleteSteps", BM_NtfsUndeleteSteps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark("BM_SearchPlainRead", BM_SearchPlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_SearchPartitions", BM_SearchPartitions)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    system(("rm -rf '" + g_dir + "'").c_str());
    return 0;
}
