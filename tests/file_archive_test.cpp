// ZIP, RAR and tar carving: header checks with the formats built on ZIP,
// the end of a ZIP at its end-of-central-directory record, the ZIP record
// walk and rename, archives made by zip and tar carved from an image, and
// the checks on damaged archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "carver/file_rar.h"
#include "carver/file_tar.h"
#include "carver/file_zip.h"
#include "carver/rvfile.h"
#include "disklayer/image/le.h"
#include "tests/support/carved_file_support.h"
#include "tests/support/test_support.h"

namespace {

using carvetest::Bytes;
using carvetest::bytes_of;
using carvetest::MemoryFile;

// A stored local entry: header, name and content.
Bytes local_entry(const std::string &name, const std::string &content, uint16_t flags = 0)
{
    // Sized once: growing a vector from a fixed size trips a false
    // -Warray-bounds of the optimiser in Release builds.
    Bytes e(30 + name.size() + content.size(), 0);
    // The fixed part is 30 bytes. The fields not written here stay zero: method at 8 (stored), CRC
    // at 14 and extra-field length at 28. Tests that need another method or an extra field patch
    // those offsets afterwards.
    memcpy(e.data(), "PK\3\4", 4);
    put_le16(e.data() + 4, 10);
    put_le16(e.data() + 6, flags);
    // Stored data has the same compressed size (18) and uncompressed size (22). The record walk
    // steps over the content by the compressed one, so it has to match what is copied in below.
    put_le32(e.data() + 18, static_cast<uint32_t>(content.size()));
    put_le32(e.data() + 22, static_cast<uint32_t>(content.size()));
    put_le16(e.data() + 26, static_cast<uint16_t>(name.size()));
    std::copy(name.begin(), name.end(), e.begin() + 30);
    std::copy(content.begin(), content.end(), e.begin() + 30 + static_cast<long>(name.size()));
    return e;
}

// Builds an end-of-central-directory record: 22 fixed bytes, then the comment, whose length sits
// in the last two fixed bytes. Entry counts and the directory's size and offset stay zero, so
// archives built with it carry no central directory.
Bytes eocd(const std::string &comment = "")
{
    Bytes e(22 + comment.size(), 0);
    memcpy(e.data(), "PK\5\6", 4);
    put_le16(e.data() + 20, static_cast<uint16_t>(comment.size()));
    std::copy(comment.begin(), comment.end(), e.begin() + 22);
    return e;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs the header check the way a carve would meet the block, padded with zeros to at least 64
// KiB. With a format given, current stands for a file of that format already being carved; without
// one, nothing is being carved. The extension is read only when a format is given.
int check_zip(const Bytes &start, carve_record_t *candidate, const char *current_format = nullptr,
              const char *current_extension = nullptr, uint32_t safe = 0)
{
    Bytes block = start;
    if (block.size() < 65536)
        block.resize(65536, 0);
    carve_record_t current;
    reset_carve_record(&current);
    if (current_format != nullptr) {
        current.stats = carvetest::stats_of(current_format);
        current.extension = current_extension;
    }
    reset_carve_record(candidate);
    return zip_header_check(block.data(), static_cast<uint32_t>(block.size()), safe, &current, candidate);
}

TEST(ZipHeader, FormatFromTheFirstEntry)
{
    auto first = [](const std::string &name, const std::string &content = "x") {
        return local_entry(name, content);
    };
    Bytes office_xl = concat({first("[Content_Types].xml", "<Types/>"), first("xl/workbook.xml")});
    Bytes office_ppt = concat({first("[Content_Types].xml", "<Types/>"), first("ppt/slides.xml")});
    // The ppt/ entry comes before word/ on purpose: docx is expected, so a later word/ entry has
    // to override an earlier ppt/ one instead of the first match deciding.
    Bytes office_word = concat({first("[Content_Types].xml", "<Types/>"), first("ppt/a"), first("word/document.xml")});
    // The renames column tells whether the candidate must carry zip_rename. The formats settled by
    // the first entry's name or by its mimetype text expect none, while plain zip and the Office
    // formats still leave the extension open to a later rename.
    const struct {
        const char *what;
        Bytes start;
        const char *extension;
        bool renames;
    } cases[] = {
        {"plain", first("readme.txt"), "zip", true},
        {"OpenDocument text", first("mimetype", "application/vnd.oasis.opendocument.text"), "odt", false},
        {"OpenDocument spreadsheet", first("mimetype", "application/vnd.oasis.opendocument.spreadsheet"), "ods", false},
        {"OpenDocument presentation", first("mimetype", "application/vnd.oasis.opendocument.presentation"), "odp", false},
        {"OpenDocument graphics", first("mimetype", "application/vnd.oasis.opendocument.graphics"), "odg", false},
        {"OpenOffice calc", first("mimetype", "application/vnd.sun.xml.calc"), "sxc", false},
        {"OpenOffice draw", first("mimetype", "application/vnd.sun.xml.draw"), "sxd", false},
        {"OpenOffice impress", first("mimetype", "application/vnd.sun.xml.impress"), "sxi", false},
        {"OpenRaster", first("mimetype", "image/openraster"), "ora", false},
        {"Krita", first("mimetype", "application/x-krita"), "kra", false},
        {"other mimetype", first("mimetype", "application/epub+zip"), "sxw", false},
        {"Renoise song", first("Song.xml"), "xrns", false},
        {"Sweet Home 3D", first("Home"), "sh3d", false},
        {"Office: xl/", office_xl, "xlsx", true},
        {"Office: ppt/", office_ppt, "pptx", true},
        {"Office: word/ wins", office_word, "docx", true},
        {"Office: nothing", first("[Content_Types].xml"), "docx", true},
    };
    // A mimetype that matches none of the known ones falls back to sxw, and an Office start with
    // no telling folder falls back to docx. Both fallbacks are pinned by rows of the table.
    for (const auto &c : cases) {
        carve_record_t candidate;
        ASSERT_EQ(check_zip(c.start, &candidate), 1) << c.what;
        EXPECT_STREQ(candidate.extension, c.extension) << c.what;
        EXPECT_EQ(candidate.rename_fn, c.renames ? zip_rename : nullptr) << c.what;
        EXPECT_EQ(candidate.data_check_fn, zip_eocd_data_check) << c.what;
        EXPECT_EQ(candidate.file_check_fn, zip_file_check) << c.what;
        // One byte less than the 22 bytes of an end record without a comment.
        EXPECT_EQ(candidate.min_size, 21u) << c.what;
    }
}

TEST(ZipHeader, SpannedArchivesAndFilesBeingCarved)
{
    carve_record_t candidate;
    // The four bytes PK00 stand before the first local entry, so the entry's own signature is at
    // offset 4 and the check has to look past the prefix.
    ASSERT_EQ(check_zip(concat({bytes_of("PK00"), local_entry("a", "b")}), &candidate), 1);
    EXPECT_STREQ(candidate.extension, "zip");
    // An archive with this prefix gets a different data check from the plain one: it does not end
    // at an end record found by zip_eocd_data_check.
    EXPECT_EQ(candidate.data_check_fn, stop_on_zero_data);

    const Bytes plain = local_entry("a.txt", "b");
    const Bytes macro = local_entry("macrolog_1.mac", "b");
    // Result 0 means the header belongs to the file being carved and starts no new one; 1 means a
    // new file starts. The three macro log rows share the doc format and differ only in extension,
    // so it is the extension that makes doc and psmodel refuse the header and xls accept it.
    const struct {
        const char *what;
        Bytes start;
        const char *format, *extension;
        uint32_t safe;
        int result;
    } cases[] = {
        {"inside a zip being carved", plain, "zip", "zip", 0, 0},
        {"inside a zip, safe header only", plain, "zip", "zip", 1, 1},
        {"macro log inside a Word document", macro, "doc", "doc", 0, 0},
        {"macro log inside a psmodel", macro, "doc", "psmodel", 0, 0},
        {"macro log inside a spreadsheet", macro, "doc", "xls", 0, 1},
        {"another name inside a Word document", plain, "doc", "doc", 0, 1},
        {"inside a picture", plain, "jpg", "jpg", 0, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_zip(c.start, &candidate, c.format, c.extension, c.safe), c.result) << c.what;
}

TEST(ZipDataCheck, EndOfCentralDirectoryEndsTheFileExactly)
{
    // The data check sees a window of two blocks: the previous one in the first 512 bytes and the
    // new one behind it. As r.size counts the bytes before the new block, window offset at lies at
    // file offset size + at - 512. With size 2048 and at 700 the record starts at 2236 and, being
    // 22 bytes long, ends the file at 2258.
    const uint32_t B = 512;
    const struct {
        const char *what;
        uint64_t size;          // before the new block
        size_t at;              // window offset of the record
        uint16_t comment;
        int result;
        uint64_t calculated;
        bool hands_over;
    } cases[] = {
        {"in the new block", 2048, 700, 0, DC_STOP, 2048 + 700 - 512 + 22, false},
        {"with a comment in the block", 2048, 600, 100, DC_STOP, 2048 + 600 - 512 + 122, false},
        {"comment into the next block", 2048, 900, 400, DC_CONTINUE, 2048 + 900 - 512 + 422, true},
        {"record across the border, seen in the next window", 2048, 500, 0, DC_STOP, 2048 + 500 - 512 + 22, false},
        // The previous block of a file's first block lies before the file:
        // an archive that ended there does not end this one.
        {"before the file's start", 0, 200, 0, DC_CONTINUE, 0, false},
        {"record cut by the window", 2048, 1010, 0, DC_CONTINUE, 0, false},
    };
    // In the row whose comment runs on, the record at 900 with 400 comment bytes ends at window
    // offset 1322, beyond 1024. The end is already known (2858), so the check stores it, continues
    // and hands over to stop_at_calculated_size. In the cut row only 14 of the 22 bytes are
    // visible, so nothing may be calculated yet; the next window will show that record whole at
    // offset 498.
    for (const auto &c : cases) {
        Bytes window(2 * B, 'z');
        const Bytes record = eocd(std::string(c.comment, 'c'));
        // Clipped at the window's end, which is how a record or comment reaching into a later
        // block looks to the check. The 'z' filler holds no signature of its own.
        std::copy(record.begin(), record.begin() + std::min(record.size(), window.size() - c.at),
                  window.begin() + c.at);
        carve_record_t r;
        reset_carve_record(&r);
        r.size = c.size;
        r.data_check_fn = zip_eocd_data_check;
        EXPECT_EQ(zip_eocd_data_check(window.data(), 2 * B, &r), c.result) << c.what;
        EXPECT_EQ(r.calculated_size, c.calculated) << c.what;
        EXPECT_EQ(r.data_check_fn, c.hands_over ? stop_at_calculated_size : zip_eocd_data_check) << c.what;
    }
}

// Block after block as the carving loop hands them over: a record at any
// place, across a border too, ends the file once and where it ends; one in
// the block before the file does not.
TEST(ZipDataCheck, RecordFoundOnceAlongTheBlocks)
{
    const uint32_t B = 512;
    // Steps of 7 share no factor with the block size, so the record's place within a block keeps
    // shifting and some placements straddle a border. At 497, for example, it covers bytes 497 to
    // 518 and is whole only in the second window. At 0 it overwrites the local entry signature
    // written below.
    for (size_t at = 0; at + 22 <= 4 * B; at += 7) {
        Bytes data(4 * B, 'z');
        memcpy(data.data(), "PK\3\4", 4);
        const Bytes record = eocd();
        std::copy(record.begin(), record.end(), data.begin() + static_cast<long>(at));
        carve_record_t r;
        reset_carve_record(&r);
        r.data_check_fn = zip_eocd_data_check;
        Bytes window(2 * B, 'y');
        const Bytes before = eocd();
        // This record lies in the half of the first window that precedes the file. The check must
        // ignore it because r.size is still 0; the first shift of the window then overwrites it.
        std::copy(before.begin(), before.end(), window.begin() + 100);
        int stops = 0;
        for (uint64_t off = 0; off < data.size() && stops == 0; off += B) {
            std::copy(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + B),
                      window.begin() + B);
            // Called through the record, not by name, so that a check which replaces data_check_fn
            // would be followed on the next block.
            stops += r.data_check_fn(window.data(), 2 * B, &r) == DC_STOP;
            // The size grows only after the check, which expects the count of bytes before the new
            // block. It grows on the stopping block too, so that block is part of the final size.
            // The copy below then makes the new block the previous one of the next window.
            r.size += B;
            std::copy(window.begin() + B, window.end(), window.begin());
        }
        EXPECT_EQ(stops, 1) << "record at " << at;
        EXPECT_EQ(r.calculated_size, at + 22) << "record at " << at;
        // The block that holds the record's last byte is the last one taken.
        EXPECT_EQ(r.size, (at + 22 + B - 1) / B * B) << "record at " << at;
    }
}

// ---- Archives made by zip ---------------------------------------------------

class ZipToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rvtest::have_tool("zip"))
            GTEST_SKIP() << "zip is not installed";
    }
    // Files (name, bytes) zipped in order with the options; empty on failure.
    Bytes make(const std::vector<std::pair<std::string, Bytes>> &files, const std::string &options,
               const std::string &comment = "")
    {
        // zip adds to an archive that already exists, so the one from an earlier call has to go,
        // or its entries would turn up in the next case.
        rvtest::run("rm -rf '" + dir.file("in") + "' '" + dir.file("out.zip") + "'");
        std::string names;
        for (const auto &f : files) {
            const std::string path = dir.file("in/" + f.first);
            rvtest::run("mkdir -p \"$(dirname '" + path + "')\"");
            rvtest::write_file(path, f.second);
            names += " '" + f.first + "'";
        }
        // The names are passed in the caller's order because the first entry decides the carved
        // extension. -X leaves out the extra file attributes, and zip runs inside the input folder
        // so that the stored names are relative to it.
        std::string command = "cd '" + dir.file("in") + "' && zip -q -X " + options + " ../out.zip" + names;
        // zip -z reads the archive comment from standard input, so it is set by a second run on
        // the finished archive.
        if (!comment.empty())
            command += " && echo '" + comment + "' | zip -q -z ../out.zip";
        if (rvtest::run(command) != 0)
            return {};
        return rvtest::read_file(dir.file("out.zip"));
    }
    rvtest::TempDir dir;
};

