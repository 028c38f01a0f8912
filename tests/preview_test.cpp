// Previews of found files: the dispatcher, the text, PDF, ZIP and RAR
// handlers and the archive parsers, over files on a memory disk. Fixtures
// come from ghostscript and zip where they are installed, and are built byte
// by byte for the edge cases and the mutation runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "disklayer/image/le.h"
#include "librv_src/librv/core/RVFilePreviewBase.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPreview.h"
#include "librv_src/librv/core/RVPreviewPdf.h"
#include "librv_src/librv/core/RVRarParse.h"
#include "librv_src/librv/core/RVZipParse.h"
#include "tests/support/model_support.h"

using rvtest::LogCapture;
using rvtest::MemoryDisk;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies by iterator, so zero bytes in the string survive. A literal that contains a zero must
// come in as std::string with an explicit length, as in std::string("a\0b", 3), because the
// conversion from a plain literal stops at the first zero.
Bytes bytes_of(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// The inverse of bytes_of, zero bytes included. It lets binary stream data pass through parameters
// of type std::string.
std::string text_of(const Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Rounds up to a multiple of 512: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
size_t round_up(size_t n)
{
    return (n + 511) / 512 * 512;
}

// A found file over bytes on a memory disk. Split files lie in two extents
// stored in reverse order, so that reads cross a block boundary.
class FoundFile {
public:
    // A split of 0, or one at or past the end, gives a single extent at 512. Contents of size zero
    // still get one block of size 0, so a test that wants an empty block list has to clear it.
    // With 10 bytes and a split of 4, the 6 tail bytes lie at 512 and the 4 head bytes at 512 +
    // 512 + 512 = 1536.
    FoundFile(const std::string &name, const Bytes &contents, size_t split = 0)
        : mDisk(layout(contents, split)), mContents(contents)
    {
        mFile.Name = name;
        // This choice of head and tail, and the offsets below, must match layout(), which has
        // already filled the disk by the time the body runs.
        const size_t head = split > 0 && split < contents.size() ? split : contents.size();
        const size_t tail = contents.size() - head;
        if (tail > 0) {
            // The order of the calls is the order of the file: the head goes first into the block
            // list although it lies further back on the disk.
            add(static_cast<int64_t>(512 + round_up(tail) + 512), static_cast<int64_t>(head));
            add(512, static_cast<int64_t>(tail));
        } else {
            add(512, static_cast<int64_t>(head));
        }
    }

    // Handed out by non-const reference so that tests can clear the block list or append blocks
    // that promise more than the disk holds.
    RVFileDescriptor &file() { return mFile; }
    // The lowest disk offset read so far; the contents begin at 512.
    uint64_t lowest_read()
    {
        // Stays UINT64_MAX when nothing was read, so a check for a lower bound also passes for a
        // file that was not touched.
        uint64_t lowest = UINT64_MAX;
        for (const rvtest::FakeDisk::Read &r : mDisk.fake().reads)
            lowest = std::min(lowest, r.offset);
        return lowest;
    }
    // Relies on the fake disk logging writes; an empty log means that generating the preview left
    // the medium alone.
    bool nothing_written() { return mDisk.fake().written_log.empty(); }

private:
    // Static because it runs in the initialiser list, before the members exist. It returns the
    // whole disk image, with the tail first and the head behind it.
    static Bytes layout(const Bytes &contents, size_t split)
    {
        const size_t head = split > 0 && split < contents.size() ? split : contents.size();
        const size_t tail = contents.size() - head;
        // Sized once: growing a vector from a fixed size trips a false
        // -Warray-bounds of the optimiser in Release builds.
        const size_t head_at = tail > 0 ? 512 + round_up(tail) + 512 : 512;
        // The 512 bytes before the contents, the gap between the extents, the padding and the last
        // 512 bytes are 0xEE. A read that strays outside an extent therefore brings in a byte that
        // the ASCII expectations do not contain.
        Bytes disk(round_up(head_at + head) + 512, 0xEE);
        if (tail > 0)
            std::copy(contents.begin() + static_cast<long>(head), contents.end(), disk.begin() + 512);
        std::copy(contents.begin(), contents.begin() + static_cast<long>(head),
                  disk.begin() + static_cast<long>(head_at));
        return disk;
    }

    // Adds the size to mFile.Size together with the block. Tests that push blocks directly into
    // DataBlocks bypass this sum.
    void add(int64_t offset, int64_t size)
    {
        mFile.DataBlocks.push_back(
            boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(offset, size, mDisk.disk())));
        mFile.Size += size;
    }

    // Declared before mFile so that the disk is built before the constructor body creates blocks
    // on it, and is destroyed after the descriptor that holds them.
    MemoryDisk mDisk;
    Bytes mContents;
    RVFileDescriptor mFile;
};

// Result of one preview call. The tests compare the text where rc is 0; after a failure they look
// at rc and the log instead.
struct Outcome {
    int rc;
    std::string text;
};

// Runs one preview with a fresh file and a fresh RVPreview, so no state passes from one call to
// the next. The default of 1024 is the largest count the dispatcher accepts. Each use also checks
// that the disk was not written.
Outcome preview(const std::string &name, const Bytes &contents, unsigned max = 1024, size_t split = 0)
{
    FoundFile found(name, contents, split);
    RVPreview previews;
    Outcome outcome;
    outcome.rc = previews.GeneratePreviewString(found.file(), max, outcome.text);
    EXPECT_TRUE(found.nothing_written()) << name;
    return outcome;
}

// Every "<" and "&" of a preview starts the break tag or an entity of ours:
// no byte of the file became markup.
::testing::AssertionResult only_own_markup(const std::string &text)
{
    // These are the only sequences in which a "<" or "&" may appear. A bare ">" is not checked, as
    // it cannot open a tag by itself.
    static const char *const units[] = {"<br>", "&amp;", "&lt;", "&gt;"};
    // Stepping by one byte after a match is enough, because no unit has a second "<" or "&" behind
    // its first byte.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '<' && text[i] != '&')
            continue;
        bool known = false;
        // Near the end of the text compare() sees a shorter piece, which differs from the unit. An
        // entity cut in half, such as "&am", therefore counts as stray markup.
        for (const char *unit : units)
            known = known || text.compare(i, std::strlen(unit), unit) == 0;
        if (!known)
            return ::testing::AssertionFailure() << "stray markup at " << i << " in " << text.substr(0, 200);
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- builders

Bytes deflate_bytes(const std::string &data)
{
    // compressBound gives the worst-case size, so compress2 cannot run out of room. The variable
    // is then overwritten with the size really used, and the resize below trims the buffer to it.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef *>(data.data()),
                        static_cast<uLong>(data.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
}

// A PDF holding the given stream bodies, each between "stream\n" and
// "\nendstream".
Bytes pdf_of(const std::vector<Bytes> &streams)
{
    // There is no cross-reference table and the trailer is empty, so a preview of this file has to
    // come from scanning for the stream keywords. The bodies are copied as given: a test may pass
    // bytes that are not deflated although the dictionary names FlateDecode.
    Bytes pdf = bytes_of("%PDF-1.4\n");
    int object = 1;
    for (const Bytes &s : streams) {
        const std::string head = std::to_string(object++) + " 0 obj\n<< /Length " + std::to_string(s.size()) +
                                 " /Filter /FlateDecode >>\nstream\n";
        pdf.insert(pdf.end(), head.begin(), head.end());
        pdf.insert(pdf.end(), s.begin(), s.end());
        const std::string tail = "\nendstream\nendobj\n";
        pdf.insert(pdf.end(), tail.begin(), tail.end());
    }
    const std::string trailer = "trailer\n<< >>\n%%EOF\n";
    pdf.insert(pdf.end(), trailer.begin(), trailer.end());
    return pdf;
}

// One deflated stream per string, in the given order, which is also the order in which the
// expected texts are joined.
Bytes pdf_of_text(const std::vector<std::string> &contents)
{
    std::vector<Bytes> streams;
    for (const std::string &c : contents)
        streams.push_back(deflate_bytes(c));
    return pdf_of(streams);
}

// Writes the low byte first whatever the byte order of the host, as ZIP and RAR headers require.
void append16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first: 0x04034B50 becomes 50 4B 03 04, the "PK" signature of a local header.
void append32(Bytes &b, uint32_t v)
{
    append16(b, static_cast<uint16_t>(v));
    append16(b, static_cast<uint16_t>(v >> 16));
}

// A ZIP archive of empty stored entries with the given names, then the
// comment.
Bytes zip_of(const std::vector<std::string> &names, const std::string &comment = "")
{
    // A local header takes 30 bytes plus the name, a directory entry 46 plus the name and the end
    // record 22 plus the comment. Tests count on these sizes: without a comment the end record
    // starts at size - 22. Name and comment lengths are 16-bit fields, so neither may exceed 65535
    // bytes.
    Bytes zip;
    std::vector<uint32_t> local_offsets;
    for (const std::string &name : names) {
        // Noted before the header is appended, so it is the offset of the signature; the directory
        // entry below points back to it.
        local_offsets.push_back(static_cast<uint32_t>(zip.size()));
        append32(zip, 0x04034B50);
        append16(zip, 10); // version needed
        append16(zip, 0);  // flags
        append16(zip, 0);  // stored
        append32(zip, 0);  // time and date
        append32(zip, 0);  // CRC
        append32(zip, 0);  // sizes
        append32(zip, 0);
        append16(zip, static_cast<uint16_t>(name.size()));
        append16(zip, 0);
        zip.insert(zip.end(), name.begin(), name.end());
    }
    // The directory starts where the last local header ended. Both this offset and the size below
    // go into the end record, so nothing may be inserted in between.
    const uint32_t cd_offset = static_cast<uint32_t>(zip.size());
    for (size_t i = 0; i < names.size(); ++i) {
        append32(zip, 0x02014B50);
        append16(zip, 20); // made by
        append16(zip, 10); // needed
        // This and the following fields up to the name length are flags, method, time and date,
        // CRC and the two sizes. All are zero, in agreement with the local header of an empty
        // stored entry.
        append16(zip, 0);
        append16(zip, 0);
        append32(zip, 0);
        append32(zip, 0);
        append32(zip, 0);
        append32(zip, 0);
        append16(zip, static_cast<uint16_t>(names[i].size()));
        append16(zip, 0); // extra
        append16(zip, 0); // comment
        append16(zip, 0); // disk
        append16(zip, 0); // internal attributes
        append32(zip, 0); // external attributes
        append32(zip, local_offsets[i]);
        zip.insert(zip.end(), names[i].begin(), names[i].end());
    }
    const uint32_t cd_size = static_cast<uint32_t>(zip.size()) - cd_offset;
    append32(zip, 0x06054B50);
    // The two disk numbers, zero for an archive in one piece.
    append16(zip, 0);
    append16(zip, 0);
    // Entries on this disk at offset 8 of the record, then entries in total at offset 10. The
    // tests that falsify the count patch the second one.
    append16(zip, static_cast<uint16_t>(names.size()));
    append16(zip, static_cast<uint16_t>(names.size()));
    append32(zip, cd_size);
    append32(zip, cd_offset);
    append16(zip, static_cast<uint16_t>(comment.size()));
    zip.insert(zip.end(), comment.begin(), comment.end());
    return zip;
}

// Describes one file block for rar_of. Name and flags are independent, so a test can set
// RAR_FLAG_UNICODE on a name without a zero byte, or leave it off a name that has one.
struct RarFile {
    std::string name; // stored bytes
    uint16_t flags;   // besides 0x8000
    size_t packed;    // data bytes after the header
};

// The marker has the shape of a block header as rar_block writes it, with a header size of 7 in
// its last two bytes. That is why the walk can read it as an ordinary block of 7 bytes.
const uint8_t kRarMarker[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
const uint8_t kRarEnd[] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};

// The 7 bytes common to all blocks: CRC at 0, type at 2, flags at 3, header size at 5. BrokenWalks
// patches fields by these offsets. The header size includes these 7 bytes.
void rar_block(Bytes &b, uint8_t type, uint16_t flags, uint16_t header_size)
{
    append16(b, 0); // CRC, not checked
    b.push_back(type);
    append16(b, flags);
    append16(b, header_size);
}

// A RAR 4 archive: marker, archive header, the file blocks and, unless
// left out, the end block.
Bytes rar_of(const std::vector<RarFile> &files, bool end_block = true)
{
    Bytes rar(std::begin(kRarMarker), std::end(kRarMarker));
    // The archive header: 7 common bytes and the 6 zero bytes below make its size of 13. The first
    // file block thus starts at 7 + 13 = 20.
    rar_block(rar, 0x73, 0, 13);
    rar.insert(rar.end(), 6, 0);
    for (const RarFile &f : files) {
        // The flag and the 8 extra bytes have to go together: with RAR_FLAG_LARGE set, the high
        // halves of both sizes follow the attributes and move the name from offset 32 to 40.
        const bool large = (f.flags & RAR_FLAG_LARGE) != 0;
        // The fixed part is 7 common bytes and 25 more up to the attributes. The packed data is
        // not part of the header size; it is announced by RAR_FLAG_ADDED_SIZE and the packed size
        // at offset 7.
        const uint16_t header = static_cast<uint16_t>(32 + (large ? 8 : 0) + f.name.size());
        rar_block(rar, 0x74, static_cast<uint16_t>(f.flags | RAR_FLAG_ADDED_SIZE), header);
        append32(rar, static_cast<uint32_t>(f.packed)); // packed size
        append32(rar, static_cast<uint32_t>(f.packed)); // unpacked size
        rar.push_back(3);                                // host OS
        append32(rar, 0);                                // CRC
        append32(rar, 0);                                // time
        rar.push_back(29);                               // version
        rar.push_back(0x30);                             // method: store
        // Name length at offset 26 of the block; BrokenWalks overwrites this field to make a
        // single file head unreadable.
        append16(rar, static_cast<uint16_t>(f.name.size()));
        append32(rar, 0x20); // attributes
        if (large) {
            // High halves of the packed and unpacked sizes, at offsets 32 and 36.
            append32(rar, 0);
            append32(rar, 0);
        }
        rar.insert(rar.end(), f.name.begin(), f.name.end());
        // Filler for the packed data. The walk has to skip it by the added size to land on the
        // next header.
        rar.insert(rar.end(), f.packed, 'd');
    }
    if (end_block)
        rar.insert(rar.end(), std::begin(kRarEnd), std::end(kRarEnd));
    return rar;
}

// ---------------------------------------------------------------- dispatcher

TEST(PreviewDispatch, CountsBlocksAndExtensions)
{
    // The rows fix the order of the checks: an empty block list gives 2 even when the count is 0
    // or the extension has no handler. A count outside 1 to 1024 gives 1, and a name without a
    // known extension gives 5. A null text means that the output is not compared.
    struct Case {
        const char *name;
        unsigned max;
        bool blocks;
        int rc;
        const char *text;
    } cases[] = {
        {"a.txt", 0, true, 1, nullptr},
        {"a.txt", 1025, true, 1, nullptr},
        {"a.txt", UINT_MAX, true, 1, nullptr},
        {"a.txt", 1, true, 0, "h"},
        {"a.txt", 1024, true, 0, "hello text"},
        {"a.txt", 0, false, 2, nullptr},
        {"a.jpg", 1024, false, 2, nullptr},
        {"notes.Txt", 1024, true, 0, "hello text"},
        {"picture.jpg", 1024, true, 5, nullptr},
        {"noextension", 1024, true, 5, nullptr},
        {"trailingdot.", 1024, true, 5, nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log;
        FoundFile found(c.name, bytes_of("hello text"));
        // Needed because FoundFile creates a block even for empty contents.
        if (!c.blocks)
            found.file().DataBlocks.clear();
        RVPreview previews;
        // Starts with old text, so a successful preview passes only if it replaces the string
        // rather than appending to it.
        std::string out = "stale";
        EXPECT_EQ(previews.GeneratePreviewString(found.file(), c.max, out), c.rc) << c.name << " " << c.max;
        if (c.text) {
            EXPECT_EQ(out, c.text) << c.name;
        }
        if (c.rc == 1) {
            EXPECT_TRUE(log.contains(">>> RVPreview::GeneratePreviewString: invalid preview count.")) << c.max;
            // The count runs straight into the next word in this message: 1025 is logged as
            // "Input: 1025Max: 1024".
            EXPECT_TRUE(log.contains("Input: " + std::to_string(c.max) + "Max: 1024")) << c.max;
        }
        if (c.rc == 2) {
            EXPECT_TRUE(log.contains(">>> RVPreview::GeneratePreviewString: empty datablock list for file."));
        }
    }
}

TEST(PreviewDispatch, FindPatternStaysWithinLength)
{
    struct Case {
        const char *buffer;
        const char *pattern;
        unsigned length;
        int offset;
    } cases[] = {
        {"abcstream", "stream", 9, 3},      // ends at the last byte
        {"abcstream", "stream", 8, -1},     // would end past the length
        {"streamstream", "stream", 12, 0},  // first occurrence
        {"endstream", "stream", 9, 3},      // inside another keyword
        {"sstrestream", "stream", 11, 5},   // restart after a partial match
        {"abc", "", 3, 0},                  // empty pattern
        {"abc", "", 0, 0},
        {"ab", "abc", 2, -1},               // pattern longer than the length
        {"", "a", 0, -1},
        {"xxxx", "x", 4, 0},
    };
    for (const Case &c : cases) {
        // Only length bytes are allocated, so a read past them is caught.
        std::unique_ptr<char[]> exact(new char[c.length ? c.length : 1]);
        // Copies without a terminator: for "abcstream" and length 8 the buffer ends in "strea". A
        // search that trusted a zero byte instead of the length would run off the allocation.
        // Length 0 still allocates one byte, which stays unset.
        std::memcpy(exact.get(), c.buffer, c.length);
        PDFFilePreview probe;
        EXPECT_EQ(probe.FindPattern(exact.get(), c.pattern, c.length), c.offset)
            << c.buffer << " / " << c.pattern << " / " << c.length;
    }
    PDFFilePreview probe;
    // Null on either side gives -1, unlike an empty pattern, which is found at offset 0.
    EXPECT_EQ(probe.FindPattern(nullptr, "a", 1), -1);
    EXPECT_EQ(probe.FindPattern("a", nullptr, 1), -1);
}

// ---------------------------------------------------------------- text

TEST(TextPreview, FirstBytesEscaped)
{
    // Bytes reduced to the letters a to z need no escaping, so the length of the preview equals
    // the number of bytes read from the file.
    const Bytes big = rvtest::pattern_bytes(5000, 7);
    Bytes printable(5000);
    for (size_t i = 0; i < printable.size(); ++i)
        printable[i] = static_cast<uint8_t>('a' + big[i] % 26);

    // Split after 4 bytes, so the text is right only if both extents are read and joined in file
    // order.
    Outcome ten = preview("ten.log", bytes_of("0123456789"), 1024, 4);
    EXPECT_EQ(ten.rc, 0);
    EXPECT_EQ(ten.text, "0123456789");

    // The first 1500 bytes lie behind the 3500 tail bytes on the disk. Reading in disk order
    // instead of block order would show the wrong letters.
    Outcome first = preview("big.TXT", printable, 1024, 1500);
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.text, text_of(Bytes(printable.begin(), printable.begin() + 1024)));

    Outcome few = preview("big.c", printable, 7);
    EXPECT_EQ(few.text, text_of(Bytes(printable.begin(), printable.begin() + 7)));

    // Markup in a found file is shown as text, not obeyed.
    Outcome markup = preview("page.html", bytes_of("<b>x</b> & <script>y</script>"));
    EXPECT_EQ(markup.rc, 0);
    // The maximum counts bytes of the file, not of this escaped form, so a text preview may come
    // out longer than max.
    EXPECT_EQ(markup.text, "&lt;b&gt;x&lt;/b&gt; &amp; &lt;script&gt;y&lt;/script&gt;");

    // Other bytes, line ends and zero bytes included, pass unchanged.
    const Bytes raw = {'a', '\n', 0, 0xC3, 0xA9, '\r', 'z'};
    Outcome bytes = preview("raw.csv", raw);
    EXPECT_EQ(bytes.text, text_of(raw));

    // An empty text file is a success with an empty preview; an empty PDF gives 5 in the FileSizes
    // test.
    Outcome empty = preview("empty.txt", Bytes());
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(empty.text, "");
}

TEST(TextPreview, EveryExtensionAndShortRead)
{
    const char *const extensions[] = {"TXT", "HTML", "LOG", "RTF", "XML", "XHTML", "MBOX", "IMM",  "PM",  "RAM", "REG",
                                      "SH",  "SLK",  "STP", "JAD", "URL", "ASP",   "BAT",  "C",    "JSP", "PERL",
                                      "PHP", "PY",   "EMLX", "H",  "CPP", "CXX",   "HPP",  "CSV",  "HTM", "MHT"};
    for (const char *ext : extensions) {
        Outcome o = preview(std::string("f.") + ext, bytes_of("abc"));
        EXPECT_EQ(o.rc, 0) << ext;
        EXPECT_EQ(o.text, "abc") << ext;
    }
    // Near misses of listed extensions, such as "TX" and "TEXT" beside "TXT", show that the whole
    // extension has to match and not just its beginning.
    for (const char *ext : {"TX", "TEXT", "CC", "DOC", "JPG"})
        EXPECT_EQ(preview(std::string("f.") + ext, bytes_of("abc")).rc, 5) << ext;

    // A block that promises more than the disk holds: the read falls short.
    LogCapture log;
    FoundFile found("short.txt", bytes_of("abc"));
    // The first block holds 3 real bytes and this one has no disk behind it. A count of 50 reaches
    // into it, so the handler must report the failed read instead of showing the 3 bytes it got.
    found.file().DataBlocks.push_back(
        boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(1 << 30, 100, nullptr)));
    RVPreview previews;
    std::string out;
    EXPECT_EQ(previews.GeneratePreviewString(found.file(), 50, out), 5);
    EXPECT_TRUE(log.contains(">>> TXTPreview: read data error."));
}

// ---------------------------------------------------------------- PDF

TEST(PdfPreview, TextOperators)
{
    // Most contents go on after ET with "\nQ", because an ET at the very end of a stream gives no
    // break. A TD move of 14 gives a break, 0.5 a tab and 1 nothing. In TJ, -50 gives nothing,
    // -250 a space and -1200 a tab. The "~" after \xA9 is also needed by the compiler: a "b"
    // directly behind it would be read as another hex digit.
    struct Case {
        const char *name;
        std::string content;
        std::string text;
    } cases[] = {
        {"moves and lines", "BT /F1 12 Tf 72 712 Td (Hello) Tj 0 -14 TD (World) Tj ET\nQ",
         "Hello<br>World<br>"},
        {"ET at the stream's end", "BT /F1 12 Tf 72 712 Td (Hello) Tj 0 -14 TD (World) Tj ET", "Hello<br>World"},
        {"small TD move", "BT (a) Tj 0 0.5 TD (b) Tj ET\nQ", "a\tb<br>"},
        {"TD move of one", "BT (a) Tj 0 1 TD (b) Tj ET\nQ", "ab<br>"},
        {"TJ gap", "BT [(A) -250 (B)] TJ ET\nQ", "A B<br>"},
        {"TJ wide gap", "BT [(A) -1200 (B)] TJ ET\nQ", "A\tB<br>"},
        {"TJ narrow gap", "BT [(A) -50 (B)] TJ ET\nQ", "AB<br>"},
        {"TJ gap of 1000.5", "BT [(A) 1000.5 (B)] TJ ET\nQ", "A B<br>"},
        {"escaped parenthesis", "BT (a\\)b) Tj ET\nQ", "a)b<br>"},
        {"escaped backslash", "BT (a\\\\b) Tj ET\nQ", "a\\b<br>"},
        {"no escape decoding", "BT (a\\nb) Tj ET\nQ", "anb<br>"},
        {"bytes outside ASCII dropped", "BT (a\x01\xC3\xA9~b) Tj ET\nQ", "a~b<br>"},
        {"markup escaped", "BT (x<y&z>) Tj ET\nQ", "x&lt;y&amp;z&gt;<br>"},
        {"outside BT ignored", "(out) Tj BT (in) Tj ET\n(after) Tj", "in<br>"},
        {"lower-case Td no break", "BT (a) Tj 0 -20 Td (b) Tj ET\nQ", "ab<br>"},
        {"two text objects", "BT (a) Tj ET\nBT (b) Tj ET\nQ", "a<br>b<br>"},
        {"BT glued to a word", "xBT (a) Tj ET\nQ", ""},
    };
    for (const Case &c : cases) {
        // Every content is wrapped as a single deflated stream, so a wrong text points to the
        // operator parser rather than to the search for streams.
        Outcome o = preview("doc.pdf", pdf_of_text({c.content}));
        EXPECT_EQ(o.rc, 0) << c.name;
        EXPECT_EQ(o.text, c.text) << c.name;
    }
}

// Covers how stream data is delimited, which streams are passed over and which conditions end the
// preview. Streams that cannot be used are skipped with rc 0, while missing or misplaced keywords
// can give 5.
TEST(PdfPreview, StreamsAndLimits)
{
    const Bytes hello = deflate_bytes("BT (Hello) Tj ET\nQ");
    // Glues raw text, binary data and raw text together without adding line ends, so that a case
    // controls every byte around the keywords. The result can be nested through text_of to hold
    // two streams.
    auto with = [](const std::string &before, const Bytes &data, const std::string &after) {
        Bytes b = bytes_of(before);
        b.insert(b.end(), data.begin(), data.end());
        const Bytes a = bytes_of(after);
        b.insert(b.end(), a.begin(), a.end());
        return b;
    };
    struct Case {
        const char *name;
        Bytes pdf;
        int rc;
        std::string text;
    } cases[] = {
        {"no stream", bytes_of("%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n"), 0, ""},
        {"stream without endstream", with("%PDF\n1 0 obj\nstream\n", hello, "\n"), 5, ""},
        {"endstream first", with("endstream\nstream\n", hello, "\nendstream\n"), 5, ""},
        {"file begins with stream", with("stream\n", hello, "\nendstream\n"), 0, ""},
        {"CR LF around the data", with("%PDF\nstream\r\n", hello, "\r\nendstream\n"), 0, "Hello<br>"},
        {"no line ends", with("%PDF\nstream", hello, "endstream\n"), 0, "Hello<br>"},
        {"endstream before a later stream", bytes_of("%PDF\nendstream stream\n"), 0, ""},
        {"not deflated, then deflated",
         with("%PDF\nstream\nBT (raw) Tj ET\nendstream\nstream\n", hello, "\nendstream\n"), 0, "Hello<br>"},
        {"deflated twice", with("%PDF\nstream\n", hello, text_of(with("\nendstream\nstream\n", hello, "\nendstream\n"))), 0,
         "Hello<br>Hello<br>"},
    };
    for (const Case &c : cases) {
        Outcome o = preview("doc.pdf", c.pdf);
        EXPECT_EQ(o.rc, c.rc) << c.name;
        // For failures the text column is a placeholder and is not compared.
        if (c.rc == 0) {
            EXPECT_EQ(o.text, c.text) << c.name;
        }
    }

    // A stream that inflates beyond ten times its size is not taken.
    std::string padded = "BT (Z) Tj ET\n";
    // The run of spaces deflates to a few hundred bytes, so its 200013 bytes of output lie far
    // above ten times the input. The text "Z" is lost with the stream, but the next stream is
    // still read.
    padded.append(200000, ' ');
    EXPECT_EQ(preview("bomb.pdf", pdf_of({deflate_bytes(padded), hello})).text, "Hello<br>");

    // Streams whose output limit passes 20 MiB end the preview.
    Bytes at_limit = with("%PDF\nstream\n", Bytes(2097152, 'x'), "\nendstream\n");
    // 2097152 bytes times ten is exactly 20971520, or 20 MiB, and is still allowed. The data is
    // not deflated, so the stream yields nothing and the preview succeeds empty. One more byte
    // gives 20971530 and ends it with 5. The line ends around the data must not count for this to
    // hold.
    Outcome fits = preview("limit.pdf", at_limit);
    EXPECT_EQ(fits.rc, 0);
    EXPECT_EQ(fits.text, "");
    Bytes over_limit = with("%PDF\nstream\n", Bytes(2097153, 'x'), "\nendstream\n");
    EXPECT_EQ(preview("limit.pdf", over_limit).rc, 5);
}

TEST(PdfPreview, FileSizes)
{
    // Without any bytes there is nothing to scan, and the result is a failure rather than an empty
    // preview.
    EXPECT_EQ(preview("empty.pdf", Bytes()).rc, 5);
    // Sizes are the blocks' sum: blocks larger than the disk show the bound
    // without holding 100 MiB.
    struct Case {
        // One byte above 104857600 (100 MiB) is refused by size with 4. The bound itself passes
        // that check and goes on to the read, which fails with 5 because the added block has no
        // disk.
        int64_t size;
        int rc;
    } cases[] = {{104857601, 4}, {104857600, 5}};
    for (const Case &c : cases) {
        LogCapture log;
        FoundFile found("huge.pdf", bytes_of("%PDF"));
        // The "%PDF" of the first block contributes 4 bytes, hence the size less 4 here to make
        // the sum exact.
        found.file().DataBlocks.push_back(
            boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(0, c.size - 4, nullptr)));
        RVPreview previews;
        std::string out;
        EXPECT_EQ(previews.GeneratePreviewString(found.file(), 1024, out), c.rc) << c.size;
        if (c.rc == 5) {
            EXPECT_TRUE(log.contains(">>> PDFPreview: read data error!"));
        }
    }
}

TEST(PdfPreview, CutToMax)
{
    // Letters that deflate by less than ten times, so the streams are taken.
    const Bytes noise = rvtest::pattern_bytes(3000, 5);
    std::string all;
    for (uint8_t b : noise)
        all += static_cast<char>('A' + b % 26);
    // Cuts the letters into strings of ten, each with its own Tj. Consecutive Tj operators add
    // nothing between them, so the preview is the plain run of letters. The letters contain no
    // parenthesis or backslash, so they can stand in a PDF string as they are.
    auto shown = [](const std::string &letters) {
        std::string ops;
        for (size_t i = 0; i < letters.size(); i += 10)
            ops += "(" + letters.substr(i, 10) + ") Tj ";
        return ops;
    };
    // The counts lie on both sides of a ten-letter piece and at the upper limit, so the cut falls
    // inside a string as well as between operators.
    for (unsigned max : {1u, 7u, 100u, 1023u, 1024u}) {
        Outcome o = preview("long.pdf", pdf_of_text({"BT " + shown(all) + "ET\nQ"}), max);
        EXPECT_EQ(o.rc, 0) << max;
        EXPECT_EQ(o.text, all.substr(0, max)) << max;
    }
    // Across streams: the first gives 600 letters, the second the rest.
    Outcome two = preview("two.pdf", pdf_of_text({"BT " + shown(all.substr(0, 600)) + "ET",
                                                  "BT " + shown(all.substr(600, 600)) + "ET", "BT (never) Tj ET\nQ"}));
    EXPECT_EQ(two.text, all.substr(0, 1024));
    // The cut never leaves part of an entity: 170 pairs of "&amp;" and a
    // letter fill 1020 bytes, the next entity would end past 1024.
    std::string pairs, expected;
    // A pair takes 6 bytes once escaped: 170 pairs make 1020, and the next "&amp;" would end at
    // 1025. The letter behind it must not slip into the free 4 bytes either. Ten characters per
    // string keep the pairs whole in the source.
    for (size_t i = 0; i < 400; ++i) {
        pairs += "&" + all.substr(i, 1);
        if (i < 170)
            expected += "&amp;" + all.substr(i, 1);
    }
    Outcome amps = preview("amp.pdf", pdf_of_text({"BT " + shown(pairs) + "ET\nQ"}), 1024);
    EXPECT_EQ(amps.rc, 0);
    EXPECT_EQ(amps.text, expected);
}

TEST(PdfPreview, GhostscriptDocument)
{
    if (!rvtest::have_tool("gs"))
        GTEST_SKIP() << "gs (ghostscript) not installed";
    rvtest::TempDir dir;
    rvtest::write_file(dir.file("in.ps"), bytes_of("%!PS\n/Helvetica findfont 12 scalefont setfont\n"
                                                   "72 720 moveto (Hello Preview) show\n"
                                                   "72 700 moveto (Second line & <tag>) show\nshowpage\n"));
    ASSERT_EQ(rvtest::run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=" + dir.file("out.pdf") +
                          " " + dir.file("in.ps")),
              0);
    const Bytes pdf = rvtest::read_file(dir.file("out.pdf"));
    // Ends the test on an empty or tiny file, where size() - 10 below could wrap around to a huge
    // split.
    ASSERT_GT(pdf.size(), 100u);
    // Unsplit, split at byte 700, and with the last 10 bytes in an extent of their own, so that
    // the reader crosses a block boundary in different places. The text must be the same for all
    // three.
    for (size_t split : {size_t(0), size_t(700), pdf.size() - 10}) {
        Outcome o = preview("Report.Pdf", pdf, 1024, split);
        EXPECT_EQ(o.rc, 0) << split;
        EXPECT_EQ(o.text, "Hello PreviewSecond line &amp; &lt;tag&gt;<br>") << split;
    }
}

