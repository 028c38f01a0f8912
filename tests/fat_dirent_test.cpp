// FAT directory entries: the plausibility tests, the parsed fields, the
// grouping of long names and the cutting of a directory buffer into groups.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "disklayer/image/le.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/RVDirEntry.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/model_support.h"

namespace {

using fatimg::long_entries;
using fatimg::short_entry;
using Bytes = std::vector<uint8_t>;

using fatimg::concat;

// Takes the entry by value, so the edit lands on a private copy and one well-formed entry can
// serve as the base of many table rows.
Bytes changed(Bytes e, const std::function<void(Bytes &)> &change)
{
    change(e);
    return e;
}

TEST(FatDirEntry, PlausibilityOfShortAndLongEntries)
{
    const Bytes file = short_entry("FOO     TXT", 0x20, 5, 100);
    const Bytes folder = short_entry("DIR        ", 0x10, 7, 0);
    // Three characters fit in one long-name entry of 13, so the first 32 bytes of this buffer are
    // a complete entry, which the rows below copy out.
    const Bytes lfn(long_entries(u"abc", "FOO     TXT"));
    // Each row edits raw bytes of an entry: 11 is the attribute, 12 the case byte, 13 to 17 the
    // creation stamp, 22 and 24 the write time and date, 26 the low cluster word and 28 the size.
    // The packed date and time fields can hold more than a calendar allows, such as month 13 or
    // hour 24, and a seconds field of 30 means 60 because it counts in steps of two. The folder
    // rows show that a size of 5 is refused for a live folder but passes once byte 0 is 0xE5 or
    // 0x05.
    struct Case {
        const char *what;
        Bytes entry;
        bool accepted;
    } cases[] = {
        {"archive file, case byte 0x18", changed(file, [](Bytes &e) { e[12] = 0x18; }), true},
        {"attribute 0x00", changed(file, [](Bytes &e) { e[11] = 0x00; }), false},
        {"read-only file without archive bit", changed(file, [](Bytes &e) { e[11] = 0x01; }), true},
        {"hidden system file", changed(file, [](Bytes &e) { e[11] = 0x06; }), true},
        {"read-only hidden system file", changed(file, [](Bytes &e) { e[11] = 0x07; }), true},
        {"attribute 0x30", changed(file, [](Bytes &e) { e[11] = 0x30; }), false},
        {"case byte 0x04", changed(file, [](Bytes &e) { e[12] = 0x04; }), false},
        {"creation tenths 199", changed(file, [](Bytes &e) { e[13] = 199; }), true},
        {"creation tenths 200", changed(file, [](Bytes &e) { e[13] = 200; }), false},
        {"write month 0", changed(file, [](Bytes &e) { put_le16(&e[24], fatimg::fat_date(2020, 0, 3)); }), false},
        {"write month 13", changed(file, [](Bytes &e) { put_le16(&e[24], fatimg::fat_date(2020, 13, 3)); }), false},
        {"write day 0", changed(file, [](Bytes &e) { put_le16(&e[24], fatimg::fat_date(2020, 4, 0)); }), false},
        {"write time 23:59:58", changed(file, [](Bytes &e) { put_le16(&e[22], fatimg::fat_time(23, 59, 58)); }), true},
        {"write hour 24", changed(file, [](Bytes &e) { put_le16(&e[22], fatimg::fat_time(24, 0, 0)); }), false},
        {"write seconds field 30", changed(file, [](Bytes &e) { put_le16(&e[22], 30); }), false},
        {"creation date month 13", changed(file, [](Bytes &e) { put_le16(&e[16], fatimg::fat_date(2020, 13, 1)); }), false},
        {"creation time not kept (all 0)",
         changed(file, [](Bytes &e) { e[13] = 0; put_le16(&e[14], 0); put_le16(&e[16], 0); }), true},
        {"folder of size 5", changed(folder, [](Bytes &e) { put_le32(&e[28], 5); }), false},
        {"deleted folder of size 5", changed(folder, [](Bytes &e) { put_le32(&e[28], 5); e[0] = 0xE5; }), true},
        {"0x05 folder of size 5", changed(folder, [](Bytes &e) { put_le32(&e[28], 5); e[0] = 0x05; }), true},
        {"volume label", changed(folder, [](Bytes &e) { e[11] = 0x08; put_le16(&e[26], 0); std::memset(&e[13], 0, 6); }), true},
        {"volume label with a cluster", changed(folder, [](Bytes &e) { e[11] = 0x08; }), false},
        {"long-name entry", Bytes(lfn.begin(), lfn.begin() + 32), true},
        {"long-name entry, byte 26 set", changed(Bytes(lfn.begin(), lfn.begin() + 32), [](Bytes &e) { e[26] = 1; }), false},
        {"long-name entry, type byte set", changed(Bytes(lfn.begin(), lfn.begin() + 32), [](Bytes &e) { e[12] = 1; }), false},
        {"long-name sequence byte 0x25", changed(Bytes(lfn.begin(), lfn.begin() + 32), [](Bytes &e) { e[0] = 0x25; }), false},
        {"deleted long-name entry", changed(Bytes(lfn.begin(), lfn.begin() + 32), [](Bytes &e) { e[0] = 0xE5; }), true},
    };
    // Create receives a bare pointer without a length, so each row must supply 32 bytes. A refused
    // entry comes back as a null pointer, which is what the cast tests.
    for (const Case &c : cases)
        EXPECT_EQ(static_cast<bool>(RVDirEntry::Create(c.entry.data())), c.accepted) << c.what;
}

// Year since 1900, month from 0, day, hour, minute, second.
void expect_time(const struct tm *t, const std::vector<int> &want, const char *what)
{
    // ASSERT_NE leaves this helper before the null pointer is used, but the calling test carries
    // on with its next check.
    ASSERT_NE(t, nullptr) << what;
    // Comparing the six fields as one vector makes a failure print the whole time, not just the
    // field that differs.
    EXPECT_EQ((std::vector<int>{t->tm_year, t->tm_mon, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec}), want) << what;
}

// FAT fields read as local time give what mktime gives, across zones, DST,
// leap days, 2100 and the out-of-range fields an unchecked date holds.
TEST(FatDirEntry, LocalSecondsMatchMktime)
{
    // Values go into struct tm unchanged, so year counts from 1900 and mon from 0; they need not
    // be in range.
    struct Fields {
        int year, mon, mday, hour, min, sec;
    };
    // {80, -1, 0} is what an all-zero FAT date unpacks to, and {207, 14, 31, 31, 63, 62} is every
    // packed field at its maximum. {138, 0, 19, 3, 14, 8} is one second past the signed 32-bit
    // range in UTC. 2100 is no leap year, so {200, 1, 29} must roll over to 1 March. {110, 12, 0,
    // 24, 60, 60} carries through every field: day 0 of January 2011 is 31 December 2010, and
    // 24:60:60 on that day is 01:01:00 on 1 January 2011.
    const Fields cases[] = {
        {80, 0, 1, 0, 0, 0},     {80, -1, 0, 0, 0, 0},    {96, 1, 29, 23, 59, 58}, {100, 1, 29, 12, 0, 0},
        {124, 6, 15, 2, 30, 0},  {124, 2, 31, 2, 30, 0},  {124, 9, 27, 2, 30, 0},  {138, 0, 19, 3, 14, 8},
        {200, 1, 28, 23, 59, 58}, {200, 1, 29, 0, 0, 0},  {207, 14, 31, 31, 63, 62}, {110, 12, 0, 24, 60, 60},
    };
    // POSIX zone strings count hours west of Greenwich as positive, so CET-1 is one hour ahead of
    // UTC and the last zone is five and a half. With the Central European rule, 02:30 on 31 March
    // 2024 falls in the skipped hour and 02:30 on 27 October 2024 occurs twice, which are the two
    // hardest cases in the table.
    const char *const zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "<+0530>-5:30"};
    const char *saved = getenv("TZ");
    // The value is copied because setenv may invalidate the text getenv points to. Afterwards the
    // saved pointer serves just to tell whether TZ was set at all.
    const std::string savedZone = saved != nullptr ? saved : "";
    for (const char *zone : zones) {
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ before either conversion runs.
        tzset();
        for (const Fields &f : cases) {
            struct tm t;
            // Clearing the structure also sets tm_isdst to 0, which declares the fields to be
            // standard time even in summer. Left uninitialised, it would make the mktime result
            // unpredictable.
            std::memset(&t, 0, sizeof t);
            t.tm_year = f.year;
            t.tm_mon = f.mon;
            t.tm_mday = f.mday;
            t.tm_hour = f.hour;
            t.tm_min = f.min;
            t.tm_sec = f.sec;
            // mktime normalises its argument in place, so it works on a copy and the fields given
            // to FATLocalSeconds stay as listed.
            struct tm copy = t;
            EXPECT_EQ(FATLocalSeconds(t), static_cast<int64_t>(mktime(&copy)))
                << zone << " " << f.year << "-" << f.mon << "-" << f.mday << " " << f.hour << ":" << f.min;
        }
    }
    // TZ belongs to the whole process. A variable that was absent at the start is removed again
    // instead of being left set to a test zone.
    if (saved != nullptr)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    // Without this call the library could keep using the last test zone in the tests that follow.
    tzset();
}