// Turns pattern bytes into text of ten characters, which deflate can shrink. The index x % 10
// stays within the ten characters of the literal and off its closing null; 137 gives index 7, an
// 'h'. There is no capital P or K among them, so even stored text cannot imitate a ZIP signature.
Bytes text_bytes(size_t size, uint32_t seed)
{
    Bytes b = rvtest::pattern_bytes(size, seed);
    for (auto &x : b)
        x = static_cast<uint8_t>("abcdefgh \n"[x % 10]);
    return b;
}

// Needs the header check, the end record check and the renaming to work together in a full carve.
// The OpenDocument case is stored with -0 so that its mimetype text stands in plain bytes behind
// the entry's name.
TEST_F(ZipToolTest, ArchivesAreCarvedByteExact)
{
    const Bytes odt_mime = bytes_of("application/vnd.oasis.opendocument.text");
    const struct {
        const char *what;
        std::vector<std::pair<std::string, Bytes>> files;
        std::string options, comment;
        const char *name;  // at sector 30
    } cases[] = {
        {"deflated text", {{"a.txt", text_bytes(20000, 1)}, {"b.txt", text_bytes(3000, 2)}}, "", "", "f0000030.zip"},
        {"stored random data", {{"r.bin", rvtest::pattern_bytes(70000, 3)}}, "-0", "", "f0000030.zip"},
        {"with an archive comment", {{"c.txt", text_bytes(5000, 4)}}, "", "carved with its comment", "f0000030.zip"},
        {"OpenDocument", {{"mimetype", odt_mime}, {"content.xml", text_bytes(9000, 5)}}, "-0", "", "f0000030.odt"},
        {"Java archive", {{"META-INF/MANIFEST.MF", bytes_of("Manifest-Version: 1.0\n")}, {"A.class", text_bytes(800, 6)}}, "", "", "f0000030.jar"},
        {"browser extension", {{"chrome.manifest", bytes_of("content x\n")}}, "", "", "f0000030.xpi"},
        {"Google Earth", {{"doc.kml", text_bytes(2000, 7)}}, "", "", "f0000030.kmz"},
    };
    for (const auto &c : cases) {
        const Bytes zip = make(c.files, c.options, c.comment);
        ASSERT_FALSE(zip.empty()) << c.what << ": zip failed";
        // Two copies back to back, the second in the block after the first.
        const uint64_t at1 = 30 * 512;
        // Rounds the first copy up to whole sectors: an archive of 1000 bytes takes 1024, which
        // puts the second at sector 32. A ZIP header inside a ZIP being carved is refused, so the
        // second copy is found only if the first has already been ended by its own end record.
        const uint64_t at2 = at1 + (zip.size() + 511) / 512 * 512;
        const Bytes image = carvetest::image_with(at2 + zip.size() + 100 * 1024, {{at1, zip}, {at2, zip}});
        const auto files = carvetest::carve_image(image, {"zip"});
        ASSERT_EQ(files.size(), 2u) << c.what;
        const auto one = files.find(c.name);
        ASSERT_NE(one, files.end()) << c.what << ": " << files.begin()->first;
        EXPECT_EQ(one->second.bytes, zip) << c.what;
        std::string second = c.name;
        // Swaps the first eight characters, the f and the seven-digit sector number, for those of
        // the second copy's sector and keeps the expected extension.
        second.replace(0, 8, carvetest::carved_name(at2 / 512, "x").substr(0, 8));
        const auto two = files.find(second);
        ASSERT_NE(two, files.end()) << c.what << ": " << second;
        EXPECT_EQ(two->second.bytes, zip) << c.what;
    }
}