// ---------------------------------------------------------------- ZIP

std::string lines_of(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += n + "<br>";
    return out;
}

TEST(ZipPreview, ZipToolArchives)
{
    if (!rvtest::have_tool("zip"))
        GTEST_SKIP() << "zip not installed";
    rvtest::TempDir dir;
    ASSERT_EQ(rvtest::run("mkdir -p " + dir.file("sub")), 0);
    rvtest::write_file(dir.file("one.txt"), rvtest::pattern_bytes(3000, 1));
    rvtest::write_file(dir.file("two.bin"), rvtest::pattern_bytes(70000, 2));
    rvtest::write_file(dir.file("sub/three.txt"), bytes_of("three"));
    // -D leaves out directory entries, so "sub/" does not show up as a name of its own. The
    // entries follow the order of the command line, which the expected names below repeat.
    ASSERT_EQ(rvtest::run("cd " + dir.path() + " && zip -q -X -D a.zip one.txt two.bin sub/three.txt"), 0);
    const std::string comment(100, 'c');
    rvtest::write_file(dir.file("comment"), bytes_of(comment));
    // Works on a copy so that a.zip stays without a comment for the comparison of sizes below.
    // With -z, zip takes the comment from standard input.
    ASSERT_EQ(rvtest::run("cd " + dir.path() + " && cp a.zip commented.zip && zip -q -z commented.zip < comment"), 0);
    const std::string names = "one.txt<br>two.bin<br>sub/three.txt<br>";

    const Bytes plain = rvtest::read_file(dir.file("a.zip"));
    for (const char *name : {"data.zip", "DATA.ZIP", "Data.Zip"}) {
        // Cut in the middle of the archive, so the backward search and the directory walk work on
        // a file in two extents.
        Outcome o = preview(name, plain, 1024, plain.size() / 2);
        EXPECT_EQ(o.rc, 0) << name;
        EXPECT_EQ(o.text, names) << name;
    }

    const Bytes commented = rvtest::read_file(dir.file("commented.zip"));
    // Makes sure that the comment was stored as exactly 100 bytes; the offset expected next
    // depends on it.
    ASSERT_EQ(commented.size(), plain.size() + comment.size());
    FoundFile found("c.zip", commented, 1000);
    // The end record has 22 fixed bytes and is followed by 100 bytes of comment, so it starts 122
    // bytes before the end.
    EXPECT_EQ(RVZipParse::FindEOCDHead(found.file()), commented.size() - 122);
    EXPECT_EQ(preview("c.zip", commented).text, names);

    // One entry, shorter than one search chunk.
    ASSERT_EQ(rvtest::run("cd " + dir.path() + " && zip -q -X -D small.zip sub/three.txt"), 0);
    const Bytes small = rvtest::read_file(dir.file("small.zip"));
    ASSERT_LT(small.size(), 1024u);
    EXPECT_EQ(preview("small.zip", small).text, "sub/three.txt<br>");
}

