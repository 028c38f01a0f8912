// Device layer: name mapping, device list from RV_DISKS and sysfs, drive
// letters from the mount table, the device queries and read-only opens.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/rv_platform.h"
#include "tests/support/platform_support.h"

using namespace rvtest;

namespace {

std::string physical_drive(unsigned int n, int *err = nullptr)
{
    char path[RV_PLATFORM_PATH_MAX];
    errno = 0;
    if (rv_platform_physical_drive(n, path, sizeof path) != 0) {
        if (err)
            *err = errno;
        return "<none>";
    }
    return path;
}

std::string drive_letter(char letter, std::string *mount_point = nullptr)
{
    char device[RV_PLATFORM_PATH_MAX];
    char target[RV_PLATFORM_PATH_MAX];
    if (rv_platform_drive_letter(letter, device, sizeof device, target, sizeof target) != 0)
        return "<none>";
    if (mount_point)
        *mount_point = target;
    return device;
}

// Makes a node with the given numbers; no driver has to exist for them, as these tests read the
// node's type and numbers without opening it. It returns false where mknod is not permitted, and
// callers then skip.
bool make_block_node(const std::string &path, unsigned int major, unsigned int minor)
{
    return mknod(path.c_str(), S_IFBLK | 0600, makedev(major, minor)) == 0;
}

} // namespace

// The index counts entries left after empty ones are dropped: "::a.img::/dev/sdb:" holds just
// a.img as 0 and /dev/sdb as 1. The seventeen-entry row checks that the list does not stop at
// sixteen. An index past the end fails with ENOENT.
TEST(PlatformDeviceList, RvDisksEntriesInOrderSkippingEmptyOnes)
{
    struct Case {
        const char *value;
        unsigned int n;
        const char *expected;
    } cases[] = {
        {"/img/a.img:/img/b.img", 0, "/img/a.img"},
        {"/img/a.img:/img/b.img", 1, "/img/b.img"},
        {"/img/a.img:/img/b.img", 2, "<none>"},
        {"::a.img::/dev/sdb:", 0, "a.img"},
        {"::a.img::/dev/sdb:", 1, "/dev/sdb"},
        {"::a.img::/dev/sdb:", 2, "<none>"},
        {"single", 0, "single"},
        {"single", 1, "<none>"},
        {"", 0, "<none>"},
        {":::", 0, "<none>"},
        {"a:b:c:d:e:f:g:h:i:j:k:l:m:n:o:p:q", 16, "q"},
    };
    for (const Case &c : cases) {
        // An empty value still counts as set: the row for it expects no disks, not the list from
        // sysfs.
        ScopedEnv env("RV_DISKS", c.value);
        int err = 0;
        EXPECT_EQ(physical_drive(c.n, &err), c.expected)
            << "RV_DISKS=\"" << c.value << "\" entry " << c.n;
        if (std::string(c.expected) == "<none>") {
            EXPECT_EQ(err, ENOENT) << "RV_DISKS=\"" << c.value << "\" entry " << c.n;
        }
    }
}

// A Windows device name is either mapped in full or refused with ENOENT, and other names come back
// unchanged as paths. A missing number, trailing characters or a number too large for the index
// must not fall back to some other disk.
TEST(PlatformDeviceList, ResolvesWindowsNamesAndLeavesPathsAlone)
{
    ScopedEnv env("RV_DISKS", "/img/a.img:/img/b.img");
    struct Case {
        const char *name;
        int kind;
        const char *path;
    } cases[] = {
        {"\\\\.\\PhysicalDrive0", RV_NAME_MAPPED, "/img/a.img"},
        {"\\\\.\\PhysicalDrive1", RV_NAME_MAPPED, "/img/b.img"},
        {"\\\\.\\PhysicalDrive2", -1, ""},
        {"\\\\.\\PhysicalDrive15", -1, ""},
        {"\\\\.\\PhysicalDrive", -1, ""},
        {"\\\\.\\PhysicalDrive1x", -1, ""},
        {"\\\\.\\PhysicalDrive99999999999", -1, ""},
        {"\\\\.\\C:", -1, ""}, // no drive letters beside RV_DISKS
        {"\\\\.\\CdRom0", -1, ""},
        {"/tmp/some.img", RV_NAME_PATH, "/tmp/some.img"},
        {"relative.img", RV_NAME_PATH, "relative.img"},
    };
    for (const Case &c : cases) {
        char path[RV_PLATFORM_PATH_MAX] = "untouched";
        // Cleared so that the ENOENT checked below has to come from this call and not from the row
        // before.
        errno = 0;
        const int kind = rv_platform_resolve(c.name, path, sizeof path);
        EXPECT_EQ(kind, c.kind) << c.name;
        if (kind >= 0) {
            EXPECT_STREQ(path, c.path) << c.name;
        } else {
            EXPECT_EQ(errno, ENOENT) << c.name;
        }
    }
}

