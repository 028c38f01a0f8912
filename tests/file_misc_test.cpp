// Header checks, data checks and size rules of the executable, picture,
// media, document and file-system metadata formats, on byte-built headers,
// and their robustness on mutated data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "carver/carve_loop.h"
#include "carver/file_exe.h"
#include "carver/file_fat.h"
#include "carver/file_formats.h"
#include "carver/file_image.h"
#include "carver/file_media.h"
#include "carver/file_mft.h"
#include "carver/file_misc.h"
#include "carver/filegen.h"
#include "disklayer/image/le.h"
#include "tests/support/core_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Grows the buffer with zeros when the field lies past its end, so builders can write fields in
// any order and gaps read as 0. Only the low 16 bits of v are stored. The put helpers below grow
// the buffer in the same way.
void put16(Bytes &b, size_t at, uint32_t v)
{
    if (b.size() < at + 2)
        b.resize(at + 2, 0);
    put_le16(b.data() + at, static_cast<uint16_t>(v));
}

void put32(Bytes &b, size_t at, uint32_t v)
{
    if (b.size() < at + 4)
        b.resize(at + 4, 0);
    put_le32(b.data() + at, v);
}

void put64(Bytes &b, size_t at, uint64_t v)
{
    if (b.size() < at + 8)
        b.resize(at + 8, 0);
    put_le64(b.data() + at, v);
}

// Overwrites bytes already there and never shortens the buffer, so a caller can patch a signature
// inside a finished header.
void put_bytes(Bytes &b, size_t at, const Bytes &v)
{
    if (b.size() < at + v.size())
        b.resize(at + v.size(), 0);
    std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
}

void put_text(Bytes &b, size_t at, const std::string &v)
{
    put_bytes(b, at, Bytes(v.begin(), v.end()));
}

// What a header check made of a block.
struct Verdict {
    // Look at this first: after a refusal the record may still hold the junk that run_check put
    // there.
    int result;
    carve_record_t record;
};

// Runs check on head zero-padded to the carving loop's smallest header
// window (or exactly sized), the candidate filled with junk first.
Verdict run_check(header_check_t check, const Bytes &head, bool exact = false,
                  const carve_record_t *current = nullptr)
{
    Bytes block(head);
    // With exact set, the buffer keeps the length of head, which tests the bounds checks and lets
    // a read past the end show under ASan.
    if (!exact)
        block.resize(std::max<size_t>(block.size(), CARVE_MIN_HEADER_WINDOW), 0);
    carve_record_t none;
    // Used when the caller gives no current record, so the check sees that no file is being
    // carved.
    reset_carve_record(&none);
    Verdict v;
    // Junk makes a check that does not reset the candidate visible: expect_fields then finds size
    // and flags different from 0.
    memset(&v.record, 0x5A, sizeof(v.record));
    // The junk would make this a wild pointer, which a failing string comparison would follow.
    // Null can be compared and printed.
    v.record.extension = nullptr;
    v.result = check(block.data(), static_cast<uint32_t>(block.size()), 0,
                     current != nullptr ? current : &none, &v.record);
    return v;
}

// What an accepted candidate must hold; calculated_size checked always.
struct Expect {
    const char *extension;
    // What this holds depends on the format: a file length for BMP, the position of the first
    // block for GIF, and 0 where the header gives no size.
    uint64_t calculated;
    uint64_t min_size;
    data_check_t data;
    file_check_fn_t file;
};

void expect_fields(const Verdict &v, const Expect &e, const std::string &what)
{
    // A failed ASSERT leaves only this helper, so the calling loop goes on with its next case, and
    // the fields of a refused candidate are not compared.
    ASSERT_EQ(v.result, 1) << what;
    EXPECT_STREQ(v.record.extension, e.extension) << what;
    EXPECT_EQ(v.record.calculated_size, e.calculated) << what;
    EXPECT_EQ(v.record.min_size, e.min_size) << what;
    EXPECT_EQ(v.record.data_check_fn, e.data) << what;
    EXPECT_EQ(v.record.file_check_fn, e.file) << what;
    EXPECT_EQ(v.record.size, 0u) << what << ": candidate not reset";
    EXPECT_EQ(v.record.flags, 0u) << what << ": candidate not reset";
}

// One header case: bytes, whether accepted, and what then.
struct HeaderCase {
    const char *what;
    Bytes head;
    // For 0 the expect field is not looked at, so refused rows may carry any value there.
    int result;
    Expect expect;
};

void run_table(header_check_t check, const std::vector<HeaderCase> &cases)
{
    for (const auto &c : cases) {
        const Verdict v = run_check(check, c.head);
        if (c.result == 0) {
            EXPECT_EQ(v.result, 0) << c.what;
            continue;
        }
        expect_fields(v, c.expect, c.what);
    }
}

// Drives the record's data check over the file in blocks of B and returns the number of blocks
// fed. maxBlocks bounds the run for checks that do not stop by themselves.
uint64_t feed(const Bytes &file, uint32_t B, carve_record_t *r, uint64_t maxBlocks = 100000)
{
    return coretest::feed_data_check(file, B, r, maxBlocks);
}

// ---- Registration -------------------------------------------------------

TEST(MiscFormats, RegisterTheirSignatures)
{
    // Signatures are held as strings with an explicit length where they contain zero bytes, since
    // a plain literal would end at the first one.
    struct Sig {
        uint32_t offset;
        std::string bytes;
    };
    // The order inside sigs counts: the list is compared entry by entry in the order in which
    // registration leaves it.
    const struct {
        const char *what;
        register_fn_t fn;
        header_check_t check;
        std::vector<Sig> sigs;
    } cases[] = {
        {"exe", exe_register, exe_header_check, {{0, "MZ"}}},
        {"asf", asf_register, asf_header_check, {{0, std::string("\x30\x26\xB2\x75", 4)}}},
        {"bmp", bmp_register, bmp_header_check, {{0, "BM"}}},
        {"chm", chm_register, chm_header_check,
         {{0, std::string("ITSF\x03\0\0\0\x60\0\0\0\x01\0\0\0", 16)}}},
        {"crw", crw_register, crw_header_check, {{0, "II"}, {0, "MM"}}},
        {"exs", exs_register, exs_header_check, {{0, std::string("\x01\x01\0\0\x28\0\0\0", 8)}}},
        {"fat", fat_image_register, fat_image_header_check, {{510, "\x55\xAA"}}},
        {"flv", flv_register, flv_header_check, {{0, "FLV\x01"}}},
        {"gif", gif_register, gif_header_check, {{0, "GIF87a"}, {0, "GIF89a"}}},
        {"ico", ico_register, ico_header_check, {{0, std::string("\0\0\x01\0\x01\0", 6)}}},
        {"indd", indd_register, indd_header_check,
         {{0, std::string("\x06\x06\xED\xF5\xD8\x1D\x46\xE5\xBD\x31\xEF\xE7\xFE\x74\xB7\x1D"
                          "DOCUMENT",
                          24)}}},
        {"fatdir", fatdir_register, fatdir_header_check, {{0, ".          "}}},
        {"fatseg", fatseg_register, fatseg_header_check,
         {{11, "\x0F"}, {11, "\x10"}, {11, "\x11"}, {11, "\x12"}, {11, "\x13"}, {11, "\x20"},
          {11, "\x21"}, {11, "\x22"}, {11, "\x23"}}},
        {"mft", mft_register, mft_header_check, {{0, "FILE"}}},
    };
    for (const auto &c : cases) {
        // A local object whose address serves as the mark: each registered entry must point back
        // to the stats passed in.
        file_type_stats_t stats = {0, 0, nullptr};
        c.fn(&stats);
        std::vector<Sig> got;
        // The list is circular and global, so the walk ends on coming back to its head. Before
        // each registration it has to be empty, or entries of another format would be counted.
        for (rv_list_t *m = file_check_plist.next; m != &file_check_plist; m = m->next) {
            const file_check_t *k = rv_list_entry(m, file_check_t, list);
            EXPECT_EQ(k->header_check, c.check) << c.what;
            EXPECT_EQ(k->stats, &stats) << c.what;
            // Copies the signature, because the entries are freed before the comparison.
            got.push_back({k->offset, std::string(reinterpret_cast<const char *>(k->signature), k->length)});
        }
        // Freed before the ASSERT below, so that a failure there cannot leave entries behind for
        // the tests that follow.
        free_file_check_plist();
        ASSERT_EQ(got.size(), c.sigs.size()) << c.what;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].offset, c.sigs[i].offset) << c.what << " #" << i;
            EXPECT_EQ(got[i].bytes, c.sigs[i].bytes) << c.what << " #" << i;
        }
    }
}

