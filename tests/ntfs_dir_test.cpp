// NTFS partitions mounted read-only over the disk layer: opening, listing
// directories and streams, copying streams out, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "carver/search_space.h"
#include "carver/used_space.h"
#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"
#include "disklayer/fs/ntfs_bitmap.h"
#include "disklayer/fs/ntfs_dir.h"
#include "disklayer/partition/ntfs_format.h"
#include "tests/support/fat_support.h"
#include "tests/support/ntfs_support.h"
#include "tests/support/test_support.h"

using fattest::Disk;
using rvtest::TempDir;

namespace {

// 2013-05-04 10:20:30 UTC
const int32_t kWhen = 1367662830;
// NTFS time counts 100 ns ticks from 1601, so the seconds are scaled by 10,000,000 and shifted by
// the ticks between 1601 and 1970: 1367662830 becomes 130121364300000000. The cast comes before
// the multiplication because the product does not fit in 32 bits.
const int64_t kWhenNtfs = int64_t(kWhen) * 10000000 + 116444736000000000LL;

// One row is one data stream, not one file. The position of a row also fixes its content, because
// populate and make_fixture both hand out pattern seeds in table order, starting at 7.
struct FixtureFile {
    const char *dir; // "" for the root
    const char *name;
    const char *stream; // nullptr: the unnamed stream
    size_t size;
};

// Files written into the fixture volume through libntfs (on the fixture's
// own image file, never through the engine's device).
const FixtureFile kFiles[] = {
    {"", "report.txt", nullptr, 10000},
    {"", "$user file.txt", nullptr, 300},
    {"", "streams.bin", nullptr, 500},
    {"", "streams.bin", "alpha", 100},
    {"", "streams.bin", "beta", 5000},
    {"Folder", "inner.dat", nullptr, 20000},
};

// Gives "/Folder/inner.dat" or "/streams.bin:alpha". The same string is the key into
// NtfsFixture::content, the path handed to the copy and the suffix of the copied file under the
// target folder.
std::string listed_path(const FixtureFile &f)
{
    std::string p = std::string("/") + (f.dir[0] ? std::string(f.dir) + "/" : "") + f.name;
    if (f.stream != nullptr)
        p += std::string(":") + f.stream;
    return p;
}

// Starting from a null pointer makes ntfs_mbstoucs allocate the result, so the caller has to free
// it. The length is counted in UTF-16 units, not bytes.
ntfschar *ucs(const char *text, int *len)
{
    ntfschar *out = nullptr;
    *len = ntfs_mbstoucs(text, &out);
    return out;
}

// Sets all four NTFS times to the same instant, so a listing can be checked against kWhen
// whichever field it reads. Marking the inode dirty makes the following ntfs_inode_close write the
// change to the volume.
void set_times(ntfs_inode *ni)
{
    ni->creation_time = cpu_to_sle64(kWhenNtfs);
    ni->last_data_change_time = cpu_to_sle64(kWhenNtfs);
    ni->last_mft_change_time = cpu_to_sle64(kWhenNtfs);
    ni->last_access_time = cpu_to_sle64(kWhenNtfs);
    NInoSetDirty(ni);
}

// A named stream has to be added, empty, before it can be opened. The unnamed one is opened
// directly, since ntfs_create already gives a regular file an empty unnamed data attribute.
bool write_stream(ntfs_inode *ni, const char *stream, const std::vector<uint8_t> &data)
{
    int len = 0;
    ntfschar *name = stream ? ucs(stream, &len) : nullptr;
    if (stream != nullptr && ntfs_attr_add(ni, AT_DATA, name, static_cast<u8>(len), nullptr, 0) != 0) {
        free(name);
        return false;
    }
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, stream ? name : AT_UNNAMED, static_cast<u32>(len));
    // The name is released before the result is tested, so the failure path does not leak it. For
    // the unnamed stream this is free(nullptr), which does nothing.
    free(name);
    if (na == nullptr)
        return false;
    // ntfs_attr_pwrite returns the number of bytes written or a negative value, so comparing with
    // the full size rejects a short write as well as an error.
    const s64 put = ntfs_attr_pwrite(na, 0, static_cast<s64>(data.size()), data.data());
    ntfs_attr_close(na);
    return put == static_cast<s64>(data.size());
}

// Returns an open inode that the caller must close, or null when libntfs could not create the
// entry. The converted name is needed only for the call itself.
ntfs_inode *create(ntfs_inode *dir, const char *name, mode_t type)
{
    int len = 0;
    ntfschar *u = ucs(name, &len);
    ntfs_inode *ni = ntfs_create(dir, const_cpu_to_le32(0), u, static_cast<u8>(len), type);
    free(u);
    return ni;
}

struct NtfsFixture {
    std::string fs_image; // the file system alone
    uint64_t fs_size = 0;
    std::map<std::string, std::vector<uint8_t>> content; // by listed path
};

