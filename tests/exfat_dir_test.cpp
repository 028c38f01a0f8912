// The exFAT directory reader and copier, over volumes made by mkfs.exfat to
// which the test adds folders and files byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "disklayer/fs/dir_listing.h"
#include "disklayer/fs/exfat_dir.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/part_table_types.h"
#include "tests/support/exfat_image_support.h"
#include "tests/support/fat_support.h"
#include "tests/support/test_support.h"

using fattest::Disk;
using fattest::LogCapture;
using rvtest::TempDir;

namespace {

using exfatimg::Added;
using exfatimg::ExfatVolume;
using exfatimg::stamp;

const fattest::FixedImageEnvironment fixed_environment;

int32_t unix_of(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int32_t>(timegm(&t));
}

std::string utf8(const std::u16string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The volume every test starts from: mkfs.exfat with 512-byte clusters, then
// in the root (which grows to a second cluster): a fragmented file with a
// 33-unit name (three name entries, CJK and an astral character), a
// contiguous file, a deleted file, an empty file, a chained folder of two
// clusters and a contiguous folder of two clusters.
struct Fixture {
    std::string image;
    std::map<std::string, Added> files; // by "/folder/name" in UTF-8
    uint32_t sub = 0, run = 0;          // first clusters of the folders
    uint32_t long_second_cluster = 0;   // second cluster of the long-named file
    uint32_t deleted_gap = 0;           // the used cluster inside the deleted file's run
};

const char16_t kLongName[] = u"Long File Name Document \u4E2D\u6587 \U0001F389.txt";

bool make_fixture(const TempDir &dir, Fixture &fx)
{
    if (!rvtest::have_tool("mkfs.exfat"))
        return false;
    fx.image = dir.file("exfat.img");
    if (rvtest::run("truncate -s 8M '" + fx.image + "' && mkfs.exfat -c 512 -L TEST '" +
                    fx.image + "'") != 0)
        return false;
    ExfatVolume v(rvtest::read_file(fx.image));
    const uint32_t cs = v.cluster_size();
    uint32_t seed = 1;
    auto file = [&](const std::u16string &name, size_t size, bool contiguous, bool deleted,
                    uint32_t when) {
        return exfatimg::file_entry(name, rvtest::pattern_bytes(size, seed++), when, contiguous, deleted);
    };
    const uint32_t when = stamp(2015, 6, 7, 8, 9, 10);

    Added longf = file(kLongName, 3 * cs - 100, false, false, when);
    const auto long_clusters = v.allocate(3, 200, 7); // fragmented
    fx.long_second_cluster = long_clusters[1];
    v.add_file(v.root(), longf, long_clusters);
    fx.files["/" + utf8(kLongName)] = longf;

    Added contig = file(u"contiguous.bin", 4 * cs, true, false, when);
    v.add_file(v.root(), contig, v.allocate_run(4));
    fx.files["/contiguous.bin"] = contig;

    // A deleted file: its FAT entries are 0 and a used cluster of a chained
    // file sits in its run, which the copy steps over.
    Added other = file(u"other.bin", cs, false, false, when);
    const auto run3 = v.allocate_run(3);
    v.set_fat(run3[1], 0xFFFFFFFFu);
    fx.deleted_gap = run3[1];
    Added gone = file(u"deleted.dat", 2 * cs - 11, false, true, when);
    std::vector<uint8_t> spread(3 * cs, 0);
    memcpy(spread.data(), gone.content.data(), cs);
    memcpy(spread.data() + 2 * cs, gone.content.data() + cs, gone.content.size() - cs);
    memcpy(v.cluster(run3[0]), spread.data(), cs);
    memcpy(v.cluster(run3[2]), spread.data() + 2 * cs, cs);
    gone.first_cluster = run3[0];
    v.add_entries(v.root(), gone, gone.content.size());
    fx.files["/deleted.dat"] = gone;
    memcpy(v.cluster(run3[1]), other.content.data(), cs);
    other.first_cluster = run3[1];
    v.add_entries(v.root(), other, other.content.size());
    fx.files["/other.bin"] = other;

    Added empty = file(u"empty.txt", 0, false, false, when);
    v.add_file(v.root(), empty, {});
    fx.files["/empty.txt"] = empty;

    Added sub;
    sub.name = u"Sub Folder";
    sub.modified = when;
    fx.sub = v.add_folder(v.root(), sub, 2);
    Added run;
    run.name = u"Run Folder";
    run.contiguous = true;
    run.modified = when;
    fx.run = v.add_folder(v.root(), run, 2);
    for (uint32_t folder : {fx.sub, fx.run}) {
        const std::string prefix = folder == fx.sub ? "/Sub Folder/" : "/Run Folder/";
        for (int i = 0; i < 5; i++) {
            const std::string n = "inner file " + std::to_string(i) + ".txt";
            Added f = file(std::u16string(n.begin(), n.end()), 100 + 300 * i, false, false, when);
            v.add_file(folder, f, v.allocate((f.content.size() + cs - 1) / cs, 3000));
            fx.files[prefix + n] = f;
        }
    }
    rvtest::write_file(fx.image, v.bytes());
    return true;
}

struct Listed {
    std::string name;
    uint32_t inode;
    uint16_t mode;
    int32_t size;
    int32_t mtime;
    uint32_t status;
};

std::vector<Listed> take_list(listed_file *first)
{
    std::vector<Listed> out;
    for (const listed_file *n = first; n != nullptr; n = n->next)
        out.push_back({n->name, n->inode, n->mode, n->size, n->modification_time, n->status});
    EXPECT_EQ(free_file_list(first), out.size());
    return out;
}

std::string names(const std::vector<Listed> &list)
{
    std::string s;
    for (const auto &l : list)
        s += "[" + l.name + "]";
    return s;
}

part_record exfat_partition(uint64_t size)
{
    part_record p = fattest::make_record(0, size);
    p.upart_type = UP_EXFAT;
    return p;
}

// Copies the listed file at path ("/folder/name") into target; the result.
int copy_out(disk_record *disk, part_record *part, dir_listing *listing, const Listed &l,
             const std::string &path)
{
    listed_file node;
    memset(&node, 0, sizeof node);
    snprintf(node.name, sizeof node.name, "%s", l.name.c_str());
    node.inode = l.inode;
    node.mode = l.mode;
    node.size = l.size;
    node.access_time = l.mtime;
    node.modification_time = l.mtime;
    snprintf(listing->current_directory, sizeof listing->current_directory, "%s", path.c_str());
    return listing->copy_file(disk, part, listing, &node);
}

// A volume's bytes opened as a listing over a memory disk; closed with it.
struct OpenVolume {
    Disk disk;
    part_record part;
    dir_listing listing;
    int opened;
    explicit OpenVolume(const std::vector<uint8_t> &bytes, const std::set<uint64_t> &bad = {})
        : disk(fattest::memory_disk(bytes)), part(exfat_partition(bytes.size()))
    {
        rvtest::fake_of(disk.get())->bad_sectors = bad;
        memset(&listing, 0, sizeof listing);
        opened = dir_partition_exfat_init(disk.get(), &part, &listing, 0);
    }
    ~OpenVolume()
    {
        free(listing.local_dir);
        listing.local_dir = nullptr;
        if (opened == 0)
            listing.close(&listing);
    }
    std::vector<Listed> root() { return take_list(listing.get_dir(disk.get(), &part, &listing, 0)); }
};

// Every test starts from its own copy of the fixture volume.
class ExfatReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!make_fixture(dir, fx))
            GTEST_SKIP() << "mkfs.exfat unavailable or failed";
    }
    TempDir dir;
    Fixture fx;
};

