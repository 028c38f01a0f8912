// OLE compound documents: the header test, the extension chosen from the
// header block, the allocation-table loader, the size check, the rename hook
// with its SummaryInformation properties, documents made by gsf carved from
// an image, and the checks on damaged documents.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "carver/file_doc.h"
#include "carver/rvfile.h"
#include "disklayer/image/le.h"
#include "tests/support/carved_file_support.h"
#include "tests/support/test_support.h"

namespace {

using carvetest::Bytes;
using carvetest::MemoryFile;

// Must agree with the sector shift of 9 that build() writes: 1 << 9 = 512.
const uint32_t kSector = 512;

// One directory entry. Its position in OleBuilder::entries plus one is its index in the directory,
// because the root entry takes index 0.
struct Entry {
    std::string name;  // ASCII; "\005" for the property stream names
    uint8_t type;      // 1 storage, 2 stream
    Bytes data;
    bool mini;         // stored in the mini stream
};

// A version 3 compound file: FAT in sector 0, the directory after it, then
// the normal streams, the mini stream container and the mini FAT.
struct OleBuilder {
    std::vector<Entry> entries;  // after the root entry
    // Only written to the header. build() places a stream by Entry::mini, so a caller whose stream
    // will be read has to choose a cutoff that agrees with that placement.
    uint32_t mini_cutoff = 4096;