// Writes the fixture files into the volume; runs in a child process, so that
// libntfs's read-write state (and what it keeps allocated) stays out of the
// tests.
bool populate(const std::string &image, bool dirty)
{
    ntfs_log_set_handler(ntfs_log_handler_null);
    // Flags of 0 ask for a read-write mount, unlike the read-only mount that the tests later check
    // for.
    ntfs_volume *vol = ntfs_mount(image.c_str(), 0);
    if (vol == nullptr)
        return false;
    bool ok = true;
    ntfs_inode *root = ntfs_inode_open(vol, FILE_root);
    ntfs_inode *folder = create(root, "Folder", S_IFDIR);
    // Must start at the same value as the seed in make_fixture, which computes the expected bytes
    // again. After a failure the short circuit below stops the seed advancing, which does no harm
    // because the whole fixture is then rejected.
    uint32_t seed = 7;
    // Streams of one file follow each other in the table: one inode each.
    ntfs_inode *ni = nullptr;
    const FixtureFile *previous = nullptr;
    for (const auto &f : kFiles) {
        // Only the name is compared, not the folder. Rows of one file must therefore be adjacent,
        // and neighbouring rows for different files must not share a name, or they would be
        // written into one inode.
        if (previous == nullptr || strcmp(previous->name, f.name) != 0) {
            if (ni != nullptr) {
                set_times(ni);
                ok = ntfs_inode_close(ni) == 0 && ok;
            }
            ni = create(f.dir[0] ? folder : root, f.name, S_IFREG);
        }
        previous = &f;
        ok = ok && ni != nullptr && write_stream(ni, f.stream, rvtest::pattern_bytes(f.size, seed++));
    }
    ok = ok && folder != nullptr;
    // libntfs refuses (EBUSY) to close the last file while its folder is
    // still open, so the folder is closed first.
    if (folder != nullptr) {
        set_times(folder);
        ok = ntfs_inode_close(folder) == 0 && ok;
    }
    if (ni != nullptr) {
        set_times(ni);
        ok = ntfs_inode_close(ni) == 0 && ok;
    }
    ok = ntfs_inode_close(root) == 0 && ok;
    // The flag is written last, after the inodes are closed, and only if everything before it
    // succeeded.
    if (dirty)
        ok = ok && ntfs_volume_write_flags(vol, VOLUME_IS_DIRTY) == 0;
    // The unmount stands on the left of the && so that it runs even when an earlier step failed.
    return ntfs_umount(vol, FALSE) == 0 && ok;
}

// Formats an empty volume, fills it in a child process and then works out the expected contents in
// the parent. Nothing the child keeps in memory comes back, only its exit status. The image name
// is fixed, so two fixtures need two temporary folders.
bool make_fixture(const TempDir &dir, NtfsFixture &fx, bool dirty = false)
{
    fx.fs_image = dir.file("ntfs.img");
    fx.fs_size = 16u << 20;
    rvtest::NtfsImageLayout layout{fx.fs_size, 4096, "", 0, 0, 0};
    if (!rvtest::make_ntfs_image(fx.fs_image, layout))
        return false;
    // Empties the stdio buffers before the fork, so the child does not inherit pending output that
    // could be written twice.
    fflush(nullptr);
    const pid_t child = fork();
    // _exit skips exit handlers and the flushing of stdio buffers, both of which belong to the
    // parent test process. The success of populate travels as the exit status.
    if (child == 0)
        _exit(populate(fx.fs_image, dirty) ? 0 : 1);
    int status = 0;
    // The order of the tests matters: a failed fork gives -1, and waitpid(-1) would wait for some
    // other child. A child killed by a signal fails the WIFEXITED test.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return false;
    // Repeats the seeds of populate, one per row of kFiles, so both sides hold the same bytes
    // without passing them between processes.
    uint32_t seed = 7;
    for (const auto &f : kFiles)
        fx.content[listed_path(f)] = rvtest::pattern_bytes(f.size, seed++);
    return true;
}

// A disk image holding the file system at start_sector.
std::string embed(const TempDir &dir, const NtfsFixture &fx, uint64_t start_sector)
{
    // The old disk.img is removed first because conv=sparse skips blocks of zeros, and data left
    // by an earlier call would show through there. conv=notrunc keeps the 64 KiB tail behind the
    // file system. For start sector 63 the disk is 32256 + 16777216 + 65536 = 16875008 bytes.
    const std::string disk = dir.file("disk.img");
    const std::string cmd = "rm -f '" + disk + "' && truncate -s " +
                            std::to_string(start_sector * 512 + fx.fs_size + 65536) + " '" + disk +
                            "' && dd if='" + fx.fs_image + "' of='" + disk + "' bs=512 seek=" +
                            std::to_string(start_sector) + " conv=notrunc,sparse 2>/dev/null";
    return rvtest::run(cmd) == 0 ? disk : "";
}

// A copy of the checked fields of a listed_file, so results stay usable after the linked list is
// freed.
struct Listed {
    std::string name;
    uint32_t inode;
    uint16_t mode;
    int32_t size;
    int32_t atime, mtime, ctime;
    int16_t links;
};

