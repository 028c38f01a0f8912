// Writes the seed inputs of every fuzz target below OUTDIR (one folder per
// target), made with the tools the tests use: mkfs.vfat and mtools, mkntfs
// and libntfs-3g, mkfs.exfat, sfdisk, sgdisk, ewfacquire, cjpeg, zip,
// ghostscript, gsf, ImageMagick, ffmpeg and tar. A tool that is missing
// leaves its seeds out; the byte-built ones are always written.
//   make_seeds OUTDIR
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "disklayer/image/part_record.h"
#include "disklayer/partition/part_table_types.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/core_support.h"
#include "tests/support/exfat_image_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/ntfs_edit_support.h"
#include "tests/support/ntfs_support.h"
#include "tests/support/platform_support.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using rvfuzz::Bytes;

namespace {

std::string gOut;
int gWritten = 0;

void seed(const std::string &target, const std::string &name, const Bytes &bytes)
{
    if (bytes.empty())
        return;
    fs::create_directories(gOut + "/" + target);
    rvtest::write_file(gOut + "/" + target + "/" + name, bytes);
    gWritten++;
}

// A partition input (fuzz_partition.cpp, fuzz_listing.cpp): the kind byte,
// then the volume as a sparse input; boot-sector rebuild seeds also with
// the boot sector gone. The faults are marked as the disk's.
void kind_seeds(const std::vector<std::string> &targets, const std::string &name, uint8_t kind, const Bytes &volume,
                const rvfuzz::Faults &bad = {})
{
    Bytes input = {kind};
    const Bytes sparse = rvfuzz::encode_sparse(volume, bad);
    input.insert(input.end(), sparse.begin(), sparse.end());
    for (const std::string &target : targets) {
        seed(target, name, input);
        if (target == "boot_rebuild" && volume.size() >= 512) {
            Bytes wiped = volume;
            std::fill(wiped.begin(), wiped.begin() + 512, 0);
            Bytes gone = {kind};
            const Bytes sparseGone = rvfuzz::encode_sparse(wiped, bad);
            gone.insert(gone.end(), sparseGone.begin(), sparseGone.end());
            seed(target, name + "-boot-gone", gone);
        }
    }
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

uint64_t le_at(const Bytes &b, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return v;
}

void put_le_at(Bytes &b, size_t at, int bytes, uint64_t v)
{
    for (int i = 0; i < bytes; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 512-byte sector that holds the first bytes of needle at or after
// byte from; none when they are nowhere.
std::set<uint64_t> sector_holding(const Bytes &volume, const Bytes &needle, uint64_t from = 0)
{
    const auto at = std::search(volume.begin() + static_cast<long>(std::min<uint64_t>(from, volume.size())),
                                volume.end(), needle.begin(), needle.end());
    if (at == volume.end())
        return {};
    return {static_cast<uint64_t>(at - volume.begin()) / 512};
}

std::set<uint64_t> joined(std::set<uint64_t> a, const std::set<uint64_t> &b)
{
    a.insert(b.begin(), b.end());
    return a;
}

std::set<uint64_t> shifted(const std::set<uint64_t> &sectors, uint64_t by)
{
    std::set<uint64_t> out;
    for (uint64_t s : sectors)
        out.insert(s + by);
    return out;
}

rvfuzz::Faults shifted(const rvfuzz::Faults &faults, uint64_t by)
{
    rvfuzz::Faults out;
    out.failing = shifted(faults.failing, by);
    out.flaky = shifted(faults.flaky, by);
    out.gone = faults.gone == rvfuzz::kNoSector ? faults.gone : faults.gone + by;
    return out;
}

rvfuzz::Faults failing(const std::set<uint64_t> &sectors)
{
    rvfuzz::Faults out;
    out.failing = sectors;
    return out;
}

// Kinds of faults of a volume's seeds: each set of sectors as failing ones;
// the data sectors (the kind named data) as flaky ones too, and the first
// of them as the place where the device goes.
using FaultKinds = std::vector<std::pair<std::string, rvfuzz::Faults>>;
FaultKinds fault_kinds(std::vector<std::pair<std::string, std::set<uint64_t>>> sets, const std::string &data)
{
    FaultKinds out;
    for (const auto &[what, sectors] : sets) {
        if (sectors.empty())
            continue;
        out.push_back({"bad-" + what, failing(sectors)});
        if (what != data)
            continue;
        rvfuzz::Faults flaky, gone;
        flaky.flaky = sectors;
        gone.gone = *sectors.begin();
        out.push_back({"flaky-" + what, flaky});
        out.push_back({"gone-at-" + what, gone});
    }
    return out;
}

// Sectors of the FAT seed volumes (fat_seeds) that a failing disk loses,
// by what they hold: the first sector of the first FAT, the folder cluster
// that lists REPORT.TXT, and a sector of data each of the live KEEP.BIN
// (its second) and of the deleted GONE.BIN (its first); the data sectors
// flaky, and the device gone at the first (fault_kinds). A kind whose
// sectors are not found is left out.
FaultKinds fat_failing_sectors(const Bytes &volume)
{
    if (volume.size() < 512)
        return {};
    const Bytes keep = rvtest::pattern_bytes(5000, 3), gone = rvtest::pattern_bytes(9000, 4);
    return fault_kinds({{"fat", {le_at(volume, 14, 2)}},
                        {"folder", sector_holding(volume, text("REPORT  TXT"))},
                        {"data", joined(sector_holding(volume, Bytes(keep.begin() + 512, keep.begin() + 576)),
                                        sector_holding(volume, Bytes(gone.begin(), gone.begin() + 64)))}},
                       "data");
}

Bytes file_or_empty(const std::string &path)
{
    return fs::exists(path) ? rvtest::read_file(path) : Bytes();
}

// A seed made by a tool holds what its name promises: a tool that ran but
// wrote nothing (sgdisk -q on a blank file) leaves a seed that never reaches
// the parser it is named after, so make_seeds stops here, loudly.
void expect_signature(const std::string &what, const Bytes &bytes, uint64_t at, const std::string &signature)
{
    if (at <= bytes.size() && bytes.size() - at >= signature.size() &&
        memcmp(bytes.data() + at, signature.data(), signature.size()) == 0)
        return;
    std::string hex;
    for (unsigned char c : signature) {
        char byte[4];
        snprintf(byte, sizeof byte, " %02X", c);
        hex += byte;
    }
    fprintf(stderr, "make_seeds: %s holds no%s at byte %llu: its tool wrote nothing there\n", what.c_str(),
            hex.c_str(), static_cast<unsigned long long>(at));
    exit(1);
}

const std::string kBootSignature("\x55\xAA", 2);
const std::string kGptSignature = "EFI PART";

const char kSid[] = "S-1-5-21-1004";

Bytes v2_index(const std::string &path, uint64_t size)
{
    const uint32_t count = static_cast<uint32_t>(path.size() + 1);
    Bytes r(28 + 2 * count, 0);
    r[0] = 2;
    for (int i = 0; i < 8; i++)
        r[8 + i] = static_cast<uint8_t>(size >> (8 * i));
    r[24] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < path.size(); i++)
        r[28 + 2 * i] = static_cast<uint8_t>(path[i]);
    return r;
}

// A RAR 4 archive of one stored file: marker, archive header, file header
// and its data.
Bytes rar_of(const std::string &name, const Bytes &data)
{
    Bytes r = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    const Bytes main = {0x00, 0x00, 0x73, 0x00, 0x00, 0x0D, 0x00, 0, 0, 0, 0, 0, 0};
    r.insert(r.end(), main.begin(), main.end());
    Bytes head = {0x00, 0x00, 0x74, 0x00, 0x80};
    const uint16_t size = static_cast<uint16_t>(32 + name.size());
    head.push_back(size & 0xFF);
    head.push_back(size >> 8);
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            head.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put32(static_cast<uint32_t>(data.size()));
    put32(static_cast<uint32_t>(data.size()));
    head.push_back(2);
    put32(0);
    put32(0x50A00000);
    head.push_back(20);
    head.push_back(0x30);
    head.push_back(static_cast<uint8_t>(name.size()));
    head.push_back(0);
    put32(0x20);
    head.insert(head.end(), name.begin(), name.end());
    r.insert(r.end(), head.begin(), head.end());
    r.insert(r.end(), data.begin(), data.end());
    const Bytes end = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
    r.insert(r.end(), end.begin(), end.end());
    return r;
}

void preview_seeds(const std::string &work)
{
    seed("preview_text", "utf8", text("恢复的文件\nplain text line\r\nend\n"));
    seed("preview_text", "gbk", Bytes{0xBB, 0xD6, 0xB8, 0xB4, '\n', 'a', 'b', 'c', '\n'});
    seed("preview_pdf", "bytes",
         text("%PDF-1.4\n1 0 obj\n<< /Length 44 >>\nstream\nBT /F1 12 Tf 72 712 Td (Hello preview) Tj ET\n"
              "endstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"));
    rvtest::write_file(work + "/note.txt", text("a note for the archive\n"));
    rvtest::write_file(work + "/page.ps", text("%!PS\n/Helvetica findfont 12 scalefont setfont\n"
                                               "72 700 moveto (Preview of a page) show showpage\n"));
    if (rvtest::have_tool("gs") &&
        rvtest::run("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + work + "/page.pdf " + work +
                    "/page.ps >/dev/null 2>&1") == 0) {
        const Bytes pdf = file_or_empty(work + "/page.pdf");
        expect_signature("preview_pdf/gs", pdf, 0, "%PDF-");
        seed("preview_pdf", "gs", pdf);
    }
    if (rvtest::have_tool("zip") &&
        rvtest::run("cd " + work + " && zip -q notes.zip note.txt page.ps >/dev/null 2>&1") == 0) {
        const Bytes zip = file_or_empty(work + "/notes.zip");
        expect_signature("preview_zip/zip", zip, 0, "PK\x03\x04");
        seed("preview_zip", "zip", zip);
        seed("deep_recovery", "zip", zip);
    }
    seed("preview_rar", "stored", rar_of("note.txt", text("a note for the archive\n")));
}

// Random bytes with headers planted at block starts: a picture, a PDF that
// ends far after the next header, blocks that begin like PCX headers and a
// ZIP's local header; the two prefix bytes choose block size, log and holes.
void two_way_seeds(const Bytes &jpeg)
{
    Bytes disk = rvtest::pattern_bytes(192 * 1024, 11);
    const std::string pdf = "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n%%EOF\n";
    std::copy(pdf.begin(), pdf.end(), disk.begin() + 1024);
    for (size_t at : {8192u, 40960u, 41472u})
        for (uint8_t b : {0x0A, 0x02, 0x07, 0x00})
            disk[at++] = b;
    const Bytes zip = {'P', 'K', 3, 4, 20, 0, 0, 0, 0, 0};
    std::copy(zip.begin(), zip.end(), disk.begin() + 131072);
    if (!jpeg.empty())
        std::copy(jpeg.begin(), jpeg.end(), disk.begin() + 65536);
    const struct {
        const char *name;
        uint8_t mode, holes;
    } variants[] = {{"b512", 0, 0}, {"b4096-holes", 2, 0x13}, {"b1024-log-holes", 0x81, 0x0A}};
    for (const auto &v : variants) {
        Bytes input = {v.mode, v.holes};
        input.insert(input.end(), disk.begin(), disk.end());
        seed("carve_two_way", v.name, input);
    }
}

// An OLE SummaryInformation property set: one section of two properties,
// the title and the application name, both VT_LPSTR.
Bytes summary_information()
{
    Bytes p(48, 0);
    p[0] = 0xFE;
    p[1] = 0xFF;
    p[24] = 1;   // one section
    p[44] = 48;  // at 48
    const std::string title = "Quarterly report", application = "Microsoft Office Word";
    Bytes section(8 + 16, 0);
    put_le_at(section, 4, 4, 2);
    auto value = [&](const std::string &text) {
        Bytes v(8, 0);
        put_le_at(v, 0, 4, 30); // VT_LPSTR
        put_le_at(v, 4, 4, static_cast<uint32_t>(text.size() + 1));
        v.insert(v.end(), text.begin(), text.end());
        v.resize((v.size() + 1 + 3) / 4 * 4, 0);
        return v;
    };
    const Bytes first = value(title), second = value(application);
    put_le_at(section, 8, 4, 2); // the title
    put_le_at(section, 12, 4, static_cast<uint32_t>(section.size()));
    put_le_at(section, 16, 4, 18); // the application
    put_le_at(section, 20, 4, static_cast<uint32_t>(section.size() + first.size()));
    section.insert(section.end(), first.begin(), first.end());
    section.insert(section.end(), second.begin(), second.end());
    put_le_at(section, 0, 4, static_cast<uint32_t>(section.size()));
    p.insert(p.end(), section.begin(), section.end());
    return p;
}

// A PE executable: DOS header, "PE" header of an i386 image with one
// section of 512 bytes behind the headers.
Bytes pe_executable()
{
    Bytes b(1024, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put_le_at(b, 2, 2, 0x90);
    put_le_at(b, 4, 2, 3);
    put_le_at(b, 60, 4, 0x80);
    const size_t pe = 0x80;
    b[pe] = 'P';
    b[pe + 1] = 'E';
    put_le_at(b, pe + 4, 2, 0x14C); // i386
    put_le_at(b, pe + 6, 2, 1);     // one section
    put_le_at(b, pe + 20, 2, 0xE0); // optional header
    put_le_at(b, pe + 22, 2, 0x0102);
    put_le_at(b, pe + 24, 2, 0x10B);
    const size_t section = pe + 24 + 0xE0;
    std::copy_n(".text", 5, b.begin() + static_cast<long>(section));
    put_le_at(b, section + 16, 4, 512); // raw size
    put_le_at(b, section + 20, 4, 512); // raw offset
    for (size_t i = 512; i < 1024; i++)
        b[i] = static_cast<uint8_t>(0x90 + i % 7);
    return b;
}

// An InDesign document of two 4096-byte pages: its GUID, "DOCUMENT" and the
// number of its last page.
Bytes indesign_document()
{
    Bytes b(8192, 0);
    const uint8_t guid[16] = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5,
                              0xBD, 0x31, 0xEF, 0xE7, 0xFE, 0x74, 0xB7, 0x1D};
    std::copy(guid, guid + 16, b.begin());
    std::copy_n("DOCUMENT", 8, b.begin() + 16);
    put_le_at(b, 280, 4, 1);
    for (size_t i = 4096; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(i * 13);
    return b;
}

// A file a tool makes: its command ({out} the file, {note} a text file,
// {work} the scratch folder) and the signature it must hold.
struct ToolFile {
    const char *name, *tool, *command;
    uint64_t signatureAt;
    std::string signature;
};

// The file m's tool made, empty when the tool is missing; make_seeds stops
// when it holds no signature.
Bytes made_by_tool(const ToolFile &m, const std::string &work, const std::string &note)
{
    if (!rvtest::have_tool(m.tool))
        return Bytes();
    const std::string out = work + "/" + m.name;
    std::string command = m.command;
    for (const auto &[key, value] :
         {std::pair<std::string, std::string>{"{out}", out}, {"{note}", note}, {"{work}", work}})
        for (size_t at; (at = command.find(key)) != std::string::npos;)
            command.replace(at, key.size(), value);
    rvtest::run(command + " >/dev/null 2>&1");
    const Bytes file = file_or_empty(out);
    expect_signature(std::string("deep_recovery/") + m.name, file, m.signatureAt, m.signature);
    return file;
}

// A deep recovery seed: the file on a small disk, 4096 bytes in, with 8 KiB
// and more behind it.
void place_for_carving(const std::string &name, const Bytes &file)
{
    if (file.empty() || file.size() > 900 * 1024)
        return;
    Bytes disk(4096, 0);
    disk.insert(disk.end(), file.begin(), file.end());
    disk.resize((disk.size() + 8192 + 511) / 512 * 512, 0);
    seed("deep_recovery", name, disk);
}

// A BMP picture (its length in its header) of 37 sectors on a small disk,
// a sector in its middle failing, flaky, or where the device goes: the
// carved picture is whole in length, that sector zeros, and told.
void bad_sector_inside_bmp(const std::string &work, const std::string &note)
{
    const ToolFile maker = {"photo.bmp", "convert", "convert -size 96x64 gradient:red-blue -type truecolor {out}", 0,
                            "BM"};
    const Bytes bmp = made_by_tool(maker, work, note);
    if (bmp.size() < 8192)
        return;
    Bytes disk(4096, 0);
    disk.insert(disk.end(), bmp.begin(), bmp.end());
    disk.resize((disk.size() + 8192 + 511) / 512 * 512, 0);
    const uint64_t middle = (4096 + bmp.size() / 2) / 512;
    rvfuzz::Faults bad, flaky, gone;
    bad.failing = {middle};
    flaky.flaky = {middle};
    gone.gone = middle;
    seed("deep_recovery", "bmp-bad-sector-inside", rvfuzz::encode_sparse(disk, bad));
    seed("deep_recovery", "bmp-flaky-sector-inside", rvfuzz::encode_sparse(disk, flaky));
    seed("deep_recovery", "bmp-device-gone-inside", rvfuzz::encode_sparse(disk, gone));
}

// Files of the formats whose checks want their own signatures, each on a
// small disk at a sector boundary: OLE (gsf; one of them a Word document
// with its SummaryInformation), PSD, TIFF, GIF and BMP (ImageMagick), MKV,
// AVI, ASF and FLV (ffmpeg), TAR, PostScript (Ghostscript), and a RAR, a PE
// executable and an InDesign document built byte by byte.
void format_seeds(const std::string &work)
{
    // page.ps is the preview seeds' page.
    const std::string note = work + "/letter.txt";
    rvtest::write_file(note, rvtest::pattern_bytes(3000, 21));
    // The streams of the Word document are named after their files.
    const std::string words = work + "/words";
    fs::create_directories(words);
    rvtest::write_file(words + "/WordDocument", rvtest::pattern_bytes(5000, 22));
    rvtest::write_file(words + "/\005SummaryInformation", summary_information());
    const ToolFile makers[] = {
        {"ole.doc", "gsf", "gsf createole {out} {note}", 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"},
        {"word.doc", "gsf", "cd {work}/words && gsf createole {out} WordDocument \"$(printf '\\005')SummaryInformation\"", 0,
         "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"},
        {"pic.psd", "convert", "convert -size 24x16 gradient:red-blue {out}", 0, "8BPS"},
        {"pic.tif", "convert", "convert -size 24x16 gradient:red-blue {out}", 0, std::string("II*\0", 4)},
        {"pic.gif", "convert", "convert -size 24x16 gradient:red-blue {out}", 0, "GIF8"},
        {"pic.bmp", "convert", "convert -size 24x16 gradient:red-blue {out}", 0, "BM"},
        {"clip.asf", "ffmpeg", "ffmpeg -v quiet -f lavfi -i testsrc=duration=0.4:size=32x24:rate=5 -c:v wmv2 {out}", 0,
         "\x30\x26\xB2\x75"},
        {"clip.flv", "ffmpeg", "ffmpeg -v quiet -f lavfi -i testsrc=duration=0.4:size=32x24:rate=5 -c:v flv1 {out}", 0,
         "FLV"},
        {"clip.mkv", "ffmpeg", "ffmpeg -v quiet -f lavfi -i testsrc=duration=0.4:size=32x24:rate=5 -c:v mpeg4 {out}", 0,
         "\x1A\x45\xDF\xA3"},
        {"clip.avi", "ffmpeg", "ffmpeg -v quiet -f lavfi -i testsrc=duration=0.4:size=32x24:rate=5 -c:v mjpeg {out}", 8,
         "AVI "},
        {"letter.tar", "tar", "cd {work} && tar cf {out} letter.txt", 257, "ustar"},
        {"doc.ps", "gs", "gs -q -dNOPAUSE -dBATCH -sDEVICE=ps2write -sOutputFile={out} {work}/page.ps", 0, "%!PS"},
    };
    for (const ToolFile &m : makers)
        place_for_carving(m.name, made_by_tool(m, work, note));
    bad_sector_inside_bmp(work, note);
    place_for_carving("letter.rar", rar_of("letter.txt", rvtest::pattern_bytes(3000, 21)));
    place_for_carving("tool.exe", pe_executable());
    place_for_carving("layout.indd", indesign_document());
}

Bytes concat_bytes(Bytes head, const Bytes &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The tags that may trail MPEG audio frames, built byte by byte: an APEv2
// tag (header, one item, footer), a Lyrics3 v2 block and an ID3v1 tag.
Bytes trailing_audio_tags()
{
    const std::string key = "Title", value = "Seed";
    Bytes item(8, 0);
    put_le_at(item, 0, 4, value.size());
    item.insert(item.end(), key.begin(), key.end());
    item.push_back(0);
    item.insert(item.end(), value.begin(), value.end());
    auto ape = [&](bool header) {
        Bytes b = text("APETAGEX");
        b.resize(32, 0);
        put_le_at(b, 8, 4, 2000);
        put_le_at(b, 12, 4, item.size() + 32); // items and footer
        put_le_at(b, 16, 4, 1);
        put_le_at(b, 20, 4, header ? 0xA0000000u : 0x80000000u);
        return b;
    };
    Bytes tags = concat_bytes(concat_bytes(ape(true), item), ape(false));
    // Fields of a name, a five-digit length and the text; then the length
    // of it all in six digits.
    const std::string lyrics = "LYRICSBEGIN" "IND00002" "11" "LYR00011" "[00:01]Seed";
    std::string size = std::to_string(lyrics.size());
    size.insert(0, 6 - size.size(), '0');
    tags = concat_bytes(tags, text(lyrics + size + "LYRICS200"));
    Bytes id3v1 = text("TAG" "Seed");
    id3v1.resize(128, 0);
    id3v1[127] = 12;
    return concat_bytes(tags, id3v1);
}

// Media the carver follows by their own structure, each placed as the
// format seeds are: MPEG audio (MPEG-1 Layer III behind an ID3v2 tag and
// with an ID3v1 tag, MPEG-2 Layer III alone and with the other trailing
// tags), MP4, 3GP and QuickTime files (one of them without its ftyp atom:
// a movie header first), PNG, MNG and JNG pictures, MPEG-1 and DVD program
// streams and an MPEG-2 video stream, their end codes added.
void media_seeds(const std::string &work)
{
    const char *const clip = "ffmpeg -v quiet -f lavfi -i testsrc=duration=0.2:size=32x24:rate=25";
    // A frame chain is taken for MPEG audio when it runs on past 2047 bytes.
    const char *const tone = "ffmpeg -v quiet -f lavfi -i sine=frequency=440:duration=1.5";
    const std::string commands[] = {
        std::string(clip) + " -c:v mpeg4 {out}",
        std::string(clip) + " -c:v mpeg4 -movflags +faststart {out}",
        std::string(clip) + " -c:v mpeg1video -f mpeg {out}",
        std::string(clip) + " -c:v mpeg2video -f vob {out}",
        std::string(clip) + " -c:v mpeg2video -f mpeg2video {out}",
        std::string(tone) + " -c:a libmp3lame -b:a 32k -metadata title=Seed -write_id3v1 1 {out}",
        std::string(tone) + ":sample_rate=22050 -c:a libmp3lame -b:a 16k -id3v2_version 0 -write_xing 0 {out}"};
    const ToolFile makers[] = {
        {"clip.mp4", "ffmpeg", commands[0].c_str(), 4, "ftypisom"},
        {"clip.3gp", "ffmpeg", commands[0].c_str(), 4, "ftyp3gp"},
        {"clip.mov", "ffmpeg", commands[1].c_str(), 4, "ftypqt"},
        {"clip.mpg", "ffmpeg", commands[2].c_str(), 0, std::string("\0\0\1\xBA", 4)},
        {"clip.vob", "ffmpeg", commands[3].c_str(), 0, std::string("\0\0\1\xBA", 4)},
        {"clip.m2v", "ffmpeg", commands[4].c_str(), 0, std::string("\0\0\1\xB3", 4)},
        {"tone.mp3", "ffmpeg", commands[5].c_str(), 0, "ID3"},
        {"tone-22k.mp3", "ffmpeg", commands[6].c_str(), 0, "\xFF"},
        {"pic.png", "convert", "convert -size 24x16 gradient:red-blue {out}", 0, "\x89PNG"},
        {"pic.mng", "convert", "convert -size 24x16 gradient:red-blue {out}", 0, "\x8AMNG"},
        {"pic.jng", "convert", "convert -size 24x16 gradient:red-blue {out}", 0, "\x8BJNG"},
    };
    const std::string note = work + "/letter.txt";
    for (const ToolFile &m : makers) {
        const Bytes file = made_by_tool(m, work, note);
        place_for_carving(m.name, file);
        if (file.empty())
            continue;
        const std::string name = m.name;
        if (name == "clip.mov" && file.size() > 8 && file[0] == 0 && file[1] == 0 && file[2] == 0) {
            // The ftyp atom's size is big-endian, at most 255 here.
            const size_t ftyp = file[3];
            place_for_carving("clip-moov-first.mov", Bytes(file.begin() + static_cast<long>(ftyp), file.end()));
        } else if (name == "clip.mpg" || name == "clip.vob") {
            // A program end behind the last pack's padding.
            place_for_carving(name + "-end", concat_bytes(file, Bytes{0, 0, 1, 0xB9}));
        } else if (name == "clip.m2v") {
            place_for_carving("clip-end.m2v", concat_bytes(file, Bytes{0, 0, 1, 0xB7, 0, 0, 1, 0xB9}));
        } else if (name == "tone-22k.mp3") {
            place_for_carving("tone-22k-tags.mp3", concat_bytes(file, trailing_audio_tags()));
        }
    }
}

void carving_seeds()
{
    const Bytes jpeg = coretest::make_jpeg(64, 48, 3);
    if (!jpeg.empty()) {
        Bytes disk(64 * 1024, 0);
        std::copy(jpeg.begin(), jpeg.end(), disk.begin() + 4096);
        seed("deep_recovery", "jpeg", disk);
        // Its second sector unreadable.
        if (jpeg.size() > 1024) {
            seed("deep_recovery", "jpeg-bad-sector", rvfuzz::encode_sparse(disk, {4096 / 512 + 1}));
            rvfuzz::Faults flaky;
            flaky.flaky = {4096 / 512 + 1};
            seed("deep_recovery", "jpeg-flaky-sector", rvfuzz::encode_sparse(disk, flaky));
        }
    }
    seed("deep_recovery", "pdf",
         text("%PDF-1.4\n1 0 obj\n<< >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"));
    two_way_seeds(jpeg);
}

// A FAT16 volume of 512-byte clusters built byte by byte, whose root lists
// a deleted picture P.JPG at cluster 4 (its first two clusters there, a
// live file at 6) and a deleted X.BIN at 7 holding another picture's start:
// the picture's guessed rest (from 7 on) runs over X.BIN, and the
// picture's own check decides where the guess ends.
Bytes contested_guess_volume()
{
    const Bytes jpeg = coretest::make_jpeg(160, 120, 7);
    if (jpeg.size() < 2048)
        return Bytes();
    fatimg::VolumeBuilder b(false, 64);
    b.put(4, Bytes(jpeg.begin(), jpeg.begin() + 1024));
    b.put(6, rvtest::pattern_bytes(512, 30));
    b.chain({6});
    b.put(7, Bytes(jpeg.begin(), jpeg.begin() + 512));
    b.put(0, fatimg::concat({fatimg::deleted(fatimg::short_entry("P       JPG", 0x20, 4, static_cast<uint32_t>(jpeg.size()))),
                             fatimg::short_entry("LIVE    BIN", 0x20, 6, 512),
                             fatimg::deleted(fatimg::short_entry("X       BIN", 0x20, 7, 512))}));
    return b.image();
}

// A FAT16 volume of 512-byte clusters (mkfs.vfat, mtools) whose deleted
// D.BIN lay in the hole a deleted file left and behind the live L.BIN
// (clusters 2, 5-6 around 3-4): its rest is guessed over the clusters its
// FAT marks free, which only a reader of the FAT sees are not L.BIN's.
// Empty when the tools are missing or lay it out otherwise.
Bytes fragment_around_live_volume(const std::string &work)
{
    const std::string path = work + "/fat16-fragments.img";
    const fatimg::Image image = fatimg::make_image(path, 4, 16, "-s 1");
    if (!image.ok || fatimg::put_file(image, "/A.BIN", rvtest::pattern_bytes(512, 70)) != 0 ||
        fatimg::put_file(image, "/L.BIN", rvtest::pattern_bytes(1024, 71)) != 0 || fatimg::mdel(image, "/A.BIN") != 0 ||
        fatimg::put_file(image, "/D.BIN", rvtest::pattern_bytes(1536, 72)) != 0)
        return Bytes();
    const bool around = fatimg::mtools_output(image, "mshowfat", "::/D.BIN").find("<2> <5-6>") != std::string::npos;
    if (!around || fatimg::mdel(image, "/D.BIN") != 0)
        return Bytes();
    return rvtest::read_file(path);
}

void fat_seeds(const std::string &work)
{
    if (!fatimg::missing_tool().empty())
        return;
    struct Kind {
        int bits;
        unsigned mib;
        uint8_t pick; // first input byte: FAT12, FAT16, FAT32
    } kinds[] = {{12, 2, 0}, {16, 4, 1}, {32, 34, 2}};
    for (const Kind &k : kinds) {
        const std::string path = work + "/fat" + std::to_string(k.bits) + ".img";
        const fatimg::Image image = fatimg::make_image(path, k.mib, k.bits, k.bits == 12 ? "" : "-s 1");
        if (!image.ok)
            continue;
        bool ok = fatimg::mmd(image, "/DOCS") == 0 &&
                  fatimg::put_file(image, "/DOCS/REPORT.TXT", rvtest::pattern_bytes(3000, 1)) == 0 &&
                  fatimg::put_file(image, "/DOCS/a long file name.txt", rvtest::pattern_bytes(700, 2)) == 0 &&
                  fatimg::put_file(image, "/KEEP.BIN", rvtest::pattern_bytes(5000, 3)) == 0 &&
                  fatimg::put_file(image, "/GONE.BIN", rvtest::pattern_bytes(9000, 4)) == 0 &&
                  fatimg::mmd(image, "/RECYCLER") == 0 && fatimg::mmd(image, std::string("/RECYCLER/") + kSid) == 0 &&
                  fatimg::put_file(image, std::string("/RECYCLER/") + kSid + "/$RABCDEF.TXT",
                                   rvtest::pattern_bytes(1200, 5)) == 0 &&
                  fatimg::put_file(image, std::string("/RECYCLER/") + kSid + "/$IABCDEF.TXT",
                                   v2_index("C:\\Users\\me\\old notes.txt", 1200)) == 0 &&
                  fatimg::mdel(image, "/GONE.BIN") == 0 && fatimg::mdel(image, "/DOCS/a long file name.txt") == 0 &&
                  // An emptied recycle folder: what the FAT restore looks for.
                  fatimg::mdel(image, std::string("/RECYCLER/") + kSid + "/$RABCDEF.TXT") == 0 &&
                  fatimg::mdel(image, std::string("/RECYCLER/") + kSid + "/$IABCDEF.TXT") == 0;
        if (!ok)
            continue;
        const Bytes volume = rvtest::read_file(path);
        const std::string name = "fat" + std::to_string(k.bits);
        expect_signature(name, volume, 510, kBootSignature);
        expect_signature(name, volume, k.bits == 32 ? 82 : 54, "FAT" + std::to_string(k.bits));
        Bytes input = {k.pick};
        const Bytes sparse = rvfuzz::encode_sparse(volume);
        input.insert(input.end(), sparse.begin(), sparse.end());
        for (const char *target : {"fat_undelete", "fat_recycle", "fat_unformat"})
            seed(target, "fat" + std::to_string(k.bits), input);
        // The deep pass carves every free sector: the FAT32 volume is too
        // large for a short run.
        std::vector<std::string> kindTargets = {"listing", "boot_rebuild"};
        if (k.bits != 32)
            kindTargets.push_back("deep_partition");
        kind_seeds(kindTargets, "fat" + std::to_string(k.bits), k.pick, rvtest::read_file(path));
        for (const auto &[what, bad] : fat_failing_sectors(volume)) {
            Bytes marked_input = {k.pick};
            const Bytes marked = rvfuzz::encode_sparse(volume, bad);
            marked_input.insert(marked_input.end(), marked.begin(), marked.end());
            for (const char *target : {"fat_undelete", "fat_recycle", "fat_unformat"})
                seed(target, name + "-" + what, marked_input);
            kind_seeds(kindTargets, name + "-" + what, k.pick, volume, bad);
        }
    }
    const Bytes fragments = fragment_around_live_volume(work);
    if (!fragments.empty()) {
        // Its first FAT sector unreadable: the second FAT gives it.
        const rvfuzz::Faults bad = failing({le_at(fragments, 14, 2)});
        const Bytes marked = rvfuzz::encode_sparse(fragments, bad);
        Bytes input = {1}; // FAT16
        input.insert(input.end(), marked.begin(), marked.end());
        for (const char *target : {"fat_undelete", "fat_recycle", "fat_unformat"})
            seed(target, "fat16-fragment-around-live-bad-fat", input);
        kind_seeds({"listing", "deep_partition", "boot_rebuild"}, "fat16-fragment-around-live-bad-fat", 1, fragments,
                   bad);
    }
    const Bytes contested = contested_guess_volume();
    if (!contested.empty()) {
        Bytes input = {1}; // FAT16
        const Bytes sparse = rvfuzz::encode_sparse(contested);
        input.insert(input.end(), sparse.begin(), sparse.end());
        seed("fat_undelete", "fat16-guess-over-another-entry", input);
    }
}


// The NTFS volume with its $AttrDef (record 4, read after the volume's
// version, which allows compression) made a compressed file, byte by byte
// (no tool sets the attribute without mounting): the compressed flag in
// $STANDARD_INFORMATION (file attributes at 32 of its value), and in the
// unnamed $DATA the compressed flag (0x0001 at 12), a compression unit of 4
// (16 clusters, at 34) and a hole behind its runs to the end of the
// compression block, with the highest VCN (24) and the allocated size (40)
// grown to match: a block of stored clusters and a hole, a compressed one.
// Empty when the record is not as mkntfs writes it.
Bytes compressed_attrdef(Bytes volume)
{
    const uint64_t cluster = le_at(volume, 11, 2) * volume[13];
    const int8_t perRecord = static_cast<int8_t>(volume[64]);
    const uint64_t record = perRecord < 0 ? 1ULL << -perRecord : perRecord * cluster;
    const uint64_t at = le_at(volume, 48, 8) * cluster + 4 * record;
    if (cluster == 0 || record != 1024 || at + record > volume.size() || volume[at] != 'F')
        return Bytes();
    bool flagged = false, holed = false;
    for (uint64_t a = at + le_at(volume, at + 20, 2); a + 16 <= at + record;) {
        const uint32_t type = static_cast<uint32_t>(le_at(volume, a, 4));
        const uint32_t length = static_cast<uint32_t>(le_at(volume, a + 4, 4));
        if (type == 0xFFFFFFFF || length < 16 || a + length > at + record)
            break;
        if (type == 0x10 && volume[a + 8] == 0) {
            const uint64_t value = a + le_at(volume, a + 20, 2);
            put_le_at(volume, value + 32, 4, le_at(volume, value + 32, 4) | 0x800);
            flagged = true;
        } else if (type == 0x80 && volume[a + 8] == 1 && volume[a + 9] == 0) {
            uint64_t pairs = a + le_at(volume, a + 32, 2);
            while (pairs < a + length && volume[pairs] != 0)
                pairs += 1 + (volume[pairs] & 0x0F) + (volume[pairs] >> 4);
            if (pairs + 3 > a + length)
                break;
            const uint64_t clusters = le_at(volume, a + 24, 8) + 1;
            const uint64_t hole = 16 - clusters % 16;
            if (clusters % 16 == 0)
                break;
            volume[pairs] = 0x01; // a length byte, no offset: a hole
            volume[pairs + 1] = static_cast<uint8_t>(hole);
            volume[pairs + 2] = 0;
            put_le_at(volume, a + 12, 2, le_at(volume, a + 12, 2) | 0x0001);
            volume[a + 34] = 4;
            put_le_at(volume, a + 24, 8, clusters + hole - 1);
            put_le_at(volume, a + 40, 8, (clusters + hole) * cluster);
            holed = true;
        }
        a += length;
    }
    return flagged && holed ? volume : Bytes();
}

// The MFT record (its first sector) whose $FILE_NAME is name (ASCII), or
// none, of the first 256 records of an NTFS volume of 1024-byte records.
std::set<uint64_t> mft_record_named(const Bytes &volume, const std::string &name)
{
    const uint64_t cluster = le_at(volume, 11, 2) * volume[13];
    const uint64_t mft = le_at(volume, 48, 8) * cluster;
    for (uint64_t r = mft; r + 1024 <= volume.size() && r < mft + 256 * 1024; r += 1024) {
        if (memcmp(&volume[r], "FILE", 4) != 0)
            continue;
        for (uint64_t a = r + le_at(volume, r + 20, 2); a + 24 <= r + 1024;) {
            const uint32_t type = static_cast<uint32_t>(le_at(volume, a, 4));
            const uint32_t length = static_cast<uint32_t>(le_at(volume, a + 4, 4));
            if (type == 0xFFFFFFFF || length < 24 || a + length > r + 1024)
                break;
            const uint64_t value = a + le_at(volume, a + 20, 2);
            if (type == 0x30 && volume[a + 8] == 0 && value + 66 + 2 * name.size() <= r + 1024 &&
                volume[value + 64] == name.size()) {
                bool same = true;
                for (size_t i = 0; i < name.size(); i++)
                    same = same && volume[value + 66 + 2 * i] == static_cast<uint8_t>(name[i]) &&
                           volume[value + 67 + 2 * i] == 0;
                if (same)
                    return {r / 512};
            }
            a += length;
        }
    }
    return {};
}

// Sectors of the NTFS seed volume (ntfs_seeds) that a failing disk loses,
// by what they hold: the MFT records of /docs/report.txt and of the
// deleted /gone.bin, the first index block of a folder, and a sector of
// data each of report.txt (its second) and gone.bin (its first); the data
// sectors flaky, and the device gone at the first (fault_kinds). A kind
// whose sectors are not found is left out.
FaultKinds ntfs_failing_sectors(const Bytes &volume)
{
    if (volume.size() < 512)
        return {};
    const Bytes report = rvtest::pattern_bytes(3000, 1), gone = rvtest::pattern_bytes(9000, 3);
    return fault_kinds(
        {{"mft-record", joined(mft_record_named(volume, "report.txt"), mft_record_named(volume, "gone.bin"))},
         {"folder", sector_holding(volume, text("INDX"), 8192)},
         {"data", joined(sector_holding(volume, Bytes(report.begin() + 512, report.begin() + 576)),
                         sector_holding(volume, Bytes(gone.begin(), gone.begin() + 64)))}},
        "data");
}

void ntfs_seeds(const std::string &work)
{
    const std::string path = work + "/ntfs.img";
    if (!rvtest::make_ntfs_image(path, {4 << 20, 1024, "RVFUZZ", 0, 0, 0}))
        return;
    {
        rvtest::NtfsEditor editor(path);
        if (!editor.ok())
            return;
        const std::string bin = std::string("/$RECYCLE.BIN/") + kSid;
        const bool ok = editor.MakeFolder("/docs") >= 0 &&
                        editor.WriteFile("/docs/report.txt", rvtest::pattern_bytes(3000, 1)) >= 0 &&
                        editor.WriteFile("/docs/small.txt", rvtest::pattern_bytes(300, 2)) >= 0 &&
                        editor.WriteFile("/gone.bin", rvtest::pattern_bytes(9000, 3)) >= 0 &&
                        editor.MakeFolder("/$RECYCLE.BIN") >= 0 && editor.MakeFolder(bin) >= 0 &&
                        editor.WriteFile(bin + "/$RABCDEF.txt", rvtest::pattern_bytes(1500, 4)) >= 0 &&
                        editor.WriteFile(bin + "/$IABCDEF.txt", v2_index("C:\\Users\\me\\old notes.txt", 1500)) >= 0 &&
                        editor.Delete("/gone.bin") && editor.Delete("/docs/small.txt");
        if (!ok)
            return;
    }
    const Bytes volume = rvtest::read_file(path);
    expect_signature("ntfs", volume, 3, "NTFS    ");
    const Bytes sparse = rvfuzz::encode_sparse(volume);
    for (const char *target : {"ntfs_undelete", "ntfs_recycle", "ntfs_unformat"})
        seed(target, "ntfs", sparse);
    kind_seeds({"listing", "deep_partition", "boot_rebuild"}, "ntfs", 4, volume);
    kind_seeds({"deep_partition"}, "ntfs-disk-layer", 5, volume);
    for (const auto &[what, bad] : ntfs_failing_sectors(volume)) {
        const Bytes marked = rvfuzz::encode_sparse(volume, bad);
        for (const char *target : {"ntfs_undelete", "ntfs_recycle", "ntfs_unformat"})
            seed(target, "ntfs-" + what, marked);
        kind_seeds({"listing", "deep_partition", "boot_rebuild"}, "ntfs-" + what, 4, volume, bad);
    }
    const Bytes compressed = compressed_attrdef(volume);
    if (!compressed.empty())
        kind_seeds({"deep_partition"}, "ntfs-compressed-attrdef", 4, compressed);
    // MFT records with their update sequence applied, behind the byte that
    // picks a 1 KiB cluster.
    const uint64_t cluster = static_cast<uint64_t>(volume[11] | (volume[12] << 8)) * volume[13];
    uint64_t mft = 0;
    for (int i = 0; i < 8; i++)
        mft |= static_cast<uint64_t>(volume[48 + i]) << (8 * i);
    for (unsigned n = 0; n < 40; n++) {
        const uint64_t at = mft * cluster + n * 1024ULL;
        if (at + 1024 > volume.size())
            break;
        Bytes record(volume.begin() + at, volume.begin() + at + 1024);
        if (record[0] != 'F')
            continue;
        const unsigned usa = record[4] | (record[5] << 8);
        const unsigned count = record[6] | (record[7] << 8);
        for (unsigned i = 1; i < count && usa + 2 * i + 1 < 1024 && i * 512 <= 1024; i++) {
            record[i * 512 - 2] = record[usa + 2 * i];
            record[i * 512 - 1] = record[usa + 2 * i + 1];
        }
        if (n < 12 || n >= 24) {
            Bytes input = {1};
            input.insert(input.end(), record.begin(), record.end());
            seed("mft_record", "record" + std::to_string(n), input);
        }
    }
}

void exfat_seeds(const std::string &work)
{
    const std::string path = work + "/exfat.img";
    if (!rvtest::have_tool("mkfs.exfat") ||
        rvtest::run("truncate -s 8M " + path + " && mkfs.exfat -L RVFUZZ " + path + " >/dev/null 2>&1") != 0)
        return;
    const Bytes volume = rvtest::read_file(path);
    expect_signature("exfat/empty", volume, 3, "EXFAT   ");
    seed("exfat", "empty", rvfuzz::encode_sparse(volume));
    kind_seeds({"listing", "deep_partition"}, "exfat", 3, volume);
}

// An exFAT volume of 512-byte clusters made by mkfs.exfat, then, byte by
// byte: in the root (which grows to a second cluster) a fragmented file with
// a long name of three name entries, a contiguous file, a deleted one whose
// run a live file's cluster interrupts, a name with a lone surrogate, a
// chained folder of two clusters and a contiguous one, each holding files.
Bytes exfat_with_files(const std::string &path)
{
    if (!rvtest::have_tool("mkfs.exfat") ||
        rvtest::run("rm -f " + path + " && truncate -s 8M " + path + " && mkfs.exfat -c 512 -L RVFILES " + path +
                    " >/dev/null 2>&1") != 0)
        return Bytes();
    exfatimg::ExfatVolume v(rvtest::read_file(path));
    const uint32_t when = exfatimg::stamp(2016, 3, 4, 5, 6, 8);
    uint32_t pattern = 50;
    auto file = [&](const std::u16string &name, size_t size, bool contiguous, bool deleted) {
        return exfatimg::file_entry(name, rvtest::pattern_bytes(size, pattern++), when, contiguous, deleted);
    };
    const uint32_t cs = v.cluster_size();
    exfatimg::Added fragmented = file(u"Quarterly report \u62A5\u544A of the year, final.txt", 3 * cs - 40, false, false);
    v.add_file(v.root(), fragmented, v.allocate(3, 100, 5));
    exfatimg::Added contiguous = file(u"run.bin", 3 * cs, true, false);
    v.add_file(v.root(), contiguous, v.allocate_run(3));
    // The deleted file's FAT entries are 0; the live file's cluster in its
    // run is passed over by a copy.
    const std::vector<uint32_t> run = v.allocate_run(3);
    exfatimg::Added live = file(u"live.bin", cs, false, false);
    v.add_file(v.root(), live, {run[1]});
    exfatimg::Added gone = file(u"gone.dat", 2 * cs - 7, false, true);
    memcpy(v.cluster(run[0]), gone.content.data(), cs);
    memcpy(v.cluster(run[2]), gone.content.data() + cs, gone.content.size() - cs);
    gone.first_cluster = run[0];
    v.add_entries(v.root(), gone, gone.content.size());
    exfatimg::Added odd = file(u"odd \xD800 name.txt", 100, false, false);
    v.add_file(v.root(), odd, v.allocate(1));
    for (const bool chained : {true, false}) {
        exfatimg::Added folder;
        folder.name = chained ? u"Chained Folder" : u"Run Folder";
        folder.contiguous = !chained;
        folder.modified = when;
        const uint32_t first = v.add_folder(v.root(), folder, 2);
        for (int i = 0; i < 3; i++) {
            exfatimg::Added inner = file(u"inner " + std::u16string(1, static_cast<char16_t>(u'a' + i)) + u".txt",
                                         200 + 400 * i, false, false);
            v.add_file(first, inner, v.allocate((inner.content.size() + cs - 1) / cs, 2000));
        }
    }
    return v.bytes();
}

void exfat_file_seeds(const std::string &work)
{
    const Bytes volume = exfat_with_files(work + "/exfat-files.img");
    if (volume.empty())
        return;
    expect_signature("exfat/files", volume, 3, "EXFAT   ");
    seed("exfat", "files", rvfuzz::encode_sparse(volume));
    kind_seeds({"listing"}, "exfat-files", 3, volume);
}

// A sparse disk seed behind its first byte (the sector size and flags),
// with the faults marked as the disk's.
void disk_seed(const std::string &target, const std::string &name, uint8_t first, const Bytes &disk,
               const rvfuzz::Faults &bad = {})
{
    Bytes input = {first};
    const Bytes sparse = rvfuzz::encode_sparse(disk, bad);
    input.insert(input.end(), sparse.begin(), sparse.end());
    seed(target, name, input);
}

void put_at(Bytes &disk, uint64_t at, const Bytes &bytes)
{
    if (at + bytes.size() <= disk.size())
        std::copy(bytes.begin(), bytes.end(), disk.begin() + static_cast<long>(at));
}

// A disk of 8 MiB whose MBR sfdisk wrote with the partitions of table
// (sfdisk's lines), their entries then emptied; empty when sfdisk fails.
Bytes emptied_table_disk(const std::string &path, const std::string &table)
{
    Bytes disk;
    if (rvtest::have_tool("sfdisk") &&
        rvtest::run("rm -f " + path + " && truncate -s 8M " + path + " && printf 'label: dos\\n" + table +
                    "\\n' | sfdisk -q " + path + " >/dev/null 2>&1") == 0) {
        disk = rvtest::read_file(path);
        disk.resize(8 << 20, 0);
        std::fill(disk.begin() + 446, disk.begin() + 510, 0);
    }
    rvtest::run("rm -f " + path);
    return disk;
}

// A disk of 16 MiB with volumes in its partitions: a FAT16 one in the first,
// an NTFS one and a FAT16 one in two logical partitions of an extended one
// (sfdisk), or the same volumes in two partitions of a GPT disk (sgdisk),
// whose backup table sits at the disk's end. Then the same disks with their
// tables wiped, for the lost-partition search.
void partition_seeds(const std::string &work)
{
    const Bytes fat = file_or_empty(work + "/fat16.img");
    const Bytes wholeNtfs = file_or_empty(work + "/ntfs.img");
    if (fat.empty() || wholeNtfs.size() < 16384)
        return;
    // Of the NTFS volume only its boot sectors and its backup boot sector at
    // the end: the rest would make the seeds large.
    Bytes ntfs(wholeNtfs.size(), 0);
    std::copy(wholeNtfs.begin(), wholeNtfs.begin() + 8192, ntfs.begin());
    std::copy(wholeNtfs.end() - 512, wholeNtfs.end(), ntfs.end() - 512);
    const uint64_t size = 16 << 20;
    const std::string path = work + "/table.img";
    if (rvtest::have_tool("sfdisk") &&
        rvtest::run("truncate -s 16M " + path + " && printf 'label: dos\\nstart=2048, size=8192, type=6\\n"
                    "start=10240, type=5\\nstart=12288, size=8192, type=7\\nstart=22528, size=8192, type=6\\n' | "
                    "sfdisk -q " + path + " >/dev/null 2>&1") == 0) {
        Bytes disk = rvtest::read_file(path);
        expect_signature("part_tables/mbr-extended", disk, 510, kBootSignature);
        expect_signature("part_tables/mbr-extended", disk, 446 + 16 + 4, "\x05"); // the second entry: extended
        disk.resize(size, 0);
        put_at(disk, 2048 * 512, fat);
        put_at(disk, 12288 * 512, ntfs);
        put_at(disk, 22528 * 512, fat);
        disk_seed("part_tables", "mbr-extended", 0, disk);
        disk_seed("part_tables", "mbr-extended-verbose", 4, disk);
        // Unreadable: the first FAT volume's boot sector, the NTFS volume's
        // MFT, the second FAT volume's first FAT and the last logical
        // partition's table sector, for the checks of the table entries and
        // of what the search finds.
        const uint64_t mft = 12288 + le_at(ntfs, 48, 8) * ntfs[13];
        const rvfuzz::Faults bad = failing({2048, mft, 22528 + le_at(fat, 14, 2), 20480});
        disk_seed("part_tables", "mbr-extended-bad-sectors", 0, disk, bad);
        disk_seed("part_search", "mbr-extended-bad-sectors", 0, disk, bad);
        std::fill(disk.begin(), disk.begin() + 512, 0);
        disk_seed("part_search", "mbr-gone", 0, disk);
        disk_seed("part_search", "mbr-gone-thorough", 4 | 8, disk);
        disk_seed("part_search", "mbr-gone-bad-sectors", 0, disk, bad);
    }
    rvtest::run("rm -f " + path);
    // Lost-partition recovery: a disk of 8 MiB whose table's entries are
    // gone (the table stays, so the search keeps to its track and MiB
    // steps), with a FAT12 volume and a whole NTFS one where its two
    // partitions were.
    const Bytes fat12 = file_or_empty(work + "/fat12.img");
    Bytes lost =
        fat12.empty() ? Bytes() : emptied_table_disk(path, "start=2048, size=4096, type=1\\nstart=6144, size=8192, type=7");
    if (!lost.empty()) {
        put_at(lost, 2048 * 512, fat12);
        put_at(lost, 6144 * 512, wholeNtfs);
        disk_seed("part_search", "mbr-emptied-recover", 16, lost);
    }
    // The same with the FAT16 volume (files, deleted ones, a recycle
    // folder) in a partition of type 6, and again with its root directory
    // emptied: the recovery then searches the free space for folder
    // clusters.
    lost = fat.size() != 8192 * 512 ? Bytes() : emptied_table_disk(path, "start=2048, size=8192, type=6");
    if (!lost.empty()) {
        put_at(lost, 2048 * 512, fat);
        expect_signature("part_search/mbr-emptied-recover-fat16", lost, 2048 * 512 + 54, "FAT16");
        disk_seed("part_search", "mbr-emptied-recover-fat16", 16, lost);
        for (const auto &[what, bad] : fat_failing_sectors(fat))
            disk_seed("part_search", "mbr-emptied-recover-fat16-" + what, 16, lost, shifted(bad, 2048));
        const uint64_t root = 2048 * 512 + (le_at(fat, 14, 2) + fat[16] * le_at(fat, 22, 2)) * 512;
        std::fill(lost.begin() + static_cast<long>(root), lost.begin() + static_cast<long>(root + 32 * le_at(fat, 17, 2)),
                  0);
        disk_seed("part_search", "mbr-emptied-recover-fat16-root-gone", 16, lost);
    }
    if (rvtest::have_tool("sgdisk") &&
        rvtest::run("truncate -s 16M " + path + " && sgdisk -n 1:2048:+4M -t 1:0700 -c 1:fat -n 2:0:+4M -t 2:0700 " +
                    path + " >/dev/null 2>&1") == 0) {
        Bytes disk = rvtest::read_file(path);
        // The primary header in sector 1, the backup in the last sector.
        expect_signature("part_tables/gpt", disk, 512, kGptSignature);
        expect_signature("part_tables/gpt-backup", disk, size - 512, kGptSignature);
        disk.resize(size, 0);
        put_at(disk, 2048 * 512, fat);
        put_at(disk, (2048 + 8192) * 512, ntfs);
        disk_seed("part_tables", "gpt", 0, disk);
        // The primary header gone: only the backup at the end is left.
        Bytes primaryGone = disk;
        std::fill(primaryGone.begin() + 512, primaryGone.begin() + 1024, 0);
        disk_seed("part_tables", "gpt-backup", 0, primaryGone);
        std::fill(disk.begin(), disk.begin() + 34 * 512, 0);
        std::fill(disk.end() - 33 * 512, disk.end(), 0);
        disk_seed("part_search", "gpt-gone", 0, disk);
    }
}

// A disk of 4 MiB whose MBR lists FreeBSD (A5), OpenBSD (A6), NetBSD (A9)
// and BeOS (EB) partitions, each with its structure 512 bytes in: a BSD
// disklabel of three entries whose 16-bit words XOR to 0, a BeFS
// superblock with its three magic numbers. Then a disk without a table
// holding an ISO 9660 primary volume descriptor at 32 KiB.
void signature_seeds()
{
    Bytes disk(4 << 20, 0);
    const struct {
        uint8_t type;
        uint32_t start;
    } parts[] = {{0xA5, 2048}, {0xA6, 3072}, {0xA9, 4096}, {0xEB, 5120}};
    for (size_t i = 0; i < 4; i++) {
        const size_t e = 446 + 16 * i;
        disk[e + 4] = parts[i].type;
        put_le_at(disk, e + 8, 4, parts[i].start);
        put_le_at(disk, e + 12, 4, 1024);
        const size_t at = parts[i].start * 512ull + 512;
        if (parts[i].type == 0xEB) {
            std::copy_n("RVBEFS", 6, disk.begin() + static_cast<long>(at));
            put_le_at(disk, at + 32, 4, 0x42465331);
            put_le_at(disk, at + 44, 4, 10);
            put_le_at(disk, at + 48, 8, 512);
            put_le_at(disk, at + 68, 4, 0xDD121031);
            put_le_at(disk, at + 112, 4, 0x15B6830E);
            continue;
        }
        put_le_at(disk, at, 4, 0x82564557);
        put_le_at(disk, at + 132, 4, 0x82564557);
        std::copy_n("RVBSD", 5, disk.begin() + static_cast<long>(at + 24));
        put_le_at(disk, at + 44, 4, 63);
        put_le_at(disk, at + 48, 4, 16);
        put_le_at(disk, at + 52, 4, 8);
        put_le_at(disk, at + 138, 2, 3);
        const uint8_t kinds[3] = {7, 1, 7}; // FFS, swap, FFS
        for (size_t n = 0; n < 3; n++) {
            const size_t entry = at + 148 + 16 * n;
            put_le_at(disk, entry, 4, 256);
            put_le_at(disk, entry + 4, 4, parts[i].start + 256 * n);
            disk[entry + 12] = kinds[n];
        }
        uint16_t sum = 0;
        for (size_t w = 0; w < 148 + 16 * 3; w += 2)
            sum ^= static_cast<uint16_t>(le_at(disk, at + w, 2));
        put_le_at(disk, at + 136, 2, sum);
    }
    disk[510] = 0x55;
    disk[511] = 0xAA;
    // Each partition's test takes its structure.
    disk_record *record = rvtest::make_fake_disk(disk);
    part_list_node *list = part_table_i386.read_part_table(record, 0, 0);
    int taken = 0;
    for (part_list_node *node = list; node != nullptr; node = node->next)
        taken += part_table_i386.check_part(record, 0, node->part, 0) == 0 && node->part->volume_name[0] != '\0';
    free_part_list(list);
    disk_record_free(record);
    if (taken != 4) {
        fprintf(stderr, "make_seeds: part_tables/mbr-bsd-beos: %d of its 4 partitions pass their test\n", taken);
        exit(1);
    }
    disk_seed("part_tables", "mbr-bsd-beos-verbose", 4, disk);

    Bytes iso(96 * 1024, 0);
    const size_t pvd = 32768;
    iso[pvd] = 1;
    std::copy_n("CD001", 5, iso.begin() + pvd + 1);
    iso[pvd + 6] = 1;
    std::fill(iso.begin() + pvd + 40, iso.begin() + pvd + 72, ' ');
    std::copy_n("RV_ISO", 6, iso.begin() + pvd + 40);
    const uint32_t blocks = static_cast<uint32_t>(iso.size() / 2048);
    put_le_at(iso, pvd + 80, 4, blocks);
    for (int i = 0; i < 4; i++)
        iso[pvd + 84 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
    put_le_at(iso, pvd + 128, 2, 2048);
    iso[pvd + 130] = 2048 >> 8;
    iso[pvd + 131] = 2048 & 0xFF;
    iso[pvd + 2048] = 255; // the set terminator
    std::copy_n("CD001", 5, iso.begin() + pvd + 2049);
    record = rvtest::make_fake_disk(iso);
    list = part_table_none.read_part_table(record, 0, 0);
    const bool iso_found = list != nullptr && list->part->upart_type == UP_ISO;
    free_part_list(list);
    disk_record_free(record);
    if (!iso_found) {
        fprintf(stderr, "make_seeds: part_tables/iso9660 is not taken for an ISO 9660 volume\n");
        exit(1);
    }
    disk_seed("part_tables", "iso9660", 0, iso);
}

// An EWF segment file whose volume sections (and their "data" copies) claim
// more chunks and sectors than its tables hold, their checksums made good:
// what the back end's corrected view is for. Empty when none is found.
Bytes claiming_more_chunks(Bytes image)
{
    const size_t descriptor = 76, volume = 1052, checksumAt = 1048;
    bool changed = false;
    for (size_t at = 13; at + descriptor + volume <= image.size();) {
        const char *name = reinterpret_cast<const char *>(&image[at]);
        const std::string type(name, strnlen(name, 16));
        const uint64_t next = le_at(image, at + 16, 8);
        if (type == "volume" || type == "disk" || type == "data") {
            const size_t v = at + descriptor;
            put_le_at(image, v + 4, 4, le_at(image, v + 4, 4) + 7);
            put_le_at(image, v + 16, 8, le_at(image, v + 16, 8) + 7 * le_at(image, v + 8, 4));
            uint32_t a = 1, b = 0;
            for (size_t i = 0; i < checksumAt; i++) {
                a = (a + image[v + i]) % 65521;
                b = (b + a) % 65521;
            }
            put_le_at(image, v + checksumAt, 4, (b << 16) | a);
            changed = true;
        }
        if (type == "done" || type == "next" || next <= at)
            break;
        at = next;
    }
    return changed ? image : Bytes();
}

// An EWF segment file whose first "table" section's descriptor fails its
// checksum: libewf reads no section from there on, its chunks are lost.
// Empty when there is no table.
Bytes table_descriptor_broken(Bytes image)
{
    const size_t descriptor = 76;
    for (size_t at = 13; at + descriptor <= image.size();) {
        const char *name = reinterpret_cast<const char *>(&image[at]);
        const std::string type(name, strnlen(name, 16));
        const uint64_t next = le_at(image, at + 16, 8);
        if (type == "table") {
            image[at + 40] ^= 0xFF;
            return image;
        }
        if (type == "done" || type == "next" || next <= at)
            break;
        at = next;
    }
    return Bytes();
}

// Image files as the device list opens them: a raw disk of 96 KiB with an
// MBR and a FAT12 volume holding one file, the same behind a DOSEMU header
// (whose geometry agrees with the bytes behind it, or claims more), and EWF
// images of it written by ewfacquire (512- and 4096-byte sectors,
// compressed or not), one of them cut short or its table's descriptor
// broken.
void image_seeds(const std::string &work)
{
    const std::string raw = work + "/raw.img", note = work + "/note.bin";
    rvtest::write_file(note, rvtest::pattern_bytes(3000, 7));
    if (!rvtest::have_tool("sfdisk") || !fatimg::missing_tool().empty() ||
        rvtest::run("truncate -s 96K " + raw + " && printf 'label: dos\\nstart=64, type=1\\n' | sfdisk -q " + raw +
                    " >/dev/null 2>&1 && mkfs.vfat --offset 64 " + raw + " 64 >/dev/null 2>&1 && "
                    "MTOOLS_SKIP_CHECK=1 mcopy -i " + raw + "@@32768 " + note + " ::/NOTE.BIN >/dev/null 2>&1") != 0)
        return;
    const Bytes disk = rvtest::read_file(raw);
    expect_signature("image_file/raw", disk, 510, kBootSignature);
    expect_signature("image_file/raw", disk, 32768 + 54, "FAT12");
    seed("image_file", "raw", disk);
    // Heads, sectors per track, cylinders: 3 × 64 × 1 sectors are the disk's
    // 96 KiB.
    const uint32_t geometries[2][3] = {{3, 64, 1}, {16, 63, 40}};
    for (const auto &geometry : geometries) {
        Bytes dosemu(128, 0);
        const char magic[] = "DOSEMU";
        std::copy(magic, magic + 6, dosemu.begin());
        const uint32_t fields[4] = {geometry[0], geometry[1], geometry[2], 128};
        for (int f = 0; f < 4; f++)
            for (int i = 0; i < 4; i++)
                dosemu[7 + 4 * f + i] = static_cast<uint8_t>(fields[f] >> (8 * i));
        dosemu.insert(dosemu.end(), disk.begin(), disk.end());
        seed("image_file", "dosemu-" + std::to_string(geometry[2]), dosemu);
    }
    if (!rvtest::have_tool("ewfacquire"))
        return;
    struct Ewf {
        const char *name, *options;
    } kinds[] = {{"ewf", "-c deflate:best"}, {"ewf-4k", "-c deflate:fast -P 4096"}, {"ewf-plain", "-c none"}};
    for (const Ewf &kind : kinds) {
        const std::string target = work + "/" + kind.name;
        if (rvtest::run(std::string("ewfacquire -u -q ") + kind.options + " -t " + target + " " + raw +
                        " >/dev/null 2>&1") == 0) {
            const Bytes image = file_or_empty(target + ".E01");
            expect_signature(std::string("image_file/") + kind.name, image, 0,
                             std::string("EVF\x09\x0D\x0A\xFF\x00", 8));
            seed("image_file", kind.name, image);
        }
    }
    seed("image_file", "ewf-claims-more-chunks", claiming_more_chunks(file_or_empty(work + "/ewf-plain.E01")));
    // An acquisition that stopped: the chunk table behind the chunks is gone.
    Bytes cut = file_or_empty(work + "/ewf-plain.E01");
    cut.resize(cut.size() / 2);
    seed("image_file", "ewf-cut-in-half", cut);
    seed("image_file", "ewf-table-descriptor-broken", table_descriptor_broken(file_or_empty(work + "/ewf-plain.E01")));
}

// BuildDirTree inputs (fuzz_dir_tree.cpp): a plain tree; cycles, a node its
// own parent, a file as a parent, a missing parent and an ID filed twice; a
// recycle folder whose "$I" record is read from the disk; the edge IDs.
void dir_tree_seeds()
{
    struct Node {
        uint16_t id, parent;
        uint8_t flags, created, block, extra;
    };
    auto input = [](const std::vector<Node> &nodes, const Bytes &disk) {
        Bytes out = {static_cast<uint8_t>(nodes.size()), static_cast<uint8_t>(nodes.size() >> 8)};
        for (const Node &n : nodes) {
            const Bytes b = {static_cast<uint8_t>(n.id), static_cast<uint8_t>(n.id >> 8), static_cast<uint8_t>(n.parent),
                             static_cast<uint8_t>(n.parent >> 8), n.flags, n.created, n.block, n.extra};
            out.insert(out.end(), b.begin(), b.end());
        }
        out.insert(out.end(), disk.begin(), disk.end());
        return out;
    };
    // Flags: bit 0 folder, bit 1 deleted, name index from bit 3.
    const uint8_t folder = 1, deleted = 2;
    auto named = [](int index) { return static_cast<uint8_t>(index << 3); };
    seed("dir_tree", "plain",
         input({{5, 0, static_cast<uint8_t>(folder | named(17)), 1, 0, 0},
                {6, 5, named(18), 2, 0, 0},
                {7, 5, static_cast<uint8_t>(deleted | named(11)), 3, 0, 1}},
               {}));
    seed("dir_tree", "hostile",
         input({{10, 11, folder, 1, 0, 0},
                {11, 12, folder, 1, 0, 0},
                {12, 10, folder, 1, 0, 0},
                {13, 13, folder, 1, 0, 0},
                {14, 0, named(18), 1, 0, 0},
                {15, 14, named(11), 1, 0, 0},
                {16, 999, named(17), 1, 0, 0},
                {20, 0, static_cast<uint8_t>(folder | named(17)), 5, 0, 0},
                {20, 16, named(18), 9, 0, 0},
                {21, 20, named(12), 1, 0, 0},
                {22, 20, named(13), 1, 0, 0}},
               {}));
    const Bytes index = v2_index("C:\\Users\\me\\old notes.txt", 1200);
    Bytes disk(128, 0);
    put_at(disk, 0, index);
    seed("dir_tree", "recycle",
         input({{30, 0, static_cast<uint8_t>(folder | named(0)), 1, 0, 0},
                {31, 30, static_cast<uint8_t>(folder | named(3)), 1, 0, 0},
                {32, 31, named(4), 1, 0, 0},
                {33, 31, named(5), 1, 2, static_cast<uint8_t>((index.size() - 16) / 4)},
                {34, 0, static_cast<uint8_t>(folder | named(1)), 1, 0, 0},
                {35, 34, named(4), 1, 0, 0}},
               disk));
    seed("dir_tree", "edges",
         input({{0xFFF0, 0, folder, 1, 0, 0},
                {0xFFF3, 0, folder, 1, 0, 0},
                {0xFFF4, 0xFFF3, folder, 1, 0, 0},
                {0xFFF5, 0xFFF8, named(18), 1, 0, 0},
                {0xFFF8, 0xFFF1, named(18), 1, 0, 0},
                {0xFFFA, 0xFFF2, named(18), 1, 0, 0},
                {40, 0xFFF3, named(11), 1, 0, 0}},
               {}));
}

void text_seeds()
{
    seed("settings", "full",
         text("[update]\nserver=http://updates.example/app\npublicKey=ab7f568520b4d4d90141c7c1557ed1012c885b19d385b2093690"
              "202fdc697837\nmaxBytes=1048576\n[service]\nphone=400-000\nqq=10000\nurl=http://help.example\n"
              "[links]\nhelp=http://help.example/h\nreview=http://help.example/r\n"));
    seed("settings", "odd", text("[update]\nmaxBytes=-5\nserver=\"http://a b\"\n\\x=\\u1234\n[%General]\nk=v,w\n"));
    seed("version", "newer", text("4.2.01.000441"));
    seed("version", "same", text("4.2.01.000440"));
    seed("version", "file", text("5.0.0.0\nhttp://updates.example/pkg.zip\nn\n"));
}

// LZNT1 compression blocks built byte by byte (fuzz_ntfs_decompress.cpp):
// byte 0 the chunks to fill, then chunks behind their 16-bit headers (the
// stored size - 3 in bits 0-11, signature 3 in bits 12-14, bit 15 set when
// compressed): tags of eight flags, each a literal byte or a 16-bit
// back-reference whose split between offset and length moves as the output
// grows. A block of a compressed, an overlapping and a stored chunk; one
// whose chunk claims more than the block holds; one whose first token looks
// back before the start.
void ntfs_decompress_seeds()
{
    auto chunk = [](const Bytes &body, bool compressed) {
        const uint16_t h = static_cast<uint16_t>((body.size() - 1) | 0x3000 | (compressed ? 0x8000 : 0));
        Bytes c = {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
        c.insert(c.end(), body.begin(), body.end());
        return c;
    };
    // 8 literals; a reference (offset 8, length 100: 4 offset bits at
    // position 8); 7 literals; at position 115 a reference with 3 more offset
    // bits (offset 50, length 300).
    Bytes words = {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x01, 0x61, 0x70, 'A', 'B', 'C', 'D', 'E', 'F', 'G',
                   0x01, 0x29, 0x63};
    Bytes block = {2};
    for (const Bytes &c : {chunk(words, true), chunk({0x02, 'z', 0x9D, 0x0F}, true),
                           chunk(rvtest::pattern_bytes(4096, 9), false)})
        block.insert(block.end(), c.begin(), c.end());
    block.push_back(0);
    block.push_back(0);
    seed("ntfs_decompress", "three-chunks", block);
    Bytes claims = {0, 0xFF, 0xBF, 0x00, 'x', 'y'};
    seed("ntfs_decompress", "chunk-past-the-block", claims);
    Bytes before = {1};
    const Bytes c = chunk({0x01, 0x10, 0x00, 'q', 'q', 'q', 'q'}, true);
    before.insert(before.end(), c.begin(), c.end());
    seed("ntfs_decompress", "reference-before-the-start", before);
}

// Read-cache inputs (fuzz_disk_cache.cpp): the flags, a disk size with its
// last sector cut short and eight bad runs, then bytes that any decode
// takes as the runs and the reads.
void disk_cache_seeds()
{
    const struct {
        const char *name;
        uint8_t flags;
    } kinds[] = {{"failed-32k", 0x02}, {"short-8k", 0x05}, {"short-4k-sectors", 0x0E}, {"two-threads", 0x16},
                  {"dead-areas-32k", 0x22}, {"dead-areas-short-8k", 0x25}};
    uint32_t n = 1;
    for (const auto &k : kinds) {
        Bytes input = {k.flags, 0x90, 0x01, 0x40, 8};
        const Bytes rest = rvtest::pattern_bytes(1500, 40 + n++);
        input.insert(input.end(), rest.begin(), rest.end());
        seed("disk_cache", k.name, input);
    }
}

// Claims inputs of entries in several runs: a file at 4-5 and 7-8 around
// live cluster 6 and one of its time at 9-10; one inside the second run of
// the first whose runs go back before it, then on past its own.
void fat_claims_run_seeds()
{
    const Bytes runs = {48, 1, 4, 0,
                        0x80, 2, 0x01, 0, 0, 0x01,      // 4 +2, 7 +2, 2048 bytes
                        0x00, 7, 0x01, 0, 0,            // 9 +2
                        0x82, 0x10, 0x09, 0, 2, 0xC2, 0x11}; // 8 +2, 4 +3, 10 +2, its rest guessed
    seed("fat_claims", "several-runs", runs);
}

// Claims inputs (fuzz_fat_claims.cpp): a volume of 64 clusters with live
// ones and a head, entries of one time in one another's holes, then bytes
// that any decode takes as more entries.
void fat_claims_seeds()
{
    const Bytes holes = {48, 3, 28, 29, 40, 1, 20,
                         0x08, 2, 0x07, 0, 0,   // a picture at 4, 8 clusters
                         0x02, 0, 0x03, 2, 0,   // inside it
                         0x0A, 1, 0x0B, 1, 0,   // inside that one, a guess past the hole
                         0x01, 0, 0x01, 0, 0,   // on the first's first cluster
                         0x06, 1, 0x00, 1, 0,   // a folder inside the second
                         0x03, 1, 0, 0, 0};     // the second listed again
    seed("fat_claims", "one-time-holes", holes);
    uint32_t n = 1;
    for (const uint8_t clusters : {20, 90}) {
        Bytes input = {clusters, 6, 5, 9, 13, 17, 21, 25, 2, 11, 30};
        const Bytes rest = rvtest::pattern_bytes(80, 60 + n++);
        input.insert(input.end(), rest.begin(), rest.end());
        seed("fat_claims", "mixed-" + std::to_string(clusters), input);
    }
}

// Byte 0 the needle's length, byte 1 where the end-mark search starts, the
// needle, the buffer.
void byte_search_seeds()
{
    Bytes pdf = {0x04, 0x00};
    const Bytes eof = text("%EOF%PDF-1.4 ... %%EO %EOF\n");
    pdf.insert(pdf.end(), eof.begin(), eof.end());
    seed("byte_search", "pdf", pdf);
    Bytes repeated = text("\x08\x80" "aaaaaaab");
    repeated.insert(repeated.end(), 3000, 'a');
    const Bytes tail = text("aaaaaaab");
    repeated.insert(repeated.end(), tail.begin(), tail.end());
    seed("byte_search", "repeated", repeated);
    // Scan data: stuffed zeros and restart markers, then the end of the picture.
    Bytes scan = {0x02, 0x00, 0xFF, 0xD9};
    for (int i = 0; i < 300; i++) {
        scan.push_back(static_cast<unsigned char>(i * 7 % 255));
        scan.push_back(0xFF);
        scan.push_back(i % 3 == 0 ? static_cast<unsigned char>(0xD0 + i % 8) : 0x00);
    }
    scan.push_back(0xFF);
    scan.push_back(0xD9);
    seed("byte_search", "jpeg_scan", scan);
}

// Inputs the fuzz targets once failed on, kept in fuzz/inputs/TARGET: every
// run replays them, and so do the targets that take the same input (the
// partition targets with the kind byte 5 too, whose NTFS the disk layer
// reads alone).
void found_inputs()
{
    const std::vector<std::vector<std::string>> alike = {{"ntfs_undelete", "ntfs_recycle", "ntfs_unformat"},
                                                         {"fat_undelete", "fat_recycle", "fat_unformat"},
                                                         {"listing", "deep_partition", "boot_rebuild"}};
    for (const auto &target : fs::directory_iterator(RV_FUZZ_INPUTS))
        for (const auto &file : fs::directory_iterator(target.path())) {
            const std::string name = target.path().filename(), input = file.path().filename();
            const Bytes bytes = rvtest::read_file(file.path());
            seed(name, input, bytes);
            for (const auto &group : alike) {
                if (std::find(group.begin(), group.end(), name) == group.end())
                    continue;
                for (const std::string &other : group)
                    if (other != name)
                        seed(other, input, bytes);
                if (group.front() == "listing" && !bytes.empty() && bytes[0] % 6 != rvfuzz::kNtfsDiskLayerKind &&
                    rvfuzz::partition_kind(bytes[0]) == UP_NTFS) {
                    Bytes diskLayer = bytes;
                    diskLayer[0] = rvfuzz::kNtfsDiskLayerKind;
                    seed("deep_partition", input + "-disk-layer", diskLayer);
                }
            }
        }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    gOut = argv[1];
    fs::create_directories(gOut);
    rvtest::TempDir work;
    preview_seeds(work.path());
    carving_seeds();
    format_seeds(work.path());
    media_seeds(work.path());
    fat_seeds(work.path());
    ntfs_seeds(work.path());
    exfat_seeds(work.path());
    exfat_file_seeds(work.path());
    partition_seeds(work.path());
    signature_seeds();
    image_seeds(work.path());
    dir_tree_seeds();
    text_seeds();
    byte_search_seeds();
    disk_cache_seeds();
    fat_claims_seeds();
    fat_claims_run_seeds();
    ntfs_decompress_seeds();
    found_inputs();
    printf("%d seeds in %s\n", gWritten, gOut.c_str());
    return gWritten > 0 ? 0 : 1;
}
