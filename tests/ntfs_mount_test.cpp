// The NTFS wrapper over real mkntfs volumes: boot-sector checks, the full
// mount and the direct start (with the backup boot sector, a moved mirror, a
// damaged $UpCase), whole-attribute reads and the folder index walk. The
// volume is read from memory through the engine's device: nothing may be
// written to it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "disklayer/image/le.h"
#include "disklayer/partition/ntfs_format.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"
#include "tests/support/fat_support.h"
#include "tests/support/model_support.h"
#include "tests/support/ntfs_image_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using rvtest::NtfsTreeEntry;

const uint64_t kFsBytes = 16u << 20;
// 63 sectors are 32256 bytes, which is no multiple of the 4096-byte cluster, so an offset taken
// from the disk instead of from the partition lands on wrong data and shows up in the tests.
const uint64_t kStart = 63 * 512;
// UTF-8 with a two-byte letter, so that the label test also covers the conversion from the
// volume's UTF-16 name.
const char kLabel[] = "R\xC3\xA9pertoire";

std::vector<NtfsTreeEntry> fixture_entries()
{
    // Parents stand before their children. y.txt is listed ahead of x.txt on purpose for the walk
    // test, which expects the index order x, y and not the order of this list.
    std::vector<NtfsTreeEntry> e = {
        {"a.txt", false, 3000, 1},
        {"b.bin", false, 20000, 2},
        {"Sub", true, 0, 0},
        {"Sub/Deeper", true, 0, 0},
        {"Sub/Deeper/y.txt", false, 5, 3},
        {"Sub/Deeper/x.txt", false, 6, 4},
    };
    // Enough names for Sub's index to need index blocks.
    for (int i = 0; i < 120; i++) {
        char name[32];
        snprintf(name, sizeof name, "Sub/file %03d.txt", i);
        e.push_back({name, false, static_cast<size_t>(10 + i), static_cast<uint32_t>(100 + i)});
    }
    return e;
}

// The file system image, made once.
struct Fixture {
    rvtest::TempDir dir;
    // Built from dir, so dir has to stay declared above it.
    std::string path = dir.file("fs.img");
    Bytes bytes;
    bool made = false;
};

// The first caller makes the volume and later callers share it read-only. A failed attempt is not
// repeated: made stays false and bytes stays empty, which NEED_FIXTURE turns into a test failure.
const Fixture &fixture()
{
    static Fixture f;
    static const bool once = [] {
        f.made = rvtest::make_ntfs_tree(f.path, kFsBytes, 4096, kLabel, fixture_entries());
        if (f.made)
            f.bytes = rvtest::read_file(f.path);
        return true;
    }();
    (void)once;
    return f;
}

// The skip and the assertion both return from the function they stand in, so this belongs directly
// in a test body, ahead of the first use of fixture().bytes.
#define NEED_FIXTURE()                                                  \
    if (!rvtest::have_tool("mkntfs"))                                   \
        GTEST_SKIP() << "mkntfs unavailable";                           \
    ASSERT_TRUE(fixture().made) << "fixture volume could not be made"

// The file system at start inside a disk with tail bytes behind it.
Bytes disk_with(const Bytes &fs, uint64_t start = kStart, uint64_t tail = 65536)
{
    // Sized once: growing a vector from a fixed size trips a false
    // -Warray-bounds of the optimiser in Release builds.
    Bytes disk(start + fs.size() + tail, 0);
    std::copy(fs.begin(), fs.end(), disk.begin() + static_cast<long>(start));
    return disk;
}

uint64_t mft_offset(const Bytes &fs)
{
    // Counted from the start of the file system, so add kStart for a place on the disk. The factor
    // 4096 is the cluster size the fixture is made with; both have to change together.
    return ntfs_bs_mft_lcn(fs.data()) * 4096;
}

// A volume mounted (or started) from a disk in memory; unmounted at the end.
struct Mounted {
    // device is built from disk.get(), so disk must be declared first. Members are destroyed in
    // reverse order, after the destructor's body has unmounted the volume through both.
    fattest::Disk disk;
    rvtest::EngineDevice device;
    ntfs_volume *vol = nullptr;
    int error = 0;

    // offset and size describe the partition as the engine sees it, while the numbers in bad are
    // 512-byte sectors counted from the start of the disk. Without full, the direct start runs in
    // place of the mount.
    Mounted(const Bytes &image, uint64_t offset, uint64_t size, bool full = true,
            unsigned long flags = NTFS_WRAPPER_MOUNT_RDONLY, const std::set<uint64_t> &bad = {})
        : disk(fattest::memory_disk(image)), device(disk.get(), offset, size)
    {
        // Set before the mount, since the reads that the tests want to fail happen during it.
        fake().bad_sectors = bad;
        errno = 0;
        vol = full ? NTFSDeviceMount(device.get(), flags) : NTFSVolumeStartup(device.get(), flags);
        // Taken at once, before later calls can change errno. It means something only when vol is
        // null.
        error = errno;
        // ntfs_umount frees the library device along with the volume, so after a success device
        // has to give it up or it would be freed twice. After a failure it stays here, and the
        // tests ask NDevOpen whether it was closed.
        if (vol != nullptr)
            device.release();
    }
    ~Mounted()
    {
        if (vol != nullptr)
            ntfs_umount(vol, FALSE);
    }
    rvtest::FakeDisk &fake() { return *rvtest::fake_of(disk.get()); }
};

// The same volume as libntfs-3g's own read-only mount sees it.
struct LibraryMount {
    ntfs_volume *vol;
    // Opens the bare image file, where the file system begins at byte 0, so no partition offset is
    // involved. vol is null if the mount fails.
    explicit LibraryMount(const std::string &path) : vol(ntfs_mount(path.c_str(), NTFS_MNT_RDONLY)) {}
    ~LibraryMount()
    {
        if (vol != nullptr)
            ntfs_umount(vol, FALSE);
    }
};

