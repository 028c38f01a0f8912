// Deep recovery of a page-cached raw image (512 MiB by default, RV_BENCH_MIB
// to change it) holding real JPEG files at sector boundaries between random
// bytes, next to a plain sequential read of the same file. The carve reports
// its speed relative to the plain read ("vs_read") and the peak resident
// memory of the process; both runs read the whole image once per iteration.
#include "bench/bench_support.h"
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "carver/carve_loop.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "librv_src/librv/services/RVError.h"

namespace {

const uint32_t kReadSize = CARVE_READ_SIZE; // what the carving loop reads at a time

struct Image {
    std::string dir;
    std::string path;
    uint64_t size = 0;
    std::vector<uint64_t> jpeg_offsets;
    std::vector<size_t> jpeg_sizes;
    bool ready = false;
};

Image &image()
{
    static Image instance;
    return instance;
}

double plain_read_mbps = 0;

std::vector<unsigned char> read_whole(const std::string &path)
{
    std::vector<unsigned char> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    unsigned char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    fclose(f);
    return bytes;
}

// A JPEG from a PPM of smooth gradients with noise, made by cjpeg.
std::vector<unsigned char> make_jpeg(const std::string &dir, uint32_t width, uint32_t height, uint32_t seed)
{
    const std::string ppm = dir + "/pic.ppm", jpg = dir + "/pic.jpg";
    FILE *f = fopen(ppm.c_str(), "wb");
    if (f == nullptr)
        return {};
    fprintf(f, "P6\n%u %u\n255\n", width, height);
    uint32_t x = seed * 2654435761u + 1;
    std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
    for (uint32_t r = 0; r < height; r++) {
        for (uint32_t c = 0; c < width; c++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const unsigned n = x & 0x1F;
            row[c * 3] = static_cast<unsigned char>(c * 255 / width + seed * 37 + n);
            row[c * 3 + 1] = static_cast<unsigned char>(r * 255 / height + seed * 11 + n);
            row[c * 3 + 2] = static_cast<unsigned char>((c + r) * 3 + seed + n);
        }
        fwrite(row.data(), 1, row.size(), f);
    }
    fclose(f);
    const std::string command = "cjpeg -quality 85 -outfile '" + jpg + "' '" + ppm + "' >/dev/null 2>&1";
    if (system(command.c_str()) != 0)
        return {};
    return read_whole(jpg);
}

// Random bytes with a JPEG every few MiB at a sector boundary, then one full
// read so that both benchmarks find the image in the page cache.
bool build_image()
{
    Image &im = image();
    const char *mib = getenv("RV_BENCH_MIB");
    im.size = static_cast<uint64_t>(mib != nullptr && atoi(mib) > 0 ? atoi(mib) : 512) << 20;
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/rv_deep_bench.XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        perror("mkdtemp");
        return false;
    }
    im.dir = name.data();
    im.path = im.dir + "/raw.img";

    std::vector<std::vector<unsigned char>> jpegs;
    const uint32_t sizes[][2] = {{64, 48}, {320, 240}, {800, 600}, {1600, 1200}, {120, 900}};
    for (uint32_t i = 0; i < 5; i++) {
        jpegs.push_back(make_jpeg(im.dir, sizes[i][0], sizes[i][1], i + 1));
        if (jpegs.back().empty()) {
            fprintf(stderr, "cjpeg failed\n");
            return false;
        }
    }
    // One JPEG every 3 MiB + 7 sectors, cycling through the five pictures.
    for (uint64_t at = 1 << 20, i = 0; at + (2 << 20) < im.size; at += (3 << 20) + 7 * 512, i++) {
        im.jpeg_offsets.push_back(at);
        im.jpeg_sizes.push_back(jpegs[i % jpegs.size()].size());
    }

