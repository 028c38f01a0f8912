// Block-device back end and disk enumeration: the records it makes, the
// duplicate rules of the disk list, reads that never leave stale bytes and
// opens that never allow a write unless asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "disklayer/image/disk_device.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/engine_log.h"
#include "platform/rv_platform.h"
#include "tests/support/platform_support.h"
#include "tests/support/test_support.h"

using namespace rvtest;

namespace {

// Collects the engine log for one scope.
using LogCapture = rvtest::CapturedLog;

// Returns the record pointers in list order, borrowed from the nodes, and an empty vector for a
// null list. On the way each back link is compared with the node just visited, so a test that
// looks at the records also checks the links. A broken link is reported and the walk goes on,
// which keeps the returned vector complete.
std::vector<disk_record *> records_of(const disk_list_node *list)
{
    std::vector<disk_record *> out;
    const disk_list_node *prev = nullptr;
    for (const disk_list_node *n = list; n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev) << "broken back link at node " << out.size();
        prev = n;
        out.push_back(n->disk);
    }
    return out;
}

// Frees what a test holds, records before nodes. records_of copies the pointers out first, so no
// node has to be read once the freeing has begun.
void free_list(disk_list_node *list)
{
    for (disk_record *d : records_of(list))
        disk_record_free(d);
    free_disk_list_nodes(list);
}

// fd of the one descriptor opened on target since before.
int fd_on(const std::set<int> &before, const std::string &target)
{
    // Other descriptors may have appeared since before was taken, so being new is not enough: the
    // path behind the descriptor must match as well.
    for (int fd : new_fds(before))
        if (fd_target(fd) == target)
            return fd;
    // No descriptor gives -1, which fails the ASSERT_GE(fd, 0) in tests that go on to use the
    // number.
    return -1;
}

// The buffer starts out full of a fill byte instead of zeros. A byte the read leaves untouched
// then shows up as 0xAA in the returned vector, where a zeroed buffer would hide it. The return
// value of pread goes to result, so one call yields both things a test compares.
std::vector<uint8_t> read_at(disk_record *disk, uint32_t count, uint64_t offset, int *result,
                             uint8_t fill = 0xAA)
{
    std::vector<uint8_t> buf(count, fill);
    *result = disk->pread(disk, buf.data(), count, offset);
    return buf;
}

// The range must lie inside data: offset + count is not checked against the size, and going past
// the end is undefined behaviour.
std::vector<uint8_t> slice(const std::vector<uint8_t> &data, size_t offset, size_t count)
{
    return std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + count);
}

// Hand-made records for the list rules.
int cleaned = 0;

// Stands in as the clean callback of hand-made records. A rise of the counter shows that a record
// was disposed of, which is how the tests tell a dropped record from one that was merely not
// linked. The counter is shared, so each test or case sets it to 0 first.
int count_clean(disk_record *)
{
    cleaned++;
    return 0;
}

// Builds a record with just the fields the list rules look at. calloc leaves the rest null or
// zero, and the name and model are heap copies because the record is later given to
// disk_record_free. A null model stays null, which the duplicate rules treat differently from a
// text.
disk_record *hand_made(const char *name, const char *model, uint32_t sector_size, uint64_t size)
{
    disk_record *d = static_cast<disk_record *>(calloc(1, sizeof(disk_record)));
    d->device_name = strdup(name);
    d->model_text = model ? strdup(model) : nullptr;
    d->sector_size = sector_size;
    d->real_size = d->shown_size = size;
    d->clean = count_clean;
    return d;
}

} // namespace

// ---- disk list ----

TEST(DiskList, InsertDiskAppendsAndDropsSameDeviceName)
{
    cleaned = 0;
    disk_list_node *list = insert_disk(nullptr, nullptr);
    EXPECT_EQ(list, nullptr);
    disk_record *a = hand_made("\\\\.\\PhysicalDrive0", "M", 512, 100);
    disk_record *b = hand_made("\\\\.\\PhysicalDrive1", "M", 512, 100);
    list = insert_disk(list, a);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->prev, nullptr);
    EXPECT_EQ(list->next, nullptr);
    list = insert_disk(list, b); // same model and size: insert_disk does not care
    // Adding a null record is a no-op that hands back the same head; on an empty list, as above,
    // that head is null.
    EXPECT_EQ(insert_disk(list, nullptr), list);
    // Model, sector size and size all differ from the listed record, so the shared device name
    // alone must cause the drop. The list takes ownership either way: the rejected newcomer is
    // cleaned, hence the count of 1.
    list = insert_disk(list, hand_made("\\\\.\\PhysicalDrive1", "Other", 4096, 999));
    EXPECT_EQ(cleaned, 1);
    const std::vector<disk_record *> got = records_of(list);
    ASSERT_EQ(got.size(), 2u);
    // Comparing pointers, not names, proves that the earlier records stay and the late one goes.
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    free_list(list);
}

