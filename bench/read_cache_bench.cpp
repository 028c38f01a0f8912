// Sequential reads of a page-cached 256 MiB image file: through the read cache
// with 32 KiB read-ahead (pread and the fast read), through the plain-file back
// end alone, and plain pread(2), each with the same request size.
#include "bench/bench_support.h"
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/disk_record.h"

namespace {

// A whole number of the 1 MiB chunks make_image writes, so its write and read loops both end
// exactly at the end of the file.
constexpr uint64_t kImageSize = 256ull << 20;

// Empty until make_image has created the file, which is how main knows whether there is anything
// to unlink.
std::string &image_path()
{
    static std::string path;
    return path;
}

// Pseudo-random bytes (xorshift64), then one full read to page-cache them.
bool make_image()
{
    // An unset TMPDIR and an empty one both fall back to /tmp.
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/rv_read_cache_bench.XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    // mkstemp fills in the X's in place, so it needs a writable array, and the copy from templ
    // leaves out the terminating zero.
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        perror("mkstemp");
        return false;
    }
    // Stored before the bytes are written, so that main still removes the file when a later write
    // or read fails.
    image_path() = name.data();
    std::vector<uint64_t> chunk((1 << 20) / sizeof(uint64_t));
    // xorshift needs a nonzero start: from zero every shift and xor gives zero again. The fixed
    // start makes the same bytes on each run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < kImageSize; done += 1 << 20) {
        for (uint64_t &v : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        if (!rvbench::write_all(fd, reinterpret_cast<const unsigned char *>(chunk.data()), 1 << 20)) {
            perror("write");
            close(fd);
            return false;
        }
    }
    std::vector<unsigned char> buffer(1 << 20);
    for (uint64_t done = 0; done < kImageSize; done += buffer.size())
        if (pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(done)) !=
            static_cast<ssize_t>(buffer.size())) {
            perror("pread");
            close(fd);
            return false;
        }
    close(fd);
    return true;
}

// The caller releases the result with disk_record_free.
disk_record *open_cached()
{
    return new_disk_cache(file_test_availability(image_path().c_str(), 0, nullptr, 0),
                          DISK_MODE_READ_AHEAD_32K);
}

// The cache must give the bytes plain pread gives before its speed means anything.
bool cache_reads_match()
{
    disk_record *disk = open_cached();
    int fd = open(image_path().c_str(), O_RDONLY);
    if (disk == nullptr || fd < 0)
        return false;
    std::vector<unsigned char> a(4096), b(4096);
    bool same = true;
    // The step is 512 bytes shorter than the read, so neighbouring reads overlap and some cross a
    // 32 KiB boundary: the tenth starts at 32256 and ends at 36352, across 32768.
    for (uint64_t offset = 0; offset < (1u << 20) && same; offset += 3584) {
        same = disk->pread(disk, a.data(), 4096, offset) == 4096 &&
               pread(fd, b.data(), 4096, static_cast<off_t>(offset)) == 4096 && a == b;
        // The returned pointer need not be the buffer passed in, so the bytes are compared through
        // it. They start 100 bytes into the block just read, hence b.data() + 100; a can be reused
        // because its comparison is done.
        const void *p = disk->pread_buffer(disk, a.data(), 512, offset + 100);
        same = same && p != nullptr && memcmp(p, b.data() + 100, 512) == 0;
    }
    close(fd);
    disk_record_free(disk);
    return same;
}

// Goes back to 0 when a whole request no longer fits, so a short read is a real failure and not
// the end of the file. With 4096 bytes the last offset is 268431360; the next would be 268435456,
// the image size, and becomes 0.
uint64_t next_offset(uint64_t offset, uint64_t size)
{
    offset += size;
    return offset + size > kImageSize ? 0 : offset;
}

void BM_PlainPread(benchmark::State &state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    int fd = open(image_path().c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<unsigned char> buffer(size);
    uint64_t offset = 0;
    for (auto _ : state) {
        if (pread(fd, buffer.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
            state.SkipWithError("short read");
            break;
        }
        // Together these make the compiler treat the buffer as read and memory as changed, so the
        // copy cannot be dropped.
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
        offset = next_offset(offset, size);
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// Takes over disk and frees it after the loop; null is reported as a failed open. The caller opens
// the record before the timed loop starts.
void run_record_pread(benchmark::State &state, disk_record *disk)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    if (disk == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<unsigned char> buffer(size);
    uint64_t offset = 0;
    for (auto _ : state) {
        if (disk->pread(disk, buffer.data(), size, offset) != static_cast<int>(size)) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
        offset = next_offset(offset, size);
    }
    disk_record_free(disk);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_FileBackendPread(benchmark::State &state)
{
    run_record_pread(state, file_test_availability(image_path().c_str(), 0, nullptr, 0));
}

void BM_CachePread(benchmark::State &state)
{
    run_record_pread(state, open_cached());
}

// The fast read: a hit is copied out of its slot, under the cache's lock.
void BM_CacheFastRead(benchmark::State &state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    disk_record *disk = open_cached();
    if (disk == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<unsigned char> buffer(size);
    uint64_t offset = 0;
    for (auto _ : state) {
        // Null means a failed read; otherwise the data is at p, wherever that points.
        const void *p = disk->pread_buffer(disk, buffer.data(), size, offset);
        if (p == nullptr) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(p);
        offset = next_offset(offset, size);
    }
    disk_record_free(disk);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// 32768: the size of the cache's inner reads, to tell its own cost from theirs.
BENCHMARK(BM_PlainPread)->Arg(512)->Arg(4096)->Arg(32768);
BENCHMARK(BM_FileBackendPread)->Arg(512)->Arg(4096);
BENCHMARK(BM_CachePread)->Arg(512)->Arg(4096);
BENCHMARK(BM_CacheFastRead)->Arg(512)->Arg(4096);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Returns before the image exists, so there is nothing to clean up.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    int status = 1;
    if (!make_image()) {
        fprintf(stderr, "cannot make the image file\n");
    } else if (!cache_reads_match()) {
        fprintf(stderr, "the cache read differs from pread(2)\n");
    } else {
        benchmark::RunSpecifiedBenchmarks();
        status = 0;
    }
    benchmark::Shutdown();
    // Also reached when make_image failed after creating the file or when the comparison failed.
    if (!image_path().empty())
        unlink(image_path().c_str());
    return status;
}