// Takes ownership of the list: it copies the nodes, checks that each prev pointer names the node
// before it, and frees the chain. The caller must not touch the list afterwards. A null list gives
// an empty vector.
std::vector<Listed> take_list(listed_file *first)
{
    std::vector<Listed> out;
    const listed_file *prev = nullptr;
    for (const listed_file *n = first; n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back({n->name, n->inode, n->mode, n->size, n->access_time, n->modification_time,
                       n->change_time, n->link_count});
        prev = n;
    }
    free_file_list(first);
    return out;
}

// The pointer refers into the vector passed in and is valid only as long as that vector lives
// unchanged. Null means the name is not listed.
const Listed *find(const std::vector<Listed> &list, const std::string &name)
{
    for (const auto &l : list)
        if (l.name == name)
            return &l;
    return nullptr;
}

std::string names(const std::vector<Listed> &list)
{
    std::string s;
    for (const auto &l : list)
        s += "[" + l.name + " #" + std::to_string(l.inode) + "] ";
    return s;
}

// Owns an opened listing.
struct OpenedVolume {
    // Members are destroyed after the destructor body has run, so the disk is still open while the
    // listing is closed.
    Disk disk;
    part_record part;
    dir_listing listing;
    int result;
    OpenedVolume(const std::string &image, uint64_t offset, uint64_t size)
        : disk(fattest::open_image(image)), part(fattest::make_record(offset, size))
    {
        // Cleared before the init call, so that the destructor finds a null local_dir even when
        // the volume does not open.
        memset(&listing, 0, sizeof listing);
        part.upart_type = UP_NTFS;
        // The -9 stands for an image that could not be opened, which keeps it apart from a refusal
        // by ntfs_dir_init.
        result = disk ? ntfs_dir_init(disk.get(), &part, &listing, 0) : -9;
    }
    ~OpenedVolume()
    {
        // Tests set local_dir with strdup, so it is released here and cleared before close sees
        // the listing. Close runs only after a successful init.
        free(listing.local_dir);
        listing.local_dir = nullptr;
        if (result == 0)
            listing.close(&listing);
    }
};

// The populated volume every NtfsDir test starts from, made afresh for each.
class NtfsDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip inside SetUp also keeps the test body from running, so the tests may rely on a
        // filled fixture.
        if (!rvtest::have_tool("mkntfs"))
            GTEST_SKIP() << "mkntfs unavailable";
        ASSERT_TRUE(make_fixture(dir, fx));
    }

    TempDir dir;
    NtfsFixture fx;
};

TEST_F(NtfsDir, OpensReadOnlyAtThePartitionOffset)
{
    // Sector 63 starts at byte 32256, which is not a multiple of the 4096-byte cluster. This
    // catches code that assumes the partition is aligned, while 0 would hide an offset that is
    // ignored altogether.
    for (uint64_t start : {0ull, 63ull, 2048ull}) {
        const std::string image = embed(dir, fx, start);
        ASSERT_FALSE(image.empty());
        // The hash is taken again after the inner block has closed the volume, so a write made
        // while closing would be noticed too.
        const std::string before = rvtest::sha256_of(image);
        {
            OpenedVolume v(image, start * 512, fx.fs_size);
            ASSERT_EQ(v.result, 0) << start;
            ntfs_volume *vol = ntfs_dir_volume(&v.listing);
            ASSERT_NE(vol, nullptr) << start;
            EXPECT_EQ(vol->cluster_size, 4096u) << start;
            EXPECT_TRUE(NVolReadOnly(vol)) << start;
            EXPECT_STREQ(v.listing.current_directory, "/");
            EXPECT_EQ(v.listing.current_inode, 5u);
            EXPECT_EQ(v.listing.flags, 0u);
            EXPECT_EQ(v.listing.capabilities, 0u);
            EXPECT_EQ(v.listing.get_dir, &ntfs_dir);
            EXPECT_EQ(v.listing.copy_file, &ntfs_copy);
            EXPECT_EQ(v.listing.close, &ntfs_dir_close);
            EXPECT_EQ(v.listing.local_dir, nullptr);
            // MFT record 5 is the root directory on NTFS.
            const auto root = take_list(v.listing.get_dir(v.disk.get(), &v.part, &v.listing, 5));
            EXPECT_NE(find(root, "report.txt"), nullptr) << start << ": " << names(root);
        }
        EXPECT_EQ(rvtest::sha256_of(image), before) << start;
    }
}