TEST(DiskList, DuplicateRulesOfTheLoggedInsert)
{
    struct Side {
        const char *model;
        uint32_t sector_size;
        uint64_t size;
    };
    // The table pins the rule: a new disk is dropped when both sides have 512-byte sectors and
    // either the models are equal, whatever the sizes (1000 against 2000 in the first row), or
    // neither has a model and the sizes are equal. A model on one side only is no match, and
    // 4096-byte sectors on the listed side switch the test off.
    struct Case {
        const char *what;
        Side listed, added;
        bool kept;
    } cases[] = {
        {"same model, 512-byte sectors", {"ST1000", 512, 1000}, {"ST1000", 512, 2000}, false},
        {"same model, 4096-byte sectors", {"ST1000", 4096, 1000}, {"ST1000", 4096, 1000}, true},
        {"same model, sector sizes differ", {"ST1000", 4096, 1000}, {"ST1000", 512, 1000}, true},
        {"other model", {"ST1000", 512, 1000}, {"WDC WD10", 512, 1000}, true},
        {"no models, same size", {nullptr, 512, 1000}, {nullptr, 512, 1000}, false},
        {"no models, other size", {nullptr, 512, 1000}, {nullptr, 512, 2000}, true},
        {"no models, same size, 4096", {nullptr, 4096, 1000}, {nullptr, 4096, 1000}, true},
        {"only the listed has a model", {"ST1000", 512, 1000}, {nullptr, 512, 1000}, true},
        {"only the new one has a model", {nullptr, 512, 1000}, {"ST1000", 512, 1000}, true},
    };
    for (const Case &c : cases) {
        cleaned = 0;
        // A record that matches none of the cases sits at the head, so a duplicate is found only
        // if the search goes beyond the first node.
        disk_record *first = hand_made("\\\\.\\PhysicalDrive0", "Unrelated", 512, 77);
        disk_record *listed =
            hand_made("\\\\.\\PhysicalDrive1", c.listed.model, c.listed.sector_size, c.listed.size);
        // The set-up uses the plain insert, which compares names alone, so the duplicate rule
        // under test cannot interfere before the last insert.
        disk_list_node *list = insert_disk(insert_disk(nullptr, first), listed);
        disk_record *added =
            hand_made("\\\\.\\C:", c.added.model, c.added.sector_size, c.added.size);
        list = insert_disk_logged(list, added, "\\\\.\\C:", 0);
        const std::vector<disk_record *> got = records_of(list);
        if (c.kept) {
            // Stops the test on a wrong count, because got[2] below would otherwise read past the
            // vector.
            ASSERT_EQ(got.size(), 3u) << c.what;
            EXPECT_EQ(got[2], added) << c.what;
            EXPECT_EQ(cleaned, 0) << c.what;
        } else {
            EXPECT_EQ(got.size(), 2u) << c.what;
            EXPECT_EQ(cleaned, 1) << c.what;
        }
        free_list(list);
    }
}

TEST(DiskList, LoggedInsertLogsTheRejectAndStillChecksNames)
{
    LogCapture log;
    cleaned = 0;
    disk_list_node *list = insert_disk_logged(
        nullptr, hand_made("\\\\.\\PhysicalDrive0", nullptr, 512, 10), "\\\\.\\PhysicalDrive0", 2);
    ASSERT_EQ(records_of(list).size(), 1u);
    // D: and E: both match the listed disk, with no model and size 10. They differ in the last
    // argument: 2 logs the rejection and 0 drops the record silently, so the log ends up with the
    // line for D: alone.
    list = insert_disk_logged(list, hand_made("\\\\.\\D:", nullptr, 512, 10), "\\\\.\\D:", 2);
    list = insert_disk_logged(list, hand_made("\\\\.\\E:", nullptr, 512, 10), "\\\\.\\E:", 0);
    // Not a duplicate by its looks, but the same device name.
    list = insert_disk_logged(list, hand_made("\\\\.\\PhysicalDrive0", "X", 4096, 5), "x", 2);
    EXPECT_EQ(records_of(list).size(), 1u);
    // The three are D:, E: and the second PhysicalDrive0. The last one is dropped by its name and
    // adds no line to the log, although it was passed in with 2.
    EXPECT_EQ(cleaned, 3);
    EXPECT_EQ(log.text(), "\\\\.\\D: is available but reject it to avoid duplicate disk.\n");
    free_list(list);
}

// ---- the device back end over a plain path ----