// ---- Executables --------------------------------------------------------

struct Section {
    // The first pair and the reloc pair can each set the end of the image: raw_offset + raw_size,
    // and reloc_offset plus 10 bytes for each relocation.
    uint32_t raw_size, raw_offset, reloc_offset, relocs;
};

// An "MZ" header whose new header at lfanew is "PE" with these fields.
Bytes pe_image(uint32_t characteristics, const std::vector<Section> &sections, uint32_t symtab = 0,
               uint32_t symbols = 0, uint32_t lfanew = 0x80, uint32_t optional = 0xE0)
{
    Bytes b(0x400, 0);
    put_text(b, 0, "MZ");
    // Offset 60 holds the position of the "PE" header. The offsets below are relative to it: +6
    // section count, +12 and +16 symbol table and symbol count, +20 optional header size, +22
    // characteristics.
    put32(b, 60, lfanew);
    put_text(b, lfanew, std::string("PE\0\0", 4));
    put16(b, lfanew + 4, 0x14C);
    put16(b, lfanew + 6, static_cast<uint32_t>(sections.size()));
    put32(b, lfanew + 12, symtab);
    put32(b, lfanew + 16, symbols);
    put16(b, lfanew + 20, optional);
    put16(b, lfanew + 22, characteristics);
    // With the defaults the section table starts at 0x80 + 24 + 0xE0 = 0x178, and each entry takes
    // 40 bytes. A larger optional header moves the table without any other change.
    size_t at = lfanew + 24 + optional;
    for (const Section &s : sections) {
        put_text(b, at, ".text");
        put32(b, at + 16, s.raw_size);
        put32(b, at + 20, s.raw_offset);
        put32(b, at + 24, s.reloc_offset);
        put16(b, at + 32, s.relocs);
        at += 40;
    }
    return b;
}

// A DOS program header; a COFF i386 machine word at cof when given.
Bytes dos_program(uint32_t last_page, uint32_t pages, uint32_t min_par, uint32_t max_par,
                  size_t coff = 0)
{
    Bytes b(64, 0);
    put_text(b, 0, "MZ");
    // The program's length follows from these two fields: full pages of 512 bytes, then the bytes
    // used on the last page. For 0x20 and 3 that is 2 * 512 + 32 = 1056. A last page of 0 means a
    // full one, so 0 and 2 give 1024.
    put16(b, 2, last_page);
    put16(b, 4, pages);
    put16(b, 10, min_par);
    put16(b, 12, max_par);
    // 0 leaves the machine word out. Otherwise the buffer grows to coff + 2 bytes, so a word at
    // 1056 gives 1058 bytes.
    if (coff != 0)
        put_bytes(b, coff, {0x4C, 0x01});
    return b;
}

TEST(ExeHeader, PeEndAndKind)
{
    const Expect none = {"exe", 0, 0, nullptr, nullptr};
    // For an accepted PE image only the extension and end vary; the size always comes with the
    // same data and file checks, even when the end is 0.
    auto pe = [](const char *ext, uint64_t end) {
        return Expect{ext, end, 0, stop_at_calculated_size, fix_size_to_calculated};
    };
    // The ends are 0x400 + 0x1000 = 0x1400 and 0x1400 + 0x200 = 0x1600. The larger one is the size
    // of the image.
    const std::vector<Section> two = {{0x1000, 0x400, 0, 0}, {0x200, 0x1400, 0, 0}};
    Bytes peAt64 = pe_image(0x0102, two, 0, 0, 64);
    // The "PE" header stays at 64 but nothing points to it any more. The zero page count then
    // fails the DOS test.
    put32(peAt64, 60, 0);
    Bytes ne(0x100, 0);
    put_text(ne, 0, "MZ");
    put32(ne, 60, 0x80);
    put_text(ne, 0x80, "NE");
    Bytes tableFar = pe_image(0x0002, two);
    // Moves the section table to 0x80 + 24 + 65535 = 65687, beyond the buffer. The file is still
    // accepted, but with no end known.
    put16(tableFar, 0x80 + 20, 0xFFFF);
    Bytes lfanewFar = pe_image(0x0102, two);
    // Leaves 23 bytes at the new header, one fewer than the 24 that reach through the
    // characteristics field.
    put32(lfanewFar, 60, CARVE_MIN_HEADER_WINDOW - 23);

    // The largest end wins. Relocations: 0x2000 + 3 * 10. Symbols: 0x3000 + 10 * 18 = 0x3000 +
    // 180. A raw size of 0x1F0 is 496, not a multiple of 32, so that section is left out and
    // 0x1400 remains. 0xFFFFF000 + 0x2000 needs 33 bits and must come out as 0x100001000.
    run_table(exe_header_check, {
        {"two sections end at 0x1600", pe_image(0x0102, two), 1, pe("exe", 0x1600)},
        {"DLL and executable is a dll", pe_image(0x2102, two), 1, pe("dll", 0x1600)},
        {"neither executable nor DLL", pe_image(0x0000, two), 0, none},
        {"raw size not a multiple of 32 does not count",
         pe_image(0x0002, {{0x1000, 0x400, 0, 0}, {0x1F0, 0x1400, 0, 0}}), 1, pe("exe", 0x1400)},
        {"relocations reach past the sections",
         pe_image(0x0002, {{0x200, 0x400, 0x2000, 3}}), 1, pe("exe", 0x2000 + 30)},
        {"symbol table after the sections", pe_image(0x0002, two, 0x3000, 10), 1, pe("exe", 0x3000 + 180)},
        {"symbol count above 65535 does not count", pe_image(0x0002, two, 0x3000, 65536), 1,
         pe("exe", 0x1600)},
        {"no sections: only the symbols", pe_image(0x0002, {}, 0x800, 1), 1, pe("exe", 0x800 + 18)},
        {"section table past the buffer", tableFar, 1, pe("exe", 0)},
        {"offsets near 4 GiB do not wrap", pe_image(0x0002, {{0x2000, 0xFFFFF000u, 0, 0}}), 1,
         pe("exe", 0x100001000ull)},
        {"NE executable has no size", ne, 1, none},
        {"e_lfanew 0 goes to the DOS test", peAt64, 0, none},
        {"e_lfanew past the buffer goes to the DOS test", lfanewFar, 0, none},
        {"DOS program followed by COFF", dos_program(0x20, 3, 0, 0xFFFF, 1056), 1, none},
        {"DOS program without COFF", dos_program(0x20, 3, 0, 0xFFFF), 0, none},
        {"DOS program with a full last page", dos_program(0, 2, 0, 0, 1024), 1, none},
        {"last page above 512", dos_program(513, 3, 0, 0, 1057), 0, none},
        {"no pages", dos_program(0, 0, 0, 0, 0x100), 0, none},
        {"minimum above maximum", dos_program(0x20, 3, 5, 4, 1056), 0, none},
        {"not MZ", Bytes{'Z', 'M'}, 0, none},
    });
    // The DOS image must leave room for both COFF bytes.
    Bytes edge = dos_program(0x20, 3, 0, 0xFFFF, 1056);
    ASSERT_EQ(edge.size(), 1058u);
    EXPECT_EQ(run_check(exe_header_check, edge, true).result, 1);
    // One byte less cuts the machine word in half. The header itself is unchanged, so only the
    // bounds rule can refuse it.
    edge.resize(1057);
    EXPECT_EQ(run_check(exe_header_check, edge, true).result, 0);
    EXPECT_EQ(run_check(exe_header_check, Bytes{'M', 'Z', 0, 0}, true).result, 0) << "short buffer";
}

