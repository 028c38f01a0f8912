// Deep recovery of page-cached raw images next to a plain sequential read of
// the same file, image by image in one run:
//  - mixed: files of every format a Debian tool here can make, between random
//    bytes (512 MiB by default, RV_BENCH_MIB to change it);
//  - small: 32,767 small JPEGs one every 8 KiB (256 MiB; RV_BENCH_SMALL_MIB);
//  - large: 64 large JPEGs (same size as small);
//  - fat32: a FAT32 volume of 512-byte clusters (same size as small) where
//    every other cluster is in use, so that its free space is hundreds of
//    thousands of one-cluster runs; its free space is carved;
//  - random<N>g: N GiB of seeded random bytes (no holes) with 200 files per
//    GiB of JPEG, PNG, PDF and ZIP at sector starts, for each N of
//    RV_BENCH_RANDOM_GIB (comma separated, "4" by default); a size the
//    machine's free memory cannot keep page-cached is skipped, with the
//    reason on stderr.
// The carve reports its speed relative to the plain read ("vs_read"), the
// peak resident memory of the process and its growth per file found, the
// files found exact (first block, size and descriptor Size as placed) and,
// for the formats whose end cannot be known (named on stderr), the files
// found at their place that begin with the original ("files_begin").
// Formats whose maker is missing and every file not found as placed are
// named on stderr. RV_BENCH_CARVES sets the carves per image (3).
//
// RV_BENCH_DUMP=dir times nothing: each image (the --benchmark_filter names
// pick them) and each image file listed in RV_BENCH_DUMP_IMAGES (colon
// separated) is carved once, and dir/<name>.dump gets every debug-log line
// of the carve and every node of its result with its blocks and a hash of
// its bytes, for comparing two builds' results. With RV_BENCH_DUMP_LOGS=0
// the debug log stays off, as in a user's scan (the carve then takes the
// paths it takes without progress lines), and the dump holds the result
// alone.
#include "bench/bench_support.h"
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <list>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/RVError.h"
#include "carver/carve_loop.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"

