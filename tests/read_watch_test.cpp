// The read watch: a thread that has one publishes the device reads it
// makes under the read cache while they run, for another thread to see;
// reads it serves from the cache, and the reads of other threads, are not
// published.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/read_watch.h"
#include "tests/support/test_support.h"

namespace {

disk_read_watch g_watch;
// What the watch said from inside each device read.
std::vector<int64_t> g_seen;
int (*g_device_read)(disk_record *, void *, uint32_t, uint64_t);

int observed_read(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    g_seen.push_back(disk_read_watch_held_ms(&g_watch));
    return g_device_read(disk, buffer, count, offset);
}

// A cache over a fake device whose reads note what the watch says.
struct WatchedDisk {
    WatchedDisk()
    {
        g_seen.clear();
        disk_record *device = rvtest::make_fake_disk(std::vector<uint8_t>(1 << 20, 0x5a));
        g_device_read = device->pread;
        device->pread = observed_read;
        disk = new_disk_cache(device, DISK_MODE_READ_AHEAD_32K);
    }
    ~WatchedDisk() { disk_record_free(disk); }
    disk_record *disk;
};

} // namespace

TEST(ReadWatch, DeviceReadsUnderTheCacheArePublishedWhileTheyRun)
{
    WatchedDisk watched;
    ASSERT_NE(watched.disk, nullptr);
    unsigned char buffer[4096];
    struct Case {
        const char *what;
        bool watch;      // the reading thread has the watch
        uint64_t offset; // a first read of it reaches the device
    };
    const Case cases[] = {
        {"the watched thread's read", true, 0},
        {"another thread's read", false, 512 << 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_seen.clear();
        std::thread reader([&] {
            if (c.watch)
                disk_read_watch_set(&g_watch);
            EXPECT_EQ(watched.disk->pread(watched.disk, buffer, sizeof(buffer), c.offset), (int)sizeof(buffer));
            // Served from the cache: no device read.
            EXPECT_EQ(watched.disk->pread(watched.disk, buffer, sizeof(buffer), c.offset), (int)sizeof(buffer));
            disk_read_watch_set(nullptr);
        });
        reader.join();
        ASSERT_FALSE(g_seen.empty()) << "the read did not reach the device";
        for (const int64_t held : g_seen)
            EXPECT_EQ(held >= 0, c.watch) << held;
        EXPECT_EQ(disk_read_watch_held_ms(&g_watch), -1) << "the read has returned";
    }
}

TEST(ReadWatch, NoWatchOrNoReadIsMinusOne)
{
    EXPECT_EQ(disk_read_watch_held_ms(nullptr), -1);
    disk_read_watch fresh = {0};
    EXPECT_EQ(disk_read_watch_held_ms(&fresh), -1);
}
