// Deep recovery over whole images: files of every format made by real tools
// between random bytes of a raw image, and deleted (some fragmented) files of
// a FAT32 volume, come back under their extension folders; nothing else is
// found in the random bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "tests/support/driver_support.h"
#include "tests/support/format_check.h"
#include "tests/support/test_support.h"

using drivertest::child_named;
using drivertest::contents;
using drivertest::Placed;
using formattest::Bytes;

namespace {

// Doubles as a path part: the root of the result tree must carry this name, and copied_out() reads
// the copies from a folder of the same name under the target.
const char kTreeName[] = "扫描到的文件";

// 0.4 seconds at 25 frames a second make 10 small frames, so the video samples stay small and the
// whole raw image fits its 16 MiB bound.
const std::string kVideo = "-f lavfi -i testsrc=size=96x64:rate=25:duration=0.4";
const std::string kAudio = "-f lavfi -i sine=frequency=440:duration=0.3";
const std::string kPicture = "-size 64x48 plasma:fractal -seed 5";

// One file made by a tool: command runs with {out} replaced by the output
// path (a fresh folder of its own); folder is the extension folder the
// carved file lands in.
struct Format {
    // Shown in failures, and also the key by which the FAT32 test picks a row of formats().
    const char *what;
    const char *tool;
    std::string command;
    // The extension matters: convert and ffmpeg choose the container from it, which is how one and
    // the same ffmpeg command makes a.mkv, a.mov and a.mp4.
    const char *out;
    // Need not equal the extension of out: a.wmv is expected under "asf" and a.ole under "doc".
    const char *folder;
    bool exact; // false: open-ended, the carved file begins with the original
};

// The output comes last because ffmpeg applies options to the file named after them. -nostdin
// keeps it from reading the terminal of the test run.
std::string ffmpeg(const std::string &args)
{
    return "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " {out}";
}

// A command run in the output's folder; "$o" names the output there.
std::string in_folder(const std::string &command)
{
    // The path is put into a shell variable before the cd, so it has to be absolute to still name
    // the output afterwards. Inputs such as n.txt land beside the output, and the && chain ends at
    // the first step that fails.
    return "o={out} && cd \"$(dirname \"$o\")\" && " + command;
}

const std::vector<Format> &formats()
{
    // Built once, at the first call, and handed out by reference: the raw image test keeps
    // pointers to these rows. In the PDF row two layers of escapes apply: C++ leaves \n for the
    // shell's printf, which makes it a newline and turns %% into a single %.
    static const std::vector<Format> all = {
        {"PNG", "convert", "convert " + kPicture + " {out}", "a.png", "png", true},
        {"GIF", "convert", "convert " + kPicture + " -colors 64 {out}", "a.gif", "gif", true},
        {"BMP", "convert", "convert -size 37x23 gradient:red-blue {out}", "a.bmp", "bmp", true},
        {"ICO", "convert", "convert -size 32x32 gradient:red-blue {out}", "a.ico", "ico", true},
        {"PCX", "convert", "convert " + kPicture + " {out}", "a.pcx", "pcx", false},
        {"PSD", "convert", "convert " + kPicture + " {out}", "a.psd", "psd", false},
        {"TIFF", "convert", "convert " + kPicture + " {out}", "a.tif", "tif", true},
        {"Matroska", "ffmpeg", ffmpeg(kVideo + " -c:v mpeg4"), "a.mkv", "mkv", true},
        {"QuickTime", "ffmpeg", ffmpeg(kVideo + " -c:v mpeg4"), "a.mov", "mov", true},
        {"MP4", "ffmpeg", ffmpeg(kVideo + " -c:v mpeg4"), "a.mp4", "mp4", true},
        {"MP3", "ffmpeg", ffmpeg(kAudio + " -c:a libmp3lame"), "a.mp3", "mp3", true},
        {"AVI", "ffmpeg", ffmpeg(kVideo + " -c:v mjpeg"), "a.avi", "avi", true},
        {"WAVE", "ffmpeg", ffmpeg(kAudio), "a.wav", "wav", true},
        {"Flash", "ffmpeg", ffmpeg(kVideo + " -f swf"), "a.swf", "swf", true},
        {"WMV", "ffmpeg", ffmpeg(kVideo + " -c:v wmv2"), "a.wmv", "asf", true},
        {"MPEG", "ffmpeg", ffmpeg(kVideo + " -c:v mpeg1video"), "a.mpg", "mpg", false},
        {"RealMedia", "ffmpeg", ffmpeg(kVideo + " -f rm"), "a.rm", "rm", false},
        {"FLV", "ffmpeg", ffmpeg(kVideo + " -c:v flv1"), "a.flv", "flv", false},
        {"ZIP", "zip", in_folder("seq 1 3000 > n.txt && zip -q -X \"$o\" n.txt"), "a.zip", "zip", true},
        {"tar", "tar", in_folder("seq 1 2000 > n.txt && tar -cf \"$o\" n.txt"), "a.tar", "tar", false},
        {"PDF", "gs",
         in_folder("printf '%%!PS\\n/Helvetica findfont 18 scalefont setfont 72 700 moveto (Carved) show "
                   "showpage\\n' > in.ps && gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite "
                   "-dFastWebView=true -sOutputFile=\"$o\" in.ps"),
         "a.pdf", "pdf", true},
        {"compound document", "gsf", in_folder("seq 1 6000 > Data && gsf createole \"$o\" Data"),
         "a.ole", "doc", false},
        {"CHM", "chmcmd",
         in_folder("printf '<html><head><title>Help</title></head><body><p>Text.</p></body></html>' > index.html "
                   "&& printf '[OPTIONS]\\nCompiled file=help.chm\\nDefault topic=index.html\\nTitle=Help\\n\\n"
                   "[FILES]\\nindex.html\\n' > help.hhp && chmcmd help.hhp >/dev/null && cp help.chm \"$o\""),
         "a.chm", "chm", true},
    };
    return all;
}

// The sector in a carved name "f%07u...".
bool name_sector(const std::string &name, uint64_t *sector)
{
    // Needs the "f" and at least one digit; otherwise *sector stays as it was. The conversion is
    // decimal in spite of leading zeros and stops at the first other character, so "f0000016.png"
    // gives 16.
    if (name.size() < 2 || name[0] != 'f' || name[1] < '0' || name[1] > '9')
        return false;
    *sector = strtoull(name.c_str() + 1, nullptr, 10);
    return true;
}

// file is a plain pointer into the result tree, so the result list has to outlive the map that
// holds these.
struct Found {
    std::string folder;
    std::string name;
    RVFileDescriptor *file;
};

// Every carved file of the one result tree, by the sector it starts at.
std::multimap<uint64_t, Found> found_files(const RVDirTreeList &results)
{
    // A multimap keeps two files carved at the same sector apart, so the raw image test can count
    // the second one as a false positive.
    std::multimap<uint64_t, Found> found;
    EXPECT_EQ(1u, results.size());
    // EXPECT_EQ goes on after a failure, so the size is tested again before front() is called on
    // what may be an empty list.
    if (results.size() != 1)
        return found;
    RVFileDescriptor *root = results.front()->mRoot.get();
    EXPECT_EQ(kTreeName, root->Name);
    // Walks exactly two levels, extension folders and the files in them, as BuildCarvedFileTree()
    // lays them out.
    for (RVFileDescriptor *folder : root->GetChildren())
        for (RVFileDescriptor *file : folder->GetChildren()) {
            uint64_t sector = 0;
            // A name that does not parse fails the test but is still entered, under sector 0.
            EXPECT_TRUE(name_sector(file->Name, &sector)) << file->Name;
            found.insert({sector, Found{folder->Name, file->Name, file}});
        }
    return found;
}

bool begins_with(const Bytes &whole, const Bytes &start)
{
    // The size test comes first: without it std::equal would read past the end of a carved file
    // shorter than the original. An empty start matches anything.
    return whole.size() >= start.size() && std::equal(start.begin(), start.end(), whole.begin());
}

// Copies the tree out, of which incomplete files are told not whole; the
// bytes of each copy by "folder/name".
std::map<std::string, Bytes> copied_out(RVDirTreeList &results, const std::multimap<uint64_t, Found> &found,
                                        uint64_t incomplete = 0)
{
    // The bytes are read back into memory before this folder goes out of scope, so the caller
    // needs no files on disk.
    rvtest::TempDir target;
    results.front()->SetAllSelected(true);
    // 99 is neither of the expected counts, 0 and 1, so a copy that leaves the counter unset is
    // noticed too.
    uint64_t failed = 99;
    CopyTreesTo(results, target.path(), &failed);
    EXPECT_EQ(incomplete, failed);
    std::map<std::string, Bytes> copies;
    for (const auto &f : found) {
        const std::string key = f.second.folder + "/" + f.second.name;
        copies[key] = rvtest::read_file(target.path() + "/" + kTreeName + "/" + key);
    }
    return copies;
}

} // namespace