namespace {

const uint32_t kReadSize = CARVE_READ_SIZE; // what the carving loop reads at a time
const uint64_t kMiB = 1 << 20;

const uint64_t kGiB = kMiB << 10;

enum ImageKind { IMAGE_MIXED, IMAGE_SMALL, IMAGE_LARGE, IMAGE_FAT32, IMAGE_RANDOM, IMAGE_FILE };

// One image of the run: its kind and, for random ones, its size.
struct Case {
    int kind;
    uint64_t size; // 0: from the kind's own setting
    std::string name;
    std::string path; // IMAGE_FILE: the image file carved as it is
};

std::vector<Case> &cases()
{
    static std::vector<Case> instance;
    return instance;
}

struct Placed {
    uint64_t offset;
    uint64_t size;
    std::string format;
    size_t content; // index into Image::contents
};

struct Image {
    std::string dir;
    std::string path;
    int which = -1; // index into cases()
    int kind = -1;
    uint64_t size = 0;
    std::vector<Placed> files;
    std::vector<std::vector<unsigned char>> contents;
};

Image &image()
{
    static Image instance;
    return instance;
}

std::map<int, double> plain_read_mbps; // by case
std::map<int, int> found_reported;

std::vector<unsigned char> read_whole(const std::string &path)
{
    std::vector<unsigned char> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    unsigned char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    fclose(f);
    return bytes;
}

// A JPEG from a PPM of smooth gradients with noise, made by cjpeg.
std::vector<unsigned char> make_jpeg(const std::string &dir, uint32_t width, uint32_t height, uint32_t seed)
{
    const std::string ppm = dir + "/pic.ppm", jpg = dir + "/pic.jpg";
    FILE *f = fopen(ppm.c_str(), "wb");
    if (f == nullptr)
        return {};
    fprintf(f, "P6\n%u %u\n255\n", width, height);
    uint32_t x = seed * 2654435761u + 1;
    std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
    for (uint32_t r = 0; r < height; r++) {
        for (uint32_t c = 0; c < width; c++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const unsigned n = x & 0x1F;
            row[c * 3] = static_cast<unsigned char>(c * 255 / width + seed * 37 + n);
            row[c * 3 + 1] = static_cast<unsigned char>(r * 255 / height + seed * 11 + n);
            row[c * 3 + 2] = static_cast<unsigned char>((c + r) * 3 + seed + n);
        }
        fwrite(row.data(), 1, row.size(), f);
    }
    fclose(f);
    const std::string command = "cjpeg -quality 85 -outfile '" + jpg + "' '" + ppm + "' >/dev/null 2>&1";
    const int status = system(command.c_str());
    unlink(ppm.c_str());
    std::vector<unsigned char> bytes = status == 0 ? read_whole(jpg) : std::vector<unsigned char>();
    unlink(jpg.c_str());
    return bytes;
}

// A file made by a Debian tool, run in dir; empty when the tool is missing or fails.
struct Maker {
    const char *format;
    const char *tool;
    const char *command; // writes "out" plus the extension
    const char *out;
};

// The makers' outputs are the same from run to run: no dates, seeded noise,
// bit-exact muxers, fixed member times.
const char *const kVideo = "ffmpeg -loglevel error -f lavfi -i testsrc=size=160x128:rate=25:duration=1 ";
const char *const kAudio = "ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=1 ";
const char *const kBitExact = "-fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map_metadata -1 ";
const char *const kNoDates = " +set date:create +set date:modify +set date:timestamp -define png:exclude-chunks=date,time ";
const char *const kPage = "'/Helvetica findfont 20 scalefont setfont 72 720 moveto (bench) show showpage'";
const char *const kMember = "seq 1 20000 > a.txt && touch -d @1000000000 a.txt && ";

const Maker kMakers[] = {
    {"bmp", "convert", "convert -size 37x23 gradient:red-blue", "out.bmp"},
    {"gif", "convert", "convert -seed 7 -size 60x40 plasma:fractal -colors 64", "out.gif"},
    {"ico", "convert", "convert -size 32x32 gradient:red-blue", "out.ico"},
    {"png", "convert", "convert -seed 3 -size 120x80 plasma:fractal", "out.png"},
    {"tif", "convert", "convert -size 90x60 gradient:green-blue", "out.tif"},
    {"pcx", "convert", "convert -size 70x50 gradient:red-yellow", "out.pcx"},
    {"psd", "convert", "convert -size 64x64 gradient:blue-white", "out.psd"},
    {"pdf", "gs", "-sDEVICE=pdfwrite", "out.pdf"},
    {"ps", "gs", "-sDEVICE=ps2write", "out.ps"},
    {"asf", "ffmpeg", "-c:v wmv2", "out.wmv"},
    {"flv", "ffmpeg", "-c:v flv1", "out.flv"},
    {"mkv", "ffmpeg", "-c:v mpeg4", "out.mkv"},
    {"mov", "ffmpeg", "-c:v mpeg4", "out.mov"},
    {"mpg", "ffmpeg", "-c:v mpeg1video -f mpeg", "out.mpg"},
    {"riff", "ffmpeg", "-c:v mjpeg", "out.avi"},
    {"rm", "ffmpeg", "-f rm", "out.rm"},
    {"swf", "ffmpeg", "-f swf", "out.swf"},
    {"mp3", "ffmpeg", "-c:a libmp3lame", "out.mp3"},
    {"zip", "zip", "zip -q -X", "out.zip"},
    {"tar", "tar", "tar --mtime=@1000000000 --owner=0 --group=0 -cf", "out.tar"},
};
// Carved formats no tool here makes.
const char *const kNoMaker = "chm crw doc exe exs indd rar raw x3f";

bool have_tool(const char *tool)
{
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The shell command that makes maker's file in the current directory.
std::string tool_command(const Maker &maker)
{
    const std::string tool = maker.tool, out = maker.out;
    if (tool == "ffmpeg")
        return std::string(strstr(maker.command, "-c:a") != nullptr ? kAudio : kVideo) + kBitExact +
               maker.command + " " + out;
    if (tool == "convert")
        return std::string(maker.command) + kNoDates + out;
    if (tool == "gs")
        return std::string("SOURCE_DATE_EPOCH=1000000000 gs -q -dNOPAUSE -dBATCH -dSAFER ") + maker.command +
               " -sOutputFile=" + out + " -c " + kPage;
    return kMember + std::string(maker.command) + " " + out + " a.txt && rm a.txt";
}

// Zeros the digits of a PDF's document ID, the one part gs makes anew each run.
void zero_pdf_id(std::vector<unsigned char> &bytes)
{
    static const char kId[] = "/ID [<";
    auto at = std::search(bytes.begin(), bytes.end(), kId, kId + sizeof(kId) - 1);
    for (at += at == bytes.end() ? 0 : sizeof(kId) - 1; at != bytes.end() && *at != ']'; ++at)
        if (isxdigit(*at))
            *at = '0';
}

std::vector<unsigned char> make_with_tool(const std::string &dir, const Maker &maker)
{
    if (!have_tool(maker.tool))
        return {};
    if (system(("cd '" + dir + "' && " + tool_command(maker) + " >/dev/null 2>&1").c_str()) != 0)
        return {};
    const std::string out = dir + "/" + maker.out;
    std::vector<unsigned char> bytes = read_whole(out);
    unlink(out.c_str());
    if (strcmp(maker.format, "pdf") == 0)
        zero_pdf_id(bytes);
    return bytes;
}

bool make_temp_dir(Image &im)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/rv_deep_bench.XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        perror("mkdtemp");
        return false;
    }
    im.dir = name.data();
    im.path = im.dir + "/raw.img";
    return true;
}

