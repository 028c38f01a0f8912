// Whole carving passes over files made by real tools (ImageMagick, ffmpeg,
// chmcmd, mkfs.vfat, mtools, mkntfs) and over byte-built executables and EXS
// instruments: each file comes back byte-exact, its descriptor's Size ending
// where the format's check says; and the FAT and MFT metadata checks on the
// sectors of real file systems.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "carver/file_fat.h"
#include "carver/file_formats.h"
#include "carver/file_mft.h"
#include "carver/filegen.h"
#include "carver/rvfile.h"
#include "disklayer/partition/fat_bpb.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/ntfs_format.h"
#include "librv_src/librv/carving/CarvingPasses.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "tests/support/core_support.h"
#include "tests/support/ntfs_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coretest::EnabledFormats;

// Keeps the rebuilt bytes beside the Size the descriptor states, so that a test can compare the
// two. They come from different sources: bytes from reading the descriptor's data back, size from
// its field.
struct Carved {
    Bytes bytes;
    int64_t size;
};

// The number is padded to seven digits, so sector 8 with "exe" gives "f0000008.exe". Tests look
// files up by this string, so it has to follow the naming of the carving pass exactly.
std::string carved_name(uint64_t sector, const std::string &extension)
{
    char name[64];
    snprintf(name, sizeof(name), "f%07llu.", static_cast<unsigned long long>(sector));
    return name + extension;
}

