// PDF and PostScript carving: header checks, the linearised length, the
// end-of-file checks, the XMP creation date and the title rename, files made
// by Ghostscript carved from an image, and the checks on damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "carver/file_pdf.h"
#include "carver/file_ps.h"
#include "carver/rvfile.h"
#include "tests/support/carved_file_support.h"
#include "tests/support/test_support.h"

namespace {

using carvetest::Bytes;
using carvetest::bytes_of;
using carvetest::MemoryFile;

// Runs a header check on a block of at least 64 KiB holding text.
template <typename Check>
int check_header(Check check, const std::string &text, carve_record_t *candidate, uint32_t size = 65536)
{
    // A text shorter than size is padded with zero bytes, and a longer one is passed whole, so a
    // check that scans ahead reads zeros after the text and not the end of the buffer.
    Bytes block = bytes_of(text);
    if (block.size() < size)
        block.resize(size, 0);
    carve_record_t current;
    // Both records are reset before the call. The same candidate can then serve several rows
    // without keeping a field from the row before, and the check sees a current record with
    // nothing set.
    reset_carve_record(&current);
    reset_carve_record(candidate);
    return check(block.data(), static_cast<uint32_t>(block.size()), 0, &current, candidate);
}

// Each row gives the start of a file and what the header check must leave in the candidate. The
// rows differ in three choices: pdf or ai as the extension, linearised or not, and the length
// taken from /L.
TEST(PdfHeader, KindsOfPdf)
{
    // With the nine bytes of "%PDF-1.7\n" in front, these blanks put the dictionary at offset 609.
    // The row that uses them expects a plain PDF, so a /Linearized key that far in must not count.
    const std::string pad(600, ' ');
    const struct {
        const char *what;
        std::string text;
        int result;
        const char *extension;
        bool linearized;
        // The number after /L, or 0. A linearised row can have 0 too: when nothing but blanks
        // follows /L, the file still counts as linearised but has no length.
        uint64_t calculated;
    } cases[] = {
        {"plain", "%PDF-1.4\n1 0 obj\n", 1, "pdf", false, 0},
        {"Illustrator", "%PDF-1.5\n<</Illustrator 1>>", 1, "ai", false, 0},
        {"linearised", "%PDF-1.7\n4 0 obj\n<</Linearized 1/L 4107/H[ 1032 136]>>", 1, "pdf", true, 4107},
        {"blanks before the length", "%PDF-1.7\n<</Linearized 1/L \t\r\n 98765 >>", 1, "pdf", true, 98765},
        {"linearised Illustrator", "%PDF-1.7\n<</Linearized 1/L 50000>> <</Illustrator x", 1, "ai", true, 50000},
        {"> before /L", "%PDF-1.7\n<</Linearized 1>> /L 4107", 1, "pdf", false, 0},
        {"Linearized at 600", "%PDF-1.7\n" + pad + "<</Linearized 1/L 4107>>", 1, "pdf", false, 0},
        {"only blanks to 512", "%PDF-1.7\n<</Linearized 1/L" + std::string(520, ' '), 1, "pdf", true, 0},
        {"PDF 2.0 is not registered", "%PDF-2.0\n", 0, nullptr, false, 0},
    };
    for (const auto &c : cases) {
        carve_record_t candidate;
        ASSERT_EQ(check_header(pdf_header_check, c.text, &candidate), c.result) << c.what;
        // A rejected row has a null extension, which strcmp below must not be given, and no
        // candidate fields to compare.
        if (c.result == 0)
            continue;
        EXPECT_STREQ(candidate.extension, c.extension) << c.what;
        // The title rename goes with the pdf extension alone; a file recognised as ai gets no
        // rename function.
        EXPECT_EQ(candidate.rename_fn, strcmp(c.extension, "pdf") == 0 ? pdf_rename : nullptr) << c.what;
        // Every PDF follows its "%EOF" lines while it is carved; a linearised
        // one takes none before its declared length.
        EXPECT_EQ(candidate.data_check_fn, pdf_eof_data_check) << c.what;
        // This is a test for equality and not for one bit, so any further flag set by the check
        // would fail it as well.
        EXPECT_EQ(candidate.flags, static_cast<uint32_t>(CARVE_FLAG_ENDS_AT_CALCULATED)) << c.what;
        // A linearised file is verified against its declared length, any other by a search for its
        // last end mark. The row with blanks up to 512 takes the linearised check although its
        // length is 0.
        EXPECT_EQ(candidate.file_check_fn, c.linearized ? pdf_linearized_file_check : pdf_eof_file_check) << c.what;
        EXPECT_EQ(candidate.calculated_size, c.calculated) << c.what;
        // good_offset repeats the declared length. The data check starts from both fields, and the
        // mark that closes the first-page part of a linearised file, which lies below that offset,
        // does not move the end.
        EXPECT_EQ(candidate.good_offset, c.linearized ? c.calculated : 0u) << c.what;
    }
    // Short blocks are read only as far as they go.
    carve_record_t candidate, current;
    reset_carve_record(&current);
    const std::string tiny = "%PDF-1";
    EXPECT_EQ(pdf_header_check(reinterpret_cast<const unsigned char *>(tiny.data()), 6, 0, &current, &candidate), 1);
    // One byte less than the six of "%PDF-1" is too short for the signature. The string does hold
    // the sixth byte, so a check that ignored the length it is given would return 1 here.
    EXPECT_EQ(pdf_header_check(reinterpret_cast<const unsigned char *>(tiny.data()), 5, 0, &current, &candidate), 0);
}

// A PDF body, the end marker and a tail of at least 4096 bytes after it.
Bytes pdf_with_tail(const std::string &body, const std::string &ending, size_t tail = 5000)
{
    // The ending follows the five bytes of the mark directly, so a caller's expected size is the
    // body's length plus 5 plus the line end's own bytes.
    Bytes b = bytes_of(body + "%%EOF" + ending);
    Bytes junk = rvtest::pattern_bytes(tail, 3);
    // The tail is mapped to the letters a to z, for example 255 to 'v' since 255 % 26 is 21. It
    // can hold no '%', CR or LF, so it neither forms another mark nor lengthens the line end
    // before it.
    for (auto &x : junk)
        x = static_cast<uint8_t>('a' + x % 26);
    b.insert(b.end(), junk.begin(), junk.end());
    return b;
}

// "YYYY-MM-DD HH:MM:SS" as local time.
time_t local_time(const char *text)
{
    struct tm tm;
    // strptime sets the fields its format names and may leave the others as they were, so the
    // structure is cleared first.
    memset(&tm, 0, sizeof(tm));
    strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    // A negative value makes mktime work out whether summer time applies. With 0, a July date
    // would come out an hour off in a zone that has summer time.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The size must come from the last mark in the file and take in one line end after it: LF, CR LF
// or a lone CR. Any other byte after the mark stays out.
TEST(PdfFileCheck, EndAfterTheLastEofAndItsLineEnd)
{
    // The body is 23 bytes long and holds a mark of its own at offset 9. A search that stopped at
    // the first mark would give 15 for the LF row, where 23 + 5 + 1 = 29 is expected.
    const std::string body = "%PDF-1.4\n%%EOF\n1 0 obj\n";
    const struct {
        const char *what;
        std::string ending;
        uint64_t extra;
    } cases[] = {
        {"LF", "\n", 1}, {"CR LF", "\r\n", 2}, {"CR", "\r", 1}, {"none", "x", 0},
    };
    for (const auto &c : cases) {
        const Bytes pdf = pdf_with_tail(body, c.ending);
        MemoryFile file("f0000001.pdf", pdf);
        carve_record_t r = file.record("pdf");
        pdf_eof_file_check(&r);
        EXPECT_EQ(r.size, body.size() + 5 + c.extra) << c.what;
    }
    // No marker at all: rejected.
    MemoryFile none("f0000002.pdf", bytes_of("%PDF-1.4\n" + std::string(9000, 'z')));
    // The 9000 letters after the header hold no '%', so the search for a mark comes to nothing and
    // the check reports it by a size of 0.
    carve_record_t r = none.record("pdf");
    pdf_eof_file_check(&r);
    EXPECT_EQ(r.size, 0u);
}

// While a PDF is carved, its data check keeps the end of the latest "%EOF"
// line seen so far, whatever block borders the mark and its line end cross.
TEST(PdfDataCheck, LatestEofLineAcrossBlockBorders)
{
    // The data check gets a window of two blocks, the previous one and then the new one. The
    // offsets in the table are placed around multiples of this size.
    const uint32_t B = 512;
    struct Mark {
        size_t at; // where "%%EOF" begins
        std::string ending;
    };
    // The end is the mark's offset plus 5 plus its line end. A mark at 506 ends at 511, so a CR
    // fills the last byte of the first block and the LF at 512 gives 513. In the linearised rows
    // the closing mark at 1994 gives 1994 + 6 = 2000, the declared length, and an update's mark at
    // 2600 moves the end to 2606.
    const struct {
        const char *what;
        std::vector<Mark> marks;
        uint64_t declared; // linearised length, 0 for none
        uint64_t end;      // calculated_size after every block
    } cases[] = {
        {"inside a block", {{100, "\n"}}, 0, 106},
        {"mark across a border", {{510, "\n"}}, 0, 516},
        {"mark up to the border, LF after it", {{507, "\n"}}, 0, 513},
        {"CR at the border's last byte, LF after it", {{506, "\r\n"}}, 0, 513},
        {"CR LF both after the border", {{507, "\r\n"}}, 0, 514},
        {"CR alone", {{506, "\rx"}}, 0, 512},
        {"no line end", {{100, "x"}}, 0, 105},
        {"the later of two marks", {{100, "\n"}, {1500, "\r\n"}}, 0, 1507},
        {"linearised: the first-page mark does not count", {{300, "\n"}, {1994, "\n"}}, 2000, 2000},
        {"linearised and updated", {{300, "\n"}, {1994, "\n"}, {2600, "\n"}}, 2000, 2606},
        {"linearised, cut before its end", {{300, "\n"}}, 2000, 2000},
        {"no mark", {}, 0, 0},
    };
    for (const auto &c : cases) {
        // Six blocks give 3072 bytes, enough for the furthest mark, at 2600, to be followed by a
        // further block without one. The end must not change in that block.
        Bytes data(6 * B, 'a');
        memcpy(data.data(), "%PDF-1.4\n", 9);
        for (const Mark &m : c.marks) {
            const std::string text = "%%EOF" + m.ending;
            memcpy(data.data() + m.at, text.data(), text.size());
        }
        carve_record_t r;
        reset_carve_record(&r);
        r.data_check_fn = pdf_eof_data_check;
        // Both fields start at the declared length, as the header check leaves them for a
        // linearised file; 0 in both stands for a plain one.
        r.calculated_size = c.declared;
        r.good_offset = c.declared;
        // The block before the file holds a mark of its own, which is no part of it.
        Bytes window(2 * B, 'b');
        // This mark ends exactly where the file begins. In the first window it is complete, so a
        // check that did not limit itself to the file's own bytes could count it.
        memcpy(window.data() + B - 5, "%%EOF", 5);
        for (uint64_t off = 0; off < data.size(); off += B) {
            // The new block goes into the second half of the window. After the check it is moved
            // to the first half, so a mark that crosses the border lies unbroken in the next
            // window.
            std::copy(data.begin() + off, data.begin() + off + B, window.begin() + B);
            // The check goes on at every block, even after a mark, because a later update may
            // bring another one.
            EXPECT_EQ(pdf_eof_data_check(window.data(), 2 * B, &r), DC_CONTINUE) << c.what;
            // The size grows after the call. During the check it is therefore the file offset of
            // the new block, and window offset w stands for file offset r.size + w - B.
            r.size += B;
            std::copy(window.begin() + B, window.end(), window.begin());
        }
        EXPECT_EQ(r.calculated_size, c.end) << c.what;
    }
}

// A run of blocks searched at once leaves what the blocks' own checks would
// leave, one after another: over text dense in marks, carriage returns and
// line feeds, with runs of every length from the file's first block on and a
// declared length or none.
TEST(PdfDataCheck, RunsOfBlocksEndWhereBlockByBlockEnds)
{
    const uint32_t B = 512;
    // The data has one block more than this, so the first block of the file also has a block
    // before it.
    const uint32_t blocks = 40;
    // The seed is fixed, so a round that fails does so again on the next run.
    std::mt19937 rng(33);
    const char alphabet[] = {'%', 'E', 'O', 'F', '\r', '\n', 'a'};
    for (int round = 0; round < 200; round++) {
        // The block before the file, then the file.
        Bytes data((blocks + 1) * B);
        // Seven byte values, the letters of the mark and both line end bytes among them, make
        // marks, broken marks and CR or LF at block borders frequent.
        for (auto &c : data)
            c = static_cast<unsigned char>(alphabet[rng() % sizeof(alphabet)]);
        for (int m = 0; m < 30; m++) {
            // A mark placed here ends at least three bytes before the end of the data, so the copy
            // stays inside it. Marks may overwrite one another.
            const size_t at = rng() % (data.size() - 6);
            memcpy(data.data() + at, "%EOF", 4);
        }
        // A third of the rounds declare no length. The others take one anywhere in the 20480 bytes
        // of the file, so marks fall on both sides of it.
        const uint64_t declared = round % 3 == 0 ? 0 : rng() % (blocks * B);
        // The first record is taken through the blocks one at a time, the second through whole
        // runs. Both start equal and are compared after each run.
        carve_record_t one, run;
        reset_carve_record(&one);
        reset_carve_record(&run);
        one.calculated_size = run.calculated_size = declared;
        one.good_offset = run.good_offset = declared;
        uint32_t next = 0; // first block of the file not yet searched by runs
        while (next < blocks) {
            // A run has 1 to 9 blocks and is cut to what is left: with three blocks to go, a draw
            // of 7 becomes 3.
            const uint32_t length = std::min<uint32_t>(blocks - next, 1 + rng() % 9);
            for (uint32_t k = 0; k < length; k++) {
                // The data begins one block before the file, so this address is the block in front
                // of file block next + k, and the two blocks from there are that block's window.
                EXPECT_EQ(pdf_eof_data_check(data.data() + (next + k) * B, 2 * B, &one), DC_CONTINUE);
                one.size += B;
            }
            // Like a window, the run is passed from the block before its first one, but the length
            // counts the new blocks alone.
            pdf_eof_data_check_run(data.data() + next * B, B, length, &run);
            // The run search leaves the size as it found it; the caller adds the blocks
            // afterwards, just as it does after a single check.
            EXPECT_EQ(run.size, static_cast<uint64_t>(next) * B) << "round " << round;
            run.size += static_cast<uint64_t>(length) * B;
            next += length;
            // The round ends at the first difference, since everything after it would start from
            // unequal records.
            ASSERT_EQ(run.calculated_size, one.calculated_size) << "round " << round << " after block " << next;
            // The resume state is compared as well as the end. A difference there could otherwise
            // stay hidden until a later block, when the run that caused it is past.
            ASSERT_EQ(run.resume_state, one.resume_state) << "round " << round << " after block " << next;
        }
    }
}

TEST(PdfFileCheck, CreationDateFromXmp)
{
    // The rows give the same clock time with +02:00, with Z and both in attributes and elements,
    // and all expect this one local time. The zone in the file is thus ignored and the digits are
    // read as local time.
    const time_t when = local_time("2019-07-14 09:26:53");
    const struct {
        const char *what;
        std::string xmp;
        time_t expected;
    } cases[] = {
        {"attribute, double quote", "xap:CreateDate=\"2019-07-14T09:26:53+02:00\"", when},
        {"attribute, single quote", "xap:CreateDate='2019-07-14T09:26:53Z'", when},
        {"element", "<xap:CreateDate>2019-07-14T09:26:53Z</xap:CreateDate>", when},
        {"other form", "xap:CreateDate = \"2019-07-14T09:26:53\"", 0},
        {"xmp: prefix is another key", "<xmp:CreateDate>2019-07-14T09:26:53Z</xmp:CreateDate>", 0},
    };
    for (const auto &c : cases) {
        // The key starts at 100, at 4088 and at 4076. From 4088 the attribute's key is split at
        // offset 4096 after "xap:Crea"; from 4076 the split comes after the year, 20 bytes on. The
        // date must be found whole in all three places.
        for (const size_t at : {size_t(100), size_t(4096 - 8), size_t(4096 - 20)}) {
            // The header takes nine bytes, so at - 9 blanks put the first byte of the XMP text
            // exactly at the wanted offset.
            std::string body = "%PDF-1.4\n" + std::string(at - 9, ' ') + c.xmp + "\n";
            const Bytes pdf = pdf_with_tail(body, "\n");
            MemoryFile file("f0000003.pdf", pdf);
            carve_record_t r = file.record("pdf");
            // The date is a by-product of the end-of-file check: the call that sets the size also
            // sets file_time, which stays 0 when no accepted form is found.
            pdf_eof_file_check(&r);
            EXPECT_EQ(r.file_time, static_cast<int32_t>(c.expected)) << c.what << " at " << at;
        }
    }
}

TEST(PdfFileCheck, LinearizedLength)
{
    // The header and dictionary lines take 9 + 23 = 32 bytes and the filler 18, so the mark starts
    // at 50 and its line ends at 56. With 100 more bytes the file has 156.
    const Bytes pdf = bytes_of("%PDF-1.7\n<</Linearized 1/L 60>>\n" + std::string(18, 'x') + "%%EOF\n" +
                               std::string(100, 'y'));
    const struct {
        const char *what;
        uint64_t calculated;
        uint64_t size_after;
    } cases[] = {
        {"end marker in the last 20 bytes", 60, 60},
        {"no end marker before the length", 40, 0},
        {"file shorter than the length", 500, 0},
    };
    // For a length of 60 the last 20 bytes are 40 to 59 and hold the mark at 50. For 40 they are
    // 20 to 39 and hold none, so the size becomes 0. A length of 500 exceeds the 156 bytes there
    // are.
    for (const auto &c : cases) {
        MemoryFile file("f0000004.pdf", pdf);
        carve_record_t r = file.record("pdf");
        r.calculated_size = c.calculated;
        if (c.calculated > pdf.size())
            r.size = pdf.size();
        pdf_linearized_file_check(&r);
        EXPECT_EQ(r.size, c.size_after) << c.what;
    }
}

// The title is appended to the file's name after an underscore. Without a string after /Title the
// name stays as it was, while an empty string still leaves the underscore.
TEST(PdfRename, TitleForms)
{
    // Slashes, backslashes and control bytes turn into underscores one for one, so the two
    // backslashes in the file give two. A title made up of dots is replaced as well: "." gives the
    // separator and one underscore, ".." the separator and two. Office extensions such as .doc and
    // .xlsx are dropped before .pdf is added.
    const struct {
        const char *what;
        // The raw UTF-16 value is built with an explicit length, because a string made from the
        // literal alone would end at its first zero byte. The literal with the control byte is
        // split in two, or the 'd' would be read as a further hex digit.
        std::string value;  // after "/Title"
        const char *name;
    } cases[] = {
        {"literal", "(Annual Report)", "f0000005_Annual Report.pdf"},
        {"blank before", "   (Spaced)", "f0000005_Spaced.pdf"},
        {"hex", "<416E6E75616C>", "f0000005_Annual.pdf"},
        {"hex UTF-16", "<FEFF004100420043>", "f0000005_ABC.pdf"},
        {"escaped byte-order mark", "(\\376\\377\\000H\\000i)", "f0000005_Hi.pdf"},
        {"raw UTF-16", std::string("(\xFE\xFF\x00W\x00o\x00w)", 11), "f0000005_Wow.pdf"},
        {"Word name", "(memo.doc)", "f0000005_memo.pdf"},
        {"Excel name", "(sheet.xlsx)", "f0000005_sheet.pdf"},
        {"separators and control bytes", "(a/b\\\\c\x02" "d)", "f0000005_a_b__c_d.pdf"},
        {"a dot", "(.)", "f0000005__.pdf"},
        {"two dots", "(..)", "f0000005___.pdf"},
        {"empty UTF-16", "<FEFF>", "f0000005_.pdf"},
        {"no string", "/Name", "f0000005.pdf"},
    };
    for (const auto &c : cases) {
        const Bytes pdf = bytes_of("%PDF-1.4\n1 0 obj <</Title" + c.value + ">> endobj\n%%EOF\n");
        MemoryFile file("f0000005.pdf", pdf);
        carve_record_t r = file.record("pdf");
        pdf_rename(&r);
        // The rename changes the file's name and not the record, so the name is read from the
        // in-memory file.
        EXPECT_EQ(file.name(), c.name) << c.what;
    }
    // The last title counts, even one less than 512 bytes before the end.
    const Bytes two = bytes_of("%PDF-1.4\n/Title(First)\n" + std::string(2000, ' ') + "/Title(Second)");
    // The second title fills the last 14 bytes of the file, from offset 2023, and the first one is
    // about 2000 bytes earlier.
    MemoryFile file("f0000006.pdf", two);
    carve_record_t r = file.record("pdf");
    pdf_rename(&r);
    EXPECT_EQ(file.name(), "f0000006_Second.pdf");
}

// ---- PostScript ------------------------------------------------------------

TEST(PsHeader, PostScriptOrEps)
{
    // "%!PS-Adobe-" is 11 bytes long, so EPSF can begin at 11 at the earliest. The rows accept it
    // at 11, 15 and 19; at 20, or after a line end, the file is plain PostScript.
    const struct {
        const char *what;
        std::string text;
        int result;
        const char *extension;
    } cases[] = {
        {"PostScript", "%!PS-Adobe-3.0\n%%Title: x\n", 1, "ps"},
        {"EPS at 15", "%!PS-Adobe-3.0 EPSF-3.0\n", 1, "eps"},
        {"EPS at 11", "%!PS-Adobe-EPSF-3.0\n", 1, "eps"},
        {"EPS at 19", "%!PS-Adobe-3.0     EPSF-3.0\n", 1, "eps"},
        {"EPSF at 20", "%!PS-Adobe-3.0      EPSF-3.0\n", 1, "ps"},
        {"EPSF after the line end", "%!PS-Adobe-3.0\nEPSF-3.0\n", 1, "ps"},
        {"plain %!PS", "%!PS\n", 0, nullptr},
    };
    for (const auto &c : cases) {
        carve_record_t candidate;
        ASSERT_EQ(check_header(ps_header_check, c.text, &candidate), c.result) << c.what;
        if (c.result == 0)
            continue;
        EXPECT_STREQ(candidate.extension, c.extension) << c.what;
        const bool ps = strcmp(c.extension, "ps") == 0;
        // For ps the data check finds the end and the file check then cuts the size to it. An eps
        // file gets neither, so nothing ends it before the next header.
        EXPECT_EQ(candidate.data_check_fn, ps ? ps_eof_data_check : nullptr) << c.what;
        EXPECT_EQ(candidate.file_check_fn, ps ? fix_size_to_calculated : nullptr) << c.what;
    }
}

TEST(PsDataCheck, EndCommentAtALineStart)
{
    const uint32_t B = 512;
    // A record size of 1024 is the file offset of the new block, which starts at window offset
    // 512. A mark at 700 thus ends at 1024 + 700 - 512 + 5 = 1217, and its line end is added to
    // that. Where the check goes on, the calculated size is 1536, the end of the new block.
    const struct {
        const char *what;
        size_t at;        // window offset of the footer
        const char *before;
        const char *after; // bytes written right after the footer
        // The check stops once both the mark and its line end are settled. A mark or a CR that
        // fills the window's last byte must wait, since the line end or an LF may open the next
        // block.
        int result;
        uint64_t calculated;  // with size 1024 before the block
    } cases[] = {
        {"in the new block", 700, "\n", "", DC_STOP, 1024 + 700 - 512 + 5},
        {"across the border", 510, "\n", "", DC_STOP, 1024 + 510 - 512 + 5},
        {"after CR", 800, "\r", "", DC_STOP, 1024 + 800 - 512 + 5},
        {"with its LF", 700, "\n", "\n", DC_STOP, 1024 + 700 - 512 + 6},
        {"with its CR LF", 700, "\n", "\r\n", DC_STOP, 1024 + 700 - 512 + 7},
        {"with a lone CR", 700, "\n", "\rx", DC_STOP, 1024 + 700 - 512 + 6},
        {"LF CR takes the LF only", 700, "\n", "\n\r", DC_STOP, 1024 + 700 - 512 + 6},
        {"inside a line", 700, "(", "\n", DC_CONTINUE, 1024 + 512},
        {"wholly in the previous block", 300, "\n", "", DC_CONTINUE, 1024 + 512},
        {"cut at the window's end", 1020, "\n", "", DC_CONTINUE, 1024 + 512},
        {"ending the window: its line end comes next", 1019, "\n", "", DC_CONTINUE, 1024 + 512},
        {"CR ending the window", 1018, "\n", "\r", DC_CONTINUE, 1024 + 512},
    };
    for (const auto &c : cases) {
        Bytes window(2 * B, 'a');
        // The mark at 1020 has room for just four of its five bytes, so the copy is cut at the
        // window's end.
        memcpy(window.data() + c.at, "%%EOF", std::min<size_t>(5, window.size() - c.at));
        memcpy(window.data() + c.at + 5, c.after, strlen(c.after));
        // The byte before the mark decides whether it starts a line. An opening bracket there
        // makes it part of a line, and the check must pass over it.
        window[c.at - 1] = static_cast<unsigned char>(c.before[0]);
        carve_record_t r;
        reset_carve_record(&r);
        r.size = 1024;
        EXPECT_EQ(ps_eof_data_check(window.data(), 2 * B, &r), c.result) << c.what;
        EXPECT_EQ(r.calculated_size, c.calculated) << c.what;
    }
}

TEST(PsDataCheck, LineEndInTheBlockAfterTheEndComment)
{
    const uint32_t B = 512;
    // In each row the first window ends with the mark, or with the mark and a CR. The next block
    // starts at file offset 2048, so the expected value is 2048 plus the line end bytes found
    // there: 1 for an LF, 2 for CR LF, 0 for a letter. A second CR after a first is not part of
    // the line end.
    const struct {
        const char *what;
        const char *tail;  // the last bytes of the first window
        const char *next;  // the first bytes of the next block
        uint64_t calculated;
    } cases[] = {
        {"LF", "\n%%EOF", "\nxx", 2048 + 1},
        {"CR LF", "\n%%EOF", "\r\nx", 2048 + 2},
        {"LF after a CR", "\n%%EOF\r", "\nxx", 2048 + 1},
        {"no line end", "\n%%EOF", "xxx", 2048},
        {"a CR ends it", "\n%%EOF\r", "\rxx", 2048},
    };
    for (const auto &c : cases) {
        Bytes window(2 * B, 'a');
        const size_t tail = strlen(c.tail);
        memcpy(window.data() + window.size() - tail, c.tail, tail);
        carve_record_t r;
        reset_carve_record(&r);
        r.size = 1536;
        // The mark is complete, but the check must not stop yet, because the line end may still be
        // to come. The second half of the test makes no sense if it did.
        ASSERT_EQ(ps_eof_data_check(window.data(), 2 * B, &r), DC_CONTINUE) << c.what;
        r.size += B;
        // The second window begins with the block the first one ended with, so the mark is now in
        // the previous block and the new block brings the deciding bytes.
        Bytes next(window.begin() + B, window.end());
        next.resize(2 * B, 'a');
        memcpy(next.data() + B, c.next, strlen(c.next));
        // Whatever the next block starts with, it settles the question, so the check stops here
        // even when no line end follows.
        EXPECT_EQ(ps_eof_data_check(next.data(), 2 * B, &r), DC_STOP) << c.what;
        EXPECT_EQ(r.calculated_size, c.calculated) << c.what;
    }
}

// ---- Files made by Ghostscript ------------------------------------------------

class GhostscriptTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so without Ghostscript these tests count
    // as skipped and not as failed.
    void SetUp() override
    {
        if (!rvtest::have_tool("gs"))
            GTEST_SKIP() << "gs (ghostscript) is not installed";
    }
    // A PostScript program is written with the title in a pdfmark and one line of text on each
    // page, then run through the given device. If gs reports an error the result is empty, so
    // callers test for that before they use it.
    Bytes make(const std::string &device, const std::string &options, const std::string &title,
               int pages = 1)
    {
        // The title is put between round brackets as it stands, so it must hold no unbalanced
        // bracket or backslash.
        std::string ps = "%!PS\n[ /Title (" + title + ") /DOCINFO pdfmark\n"
                         "/Helvetica findfont 18 scalefont setfont\n";
        for (int p = 0; p < pages; p++)
            ps += "72 700 moveto (Page " + std::to_string(p) + " of a carved file) show showpage\n";
        rvtest::write_file(dir.file("in.ps"), bytes_of(ps));
        const std::string out = dir.file("out");
        if (rvtest::run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=" + device + " " + options +
                        " -sOutputFile='" + out + "' '" + dir.file("in.ps") + "'") != 0)
            return {};
        return rvtest::read_file(out);
    }
    // gtest makes a new fixture object for each test, so each has its own directory. Calls within
    // one test reuse the same two file names, which is why the output is returned as bytes.
    rvtest::TempDir dir;
};