uint64_t size_from_env(const char *name, uint64_t mib)
{
    const char *value = getenv(name);
    return (value != nullptr && atoi(value) > 0 ? static_cast<uint64_t>(atoi(value)) : mib) * kMiB;
}

// Formats whose end the carver cannot know from the files made here: no
// check of theirs computes it (flv, pcx, psd past its layers, rm, tar), or
// the file lacks what the check looks for (this muxer's mpg has no end code).
// Their carved files run on to the next header and count when they begin
// with the original.
const char *const kOpenEnded[] = {"flv", "mpg", "pcx", "psd", "rm", "tar"};

bool open_ended(const std::string &format)
{
    for (const char *name : kOpenEnded)
        if (format == name)
            return true;
    return false;
}

// The files of an image, each paired with where it goes.
struct Layout {
    std::vector<std::vector<unsigned char>> files;
    std::vector<std::string> formats; // beside files
    std::vector<std::pair<uint64_t, size_t>> places; // offset, index into files
};

// Every available format's file once per round, one every 3 MiB + 7 sectors.
bool lay_out_mixed(Image &im, Layout &layout)
{
    const uint32_t sizes[][2] = {{64, 48}, {320, 240}, {800, 600}, {1600, 1200}, {120, 900}};
    for (uint32_t i = 0; i < 5; i++) {
        layout.files.push_back(make_jpeg(im.dir, sizes[i][0], sizes[i][1], i + 1));
        layout.formats.push_back("jpg");
        if (layout.files.back().empty()) {
            fprintf(stderr, "cjpeg failed\n");
            return false;
        }
    }
    std::string skipped = kNoMaker;
    for (const Maker &maker : kMakers) {
        std::vector<unsigned char> bytes = make_with_tool(im.dir, maker);
        if (bytes.empty() || bytes.size() > 2 * kMiB)
            skipped += std::string(" ") + maker.format;
        else {
            layout.files.push_back(bytes);
            layout.formats.push_back(maker.format);
        }
    }
    std::string open;
    for (const char *name : kOpenEnded)
        open += std::string(" ") + name;
    fprintf(stderr, "mixed image: %zu files of jpg and the other formats; no maker for: %s\n"
                    "open-ended, counted in files_begin when the copy begins with the original:%s\n",
            layout.files.size(), skipped.c_str(), open.c_str());
    size_t i = 0;
    for (uint64_t at = kMiB; at + 2 * kMiB < im.size; at += 3 * kMiB + 7 * 512, i++)
        layout.places.push_back({at, i % layout.files.size()});
    return true;
}