    int fd = open(im.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        perror("open");
        return false;
    }
    std::vector<uint64_t> chunk((1 << 20) / sizeof(uint64_t));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < im.size; done += 1 << 20) {
        for (uint64_t &v : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        if (!rvbench::write_all(fd, chunk.data(), 1 << 20)) {
            perror("write");
            close(fd);
            return false;
        }
    }
    for (size_t i = 0; i < im.jpeg_offsets.size(); i++) {
        const std::vector<unsigned char> &jpeg = jpegs[i % jpegs.size()];
        if (pwrite(fd, jpeg.data(), jpeg.size(), static_cast<off_t>(im.jpeg_offsets[i])) !=
            static_cast<ssize_t>(jpeg.size())) {
            perror("pwrite");
            close(fd);
            return false;
        }
    }
    std::vector<unsigned char> buffer(kReadSize);
    for (uint64_t done = 0; done < im.size; done += kReadSize)
        if (pread(fd, buffer.data(), kReadSize, static_cast<off_t>(done)) != static_cast<ssize_t>(kReadSize)) {
            perror("pread");
            close(fd);
            return false;
        }
    close(fd);
    im.ready = true;
    return true;
}

void remove_image()
{
    Image &im = image();
    if (!im.path.empty())
        unlink(im.path.c_str());
    if (!im.dir.empty()) {
        unlink((im.dir + "/pic.ppm").c_str());
        unlink((im.dir + "/pic.jpg").c_str());
        rmdir(im.dir.c_str());
    }
}

double peak_rss_mib()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0; // KiB on Linux
}

boost::shared_ptr<RVDisk> open_disk()
{
    setenv("RV_DISKS", image().path.c_str(), 1);
    std::list<boost::shared_ptr<RVDisk>> disks = RVDisk::EnumerateDisks();
    unsetenv("RV_DISKS");
    return disks.empty() ? boost::shared_ptr<RVDisk>() : disks.front();
}

void BM_PlainSequentialRead(benchmark::State &state)
{
    const Image &im = image();
    std::vector<unsigned char> buffer(kReadSize);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int fd = open(im.path.c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        uint64_t total = 0;
        ssize_t got;
        while ((got = read(fd, buffer.data(), kReadSize)) > 0) {
            total += static_cast<uint64_t>(got);
            benchmark::DoNotOptimize(buffer.data());
        }
        close(fd);
        if (total != im.size) {
            state.SkipWithError("short read");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.size));
    if (seconds > 0)
        plain_read_mbps = static_cast<double>(state.iterations() * im.size) / 1e6 / seconds;
    state.counters["MB/s"] = plain_read_mbps;
}

void BM_DeepRecoveryWholeDisk(benchmark::State &state)
{
    const Image &im = image();
    boost::shared_ptr<RVDisk> disk = open_disk();
    if (!disk) {
        state.SkipWithError("the image does not open as a disk");
        return;
    }
    size_t found = 0, exact = 0;
    const double rss_before = peak_rss_mib();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        RVDirTreeList results;
        RVPartition none;
        ScanDeepRecovery(results, none, disk.get(), true);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        found = results.empty() ? 0 : results.back()->mFilMap.size();
        exact = 0;
        if (!results.empty()) {
            for (const auto &entry : results.back()->mFilMap) {
                const RVFileDescriptor &file = *entry.second;
                if (file.IsDirectory || file.DataBlocks.empty())
                    continue;
                const uint64_t first = file.GetFirstBlockOffsetOnDiks();
                for (size_t i = 0; i < im.jpeg_offsets.size(); i++)
                    if (im.jpeg_offsets[i] == first && im.jpeg_sizes[i] == file.GetSize())
                        exact++;
            }
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.size));
    const double mbps = seconds > 0 ? static_cast<double>(state.iterations() * im.size) / 1e6 / seconds : 0;
    state.counters["MB/s"] = mbps;
    // Speed relative to the plain read of the same run (which runs first).
    if (plain_read_mbps > 0)
        state.counters["vs_read"] = mbps / plain_read_mbps;
    state.counters["jpegs_placed"] = static_cast<double>(im.jpeg_offsets.size());
    state.counters["jpegs_exact"] = static_cast<double>(exact);
    state.counters["tree_entries"] = static_cast<double>(found);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
}

} // namespace

BENCHMARK(BM_PlainSequentialRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DeepRecoveryWholeDisk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char **argv)
{
    log_level = 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!build_image()) {
        remove_image();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove_image();
    return 0;
}