// A path of 300 characters can't fit in 64 bytes, so the call must fail with ENAMETOOLONG. A copy
// cut to the buffer size would put its terminator in byte 63, and the fill pattern there would
// show it.
TEST(PlatformDeviceList, TooLongEntryDoesNotOverflow)
{
    const std::string long_path(300, 'x');
    ScopedEnv env("RV_DISKS", long_path.c_str());
    char path[64];
    memset(path, 0x55, sizeof path);
    EXPECT_EQ(rv_platform_physical_drive(0, path, sizeof path), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ((unsigned char)path[63], 0x55);
}

// Disks are numbered in name order, whatever order the folders were made in. Partitions, devices
// of size 0 and ram disks are left out, ram0 even though it has a size, while a loop or zram
// device with a size counts. An exclamation mark in a sysfs name stands for a slash, so cciss!c0d0
// becomes /dev/cciss/c0d0.
TEST(PlatformDeviceList, SysfsWholeDisksInNameOrder)
{
    TempDir dir;
    const std::string root = dir.file("sys");
    fake_block_entry(root, "sdb", 2000);
    fake_block_entry(root, "sda", 1000);
    fake_block_entry(root, "sdb1", 100, true); // partition in the wrong place: skipped
    fake_block_entry(root, "loop0", 0);        // unbound loop
    fake_block_entry(root, "loop1", 2048);
    fake_block_entry(root, "ram0", 8192);
    fake_block_entry(root, "zram0", 0);
    fake_block_entry(root, "zram1", 4096);
    fake_block_entry(root, "nbd3", 0);
    fake_block_entry(root, "nvme0n1", 5000);
    fake_block_entry(root, "cciss!c0d0", 7000);
    // Unset, not empty: a set RV_DISKS would take the place of the sysfs list.
    ScopedEnv env("RV_DISKS", nullptr);
    ScopedPlatformRoots roots(root, "");

    const std::vector<std::string> expected = {"/dev/cciss/c0d0", "/dev/loop1", "/dev/nvme0n1",
                                               "/dev/sda",        "/dev/sdb",   "/dev/zram1"};
    for (unsigned int n = 0; n < expected.size(); n++)
        EXPECT_EQ(physical_drive(n), expected[n]) << "entry " << n;
    // The list has six entries, so index 6 is the first one past its end.
    EXPECT_EQ(physical_drive(expected.size()), "<none>");
    EXPECT_EQ(physical_drive(15), "<none>");

    char path[RV_PLATFORM_PATH_MAX];
    // The number in the Windows name indexes the same filtered and sorted list: 0 is cciss, 1
    // loop1, 2 nvme0n1 and 3 sda.
    EXPECT_EQ(rv_platform_resolve("\\\\.\\PhysicalDrive3", path, sizeof path), RV_NAME_MAPPED);
    EXPECT_STREQ(path, "/dev/sda");
}

// A sysfs root that does not exist counts as an empty list, so the first index already fails.
TEST(PlatformDeviceList, MissingSysfsGivesNoDrives)
{
    TempDir dir;
    ScopedEnv env("RV_DISKS", nullptr);
    ScopedPlatformRoots roots(dir.file("nothing"), "");
    EXPECT_EQ(physical_drive(0), "<none>");
}

// The mount table writes blanks and backslashes inside a field as a backslash and three octal
// digits: \040 is a space, \011 a tab, \012 a line feed, \134 a backslash. A sequence that is cut
// short, or one above a byte such as \777 (511), stays as it is written. Lines with fewer than two
// fields are refused.
TEST(PlatformMounts, ParsesLinesAndDecodesEscapes)
{
    struct Case {
        const char *line;
        int result;
        const char *source;
        const char *target;
    } cases[] = {
        {"/dev/sda1 / ext4 rw,relatime 0 0\n", 0, "/dev/sda1", "/"},
        {"/dev/sdb1 /mnt/my\\040disk vfat rw 0 0\n", 0, "/dev/sdb1", "/mnt/my disk"},
        {"/dev/sdc1 /mnt/tab\\011and\\012line ext4 rw 0 0", 0, "/dev/sdc1", "/mnt/tab\tand\nline"},
        {"/dev/sdd1 /mnt/back\\134slash ext4 rw 0 0", 0, "/dev/sdd1", "/mnt/back\\slash"},
        {"/dev/odd\\040name /media/x ext4 rw 0 0", 0, "/dev/odd name", "/media/x"},
        {"/dev/sde1 /mnt/cut\\04 ext4 rw 0 0", 0, "/dev/sde1", "/mnt/cut\\04"},
        {"/dev/sde1 /mnt/big\\777 ext4 rw 0 0", 0, "/dev/sde1", "/mnt/big\\777"},
        {"  /dev/sdf1\t/srv  ext4 rw 0 0", 0, "/dev/sdf1", "/srv"},
        {"/dev/sdg1\n", -1, "", ""},
        {"\n", -1, "", ""},
        {"", -1, "", ""},
    };
    for (const Case &c : cases) {
        char source[256] = "";
        char target[256] = "";
        const int result =
            rv_platform_parse_mount_line(c.line, source, sizeof source, target, sizeof target);
        EXPECT_EQ(result, c.result) << c.line;
        // The buffers are compared after success alone; nothing is asked of their content when a
        // line is refused.
        if (result == 0) {
            EXPECT_STREQ(source, c.source) << c.line;
            EXPECT_STREQ(target, c.target) << c.line;
        }
    }
}

// A field that does not fit is refused instead of cut, since a shortened path could name something
// else. The first line fails on its source, 9 characters plus the terminator for 8 bytes; in the
// second the source fits and the target is too long.
TEST(PlatformMounts, FieldLongerThanBufferIsRefused)
{
    char source[8];
    char target[8];
    EXPECT_EQ(rv_platform_parse_mount_line("/dev/sda1 / ext4 rw 0 0", source, sizeof source,
                                           target, sizeof target),
              -1);
    EXPECT_EQ(rv_platform_parse_mount_line("/dev/a /mnt/abcdefgh ext4", source, sizeof source,
                                           target, sizeof target),
              -1);
}

// Letters start at C and go to distinct block devices in the order of the mount table, each with
// the first mount point listed for it. Devices are told apart by their numbers, so the second node
// for 7:240 adds no letter. Pseudo file systems, image files, character devices and broken lines
// use up no letter.
TEST(PlatformMounts, DriveLettersAreDistinctMountedBlockDevicesInOrder)
{
    TempDir dir;
    const std::string a = dir.file("blkA"), a2 = dir.file("blkA-again"), b = dir.file("blkB"),
                      c = dir.file("with space");
    if (!make_block_node(a, 7, 240) || !make_block_node(a2, 7, 240) ||
        !make_block_node(b, 7, 241) || !make_block_node(c, 7, 242))
        GTEST_SKIP() << "cannot make block device nodes (mknod needs CAP_MKNOD)";
    const std::string image = dir.file("plain.img");
    write_file(image, std::vector<uint8_t>(4096, 0));
    const std::string mounts = dir.file("mounts");
    // The node's real name has a space while the table has the escape, so letter E can be found
    // only if the source field is decoded before it is looked up.
    const std::string with_space = dir.path() + "/with\\040space";
    // Three devices qualify among these lines: a, b and c. The other lines are there to be passed
    // over, and some stand between valid ones to show that they leave no gap in the letters.
    write_file(mounts, [&] {
        std::string t = "proc /proc proc rw 0 0\n"
                        "tmpfs /tmp tmpfs rw 0 0\n" +
                        a + " /mnt/a ext4 rw 0 0\n" +
                        image + " /mnt/image ext4 rw 0 0\n" // a file, not a block device
                        "/dev/null /mnt/char ext4 rw 0 0\n" +
                        a + " /mnt/a-twice ext4 rw 0 0\n" + // same device again
                        a2 + " /mnt/a-other-node ext4 rw 0 0\n" + // same device, other node
                        "garbage\n" + b + " /mnt/my\\040b vfat rw 0 0\n" + with_space +
                        " /mnt/c ext4 rw 0 0\n";
        return std::vector<uint8_t>(t.begin(), t.end());
    }());
    ScopedEnv env("RV_DISKS", nullptr);
    ScopedPlatformRoots roots("", mounts);

    std::string target;
    EXPECT_EQ(drive_letter('C', &target), a);
    EXPECT_EQ(target, "/mnt/a");
    EXPECT_EQ(drive_letter('D', &target), b);
    EXPECT_EQ(target, "/mnt/my b");
    EXPECT_EQ(drive_letter('E', &target), c);
    EXPECT_EQ(target, "/mnt/c");
    // F is the first letter without a device. A and B are not handed out, and '[' is the character
    // right after 'Z', which checks the upper bound of the range.
    EXPECT_EQ(drive_letter('F'), "<none>");
    EXPECT_EQ(drive_letter('A'), "<none>");
    EXPECT_EQ(drive_letter('B'), "<none>");
    EXPECT_EQ(drive_letter('['), "<none>");

    char path[RV_PLATFORM_PATH_MAX];
    EXPECT_EQ(rv_platform_resolve("\\\\.\\D:", path, sizeof path), RV_NAME_MAPPED);
    EXPECT_EQ(std::string(path), b);
    // A well-formed name for a letter without a device must fail, not be passed through as a path.
    EXPECT_EQ(rv_platform_resolve("\\\\.\\F:", path, sizeof path), -1);

    // Set over the unset value from above until the test ends. The mount table is still in place,
    // so the letters vanish because of RV_DISKS alone.
    ScopedEnv disks("RV_DISKS", "/img/x.img");
    EXPECT_EQ(drive_letter('C'), "<none>") << "RV_DISKS names all disks; no drive letters";
}

// The table mounts a block node on the real scratch folder. The node is there to earn the letter
// C, while the size comes from the file system that really holds the folder, so statvfs gives the
// value to compare with.
TEST(PlatformMounts, VolumeTotalIsTheMountedFileSystemsSize)
{
    TempDir dir;
    const std::string node = dir.file("blk");
    if (!make_block_node(node, 7, 243))
        GTEST_SKIP() << "cannot make block device nodes (mknod needs CAP_MKNOD)";
    const std::string mounts = dir.file("mounts");
    const std::string line = node + " " + dir.path() + " ext4 rw 0 0\n";
    write_file(mounts, std::vector<uint8_t>(line.begin(), line.end()));
    ScopedEnv env("RV_DISKS", nullptr);
    ScopedPlatformRoots roots("", mounts);

    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
    uint64_t total = 0;
    ASSERT_EQ(rv_platform_volume_total("C:", &total), 0);
    // Total blocks, not free ones, counted in f_frsize units.
    EXPECT_EQ(total, (uint64_t)vfs.f_blocks * vfs.f_frsize);

    // Names without a volume behind them: a letter past the last device, disk names, a path after
    // the colon, an empty string and a letter without its colon. On failure the output must keep
    // its old value, which 1234 makes visible.
    for (const char *volume : {"D:", "PhysicalDrive0", "sda", "C:\\x", "", "C"}) {
        total = 1234;
        EXPECT_EQ(rv_platform_volume_total(volume, &total), -1) << volume;
        EXPECT_EQ(total, 1234u) << volume;
    }
}

// A regular file has no sector size, geometry, device length or vendor, so those queries fail and
// callers have to use the file size. Both ways of finding that size must agree on 3000.
TEST(PlatformQueries, RegularFileAnswersOnlyFileQueries)
{
    TempDir dir;
    const std::string image = dir.file("disk.img");
    const std::vector<uint8_t> data = pattern_bytes(3000, 7);
    write_file(image, data);
    const int fd = rv_platform_open(image.c_str(), 0);
    ASSERT_GE(fd, 0);

    // 99 is a marker: a failing geometry query must not write to its outputs, which is checked on
    // heads.
    uint32_t value = 99, cylinders = 99, heads = 99, sectors = 99;
    uint64_t size = 0;
    EXPECT_EQ(rv_platform_sector_size(fd, &value), -1);
    EXPECT_EQ(rv_platform_geometry(fd, &cylinders, &heads, &sectors), -1);
    EXPECT_EQ(heads, 99u);
    EXPECT_EQ(rv_platform_device_length(fd, &size), -1);
    ASSERT_EQ(rv_platform_file_size(fd, &size), 0);
    EXPECT_EQ(size, 3000u);
    // Reset so that the second query has to supply the size itself.
    size = 0;
    ASSERT_EQ(rv_platform_seek_end(fd, &size), 0);
    EXPECT_EQ(size, 3000u);
    char vendor[64], product[64];
    EXPECT_EQ(rv_platform_storage_ids(fd, vendor, sizeof vendor, product, sizeof product), -1);

    // Reads stop at the end of the data and report what they got.
    std::vector<uint8_t> buf(1024, 0xAA);
    // From offset 2500 of 3000 bytes just 500 are left, and that short count is the result. A read
    // starting at the end gives 0, which is not an error.
    EXPECT_EQ(rv_platform_pread(fd, buf.data(), 1024, 2500), 500);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 500),
              std::vector<uint8_t>(data.begin() + 2500, data.end()));
    EXPECT_EQ(rv_platform_pread(fd, buf.data(), 1024, 3000), 0);
    // This offset does not fit a signed file offset, and adding the 16 bytes would wrap past the
    // end of uint64_t. It must be refused before it turns into some other position.
    EXPECT_EQ(rv_platform_pread(fd, buf.data(), 16, UINT64_MAX - 4), -1);
    EXPECT_EQ(errno, EINVAL);
    rv_platform_close(fd);
}