// Random bytes of size with the files at their sectors, carved with only
// format enabled; the in-memory files by name.
std::map<std::string, Carved> carve(const std::map<uint64_t, const Bytes *> &at, size_t size,
                                    const std::string &format, uint32_t block_size)
{
    Bytes image = rvtest::pattern_bytes(size, 4242);
    // Keys count 512-byte sectors whatever block_size is. The copy does no bounds check, so size
    // must reach past the end of the last file placed.
    for (const auto &p : at)
        std::copy(p.second->begin(), p.second->end(), image.begin() + static_cast<long>(p.first * 512));
    disk_record *record = rvtest::make_fake_disk(image);
    std::map<std::string, Carved> files;
    {
        RVDisk disk(record);
        EnabledFormats formats({format});
        rvflist();
        const auto list = CarveDiskPass(&disk, 0, block_size);
        // Keyed by name, so two carved files with one name would become one entry. The callers'
        // checks on the number of entries would then fail.
        for (const auto &file : *list)
            files[file->Name] = {coretest::descriptor_bytes(*file), file->Size};
    }
    // The scope above has closed, so the RVDisk built on this record and the list of descriptors
    // are destroyed before the record is freed.
    disk_record_free(record);
    return files;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary folder.
class ToolFixture : public ::testing::Test {
protected:
    // Runs command in the fixture folder; the bytes of out, empty on failure.
    Bytes make(const std::string &tool, const std::string &command, const std::string &out)
    {
        // A missing tool and a failing command both give an empty result. Callers decide whether
        // that is a failure or a reason to skip.
        if (!rvtest::have_tool(tool))
            return {};
        // Changing into the folder first lets the commands use bare names such as a.bmp. The
        // single quotes keep a path with spaces in one piece.
        if (rvtest::run("cd '" + dir.path() + "' && " + command + " >/dev/null 2>&1") != 0)
            return {};
        return rvtest::read_file(dir.file(out));
    }
    rvtest::TempDir dir;
};

// ---- Files that end where their header says ----------------------------

struct Fixture {
    const char *what;
    // The program looked for before the command runs. The command may call others too: the FAT12
    // row looks for mkfs.vfat but also uses mcopy.
    const char *tool;
    const char *command;
    const char *out;
    // The format name to enable, kept apart from the extension the carved name must end in. WMV
    // and WMA files both come back as asf.
    const char *format;
    const char *extension;
    bool exact; // false: open-ended, the carved file begins with the original
};

// Columns follow the order of Fixture's fields. For mkfs.vfat -C the last number counts blocks of
// 1024 bytes, so the FAT16 row makes 16384 * 1024 bytes = 16 MiB, which stays below the 20 MiB
// limit the test asserts. FLV is the one open-ended row.
const Fixture kFixtures[] = {
    {"BMP from ImageMagick", "convert", "convert -size 37x23 gradient:red-blue a.bmp", "a.bmp", "bmp", "bmp", true},
    {"GIF from ImageMagick", "convert", "convert -size 60x40 plasma:fractal -seed 7 -colors 64 a.gif", "a.gif",
     "gif", "gif", true},
    {"animated GIF", "convert",
     "convert -size 30x20 -delay 10 xc:red xc:green gradient:blue-yellow -loop 0 a.gif", "a.gif", "gif", "gif",
     true},
    {"ICO from ImageMagick", "convert", "convert -size 32x32 gradient:red-blue a.ico", "a.ico", "ico", "ico",
     true},
    {"WMV from ffmpeg", "ffmpeg",
     "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v wmv2 a.wmv", "a.wmv", "asf", "asf",
     true},
    {"WMA from ffmpeg", "ffmpeg", "ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=1 -c:a wmav2 a.wma",
     "a.wma", "asf", "asf", true},
    {"CHM from chmcmd", "chmcmd",
     "printf '<html><head><title>Help</title></head><body><h1>Help</h1><p>Recovered text.</p></body></html>' "
     "> index.html && printf '[OPTIONS]\\nCompiled file=help.chm\\nDefault topic=index.html\\nTitle=Help\\n\\n"
     "[FILES]\\nindex.html\\n' > help.hhp && chmcmd help.hhp",
     "help.chm", "chm", "chm", true},
    {"FAT12 volume from mkfs.vfat", "mkfs.vfat",
     "mkfs.vfat -C a.img 1024 && echo hello > h.txt && mcopy -i a.img h.txt ::/", "a.img", "fat", "fat", true},
    {"FAT16 volume from mkfs.vfat", "mkfs.vfat", "mkfs.vfat -F 16 -s 4 -C a.img 16384", "a.img", "fat", "fat", true},
    {"FLV from ffmpeg", "ffmpeg",
     "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v flv1 a.flv", "a.flv", "flv", "flv",
     false},
};

// Each file is placed twice in one image, so a pass must both end the first copy correctly and go
// on to find the second. Both block sizes must give the same result.
TEST_F(ToolFixture, CarvedByteExactWithTheirExactSize)
{
    for (const Fixture &f : kFixtures) {
        // Rows reuse names such as a.gif and a.img. Without the clean-up a failed command could
        // leave the previous row's file to be read as this row's. The wildcard stands outside the
        // quotes so that the shell expands it.
        rvtest::run("rm -rf '" + dir.path() + "'/*");
        const Bytes file = make(f.tool, f.command, f.out);
        if (file.empty()) {
            // A missing tool fails the test here instead of skipping it, and the loop goes on so
            // that the other rows still run.
            ADD_FAILURE() << f.what << ": " << f.tool << " did not make the fixture";
            continue;
        }
        ASSERT_LT(file.size(), 20u << 20) << f.what;
        // Rounds the length up to whole 4096-byte units and counts them in 512-byte sectors: 5000
        // bytes give 2 units, so 16 sectors.
        const uint64_t sectors = (file.size() + 4095) / 4096 * 8;
        // For the 5000-byte example second is 64 + 16 + 16 = 96. Both starts are multiples of 8
        // sectors, so each header begins a block at either block size. The 16 extra sectors leave
        // filler between the copies.
        const uint64_t first = 64, second = first + sectors + 16; // both 4096-aligned
        const size_t size = static_cast<size_t>((second + sectors + 64) * 512);
        for (uint32_t B : {512u, 4096u}) {
            const auto files = carve({{first, &file}, {second, &file}}, size, f.format, B);
            // Exactly two entries are allowed, so a false hit in the filler or inside a fixture
            // fails as well as a lost copy.
            ASSERT_EQ(files.size(), 2u) << f.what << " B=" << B;
            for (uint64_t sector : {first, second}) {
                const std::string name = carved_name(sector, f.extension);
                const auto found = files.find(name);
                ASSERT_NE(found, files.end()) << f.what << " B=" << B << ": no " << name;
                const Carved &c = found->second;
                EXPECT_EQ(static_cast<size_t>(c.size), c.bytes.size()) << f.what;
                if (f.exact) {
                    EXPECT_EQ(c.size, static_cast<int64_t>(file.size())) << f.what << " B=" << B << " " << name;
                    EXPECT_TRUE(c.bytes == file) << f.what << " B=" << B << " " << name;
                } else {
                    // The length is asserted first because the comparison below reads file.size()
                    // bytes from the carved data.
                    ASSERT_GE(c.bytes.size(), file.size()) << f.what << " B=" << B;
                    EXPECT_TRUE(std::equal(file.begin(), file.end(), c.bytes.begin())) << f.what << " B=" << B;
                }
            }
            // With the 5000-byte example the first file has (96 - 64) * 512 = 16384 bytes. For the
            // second copy only the beginning is checked, since no header follows to end it.
            if (!f.exact) {
                // Open-ended: the first file runs up to the second header.
                EXPECT_EQ(files.at(carved_name(first, f.extension)).size,
                          static_cast<int64_t>((second - first) * 512))
                    << f.what;
            }
        }
    }
}

// Calls the header check directly instead of carving. One sector per cluster on 40000 KiB, which
// is 80000 sectors, gives enough clusters for a real FAT32 volume.
TEST_F(ToolFixture, Fat32BootSectorGivesTheVolumeSize)
{
    const Bytes image = make("mkfs.vfat", "mkfs.vfat -F 32 -s 1 -C a.img 40000", "a.img");
    if (image.empty())
        GTEST_SKIP() << "mkfs.vfat is not installed";
    // The backup boot sector describes the same volume, so the check must give the full image size
    // from there too, not the size less the offset.
    for (size_t at : {size_t{0}, size_t{FAT32_BACKUP_BOOT_OFFSET}}) {
        Bytes block(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at) + 65536);
        carve_record_t current, candidate;
        // A reset current record stands for no file being carved. candidate is passed in unset,
        // because the check has to fill it.
        reset_carve_record(&current);
        ASSERT_EQ(fat_image_header_check(block.data(), 65536, 0, &current, &candidate), 1) << at;
        EXPECT_EQ(candidate.calculated_size, image.size()) << at;
    }
}