// ---- ASF, FLV -------------------------------------------------------------

const Bytes kAsfHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// These 16 bytes open the object that asf() places last; it is the one that carries the file size.
const Bytes kAsfFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

// An ASF header whose objects have the given sizes, the File Properties
// object (file size fileSize) after them.
Bytes asf(uint32_t objects, const std::vector<uint64_t> &before, uint64_t fileSize)
{
    Bytes b = kAsfHeader;
    // The count of header objects limits how far the check walks, so tests can set it lower than
    // the number really present.
    put32(b, 24, objects);
    // Objects start after the 30-byte header. Each has 16 identifying bytes and then its own size
    // in 64 bits, which leads to the next object.
    size_t at = 30;
    for (uint64_t size : before) {
        put_bytes(b, at, Bytes(16, 0x11));
        put64(b, at + 16, size);
        // For size 0 the builder still moves on 40 bytes, so the File Properties object exists at
        // 70. The test thus shows that the walk stops, not that the object is missing.
        at += size != 0 ? static_cast<size_t>(size) : 40; // the walk cannot step over it
    }
    put_bytes(b, at, kAsfFileProperties);
    put64(b, at + 16, 104);
    // The file size sits 40 bytes into the object. The resize below fills the object up to its
    // stated 104 bytes.
    put64(b, at + 40, fileSize);
    b.resize(std::max<size_t>(b.size(), at + 104), 0);
    return b;
}

TEST(AsfHeader, FilePropertiesGiveTheSize)
{
    const Expect sized = {"asf", 123456, 0, stop_at_calculated_size, fix_size_to_calculated};
    const Expect plain = {"asf", 0, 0, nullptr, nullptr};
    // Only the first four bytes match. That is enough to be accepted, but the objects are not read
    // and no size results.
    Bytes guidOnly = {0x30, 0x26, 0xB2, 0x75, 1, 2, 3};
    // In the row with 40 and 500 the objects lie at 30, 70 and 570, so a count of 3 reaches the
    // last one and a count of 2 does not. An object may have up to 1048576 bytes; one byte more
    // ends the walk, even though the buffer holds it all.
    run_table(asf_header_check, {
        {"first object", asf(3, {}, 123456), 1, sized},
        {"after two objects", asf(3, {40, 500}, 123456), 1, sized},
        {"object count too small to reach it", asf(2, {40, 500}, 123456), 1, plain},
        {"object of size 0 ends the walk", asf(3, {0}, 123456), 1, plain},
        {"object of 1048576 bytes is skipped", asf(3, {1048576}, 123456), 1, sized},
        {"object of 1048577 bytes ends the walk", asf(3, {1048577}, 123456), 1, plain},
        {"file size 0 is no size", asf(3, {}, 0), 1, plain},
        {"signature without the whole GUID", guidOnly, 1, plain},
        {"not ASF", Bytes{0x30, 0x26, 0xB2, 0x76}, 0, plain},
    });
    // The object must lie 56 bytes inside the buffer.
    Bytes tight = asf(3, {}, 123456);
    // The object starts at 30. With 30 + 56 bytes the size is not taken and with one byte more it
    // is, so at least 57 bytes must remain.
    tight.resize(30 + 56);
    EXPECT_EQ(run_check(asf_header_check, tight, true).record.calculated_size, 0u);
    tight.resize(30 + 57);
    EXPECT_EQ(run_check(asf_header_check, tight, true).record.calculated_size, 123456u);
}

TEST(FlvHeader, Flags)
{
    // Bit 0 of the flag byte stands for video and bit 2 for audio. Video is required, so 1 and 5
    // pass and 4 does not; 9 has video but also an unknown bit.
    const Expect flv = {"flv", 0, 0, nullptr, nullptr};
    run_table(flv_header_check, {
        {"video", Bytes{'F', 'L', 'V', 1, 1}, 1, flv},
        {"audio and video", Bytes{'F', 'L', 'V', 1, 5}, 1, flv},
        {"audio only", Bytes{'F', 'L', 'V', 1, 4}, 0, flv},
        {"no stream", Bytes{'F', 'L', 'V', 1, 0}, 0, flv},
        {"unknown flag", Bytes{'F', 'L', 'V', 1, 9}, 0, flv},
        {"version 2", Bytes{'F', 'L', 'V', 2, 5}, 0, flv},
    });
}

// ---- Pictures -----------------------------------------------------------

Bytes bmp(uint32_t size, uint32_t offset, Bytes info = {40, 0, 0, 0}, uint32_t reserved = 0)
{
    // Fields lie at 2 (file size), 6 (reserved), 10 (pixel offset) and 14 (size of the info
    // header). info is passed as raw bytes so that a case can set each of the four.
    Bytes b = {'B', 'M'};
    put32(b, 2, size);
    put32(b, 6, reserved);
    put32(b, 10, offset);
    put_bytes(b, 14, info);
    return b;
}

TEST(PictureHeaders, Bmp)
{
    auto ok = [](uint64_t size) {
        return Expect{"bmp", size, 65, stop_at_calculated_size, fix_size_to_calculated};
    };
    // The bytes 0x28, 0x01 make 0x128 = 296: the low byte alone would be the known size 40, so the
    // row shows that the whole 32-bit field counts. In the first row the pixels would start where
    // the file ends.
    std::vector<HeaderCase> cases = {
        {"pixel offset equal to the size", bmp(54, 54), 0, ok(0)},
        {"1078 bytes", bmp(1078, 54), 1, ok(1078)},
        {"info size 0x128", bmp(1078, 54, {0x28, 0x01, 0, 0}), 0, ok(0)},
        {"info size 41", bmp(1078, 54, {41, 0, 0, 0}), 0, ok(0)},
        {"reserved not 0", bmp(1078, 54, {40, 0, 0, 0}, 1), 0, ok(0)},
        {"not BM", Bytes{'B', 'A'}, 0, ok(0)},
    };
    // The pixel offset follows both headers directly: an info size of 12 gives 14 + 12 = 26.
    for (int info : {12, 40, 52, 56, 64, 108, 124})
        cases.push_back({"known info size", bmp(5000, 14 + info, {static_cast<unsigned char>(info), 0, 0, 0}),
                         1, ok(5000)});
    run_table(bmp_header_check, cases);
}

TEST(PictureHeaders, Crw)
{
    const Expect crw = {"crw", 0, 0, nullptr, crw_footer_check};
    Bytes ii = {'I', 'I', 0x1A, 0, 0, 0};
    put_text(ii, 6, "HEAPCCDR");
    Bytes mm = ii;
    // Only the byte-order mark changes. The rest of the header is the same in both accepted forms.
    mm[0] = mm[1] = 'M';
    Bytes other = ii;
    put_text(other, 6, "HEAPJPGM");
    run_table(crw_header_check, {{"II", ii, 1, crw}, {"MM", mm, 1, crw}, {"not a CCD heap", other, 0, crw}});
}

Bytes gif_head(const char *version, int packed)
{
    // Makes the 13 bytes before any colour table. The pushes rely on the two put16 calls having
    // grown the buffer to exactly 10 bytes, so the packed byte lands at offset 10.
    Bytes b(version, version + 6);
    put16(b, 6, 10);
    put16(b, 8, 10);
    b.push_back(static_cast<unsigned char>(packed));
    b.push_back(0);
    b.push_back(0);
    return b;
}