TEST_F(ZipToolTest, RecordWalkFindsTheArchiveEnd)
{
    const Bytes deflated = make({{"a.txt", text_bytes(30000, 8)}, {"d/b.txt", text_bytes(100, 9)}}, "", "a comment");
    ASSERT_FALSE(deflated.empty());
    Bytes streamed;
    {
        // zip from a pipe writes a ZIP64 extra field for the sizes.
        const std::string out = dir.file("s.zip");
        // The first dash sends the archive to standard output and the second takes the data from
        // standard input, so zip does not know the size when it writes the local header.
        ASSERT_EQ(rvtest::run("head -c 5000 /dev/zero | zip -q -X - - > '" + out + "'"), 0);
        streamed = rvtest::read_file(out);
    }
    // The cast gives both list elements the same type. Without it one would be a const pointer and
    // the other not, and the list's type could not be deduced.
    for (const Bytes *zip : {&deflated, static_cast<const Bytes *>(&streamed)}) {
        Bytes carved = *zip;
        // Bytes after the archive stand for what a carve takes in beyond the end. The walk has to
        // cut the size back to the archive alone, with the comment still included in the first
        // case.
        const Bytes tail = rvtest::pattern_bytes(3000, 10);
        carved.insert(carved.end(), tail.begin(), tail.end());
        MemoryFile file("f0000001.zip", carved);
        carve_record_t r = file.record("zip");
        zip_file_check(&r);
        EXPECT_EQ(r.size, zip->size());
        EXPECT_EQ(r.error_offset, 0u);
    }
    // A damaged central directory: rejected where the walk fails.
    Bytes damaged = deflated;
    size_t central = 0;
    // Looks for the first central directory header. An archive starts with a local entry, so 0 can
    // serve as "not found" and the assertion below catches it.
    for (size_t i = 0; i + 4 <= damaged.size(); i++)
        if (memcmp(damaged.data() + i, "PK\1\2", 4) == 0) {
            central = i;
            break;
        }
    ASSERT_NE(central, 0u);
    // Changes the third signature byte, so the walk meets an unknown record there. The records
    // before it were read well, so good_offset is the start of the bad signature, while
    // error_offset lies just behind its four bytes.
    damaged[central + 2] = 9;
    MemoryFile file("f0000002.zip", damaged);
    carve_record_t r = file.record("zip");
    zip_file_check(&r);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.error_offset, central + 4);
    EXPECT_EQ(r.good_offset, central);
}