// count JPEGs of one size, spread evenly over the image from sector 1.
bool lay_out_jpegs(Image &im, Layout &layout, uint64_t count, uint32_t width, uint32_t height)
{
    for (uint32_t i = 0; i < 4; i++) {
        layout.files.push_back(make_jpeg(im.dir, width + i * 8, height, i + 1));
        layout.formats.push_back("jpg");
        if (layout.files.back().empty()) {
            fprintf(stderr, "cjpeg failed\n");
            return false;
        }
    }
    const uint64_t spacing = (im.size - 512) / count / 512 * 512;
    for (uint64_t i = 0; i < count; i++) {
        if (layout.files[i % 4].size() >= spacing) {
            fprintf(stderr, "a JPEG does not fit its place\n");
            return false;
        }
        layout.places.push_back({512 + i * spacing, static_cast<size_t>(i % 4)});
    }
    return true;
}

const Maker *maker_of(const char *format)
{
    for (const Maker &maker : kMakers)
        if (strcmp(maker.format, format) == 0)
            return &maker;
    return nullptr;
}

// 200 files per GiB, JPEG, PNG, PDF and ZIP in turn (JPEG, PNG and ZIP in
// two sizes), at sector starts spread evenly over the image.
bool lay_out_random(Image &im, Layout &layout)
{
    const uint32_t jpeg_sizes[][2] = {{800, 600}, {1600, 1200}};
    for (uint32_t i = 0; i < 2; i++) {
        layout.files.push_back(make_jpeg(im.dir, jpeg_sizes[i][0], jpeg_sizes[i][1], i + 1));
        layout.formats.push_back("jpg");
    }
    const Maker png_large = {"png", "convert", "convert -seed 5 -size 640x480 plasma:fractal", "out.png"};
    const Maker zip_large = {"zip", "zip", "zip -q -X -0", "out.zip"};
    const Maker *makers[] = {maker_of("png"), &png_large, maker_of("pdf"), maker_of("zip"), &zip_large};
    for (const Maker *maker : makers) {
        layout.files.push_back(make_with_tool(im.dir, *maker));
        layout.formats.push_back(maker->format);
    }
    for (size_t i = 0; i < layout.files.size(); i++)
        if (layout.files[i].empty()) {
            fprintf(stderr, "random image: no %s could be made\n", layout.formats[i].c_str());
            return false;
        }
    // jpg, png, pdf, zip in turn; the pdf comes twice, being one file.
    const size_t order[8] = {0, 2, 4, 5, 1, 3, 4, 6};
    const uint64_t count = 200 * im.size / kGiB;
    const uint64_t spacing = im.size / (count + 1) / 512 * 512;
    for (uint64_t i = 0; i < count; i++) {
        const size_t file = order[i % 8];
        // Up to eight sectors on, so that not every file starts a page.
        const uint64_t at = (i + 1) * spacing + (i * 7 % 9) * 512;
        if (layout.files[file].size() + 9 * 512 >= spacing) {
            fprintf(stderr, "random image: a file does not fit its place\n");
            return false;
        }
        layout.places.push_back({at, file});
    }
    return true;
}

// Why an image of size bytes cannot be made and page-cached here, or empty.
std::string no_room_for(const Image &im, uint64_t size)
{
    struct statvfs fs;
    if (statvfs(im.dir.c_str(), &fs) == 0 && static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < size + kGiB)
        return "too little free disk space";
    FILE *f = fopen("/proc/meminfo", "r");
    if (f == nullptr)
        return std::string();
    char line[256];
    uint64_t available_kib = 0;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (sscanf(line, "MemAvailable: %" SCNu64 " kB", &available_kib) == 1)
            break;
    fclose(f);
    // The image stays page-cached beside everything else running here.
    const uint64_t available = available_kib * 1024;
    if (available_kib > 0 && available < size + 3 * kGiB)
        return "the image (" + std::to_string(size / kMiB) + " MiB) would not stay page-cached in the " +
               std::to_string(available / kMiB) + " MiB of memory available";
    return std::string();
}