Bytes attribute_bytes(ntfs_inode *ni, ATTR_TYPES type)
{
    s64 size = 0;
    u8 *data = static_cast<u8 *>(ntfs_attr_readall(ni, type, AT_UNNAMED, 0, &size));
    // When nothing could be read, data is null and both ends of the range are null too, which
    // gives an empty result.
    Bytes out(data, data + (data != nullptr ? size : 0));
    free(data);
    return out;
}

void expect_same_geometry(const ntfs_volume *got, const ntfs_volume *want, const std::string &what)
{
    // These are EXPECTs, so one run reports each field that differs, with what naming the case.
    EXPECT_EQ(got->sector_size, want->sector_size) << what;
    EXPECT_EQ(got->cluster_size, want->cluster_size) << what;
    EXPECT_EQ(got->cluster_size_bits, want->cluster_size_bits) << what;
    EXPECT_EQ(got->nr_clusters, want->nr_clusters) << what;
    EXPECT_EQ(got->mft_lcn, want->mft_lcn) << what;
    EXPECT_EQ(got->mftmirr_lcn, want->mftmirr_lcn) << what;
    EXPECT_EQ(got->mft_record_size, want->mft_record_size) << what;
    EXPECT_EQ(got->indx_record_size, want->indx_record_size) << what;
    EXPECT_EQ(got->mftmirr_size, want->mftmirr_size) << what;
}

TEST(NtfsMount, FullMountAgreesWithTheLibraryAndWritesNothing)
{
    NEED_FIXTURE();
    LibraryMount lib(fixture().path);
    ASSERT_NE(lib.vol, nullptr);
    // Kept by name because the end of the test compares the disk with it byte for byte.
    const Bytes image = disk_with(fixture().bytes);
    Mounted m(image, kStart, kFsBytes);
    ASSERT_NE(m.vol, nullptr) << m.error;
    expect_same_geometry(m.vol, lib.vol, "full mount");
    EXPECT_STREQ(m.vol->vol_name, kLabel);
    EXPECT_EQ(m.vol->major_ver, lib.vol->major_ver);
    EXPECT_EQ(m.vol->minor_ver, lib.vol->minor_ver);
    EXPECT_EQ(m.vol->flags, lib.vol->flags);
    // The lengths are asserted before the contents, as memcmp would otherwise run past the shorter
    // table. Upcase entries are 16 bits wide, hence the factor 2; attrdef_len is already in bytes.
    ASSERT_EQ(m.vol->upcase_len, lib.vol->upcase_len);
    EXPECT_EQ(memcmp(m.vol->upcase, lib.vol->upcase, m.vol->upcase_len * 2), 0);
    ASSERT_EQ(m.vol->attrdef_len, lib.vol->attrdef_len);
    EXPECT_EQ(memcmp(m.vol->attrdef, lib.vol->attrdef, static_cast<size_t>(m.vol->attrdef_len)), 0);
    ASSERT_NE(m.vol->lcnbmp_na, nullptr);
    EXPECT_EQ(m.vol->lcnbmp_na->data_size, lib.vol->lcnbmp_na->data_size);
    ASSERT_NE(m.vol->mft_na, nullptr);
    EXPECT_EQ(m.vol->mft_na->data_size, lib.vol->mft_na->data_size);
    ASSERT_NE(m.vol->mftbmp_na, nullptr);
    EXPECT_NE(m.vol->mftmirr_na, nullptr);
    EXPECT_NE(m.vol->vol_ni, nullptr);
    EXPECT_TRUE(NVolReadOnly(m.vol));
    // Two separate checks: the disk still holds the same bytes, and no write was counted. A write
    // of identical data would pass the first and fail the second.
    EXPECT_EQ(m.fake().data, image);
    EXPECT_EQ(m.disk->written, 0);
}

TEST(NtfsMount, ReadAllGivesWholeValuesOrNothing)
{
    NEED_FIXTURE();
    LibraryMount lib(fixture().path);
    Mounted m(disk_with(fixture().bytes), kStart, kFsBytes);
    ASSERT_NE(m.vol, nullptr);
    for (const NtfsTreeEntry &e : fixture_entries()) {
        // Leaves four files: 3000 and 20000 bytes, too big for a 1024-byte MFT record and so
        // non-resident, and 5 and 6 bytes, small enough to live inside one.
        if (e.folder || e.path.compare(0, 9, "Sub/file ") == 0)
            continue;
        ntfs_inode *ni = rvtest::ntfs_open_path(m.vol, "/" + e.path);
        ASSERT_NE(ni, nullptr) << e.path;
        s64 size = -1;
        u8 *data = NTFSAttrReadAll(ni, AT_DATA, AT_UNNAMED, 0, &size);
        ASSERT_NE(data, nullptr) << e.path;
        EXPECT_EQ(Bytes(data, data + size), rvtest::ntfs_entry_content(e)) << e.path;
        // The value comes back in a malloc buffer that belongs to the caller.
        free(data);
        // A resident value, compared with the library's reading of it.
        ntfs_inode *lib_ni = rvtest::ntfs_open_path(lib.vol, "/" + e.path);
        data = NTFSAttrReadAll(ni, AT_STANDARD_INFORMATION, AT_UNNAMED, 0, &size);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(Bytes(data, data + size), attribute_bytes(lib_ni, AT_STANDARD_INFORMATION));
        free(data);
        // A plain file has no $I30 index root. The call must return null and leave size alone, so
        // the -1 set here has to survive it.
        size = -1;
        EXPECT_EQ(NTFSAttrReadAll(ni, AT_INDEX_ROOT, NTFS_INDEX_I30, 4, &size), nullptr);
        EXPECT_EQ(size, -1);
        ntfs_inode_close(lib_ni);
        ntfs_inode_close(ni);
    }
    // Protected records: the first MFT records with their update sequences
    // applied, as the library reads them.
    Bytes records(4 * 1024), expected(4 * 1024);
    // Four records of 1024 bytes starting at byte 0 of $MFT; the return value counts records, not
    // bytes.
    ASSERT_EQ(NTFSAttrMSTPRead(m.vol->mft_na, 0, 4, 1024, records.data()), 4);
    ASSERT_EQ(ntfs_attr_mst_pread(lib.vol->mft_na, 0, 4, 1024, expected.data()), 4);
    EXPECT_EQ(records, expected);
    errno = 0;
    // A record size has to be a power of two and a multiple of 512 for update sequences to work.
    // 1000 is neither, so the call is refused with EINVAL.
    EXPECT_EQ(NTFSAttrMSTPRead(m.vol->mft_na, 0, 1, 1000, records.data()), -1);
    EXPECT_EQ(errno, EINVAL);

    // A large non-resident value: $UpCase.
    ntfs_inode *upcase = ntfs_inode_open(m.vol, FILE_UpCase);
    ASSERT_NE(upcase, nullptr);
    s64 size = 0;
    u8 *table = NTFSAttrReadAll(upcase, AT_DATA, AT_UNNAMED, 0, &size);
    // 65536 entries of 2 bytes give 131072. Asserting the size first also covers a failed read,
    // which would leave size at 0 and table unusable.
    ASSERT_EQ(size, 131072);
    EXPECT_EQ(memcmp(table, lib.vol->upcase, 131072), 0);
    free(table);
    ntfs_inode_close(upcase);
}