TEST(DeviceBackend, FileWithoutDeviceQueriesGetsOneHeadOneSector)
{
    TempDir dir;
    const std::string image = dir.file("disk.img");
    const std::vector<uint8_t> data = pattern_bytes(1 << 20, 11);
    write_file(image, data);
    const std::set<int> before = open_fds();

    // Mode 8 does not contain the read-write bit, so the descriptor must be opened O_RDONLY and
    // writes must be refused.
    disk_record *disk = file_test_availability_win32(image.c_str(), 0, nullptr, 8);
    ASSERT_NE(disk, nullptr);
    EXPECT_STREQ(disk->device_name, image.c_str());
    EXPECT_EQ(disk->sector_size, 512u);
    EXPECT_EQ(disk->geometry.bytes_per_sector, 512u);
    EXPECT_EQ(disk->geometry.heads_per_cylinder, 1u);
    EXPECT_EQ(disk->geometry.sectors_per_head, 1u);
    // With one head and one sector per head a cylinder is one sector: 1048576 / 512 = 2048.
    EXPECT_EQ(disk->geometry.cylinders, 2048u) << "cylinders are the size in sectors";
    EXPECT_EQ(disk->real_size, 1u << 20);
    EXPECT_EQ(disk->shown_size, 1u << 20);
    EXPECT_EQ(disk->model_text, nullptr);
    EXPECT_EQ(disk->access_mode, 8);
    EXPECT_EQ(disk->display_unit, 2);
    EXPECT_EQ(disk->table_type, nullptr);
    // KB counts in thousands and KiB in 1024s: 1048576 bytes are 1048 KB, rounded down, and 1024
    // KiB. The expected text goes through field_holds with the field's size because the temporary
    // path in it can be long.
    EXPECT_EQ(std::string(disk->description(disk)),
              field_holds("Disk " + image + " - 1048 KB / 1024 KiB - CHS 2048 1 1 (RO)", sizeof disk->long_text));
    EXPECT_EQ(std::string(disk->description_short(disk)),
              field_holds("Disk " + image + " - 1048 KB / 1024 KiB (RO)", sizeof disk->short_text));

    const int fd = fd_on(before, image);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd_access_mode(fd), O_RDONLY);

    int got = 0;
    EXPECT_EQ(read_at(disk, 512, 1024, &got), slice(data, 1024, 512));
    EXPECT_EQ(got, 512);
    // Bytes 500 to 599 cross the sector boundary at 512 and neither end is aligned, so the back
    // end has to cut the piece out of whole sectors.
    EXPECT_EQ(read_at(disk, 100, 500, &got), slice(data, 500, 100));
    EXPECT_EQ(got, 100);
    std::vector<uint8_t> buf(4096);
    // pread_buffer reports success by returning the caller's buffer; a read that comes up short
    // returns null instead.
    EXPECT_EQ(disk->pread_buffer(disk, buf.data(), 4096, 8192), buf.data());
    EXPECT_EQ(buf, slice(data, 8192, 4096));

    {
        LogCapture log;
        const std::vector<uint8_t> junk(512, 0x5A);
        EXPECT_EQ(disk->pwrite(disk, junk.data(), 512, 1024), -1);
        // The log counts in sectors: 512 bytes are 1 sector and offset 1024 is sector 2. In
        // cylinder/head/sector form that is 2/0/1, as sectors within a head count from 1.
        EXPECT_EQ(log.text(), "file_win32_nopwrite(" + std::to_string(fd) +
                                  ",1,buffer,2(2/0/1)) write refused\n");
    }
    EXPECT_EQ(disk->written, 0);
    // errno is given an odd value first, so the 0 afterwards must come from sync and cannot be
    // left over.
    errno = 123;
    EXPECT_EQ(disk->sync(disk), 0);
    EXPECT_EQ(errno, 0);

    disk_record_free(disk);
    EXPECT_TRUE(new_fds(before).empty()) << "clean closes the device";
    EXPECT_EQ(read_file(image), data);
}

TEST(DeviceBackend, ShortAndEmptyReadsLeaveNoStaleBytes)
{
    TempDir dir;
    const std::string image = dir.file("short.img");
    const std::vector<uint8_t> data = pattern_bytes(1000, 5);
    write_file(image, data);
    const std::set<int> before = open_fds();
    disk_record *disk = file_test_availability_win32(image.c_str(), 0, nullptr, 8);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->real_size, 1000u) << "a device keeps its exact size";
    // 1000 / 512 is 1: the cylinder count takes whole sectors and drops the last 488 bytes,
    // although real_size includes them and they can be read.
    EXPECT_EQ(disk->geometry.cylinders, 1u);
    const int fd = fd_on(before, image);
    ASSERT_GE(fd, 0);

    // A read that meets the end returns the bytes it got, and one that starts behind the end
    // returns -1. In both cases the rest of the buffer must be zero. For example 512 bytes at 512
    // in a 1000-byte file give 1000 - 512 = 488 bytes and 24 zeros.
    struct Case {
        const char *what;
        uint32_t count;
        uint64_t offset;
        int result;
        size_t data_bytes; // bytes of the image at offset; the rest must be zero
    } cases[] = {
        {"whole first sector", 512, 0, 512, 512},
        {"aligned sector running past the end", 512, 512, 488, 488},
        {"aligned sector after the end", 512, 1024, -1, 0},
        {"unaligned inside", 600, 100, 600, 600},
        {"unaligned running past the end", 200, 900, 100, 100},
        {"unaligned after the end", 100, 1100, -1, 0},
    };
    for (const Case &c : cases) {
        int got = 0;
        const std::vector<uint8_t> buf = read_at(disk, c.count, c.offset, &got);
        EXPECT_EQ(got, c.result) << c.what;
        std::vector<uint8_t> expected(c.count, 0);
        // The offset is clamped to the data size because two cases start at 1024 and 1100, behind
        // the 1000 bytes. An iterator past the end would be invalid even for a copy of no bytes.
        std::copy(data.begin() + std::min<size_t>(c.offset, data.size()),
                  data.begin() + std::min<size_t>(c.offset, data.size()) + c.data_bytes,
                  expected.begin());
        EXPECT_EQ(buf, expected) << c.what;
    }
    std::vector<uint8_t> buf(512);
    // Only 488 of the 512 bytes exist, and pread_buffer has no way to return a count, so a partial
    // read counts as a failure.
    EXPECT_EQ(disk->pread_buffer(disk, buf.data(), 512, 512), nullptr);

    {
        LogCapture log;
        int got = 0;
        read_at(disk, 512, 512, &got);
        EXPECT_EQ(log.text(), "file_win32_pread(" + std::to_string(fd) +
                                  ",1,buffer,1(1/0/1)) read err: Partial read\n");
    }
    // The device shrinks under the record: a read inside its known size
    // gets nothing, fails and hands back zeros, not the caller's old bytes.
    ASSERT_EQ(truncate(image.c_str(), 500), 0);
    {
        LogCapture log;
        int got = 0;
        // The record still believes in 1000 bytes, so the request passes as inside the device and
        // the end is met in the read itself. The message is therefore the one for reading after
        // the end, not the partial one logged before the cut.
        const std::vector<uint8_t> gone = read_at(disk, 512, 512, &got);
        EXPECT_EQ(got, -1);
        EXPECT_EQ(gone, std::vector<uint8_t>(512, 0));
        EXPECT_EQ(log.text(), "file_win32_pread(" + std::to_string(fd) +
                                  ",1,buffer,1(1/0/1)) read err: read after end of file\n");
    }
    disk_record_free(disk);
}