TEST(ZipPreview, EndRecordSearch)
{
    // The search runs backwards for byte 6, the last of the signature "PK" 5 6, and then checks
    // the record at each candidate. The cases therefore place stray 6 bytes where they could
    // mislead it.
    const Bytes zip = zip_of({"a.txt", "b.txt"});
    const std::string names = "a.txt<br>b.txt<br>";
    // Appends zeros to the archive and sets single bytes in them. The offsets count from the end
    // of the archive, so in 3 MiB of zeros the offset 2 MiB lies 1 MiB before the end of the file.
    auto trailing = [&](size_t size, std::vector<std::pair<size_t, uint8_t>> bytes) {
        Bytes b = zip;
        const size_t base = b.size();
        b.resize(base + size, 0);
        for (const auto &p : bytes)
            b[base + p.first] = p.second;
        return b;
    };
    const size_t MiB = 1048576;
    // The limit of 2 MiB takes effect at a candidate that fails: 3 MiB of plain zeros are crossed
    // and the record is found, but a stray 6 at 2.5 MiB before the end stops the search. A record
    // at offset 0 counts as a failure, since 0 is also the answer for "not found".
    struct Case {
        const char *name;
        Bytes zip;
        int rc;
    } cases[] = {
        {"no trailing bytes", zip, 0},
        {"06 in the comment", zip_of({"a.txt", "b.txt"}, std::string("x\x06y\x06") + "PK\x05"), 0},
        {"06 at every chunk edge", trailing(5000, {{1023, 6}, {1024, 6}, {2047, 6}, {2048, 6}, {4999, 6}}), 0},
        {"3 MiB of zeros after it", trailing(3 * MiB, {}), 0},
        {"failed candidate 1 MiB before the end", trailing(3 * MiB, {{2 * MiB, 6}}), 0},
        {"failed candidate 2.5 MiB before the end", trailing(3 * MiB, {{MiB / 2, 6}}), 5},
        {"signature at offset 0 only", bytes_of(std::string("PK\x05\x06", 4) + std::string(18, '\0')), 5},
        {"06 bytes at the start only", bytes_of(std::string("\x06\x06\x06xxxxxxxxx", 12)), 5},
    };
    for (const Case &c : cases) {
        Outcome o = preview("t.zip", c.zip);
        EXPECT_EQ(o.rc, c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(o.text, names) << c.name;
        }
    }

    // Every byte a failing candidate: the search gives up 2 MiB before the
    // end, and reads nothing further back than the chunk it was in.
    Bytes far = zip_of({"far.txt"});
    far.resize(far.size() + 3 * MiB, 6);
    FoundFile found("far.zip", far);
    EXPECT_EQ(RVZipParse::FindEOCDHead(found.file()), 0u);
    // 512 is where the contents begin on the disk, and 1024 allows for the chunk in which the
    // limit was passed.
    EXPECT_GE(found.lowest_read(), 512 + far.size() - 2 * MiB - 1024);

    // The search answers only for ZIP files and valid offsets.
    FoundFile other("a.jar", zip);
    // The same bytes under another extension: the functions go by the name and answer 0 as for
    // nothing found.
    EXPECT_EQ(RVZipParse::FindEOCDHead(other.file()), 0u);
    EXPECT_EQ(RVZipParse::FindBitBackwards(other.file(), 6, zip.size() - 1), 0u);
    FoundFile same("a.zip", zip);
    const uint64_t last = zip.size() - 1;
    // A start at or past the end of the file and one with fewer than 4 bytes up to it both give 0.
    // From the last byte the hit is at size - 19, which is the fourth byte of the record at size -
    // 22.
    struct Search {
        uint64_t start;
        uint64_t found;
    } searches[] = {{last + 1, 0}, {UINT64_MAX, 0}, {2, 0}, {last, zip.size() - 19}, {3, 0}};
    for (const Search &s : searches)
        EXPECT_EQ(RVZipParse::FindBitBackwards(same.file(), 6, s.start), s.found) << s.start;
    EXPECT_FALSE(RVZipParse::CheckEODCHead(same.file(), 0));
    // One byte too late: 21 bytes remain, fewer than the 22 of an end record, and the signature
    // does not match there.
    EXPECT_FALSE(RVZipParse::CheckEODCHead(same.file(), zip.size() - 21));
    EXPECT_TRUE(RVZipParse::CheckEODCHead(same.file(), zip.size() - 22));
}