TEST_F(NtfsDir, ListsFoldersFilesAndStreams)
{
    OpenedVolume v(fx.fs_image, 0, fx.fs_size);
    ASSERT_EQ(v.result, 0);

    const auto root = take_list(v.listing.get_dir(v.disk.get(), &v.part, &v.listing, 5));
    // System files (records below 16) are left out; a user's "$" name is not.
    std::set<std::string> got;
    for (const auto &l : root)
        got.insert(l.name);
    const std::set<std::string> expected = {".",           "..",          "$user file.txt",
                                            "Folder",      "report.txt",  "streams.bin",
                                            "streams.bin:alpha", "streams.bin:beta"};
    EXPECT_EQ(got, expected) << names(root);
    // The set above swallows duplicates, so the count of the original list is compared as well.
    EXPECT_EQ(root.size(), expected.size()) << names(root);

    // The modes are a file type plus read-only permissions: 0x416D is a directory with 0555 and
    // 0x8124 a regular file with 0444. The root has no fixed times because populate sets them only
    // on what it creates.
    struct Case {
        const char *name;
        uint16_t mode;
        int32_t size;
        bool fixed_times;
    } cases[] = {
        {".", 0x416D, 0, false},
        {"Folder", 0x416D, 0, true},
        {"report.txt", 0x8124, 10000, true},
        {"$user file.txt", 0x8124, 300, true},
        {"streams.bin", 0x8124, 500, true},
        {"streams.bin:alpha", 0x8124, 100, true},
        {"streams.bin:beta", 0x8124, 5000, true},
    };
    for (const auto &c : cases) {
        const Listed *l = find(root, c.name);
        ASSERT_NE(l, nullptr) << c.name;
        EXPECT_EQ(l->mode, c.mode) << c.name;
        EXPECT_EQ(l->size, c.size) << c.name;
        EXPECT_EQ(l->links, 1) << c.name;
        // Equality with kWhen shows that the ticks written by set_times are converted back to Unix
        // seconds.
        if (c.fixed_times) {
            EXPECT_EQ(l->mtime, kWhen) << c.name;
            EXPECT_EQ(l->atime, kWhen) << c.name;
            EXPECT_EQ(l->ctime, kWhen) << c.name;
        }
    }
    // These lookups are used without a null check because the ASSERT in the loop above has already
    // found the names.
    EXPECT_EQ(find(root, ".")->inode, 5u);
    // Streams are entries of their own in the listing but share the MFT record of their file.
    EXPECT_EQ(find(root, "streams.bin:alpha")->inode, find(root, "streams.bin")->inode);
    EXPECT_GE(find(root, "$user file.txt")->inode, 16u);

    const auto folder = take_list(
        v.listing.get_dir(v.disk.get(), &v.part, &v.listing, find(root, "Folder")->inode));
    ASSERT_NE(find(folder, "inner.dat"), nullptr) << names(folder);
    EXPECT_EQ(find(folder, "inner.dat")->size, 20000);

    // A file is no directory; a record that does not exist lists nothing.
    rvtest::CapturedLog log;
    EXPECT_EQ(v.listing.get_dir(v.disk.get(), &v.part, &v.listing, find(root, "report.txt")->inode),
              nullptr);
    EXPECT_NE(log.text().find("ntfs_readdir BUG not MFT_RECORD_IS_DIRECTORY\n"), std::string::npos);
    EXPECT_EQ(v.listing.get_dir(v.disk.get(), &v.part, &v.listing, 3000), nullptr);
    EXPECT_NE(log.text().find("ntfs_dir: ntfs_inode_open failed\n"), std::string::npos);
}