// The second argument asks for write access; with 0 the descriptor itself is read-only, so the
// kernel stops a write even if a caller tries one.
TEST(PlatformQueries, OpensReadOnlyUnlessAskedAndRefusesDirectories)
{
    TempDir dir;
    const std::string image = dir.file("disk.img");
    const std::vector<uint8_t> data = pattern_bytes(1024, 3);
    write_file(image, data);

    const int ro = rv_platform_open(image.c_str(), 0);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(fd_access_mode(ro), O_RDONLY);
    // Close-on-exec keeps the descriptor from passing to programs started later.
    EXPECT_NE(fcntl(ro, F_GETFD) & FD_CLOEXEC, 0);
    const uint8_t junk[16] = {1, 2, 3};
    // EBADF is the kernel's answer to a write through a read-only descriptor. The file is read
    // back below to show that no byte changed.
    EXPECT_EQ(rv_platform_pwrite(ro, junk, sizeof junk, 0), -1);
    EXPECT_EQ(errno, EBADF);
    rv_platform_close(ro);
    EXPECT_EQ(read_file(image), data);

    const int rw = rv_platform_open(image.c_str(), 1);
    ASSERT_GE(rw, 0);
    EXPECT_EQ(fd_access_mode(rw), O_RDWR);
    // 16 bytes at offset 100. The comparison with the changed copy covers the whole file, so a
    // write at a wrong place would also be seen.
    EXPECT_EQ(rv_platform_pwrite(rw, junk, sizeof junk, 100), 16);
    EXPECT_EQ(rv_platform_sync(rw), 0);
    rv_platform_close(rw);
    std::vector<uint8_t> changed = data;
    std::copy(junk, junk + 16, changed.begin() + 100);
    EXPECT_EQ(read_file(image), changed);

    // The system's open() accepts a directory for reading, so the opener has to notice it itself
    // and report EISDIR.
    EXPECT_EQ(rv_platform_open(dir.path().c_str(), 0), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(rv_platform_open(dir.file("missing").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(rv_platform_is_regular_file(image.c_str()));
    EXPECT_FALSE(rv_platform_is_regular_file(dir.path().c_str()));
    // /dev/null is a character device: it exists and can be read, but it is not a regular file.
    EXPECT_FALSE(rv_platform_is_regular_file("/dev/null"));
}

// A FIFO, a character device or a socket could block the open (a FIFO with
// no writer) or the reads: each is refused at once and never opened, by both
// openers, read-only and read-write; what opens is blocking.
TEST(PlatformQueries, OpensOnlyFilesAndBlockDevicesAndNeverBlocks)
{
    TempDir dir;
    // The FIFO gets no writer, so a plain blocking open for reading would hang the test here.
    const std::string image = dir.file("disk.img"), fifo = dir.file("fifo"), socket_path = dir.file("sock");
    write_file(image, pattern_bytes(1024, 3));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Keeps a bound socket in the file system while the cases run. The system's open() on it would
    // give ENXIO, so the expected ENOTBLK shows that the type is checked first.
    UnixSocket listener(socket_path);
    ASSERT_TRUE(listener.ok());
    struct Case {
        std::string path;
        // ENOTBLK for the wrong kind of file, EISDIR for a folder and ENOENT for a missing path.
        // The codes have to be the same from both openers and in both access modes.
        int error; // 0: opens
    } cases[] = {
        {image, 0},
        {fifo, ENOTBLK},
        {"/dev/null", ENOTBLK},
        {"/dev/zero", ENOTBLK},
        {socket_path, ENOTBLK},
        {dir.path(), EISDIR},
        {dir.file("missing"), ENOENT},
    };
    for (const Case &c : cases)
        for (int exclusive = 0; exclusive < 2; exclusive++)
            for (int read_write = 0; read_write < 2; read_write++) {
                const std::string what = c.path + (exclusive ? " exclusive" : "") + (read_write ? " read-write" : "");
                // strerror in the message below is useful only if errno was set by this open.
                errno = 0;
                const int fd = exclusive ? rv_platform_open_exclusive(c.path.c_str(), read_write)
                                         : rv_platform_open(c.path.c_str(), read_write);
                if (c.error == 0) {
                    ASSERT_GE(fd, 0) << what;
                    // Whatever flags were used while opening, the descriptor handed out must wait
                    // for its data. With O_NONBLOCK left on, a read could come back early.
                    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << what;
                    EXPECT_EQ(fd_access_mode(fd), read_write ? O_RDWR : O_RDONLY) << what;
                    rv_platform_close(fd);
                } else {
                    EXPECT_EQ(fd, -1) << what;
                    EXPECT_EQ(errno, c.error) << what << ": " << strerror(errno);
                }
            }
}

// Ids are looked up by device number. Just the line feed at the end is removed, so the padding
// stays: "ATA     " keeps its five spaces. A partition takes the ids of its disk. A model without
// a vendor is a success with an empty vendor, while having neither, or no entry at all, is a
// failure.
TEST(PlatformQueries, SysfsIdsOfDisksAndOfPartitionsParentDisk)
{
    TempDir dir;
    const std::string root = dir.file("sys");
    fake_device_ids(root, "pci/block/sda", 8, 0, "ATA     \n", "Samsung SSD 860 \n");
    // The partition's directory sits inside its disk's, as in sysfs.
    run("mkdir -p '" + root + "/devices/pci/block/sda/sda1'");
    write_file(root + "/devices/pci/block/sda/sda1/partition", {'1', '\n'});
    // The link leads to the partition's folder, which has no ids of its own. They are found in the
    // parent folder, so the nesting made above matters.
    run("ln -s '" + root + "/devices/pci/block/sda/sda1' '" + root + "/dev/block/8:1'");
    fake_device_ids(root, "nvme/block/nvme0n1", 259, 0, nullptr, "WD Blue SN570\n");
    fake_device_ids(root, "virtual/block/dm-0", 253, 0, nullptr, nullptr);
    ScopedPlatformRoots roots(root, "");

    struct Case {
        unsigned int major, minor;
        int result;
        const char *vendor, *product;
    } cases[] = {
        {8, 0, 0, "ATA     ", "Samsung SSD 860 "},
        {8, 1, 0, "ATA     ", "Samsung SSD 860 "},
        {259, 0, 0, "", "WD Blue SN570"},
        {253, 0, -1, "", ""},
        {8, 16, -1, "", ""},
    };
    for (const Case &c : cases) {
        // Filled with "x" so that the empty vendor expected for the NVMe disk has to be written by
        // the call.
        char vendor[64] = "x", product[64] = "x";
        const int result =
            rv_platform_sysfs_ids(c.major, c.minor, vendor, sizeof vendor, product, sizeof product);
        EXPECT_EQ(result, c.result) << c.major << ":" << c.minor;
        if (result == 0) {
            EXPECT_STREQ(vendor, c.vendor) << c.major << ":" << c.minor;
            EXPECT_STREQ(product, c.product) << c.major << ":" << c.minor;
        }
    }
}

// Runs the queries on a real block device, which the fake trees can't provide. Two sector sizes
// are used so that a fixed 512 would be noticed, and the 1 MiB image is a whole number of sectors
// in both.
TEST(PlatformLoopDevice, BlockDeviceQueries)
{
    TempDir dir;
    for (unsigned int sector_size : {512u, 4096u}) {
        const std::string image = dir.file("loop" + std::to_string(sector_size) + ".img");
        write_file(image, pattern_bytes(1 << 20, sector_size));
        LoopDevice loop(image, sector_size);
        // Attaching a loop device needs privileges and kernel support; without them the test is
        // skipped with the reason.
        if (!loop.ok())
            GTEST_SKIP() << loop.reason();
        const int fd = rv_platform_open(loop.path().c_str(), 0);
        ASSERT_GE(fd, 0) << loop.path();
        EXPECT_EQ(fd_access_mode(fd), O_RDONLY);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads of the device block";

        uint32_t value = 0;
        ASSERT_EQ(rv_platform_sector_size(fd, &value), 0);
        EXPECT_EQ(value, sector_size);
        uint64_t size = 0;
        // The length of a block device comes from its own query. Its file size is 0, so a caller
        // that took the file size would see an empty disk.
        ASSERT_EQ(rv_platform_device_length(fd, &size), 0);
        EXPECT_EQ(size, 1u << 20);
        ASSERT_EQ(rv_platform_file_size(fd, &size), 0);
        EXPECT_EQ(size, 0u) << "a block device has no file size";
        uint32_t cylinders = 0, heads = 0, sectors = 0;
        // A loop device may have no geometry to report, so a failure is accepted. If there is an
        // answer, heads and sectors must not be 0.
        if (rv_platform_geometry(fd, &cylinders, &heads, &sectors) == 0) {
            EXPECT_NE(heads, 0u);
            EXPECT_NE(sectors, 0u);
        }
        // Loop devices have no vendor or model in sysfs; a fake tree gives them one.
        char vendor[64], product[64];
        {
            // The same fake root is first empty and then filled. The second call must succeed with
            // the same descriptor, so the first failure can't have been remembered.
            TempDir fake;
            ScopedPlatformRoots empty(fake.path(), "");
            EXPECT_EQ(rv_platform_storage_ids(fd, vendor, sizeof vendor, product, sizeof product),
                      -1);
            // The entry is made under the real numbers of the loop device, because the lookup goes
            // from the descriptor to its device number and from there to sysfs.
            fake_device_ids(fake.path(), "virtual/block/loopX", loop.dev_major(), loop.dev_minor(),
                            "QEMU    \n", "HARDDISK\n");
            ASSERT_EQ(rv_platform_storage_ids(fd, vendor, sizeof vendor, product, sizeof product),
                      0);
            EXPECT_STREQ(vendor, "QEMU    ");
            EXPECT_STREQ(product, "HARDDISK");
        }
        rv_platform_close(fd);
    }
}

// ---- device chains ----

namespace {

namespace sfs = std::filesystem;

// "major:minor", as in sysfs dev files and dev/block link names. It also labels devices in failure
// messages.
std::string dev_text(dev_t d)
{
    return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// A sysfs tree in the shape the kernel gives it: device folders below
// devices/, their "dev" files, and dev/block/MAJ:MIN links to them.
class FakeSysfs {
public:
    explicit FakeSysfs(const std::string &root) : mRoot(root) {}
    const std::string &root() const { return mRoot; }
    // Writes text to a path relative to the root and makes missing folders on the way, so tests
    // can list files without preparing the tree.
    void put(const std::string &rel, const std::string &text) const
    {
        sfs::create_directories(sfs::path(mRoot + "/" + rel).parent_path());
        write_file(mRoot + "/" + rel, std::vector<uint8_t>(text.begin(), text.end()));
    }
    // devices/<dir> with its dev file, linked from dev/block.
    void device(const std::string &dir, dev_t d) const
    {
        // Written with a line feed, as sysfs does, so readers have to cope with it.
        put("devices/" + dir + "/dev", dev_text(d) + "\n");
        sfs::create_directories(mRoot + "/dev/block");
        sfs::create_directory_symlink(mRoot + "/devices/" + dir, mRoot + "/dev/block/" + dev_text(d));
    }
    // dir lists member as one of its slaves.
    void slave(const std::string &dir, const std::string &member) const
    {
        sfs::create_directories(mRoot + "/devices/" + dir + "/slaves");
        sfs::create_directory_symlink(mRoot + "/devices/" + member,
                                      mRoot + "/devices/" + dir + "/slaves/" + sfs::path(member).filename().string());
    }

private:
    std::string mRoot;
};

using DeviceSet = std::set<dev_t>;
using FileSet = std::set<std::pair<dev_t, ino_t>>;

// Runs the chain query and copies the result into sets, so that tests can compare without fixing
// an order. A second insert of the same entry fails the test. The sets are cleared first for
// reuse, and they are filled even when the query returns -1, because an overfull chain still holds
// what was collected.
int walk_chain(dev_t device, DeviceSet &devices, FileSet &files, rv_device_chain &chain)
{
    const int result = rv_platform_device_chain(device, &chain);
    devices.clear();
    files.clear();
    for (size_t i = 0; i < chain.device_count; i++)
        EXPECT_TRUE(devices.insert(chain.devices[i]).second) << "listed twice: " << dev_text(chain.devices[i]);
    for (size_t i = 0; i < chain.file_count; i++)
        EXPECT_TRUE(files.insert({chain.files[i].device, chain.files[i].inode}).second);
    return result;
}

} // namespace

// The chain of a device is the device and what lies beneath it. dm-9 leads to sdz1 and from there
// to sdz. loop9 leads to its backing file, given as device and inode, and to the device holding
// that file. A backing file that is gone adds nothing, and an unknown number gives just itself.
TEST(PlatformDeviceChain, FollowsPartitionsMappingsAndLoops)
{
    TempDir dir;
    const FakeSysfs sys(dir.file("sys"));
    const std::string image = dir.file("disk.img");
    write_file(image, std::vector<uint8_t>(512, 0));
    struct stat ist;
    // The device and inode numbers identify the image however its path is written, so this is what
    // the file set is compared with.
    ASSERT_EQ(0, stat(image.c_str(), &ist));
    sys.device("block/sdz", makedev(8, 240));
    sys.device("block/sdz/sdz1", makedev(8, 241));
    // This file marks the folder as a partition, whose disk is then the folder above it.
    sys.put("devices/block/sdz/sdz1/partition", "1\n");
    sys.device("virtual/block/dm-9", makedev(253, 9));
    sys.slave("virtual/block/dm-9", "block/sdz/sdz1");
    sys.device("virtual/block/loop9", makedev(7, 9));
    sys.put("devices/virtual/block/loop9/loop/backing_file", image + "\n");
    sys.device("virtual/block/loop8", makedev(7, 8));
    sys.put("devices/virtual/block/loop8/loop/backing_file", dir.file("gone.img") + "\n");
    // Two mappings over each other: the walk must still end.
    sys.device("virtual/block/dm-1", makedev(253, 1));
    sys.device("virtual/block/dm-2", makedev(253, 2));
    sys.slave("virtual/block/dm-1", "virtual/block/dm-2");
    sys.slave("virtual/block/dm-2", "virtual/block/dm-1");
    // Empty, so devices without a sysfs entry can't be followed through the real mount table of
    // the test machine.
    write_file(dir.file("mountinfo"), {});
    ScopedPlatformRoots roots(sys.root(), "", dir.file("mountinfo"));

    struct Case {
        dev_t device;
        DeviceSet devices;
        FileSet files;
    } cases[] = {
        {makedev(8, 240), {makedev(8, 240)}, {}},
        {makedev(8, 241), {makedev(8, 241), makedev(8, 240)}, {}},
        {makedev(253, 9), {makedev(253, 9), makedev(8, 241), makedev(8, 240)}, {}},
        {makedev(7, 9), {makedev(7, 9), ist.st_dev}, {{ist.st_dev, ist.st_ino}}},
        {makedev(7, 8), {makedev(7, 8)}, {}},
        {makedev(253, 1), {makedev(253, 1), makedev(253, 2)}, {}},
        {makedev(9, 9), {makedev(9, 9)}, {}},
    };
    rv_device_chain chain;
    DeviceSet devices;
    FileSet files;
    for (const Case &c : cases) {
        EXPECT_EQ(walk_chain(c.device, devices, files, chain), 0) << dev_text(c.device);
        // The position matters for the first entry alone; the rest are compared as sets.
        EXPECT_EQ(chain.devices[0], c.device) << "the device itself comes first";
        EXPECT_EQ(c.devices, devices) << dev_text(c.device);
        EXPECT_EQ(c.files, files) << dev_text(c.device);
    }

    // Without a sysfs entry for anything, only the device itself.
    TempDir empty;
    // Takes over from the roots above. 8:240 was known there and is not in the empty tree, so the
    // sysfs root must be read again on each call.
    ScopedPlatformRoots none(empty.path(), "", dir.file("mountinfo"));
    EXPECT_EQ(walk_chain(makedev(8, 240), devices, files, chain), 0);
    EXPECT_EQ(devices, DeviceSet{makedev(8, 240)});
}

// The whole flag tells whether a device is used in full or just in the listed ranges. Reaching a
// disk through a partition gives a range and leaves the disk's flag off; reaching the disk
// directly, as a second slave of dm-3 does, turns it on and keeps the range.
TEST(PlatformDeviceChain, PartitionsGiveTheirRangeAndLeaveTheirDiskPartial)
{
    TempDir dir;
    const FakeSysfs sys(dir.file("sys"));
    sys.device("block/sdz", makedev(8, 240));
    sys.device("block/sdz/sdz1", makedev(8, 241));
    sys.put("devices/block/sdz/sdz1/partition", "1\n");
    sys.put("devices/block/sdz/sdz1/start", "2048\n");
    sys.put("devices/block/sdz/sdz1/size", "4096\n");
    sys.device("block/sdz/sdz2", makedev(8, 242));
    sys.put("devices/block/sdz/sdz2/partition", "2\n");
    sys.put("devices/block/sdz/sdz2/start", "6144\n");
    // An unreadable size leaves no range to report, so the whole disk has to count as used.
    // Reporting the disk as partial with no range would hide the overlap.
    sys.put("devices/block/sdz/sdz2/size", "lots\n");
    sys.device("virtual/block/dm-9", makedev(253, 9));
    sys.slave("virtual/block/dm-9", "block/sdz/sdz1");
    // A mapping over a partition and, beside it, the whole disk.
    sys.device("virtual/block/dm-3", makedev(253, 3));
    sys.slave("virtual/block/dm-3", "block/sdz/sdz1");
    sys.slave("virtual/block/dm-3", "block/sdz");
    write_file(dir.file("mountinfo"), {});
    ScopedPlatformRoots roots(sys.root(), "", dir.file("mountinfo"));

    using Whole = std::map<dev_t, bool>;
    using Range = std::tuple<dev_t, uint64_t, uint64_t>;
    // In bytes: start 2048 * 512 = 1048576 and length 4096 * 512 = 2097152. The range is given on
    // the disk, not on the partition.
    const Range sdz1{makedev(8, 240), 2048ull * 512, 4096ull * 512};
    struct Case {
        const char *what;
        dev_t device;
        Whole whole;
        std::set<Range> ranges;
    } cases[] = {
        {"a partition", makedev(8, 241), {{makedev(8, 241), true}, {makedev(8, 240), false}}, {sdz1}},
        {"a partition whose size cannot be read", makedev(8, 242),
         {{makedev(8, 242), true}, {makedev(8, 240), true}}, {}},
        {"a mapping over a partition", makedev(253, 9),
         {{makedev(253, 9), true}, {makedev(8, 241), true}, {makedev(8, 240), false}}, {sdz1}},
        {"a mapping over a partition and its disk", makedev(253, 3),
         {{makedev(253, 3), true}, {makedev(8, 241), true}, {makedev(8, 240), true}}, {sdz1}},
    };
    for (const Case &c : cases) {
        rv_device_chain chain;
        ASSERT_EQ(rv_platform_device_chain(c.device, &chain), 0) << c.what;
        Whole whole;
        // whole runs parallel to devices, with the same index and count. The map lets a case name
        // the expected flag for each device number.
        for (size_t i = 0; i < chain.device_count; i++)
            whole[chain.devices[i]] = chain.whole[i] != 0;
        EXPECT_EQ(c.whole, whole) << c.what;
        std::set<Range> ranges;
        for (size_t i = 0; i < chain.range_count; i++)
            ranges.insert(Range{chain.ranges[i].disk, chain.ranges[i].start, chain.ranges[i].length});
        EXPECT_EQ(c.ranges, ranges) << c.what;
    }
}

// The device number is the third field and the mount point the fifth. After them comes a varying
// number of optional fields, two in the second row and none in the first, so type and source can
// be found only by looking for the lone dash. A line without the dash, without a source or with a
// malformed device number is refused.
TEST(PlatformMounts, ParsesMountinfoLines)
{
    struct Case {
        const char *line;
        int result;
        dev_t device;
        const char *mount_point, *type, *source;
    } cases[] = {
        {"27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n", 0, makedev(254, 0), "/", "ext4", "/dev/vda"},
        {"90 27 0:77 / /media/my\\040disk rw,nosuid shared:5 master:2 - fuse /srv/my\\040disk.img rw,user_id=0\n",
         0, makedev(0, 77), "/media/my disk", "fuse", "/srv/my disk.img"},
        {"91 27 0:78 /sub /mnt rw - tmpfs tmpfs rw", 0, makedev(0, 78), "/mnt", "tmpfs", "tmpfs"},
        {"92 27 0:79 / /mnt rw shared:1", -1, 0, "", "", ""},         // no separator
        {"93 27 0:79 / /mnt rw - fuse", -1, 0, "", "", ""},          // no source
        {"94 27 zero:79 / /mnt rw - ext4 /dev/x rw", -1, 0, "", "", ""}, // no device number
        {"95 27 8:1x / /mnt rw - ext4 /dev/x rw", -1, 0, "", "", ""},
        {"", -1, 0, "", "", ""},
    };
    for (const Case &c : cases) {
        // Set anew for each row, so a value from the previous line can't pass as the result of
        // this one.
        dev_t device = 0;
        char mount_point[64] = "", type[16] = "", source[64] = "";
        ASSERT_EQ(rv_platform_parse_mountinfo_line(c.line, &device, mount_point, sizeof mount_point, type,
                                                   sizeof type, source, sizeof source),
                  c.result)
            << c.line;
        // A refused line leaves nothing to compare, so its expected fields are empty.
        if (c.result != 0)
            continue;
        EXPECT_EQ(device, c.device) << c.line;
        EXPECT_STREQ(mount_point, c.mount_point) << c.line;
        EXPECT_STREQ(type, c.type) << c.line;
        EXPECT_STREQ(source, c.source) << c.line;
    }
}

// A file system with no sysfs entry (FUSE over an image, a btrfs subvolume)
// is placed through the mount table: an image mounted straight from its file
// is in the chain like a loop device's backing file.
TEST(PlatformDeviceChain, DevicesSysfsDoesNotKnowAreLookedUpInTheMountTable)
{
    TempDir dir;
    const FakeSysfs sys(dir.file("sys"));
    sys.device("block/sdz", makedev(8, 240));
    const std::string image = dir.file("my disk.img");
    const std::string other = dir.file("other.img");
    write_file(image, std::vector<uint8_t>(512, 0));
    write_file(other, std::vector<uint8_t>(512, 0));
    struct stat ist, ost, dst;
    ASSERT_EQ(0, stat(image.c_str(), &ist));
    ASSERT_EQ(0, stat(other.c_str(), &ost));
    // Real folders, so the path lookups below can stat them. Their device number is that of the
    // scratch folder, which has no line in the table.
    sfs::create_directories(dir.file("placed/below"));
    ASSERT_EQ(0, stat(dir.file("placed/below").c_str(), &dst));
    const std::string node = dir.file("blocknode");
    // Without the right to make nodes, one check is left out and the rest of the test still runs.
    const bool haveNode = mknod(node.c_str(), S_IFBLK | 0600, makedev(8, 240)) == 0;
    // Writes spaces the way the mount table does, so that the image name with a space is matched
    // only after decoding. The loop ends because the replacement holds no space.
    auto escaped = [](std::string path) {
        for (size_t at; (at = path.find(' ')) != std::string::npos;)
            path.replace(at, 1, "\\040");
        return path;
    };
    // One line for each kind of source: an image file, a block node, a name that is not a path,
    // and a file that is gone. The last line has a device number that does not match the folder's,
    // so it can be found by its mount point alone. canonical() resolves links, as a mount point in
    // the table is a resolved path.
    const std::string table =
        "40 27 0:77 / /media/img rw,nosuid - fuse " + escaped(image) + " rw,user_id=0\n" +
        "41 27 0:78 / /media/blk rw - fuseblk " + node + " rw\n" +
        "42 27 0:79 / /run/user rw - tmpfs tmpfs rw\n" +
        "43 27 0:80 / /media/gone rw - fuse " + dir.file("gone.img") + " rw\n" +
        // Only by the mount point: the scratch folder's own device has no line.
        "44 27 0:81 / " + escaped(sfs::canonical(dir.file("placed")).string()) + " rw - btrfs " + escaped(other) + " rw\n";
    write_file(dir.file("mountinfo"), std::vector<uint8_t>(table.begin(), table.end()));
    ScopedPlatformRoots roots(sys.root(), "", dir.file("mountinfo"));

    struct Case {
        const char *what;
        dev_t device;
        DeviceSet devices;
        FileSet files;
    } cases[] = {
        {"FUSE over an image file", makedev(0, 77), {makedev(0, 77), ist.st_dev}, {{ist.st_dev, ist.st_ino}}},
        {"tmpfs", makedev(0, 79), {makedev(0, 79)}, {}},
        {"a source that is gone", makedev(0, 80), {makedev(0, 80)}, {}},
        {"no mount line", makedev(0, 99), {makedev(0, 99)}, {}},
    };
    rv_device_chain chain;
    DeviceSet devices;
    FileSet files;
    for (const Case &c : cases) {
        EXPECT_EQ(walk_chain(c.device, devices, files, chain), 0) << c.what;
        EXPECT_EQ(c.devices, devices) << c.what;
        EXPECT_EQ(c.files, files) << c.what;
    }
    // The block node leads from the mount's own number to 8:240, which is then looked up in sysfs
    // like any other device.
    if (haveNode) {
        EXPECT_EQ(walk_chain(makedev(0, 78), devices, files, chain), 0);
        EXPECT_EQ((DeviceSet{makedev(0, 78), makedev(8, 240)}), devices) << "FUSE over a block device";
    }

    // A path whose device has no line: the mount holding the path places it.
    ASSERT_EQ(rv_platform_path_chain(dir.file("placed/below").c_str(), &chain), 0);
    EXPECT_EQ(chain.devices[0], dst.st_dev);
    FileSet placed;
    for (size_t i = 0; i < chain.file_count; i++)
        placed.insert({chain.files[i].device, chain.files[i].inode});
    EXPECT_EQ((FileSet{{ost.st_dev, ost.st_ino}}), placed);
    // Beside that mount the same device has nothing behind it.
    ASSERT_EQ(rv_platform_path_chain(dir.path().c_str(), &chain), 0);
    EXPECT_EQ(chain.file_count, 0u);
    EXPECT_EQ(rv_platform_path_chain(dir.file("missing").c_str(), &chain), -1);

    // By descriptor the same, also for a folder whose path is past PATH_MAX.
    int fd = open(dir.file("placed/below").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t length = dir.file("placed/below").size();
    // Goes down one folder at a time with mkdirat and openat, adding 251 characters per step,
    // until the full path is longer than PATH_MAX. Such a folder can't be opened by its full path,
    // so the query must cope with just the descriptor.
    for (int i = 0; fd >= 0 && length <= PATH_MAX; i++) {
        const std::string name(250, static_cast<char>('a' + i));
        length += 1 + name.size();
        // If either call fails, next is -1, which ends the loop and is caught by the assertion
        // after it.
        const int next = mkdirat(fd, name.c_str(), 0700) == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        // The parent can be closed once the child is open, so at most two descriptors are held at
        // a time.
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rv_platform_fd_chain(fd, &chain), 0);
    close(fd);
    EXPECT_EQ(chain.devices[0], dst.st_dev);
    placed.clear();
    for (size_t i = 0; i < chain.file_count; i++)
        placed.insert({chain.files[i].device, chain.files[i].inode});
    EXPECT_EQ((FileSet{{ost.st_dev, ost.st_ino}}), placed);
    // The same check beside the mount by descriptor: the scratch folder itself must have no file
    // behind it.
    fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(rv_platform_fd_chain(fd, &chain), 0);
    close(fd);
    EXPECT_EQ(chain.file_count, 0u);
}

// The two limits end differently. A chain that is too deep is cut after 16 steps and still reports
// success, whereas one with too many devices reports ENOBUFS.
TEST(PlatformDeviceChain, DepthAndSizeAreBounded)
{
    TempDir dir;
    const FakeSysfs sys(dir.file("sys"));
    // dm-0 over dm-1 over ... over dm-29: 16 steps are followed.
    for (unsigned int i = 0; i < 30; i++)
        sys.device("virtual/block/dm-" + std::to_string(i), makedev(253, i));
    // Links each mapping to the next one, so thirty devices make 29 steps, well past the limit.
    for (unsigned int i = 0; i + 1 < 30; i++)
        sys.slave("virtual/block/dm-" + std::to_string(i), "virtual/block/dm-" + std::to_string(i + 1));
    // md0 over more members than a chain holds.
    sys.device("virtual/block/md0", makedev(9, 0));
    // Ten members more than a chain can hold, so the array fills up whatever order the members are
    // read in.
    for (unsigned int i = 0; i < RV_DEVICE_CHAIN_MAX + 10; i++) {
        sys.device("block/m" + std::to_string(i), makedev(65, i));
        sys.slave("virtual/block/md0", "block/m" + std::to_string(i));
    }
    ScopedPlatformRoots roots(sys.root(), "");

    rv_device_chain chain;
    DeviceSet devices;
    FileSet files;
    EXPECT_EQ(walk_chain(makedev(253, 0), devices, files, chain), 0);
    DeviceSet deep;
    // Seventeen devices: dm-0, where the walk starts, and the 16 steps below it.
    for (unsigned int i = 0; i <= 16; i++)
        deep.insert(makedev(253, i));
    EXPECT_EQ(devices, deep);

    errno = 0;
    EXPECT_EQ(walk_chain(makedev(9, 0), devices, files, chain), -1);
    EXPECT_EQ(errno, ENOBUFS);
    // The chain is full to its limit and not beyond, and the starting device is still first. A
    // caller has to look at the result, since the list alone looks complete.
    EXPECT_EQ(chain.device_count, static_cast<size_t>(RV_DEVICE_CHAIN_MAX));
    EXPECT_EQ(chain.devices[0], makedev(9, 0));
}

// The identity of a volume is its disk's number and its start in bytes, with 0 for a whole disk.
// sdy2 starts at 2048 * 512 = 1048576 on 8:16. The removable flag is kept with the disk, so
// partitions take it from there.
TEST(PlatformVolumes, IdentityAndRemovableFlagOfDisksAndPartitions)
{
    TempDir dir;
    const FakeSysfs sys(dir.file("sys"));
    sys.device("block/sdy", makedev(8, 16));
    sys.put("devices/block/sdy/removable", "1\n");
    sys.device("block/sdy/sdy2", makedev(8, 18));
    sys.put("devices/block/sdy/sdy2/partition", "2\n");
    sys.put("devices/block/sdy/sdy2/start", "2048\n");
    sys.device("block/sdx", makedev(8, 32));
    sys.put("devices/block/sdx/removable", "0\n");
    sys.device("block/sdx/sdx1", makedev(8, 33));
    sys.put("devices/block/sdx/sdx1/partition", "1\n");
    // An unreadable start makes the identity fail, because 0 would mean the whole disk. The
    // removable flag does not depend on it and is still answered for sdx1.
    sys.put("devices/block/sdx/sdx1/start", "not a number\n");
    ScopedPlatformRoots roots(sys.root(), "");

    struct Case {
        dev_t device;
        int result;
        dev_t disk;
        uint64_t start;
        int removable;
    } cases[] = {
        {makedev(8, 16), 0, makedev(8, 16), 0, 1},
        {makedev(8, 18), 0, makedev(8, 16), 2048ull * 512, 1},
        {makedev(8, 32), 0, makedev(8, 32), 0, 0},
        {makedev(8, 33), -1, 0, 0, 0},
        {makedev(9, 99), -1, 0, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(dev_text(c.device));
        dev_t disk = 0;
        // Not 0, so the start of 0 expected for a whole disk has to be written by the call.
        uint64_t start = 77;
        ASSERT_EQ(rv_platform_volume_identity(c.device, &disk, &start), c.result);
        if (c.result == 0) {
            EXPECT_EQ(disk, c.disk);
            EXPECT_EQ(start, c.start);
        }
        // -5 is no valid answer, so a query that failed without writing can't pass for 0 or 1. In
        // the table, -1 stands for a query expected to fail.
        int removable = -5;
        const int flag = rv_platform_is_removable(c.device, &removable);
        if (c.removable < 0)
            EXPECT_EQ(flag, -1);
        else
            EXPECT_EQ(removable, c.removable);
    }
}

// A target folder need not exist yet: the query goes up to the nearest folder that does, here the
// scratch folder for "not/yet/there". A final slash changes nothing, and an empty path has no
// folder to ask about.
TEST(PlatformVolumes, FreeSpaceOfThePathOrItsNearestExistingFolder)
{
    TempDir dir;
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
    // f_bavail leaves out the blocks reserved for root, so it is what an ordinary user can really
    // fill.
    const uint64_t expected = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    for (const std::string &path : {dir.path(), dir.file("not/yet/there"), dir.file("new") + "/"}) {
        uint64_t bytes = 0;
        ASSERT_EQ(rv_platform_free_space(path.c_str(), &bytes), 0) << path;
        // Other writers on the same file system may move it a little.
        EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(expected), 64.0 * 1024 * 1024) << path;
    }
    uint64_t bytes = 0;
    EXPECT_EQ(rv_platform_free_space("", &bytes), -1);
}

// The lock call returns 1 when the lock was taken, 0 when another holder has it and -1 on error.
// The descriptor keeps the lock until it is closed, so callers hold on to it while they run.
TEST(PlatformInstanceLock, SecondHolderIsRefusedAndAFolderUnderHomeIsTheFallback)
{
    TempDir dir;
    ScopedEnv home("HOME", dir.file("home").c_str());
    std::filesystem::create_directory(dir.file("home"));
    // The process number keeps two runs of the tests on one machine from sharing a name.
    const std::string name = "rvlocktest" + std::to_string(getpid());
    {
        const std::string runtime_dir = dir.file("run");
        std::filesystem::create_directory(runtime_dir);
        // Set by hand, because the mode of a new folder depends on the umask. A runtime folder
        // belongs to its user alone.
        chmod(runtime_dir.c_str(), 0700);
        ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.c_str());
        int first = -1, second = -1;
        ASSERT_EQ(rv_platform_instance_lock(name.c_str(), &first), 1);
        EXPECT_TRUE(std::filesystem::exists(runtime_dir + "/" + name + ".lock"));
        // flock belongs to the open file: a second open is another holder.
        EXPECT_EQ(rv_platform_instance_lock(name.c_str(), &second), 0);
        close(first);
        ASSERT_EQ(rv_platform_instance_lock(name.c_str(), &second), 1) << "a released lock is free again";
        close(second);
    }
    {
        // A runtime folder that is named but does not exist leads to the fallback. Nothing below
        // home has been made at this point, so the call itself has to create .cache and the lock
        // folder.
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.file("missing").c_str());
        int fd = -1, second = -1;
        ASSERT_EQ(rv_platform_instance_lock(name.c_str(), &fd), 1);
        const std::string folder = dir.file("home/.cache/" + name);
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + name + ".lock"));
        struct stat st;
        // lstat looks at the entry itself, so a link would not be taken for the folder it points
        // to.
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << "made for the user alone";
        EXPECT_EQ(rv_platform_instance_lock(name.c_str(), &second), 0);
        close(fd);
    }
    int fd = -1;
    // The name becomes part of a folder and a file name. A slash or a dot name would lead
    // elsewhere in the tree, and an empty one names nothing.
    for (const char *bad : {"a/b", "", ".", ".."})
        EXPECT_EQ(rv_platform_instance_lock(bad, &fd), -1) << bad;
}

// An own lock folder that others could write to is narrowed to 0700; a link
// in its place is not followed.
TEST(PlatformInstanceLock, TheHomeLockFolderIsMadePrivateAndNeverALink)
{
    TempDir dir;
    ScopedEnv home("HOME", dir.path().c_str());
    // Unset, so the folder under home is used at once.
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    const std::string name = "rvlockmode" + std::to_string(getpid());
    const std::string folder = dir.file(".cache/" + name);
    std::filesystem::create_directories(folder);
    // A separate chmod, because the umask would take bits away from a mode given at creation. 0777
    // must come back as 0700 below.
    chmod(folder.c_str(), 0777);
    int fd = -1;
    ASSERT_EQ(rv_platform_instance_lock(name.c_str(), &fd), 1);
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    close(fd);

    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(dir.file("elsewhere"));
    // The link stands exactly where the lock folder belongs and points to a folder the user owns.
    // Following it would succeed, so the EPERM comes from the link itself, and the target must
    // stay without a lock file.
    std::filesystem::create_directory_symlink(dir.file("elsewhere"), folder);
    errno = 0;
    EXPECT_EQ(rv_platform_instance_lock(name.c_str(), &fd), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere/" + name + ".lock")));
}

// Folders of another user are never where the lock is taken: such a user
// could hold or remove it and so let two copies run.
TEST(PlatformInstanceLock, FoldersOfAnotherUserAreNotUsed)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    // A numeric id is enough for chown; no account with that number has to exist.
    const uid_t nobody = 65534;
    TempDir dir;
    const std::string name = "rvlockother" + std::to_string(getpid());
    std::filesystem::create_directory(dir.file("home"));
    ScopedEnv home("HOME", dir.file("home").c_str());

    // The runtime folder and the old shared fallback in /tmp made by another
    // user: the lock lands under home and still keeps a second copy out.
    const std::string runtime_dir = dir.file("run");
    std::filesystem::create_directory(runtime_dir);
    chmod(runtime_dir.c_str(), 0700);
    // The mode is right and the owner is wrong, so ownership alone decides. Root could still write
    // there, which means a mere attempt to create the file would not notice it.
    ASSERT_EQ(chown(runtime_dir.c_str(), nobody, nobody), 0);
    // Lies outside the scratch folder, so it isn't removed with it and is deleted by hand further
    // down.
    const std::string shared = "/tmp/" + name + "-" + std::to_string(getuid());
    std::filesystem::create_directory(shared);
    ASSERT_EQ(chown(shared.c_str(), nobody, nobody), 0);
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.c_str());
        int first = -1, second = -1;
        ASSERT_EQ(rv_platform_instance_lock(name.c_str(), &first), 1);
        // Checked in both places: the refused folder gets no lock file, and the one under home
        // does.
        EXPECT_FALSE(std::filesystem::exists(runtime_dir + "/" + name + ".lock"));
        EXPECT_TRUE(std::filesystem::exists(dir.file("home/.cache/" + name + "/" + name + ".lock")));
        EXPECT_EQ(rv_platform_instance_lock(name.c_str(), &second), 0) << "the guard is on";
        close(first);
    }
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.file("missing").c_str());
        int first = -1, second = -1;
        ASSERT_EQ(rv_platform_instance_lock(name.c_str(), &first), 1);
        EXPECT_EQ(rv_platform_instance_lock(name.c_str(), &second), 0) << "the guard is on";
        close(first);
        // With no runtime folder either, the lock again goes under home, and the folder in /tmp is
        // passed over without a file being left in it.
        EXPECT_TRUE(std::filesystem::is_empty(shared));
    }
    std::filesystem::remove_all(shared);

    // The lock folder under home owned by another user: refused, nothing made.
    const std::string folder = dir.file("home/.cache/" + name);
    // Removed and made again, so that the lock folder starts empty and the emptiness check at the
    // end means something. Its parent .cache is left from the calls above.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    int fd = -1;
    errno = 0;
    // There is no further place to fall back to, so this is an error (-1), not the 0 that means
    // another copy is running.
    EXPECT_EQ(rv_platform_instance_lock(name.c_str(), &fd), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The program is started directly with the given argument list. The script prints each argument
// followed by a bar, so wrongly split or expanded arguments would change the text in the marker.
TEST(PlatformSpawn, StartsAnAbsolutePathWithItsArgumentsAndNoShell)
{
    TempDir dir;
    const std::string marker = dir.file("marker");
    const std::string tool = dir.file("tool");
    // Written under another name and then renamed, so the marker appears with its full text and
    // the waiting loop can't read half of it.
    const std::string script = "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + marker + ".tmp\"\nmv \"" + marker +
                               ".tmp\" \"" + marker + "\"\n";
    write_file(tool, std::vector<uint8_t>(script.begin(), script.end()));
    // Without the execute bit the start itself would fail.
    ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
    // A shell would expand these; the program must see them as they are.
    std::string a1 = "$(touch " + dir.file("pwned") + ")", a2 = "two words;ls";
    // The list follows execv: the program's own path first and a null pointer last.
    char *argv[] = {const_cast<char *>(tool.c_str()), &a1[0], &a2[0], nullptr};
    ASSERT_EQ(rv_platform_spawn(tool.c_str(), argv), 0);
    // The tool runs detached: its marker, moved into place whole, is the sign
    // that it ran. The bound (two minutes) only guards against a hang.
    for (int i = 0; i < 12000 && !std::filesystem::exists(marker); i++)
        usleep(10000);
    const std::vector<uint8_t> got = read_file(marker);
    EXPECT_EQ(std::string(got.begin(), got.end()), a1 + "|" + a2 + "|");
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));

    char *relative[] = {const_cast<char *>("tool"), nullptr};
    // A bare name is refused with EINVAL and not searched for in PATH, so which program runs does
    // not depend on the environment.
    EXPECT_EQ(rv_platform_spawn("tool", relative), -1);
    EXPECT_EQ(errno, EINVAL);
    const std::string missing = dir.file("missing");
    char *gone[] = {const_cast<char *>(missing.c_str()), nullptr};
    // Though the program runs detached, a failure to start it must still come back to the caller
    // as -1.
    EXPECT_EQ(rv_platform_spawn(missing.c_str(), gone), -1);
}