TEST(ZipPreview, CentralDirectory)
{
    const std::string n600a(600, 'a'), n600b(600, 'b'), n10(10, 'c');
    // Names are taken while the total of those before is below the maximum, and the last one is
    // shown whole. 600 is below 1024, so the second is added; 1200 is not, so the third is left
    // out.
    EXPECT_EQ(preview("m.zip", zip_of({n600a, n600b, n10})).text, lines_of({n600a, n600b}));
    // The total counts the names without their "<br>": 600 is below 601 and lets the second name
    // in, whereas 604 would not have. A ZIP preview can therefore be longer than its maximum.
    EXPECT_EQ(preview("m.zip", zip_of({n600a, n600b, n10}), 601).text, lines_of({n600a, n600b}));
    EXPECT_EQ(preview("m.zip", zip_of({n600a, n600b, n10}), 1).text, lines_of({n600a}));
    EXPECT_EQ(preview("m.zip", zip_of({"<img src=x>", "a&b"})).text, "&lt;img src=x&gt;<br>a&amp;b<br>");

    Bytes zip = zip_of({"first.txt", "second.txt"});
    // Holds because this archive has no comment. Offset 10 from here is the total count, offset 16
    // the start of the directory.
    const size_t eocd = zip.size() - 22;
    // Changes one field in a copy, so that every case differs from the valid archive in a single
    // place.
    auto patched = [&](size_t at, uint32_t value, int width) {
        Bytes b = zip;
        if (width == 2)
            put_le16(&b[at], static_cast<uint16_t>(value));
        else
            put_le32(&b[at], value);
        return b;
    };
    // Read from the end record rather than computed. In the first directory entry the name length
    // is at offset 28 and the comment length at 32.
    const size_t cd = le32(&zip[eocd + 16]);
    // With a count of 1 the walk ends early and succeeds, but a count of 3 makes it look for an
    // entry where the end record stands, and it fails. Lengths that lead past the end of the file
    // fail the preview too, rather than shortening it.
    struct Case {
        const char *name;
        Bytes zip;
        int rc;
        const char *text;
    } cases[] = {
        {"valid", zip, 0, "first.txt<br>second.txt<br>"},
        {"count 0", patched(eocd + 10, 0, 2), 5, nullptr},
        {"directory offset 0", patched(eocd + 16, 0, 4), 5, nullptr},
        {"count of one", patched(eocd + 10, 1, 2), 0, "first.txt<br>"},
        {"count past the directory", patched(eocd + 10, 3, 2), 5, nullptr},
        {"count 65535", patched(eocd + 10, 65535, 2), 5, nullptr},
        {"directory past the end", patched(eocd + 16, 0xFFFFFFF0u, 4), 5, nullptr},
        {"name past the end", patched(cd + 28, 65535, 2), 5, nullptr},
        {"comment length past the end", patched(cd + 32, 65535, 2), 5, nullptr},
    };
    for (const Case &c : cases) {
        Outcome o = preview("d.zip", c.zip);
        EXPECT_EQ(o.rc, c.rc) << c.name;
        if (c.text) {
            EXPECT_EQ(o.text, c.text) << c.name;
        }
    }

    // Names are kept only until what the preview shows; the walk still
    // checks every entry.
    FoundFile found("k.zip", zip_of({"aaaa", "bbbb", "cccc"}));
    ZipEOCDInfo info = {};
    // The order matters: the search gives the offset of the end record, and ParseEOCD fills the
    // count and directory offset that ParseCDArea and ParseCD then use.
    ASSERT_EQ(RVZipParse::ParseEOCD(found.file(), RVZipParse::FindEOCDHead(found.file()), &info), 0);
    EXPECT_EQ(info.EntryCount, 3);
    std::list<std::string> names;
    // With a limit of 5, "aaaa" brings the total to 4, so "bbbb" is still kept; at 8 the limit is
    // reached and "cccc" is dropped.
    EXPECT_EQ(RVZipParse::ParseCDArea(found.file(), info, names, 5), 0);
    EXPECT_EQ(names, (std::list<std::string>{"aaaa", "bbbb"}));
    ZipCDEntryInfo entry;
    EXPECT_EQ(RVZipPreview::ParseCD(found.file(), info.CDOffset, &entry), 0);
    EXPECT_EQ(entry.Name, "aaaa");
    // 46 fixed bytes and 4 of the name, with no extra field or comment. This is the distance to
    // the next entry.
    EXPECT_EQ(entry.EntryLength, 50u);
    EXPECT_EQ(RVZipPreview::ParseCD(found.file(), info.CDOffset, nullptr), -1);
    EXPECT_EQ(RVZipParse::ParseEOCD(found.file(), found.file().GetSize() - 21, &info), -1);
}