TEST(FatDirEntry, ShortEntryFields)
{
    // The expected names carry no padding, and "A B" shows that a name ends at its first blank.
    // Deletion overwrites the first byte with 0xE5, so "FOO" can be recovered just as "OO". If
    // that byte led a two-byte character, the stranded 0xB0 is dropped too and "A" remains. A
    // stored 0x05 stands for a real leading 0xE5 and does not mean deleted.
    struct Case {
        const char *what;
        Bytes entry;
        std::string name, extension;
        bool deleted, directory;
    } cases[] = {
        {"8.3 name", short_entry("FOO     TXT", 0x20, 5, 1), "FOO", "TXT", false, false},
        {"blank inside the name", short_entry("A B        ", 0x20, 5, 1), "A", "", false, false},
        {"deleted", short_entry("\xE5OO     TXT", 0x20, 5, 1), "OO", "TXT", true, false},
        {"deleted, lead byte lost", short_entry("\xE5\xB0\x41     TXT", 0x20, 5, 1), "A", "TXT", true, false},
        {"live name beginning with 0xE5", short_entry("\x05OO     TXT", 0x20, 5, 1), "\xE5OO", "TXT", false, false},
        {"folder", short_entry("DIR        ", 0x10, 5, 0), "DIR", "", false, true},
        {"volume label counts as folder",
         changed(short_entry("LABEL      ", 0x08, 0, 0), [](Bytes &e) { std::memset(&e[13], 0, 6); }), "LABEL", "",
         false, true},
        {"hidden system file", short_entry("IO      SYS", 0x06, 5, 1), "IO", "SYS", false, false},
    };
    for (const Case &c : cases) {
        RVDirEntryPtr e = RVDirEntry::Create(c.entry.data());
        // Stops the test at a refused entry, since the getters below would otherwise go through a
        // null pointer.
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->GetKind(), RVDirEntry::KIND_SHORT) << c.what;
        EXPECT_EQ(e->GetName(), c.name) << c.what;
        EXPECT_EQ(e->GetExtension(), c.extension) << c.what;
        EXPECT_EQ(e->IsDeleted(), c.deleted) << c.what;
        EXPECT_EQ(e->IsDirectory(), c.directory) << c.what;
    }

    // The cluster is stored as two separate 16-bit halves, 0x0012 and 0x3456, so this value checks
    // that both are joined in the right order. The size is above 2^31 and would turn negative if
    // it were handled as a signed 32-bit number.
    Bytes raw = short_entry("BIG     BIN", 0x20, 0x00123456, 0xFEDCBA98);
    put_le16(&raw[22], fatimg::fat_time(23, 59, 58));
    // 2107 is the last year a FAT date can hold: 1980 plus the seven-bit maximum of 127, which
    // gives tm_year 207.
    put_le16(&raw[24], fatimg::fat_date(2107, 12, 31));
    put_le16(&raw[18], fatimg::fat_date(1980, 1, 2));
    RVDirEntryPtr e = RVDirEntry::Create(raw.data());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetFirstCluster(), 0x00123456u);
    EXPECT_EQ(e->GetFileSize(), 0xFEDCBA98u);
    expect_time(e->GetModifyTime(), {207, 11, 31, 23, 59, 58}, "write");
    // The creation stamp was not changed above, so these numbers are the ones short_entry puts in:
    // 17 May 2020, 12:30:10.
    expect_time(e->GetCreateTime(), {120, 4, 17, 12, 30, 10}, "creation");
    // FAT keeps no time of day for the last access, so hour, minute and second are expected to be
    // 0.
    expect_time(e->GetAccessDate(), {80, 0, 2, 0, 0, 0}, "access");

    // Getters a short entry does not have.
    EXPECT_EQ(e->GetSequenceNumber(), 0);
    EXPECT_FALSE(e->IsLastLFN());
}