TEST(DeviceBackend, OpenFailuresAndSizelessDevices)
{
    TempDir dir;
    const std::string missing = dir.file("missing.img");
    {
        LogCapture log;
        EXPECT_EQ(file_test_availability_win32(missing.c_str(), 0, nullptr, 8), nullptr);
        EXPECT_EQ(log.text(), "");
    }
    {
        LogCapture log;
        // The same missing path in both modes: at 2 the failure is logged, with separate wording
        // for read-only and read-write opens, while the call above with 0 stays silent.
        EXPECT_EQ(file_test_availability_win32(missing.c_str(), 2, nullptr, 8), nullptr);
        EXPECT_EQ(file_test_availability_win32(missing.c_str(), 2, nullptr, 2), nullptr);
        EXPECT_EQ(log.text(), "file_test_availability_win32 RO " + missing +
                                  " error\nfile_test_availability_win32 RW failed " + missing +
                                  "\n");
    }
    {
        ScopedEnv env("RV_DISKS", nullptr);
        EXPECT_EQ(file_test_availability_win32("\\\\.\\CdRom0", 0, nullptr, 8), nullptr);
        EXPECT_EQ(file_test_availability_win32(dir.path().c_str(), 0, nullptr, 8), nullptr)
            << "a folder is no device";
    }
    // Taken before the refused open, so a descriptor left behind by the rejection would show up as
    // new.
    const std::set<int> before = open_fds();
    {
        LogCapture log;
        EXPECT_EQ(file_test_availability_win32("/dev/null", 0, nullptr, 8), nullptr);
        EXPECT_EQ(log.text(), "") << "a character device is refused before any query";
    }
    EXPECT_TRUE(new_fds(before).empty()) << "a rejected device is closed";
}

TEST(DeviceBackend, DeviceQueryHelpers)
{
    TempDir dir;
    const std::string image = dir.file("q.img");
    write_file(image, pattern_bytes(12345, 1));
    const int fd = rv_platform_open(image.c_str(), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(filewin32_getfilesize(fd, image.c_str(), 0), 12345u);
    EXPECT_EQ(disk_get_sector_size(fd, image.c_str()), 512u);

    // Heads and sectors are already non-zero here, which marks the geometry as set and makes the
    // query leave it alone.
    chs_geometry preset = {7, 16, 63, 512};
    disk_get_geometry(&preset, fd, image.c_str(), 0);
    EXPECT_EQ(preset.cylinders, 7u) << "a geometry that is already set stays";
    EXPECT_EQ(preset.heads_per_cylinder, 16u);
    // Zero heads and sectors mean not set yet. A file answers no geometry query, so the fallback
    // is 1 head and 1 sector, and the old 5 cylinders are replaced by 0 because they no longer
    // fit.
    chs_geometry fresh = {5, 0, 0, 512};
    disk_get_geometry(&fresh, fd, image.c_str(), 0);
    EXPECT_EQ(fresh.cylinders, 0u);
    EXPECT_EQ(fresh.heads_per_cylinder, 1u);
    EXPECT_EQ(fresh.sectors_per_head, 1u);
    rv_platform_close(fd);

    // A tiny file reads no full trial sector: 512.
    const std::string tiny = dir.file("tiny.img");
    write_file(tiny, pattern_bytes(300, 1));
    const int tfd = rv_platform_open(tiny.c_str(), 0);
    ASSERT_GE(tfd, 0);
    EXPECT_EQ(disk_get_sector_size(tfd, tiny.c_str()), 512u);
    rv_platform_close(tfd);

    // Size of a drive letter with neither a length nor a file size: the
    // file system's total at its mount point.
    const std::string node = dir.file("blk");
    // What follows needs a block device node and usually root rights. The checks above have
    // already run by now, so a skip here does not lose them.
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 244)) != 0)
        GTEST_SKIP() << "cannot make block device nodes (mknod needs CAP_MKNOD)";
    const std::string mounts = dir.file("mounts");
    const std::string line = node + " " + dir.path() + " ext4 rw 0 0\n";
    write_file(mounts, std::vector<uint8_t>(line.begin(), line.end()));
    ScopedEnv env("RV_DISKS", nullptr);
    ScopedPlatformRoots roots("", mounts);
    uint64_t total = 0;
    // Asks the platform layer for the same total first. This proves that the made-up mount line
    // really became C:, and it supplies the expected number, which depends on the machine's file
    // system.
    ASSERT_EQ(rv_platform_volume_total("C:", &total), 0);
    // (The platform layer opens no character device: the queries are asked
    // of a descriptor of /dev/null all the same.)
    const int nfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nfd, 0);
    EXPECT_EQ(filewin32_getfilesize(nfd, "\\\\.\\C:", 0), total);
    // D: has no line in the mount table, so there is no volume total to fall back on and the size
    // stays 0.
    EXPECT_EQ(filewin32_getfilesize(nfd, "\\\\.\\D:", 0), 0u) << "/dev/null ends at 0";
    rv_platform_close(nfd);
}