// ---- Executables and instruments built byte by byte ------------------------

// A PE image of two sections with code bytes in them, 0x1600 bytes long.
Bytes small_pe()
{
    Bytes b = rvtest::pattern_bytes(0x1600, 31);
    // Clears the header area so that the fields not written below, such as the symbol table and
    // relocation fields, read as 0 and cannot move the end of the image.
    std::fill(b.begin(), b.begin() + 0x400, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put_le32(&b[60], 0x80);
    memcpy(&b[0x80], "PE\0\0", 4);
    put_le16(&b[0x84], 0x8664);
    put_le16(&b[0x86], 2);
    put_le16(&b[0x94], 0xF0);
    // Marks the image as executable without the DLL bit 0x2000, which is why it is carved as
    // "exe".
    put_le16(&b[0x96], 0x0022);
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header: 0x80 + 24 + 0xF0 = 0x188. Its two 40-byte entries end at 0x1D8, inside the cleared
    // 0x400 bytes.
    const size_t table = 0x80 + 24 + 0xF0;
    // Pairs of raw size and raw offset. The first section ends at 0x400 + 0x1000 = 0x1400, where
    // the second starts; that one ends at 0x1400 + 0x200 = 0x1600, the length of the buffer.
    const uint32_t raw[2][2] = {{0x1000, 0x400}, {0x200, 0x1400}};
    for (int i = 0; i < 2; i++) {
        uint8_t *s = &b[table + 40 * i];
        memcpy(s, i == 0 ? ".text" : ".data", 5);
        put_le32(s + 16, raw[i][0]);
        put_le32(s + 20, raw[i][1]);
    }
    return b;
}

// Sectors 8 and 40 are bytes 4096 and 20480, block starts at both sizes. With 4096-byte blocks the
// 5632-byte image ends 1536 bytes into its second block, so the result is right only if the tail
// is cut off.
TEST(ExecutableCarving, PeImageEndsAtItsLastSection)
{
    const Bytes pe = small_pe();
    for (uint32_t B : {512u, 4096u}) {
        const auto files = carve({{8, &pe}, {40, &pe}}, 64 * 1024, "exe", B);
        ASSERT_EQ(files.size(), 2u) << B;
        for (uint64_t sector : {8, 40}) {
            const Carved &c = files.at(carved_name(sector, "exe"));
            EXPECT_EQ(c.size, 0x1600) << B;
            EXPECT_TRUE(c.bytes == pe) << B;
        }
    }
}

// An EXS instrument with name at offset 20.
Bytes exs_file(const std::string &name)
{
    // The zero filling ends the name. The name is copied without a bounds check, so it may have at
    // most 2980 characters.
    Bytes b(3000, 0);
    const uint8_t sig[8] = {1, 1, 0, 0, 0x28, 0, 0, 0};
    std::copy(sig, sig + 8, b.begin());
    std::copy(name.begin(), name.end(), b.begin() + 20);
    return b;
}

TEST(ExsCarving, NameFromTheFileIsMadeSafe)
{
    // Expected names are the sector name, an underscore and the cleaned name. Slashes, backslashes
    // and control bytes each become "_", as does each dot of a name that is only "." or "..". Dots
    // within a longer name stay. One literal is split after \x1f because the escape would
    // otherwise take in the following c.
    const struct {
        const char *what;
        std::string name;
        std::string expected;
    } cases[] = {
        {"plain name", "Grand Piano", "f0000008_Grand Piano.exs"},
        {"path separators", "../../etc/passwd", "f0000008_.._.._etc_passwd.exs"},
        {"backslashes and control bytes", "a\\b\x01\x1f" "c\n", "f0000008_a_b__c_.exs"},
        {"dot alone", ".", "f0000008__.exs"},
        {"dot dot alone", "..", "f0000008___.exs"},
        {"no name", "", "f0000008_.exs"},
        {"name filling the head", std::string(492, 'n'), "f0000008_" + std::string(492, 'n') + ".exs"},
    };
    for (const auto &c : cases) {
        Bytes exs = exs_file(c.name);
        // 20 + 492 = 512, so after the cut no zero of the instrument follows the name. At full
        // length the byte at 512 would end it.
        if (c.name.size() == 492)
            exs.resize(512); // the name runs to the end of the bytes read
        const auto files = carve({{8, &exs}}, 64 * 1024, "exs", 512);
        ASSERT_EQ(files.size(), 1u) << c.what;
        const std::string name = files.begin()->first;
        EXPECT_EQ(name, c.expected) << c.what;
        EXPECT_EQ(name.find('/'), std::string::npos) << c.what;
        EXPECT_EQ(name.find('\\'), std::string::npos) << c.what;
        // char may be signed, so bytes from 0x80 up would compare as negative without the cast.
        for (char ch : name)
            EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c.what;
    }
}

// ---- FAT directory clusters on a real volume --------------------------------

// Cluster numbers of a path as mshowfat lists them ("::/A <2> <34-40>").
std::vector<uint32_t> clusters_of(const std::string &image, const std::string &path)
{
    // Turns each "<n>" or "<n-m>" group into single numbers in the order listed: "<2> <34-40>"
    // becomes 2, 34, 35 and so on up to 40. The order matters, as the caller takes the first one
    // as the start of the directory.
    const std::string out = rvtest::capture("mshowfat -i '" + image + "' '" + path + "'");
    std::vector<uint32_t> clusters;
    for (size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at + 1)) {
        const size_t end = out.find('>', at);
        const std::string run = out.substr(at + 1, end - at - 1);
        const size_t dash = run.find('-');
        const uint32_t from = static_cast<uint32_t>(std::stoul(run.substr(0, dash)));
        const uint32_t to = dash == std::string::npos ? from : static_cast<uint32_t>(std::stoul(run.substr(dash + 1)));
        for (uint32_t c = from; c <= to; c++)
            clusters.push_back(c);
    }
    return clusters;
}