TEST(PictureHeaders, Gif)
{
    // The calculated size of an accepted GIF is where its first block starts, and the data check
    // moves it on from there. Bit 0x80 announces a colour table of 3 * 2^(n + 1) bytes, n being
    // the low three bits: 0xF7 gives 3 * 256 = 768, 0x80 gives 6, and 0x07 alone gives none.
    auto ok = [](uint64_t start) { return Expect{"gif", start, 42, gif_block_check, gif_footer_check}; };
    run_table(gif_header_check, {
        {"87a without colour table", gif_head("GIF87a", 0x00), 1, ok(13)},
        {"89a with 256 colours", gif_head("GIF89a", 0xF7), 1, ok(13 + 768)},
        {"two colours", gif_head("GIF89a", 0x80), 1, ok(13 + 6)},
        {"size bits without the table flag", gif_head("GIF89a", 0x07), 1, ok(13)},
        {"GIF88a", gif_head("GIF88a", 0), 0, ok(0)},
    });
}

// A GIF of the given blocks after a header with a 4-colour table.
Bytes gif_file(int images, int subblocks, int subblockSize, bool localTable)
{
    // 0x81 announces four colours, so 12 table bytes follow and the first block lies at 13 + 12 =
    // 25.
    Bytes b = gif_head("GIF89a", 0x81);
    b.insert(b.end(), 12, 0x40);
    // Graphic control extension.
    const Bytes gce = {0x21, 0xF9, 4, 0, 0, 0, 0, 0};
    for (int i = 0; i < images; i++) {
        b.insert(b.end(), gce.begin(), gce.end());
        // Ten bytes of image descriptor. 0x82 in the last one announces a local table of 8
        // colours, which are the 24 bytes added below.
        Bytes desc = {0x2C, 0, 0, 0, 0, 10, 0, 10, 0, static_cast<unsigned char>(localTable ? 0x82 : 0x00)};
        b.insert(b.end(), desc.begin(), desc.end());
        if (localTable)
            b.insert(b.end(), 24, 0x22);
        b.push_back(8); // LZW code size
        for (int s = 0; s < subblocks; s++) {
            b.push_back(static_cast<unsigned char>(subblockSize));
            // The data looks like trailers, so a walk that searches for the byte instead of
            // following the sub-block lengths would stop too early.
            b.insert(b.end(), static_cast<size_t>(subblockSize), 0x3B); // trailer bytes inside data
        }
        // A sub-block of length 0 ends the image data. Without it the next block's first byte
        // would be read as a length.
        b.push_back(0);
    }
    b.push_back(0x3B);
    return b;
}

TEST(GifData, BlockWalkEndsAtTheTrailer)
{
    // The shapes put block boundaries in different places. The third file has 25 + 40 * 3092 + 1 =
    // 123706 bytes, so even 4096-byte blocks cut through many sub-blocks; the last has 2000 length
    // bytes in each image.
    const struct {
        const char *what;
        Bytes file;
    } cases[] = {
        {"one small image", gif_file(1, 1, 20, false)},
        {"image with a local colour table", gif_file(1, 3, 100, true)},
        {"many images across blocks", gif_file(40, 12, 255, false)},
        {"many tiny sub-blocks", gif_file(3, 2000, 1, true)},
    };
    for (const auto &c : cases)
        for (uint32_t B : {64u, 512u, 4096u}) {
            const Verdict v = run_check(gif_header_check, c.file);
            ASSERT_EQ(v.result, 1) << c.what;
            // A copy, because feeding changes the record's sizes and may swap its data check.
            carve_record_t r = v.record;
            feed(c.file, B, &r);
            // Both values must be exact: the calculated size is where the walk ended, and the size
            // is what remains after the end of the run.
            EXPECT_EQ(r.calculated_size, c.file.size()) << c.what << " B=" << B;
            EXPECT_EQ(r.size, c.file.size()) << c.what << " B=" << B;
        }

    // A bad block byte leaves the position where it is and goes on.
    Bytes bad = gif_file(1, 1, 20, false);
    // Offset 25 is the first block byte, which should be 0x21, 0x2C or 0x3B.
    bad[13 + 12] = 0x99;
    carve_record_t r = run_check(gif_header_check, bad).record;
    EXPECT_EQ(feed(bad, 512, &r), 3u) << "never stops: every block of the padded file";
    EXPECT_EQ(r.calculated_size, 25u);
}

Bytes ico(int width, int height, int reserved, int planes, int bits, uint32_t size, uint32_t offset,
          int count = 1)
{
    // A 6-byte header and one 16-byte entry make 22 bytes. The picture data cannot start earlier,
    // which is why an offset of 21 is refused.
    Bytes b = {0, 0, 1, 0};
    put16(b, 4, static_cast<uint32_t>(count));
    b.resize(22, 0);
    b[6] = static_cast<unsigned char>(width);
    b[7] = static_cast<unsigned char>(height);
    b[9] = static_cast<unsigned char>(reserved);
    put16(b, 10, static_cast<uint32_t>(planes));
    put16(b, 12, static_cast<uint32_t>(bits));
    put32(b, 14, size);
    put32(b, 18, offset);
    return b;
}

TEST(PictureHeaders, Ico)
{
    auto ok = [](uint64_t size) { return Expect{"ico", size, 0, stop_at_calculated_size, fix_size_to_calculated}; };
    // The size is data offset plus data size: 22 + 2216 = 2238, and 0x20 + 0xFFFFFFF0 =
    // 0x100000010 without wrapping. Most refused rows change one field of the first row, so each
    // shows one rule.
    run_table(ico_header_check, {
        {"32x32 of 2216 bytes at 22", ico(32, 32, 0, 1, 32, 2216, 22), 1, ok(2238)},
        {"reserved 255", ico(16, 16, 255, 0, 4, 100, 22), 1, ok(122)},
        {"sizes near 4 GiB add in 64 bits", ico(48, 48, 0, 1, 8, 0xFFFFFFF0u, 0x20), 1, ok(0x100000010ull)},
        {"data offset 21", ico(32, 32, 0, 1, 32, 2216, 21), 0, ok(0)},
        {"width not height", ico(32, 16, 0, 1, 32, 2216, 22), 0, ok(0)},
        {"width 8", ico(8, 8, 0, 1, 32, 100, 22), 0, ok(0)},
        {"24 bits", ico(32, 32, 0, 1, 24, 2216, 22), 0, ok(0)},
        {"two planes", ico(32, 32, 0, 2, 32, 2216, 22), 0, ok(0)},
        {"reserved 1", ico(32, 32, 1, 1, 32, 2216, 22), 0, ok(0)},
        {"two images", ico(32, 32, 0, 1, 32, 2216, 22, 2), 0, ok(0)},
    });
}

// ---- CHM, EXS, InDesign ---------------------------------------------------