TEST_F(GhostscriptTest, LinearizedPdfIsCarvedByteExact)
{
    // One, five and forty pages give files of different lengths, so the end falls at different
    // places within a block.
    for (const int pages : {1, 5, 40}) {
        const Bytes pdf = make("pdfwrite", "-dFastWebView=true", "Linear Title", pages);
        ASSERT_FALSE(pdf.empty()) << "gs failed";
        const uint64_t at = 16 * 512;
        const Bytes image = carvetest::image_with(at + pdf.size() + 200 * 1024, {{at, pdf}});
        const auto files = carvetest::carve_image(image, {"pdf"});
        ASSERT_EQ(files.size(), 1u) << pages;
        // A carved name has eight characters before its extension, so the insertion at 8 puts the
        // title in front of the dot. Here the number is 16, the sector at which the file was
        // placed.
        const auto found = files.find(carvetest::carved_name(at / 512, "pdf").insert(8, "_Linear Title"));
        ASSERT_NE(found, files.end()) << pages << ": " << files.begin()->first;
        EXPECT_EQ(found->second.bytes.size(), pdf.size()) << pages;
        EXPECT_EQ(found->second.bytes, pdf) << pages;
    }
}

// An incremental update appended by hand: a new document information
// dictionary with its own title, an xref section for it and a trailer that
// points back to the last one, ended by its own "%%EOF" line.
Bytes with_update(const Bytes &pdf, const std::string &title, const std::string &eol = "\n")
{
    const std::string text(pdf.begin(), pdf.end());
    // The last occurrences are taken, so a file that already has an update is extended from its
    // newest trailer and not from its first.
    const size_t start = text.rfind("startxref");
    const size_t size_at = text.rfind("/Size ");
    const size_t root_at = text.rfind("/Root ");
    // An empty result means that the trailer text was not found. The caller's size comparison
    // catches it.
    if (start == std::string::npos || size_at == std::string::npos || root_at == std::string::npos)
        return {};
    const long prev = std::stol(text.substr(start + 9));
    // /Size is one more than the highest object number, so the same number is free for the new
    // dictionary. With a size of 12 the objects are 0 to 11 and the new one is 12.
    const int objects = std::stoi(text.substr(size_at + 6));
    // The reference is cut out up to and including its R. For "/Root 1 0 R" that is the five
    // characters "1 0 R".
    const std::string root = text.substr(root_at + 6, text.find(" R", root_at) + 2 - (root_at + 6));
    std::string update = std::to_string(objects) + " 0 obj\n<< /Title (" + title + ") >>\nendobj\n";
    const size_t object_at = pdf.size();
    // The xref position must be taken now, while the update holds just the new object. Once the
    // table is added its size no longer gives the table's start.
    const size_t xref_at = object_at + update.size();
    char entry[32];
    // A table entry has a fixed 20 bytes: ten digits of offset, five of generation, the letter,
    // blanks and the line end.
    snprintf(entry, sizeof(entry), "%010zu 00000 n \n", object_at);
    // The table covers object 0 and the new object. The trailer raises /Size by one, keeps the
    // root, names the new dictionary as /Info and links to the earlier table through /Prev.
    update += "xref\n0 1\n0000000000 65535 f \n" + std::to_string(objects) + " 1\n" + entry + "trailer\n<< /Size " +
              std::to_string(objects + 1) + " /Root " + root + " /Info " + std::to_string(objects) + " 0 R /Prev " +
              std::to_string(prev) + " >>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF" + eol;
    Bytes out = pdf;
    out.insert(out.end(), update.begin(), update.end());
    return out;
}