// ---------------------------------------------------------------- RAR

TEST(RarPreview, FileNames)
{
    const std::vector<RarFile> files = {{"readme.txt", 0, 20}, {"dir\\photo.jpg", 0, 3000}, {"<b>&.txt", 0, 0}};
    // The split at 40 falls inside the first file block, which starts at 20 and has a header of 42
    // bytes, so a header has to be read across two extents.
    Outcome o = preview("backup.RaR", rar_of(files), 1024, 40);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.text, "readme.txt<br>dir\\photo.jpg<br>&lt;b&gt;&amp;.txt<br>");

    // With RAR_FLAG_UNICODE the name ends at the first zero byte if there is one; without the flag
    // a zero byte is part of the name. A null text stands for the stored name itself, because a C
    // string could not hold that zero.
    struct Case {
        const char *name;
        std::vector<RarFile> files;
        const char *text;
    } cases[] = {
        {"large file name at 40", {{"big.iso", RAR_FLAG_LARGE, 10}}, "big.iso<br>"},
        {"unicode name cut at zero", {{std::string("ab\0\x12\x34", 5), RAR_FLAG_UNICODE, 1}}, "ab<br>"},
        {"unicode name without zero", {{"plain", RAR_FLAG_UNICODE, 1}}, "plain<br>"},
        {"zero byte kept without the flag", {{std::string("a\0b", 3), 0, 1}}, nullptr},
        {"no files", {}, ""},
    };
    for (const Case &c : cases) {
        Outcome r = preview("a.rar", rar_of(c.files));
        EXPECT_EQ(r.rc, 0) << c.name;
        const std::string expected = c.text ? c.text : lines_of({c.files[0].name});
        EXPECT_EQ(r.text, expected) << c.name;
    }

    const std::string n600a(600, 'a'), n600b(600, 'b');
    // The same rule as for ZIP: 600 is below 1024 and lets the second name in, 1200 is not and
    // leaves "c" out.
    EXPECT_EQ(preview("m.rar", rar_of({{n600a, 0, 0}, {n600b, 0, 0}, {"c", 0, 0}})).text, lines_of({n600a, n600b}));

    FoundFile found("k.rar", rar_of({{"aaaa", 0, 1}, {"bbbb", 0, 1}, {"cccc", 0, 1}}));
    std::list<std::string> names;
    EXPECT_EQ(RVRarParse::ExtractRarNames(found.file(), names, 5), 0);
    EXPECT_EQ(names, (std::list<std::string>{"aaaa", "bbbb"}));
}