TEST(ZipRecords, DescriptorsAndRename)
{
    // An entry with a data descriptor after deflated data of unknown size.
    Bytes entry = local_entry("x.bin", "", 0x08);
    put_le16(entry.data() + 8, 8);
    const Bytes data = rvtest::pattern_bytes(5000, 11);
    Bytes descriptor(16, 0);
    memcpy(descriptor.data(), "PK\7\x08", 4);
    // The compressed size is at offset 8 of the descriptor, after the signature and the CRC. The
    // CRC and the uncompressed size stay zero, and the archive is still expected to pass.
    put_le32(descriptor.data() + 8, static_cast<uint32_t>(data.size()));
    Bytes archive = concat({entry, data, descriptor, eocd()});
    bool clean = true;
    // The search would stop at a descriptor signature that occurs by chance within the data, so
    // the test first makes sure that the pattern holds none.
    for (size_t i = 0; i + 4 <= data.size(); i++)
        clean = clean && memcmp(data.data() + i, "PK\7\x08", 4) != 0;
    ASSERT_TRUE(clean);
    {
        MemoryFile file("f0000003.zip", archive);
        carve_record_t r = file.record("zip");
        zip_file_check(&r);
        EXPECT_EQ(r.size, archive.size());
    }
    // Overwrites the descriptor's compressed size in place, at 35 + 5000 + 8 = 5043. It now says
    // 4999 while 5000 bytes lie between the entry and the descriptor.
    put_le32(archive.data() + entry.size() + data.size() + 8, 4999);
    {
        MemoryFile file("f0000003.zip", archive);
        carve_record_t r = file.record("zip");
        zip_file_check(&r);
        EXPECT_EQ(r.size, 0u) << "the descriptor's size must match";
    }

    // The rename goes by entry names found in the archive. The last row has no local entry to go
    // by and expects an underscore added to the name, with the extension kept.
    const struct {
        const char *what;
        Bytes archive;
        const char *name;
    } cases[] = {
        {"MindManager", concat({local_entry("xsd/MindManagerApplication.xsd", "x"), eocd()}), "f0000004.mmap"},
        {"Pages", concat({local_entry("QuickLook/Thumbnail.jpg", "x"), eocd()}), "f0000004.pages"},
        {"manifest in any case", concat({local_entry("meta-inf/manifest.mf", "x"), eocd()}), "f0000004.jar"},
        {"plain", concat({local_entry("notes.txt", "x"), eocd()}), "f0000004.zip"},
        {"end record first", eocd(), "f0000004_.zip"},
    };
    for (const auto &c : cases) {
        MemoryFile file("f0000004.zip", c.archive);
        carve_record_t r = file.record("zip");
        zip_rename(&r);
        EXPECT_EQ(file.name(), c.name) << c.what;
    }
}