// The inode in the node selects the file, while current_directory supplies both the output path
// and, after a colon, the stream to read. Both have to be set before each call to the copy.
TEST_F(NtfsDir, CopiesStreamsIntoTheTargetFolder)
{
    const std::string before = rvtest::sha256_of(fx.fs_image);
    {
        OpenedVolume v(fx.fs_image, 0, fx.fs_size);
        ASSERT_EQ(v.result, 0);
        const std::string target = dir.file("target");
        // Must be heap memory from strdup, because OpenedVolume frees it.
        v.listing.local_dir = strdup(target.c_str());
        const auto root = take_list(v.listing.get_dir(v.disk.get(), &v.part, &v.listing, 5));
        const auto folder = take_list(
            v.listing.get_dir(v.disk.get(), &v.part, &v.listing, find(root, "Folder")->inode));
        for (const auto &f : kFiles) {
            const std::string path = listed_path(f);
            const auto &list = f.dir[0] ? folder : root;
            const std::string listed_name =
                std::string(f.name) + (f.stream ? std::string(":") + f.stream : "");
            const Listed *l = find(list, listed_name);
            ASSERT_NE(l, nullptr) << path;
            listed_file node;
            // Fields that are not filled in below stay zero, so the copy cannot lean on them.
            memset(&node, 0, sizeof node);
            node.inode = l->inode;
            node.size = l->size;
            node.access_time = l->atime;
            node.modification_time = l->mtime;
            snprintf(v.listing.current_directory, sizeof v.listing.current_directory, "%s",
                     path.c_str());
            ASSERT_EQ(v.listing.copy_file(v.disk.get(), &v.part, &v.listing, &node), 0) << path;
            // The test does not create Folder under the target, so a successful read of inner.dat
            // also shows that the copy makes missing folders.
            const std::string out = target + path;
            EXPECT_EQ(rvtest::read_file(out), fx.content[path]) << path;
            struct stat st;
            ASSERT_EQ(stat(out.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mtime, kWhen) << path;
        }

        // $Boot (record 7) is the start of the volume; $MFT (record 0) is
        // read record by record with its fix-ups applied.
        const auto raw = fattest::read_range(fx.fs_image, 0, 8192);
        struct System {
            uint32_t record;
            const char *name;
        } systems[] = {{7, "/$Boot"}, {0, "/$MFT"}};
        // The size in these nodes stays 0, yet whole streams are expected, so the length must come
        // from the volume and not from the node.
        for (const auto &s : systems) {
            listed_file node;
            memset(&node, 0, sizeof node);
            node.inode = s.record;
            strcpy(v.listing.current_directory, s.name);
            ASSERT_EQ(ntfs_copy(v.disk.get(), &v.part, &v.listing, &node), 0) << s.name;
            const auto data = rvtest::read_file(target + s.name);
            if (s.record == 7) {
                EXPECT_EQ(data, raw);
            } else {
                ASSERT_GE(data.size(), 16u * 1024);
                // The fixture's MFT records are 1024 bytes long, and a copy that ended inside a
                // record would leave a remainder.
                EXPECT_EQ(data.size() % 1024, 0u);
                for (size_t r = 0; r < 16; r++)
                    EXPECT_EQ(memcmp(&data[r * 1024], "FILE", 4), 0) << "record " << r;
                // The update sequence number is replaced by the saved bytes.
                const uint16_t usa_offset = le16(&data[4]);
                // On disk the last two bytes of a record's first sector hold the sequence number,
                // and the array at usa_offset holds that number followed by the saved words. With
                // an offset of 48, the number is at 48 and the first saved word at 50, which is
                // what must now stand at 510.
                EXPECT_NE(le16(&data[510]), le16(&data[usa_offset]));
                EXPECT_EQ(le16(&data[510]), le16(&data[usa_offset + 2]));
            }
        }

        // The results tell the stages apart: -1 when the record does not open, -3 when the data
        // stream is not found, and -4 when the output file cannot be created. Type 0x80 in the
        // message is the NTFS data attribute, which a plain folder lacks.
        struct Failure {
            const char *what;
            uint32_t inode;
            const char *path;
            bool target;
            int result;
            const char *message;
        } failures[] = {
            {"no such record", 4000, "/gone.txt", true, -1, "ntfs_copy: ntfs_inode_open failed\n"},
            {"no such stream", find(root, "streams.bin")->inode, "/streams.bin:gamma", true, -3,
             "Cannot find attribute type 0x80.\n"},
            {"a folder has no data", find(root, "Folder")->inode, "/Folder", true, -3,
             "Cannot find attribute type 0x80.\n"},
            {"no target folder", find(root, "report.txt")->inode, "/report.txt", false, -4,
             "Can't create file /report.txt: "},
            {"name leaving the target", find(root, "report.txt")->inode, "/../escape.txt", true, -4,
             "Can't create file /../escape.txt: "},
        };
        for (const auto &f : failures) {
            if (!f.target) {
                free(v.listing.local_dir);
                v.listing.local_dir = nullptr;
            }
            listed_file node;
            memset(&node, 0, sizeof node);
            node.inode = f.inode;
            strcpy(v.listing.current_directory, f.path);
            rvtest::CapturedLog log;
            EXPECT_EQ(ntfs_copy(v.disk.get(), &v.part, &v.listing, &node), f.result) << f.what;
            EXPECT_NE(log.text().find(f.message), std::string::npos) << f.what << ": " << log.text();
        }
        EXPECT_FALSE(rvtest::read_file(dir.file("escape.txt")).size() > 0);
        struct stat st;
        EXPECT_NE(stat(dir.file("escape.txt").c_str(), &st), 0);
    }
    EXPECT_EQ(rvtest::sha256_of(fx.fs_image), before);
}

TEST_F(NtfsDir, DamagedVolumes)
{
    const auto boot = fattest::read_range(fx.fs_image, 0, 512);
    // Boot sector offset 11 holds the bytes per sector, offset 13 the sectors per cluster, and
    // 0x38 the first cluster of the MFT mirror. With 512 and 8 a cluster is 4096 bytes, so a
    // mirror at cluster 2, say, would start at byte 8192.
    const uint64_t cluster = uint64_t(le16(&boot[11])) * boot[13];
    const uint64_t mirror = le64(&boot[0x38]) * cluster;

    // A result of 0 with a logged message means the volume is still opened despite the complaint.
    // Only the zeroed image, which has no boot sector, is refused.
    struct Case {
        const char *what;
        std::string image;
        int result;
        std::vector<std::string> logged;
    } cases[] = {
        {"zeroed", dir.file("zero.img"), -1, {}},
        {"mirror differs", dir.file("mirror.img"), 0, {"NTFS filesystem need to be repaired.\n"}},
        {"dirty", dir.file("dirty.img"), 0, {"NTFS Volume is dirty.\n"}},
    };
    ASSERT_EQ(rvtest::run("truncate -s 4M '" + cases[0].image + "'"), 0);
    ASSERT_EQ(rvtest::run("cp '" + fx.fs_image + "' '" + cases[1].image + "'"), 0);
    // Record 0 of $MFTMirr no longer matches $MFT.
    fattest::patch_file(cases[1].image, mirror + 0x100, {0x5A, 0xA5, 0x5A, 0xA5});
    // The second fixture needs its own folder because make_fixture writes to a fixed file name and
    // would replace the clean image.
    TempDir dirty_dir;
    NtfsFixture dirty;
    ASSERT_TRUE(make_fixture(dirty_dir, dirty, true));
    ASSERT_EQ(rvtest::run("cp '" + dirty.fs_image + "' '" + cases[2].image + "'"), 0);

    for (const auto &c : cases) {
        // Covers the temptation to repair: opening must neither rewrite the mirror nor clear the
        // dirty flag.
        const std::string before = rvtest::sha256_of(c.image);
        rvtest::CapturedLog log;
        {
            OpenedVolume v(c.image, 0, fx.fs_size);
            EXPECT_EQ(v.result, c.result) << c.what;
            if (v.result == 0) {
                // Usable like a fully mounted volume.
                const auto root = take_list(v.listing.get_dir(v.disk.get(), &v.part, &v.listing, 5));
                EXPECT_NE(find(root, "report.txt"), nullptr) << c.what << ": " << names(root);
            } else {
                EXPECT_EQ(v.listing.private_data, nullptr) << c.what;
            }
        }
        for (const auto &m : c.logged)
            EXPECT_NE(log.text().find(m), std::string::npos) << c.what << ": " << log.text();
        EXPECT_EQ(rvtest::sha256_of(c.image), before) << c.what;
    }
}

// Runs the general entry point on an NTFS partition and reads the outcome from the log, as the
// listing itself is not returned. The recursive command must lead into Folder, and fullpathname
// must put the folder in front of each name.
TEST_F(NtfsDir, DirPartitionFallsBackByType)
{
    Disk disk = fattest::open_image(fx.fs_image);
    ASSERT_TRUE(disk);
    part_record part = fattest::make_record(0, fx.fs_size);
    part.upart_type = UP_NTFS;
    std::string command = "recursive,fullpathname";
    // The parser moves this pointer through the text, so it needs a writable buffer. Ending on the
    // terminator shows that the whole command was consumed.
    char *cursor = &command[0];
    rvtest::CapturedLog log;
    EXPECT_EQ(dir_partition(disk.get(), &part, 0, &cursor), 0);
    EXPECT_EQ(*cursor, '\0');
    const std::string text = log.text();
    EXPECT_NE(text.find("Directory /Folder\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" /Folder/inner.dat\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" /streams.bin:beta\n"), std::string::npos) << text;

    // An NTFS type whose volume does not mount.
    Disk zero = fattest::memory_disk(std::vector<uint8_t>(1 << 20, 0));
    part_record broken = fattest::make_record(0, 1 << 20);
    broken.upart_type = UP_NTFS;
    // Here a null command pointer is passed, and the refusal must come back as -1.
    EXPECT_EQ(dir_partition(zero.get(), &broken, 0, nullptr), -1);
}

} // namespace