// Random bytes with the laid-out files at sector boundaries, then one full
// read so that both benchmarks find the image in the page cache.
bool write_image(Image &im, const Layout &layout)
{
    int fd = open(im.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        perror("open");
        return false;
    }
    std::vector<uint64_t> chunk(kMiB / sizeof(uint64_t));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (uint64_t done = 0; ok && done < im.size; done += kMiB) {
        for (uint64_t &v : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        ok = rvbench::write_all(fd, chunk.data(), kMiB);
    }
    for (const auto &place : layout.places) {
        const std::vector<unsigned char> &file = layout.files[place.second];
        ok = ok && pwrite(fd, file.data(), file.size(), static_cast<off_t>(place.first)) ==
                       static_cast<ssize_t>(file.size());
        im.files.push_back({place.first, file.size(), layout.formats[place.second], place.second});
    }
    im.contents = layout.files;
    std::vector<unsigned char> buffer(kReadSize);
    for (uint64_t done = 0; ok && done < im.size; done += kReadSize)
        ok = pread(fd, buffer.data(), kReadSize, static_cast<off_t>(done)) == static_cast<ssize_t>(kReadSize);
    if (!ok)
        perror("writing the image");
    close(fd);
    return ok;
}


uint32_t le_at(const unsigned char *p, int bytes)
{
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; i--)
        value = value << 8 | p[i];
    return value;
}

// Formats the image as FAT32 with mkfs.vfat, then marks every other data
// cluster from the fourth on as a one-cluster file in each FAT.
bool make_fragmented_fat32(const Image &im)
{
    if (!have_tool("mkfs.vfat")) {
        fprintf(stderr, "fat32 image: mkfs.vfat is missing\n");
        return false;
    }
    if (system(("mkfs.vfat -F 32 -s 1 -S 512 -n BENCH '" + im.path + "' >/dev/null 2>&1").c_str()) != 0)
        return false;
    int fd = open(im.path.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    unsigned char boot[512];
    bool ok = pread(fd, boot, sizeof(boot), 0) == static_cast<ssize_t>(sizeof(boot));
    const uint32_t sector = le_at(boot + 11, 2), reserved = le_at(boot + 14, 2), fats = boot[16];
    const uint32_t total = le_at(boot + 32, 4), fat_sectors = le_at(boot + 36, 4);
    ok = ok && sector == 512 && boot[13] == 1 && fats > 0 && reserved + fats * fat_sectors < total;
    if (ok) {
        const uint32_t clusters = total - reserved - fats * fat_sectors;
        std::vector<unsigned char> fat(static_cast<size_t>(fat_sectors) * sector);
        ok = pread(fd, fat.data(), fat.size(), static_cast<off_t>(reserved) * sector) ==
             static_cast<ssize_t>(fat.size());
        for (uint32_t cluster = 3; ok && cluster < clusters + 2 && cluster * 4 + 4 <= fat.size(); cluster += 2)
            memcpy(&fat[cluster * 4], "\xFF\xFF\xFF\x0F", 4);
        for (uint32_t copy = 0; ok && copy < fats; copy++)
            ok = pwrite(fd, fat.data(), fat.size(), (static_cast<off_t>(reserved) + copy * fat_sectors) * sector) ==
                 static_cast<ssize_t>(fat.size());
    }
    close(fd);
    return ok;
}

void remove_image()
{
    Image &im = image();
    if (!im.path.empty() && im.kind != IMAGE_FILE)
        unlink(im.path.c_str());
    if (!im.dir.empty())
        rmdir(im.dir.c_str());
    im = Image();
}

// Makes the image of case which unless it is the one on disk; otherwise why
// not in *why.
bool ensure_image(int which, std::string *why)
{
    Image &im = image();
    if (im.which == which)
        return true;
    remove_image();
    const Case &c = cases()[which];
    if (c.kind == IMAGE_FILE) {
        im.which = which;
        im.kind = c.kind;
        im.path = c.path;
        return true;
    }
    if (!make_temp_dir(im))
        return false;
    im.which = which;
    im.kind = c.kind;
    Layout layout;
    bool ok;
    if (c.kind == IMAGE_MIXED) {
        im.size = size_from_env("RV_BENCH_MIB", 512);
        ok = lay_out_mixed(im, layout);
    } else if (c.kind == IMAGE_FAT32) {
        im.size = size_from_env("RV_BENCH_SMALL_MIB", 256);
        ok = true;
    } else if (c.kind == IMAGE_RANDOM) {
        im.size = c.size;
        *why = no_room_for(im, im.size);
        ok = why->empty() && lay_out_random(im, layout);
    } else {
        im.size = size_from_env("RV_BENCH_SMALL_MIB", 256);
        const uint64_t count = c.kind == IMAGE_SMALL ? 32767 * im.size / (256 * kMiB) : 64;
        ok = c.kind == IMAGE_SMALL ? lay_out_jpegs(im, layout, count, 64, 48)
                                   : lay_out_jpegs(im, layout, count, 1600, 1200);
    }
    if (ok && write_image(im, layout) && (c.kind != IMAGE_FAT32 || make_fragmented_fat32(im)))
        return true;
    remove_image();
    return false;
}

bool ensure_image(benchmark::State &state, int which)
{
    std::string why;
    if (ensure_image(which, &why))
        return true;
    if (!why.empty())
        fprintf(stderr, "%s skipped: %s\n", cases()[which].name.c_str(), why.c_str());
    state.SkipWithError(why.empty() ? "the image could not be made" : why.c_str());
    return false;
}

double peak_rss_mib()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0; // KiB on Linux
}