// The record readers take every field from the bytes read after the
// signature, up to the last one of each fixed part (the extra-field length
// of a local entry, the comment length of the end record), and read nothing
// outside those bytes. Clang's UBSan (-fsanitize=undefined, with
// pointer-overflow) reports a field address formed past the bytes read.
TEST(ZipRecords, FixedFieldsUpToTheLastOne)
{
    const std::string name = "dir/name.txt";
    const Bytes extra = {0x55, 0x54, 5, 0, 1, 2, 3, 4, 5}; // an extended-time field
    const Bytes content = rvtest::pattern_bytes(300, 13);
    Bytes entry = local_entry(name, "");
    // The entry was built without content, so its compressed size is set here by hand, as is the
    // extra-field length. Its parts add up to 30 + 12 + 9 + 300 = 351 bytes.
    put_le32(entry.data() + 18, static_cast<uint32_t>(content.size()));
    put_le16(entry.data() + 28, static_cast<uint16_t>(extra.size()));
    entry.insert(entry.end(), extra.begin(), extra.end());
    entry.insert(entry.end(), content.begin(), content.end());
    const std::string comment = "the archive's own comment";
    const Bytes archive = concat({entry, eocd(comment)});
    MemoryFile file("f0000005.zip", archive);
    carve_record_t r = file.record("zip");

    zip_reader_t zip;
    memset(&zip, 0, sizeof(zip));
    zip.file = r.rvfile;
    // The record readers start just behind the four signature bytes, which their caller has
    // already consumed. The same holds for the end record, hence the step of 4 before that call.
    zip.offset = 4;
    ASSERT_EQ(zip_read_local_entry(&zip, 0), 0);
    EXPECT_EQ(zip.offset, entry.size()) << "name, extra field and data skipped by their lengths";
    EXPECT_STREQ(zip.first_name, name.c_str());
    zip.offset += 4;
    ASSERT_EQ(zip_read_end_of_central_dir(&zip), 0);
    EXPECT_EQ(zip.offset, archive.size()) << "the comment skipped by its length";

    // Lengths that run past the file fail instead of reading past it.
    Bytes long_extra = archive;
    // 65535 extra bytes are claimed in a file of 398, so skipping them has to fail.
    put_le16(long_extra.data() + 28, 0xFFFF);
    MemoryFile cut("f0000006.zip", long_extra);
    carve_record_t rc = cut.record("zip");
    zip.file = rc.rvfile;
    zip.offset = 4;
    EXPECT_EQ(zip_read_local_entry(&zip, 1), -1);
    // Set again because the failed read above may have left the offset anywhere. It now points
    // behind the end record's signature, for the second damaged file.
    zip.offset = entry.size() + 4;
    Bytes long_comment = archive;
    // Claims just one comment byte more than the 25 that are there, which tests the exact limit
    // and not merely a far too large length.
    put_le16(long_comment.data() + entry.size() + 20, static_cast<uint16_t>(comment.size() + 1));
    MemoryFile cut2("f0000007.zip", long_comment);
    carve_record_t rc2 = cut2.record("zip");
    zip.file = rc2.rvfile;
    EXPECT_EQ(zip_read_end_of_central_dir(&zip), -1);
}