namespace {

// Reads of at least min_count bytes fail once armed, as a device with bad
// sectors under a file's data would.
int (*real_pread)(disk_record *, void *, uint32_t, uint64_t) = nullptr;
// Zero means disarmed, and all reads then go straight to the real function.
uint32_t failing_from = 0;
int failing_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    if (failing_from != 0 && count >= failing_from) {
        // The buffer is cleared so that a caller ignoring the error gets zeros and not leftovers
        // that might look like good data.
        memset(buffer, 0, count);
        return -1;
    }
    return real_pread(disk, buffer, count, offset);
}

} // namespace

// report.txt has 10000 bytes, too many for a 1024-byte MFT record, so its data lies in clusters
// and is hit by the failing reads, while its record still opens.
TEST_F(NtfsDir, ReadErrorFailsTheCopyAndLeavesNoFile)
{
    OpenedVolume v(fx.fs_image, 0, fx.fs_size);
    ASSERT_EQ(v.result, 0);
    const std::string target = dir.file("target");
    v.listing.local_dir = strdup(target.c_str());
    const auto root = take_list(v.listing.get_dir(v.disk.get(), &v.part, &v.listing, 5));
    const Listed *l = find(root, "report.txt");
    ASSERT_NE(l, nullptr);
    listed_file node;
    memset(&node, 0, sizeof node);
    node.inode = l->inode;
    node.size = l->size;
    strcpy(v.listing.current_directory, "/report.txt");
    // The hook goes in only after mounting and listing, which need working reads.
    real_pread = v.disk.get()->pread;
    v.disk.get()->pread = failing_pread;
    failing_from = 2048; // record reads (1024 bytes) pass, cluster reads fail
    EXPECT_LT(ntfs_copy(v.disk.get(), &v.part, &v.listing, &node), 0);
    failing_from = 0;
    // The original function is put back before the volume goes out of scope, so that closing it
    // uses the real reads.
    v.disk.get()->pread = real_pread;
    struct stat st;
    EXPECT_NE(stat((target + "/report.txt").c_str(), &st), 0) << "no partial file is left";
}