// ---- enumeration ----

TEST(Enumeration, RvDisksImagesAreListedExactlyAndReadOnly)
{
    TempDir dir;
    const std::string a = dir.file("first.img"), b = dir.file("second.img");
    const std::vector<uint8_t> da = pattern_bytes(1 << 20, 1), db = pattern_bytes(3000, 2);
    write_file(a, da);
    write_file(b, db);
    // The leading and the doubled colon create empty entries, which must be skipped and not become
    // disks.
    const std::string value = ":" + a + "::" + b;
    ScopedEnv env("RV_DISKS", value.c_str());
    const std::set<int> before = open_fds();

    disk_list_node *list = enumerate_disks(nullptr, 0, nullptr, 8);
    const std::vector<disk_record *> disks = records_of(list);
    ASSERT_EQ(disks.size(), 2u);

    EXPECT_STREQ(disks[0]->device_name, a.c_str());
    EXPECT_EQ(disks[0]->real_size, 1u << 20);
    // An image file gets 255 heads and 63 sectors, unlike the 1 and 1 of the device back end. One
    // such cylinder is 255 * 63 * 512 = 8225280 bytes, more than this image holds, and the count
    // is still 1, not 0.
    EXPECT_EQ(std::string(disks[0]->description(disks[0])),
              field_holds("Disk " + a + " - 1048 KB / 1024 KiB - CHS 1 255 63 (RO)", sizeof disks[0]->long_text));
    EXPECT_EQ(std::string(disks[0]->description_short(disks[0])),
              field_holds("Disk " + a + " - 1048 KB / 1024 KiB (RO)", sizeof disks[0]->short_text));
    EXPECT_STREQ(disks[1]->device_name, b.c_str());
    // 3000 bytes fill 5 sectors and part of a sixth, so the size becomes 6 * 512 = 3072.
    EXPECT_EQ(disks[1]->real_size, 3072u) << "an image is rounded up to whole sectors";
    EXPECT_EQ(std::string(disks[1]->description(disks[1])),
              field_holds("Disk " + b + " - 3072 B - CHS 1 255 63 (RO)", sizeof disks[1]->long_text));

    const std::set<int> opened = new_fds(before);
    EXPECT_EQ(opened.size(), 2u);
    for (int fd : opened)
        EXPECT_EQ(fd_access_mode(fd), O_RDONLY) << fd_target(fd);

    const std::vector<uint8_t> junk(512, 0x77);
    for (disk_record *d : disks) {
        EXPECT_EQ(d->access_mode & DISK_MODE_READ_WRITE, 0) << d->device_name;
        EXPECT_EQ(d->pwrite(d, junk.data(), 512, 0), -1) << d->device_name;
    }
    int got = 0;
    EXPECT_EQ(read_at(disks[0], 4096, 65536, &got), slice(da, 65536, 4096));
    EXPECT_EQ(got, 4096);
    EXPECT_EQ(read_file(a), da);
    EXPECT_EQ(read_file(b), db);

    free_list(list);
    EXPECT_TRUE(new_fds(before).empty());
}

TEST(Enumeration, ImageOpenedReadWriteOnlyWhenAsked)
{
    TempDir dir;
    const std::string a = dir.file("rw.img");
    std::vector<uint8_t> data = pattern_bytes(1 << 16, 4);
    write_file(a, data);
    ScopedEnv env("RV_DISKS", a.c_str());
    // PhysicalDrive0 resolves to the first entry of RV_DISKS. Mode 2 asks for read-write, and that
    // is what lets the write below through.
    disk_record *disk = file_test_availability_win32("\\\\.\\PhysicalDrive0", 0, nullptr, 2);
    ASSERT_NE(disk, nullptr);
    EXPECT_STREQ(disk->device_name, a.c_str()) << "an image keeps its own path";
    const std::vector<uint8_t> junk(512, 0x77);
    EXPECT_EQ(disk->pwrite(disk, junk.data(), 512, 1024), 512);
    // The record is freed before the file is read back, so the comparison sees what is on disk
    // after the device has been closed.
    disk_record_free(disk);
    std::copy(junk.begin(), junk.end(), data.begin() + 1024);
    EXPECT_EQ(read_file(a), data);
}