// ---- RAR ------------------------------------------------------------------

// Marker block, archive header with the given flags, one file block and the
// end-of-archive block.
Bytes rar_archive(uint8_t flags, size_t body)
{
    Bytes r = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
    // The 13 bytes are a CRC of two, the type 0x73, two flag bytes, a header size of 13 and six
    // reserved bytes. Behind the seven marker bytes the low flag byte lands at offset 10 of the
    // file. The whole archive is body + 27 bytes long.
    Bytes main = {0, 0, 0x73, flags, 0, 13, 0, 0, 0, 0, 0, 0, 0};
    r.insert(r.end(), main.begin(), main.end());
    const Bytes file = rvtest::pattern_bytes(body, 12);
    r.insert(r.end(), file.begin(), file.end());
    const Bytes end = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
    r.insert(r.end(), end.begin(), end.end());
    return r;
}

TEST(RarCheck, HeaderFlagsAndFooter)
{
    // With encrypted headers the end-of-archive block cannot be found as plain bytes, so that row
    // expects no footer check. The RAR 5 marker differs from the older one at its seventh byte and
    // is refused.
    const struct {
        const char *what;
        Bytes start;
        int result;
        bool footer_check;
    } cases[] = {
        {"plain", rar_archive(0x00, 100), 1, true},
        {"locked, solid", rar_archive(0x0D, 100), 1, true},
        {"encrypted headers", rar_archive(0x80, 100), 1, false},
        {"RAR 5 marker", {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00, 0, 0, 0}, 0, false},
    };
    for (const auto &c : cases) {
        carve_record_t current, candidate;
        reset_carve_record(&current);
        ASSERT_EQ(rar_header_check(c.start.data(), static_cast<uint32_t>(c.start.size()), 0, &current, &candidate),
                  c.result)
            << c.what;
        // After a refusal the candidate's fields have no promised content, so they are not looked
        // at.
        if (c.result == 0)
            continue;
        EXPECT_STREQ(candidate.extension, "rar") << c.what;
        EXPECT_EQ(candidate.min_size, 70u) << c.what;
        EXPECT_EQ(candidate.file_check_fn, c.footer_check ? rar_footer_file_check : nullptr) << c.what;
    }
    carve_record_t current, candidate;
    reset_carve_record(&current);
    // Ten bytes hold the marker but end right before the flag byte at offset 10, so the check has
    // to refuse the block by its length.
    const Bytes short_block = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00, 0, 0, 0};
    EXPECT_EQ(rar_header_check(short_block.data(), 10, 0, &current, &candidate), 0);

    // The file check keeps up to the last end-of-archive block.
    const Bytes archive = rar_archive(0, 3000);
    // Two end blocks are present and the later one has to win: 2 * 3027 = 6054 bytes are kept and
    // the 2000 behind them dropped.
    Bytes carved = concat({archive, archive, rvtest::pattern_bytes(2000, 13)});
    MemoryFile file("f0000008.rar", carved);
    carve_record_t r = file.record("rar");
    rar_footer_file_check(&r);
    EXPECT_EQ(r.size, 2 * archive.size());
    // Without its last seven bytes the archive has no end block, and the file check rejects the
    // file by setting its size to 0.
    MemoryFile none("f0000009.rar", Bytes(archive.begin(), archive.end() - 7));
    carve_record_t n = none.record("rar");
    rar_footer_file_check(&n);
    EXPECT_EQ(n.size, 0u);
}

