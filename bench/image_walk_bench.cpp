// Time and peak memory of the three walks over one image that a user may
// name (RV_DISKS): the device list (disks and their partitions), deep
// recovery of the whole disk and the lost-partition search. The image is the
// argument; "list", "deep" or "search" picks the walk. Run it under a time
// limit: a hostile image shows as a walk that does not end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include <sys/resource.h>

#include "base/RVError.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVDiskListing.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"

namespace {

double peak_rss_mib()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0; // KiB on Linux
}

int usage()
{
    fprintf(stderr, "usage: image_walk_bench list|deep|search IMAGE\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return usage();
    const std::string walk = argv[1];
    if (walk != "list" && walk != "deep" && walk != "search")
        return usage();
    log_level = 1000;
    const auto start = std::chrono::steady_clock::now();
    setenv("RV_DISKS", argv[2], 1);
    // Listed as the device page lists: the listing ends with its rows.
    RVDiskListing listing;
    std::list<boost::shared_ptr<RVDisk>> disks = RVDisk::EnumerateDisks(listing);
    size_t partitions = 0;
    for (const boost::shared_ptr<RVDisk> &disk : disks)
        partitions += disk->GetPartitions().size();
    listing.End();
    std::string found;
    if (walk == "list") {
        for (const boost::shared_ptr<RVDisk> &disk : disks)
            found += std::to_string(disk->mpDiskRecord->shown_size) + " bytes; ";
        found += std::to_string(partitions) + " partitions";
    } else if (disks.empty()) {
        found = "no disk";
    } else if (walk == "deep") {
        RVDirTreeList results;
        RVPartition none;
        ScanDeepRecovery(results, none, disks.front().get(), true);
        found = std::to_string(results.empty() ? 0 : results.back()->mFilMap.size()) + " tree entries";
    } else {
        found = std::to_string(disks.front()->SearchPartitions().size()) + " partitions found";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s: %.2f s, peak %.1f MiB, %zu disks, %s\n", walk.c_str(), seconds, peak_rss_mib(), disks.size(),
           found.c_str());
    return 0;
}