// The file ends at the last "%%EOF" line before the next header: random
// bytes between them stay out, an incremental update stays in, and the
// title is the last one. The second copy runs to the end of the disk.
TEST_F(GhostscriptTest, PdfEndsAtItsLastEofLine)
{
    const Bytes plain = make("pdfwrite", "", "Plain / Title");
    const Bytes linear = make("pdfwrite", "-dFastWebView=true", "Linear Title", 5);
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(linear.empty());
    // The CR LF variant below is made by dropping exactly one byte, which is right as long as the
    // file ends with a single LF.
    ASSERT_EQ(std::string(plain.end() - 6, plain.end()), "%%EOF\n");
    Bytes crlf(plain.begin(), plain.end() - 1);
    crlf.push_back('\r');
    crlf.push_back('\n');
    const struct {
        const char *what;
        Bytes pdf;
        const char *title; // in the carved name
    } cases[] = {
        {"plain", plain, "Plain _ Title"},
        {"CR LF after the last mark", crlf, "Plain _ Title"},
        {"incremental update", with_update(plain, "Updated"), "Updated"},
        {"two updates, the last ending in CR", with_update(with_update(plain, "One"), "Two", "\r"), "Two"},
        {"linearised", linear, "Linear Title"},
        {"linearised, then updated", with_update(linear, "Linear Update"), "Linear Update"},
    };
    for (const auto &c : cases) {
        // An update that could not be built is empty and fails here, before it could be placed on
        // the image.
        ASSERT_GT(c.pdf.size(), plain.size() - 2) << c.what;
        for (const uint32_t B : {512u, 4096u}) {
            const uint64_t at1 = 8 * B;
            // The second copy starts three whole blocks after the block in which the first one
            // ends. For 10000 bytes and 512-byte blocks that is 20 + 3 blocks, or 11776 bytes,
            // after the first.
            const uint64_t at2 = at1 + ((c.pdf.size() + B - 1) / B + 3) * B;
            const Bytes image = carvetest::image_with(at2 + c.pdf.size() + 100 * 1024, {{at1, c.pdf}, {at2, c.pdf}});
            const auto files = carvetest::carve_image(image, {"pdf"}, B);
            // The names found are collected for the failure message, since a wrong title shows up
            // as a missing name.
            std::string names;
            for (const auto &f : files)
                names += f.first + "; ";
            for (const uint64_t at : {at1, at2}) {
                // The number in the name counts 512-byte sectors whatever the block size is. With
                // 4096-byte blocks the first copy lies at 32768 and is number 64.
                const auto found = files.find(carvetest::carved_name(at / 512, "pdf").insert(8, std::string("_") + c.title));
                ASSERT_NE(found, files.end()) << c.what << " " << B << ": " << names;
                EXPECT_EQ(found->second.bytes.size(), c.pdf.size()) << c.what << " " << B;
                EXPECT_EQ(found->second.bytes, c.pdf) << c.what << " " << B;
            }
        }
    }
}