TEST(RarCheck, CarvedArchiveRunsToTheNextHeader)
{
    const Bytes archive = rar_archive(0, 20000);
    // The first archive is 20027 bytes long but the next header comes 60 sectors, or 30720 bytes,
    // after its start. The carved file is expected to have that larger size, with the archive as
    // its beginning. The second copy serves only as the header that ends the first.
    const uint64_t at1 = 6 * 512, at2 = at1 + 60 * 512;
    const Bytes image = carvetest::image_with(at2 + 80000, {{at1, archive}, {at2, archive}});
    const auto files = carvetest::carve_image(image, {"rar"});
    const auto one = files.find(carvetest::carved_name(at1 / 512, "rar"));
    ASSERT_NE(one, files.end());
    ASSERT_EQ(one->second.bytes.size(), at2 - at1);
    EXPECT_TRUE(std::equal(archive.begin(), archive.end(), one->second.bytes.begin()));
}

// ---- tar -------------------------------------------------------------------

TEST(TarCheck, MagicAndArchivesBeingCarved)
{
    Bytes posix(65536, 0), gnu(65536, 0), other(65536, 0);
    // The literal is split because "\000" would be read as a single octal escape, leaving fewer
    // than the eight bytes copied here. The magic is at offset 257 of a tar header.
    memcpy(posix.data() + 257, "ustar\0" "00", 8);
    memcpy(gnu.data() + 257, "ustar  \0", 8);
    memcpy(other.data() + 257, "ustar!\0", 7);
    const struct {
        const char *what;
        const Bytes *block;
        const char *current;
        int result;
    } cases[] = {
        {"POSIX", &posix, nullptr, 1},
        {"GNU", &gnu, nullptr, 1},
        {"no magic", &other, nullptr, 0},
        {"member of a tar being carved", &posix, "tar", 0},
        {"GNU member of a tar being carved", &gnu, "tar", 0},
        {"inside a zip being carved", &posix, "zip", 1},
    };
    for (const auto &c : cases) {
        carve_record_t current, candidate;
        reset_carve_record(&current);
        if (c.current != nullptr)
            current.stats = carvetest::stats_of(c.current);
        EXPECT_EQ(tar_header_check(c.block->data(), 65536, 0, &current, &candidate), c.result) << c.what;
        if (c.result == 1) {
            EXPECT_STREQ(candidate.extension, "tar") << c.what;
            EXPECT_EQ(candidate.data_check_fn, nullptr) << c.what;
            EXPECT_EQ(candidate.file_check_fn, nullptr) << c.what;
        }
    }
    carve_record_t current, candidate;
    reset_carve_record(&current);
    // 262 bytes end right after the five letters of "ustar", before the rest of the magic, so the
    // length alone has to make the check refuse.
    EXPECT_EQ(tar_header_check(posix.data(), 262, 0, &current, &candidate), 0);
}

TEST(TarCheck, RealArchiveIsOneFileUpToTheNextHeader)
{
    if (!rvtest::have_tool("tar"))
        GTEST_SKIP() << "tar is not installed";
    rvtest::TempDir dir;
    rvtest::run("mkdir -p '" + dir.file("in/sub") + "'");
    rvtest::write_file(dir.file("in/a.txt"), text_bytes(700, 14));
    rvtest::write_file(dir.file("in/sub/b.bin"), rvtest::pattern_bytes(5000, 15));
    // An empty member is a header with no data blocks, so another header or the archive's end
    // follows it directly.
    rvtest::write_file(dir.file("in/sub/c"), Bytes());
    for (const std::string format : {"gnu", "posix", "ustar"}) {
        ASSERT_EQ(rvtest::run("cd '" + dir.file("in") + "' && tar --format=" + format + " -cf ../t.tar a.txt sub"), 0);
        const Bytes tar = rvtest::read_file(dir.file("t.tar"));
        ASSERT_GT(tar.size(), 2048u);
        // A RAR after it ends the tar; tar member headers do not.
        const Bytes rar = rar_archive(0, 500);
        // A tar's size is a multiple of 512, so the RAR starts on a sector border. The four
        // sectors between them go to the tar, as it has no check of its own that would end it
        // sooner.
        const uint64_t at1 = 10 * 512, at2 = at1 + tar.size() + 4 * 512;
        const Bytes image = carvetest::image_with(at2 + 70000, {{at1, tar}, {at2, rar}});
        const auto files = carvetest::carve_image(image, {"tar", "rar"});
        // Two files mean that no member header started a file of its own, in any of the three
        // formats.
        ASSERT_EQ(files.size(), 2u) << format;
        const auto one = files.find(carvetest::carved_name(at1 / 512, "tar"));
        ASSERT_NE(one, files.end()) << format;
        ASSERT_EQ(one->second.bytes.size(), at2 - at1) << format;
        EXPECT_TRUE(std::equal(tar.begin(), tar.end(), one->second.bytes.begin())) << format;
    }
}