    Bytes build() const
    {
        std::vector<Bytes> sectors;
        std::vector<uint32_t> fat;
        // Appends data as consecutive sectors and links them in the FAT. sectors and fat grow
        // together, so an index in one is the sector number in the other: 700 bytes starting at
        // sector 2 give fat[2] = 3 and fat[3] = end of chain.
        auto chain = [&](const Bytes &data) -> uint32_t {
            const uint32_t first = static_cast<uint32_t>(sectors.size());
            const size_t count = (data.size() + kSector - 1) / kSector;
            for (size_t i = 0; i < count; i++) {
                // The last sector is filled up with zeros when the data ends inside it.
                Bytes s(kSector, 0);
                std::copy(data.begin() + i * kSector,
                          data.begin() + std::min(data.size(), (i + 1) * kSector), s.begin());
                sectors.push_back(s);
                fat.push_back(i + 1 < count ? first + static_cast<uint32_t>(i) + 1 : OLE_END_OF_CHAIN);
            }
            return first;
        };
        // Reserves sector 0, whose content is written once all chains exist. Its own FAT entry
        // carries the format's marker for a FAT sector.
        sectors.push_back(Bytes(kSector, 0)); // the FAT
        fat.push_back(0xFFFFFFFDu);
        const size_t dir_entries = entries.size() + 1;
        // A sector holds four 128-byte entries, so the count is rounded up: 4 entries take one
        // sector, 5 take two.
        const size_t dir_sectors = (dir_entries + 3) / 4;
        Bytes dir(dir_sectors * kSector, 0);
        // Chained while still all zero, to fix the directory's sector numbers. The entries can be
        // filled in only after the streams have their start sectors.
        const uint32_t first_dir = chain(dir);
        // Streams.
        std::vector<uint32_t> start(entries.size(), 0);
        Bytes mini_container;
        std::vector<uint32_t> minifat;
        for (size_t i = 0; i < entries.size(); i++) {
            const Entry &e = entries[i];
            // An empty stream gets no sectors; its entry keeps start 0 and size 0.
            if (e.data.empty())
                continue;
            if (e.mini) {
                // Mini sectors are 64 bytes and are numbered by their position in the container,
                // not by file sector.
                const uint32_t first = static_cast<uint32_t>(mini_container.size() / 64);
                // 700 bytes take (700 + 63) / 64 = 11 mini sectors, or 704 bytes.
                const size_t count = (e.data.size() + 63) / 64;
                for (size_t k = 0; k < count; k++)
                    minifat.push_back(k + 1 < count ? first + static_cast<uint32_t>(k) + 1 : OLE_END_OF_CHAIN);
                // Padding to whole mini sectors keeps the container's length a multiple of 64, on
                // which the next stream's first number depends.
                Bytes padded = e.data;
                padded.resize(count * 64, 0);
                mini_container.insert(mini_container.end(), padded.begin(), padded.end());
                start[i] = first;
            } else {
                start[i] = chain(e.data);
            }
        }
        // These values describe a document without a mini stream: two empty chains and no mini FAT
        // sector.
        uint32_t root_start = OLE_END_OF_CHAIN, minifat_start = OLE_END_OF_CHAIN, minifat_sectors = 0;
        if (!mini_container.empty()) {
            root_start = chain(mini_container);
            // Rounded up to whole sectors; 11 entries are 44 bytes and take one sector of 512. The
            // 0xFF fill leaves the entries beyond the last one marked as free.
            Bytes mf(((minifat.size() * 4 + kSector - 1) / kSector) * kSector, 0xFF);
            for (size_t k = 0; k < minifat.size(); k++)
                put_le32(mf.data() + 4 * k, minifat[k]);
            minifat_start = chain(mf);
            minifat_sectors = static_cast<uint32_t>(mf.size() / kSector);
        }
        // Directory.
        auto put_entry = [&](size_t index, const std::string &name, uint8_t type, uint32_t first,
                             uint32_t size) {
            unsigned char *p = dir.data() + index * OLE_DIR_ENTRY_SIZE;
            // Names are UTF-16 in the directory. Writing each ASCII character to the even byte and
            // leaving the odd one zero gives the little-endian form; at most 31 characters are
            // written, leaving room for the terminator.
            for (size_t c = 0; c < name.size() && c < 31; c++)
                p[2 * c] = static_cast<unsigned char>(name[c]);
            // The length is in bytes and includes the terminating zero: "Workbook" gives 2 * (8 +
            // 1) = 18.
            put_le16(p + OLE_DIR_NAME_SIZE, static_cast<uint16_t>(2 * (name.size() + 1)));
            p[OLE_DIR_TYPE] = type;
            put_le32(p + OLE_DIR_START, first);
            put_le32(p + OLE_DIR_SIZE, size);
        };
        // The root entry's start and size describe the mini stream container, through which mini
        // streams are found.
        put_entry(0, "Root Entry", 5, root_start, static_cast<uint32_t>(mini_container.size()));
        for (size_t i = 0; i < entries.size(); i++)
            put_entry(i + 1, entries[i].name, entries[i].type, start[i],
                      static_cast<uint32_t>(entries[i].data.size()));
        // Puts the finished entries over the zero sectors reserved for the directory.
        for (size_t s = 0; s < dir_sectors; s++)
            std::copy(dir.begin() + s * kSector, dir.begin() + (s + 1) * kSector,
                      sectors[first_dir + s].begin());
        // FAT.
        EXPECT_LE(fat.size(), kSector / 4) << "the builder keeps one FAT sector";
        // Filled last, because each chain() call adds entries. One sector has room for 128 of
        // them, so a document built here has at most 128 sectors including this one.
        Bytes &fs = sectors[0];
        std::fill(fs.begin(), fs.end(), 0xFF);
        for (size_t k = 0; k < fat.size(); k++)
            put_le32(fs.data() + 4 * k, fat[k]);
        // Header.
        Bytes out(OLE_HEADER_SIZE, 0);
        const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        memcpy(out.data(), sig, 8);
        put_le16(out.data() + 24, 0x3E);
        put_le16(out.data() + OLE_MAJOR_VERSION, 3);
        put_le16(out.data() + OLE_BYTE_ORDER, 0xFFFE);
        // The shifts stand for sector sizes: 1 << 9 = 512 and 1 << 6 = 64.
        put_le16(out.data() + OLE_SECTOR_SHIFT, 9);
        put_le16(out.data() + OLE_MINI_SECTOR_SHIFT, 6);
        put_le32(out.data() + OLE_FAT_SECTORS, 1);
        put_le32(out.data() + OLE_FIRST_DIR_SECTOR, first_dir);
        put_le32(out.data() + OLE_MINI_CUTOFF, mini_cutoff);
        put_le32(out.data() + OLE_FIRST_MINIFAT, minifat_start);
        put_le32(out.data() + OLE_MINIFAT_SECTORS, minifat_sectors);
        put_le32(out.data() + OLE_FIRST_DIFAT, OLE_END_OF_CHAIN);
        // The first slot names sector 0 as the only FAT sector; the others are free.
        for (uint32_t i = 0; i < OLE_DIFAT_IN_HEADER; i++)
            put_le32(out.data() + OLE_DIFAT + 4 * i, i == 0 ? 0 : OLE_FREE_SECTOR);
        // The sectors follow the 512-byte header, so sector n starts at (n + 1) * 512. The tests
        // that patch a built document rely on this.
        for (const Bytes &s : sectors)
            out.insert(out.end(), s.begin(), s.end());
        return out;
    }
};

// One property as property_set writes it. The tests use type 30 with lpstr values and type 64 with
// filetime values.
struct Property {
    uint32_t id;
    uint32_t type;
    Bytes value;  // after the type field
};

// The stored length counts the terminating zero but not the padding: "Letter" is stored as 7, and
// 4 + 7 = 11 bytes are padded to 12. With with_zero false the terminator is neither written nor
// counted.
Bytes lpstr(const std::string &text, bool with_zero = true)
{
    Bytes v(4, 0);
    Bytes t(text.begin(), text.end());
    if (with_zero)
        t.push_back(0);
    put_le32(v.data(), static_cast<uint32_t>(t.size()));
    v.insert(v.end(), t.begin(), t.end());
    while (v.size() % 4 != 0)
        v.push_back(0);
    return v;
}

Bytes filetime(uint64_t unix_seconds)
{
    Bytes v(8, 0);
    // FILETIME counts units of 100 ns from 1601. 11644473600 is the number of seconds from there
    // to 1970, so filetime(0) is exactly the Unix epoch.
    put_le64(v.data(), (unix_seconds + 11644473600ULL) * 10000000ULL);
    return v;
}

// A SummaryInformation stream with one section at 48.
Bytes property_set(const std::vector<Property> &properties)
{
    // The fixed part is 48 bytes: the byte order mark at 0, the number of sections at 24 and the
    // offset of the one section at 44.
    Bytes s(48, 0);
    s[0] = 0xFE;
    s[1] = 0xFF;
    put_le32(s.data() + 24, 1);
    put_le32(s.data() + 44, 48);
    // The section starts with its size, the property count and a table of 8 bytes per property, so
    // the first value follows at 8 + 8 * count.
    Bytes section(8 + 8 * properties.size(), 0);
    put_le32(section.data() + 4, static_cast<uint32_t>(properties.size()));
    for (size_t i = 0; i < properties.size(); i++) {
        put_le32(section.data() + 8 + 8 * i, properties[i].id);
        // Offsets count from the start of the section. The present size is where this property's
        // type lands, so it has to be taken before the type is inserted.
        put_le32(section.data() + 12 + 8 * i, static_cast<uint32_t>(section.size()));
        Bytes type(4, 0);
        put_le32(type.data(), properties[i].type);
        section.insert(section.end(), type.begin(), type.end());
        section.insert(section.end(), properties[i].value.begin(), properties[i].value.end());
    }
    // The section's size is known only after the last value has been added.
    put_le32(section.data(), static_cast<uint32_t>(section.size()));
    s.insert(s.end(), section.begin(), section.end());
    return s;
}

// The default of 700 bytes takes two normal sectors, so the chain has a real link in it. Type 2
// marks a stream.
Entry stream(const std::string &name, const Bytes &data = Bytes(700, 'x'), bool mini = false)
{
    return Entry{name, 2, data, mini};
}

int header_check(const Bytes &doc, carve_record_t *candidate)
{
    // Padded with zeros to 65536 bytes, so a small document is checked as the start of a larger
    // block. Both records are reset first, so whatever candidate holds afterwards was set by this
    // call.
    Bytes block = doc;
    if (block.size() < 65536)
        block.resize(65536, 0);
    carve_record_t current;
    reset_carve_record(&current);
    reset_carve_record(candidate);
    return ole_header_check(block.data(), static_cast<uint32_t>(block.size()), 0, &current, candidate);
}

TEST(OleHeader, AcceptsOnlyConsistentHeaders)
{
    const Bytes good = OleBuilder{{stream("WordDocument")}}.build();
    // Changes a single field of a copy of the accepted document, so a refusal can be put down to
    // that field. Width 2 writes 16 bits, any other width 32.
    auto with = [&](size_t at, uint32_t value, int width) {
        Bytes b = good;
        if (width == 2)
            put_le16(b.data() + at, static_cast<uint16_t>(value));
        else
            put_le32(b.data() + at, value);
        return b;
    };
    // Version 4 is accepted only as a set: the sector shift has to be 12 and the directory sector
    // count must not be zero. Version 3 asks for shift 9 and a count of zero.
    Bytes v4 = with(OLE_MAJOR_VERSION, 4, 2);
    put_le16(v4.data() + OLE_SECTOR_SHIFT, 12);
    put_le32(v4.data() + OLE_DIR_SECTORS, 1);
    Bytes v4_no_dir = v4;
    put_le32(v4_no_dir.data() + OLE_DIR_SECTORS, 0);
    // The header holds 109 FAT sector numbers. With one DIFAT sector claimed the header test
    // admits up to 109 + 511 = 620 FAT sectors, and 621 is the first count it refuses.
    Bytes difat_one = with(OLE_DIFAT_SECTORS, 1, 4);
    put_le32(difat_one.data() + OLE_FAT_SECTORS, 109 + 511);
    Bytes difat_one_over = difat_one;
    put_le32(difat_one_over.data() + OLE_FAT_SECTORS, 109 + 512);
    Bytes bad_sig = good;
    bad_sig[7] = 0xE0;
    const struct {
        const char *what;
        Bytes header;
        int expected;
    } cases[] = {
        {"version 3, 512-byte sectors", good, 1},
        {"version 4, 4096-byte sectors", v4, 1},
        {"version 4 without directory sector count", v4_no_dir, 0},
        {"version 3 with 4096-byte sectors", with(OLE_SECTOR_SHIFT, 12, 2), 0},
        {"version 3 with a directory sector count", with(OLE_DIR_SECTORS, 1, 4), 0},
        {"version 5", with(OLE_MAJOR_VERSION, 5, 2), 0},
        {"big-endian byte order", with(OLE_BYTE_ORDER, 0xFEFF, 2), 0},
        {"mini sector shift 7", with(OLE_MINI_SECTOR_SHIFT, 7, 2), 0},
        {"reserved 16 bits", with(OLE_RESERVED16, 1, 2), 0},
        {"reserved 32 bits", with(OLE_RESERVED32, 1, 4), 0},
        {"no FAT sector", with(OLE_FAT_SECTORS, 0, 4), 0},
        {"109 FAT sectors, no DIFAT sector", with(OLE_FAT_SECTORS, 109, 4), 1},
        {"110 FAT sectors, no DIFAT sector", with(OLE_FAT_SECTORS, 110, 4), 0},
        {"620 FAT sectors, one DIFAT sector", difat_one, 1},
        {"621 FAT sectors, one DIFAT sector", difat_one_over, 0},
        {"50 DIFAT sectors", with(OLE_DIFAT_SECTORS, 50, 4), 1},
        {"51 DIFAT sectors", with(OLE_DIFAT_SECTORS, 51, 4), 0},
        {"broken signature", bad_sig, 0},
    };
    for (const auto &c : cases) {
        carve_record_t candidate;
        ASSERT_EQ(header_check(c.header, &candidate), c.expected) << c.what;
        // An accepted header sets no size and no data check, only the hooks that run on the carved
        // file: the size comes from ole_size_check and the name from ole_rename.
        if (c.expected == 1) {
            EXPECT_EQ(candidate.file_check_fn, ole_size_check) << c.what;
            EXPECT_EQ(candidate.rename_fn, ole_rename) << c.what;
            EXPECT_EQ(candidate.data_check_fn, nullptr) << c.what;
            EXPECT_EQ(candidate.calculated_size, 0u) << c.what;
        }
    }
    // Too short for a header.
    carve_record_t candidate, current;
    reset_carve_record(&current);
    // The same bytes pass at full length, so here the length of 511 alone causes the refusal.
    EXPECT_EQ(ole_header_check(good.data(), 511, 0, &current, &candidate), 0);
}

TEST(OleHeader, ExtensionFromTheFirstDirectoryEntries)
{
    auto doc = [](std::vector<Entry> entries) { return OleBuilder{entries}.build(); };
    // The directory is sector 1, at 1024 to 1535, and the stream follows at 1536. Offset 1600 is
    // therefore inside the stream's data, and the directory stays as built.
    Bytes publisher = doc({stream("CONTENTS")});
    const std::string mark = "Microsoft Publisher";
    std::copy(mark.begin(), mark.end(), publisher.begin() + 1600);
    Bytes impress = doc({stream("StarDrawDocument3")});
    const std::string star = "StarImpress";
    std::copy(star.begin(), star.end(), impress.begin() + 1600);
    // The directory sector lies past the block: the strings decide.
    Bytes far = doc({stream("Workbook")});
    // Sector 120 would start at 121 * 512 = 61952, far behind the document's own bytes, so no
    // entry name can match. The text at 600 lands on unused FAT entries.
    put_le32(far.data() + OLE_FIRST_DIR_SECTOR, 120);
    const std::string calc = "StarCalc";
    std::copy(calc.begin(), calc.end(), far.begin() + 600);
    // Entry order matters where two names have a rule: CONTENTS ahead of Workbook gives wps. "1"
    // counts as a thumbnail file together with "2" or "Catalog", and Dgn counts only directly
    // after the root entry. Without any match the extension is doc.
    const struct {
        const char *what;
        Bytes document;
        const char *extension;
    } cases[] = {
        {"Workbook", doc({stream("Workbook")}), "xls"},
        {"Workbook then a name of no rule", doc({stream("Workbook"), stream("Other")}), "xls"},
        {"CONTENTS before Workbook", doc({stream("CONTENTS"), stream("Workbook")}), "wps"},
        {"CONTENTS with Microsoft Publisher", publisher, "pub"},
        {"PowerPoint Document", doc({stream("PowerPoint Document")}), "ppt"},
        {"VisioDocument", doc({stream("VisioDocument")}), "vsd"},
        {"Wilcom design", doc({stream("\005WilcomDesignInformationDDD")}), "emb"},
        {"StarDraw with StarImpress", impress, "sdd"},
        {"thumbnails 1 and 2", doc({stream("1"), stream("2")}), "db"},
        {"thumbnails 1 and Catalog", doc({stream("1"), stream("Catalog")}), "db"},
        {"entry 1 Dgn", doc({stream("Dgn~H")}), "dgn"},
        {"Dgn not at entry 1", doc({stream("Other"), stream("Dgn~H")}), "doc"},
        {"doc.det decides only in the rename", doc({stream("doc.det")}), "doc"},
        {"no rule, no string", doc({stream("Nothing")}), "doc"},
        {"names are UTF-16: WordDocument is not a string hit", doc({stream("Power")}), "doc"},
        {"directory beyond the block, StarCalc text", far, "sdc"},
    };
    for (const auto &c : cases) {
        carve_record_t candidate;
        ASSERT_EQ(header_check(c.document, &candidate), 1) << c.what;
        ASSERT_NE(candidate.extension, nullptr) << c.what;
        EXPECT_STREQ(candidate.extension, c.extension) << c.what;
    }
}

// A document whose Summary Information names the application, the title and
// the last-saved time.
Bytes summary_document(const std::string &application, const std::string &title, uint64_t saved,
                       bool mini, std::vector<Entry> more = {})
{
    // An empty string or a zero time leaves its property out altogether, so a case can test one
    // property alone.
    std::vector<Property> props;
    if (!application.empty())
        props.push_back({18, 30, lpstr(application)});
    if (!title.empty())
        props.push_back({2, 30, lpstr(title)});
    if (saved != 0)
        props.push_back({13, 64, filetime(saved)});
    OleBuilder b;
    // The extra entries come first, which puts the property stream last in the directory and makes
    // the first extra stream entry 1.
    b.entries = more;
    b.entries.push_back(stream("\005SummaryInformation", property_set(props), mini));
    // Streams smaller than the cutoff are looked up in the mini stream. The Word document with
    // title and date has a 136-byte property set, so under the default of 4096 it would be sought
    // there although it is stored in normal sectors.
    if (!mini)
        b.mini_cutoff = 64;
    return b.build();
}

struct Renamed {
    std::string name;
    int32_t time;
};

// Runs the rename hook alone, without the header or size check before it, and returns the name and
// time the file has afterwards.
Renamed rename_of(const Bytes &document, const char *name = "f0000100.doc")
{
    MemoryFile file(name, document);
    carve_record_t r = file.record("doc");
    ole_rename(&r);
    return {file.name(), file.modify_time()};
}

TEST(OleRename, PropertiesNameTitleAndDate)
{
    const uint64_t saved = 1600000000;
    // The title is added after an underscore and the application picks the extension. A slash, a
    // backslash or a control byte in a title becomes an underscore, and so do the dots of "..",
    // which with the joining underscore gives three. The literal is split after \x01 because the d
    // would otherwise be read as another hex digit. An extension found in the directory, such as
    // sldprt, is not replaced by the one for Excel.
    const struct {
        const char *what;
        Bytes document;
        const char *name;
        int32_t time;
    } cases[] = {
        {"Excel in the mini stream", summary_document("Microsoft Excel", "Budget 2020", saved, true),
         "f0000100_Budget 2020.xls", static_cast<int32_t>(saved)},
        {"Word in normal sectors", summary_document("Microsoft Word 9.0", "Letter", saved, false),
         "f0000100_Letter.doc", static_cast<int32_t>(saved)},
        {"PowerPoint, no title", summary_document("Microsoft PowerPoint", "", 0, true),
         "f0000100.ppt", 0},
        {"TurboCAD needs its zero byte", summary_document("TurboCAD for Windows", "", 0, true),
         "f0000100.tcw", 0},
        {"a title with separators and control bytes",
         summary_document("", std::string("a/b\\c\x01" "d"), 0, true), "f0000100_a_b_c_d.doc", 0},
        {"a title of two dots", summary_document("", "..", 0, true), "f0000100___.doc", 0},
        {"a directory rule", summary_document("", "", 0, true, {stream("VisioDocument")}),
         "f0000100.vsd", 0},
        {"sldprt survives Excel",
         summary_document("Microsoft Excel", "", 0, true, {stream("swXmlContents")}),
         "f0000100.sldprt", 0},
        {"last saved at the epoch of 1970 sets no date", summary_document("", "", 1, true),
         "f0000100.doc", 1},
    };
    for (const auto &c : cases) {
        const Renamed r = rename_of(c.document);
        EXPECT_EQ(r.name, c.name) << c.what;
        EXPECT_EQ(r.time, c.time) << c.what;
    }
    // FILETIME exactly at 1970-01-01: no date.
    std::vector<Property> epoch = {{13, 64, filetime(0)}};
    // Built by hand, because summary_document leaves the date property out when the time is 0.
    OleBuilder b;
    b.entries.push_back(stream("\005SummaryInformation", property_set(epoch), true));
    EXPECT_EQ(rename_of(b.build()).time, 0);
}

TEST(OleRename, PropertyStreamSizeLimits)
{
    const Bytes props = property_set({{18, 30, lpstr("Microsoft Excel")}});
    // The property set itself stays complete at 88 bytes; only the size claimed by the directory
    // entry varies. 47 is one byte short of the fixed 48-byte part, and 1048577 is one byte over 1
    // MiB. A set that is not used leaves the name as it was.
    const struct {
        size_t size;  // claimed by the directory entry
        const char *name;
    } cases[] = {
        {props.size(), "f0000100.xls"},
        {47, "f0000100.doc"},
        {48, "f0000100.doc"},  // read, but no room for its section
        {1048577, "f0000100.doc"},
    };
    for (const auto &c : cases) {
        OleBuilder b;
        // The smallest claimed size is 47, so a cutoff of 16 has every case read from normal
        // sectors, where the properties are copied.
        b.mini_cutoff = 16;
        // 700 bytes of zeros reserve two sectors, enough for the properties copied over them
        // below.
        b.entries.push_back(stream("\005SummaryInformation", Bytes(700, 0), false));
        Bytes document = b.build();
        const uint32_t dir = le32(document.data() + OLE_FIRST_DIR_SECTOR);
        // Entry 1, the property stream, directly after the root entry in the first directory
        // sector.
        unsigned char *entry = document.data() + (dir + 1) * kSector + OLE_DIR_ENTRY_SIZE;
        put_le32(entry + OLE_DIR_SIZE, static_cast<uint32_t>(c.size));
        std::copy(props.begin(), props.end(),
                  document.begin() + (le32(entry + OLE_DIR_START) + 1) * kSector);
        EXPECT_EQ(rename_of(document).name, c.name) << c.size;
    }
}

TEST(OleRename, SddChoiceKeepsStarDrawFromRenaming)
{
    // The same document is renamed from two starting names and the record type is "doc" both
    // times, so the existing extension makes the difference: sdd is kept, doc becomes sda.
    OleBuilder b{{stream("StarDrawDocument3")}};
    EXPECT_EQ(rename_of(b.build(), "f0000009.sdd").name, "f0000009.sdd");
    EXPECT_EQ(rename_of(b.build(), "f0000009.doc").name, "f0000009.sda");
}

// Sectors of 512 bytes filled with their own number.
Bytes numbered_sectors(uint32_t count)
{
    Bytes out;
    for (uint32_t s = 0; s < count; s++) {
        // The first word of sector s is s * 1000. A sector has only 128 words, so no value occurs
        // in two sectors, and the first word is enough to tell which one was loaded.
        Bytes sector(kSector, 0);
        for (uint32_t k = 0; k < kSector / 4; k++)
            put_le32(sector.data() + 4 * k, s * 1000 + k);
        out.insert(out.end(), sector.begin(), sector.end());
    }
    return out;
}

TEST(OleFat, LoadsAlongTheDifatChain)
{
    // 112 FAT sectors: 109 from the header, 3 from one DIFAT sector, whose
    // last entry ends the chain.
    const uint32_t fat_sectors = 112;
    Bytes document = OleBuilder{{stream("WordDocument")}}.build();
    // Only the header is kept; the numbered sectors take the place of the built body.
    document.resize(OLE_HEADER_SIZE);
    Bytes body = numbered_sectors(300);
    const uint32_t difat_sector = 150;
    // Of the 128 words in a DIFAT sector, 127 name FAT sectors and the last one links to the next
    // DIFAT sector. The 0xFF fill marks the unused ones as free.
    Bytes difat(kSector, 0xFF);
    // Continues the header's list: the header names sectors 10 to 118, these three are 119 to 121.
    // The DIFAT sector itself is 150, outside that range, so it overwrites none of them.
    for (uint32_t i = 0; i < 3; i++)
        put_le32(difat.data() + 4 * i, 10 + 109 + i);
    put_le32(difat.data() + kSector - 4, OLE_END_OF_CHAIN);
    std::copy(difat.begin(), difat.end(), body.begin() + difat_sector * kSector);
    for (uint32_t i = 0; i < OLE_DIFAT_IN_HEADER; i++)
        put_le32(document.data() + OLE_DIFAT + 4 * i, 10 + i);
    put_le32(document.data() + OLE_FAT_SECTORS, fat_sectors);
    put_le32(document.data() + OLE_DIFAT_SECTORS, 1);
    put_le32(document.data() + OLE_FIRST_DIFAT, difat_sector);
    document.insert(document.end(), body.begin(), body.end());
    MemoryFile file("f0000000.doc", document);
    unsigned char *fat = ole_load_fat(file.file(), document.data());
    ASSERT_NE(fat, nullptr);
    // The table has to come back in DIFAT order, so part i must begin with the number of body
    // sector 10 + i.
    for (uint32_t i = 0; i < fat_sectors; i++)
        EXPECT_EQ(le32(fat + i * kSector), (10 + i) * 1000) << "FAT sector " << i;
    // The caller owns the returned table and releases it with free.
    free(fat);

    // FAT sector numbers the DIFAT leaves free, and the most FAT sectors the
    // header test admits for one DIFAT sector: rejected, nothing read past
    // the DIFAT.
    for (const uint32_t count : {fat_sectors + 1, 236u, 237u, 620u}) {
        // 113 needs a fourth number, which the DIFAT sector marks as free. 236 is 109 + 127, all
        // the slots there are, and 237 is one more than that.
        Bytes over = document;
        put_le32(over.data() + OLE_FAT_SECTORS, count);
        MemoryFile over_file("f0000001.doc", over);
        EXPECT_EQ(ole_load_fat(over_file.file(), over.data()), nullptr) << count;
    }
}

TEST(OleFat, CountsBeyondTheFileRejectTheDocumentOnly)
{
    const Bytes good = summary_document("Microsoft Excel", "Kept", 0, true);
    // Shows that the undamaged document is renamed, so an unchanged name further down means that
    // the damage stopped the properties from being used.
    EXPECT_EQ(rename_of(good, "f0000100.doc").name, "f0000100_Kept.xls");
    struct Case {
        const char *what;
        size_t at;
        uint32_t value;
        bool rejected;     // by the size check
    } cases[] = {
        // The header test admits these; the DIFAT holds 109 entries only.
        {"25,000 FAT sectors with 50 DIFAT sectors claimed", OLE_FAT_SECTORS, 25000, true},
        {"DIFAT chain into nowhere", OLE_FIRST_DIFAT, 0x7FFFFFF0u, true},
        {"directory out of the FAT", OLE_FIRST_DIR_SECTOR, 100000, true},
        // The properties are skipped; the document stays.
        {"a mini FAT of 2^31 sectors", OLE_MINIFAT_SECTORS, 0x80000000u, false},
        {"a mini FAT chain out of the FAT", OLE_FIRST_MINIFAT, 5000, false},
    };
    for (const Case &c : cases) {
        Bytes bad = good;
        put_le32(bad.data() + c.at, c.value);
        // These two cases depend on the DIFAT chain, so a number of DIFAT sectors has to be
        // claimed with them; the built document has none.
        if (c.at == OLE_FAT_SECTORS || c.at == OLE_FIRST_DIFAT)
            put_le32(bad.data() + OLE_DIFAT_SECTORS, 50);
        MemoryFile file("f0000100.doc", bad);
        carve_record_t r = file.record("doc");
        ole_size_check(&r);
        // A size of 0 means rejected. Otherwise the full length must be found, since damage to the
        // mini FAT fields affects the properties and not the document's extent.
        EXPECT_EQ(r.size, c.rejected ? 0u : good.size()) << c.what;
        // A new record, because the size check has already changed r.
        carve_record_t again = file.record("doc");
        ole_rename(&again);
        EXPECT_EQ(file.name(), "f0000100.doc") << c.what;
    }
}

TEST(OleSizeCheck, SizeFromTheAllocationTable)
{
    const Bytes document = summary_document("Microsoft Word", "Sized", 0, true, {stream("WordDocument")});
    Bytes carved = document;
    // Bytes that are not part of the document, as a carved file has them when it runs on too far;
    // the size check must cut them off.
    carved.resize(document.size() + 3000, 0x5A);
    MemoryFile file("f0000000.doc", carved);
    carve_record_t r = file.record("doc");
    ole_size_check(&r);
    EXPECT_EQ(r.size, document.size());

    // Carved shorter than the table says: rejected.
    Bytes cut(document.begin(), document.end() - kSector);
    MemoryFile short_file("f0000001.doc", cut);
    carve_record_t s = short_file.record("doc");
    ole_size_check(&s);
    EXPECT_EQ(s.size, 0u);

    // A stream larger than the file: rejected.
    Bytes huge = carved;
    const uint32_t dir = le32(huge.data() + OLE_FIRST_DIR_SECTOR);
    // Entry 1 is WordDocument, since summary_document puts the extra entries first. It now claims
    // 10,000,000 bytes in a file of a few thousand.
    put_le32(huge.data() + (dir + 1) * kSector + OLE_DIR_ENTRY_SIZE + OLE_DIR_SIZE, 10000000);
    MemoryFile huge_file("f0000002.doc", huge);
    carve_record_t h = huge_file.record("doc");
    ole_size_check(&h);
    EXPECT_EQ(h.size, 0u);
}

// ---- Documents made by gsf ------------------------------------------------

class GsfTest : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so the tests need no check of their own.
    void SetUp() override
    {
        if (!rvtest::have_tool("gsf"))
            GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
    }
    // A compound file holding one stream per (name, size) pair.
    Bytes make(const std::vector<std::pair<std::string, size_t>> &streams)
    {
        // One test calls this several times in the same directory, so the old output is removed
        // first. The names are quoted because some contain spaces.
        std::string command = "cd '" + dir.path() + "' && rm -f out.ole && gsf createole out.ole";
        for (size_t i = 0; i < streams.size(); i++) {
            // The input files must exist before the command runs. Each stream gets its own pattern
            // seed, so the contents differ.
            rvtest::write_file(dir.file(streams[i].first), rvtest::pattern_bytes(streams[i].second, 40 + i));
            command += " '" + streams[i].first + "'";
        }
        // An empty result means the tool failed; callers assert on it before using the bytes.
        if (rvtest::run(command) != 0)
            return {};
        return rvtest::read_file(dir.file("out.ole"));
    }
    rvtest::TempDir dir;
};