TEST_F(ToolFixture, FatdirAndFatsegFindTheDirectoryClusters)
{
    if (!rvtest::have_tool("mshowfat"))
        GTEST_SKIP() << "mtools is not installed";
    // These names have 27 or 28 characters, so each needs three long-name slots of 13 characters
    // plus its short entry. Thirty files make 120 entries; with "." and ".." that is 122 * 32 =
    // 3904 bytes, or 8 clusters of 512 bytes.
    std::string files;
    for (int i = 1; i <= 30; i++)
        files += " 'long file name number " + std::to_string(i) + ".txt'";
    // The loop writes text into each file because an entry of size 0 would be refused by the
    // fatseg check.
    const Bytes image = make("mkfs.vfat",
                             "mkfs.vfat -s 1 -C a.img 2048 && mmd -i a.img ::/A ::/B && "
                             "for f in" + files + "; do echo \"text of $f\" > \"$f\"; done && "
                             "mcopy -i a.img long*.txt ::/A/",
                             "a.img");
    if (image.empty())
        GTEST_SKIP() << "mkfs.vfat is not installed";
    const std::string path = dir.file("a.img");
    const std::vector<uint32_t> a = clusters_of(path, "::/A");
    const std::vector<uint32_t> b = clusters_of(path, "::/B");
    ASSERT_GE(a.size(), 3u) << "::/A should span several clusters";
    ASSERT_EQ(b.size(), 1u);

    const uint8_t *bs = image.data();
    const uint64_t sector = fat_bytes_per_sector(bs);
    // First sector of the root directory, after the reserved sectors and all FAT copies. The
    // 16-bit FAT length is enough because the volume is too small for FAT32.
    const uint64_t root = fat_reserved_sectors(bs) + uint64_t{fat_fat_count(bs)} * fat_fat_length16(bs);
    // The root directory is rounded up to whole sectors; the data area starts right behind it.
    const uint64_t data = root + (32ull * fat_root_entries(bs) + sector - 1) / sector;
    // Data clusters are numbered from 2. The sum needs no division because the volume was made
    // with one sector per cluster.
    auto cluster_of = [&](uint64_t s) { return static_cast<uint32_t>(s - data + 2); };

    std::set<uint32_t> fatdir, fatseg;
    bool rootSeg = false;
    for (uint64_t s = 0; s < image.size() / 512; s++) {
        carve_record_t current, candidate;
        reset_carve_record(&current);
        const uint8_t *p = image.data() + s * 512;
        const bool dirHit = fatdir_header_check(p, 512, 0, &current, &candidate) == 1;
        const bool segHit = fatseg_header_check(p, 512, 0, &current, &candidate) == 1;
        // The two checks must exclude each other, or one directory cluster would start two kinds
        // of file.
        EXPECT_FALSE(dirHit && segHit) << "sector " << s;
        if (s < data) {
            EXPECT_FALSE(dirHit) << "sector " << s;
            // Before the data area a fatseg hit is recorded only for the first root sector. Fatdir
            // hits are refused throughout, since the root has no "." and ".." entries.
            rootSeg = rootSeg || (s == root && segHit);
            continue;
        }
        if (dirHit)
            fatdir.insert(cluster_of(s));
        if (segHit)
            fatseg.insert(cluster_of(s));
    }
    // Only the first cluster of a directory holds "." and "..". The later clusters of A must be
    // fatseg hits, and equal sets also prove that no cluster of file text was taken for a
    // directory.
    EXPECT_EQ(fatdir, std::set<uint32_t>({a[0], b[0]}));
    EXPECT_EQ(fatseg, std::set<uint32_t>(a.begin() + 1, a.end()));
    EXPECT_TRUE(rootSeg) << "the root directory holds A and B";
}