TEST_F(GhostscriptTest, PostScriptEndsAtItsEndComment)
{
    const Bytes ps = make("ps2write", "", "PS");
    ASSERT_FALSE(ps.empty());
    // The driver's procedure set holds "(%%EOF)" inside a line; the file
    // ends at the last line, "%%EOF" and its line end.
    ASSERT_EQ(std::string(ps.end() - 6, ps.end()), "%%EOF\n");
    // One placement puts the line end in the block after the comment.
    const uint64_t end_at_block = (ps.size() - 1 + 511) / 512 * 512 - (ps.size() - 1);
    const struct {
        uint32_t block_size;
        Bytes file;
    } cases[] = {
        {512, ps},
        {4096, ps},
        {512, [&] {
             // Line feeds are put before the last line until the five bytes of the mark end on a
             // block border. For a file of 1000 bytes, 25 of them move the mark to 1019 and its LF
             // to 1024, the first byte of the next block. The mark still starts a line.
             Bytes shifted(end_at_block, '\n');
             shifted.insert(shifted.begin(), ps.begin(), ps.end() - 6);
             shifted.insert(shifted.end(), ps.end() - 6, ps.end());
             return shifted;
         }()},
    };
    for (const auto &c : cases) {
        const uint32_t B = c.block_size;
        const uint64_t at = 8 * B;
        const Bytes image = carvetest::image_with(at + c.file.size() + 100 * 1024, {{at, c.file}});
        const auto files = carvetest::carve_image(image, {"ps"}, B);
        // The name carries no title: PostScript files keep the plain sector name, though this one
        // was made with a title.
        const auto found = files.find(carvetest::carved_name(at / 512, "ps"));
        ASSERT_NE(found, files.end()) << B;
        EXPECT_EQ(found->second.bytes, c.file) << B << " " << c.file.size();
    }
}