TEST(Enumeration, LoopDeviceThroughTheDeviceBackEnd)
{
    TempDir dir;
    // Both sector sizes run through the same checks. The offsets and lengths of the aligned reads
    // are multiples of 4096, so they are aligned for 512 as well.
    for (unsigned int sector_size : {512u, 4096u}) {
        const std::string image = dir.file("loop" + std::to_string(sector_size) + ".img");
        const std::vector<uint8_t> data = pattern_bytes(1 << 20, sector_size + 1);
        write_file(image, data);
        LoopDevice loop(image, sector_size);
        if (!loop.ok())
            GTEST_SKIP() << loop.reason();
        ScopedEnv env("RV_DISKS", loop.path().c_str());
        const std::set<int> before = open_fds();

        disk_list_node *list = enumerate_disks(nullptr, 0, nullptr, 8);
        const std::vector<disk_record *> disks = records_of(list);
        ASSERT_EQ(disks.size(), 1u) << loop.path();
        disk_record *disk = disks[0];
        // A block device in RV_DISKS is listed under its drive name, while an image file keeps its
        // own path.
        EXPECT_STREQ(disk->device_name, "\\\\.\\PhysicalDrive0");
        EXPECT_EQ(disk->sector_size, sector_size);
        EXPECT_EQ(disk->geometry.bytes_per_sector, sector_size);
        EXPECT_EQ(disk->real_size, 1u << 20);
        EXPECT_EQ(disk->model_text, nullptr) << "loop devices have no vendor or model";
        EXPECT_EQ(disk->access_mode, 8);

        // Asks the platform for the geometry independently of the record. The defaults of 1 and 1
        // remain when it has no answer, matching the fallback of the back end.
        uint32_t heads = 1, sectors = 1;
        {
            const int fd = rv_platform_open(loop.path().c_str(), 0);
            uint32_t c, h, s;
            if (fd >= 0 && rv_platform_geometry(fd, &c, &h, &s) == 0) {
                heads = h;
                sectors = s;
            }
            rv_platform_close(fd);
        }
        // With 1 head and 1 sector this gives 2048 cylinders for 512-byte sectors and 256 for
        // 4096-byte ones.
        const uint64_t cylinders = (1u << 20) / heads / sectors / sector_size;
        EXPECT_EQ(disk->geometry.heads_per_cylinder, heads);
        EXPECT_EQ(disk->geometry.sectors_per_head, sectors);
        EXPECT_EQ(disk->geometry.cylinders, cylinders);
        EXPECT_EQ(std::string(disk->description(disk)),
                  "Disk \\\\.\\PhysicalDrive0 - 1048 KB / 1024 KiB - CHS " +
                      std::to_string(cylinders) + " " + std::to_string(heads) + " " +
                      std::to_string(sectors) + " (RO)");

        const int fd = fd_on(before, loop.path());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fd_access_mode(fd), O_RDONLY);

        int got = 0;
        // 5000 is a multiple of neither 512 nor 4096, so both rounds have to go through the
        // unaligned path.
        EXPECT_EQ(read_at(disk, 100, 5000, &got), slice(data, 5000, 100)) << sector_size;
        EXPECT_EQ(got, 100);
        EXPECT_EQ(read_at(disk, 8192, 8192, &got), slice(data, 8192, 8192)) << sector_size;
        EXPECT_EQ(got, 8192);
        // The read starts 4096 bytes before the end and asks for twice that: half is data, and the
        // other half must come back as zeros.
        std::vector<uint8_t> tail = read_at(disk, 8192, (1u << 20) - 4096, &got);
        EXPECT_EQ(got, 4096);
        std::vector<uint8_t> expected = slice(data, (1u << 20) - 4096, 4096);
        expected.resize(8192, 0);
        EXPECT_EQ(tail, expected);
        EXPECT_EQ(read_at(disk, 4096, 1u << 20, &got), std::vector<uint8_t>(4096, 0));
        EXPECT_EQ(got, -1);

        const std::vector<uint8_t> junk(4096, 0x77);
        EXPECT_EQ(disk->pwrite(disk, junk.data(), 4096, 0), -1);
        EXPECT_EQ(disk->sync(disk), 0);
        free_list(list);
        EXPECT_TRUE(new_fds(before).empty());
        EXPECT_EQ(read_file(image), data) << "nothing reached the device";
    }
}