// Lays one file of each available format into random bytes, carves the whole disk, then pairs the
// finds with the placed files by start sector. A missing tool takes out its own format and leaves
// the rest to be checked.
TEST(DeepRecoveryEndToEnd, RawImageGivesBackEveryFormatAndNothingElse)
{
    rvtest::TempDir dir;
    struct Expected {
        // Points at the local jpeg below or at a row of the static formats() table; both outlive
        // the list.
        const Format *format;
        Bytes bytes;
    };
    std::vector<Expected> made;
    std::vector<std::string> skipped;
    // The command is empty because make_jpeg() makes this picture; the row supplies the expected
    // folder and the exact comparison.
    const Format jpeg = {"JPEG", "cjpeg", "", "a.jpg", "jpg", true};
    const Bytes picture = drivertest::make_jpeg(dir.path(), 200, 150, 3);
    if (picture.empty())
        skipped.push_back("JPEG (cjpeg)");
    else
        made.push_back({&jpeg, picture});
    for (const Format &f : formats()) {
        if (!rvtest::have_tool(f.tool)) {
            skipped.push_back(std::string(f.what) + " (" + f.tool + ")");
            continue;
        }
        const Bytes file = formattest::tool_file(f.tool, f.command, f.out);
        // A tool that is installed but makes nothing useful is a failure, not a skip: otherwise a
        // broken command would quietly drop its format from the test.
        ASSERT_GT(file.size(), 100u) << f.what << ": " << f.tool << " made no file";
        made.push_back({&f, file});
    }
    if (made.empty())
        GTEST_SKIP() << "no fixture tool is installed";

    // Each file at a sector boundary, after a random gap of 8 to 263 sectors.
    std::mt19937 rng(20261216);
    // placed, made and at_sector share one index: placed[i] holds the bytes of made[i], and
    // at_sector maps its start sector back to i.
    std::vector<Placed> placed;
    std::map<uint64_t, size_t> at_sector;
    uint64_t sector = 16;
    for (size_t i = 0; i < made.size(); i++) {
        placed.push_back({sector * 512, made[i].bytes});
        at_sector[sector] = i;
        // The length is rounded up to whole sectors before the gap is added. A 1000-byte file at
        // sector 16 takes 2 sectors; with a draw of 10 the next one starts at 16 + 2 + 8 + 10 =
        // 36.
        sector += (made[i].bytes.size() + 511) / 512 + 8 + rng() % 256;
    }
    // The 2048 extra sectors leave 1 MiB of random bytes behind the last file and its gap.
    const uint64_t size = (sector + 2048) * 512;
    ASSERT_LT(size, 16ull << 20);
    const std::string image = dir.file("raw.img");
    drivertest::write_image(image, size, 1216, placed);
    // Compared again at the end: neither the scan nor the copying may change the image.
    const std::string before = rvtest::sha256_of(image);

    boost::shared_ptr<RVDisk> disk = drivertest::open_disk(image);
    ASSERT_TRUE(disk);
    RVDirTreeList results;
    // With the last argument true the scan covers the whole disk, so an empty partition is enough.
    RVPartition none;
    ScanDeepRecovery(results, none, disk.get(), true);
    const std::multimap<uint64_t, Found> found = found_files(results);
    // Also guards the next step: found is empty when there is not exactly one tree, and
    // copied_out() takes the front of the list.
    ASSERT_FALSE(found.empty());
    const std::map<std::string, Bytes> copies = copied_out(results, found);

    std::vector<bool> seen(made.size(), false);
    std::vector<std::string> false_positives;
    for (const auto &f : found) {
        const auto placed_here = at_sector.find(f.first);
        // Two ways to be a false positive: nothing was placed at that sector, or the file placed
        // there has already been matched by an earlier find.
        if (placed_here == at_sector.end() || seen[placed_here->second]) {
            false_positives.push_back(f.second.folder + "/" + f.second.name);
            continue;
        }
        const Expected &e = made[placed_here->second];
        seen[placed_here->second] = true;
        SCOPED_TRACE(e.format->what);
        EXPECT_EQ(e.format->folder, f.second.folder) << f.second.name;
        const Bytes bytes = contents(*f.second.file);
        const Bytes &copy = copies.at(f.second.folder + "/" + f.second.name);
        // The copy must equal the tree's own bytes for open-ended formats as well, whatever the
        // carver took in behind the original.
        EXPECT_TRUE(copy == bytes) << f.second.name;
        if (e.format->exact) {
            EXPECT_EQ(e.bytes.size(), bytes.size()) << f.second.name;
            EXPECT_TRUE(bytes == e.bytes) << f.second.name;
        } else {
            EXPECT_TRUE(begins_with(bytes, e.bytes)) << f.second.name << ": " << bytes.size() << " bytes";
        }
    }
    // The reverse direction: the loop above judges what was found, this one reports what was
    // placed but not found.
    for (size_t i = 0; i < made.size(); i++)
        EXPECT_TRUE(seen[i]) << made[i].format->what << " at sector " << placed[i].offset / 512 << " not found";
    std::string listed;
    for (const std::string &name : false_positives)
        listed += " " + name;
    EXPECT_EQ(0u, false_positives.size()) << "false positives:" << listed;
    EXPECT_EQ(before, rvtest::sha256_of(image));
    for (const std::string &s : skipped)
        std::printf("[ SKIPPED  ] %s: tool missing\n", s.c_str());
    // Skips last, after the checks have run; failures recorded above still make the test fail.
    if (!skipped.empty())
        GTEST_SKIP() << skipped.size() << " formats without their tool, the rest checked";
}