namespace {

using ClusterRun = std::pair<uint64_t, uint64_t>; // first cluster, count

// Runs of set bits among the first clusters bits of bitmap.
std::vector<ClusterRun> runs_of(const std::vector<uint8_t> &bitmap, uint64_t clusters)
{
    // Bit i is bit i % 8 of byte i / 8, lowest bit first. The byte 0x0D has bits 0, 2 and 3 set
    // and gives the runs {0,1} and {2,2}. The loop also ends with the bitmap when that is shorter
    // than the cluster count.
    std::vector<ClusterRun> runs;
    for (uint64_t i = 0; i < clusters && i / 8 < bitmap.size(); i++) {
        if (!((bitmap[i / 8] >> (i % 8)) & 1))
            continue;
        if (!runs.empty() && runs.back().first + runs.back().second == i)
            runs.back().second++;
        else
            runs.push_back({i, 1});
    }
    return runs;
}

// Callback for ntfs_cluster_map_walk_used. It does not merge neighbouring runs, so a run reported
// in two pieces makes the comparison with runs_of fail.
void collect_run(void *opaque, uint64_t first, uint64_t count)
{
    static_cast<std::vector<ClusterRun> *>(opaque)->push_back({first, count});
}

// An mkntfs volume at the start of its image, with $Bitmap as ntfscat
// prints it and where its bytes lie in the image.
struct BitmapVolume {
    std::string image;
    uint64_t size = 0;
    uint32_t cluster = 0;
    uint64_t clusters = 0; // the boot sector's
    std::vector<uint8_t> bitmap;
    uint64_t bitmap_at = 0;
};

// Opens the partition's cluster map and walks it: the walk's result, or -9
// when the volume does not mount.
struct Walked {
    int result = -9;
    uint32_t cluster_size = 0;
    std::vector<ClusterRun> runs;
};

// A map that failed to open is not closed, while one that opened is closed whatever the walk
// returned. Runs collected before a failed walk stay in the result.
Walked walk_used(disk_record *disk, part_record *part)
{
    Walked w;
    ntfs_cluster_map map;
    if (ntfs_cluster_map_open(&map, disk, part) != 0)
        return w;
    w.result = ntfs_cluster_map_walk_used(&map, collect_run, &w.runs, &w.cluster_size);
    ntfs_cluster_map_close(&map);
    return w;
}

bool make_bitmap_volume(const TempDir &dir, uint64_t size, uint32_t cluster, BitmapVolume &v)
{
    v.image = dir.file("bitmap.img");
    v.size = size;
    v.cluster = cluster;
    if (!rvtest::make_ntfs_image(v.image, {size, cluster, "BITS", 0, 0, 0}))
        return false;
    const std::string bitmap = dir.file("bitmap.bin");
    if (rvtest::run("ntfscat '" + v.image + "' '$Bitmap' > '" + bitmap + "'") != 0)
        return false;
    v.bitmap = rvtest::read_file(bitmap);
    const std::vector<uint8_t> image = rvtest::read_file(v.image);
    // The bitmap consists of whole bytes and can hold bits beyond the last cluster. This count is
    // the limit that keeps them out of the expected runs.
    v.clusters = ntfs_bs_number_of_sectors(image.data()) / ntfs_bs_sectors_per_cluster(image.data());
    // Finds the bitmap by its content, which works only if it lies in one piece in the image. An
    // empty pattern would match at once, hence the test for an empty bitmap below.
    const auto at = std::search(image.begin(), image.end(), v.bitmap.begin(), v.bitmap.end());
    if (v.bitmap.empty() || at == image.end())
        return false;
    v.bitmap_at = static_cast<uint64_t>(at - image.begin());
    return true;
}

} // namespace

// The walk reports exactly the runs that $Bitmap holds, one call per run,
// over one bitmap window and over several.
TEST(NtfsBitmap, ReportsEveryRunInUse)
{
    if (!rvtest::have_tool("mkntfs") || !rvtest::have_tool("ntfscat"))
        GTEST_SKIP() << "mkntfs or ntfscat unavailable";
    // A window is 512 bitmap bytes, or 4096 clusters. In 8 MiB there are 2048 clusters of 4 KiB,
    // which fit in one window, or about 16384 of 512 bytes, which take four.
    const struct {
        const char *name;
        uint64_t size;
        uint32_t cluster;
    } cases[] = {
        {"4 KiB clusters, one window", 8 << 20, 4096},
        {"512-byte clusters, four windows", 8 << 20, 512},
    };
    for (const auto &c : cases) {
        TempDir dir;
        BitmapVolume v;
        ASSERT_TRUE(make_bitmap_volume(dir, c.size, c.cluster, v)) << c.name;
        Disk disk = fattest::open_image(v.image);
        part_record part = fattest::make_record(0, v.size);
        part.upart_type = UP_NTFS;
        const Walked w = walk_used(disk.get(), &part);
        EXPECT_EQ(w.result, 0) << c.name;
        EXPECT_EQ(w.cluster_size, c.cluster) << c.name;
        const std::vector<ClusterRun> expected = runs_of(v.bitmap, v.clusters);
        // With a single run the test could not tell whether separate runs are kept apart.
        ASSERT_GT(expected.size(), 1u) << c.name;
        EXPECT_EQ(w.runs, expected) << c.name;
    }
}