boost::shared_ptr<RVDisk> open_disk()
{
    setenv("RV_DISKS", image().path.c_str(), 1);
    std::list<boost::shared_ptr<RVDisk>> disks = RVDisk::EnumerateDisks();
    unsetenv("RV_DISKS");
    return disks.empty() ? boost::shared_ptr<RVDisk>() : disks.front();
}

void BM_PlainSequentialRead(benchmark::State &state, int which)
{
    if (!ensure_image(state, which))
        return;
    const Image &im = image();
    // Page aligned, as cat's is: the kernel copies into it faster.
    std::unique_ptr<unsigned char, decltype(&free)> buffer(
        static_cast<unsigned char *>(aligned_alloc(4096, kReadSize)), &free);
    if (!buffer) {
        state.SkipWithError("out of memory");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int fd = open(im.path.c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        uint64_t total = 0;
        ssize_t got;
        while ((got = read(fd, buffer.get(), kReadSize)) > 0) {
            total += static_cast<uint64_t>(got);
            benchmark::DoNotOptimize(buffer.get());
        }
        close(fd);
        if (total != im.size) {
            state.SkipWithError("short read");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.size));
    if (seconds > 0)
        plain_read_mbps[which] = static_cast<double>(state.iterations() * im.size) / 1e6 / seconds;
    state.counters["MB/s"] = plain_read_mbps[which];
}

struct FoundCounts {
    size_t exact = 0; // first block, size and descriptor Size as placed
    size_t begins = 0; // open-ended formats: the copy begins with the original
};

// Compares the carved files with the placed ones; the misses, per format, go
// to stderr when report is set.
FoundCounts count_found(const RVDirTree &tree, const Image &im, bool report)
{
    std::map<uint64_t, RVFileDescriptor *> carved; // by first block
    for (const auto &entry : tree.mFilMap) {
        RVFileDescriptor *file = entry.second.get();
        if (!file->IsDirectory && !file->DataBlocks.empty())
            carved[file->GetFirstBlockOffsetOnDiks()] = file;
    }
    FoundCounts counts;
    std::map<std::string, std::string> misses;
    std::vector<unsigned char> bytes;
    for (const Placed &placed : im.files) {
        const auto it = carved.find(placed.offset);
        RVFileDescriptor *file = it == carved.end() ? nullptr : it->second;
        const uint64_t size = file != nullptr ? file->GetSize() : 0;
        const bool exact = file != nullptr && size == placed.size && file->Size == static_cast<int64_t>(placed.size);
        if (exact && !open_ended(placed.format)) {
            counts.exact++;
            continue;
        }
        if (file != nullptr && open_ended(placed.format) && size >= placed.size) {
            bytes.assign(placed.size, 0);
            const std::vector<unsigned char> &original = im.contents[placed.content];
            if (file->ReadData(bytes.data(), 0, static_cast<int64_t>(placed.size)) == static_cast<int>(placed.size) &&
                bytes == original) {
                counts.begins++;
                continue;
            }
        }
        misses[placed.format] += file == nullptr ? " missing"
                                                 : " " + std::to_string(size) + "/" + std::to_string(placed.size);
    }
    if (report)
        for (const auto &miss : misses)
            fprintf(stderr, "  not as placed, %s (carved/placed bytes):%s\n", miss.first.c_str(), miss.second.c_str());
    return counts;
}

// Carves the image once into results, as a user's deep recovery of it does.
void carve_image(const Image &im, const boost::shared_ptr<RVDisk> &disk, RVDirTreeList &results,
                 benchmark::State *state)
{
    if (im.kind == IMAGE_FAT32) {
        std::list<boost::shared_ptr<RVPartition>> parts = GetDiskPartitions(disk);
        if (parts.empty()) {
            if (state != nullptr)
                state->SkipWithError("the FAT32 volume is not found");
            return;
        }
        ScanDeepRecovery(results, *parts.front(), disk.get(), false);
    } else {
        RVPartition none;
        ScanDeepRecovery(results, none, disk.get(), true);
    }
}

void BM_DeepRecoveryWholeDisk(benchmark::State &state, int which)
{
    if (!ensure_image(state, which))
        return;
    const Image &im = image();
    boost::shared_ptr<RVDisk> disk = open_disk();
    if (!disk) {
        state.SkipWithError("the image does not open as a disk");
        return;
    }
    size_t found = 0;
    FoundCounts counts;
    const double rss_before = peak_rss_mib();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        RVDirTreeList results;
        carve_image(im, disk, results, &state);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        found = results.empty() ? 0 : results.back()->mFilMap.size();
        if (!results.empty())
            counts = count_found(*results.back(), im, found_reported[which]++ == 0);
        // The result lives on after a scan: freeing it is not the scan's time.
        results.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.size));
    const double mbps = seconds > 0 ? static_cast<double>(state.iterations() * im.size) / 1e6 / seconds : 0;
    state.counters["MB/s"] = mbps;
    // Speed relative to the plain read of the same image (which runs first).
    if (plain_read_mbps[which] > 0)
        state.counters["vs_read"] = mbps / plain_read_mbps[which];
    state.counters["files_placed"] = static_cast<double>(im.files.size());
    state.counters["files_exact"] = static_cast<double>(counts.exact);
    // Open-ended formats found at their place and beginning with the original.
    state.counters["files_begin"] = static_cast<double>(counts.begins);
    state.counters["tree_entries"] = static_cast<double>(found);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
    // What the peak grew by for each node of the result.
    if (found > 0)
        state.counters["rss_per_file_KiB"] = (peak_rss_mib() - rss_before) * 1024 / static_cast<double>(found);
}