TEST(DocumentHeaders, ChmExsIndd)
{
    Bytes chm = {'I', 'T', 'S', 'F', 3, 0, 0, 0, 0x60, 0, 0, 0, 1, 0, 0, 0};
    Bytes chmSized = chm;
    // The low 32 bits of the size are at 104. As a signed value 0x80000000 is negative, so
    // widening it sets the upper 32 bits too.
    put32(chmSized, 104, 0x12345);
    Bytes chmNegative = chm;
    put32(chmNegative, 104, 0x80000000u);
    // Copied from the sized header, so that nothing but the version byte can cause the refusal.
    Bytes chmV2 = chmSized;
    chmV2[4] = 2;
    run_table(chm_header_check, {
        {"size from the header section", chmSized, 1,
         {"chm", 0x12345, 0, stop_at_calculated_size, fix_size_to_calculated}},
        {"size widened with its sign", chmNegative, 1,
         {"chm", 0xFFFFFFFF80000000ull, 0, stop_at_calculated_size, fix_size_to_calculated}},
        {"version 2", chmV2, 0, {"chm", 0, 0, nullptr, nullptr}},
    });

    const Bytes exs = {1, 1, 0, 0, 0x28, 0, 0, 0};
    const Verdict e = run_check(exs_header_check, exs);
    expect_fields(e, {"exs", 0, 0, nullptr, nullptr}, "exs");
    // expect_fields does not cover the rename function, so it is checked here. It is what takes
    // the name out of the instrument.
    EXPECT_EQ(e.record.rename_fn, exs_rename);
    EXPECT_EQ(run_check(exs_header_check, {1, 1, 0, 0, 0x29, 0, 0, 0}).result, 0);

    Bytes indd = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5, 0xBD, 0x31, 0xEF, 0xE7, 0xFE, 0x74, 0xB7, 0x1D};
    put_text(indd, 16, "DOCUMENT");
    Bytes indd10 = indd;
    // The field at 280 holds one less than the number of 4096-byte pages: 9 gives 10 * 4096 =
    // 40960. Adding one to 0xFFFFFFFF wraps to 0 in 32 bits, while 0xFFFFFFFE gives 0xFFFFFFFF
    // pages, multiplied in 64 bits.
    put32(indd10, 280, 9);
    Bytes inddWrap = indd;
    put32(inddWrap, 280, 0xFFFFFFFFu);
    Bytes inddBig = indd;
    put32(inddBig, 280, 0xFFFFFFFEu);
    // Built from the valid ten-page header, so the last letter of the type is the only difference.
    Bytes notDoc = indd10;
    put_text(notDoc, 16, "DOCUMENS");
    run_table(indd_header_check, {
        {"ten pages", indd10, 1, {"indd", 40960, 0, nullptr, indd_size_check}},
        {"page count wraps in 32 bits", inddWrap, 1, {"indd", 0, 0, nullptr, indd_size_check}},
        {"product in 64 bits", inddBig, 1, {"indd", 0xFFFFFFFFull * 4096, 0, nullptr, indd_size_check}},
        {"not a document", notDoc, 0, {"indd", 0, 0, nullptr, nullptr}},
    });

    // With 40960 calculated, a shorter file is dropped by setting its size to 0, and a longer one
    // is cut to at most twice that, 81920.
    const struct {
        uint64_t size, expected;
    } sizes[] = {{40959, 0}, {40960, 40960}, {81920, 81920}, {81921, 81920}, {1000000, 81920}};
    for (const auto &s : sizes) {
        carve_record_t r;
        reset_carve_record(&r);
        r.calculated_size = 40960;
        r.size = s.size;
        indd_size_check(&r);
        EXPECT_EQ(r.size, s.expected) << s.size;
    }
}

// ---- Whole FAT volumes -----------------------------------------------------

struct Bpb {
    // The defaults describe a valid FAT32 volume: 2097152 sectors less 32 reserved and 2 * 2048
    // for the tables leave 2093024, or 261628 clusters of 8. A test changes only the fields it is
    // about.
    int jump0 = 0xEB, jump2 = 0x90;
    uint32_t sector = 512;
    int cluster = 8;
    uint32_t reserved = 32;
    int fats = 2;
    uint32_t root = 0;
    // 0 here means that total32 holds the sector count. In the same way fat16 of 0 points to fat32
    // for the table length.
    uint32_t total16 = 0;
    int media = 0xF8;
    uint32_t fat16 = 0;
    uint32_t total32 = 2097152;
    uint32_t fat32 = 2048;
    // Data clusters count from 2, so with the default geometry the valid numbers are 2 to 261629.
    uint32_t root_cluster = 2;
};

// A 1.44 MB floppy: FAT12, 2880 sectors of one cluster each.
Bpb floppy_bpb()
{
    Bpb b;
    b.cluster = 1;
    b.reserved = 1;
    // 224 entries of 32 bytes fill 14 sectors. With 1 reserved sector and 2 * 9 for the tables, 33
    // of the 2880 sectors are used, which leaves 2847 clusters.
    b.root = 224;
    b.total16 = 2880;
    b.total32 = 0;
    b.media = 0xF0;
    // 2849 table entries of 12 bits take 4274 bytes, so 9 sectors are needed and 8 are too few.
    b.fat16 = 9;
    b.fat32 = 0;
    return b;
}

