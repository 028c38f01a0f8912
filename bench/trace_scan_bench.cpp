// The trace scan of format recovery over the free space of a formatted
// FAT32 image (1 GiB by default, RV_BENCH_MIB to change it) next to a plain
// read of the same free-space bytes, in one run. The image holds random
// bytes with a FAT directory head every 64 KiB and an NTFS record header
// every 256 KiB before mkfs.vfat runs over it; the scan reports its speed
// relative to the read ("vs_read") and the traces found.
#include "bench/bench_support.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/RVError.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVDiskListing.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/FATUtilsFormat.h"
#include "librv_src/librv/fs/RVPartitionClasses.h"

namespace {

const uint64_t kMiB = 1 << 20;

// The state the benchmarks share, filled once by make_image. A path that is set means the making
// was tried; ok means it succeeded and the free space is not empty. spaceBytes is the total size
// of the blocks in space and the basis of every speed.
struct Image {
    std::string path;
    uint64_t size = 0;
    bool ok = false;
    boost::shared_ptr<RVDisk> disk;
    boost::shared_ptr<RVPartition> partition;
    RVDataBlockList space;
    uint64_t spaceBytes = 0;
};

Image &image()
{
    static Image instance;
    return instance;
}

// Set by BM_PlainReadOfFreeSpace and read by the two benchmarks after it. While it is 0, as when a
// filter leaves the plain read out, they report no vs_read.
double plain_read_mbps = 0;

// Low byte first, as FAT stores its numbers: 0x5264 becomes 64 52.
void put16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v), p[1] = static_cast<unsigned char>(v >> 8);
}

// Fills one 32-byte FAT directory entry: an 11-byte name padded with spaces, the directory
// attribute 0x10, then dates and the starting cluster.
void dot_entry(unsigned char *p, const char *name, uint32_t cluster)
{
    memset(p, ' ', 11);
    memcpy(p, name, strlen(name));
    p[11] = 0x10;
    memset(p + 12, 0, 20);
    // Created and written 2021-03-04 10:20:30, as a real entry carries.
    const uint16_t time = 10 << 11 | 20 << 5 | 15, date = 41 << 9 | 3 << 5 | 4;
    // FAT counts seconds in twos and years from 1980, so 30 s is stored as 15 and 2021 as 41. The
    // offsets are those of creation time and date, access date, and write time and date.
    put16(p + 14, time), put16(p + 16, date), put16(p + 18, date), put16(p + 22, time), put16(p + 24, date);
    // FAT32 splits the cluster number: the high half goes to offset 20, the low half to offset 26.
    put16(p + 20, static_cast<uint16_t>(cluster >> 16));
    put16(p + 26, static_cast<uint16_t>(cluster));
}