TEST(RarPreview, BrokenWalks)
{
    const Bytes good = rar_of({{"one.txt", 0, 5}, {"two.txt", 0, 5}});
    // The marker of 7 bytes and the archive header of 13 come before the first file block. Within
    // the block the type is at 2, the header size at 5, the packed size at 7 and the name length
    // at 26.
    const size_t first_file = 7 + 13;
    // Overwrites one field of 1, 2 or 4 bytes in a copy of the good archive.
    auto patched = [&](size_t at, uint32_t value, int width) {
        Bytes b = good;
        if (width == 1)
            b[at] = static_cast<uint8_t>(value);
        else if (width == 2)
            put_le16(&b[at], static_cast<uint16_t>(value));
        else
            put_le32(&b[at], value);
        return b;
    };
    Bytes archive_first(good.begin() + 7, good.end());
    Bytes zero_size = rar_of({{"one.txt", 0, 0}}, false);
    // The common 7 bytes with type 0x73 and a header size of 0. Following such a block would leave
    // the walk at the same offset forever, so it has to stop there.
    zero_size.insert(zero_size.end(), {0, 0, 0x73, 0, 0, 0, 0}); // archive block of size 0
    struct Case {
        const char *name;
        Bytes rar;
        const char *message;
    } cases[] = {
        {"first block not the marker", archive_first, ">>> RVRarParse::ExtractRarNames: first block should be mark block."},
        {"no end block", rar_of({{"one.txt", 0, 5}}, false),
         ">>> RVRarParse::ExtractRarNames: parse head start failed."},
        {"unknown block type", patched(first_file + 2, 0x99, 1), nullptr},
        {"header size 0", patched(first_file + 5, 0, 2), nullptr},
        {"block size 0", zero_size, ">>> RVRarParse::ExtractRarNames: block does not advance, walk stopped."},
        {"added size past the end", patched(first_file + 7, 0xFFFFFFF0u, 4), nullptr},
        {"cut in the added size", Bytes(good.begin(), good.begin() + first_file + 9), nullptr},
    };
    // Every broken walk gives 5, even where "one.txt" was already read: names found before the
    // break are not offered as a preview.
    for (const Case &c : cases) {
        LogCapture log;
        Outcome o = preview("x.rar", c.rar);
        EXPECT_EQ(o.rc, 5) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name;
        }
    }

    // A block whose size would carry the walk past 2^64 stops it.
    Bytes wraps = rar_of({{"one.txt", RAR_FLAG_LARGE, 0}}, false);
    // The high half of the packed size, then the low half, make 2^64 - 1. Added to the header of
    // 32 + 8 + 7 = 47 bytes this would wrap to 46, a step that looks harmless but has lost the
    // real size.
    put_le32(&wraps[first_file + 32], 0xFFFFFFFFu);
    put_le32(&wraps[first_file + 7], 0xFFFFFFFFu);
    {
        LogCapture log;
        EXPECT_EQ(preview("w.rar", wraps).rc, 5);
        EXPECT_TRUE(log.contains(">>> RVRarParse::ExtractRarNames: block does not advance, walk stopped."));
    }

    // A file head that cannot be read is skipped; the walk goes on.
    Bytes bad_name = good;
    // The name length now points far past the file, but header size and packed size are intact.
    // The walk can still step over the block and reach "two.txt".
    put_le16(&bad_name[first_file + 26], 60000);
    {
        LogCapture log;
        Outcome o = preview("s.rar", bad_name);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.text, "two.txt<br>");
        EXPECT_TRUE(log.contains(">>> RVRarParse::ExtractRarNames: parse file head failed, skip."));
    }

    FoundFile found("h.rar", good);
    RarBlockInfo block = {};
    EXPECT_EQ(RVRarParse::ParseHeadStart(found.file(), 0, &block), 0);
    EXPECT_EQ(block.Kind, RAR_BLOCK_MARKER);
    EXPECT_EQ(block.BlockSize, 7u);
    EXPECT_EQ(RVRarParse::ParseHeadStart(found.file(), first_file, &block), 0);
    EXPECT_EQ(block.Kind, RAR_BLOCK_FILE);
    // Header, name and packed data together, since the block size is what the walk adds to reach
    // the next block.
    EXPECT_EQ(block.BlockSize, 32u + 7u + 5u);
    // The marker at offset 0 is a valid block but not a file block, so it is refused here.
    EXPECT_EQ(RVRarParse::ParseFileHead(found.file(), 0, &block), -1);
    EXPECT_EQ(RVRarParse::ParseFileHead(found.file(), first_file, &block), 0);
    EXPECT_EQ(block.Name, "one.txt");
    EXPECT_EQ(block.NameOffset, first_file + 32);
    // 6 bytes remain, one fewer than the common header needs.
    EXPECT_EQ(RVRarParse::ParseHeadStart(found.file(), good.size() - 6, &block), -1);
    EXPECT_EQ(RVRarParse::ParseHeadStart(found.file(), 0, nullptr), -1);
    // The same archive under a ZIP name is refused because of its extension.
    FoundFile other("h.zip", good);
    std::list<std::string> names;
    EXPECT_EQ(RVRarParse::ExtractRarNames(other.file(), names), -1);
}