TEST(FatDirEntry, LongEntryFields)
{
    const Bytes abc = long_entries(u"abc", "ABC        ");
    RVDirEntryPtr e = RVDirEntry::Create(abc.data());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetKind(), RVDirEntry::KIND_LONG);
    EXPECT_EQ(e->GetName(), "abc");
    EXPECT_TRUE(e->IsLastLFN());
    EXPECT_EQ(e->GetSequenceNumber(), 1);
    // Cluster, modification time and extension belong to short entries; a long entry answers with
    // 0, a null pointer and an empty string, so callers must check the time before using it.
    EXPECT_EQ(e->GetFirstCluster(), 0u);
    EXPECT_EQ(e->GetModifyTime(), nullptr);
    EXPECT_EQ(e->GetExtension(), "");

    const Bytes full = long_entries(u"照片2021年的数据恢复测试", "X          ");
    // The name has 14 characters and is stored last piece first: the entry at offset 0 holds the
    // 14th, and the one at offset 32 holds the first 13. That second entry therefore lacks the
    // last-piece flag.
    RVDirEntryPtr chinese = RVDirEntry::Create(full.data() + 32);
    ASSERT_TRUE(chinese);
    EXPECT_EQ(chinese->GetName(), "照片2021年的数据恢复测");
    EXPECT_FALSE(chinese->IsLastLFN());

    // Sequence numbers above 15 belong to names of more than 195 characters.
    Bytes twenty = changed(Bytes(abc.begin(), abc.begin() + 32), [](Bytes &b) { b[0] = 0x54; });
    // 0x54 is the last-piece flag 0x40 plus 20. A mask of four bits would give 4 instead.
    e = RVDirEntry::Create(twenty.data());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetSequenceNumber(), 20);
    EXPECT_TRUE(e->IsLastLFN());

    Bytes deleted = changed(Bytes(abc.begin(), abc.begin() + 32), [](Bytes &b) { b[0] = 0xE5; });
    // The deletion mark replaces the sequence byte, so the number is lost and must read as 0;
    // masking 0xE5 would yield a false 5. The characters lie elsewhere in the entry and survive.
    e = RVDirEntry::Create(deleted.data());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->IsDeleted());
    EXPECT_EQ(e->GetSequenceNumber(), 0);
    EXPECT_EQ(e->GetName(), "abc");
}