TEST(NtfsMount, BrokenFirstSectorMountsFromTheBackup)
{
    NEED_FIXTURE();
    LibraryMount lib(fixture().path);
    struct Case {
        const char *what;
        // The partition size handed to the engine, which sets where the search starts. With
        // kFsBytes = 16777216 the entry's last sector is at 16776704, the backup itself, so one
        // read is enough. With 512 bytes less the search starts at 16776192, finds zeros, and
        // meets the backup on the second read.
        uint64_t entry_size;
        size_t search_reads;
    };
    // mkntfs puts the backup into the last sector of the file system.
    const Case cases[] = {
        {"entry ends at the backup", kFsBytes, 1},
        {"entry one sector short", kFsBytes - 512, 2},
    };
    for (const Case &c : cases) {
        Bytes image = disk_with(fixture().bytes);
        // Clears the primary boot sector and nothing else, so the geometry can come only from the
        // backup.
        std::fill(image.begin() + kStart, image.begin() + kStart + 512, 0);
        rvtest::LogCapture log;
        Mounted m(image, kStart, c.entry_size);
        ASSERT_NE(m.vol, nullptr) << c.what << " errno " << m.error;
        expect_same_geometry(m.vol, lib.vol, c.what);
        size_t reads = 0;
        // Counts single-sector reads between the entry's last sector and the end of the file
        // system. Other reads the mount makes there have different sizes or places and are left
        // out.
        for (const auto &r : m.fake().reads)
            if (r.count == 512 && r.offset >= kStart + c.entry_size - 512 && r.offset < kStart + kFsBytes)
                reads++;
        EXPECT_EQ(reads, c.search_reads) << c.what;
        EXPECT_TRUE(log.contains("Try to mount using this backup!")) << c.what;
        EXPECT_EQ(m.fake().data, image) << c.what;
    }
}

TEST(NtfsMount, NextPartitionsBootSectorIsNoBackup)
{
    NEED_FIXTURE();
    // Volume A lost both boot sectors; volume B follows it directly. B's
    // boot sector lies where the search looks next, B's backup further on:
    // neither may be taken for A's.
    const Bytes &fs = fixture().bytes;
    // The copy loses its first and last 512 bytes; the fixture itself stays whole and serves as
    // volume B below.
    Bytes broken = fs;
    std::fill(broken.begin(), broken.begin() + 512, 0);
    std::fill(broken.end() - 512, broken.end(), 0);
    // A tail of 0 makes B begin exactly at kStart + kFsBytes, the sector after A's wiped backup.
    Bytes image = disk_with(broken, kStart, 0);
    image.insert(image.end(), fs.begin(), fs.end());
    image.resize(image.size() + 4096, 0);
    rvtest::LogCapture log;
    // The entry size is A's true size, so the search passes A's empty last sector and then reads
    // B's intact boot sector, which must be refused as it does not describe a volume starting at
    // kStart.
    Mounted start(image, kStart, kFsBytes, false);
    EXPECT_EQ(start.vol, nullptr);
    EXPECT_EQ(start.error, EINVAL);
    EXPECT_FALSE(log.contains("Try to mount using this backup!"));
    EXPECT_FALSE(NDevOpen(start.device.get()));

    // A disk that ends before any backup: the read past its end ends the
    // search.
    Bytes cut = disk_with(broken, kStart, 1024);
    // Drops the lines of the first start, so that the message below can only come from the second.
    log.clear();
    Mounted ended(cut, kStart, kFsBytes, false);
    EXPECT_EQ(ended.vol, nullptr);
    EXPECT_EQ(ended.error, EINVAL);
    EXPECT_TRUE(log.contains("Reach the end of the disk?"));
}