namespace {

// The cluster runs of a file on a FAT image, as mshowfat prints them
// ("<3-8> <55-66>"); empty when it fails.
std::vector<std::pair<uint32_t, uint32_t>> cluster_runs(const std::string &image, const std::string &name)
{
    rvtest::TempDir dir;
    const std::string out = dir.file("runs.txt");
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    if (rvtest::run("mshowfat -i '" + image + "' ::/" + name + " > '" + out + "'") != 0)
        return runs;
    const Bytes text = rvtest::read_file(out);
    const std::string s(text.begin(), text.end());
    // Each "<" starts one run. "<3-8>" fills both numbers; a single cluster such as "<9>" fills
    // one, so last is set to first. A "<" without a number behind it adds no run.
    for (size_t at = s.find('<'); at != std::string::npos; at = s.find('<', at + 1)) {
        unsigned first = 0, last = 0;
        const int n = sscanf(s.c_str() + at, "<%u-%u>", &first, &last);
        if (n == 1)
            last = first;
        if (n >= 1)
            runs.push_back({first, last});
    }
    return runs;
}

// Forgets the FS information sector's next-free hint, so the next copy is
// laid into the first free clusters: the holes the deleted fillers left.
void forget_next_free(const std::string &image)
{
    // Offset 492 of sector 1 holds the hint, and all ones means "unknown". This relies on 512-byte
    // sectors and on the information sector being in its usual place.
    drivertest::patch_file(image, 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF});
}

} // namespace