// ---------------------------------------------------------------- mutations

class Rng {
public:
    explicit Rng(uint32_t seed) : mGen(seed) {}
    // An n of 0 gives 0 instead of a division by zero; mutate() passes sizes that depend on
    // earlier changes.
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(mGen()) % n : 0; }
    bool chance(uint32_t percent) { return below(100) < percent; }
    // In 60 of 100 draws a value at the edge of a field, such as 0xFFFF or 0x80000000, which size
    // and offset checks are most likely to get wrong. Otherwise a random number shifted right by 0
    // to 31 bits, so that small values come up as well as large ones.
    uint32_t edgy()
    {
        static const uint32_t v[] = {0, 1, 2, 6, 7, 0x20, 0x7F, 0x80, 0xFF, 0x100, 0x8000, 0xFFFF, 0x10000,
                                     0x7FFFFFFF, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu};
        return chance(60) ? v[below(sizeof v / sizeof v[0])] : static_cast<uint32_t>(mGen()) >> below(32);
    }

private:
    std::mt19937 mGen;
};

// Takes the bytes by value and leaves the seed file unchanged. One to six changes are made in a
// row: a byte, a 16-bit or 32-bit field, a cut, a removal or a repeated piece.
Bytes mutate(Bytes b, Rng &r)
{
    const unsigned rounds = 1 + r.below(6);
    // A cut at offset 0 empties the data, and the loop must then end, because there would be no
    // valid index left for the next change.
    for (unsigned i = 0; i < rounds && !b.empty(); ++i) {
        const size_t at = r.below(static_cast<uint32_t>(b.size()));
        switch (r.below(6)) {
        case 0:
            b[at] = static_cast<uint8_t>(r.below(256));
            break;
        case 1:
            // A field that would not fit before the end is left out, so a round may change
            // nothing.
            if (at + 2 <= b.size())
                put_le16(&b[at], static_cast<uint16_t>(r.edgy()));
            break;
        case 2:
            if (at + 4 <= b.size())
                put_le32(&b[at], r.edgy());
            break;
        case 3:
            b.resize(at);
            break;
        case 4:
            // Removes 1 to 64 bytes, fewer at the end of the data, which shifts everything behind
            // them and makes stored offsets wrong.
            b.erase(b.begin() + at, b.begin() + std::min(b.size(), at + 1 + r.below(64)));
            break;
        default: {
            const size_t from = r.below(static_cast<uint32_t>(b.size()));
            const size_t n = std::min<size_t>(1 + r.below(32), b.size() - from);
            // The piece is copied out first because a vector must not insert a range of its own
            // elements.
            const Bytes piece(b.begin() + from, b.begin() + from + n);
            b.insert(b.begin() + at, piece.begin(), piece.end());
        }
        }
    }
    return b;
}