TEST_F(ExfatReader, ListsFoldersAndCopiesFilesByteIdentical)
{
    const std::string before = rvtest::sha256_of(fx.image);
    Disk disk = fattest::open_image(fx.image);
    ASSERT_TRUE(disk);
    part_record part = exfat_partition(8u << 20);
    dir_listing listing;
    memset(&listing, 0, sizeof listing);
    ASSERT_EQ(dir_partition_exfat_init(disk.get(), &part, &listing, 0), 0);
    EXPECT_STREQ(listing.current_directory, "/");
    EXPECT_EQ(listing.current_inode, 0u);
    EXPECT_EQ(listing.flags, 1u);
    EXPECT_EQ(listing.capabilities, 1u);
    const std::string target = dir.file("target");
    listing.local_dir = strdup(target.c_str());

    const auto root = take_list(listing.get_dir(disk.get(), &part, &listing, 0));
    const auto sub = take_list(listing.get_dir(disk.get(), &part, &listing, fx.sub));
    const auto run = take_list(listing.get_dir(disk.get(), &part, &listing, fx.run));
    // Root spans two clusters: the folders sit in the second one.
    ASSERT_EQ(root.size(), 7u) << names(root);
    ASSERT_EQ(sub.size(), 5u) << names(sub);
    ASSERT_EQ(run.size(), 5u) << names(run);
    EXPECT_EQ(root[5].name, "Sub Folder");
    EXPECT_EQ(root[5].mode, 0x41ED);
    EXPECT_EQ(root[5].inode, fx.sub);
    EXPECT_EQ(root[6].name, "Run Folder");
    EXPECT_EQ(root[6].inode, fx.run);

    std::map<std::string, const Listed *> by_path;
    for (const auto *list : {&root, &sub, &run}) {
        const std::string prefix = list == &root ? "/" : list == &sub ? "/Sub Folder/" : "/Run Folder/";
        for (const Listed &l : *list)
            by_path[prefix + l.name] = &l;
    }
    const int32_t mtime = unix_of(2015, 6, 7, 8, 9, 10);
    for (const auto &f : fx.files) {
        const Listed *l = by_path[f.first];
        ASSERT_NE(l, nullptr) << f.first << " not in " << names(root);
        EXPECT_EQ(l->size, static_cast<int32_t>(f.second.content.size())) << f.first;
        EXPECT_EQ(l->inode, f.second.first_cluster) << f.first;
        EXPECT_EQ(l->mode, 0x81ED) << f.first;
        EXPECT_EQ(l->mtime, mtime) << f.first;
        EXPECT_EQ(l->status, f.second.deleted ? 1u : 0u) << f.first;
        ASSERT_EQ(copy_out(disk.get(), &part, &listing, *l, f.first), 0) << f.first;
        const std::string out = target + f.first;
        EXPECT_EQ(rvtest::read_file(out), f.second.content) << f.first;
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0) << f.first;
        EXPECT_EQ(st.st_mtime, mtime) << f.first;
    }
    free(listing.local_dir);
    listing.local_dir = nullptr;
    listing.close(&listing);
    EXPECT_EQ(listing.private_data, nullptr);
    EXPECT_EQ(rvtest::sha256_of(fx.image), before);
}