// ---- Dump mode ----

std::string dump_log;

void keep_log_line(const std::string &text, int level)
{
    dump_log += "log " + std::to_string(level) + " " + text;
    if (text.empty() || text.back() != '\n')
        dump_log += "\n";
}

// FNV-1a of the file's bytes as its blocks give them.
uint64_t content_hash(RVFileDescriptor &file)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    std::vector<unsigned char> buffer(kMiB);
    const int64_t size = static_cast<int64_t>(file.GetSize());
    for (int64_t at = 0; at < size;) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - at);
        const int got = file.ReadData(buffer.data(), at, n);
        if (got <= 0)
            return hash ^ static_cast<uint64_t>(at); // where the read stopped
        for (int i = 0; i < got; i++)
            hash = (hash ^ buffer[static_cast<size_t>(i)]) * 0x100000001B3ull;
        at += got;
    }
    return hash;
}

void dump_tree(std::ostream &out, RVDirTree &tree)
{
    out << "tree " << tree.mName << " nodes " << tree.mFilMap.size() << "\n";
    for (const auto &entry : tree.mFilMap) {
        RVFileDescriptor &file = *entry.second;
        out << "node " << file.ID << " parent " << file.ParentID << " dir " << file.IsDirectory << " name "
            << file.Name << " size " << file.Size << " blocks_size " << file.GetSize() << " mtime "
            << file.ModifyTime << " ctime " << file.CreateTime << " selected " << file.Selected << " deleted "
            << file.IsDeleted << " corrupted " << file.Corrupted << " path " << file.TreePath.str() << "\n";
        for (const auto &block : file.DataBlocks)
            out << "  block " << block->ToString() << "\n";
        if (!file.IsDirectory)
            out << "  hash " << std::hex << content_hash(file) << std::dec << "\n";
    }
}