TEST(PreviewMutation, NoCrashNoHangOnlyOwnMarkup)
{
    // One valid file per handler, each holding features that its parser treats specially: markup,
    // TJ gaps and "<stream>" inside a text, a name of 700 bytes and a 6 in the comment, large and
    // Unicode RAR flags.
    struct Seed {
        const char *name;
        Bytes bytes;
        uint32_t seed;
    } seeds[] = {
        {"m.txt", bytes_of("plain <text> & more\n"), 11},
        {"m.pdf",
         pdf_of_text({"BT /F1 12 Tf 72 712 Td (Hello) Tj 0 -14 TD [(A) -250 (B) -1200 (C)] TJ (a\\)b) Tj ET\nQ",
                      "BT (second <stream>) Tj ET\n"}),
         12},
        {"m.zip", zip_of({"one.txt", "dir/two.txt", std::string(700, 'n'), "x"}, "comment\x06"), 13},
        {"m.rar", rar_of({{"one.txt", 0, 9}, {"big.iso", RAR_FLAG_LARGE, 3}, {std::string("u\0v", 3), RAR_FLAG_UNICODE, 0}}),
         14},
    };
    // Shared by all cases, unlike in preview(), so anything left behind by one broken file would
    // show up in the next.
    RVPreview previews;
    for (const Seed &s : seeds) {
        // A generator for each file keeps its cases the same when another seed file is changed.
        Rng r(s.seed);
        unsigned made = 0;
        for (int i = 0; i < 3000; ++i) {
            const Bytes bytes = mutate(s.bytes, r);
            // Half of the files are split. The split may come out as 0 or as the full size, which
            // FoundFile treats as unsplit.
            FoundFile found(s.name, bytes, r.chance(50) ? r.below(static_cast<uint32_t>(bytes.size()) + 1) : 0);
            const unsigned max = 1 + r.below(1024);
            std::string out;
            const int rc = previews.GeneratePreviewString(found.file(), max, out);
            // The other codes cannot arise here: the count lies in 1 to 1024, there is a block
            // even for empty data, and the files are far below the PDF size limit. Any of them
            // would mean a wrong check.
            ASSERT_TRUE(rc == 0 || rc == 5) << s.name << " case " << i << " rc " << rc;
            ASSERT_TRUE(found.nothing_written()) << s.name << " case " << i;
            if (rc != 0)
                continue;
            ++made;
            ASSERT_TRUE(only_own_markup(out)) << s.name << " case " << i;
            if (std::string(s.name) == "m.pdf") {
                // For a PDF the maximum limits the finished text, entities and break tags
                // included.
                ASSERT_LE(out.size(), max) << "case " << i;
            }
            if (std::string(s.name) == "m.txt") {
                // For text it limits the bytes read, and one byte grows to at most 5, as "&" to
                // "&amp;". ZIP and RAR have no such bound because their last name is shown whole.
                ASSERT_LE(out.size(), 5u * max) << "case " << i;
            }
        }
        // Guards against an empty test: if every mutated file were refused, the markup checks
        // above would not have run at all.
        EXPECT_GT(made, 0u) << s.name;
    }
}

} // namespace