Bytes boot_sector(const Bpb &p)
{
    Bytes b(512, 0);
    b[0] = static_cast<unsigned char>(p.jump0);
    b[1] = 0x58;
    b[2] = static_cast<unsigned char>(p.jump2);
    put16(b, 11, p.sector);
    b[13] = static_cast<unsigned char>(p.cluster);
    put16(b, 14, p.reserved);
    b[16] = static_cast<unsigned char>(p.fats);
    put16(b, 17, p.root);
    put16(b, 19, p.total16);
    b[21] = static_cast<unsigned char>(p.media);
    put16(b, 22, p.fat16);
    // The fields at 32, 36 and 44 are written for each FAT type. For the floppy the first two are
    // 0, while the root cluster keeps its default of 2 and has no meaning there.
    put32(b, 32, p.total32);
    put32(b, 36, p.fat32);
    put32(b, 44, p.root_cluster);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

TEST(FatImageHeader, Geometry)
{
    auto ok = [](uint64_t size) { return Expect{"fat", size, 0, stop_at_calculated_size, fix_size_to_calculated}; };
    const Expect no = ok(0);
    Bpb fat32; // 2 FATs, 512, 8, 32 reserved, 2097152 sectors, 2048 FAT sectors
    Bpb floppy = floppy_bpb();
    Bpb fat16 = floppy;
    fat16.cluster = 4;
    fat16.reserved = 4;
    fat16.root = 512;
    fat16.total16 = 0;
    // 4 reserved sectors, 2 * 200 for the tables and 32 for the root leave 204364 sectors, or
    // 51091 clusters of 4. Their table needs 51093 * 2 = 102186 bytes, just under 200 sectors, so
    // 199 is refused.
    fat16.total32 = 204800; // 51091 clusters, 200 FAT sectors needed
    fat16.fat16 = 200;
    fat16.media = 0xF8;

    // Takes the volume by value, so each row changes a copy and the base stays as it is for the
    // next row.
    auto with = [](Bpb b, auto change) {
        change(b);
        return b;
    };
    // The FAT32 table needs 261630 * 4 bytes, which is 2044 sectors, so 2043 is one short. Cluster
    // 261629 is the last one that exists. With 4096-byte sectors 256 table sectors hold as many
    // entries as 2048 small ones. 225 root entries take 7200 bytes, which do not fill whole
    // sectors.
    run_table(fat_image_header_check, {
        {"FAT32, 261628 clusters", boot_sector(fat32), 1, ok(1073741824)},
        {"near jump", boot_sector(with(fat32, [](Bpb &b) { b.jump0 = 0xE9; b.jump2 = 0; })), 1, ok(1073741824)},
        {"short jump without NOP", boot_sector(with(fat32, [](Bpb &b) { b.jump2 = 0; })), 0, no},
        {"FAT32 table one sector short", boot_sector(with(fat32, [](Bpb &b) { b.fat32 = 2043; })), 0, no},
        {"FAT32 with root entries", boot_sector(with(fat32, [](Bpb &b) { b.root = 16; })), 0, no},
        {"FAT32 root cluster 1", boot_sector(with(fat32, [](Bpb &b) { b.root_cluster = 1; })), 0, no},
        {"FAT32 root cluster past the end",
         boot_sector(with(fat32, [](Bpb &b) { b.root_cluster = 261630; })), 0, no},
        {"FAT32 last root cluster", boot_sector(with(fat32, [](Bpb &b) { b.root_cluster = 261629; })), 1,
         ok(1073741824)},
        {"1.44 MB floppy", boot_sector(floppy), 1, ok(1474560)},
        {"FAT12 without root entries", boot_sector(with(floppy, [](Bpb &b) { b.root = 0; })), 0, no},
        {"FAT12 root entries not whole sectors", boot_sector(with(floppy, [](Bpb &b) { b.root = 225; })), 0, no},
        {"FAT12 table too short", boot_sector(with(floppy, [](Bpb &b) { b.fat16 = 8; })), 0, no},
        {"FAT16", boot_sector(fat16), 1, ok(204800ull * 512)},
        {"FAT16 table too short", boot_sector(with(fat16, [](Bpb &b) { b.fat16 = 199; })), 0, no},
        {"3 FATs", boot_sector(with(fat32, [](Bpb &b) { b.fats = 3; })), 0, no},
        {"sector size 0", boot_sector(with(fat32, [](Bpb &b) { b.sector = 0; })), 0, no},
        {"sector size 1000", boot_sector(with(fat32, [](Bpb &b) { b.sector = 1000; })), 0, no},
        {"sector size 4096", boot_sector(with(fat32, [](Bpb &b) { b.sector = 4096; b.fat32 = 256; })), 1,
         ok(2097152ull * 4096)},
        {"3 sectors per cluster", boot_sector(with(fat32, [](Bpb &b) { b.cluster = 3; })), 0, no},
        {"media F1", boot_sector(with(fat32, [](Bpb &b) { b.media = 0xF1; })), 0, no},
        {"reserved beyond the volume", boot_sector(with(floppy, [](Bpb &b) { b.reserved = 4000; })), 0, no},
    });
    Bytes noSig = boot_sector(fat32);
    noSig[511] = 0;
    EXPECT_EQ(run_check(fat_image_header_check, noSig).result, 0);
    Bytes cut = boot_sector(fat32);
    // The cut takes off the last signature byte, so the check must look at the length before it
    // reads offset 511.
    cut.resize(511);
    EXPECT_EQ(run_check(fat_image_header_check, cut, true).result, 0) << "fewer than 512 bytes";
}

// ---- FAT directories --------------------------------------------------------

Bytes dirent(const std::string &name11, int attr, uint32_t size = 0, int first = -1)
{
    // name11 must have exactly 11 characters, padded with blanks, because the attribute byte
    // follows at 11. first replaces the first name byte, for instance with 0xE5 for a deleted
    // entry; -1 keeps the name.
    Bytes e(32, 0);
    put_text(e, 0, name11);
    e.resize(32);
    e[11] = static_cast<unsigned char>(attr);
    put32(e, 28, size);
    if (first >= 0)
        e[0] = static_cast<unsigned char>(first);
    return e;
}

Bytes lfn(int ordinal, uint32_t at26 = 0)
{
    // A long-name slot is known by attribute 0x0F. Its first byte is the slot's number, with 0x40
    // added on the one stored first, so 0x43 opens a name of three slots. The field at 26 has to
    // be 0, which at26 lets a case break.
    Bytes e(32, 0x41);
    e[0] = static_cast<unsigned char>(ordinal);
    e[11] = 0x0F;
    e[12] = 0;
    put16(e, 26, at26);
    return e;
}

Bytes cluster(const std::vector<Bytes> &entries, size_t size = 512)
{
    Bytes c;
    for (const Bytes &e : entries)
        c.insert(c.end(), e.begin(), e.end());
    // Zero padding reads as free entries. A size smaller than the entries is ignored, so they are
    // never cut off.
    c.resize(std::max(size, c.size()), 0);
    return c;
}

TEST(FatDirectoryChecks, FatdirNeedsDotAndDotDot)
{
    const Bytes dot = dirent(".          ", 0x10);
    const Bytes dotdot = dirent("..         ", 0x10);
    // Both entries need the attribute 0x10 exactly: 0x30 also has the directory bit and is still
    // refused. Two entries make 64 bytes, the smallest buffer that can pass.
    const struct {
        const char *what;
        Bytes buffer;
        int result;
    } cases[] = {
        {"dot and dotdot", cluster({dot, dotdot}), 1},
        {"exactly 64 bytes", cluster({dot, dotdot}, 64), 1},
        {"32 bytes holding only dot", cluster({dot}, 32), 0},
        {"dotdot not a directory", cluster({dot, dirent("..         ", 0x20)}), 0},
        {"dot with attribute 0x30", cluster({dirent(".          ", 0x30), dotdot}), 0},
        {"dotdot name wrong", cluster({dot, dirent("..x        ", 0x10)}), 0},
    };
    for (const auto &c : cases) {
        // Exactly sized, since padding would turn the 32-byte case into one with a free second
        // entry.
        const Verdict v = run_check(fatdir_header_check, c.buffer, true);
        EXPECT_EQ(v.result, c.result) << c.what;
        if (c.result == 1) {
            expect_fields(v, {"fatdir", 0, 0, nullptr, nullptr}, c.what);
        }
    }
}

TEST(FatDirectoryChecks, FatsegEntriesAndSizes)
{
    const Bytes file = dirent("REPORT  TXT", 0x20, 1200);
    const Bytes dir = dirent("PHOTOS     ", 0x10);
    const Bytes deleted = dirent("REPORT  TXT", 0x20, 1200, 0xE5);
    // An attribute of 0 is right only for a free entry. With a name byte set, the entry is neither
    // free nor valid.
    Bytes nameInFree = Bytes(32, 0);
    nameInFree[0] = 'X';
    Bytes fourK;
    while (fourK.size() < 16384)
        fourK.insert(fourK.end(), file.begin(), file.end());
    // Volume labels are refused within the tested part, so this buffer passes only if the check
    // stops at 4096 bytes.
    for (size_t at = 4096; at < fourK.size(); at += 32)
        fourK[at + 11] = 0x08; // volume labels past the first 4096 bytes are not looked at

    // Three kinds of row: entries that make a valid segment, single faults in the first or a later
    // entry, and buffer sizes. Entries starting with "." and ".." are refused here even with other
    // characters behind them, which leaves such clusters to fatdir. 4100 bytes is no whole number
    // of 32-byte entries.
    const struct {
        const char *what;
        Bytes buffer;
        int result;
    } cases[] = {
        {"deleted 8.3 entry first", cluster({deleted, file}), 1},
        {"file, directory, then free", cluster({file, dir}), 1},
        {"long name slots", cluster({lfn(0x43), lfn(0x02), lfn(0x01), file}), 1},
        {"deleted long name slot", cluster({lfn(0xE5), file}), 1},
        {"long name ordinal 0x60", cluster({lfn(0x60), file}), 0},
        {"long name with a non-zero field at 26", cluster({lfn(0x41, 7), file}), 0},
        {"volume label first", cluster({dirent("LABEL      ", 0x08), file}), 0},
        {"file of size 0", cluster({dirent("EMPTY   TXT", 0x20, 0), file}), 0},
        {"directory with a size", cluster({dirent("PHOTOS     ", 0x10, 5), file}), 0},
        {"first entry free", cluster({Bytes(32, 0), file}), 0},
        {"first name byte 0", cluster({dirent("REPORT  TXT", 0x20, 10, 0), file}), 0},
        {"free third entry ends the test",
         [&] {
             Bytes c = cluster({file, dir, Bytes(32, 0)});
             // Byte 107 is the attribute of the fourth entry. A volume label there would be
             // refused, so the row passes only if the free third entry ends the test.
             c[3 * 32 + 11] = 0x08;
             return c;
         }(),
         1},
        {"third entry attribute 0 with a name", cluster({file, dir, nameInFree}), 0},
        {"third entry a volume label", cluster({file, dir, dirent("LABEL      ", 0x08)}), 0},
        {"starts like a fatdir", cluster({dirent(".       ABC", 0x10), dirent("..      ABC", 0x10)}), 0},
        {"16 KiB tested on its first 4096 bytes", fourK, 1},
        {"4100 bytes", cluster({file, dir}, 4100), 0},
        {"4096 full entries", [&] {
             Bytes c;
             while (c.size() < 4096)
                 c.insert(c.end(), file.begin(), file.end());
             return c;
         }(), 1},
    };
    for (const auto &c : cases) {
        const Verdict v = run_check(fatseg_header_check, c.buffer, true);
        EXPECT_EQ(v.result, c.result) << c.what;
        if (c.result == 1) {
            expect_fields(v, {"fatseg", 0, 0, fatseg_data_check, fix_size_to_calculated}, c.what);
        }
    }
    // A carved segment is one block.
    for (uint32_t B : {512u, 4096u}) {
        carve_record_t r = run_check(fatseg_header_check, cluster({file, dir}, B), true).record;
        // Four blocks are offered and one is taken, so the check must stop at once even though
        // zero bytes follow that look like free entries.
        EXPECT_EQ(feed(cluster({file, dir}, 4 * B), B, &r), 1u) << B;
        EXPECT_EQ(r.size, B);
        EXPECT_EQ(r.calculated_size, B);
    }
}

// ---- MFT records -------------------------------------------------------------

Bytes mft_record(uint32_t in_use = 0x1A0, uint32_t attrs = 56, uint32_t usa_offset = 48,
                 uint32_t usa_count = 3, uint32_t allocated = 1024, uint32_t marker_at = 0)
{
    Bytes r(1024, 0);
    put_text(r, 0, "FILE");
    // The update sequence array has usa_count 16-bit values: from 48 it reaches 48 + 3 * 2 = 54.
    // The first attribute must lie behind it on a multiple of 8, hence the default of 56.
    put16(r, 4, usa_offset);
    put16(r, 6, usa_count);
    put16(r, 20, attrs);
    put32(r, 24, in_use);
    put32(r, 28, allocated);
    // By default the end marker starts 8 bytes before the bytes in use end: 0x1A0 - 8 = 0x198. A
    // case can pass marker_at to move it, where 0 means the default.
    const uint32_t at = marker_at != 0 ? marker_at : in_use - 8;
    if (at + 4 <= r.size())
        put32(r, at, 0xFFFFFFFFu);
    return r;
}

TEST(MftCheck, HeaderRules)
{
    // The last 8 bytes in use are 408 to 415. This marker lies at 410, wholly inside them, but a
    // zero byte comes first, and that is refused.
    Bytes zeroInMarker = mft_record(0x1A0, 56, 48, 3, 1024, 0x1A0 - 6);
    zeroInMarker[0x1A0 - 8] = 0; // text ends before the marker
    // This marker fills bytes 412 to 415, the last place possible, and the bytes before it are
    // made non-zero on the next line so that it is reached.
    Bytes markerLate = mft_record(0x1A0, 56, 48, 3, 1024, 0x1A0 - 4);
    put32(markerLate, 0x1A0 - 8, 0x11111111u);
    // This marker fills bytes 404 to 407 and so ends just before the part that is searched.
    Bytes markerEarly = mft_record(0x1A0, 56, 48, 3, 1024, 0x1A0 - 12);
    // Each refused row breaks one rule. Bytes in use must be below 1024 and not above the
    // allocated size. The first attribute may not start at 48, inside an array reaching 54, nor at
    // 40 even when the array ends at 22, nor at 60, which is no multiple of 8.
    const struct {
        const char *what;
        Bytes record;
        int result;
    } cases[] = {
        {"a usual record", mft_record(), 1},
        {"marker at the last 4 bytes", markerLate, 1},
        {"marker before the 8 bytes", markerEarly, 0},
        {"zero byte before the marker", zeroInMarker, 0},
        {"bytes in use 1024", mft_record(1024, 56, 48, 3, 1024, 1016), 0},
        {"bytes in use 1023", mft_record(1023), 1},
        {"bytes in use above allocated", mft_record(0x1A0, 56, 48, 3, 0x100), 0},
        {"first attribute inside the update sequence", mft_record(0x1A0, 48, 48, 3), 0},
        {"first attribute at 40", mft_record(0x1A0, 40, 16, 3), 0},
        {"first attribute not a multiple of 8", mft_record(0x1A0, 60), 0},
        {"first attribute past bytes in use", mft_record(0x1A0, 0x1A0), 0},
        {"not FILE", [] {
             Bytes r = mft_record();
             r[0] = 'B';
             return r;
         }(), 0},
    };
    for (const auto &c : cases) {
        const Verdict v = run_check(mft_header_check, c.record, true);
        EXPECT_EQ(v.result, c.result) << c.what;
        if (c.result == 1) {
            expect_fields(v, {"mft", 0, 1024, mft_data_check, fix_size_to_calculated}, c.what);
        }
    }
    Bytes cut = mft_record();
    cut.resize(1023);
    EXPECT_EQ(run_check(mft_header_check, cut, true).result, 0) << "fewer than 1024 bytes";

    // No new MFT file starts inside one being carved.
    file_type_stats_t mft = {0, 0, &format_mft}, jpg = {0, 0, &format_jpg};
    carve_record_t current;
    reset_carve_record(&current);
    // The check goes by the format of the file being carved. Without this rule each further record
    // of a table would start a file of its own. Inside a JPEG the same record is accepted.
    current.stats = &mft;
    EXPECT_EQ(run_check(mft_header_check, mft_record(), true, &current).result, 0);
    current.stats = &jpg;
    EXPECT_EQ(run_check(mft_header_check, mft_record(), true, &current).result, 1);
}

TEST(MftCheck, DataCheckCountsRecordsAndStopsAtFile)
{
    // Not starting with "FILE", such a record does not stop the check. Its bytes in use, 0x1A0,
    // are in range, so it still counts as part of the file.
    Bytes notFile = mft_record();
    put_text(notFile, 0, "BAAD");
    Bytes bigInUse = mft_record(1023, 56, 48, 3, 1024, 1000);
    put_text(bigInUse, 0, "BAAD");
    const struct {
        const char *what;
        std::vector<Bytes> records; // the new block's records
        int result;
        uint64_t counted;
    } cases[] = {
        {"FILE stops", {mft_record()}, DC_STOP, 0},
        {"records counted before FILE", {notFile, notFile, mft_record(), notFile}, DC_STOP, 2048},
        {"bytes in use above 1022 not counted", {bigInUse, notFile}, DC_CONTINUE, 1024},
        {"zero records not counted", {Bytes(1024, 0), notFile}, DC_CONTINUE, 1024},
    };
    for (const auto &c : cases) {
        Bytes half;
        for (const Bytes &r : c.records)
            half.insert(half.end(), r.begin(), r.end());
        // The window holds the previous block and then the new one. The first half is filled with
        // bytes that are no record, since the check has to judge the second half.
        Bytes window(half.size(), 0x77);
        window.insert(window.end(), half.begin(), half.end());
        carve_record_t r;
        reset_carve_record(&r);
        // Stands for one block already taken, as the window's first half suggests. Each counted
        // record adds 1024 to the calculated size, so two before "FILE" give 2048.
        r.size = half.size();
        EXPECT_EQ(mft_data_check(window.data(), static_cast<uint32_t>(window.size()), &r), c.result) << c.what;
        EXPECT_EQ(r.calculated_size, c.counted) << c.what;
    }
    // Blocks smaller than a record: only whole records inside the window count.
    Bytes window(1024, 0);
    const Bytes rec = notFile;
    // Only the first 512 bytes of the record are in the window. 512 + 0x1A0 = 928 is within its
    // 1024 bytes, so the record counts in full.
    std::copy(rec.begin(), rec.begin() + 512, window.begin() + 512);
    carve_record_t r;
    reset_carve_record(&r);
    r.size = 512;
    EXPECT_EQ(mft_data_check(window.data(), 1024, &r), DC_CONTINUE);
    EXPECT_EQ(r.calculated_size, 1024u) << "bytes in use 0x1A0 lie inside the half";
    // Now 512 + 600 = 1112 lies past the window, so the same record no longer counts.
    put32(window, 512 + 24, 600);
    reset_carve_record(&r);
    r.size = 512;
    EXPECT_EQ(mft_data_check(window.data(), 1024, &r), DC_CONTINUE);
    EXPECT_EQ(r.calculated_size, 0u) << "bytes in use past the buffer";
}

// ---- Mutated headers through every check ---------------------------------

struct FormatUnderTest {
    const char *name;
    header_check_t check;
    // A header that the check accepts when padded; the mutants start from it.
    Bytes good;
};

std::vector<FormatUnderTest> formats_under_test()
{
    Bytes asfGood = asf(5, {40, 200}, 90000);
    Bytes chm = {'I', 'T', 'S', 'F', 3, 0, 0, 0, 0x60, 0, 0, 0, 1, 0, 0, 0};
    put32(chm, 104, 50000);
    Bytes crw = {'I', 'I', 0x1A, 0, 0, 0};
    put_text(crw, 6, "HEAPCCDR");
    Bytes indd = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5, 0xBD, 0x31, 0xEF, 0xE7, 0xFE, 0x74, 0xB7, 0x1D};
    put_text(indd, 16, "DOCUMENT");
    put32(indd, 280, 3);
    Bpb floppy = floppy_bpb();
    // Has sections, relocations and a symbol table, so that mutations can reach each of the sums
    // that set the end.
    Bytes pe = pe_image(0x0102, {{0x1000, 0x400, 0x100, 2}, {0x200, 0x1400, 0, 0}}, 0x2000, 4);
    // One random generator runs through the whole list, so adding or moving a row changes the
    // mutants of the rows after it.
    return {
        {"exe PE", exe_header_check, pe},
        {"exe DOS", exe_header_check, dos_program(0x20, 3, 0, 0xFFFF, 1056)},
        {"asf", asf_header_check, asfGood},
        {"bmp", bmp_header_check, bmp(5000, 54)},
        {"chm", chm_header_check, chm},
        {"crw", crw_header_check, crw},
        {"exs", exs_header_check, {1, 1, 0, 0, 0x28, 0, 0, 0, 'n', 'a', 'm', 'e'}},
        {"fat32", fat_image_header_check, boot_sector(Bpb())},
        {"fat12", fat_image_header_check, boot_sector(floppy)},
        {"flv", flv_header_check, {'F', 'L', 'V', 1, 5, 0, 0, 0, 9}},
        {"gif", gif_header_check, gif_file(3, 4, 30, true)},
        {"ico", ico_header_check, ico(32, 32, 0, 1, 32, 2216, 22)},
        {"indd", indd_header_check, indd},
        {"fatdir", fatdir_header_check, cluster({dirent(".          ", 0x10), dirent("..         ", 0x10)})},
        {"fatseg", fatseg_header_check,
         cluster({lfn(0x42), lfn(0x01), dirent("REPORT  TXT", 0x20, 1200), dirent("PHOTOS     ", 0x10)})},
        {"mft", mft_header_check, mft_record()},
    };
}