// ---- Damaged archives ---------------------------------------------------------

TEST(ArchiveFuzz, MutatedArchivesThroughEveryCheck)
{
    Bytes descriptor_entry = local_entry("x.bin", "", 0x08);
    put_le16(descriptor_entry.data() + 8, 8);
    // 0xFFFFFFFF as compressed size says that the real size is in a ZIP64 extra field, but this
    // entry has an extra-field length of 0.
    Bytes zip64 = local_entry("big", "", 0);
    put_le32(zip64.data() + 18, 0xFFFFFFFFu);
    const Bytes seeds[] = {
        concat({local_entry("mimetype", "application/vnd.oasis.opendocument.text"), local_entry("a", "bb"), eocd("c")}),
        concat({local_entry("[Content_Types].xml", "t"), local_entry("x", ""), local_entry("word/d", "e"), eocd()}),
        concat({descriptor_entry, Bytes(300, 1), bytes_of("PK\7\x08"), Bytes(12, 0), eocd()}),
        concat({zip64, eocd()}),
        rar_archive(0, 200),
    };
    const uint32_t edgy[] = {0, 1, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 30, 46};
    // The fixed seed makes the sequence the same in each run, so the round number in a failure
    // message is enough to reproduce it. Each of the five seeds gets 800 rounds.
    std::mt19937 rng(8642);
    for (int round = 0; round < 4000; round++) {
        Bytes data = seeds[round % 5];
        const int edits = 1 + static_cast<int>(rng() % 5);
        for (int e = 0; e < edits; e++) {
            const size_t at = rng() % data.size();
            // Half of the edits write a whole 32-bit limit value, the kind that upsets length
            // arithmetic, provided that four bytes fit. The others change a single byte.
            if (rng() % 2 == 0 && at + 4 <= data.size())
                put_le32(data.data() + at, edgy[rng() % 8]);
            else
                data[at] = static_cast<uint8_t>(rng());
        }
        // Cuts a quarter of the inputs to between 1 byte and their full length. The input is thus
        // never empty, which the checks and the modulo in the next draw rely on.
        if (rng() % 4 == 0)
            data.resize(1 + rng() % data.size());
        carve_record_t current, candidate;
        reset_carve_record(&current);
        const uint32_t n = static_cast<uint32_t>(data.size());
        // The results are ignored here. What counts is that the header checks stay within n bytes,
        // which a sanitizer build reports if they do not.
        zip_header_check(data.data(), n, 0, &current, &candidate);
        rar_header_check(data.data(), n, 0, &current, &candidate);
        tar_header_check(data.data(), n, 0, &current, &candidate);
        // A block of 16 gives a window of 32 bytes, barely more than the 22 of an end record, so
        // the limits at both ends of the window are met often. The size drawn below is 0, one or
        // two blocks and so includes the start of a file.
        for (const uint32_t B : {16u, 512u}) {
            Bytes window(2 * B, 0);
            std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), window.size()), window.begin());
            carve_record_t r;
            reset_carve_record(&r);
            r.size = rng() % 3 * B;
            const int d = zip_eocd_data_check(window.data(), 2 * B, &r);
            ASSERT_TRUE(d == DC_STOP || d == DC_CONTINUE);
        }
        MemoryFile file("f0000010.zip", data);
        carve_record_t r = file.record("zip");
        zip_file_check(&r);
        EXPECT_LE(r.size, data.size()) << "round " << round;
        // A fresh record, because the file check above may have changed the size and offsets of
        // the first.
        carve_record_t named = file.record("zip");
        zip_rename(&named);
        // The new name may depend on names stored in the archive, and a slash taken over from
        // there would move the file to another folder.
        EXPECT_EQ(file.name().find('/'), std::string::npos) << "round " << round;
        carve_record_t rar = file.record("rar");
        rar_footer_file_check(&rar);
        EXPECT_LE(rar.size, data.size()) << "round " << round;
    }
}

} // namespace