TEST_F(GhostscriptTest, EpsRunsToTheNextHeader)
{
    const Bytes eps = make("eps2write", "", "EPS");
    ASSERT_FALSE(eps.empty());
    const uint64_t at1 = 4 * 512;
    // The second copy follows two whole blocks after the first one's last block, so there is a
    // stretch of foreign data that the first file must take in.
    const uint64_t at2 = at1 + ((eps.size() + 511) / 512 + 2) * 512;
    const Bytes image = carvetest::image_with(at2 + eps.size() + 70000, {{at1, eps}, {at2, eps}});
    // The eps files are found under the ps format; the extension is chosen by the header check.
    const auto files = carvetest::carve_image(image, {"ps"});
    const auto found = files.find(carvetest::carved_name(at1 / 512, "eps"));
    ASSERT_NE(found, files.end());
    // The length is exactly the distance between the two headers. The comparison after it covers
    // the picture's own bytes and leaves the filler behind them out.
    ASSERT_EQ(found->second.bytes.size(), at2 - at1);
    EXPECT_TRUE(std::equal(eps.begin(), eps.end(), found->second.bytes.begin()));
}

// ---- Damaged data -------------------------------------------------------------

TEST(PdfPsFuzz, MutatedFilesThroughEveryCheck)
{
    // The seeds hold the parts the checks look for: a linearised length, titles in literal, hex
    // and escaped form with one left unclosed, a date, and end marks in and at the start of a
    // line.
    const std::string seeds[] = {
        "%PDF-1.7\n<</Linearized 1/L 4107/H[ 1032 136]>>\n/Title(Name)\nxap:CreateDate='2019-07-14T09:26:53'\n%%EOF\n",
        "%PDF-1.4\n/Title<FEFF0041>\n/Title(\\376\\377\\000A\\001\n%%EOF\r\n",
        "%!PS-Adobe-3.0\n%%Pages: 1\n(%%EOF)\n%%EOF\n",
        "%!PS-Adobe-3.0 EPSF-3.0\n",
    };
    std::mt19937 rng(97531);
    for (int round = 0; round < 4000; round++) {
        Bytes data = bytes_of(seeds[round % 4]);
        const size_t grow = rng() % 3000;
        // A quarter of the added bytes are random. The others come from the 22 characters that
        // make up keys, strings and marks, so the parsers get further than pure noise would take
        // them.
        for (size_t i = 0; i < grow; i++)
            data.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? rng() : " /<>()\\%EOFLTitle0123\n"[rng() % 22]));
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; f++)
            data[rng() % data.size()] = static_cast<uint8_t>(rng());
        // A third of the rounds are cut to a random length of at least one byte, so keys and
        // strings may break off at the end of the data.
        if (rng() % 3 == 0)
            data.resize(1 + rng() % data.size());
        carve_record_t current, candidate;
        reset_carve_record(&current);
        const uint32_t n = static_cast<uint32_t>(data.size());
        // The results are not compared. These two calls matter for what they read, on data whose
        // length is passed exactly.
        pdf_header_check(data.data(), n, 0, &current, &candidate);
        ps_header_check(data.data(), n, 0, &current, &candidate);
        // Data check over exactly sized windows.
        for (const uint32_t B : {4u, 512u}) {
            Bytes window(2 * B, 0);
            // Data shorter than the window leaves zeros after it, and longer data is cut to the
            // window.
            std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), window.size()), window.begin());
            carve_record_t r;
            reset_carve_record(&r);
            r.size = B;
            const int d = ps_eof_data_check(window.data(), 2 * B, &r);
            ASSERT_TRUE(d == DC_STOP || d == DC_CONTINUE);
            // With a size of B before the call, the window ends at file offset 2 * B, so no end
            // may lie beyond it. For B = 4 the window has eight bytes, just enough for the mark
            // and a little around it.
            EXPECT_LE(r.calculated_size, 2u * B) << "round " << round;
        }
        MemoryFile file("f0000007.pdf", data);
        carve_record_t r = file.record("pdf");
        pdf_eof_file_check(&r);
        // The two bytes of allowance are the length of the longest line end, CR LF.
        EXPECT_LE(r.size, data.size() + 2) << "round " << round;
        carve_record_t lin = file.record("pdf");
        // The length runs up to 99 bytes past the end of the data, so both the search for the mark
        // and the case of a file that is too short come up.
        lin.calculated_size = rng() % (data.size() + 100);
        pdf_linearized_file_check(&lin);
        carve_record_t named = file.record("pdf");
        pdf_rename(&named);
        const std::string name = file.name();
        // A slash from a damaged title would turn part of the name into a directory.
        EXPECT_EQ(name.find('/'), std::string::npos) << "round " << round;
        // Searching backwards from position 0 tests the start of the name alone: whatever the
        // title, the original number must stay in front.
        EXPECT_EQ(name.rfind("f0000007", 0), 0u) << "round " << round;
    }
}

} // namespace