TEST(MiscFormatsFuzz, MutatedHeadersAndTheirDataChecks)
{
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure
    // comes back in the same round on each run.
    std::mt19937 rng(20250611);
    for (const FormatUnderTest &f : formats_under_test()) {
        // Makes sure the starting point is valid. Mutants of a refused header would rarely get
        // past the first test.
        ASSERT_EQ(run_check(f.check, f.good).result, 1) << f.name << ": the good header is refused";
        int accepted = 0;
        for (int round = 0; round < 3000; round++) {
            Bytes buf(f.good);
            // Exactly sized buffers of any length, so that an over-read shows under ASan.
            const size_t size = rng() % 3 == 0 ? rng() % (buf.size() + 64) : buf.size() + rng() % 2048;
            // One round in three takes a length from 0 to 63 bytes above the good header, so many
            // are cut short; the others add up to 2047 bytes. The added tail is one repeated
            // value, 0 half of the time.
            buf.resize(size, static_cast<unsigned char>(rng() % 2 ? 0 : rng()));
            const int flips = 1 + static_cast<int>(rng() % 6);
            for (int i = 0; i < flips && !buf.empty(); i++) {
                // The first 1100 bytes take in the fields the checks read far from the start, such
                // as the machine word at 1056 and the end marker of an MFT record.
                const size_t at = rng() % std::min<size_t>(buf.size(), 1100);
                const uint32_t kind = rng() % 4;
                // One quarter zeros, one quarter 0xFF and one half random, because extreme values
                // are more likely to break sums and bounds.
                buf[at] = kind == 0 ? 0 : kind == 1 ? 0xFF : static_cast<unsigned char>(rng());
            }
            const Verdict v = run_check(f.check, buf, true);
            ASSERT_TRUE(v.result == 0 || v.result == 1) << f.name << " round " << round;
            if (v.result == 0)
                continue;
            accepted++;
            // run_check set this to null, so an accepted candidate must have had it filled in.
            ASSERT_NE(v.record.extension, nullptr) << f.name;
            carve_record_t r = v.record;
            if (r.data_check_fn == nullptr)
                continue;
            // A few blocks of the mutated file, then random data.
            const uint32_t B = 1u << (5 + rng() % 8);
            Bytes file(buf);
            // Four more blocks of 32 to 4096 bytes give the data check something to walk into
            // after the mutated header.
            file.resize(file.size() + 4 * B);
            for (size_t i = buf.size(); i < file.size(); i++)
                file[i] = static_cast<unsigned char>(rng());
            // Stops after 64 blocks, because mutated sizes can keep a check from ending the file
            // itself.
            feed(file, B, &r, 64);
            // Only the GIF checks hand over to each other, when the walk enters or leaves
            // sub-blocks. Any other change of the function would be a damaged record.
            ASSERT_TRUE(r.data_check_fn == v.record.data_check_fn || r.data_check_fn == gif_block_check ||
                        r.data_check_fn == gif_subblock_check)
                << f.name;
        }
        // Guards against a test that passes without having tested anything beyond refusals.
        EXPECT_GT(accepted, 0) << f.name << ": no mutant accepted, the data checks never ran";
    }
}