TEST_F(GsfTest, CarvedDocumentsBeginWithTheOriginalAndRunToTheNextHeader)
{
    const struct {
        const char *what;
        std::vector<std::pair<std::string, size_t>> streams;
        const char *extension;
    } cases[] = {
        {"Excel workbook", {{"Workbook", 9000}}, "xls"},
        {"PowerPoint", {{"PowerPoint Document", 20000}, {"Pictures", 3000}}, "ppt"},
        {"Visio", {{"VisioDocument", 5000}}, "vsd"},
        {"plain streams", {{"Data", 70000}}, "doc"},
    };
    for (const auto &c : cases) {
        const Bytes first = make(c.streams);
        ASSERT_FALSE(first.empty()) << c.what << ": gsf failed";
        const Bytes second = make({{"Workbook", 1000}});
        ASSERT_FALSE(second.empty());
        const uint64_t at1 = 20 * 512;
        // Rounds the first document up to whole sectors and adds a gap of eight. One of 10000
        // bytes takes 20 sectors, so with its start at sector 20 the second begins at sector 48.
        const uint64_t at2 = at1 + ((first.size() + 511) / 512 + 8) * 512;
        const Bytes image = carvetest::image_with(at2 + second.size() + 64 * 1024,
                                                  {{at1, first}, {at2, second}});
        // All cases are found through the one "doc" type; the extension in the carved name comes
        // from the directory, and the number in it is the start sector.
        const auto files = carvetest::carve_image(image, {"doc"});
        const auto one = files.find(carvetest::carved_name(at1 / 512, c.extension));
        ASSERT_NE(one, files.end()) << c.what;
        // Open-ended: the original, then the space up to the next header.
        ASSERT_EQ(one->second.bytes.size(), at2 - at1) << c.what;
        EXPECT_TRUE(std::equal(first.begin(), first.end(), one->second.bytes.begin())) << c.what;
        // Compares the gap after the document too, which must be the image's own bytes.
        EXPECT_TRUE(std::equal(image.begin() + at1, image.begin() + at2, one->second.bytes.begin()))
            << c.what;
        EXPECT_NE(files.find(carvetest::carved_name(at2 / 512, "xls")), files.end()) << c.what;
    }
}