// $MFT's first records whose sectors cannot be read come whole from
// $MFTMirr, each logged once: the full mount goes on with $MFT's runs and
// $Volume from the copy. A record is never put together from both copies
// (the mirror's record 0 carries a mark in its first sector); one that
// neither copy gives fails the start.
TEST(NtfsMount, UnreadableFirstRecordsComeFromTheMirror)
{
    NEED_FIXTURE();
    LibraryMount lib(fixture().path);
    ASSERT_NE(lib.vol, nullptr);
    Bytes fs = fixture().bytes;
    // A disk sector number, the unit bad_sectors uses. Records are 1024 bytes, so record n takes
    // the sectors mft + 2n and mft + 2n + 1.
    const uint64_t mft = (kStart + mft_offset(fs)) / 512;
    const uint64_t mirrorAt = ntfs_bs_mftmirr_lcn(fs.data()) * 4096;
    const uint64_t mirror = (kStart + mirrorAt) / 512;
    // Byte 480 must lie behind the used part of record 0, so that marking it changes no attribute.
    // It also stays clear of bytes 510 and 511, which the update sequence replaces.
    ASSERT_LT(ntfs_mft_bytes_in_use(&fs[mirrorAt]), 480u);
    fs[mirrorAt + 480] = 0x5A;
    const Bytes image = disk_with(fs);
    // In the third case the first sector of each of the records 0 to 3 is bad, but record 2 is not
    // expected in the log. In the last case each copy of record 0 has lost a different half:
    // together they would make a whole record, and the start must still fail.
    const struct {
        const char *what;
        std::set<uint64_t> bad;
        std::vector<int> taken;
        bool mounts;
    } cases[] = {
        {"record 0", {mft, mft + 1}, {0}, true},
        {"second sector of record 0", {mft + 1}, {0}, true},
        {"records 0 to 3", {mft, mft + 2, mft + 4, mft + 6}, {0, 1, 3}, true},
        {"record 0 in both copies", {mft, mirror + 1}, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool full : {true, false}) {
            rvtest::CapturedLog log;
            Mounted m(image, kStart, kFsBytes, full, NTFS_WRAPPER_MOUNT_RDONLY, c.bad);
            const std::string text = log.text();
            if (!c.mounts) {
                EXPECT_EQ(m.vol, nullptr);
                EXPECT_NE(m.error, 0);
                EXPECT_FALSE(NDevOpen(m.device.get()));
                continue;
            }
            ASSERT_NE(m.vol, nullptr) << "errno " << m.error;
            expect_same_geometry(m.vol, lib.vol, c.what);
            EXPECT_EQ(m.vol->mft_na->allocated_size, lib.vol->mft_na->allocated_size);
            // The original holds no mark, so finding it proves the first sector came from the
            // mirror. This matters most in the second case, where the first sector of $MFT is
            // readable and must still not be used.
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(m.vol->mft_ni->mrec)[480], 0x5A) << "record 0 of the mirror";
            if (full) {
                EXPECT_STREQ(m.vol->vol_name, lib.vol->vol_name);
            }
            for (int r : c.taken) {
                const std::string line = "$MFT record " + std::to_string(r) + " unreadable: taken from $MFTMirr";
                const size_t at = text.find(line);
                // The direct start is held to record 0 alone. The messages for records 1 and 3
                // ($MFTMirr and $Volume) are required of the full mount, which loads both.
                if (r == 0 || full) {
                    EXPECT_NE(at, std::string::npos) << text;
                    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "logged once";
                }
            }
            EXPECT_EQ(m.fake().data, image);
        }
    }
}

TEST(NtfsMount, MovedMirrorIsOnlyLogged)
{
    NEED_FIXTURE();
    Bytes fs = fixture().bytes;
    // Changes the address in the boot sector, while $MFTMirr's own run list still names the old
    // cluster. The two then disagree by 7 clusters.
    const uint64_t moved = ntfs_bs_mftmirr_lcn(fs.data()) + 7;
    put_le64(fs.data() + NTFS_BS_MFTMIRR_LCN, moved);
    rvtest::LogCapture log;
    Mounted m(disk_with(fs), kStart, kFsBytes);
    ASSERT_NE(m.vol, nullptr) << m.error;
    EXPECT_EQ(m.vol->mftmirr_lcn, static_cast<LCN>(moved));
    // The mount succeeds without a mirror: the boot sector's value is kept in mftmirr_lcn, but no
    // mirror inode or attribute is left open.
    EXPECT_EQ(m.vol->mftmirr_na, nullptr);
    EXPECT_EQ(m.vol->mftmirr_ni, nullptr);
    EXPECT_TRUE(log.contains("Error: $MFTMirr location mismatch! Run chkdsk."));
    EXPECT_TRUE(log.contains("Failed to load $MFTMirr"));
}

TEST(NtfsMount, DamagedUpcaseFailsTheMountButNotTheDirectStart)
{
    NEED_FIXTURE();
    Bytes fs = fixture().bytes;
    // Overwrites the FILE magic of $UpCase's record. It is record 10, so the damage sits 10240
    // bytes into $MFT and the other records stay valid.
    memcpy(fs.data() + mft_offset(fs) + FILE_UpCase * 1024, "XXXX", 4);
    const Bytes image = disk_with(fs);
    Mounted full(image, kStart, kFsBytes);
    EXPECT_EQ(full.vol, nullptr);
    EXPECT_EQ(full.error, EIO);
    EXPECT_FALSE(NDevOpen(full.device.get()));

    Mounted direct(image, kStart, kFsBytes, false);
    ASSERT_NE(direct.vol, nullptr) << direct.error;
    std::vector<ntfschar> builtin(65536);
    // The length is given in bytes, hence 65536 entries times 2. The direct start does not depend
    // on the $UpCase file and has to hold this generated table.
    ntfs_upcase_table_build(builtin.data(), 65536 * 2);
    ASSERT_EQ(direct.vol->upcase_len, 65536u);
    EXPECT_EQ(memcmp(direct.vol->upcase, builtin.data(), 65536 * 2), 0);
    // The direct start stops before $Volume and the cluster bitmap, so flags are 0 and those
    // pointers null. Code using such a volume may rely on the MFT and its bitmap, which are open.
    EXPECT_EQ(direct.vol->flags, 0);
    EXPECT_EQ(direct.vol->lcnbmp_na, nullptr);
    EXPECT_EQ(direct.vol->vol_ni, nullptr);
    EXPECT_NE(direct.vol->mft_na, nullptr);
    EXPECT_NE(direct.vol->mftbmp_na, nullptr);
    // The MFT reads: a file opens through the started volume.
    ntfs_inode *ni = ntfs_inode_open(direct.vol, FILE_Volume);
    EXPECT_NE(ni, nullptr);
    if (ni != nullptr)
        ntfs_inode_close(ni);
}