// Builds a volume with known holes, lays two files around live data, deletes what should be found
// and carves the free space. Contiguous files must return byte for byte, fragmented ones at least
// with the bytes of their first run.
TEST(DeepRecoveryEndToEnd, Fat32DeletedFilesComeBackContiguousExactFragmentedByTheirFirstPiece)
{
    for (const char *tool : {"mkfs.vfat", "mcopy", "mdel", "mshowfat", "cjpeg", "ffmpeg", "convert", "zip"})
        if (!rvtest::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    rvtest::TempDir dir;
    const std::string image = dir.file("fat32.img");
    // One sector per cluster makes a cluster 512 bytes, as the next line assumes, and gives 40 MiB
    // (81920 sectors) enough clusters for FAT32.
    ASSERT_EQ(0, rvtest::run("truncate -s 40M '" + image + "' && mkfs.vfat -F 32 -s 1 '" + image + "' >/dev/null"));
    const uint64_t cluster = 512;

    const auto tool = [&](const std::string &what) -> const Format & {
        for (const Format &f : formats())
            if (what == f.what)
                return f;
        ADD_FAILURE() << what;
        // A reference must be returned even after an unknown name; the failure is already
        // recorded.
        return formats().front();
    };
    struct Entry {
        const char *name;
        Bytes bytes;
        const char *folder; // empty: a filler or a live file, never carved
        bool deleted;
    };
    const auto make = [&](const char *what) {
        const Format &f = tool(what);
        return formattest::tool_file(f.tool, f.command, f.out);
    };
    // The order sets the layout on the fresh volume: FILL1.BIN lies in front of LIVE.PNG, and
    // FILL2.BIN between GONE.ZIP and GONE.WAV, so deleting a filler opens a hole of 7 or 5
    // clusters with used clusters behind it.
    std::vector<Entry> first = {
        {"FILL1.BIN", Bytes(7 * cluster, 0), "", true},
        {"LIVE.PNG", make("PNG"), "", false},
        {"GONE.ZIP", make("ZIP"), "zip", true},
        {"FILL2.BIN", Bytes(5 * cluster, 0), "", true},
        {"GONE.WAV", make("WAVE"), "wav", true},
        {"GONE.MKV", make("Matroska"), "mkv", true},
        {"GONE.JPG", drivertest::make_jpeg(dir.path(), 160, 120, 8), "jpg", true},
        {"LIVE.BMP", make("BMP"), "", false},
    };
    // Each laid into the hole of its filler once that is deleted (and on
    // past the last file), then deleted too.
    std::vector<Entry> fragmented = {
        {"FRAG.JPG", drivertest::make_jpeg(dir.path(), 400, 300, 9), "jpg", true},
        {"FRAG.MP3", make("MP3"), "mp3", true},
    };
    const auto copy_in = [&](const Entry &e) {
        ASSERT_GT(e.bytes.size(), 0u) << e.name;
        rvtest::write_file(dir.file(e.name), e.bytes);
        ASSERT_EQ(0, rvtest::run("mcopy -i '" + image + "' '" + dir.file(e.name) + "' ::/" + e.name)) << e.name;
    };
    for (const Entry &e : first)
        copy_in(e);
    std::vector<uint64_t> first_piece;
    for (size_t i = 0; i < fragmented.size(); i++) {
        const Entry &e = fragmented[i];
        // Entry i goes into the hole of filler i + 1. The other files are still in place, so a
        // file longer than the hole has to go on behind them.
        ASSERT_EQ(0, rvtest::run("mdel -i '" + image + "' ::/FILL" + std::to_string(i + 1) + ".BIN"));
        forget_next_free(image);
        copy_in(e);
        const auto runs = cluster_runs(image, e.name);
        ASSERT_GE(runs.size(), 2u) << e.name << " is not fragmented";
        // Runs include both ends: <3-9> is 7 clusters, or 3584 bytes.
        first_piece.push_back((runs[0].second - runs[0].first + 1) * cluster);
        ASSERT_LT(first_piece.back(), e.bytes.size()) << e.name;
    }
    // Deleting waits until everything is laid out, else the fragmented files could take over
    // clusters of files that are to be found. The fillers also count as deleted but are already
    // gone; their empty folder keeps mdel from being run on them twice.
    for (const std::vector<Entry> *list : {&first, &fragmented})
        for (const Entry &e : *list)
            if (e.deleted && e.folder[0] != 0) {
                ASSERT_EQ(0, rvtest::run("mdel -i '" + image + "' ::/" + e.name)) << e.name;
            }
    const std::string before = rvtest::sha256_of(image);

    boost::shared_ptr<RVDisk> disk = drivertest::open_disk(image);
    ASSERT_TRUE(disk);
    std::list<boost::shared_ptr<RVPartition>> partitions = disk->GetPartitions();
    ASSERT_EQ(1u, partitions.size());
    ASSERT_TRUE(partitions.front()->IsFAT32());
    RVDirTreeList results;
    // The last argument is false here: the partition is carved, and the live files must not turn
    // up.
    ScanDeepRecovery(results, *partitions.front(), disk.get(), false);
    const std::multimap<uint64_t, Found> found = found_files(results);
    // The fragmented picture breaks off before its end marker: its copy is
    // told incomplete. The sound does not tell where it ends.
    const std::map<std::string, Bytes> copies = copied_out(results, found, 1);

    // Each found file is claimed by the deleted file it holds; the rest are
    // false positives.
    std::map<std::string, int> claimed;
    std::vector<std::string> false_positives;
    for (const auto &f : found) {
        const std::string key = f.second.folder + "/" + f.second.name;
        const Bytes bytes = contents(*f.second.file);
        EXPECT_TRUE(copies.at(key) == bytes) << key;
        const char *owner = nullptr;
        bool cut = false;
        // A contiguous file is claimed only by equal bytes in the right folder.
        for (const Entry &e : first)
            if (e.folder[0] != 0 && e.folder == f.second.folder && bytes == e.bytes)
                owner = e.name;
        for (size_t i = 0; i < fragmented.size(); i++) {
            const Entry &e = fragmented[i];
            // For a fragmented file the first run is enough, because what follows the hole on the
            // volume need not belong to it.
            const Bytes piece(e.bytes.begin(), e.bytes.begin() + static_cast<long>(first_piece[i]));
            if (e.folder == f.second.folder && begins_with(bytes, piece)) {
                owner = e.name;
                cut = std::string(e.folder) == "jpg";
            }
        }
        // Checked for each find: the cut picture carries the mark, and contiguous files, the sound
        // and false positives carry none.
        EXPECT_EQ(f.second.file->Corrupted, cut ? RV_DAMAGE_END_MISSING : 0) << key;
        if (owner == nullptr)
            false_positives.push_back(key + " (" + std::to_string(bytes.size()) + " bytes)");
        else
            claimed[owner]++;
    }
    for (const std::vector<Entry> *list : {&first, &fragmented})
        for (const Entry &e : *list)
            if (e.folder[0] != 0) {
                // Exactly once: a file carved twice fails like one not found, for which the map
                // gives 0.
                EXPECT_EQ(1, claimed[e.name]) << e.name;
            }
    std::string listed;
    for (const std::string &name : false_positives)
        listed += " " + name;
    EXPECT_EQ(0u, false_positives.size()) << "false positives:" << listed;
    EXPECT_EQ(before, rvtest::sha256_of(image));
}