TEST(Enumeration, LoopDeviceWritableOnlyWhenOpenedReadWrite)
{
    TempDir dir;
    const std::string image = dir.file("rw.img");
    std::vector<uint8_t> data = pattern_bytes(1 << 20, 9);
    write_file(image, data);
    LoopDevice loop(image);
    if (!loop.ok())
        GTEST_SKIP() << loop.reason();
    ScopedEnv env("RV_DISKS", loop.path().c_str());
    char path[RV_PLATFORM_PATH_MAX];
    // The next open is read-write, so the test first makes sure where the name leads. Both checks
    // are ASSERTs: if PhysicalDrive0 led to another device, the test must stop before anything is
    // written.
    ASSERT_EQ(rv_platform_resolve("\\\\.\\PhysicalDrive0", path, sizeof path), RV_NAME_MAPPED);
    ASSERT_EQ(std::string(path), loop.path()) << "writes go only to the test's loop device";

    const std::set<int> before = open_fds();
    disk_record *disk = file_test_availability_win32("\\\\.\\PhysicalDrive0", 0, nullptr,
                                                     DISK_MODE_READ_WRITE | 8);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->access_mode, DISK_MODE_READ_WRITE | 8);
    EXPECT_EQ(fd_access_mode(fd_on(before, loop.path())), O_RDWR);
    EXPECT_EQ(std::string(disk->description(disk)).find("(RO)"), std::string::npos);
    const std::vector<uint8_t> junk(100, 0x77);
    // Bytes 700 to 799 lie in the middle of sector 1 (512 to 1023). A device takes whole sectors,
    // so the rest of that sector has to be read and written back. Comparing the whole image at the
    // end shows that the neighbouring bytes survived.
    EXPECT_EQ(disk->pwrite(disk, junk.data(), 100, 700), 100);
    EXPECT_EQ(disk->written, 1);
    EXPECT_EQ(disk->sync(disk), 0);
    disk_record_free(disk);
    std::copy(junk.begin(), junk.end(), data.begin() + 700);
    EXPECT_EQ(read_file(image), data);
}

TEST(Enumeration, DriveLettersOfListedDisksAreDropped)
{
    TempDir dir;
    const std::string image_a = dir.file("a.img"), image_b = dir.file("b.img");
    // Each row names the devices that must be left. Without models C: goes because its size equals
    // disk 0's, and D: stays because it is twice as large. With one shared model both letters go,
    // whatever their size. 4096-byte sectors or the no-duplicate-test flag keep all three.
    struct Case {
        const char *what;
        unsigned int sector_size;
        bool with_model;
        int mode;
        std::vector<std::string> names;
    } cases[] = {
        {"no models: C has disk 0's size, D another", 512, false, 8,
         {"\\\\.\\PhysicalDrive0", "\\\\.\\D:"}},
        {"one model on all three", 512, true, 8, {"\\\\.\\PhysicalDrive0"}},
        {"one model, 4096-byte sectors", 4096, true, 8,
         {"\\\\.\\PhysicalDrive0", "\\\\.\\C:", "\\\\.\\D:"}},
        {"duplicate test switched off", 512, true, 8 | DISK_MODE_NO_DUPLICATE_TEST,
         {"\\\\.\\PhysicalDrive0", "\\\\.\\C:", "\\\\.\\D:"}},
    };
    for (const Case &c : cases) {
        write_file(image_a, pattern_bytes(1 << 20, 1));
        write_file(image_b, pattern_bytes(2 << 20, 2));
        LoopDevice a(image_a, c.sector_size), b(image_b, c.sector_size);
        if (!a.ok() || !b.ok())
            GTEST_SKIP() << (a.ok() ? b.reason() : a.reason());
        // Disk 0 is loop a; it is mounted as C and loop b as D.
        const std::string root = dir.file("sys");
        // The tree is rebuilt for each case, so the vendor and model files of one case cannot give
        // a model to the disks of another.
        run("rm -rf '" + root + "'");
        // substr(5) takes off the leading "/dev/". Only loop a gets an entry here, so loop b can
        // be found only through its drive letter.
        fake_block_entry(root, a.path().substr(5), 2048);
        if (c.with_model) {
            fake_device_ids(root, "a", a.dev_major(), a.dev_minor(), "QEMU    \n", "HARDDISK\n");
            fake_device_ids(root, "b", b.dev_major(), b.dev_minor(), "QEMU    \n", "HARDDISK\n");
        }
        const std::string mounts = dir.file("mounts");
        // The overlay line names no device and must not use up a letter, so loop a becomes C: and
        // loop b becomes D:. \040 is how a mount table writes a space in a path.
        const std::string text = "overlay / overlay rw 0 0\n" + a.path() + " " + dir.path() +
                                 " ext4 rw 0 0\n" + b.path() + " /mnt/b\\040disk vfat rw 0 0\n";
        write_file(mounts, std::vector<uint8_t>(text.begin(), text.end()));
        ScopedEnv env("RV_DISKS", nullptr);
        ScopedPlatformRoots roots(root, mounts);

        LogCapture log;
        disk_list_node *list = enumerate_disks(nullptr, 2, nullptr, c.mode);
        std::vector<std::string> names;
        for (disk_record *d : records_of(list))
            names.push_back(d->device_name);
        EXPECT_EQ(names, c.names) << c.what;
        for (disk_record *d : records_of(list)) {
            EXPECT_EQ(d->sector_size, c.sector_size) << c.what;
            if (c.with_model) {
                EXPECT_STREQ(d->model_text, "QEMU HARDDISK") << c.what;
            } else {
                EXPECT_EQ(d->model_text, nullptr) << c.what;
            }
        }
        if (names.size() == 2) {
            disk_record *d = records_of(list)[1];
            // Only the start is compared, because the CHS figures that follow depend on the
            // geometry the loop driver reports. 2 MiB are 2097152 bytes, hence 2097 KB.
            EXPECT_EQ(std::string(d->description(d)).substr(0, 34),
                      "Drive D: - 2097 KB / 2048 KiB - CH")
                << c.what;
            EXPECT_EQ(std::string(d->description_short(d)), "Drive D: - 2097 KB / 2048 KiB (RO)")
                << c.what;
        }
        if (c.names.size() == 3) {
            disk_record *d = records_of(list)[1];
            EXPECT_EQ(std::string(d->description_short(d)),
                      "Drive C: - 1048 KB / 1024 KiB (RO) - QEMU HARDDISK")
                << c.what;
        }
        const std::string rejected =
            "\\\\.\\C: is available but reject it to avoid duplicate disk.\n";
        // The rejection of C: must be in the log exactly when the duplicate rule applies: 512-byte
        // sectors and the test not switched off, which are the first two rows.
        EXPECT_EQ(log.text().find(rejected) != std::string::npos,
                  (c.mode & DISK_MODE_NO_DUPLICATE_TEST) == 0 && c.sector_size == 512)
            << c.what << "\n"
            << log.text();
        free_list(list);
    }
}