TEST(NtfsMount, MountWithoutReadOnlyGivesNothing)
{
    NEED_FIXTURE();
    // Flags of 0 lack NTFS_WRAPPER_MOUNT_RDONLY. The volume is sound, so the missing flag is the
    // one reason for the refusal.
    Mounted m(disk_with(fixture().bytes), kStart, kFsBytes, true, 0);
    EXPECT_EQ(m.vol, nullptr);
    EXPECT_FALSE(NDevOpen(m.device.get()));
    EXPECT_EQ(m.disk->written, 0);
}

// A byte-built boot sector of a 64 MiB volume with 4096-byte clusters.
Bytes boot_sector()
{
    Bytes b(512, 0);
    memcpy(b.data() + 3, "NTFS    ", 8);
    put_le16(b.data() + 11, 512);
    // 8 sectors of 512 bytes make the 4096-byte cluster.
    b[13] = 8;
    // 64 MiB are 131072 sectors; one is left out for the backup boot sector. 131071 / 8 rounds
    // down to 16383 clusters, the count the parse table expects.
    put_le64(b.data() + 40, 131071);
    put_le64(b.data() + 48, 4);
    put_le64(b.data() + 56, 1000);
    // A negative signed byte gives the size as a power of two: 0xF6 is -10, so MFT records are
    // 2^10 = 1024 bytes. A positive one counts clusters, so the 1 at offset 68 means index records
    // of 4096 bytes.
    b[64] = 0xF6;
    b[68] = 1;
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

TEST(NtfsBootSector, CheckTable)
{
    struct Case {
        const char *what;
        size_t offset;
        std::vector<uint8_t> bytes;
        int ntfs;
    };
    // bytes replace part of the sound sector from offset on. A cluster may have up to 64 KiB: 4096
    // bytes times 8 sectors is 32 KiB and passes, times 32 is 128 KiB and fails. Record 0xF8 is
    // -8, or 256 bytes, less than a sector, while 0xF4 is -12, or 4096. The missing end marker is
    // accepted with a warning.
    const Case cases[] = {
        {"sound", 0, {}, 1},
        {"oem id", 3, {'N', 'T', 'F', 'S', 'X'}, 0},
        {"255 bytes per sector", 11, {0xFF, 0x00}, 0},
        {"4097 bytes per sector", 11, {0x01, 0x10}, 0},
        {"4096 bytes per sector", 11, {0x00, 0x10}, 1},
        {"3 sectors per cluster", 13, {3}, 0},
        {"no sectors per cluster", 13, {0}, 0},
        {"cluster of 128 KiB", 11, {0x00, 0x10, 32}, 0},
        {"reserved sectors", 14, {1}, 0},
        {"FAT count", 16, {2}, 0},
        {"root entries", 17, {1}, 0},
        {"16-bit sectors", 19, {1}, 0},
        {"sectors per FAT", 22, {1}, 0},
        {"32-bit sectors", 32, {0, 0, 1}, 0},
        {"mft record 0xF6", 64, {0xF6}, 1},
        {"mft record 0xF8", 64, {0xF8}, 0},
        {"mft record 0xE0 (-32)", 64, {0xE0}, 0},
        {"mft record 2 clusters", 64, {2}, 1},
        {"mft record 3 clusters", 64, {3}, 0},
        {"index record 0", 68, {0}, 0},
        {"index record 0xF4", 68, {0xF4}, 1},
        {"no end marker", 510, {0, 0}, 1},
    };
    for (const Case &c : cases) {
        Bytes b = boot_sector();
        // Starts from a fresh sound sector for each case, so a refusal can be put down to the
        // patched bytes.
        std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.offset);
        rvtest::LogCapture log;
        EXPECT_EQ(NTFSBootSectorIsNTFS(b.data()), c.ntfs) << c.what;
        if (c.offset == 510) {
            EXPECT_TRUE(log.contains("Warning: Bootsector has invalid end of sector marker.\n"));
        }
    }
}

TEST(NtfsBootSector, ParseTable)
{
    struct Case {
        const char *what;
        size_t offset;
        std::vector<uint8_t> bytes;
        int result;
        u32 mft_record, index_record;
        // The number of records in the mirror: four, or as many as fill a cluster if that is more.
        // With 4096-byte clusters, 1024-byte records give 4 and 512-byte records give 8; a 64 KiB
        // cluster holds 64 records of 1024.
        int mirror;
        s64 clusters;
    };
    // The five bytes at offset 64 reach offset 68, so they set both record sizes to 2 clusters,
    // 8192 bytes. 128 sectors per cluster leave 131071 / 128 = 1023 whole clusters. The bytes 00
    // 40 are 16384, beyond the 16383 clusters. 0xE1 is -31, a record of 2^31 bytes.
    const Case cases[] = {
        {"sound", 0, {}, 0, 1024, 4096, 4, 16383},
        {"2-cluster records", 64, {2, 0, 0, 0, 2}, 0, 8192, 8192, 4, 16383},
        {"64 KiB clusters", 13, {128}, 0, 1024, 65536, 64, 1023},
        {"512-byte records", 64, {0xF7}, 0, 512, 4096, 8, 16383},
        {"no sectors", 40, {0, 0, 0, 0, 0, 0, 0, 0}, -1, 0, 0, 0, 0},
        {"mft past the clusters", 48, {0x00, 0x40, 0, 0}, -1, 0, 0, 0, 0},
        {"mirror past the clusters", 56, {0x00, 0x40, 0, 0}, -1, 0, 0, 0, 0},
        {"records of 2 GiB", 64, {0xE1}, -1, 0, 0, 0, 0},
        {"sectors that overflow", 40, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, 0, 0, 0, 0},
    };
    fattest::Disk disk = fattest::memory_disk(Bytes(4096, 0));
    for (const Case &c : cases) {
        Bytes b = boot_sector();
        std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.offset);
        rvtest::EngineDevice device(disk.get(), 0, 4096);
        ntfs_volume *vol = ntfs_volume_alloc();
        // The volume just borrows the device, which stays with the EngineDevice.
        vol->dev = device.get();
        errno = 0;
        EXPECT_EQ(NTFSBootSectorParse(vol, b.data()), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(vol->mft_record_size, c.mft_record) << c.what;
            EXPECT_EQ(vol->indx_record_size, c.index_record) << c.what;
            EXPECT_EQ(vol->mftmirr_size, c.mirror) << c.what;
            EXPECT_EQ(vol->nr_clusters, c.clusters) << c.what;
            EXPECT_EQ(vol->mft_lcn, 4) << c.what;
        } else {
            EXPECT_EQ(errno, EINVAL) << c.what;
        }
        // It was allocated but not mounted, so plain free is enough; ntfs_umount would also take
        // the device from its owner.
        free(vol);
    }
}