// Damage found while copying fails the copy and leaves no file behind.
TEST_F(ExfatReader, FailedCopiesLeaveNoFile)
{
    const auto bytes = rvtest::read_file(fx.image);
    ExfatVolume v(bytes);
    const std::string long_path = "/" + utf8(kLongName);
    const Added &longf = fx.files[long_path];
    struct Case {
        const char *what;
        std::function<void(ExfatVolume &)> damage;
        std::set<uint64_t> bad_sectors;
        const char *path;
        int32_t size; // 0: as listed
        const char *logged;
    } cases[] = {
        {"unreadable second cluster", nullptr,
         {v.cluster_offset(fx.long_second_cluster) / 512}, long_path.c_str(), 0,
         "exfat_copy: Can't read cluster "},
        {"chain loops back", [&](ExfatVolume &w) { w.set_fat(fx.long_second_cluster, longf.first_cluster); },
         {}, long_path.c_str(), 0, "loops"},
        {"size beyond the volume", nullptr, {}, "/contiguous.bin", 0x7FFFFFFF,
         "exfat_copy: no cluster left"},
    };
    for (const auto &c : cases) {
        ExfatVolume w(bytes);
        if (c.damage)
            c.damage(w);
        OpenVolume o(w.bytes(), c.bad_sectors);
        ASSERT_EQ(o.opened, 0) << c.what;
        const std::string target = dir.file(std::string("t-") + std::to_string(&c - cases));
        o.listing.local_dir = strdup(target.c_str());
        const auto root = o.root();
        const std::string name = std::string(c.path).substr(1);
        const Listed *l = nullptr;
        for (const auto &r : root)
            if (r.name == name)
                l = &r;
        ASSERT_NE(l, nullptr) << c.what;
        Listed changed = *l;
        if (c.size != 0)
            changed.size = c.size;
        LogCapture log;
        EXPECT_EQ(copy_out(o.disk.get(), &o.part, &o.listing, changed, c.path), -1) << c.what;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what << ": " << log.text();
        struct stat st;
        EXPECT_NE(lstat((target + c.path).c_str(), &st), 0) << c.what << ": partial file left";
    }
}

// Folder walks stop where the volume or the folder ends.
TEST_F(ExfatReader, FolderWalksStayBounded)
{
    const auto bytes = rvtest::read_file(fx.image);
    struct Case {
        const char *what;
        std::function<void(ExfatVolume &)> damage;
        size_t listed; // root entries
    } cases[] = {
        {"intact", nullptr, 7},
        {"root chain loops to itself",
         [](ExfatVolume &w) {
             const uint32_t second = w.fat(w.root());
             w.set_fat(second, w.root());
         },
         7},
        {"root chain points past the volume",
         [](ExfatVolume &w) { w.set_fat(w.root(), w.cluster_count() + 2); }, 4},
        {"root chain ends after one cluster",
         [](ExfatVolume &w) { w.set_fat(w.root(), 0xFFFFFFFFu); }, 4},
    };
    for (const auto &c : cases) {
        ExfatVolume w(bytes);
        if (c.damage)
            c.damage(w);
        LogCapture log;
        OpenVolume o(w.bytes());
        ASSERT_EQ(o.opened, 0) << c.what;
        const auto root = o.root();
        EXPECT_EQ(root.size(), c.listed) << c.what << ": " << names(root);
    }
}