TEST(Enumeration, ModelTextFromVendorAndProduct)
{
    TempDir dir;
    const std::string image = dir.file("m.img");
    write_file(image, pattern_bytes(1 << 16, 3));
    LoopDevice loop(image);
    if (!loop.ok())
        GTEST_SKIP() << loop.reason();
    const int fd = rv_platform_open(loop.path().c_str(), 0);
    ASSERT_GE(fd, 0);
    // Trailing blanks and the newline are cut from each part, leading blanks stay, and one space
    // joins the parts when both have text. So "ATA  " and "  X  " become "ATA", a space and "  X",
    // with three spaces in between. If one part is blank or missing the other stands alone without
    // a space, and if both are blank there is no model.
    struct Case {
        const char *vendor; // null: no such file
        const char *product;
        const char *model;  // null: no model
    } cases[] = {
        {"ATA     \n", "WDC WD10EZEX-08W\n", "ATA WDC WD10EZEX-08W"},
        {"        \n", "Virtual Disk    \n", "Virtual Disk"},
        {"ATA  \n", "  X  \n", "ATA   X"},
        {"Kingston\n", "\n", "Kingston"},
        {"0x1af4\n", nullptr, "0x1af4"},
        {nullptr, "Samsung SSD 970 EVO Plus 1TB\n", "Samsung SSD 970 EVO Plus 1TB"},
        {"\n", "\n", nullptr},
        {"    \n", "   \n", nullptr},
    };
    for (const Case &c : cases) {
        TempDir sys;
        fake_device_ids(sys.path(), "loop", loop.dev_major(), loop.dev_minor(), c.vendor,
                        c.product);
        ScopedPlatformRoots roots(sys.path(), "");
        disk_record disk;
        // get_disk_model is called on a bare record, so model_text must start as null: the rows
        // without a model check that it stays so, and free below accepts null.
        memset(&disk, 0, sizeof disk);
        get_disk_model(fd, &disk, 0);
        const std::string what = std::string("vendor ") + (c.vendor ? c.vendor : "(none)") +
                                 " product " + (c.product ? c.product : "(none)");
        if (c.model == nullptr) {
            EXPECT_EQ(disk.model_text, nullptr) << what;
        } else {
            EXPECT_STREQ(disk.model_text, c.model) << what;
        }
        free(disk.model_text);
    }
    {
        TempDir sys;
        ScopedPlatformRoots roots(sys.path(), "");
        disk_record disk;
        memset(&disk, 0, sizeof disk);
        // The old text is a heap copy because it is released with free. The device tree is empty
        // here, so the query finds no answer, which is not the same as finding blank names.
        disk.model_text = strdup("kept");
        get_disk_model(fd, &disk, 0);
        EXPECT_STREQ(disk.model_text, "kept") << "an unanswered query changes nothing";
        free(disk.model_text);
    }
    rv_platform_close(fd);
}

TEST(Enumeration, ThisMachinesDisksAreAllReadOnly)
{
    ScopedEnv env("RV_DISKS", nullptr);
    const std::set<int> before = open_fds();
    // The result depends on the machine and may be an empty list. The loops then do nothing, and
    // the descriptor count below compares 0 with 0.
    disk_list_node *list = enumerate_disks(nullptr, 0, nullptr, 8);
    const std::vector<disk_record *> disks = records_of(list);
    for (disk_record *d : disks) {
        EXPECT_EQ(d->access_mode & DISK_MODE_READ_WRITE, 0) << d->device_name;
        EXPECT_NE(d->real_size, 0u) << d->device_name;
        EXPECT_NE(d->geometry.heads_per_cylinder, 0u) << d->device_name;
        EXPECT_NE(d->geometry.sectors_per_head, 0u) << d->device_name;
        const std::string text = d->description(d);
        // " (RO)" is 5 characters long and must close the long text. The short text can carry the
        // model behind the mark, so it is not compared here; it is only built once for each disk.
        EXPECT_EQ(text.substr(text.size() - 5), " (RO)") << text;
        d->description_short(d);
    }
    const std::set<int> opened = new_fds(before);
    // One open descriptor per listed disk: candidates that were rejected during the enumeration
    // must have been closed again.
    EXPECT_EQ(opened.size(), disks.size());
    for (int fd : opened)
        EXPECT_EQ(fd_access_mode(fd), O_RDONLY) << fd_target(fd);
    free_list(list);
    EXPECT_TRUE(new_fds(before).empty());
}