// Each benchmark calls this first, but only the first call does the work. Once path is set, later
// calls return the stored result, so a failure after that point is not tried again.
bool make_image()
{
    Image &im = image();
    if (!im.path.empty())
        return im.ok;
    const char *mib = getenv("RV_BENCH_MIB");
    // A missing, non-numeric or non-positive value gives 1024 MiB.
    im.size = (mib != nullptr && atoi(mib) > 0 ? static_cast<uint64_t>(atoi(mib)) : 1024) * kMiB;
    char dir[] = "/tmp/rv_trace_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return false;
    // Set before the file is created, so that remove_image can remove the directory even when the
    // open fails.
    im.path = std::string(dir) + "/formatted.img";
    int fd = open(im.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    std::vector<unsigned char> chunk(kMiB);
    uint64_t seed = 88172645463325252ull;
    uint32_t cluster = 100;
    bool written = true;
    for (uint64_t at = 0; at < im.size && written; at += kMiB) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            memcpy(&chunk[i], &seed, 8);
        }
        // Sixteen heads per MiB. The cluster number rises by 16 for each, which is 64 KiB in the 4
        // KiB clusters that mkfs.vfat -s 8 makes of 512-byte sectors: 100, 116, 132 and so on.
        for (size_t i = 0; i < chunk.size(); i += 65536) {
            dot_entry(&chunk[i], ".", cluster);
            dot_entry(&chunk[i + 32], "..", 2);
            // Two entries of 32 bytes and these 448 zeros fill one 512-byte sector. A zero first
            // name byte ends a FAT directory, so the head holds just the two dot entries.
            memset(&chunk[i + 64], 0, 448);
            cluster += 16;
        }
        // Starting at 32 KiB keeps the signatures clear of the heads, which sit at multiples of 64
        // KiB. Only the four signature bytes are planted; random bytes follow them.
        for (size_t i = 32768; i < chunk.size(); i += 262144)
            memcpy(&chunk[i], "FILE", 4);
        written = rvbench::write_all(fd, chunk.data(), chunk.size());
    }
    close(fd);
    // Formatting comes after the planting because mkfs.vfat writes only its own structures and
    // leaves the data area's old bytes in place for the scan to find.
    if (!written || system(("mkfs.vfat -F 32 -s 8 '" + im.path + "' >/dev/null 2>&1").c_str()) != 0) {
        fprintf(stderr, "the formatted image could not be made (mkfs.vfat)\n");
        return false;
    }
    RegisterPartitionClasses();
    // Names the image to EnumerateDisks, and is unset again as soon as that call returns.
    setenv("RV_DISKS", im.path.c_str(), 1);
    // Listed as the device page lists: the listing ends with its rows.
    RVDiskListing listing;
    std::list<boost::shared_ptr<RVDisk>> disks = RVDisk::EnumerateDisks(listing);
    unsetenv("RV_DISKS");
    if (disks.empty()) {
        fprintf(stderr, "the image does not open as a disk\n");
        return false;
    }
    im.disk = disks.front();
    std::list<boost::shared_ptr<RVPartition>> parts = GetDiskPartitions(im.disk);
    listing.End();
    if (parts.empty()) {
        fprintf(stderr, "the FAT32 volume is not found\n");
        return false;
    }
    im.partition = parts.front();
    im.partition->Init();
    im.partition->GetFreeSpace(im.space);
    im.spaceBytes = GetBlockListSize(im.space);
    // An empty free space counts as a failure, since there would be nothing to read or scan.
    im.ok = im.spaceBytes > 0;
    if (!im.ok)
        fprintf(stderr, "the volume has no free space\n");
    return im.ok;
}

// Releases the partition before the disk it was found on, then deletes the file before its
// directory, because rmdir removes only an empty one. Does nothing when no image was begun.
void remove_image()
{
    Image &im = image();
    if (im.path.empty())
        return;
    im.partition.reset();
    im.disk.reset();
    unlink(im.path.c_str());
    rmdir(im.path.substr(0, im.path.rfind('/')).c_str());
}

// Reads the free space in the scan's piece size with read(fd, buffer,
// offset, size) and returns the bytes delivered.
template <typename Reader> uint64_t read_free_space(const Image &im, Reader read)
{
    std::vector<unsigned char> buffer(TRACE_READ_BYTES);
    uint64_t total = 0;
    for (const auto &block : im.space) {
        // A block of another type gives null here and is passed over by the loop condition.
        const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
        for (int64_t at = 0; extent != nullptr && at < extent->mSize; at += TRACE_READ_BYTES) {
            // The last piece of an extent is cut to what remains: an extent 4096 bytes longer than
            // TRACE_READ_BYTES takes one full read and one of 4096.
            const int want = static_cast<int>(std::min<int64_t>(TRACE_READ_BYTES, extent->mSize - at));
            const int64_t got = read(buffer.data(), extent->mOffset + at, want);
            // A failed read adds nothing, so the total falls short of spaceBytes and time_reads
            // reports it.
            if (got > 0)
                total += static_cast<uint64_t>(got);
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    return total;
}

// Times the reads of the free space; the MB/s reached.
template <typename Reader> double time_reads(benchmark::State &state, Reader read)
{
    // Keeps its own clock beside the library's because the speed is needed as a value, for the
    // later vs_read ratios. One iteration is one full pass over the free space.
    Image &im = image();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (read_free_space(im, read) != im.spaceBytes) {
            state.SkipWithError("short read");
            break;
        }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.spaceBytes));
    // Decimal megabytes: two passes over 1,000,000,000 bytes in 0.5 s give 4000.
    const double mbps = seconds > 0 ? static_cast<double>(state.iterations() * im.spaceBytes) / 1e6 / seconds : 0;
    state.counters["MB/s"] = mbps;
    return mbps;
}