// An unreadable bitmap window ends the walk with the runs before it
// reported, and the used-space removal keeps them removed.
TEST(NtfsBitmap, ReadFailurePartWayKeepsTheRunsBefore)
{
    if (!rvtest::have_tool("mkntfs") || !rvtest::have_tool("ntfscat"))
        GTEST_SKIP() << "mkntfs or ntfscat unavailable";
    TempDir dir;
    BitmapVolume v;
    ASSERT_TRUE(make_bitmap_volume(dir, 8 << 20, 512, v));
    // Only if the bitmap starts on a sector boundary does one bad sector cover exactly one window.
    ASSERT_EQ(v.bitmap_at % 512, 0u);
    // Window 1 (bitmap bytes 512 to 1023, clusters 4096 to 8191) is unreadable.
    Disk disk = fattest::memory_disk(rvtest::read_file(v.image));
    rvtest::fake_of(disk.get())->bad_sectors.insert(v.bitmap_at / 512 + 1);
    // 4096 clusters are the 512 * 8 bits of window 0, the last one that can be read.
    const std::vector<ClusterRun> before = runs_of(v.bitmap, 4096);
    ASSERT_FALSE(before.empty());

    part_record part = fattest::make_record(0, v.size);
    part.upart_type = UP_NTFS;
    {
        rvtest::CapturedLog log;
        const Walked w = walk_used(disk.get(), &part);
        EXPECT_EQ(w.result, -1);
        EXPECT_EQ(w.runs, before);
        EXPECT_NE(log.text().find("Couldn't read $Bitmap\n"), std::string::npos) << log.text();
    }

    search_extent_t space;
    init_search_space(&space);
    new_search_space_part(&space, disk.get(), &part);
    // The return value is 0 although the runs of window 0 have been removed, so the remaining
    // extents are what has to be checked.
    EXPECT_EQ(remove_used_space(disk.get(), &part, &space), 0u);
    std::vector<ClusterRun> left;
    // The list is circular with space itself as its head, so reaching the head again ends the
    // walk.
    for (const search_extent_t *e = space.next; e != &space; e = e->next)
        left.push_back({e->first, e->last});
    std::vector<ClusterRun> expected;
    uint64_t from = 0;
    // Builds the gaps between used runs as inclusive byte ranges. Runs {0,2} and {10,1} give no
    // gap before byte 0, then {1024,5119}, and leave from at 5632. The rest of the partition,
    // including the clusters of the unread windows, stays in the search space.
    for (const ClusterRun &r : before) {
        if (r.first * 512 > from)
            expected.push_back({from, r.first * 512 - 1});
        from = (r.first + r.second) * 512;
    }
    expected.push_back({from, v.size - 1});
    EXPECT_EQ(left, expected);
    free_search_space(&space);
}

// A partition claimed far larger than the disk, whose disk ends inside the
// volume: only the clusters the disk holds are walked.
TEST(NtfsBitmap, WalkStopsAtTheDiskEnd)
{
    if (!rvtest::have_tool("mkntfs") || !rvtest::have_tool("ntfscat"))
        GTEST_SKIP() << "mkntfs or ntfscat unavailable";
    TempDir dir;
    BitmapVolume v;
    ASSERT_TRUE(make_bitmap_volume(dir, 8 << 20, 512, v));
    // The volume's last cluster, behind the disk's end, is marked in use.
    std::vector<uint8_t> image = rvtest::read_file(v.image);
    const uint64_t last = v.clusters - 1;
    // Cluster 16382, for example, is bit 6 of byte 2047. The image and the copy in v.bitmap are
    // changed alike so that the expected runs still match the disk.
    image[v.bitmap_at + last / 8] |= 1u << (last % 8);
    v.bitmap[last / 8] |= 1u << (last % 8);
    // Confirms that the marked cluster forms a run of its own at the very end, which a walk past
    // the disk would report.
    ASSERT_EQ(runs_of(v.bitmap, v.clusters).back(), ClusterRun(last, 1));
    image.resize(6 << 20);
    // The bitmap itself must survive the cut, or the walk would fail on reading it and not stop at
    // the limit.
    ASSERT_LT(v.bitmap_at + v.bitmap.size(), image.size());
    Disk disk = fattest::memory_disk(image);
    part_record part = fattest::make_record(0, 2ull << 40);
    part.upart_type = UP_NTFS;
    const Walked w = walk_used(disk.get(), &part);
    EXPECT_EQ(w.result, 0);
    // 6 MiB hold 12288 clusters of 512 bytes, and a run crossing that limit is expected to be cut
    // there.
    EXPECT_EQ(w.runs, runs_of(v.bitmap, (6 << 20) / 512));
    for (const auto &r : rvtest::fake_of(disk.get())->reads)
        EXPECT_LT(r.offset, image.size());
}
