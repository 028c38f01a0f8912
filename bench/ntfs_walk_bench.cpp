// The undelete walk of an NTFS volume beside a plain read of its $MFT bytes,
// both in one run over one page-cached image, each starting with $MFT's bytes
// flushed out of the processor's caches: RV_BENCH_NTFS_FILES files
// (40,000 by default) in 97 folders, one in eight with a few clusters of
// data, a quarter of them deleted. The walk reports records per second, its
// time relative to a plain read made in the same iterations ("vs_read",
// target at most 2), the records kept, and the peak resident memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "base/RVError.h"
#include "bench/bench_support.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/platform_support.h"

namespace {

uint32_t file_count()
{
    const char *n = getenv("RV_BENCH_NTFS_FILES");
    return n != nullptr && atoi(n) > 0 ? static_cast<uint32_t>(atoi(n)) : 40000;
}

struct Volume {
    rvtest::TempDir dir;
    std::string image;
    ntfstest::OpenedVolume opened;
    uint32_t files = 0;
    uint64_t mftBytes = 0;
    rvbench::Ranges mftRanges; // in the image
    bool ok = false;
};

bool build(Volume &v)
{
    v.files = file_count();
    v.image = v.dir.file("walk.img");
    const std::string why = rvbench::make_walk_volume(v.image, v.files);
    if (!why.empty()) {
        fprintf(stderr, "ntfs_walk_bench: %s\n", why.c_str());
        return false;
    }
    v.opened = ntfstest::open_volume(v.image);
    return v.opened.partition && v.opened.partition->Init() == 0;
}

// Where $MFT's data lies in the image, run by run, and how many bytes it
// holds: what any walk of the MFT has to read at least. False when its runs
// cannot be had.
bool find_mft(Volume &v)
{
    ntfs_volume *vol = v.opened.partition->mpVolume;
    ntfs_attr *mft = vol->mft_na;
    if (ntfs_attr_map_whole_runlist(mft) != 0)
        return false;
    uint64_t left = static_cast<uint64_t>(mft->initialized_size);
    v.mftBytes = left;
    for (runlist_element *rl = mft->rl; rl != nullptr && rl->length > 0 && left > 0; rl++) {
        if (rl->lcn < 0)
            continue;
        const uint64_t run = std::min<uint64_t>(static_cast<uint64_t>(rl->length) * vol->cluster_size, left);
        v.mftRanges.push_back(std::make_pair(static_cast<uint64_t>(rl->lcn) * vol->cluster_size, run));
        left -= run;
    }
    return true;
}

// Reads $MFT's bytes through the disk, 1 MiB at a time: its seconds, -1 when
// a read fails.
double plain_read(Volume &v)
{
    const auto start = std::chrono::steady_clock::now();
    if (rvbench::read_ranges(*v.opened.disk, v.mftRanges) != v.mftBytes)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Volume &volume()
{
    static Volume v;
    static bool tried = false;
    if (!tried) {
        tried = true;
        log_level = 5;
        v.ok = build(v) && find_mft(v);
        // Warm the page cache.
        v.ok = v.ok && plain_read(v) > 0;
    }
    return v;
}

long peak_rss_kib()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_PlainMftRead(benchmark::State &state)
{
    Volume &v = volume();
    if (!v.ok) {
        state.SkipWithError("no NTFS volume");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        rvbench::evict_from_cpu_caches(v.image, v.mftRanges);
        state.ResumeTiming();
        benchmark::DoNotOptimize(plain_read(v));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.mftBytes));
}

void BM_UndeleteWalk(benchmark::State &state)
{
    Volume &v = volume();
    if (!v.ok) {
        state.SkipWithError("no NTFS volume");
        return;
    }
    // Each iteration reads $MFT plainly, then walks it, so that both meet the
    // same machine load; vs_read is the ratio of their summed times.
    size_t kept = 0;
    double seconds = 0, readSeconds = 0;
    for (auto _ : state) {
        rvbench::evict_from_cpu_caches(v.image, v.mftRanges);
        readSeconds += plain_read(v);
        RVNTFSMFTRecordList list;
        rvbench::evict_from_cpu_caches(v.image, v.mftRanges);
        const auto start = std::chrono::steady_clock::now();
        v.opened.partition->ScanDeletedFileRecords(list);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kept = list.size();
    }
    const double records = static_cast<double>(v.mftBytes / v.opened.partition->mpVolume->mft_record_size);
    const double perWalk = seconds / static_cast<double>(state.iterations());
    state.counters["records"] = records;
    state.counters["records_per_s"] = records / perWalk;
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["walk_ms"] = perWalk * 1e3;
    state.counters["read_ms"] = readSeconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["vs_read"] = seconds / readSeconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

BENCHMARK(BM_PlainMftRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndeleteWalk)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
