// Writes the seed inputs of every fuzz target below OUTDIR (one folder per
// target), made with the tools the tests use: mkfs.vfat and mtools, mkntfs
// and libntfs-3g, mkfs.exfat, cjpeg, zip and ghostscript. A tool that is
// missing leaves its seeds out; the byte-built ones are always written.
//   make_seeds OUTDIR
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/support/core_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/ntfs_edit_support.h"
#include "tests/support/ntfs_support.h"
#include "tests/support/platform_support.h"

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

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Bytes file_or_empty(const std::string &path)
{
    return fs::exists(path) ? rvtest::read_file(path) : Bytes();
}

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
                    "/page.ps >/dev/null 2>&1") == 0)
        seed("preview_pdf", "gs", file_or_empty(work + "/page.pdf"));
    if (rvtest::have_tool("zip") &&
        rvtest::run("cd " + work + " && zip -q notes.zip note.txt page.ps >/dev/null 2>&1") == 0) {
        seed("preview_zip", "zip", file_or_empty(work + "/notes.zip"));
        seed("deep_recovery", "zip", file_or_empty(work + "/notes.zip"));
    }
    seed("preview_rar", "stored", rar_of("note.txt", text("a note for the archive\n")));
}

void carving_seeds()
{
    const Bytes jpeg = coretest::make_jpeg(64, 48, 3);
    if (!jpeg.empty()) {
        Bytes disk(64 * 1024, 0);
        std::copy(jpeg.begin(), jpeg.end(), disk.begin() + 4096);
        seed("deep_recovery", "jpeg", disk);
    }
    seed("deep_recovery", "pdf",
         text("%PDF-1.4\n1 0 obj\n<< >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"));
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
        Bytes input = {k.pick};
        const Bytes sparse = rvfuzz::encode_sparse(rvtest::read_file(path));
        input.insert(input.end(), sparse.begin(), sparse.end());
        for (const char *target : {"fat_undelete", "fat_recycle", "fat_unformat"})
            seed(target, "fat" + std::to_string(k.bits), input);
    }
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
    const Bytes sparse = rvfuzz::encode_sparse(volume);
    for (const char *target : {"ntfs_undelete", "ntfs_recycle", "ntfs_unformat"})
        seed(target, "ntfs", sparse);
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
    seed("exfat", "empty", rvfuzz::encode_sparse(rvtest::read_file(path)));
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
    fat_seeds(work.path());
    ntfs_seeds(work.path());
    exfat_seeds(work.path());
    text_seeds();
    printf("%d seeds in %s\n", gWritten, gOut.c_str());
    return gWritten > 0 ? 0 : 1;
}