TEST_F(ExfatReader, RefusesWhatIsNoExfatBootSector)
{
    const auto bytes = rvtest::read_file(fx.image);
    struct Case {
        const char *what;
        size_t offset;
        std::vector<uint8_t> patch;
        bool truncate;
        const char *logged;
    } cases[] = {
        {"no signature", 510, {0, 0}, false, "Not an exFAT boot sector.\n"},
        {"other name", 3, {'E', 'X', 'F', 'A', 'T', ' ', ' ', 'X'}, false, "Not an exFAT boot sector.\n"},
        {"sector shift 13", 108, {13}, false, "Not an exFAT boot sector.\n"},
        {"clusters above 32 MiB", 109, {17}, false, "Not an exFAT boot sector.\n"},
        {"nothing to read", 0, {}, true, "Can't read exFAT boot sector.\n"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> b = bytes;
        std::copy(c.patch.begin(), c.patch.end(), b.begin() + static_cast<long>(c.offset));
        if (c.truncate)
            b.resize(100);
        LogCapture log;
        OpenVolume o(b);
        EXPECT_EQ(o.opened, -1) << c.what;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what;
        EXPECT_EQ(o.listing.private_data, nullptr) << c.what;
    }
}

// The dispatcher opens exFAT by type, and an NTFS-typed partition that
// holds exFAT as exFAT.
TEST_F(ExfatReader, DirPartitionListsExfat)
{
    Disk disk = fattest::open_image(fx.image);
    ASSERT_TRUE(disk);
    part_record by_type = exfat_partition(8u << 20);
    part_record ntfs_id = fattest::make_record(0, 8u << 20);
    ntfs_id.table_type = &part_table_i386;
    ntfs_id.mbr_type_id = 0x07;
    for (part_record *p : {&by_type, &ntfs_id}) {
        std::string command = "recursive,fullpathname";
        char *cursor = &command[0];
        LogCapture log;
        EXPECT_EQ(dir_partition(disk.get(), p, 0, &cursor), 0);
        const std::string text = log.text();
        for (const char *expect : {"Directory /\n", "/contiguous.bin\n", "X ", "/deleted.dat\n",
                                   "Directory /Run Folder\n", "/Sub Folder/inner file 4.txt\n"})
            EXPECT_NE(text.find(expect), std::string::npos) << expect << "\n" << text;
        EXPECT_NE(text.find(utf8(kLongName)), std::string::npos);
    }
}

// Fixed-seed mutations of the boot sector, FAT and folders: no crash, no
// hang, no read outside the buffers (under the sanitizers).
TEST_F(ExfatReader, SurvivesMutatedVolumes)
{
    const auto bytes = rvtest::read_file(fx.image);
    ExfatVolume v(bytes);
    const uint64_t regions[][2] = {
        {0, 512},
        {le32(bytes.data() + 80) * 512ull, 4 * (v.cluster_count() + 2ull)},
        {v.cluster_offset(v.root()), 512},
        {v.cluster_offset(fx.sub), 512},
        {v.cluster_offset(v.fat(v.root())), 512},
    };
    std::mt19937 rng(20261216);
    for (int round = 0; round < 150; round++) {
        std::vector<uint8_t> b = bytes;
        for (int k = 0; k < 12; k++) {
            const auto &r = regions[rng() % std::size(regions)];
            b[r[0] + rng() % r[1]] = static_cast<uint8_t>(rng());
        }
        LogCapture log;
        OpenVolume o(b);
        if (o.opened != 0)
            continue;
        dir_listing &listing = o.listing;
        const std::string target = dir.file("m" + std::to_string(round));
        listing.local_dir = strdup(target.c_str());
        log_directory_tree(o.disk.get(), &o.part, &listing, 0);
        strcpy(listing.current_directory, "/");
        listed_file *list = listing.get_dir(o.disk.get(), &o.part, &listing, 0);
        int copies = 0;
        for (listed_file *n = list; n != nullptr && copies < 4; n = n->next) {
            if ((n->mode & 0xF000) != 0x8000 || n->size < 0 || n->size > (1 << 20))
                continue;
            const std::string path = std::string("/") + n->name;
            snprintf(listing.current_directory, sizeof listing.current_directory, "%s", path.c_str());
            listing.copy_file(o.disk.get(), &o.part, &listing, n);
            copies++;
        }
        free_file_list(list);
        rvtest::run("rm -rf '" + target + "'");
    }
}

} // namespace