TEST(MiscFormatsFuzz, DataChecksOnRandomWindows)
{
    std::mt19937 rng(777);
    // Called without a header check before them, so they get states no header would produce. The
    // number of entries must match the rng() % 5 below.
    const data_check_t checks[] = {gif_block_check, gif_subblock_check, mft_data_check, fatseg_data_check,
                                   stop_at_calculated_size};
    for (int round = 0; round < 6000; round++) {
        const uint32_t B = 1u << (rng() % 7 + 4); // 16 .. 1024
        carve_record_t r;
        reset_carve_record(&r);
        r.data_check_fn = checks[rng() % 5];
        // A whole number of blocks, from 0 to 63, as it is after that many blocks have been taken.
        r.size = (rng() % 64) * B;
        // Half of the rounds put the calculated size near the window: with B 16 and size 160 it
        // lies between 144 and 191. Taking off at most size keeps it from going below 0. The other
        // rounds shift a 32-bit value by up to 32 bits, for sums near the top of 64 bits.
        r.calculated_size = rng() % 2 ? r.size + rng() % (3 * B) - std::min<uint64_t>(r.size, B)
                                      : static_cast<uint64_t>(rng()) << (rng() % 33);
        Bytes window(2 * B);
        for (int step = 0; step < 30; step++) {
            // A third of the bytes are 0 and a sixth are 0x2C, which opens a GIF image, so the
            // block walk gets past its first byte more often. The whole window is refilled at each
            // step.
            for (auto &b : window)
                b = static_cast<unsigned char>(rng() % 3 == 0 ? 0 : rng() % 4 == 0 ? 0x2C : rng());
            const int result = r.data_check_fn(window.data(), 2 * B, &r);
            // These are the values a data check may return. The main aim is that no call reads or
            // writes out of bounds, whatever the state.
            ASSERT_TRUE(result >= 0 && result <= 2) << "round " << round;
            // The size grows only after the call, so during it the record counts the blocks before
            // the new one.
            r.size += B;
            if (result == DC_STOP)
                break;
        }
    }
}

} // namespace