// The free-space extents read with pread.
void BM_PlainReadOfFreeSpace(benchmark::State &state)
{
    if (!make_image()) {
        state.SkipWithError("the image could not be made");
        return;
    }
    const int fd = open(image().path.c_str(), O_RDONLY);
    // The library may call this function several times while it settles the iteration count; the
    // speed from the last call is the one that stays.
    plain_read_mbps = time_reads(state, [fd](unsigned char *buffer, int64_t offset, int size) -> int64_t {
        return pread(fd, buffer, static_cast<size_t>(size), offset);
    });
    close(fd);
}

// The same bytes through the engine's disk record (its cache included): the
// part of the scan's time that is not the checks.
void BM_DiskReadOfFreeSpace(benchmark::State &state)
{
    if (!make_image()) {
        state.SkipWithError("the image could not be made");
        return;
    }
    RVDisk *disk = image().disk.get();
    const double mbps = time_reads(state, [disk](unsigned char *buffer, int64_t offset, int size) -> int64_t {
        return disk->Read(buffer, offset, size);
    });
    if (plain_read_mbps > 0)
        state.counters["vs_read"] = mbps / plain_read_mbps;
}

void BM_TraceScan(benchmark::State &state)
{
    if (!make_image()) {
        state.SkipWithError("the image could not be made");
        return;
    }
    Image &im = image();
    double seconds = 0;
    size_t heads = 0, records = 0;
    for (auto _ : state) {
        RVFileTypeList types;
        // The order matters below: the heads are counted from the front of the list and the MFT
        // records from the back. New types in each iteration keep one scan's finds out of the
        // next.
        for (const char *extension : {"fatdir", "fatseg", "mft"}) {
            boost::shared_ptr<RVFileType> type(new RVFileType(extension));
            type->Init();
            types.push_back(type);
        }
        // Covers the scan alone; making the types is left out of MB/s but is part of the time the
        // library reports.
        const auto start = std::chrono::steady_clock::now();
        SearchFileTraces(im.partition.get(), im.disk.get(), im.space, types);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        heads = types.front()->found_files_->size();
        records = types.back()->found_files_->size();
    }
    // A ratio of speeds, so a vs_read of 0.5 means the scan runs at half the speed of the plain
    // read.
    const double mbps = seconds > 0 ? static_cast<double>(state.iterations() * im.spaceBytes) / 1e6 / seconds : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.spaceBytes));
    state.counters["MB/s"] = mbps;
    if (plain_read_mbps > 0)
        state.counters["vs_read"] = mbps / plain_read_mbps;
    state.counters["free_MiB"] = static_cast<double>(im.spaceBytes) / kMiB;
    // For comparison, a 1 GiB image is planted with 16384 heads and 4096 record signatures, less
    // those that the formatting overwrites.
    state.counters["heads"] = static_cast<double>(heads);
    state.counters["mft_traces"] = static_cast<double>(records);
}

} // namespace

int main(int argc, char **argv)
{
    log_level = 1;
    // Registered first so that it runs first: the other two divide by the speed it stores.
    benchmark::RegisterBenchmark("BM_PlainReadOfFreeSpace", BM_PlainReadOfFreeSpace)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_DiskReadOfFreeSpace", BM_DiskReadOfFreeSpace)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_TraceScan", BM_TraceScan)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    // No image exists yet at this point, since only the benchmarks make it.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove_image();
    return 0;
}