TEST(FatDirEntry, LongNamesKeepEveryCharacter)
{
    // UTF-16 input against the expected UTF-8 bytes. A surrogate pair joins into one four-byte
    // sequence, while a lone surrogate is kept as its own three bytes, so names that differ just
    // in 0xD800 and 0xD801 stay different. The last literal is split because "\x80b" would be read
    // as one longer hex escape.
    struct Case {
        std::u16string characters;
        std::string text;
    } cases[] = {
        {u"plain.txt", "plain.txt"},
        {u"数据恢复.doc", "数据恢复.doc"},
        {u"\U0001F600 smile", "\xF0\x9F\x98\x80 smile"},
        {u"\uFFFF", "\xEF\xBF\xBF"},
        {std::u16string(u"a") + char16_t(0xD800), "a\xED\xA0\x80"},
        {std::u16string(u"a") + char16_t(0xD801), "a\xED\xA0\x81"},
        {std::u16string(1, char16_t(0xDC00)) + u"b", "\xED\xB0\x80" "b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LongNameToLocal(c.characters), c.text) << c.text;
}

TEST(FatDirEntry, GroupsCheckTheSequence)
{
    const std::string name11 = "LONGNA~1TXT";
    // Sixteen characters take two entries, 13 and 3; with the short entry that makes the count of
    // 3 passed below.
    const Bytes two = long_entries(u"a long name here", name11); // 0x42, 0x01
    const Bytes s = short_entry(name11, 0x20, 9, 10);
    rvtest::LogCapture log;
    RVDirEntryGroupPtr g = RVDirEntry::InitEntriesGroup(concat({two, s}).data(), 3);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->size(), 3u);

    Bytes swapped = concat({two, s});
    // Now the first entry claims to be the last piece with number 1 and the second claims number
    // 2. With two long entries ahead of the short one, counting must start at 2, hence the logged
    // "Wanted: 2" and "Actual: 1".
    swapped[0] = 0x41;
    swapped[32] = 0x02;
    // Emptied so that the message found below can come from no earlier call.
    log.clear();
    EXPECT_FALSE(RVDirEntry::InitEntriesGroup(swapped.data(), 3));
    EXPECT_TRUE(log.contains("Wanted: 2\tActual: 1"));

    Bytes someDeleted = concat({two, s});
    // A deleted entry has no number left to compare, so it must not break the group.
    someDeleted[32] = 0xE5;
    EXPECT_TRUE(RVDirEntry::InitEntriesGroup(someDeleted.data(), 3));

    // A name of 255 characters needs 20 entries.
    const std::u16string longest(255, u'x');
    // Nineteen entries hold 247 characters and the remaining 8 need a twentieth; the short entry
    // brings the count to 21.
    const Bytes twenty = concat({long_entries(longest, name11), s});
    g = RVDirEntry::InitEntriesGroup(twenty.data(), 21);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->size(), 21u);

    // A count of 0 yields an empty group, not a null pointer, so the result can be dereferenced
    // here.
    EXPECT_TRUE(RVDirEntry::InitEntriesGroup(s.data(), 0)->empty());
    EXPECT_FALSE(RVDirEntry::InitEntriesGroup(concat({s, s}).data(), 2)); // short entry before the end
}