// ---- MFT records of a real NTFS volume --------------------------------------

TEST(MftOnNtfs, SystemRecordsAreFound)
{
    rvtest::TempDir dir;
    const std::string path = dir.file("ntfs.img");
    if (!rvtest::make_ntfs_image(path, {8u << 20, 4096, "", 0, 0, 0}))
        GTEST_SKIP() << "mkntfs is not installed";
    const Bytes image = rvtest::read_file(path);
    ASSERT_EQ(image.size(), 8u << 20);
    // The boot sector gives the table positions in clusters, so the cluster size in bytes turns
    // them into image offsets.
    const uint64_t cluster = uint64_t{ntfs_bs_bytes_per_sector(image.data())} * ntfs_bs_sectors_per_cluster(image.data());
    const uint64_t mft = ntfs_bs_mft_lcn(image.data()) * cluster;
    const uint64_t mirror = ntfs_bs_mftmirr_lcn(image.data()) * cluster;

    std::set<uint64_t> hits;
    // Steps by one record of 1024 bytes over the whole image, so a hit outside the MFT must also
    // begin with "FILE" to pass.
    for (uint64_t at = 0; at + 1024 <= image.size(); at += 1024) {
        carve_record_t current, candidate;
        reset_carve_record(&current);
        if (mft_header_check(image.data() + at, 1024, 0, &current, &candidate) == 1) {
            hits.insert(at);
            EXPECT_EQ(memcmp(image.data() + at, "FILE", 4), 0) << at;
            EXPECT_EQ(candidate.min_size, 1024u);
        }
    }
    EXPECT_EQ(hits.count(0), 0u) << "the boot sector";
    // Only the first 16 records are required. The mirror repeats the first four, hence the shorter
    // loop below.
    for (uint64_t r = 0; r < 16; r++)
        EXPECT_EQ(hits.count(mft + r * 1024), 1u) << "$MFT record " << r;
    for (uint64_t r = 0; r < 4; r++)
        EXPECT_EQ(hits.count(mirror + r * 1024), 1u) << "$MFTMirr record " << r;
}

} // namespace