TEST(NtfsBootSector, RecordCheckTable)
{
    struct Case {
        const char *what;
        const char *magic;
        uint32_t allocated;
        uint16_t attrs;
        int result;
    };
    const Case cases[] = {
        {"sound", "FILE", 1024, 56, 0},
        {"BAAD", "BAAD", 1024, 56, -1},
        {"wrong allocation", "FILE", 4096, 56, -1},
        {"attributes past the record", "FILE", 1024, 1024, -1},
    };
    ntfs_volume *vol = ntfs_volume_alloc();
    // The size that a record's own allocated field, at offset 28, has to match. The attributes,
    // whose offset is at 20, must begin inside it: 1024 is already the first byte behind the
    // record.
    vol->mft_record_size = 1024;
    for (const Case &c : cases) {
        Bytes record(1024, 0);
        memcpy(record.data(), c.magic, 4);
        put_le32(record.data() + 28, c.allocated);
        put_le16(record.data() + 20, c.attrs);
        errno = 0;
        // The 7 is the record number handed in with the record; the expected results do not depend
        // on it.
        EXPECT_EQ(NTFSMftRecordCheck(vol, 7, reinterpret_cast<const MFT_RECORD *>(record.data())), c.result)
            << c.what;
        if (c.result != 0) {
            EXPECT_EQ(errno, EIO) << c.what;
        }
    }
    free(vol);
}

// What the index walk hands to its callback.
struct Seen {
    std::string name;
    u64 record;
    unsigned type;
    s64 pos;
};

struct Collector {
    std::vector<Seen> seen;
    // Number of entries after which collect ends the walk; the default is out of reach, so the
    // walk runs to its end.
    size_t stop_after = SIZE_MAX;
};

int collect(void *context, const ntfschar *name, const int name_len, const int, const s64 pos, const MFT_REF mref,
            const unsigned dt_type)
{
    Collector *c = static_cast<Collector *>(context);
    char *text = nullptr;
    // With text null the library allocates the string itself and collect frees it below. A name
    // that cannot be converted leaves text null and is recorded as "?", so the entry still counts.
    ntfs_ucstombs(name, name_len, &text, 0);
    c->seen.push_back({text != nullptr ? text : "?", MREF(mref), dt_type, pos});
    free(text);
    // Non-zero asks the walk to stop. The entry has already been stored, so stop_after = 1 leaves
    // exactly one in seen.
    return c->seen.size() >= c->stop_after ? 1 : 0;
}

// The library's own listing of a folder, without "." and "..", in order.
std::vector<std::string> library_listing(const std::string &path, const std::string &folder)
{
    LibraryMount lib(path);
    ntfs_inode *ni = rvtest::ntfs_open_path(lib.vol, folder);
    Collector c;
    s64 pos = 0;
    ntfs_readdir(ni, &pos, &c, collect);
    ntfs_inode_close(ni);
    std::vector<std::string> names;
    // ntfs_readdir also reports the folder itself and its parent, and the root's index holds an
    // entry for the root. NTFSReadDir is expected to report none of these, so they are dropped
    // before the comparison.
    for (const Seen &s : c.seen)
        if (s.name != "." && s.name != ".." && s.record != FILE_root)
            names.push_back(s.name);
    return names;
}

std::vector<std::string> names_of(const Collector &c)
{
    std::vector<std::string> names;
    for (const Seen &s : c.seen)
        names.push_back(s.name);
    return names;
}

TEST(NtfsReadDir, WalksRootAndIndexBlocksInIndexOrder)
{
    NEED_FIXTURE();
    Mounted m(disk_with(fixture().bytes), kStart, kFsBytes);
    ASSERT_NE(m.vol, nullptr);
    // Three shapes of folder: the root with its system files, a large index with blocks, and a
    // small one that fits in its MFT record.
    for (const std::string folder : {"/", "/Sub", "/Sub/Deeper"}) {
        ntfs_inode *ni = rvtest::ntfs_open_path(m.vol, folder);
        ASSERT_NE(ni, nullptr);
        Collector c;
        s64 pos = 0;
        ASSERT_EQ(NTFSReadDir(ni, &pos, &c, collect), 0) << folder << " errno " << errno;
        const std::vector<std::string> expected = library_listing(fixture().path, folder);
        EXPECT_EQ(names_of(c), expected) << folder;
        ntfs_attr *ia = ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
        // Positions cover the MFT record first and the index blocks after it. A finished walk
        // therefore ends at 1024 for a folder without blocks, or at 1024 plus the size of the
        // index allocation.
        EXPECT_EQ(pos, m.vol->mft_record_size + (ia != nullptr ? ia->data_size : 0)) << folder;
        if (folder == "/Sub") {
            ASSERT_NE(ia, nullptr) << "fixture folder without index blocks";
            // The 120 numbered files and the folder Deeper.
            EXPECT_EQ(expected.size(), 121u);
        }
        if (folder == "/Sub/Deeper") {
            // An index that fits in the record: the root's entries only.
            EXPECT_EQ(ia, nullptr);
            EXPECT_EQ(names_of(c), (std::vector<std::string>{"x.txt", "y.txt"}));
        }
        if (ia != nullptr)
            ntfs_attr_close(ia);
        for (const Seen &s : c.seen) {
            EXPECT_NE(s.record, static_cast<u64>(FILE_root)) << folder;
            const bool is_folder = s.name == "Sub" || s.name == "Deeper" || s.name == "$Extend";
            // System files other than $Extend are left out of the type check. The values 4 and 8
            // are the usual directory entry types for a folder and a regular file.
            if (s.name[0] != '$' || is_folder) {
                EXPECT_EQ(s.type, is_folder ? 4u : 8u) << s.name;
            }
        }
        ntfs_inode_close(ni);
    }
}