TEST_F(GsfTest, SizeCheckFindsTheRealEnd)
{
    const Bytes document = make({{"Workbook", 30000}, {"Second", 200}});
    ASSERT_FALSE(document.empty());
    Bytes carved = document;
    // Zeros follow the document here, so the end has to come from the allocation table and not
    // from the data.
    carved.resize(document.size() + 4096, 0);
    MemoryFile file("f0000000.xls", carved);
    carve_record_t r = file.record("doc");
    ole_size_check(&r);
    EXPECT_EQ(r.size, document.size());
}

// ---- Damaged documents --------------------------------------------------

TEST(OleFuzz, MutatedDocumentsNeverEndTheScan)
{
    // The seeds cover three layouts: properties in the mini stream, properties in normal sectors,
    // and a document without properties.
    const Bytes seeds[] = {
        summary_document("Microsoft Excel", "Title", 1600000000, true, {stream("Workbook")}),
        summary_document("Microsoft Word", "Other", 1500000000, false, {stream("1"), stream("Catalog")}),
        OleBuilder{{stream("CONTENTS"), stream("PowerPoint Document", Bytes(3000, 'p'))}}.build(),
    };
    // A fixed seed makes each round repeatable, so a reported round number leads back to the same
    // document.
    std::mt19937 rng(424242);
    // Header fields that steer chains and table sizes. Random bytes would seldom hit them, so half
    // of the edits go here; the 8 and 12 in the loop must match the lengths of these two tables.
    const size_t hot[] = {OLE_FAT_SECTORS, OLE_FIRST_DIR_SECTOR, OLE_MINI_CUTOFF, OLE_FIRST_MINIFAT,
                          OLE_MINIFAT_SECTORS, OLE_FIRST_DIFAT, OLE_DIFAT_SECTORS, OLE_DIFAT};
    const uint32_t edgy[] = {0, 1, 2, 108, 109, 110, 0x7F, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFD,
                             0xFFFFFFFE, 0xFFFFFFFF};
    for (int round = 0; round < 3000; round++) {
        Bytes doc = seeds[round % 3];
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; e++) {
            if (rng() % 2 == 0) {
                put_le32(doc.data() + hot[rng() % 8], edgy[rng() % 12]);
            } else {
                doc[rng() % doc.size()] = static_cast<unsigned char>(rng());
            }
        }
        // About one document in five is also cut short, but never to less than its header.
        if (rng() % 5 == 0)
            doc.resize(OLE_HEADER_SIZE + rng() % (doc.size() - OLE_HEADER_SIZE));
        carve_record_t candidate;
        const int h = header_check(doc, &candidate);
        ASSERT_TRUE(h == 0 || h == 1);
        // Exactly sized block: no read past it.
        Bytes exact = doc;
        carve_record_t current;
        reset_carve_record(&current);
        ole_header_check(exact.data(), static_cast<uint32_t>(exact.size()), 0, &current, &candidate);
        MemoryFile file("f0000100.doc", doc);
        carve_record_t r = file.record("doc");
        ole_size_check(&r);
        // Whatever the tables claim, the size check may shorten the file but never extend it.
        EXPECT_LE(r.size, doc.size()) << "round " << round;
        carve_record_t n = file.record("doc");
        ole_rename(&n);
        const std::string name = file.name();
        // A title can hold arbitrary bytes after the edits; none may bring a path separator into
        // the name.
        EXPECT_EQ(name.find('/'), std::string::npos) << "round " << round;
        // rfind with position 0 tests the prefix: the original base name must still lead the new
        // one.
        EXPECT_EQ(name.rfind("f0000100", 0), 0u) << "round " << round;
    }
}

} // namespace