// Carves each case whose benchmark name filter matches once and writes its
// log and result to dir/<name>.dump. 0 when every one was written.
int dump_cases(const std::string &dir, const std::string &filter)
{
    const char *logs_value = getenv("RV_BENCH_DUMP_LOGS");
    const bool logs = logs_value == nullptr || strcmp(logs_value, "0") != 0;
    int failed = 0;
    const std::regex wanted(filter.empty() ? std::string(".") : filter);
    for (size_t which = 0; which < cases().size(); which++) {
        const Case &c = cases()[which];
        if (!std::regex_search("BM_DeepRecoveryWholeDisk/" + c.name, wanted))
            continue;
        std::string why;
        if (!ensure_image(static_cast<int>(which), &why)) {
            fprintf(stderr, "%s: no image%s%s\n", c.name.c_str(), why.empty() ? "" : ": ", why.c_str());
            failed = 1;
            continue;
        }
        boost::shared_ptr<RVDisk> disk = open_disk();
        if (!disk) {
            fprintf(stderr, "%s: the image does not open as a disk\n", c.name.c_str());
            failed = 1;
            continue;
        }
        dump_log.clear();
        RVDirTreeList results;
        if (logs) {
            log_level = 0;
            DebugLogHook old = SetDebugLogHook(keep_log_line);
            carve_image(image(), disk, results, nullptr);
            SetDebugLogHook(old);
            log_level = 1;
        } else {
            carve_image(image(), disk, results, nullptr);
        }
        std::ostringstream out;
        out << dump_log << "trees " << results.size() << "\n";
        for (const auto &tree : results)
            dump_tree(out, *tree);
        const std::string path = dir + "/" + c.name + ".dump";
        FILE *f = fopen(path.c_str(), "w");
        const std::string text = out.str();
        if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) {
            perror(path.c_str());
            failed = 1;
        }
        if (f != nullptr)
            fclose(f);
        fprintf(stderr, "%s: %s\n", c.name.c_str(), path.c_str());
    }
    return failed;
}

// The images of the run: the four fixed kinds, the random sizes, and in
// dump mode the image files listed.
void make_cases()
{
    const char *const names[] = {"mixed", "small", "large", "fat32"};
    for (int kind = IMAGE_MIXED; kind <= IMAGE_FAT32; kind++)
        cases().push_back({kind, 0, names[kind], std::string()});
    const char *gib = getenv("RV_BENCH_RANDOM_GIB");
    std::stringstream sizes(gib != nullptr && *gib ? gib : "4");
    for (std::string item; std::getline(sizes, item, ',');)
        if (atoi(item.c_str()) > 0)
            cases().push_back({IMAGE_RANDOM, static_cast<uint64_t>(atoi(item.c_str())) * kGiB,
                               "random" + std::to_string(atoi(item.c_str())) + "g", std::string()});
    const char *files = getenv("RV_BENCH_DUMP_IMAGES");
    std::stringstream paths(files != nullptr ? files : "");
    for (std::string path; std::getline(paths, path, ':');)
        if (!path.empty()) {
            const size_t slash = path.find_last_of('/');
            cases().push_back({IMAGE_FILE, 0, "file_" + path.substr(slash == std::string::npos ? 0 : slash + 1),
                               path});
        }
}

} // namespace

int main(int argc, char **argv)
{
    log_level = 1;
    make_cases();
    const char *dump = getenv("RV_BENCH_DUMP");
    if (dump != nullptr && *dump) {
        std::string filter;
        for (int i = 1; i < argc; i++)
            if (strncmp(argv[i], "--benchmark_filter=", 19) == 0)
                filter = argv[i] + 19;
        const int status = dump_cases(dump, filter);
        remove_image();
        return status;
    }
    // More carves per image (RV_BENCH_CARVES) give a profile of the carve
    // rather than of making the image.
    const char *carves = getenv("RV_BENCH_CARVES");
    const int carve_iterations = carves != nullptr && atoi(carves) > 0 ? atoi(carves) : 3;
    // The plain read of each image runs just before its carve.
    for (size_t which = 0; which < cases().size(); which++) {
        const std::string &name = cases()[which].name;
        if (cases()[which].kind == IMAGE_FILE)
            continue;
        const int index = static_cast<int>(which);
        benchmark::RegisterBenchmark(("BM_PlainSequentialRead/" + name).c_str(), BM_PlainSequentialRead, index)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_DeepRecoveryWholeDisk/" + name).c_str(), BM_DeepRecoveryWholeDisk, index)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(carve_iterations)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove_image();
    return 0;
}