// Names of the groups of a buffer: the short entry's name for each group, with
// the count of its entries.
std::vector<std::pair<std::string, size_t>> groups_of(const Bytes &buffer)
{
    RVDirEntriesTablePtr table;
    // The groups are expected in the return value, while the table passed in stays null.
    RVDirEntriesTablePtr got = FATUtils::ReadEntriesTable(buffer.data(), buffer.size(), table);
    std::vector<std::pair<std::string, size_t>> out;
    // A refused buffer gives the same empty list as a buffer without groups, so tests that care
    // about the difference call ReadEntriesTable themselves.
    if (!got)
        return out;
    EXPECT_FALSE(table);
    for (const auto &g : *got)
        out.emplace_back(g->back()->GetName(), g->size());
    return out;
}

TEST(FatDirEntry, BufferIntoGroups)
{
    typedef std::vector<std::pair<std::string, size_t>> Groups;
    // A first byte of 0 ends a FAT directory, so entries placed behind this block must not show
    // up.
    const Bytes zero(32, 0);
    const Bytes a = short_entry("A       TXT", 0x20, 3, 1);
    const Bytes b = short_entry("B       TXT", 0x20, 4, 1);
    const Bytes garbage = changed(a, [](Bytes &e) { e[11] = 0x40; });
    // Twelve characters need one long entry, so B counts 2 entries when its long name is kept and
    // 1 when it is lost.
    const Bytes lb = long_entries(u"bee file.txt", "B       TXT");
    const Bytes orphan = long_entries(u"an orphaned long name", "GONE       ");
    // The rows fix what happens to long entries waiting for their short one. A refused entry
    // discards them, so B is left with a count of 1. An entry that starts a new long name also
    // discards them: the two orphan entries vanish and B keeps its own 2. Those still waiting when
    // the buffer ends form no group.
    struct Case {
        const char *what;
        Bytes buffer;
        Groups groups;
    } cases[] = {
        {"one entry then the end", concat({a, zero}), {{"A", 1}}},
        {"nothing after the end is read", concat({a, zero, b}), {{"A", 1}}},
        {"long name and short entry", concat({a, lb, b}), {{"A", 1}, {"B", 2}}},
        {"refused entry between two files", concat({a, garbage, b}), {{"A", 1}, {"B", 1}}},
        {"refused entry inside a long name", concat({Bytes(lb.begin(), lb.begin() + 32), garbage, b}), {{"B", 1}}},
        {"long name nobody closed, then a new one", concat({orphan, lb, b}), {{"B", 2}}},
        {"long entries at the end", concat({a, lb}), {{"A", 1}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(groups_of(c.buffer), c.groups) << c.what;

    RVDirEntriesTablePtr table;
    // 100 bytes are three entries and 4 bytes over; a length that is not a multiple of 32 is
    // refused as a whole, as is a null buffer.
    const Bytes odd(100, 0x41);
    EXPECT_FALSE(FATUtils::ReadEntriesTable(odd.data(), odd.size(), table));
    EXPECT_FALSE(FATUtils::ReadEntriesTable(nullptr, 32, table));
}

// Fixed-seed mutations of a directory cluster: cutting it into groups never
// reads outside it or crashes, and every group ends with a short entry.
TEST(FatDirEntry, MutatedDirectoryBuffers)
{
    // The 200-character name takes 16 entries, so the buffer has 22 entries in 704 bytes and
    // includes a sequence number above 15, dot folders and a deleted file.
    const Bytes base = concat({short_entry(".          ", 0x10, 5, 0), short_entry("..         ", 0x10, 0, 0),
                               long_entries(u"照片 2021.jpg", "2021~1  JPG"), short_entry("2021~1  JPG", 0x20, 6, 9000),
                               long_entries(std::u16string(200, u'n'), "NNNNNN~1   "),
                               short_entry("NNNNNN~1   ", 0x10, 8, 0), short_entry("\xE5OST    DAT", 0x20, 9, 77)});
    // The generator's output for a given seed is set by the C++ standard, so a failing round can
    // be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 4000; round++) {
        // Each round starts again from the intact cluster, so damage does not pile up until
        // nothing but refused entries is left.
        Bytes buffer = base;
        const int flips = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < flips; i++)
            buffer[rng() % buffer.size()] = static_cast<uint8_t>(rng());
        // A heap copy of exactly the buffer's size, so that reads past it show.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[buffer.size()]);
        std::memcpy(exact.get(), buffer.data(), buffer.size());
        RVDirEntriesTablePtr table;
        RVDirEntriesTablePtr got = FATUtils::ReadEntriesTable(exact.get(), buffer.size(), table);
        // Mutation changes bytes but not the length, which stays a multiple of 32, so even a badly
        // damaged buffer must return a table, possibly with no groups.
        ASSERT_TRUE(got);
        for (const auto &g : *got) {
            // Must come before back(), which is undefined on an empty group.
            ASSERT_FALSE(g->empty());
            EXPECT_EQ(g->back()->GetKind(), RVDirEntry::KIND_SHORT);
            // Covers all entries but the last; writing i + 1 on the left avoids the unsigned wrap
            // that size() - 1 would give for an empty group.
            for (size_t i = 0; i + 1 < g->size(); i++)
                EXPECT_EQ((*g)[i]->GetKind(), RVDirEntry::KIND_LONG);
        }
    }
}

} // namespace