TEST(NtfsReadDir, CallbackStopsTheWalkAndFilesAreRefused)
{
    NEED_FIXTURE();
    Mounted m(disk_with(fixture().bytes), kStart, kFsBytes);
    ASSERT_NE(m.vol, nullptr);
    ntfs_inode *sub = rvtest::ntfs_open_path(m.vol, "/Sub");
    Collector c;
    c.stop_after = 1;
    s64 pos = 0;
    // A stop asked for by the callback is no error, so the result is 0.
    EXPECT_EQ(NTFSReadDir(sub, &pos, &c, collect), 0);
    EXPECT_EQ(c.seen.size(), 1u);
    // pos stays at the entry the callback stopped on, not behind it.
    EXPECT_EQ(pos, c.seen[0].pos);

    ntfs_inode *file = rvtest::ntfs_open_path(m.vol, "/a.txt");
    pos = 0;
    errno = 0;
    EXPECT_EQ(NTFSReadDir(file, &pos, &c, collect), -1);
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    // The folder is valid here, so EINVAL can come only from the missing position.
    EXPECT_EQ(NTFSReadDir(sub, nullptr, &c, collect), -1);
    EXPECT_EQ(errno, EINVAL);
    ntfs_inode_close(file);
    ntfs_inode_close(sub);
}

// Index blocks of /Sub, through the read-write library mount in the child.
bool edit_sub_index(ntfs_volume *vol, bool clear_bitmap, bool break_first_block)
{
    ntfs_inode *sub = rvtest::ntfs_open_path(vol, "/Sub");
    if (sub == nullptr)
        return false;
    bool ok = true;
    if (clear_bitmap) {
        ntfs_attr *bmp = ntfs_attr_open(sub, AT_BITMAP, NTFS_INDEX_I30, 4);
        // The size falls back to 0 when the attribute did not open; the test of bmp on the next
        // line then keeps the write from happening.
        Bytes zeros(static_cast<size_t>(bmp != nullptr ? bmp->data_size : 0), 0);
        ok = bmp != nullptr && ntfs_attr_pwrite(bmp, 0, bmp->data_size, zeros.data()) == bmp->data_size;
        if (bmp != nullptr)
            ntfs_attr_close(bmp);
    }
    if (break_first_block) {
        // The last bytes of the first sector no longer match the update
        // sequence number.
        ntfs_attr *ia = ntfs_attr_open(sub, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
        // Bytes 510 and 511 end the first sector of index block 0, where a copy of the update
        // sequence number is stored. ntfs_attr_pwrite stores them raw, without renewing the
        // protection, so the block fails its check when read.
        const uint8_t junk[2] = {0x5A, 0xA5};
        ok = ok && ia != nullptr && ntfs_attr_pwrite(ia, 510, 2, junk) == 2;
        if (ia != nullptr)
            ntfs_attr_close(ia);
    }
    // The close comes first in the expression so that it runs even when an edit failed; it also
    // writes the inode back.
    return ntfs_inode_close(sub) == 0 && ok;
}

TEST(NtfsReadDir, FreeMarkedBlocksAreReadAndBrokenOnesSkipped)
{
    if (!rvtest::have_tool("mkntfs"))
        GTEST_SKIP() << "mkntfs unavailable";
    ASSERT_TRUE(fixture().made);
    rvtest::TempDir dir;
    const std::string path = dir.file("edited.img");
    ASSERT_TRUE(rvtest::make_ntfs_tree(path, kFsBytes, 4096, "", fixture_entries(),
                                       [](ntfs_volume *vol) { return edit_sub_index(vol, true, false); }));
    // Taken from the undamaged fixture, which is made from the same entries.
    const std::vector<std::string> all = library_listing(fixture().path, "/Sub");
    Mounted freed(disk_with(rvtest::read_file(path)), kStart, kFsBytes);
    ASSERT_NE(freed.vol, nullptr);
    ntfs_inode *sub = rvtest::ntfs_open_path(freed.vol, "/Sub");
    ASSERT_NE(sub, nullptr);
    Collector c;
    s64 pos = 0;
    ASSERT_EQ(NTFSReadDir(sub, &pos, &c, collect), 0);
    // With the whole bitmap cleared, the blocks count as unused, yet the walk must still hand out
    // their names: it goes by the blocks, not by the bitmap.
    EXPECT_EQ(names_of(c), all);
    ntfs_inode_close(sub);

    const std::string broken_path = dir.file("broken.img");
    ASSERT_TRUE(rvtest::make_ntfs_tree(broken_path, kFsBytes, 4096, "", fixture_entries(),
                                       [](ntfs_volume *vol) { return edit_sub_index(vol, false, true); }));
    Mounted broken(disk_with(rvtest::read_file(broken_path)), kStart, kFsBytes);
    ASSERT_NE(broken.vol, nullptr);
    sub = rvtest::ntfs_open_path(broken.vol, "/Sub");
    ASSERT_NE(sub, nullptr);
    Collector b;
    pos = 0;
    ASSERT_EQ(NTFSReadDir(sub, &pos, &b, collect), 0);
    // Everything but block 0's entries, in the same order.
    ASSERT_LT(b.seen.size(), all.size());
    ASSERT_FALSE(b.seen.empty());
    const std::vector<std::string> got = names_of(b);
    // Filters the full list down to the names found. Equality then shows that the walk kept the
    // order, repeated no name and made none up.
    std::vector<std::string> rest;
    for (const std::string &name : all)
        if (std::find(got.begin(), got.end(), name) != got.end())
            rest.push_back(name);
    EXPECT_EQ(got, rest);
    ntfs_inode_close(sub);
}

// Disk byte ranges of a file's unnamed $DATA or a folder's index blocks, as
// the library maps them.
std::vector<std::pair<uint64_t, uint64_t>> clusters_of(ntfs_volume *vol, ntfs_inode *ni, ATTR_TYPES type,
                                                       ntfschar *name, u32 name_len)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ntfs_attr *na = ntfs_attr_open(ni, type, name, name_len);
    // A missing attribute or a run list that cannot be mapped gives an empty result, the same as
    // an attribute without clusters.
    if (na == nullptr || ntfs_attr_map_whole_runlist(na) != 0) {
        if (na != nullptr)
            ntfs_attr_close(na);
        return ranges;
    }
    // The list ends at an element of length 0. A negative lcn stands for a hole or another run
    // without a place on disk and is skipped. Cluster 10 with length 2 becomes {40960, 8192},
    // counted from the start of the file system.
    for (const runlist_element *rl = na->rl; rl->length != 0; rl++)
        if (rl->lcn >= 0)
            ranges.push_back({static_cast<uint64_t>(rl->lcn) * vol->cluster_size,
                              static_cast<uint64_t>(rl->length) * vol->cluster_size});
    ntfs_attr_close(na);
    return ranges;
}

int count_entries(void *context, const ntfschar *, const int, const int, const s64, const MFT_REF, const unsigned)
{
    // Returns 1 at entry 100001. A walk caught in a loop of damaged blocks thus ends, and the
    // count then breaks the caller's limit of 100000 and fails the test.
    return ++*static_cast<int *>(context) > 100000 ? 1 : 0;
}

// Fixed-seed damage to the boot sector, the first MFT records, /Sub's record
// and its index blocks: the mount, the direct start, whole reads and the
// index walk fail cleanly or work, never crash or write.
TEST(NtfsWrapperMutations, DamagedVolumesMountWalkAndReadSafely)
{
    NEED_FIXTURE();
    const Bytes &fs = fixture().bytes;
    // Pairs of offset and length within the file system. The second covers the first 24 records of
    // $MFT.
    std::vector<std::pair<uint64_t, uint64_t>> targets = {{0, 512}, {mft_offset(fs), 24 * 1024}};
    u64 sub_record = 0;
    {
        LibraryMount lib(fixture().path);
        ASSERT_NE(lib.vol, nullptr);
        ntfs_inode *sub = rvtest::ntfs_open_path(lib.vol, "/Sub");
        ASSERT_NE(sub, nullptr);
        sub_record = sub->mft_no;
        targets.push_back({mft_offset(fs) + sub_record * 1024, 1024});
        for (const auto &r : clusters_of(lib.vol, sub, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4))
            targets.push_back(r);
        // Closed before lib leaves the scope, as an inode must not outlive its volume.
        ntfs_inode_close(sub);
    }
    // Three ranges are always there, so a fourth proves that /Sub has index blocks to damage.
    ASSERT_GT(targets.size(), 3u);
    // A fixed seed yields the same damage on each run, so the round number in a failure message is
    // enough to repeat it. Adding or moving an rng call changes all later rounds.
    std::mt19937 rng(0x4E544653);
    // Values at the limits of signed and unsigned bytes, which upset sizes and offsets more
    // readily than random ones do.
    static const uint8_t edgy[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
    Bytes image = disk_with(fs, kStart, 4096);
    for (int i = 0; i < 120; i++) {
        Bytes damaged = image;
        const int edits = 1 + static_cast<int>(rng() % 12);
        for (int e = 0; e < edits; e++) {
            // The range is drawn first and the byte within it second, so the 512-byte boot sector
            // is hit as often as the 24 KiB of $MFT.
            const auto &t = targets[rng() % targets.size()];
            const uint64_t at = kStart + t.first + rng() % t.second;
            damaged[at] = rng() % 2 ? edgy[rng() % sizeof edgy] : static_cast<uint8_t>(rng());
        }
        // About three rounds in four use the full mount, the rest the direct start.
        const bool full = rng() % 4 != 0;
        Mounted m(damaged, kStart, kFsBytes, full);
        // Compared right after the mount and again after the reads, which tells a write during
        // mounting from one during the walk.
        EXPECT_EQ(m.fake().data, damaged) << i;
        if (m.vol == nullptr) {
            EXPECT_FALSE(NDevOpen(m.device.get())) << i;
            continue;
        }
        for (u64 record : {static_cast<u64>(FILE_root), sub_record}) {
            ntfs_inode *ni = ntfs_inode_open(m.vol, record);
            // With its record damaged, the folder may fail to open; that counts as a clean
            // failure.
            if (ni == nullptr)
                continue;
            int entries = 0;
            s64 pos = 0;
            const int r = NTFSReadDir(ni, &pos, &entries, count_entries);
            EXPECT_TRUE(r == 0 || r == -1) << i;
            EXPECT_LE(entries, 100000) << i;
            s64 size = 0;
            // Whether the read succeeds is left open; free accepts the null of a failed one.
            free(NTFSAttrReadAll(ni, AT_INDEX_ROOT, NTFS_INDEX_I30, 4, &size));
            ntfs_inode_close(ni);
        }
        EXPECT_EQ(m.fake().data, damaged) << i;
    }
}

} // namespace
